// Sound layer dispatch (see sound_dev.h).
#include "sound_dev.h"

#include "sound_backend.h"

namespace {

// The table is indexed by driver number: OSS in position 0 and ALSA in position 1.
constexpr SoundOps kSoundOps = {
    {Sound_oss_create, Sound_alsa_create},
    {Sound_oss_delete, Sound_alsa_delete},
    {Sound_oss_read, Sound_alsa_read},
    {Sound_oss_write, Sound_alsa_write},
    {Sound_oss_get_fd, Sound_alsa_get_fd},
};

// Only these two numbers are accepted, so every table index below is 0 or 1.
bool valid_driver(int n) { return n == SOUND_DRIVER_OSS || n == SOUND_DRIVER_ALSA; }

std::size_t driver_of(SoundHandle h) { return static_cast<std::size_t>(h->nDriver); }

} // namespace

const SoundOps& sound_ops() { return kSoundOps; }

SoundHandle Sound_create(const SoundAttrs* a) {
    if (a == nullptr || !valid_driver(a->nDriver)) return nullptr;
    return kSoundOps.create[static_cast<std::size_t>(a->nDriver)](a);
}

int Sound_delete(SoundHandle h) {
    // Deleting null or an unknown handle succeeds with 0, while reading or writing one returns
    // SOUND_ERR_ALSA.
    if (h == nullptr || !valid_driver(h->nDriver)) return 0;
    return kSoundOps.destroy[driver_of(h)](h);
}

int Sound_read(SoundHandle h, HBuf* buf) {
    if (h == nullptr || !valid_driver(h->nDriver)) return SOUND_ERR_ALSA;
    return kSoundOps.read[driver_of(h)](h, buf);
}

int Sound_write(SoundHandle h, HBuf* buf) {
    if (h == nullptr || !valid_driver(h->nDriver)) return SOUND_ERR_ALSA;
    return kSoundOps.write[driver_of(h)](h, buf);
}

int Sound_get_fd(SoundHandle h) {
    if (h == nullptr || !valid_driver(h->nDriver)) return -1;
    return kSoundOps.getFd[driver_of(h)](h);
}
