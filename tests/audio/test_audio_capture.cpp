// Audio capture over the simulated USB microphone: AAC headers, the encoder with a real decoder
// as the peer, the capture thread's pace, its 45 rotating buffers and the in-flight drop, the
// run-state gate, mute, following the camera, the error words and the USB hand-off with the
// main loop.
#include "audio_capture_internal.h"

#include "aac_enc.h"
#include "aac_header.h"
#include "camera.h"
#include "file_bits_uvc.h"
#include "kit.h"
#include "main_loop_stand_in.h"
#include "membuf.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "sound.h"
#include "sound_backend.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "tone_check.h"
#include "usb_port.h"
#include "wdt_msg.h"
#include "sys_boot.h"
#include "sys_modules.h"
#include "sys_chain.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- ADTS checks and a decoder peer ----

struct Adts {
    // One field per ADTS header field, each holding the raw coded value: nProfile is the object
    // type minus one, so AAC LC reads 1, and nBlocks is the raw data block count minus one.
    int nSync, nId, nLayer, nNoCrc, nProfile, nRateIdx, nChannels, nLength, nFullness, nBlocks;
};

Adts parse_adts(const std::uint8_t* p) {
    Adts a{};
    a.nSync = (p[0] << 4) | (p[1] >> 4);
    a.nId = (p[1] >> 3) & 1;
    a.nLayer = (p[1] >> 1) & 3;
    a.nNoCrc = p[1] & 1;
    a.nProfile = p[2] >> 6;
    a.nRateIdx = (p[2] >> 2) & 0xF;
    // The 3-bit channel configuration straddles bytes 2 and 3: the low bit of byte 2 is its top
    // bit and the two high bits of byte 3 follow, so mono reads (0 << 2) | 1 = 1.
    a.nChannels = ((p[2] & 1) << 2) | (p[3] >> 6);
    // The 13-bit frame length is built from 2 + 8 + 3 bits and counts the seven header bytes too,
    // so it can be compared with the whole buffer length.
    a.nLength = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    a.nFullness = ((p[5] & 0x1F) << 6) | (p[6] >> 2);
    a.nBlocks = p[6] & 3;
    return a;
}

// The encoder library marks its frames MPEG-2 (ID 1); the header writer marks MPEG-4 (ID 0).
void expect_lc_16k_mono(const std::uint8_t* p, int nLen, int nId = 1) {
    // nLen is the whole frame including its header. nBlocks 0 means exactly one raw data block in
    // the frame.
    const Adts a = parse_adts(p);
    EXPECT_EQ(0xFFF, a.nSync);
    EXPECT_EQ(nId, a.nId);
    EXPECT_EQ(1, a.nProfile) << "AAC LC";
    EXPECT_EQ(8, a.nRateIdx) << "16 kHz";
    EXPECT_EQ(1, a.nChannels);
    EXPECT_EQ(nLen, a.nLength) << "one ADTS frame per buffer";
    EXPECT_EQ(0, a.nBlocks);
}

// libavcodec's AAC decoder as the independent peer: decodes ADTS frames to mono float.
class AacDecoder {
public:
    // The context, packet and frame are allocated even when no AAC decoder is found; only m_bOk
    // records whether the decoder opened, so ok() must be checked before decode().
    AacDecoder() {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_AAC);
        m_ctx = avcodec_alloc_context3(c);
        m_pkt = av_packet_alloc();
        m_frame = av_frame_alloc();
        m_bOk = c != nullptr && avcodec_open2(m_ctx, c, nullptr) == 0;
    }
    // Frees in reverse order of allocation; each libavcodec free function takes the pointer's
    // address and sets it to null.
    ~AacDecoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        avcodec_free_context(&m_ctx);
    }
    bool ok() const { return m_bOk; }
    // Decodes one frame and appends its samples; false when the decoder refuses it.
    bool decode(const std::uint8_t* p, int n) {
        // libavcodec requires AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past the end of the input,
        // so the frame is copied into a zero-padded vector rather than passed as it stands.
        std::vector<std::uint8_t> data(p, p + n);
        data.resize(static_cast<std::size_t>(n) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        m_pkt->data = data.data();
        m_pkt->size = n;
        if (avcodec_send_packet(m_ctx, m_pkt) < 0) return false;
        // One packet can yield no frame, because of the decoder's start-up delay, or several, so
        // every frame ready now is drained. Samples can therefore lag the packets sent.
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
            m_nRate = m_frame->sample_rate;
            m_nChannels = m_frame->ch_layout.nb_channels;
            // Only plane 0 is read, as float, which matches the mono planar-float output this peer
            // expects; any further channel would be ignored.
            const auto* s = reinterpret_cast<const float*>(m_frame->extended_data[0]);
            samples.insert(samples.end(), s, s + m_frame->nb_samples);
        }
        return true;
    }
    int rate() const { return m_nRate; }
    int channels() const { return m_nChannels; }
    // Grows across every decode() call and is never cleared, so tests measure the whole decoded
    // stream.
    std::vector<float> samples;

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_bOk = false;
    int m_nRate = 0;
    int m_nChannels = 0;
};

