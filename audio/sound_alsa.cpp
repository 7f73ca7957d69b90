// The ALSA back end of the sound layer: the USB microphone (capture, "plughw:0,0") and the
// speaker path (playback, "plughw:0,1"), blocking, interleaved.
#include "sound_backend.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

// Each call goes through alsa(), which loads the table in force, so Sound_alsa_set_calls takes
// effect on the next device call.
std::atomic<const SoundAlsaCalls*> g_pCalls{&SOUND_ALSA_CALLS_DEFAULT};

const SoundAlsaCalls& alsa() { return *g_pCalls.load(); }

constexpr const char* kCaptureDevice = "plughw:0,0";
constexpr const char* kPlaybackDevice = "plughw:0,1";
// The upper bound for the buffer time; at 16 kHz, 80 ms is 1280 frames.
constexpr unsigned kBufferTimeMaxUs = 80000;
// Before each write the playback handle is waited on for up to this long; the wait's result is not
// checked.
constexpr int kWriteWaitMs = 40;

struct OutputCloser {
    void operator()(PlatSndOutput* o) const { alsa().outputClose(o); }
};

// Releases everything the object holds; the object itself goes with its owner.
void release(SoundAlsaObject& o) {
    if (o.pCapture != nullptr) alsa().close(o.pCapture);
    if (o.pPlayback != nullptr) alsa().close(o.pPlayback);
    alsa().hwFree(o.pCaptureHw);
    alsa().hwFree(o.pPlaybackHw);
    alsa().swFree(o.pCaptureSw);
    alsa().swFree(o.pPlaybackSw);
    // The pointers are cleared so a second release closes nothing twice.
    o.pCapture = o.pPlayback = nullptr;
    o.pCaptureHw = o.pPlaybackHw = nullptr;
    o.pCaptureSw = o.pPlaybackSw = nullptr;
}

// Bytes per interleaved frame: 16-bit stereo gives 4, 16-bit mono 2, 8-bit mono 1.
int frame_bytes(const SoundAlsaObject& o) { return o.b16Bit ? o.nChannels * 2 : o.nChannels; }

// Opens one direction with its hardware and software parameters.
int open_stream(SoundAlsaObject& o, const char* szName, int nStream, PlatPcm** ppPcm, PlatPcmHw** ppHw,
                PlatPcmSw** ppSw) {
    // The handles are written straight into the caller's fields, so on an early return whatever
    // was allocated stays there for release to free.
    int rc = alsa().open(ppPcm, szName, nStream, 0);
    if (rc < 0) return rc;
    if ((rc = alsa().hwMalloc(ppHw)) < 0) return rc;
    if ((rc = alsa().swMalloc(ppSw)) < 0) return rc;
    if ((rc = Sound_alsa_set_hw_params(&o, *ppPcm, *ppHw)) < 0) return rc;
    const bool bCapture = nStream == PLAT_PCM_CAPTURE;
    if ((rc = alsa().swCurrent(*ppPcm, *ppSw)) < 0) return rc;
    // The device counts as ready once one granted period can be transferred.
    if ((rc = alsa().swSetAvailMin(*ppPcm, *ppSw, o.nPeriodFrames)) < 0) return rc;
    // Capture starts with the first frame; playback once the buffer is full.
    if ((rc = alsa().swSetStartThreshold(*ppPcm, *ppSw, bCapture ? 1 : o.nBufferFrames)) < 0) return rc;
    // With the stop threshold at the buffer size, the stream stops once the whole buffer has run
    // empty (playback) or full (capture).
    if ((rc = alsa().swSetStopThreshold(*ppPcm, *ppSw, o.nBufferFrames)) < 0) return rc;
    return alsa().swParams(*ppPcm, *ppSw);
}

