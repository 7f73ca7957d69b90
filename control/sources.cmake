# The control floor's sources: a .cpp file in control/ joins the floor only by its line here.
set(DOCCAM_SOURCES_control
  ctrl.cpp
  ctrl_card.cpp
  ctrl_device.cpp
  ctrl_list.cpp
  ctrl_state.cpp
  demuxer.cpp
  fileclose.cpp
  sdformat.cpp
)