TEST(AacHeaders, AudioSpecificConfig) {
    std::uint8_t b[2] = {};
    EXPECT_EQ(2, aac_make_asc(b, 16000, 1));
    EXPECT_EQ(0x14, b[0]);
    EXPECT_EQ(0x08, b[1]);
    aac_make_asc(b, 44100, 2);
    EXPECT_EQ(0x12, b[0]);
    EXPECT_EQ(0x10, b[1]);
    // The index follows the ranges between the standard rates.
    const std::pair<std::uint32_t, int> cases[] = {{96000, 0}, {92016, 1}, {48000, 3}, {46008, 4}, {44100, 4},
                                                   {32000, 5}, {18783, 7}, {18782, 8}, {16000, 8}, {8000, 11}, {0, 11}};
    // The cases sit on range edges. 18783 is the lowest rate still mapped to 7, one less falls to
    // 8, and 0 falls to the last index, 11.
    for (const auto& [nRate, nIdx] : cases) EXPECT_EQ(nIdx, aac_sample_rate_index(nRate)) << nRate;
}

TEST(AacHeaders, AdtsHeader) {
    std::uint8_t b[8];
    // Prefilling with 0xAA shows any write past the seven header bytes.
    std::memset(b, 0xAA, sizeof b);
    aac_make_adts_header(b, 16000, 1, 300);
    expect_lc_16k_mono(b, 300, 0);
    const Adts a = parse_adts(b);
    EXPECT_EQ(1, a.nNoCrc);
    EXPECT_EQ(0, a.nLayer);
    EXPECT_EQ(0x7FF, a.nFullness);
    EXPECT_EQ(0xAA, b[7]) << "seven bytes only";
    // 8191 is the largest value the 13-bit length field holds.
    aac_make_adts_header(b, 48000, 2, 8191);
    EXPECT_EQ(3, parse_adts(b).nRateIdx);
    EXPECT_EQ(2, parse_adts(b).nChannels);
    EXPECT_EQ(8191, parse_adts(b).nLength);
}

TEST(AacEncoder, EncodesOneDecodableFramePerBlock) {
    // The encoder needs the object allocator set up first.
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK));
    EXPECT_EQ(nullptr, aacenc_open(nullptr));
    const AacEncParams prm{16000, 1, 32000};
    AacEnc* h = aacenc_open(&prm);
    ASSERT_NE(nullptr, h);
    AacDecoder dec;
    ASSERT_TRUE(dec.ok());
    // One block is 1024 16-bit samples, 2048 bytes, the size passed as the input length.
    std::vector<std::int16_t> pcm(1024);
    std::vector<std::uint8_t> out(2048);
    int nTotal = 0;
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 1024; ++i)
            pcm[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * (f * 1024 + i) / 16000.0));
        AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), 2048, out.data(), 2048};
        aacenc_encode(h, &io);
        // More than seven bytes means a payload follows the header, and the frame must fit the
        // 2048-byte output buffer.
        ASSERT_GT(io.nOutLen, 7u);
        ASSERT_LE(io.nOutLen, 2048u);
        expect_lc_16k_mono(out.data(), static_cast<int>(io.nOutLen));
        nTotal += static_cast<int>(io.nOutLen);
        ASSERT_TRUE(dec.decode(out.data(), static_cast<int>(io.nOutLen)));
    }
    // 32 kb/s: 20 frames of 64 ms hold about 5120 bytes.
    EXPECT_GT(nTotal, 3000);
    // 32000 b/s over 20 × 64 ms = 1.28 s is 40960 bits, 5120 bytes; the bounds leave room for rate
    // control.
    EXPECT_LT(nTotal, 8000);
    EXPECT_EQ(16000, dec.rate());
    EXPECT_EQ(1, dec.channels());
    // Only 15 of the 20 blocks' samples are required because the decoder's start-up delay holds
    // some back.
    ASSERT_GE(dec.samples.size(), 15u * 1024);
    EXPECT_NEAR(1000.0, crossing_hz(dec.samples, 16000, 4096), 30.0);
    // A sine of amplitude 8000 is 8000 / 32768 ≈ 0.244 of full scale, and its RMS is that over √2,
    // ≈ 0.173.
    EXPECT_NEAR(8000.0 / 32768 / std::sqrt(2.0), rms(dec.samples, 4096), 0.05);

    AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), 2048, out.data(), 2048};
    // A null encoder must set the output length to 0, and a null io must simply return.
    aacenc_encode(nullptr, &io);
    EXPECT_EQ(0u, io.nOutLen) << "no encoder, nothing produced";
    aacenc_encode(h, nullptr);
    aacenc_close(h);
}

