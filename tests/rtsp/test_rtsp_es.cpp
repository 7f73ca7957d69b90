/*
 * Unit tests for the elementary-stream helpers. They cover the process-wide stream-header store
 * filled from a key frame and the fmtp line built from it, Base64, the NAL-unit finder, and the
 * SPS size parser with its Exp-Golomb readers. They also cover bit reading, MPEG-2 and MPEG-4
 * sequence headers, and rewriting length prefixes as start codes. Inputs come from the shared
 * helpers (append_nal, make_sps, make_key_frame, BitWriter, escape), so each expected value can be
 * traced from the bytes written. The last test throws random bytes at every parser and only
 * requires that each call returns.
 */
#include "rtsp_test_util.h"

#include <random>

using namespace rtsptest;

namespace {

// The stored header is global state, so it is cleared before and after each test to keep one
// test's key frame out of the next.
class HeaderStore : public ::testing::Test {
protected:
    void SetUp() override { rtsp_clear_stream_header(); }
    void TearDown() override { rtsp_clear_stream_header(); }
};

// The stored header runs from the first start code up to the third: SPS and PPS with their start
// codes, (4 + 20) + (4 + 4) = 32 bytes, with the IDR unit left out. The printout is those 32 bytes
// in hex, sixteen to a line.
TEST_F(HeaderStore, KeyFrameStoresSpsAndPpsAndPrintsThem) {
    Bytes sps(20, 0x11);
    sps[0] = 0x67;
    Bytes f;
    append_nal(f, sps);
    append_nal(f, kPps);
    append_nal(f, Bytes{0x65, 1, 2, 3});
    testing::internal::CaptureStdout();
    rtsp_save_stream_header(nullptr, f.data(), static_cast<int>(f.size()));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rtsp_get_stream_header_len(), 32);
    EXPECT_EQ(std::memcmp(rtsp_get_stream_header(), f.data(), 32), 0);
    EXPECT_EQ(out,
              "\r\n00 00 00 01 67 11 11 11 11 11 11 11 11 11 11 11 \r\n"
              "11 11 11 11 11 11 11 11 00 00 00 01 68 ce 3c 80 \r\n\r\n");
}

