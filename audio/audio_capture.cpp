// Audio capture and AAC encoding (see audio_capture.h).
#include "audio_capture_internal.h"

#include "aac_enc.h"
#include "file_bits_uvc.h"
#include "membuf.h"
#include "osa.h"
#include "process.h"
#include "settings.h"
#include "sound_dev.h"
#include "sys.h"
#include "wdt_msg.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// A 20 ms step separates reads and idle passes; a failed open waits 0.5 s, and the run state is
// polled every 0.1 s.
constexpr long kLoopSleepUs = 20000;
constexpr long kOpenRetryUs = 500000;
constexpr long kRunPollUs = 100000;

// Where the loop is, for the statistics.
enum AcPos : int {
    AC_POS_START = 0,
    AC_POS_WAIT_RUN = 1,
    AC_POS_IDLE = 2,
    AC_POS_OPEN = 3,
    AC_POS_READ = 4,
    AC_POS_ENCODE = 5,
    AC_POS_POST = 6,
    AC_POS_HANDOFF = 7,
    AC_POS_USB_WAIT = 8,
};

struct AudioCaptureState {
    // Set by audio_capture_create; holds the sound handle and the watchdog, audio-ring and capture
    // queues.
    AudioCaptureCtx* pCtx = nullptr;
    AudioCaptureCtx fallbackCtx{};  // when the module slots are not set up
    // Atomic so that audio_capture_swap_encoder can replace the encoder while the thread encodes
    // with whichever one it loads for each block.
    std::atomic<AacEnc*> pEnc{nullptr};
    // aPcm[i] and aAac[i] form pair i: a block read into the PCM buffer is encoded into the AAC
    // buffer of the same index.
    std::array<HBuf*, AUDIO_CAPTURE_BUFFERS> aPcm{};
    std::array<HBuf*, AUDIO_CAPTURE_BUFFERS> aAac{};
    // The next pair to read into; advanced only after a successful read.
    std::atomic<int> nIndex{0};
    // Successful reads since the current capture() run began; reset to 0 at the start of each run.
    std::atomic<int> nReadCount{0};
    // Camera reopens already acted on, compared with file_bits_get_reopen_count.
    int nReopenSeen = 0;
    std::atomic<int> nError{0};
    std::atomic<int> nLoops{0};
    std::int64_t nLastTick = 0;
    std::atomic<int> nPos{AC_POS_START};
    std::atomic<int> nPosted{0};
    std::atomic<int> nDropped{0};
    std::atomic<int> nEncoded{0};
    OSA_ThrHndl thread{};
    std::atomic<bool> bThread{false};
    std::atomic<bool> bStop{false};
};

AudioCaptureState g_ac;

bool heartbeat() { return wdt_heartbeat(g_ac.pCtx->pQWdt, WDT_ID_AUDIO_CAPTURE, g_ac.nLastTick, g_ac.nLoops); }

void close_device() {
    if (g_ac.pCtx->hSound != nullptr) Sound_delete(g_ac.pCtx->hSound);
    g_ac.pCtx->hSound = nullptr;
}

SoundAttrs capture_attrs() {
    SoundAttrs a = SOUND_ATTRS_STEREO_44K;
    a.nSampleRate = AUDIO_CAPTURE_SAMPLE_RATE;
    a.nChannels = 1;
    a.nGainLeft = 127;
    a.nGainRight = 127;
    a.b16Bit = 1;
    a.nMode = SOUND_MODE_CAPTURE;
    a.bLineIn = 0;
    a.nDriver = SOUND_DRIVER_ALSA;
    a.nPeriodFrames = AUDIO_CAPTURE_PERIOD_FRAMES;
    return a;
}

