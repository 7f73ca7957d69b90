// The board steps of start-up that the main loop repeats: the banner and the USB driver modules.
#pragma once

void sys_print_banner();
void sys_load_usb_modules();
void sys_unload_usb_modules();
