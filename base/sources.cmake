# The base floor's sources: a .cpp file in base/ joins the floor only by its line here.
set(DOCCAM_SOURCES_base
  crc32.cpp
  debuglog.cpp
  msgq.cpp
  oballoc.cpp
  process.cpp
  sys_boot.cpp
  sys_encoder.cpp
  sys_services.cpp
  wdt_msg.cpp
)
