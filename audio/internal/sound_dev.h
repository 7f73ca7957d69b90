// The sound device layer: a caller describes the device in a SoundAttrs record, opens it with
// Sound_create and reads or writes whole HBuf buffers of PCM. Two back ends (OSS and ALSA) sit
// behind one table of operations; every handle starts with its driver number.
#pragma once

#include "sound_types.h"

// The table the dispatchers use.
const SoundOps& sound_ops();

// Handle or NULL.
SoundHandle Sound_create(const SoundAttrs* a);
int Sound_delete(SoundHandle h);
// 0, or -3 (OSS) / -1 (ALSA).
int Sound_read(SoundHandle h, HBuf* buf);
int Sound_write(SoundHandle h, HBuf* buf);
// The OSS descriptor; -1 for ALSA.
int Sound_get_fd(SoundHandle h);