TEST_F(HeaderStore, FramesWithoutThreeStartCodesStoreNothing) {
    const Bytes p = make_p_frame(300);
    rtsp_save_stream_header(nullptr, p.data(), static_cast<int>(p.size()));
    EXPECT_EQ(rtsp_get_stream_header_len(), 0);
    // Third start code beyond offset 155.
    Bytes f;
    // The 150-byte unit ends at offset 153 and the PPS unit fills 154 to 161, so the third start
    // code begins at 162, past the scan limit.
    append_nal(f, Bytes(150, 0x67));
    append_nal(f, kPps);
    append_nal(f, Bytes{0x65, 1});
    rtsp_save_stream_header(nullptr, f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(rtsp_get_stream_header_len(), 0);
    // A short frame is scanned only up to its end.
    const Bytes tiny{0, 0, 0, 1, 0x67};
    // Five bytes hold a single start code, and the scan must stop at the buffer end instead of
    // reading on to look for more.
    rtsp_save_stream_header(nullptr, tiny.data(), 5);
    EXPECT_EQ(rtsp_get_stream_header_len(), 0);
}

TEST_F(HeaderStore, FormatLineCarriesProfileLevelAndBase64Sets) {
    const Bytes sps = make_sps(100, 42, 120, 68);
    const Bytes key = make_key_frame(50, sps);
    testing::internal::CaptureStdout();
    rtsp_save_stream_header(nullptr, key.data(), static_cast<int>(key.size()));
    testing::internal::GetCapturedStdout();
    rtsp_keep_stream_header(nullptr, rtsp_get_stream_header(), rtsp_get_stream_header_len());
    int w = 0, h = 0;
    const char* sz = rtsp_build_fmtp(0, &w, &h);
    ASSERT_NE(sz, nullptr);
    char szSps[128], szPps[32];
    rtsp_base64_encode(sps.data(), static_cast<int>(sps.size()), szSps);
    rtsp_base64_encode(kPps.data(), static_cast<int>(kPps.size()), szPps);
    // profile-level-id is three hex bytes: profile 100 = 0x64, a zero constraint byte and level 42
    // = 0x2A. The two parameter sets follow in Base64, separated by a comma.
    EXPECT_EQ(std::string(sz), std::string("a=fmtp:96 profile-level-id=64002A; packetization-mode=1; sprop-parameter-sets=") +
                                   szSps + "," + szPps + "\r\n");
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    // Stream index 1 was given no header here, so it yields nullptr.
    EXPECT_EQ(rtsp_build_fmtp(1, &w, &h), nullptr);
}

TEST(Base64, Rfc4648Padding) {
    char out[16];
    const std::uint8_t abc[] = {0x61, 0x62, 0x63};
    // Each 3-byte group becomes four characters. Two leftover bytes give one '=', one leftover
    // byte gives two, and empty input gives an empty string.
    EXPECT_STREQ(rtsp_base64_encode(abc, 3, out), "YWJj");
    EXPECT_STREQ(rtsp_base64_encode(abc, 2, out), "YWI=");
    EXPECT_STREQ(rtsp_base64_encode(abc, 1, out), "YQ==");
    EXPECT_STREQ(rtsp_base64_encode(abc, 0, out), "");
}

TEST(NalFinder, StartCodesTypesAndLengths) {
    EsNalInfo info{};
    const Bytes three{0, 0, 1, 0x65, 9, 9};
    // With no following start code the unit runs to the buffer end, so 6 comes back. 0x65 splits
    // into type 0x65 & 0x1F = 5 and NRI (0x65 >> 5) & 3 = 3, and nNalLen counts the three bytes
    // after the start code.
    EXPECT_EQ(es_find_nal_unit(three.data(), 6, &info), 6);
    EXPECT_EQ(info.nStartCodeLen, 3);
    EXPECT_EQ(info.nNalType, 5);
    EXPECT_EQ(info.nNri, 3);
    EXPECT_EQ(info.nNalLen, 3);

    const Bytes two{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 5, 0, 0};
    // The return value is the offset of the next start code (7), and the SPS unit's length stops
    // there: 0x67, 1, 2.
    EXPECT_EQ(es_find_nal_unit(two.data(), static_cast<int>(two.size()), &info), 7);
    EXPECT_EQ(info.nStartCodeLen, 4);
    EXPECT_EQ(info.nNalType, 7);
    EXPECT_EQ(info.nNalLen, 3);
    // The last unit ends before the trailing zeros.
    EXPECT_EQ(es_find_nal_unit(two.data() + 7, static_cast<int>(two.size()) - 7, &info), 8);
    // All 8 remaining bytes are consumed, but the unit counts only 0x68 and 5.
    EXPECT_EQ(info.nNalLen, 2);

    const Bytes bad{0, 1, 0x65};
    // A single zero before the 1 is no start code, and zero length or all zeros find none; each of
    // these gives -1.
    EXPECT_EQ(es_find_nal_unit(bad.data(), 3, &info), -1);
    EXPECT_EQ(es_find_nal_unit(bad.data(), 0, &info), -1);
    const Bytes zeros(8, 0);
    EXPECT_EQ(es_find_nal_unit(zeros.data(), 8, &info), -1);
}

TEST(SpsParser, SizesFromBaselineAndHighProfile) {
    struct Case {
        int nProfile, nWidthMbs, nHeightMbs;
    };
    // make_sps takes profile, level and the size in macroblocks. For profiles 66, 100 and 77
    // alike, each dimension comes back as its macroblock count times 16.
    for (const Case c : {Case{66, 120, 68}, Case{100, 80, 45}, Case{77, 40, 30}}) {
        const Bytes sps = make_sps(c.nProfile, 40, c.nWidthMbs, c.nHeightMbs);
        int w = 0, h = 0;
        EXPECT_EQ(es_get_sps_size(sps.data(), static_cast<int>(sps.size()), &w, &h), 0);
        EXPECT_EQ(w, c.nWidthMbs * 16);
        EXPECT_EQ(h, c.nHeightMbs * 16);
    }
}

TEST(SpsParser, RemovesEmulationPreventionBytes) {
    // Large cropping offsets give long runs of zero bits; find one that needs escaping.
    int nEscaped = 0;
    // Changing seq_parameter_set_id shifts the bit position of every later field, so some ids
    // produce a zero run that escape() must break with an extra byte. The loop stops after five
    // escaped cases or 32 ids.
    for (std::uint32_t nId = 0; nId < 32 && nEscaped < 5; ++nId) {
        const std::uint32_t nCrop = 8191;
        BitWriter wr;
        wr.bits(66, 8);
        wr.bits(0, 8);
        wr.bits(30, 8);
        wr.ue(nId);
        wr.ue(0);
        wr.ue(0);
        wr.ue(0);
        wr.ue(1);
        wr.bit(0);
        // Width and height minus one in macroblocks: 21 and 17 give 22 x 16 = 352 by 18 x 16 =
        // 288.
        wr.ue(21);
        wr.ue(17);
        wr.bit(1);
        wr.bit(1);
        wr.bit(1);  // frame_cropping_flag
        wr.ue(nCrop);
        wr.ue(nCrop);
        wr.ue(0);
        wr.ue(1);
        wr.bit(0);
        const Bytes raw = wr.finish();
        const Bytes esc = escape(raw);
        // An id whose SPS needed no escaping proves nothing here and is skipped.
        if (esc.size() == raw.size()) continue;
        ++nEscaped;
        Bytes nal{0x67};
        nal.insert(nal.end(), esc.begin(), esc.end());
        int w = 0, h = 0;
        EXPECT_EQ(es_get_sps_size(nal.data(), static_cast<int>(nal.size()), &w, &h), 0) << nCrop;
        // The large cropping offsets do not change the reported size, which stays 22 by 18
        // macroblocks.
        EXPECT_EQ(w, 22 * 16);
        EXPECT_EQ(h, 18 * 16);
    }
    EXPECT_GT(nEscaped, 0);
}

TEST(SpsParser, UnknownProfileAndTruncationFail) {
    const Bytes sps = make_sps(100, 40, 120, 68);
    int w = 1, h = 1;
    Bytes other = sps;
    // Byte 1 follows the 0x67 NAL header and holds the profile. The parser rejects 50, and both
    // outputs are reset from 1 to 0.
    other[1] = 50;
    EXPECT_LT(es_get_sps_size(other.data(), static_cast<int>(other.size()), &w, &h), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // Six bytes end inside the SPS fields, which also fails.
    EXPECT_LT(es_get_sps_size(sps.data(), 6, &w, &h), 0);
}

TEST(ExpGolomb, Mapping) {
    int v = 0;
    // Each row is code length, info bits, expected value, with ue = 2^(len/2) - 1 + info. For
    // example, length 5 with info 3 gives 3 + 3 = 6.
    const int ue[][3] = {{1, 0, 0}, {3, 0, 1}, {3, 1, 2}, {5, 0, 3}, {5, 3, 6}};
    for (const auto& c : ue) {
        es_read_ue(c[0], c[1], &v);
        EXPECT_EQ(v, c[2]);
    }
    // se maps that ue value k to +(k+1)/2 for odd k and -k/2 for even k. Length 5 with info 1
    // gives k = 4, hence -2.
    const int se[][3] = {{1, 0, 0}, {3, 0, 1}, {3, 1, -1}, {5, 0, 2}, {5, 1, -2}};
    for (const auto& c : se) {
        es_read_se(c[0], c[1], &v);
        EXPECT_EQ(v, c[2]);
    }
}

TEST(EsUtilities, Bits32AcrossRefills) {
    const Bytes d{0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78};
    // Reads cross the 32-bit refill. 4 bits take 0xD; the next 32 take EADBEEF plus the high
    // nibble 1 of 0x12; 28 take the rest.
    EsBits32 b{d.data(), 8, 0, 0, 0};
    EXPECT_EQ(es_get_bits32(&b, 4), 0xDu);
    EXPECT_EQ(es_get_bits32(&b, 32), 0xEADBEEF1u);
    EXPECT_EQ(es_get_bits32(&b, 28), 0x2345678u);
    EXPECT_EQ(es_get_bits32(&b, 8), 0u) << "zeros past the end";
}

TEST(EsUtilities, HeaderEndParamSetsAndVop) {
    const Bytes key = make_key_frame(10, make_sps(66, 30, 20, 15));
    const int nIdr = static_cast<int>(key.size()) - 14;  // 00 00 00 01 + 10-byte slice
    // The header end is the offset of the IDR unit's start code. For the P frame the whole length
    // comes back.
    EXPECT_EQ(es_find_header_end(key.data(), static_cast<int>(key.size())), nIdr);
    const Bytes p = make_p_frame(20);
    EXPECT_EQ(es_find_header_end(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    Bytes out(key.size());
    // Copying the parameter sets writes exactly those leading bytes and returns their count, or -1
    // for the P frame.
    EXPECT_EQ(es_copy_param_sets(out.data(), key.data(), static_cast<int>(key.size())), nIdr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + nIdr), Bytes(key.begin(), key.begin() + nIdr));
    EXPECT_EQ(es_copy_param_sets(out.data(), p.data(), static_cast<int>(p.size())), -1);
    int w = 0, h = 0;
    EXPECT_EQ(es_find_sps_size(key.data(), static_cast<int>(key.size()), &w, &h), 0);
    // 20 by 15 macroblocks give 320 by 240.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    const Bytes vop{0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 7};
    // The VOP start code 00 00 01 B6 begins at offset 5, which is returned. Cut to 8 bytes, the B6
    // byte is missing and the search gives -1.
    EXPECT_EQ(es_find_vop(out.data(), vop.data(), static_cast<int>(vop.size())), 5);
    EXPECT_EQ(es_find_vop(out.data(), vop.data(), 8), -1);
}

TEST(EsUtilities, MpegSequenceHeaders) {
    int w = 0, h = 0;
    const Bytes mpeg2{0, 0, 1, 0xB3, 0x78, 0x04, 0x38, 0x13, 0xFF};
    // After 00 00 01 B3, width and height are 12 bits each: 0x780 = 1920 and 0x438 = 1080.
    EXPECT_EQ(es_parse_mpeg_seq_header(mpeg2.data(), static_cast<int>(mpeg2.size()), &w, &h), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    Bytes ps{0, 0, 1, 0xBA, 0x44, 0, 0, 1, 0xE0, 0, 0};
    ps.insert(ps.end(), mpeg2.begin(), mpeg2.end());
    // A pack header and a PES header in front are skipped over to reach the same sequence header.
    EXPECT_EQ(es_parse_mpeg_seq_header(ps.data(), static_cast<int>(ps.size()), &w, &h), 0);
    EXPECT_EQ(w, 1920);

    BitWriter vol;
    // The VOL fields are written in order with their marker bits. Only the 13-bit width and
    // height, 640 and 480, are checked.
    vol.bit(0);
    vol.bits(1, 8);   // simple object
    vol.bit(0);
    vol.bits(1, 4);   // square pixels
    vol.bit(0);
    vol.bits(0, 2);   // rectangular
    vol.bit(1);
    vol.bits(30, 16); // time increment resolution
    vol.bit(1);
    vol.bit(1);       // fixed rate
    vol.bits(1, 5);
    vol.bit(1);
    vol.bits(640, 13);
    vol.bit(1);
    vol.bits(480, 13);
    vol.bit(1);
    // A visual object sequence start and a video object start come first, then the 00 00 01 20
    // start code that the VOL body follows.
    Bytes m4{0, 0, 1, 0xB0, 1, 0, 0, 1, 0x00, 0, 0, 1, 0x20};
    const Bytes body = vol.finish();
    m4.insert(m4.end(), body.begin(), body.end());
    EXPECT_EQ(es_parse_mpeg_seq_header(m4.data(), static_cast<int>(m4.size()), &w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST(EsUtilities, LengthPrefixesBecomeStartCodes) {
    // The first prefix says 2 and is rewritten to 00 00 00 01; the second already reads 1. The
    // return value is the buffer length, 11.
    Bytes d{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68};
    EXPECT_EQ(es_length_to_start_codes(d.data(), static_cast<int>(d.size())), 11);
    EXPECT_EQ(d, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}));
    Bytes big{0, 0, 0, 99, 0x65, 0, 0, 0, 1, 0x41};
    // A length of 99 runs past the 10-byte buffer and gives -1, but the prefix has already been
    // overwritten with the start code.
    EXPECT_EQ(es_length_to_start_codes(big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(big[3], 1);
}

// Whatever the bytes, the parsers neither crash nor read outside the data.
TEST(EsParsers, SurviveRandomInput) {
    // Seed 7 repeats the same 3000 inputs of 1 to 64 bytes. About a quarter of the bytes are zero,
    // and half the inputs begin like an SPS with profile 100 or 66, so the SPS parser gets past
    // its profile check.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const int n = static_cast<int>(rng() % 64) + 1;
        auto p = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
        if (n > 1 && rng() % 2) p[0] = 0x67, p[1] = (rng() % 2) ? 100 : 66;
        int w = 0, h = 0;
        EsNalInfo info{};
        es_get_sps_size(p.get(), n, &w, &h);
        es_find_nal_unit(p.get(), n, &info);
        es_find_sps_size(p.get(), n, &w, &h);
        es_get_slice_type(p.get(), n);
        es_find_header_end(p.get(), n);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        es_copy_param_sets(out.data(), p.get(), n);
        es_parse_mpeg_seq_header(p.get(), n, &w, &h);
        es_find_vop(out.data(), p.get(), n);
        es_length_to_start_codes(p.get(), n);
        rtsp_clear_stream_header();
        rtsp_save_stream_header(nullptr, p.get(), n);
    }
    // A long run of zero bits is refused, not read as a huge code.
    const Bytes zeros{0x67, 100, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    int w = 0, h = 0;
    // After profile 100 and level 40 come 64 zero bits before the 1 of 0x80, and the parser
    // returns an error.
    EXPECT_LT(es_get_sps_size(zeros.data(), static_cast<int>(zeros.size()), &w, &h), 0);
}

}  // namespace
