# The rtsp floor's sources: a .cpp file in rtsp/ joins the floor only by its line here.
set(DOCCAM_SOURCES_rtsp
  rtsp_dispatch.cpp
  rtsp_es.cpp
  rtsp_handlers.cpp
  rtsp_md5.cpp
  rtsp_msg.cpp
  rtsp_rtp.cpp
  rtsp_server.cpp
  rtsp_state.cpp
  rtsp_thread.cpp
)
