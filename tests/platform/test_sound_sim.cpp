// The simulated USB sound card as libasound PCMs: the microphone's pace, signal, overruns and
// unplugging; a WAV file as its sound; the speaker sink; the library's messages; OSS device files.
#include "board.h"
#include "sound.h"
#include "test_board.h"
#include "usb_port.h"
#include "tone_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Writing "0" to this file unplugs the simulated card and "1" plugs it back; the fixture writes
// "1" before every test.
constexpr const char* kPower = PLAT_USB_POWER_FILE;

// An open PCM set up as the sound layer does it, closed at the end.
struct Pcm {
    PlatPcm* p = nullptr;
    PlatPcmHw* hw = nullptr;
    PlatPcmSw* sw = nullptr;
    unsigned long nPeriod = 0;
    unsigned long nBuffer = 0;
    // Holds the first negative code from the setup chain, or 0 when every step succeeded; tests
    // compare it directly, for example against -ENOENT.
    int rc = 0;

    // Each setup call runs only if the previous one succeeded, so rc ends up holding the first
    // failure. The near-setters may change nRate and nPeriod to what the device grants.
    Pcm(const char* szName, int nStream, unsigned nRate, unsigned nChannels, int nFormat = PLAT_PCM_FORMAT_S16_LE) {
        if ((rc = plat_pcm_open(&p, szName, nStream, 0)) < 0) return;
        plat_pcm_hw_malloc(&hw);
        plat_pcm_sw_malloc(&sw);
        int nDir = 0;
        // 80000 µs of buffer; at 16000 Hz that is 0.08 × 16000 = 1280 frames, which the first test
        // expects.
        unsigned nUs = 80000;
        nPeriod = 64;
        if ((rc = plat_pcm_hw_any(p, hw)) < 0 || (rc = plat_pcm_hw_set_access_rw_interleaved(p, hw)) < 0 ||
            (rc = plat_pcm_hw_set_format(p, hw, nFormat)) < 0 ||
            (rc = plat_pcm_hw_set_rate_near(p, hw, &nRate, &nDir)) < 0 ||
            (rc = plat_pcm_hw_set_channels(p, hw, nChannels)) < 0 ||
            (rc = plat_pcm_hw_set_period_size_near(p, hw, &nPeriod, &nDir)) < 0 ||
            (rc = plat_pcm_hw_set_buffer_time_near(p, hw, &nUs, &nDir)) < 0 || (rc = plat_pcm_hw_params(p, hw)) < 0)
            return;
        // Reads back the granted sizes, because the near-setters may have rounded the requested 64
        // frames and 80 ms.
        plat_pcm_hw_get_period_size(hw, &nPeriod, &nDir);
        plat_pcm_hw_get_buffer_size(hw, &nBuffer);
        const bool bCapture = nStream == PLAT_PCM_CAPTURE;
        // Capture gets a start threshold of 1, so the first read starts the stream. Playback
        // starts only once a whole buffer is queued. A stop threshold of nBuffer makes a full
        // capture buffer or an empty playback buffer an xrun, as in libasound.
        if ((rc = plat_pcm_sw_current(p, sw)) < 0 || (rc = plat_pcm_sw_set_avail_min(p, sw, nPeriod)) < 0 ||
            (rc = plat_pcm_sw_set_start_threshold(p, sw, bCapture ? 1 : nBuffer)) < 0 ||
            (rc = plat_pcm_sw_set_stop_threshold(p, sw, nBuffer)) < 0 || (rc = plat_pcm_sw_params(p, sw)) < 0)
            return;
    }
    ~Pcm() {
        if (p != nullptr) plat_pcm_close(p);
        plat_pcm_hw_free(hw);
        plat_pcm_sw_free(sw);
    }
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;

    // n frames of 16-bit samples (all channels), read whole. A loaded test machine may let the
    // 80 ms buffer overrun: the device is prepared and the signal goes on where it stopped.
    std::vector<std::int16_t> read(unsigned long nFrames, unsigned nChannels = 1) const {
        // Samples are interleaved, so frame nDone begins at index nDone × nChannels.
        std::vector<std::int16_t> v(nFrames * nChannels);
        unsigned long nDone = 0;
        while (nDone < nFrames) {
            const long n = plat_pcm_readi(p, v.data() + nDone * nChannels, nFrames - nDone);
            // On an overrun the device is prepared and the read retried without counting any
            // frames. If prepare fails, the -EPIPE falls through to the failure below.
            if (n == -EPIPE && plat_pcm_prepare(p) == 0) continue;
            // A zero return also ends the loop. The unread tail of v stays zero.
            if (n <= 0) {
                ADD_FAILURE() << "read: " << n;
                break;
            }
            nDone += static_cast<unsigned long>(n);
        }
        return v;
    }
};