// Each PCM buffer is marked full size, and encode_and_post hands AUDIO_CAPTURE_BUF_SIZE bytes of
// it to the encoder. The encoder produces a frame only for exactly 2048 bytes, which is 1024 mono
// 16-bit samples.
bool create_buffers() {
    for (int i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) {
        const auto n = static_cast<std::size_t>(i);
        g_ac.aAac[n] = hbuf_create(AUDIO_CAPTURE_BUF_SIZE, 0);
        g_ac.aPcm[n] = hbuf_create(AUDIO_CAPTURE_BUF_SIZE, 0);
        if (g_ac.aAac[n] == nullptr || g_ac.aPcm[n] == nullptr) return false;
        hbuf_set_used(g_ac.aPcm[n], AUDIO_CAPTURE_BUF_SIZE);
    }
    return true;
}

void free_buffers() {
    for (int i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) {
        const auto n = static_cast<std::size_t>(i);
        // AAC buffers are released from the ring before deletion, since it may still hold them.
        if (g_ac.aAac[n] != nullptr) membuf_hbuf_done(g_ac.aAac[n]);
        hbuf_delete(g_ac.aAac[n]);
        hbuf_delete(g_ac.aPcm[n]);
        g_ac.aAac[n] = g_ac.aPcm[n] = nullptr;
    }
}

// Sleeps in loop steps; false when the thread is asked to end.
bool nap(long nUs) {
    // Checking both before and after the sleep ends the thread within one step of a stop request.
    if (g_ac.bStop) return false;
    sys_sleep_us(nUs);
    return !g_ac.bStop;
}

// Encodes the block just read and posts it to the ring; returns the error word it leaves.
int encode_and_post(int i) {
    const auto n = static_cast<std::size_t>(i);
    HBuf* pPcm = g_ac.aPcm[n];
    HBuf* pAac = g_ac.aAac[n];
    // The ring still holds this buffer from its last round: drop the frame rather than
    // overwrite what it has not copied yet.
    if (membuf_hbuf_in_flight(pAac)) {
        ++g_ac.nDropped;
        return AUDIO_ERR_POST;
    }
    g_ac.nPos = AC_POS_ENCODE;
    AacEncIo io{static_cast<std::uint8_t*>(pPcm->pData), AUDIO_CAPTURE_BUF_SIZE,
                static_cast<std::uint8_t*>(pAac->pData), AUDIO_CAPTURE_BUF_SIZE};
    aacenc_encode(g_ac.pEnc.load(), &io);
    // With no encoder, or with a block of the wrong size, nothing is produced and the result is
    // AUDIO_ERR_ENCODE.
    if (io.nOutLen == 0) return AUDIO_ERR_ENCODE;
    ++g_ac.nEncoded;
    hbuf_set_used(pAac, static_cast<int>(io.nOutLen));
    g_ac.nPos = AC_POS_POST;
    const int rc = membuf_post_hbuf(g_ac.pCtx->pQMembufAudio, pAac);
    // Only a -1 from the ring counts as a dropped frame, but any nonzero result is reported as
    // AUDIO_ERR_POST.
    if (rc == -1) ++g_ac.nDropped;
    if (rc != 0) return AUDIO_ERR_POST;
    ++g_ac.nPosted;
    return 0;
}

// Reads and encodes until the device is lost or the port is to be cycled; true when the
// hand-off is due, false when the thread is asked to end.
bool capture() {
    auto& s = g_ac;
    s.nReadCount = 0;
    for (;;) {
        if (s.bStop) return false;
        ++s.nLoops;
        s.nPos = AC_POS_READ;
        const int i = s.nIndex;
        HBuf* pPcm = s.aPcm[static_cast<std::size_t>(i)];
        // A failed read leaves nIndex and nReadCount unchanged, so the same pair is tried again.
        if (Sound_read(s.pCtx->hSound, pPcm) != 0) {
            s.nError = AUDIO_ERR_READ;
            if (!uvc_is_camera_present()) return true;
            if (file_bits_get_reopen_count() != s.nReopenSeen) {
                std::printf("\r\n VID change, force reopen\r\n");
                std::fflush(stdout);
                return true;
            }
        } else {
            // A good read clears the word; the encoding and the post may set it again.
            if (settings_get_audio_mute() == 1) std::memset(pPcm->pData, 0, static_cast<std::size_t>(pPcm->nSize));
            // Blocks read before the run state is live are discarded without encoding and leave no
            // error.
            s.nError = sys_get_run_state() == SYS_STATE_LIVE ? encode_and_post(i) : 0;
            s.nIndex = (i + 1) % AUDIO_CAPTURE_BUFFERS;
            ++s.nReadCount;
        }
        if (!nap(kLoopSleepUs)) return false;
        // The recover flag is only consulted on passes where the heartbeat returns true.
        if (heartbeat() && sys_usb_get_recover()) return true;
    }
}