// ---- The capture thread ----

// The library's PCM calls with a tap: opens and reads are counted, opens can be made to fail and
// reads to fail with -EIO.
struct PcmTap {
    // Static atomics because the capture thread calls the tap while the test thread sets and reads
    // it.
    static inline std::atomic<int> nOpenFails{0};
    static inline std::atomic<bool> bReadEio{false};
    static inline std::atomic<int> nOpenCalls{0};
    static inline std::atomic<int> nOpens{0};
    static inline std::atomic<int> nCloses{0};
    static inline std::atomic<int> nReadCalls{0};

    static void reset() {
        nOpenFails = 0;
        bReadEio = false;
        nOpenCalls = nOpens = nCloses = nReadCalls = 0;
    }
    // Each failing open consumes one from nOpenFails and returns -EBUSY without reaching the real
    // device. nOpenCalls counts every attempt and nOpens only the successful ones.
    static int open(PlatPcm** pp, const char* szName, int nStream, int nMode) {
        ++nOpenCalls;
        if (nOpenFails > 0) {
            --nOpenFails;
            return -EBUSY;
        }
        const int rc = plat_pcm_open(pp, szName, nStream, nMode);
        if (rc == 0) ++nOpens;
        return rc;
    }
    static int close(PlatPcm* p) {
        ++nCloses;
        return plat_pcm_close(p);
    }
    static long readi(PlatPcm* p, void* pBuf, unsigned long nFrames) {
        ++nReadCalls;
        if (bReadEio) return -EIO;
        return plat_pcm_readi(p, pBuf, nFrames);
    }
    static constexpr SoundAlsaCalls calls() {
        SoundAlsaCalls c = SOUND_ALSA_CALLS_DEFAULT;
        c.open = &open;
        c.close = &close;
        c.readi = &readi;
        return c;
    }
};
// A constant with static storage, so the table handed to Sound_alsa_set_calls stays valid for the
// whole run.
constexpr SoundAlsaCalls kTapCalls = PcmTap::calls();

class Capture : public ::testing::Test {
protected:
    // Module groups are off, so no camera thread or ring consumer runs and the test plays both.
    // The tap is installed before any capture thread can open the device.
    Capture() {
        kit_reset();
        sys_set_module_groups_enabled(false);  // the test plays the camera and the ring
        board.configure("camera.sim.plug_delay_ms = 0");
        plat_camera_init();
        plat_camera_sim_reset();
        plat_sound_sim_reset();
        PcmTap::reset();
        Sound_alsa_set_calls(&kTapCalls);
    }
    ~Capture() override {
        // The capture thread is deleted before the tap is removed and the simulators are reset, so
        // it never runs with its calls or devices changing under it.
        audio_capture_delete();
        Sound_alsa_set_calls(nullptr);
        if (file_bits_is_camera_open()) file_bits_close_camera();
        plat_camera_sim_reset();
        plat_sound_sim_reset();
        kit_reset();
    }

