# The audio floor's sources: a .cpp file in audio/ joins the floor only by its line here.
set(DOCCAM_SOURCES_audio
  aac_dec.cpp
  aac_enc.cpp
  audio_capture.cpp
  audio_playback.cpp
  sound_alsa.cpp
  sound_dev.cpp
  sound_oss.cpp
  voice_prompt.cpp
)
