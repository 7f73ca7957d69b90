// recplay: records a few seconds on a simulated board and plays the recording back through the
// playback engine.
//
//   recplay <board root> [seconds]
//
// Nothing in the running system starts a recording or a playback, so this program brings the
// system up on the board root in one process, as doccam's start-up does after its shell steps
// (settings, system context with module group 1, the video chain with module group 2, both USB
// sides present, a main loop powering the port), and then plays the part of what would start
// them: it hands the distributor a recording and stops it after the given seconds (default 5).
// The distributor hands the stopped recording to the controller, which passes it on to the
// file-close worker; the program waits until the worker has closed it, then opens the file with
// the playback engine and sends the engine its open-and-start command. The camera, the
// co-processor, the microphone, the ring, the distributor, the write-behind output, the
// controller, the file-close worker, the engine and its commands to the camera feed and to audio
// playback are the system's own.
//
// The recording is named as the controller names one (/mnt/YYYYMMDDhhmmss.MOV by the device's
// clock, the next free second when a file holds that one), never over an earlier file. With a
// card in the slot it waits for the controller's mount and goes onto the card and into its record
// list; without one it stays in <root>/mnt/.
//
// The board root must have been made with `boardsim init <dir>` and no doccam may run on it (or
// on the same board address).
#include "audio_capture.h"
#include "audio_playback.h"
#include "board.h"
#include "boot_net.h"
#include "ctrl.h"
#include "demuxer.h"
#include "file_bits_uvc.h"
#include "muxer.h"
#include "process.h"
#include "rtsp_es.h"
#include "rtsp_server.h"
#include "sdcard.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_mainloop.h"
#include "sys_modules.h"
#include "wbfile.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void main_loop() {
    for (;;) {
        sys_usb_check_power();
        sys_usb_handle_event();
        std::this_thread::sleep_for(1s);
        sys_hdmi_hotplug(sys_hdmi_is_connected());
        sys_adapt_bitrate(rtsp_get_client_count());
    }
}

template <class Pred>
bool wait_for(Pred p, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "recplay: %s\n", what.c_str());
    std::fflush(stdout);
    _exit(1);
}

void print_streams(const DemuxerPlayCtx* p) {
    static constexpr const char* kNames[DEMUXER_ST_COUNT] = {"video", "second video", "audio", "text"};
    for (int i = 0; i < DEMUXER_ST_COUNT; ++i) {
        const AVStream* st = p->apStreams[static_cast<std::size_t>(i)];
        if (st == nullptr) continue;
        std::printf("  %-12s stream %d: %s", kNames[i], p->anIndex[static_cast<std::size_t>(i)],
                    avcodec_get_name(st->codecpar->codec_id));
        if (st->codecpar->width > 0) std::printf(" %dx%d", st->codecpar->width, st->codecpar->height);
        if (st->codecpar->sample_rate > 0) std::printf(" %d Hz", st->codecpar->sample_rate);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: recplay <board root> [seconds]\n");
        return 2;
    }
    const int nSeconds = argc == 3 ? std::atoi(argv[2]) : 5;
    if (nSeconds < 1 || nSeconds > 600) fail("seconds: 1..600");
    const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    if (!std::filesystem::exists(root + "/etc/board.conf")) fail(root + " is no board root (make one with: boardsim init <dir>)");
    plat_set_root(root);

    std::printf("recplay: bringing the system up on %s\n", root.c_str());
    sys_usb_power_off();
    pthread_mutex_init(&codecMutex, nullptr);
    sys_register_process_steps();
    sys_init_process();
    sys_boot_settings();
    sys_init_context();
    sys_start_chain();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    std::thread(main_loop).detach();

    if (!wait_for([] { return rtsp_get_stream_header_len() > 0; }, 30s)) fail("no picture from the camera within 30 s");
    if (!wait_for([] { return audio_capture_get_posted_count() > 0; }, 10s)) std::printf("recplay: no sound yet, recording without\n");

    // A card in the slot takes the recording once the controller has mounted it, as on the device.
    struct stat sb{};
    if (plat_blk_lstat("/dev/mmcblk0p1", &sb) == 0 && !wait_for([] { return control_card_usable() == 1; }, 30s))
        fail("the card in the slot was not mounted within 30 s");

    // A recording into the card's directory, named as the device names its recordings (so the
    // card's list keeps it), started and stopped by command.
    char szPath[CTRL_NAME_SIZE];
    if (control_recording_name(".MOV", szPath) != 0) fail("no free name for a recording in /mnt");
    const std::string path = szPath;
    plat_make_dirs("/mnt");
    int nError = 0;
    const int nRec = muxer_recording_handle(muxer_open_recording(path.c_str(), &nError));
    if (nRec == 0) {
        char szError[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(nError, szError, sizeof szError);
        fail("the recording " + path + " could not be opened: " + szError);
    }
    std::printf("recplay: recording %s for %d s\n", path.c_str(), nSeconds);
    muxer_send_command(0, MUXER_CMD_RECORD, nRec);
    muxer_wait_ack(MUXER_CMD_RECORD);
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    muxer_send_command(0, MUXER_CMD_STOP, 0);
    muxer_wait_ack(MUXER_CMD_STOP);
    // From the stop on the recording is the controller's and then the file-close worker's; the
    // worker's close releases it, so its handle finds nothing once the file is whole.
    if (!wait_for([&] { return muxer_recording_from_handle(nRec) == nullptr; }, 60s))
        fail("the file-close worker did not close " + path + " within 60 s");
    wbfile_print_stats();
    const char* szName = path.c_str();
    std::printf("recplay: the file-close worker closed %s (%lld bytes)\n", szName,
                static_cast<long long>(std::filesystem::file_size(plat_path(szName))));

    // Playback: the engine opens the file, and its open-and-start command drives the feeds.
    DemuxerPlayCtx* pPlay = demuxer_open_file(szName);
    if (pPlay == nullptr) fail(std::string("the playback engine refused ") + szName);
    std::printf("recplay: playing %s back\n", szName);
    print_streams(pPlay);
    const int nClosedBefore = demuxer_get_stats().nFilesClosed;
    const auto t0 = Clock::now();
    demuxer_send_cmd(0, DEMUXER_CMD_OPEN, demuxer_play_handle(pPlay));
    demuxer_wait_ack(DEMUXER_CMD_OPEN);
    std::printf("recplay: engine acknowledged open-and-start; camera feed state %d, audio playback state %d\n",
                file_bits_get_feed_state(), audio_playback_get_state());
    auto tLast = Clock::now();
    const bool bDone = wait_for(
        [&] {
            if (Clock::now() - tLast >= 1s) {
                tLast = Clock::now();
                const DemuxerStats s = demuxer_get_stats();
                std::printf("recplay: engine state %d, packets read %d\n", s.nState, s.nPacketsRead);
            }
            return demuxer_get_stats().nFilesClosed > nClosedBefore;
        },
        120s);
    if (!bDone) fail("the engine did not reach the end of the file within 120 s");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const DemuxerStats s = demuxer_get_stats();
    std::printf("recplay: played back %s: %d packets (video %d, audio %d, text %d), released %d, in %.1f s\n", szName,
                s.nPacketsRead, s.nVideo, s.nAudio, s.nOther, s.nReleased, secs);
    std::printf("recplay: engine state %d; camera feed state %d; audio playback state %d\n", s.nState,
                file_bits_get_feed_state(), audio_playback_get_state());
    std::fflush(stdout);
    // The system's threads run on: leave without running destructors under them.
    _exit(0);
}
