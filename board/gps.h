// The GPS receiver on "/dev/ttyO1" (NMEA 0183 at 9600 baud): every 100 ms the GPS thread reads
// what arrived, hands each chunk of text to the stream ring, tells the controller when the fix
// is gained or lost ("$GPGGA"), takes speed and course ("$GPRMC") and, when the settings ask for
// it, the clock offset from the GPS date and time. The same thread paces the controller's
// accelerometer sampling.
#pragma once

// Takes the module's context slot and ring buffers and starts gps_thread: 0, -1 without the
// context slot, else the thread-create error. Without memory for its buffers it never returns:
// the board waits for its reset.
int gps_create();

// What the controller lends the GPS thread when it is created; absent hooks are skipped.
void gps_set_gsensor_poll_hook(int (*pPoll)());
void gps_set_speed_hook(void (*pSetSpeed)(double dKnots));
void gps_set_time_offset_hook(void (*pSetOffset)(int nSeconds));
// The sender of the controller's GPS-fix command (value 1 fix, 0 no fix).
void gps_set_fix_hook(void (*pFix)(int nValue));
