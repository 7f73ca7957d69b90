// The main loop's services (main thread): the USB hot-plug event and power check, HDMI hot-plug
// and the encoder bit rate for the number of viewers.
#pragma once

// The main loop's part of the USB hand-off: powers the port and loads the driver modules on an
// insertion, powers it off on a removal.
void sys_usb_handle_event();
// At most every 5 s while no camera is open: power-cycle the USB port.
void sys_usb_check_power();

// 1 when the HDMI status reads connected; 0 when it does not or cannot be read.
int sys_hdmi_is_connected();
// On a change only: a connection powers the HDMI output and tells the co-processor, a
// disconnection the reverse; nothing when the output is already so.
void sys_hdmi_hotplug(int bConnected);

// The encoder's rate for this many viewers (the viewers' cap, or the setting when it is one the
// forms offer and the cap allows it), sent when it changed.
void sys_adapt_bitrate(int nClients);