// Little-endian: 0x1234 is appended as 0x34, then 0x12.
void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 16 becomes the bytes 10 00 00 00.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A 16-bit PCM WAV file of a sine tone.
std::string wav_tone(unsigned nRate, unsigned nChannels, double fHz, double fSeconds) {
    std::string data;
    // Truncates: 8000 × 0.5 gives 4000 frames, and 0.0 seconds gives an empty data chunk.
    const auto nFrames = static_cast<unsigned>(nRate * fSeconds);
    for (unsigned i = 0; i < nFrames; ++i) {
        // Peak amplitude 12000. Every channel gets the same sample.
        const auto v = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * fHz * i / nRate)));
        for (unsigned c = 0; c < nChannels; ++c) put16(data, static_cast<std::uint16_t>(v));
    }
    std::string w = "RIFF";
    // 36 counts "WAVE" (4), the fmt chunk header (8), its body (16) and the data chunk header (8).
    put32(w, static_cast<std::uint32_t>(36 + data.size()));
    w += "WAVEfmt ";
    // A fmt body of 16 bytes, with format 1 for integer PCM.
    put32(w, 16);
    put16(w, 1);
    put16(w, nChannels);
    put32(w, nRate);
    // Byte rate and block align: 8000 Hz stereo gives 32000 bytes/s and 4 bytes per frame. The
    // whole header is 44 bytes, with bits per sample at offset 34 and the data size at offsets
    // 40–43.
    put32(w, nRate * nChannels * 2);
    put16(w, nChannels * 2);
    put16(w, 16);
    w += "data";
    put32(w, static_cast<std::uint32_t>(data.size()));
    return w + data;
}

class SoundSim : public ::testing::Test {
protected:
    // Members are built before this body runs, so board already exists here. Power goes on before
    // the reset, so each test starts with the card plugged in.
    SoundSim() {
        board.write(kPower, "1\n");
        plat_sound_sim_reset();
    }
    // Resets again so that simulator state from one test cannot reach the next.
    ~SoundSim() override { plat_sound_sim_reset(); }
    void write_host_file(const std::string& szName, const std::string& bytes) const {
        std::ofstream(board.path("/tmp/" + szName), std::ios::binary) << bytes;
    }
    TestBoard board;
};

} // namespace

TEST_F(SoundSim, MicrophoneDeliversItsToneAtRealTimePace) {
    struct Case {
        const char* szConf;
        double fHz;
    };
    // The empty configuration leaves the default 1000 Hz tone; the second case sets 440 Hz.
    for (const Case c : {Case{"", 1000.0}, Case{"sound.tone_hz = 440", 440.0}}) {
        SCOPED_TRACE(c.szConf);
        if (*c.szConf != '\0') board.configure(c.szConf);
        Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
        ASSERT_EQ(0, pcm.rc);
        EXPECT_EQ(64u, pcm.nPeriod);
        EXPECT_EQ(1280u, pcm.nBuffer) << "80 ms at 16 kHz";
        // Pcm lives only for one iteration, so the count is 1 here and 0 after the loop.
        EXPECT_EQ(1, plat_sound_sim_open_count(PLAT_PCM_CAPTURE));
        const auto t0 = Clock::now();
        const auto v = pcm.read(16000);
        // 950 ms leaves 5% slack below the one second that 16000 frames last at 16 kHz.
        EXPECT_GE(Clock::now() - t0, 950ms) << "one second of sound takes a second";
        // The tolerance is 0.5% of the tone: ±5 Hz at 1000 Hz and ±2.2 Hz at 440 Hz.
        EXPECT_NEAR(c.fHz, crossing_hz(v, 16000), c.fHz * 0.005);
        // A sine of peak 8000 has an RMS of 8000/√2 ≈ 5657.
        EXPECT_NEAR(8000 / std::sqrt(2.0), rms(v), 100.0);
    }
    EXPECT_EQ(0, plat_sound_sim_open_count(PLAT_PCM_CAPTURE));
}