// Recovery shared by reads and writes; 0 to retry the transfer, -1 to give up.
int recover(PlatPcm* pcm, long nErr) {
    if (nErr == -EAGAIN) {
        ::sleep(1);
        return 0;
    }
    // Overrun or underrun: preparing the stream again makes it usable.
    if (nErr == -EPIPE) return alsa().prepare(pcm) < 0 ? -1 : 0;
    if (nErr == -ESTRPIPE) {
        int rc = 0;
        while ((rc = alsa().resume(pcm)) == -EAGAIN) ::sleep(1);
        return alsa().prepare(pcm) < 0 ? -1 : 0;
    }
    return -1;
}

} // namespace

int Sound_alsa_set_hw_params(SoundAlsaObject* o, PlatPcm* pcm, PlatPcmHw* hw) {
    int rc = alsa().hwAny(pcm, hw);
    if (rc < 0) return rc;
    if ((rc = alsa().hwSetAccessRwInterleaved(pcm, hw)) < 0) return rc;
    if ((rc = alsa().hwSetFormat(pcm, hw, o->b16Bit ? PLAT_PCM_FORMAT_S16_LE : PLAT_PCM_FORMAT_S8)) < 0)
        return rc;
    unsigned nRate = static_cast<unsigned>(o->nSampleRate);
    int nDir = 0;
    // The device may change nRate to the nearest rate it supports; the adjusted value is used only
    // here.
    if ((rc = alsa().hwSetRateNear(pcm, hw, &nRate, &nDir)) < 0) return rc;
    if ((rc = alsa().hwSetChannels(pcm, hw, static_cast<unsigned>(o->nChannels))) < 0) return rc;
    unsigned long nPeriod = o->nPeriodFrames;
    if ((rc = alsa().hwSetPeriodSizeNear(pcm, hw, &nPeriod, &nDir)) < 0) return rc;
    // The granted period is stored in the object at once; open_stream reads nPeriodFrames
    // afterwards as the avail minimum.
    o->nPeriodFrames = nPeriod;
    unsigned nBufferUs = 0;
    if ((rc = alsa().hwGetBufferTimeMax(hw, &nBufferUs, &nDir)) < 0) return rc;
    // A device maximum of 500000 us is cut to 80000 us; a smaller maximum is kept.
    if (nBufferUs > kBufferTimeMaxUs) nBufferUs = kBufferTimeMaxUs;
    if ((rc = alsa().hwSetBufferTimeNear(pcm, hw, &nBufferUs, &nDir)) < 0) return rc;
    if ((rc = alsa().hwParams(pcm, hw)) < 0) return rc;
    unsigned long nBuffer = 0;
    // The period and buffer are read back after hwParams, because only then are they fixed.
    if ((rc = alsa().hwGetPeriodSize(hw, &nPeriod, &nDir)) < 0) return rc;
    if ((rc = alsa().hwGetBufferSize(hw, &nBuffer)) < 0) return rc;
    o->nPeriodFrames = nPeriod;
    o->nBufferFrames = nBuffer;
    // One period filling the whole buffer leaves no room to read while the device writes.
    if (nPeriod == nBuffer) return -EINVAL;
    return 0;
}

SoundHandle Sound_alsa_create(const SoundAttrs* a) {
    PlatSndOutput* pOutRaw = nullptr;
    alsa().outputStdout(&pOutRaw);
    // The output handle is closed through OutputCloser when this function returns, on every path.
    const std::unique_ptr<PlatSndOutput, OutputCloser> log(pOutRaw);

    auto o = std::make_unique<SoundAlsaObject>();
    o->nDriver = a->nDriver;
    o->nSampleRate = a->nSampleRate;
    o->nChannels = static_cast<std::int16_t>(a->nChannels);
    // A zero or negative request becomes 0.
    o->nPeriodFrames = a->nPeriodFrames > 0 ? static_cast<unsigned long>(a->nPeriodFrames) : 0;
    o->b16Bit = static_cast<std::int16_t>(a->b16Bit);

    bool bOk = true;
    // Capture opens first; for SOUND_MODE_BOTH playback opens only if capture succeeded.
    if (a->nMode == SOUND_MODE_CAPTURE || a->nMode == SOUND_MODE_BOTH)
        bOk = open_stream(*o, kCaptureDevice, PLAT_PCM_CAPTURE, &o->pCapture, &o->pCaptureHw, &o->pCaptureSw) >= 0;
    if (bOk && (a->nMode == SOUND_MODE_PLAYBACK || a->nMode == SOUND_MODE_BOTH))
        bOk = open_stream(*o, kPlaybackDevice, PLAT_PCM_PLAYBACK, &o->pPlayback, &o->pPlaybackHw,
                          &o->pPlaybackSw) >= 0;
    if (!bOk) {
        release(*o);
        // After a failed open, the library's global configuration cache is freed along with the
        // handles.
        alsa().configUpdateFreeGlobal();
        return nullptr;
    }
    return o.release();
}

