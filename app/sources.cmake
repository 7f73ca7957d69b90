# The app floor's sources: a .cpp file in app/ joins the floor only by its line here.
set(DOCCAM_SOURCES_app
  boot_net.cpp
  startup.cpp
  sys_chain.cpp
  sys_mainloop.cpp
  sys_modules.cpp
  sys_sharemem.cpp
  systemDump.cpp
)