    void start() {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK));
        settings_load_defaults();
        settings_set_v_resolution(7);
        settings_backup();
        settings_restore_backup();
        bUvcUserPtr = 0;
        sys_init_context();
        // Creating and deleting the camera module leaves its state set up for file_bits_* calls
        // without its thread running.
        ASSERT_EQ(0, file_bits_uvc_create());  // the camera module's state, without its thread
        file_bits_uvc_delete();
        sys_start_chain();
        ASSERT_EQ(SYS_STATE_LIVE, sys_get_run_state());
        // The queue on which the capture thread posts its AAC buffers.
        q = msgq_lookup(MSGQ_MEMBUF_AUDIO);
        ASSERT_NE(nullptr, q);
    }

    // The camera enumerates and is opened, as the camera thread does it.
    void open_camera() const {
        board.write(PLAT_USB_POWER_FILE, "1\n");
        // Powering the port makes the simulated camera enumerate; the device node has to appear
        // before the open steps can succeed.
        ASSERT_TRUE(wait_until([this] { return !board.read("/sys/class/video4linux/video0/dev").empty(); }));
        ASSERT_EQ(1, file_bits_find_video_device());
        ASSERT_EQ(0, file_bits_make_video_node());
        ASSERT_EQ(0, file_bits_open_camera());
        ASSERT_EQ(0, file_bits_setup_camera());
        ASSERT_EQ(1, file_bits_is_camera_open());
    }

    // One posted frame from the ring's queue, given back as the ring does after its copy.
    HBuf* take_frame(bool bRelease = true) const {
        if (msgq_count(q) <= 0) return nullptr;
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) return nullptr;
        auto* h = static_cast<HBuf*>(p);
        if (bRelease) membuf_hbuf_done(h);
        return h;
    }

    void drain() const {
        while (take_frame() != nullptr) {
        }
    }

    TestBoard board;
    MsgQ* q = nullptr;
};

TEST_F(Capture, ReadsAtRealTimePaceAndPostsDecodableAdtsFrames) {
    start();
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    // Timing starts only after the first read, so device start-up is not counted.
    ASSERT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 1; }));
    const auto t0 = Clock::now();
    const int n0 = audio_capture_get_read_count();
    AacDecoder dec;
    ASSERT_TRUE(dec.ok());
    int nFrames = 0;
    while (nFrames < 24 && Clock::now() - t0 < 10s) {
        HBuf* h = take_frame(false);
        if (h == nullptr) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        EXPECT_EQ(0u, h->nTime);
        // nSize is the buffer's 2048-byte capacity and nUsed the ADTS frame's length, which is
        // also what the header's length field must show.
        EXPECT_EQ(2048, h->nSize);
        expect_lc_16k_mono(static_cast<const std::uint8_t*>(h->pData), h->nUsed);
        ASSERT_TRUE(dec.decode(static_cast<const std::uint8_t*>(h->pData), h->nUsed));
        membuf_hbuf_done(h);
        ++nFrames;
    }
    const auto elapsed = Clock::now() - t0;
    const int nReads = audio_capture_get_read_count() - n0;
    ASSERT_EQ(24, nFrames);
    // Each read is 1024 samples, 64 ms of sound: the device paces the thread.
    EXPECT_GE(elapsed, 64ms * (nReads - 2));
    EXPECT_LE(nReads, 24 + 3);
    EXPECT_EQ(0, audio_capture_get_error());
    EXPECT_EQ(0, audio_capture_get_dropped_count());

    HBuf* pLast = audio_capture_get_last_buffer();
    ASSERT_NE(nullptr, pLast);
    // The last buffer is the PCM input: 1024 samples of 2 bytes each.
    EXPECT_EQ(2048, pLast->nUsed) << "whole 2048-byte PCM buffers";

    // The microphone's tone comes through the encoder.
    EXPECT_EQ(16000, dec.rate());
    EXPECT_EQ(1, dec.channels());
    EXPECT_NEAR(1000.0, crossing_hz(dec.samples, 16000, 4096), 40.0);
    EXPECT_GT(rms(dec.samples, 4096), 0.05);
}