TEST_F(SoundSim, MicrophoneFormatsAndRates) {
    Pcm stereo("plughw:0,0", PLAT_PCM_CAPTURE, 44100, 2);
    ASSERT_EQ(0, stereo.rc);
    // 4410 frames at 44.1 kHz are 100 ms, or 8820 interleaved samples.
    const auto v = stereo.read(4410, 2);
    std::vector<std::int16_t> left;
    for (std::size_t i = 0; i < v.size(); i += 2) {
        ASSERT_EQ(v[i], v[i + 1]) << "both channels alike";
        left.push_back(v[i]);
    }
    EXPECT_NEAR(1000.0, crossing_hz(left, 44100), 10.0);

    Pcm wide("plughw:0,0", PLAT_PCM_CAPTURE, 96000, 1);
    // Only rc is checked; the rate actually granted may differ from 96000.
    EXPECT_EQ(0, wide.rc) << "the rate nearest 96 kHz is granted";
    Pcm none("plughw:1,0", PLAT_PCM_CAPTURE, 16000, 1);
    EXPECT_EQ(-ENOENT, none.rc) << "only card 0 is on the USB port";
    Pcm wrong("plughw:0,0", PLAT_PCM_PLAYBACK, 16000, 1);
    EXPECT_EQ(-ENOENT, wrong.rc) << "device 0 is the microphone";
}

TEST_F(SoundSim, ASlowReaderMeetsAnOverrunAndPreparesToGoOn) {
    Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
    ASSERT_EQ(0, pcm.rc);
    // Starts the capture, which the start threshold of 1 allows on the first read.
    pcm.read(1024);
    std::this_thread::sleep_for(200ms);  // more than the 80 ms buffer
    std::vector<std::int16_t> v(1024);
    // A direct read, bypassing the recovery inside Pcm::read, shows the raw -EPIPE.
    EXPECT_EQ(-EPIPE, plat_pcm_readi(pcm.p, v.data(), 1024));
    ASSERT_EQ(0, plat_pcm_prepare(pcm.p));
    EXPECT_EQ(1024, plat_pcm_readi(pcm.p, v.data(), 1024));
}

TEST_F(SoundSim, UnpluggedMicrophoneIsGoneUntilOpenedAgain) {
    Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
    ASSERT_EQ(0, pcm.rc);
    pcm.read(512);
    board.write(kPower, "0\n");
    std::vector<std::int16_t> v(1024);
    long n = 0;
    // Frames already buffered may still come after unplugging, so the test reads up to ten times
    // until a negative result.
    for (int i = 0; i < 10 && n >= 0; ++i) n = plat_pcm_readi(pcm.p, v.data(), 1024);
    EXPECT_EQ(-ENODEV, n);
    PlatPcm* p = nullptr;
    EXPECT_EQ(-ENODEV, plat_pcm_open(&p, "plughw:0,0", PLAT_PCM_CAPTURE, 0)) << "not on the bus";
    board.write(kPower, "1\n");
    EXPECT_EQ(-ENODEV, plat_pcm_readi(pcm.p, v.data(), 1024)) << "the old handle stays gone";
    Pcm again("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
    EXPECT_EQ(0, again.rc);
}

TEST_F(SoundSim, AWavFileIsTheMicrophonesSound) {
    // 8 kHz stereo 300 Hz, brought to the rate the system asks for.
    write_host_file("tone.wav", wav_tone(8000, 2, 300.0, 0.5));
    board.configure("sound.wav = " + board.path("/tmp/tone.wav"));
    Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
    ASSERT_EQ(0, pcm.rc);
    const auto v = pcm.read(16000);  // two passes of the file
    EXPECT_NEAR(300.0, crossing_hz(v, 16000), 3.0);
    // The file's peak of 12000 gives an RMS near 8485, unlike the default tone's 5657.
    EXPECT_NEAR(12000 / std::sqrt(2.0), rms(v), 300.0);
}

TEST_F(SoundSim, AnUnusableWavFileLeavesTheTone) {
    // A RIFF header claiming 4 bytes with no chunks after "WAVE".
    std::string riffOnly = "RIFF\x04\x00\x00\x00WAVE";
    std::string eightBit = wav_tone(8000, 1, 300.0, 0.1);
    // Offset 34 is bits per sample: 12 bytes of RIFF header, 8 of fmt header, then 14 into the fmt
    // body.
    eightBit[34] = 8;
    std::string hugeChunk = wav_tone(8000, 1, 300.0, 0.1);
    // Sets the data size at offsets 40–43 to 0xFFFFFFFF.
    hugeChunk[40] = hugeChunk[41] = hugeChunk[42] = hugeChunk[43] = '\xFF';  // data runs past the end
    std::string noData = wav_tone(8000, 1, 300.0, 0.0);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""}, {"riff-only", riffOnly}, {"8-bit", eightBit}, {"no-data", noData},
        {"text", "hello, this is not sound"}, {"missing", ""}};
    for (const auto& [szName, bytes] : cases) {
        SCOPED_TRACE(szName);
        // "missing" is never written, so its path does not exist; "empty" is written as a
        // zero-length file.
        if (std::string(szName) != "missing") write_host_file(std::string(szName) + ".wav", bytes);
        board.configure("sound.wav = " + board.path(std::string("/tmp/") + szName + ".wav"));
        testing::internal::CaptureStderr();
        Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
        ASSERT_EQ(0, pcm.rc);
        const auto v = pcm.read(1600);
        // The fallback announces itself on stderr, captured around the open and the read.
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("the microphone plays its tone"));
        EXPECT_NEAR(1000.0, crossing_hz(v, 16000), 10.0);
    }
    // A file that runs past its stated data length is still played as far as it goes.
    write_host_file("long.wav", hugeChunk);
    board.configure("sound.wav = " + board.path("/tmp/long.wav"));
    Pcm pcm("plughw:0,0", PLAT_PCM_CAPTURE, 16000, 1);
    ASSERT_EQ(0, pcm.rc);
    // 3200 frames at 16 kHz are 200 ms, longer than the 100 ms of sound in the file.
    EXPECT_NEAR(300.0, crossing_hz(pcm.read(3200), 16000), 5.0);
}

