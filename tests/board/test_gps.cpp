// The GPS receiver: what real-world NMEA sentences do to the fix, the speed and course and the
// clock offset; sentences that must not be used (bad checksum, cut short, out of range); the
// reader on a real pseudo-terminal, a receiver that falls silent, and the thread handing each
// chunk to the stream ring.
#include "gps_internal.h"

#include "child_process.h"
#include "msgq.h"
#include "oballoc.h"
#include "serial_peer.h"
#include "settings.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "wdt_msg.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

// What the controller would be told.
struct Told {
    std::vector<int> fixes;
    std::vector<double> knots;
    std::vector<int> offsets;
    int nGsensorPolls = 0;
};
Told g_told;

void on_fix(int n) { g_told.fixes.push_back(n); }
void on_speed(double d) { g_told.knots.push_back(d); }
void on_offset(int n) { g_told.offsets.push_back(n); }

constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

const std::string kGgaFix = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const std::string kGgaDgps = "$GPGGA,172814.0,3723.46587704,N,12202.26957864,W,2,6,1.2,18.893,M,-25.669,M,2.0,0031*4F";
const std::string kGgaNoFix = "$GPGGA,002153.000,3342.6618,N,11751.3858,W,0,00,,,M,,M,,*5E";
const std::string kRmc2015 = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230315,003.1,W*63";
const std::string kRmcVoid = "$GPRMC,225446,V,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E*7F";
const std::string kRmcLeapDay = "$GPRMC,235959.50,A,5133.82,N,00042.24,W,000.0,000.0,290216,,,A*48";
const std::string kRmcBadTime = "$GPRMC,256199,A,5133.82,N,00042.24,W,001.0,010.0,230315,,,A*6A";
const std::string kRmcBadDate = "$GPRMC,123519,A,5133.82,N,00042.24,W,001.0,010.0,290215,,,A*6C";
const std::string kRmcNoDate = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4*32";
const std::string kGsaNoFix = "$GPGSA,A,1,,,,,,,,,,,,,,,*1E";
const std::string kGsv = "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74";

std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return ::timegm(&t);
}

class Gps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
        settings_load_defaults();
        gps_init();
        g_told = Told{};
        gps_set_fix_hook(on_fix);
        gps_set_speed_hook(on_speed);
        gps_set_time_offset_hook(on_offset);
    }
    void TearDown() override {
        gps_set_fix_hook(nullptr);
        gps_set_speed_hook(nullptr);
        gps_set_time_offset_hook(nullptr);
        oballoc_exit();
    }
    static void time_sync(int bOn, float fZone = 0.0f) {
        settings_set_staged_gps_time_sync(bOn);
        settings_set_staged_time_zone(fZone);
        settings_commit_staged();
    }
    static void feed(const std::string& text, std::int64_t nNow = kNow) {
        const std::string line = text + "\r\n";
        gps_pass(line.c_str(), static_cast<int>(line.size()) + 1, nNow);
    }

    TestBoard board;
};

}  // namespace