TEST_F(Capture, FortyFiveBuffersRotateAndAFrameIsDroppedWhileTheRingHoldsItsBuffer) {
    start();
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    // Nobody copies: the first 45 frames go out in buffer order, then buffer 0 is still held.
    ASSERT_TRUE(wait_until([] { return audio_capture_get_dropped_count() >= 1; }, 10000ms));
    EXPECT_EQ(45, audio_capture_get_posted_count());
    EXPECT_EQ(AUDIO_ERR_POST, audio_capture_get_error());
    for (int i = 0; i < 45; ++i) {
        HBuf* h = take_frame(false);
        ASSERT_EQ(audio_capture_get_aac_buffer(i), h) << i;
        EXPECT_EQ(1, membuf_hbuf_in_flight(h));
    }
    EXPECT_EQ(nullptr, take_frame());
    // The ring gives buffer 0..2 back; when the index comes round to them they are used again.
    for (int i = 0; i < 3; ++i) membuf_hbuf_done(audio_capture_get_aac_buffer(i));
    // Where the index stands when 0..2 are released is not known, so the next posted frame may be
    // any of the three.
    ASSERT_TRUE(wait_until([] { return audio_capture_get_posted_count() >= 46; }, 10000ms));
    HBuf* h = take_frame(false);
    EXPECT_TRUE(h == audio_capture_get_aac_buffer(0) || h == audio_capture_get_aac_buffer(1) ||
                h == audio_capture_get_aac_buffer(2));
    for (int i = 0; i < 45; ++i) membuf_hbuf_done(audio_capture_get_aac_buffer(i));
    drain();
}

TEST_F(Capture, NothingIsEncodedWhileTheRunStateIsNotLive) {
    start();
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    ASSERT_TRUE(wait_until([] { return audio_capture_get_encoded_count() >= 1; }));
    sys_set_run_state(SYS_STATE_PLAYBACK);
    // A read of 64 ms plus its encode may finish after the state change; 150 ms lets it settle
    // before counting.
    std::this_thread::sleep_for(150ms);  // a read in progress may still encode
    const int nEncoded = audio_capture_get_encoded_count();
    const int nReads = audio_capture_get_read_count();
    drain();
    std::this_thread::sleep_for(500ms);
    // 500 ms is about seven reads of 64 ms; requiring four leaves margin for scheduling.
    EXPECT_GE(audio_capture_get_read_count(), nReads + 4) << "reads go on and keep the device drained";
    EXPECT_EQ(nEncoded, audio_capture_get_encoded_count());
    EXPECT_EQ(nullptr, take_frame()) << "nothing posted";
    sys_set_run_state(SYS_STATE_LIVE);
    EXPECT_TRUE(wait_until([&] { return audio_capture_get_encoded_count() > nEncoded; }));
    drain();
}

TEST_F(Capture, MuteEncodesSilence) {
    start();
    // Mute is staged and committed before the capture thread starts.
    settings_set_staged_audio_mute(1);
    settings_commit_staged();
    ASSERT_EQ(1, settings_get_audio_mute());
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    AacDecoder dec;
    int nFrames = 0;
    while (nFrames < 10 && wait_until([this] { return msgq_count(q) > 0; })) {
        HBuf* h = take_frame();
        ASSERT_TRUE(dec.decode(static_cast<const std::uint8_t*>(h->pData), h->nUsed));
        ++nFrames;
    }
    ASSERT_EQ(10, nFrames);
    EXPECT_LT(rms(dec.samples, 0), 1e-3);
    const HBuf* pPcm = audio_capture_get_last_buffer();
    const auto* p = static_cast<const std::uint8_t*>(pPcm->pData);
    // Every PCM byte must be zero, showing that mute writes silence rather than lowering the gain.
    EXPECT_TRUE(std::all_of(p, p + pPcm->nSize, [](std::uint8_t b) { return b == 0; })) << "zeros, not a quiet tone";
}

TEST_F(Capture, WithTheCameraClosedTheMicrophoneIsLeftAlone) {
    start();
    board.write(PLAT_USB_POWER_FILE, "1\n");  // the microphone is there; only the camera is not open
    ASSERT_EQ(0, audio_capture_create());
    std::this_thread::sleep_for(300ms);
    // For 300 ms the closed camera keeps the thread from touching the PCM device at all.
    EXPECT_EQ(0, PcmTap::nOpenCalls.load());
    EXPECT_EQ(0, PcmTap::nReadCalls.load());
    EXPECT_EQ(0, audio_capture_get_read_count());
    open_camera();
    EXPECT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 1; }));
    // Once the camera opens, the device is opened exactly once.
    EXPECT_EQ(1, PcmTap::nOpens.load());
}

