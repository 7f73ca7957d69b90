# The web floor's sources: a .cpp file in web/ joins the floor only by its line here.
set(DOCCAM_SOURCES_web
  upgrade.cpp
  upload_reader.cpp
  web_camera.cpp
  web_core.cpp
  web_forms.cpp
  web_pages.cpp
  web_state.cpp
  web_upload.cpp
)