// Gives the port to the main loop for a power cycle and takes the audio side back after it.
void hand_off() {
    auto& s = g_ac;
    s.nPos = AC_POS_HANDOFF;
    std::printf("\r\nUSB AUDIO Disconnect\r\n");
    std::fflush(stdout);
    // The device is closed before the audio side reports absent. The thread then blocks in
    // sys_usb_wait until the port returns, and waits one more second before reporting present.
    close_device();
    sys_usb_set_present(0, USB_SIDE_AUDIO);
    s.nPos = AC_POS_USB_WAIT;
    sys_usb_wait(USB_SIDE_AUDIO);
    ::sleep(1);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
}

} // namespace

void* audio_capture_thread(void* /*pArg*/) {
    auto& s = g_ac;
    const SoundAttrs attrs = capture_attrs();
    const AacEncParams prm{AUDIO_CAPTURE_SAMPLE_RATE, 1, AUDIO_CAPTURE_BIT_RATE};
    // Opened once per thread. A null encoder still lets capture run, but each block then ends in
    // AUDIO_ERR_ENCODE.
    s.pEnc = aacenc_open(&prm);
    if (!create_buffers()) {
        // No buffers: wait for the board reset the missing heartbeat brings.
        while (nap(kRunPollUs)) {
        }
        return nullptr;
    }
    s.nPos = AC_POS_WAIT_RUN;
    // No heartbeat is sent while waiting for the live state.
    while (sys_get_run_state() != SYS_STATE_LIVE)
        if (!nap(kRunPollUs)) return nullptr;

    while (!s.bStop) {
        ++s.nLoops;
        s.nPos = AC_POS_IDLE;
        if (!nap(kLoopSleepUs)) break;
        heartbeat();

        bool bHandOff = false;
        // If the camera is open, the device is opened when needed. If the camera is closed, the
        // port is handed off on a recover or a video-side wait; otherwise the loop idles with no
        // device and keeps capturing with one.
        if (file_bits_is_camera_open()) {
            if (s.pCtx->hSound == nullptr) {
                s.nPos = AC_POS_OPEN;
                s.pCtx->hSound = Sound_create(&attrs);
                if (s.pCtx->hSound == nullptr) {
                    s.nError = AUDIO_ERR_OPEN;
                    // A failed open while the video side waits for the port hands the port off
                    // instead of retrying.
                    if (sys_usb_is_waiting(USB_SIDE_VIDEO)) {
                        bHandOff = true;
                    } else {
                        nap(kOpenRetryUs);
                        continue;
                    }
                }
            }
        } else if (sys_usb_get_recover() || sys_usb_is_waiting(USB_SIDE_VIDEO)) {
            bHandOff = true;
        } else if (s.pCtx->hSound == nullptr) {
            continue;
        }

        if (!bHandOff) {
            const int nReopens = file_bits_get_reopen_count();
            // Reopens are caught up one per pass. With count 3 and seen 1, a pass sets seen to 2
            // and closes the device. The next pass reopens it, finds 3 > 2, sets 3 and closes it
            // again; the one after captures.
            if (nReopens > s.nReopenSeen) {
                std::printf("Re-Open due to VOpen [%d/%d]\n\r", nReopens, s.nReopenSeen);
                std::fflush(stdout);
                ++s.nReopenSeen;
                close_device();
                continue;
            }
            bHandOff = capture();
            // A false return from capture() means a stop request, which leaves the loop.
            if (!bHandOff) break;
        }
        hand_off();
    }
    close_device();
    return nullptr;
}