// The camera is opened afresh twice while the microphone does not open; once it does, each
// re-open seen closes the device and opens it again, one a pass.
TEST_F(Capture, ACameraReopenReopensTheMicrophone) {
    start();
    testing::internal::CaptureStdout();
    // Practically every open fails until the count is set back to 0.
    PcmTap::nOpenFails = 1000000;
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == AUDIO_ERR_OPEN; }));
    for (int i = 0; i < 2; ++i) {
        file_bits_close_camera();
        open_camera();
    }
    ASSERT_EQ(2, file_bits_get_reopen_count());
    PcmTap::nOpenFails = 0;
    EXPECT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 2; }));
    const std::string out = testing::internal::GetCapturedStdout();
    // Three opens, the first plus one per camera reopen, and two closes; the console shows reopen
    // 2/0 then 2/1, one per pass, and no 2/2.
    EXPECT_EQ(3, PcmTap::nOpens.load());
    EXPECT_EQ(2, PcmTap::nCloses.load()) << "each re-open closes the device it had";
    const auto first = out.find("Re-Open due to VOpen [2/0]\n\r");
    const auto second = out.find("Re-Open due to VOpen [2/1]\n\r");
    ASSERT_NE(std::string::npos, first) << out;
    ASSERT_NE(std::string::npos, second) << out;
    EXPECT_LT(first, second);
    EXPECT_EQ(std::string::npos, out.find("Re-Open due to VOpen [2/2]"));
}

TEST_F(Capture, ErrorWords) {
    start();
    // 1: the sound device does not open; retried every half second.
    PcmTap::nOpenFails = 2;
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == AUDIO_ERR_OPEN; }));
    ASSERT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 1; }));
    EXPECT_EQ(0, audio_capture_get_error()) << "a good read clears the word";
    EXPECT_EQ(3, PcmTap::nOpenCalls.load());

    // 2: reads fail while the camera is still there and unchanged: retried.
    PcmTap::bReadEio = true;
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == AUDIO_ERR_READ; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, PcmTap::nOpens) << "the same device, read again";
    PcmTap::bReadEio = false;
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == 0; }));

    // 3: the encoder produces nothing: nothing posted, the index still advances.
    drain();
    // Swapping in null returns the working encoder, which is put back later.
    AacEnc* pEnc = audio_capture_swap_encoder(nullptr);
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == AUDIO_ERR_ENCODE; }));
    std::this_thread::sleep_for(100ms);
    drain();
    const int nPosted = audio_capture_get_posted_count();
    const int nIdx = audio_capture_get_index();
    // The index moves on although nothing is posted, so a failed encode still uses up its buffer
    // slot.
    EXPECT_TRUE(wait_until([&] { return audio_capture_get_index() != nIdx; }));
    EXPECT_EQ(nPosted, audio_capture_get_posted_count());
    EXPECT_EQ(nullptr, take_frame());
    audio_capture_swap_encoder(pEnc);
    EXPECT_TRUE(wait_until([&] { return audio_capture_get_posted_count() > nPosted; }));

    // 4: the post fails (the ring still holds the buffer); shown in the status text's first field.
    EXPECT_TRUE(wait_until([] { return audio_capture_get_error() == AUDIO_ERR_POST; }, 10000ms));
    // The status text begins with the error word as four digits.
    EXPECT_EQ(0, std::strncmp(sys_get_status_text(), "0004/", 5)) << sys_get_status_text();
    // Every buffer, held or not, is handed back so the fixture ends with none in flight.
    for (int i = 0; i < AUDIO_CAPTURE_BUFFERS; ++i) membuf_hbuf_done(audio_capture_get_aac_buffer(i));
    drain();
}

