# The video floor's sources: a .cpp file in video/ joins the floor only by its line here.
set(DOCCAM_SOURCES_video
  aac_header.cpp
  avmem.cpp
  file_bits.cpp
  file_bits_in.cpp
  file_bits_uvc.cpp
  membuf.cpp
  membuf_thread.cpp
  muxer.cpp
  muxer_notify.cpp
  muxer_record.cpp
  muxer_thread.cpp
  wbfile.cpp
)
