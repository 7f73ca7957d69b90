// The settings step of start-up: settings load, eth0 from the factory record, the output
// resolution check.
#pragma once

// Settings load, eth0, output resolution check: a resolution the forms do not offer becomes the
// default in the live copy (not saved); never fails.
void sys_boot_settings();
