// Output lines and status LEDs (being written).
#include "gpio.h"