int audio_capture_create() {
    auto& s = g_ac;
    void* pSlot = sys_get_module_ctx(MOD_SLOT_AUDIO_CAPTURE);
    // The context is built in place in the module slot when there is one. Every field below is
    // reset, so a later create starts from zero.
    s.pCtx = pSlot != nullptr ? new (pSlot) AudioCaptureCtx{} : &s.fallbackCtx;
    *s.pCtx = AudioCaptureCtx{};
    s.pEnc = nullptr;
    s.aPcm.fill(nullptr);
    s.aAac.fill(nullptr);
    s.nIndex = 0;
    s.nReadCount = 0;
    s.nReopenSeen = 0;
    s.nError = 0;
    s.nLoops = 0;
    s.nLastTick = 0;
    s.nPos = AC_POS_START;
    s.nPosted = 0;
    s.nDropped = 0;
    s.nEncoded = 0;
    s.bStop = false;
    s.pCtx->pQCaptureIn = msgq_lookup(MSGQ_CAPTURE_IN);
    s.pCtx->pQMembufAudio = msgq_lookup(MSGQ_MEMBUF_AUDIO);
    s.pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    // The camera thread compares its frames with the microphone's reads to find a picture that
    // stopped while the sound goes on.
    file_bits_set_audio_read_source(audio_capture_get_read_count);
    // On failure bThread stays false, so audio_capture_delete does nothing.
    if (sys_thread_create(&s.thread, audio_capture_thread, AUDIO_CAPTURE_PRIORITY, nullptr, "audio_capture",
                          "audio_capture_create", 473, "audio_capture_thread") != OSA_SOK) {
        return -1;
    }
    s.bThread = true;
    return 0;
}

void audio_capture_delete() {
    auto& s = g_ac;
    // exchange lets only the first call after a successful create do the teardown.
    if (!s.bThread.exchange(false)) return;
    s.bStop = true;
    // Buffers and the encoder are freed only after the join, once the thread no longer uses them.
    OSA_thrJoin(&s.thread);
    free_buffers();
    aacenc_close(s.pEnc.exchange(nullptr));
}

int audio_capture_get_read_count() { return g_ac.nReadCount.load(); }
int audio_capture_get_error() { return g_ac.nError.load(); }

void audio_capture_print_stats() {
    // nLoops is read and zeroed, so each print shows the passes since the previous one; l is the
    // AcPos value.
    std::printf("AC execs [%d], l[%d]\r\n", g_ac.nLoops.exchange(0), g_ac.nPos.load());
}

HBuf* audio_capture_get_last_buffer() {
    while (g_ac.nReadCount.load() < 1) sys_sleep_us(kLoopSleepUs);
    // The pair before nIndex is the last one read: with nIndex 0 it is AUDIO_CAPTURE_BUFFERS - 1.
    const int i = (g_ac.nIndex.load() + AUDIO_CAPTURE_BUFFERS - 1) % AUDIO_CAPTURE_BUFFERS;
    return g_ac.aPcm[static_cast<std::size_t>(i)];
}

int audio_capture_get_posted_count() { return g_ac.nPosted.load(); }
int audio_capture_get_dropped_count() { return g_ac.nDropped.load(); }
int audio_capture_get_encoded_count() { return g_ac.nEncoded.load(); }
int audio_capture_get_index() { return g_ac.nIndex.load(); }

// Hands the previous encoder back to the caller; audio_capture_delete closes only the encoder held
// at that moment.
AacEnc* audio_capture_swap_encoder(AacEnc* pEnc) { return g_ac.pEnc.exchange(pEnc); }

HBuf* audio_capture_get_aac_buffer(int i) {
    // Out-of-range indexes give nullptr.
    if (i < 0 || i >= AUDIO_CAPTURE_BUFFERS) return nullptr;
    return g_ac.aAac[static_cast<std::size_t>(i)];
}