int Sound_alsa_delete(SoundHandle h) {
    // The unique_ptr takes ownership, so the object is deleted when this returns.
    const std::unique_ptr<SoundAlsaObject> o(static_cast<SoundAlsaObject*>(h));
    release(*o);
    alsa().configUpdateFreeGlobal();
    return 0;
}

int Sound_alsa_read(SoundHandle h, HBuf* buf) {
    auto* o = static_cast<SoundAlsaObject*>(h);
    if (o->pCapture == nullptr || buf == nullptr || buf->pData == nullptr) return SOUND_ERR_ALSA;
    const int nFrameBytes = frame_bytes(*o);
    if (nFrameBytes <= 0) return SOUND_ERR_ALSA;
    // Whole frames only: a 2048-byte buffer of 16-bit mono is 1024 frames.
    unsigned long nLeft = static_cast<unsigned long>(buf->nSize / nFrameBytes);
    auto* p = static_cast<std::uint8_t*>(buf->pData);
    while (nLeft > 0) {
        const long n = alsa().readi(o->pCapture, p, nLeft);
        // No frames is no progress: going round again would spin for ever. More than asked
        // for would run past the buffer.
        if (n == 0 || n > static_cast<long>(nLeft)) return SOUND_ERR_ALSA;
        if (n < 0) {
            if (recover(o->pCapture, n) < 0) return SOUND_ERR_ALSA;
            continue;
        }
        nLeft -= static_cast<unsigned long>(n);
        // A short read moves the pointer forward by the bytes received and asks for the rest.
        p += n * nFrameBytes;
    }
    buf->nUsed = buf->nSize;
    return 0;
}

int Sound_alsa_write(SoundHandle h, HBuf* buf) {
    auto* o = static_cast<SoundAlsaObject*>(h);
    if (o->pPlayback == nullptr || buf == nullptr || buf->pData == nullptr) return SOUND_ERR_ALSA;
    const int nFrameBytes = frame_bytes(*o);
    if (nFrameBytes <= 0 || buf->nUsed < 0 || buf->nUsed > buf->nSize) return SOUND_ERR_ALSA;
    // Writes use nUsed, not nSize: 1000 used bytes of 16-bit stereo make 250 frames.
    unsigned long nLeft = static_cast<unsigned long>(buf->nUsed / nFrameBytes);
    const auto* p = static_cast<const std::uint8_t*>(buf->pData);
    while (nLeft > 0) {
        alsa().wait(o->pPlayback, kWriteWaitMs);
        const long n = alsa().writei(o->pPlayback, p, nLeft);
        if (n == 0 || n > static_cast<long>(nLeft)) return SOUND_ERR_ALSA;
        if (n < 0) {
            if (recover(o->pPlayback, n) < 0) return SOUND_ERR_ALSA;
            continue;
        }
        nLeft -= static_cast<unsigned long>(n);
        p += n * nFrameBytes;
    }
    return 0;
}

int Sound_alsa_get_fd(SoundHandle /*h*/) { return -1; }

void Sound_alsa_set_calls(const SoundAlsaCalls* pCalls) {
    // Passing nullptr puts the library calls back in force.
    g_pCalls = pCalls != nullptr ? pCalls : &SOUND_ALSA_CALLS_DEFAULT;
}