TEST_F(SoundSim, SpeakerConsumesAtRealTimePaceAndUnderrunsWhenStarved) {
    // Device 1 of card 0 is the speaker; device 0 is the microphone.
    Pcm pcm("plughw:0,1", PLAT_PCM_PLAYBACK, 16000, 1);
    ASSERT_EQ(0, pcm.rc);
    EXPECT_EQ(1, plat_sound_sim_open_count(PLAT_PCM_PLAYBACK));
    const std::vector<std::int16_t> v(1024, 100);
    const auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) {
        // Waits up to 1000 ms for room; 1 means the 1280-frame buffer can take more.
        ASSERT_EQ(1, plat_pcm_wait(pcm.p, 1000));
        ASSERT_EQ(1024, plat_pcm_writei(pcm.p, v.data(), 1024));
    }
    // 8192 frames, of which the last buffer may still be queued: about 430 ms of consumption.
    EXPECT_GE(Clock::now() - t0, 380ms);
    // More than 5000 of the 8192 written frames must have been consumed.
    EXPECT_GT(plat_sound_sim_frames_played(), 5000u);
    std::this_thread::sleep_for(200ms);  // the sink runs dry
    // 200 ms is longer than the 80 ms buffer, so the sink has emptied and the write reports an
    // underrun until prepare.
    EXPECT_EQ(-EPIPE, plat_pcm_writei(pcm.p, v.data(), 1024));
    EXPECT_EQ(0, plat_pcm_prepare(pcm.p));
    EXPECT_EQ(1024, plat_pcm_writei(pcm.p, v.data(), 1024));
}

TEST_F(SoundSim, LibraryMessagesAreShownOncePerKind) {
    // An unknown capture device makes every open fail with a library message.
    board.configure("sound.capture = doccam_no_such_device");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        PlatPcm* p = nullptr;
        EXPECT_LT(plat_pcm_open(&p, "plughw:0,0", PLAT_PCM_CAPTURE, 0), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto nFirst = err.find("doccam_no_such_device");
    ASSERT_NE(std::string::npos, nFirst) << err;
    // No second occurrence after the first shows that the three failures printed the message once.
    EXPECT_EQ(std::string::npos, err.find("doccam_no_such_device", nFirst + 1)) << err;
}

TEST_F(SoundSim, OssDevicesAreTheBoardsDeviceFiles) {
    const int fd = plat_oss_open("/dev/mixer", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, plat_oss_close(fd));
    // Removes the board's dsp file so the open below meets ENOENT.
    ASSERT_EQ(0, ::unlink(board.path("/dev/dsp").c_str()));
    errno = 0;
    EXPECT_EQ(-1, plat_oss_open("/dev/dsp", O_RDONLY)) << "this board has no dsp";
    EXPECT_EQ(ENOENT, errno);
    // A path climbing out of /dev through ".." is refused.
    EXPECT_EQ(-1, plat_oss_open("/dev/../etc/board.conf", O_RDONLY)) << "only the two sound devices";
}
