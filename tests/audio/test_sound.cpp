// The sound device layer over the simulated USB microphone, sink and OSS devices: the dispatch
// table, the attribute templates, ALSA capture and playback on the board's USB port, OSS mono
// folding. The ALSA back end's set-up and recovery steps are in test_sound_alsa.cpp.
#include "sound_backend.h"
#include "sound_dev.h"

#include "oballoc.h"
#include "sound.h"
#include "sound_attrs.h"
#include "test_board.h"
#include "usb_port.h"

#include <array>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/soundcard.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test starts from a reset simulator with the USB port powered and a 4 MiB allocator; the
// destructor resets the simulator again so that injected faults and open counts do not carry over
// into the next test.
class Sound : public ::testing::Test {
protected:
    Sound() {
        plat_sound_sim_reset();
        // The port is powered by default because the ALSA device sits on it and cannot be created
        // while it is off.
        board.write(PLAT_USB_POWER_FILE, "1\n");
        EXPECT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK));
    }
    ~Sound() override { plat_sound_sim_reset(); }

    // Owns an HBuf made by hbuf_create and deletes it on destruction.
    struct Buf {
        explicit Buf(int n) : h(hbuf_create(n, 0)) {}
        ~Buf() { hbuf_delete(h); }
        // Copies the i-th 16-bit sample out with memcpy, which makes no assumption about how the
        // buffer's bytes are aligned.
        std::int16_t sample(int i) const {
            std::int16_t v = 0;
            std::memcpy(&v, static_cast<const std::uint8_t*>(h->pData) + 2 * i, 2);
            return v;
        }
        HBuf* h;
    };

    TestBoard board;
};

TEST_F(Sound, TemplatesAndTheTableOrder) {
    EXPECT_EQ(44100, SOUND_ATTRS_STEREO_44K.nSampleRate);
    EXPECT_EQ(2, SOUND_ATTRS_STEREO_44K.nChannels);
    EXPECT_EQ(8000, SOUND_ATTRS_MONO_8K.nSampleRate);
    EXPECT_EQ(1, SOUND_ATTRS_MONO_8K.nChannels);
    // Apart from rate and channel count, the two templates agree: full gain of 127 on both sides,
    // 16-bit samples, both directions, the ALSA driver and 2048-frame periods.
    for (const SoundAttrs& a : {SOUND_ATTRS_STEREO_44K, SOUND_ATTRS_MONO_8K}) {
        EXPECT_EQ(127, a.nGainLeft);
        EXPECT_EQ(127, a.nGainRight);
        EXPECT_EQ(1, a.b16Bit);
        EXPECT_EQ(SOUND_MODE_BOTH, a.nMode);
        EXPECT_EQ(0, a.bLineIn);
        EXPECT_EQ(SOUND_DRIVER_ALSA, a.nDriver);
        EXPECT_EQ(2048, a.nPeriodFrames);
    }
    // Ten pointers, operation x 2 + driver.
    static_assert(sizeof(SoundOps) == 10 * sizeof(void*));
    const SoundOps& ops = sound_ops();
    EXPECT_EQ(ops.create[SOUND_DRIVER_OSS], &Sound_oss_create);
    EXPECT_EQ(ops.create[SOUND_DRIVER_ALSA], &Sound_alsa_create);
    EXPECT_EQ(ops.read[SOUND_DRIVER_OSS], &Sound_oss_read);
    EXPECT_EQ(ops.read[SOUND_DRIVER_ALSA], &Sound_alsa_read);
    EXPECT_EQ(ops.getFd[SOUND_DRIVER_ALSA], &Sound_alsa_get_fd);
    // Reads the table as a flat array of pointers at index operation × 2 + driver. Index 2·2+1 = 5
    // is operation 2 (read) for driver 1 (ALSA), and index 4·2+0 = 8 is operation 4 (getFd) for
    // driver 0 (OSS), which pins OSS to 0 and ALSA to 1.
    const auto* p = reinterpret_cast<const void* const*>(&ops);
    EXPECT_EQ(p[2 * 2 + 1], reinterpret_cast<const void*>(&Sound_alsa_read));
    EXPECT_EQ(p[4 * 2 + 0], reinterpret_cast<const void*>(&Sound_oss_get_fd));
}

TEST_F(Sound, HandlesCarryTheirDriverAndDispatchOnIt) {
    SoundAttrs a = mic_attrs();
    SoundHandle hAlsa = Sound_create(&a);
    ASSERT_NE(nullptr, hAlsa);
    EXPECT_EQ(SOUND_DRIVER_ALSA, hAlsa->nDriver);
    // An ALSA handle reports no file descriptor (-1), while an OSS handle returns a real one.
    EXPECT_EQ(-1, Sound_get_fd(hAlsa));

    a.nDriver = SOUND_DRIVER_OSS;
    SoundHandle hOss = Sound_create(&a);
    ASSERT_NE(nullptr, hOss);
    EXPECT_EQ(SOUND_DRIVER_OSS, hOss->nDriver);
    EXPECT_GE(Sound_get_fd(hOss), 0);

    // Only drivers 0 and 1 exist, so 2 gives no handle.
    a.nDriver = 2;
    EXPECT_EQ(nullptr, Sound_create(&a)) << "no third driver";
    EXPECT_EQ(0, Sound_delete(hOss));
    EXPECT_EQ(0, Sound_delete(hAlsa));
}