TEST_F(Gps, RealSentencesSetFixSpeedCourseAndClock) {
    time_sync(1);
    struct Case {
        const char* szName;
        std::string szText;
        int nFix;                       // the fix flag after the sentence
        std::vector<int> fixes;         // what the controller is told
        std::optional<double> knots;    // speed over ground handed on
        std::optional<std::int64_t> offset;  // clock offset handed on
    };
    const Case cases[] = {
        {"gga gps fix", kGgaFix, 1, {1}, {}, {}},
        {"gga differential fix", kGgaDgps, 1, {1}, {}, {}},
        {"gga no fix", kGgaNoFix, 0, {}, {}, {}},
        {"rmc with date", kRmc2015, 0, {}, 22.4, utc(2015, 3, 23, 12, 35, 19) - kNow},
        {"rmc void", kRmcVoid, 0, {}, 0.5, {}},
        {"rmc leap day", kRmcLeapDay, 0, {}, 0.0, utc(2016, 2, 29, 23, 59, 59) - kNow},
        {"rmc 25:61:99", kRmcBadTime, 0, {}, 1.0, {}},
        {"rmc 29 Feb 2015", kRmcBadDate, 0, {}, 1.0, {}},
        {"gsa and gsv are only forwarded", kGsaNoFix + "\r\n" + kGsv, 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        gps_init();
        g_told = Told{};
        feed(c.szText);
        EXPECT_EQ(gps_get_fix(), c.nFix);
        EXPECT_EQ(g_told.fixes, c.fixes);
        if (c.knots) {
            // Speed and course each hand the knots on.
            EXPECT_EQ(g_told.knots, std::vector<double>(2, *c.knots));
            EXPECT_NEAR(gps_get_speed(), *c.knots * 1.852, 1e-9);
        } else {
            EXPECT_TRUE(g_told.knots.empty());
        }
        if (c.offset) {
            ASSERT_EQ(g_told.offsets.size(), 1u);
            EXPECT_EQ(g_told.offsets[0], *c.offset);
            EXPECT_EQ(gps_get_last_sync(), kNow);
        } else {
            EXPECT_TRUE(g_told.offsets.empty());
        }
    }
    gps_init();
    feed(kRmc2015);
    EXPECT_NEAR(gps_get_speed(), 41.4848, 1e-9);
    EXPECT_NEAR(gps_get_course(), 84.4, 1e-9);
}

TEST_F(Gps, FixIsToldOnlyWhenItChanges) {
    feed(kGgaFix);
    feed(kGgaFix);
    feed(kGgaDgps);
    EXPECT_EQ(g_told.fixes, std::vector<int>{1});
    feed(kGgaNoFix);
    feed(kGgaNoFix);
    EXPECT_EQ(g_told.fixes, (std::vector<int>{1, 0}));
    // An empty quality field is no fix either.
    feed(kGgaFix);
    feed("$GPGGA,123520,,,,,,,,,,,,,");
    EXPECT_EQ(g_told.fixes, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(Gps, SentencesThatMustNotBeUsed) {
    time_sync(1);
    struct Case {
        const char* szName;
        std::string szText;
    };
    const Case cases[] = {
        {"bad checksum", kGgaFix.substr(0, kGgaFix.size() - 2) + "48"},
        {"checksum of one digit", kGgaFix.substr(0, kGgaFix.size() - 1)},
        {"checksum not hex", kGgaFix.substr(0, kGgaFix.size() - 2) + "G7"},
        // Cut after its fourth field; a field walk past its end would find the GSA's '1' (no fix
        // mode) behind the sixth comma.
        {"truncated gga", "$GPGGA,123519,4807.038,N,01131.000\r\n" + kGsaNoFix},
        {"truncated gga, next sentence on the same line", "$GPGGA,123519,4807.038,N,01131.000" + kGsaNoFix},
        {"rmc with a bad checksum", kRmc2015.substr(0, kRmc2015.size() - 2) + "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        gps_init();
        g_told = Told{};
        feed(c.szText);
        EXPECT_EQ(gps_get_fix(), 0);
        EXPECT_TRUE(g_told.fixes.empty());
        EXPECT_TRUE(g_told.knots.empty());
        EXPECT_TRUE(g_told.offsets.empty());
    }
    // A sentence without a checksum is taken as it is.
    gps_init();
    feed(kGgaFix.substr(0, kGgaFix.find('*')));
    EXPECT_EQ(gps_get_fix(), 1);
}

TEST_F(Gps, ClockIsSetAtMostOncePerIntervalAndAnInvalidSentenceMakesTheNextOneSync) {
    time_sync(1, 8.0f);
    feed(kRmc2015, kNow);
    feed(kRmc2015, kNow + 10);  // within the interval (3600 s by default)
    ASSERT_EQ(g_told.offsets.size(), 1u);
    EXPECT_EQ(g_told.offsets[0], utc(2015, 3, 23, 12, 35, 19) + 8 * 3600 - kNow);
    feed(kRmcVoid, kNow + 20);  // void: no clock, and the next valid one syncs at once
    EXPECT_EQ(gps_get_last_sync(), 0);
    feed(kRmc2015, kNow + 30);
    EXPECT_EQ(g_told.offsets.size(), 2u);
    feed(kRmcNoDate, kNow + 40);  // ends before the date
    EXPECT_EQ(gps_get_last_sync(), 0);
    feed(kRmc2015, kNow + 50);
    feed(kRmc2015, kNow + 50 + 3600);
    EXPECT_EQ(g_told.offsets.size(), 4u);

    time_sync(0);
    gps_init();
    g_told = Told{};
    feed(kRmc2015);
    EXPECT_TRUE(g_told.offsets.empty());
}

TEST_F(Gps, SeveralSentencesInOneChunkAreEachHandledInOrder) {
    time_sync(1);
    feed(kGgaFix + "\r\n" + kRmc2015 + "\r\n" + kGsv);
    EXPECT_EQ(gps_get_fix(), 1);
    EXPECT_EQ(g_told.knots.size(), 2u);
    EXPECT_EQ(g_told.offsets.size(), 1u);
    // The last word on the fix is the last sentence's.
    feed(kGgaFix + "\r\n" + kGgaNoFix);
    EXPECT_EQ(gps_get_fix(), 0);
    EXPECT_EQ(g_told.fixes, (std::vector<int>{1, 0}));
}

TEST_F(Gps, SilentReceiverReportsTheLostFixEveryTenSeconds) {
    feed(kGgaFix, kNow);
    ASSERT_EQ(g_told.fixes, std::vector<int>{1});
    for (std::int64_t t = kNow; t <= kNow + 25; ++t) gps_pass(nullptr, -1, t);
    EXPECT_EQ(gps_get_fix(), 0);
    // At 11 s and again 11 s later.
    EXPECT_EQ(g_told.fixes, (std::vector<int>{1, 0, 0}));
    // Data without a fix after a pass without a line: the lost fix is told with it.
    feed(kGgaNoFix, kNow + 26);
    EXPECT_EQ(g_told.fixes, (std::vector<int>{1, 0, 0, 0}));
    feed(kGgaNoFix, kNow + 26);
    EXPECT_EQ(g_told.fixes.size(), 4u);
}

TEST_F(Gps, ReaderGathersChunksAndDropsALineLongerThanTheBuffer) {
    GpsUart u{};
    u.fd = -1;
    std::vector<char> dst(GPS_LINE_SIZE);
    // A sentence arriving in two pieces is one chunk.
    EXPECT_EQ(uart_gps_take(&u, "$GPGGA,1235", 11, dst.data()), -1);
    const std::string rest = kGgaFix.substr(11) + "\r\n";
    ASSERT_EQ(uart_gps_take(&u, rest.data(), static_cast<int>(rest.size()), dst.data()),
              static_cast<int>(kGgaFix.size()) + 3);
    EXPECT_EQ(std::string(dst.data()), kGgaFix + "\r\n");

    // 4095 bytes without a line end are dropped, and so is the rest of that line, though it reads
    // like a sentence of its own.
    const std::string junk(GPS_LINE_SIZE - 1, 'x');
    EXPECT_EQ(uart_gps_take(&u, junk.data(), static_cast<int>(junk.size()), dst.data()), -1);
    const std::string tail = "xx" + kGgaFix + "\r\n";
    EXPECT_EQ(uart_gps_take(&u, tail.data(), static_cast<int>(tail.size()), dst.data()), -1);
    const std::string next = kRmc2015 + "\r\n";
    ASSERT_EQ(uart_gps_take(&u, next.data(), static_cast<int>(next.size()), dst.data()),
              static_cast<int>(next.size()) + 1);
    EXPECT_EQ(std::string(dst.data()), next);

    // The rest of a long line with the next line behind it in the same read: the next one stays.
    EXPECT_EQ(uart_gps_take(&u, junk.data(), static_cast<int>(junk.size()), dst.data()), -1);
    const std::string both = "xxx\r\n" + kRmc2015 + "\r\n";
    ASSERT_EQ(uart_gps_take(&u, both.data(), static_cast<int>(both.size()), dst.data()),
              static_cast<int>(next.size()) + 1);
    EXPECT_EQ(std::string(dst.data()), next);
}

TEST_F(Gps, PortOnARealTerminal) {
    SerialPeer peer(board, UART_GPS_DEV);
    GpsUart* h = uart_gps_open();
    ASSERT_NE(h, nullptr);
    const auto t = peer.pty().settings();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(cfgetispeed(&*t), static_cast<speed_t>(B9600));
    EXPECT_NE(t->c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t->c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t->c_cc[VMIN], 16);
    EXPECT_EQ(t->c_cc[VTIME], 1);

    std::vector<char> dst(GPS_LINE_SIZE);
    auto read_line = [&] {
        pollfd p{h->fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        for (int i = 0; i < 20; ++i) {
            const int n = uart_gps_read_line(h, dst.data());
            if (n > 0) return std::string(dst.data(), static_cast<std::size_t>(n - 1));
        }
        return std::string();
    };
    EXPECT_EQ(uart_gps_read_line(h, dst.data()), -1) << "nothing to read";
    const std::string burst = kGgaFix + "\r\n" + kRmc2015 + "\r\n";
    peer.send(burst);
    EXPECT_EQ(read_line(), burst);

    // An over-long line on the wire, a whole sentence in its tail, then a good line: the first
    // line read is the good one. (The terminal hands the bytes on in pieces, on a loaded machine
    // with pauses between them, so the test waits for that line, not for a quiet line.)
    peer.send(std::string(6000, 'x') + kGgaFix + "\r\n");
    peer.send(kRmc2015 + "\r\n");
    std::string got;
    for (int i = 0; i < 600 && got.empty(); ++i) {
        pollfd p{h->fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        const int n = uart_gps_read_line(h, dst.data());
        if (n > 0) got = std::string(dst.data(), static_cast<std::size_t>(n - 1));
    }
    EXPECT_EQ(got, kRmc2015 + "\r\n") << got.substr(0, 80);
    EXPECT_EQ(peer.pty().pending(), 0);
    EXPECT_EQ(uart_gps_close(h), 0);
}

TEST_F(Gps, NoPortNoHandle) {
    EXPECT_EQ(uart_gps_open(), nullptr);
    std::vector<char> dst(GPS_LINE_SIZE);
    EXPECT_EQ(uart_gps_read_line(nullptr, dst.data()), -1);
    EXPECT_EQ(uart_gps_close(nullptr), 0);
}

// The thread in a child process, the test playing the receiver on the line and the child's main
// thread playing the stream ring and the watchdog: each chunk arrives in the module's next
// buffer of five in turn, with its length (text, line end and the zero byte), its time in
// microseconds and a user word of 0, even in a buffer the ring scribbled on after reading it.
TEST(GpsThread, EachChunkGoesToTheRingInTheNextOfFiveBuffers) {
    TestBoard board;
    SerialPeer peer(board, UART_GPS_DEV);
    ForkedChild c([] {
        oballoc_init(nullptr, 1 << 20, 0);
        msgq_create_all();
        sys_alloc_module_ctxs();
        settings_load_defaults();
        sys_context_new();
        nWdtTick = 0;
        if (gps_create() != 0) {
            std::printf("create failed\n");
            return;
        }
        // The slot record: three queue handles, then the five buffers.
        auto* const* apSlot = static_cast<void* const*>(sys_get_module_ctx(MOD_SLOT_GPS));
        sys_set_run_state(SYS_STATE_LIVE);
        MsgQ* qRing = msgq_lookup(MSGQ_MEMBUF_GPS);
        MsgQ* qWdt = msgq_lookup(MSGQ_WDT);
        for (;;) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            nWdtTick = tv.tv_sec;
            const std::uint64_t nNowUs = static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
            void* p = nullptr;
            while (msgq_count(qWdt) > 0 && msgq_get(qWdt, &p) == 0) {
                const auto* m = static_cast<const WdtMsg*>(p);
                std::printf("beat id=%d type=%d counted=%d\n", m->nId, m->nType, m->nValue > 0 ? 1 : 0);
                oballoc_free(p);
            }
            while (msgq_count(qRing) > 0 && msgq_get(qRing, &p) == 0) {
                auto* h = static_cast<HBuf*>(p);
                int nIndex = -1;
                for (int i = 0; i < GPS_HBUF_COUNT; ++i) nIndex = apSlot[3 + i] == h ? i : nIndex;
                const std::uint64_t nTime = hbuf_get_time(h);
                const bool bNow = nTime <= nNowUs && nNowUs - nTime < 10000000u;
                std::printf("chunk buf=%d used=%d user=%d now=%d text=%s|\n", nIndex, hbuf_get_used(h),
                            hbuf_get_user(h), bNow ? 1 : 0, static_cast<const char*>(hbuf_get_data(h)));
                std::fflush(stdout);
                // The ring has copied it; what it leaves behind must not travel with the next chunk.
                hbuf_set_used(h, 9999);
                hbuf_set_time(h, 1);
                hbuf_set_user(h, 7);
            }
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The port drops what came before it was set up.
    ASSERT_TRUE(wait_until([&] {
        const auto t = peer.pty().settings();
        return t.has_value() && cfgetispeed(&*t) == static_cast<speed_t>(B9600);
    })) << c.out;
    std::string want;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // Lines of different lengths, one at a time so that each is a chunk of its own.
        const std::string line = "$GPGSV,3,1,11" + std::string(static_cast<std::size_t>(i), ',') + "\r\n";
        peer.send(line);
        char sz[64];
        std::snprintf(sz, sizeof sz, "chunk buf=%d used=%d user=0 now=1 text=", i % GPS_HBUF_COUNT,
                      static_cast<int>(line.size()) + 1);
        const std::string chunk = sz + line + "|\n";
        want += chunk;
        ASSERT_TRUE(c.read_until(chunk, 5000)) << c.out;
    }
    const std::string kBeat = "beat id=11 type=0 counted=1\n";
    ASSERT_TRUE(c.read_until(kBeat, 5000)) << c.out;
    // Nothing but the chunks in order and the GPS thread's heartbeats.
    std::string rest = c.out.substr(0, c.out.rfind('\n') + 1);  // whole lines only
    for (auto at = rest.find(kBeat); at != std::string::npos; at = rest.find(kBeat)) rest.erase(at, kBeat.size());
    EXPECT_EQ(rest, want);
}