TEST_F(Capture, StatisticsLine) {
    start();
    ASSERT_EQ(0, audio_capture_create());
    // 200 ms of 20 ms idle steps is about ten loops; at least three are required.
    std::this_thread::sleep_for(200ms);  // no camera: the thread idles in 20 ms steps
    testing::internal::CaptureStdout();
    audio_capture_print_stats();
    audio_capture_print_stats();
    const std::string out = testing::internal::GetCapturedStdout();
    int nLoops = -1, nPos = -1, nLoops2 = -1;
    ASSERT_EQ(2, std::sscanf(out.c_str(), "AC execs [%d], l[%d]\r\n", &nLoops, &nPos)) << out;
    EXPECT_GE(nLoops, 3);
    EXPECT_EQ(0, audio_capture_get_read_count());
    const auto second = out.substr(out.find('\n') + 1);
    ASSERT_EQ(1, std::sscanf(second.c_str(), "AC execs [%d]", &nLoops2)) << out;
    // Printing resets the loop count, so the second line shows at most one loop.
    EXPECT_LE(nLoops2, 1) << "printing clears the loop count";
}

// Unplugging: the camera side (played by the test) and the audio thread both report absent,
// the main loop powers the port off, both wait, come back present and the microphone is read
// again once the camera has been reopened.
TEST_F(Capture, UsbHandOffWithTheCameraSide) {
    start();
    testing::internal::CaptureStdout();
    // Stands in for the main loop's USB power handling while the test plays the camera side.
    MainLoopStandIn loop;
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([this] { return board.read(PLAT_USB_POWER_FILE).substr(0, 1) == "1"; }));
    open_camera();
    ASSERT_EQ(0, audio_capture_create());
    ASSERT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 3; }));

    // Unplug.
    std::atomic<bool> bVideoWaiting{false};
    board.write(PLAT_USB_POWER_FILE, "0\n");
    // Plays the camera thread: it sees the camera gone, closes it, reports absent, waits for the
    // hand-off, then reports present again after one second.
    std::thread camera([this, &bVideoWaiting] {
        ASSERT_TRUE(wait_until([] { return uvc_is_camera_present() == 0; }));
        file_bits_close_camera();
        sys_usb_set_present(0, USB_SIDE_VIDEO);
        bVideoWaiting = true;
        sys_usb_wait(USB_SIDE_VIDEO);
        std::this_thread::sleep_for(1s);
        sys_usb_set_present(1, USB_SIDE_VIDEO);
    });
    // The audio side notices the unplug through failing reads; hence the read error word.
    EXPECT_TRUE(wait_until([] { return sys_usb_is_waiting(USB_SIDE_AUDIO) == 1; }))
        << "the audio side reports absent and waits";
    EXPECT_EQ(AUDIO_ERR_READ, audio_capture_get_error());
    camera.join();
    ASSERT_TRUE(bVideoWaiting);
    // The wait ends for both sides together, so once the camera side has returned, audio is no
    // longer waiting.
    EXPECT_EQ(0, sys_usb_is_waiting(USB_SIDE_AUDIO));

    // Both sides present again: the main loop powers the port, the camera is reopened and the
    // microphone with it.
    ASSERT_TRUE(wait_until([this] { return board.read(PLAT_USB_POWER_FILE).substr(0, 1) == "1"; }, 6000ms));
    drain();
    open_camera();
    const int nPosted = audio_capture_get_posted_count();
    // Reads resume only after the camera is reopened, since the microphone follows it.
    EXPECT_TRUE(wait_until([] { return audio_capture_get_read_count() >= 3; }, 6000ms));
    EXPECT_TRUE(wait_until([&] { return audio_capture_get_posted_count() >= nPosted + 3; }, 6000ms));
    EXPECT_EQ(0, audio_capture_get_error());
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    const auto at = [&out](const char* sz) { return out.find(sz); };
    EXPECT_NE(std::string::npos, at("\r\nUSB AUDIO Disconnect\r\n"));
    EXPECT_NE(std::string::npos, at("USB_WAIT [1]\r\n"));
    EXPECT_NE(std::string::npos, at("USB REMOVED Start\r\n"));
    EXPECT_NE(std::string::npos, at("USB_WAIT end[1]\r\n"));
    EXPECT_NE(std::string::npos, at("Re-Open due to VOpen [1/0]\n\r"));
    // Audio lets go before the removal starts, and the removal starts before the waits end.
    EXPECT_LT(at("USB AUDIO Disconnect"), at("USB REMOVED Start"));
    EXPECT_LT(at("USB REMOVED Start"), at("USB_WAIT end[1]"));
}

} // namespace