TEST_F(Sound, AlsaCaptureFillsWholeBuffersAtRealTimePace) {
    const SoundAttrs a = mic_attrs();
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    const auto& o = *static_cast<SoundAlsaObject*>(h);
    EXPECT_EQ(64u, o.nPeriodFrames);
    // 1280 frames / 16000 Hz is 80 ms, and the period is 64 frames.
    EXPECT_EQ(1280u, o.nBufferFrames) << "80 ms at 16 kHz";
    EXPECT_NE(nullptr, o.pCapture);
    EXPECT_EQ(nullptr, o.pPlayback) << "a capture-only handle has no playback side";
    EXPECT_EQ(1, plat_sound_sim_open_count(PLAT_PCM_CAPTURE));
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_PLAYBACK));

    Buf b(2048);
    const auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) {
        // nUsed is reset before each read so that every read starts from an empty buffer and must
        // report it full: 2048 bytes, which is 1024 mono 16-bit frames.
        b.h->nUsed = 0;
        ASSERT_EQ(0, Sound_read(h, b.h));
        EXPECT_EQ(2048, b.h->nUsed);
    }
    // 8 x 1024 frames at 16 kHz is 512 ms of sound.
    EXPECT_GE(Clock::now() - t0, 480ms);
    int nPeak = 0;
    // Only the last buffer is checked for the tone.
    for (int i = 0; i < 1024; ++i) nPeak = std::max(nPeak, std::abs(b.sample(i)));
    EXPECT_GT(nPeak, 1000) << "the microphone hears its tone";
    EXPECT_EQ(0, Sound_delete(h));
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_CAPTURE)) << "deleting closes the capture side";
}

// The microphone sits on the board's USB port: no device while the port is off.
TEST_F(Sound, AlsaCreateFailsWhileThePortIsOff) {
    const SoundAttrs a = mic_attrs();
    board.write(PLAT_USB_POWER_FILE, "0\n");
    // With the port off, creation fails and leaves no capture stream open; power alone brings the
    // device back.
    EXPECT_EQ(nullptr, Sound_create(&a));
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_CAPTURE));
    board.write(PLAT_USB_POWER_FILE, "1\n");
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    Sound_delete(h);
}

TEST_F(Sound, AReadFailsWhenTheDeviceVanishes) {
    const SoundAttrs a = mic_attrs();
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    Buf b(2048);
    ASSERT_EQ(0, Sound_read(h, b.h));

    // Powering the port off makes the next read fail with SOUND_ERR_ALSA; powering it on again
    // does not revive this handle.
    board.write(PLAT_USB_POWER_FILE, "0\n");
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_read(h, b.h)) << "the USB microphone is gone";
    board.write(PLAT_USB_POWER_FILE, "1\n");
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_read(h, b.h)) << "a vanished device stays gone until reopened";
    Sound_delete(h);
}

// A host ALSA device named in the board configuration takes the simulator's place; ALSA's
// "null" device needs no sound hardware. It still sits on the board's USB port.
TEST_F(Sound, AConfiguredHostDeviceIsPassedThrough) {
    // A name the host library does not know makes creation fail, which shows that the configured
    // name goes to the library and not to the simulator.
    board.configure("sound.capture = doccam_no_such_pcm");
    const SoundAttrs a = mic_attrs();
    EXPECT_EQ(nullptr, Sound_create(&a)) << "the host library is asked, not the simulator";
    board.configure("sound.capture = null");
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    // The simulator's capture count stays 0, yet a read still fills the whole 2048 bytes.
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_CAPTURE));
    Buf b(2048);
    EXPECT_EQ(0, Sound_read(h, b.h));
    EXPECT_EQ(2048, b.h->nUsed);
    board.write(PLAT_USB_POWER_FILE, "0\n");
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_read(h, b.h)) << "the port power still decides";
    EXPECT_EQ(0, Sound_delete(h));
}

TEST_F(Sound, AlsaPlaybackPlaysIntoTheSink) {
    SoundAttrs a = SOUND_ATTRS_MONO_8K;
    a.nMode = SOUND_MODE_BOTH;
    a.nPeriodFrames = 256;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    const auto& o = *static_cast<SoundAlsaObject*>(h);
    EXPECT_NE(nullptr, o.pCapture);
    EXPECT_NE(nullptr, o.pPlayback);
    // 1600 bytes is 800 16-bit mono frames, 100 ms at 8 kHz; four writes must all succeed and some
    // frames must reach the sink.
    Buf b(1600);  // 100 ms at 8 kHz
    b.h->nUsed = 1600;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, Sound_write(h, b.h));
    EXPECT_GT(plat_sound_sim_frames_played(), 0u);
    Sound_delete(h);
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_PLAYBACK));
}

