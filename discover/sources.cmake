# The discover floor's sources: a .cpp file in discover/ joins the floor only by its line here.
set(DOCCAM_SOURCES_discover
  discover.cpp
  discover_fields.cpp
  discover_state.cpp
  passcrypt.cpp
  rijndael.cpp
)
