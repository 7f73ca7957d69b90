// The attributes the sound tests open the microphone with: 16 kHz mono capture, short periods.
#pragma once

#include "sound_dev.h"

inline SoundAttrs mic_attrs() {
    SoundAttrs a = SOUND_ATTRS_STEREO_44K;
    a.nSampleRate = 16000;
    a.nChannels = 1;
    a.nMode = SOUND_MODE_CAPTURE;
    a.nPeriodFrames = 64;
    return a;
}
