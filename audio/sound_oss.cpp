// The OSS back end of the sound layer: "/dev/mixer" for levels and the recording source,
// "/dev/dsp" for 16-bit PCM. The codec only does stereo, so mono is folded here.
#include "sound_backend.h"

#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <memory>
#include <utility>

namespace {

// Owns a descriptor and closes it on scope exit unless release() has handed it on.
class OssFd {
public:
    explicit OssFd(int fd) : m_fd(fd) {}
    ~OssFd() {
        if (m_fd >= 0) plat_oss_close(m_fd);
    }
    OssFd(const OssFd&) = delete;
    OssFd& operator=(const OssFd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Left gain in the low byte, right in the next: left 80 and right 60 give 80 | 60 << 8 = 15440.
int level(const SoundAttrs* a) { return (a->nGainLeft & 0xFF) | ((a->nGainRight & 0xFF) << 8); }

bool set_mixer(int fdMixer, const SoundAttrs* a) {
    if (a->nMode == SOUND_MODE_PLAYBACK || a->nMode == SOUND_MODE_BOTH) {
        int v = level(a);
        if (plat_oss_ioctl(fdMixer, SOUND_MIXER_WRITE_VOLUME, &v) < 0) return false;
    }
    if (a->nMode == SOUND_MODE_CAPTURE || a->nMode == SOUND_MODE_BOTH) {
        int nMask = 0;
        if (plat_oss_ioctl(fdMixer, SOUND_MIXER_READ_RECMASK, &nMask) < 0) return false;
        int nSrc = a->bLineIn ? SOUND_MASK_LINE : SOUND_MASK_MIC;
        // The requested source, line or microphone, must appear in the device's record mask, or
        // the open fails.
        if ((nMask & nSrc) == 0) return false;
        if (plat_oss_ioctl(fdMixer, SOUND_MIXER_WRITE_RECSRC, &nSrc) < 0) return false;
        int v = level(a);
        if (plat_oss_ioctl(fdMixer, SOUND_MIXER_WRITE_IGAIN, &v) < 0) return false;
    }
    return true;
}

} // namespace

SoundHandle Sound_oss_create(const SoundAttrs* a) {
    auto o = std::make_unique<SoundOssObject>();
    o->nDriver = a->nDriver;
    o->nSampleRate = a->nSampleRate;
    o->nChannels = static_cast<std::int16_t>(a->nChannels);
    {
        OssFd mixer(plat_oss_open("/dev/mixer", O_RDONLY));
        // The mixer descriptor is closed at the end of this block, before /dev/dsp is opened.
        if (mixer.get() < 0 || !set_mixer(mixer.get(), a)) return nullptr;
    }
    const int nFlags = a->nMode == SOUND_MODE_PLAYBACK ? O_WRONLY : a->nMode == SOUND_MODE_CAPTURE ? O_RDONLY : O_RDWR;
    OssFd dsp(plat_oss_open("/dev/dsp", nFlags));
    if (dsp.get() < 0) return nullptr;
    int nFmt = AFMT_S16_LE;
    int nChannels = a->nChannels;
    int nRate = a->nSampleRate;
    // The device may change the format, channel count or rate it is given; the adjusted values are
    // not kept in the object.
    if (plat_oss_ioctl(dsp.get(), SNDCTL_DSP_SETFMT, &nFmt) < 0 ||
        plat_oss_ioctl(dsp.get(), SNDCTL_DSP_CHANNELS, &nChannels) < 0 ||
        plat_oss_ioctl(dsp.get(), SNDCTL_DSP_SPEED, &nRate) < 0)
        return nullptr;
    // Ownership moves to the object, so the OssFd destructor does not close it.
    o->fd = dsp.release();
    return o.release();
}

int Sound_oss_delete(SoundHandle h) {
    const std::unique_ptr<SoundOssObject> o(static_cast<SoundOssObject*>(h));
    if (o->fd >= 0) plat_oss_close(o->fd);
    return 0;
}

int Sound_oss_read(SoundHandle h, HBuf* buf) {
    auto* o = static_cast<SoundOssObject*>(h);
    if (buf == nullptr || buf->pData == nullptr || buf->nSize < 0) return SOUND_ERR_OSS;
    const auto nLen = static_cast<std::size_t>(buf->nSize);
    if (plat_oss_read(o->fd, buf->pData, nLen) < 0) return SOUND_ERR_OSS;
    if (o->nChannels != 1) {
        buf->nUsed = buf->nSize;
        return 0;
    }
    // Interleaved stereo to mono in place: each sample the average of its pair.
    auto* p = static_cast<std::uint8_t*>(buf->pData);
    // Each stereo pair is 4 bytes: a 2048-byte read gives 512 pairs and 1024 bytes of mono.
    const std::size_t nPairs = nLen / 4;
    for (std::size_t i = 0; i < nPairs; ++i) {
        std::int16_t l = 0, r = 0;
        std::memcpy(&l, p + 4 * i, 2);
        std::memcpy(&r, p + 4 * i + 2, 2);
        // For l = 1000 and r = -3000 the result is -1000; since 2i is never above 4i, a write
        // never overwrites a pair that has not been read yet.
        const auto m = static_cast<std::int16_t>((l + r) / 2);
        std::memcpy(p + 2 * i, &m, 2);
    }
    buf->nUsed = buf->nSize / 2;
    return 0;
}

int Sound_oss_write(SoundHandle h, HBuf* buf) {
    auto* o = static_cast<SoundOssObject*>(h);
    if (buf == nullptr || buf->pData == nullptr || buf->nUsed < 0 || buf->nUsed > buf->nSize) return SOUND_ERR_OSS;
    auto nLen = static_cast<std::size_t>(buf->nUsed);
    if (o->nChannels == 1) {
        // Mono to stereo in place, from the end so nothing is overwritten early; the buffer
        // must hold the doubled length.
        if (nLen * 2 > static_cast<std::size_t>(buf->nSize)) return SOUND_ERR_OSS;
        auto* p = static_cast<std::uint8_t*>(buf->pData);
        // Runs from the last sample down to the first: 1000 used bytes are 500 samples expanded to
        // 2000 bytes, so nSize must be at least 2000; nUsed keeps the mono length.
        for (std::size_t i = nLen / 2; i-- > 0;) {
            std::uint8_t s[2];
            std::memcpy(s, p + 2 * i, 2);
            std::memcpy(p + 4 * i, s, 2);
            std::memcpy(p + 4 * i + 2, s, 2);
        }
        nLen *= 2;
    }
    return plat_oss_write(o->fd, buf->pData, nLen) < 0 ? SOUND_ERR_OSS : 0;
}

// Unlike the dispatcher, this does not check the handle for null.
int Sound_oss_get_fd(SoundHandle h) { return static_cast<SoundOssObject*>(h)->fd; }