TEST_F(Sound, OssMonoCaptureAveragesTheStereoPairs) {
    SoundAttrs a = mic_attrs();
    a.nDriver = SOUND_DRIVER_OSS;
    a.nGainLeft = 100;
    a.nGainRight = 90;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    int nVolume = -1, nSrc = -1, nGain = -1;
    plat_oss_sim_mixer(&nVolume, &nSrc, &nGain);
    EXPECT_EQ(SOUND_MASK_MIC, nSrc);
    // The gains are packed with left in the low byte and right in the next: 100 | 90 << 8 is
    // 23140.
    EXPECT_EQ(100 | 90 << 8, nGain);
    EXPECT_EQ(0, nVolume) << "capture only: the volume is left alone";

    std::vector<std::int16_t> stereo;
    for (int i = 0; i < 512; ++i) {
        stereo.push_back(static_cast<std::int16_t>(i * 10));
        stereo.push_back(static_cast<std::int16_t>(-i * 10 - 3));
    }
    stereo[0] = 32767;
    stereo[1] = 32767;  // no overflow in the sum
    stereo[2] = -32768;
    stereo[3] = -32767;
    // Feeds 1024 samples (512 stereo pairs), 2048 bytes; one read folds them into 512 mono
    // samples, 1024 bytes.
    plat_oss_sim_feed(stereo.data(), stereo.size() * 2);
    Buf b(2048);
    ASSERT_EQ(0, Sound_read(h, b.h));
    EXPECT_EQ(1024, b.h->nUsed);
    // (32767 + 32767) / 2 stays 32767, so the pair is summed in a wider type before halving.
    EXPECT_EQ(32767, b.sample(0));
    // (-32768 + -32767) / 2 is -32767.5, which truncates to -32767.
    EXPECT_EQ(-32767, b.sample(1)) << "integer division rounds towards zero";
    // For every later pair the sum is 10i + (-10i - 3) = -3, so each mono sample is -3 / 2, which
    // is -1.
    for (int i = 2; i < 512; ++i) ASSERT_EQ(static_cast<std::int16_t>((i * 10 + (-i * 10 - 3)) / 2), b.sample(i));
    Sound_delete(h);
}

TEST_F(Sound, OssPlaybackDuplicatesMonoAndChecksRoom) {
    SoundAttrs a = SOUND_ATTRS_MONO_8K;
    a.nDriver = SOUND_DRIVER_OSS;
    a.nMode = SOUND_MODE_PLAYBACK;
    a.bLineIn = 1;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    int nVolume = -1, nSrc = -1;
    plat_oss_sim_mixer(&nVolume, &nSrc, nullptr);
    // Playback sets the volume to the template's 127 on both sides, 127 | 127 << 8, and sets no
    // recording source.
    EXPECT_EQ(127 | 127 << 8, nVolume);
    EXPECT_EQ(0, nSrc) << "playback only: no recording source";

    Buf b(8);
    const std::array<std::int16_t, 2> mono = {1234, -5};
    std::memcpy(b.h->pData, mono.data(), 4);
    b.h->nUsed = 4;
    ASSERT_EQ(0, Sound_write(h, b.h));
    const auto w = plat_oss_sim_written();
    ASSERT_EQ(8u, w.size());
    std::array<std::int16_t, 4> out{};
    std::memcpy(out.data(), w.data(), 8);
    // Each mono sample is written twice, once for left and once for right, so 4 bytes in become 8
    // bytes out.
    EXPECT_EQ((std::array<std::int16_t, 4>{1234, 1234, -5, -5}), out);

    // Six bytes double to 12, more than the 8-byte buffer holds, so the write is refused.
    b.h->nUsed = 6;  // twice that does not fit
    EXPECT_EQ(SOUND_ERR_OSS, Sound_write(h, b.h));
    // A 2-byte write would double to 4 and fit, so the error here comes only from the injected
    // EIO.
    plat_sound_sim_inject(PLAT_SND_FAULT_EIO, 1);
    b.h->nUsed = 2;
    EXPECT_EQ(SOUND_ERR_OSS, Sound_write(h, b.h));
    Sound_delete(h);
}

TEST_F(Sound, OssRefusesASourceOutsideTheRecordingMaskOrAMixerFailure) {
    SoundAttrs a = mic_attrs();
    a.nDriver = SOUND_DRIVER_OSS;
    // An injected mixer fault refuses the microphone source and no handle is made; with bLineIn
    // set, creation succeeds and the line input becomes the source.
    plat_sound_sim_inject(PLAT_SND_FAULT_OSS_MIXER, 1);
    EXPECT_EQ(nullptr, Sound_create(&a));
    a.bLineIn = 1;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    int nSrc = 0;
    plat_oss_sim_mixer(nullptr, &nSrc, nullptr);
    EXPECT_EQ(SOUND_MASK_LINE, nSrc);
    // An injected EIO makes the read fail with SOUND_ERR_OSS.
    plat_sound_sim_inject(PLAT_SND_FAULT_EIO, 1);
    Buf b(64);
    EXPECT_EQ(SOUND_ERR_OSS, Sound_read(h, b.h));
    Sound_delete(h);
}

} // namespace
