// The controller thread, its commands, the power-off sequence and the accessors.
#include "ctrl_internal.h"
#include "ctrl_state.h"
#include "fileclose_internal.h"
#include "gps.h"
#include "key_detect.h"
#include "uart_mcu.h"
#include "sdformat.h"

#include "audio_playback.h"
#include "board.h"
#include "debuglog.h"
#include "muxer.h"
#include "process.h"
#include "settings.h"
#include "sys.h"
#include "sysops.h"
#include "sdcard.h"
#include "voice_prompt.h"
#include "wdt_msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

namespace {

// The controller's state block is ctrl_state(); this file keeps the thread.
CtrlState& g_ctrl = ctrl_state();
// Thread handle that sys_thread_create fills in control_create.
OSA_ThrHndl g_thread;

void sleep_ms(long nMs) {
    // A select with no descriptors only waits for the timeout; for example, 1500 ms becomes {1 s,
    // 500000 us}.
    timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

// Reads a board file's first 16 bytes as a decimal number; false when it does not open.
bool read_pin(const char* szPath, long& nValue) {
    std::FILE* f = std::fopen(plat_path(szPath).c_str(), "r");
    if (f == nullptr) return false;
    // One byte more than the 16 read, so the terminator at buf[n] stays in bounds even after a
    // full read.
    char buf[17] = {};
    const std::size_t n = std::fread(buf, 1, 16, f);
    std::fclose(f);
    buf[n] = '\0';
    // Text with no leading digits reads as 0, and strtol stops at a trailing newline.
    nValue = std::strtol(buf, nullptr, 10);
    return true;
}

void request_power_off() {
    // The flag is acted on by control_periodic on the controller thread, which runs
    // power_off_sequence; the GUI is told at once.
    g_ctrl.bPowerOffRequest = 1;
    ctrl_send_gui_event(GUI_EVT_POWER_OFF);
}

// Closed recording: listed, timed from its name, locked when asked, synced.
void file_closed(const char* szPath) {
    // The list lock covers appending, timing and locking the file, and the sync that runs only
    // once the list is ready.
    ctrl_list_lock();
    control_list_append_file(szPath);
    control_set_file_times(szPath);
    control_lock_step(szPath);
    if (g_ctrl.bListReady) plat_sync();
    ctrl_list_unlock();
    // The count never goes below zero. When it reaches zero, or was already zero, the card is
    // synced twice and the close callback fires.
    if (g_ctrl.nPendingCloses > 0) g_ctrl.nPendingCloses--;
    if (g_ctrl.nPendingCloses == 0) {
        plat_sync();
        plat_sync();
        control_fire_close_callback();
    }
}

void format_card() {
    // Pending closes are drained first; if any remain after that, a heartbeat is sent and the card
    // is not touched.
    control_drain_closes();
    if (g_ctrl.nPendingCloses != 0) {
        control_heartbeat_now();
        return;
    }
    control_unmount_card();
    if (sdformat_open_disk(nullptr) != 0) return;
    // A card too small for a partition, or one whose table could not be written, is left as it is.
    if (sdformat_make_partition(nullptr) != 0 || sdformat_write_table(nullptr) != 0) return;
    // bFormatted is set only when the filesystem is made; every earlier failure returns with it
    // unchanged.
    if (sdformat_mkfs(nullptr) == 0) g_ctrl.bFormatted = 1;
}

[[noreturn]] void power_off_end(const char* szText) {
    // Prints the text, waits a second, sends the power-down command on the watchdog queue, then
    // waits for the reset without returning.
    std::fputs(szText, stdout);
    std::fflush(stdout);
    ::sleep(1);
    wdtSendPowerDownCommand(g_ctrl.pCtx->pQWdt, WDT_ID_CONTROL, 0);
    plat_wait_for_reset("Turn power off\n\r", 2);
}

[[noreturn]] void power_off_sequence() {
    static constexpr const char* kSdErr = "Ready to off (SD ERR)\n\r";
    // Stops pending audio, queues the power-off prompt and asks the debug log to stop before
    // waiting on anything. A card error at any check skips straight to the end with the SD error
    // text.
    audio_playback_limit_pending();
    voice_prompt_reset();
    voice_prompt_push(VOICE_PROMPT_POWER_OFF);
    debuglog_request_stop();
    if (g_ctrl.bCardError) power_off_end(kSdErr);
    if (g_ctrl.nPendingCloses > 0) {
        control_stop_recording();
        if (g_ctrl.bCardError) power_off_end(kSdErr);
    }
    for (;;) {
        // Held at CTRL_CARD_NONE on every pass while the sequence waits.
        g_ctrl.nCardState = CTRL_CARD_NONE;
        if (wdt_tick_changed(g_ctrl.nLastTick)) ctrl_send_heartbeat();
        // Serving commands here lets CTRL_CMD_FILE_CLOSED messages reach file_closed, which lowers
        // nPendingCloses. Without it this loop would not end while closes were pending.
        control_serve_one();
        // The loop waits until no closes are pending, the debug log has stopped and audio is no
        // longer busy. Once the first two hold, each pass also syncs eight times, and each waiting
        // pass sleeps 400 ms.
        bool bWait = g_ctrl.nPendingCloses > 0 || debuglog_is_stopped() == 0;
        if (!bWait) {
            for (int i = 0; i < 8; ++i) plat_sync();
            bWait = audio_playback_is_busy() == 1;
        }
        if (!bWait) break;
        sleep_ms(200);
        sleep_ms(200);
        if (g_ctrl.bCardError) power_off_end(kSdErr);
    }
    control_drop_caches();
    // Up to three unmount attempts, 200 ms apart, stopping as soon as bMounted clears.
    for (int i = 0; i < 3 && g_ctrl.bMounted; ++i) {
        if (i > 0) sleep_ms(200);
        ctrl_unmount_sequence();
    }
    control_drop_caches();
    plat_sync();
    plat_sync();
    power_off_end("Ready to off\n\r");
}

void trigger_bookkeeping() {
    const int nHoldSetting = settings_get_trigger_hold();
    // Hold time in ctrl_now units: setting 1 gives 20, 2 gives 30, 3 gives 60, and anything else
    // gives 10.
    const std::int64_t nHold = nHoldSetting == 1 ? 20 : nHoldSetting == 2 ? 30 : nHoldSetting == 3 ? 60 : 10;
    const std::int64_t now = ctrl_now();
    // Triggers 1 and 2 expire once their hold has passed since nTriggerTimeA or nTriggerTimeB.
    if (g_ctrl.nTriggerKind == 1 && now > g_ctrl.nTriggerTimeA + nHold) control_clear_trigger(1);
    if (g_ctrl.nTriggerKind == 2 && now > g_ctrl.nTriggerTimeB + nHold) control_clear_trigger(2);
    const int t = g_ctrl.nTriggers;
    // Priority is 1, then 4, then 2, then 8. For example, nTriggers 6 gives kind 4, and bit 2 is
    // then cleared at the next check once its hold has passed. No bits set stops any recording.
    if (t & 1) {
        g_ctrl.nTriggerKind = 1;
    } else if (t & 4) {
        g_ctrl.nTriggerKind = 4;
    } else if (t & 2) {
        g_ctrl.nTriggerKind = 2;
    } else if (t & 8) {
        g_ctrl.nTriggerKind = 8;
    } else {
        if (g_ctrl.bRecording) control_stop_recording();
        g_ctrl.nTriggerKind = 0;
    }
    if (g_ctrl.nTriggerKind != 0) {
        if ((g_ctrl.nTriggers & 2) && g_ctrl.nTriggerKind != 2 && now > g_ctrl.nTriggerTimeB + nHold) control_clear_trigger(2);
        // While a trigger is active on a usable card with more than CTRL_CARD_LOW_MIB free, the
        // low flag is cleared and the card-low stop below is skipped.
        if (g_ctrl.bListReady && g_ctrl.bMounted && g_ctrl.nFreeMiB > CTRL_CARD_LOW_MIB) {
            g_ctrl.bCardLow = 0;
            return;
        }
    }
    // A low card stops the recording unless loop recording is on.
    if (g_ctrl.bCardLow && g_ctrl.bRecording && settings_get_loop_record() == 0) control_stop_recording();
}

// The card is there when its block device is (the card-detect line of the board).
int detect_card_state() {
    struct stat st{};
    // Presence alone gives CTRL_CARD_MAY_MOUNT; mounting is left to other code.
    return plat_blk_lstat("/dev/mmcblk0", &st) == 0 ? CTRL_CARD_MAY_MOUNT : CTRL_CARD_NONE;
}

}  // namespace

int control_init() {
    // Destroys and rebuilds the state block in place, so every field starts from its default on
    // each init.
    g_ctrl.~CtrlState();
    new (&g_ctrl) CtrlState{};
    auto* pCtx = static_cast<CtrlCtx*>(sys_get_module_ctx(MOD_SLOT_CONTROL));
    // With no module context pCtx stays null, and control_serve_one then returns 0 without reading
    // any queue.
    if (pCtx == nullptr) return -1;
    g_ctrl.pCtx = pCtx;
    pCtx->pQCtrl = msgq_lookup(MSGQ_CTRL);
    pCtx->pQFileClose = msgq_lookup(MSGQ_FILECLOSE);
    pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    pCtx->pQMembufIo = msgq_lookup(MSGQ_MEMBUF_IO);
    pCtx->pQMembufCtrl = msgq_lookup(MSGQ_MEMBUF_CTRL);
    // Kept open as on the board; nothing reads it.
    g_ctrl.nInputFd = ::open(plat_path("/dev/input/event0").c_str(), O_RDONLY | O_CLOEXEC);
    g_ctrl.bPowerOffRequest = 0;
    g_ctrl.nCardState = CTRL_CARD_NONE;
    pCtx->bCardFull = 0;
    // 6 is outside the 0..5 range that control_set_power_mode accepts, and control_get_power_mode
    // reports it as 2.
    g_ctrl.nPowerMode = 6;
    // Text buffers are created only where missing, so a repeated init keeps the existing ones.
    for (HBuf*& h : pCtx->apText) {
        if (h == nullptr) h = hbuf_create(CTRL_TEXT_BUF_SIZE, 0);
    }
    pCtx->nTextIndex = 0;
    pthread_mutex_init(&g_ctrl.listLock, nullptr);
    // Lets the voice prompt code ask whether a power-off has been requested.
    voice_prompt_set_power_off_check(control_check_power_off);
    return 0;
}

namespace {

// Sends the fix as a CTRL_CMD_GPS_FIX command, which control_handle_cmd turns into bGpsFix.
void send_gps_fix(int nValue) { control_send_cmd(0, CTRL_CMD_GPS_FIX, nValue); }

}  // namespace

int control_create() {
    // Hooks are registered only after init succeeds. The result is -1 or sys_thread_create's
    // result.
    if (control_init() != 0) return -1;
    // What the board's threads call on the controller: the GPS thread, the microcontroller link
    // (on the watchdog thread) and the key thread.
    gps_set_gsensor_poll_hook(control_gsensor_poll);
    gps_set_speed_hook(control_set_gps_speed);
    gps_set_time_offset_hook(control_set_time_offset);
    gps_set_fix_hook(send_gps_fix);
    uart_mcu_set_power_key_hook(control_power_key);
    uart_mcu_set_power_mode_hook(control_set_power_mode);
    uart_mcu_set_gui_mode_hook(control_is_gui_mode);
    key_detect_set_gui_mode_hook(control_is_gui_mode);
    key_detect_set_key_poll_hook(control_on_key_poll);
    return sys_thread_create(&g_thread, control_thread, CTRL_PRIORITY, g_ctrl.pCtx, "ctrl", "control_create", 7912,
                             "control_thread");
}

void control_thread_start() {
    settings_get_ctrl_option21();
    settings_get_ctrl_option23();
    g_ctrl.nListLoadState = 0;
    g_ctrl.bFormatted = 0;
    g_ctrl.nUserWord = 0;
    const std::int64_t now = ctrl_now();
    g_ctrl.nTriggerTimeA = now;
    g_ctrl.nTriggerTimeB = now;
    g_ctrl.nCardEventTime = now;
    // Every trigger, card and loop time starts at the same now, so no hold expires on the first
    // passes.
    g_ctrl.nLastLoopTime = now;
    g_ctrl.bClockInvalid = 0;
    control_rtc_read();
    long nPin = 0;
    // A pin value of 0 means AV out is on (bAvOut 1); an unreadable pin leaves bAvOut as it was.
    if (read_pin("/sys/devices/platform/davinci-hwmon/avout_pin", nPin)) g_ctrl.bAvOut = nPin == 0 ? 1 : 0;
    // A power pin that reads 0 starts the power-off at startup; an unreadable or nonzero pin
    // clears the request.
    if (!read_pin("/sys/devices/platform/davinci-hwmon/power_pin", nPin) || nPin != 0) {
        g_ctrl.bPowerOffRequest = 0;
    } else {
        std::fputs("power_pin force reset...\r\n", stdout);
        std::fflush(stdout);
        request_power_off();
    }
    g_ctrl.nStartSec = now;
    g_ctrl.nTextSec = now + 3;
    g_ctrl.nPresenceTime = now;
    g_ctrl.nRemovalTime = now;
    g_ctrl.bCardError = 0;
    control_ring_reset();
    // Accelerometer mode.
    if (std::FILE* f = std::fopen(plat_path("/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0019/input/input0/mode").c_str(), "w")) {
        char buf[32] = {};
        // Writes the three g-sensor mode settings as one line, only when the mode file opens.
        std::snprintf(buf, sizeof buf, "%d %d %d\n", settings_get_gsensor_mode1(), settings_get_gsensor_mode2(),
                      settings_get_gsensor_mode3());
        std::fwrite(buf, 1, sizeof buf, f);
        std::fclose(f);
    }
    ctrl_list_init();
}

void* control_thread(void* /*pArg*/) {
    control_thread_start();
    sys_wait_running();
    voice_prompt_push(2);
    // In GUI mode the startup prompts, auto-record arming and ready event are all skipped. Prompt
    // 18 plays only when the clock was marked invalid.
    if (!g_ctrl.bGuiMode) {
        if (g_ctrl.bClockInvalid) voice_prompt_push(18);
        if (settings_get_auto_record() != 1) {
            voice_prompt_push(11);
        } else if ((g_ctrl.nTriggers & 4) == 0) {
            voice_prompt_push(10);
        }
        // Same arming as control_arm_auto_record, which also sends the ready event.
        if (settings_get_auto_record() == 1 && (g_ctrl.nTriggers & 4) == 0) {
            ctrl_gui_set_rec_indicator(1);
            g_ctrl.nTriggers |= 4;
        }
        ctrl_send_gui_event(GUI_EVT_CTRL_READY);
    }
    for (;;) {
        g_ctrl.nLoopPasses++;
        // Each pass serves at most one queued command, so a burst of commands is spread over
        // several passes.
        control_serve_one();
        control_periodic();
        if (g_ctrl.nStartPasses < 10) {
            g_ctrl.nStartPasses++;
            // On the fifth pass, about a second in, prompt 16 plays if the card is still not
            // mounted with its list ready. Counting stops at 10.
            if (g_ctrl.nStartPasses == 5 && !(g_ctrl.bMounted && g_ctrl.bListReady) && !g_ctrl.bGuiMode)
                voice_prompt_push(16);
        }
        g_ctrl.nCardState = detect_card_state();
        g_ctrl.nLastLoopTime = ctrl_now();
        sleep_ms(200);
        ctrl_heartbeat_if_tick();
    }
    return nullptr;
}

void control_drain_closes() {
    // Returns only once nPendingCloses reaches zero. Each round stops recording, sleeps a second
    // and serves one command, which may be the FILE_CLOSED that lowers the count.
    while (g_ctrl.nPendingCloses != 0) {
        control_stop_recording();
        ::sleep(1);
        control_serve_one();
        ctrl_heartbeat_if_tick();
    }
}

void control_prompt_card_error() {
    // The card-error prompt plays once until control_reset_card_error_prompt clears the flag.
    if (g_ctrl.bCardErrorPrompted) return;
    g_ctrl.bCardErrorPrompted = 1;
    voice_prompt_push(14);
}

void control_reset_card_error_prompt() { g_ctrl.bCardErrorPrompted = 0; }

int control_serve_one() {
    CtrlCtx* pCtx = g_ctrl.pCtx;
    // Returns 1 only when a message was taken and handled. A missing context or queue, an empty
    // queue or a failed get gives 0.
    if (pCtx == nullptr || pCtx->pQCtrl == nullptr || msgq_count(pCtx->pQCtrl) == 0) return 0;
    void* p = nullptr;
    if (msgq_get(pCtx->pQCtrl, &p) != 0 || p == nullptr) return 0;
    auto* m = static_cast<MsgqMsg*>(p);
    control_handle_cmd(pCtx->pQFileClose, m);
    // The message is freed here after handling, so handlers must not keep the pointer.
    oballoc_free(m);
    return 1;
}

void control_handle_cmd(void* pFileCloseQueue, MsgqMsg* pMsg) {
    if (pMsg == nullptr) return;
    switch (pMsg->nCode) {
    case CTRL_CMD_CLOSE_FILE: {
        // Locking and at once unlocking waits for any current holder of the list lock to finish
        // before the close is queued.
        ctrl_list_lock();
        ctrl_list_unlock();
        // A queue message carries the recording's handle; the worker gets the recording itself.
        MuxerRecording* pRec = muxer_recording_from_handle(pMsg->nValue);
        if (pRec != nullptr && pFileCloseQueue != nullptr) msgq_put(static_cast<MsgQ*>(pFileCloseQueue), pRec);
        break;
    }
    case CTRL_CMD_RECORD_STARTED:
        ctrl_list_lock();
        g_ctrl.nRecordStart = ctrl_now();
        ctrl_list_unlock();
        break;
    case CTRL_CMD_MUXER_CONFIGURED:
        g_ctrl.bReconfigure = 0;
        break;
    case CTRL_CMD_PLAY_DONE:
        g_ctrl.bPlaying = 0;
        // When play-next is on but no next entry is found, the record trigger is resumed.
        if (g_ctrl.bPlayNext && control_play_next() == 0) {
            g_ctrl.bPlaying = 0;
            settings_resume_record_trigger();
        }
        break;
    case CTRL_CMD_WRITE_ERROR:
        std::fputs("CTRL_CMD_WRITE_ERROR\n\r", stdout);
        std::fflush(stdout);
        g_ctrl.bListReady = 0;
        // bWriteError is not cleared anywhere here, so prompt 17 plays at most once.
        if (!g_ctrl.bWriteError) {
            g_ctrl.bWriteError = 1;
            if (!g_ctrl.bGuiMode) voice_prompt_push(17);
        }
        break;
    case CTRL_CMD_FILE_CLOSED: {
        // nValue indexes the file-close names; an unknown one yields null and is ignored.
        const char* szPath = fileclose_get_name(pMsg->nValue);
        if (szPath != nullptr) file_closed(szPath);
        break;
    }
    case CTRL_CMD_GPS_FIX:
        g_ctrl.bGpsFix = pMsg->nValue != 0 ? 1 : 0;
        break;
    case CTRL_CMD_FORMAT_CARD:
        format_card();
        break;
    default:
        break;
    }
}

void control_periodic() {
    // Memory and card polling stop after a card error, but power-off and reconfiguration still
    // run.
    if (!g_ctrl.bCardError) {
        control_mem_monitor();
        control_card_poll();
    }
    // power_off_sequence does not return.
    if (g_ctrl.bPowerOffRequest) power_off_sequence();
    if (g_ctrl.bReconfigure) {
        // bReconfigure is cleared only by CTRL_CMD_MUXER_CONFIGURED, so trigger bookkeeping is
        // skipped on every pass until the muxer answers.
        if (settings_commit_staged() == 1) {
            control_stop_recording();
            sleep_ms(100);
            muxer_send_command(0, MUXER_CMD_CONFIGURE, 0);
            settings_get_ctrl_option21();
            if (ctrl_gui_is_live_page() == 1) ctrl_gui_show_live_page();
        }
        return;
    }
    trigger_bookkeeping();
}

void control_power_key() {
    request_power_off();
    std::fputs("DVR_KEY_POWER\r\n", stdout);
    std::fflush(stdout);
}

void control_set_power_mode(int nMode) {
    const int nPrev = g_ctrl.nPowerMode;
    // Values above 5 and unchanged modes are ignored.
    if (nMode > 5 || nMode == nPrev) return;
    // Leaving mode 5 starts the countdown when the power-off delay setting is 1, and powers off at
    // once otherwise. Any other change cancels the countdown, and mode 0 powers off.
    if (nPrev == 5) {
        g_ctrl.nPowerMode = nMode;
        if (settings_get_power_off_delay() == 1) {
            g_ctrl.nPowerOffCountdown = 1;
            return;
        }
        request_power_off();
        return;
    }
    g_ctrl.nPowerMode = nMode;
    g_ctrl.nPowerOffCountdown = 0;
    if (nMode == 0) request_power_off();
}

void control_poll_power_off_countdown() {
    if (g_ctrl.nPowerOffCountdown == 0) return;
    // Counting from 1, the tenth poll takes the count to 11 and requests power-off.
    if (++g_ctrl.nPowerOffCountdown > 10) request_power_off();
}
void control_arm_power_off_countdown() { g_ctrl.nPowerOffCountdown = 1; }
void control_cancel_power_off_countdown() { g_ctrl.nPowerOffCountdown = 0; }

int control_is_gui_mode() { return g_ctrl.bGuiMode; }

int control_check_power_off() {
    if (!g_ctrl.bPowerOffRequest) return 0;
    // The GUI event is sent again on every check while the request stands.
    ctrl_send_gui_event(GUI_EVT_POWER_OFF);
    return 1;
}

// Only the low four bits are used, and the new mask is returned; for example, 0x13 sets bits 0x3.
int control_set_trigger(int nBits) { return g_ctrl.nTriggers |= (nBits & 0xF); }
void control_clear_trigger(int nBits) {
    g_ctrl.nTriggers &= ~(nBits & 0xF);
    // Clearing bit 1 sets the record indicator from whether bit 4 is still set.
    if (nBits & 1) ctrl_gui_set_rec_indicator((g_ctrl.nTriggers & 4) ? 1 : 0);
}
int control_is_auto_trigger() { return g_ctrl.nTriggers & 4; }
int control_is_event_trigger() { return (g_ctrl.nTriggers & 3) != 0 ? 1 : 0; }
int control_update_record_trigger() {
    const int n = settings_get_record_trigger();
    if (n != 0) {
        // Bit 8 follows the record-trigger setting.
        g_ctrl.nTriggers |= 8;
    } else {
        g_ctrl.nTriggers &= ~8;
    }
    return n;
}
void control_arm_auto_record() {
    if (settings_get_auto_record() == 1 && (g_ctrl.nTriggers & 4) == 0) {
        ctrl_gui_set_rec_indicator(1);
        g_ctrl.nTriggers |= 4;
    }
    ctrl_send_gui_event(GUI_EVT_CTRL_READY);
}
int control_get_triggers() { return g_ctrl.nTriggers; }
int control_request_reconfigure() {
    const int n = settings_staged_differs();
    // The flag is set only when settings_staged_differs returns 1, and that value is returned.
    if (n == 1) g_ctrl.bReconfigure = 1;
    return n;
}
int control_is_playing() { return g_ctrl.bPlaying; }
void control_clear_playing() { g_ctrl.bPlaying = 0; }
int control_get_play_mode() { return 0; }
// Only reports whether an entry follows nListSelect. The found name goes into a local buffer and
// nothing is played here.
int control_play_next() {
    if (!g_ctrl.bPlayNext) return 0;
    char name[CTRL_NAME_SIZE] = {};
    return control_list_find_next(g_ctrl.nListSelect, name) != 0 ? 1 : 0;
}
int control_play_prev() {
    // Unlike control_play_next, this also requires that playback is running.
    if (!g_ctrl.bPlaying || !g_ctrl.bPlayNext) return 0;
    char name[CTRL_NAME_SIZE] = {};
    return control_list_find_prev(g_ctrl.nListSelect, name) != 0 ? 1 : 0;
}
void control_set_play_list(int /*nList*/) {}
int control_on_key_poll(int x) { return x; }
int control_card_usable() { return g_ctrl.bMounted && g_ctrl.bListReady ? 1 : 0; }
int control_has_gps_fix() { return g_ctrl.bGpsFix; }
int control_get_avout() { return g_ctrl.bAvOut; }
// The out-of-range startup value 6 is reported as 2.
int control_get_power_mode() { return g_ctrl.nPowerMode < 6 ? g_ctrl.nPowerMode.load() : 2; }
void control_set_gui_mode() { g_ctrl.bGuiMode = 1; }
int control_get_pending_closes() { return g_ctrl.nPendingCloses; }
int control_get_user_word() { return g_ctrl.nUserWord; }
void control_set_user_word(int v) { g_ctrl.nUserWord = v; }
void control_toggle_audio_mute() {
    // Stages the opposite of the current mute setting and commits it.
    settings_set_staged_audio_mute(settings_get_audio_mute() == 0 ? 1 : 0);
    settings_commit_staged();
}
void control_set_ctrl_option22(int v) {
    // Values above 4 are rejected without saving.
    if (v > 4) return;
    settings_set_staged_ctrl_option(v, 22);
    settings_save();
    settings_get_ctrl_option23();
}
void control_set_ctrl_option23(int v) {
    if (v > 4) return;
    settings_set_staged_ctrl_option(v, 23);
    settings_save();
    settings_get_ctrl_option23();
}
void control_wdt_force_reset() {
    std::fputs("WDT force reset...\r\n", stdout);
    std::fflush(stdout);
    request_power_off();
}
char* control_get_png_path(char* szDst, const char* szFile) {
    const int n = settings_get_language();
    // Language 0 selects cht, 3 selects chs and any other selects eng. A null file yields the
    // directory alone, and szDst must hold the directory plus the name.
    const char* szDir = n == 0 ? "/usr/local/bin/data/pngs/cht/" : n == 3 ? "/usr/local/bin/data/pngs/chs/"
                                                                           : "/usr/local/bin/data/pngs/eng/";
    std::strcpy(szDst, szDir);
    std::strcat(szDst, szFile != nullptr ? szFile : "");
    return szDst;
}

void control_set_close_callback(void (*pFn)()) { g_ctrl.pCloseCb = pFn; }
void control_fire_close_callback() {
    // exchange clears the slot before the call, so each armed callback runs at most once, even
    // with two callers.
    if (auto* fn = g_ctrl.pCloseCb.exchange(nullptr)) fn();
}
int control_has_close_callback() { return g_ctrl.pCloseCb.load() != nullptr ? 1 : 0; }
// Shows the file list after the next time pending closes reach zero.
void control_arm_file_list_refresh() { g_ctrl.pCloseCb = control_show_file_list_cb; }
void control_show_file_list_cb() {
    ctrl_gui_show_file_list(0);
}
void control_arm_delayed_callback(void (*pFn)()) {
    g_ctrl.pDelayedCb = pFn;
    // Count 1 arms the callback; see control_poll_delayed_callback.
    g_ctrl.nDelayedCount = 1;
}
int control_has_delayed_callback() { return g_ctrl.pDelayedCb.load() != nullptr ? 1 : 0; }
void control_poll_delayed_callback() {
    if (g_ctrl.nDelayedCount == 0) return;
    // From 1, the count reaches 4 on the third poll, and the callback fires then. A pending
    // power-off skips the call, but the slot is still cleared and a heartbeat sent.
    if (++g_ctrl.nDelayedCount <= 3) return;
    g_ctrl.nDelayedCount = 0;
    if (auto* fn = g_ctrl.pDelayedCb.load()) {
        if (!g_ctrl.bPowerOffRequest) fn();
        control_heartbeat_now();
        g_ctrl.pDelayedCb = nullptr;
    }
}
void control_set_tick_callback(void (*pFn)()) { g_ctrl.pTickCb = pFn; }
void control_clear_tick_callback() { g_ctrl.pTickCb = nullptr; }
void control_fire_tick_callback() {
    if (auto* fn = g_ctrl.pTickCb.load()) {
        // A heartbeat goes out before each tick callback.
        control_heartbeat();
        fn();
    }
}

CtrlStatus control_get_status() {
    // Each field is read on its own, so the snapshot is not consistent across fields. bCardFull is
    // 0 when there is no context.
    CtrlStatus s{};
    s.bMounted = g_ctrl.bMounted;
    s.bListReady = g_ctrl.bListReady;
    s.nCardState = g_ctrl.nCardState;
    s.nMainCount = g_ctrl.nMainCount;
    s.nLockedCount = g_ctrl.nLockedCount;
    s.nFreeMiB = g_ctrl.nFreeMiB;
    s.bCardLow = g_ctrl.bCardLow;
    s.bCardFull = g_ctrl.pCtx != nullptr ? g_ctrl.pCtx->bCardFull.load() : 0;
    s.bLowWarned = g_ctrl.bLowWarned;
    s.bFormatted = g_ctrl.bFormatted;
    s.bClockInvalid = g_ctrl.bClockInvalid;
    s.nPowerMode = g_ctrl.nPowerMode;
    s.bPowerOffRequest = g_ctrl.bPowerOffRequest;
    s.nPowerOffCountdown = g_ctrl.nPowerOffCountdown;
    s.nRingCount = g_ctrl.nRingCount;
    s.nLockQueue = g_ctrl.nLockCount;
    s.bLockNext = g_ctrl.bLockNext;
    return s;
}

// These three setters write the shared state directly, with no lock or other side effect.
void control_set_card_state(int nState) { g_ctrl.nCardState = nState; }
void control_set_pending_closes(int n) { g_ctrl.nPendingCloses = n; }
void control_set_list_ready(int b) { g_ctrl.bListReady = b; }
