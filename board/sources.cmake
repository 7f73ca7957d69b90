# The board floor's sources: a .cpp file in board/ joins the floor only by its line here.
set(DOCCAM_SOURCES_board
  gpio.cpp
  gps.cpp
  key_detect.cpp
  uart_mcu.cpp
  wdt.cpp
  wifi.cpp
)
