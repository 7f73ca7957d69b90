# The settings floor's sources: a .cpp file in settings/ joins the floor only by its line here.
set(DOCCAM_SOURCES_settings
  flash_io.cpp
  settings_access.cpp
  settings_rules.cpp
  settings_state.cpp
  settings_store.cpp
)
