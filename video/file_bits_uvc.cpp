// USB camera feed (see file_bits_uvc.h).
#include "file_bits_uvc_internal.h"

#include "board.h"
#include "camera.h"
#include "cmem.h"
#include "file_bits_in.h"
#include "gpio.h"
#include "link.h"
#include "membuf.h"
#include "msgq.h"
#include "process.h"
#include "oballoc.h"
#include "osa.h"
#include "osa_dma.h"
#include "settings.h"
#include "sys_boot.h"
#include "sys.h"
#include "wdt_msg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kV4lClassDir = "/sys/class/video4linux";
constexpr const char* kUsbIdVendor = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/idVendor";
constexpr const char* kUsbIdProduct = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/idProduct";
constexpr int kV4lMajor = 81;
// nOpenState is either 0 or this value. file_bits_is_camera_open and the thread's search loop test
// for it, and file_bits_close_camera sets it back to 0 under the USB lock.
constexpr int kOpenStateOpen = 2;
constexpr std::uint32_t kRequestedBuffers = 4;
// The floor on each user-pointer buffer: alloc_user_buffers gives every buffer the larger of the
// image size and this.
constexpr std::size_t kUserPtrMinSize = 0x3f5000;
// The number of tries per ioctl in file_bits_ioctl while it keeps failing with EINTR, EAGAIN or
// ETIMEDOUT, with no pause between tries.
constexpr int kIoctlAttempts = 8;
constexpr long kCmdWaitUs = 3000;

// Capture size by output resolution code 2..7.
struct CaptureSize {
    std::uint32_t nWidth;
    std::uint32_t nHeight;
};
// Indexed by resolution code minus 2, so code 3 asks for 1280x720; boot_resolution_code keeps the
// code within 2..7.
constexpr std::array<CaptureSize, 6> kCaptureSizes = {{
    {1920, 1080}, {1280, 720}, {1280, 960}, {1024, 768}, {800, 600}, {640, 480},
}};

// The extension units of the two supported camera models.
constexpr std::array<std::uint8_t, 16> kXuGuidKt410 = {0x29, 0xa7, 0x87, 0x6c, 0x3b, 0x1e, 0x4f, 0x42,
                                                       0x9a, 0x31, 0x0b, 0x5d, 0xe1, 0x70, 0x41, 0x0a};
constexpr std::array<std::uint8_t, 16> kXuGuidKt415 = {0x8e, 0x52, 0x14, 0xc9, 0x07, 0x6d, 0x4a, 0xb3,
                                                       0xa2, 0x19, 0x5c, 0x3f, 0x90, 0x6e, 0x41, 0x5f};

// Builds the mapping of one 32-bit extension-unit control at offset 0 under FILE_BITS_XU_CTRL_ID,
// so the control calls below reach it by that id.
uvc_xu_control_mapping make_xu_mapping(const char* szName, const std::array<std::uint8_t, 16>& guid,
                                       std::uint8_t nSelector) {
    uvc_xu_control_mapping m{};
    m.id = FILE_BITS_XU_CTRL_ID;
    std::snprintf(reinterpret_cast<char*>(m.name), sizeof m.name, "%s", szName);
    std::memcpy(m.entity, guid.data(), guid.size());
    m.selector = nSelector;
    m.size = 32;
    m.offset = 0;
    m.v4l2_type = 5;
    m.data_type = UVC_CTRL_DATA_TYPE_UNSIGNED;
    m.menu_info = nullptr;
    m.menu_count = 0;
    return m;
}

struct UvcBuffer {
    std::uint8_t* pVirt = nullptr;
    std::uint32_t nPhys = 0;
    std::size_t nLength = 0;
};

// State of the single camera feed, driven by the thread. The atomics are the fields that status
// and command functions read or write from other threads.
struct UvcState {
    int nMinor = 0;
    std::string szNode;
    std::atomic<int> fd{-1};
    std::atomic<int> nOpenState{0};
    bool bUserPtr = false;
    std::vector<UvcBuffer> buffers;
    void* pCmemBlock = nullptr;
    CMEM_AllocParams cmemPrm{};
    std::uint32_t nWidth = 0;
    std::uint32_t nHeight = 0;
    std::uint32_t nFrameLimit = 0;
    std::atomic<int> nUvcError{0};
    std::atomic<int> nFrames{0};           // forwarded in the current statistics interval
    std::atomic<int> nFramesSinceSetup{0};
    std::atomic<int> nValidBytes{0};
    std::atomic<int> nBadFrames{0};
    std::atomic<int> nRejected{0};
    int nDqFailures = 0;
    std::atomic<int> nReopens{0};
    std::atomic<int> bDropVideo{0};
    int nLastAudioCount = 0;
    int nLastFrameCount = 0;
    int nNoVideoSecs = 0;
    OSA_DmaChHndl* pDma = nullptr;
    // One flag per command code. file_bits_send_command clears it, file_bits_handle_command sets
    // it once the code is handled, and file_bits_wait_ack polls and then clears it.
    std::array<std::atomic<int>, FILE_BITS_CMD_COUNT> abAck{};
    std::atomic<int> nFeedState{0};
    std::atomic<int> nMode{0};
    std::array<std::atomic<int>, 3> anPlaybackCounts{};
    std::uint32_t nStillCount = 0;
    FileBitsBufList outList{};
    MsgQ* qCmd = nullptr;
    MsgQ* qDemuxVideo = nullptr;
    MsgQ* qDemuxReturn = nullptr;
    MsgQ* qWdt = nullptr;
    OSA_ThrHndl thread{};
    std::atomic<bool> bStop{false};
    int nLoops = 0;
    std::int64_t nLastTick = 0;
};

UvcState g_uvc;

// The module's stop request (shared with the bits-in thread) or this thread's own.
bool stop_requested() { return g_uvc.bStop || file_bits_stop_requested() != 0; }

// True when the watchdog tick moved from nLastTick. The search loop does its search, heartbeat and
// command work only then.
bool tick_changed() { return wdt_tick_changed(g_uvc.nLastTick); }

// The microphone's read count, from the audio capture module once it exists.
std::atomic<int (*)()> g_pAudioReads{nullptr};

// Gives 0 until the audio module registers its reader through file_bits_set_audio_read_source, so
// the no-video watch sees no microphone reads before that.
int audio_reads() {
    int (*pGet)() = g_pAudioReads.load();
    return pGet != nullptr ? pGet() : 0;
}

void send_heartbeat() {
    wdt_heartbeat_send(g_uvc.qWdt, WDT_ID_USB_VIDEO, g_uvc.nLoops);
}

// Sleeps while a board reset is awaited (set-up failures); the missing heartbeat makes the
// watchdog restart the board.
void park() {
    while (!stop_requested()) ::sleep(1);
}

// Reads the whole file through the platform layer and keeps its first nMax bytes. It is false only
// when the read fails, so an empty file gives true with an empty string.
bool read_first_bytes(const char* szBoardPath, std::size_t nMax, std::string& out) {
    std::string s;
    if (!plat_read_file(szBoardPath, s)) return false;
    out = s.substr(0, nMax);
    return true;
}

// Waits up to nUs for a command or a playback frame; 1 when a command is waiting.
int wait_command(long nUs, bool bWithDemux) {
    if (g_uvc.qCmd == nullptr) {
        sys_sleep_us(nUs);
        return 0;
    }
    fd_set rd;
    FD_ZERO(&rd);
    const int fdCmd = msgq_get_fd(g_uvc.qCmd);
    int fdMax = fdCmd;
    FD_SET(fdCmd, &rd);
    if (bWithDemux && g_uvc.qDemuxVideo != nullptr) {
        const int fdDemux = msgq_get_fd(g_uvc.qDemuxVideo);
        FD_SET(fdDemux, &rd);
        fdMax = std::max(fdMax, fdDemux);
    }
    timeval tv{0, nUs};
    // A timeout, a select error or only a playback frame waiting all give 0; the demux queue is
    // watched only to end the wait early.
    if (::select(fdMax + 1, &rd, nullptr, nullptr, &tv) <= 0) return 0;
    return FD_ISSET(fdCmd, &rd) ? 1 : 0;
}

// Takes at most one command per call; file_bits_handle_command frees the message.
void take_command() {
    void* p = nullptr;
    if (msgq_count(g_uvc.qCmd) > 0 && msgq_get(g_uvc.qCmd, &p) == 0 && p != nullptr)
        file_bits_handle_command(static_cast<MsgqMsg*>(p));
}

// The reverse of file_bits_buf_from_kit for the fields a sender fills. Buffer addresses, sizes and
// frame dimensions stay as the kit gave them.
void copy_to_kit(const FileBitsBuf& b, Bitstream_Buf& k) {
    k.nChannelNum = b.nChannel;
    k.nFillLength = b.nFillLen;
    k.nCodingType = b.nCodingType;
    k.nFieldId = b.nFieldId;
    k.nStartOffset = b.nStartOffset;
    k.nFlags = b.nKitFlags;
    k.nTemporalId = b.nTemporalId;
    k.nCaptureTimeStamp = b.nCaptureTs;
    k.nUpperTimeStamp = b.nTimeHigh;
    k.nLowerTimeStamp = b.nTimeLow;
    k.nEncodeTimeStamp = b.nEncodeTs;
    k.bIsKeyFrame = b.bNotKeyFrame ? 0 : 1;
    k.nMvDataSize = b.nZero3;
}

// Waits for one empty bits-out buffer of at least the frame-size limit; false when the thread
// is asked to stop meanwhile.
bool fetch_out_buffer() {
    // Polls every 3 ms for one empty bits-out buffer of at least nFrameLimit bytes. A -1 from the
    // link is polled again just like an empty answer.
    while (file_bits_get_empty_out_buf(&g_uvc.outList) <= 0) {
        if (stop_requested()) return false;
        sys_sleep_us(3000);
    }
    return true;
}

// Stamps the fetched bits-out buffer with a millisecond time and hands it to the decoder.
int put_out_buffer(std::uint64_t nMs) {
    // Only the first entry is sent. The time is split into 32-bit halves, so 0x100000005 gives
    // high 1 and low 5.
    FileBitsBuf& b = g_uvc.outList.aBufs[0];
    b.nTimeHigh = static_cast<std::uint32_t>(nMs >> 32);
    b.nTimeLow = static_cast<std::uint32_t>(nMs & 0xFFFFFFFFu);
    g_uvc.outList.nCount = 1;
    return file_bits_put_full_out_list(&g_uvc.outList);
}

// The video side's part of the USB hand-off: absent until the main loop has cycled the port.
void usb_hand_off() {
    // Reports the video side absent, blocks in sys_usb_wait, then after one second reports it
    // present again. Every end of streaming, and every recovery forced while no camera is open,
    // passes through here.
    sys_usb_set_present(0, USB_SIDE_VIDEO);
    sys_usb_wait(USB_SIDE_VIDEO);
    ::sleep(1);
    sys_usb_set_present(1, USB_SIDE_VIDEO);
}

// True when the open camera's handle answers as a disconnected device does.
bool camera_vanished() {
    v4l2_capability cap{};
    return plat_camera_ioctl(g_uvc.fd.load(), VIDIOC_QUERYCAP, &cap) == -1 && errno == ENODEV;
}

// In user-pointer mode the single contiguous block is freed. In mmap mode each mapped buffer is
// unmapped, and a failed unmap is only printed. The table is emptied either way, so a second call
// does nothing.
void release_buffers() {
    auto& s = g_uvc;
    const int fd = s.fd.load();
    if (s.bUserPtr) {
        if (s.pCmemBlock != nullptr) CMEM_free(s.pCmemBlock, &s.cmemPrm);
        s.pCmemBlock = nullptr;
    } else {
        for (std::size_t i = 0; i < s.buffers.size(); ++i)
            if (s.buffers[i].pVirt != nullptr && plat_camera_munmap(fd, s.buffers[i].pVirt, s.buffers[i].nLength) != 0)
                std::printf("munmap err[%d]\r\n", static_cast<int>(i));
    }
    s.buffers.clear();
}

} // namespace

// ---- Controls ----------------------------------------------------------------------------------

int file_bits_ioctl(int fd, unsigned long nRequest, void* pArg) {
    int rc = -1;
    for (int i = 0; i < kIoctlAttempts; ++i) {
        rc = plat_camera_ioctl(fd, nRequest, pArg);
        if (rc != -1 || (errno != EINTR && errno != EAGAIN && errno != ETIMEDOUT)) break;
    }
    return rc;
}

// Since the test is fd < 1, descriptor 0 also counts as no camera.
int file_bits_set_ctrl(std::uint32_t nId, std::int32_t nValue) {
    const int fd = g_uvc.fd.load();
    if (fd < 1) return FILE_BITS_CTRL_NO_CAMERA;
    v4l2_control c{nId, nValue};
    return file_bits_ioctl(fd, VIDIOC_S_CTRL, &c);
}

int file_bits_get_ctrl(std::uint32_t nId, std::int32_t* pValue) {
    const int fd = g_uvc.fd.load();
    if (fd < 1 || pValue == nullptr) return FILE_BITS_CTRL_NO_CAMERA;
    v4l2_control c{nId, 0};
    if (file_bits_ioctl(fd, VIDIOC_G_CTRL, &c) != 0) return FILE_BITS_CTRL_NO_CAMERA;
    *pValue = c.value;
    return 0;
}

int file_bits_set_xu_ctrl(int /*nIgnored*/, std::int32_t nValue) {
    return file_bits_set_ctrl(FILE_BITS_XU_CTRL_ID, nValue);
}

// The write's result is not checked; the function returns the read's result and writes *pOut in
// either case.
int file_bits_set_get_xu_ctrl(std::int32_t nValue, std::int32_t* pOut) {
    const int fd = g_uvc.fd.load();
    if (fd < 1 || pOut == nullptr) return FILE_BITS_CTRL_NO_CAMERA;
    v4l2_control c{FILE_BITS_XU_CTRL_ID, nValue};
    file_bits_ioctl(fd, VIDIOC_S_CTRL, &c);
    // A failed read leaves the value of the exchange in place.
    const int rc = file_bits_ioctl(fd, VIDIOC_G_CTRL, &c);
    *pOut = c.value;
    return rc;
}

// ---- Status --------------------------------------------------------------------------------

void file_bits_set_audio_read_source(int (*pGet)()) { g_pAudioReads = pGet; }

void file_bits_drop_video() { g_uvc.bDropVideo = 1; }

// Reads the open state under the USB lock, the same lock file_bits_close_camera holds while it
// clears the state together with fd.
int file_bits_is_camera_open() {
    sys_usb_lock();
    const int bOpen = g_uvc.nOpenState.load() == kOpenStateOpen ? 1 : 0;
    sys_usb_unlock();
    return bOpen;
}

int file_bits_get_error() { return g_uvc.nUvcError.load(); }
int file_bits_get_bad_frame_count() { return g_uvc.nBadFrames.load(); }
int file_bits_get_frame_count() { return g_uvc.nFrames.load(); }
int file_bits_get_reopen_count() { return g_uvc.nReopens.load(); }
std::uint32_t file_bits_get_frame_limit() { return g_uvc.nFrameLimit; }
std::uint32_t file_bits_get_capture_width() { return g_uvc.nWidth; }
std::uint32_t file_bits_get_capture_height() { return g_uvc.nHeight; }
int file_bits_get_setup_frame_count() { return g_uvc.nFramesSinceSetup.load(); }
int file_bits_get_valid_bytes() { return g_uvc.nValidBytes.load(); }

// Prints, then clears, the interval counters (frames and valid bytes) and the bits-in empty-fetch
// count; nFramesSinceSetup is left alone.
void file_bits_print_stats() {
    std::printf("VD Frames[%d]\r\n", g_uvc.nFrames.load());
    g_uvc.nFrames = 0;
    g_uvc.nValidBytes = 0;
    file_bits_clear_empty_fetches();
}

void file_bits_reset_frame_count() {
    g_uvc.nFrames = 0;
    g_uvc.nFramesSinceSetup = 0;
}

// ---- Commands ------------------------------------------------------------------------------

int file_bits_send_command(int nCmd, int nArg) {
    auto* pMsg = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    if (pMsg == nullptr) return -1;
    pMsg->nCode = nCmd;
    pMsg->nValue = nArg;
    if (nCmd >= 0 && nCmd < FILE_BITS_CMD_COUNT) g_uvc.abAck[static_cast<std::size_t>(nCmd)] = 0;
    MsgQ* q = g_uvc.qCmd != nullptr ? g_uvc.qCmd : msgq_lookup(MSGQ_BITS_CMD);
    if (q == nullptr || msgq_put(q, pMsg) != 0) {
        oballoc_free(pMsg);
        return -1;
    }
    return 0;
}

// Polls every 2 ms with no time limit and clears the flag once it sees it. An out-of-range code
// returns at once, and only codes the handler accepts ever set the flag.
void file_bits_wait_ack(int nCmd) {
    if (nCmd < 0 || nCmd >= FILE_BITS_CMD_COUNT) return;
    auto& ack = g_uvc.abAck[static_cast<std::size_t>(nCmd)];
    while (ack.load() == 0) sys_sleep_us(2000);
    ack = 0;
}

// The message is freed before the switch, so only its two values are used. Code 0 moves the feed
// state from 0 to 1 and code 1 moves it from 1 to 0. Codes 2 and 3 set state 2 and store the code
// as the mode. Code 4 sets state 1, code 5 clears frame and playback counts, 6 decodes a still of
// nValue bytes, 7 and 8 switch mosaic mode, and 9 only acknowledges.
void file_bits_handle_command(MsgqMsg* pMsg) {
    if (pMsg == nullptr) return;
    const int nCode = pMsg->nCode;
    const int nValue = pMsg->nValue;
    oballoc_free(pMsg);
    auto& s = g_uvc;
    switch (nCode) {
    case 0:
        if (s.nFeedState == 0) s.nFeedState = 1;
        break;
    case 1:
        if (s.nFeedState == 1) s.nFeedState = 0;
        break;
    case 2:
    case 3:
        s.nFeedState = 2;
        s.nMode = nCode;
        break;
    case 4:
        if (s.qDemuxVideo != nullptr && s.qDemuxReturn != nullptr) {
            // Hands back as many playback frames as were queued when the loop began, stopping at
            // the first failed get.
            for (int n = msgq_count(s.qDemuxVideo); n > 0; --n) {
                void* p = nullptr;
                if (msgq_get(s.qDemuxVideo, &p) != 0) break;
                msgq_put(s.qDemuxReturn, p);
            }
        }
        s.nFrames = 0;
        s.nFramesSinceSetup = 0;
        s.nFeedState = 1;
        break;
    case 5:
        s.nFrames = 0;
        s.nFramesSinceSetup = 0;
        for (auto& n : s.anPlaybackCounts) n = 0;
        break;
    case 6: file_bits_decode_picture(static_cast<std::uint32_t>(nValue)); break;
    case 7: sys_set_mosaic_mode(1); break;
    case 8: sys_set_mosaic_mode(0); break;
    case 9: break;
    default: return;  // unknown codes get no acknowledgement
    }
    s.abAck[static_cast<std::size_t>(nCode)] = 1;
}

int file_bits_get_feed_state() { return g_uvc.nFeedState.load(); }

// ---- Bits-out link -------------------------------------------------------------------------

int file_bits_get_empty_out_list(const IpcBitsOutBufReq* pReq, FileBitsBufList* pList) {
    if (pReq == nullptr || pList == nullptr) return -1;
    IpcBitsOutBufReq req = *pReq;
    req.nNumBufs = std::min(req.nNumBufs, BITSTREAM_MAX_BUFS);
    Bitstream_BufList kit{};
    pList->nCount = 0;
    if (IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &kit, &req) != 0) return -1;
    const std::uint32_t n = std::min<std::uint32_t>(kit.nNumBufs, FILE_BITS_LIST_MAX);
    for (std::uint32_t i = 0; i < n; ++i) file_bits_buf_from_kit(*kit.apBufs[i], pList->aBufs[i]);
    pList->nCount = n;
    return static_cast<int>(n);
}

// Asks for one buffer of at least nFrameLimit bytes, so any frame that passes the size check fits.
int file_bits_get_empty_out_buf(FileBitsBufList* pList) {
    IpcBitsOutBufReq req{};
    req.nNumBufs = 1;
    req.nMinBufSize = g_uvc.nFrameLimit;
    return file_bits_get_empty_out_list(&req, pList);
}

// Each entry's fields are written back into the kit buffer it came from before the list goes to
// the link. An empty list sends nothing and returns 0.
int file_bits_put_full_out_list(FileBitsBufList* pList) {
    if (pList == nullptr || pList->nCount == 0) return 0;
    Bitstream_BufList kit{};
    const std::uint32_t n = std::min<std::uint32_t>(pList->nCount, FILE_BITS_LIST_MAX);
    for (std::uint32_t i = 0; i < n; ++i) {
        auto* k = static_cast<Bitstream_Buf*>(pList->aBufs[i].pKitBuf);
        copy_to_kit(pList->aBufs[i], *k);
        kit.apBufs[i] = k;
    }
    kit.nNumBufs = n;
    return IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &kit);
}

// The time is read before waiting for a buffer, so the stamp is the moment the frame was dequeued,
// not when a buffer freed up. With user pointers and a DMA channel the frame is copied physical to
// physical. Otherwise, or when that copy fails, it is copied with memcpy from the mapped address.
// A time of 12 s and 345,678 µs stamps 12,345 ms.
int file_bits_send_to_decoder(const std::uint8_t* pData, std::uint32_t nPhys, std::uint32_t nLen) {
    auto& s = g_uvc;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    if (!fetch_out_buffer()) return -1;
    FileBitsBuf& b = s.outList.aBufs[0];
    b.nChannel = 0;
    b.nFillLen = nLen;
    bool bCopied = false;
    if (s.bUserPtr && s.pDma != nullptr) {
        OSA_DmaCopy1D copy{};
        copy.nSrcPhysAddr = nPhys;
        copy.nDstPhysAddr = b.nPhys;
        copy.nSize = nLen;
        bCopied = OSA_dmaCopy1D(s.pDma, &copy, 1) == 0;
    }
    if (!bCopied) std::memcpy(b.pVirt, pData, nLen);
    // Every camera frame goes out flagged as a key frame.
    b.bNotKeyFrame = 0;
    const std::uint64_t nMs = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_usec) / 1000u;
    return put_out_buffer(nMs);
}

// Sends the still-picture buffer on channel 2, cut to one bits-out buffer. Stamps are 33 ms apart
// by still count, so the first three stills get 0, 33 and 66 ms. The put's result is ignored.
void file_bits_decode_picture(std::uint32_t nLen) {
    auto& s = g_uvc;
    const auto* pPicture = static_cast<const std::uint8_t*>(membuf_get_picture_buffer());
    if (pPicture == nullptr) return;  // no still-picture buffer in this build
    if (!fetch_out_buffer()) return;
    FileBitsBuf& b = s.outList.aBufs[0];
    nLen = std::min(nLen, b.nBufSize);  // never past the buffer
    b.nChannel = 2;
    b.nFillLen = nLen;
    std::memcpy(b.pVirt, pPicture, nLen);
    const std::uint64_t nMs = static_cast<std::uint64_t>(s.nStillCount) * 33u;
    ++s.nStillCount;
    put_out_buffer(nMs);
}

// ---- Camera --------------------------------------------------------------------------------

int uvc_is_camera_present() {
    // The camera counts as present when either USB id file reads as non-empty. The thread uses
    // this after a failed stream to tell a stalled camera from a pulled one.
    std::string s;
    if (read_first_bytes(kUsbIdVendor, 8, s) && !s.empty()) return 1;
    if (read_first_bytes(kUsbIdProduct, 8, s) && !s.empty()) return 1;
    return 0;
}

// Takes the first class entry whose dev file parses as major:minor with the video4linux major 81,
// and stores its minor. Entries without a readable dev file are skipped. Returns 1 when found and
// 0 otherwise, and nMinor is left unchanged when nothing is found.
int file_bits_find_video_device() {
    DIR* d = ::opendir(plat_path(kV4lClassDir).c_str());
    if (d == nullptr) return 0;
    int bFound = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string s;
        if (!read_first_bytes((std::string(kV4lClassDir) + "/" + e->d_name + "/dev").c_str(), 31, s)) continue;
        int nMajor = 0, nMinor = 0;
        if (std::sscanf(s.c_str(), "%d:%d", &nMajor, &nMinor) == 2 && nMajor == kV4lMajor) {
            g_uvc.nMinor = nMinor;
            std::printf("v4l to open [81:%d] \r\n", nMinor);
            bFound = 1;
            break;
        }
    }
    ::closedir(d);
    return bFound;
}

// Names the node after the stored minor, so minor 1 gives /dev/video1, and creates it with that
// major and minor.
int file_bits_make_video_node() {
    g_uvc.szNode = "/dev/video" + std::to_string(g_uvc.nMinor);
    return plat_camera_make_node(g_uvc.szNode.c_str(), kV4lMajor, static_cast<unsigned>(g_uvc.nMinor));
}

// The node is opened non-blocking, so frame readiness comes from plat_camera_wait. Both models'
// extension mappings are tried; a refused mapping is only printed and the open still returns 0.
int file_bits_open_camera() {
    auto& s = g_uvc;
    if (s.szNode.empty()) s.szNode = "/dev/video" + std::to_string(s.nMinor);
    const int fd = plat_camera_open(s.szNode.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        s.nOpenState = 0;
        s.nUvcError = UVC_ERR_OPEN;
        return -1;
    }
    s.fd = fd;
    s.nOpenState = kOpenStateOpen;
    s.nUvcError = 0;
    for (auto m : {make_xu_mapping("KT410 XU mapping", kXuGuidKt410, 1),
                   make_xu_mapping("KT415 XU mapping", kXuGuidKt415, 5)})
        if (file_bits_ioctl(fd, UVCIOC_CTRL_MAP, &m) != 0) std::perror("UVCIOC_CTRL_MAP - Error\r\n");
    return 0;
}

namespace {

// Keeps the first step that failed as the feed's error.
int setup_failed(int nErr) {
    g_uvc.nUvcError = nErr;
    return nErr;
}

// Setup needs both capture and streaming capability; a failed query counts as neither.
bool camera_can_stream(int fd) {
    v4l2_capability cap{};
    return file_bits_ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) &&
           (cap.capabilities & V4L2_CAP_STREAMING);
}

// Sets the driver's default crop when the driver reports crop limits; a refusal at either step is
// ignored.
void reset_crop(int fd) {
    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (file_bits_ioctl(fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        file_bits_ioctl(fd, VIDIOC_S_CROP, &crop);
    }
}

// The chain's bits-out buffers were sized for the boot resolution, so the camera uses it too.
int boot_resolution_code() {
    const int nRes = settings_get_boot_v_resolution();
    // A boot code outside 2..7 is replaced by 2, and 2 is also written back as the resolution
    // setting.
    if (nRes >= 2 && nRes <= 7) return nRes;
    settings_set_v_resolution(2);
    return 2;
}

// MJPEG at the resolution's size; keeps what the driver granted. The image size, or 0 when the
// driver refuses.
std::uint32_t set_capture_format(int fd, int nRes) {
    auto& s = g_uvc;
    const CaptureSize want = kCaptureSizes[static_cast<std::size_t>(nRes - 2)];
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = want.nWidth;
    fmt.fmt.pix.height = want.nHeight;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (file_bits_ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG ||
        fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0)
        return 0;
    // What the driver granted; a larger frame than the chain's buffers hold is never accepted.
    s.nWidth = fmt.fmt.pix.width;
    s.nHeight = fmt.fmt.pix.height;
    // Example: code 3 asks for 1280x720. If the driver grants 1280x720 with no line or image size,
    // nFrameLimit is 921,600, nLine becomes 2560 and the function returns 1,843,200. A grant
    // larger than asked keeps the limit at the asked area.
    s.nFrameLimit = std::min(s.nWidth * s.nHeight, want.nWidth * want.nHeight);
    std::uint32_t nLine = fmt.fmt.pix.bytesperline;
    std::uint32_t nImage = fmt.fmt.pix.sizeimage;
    // The line and image sizes are raised to at least two bytes per pixel.
    if (nLine < s.nWidth * 2) nLine = s.nWidth * 2;
    if (nImage < nLine * s.nHeight) nImage = nLine * s.nHeight;
    return nImage;
}

// A refused rate is noted as the error and capture goes on at the driver's own.
void set_capture_rate(int fd, int nRes) {
    // A looked-up rate outside 5..30 fps resets the rate setting to code 2, and 30 fps is asked
    // instead.
    int nFps = settings_lookup_frame_rate(nRes, settings_get_v_frame_rate());
    if (nFps < 5 || nFps > 30) {
        settings_set_v_frame_rate(2);
        nFps = 30;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(nFps);
    if (file_bits_ioctl(fd, VIDIOC_S_PARM, &parm) != 0) g_uvc.nUvcError = UVC_ERR_FRAME_RATE;
}

// 0, or the step's error.
int request_buffers(int fd) {
    auto& s = g_uvc;
    // The memory mode is read once, here, and kept in bUserPtr for every later step,
    // release_buffers included.
    s.bUserPtr = bUvcUserPtr.load() == 1;
    v4l2_requestbuffers req{};
    req.count = kRequestedBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = s.bUserPtr ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    // The driver may grant a count other than 4. The table is sized to the granted count, and a
    // count of zero is a failure.
    if (file_bits_ioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return UVC_ERR_REQBUFS;
    try {
        s.buffers.assign(req.count, UvcBuffer{});
    } catch (const std::bad_alloc&) {
        return UVC_ERR_TABLE;
    }
    return 0;
}

// Real memory from the contiguous allocator: the driver fills it through its virtual address,
// the DMA reads it through the physical one.
int alloc_user_buffers(std::uint32_t nImage) {
    auto& s = g_uvc;
    // Example: an image of 1,843,200 bytes is below 0x3f5000, so each of the 4 buffers gets
    // 0x3f5000 bytes in one block of four times that. Buffer 2 then starts 2*0x3f5000 bytes past
    // both the block's virtual and its physical address.
    const std::size_t nSize = std::max<std::size_t>(nImage, kUserPtrMinSize);
    s.cmemPrm = CMEM_AllocParams{CMEM_HEAP, CMEM_NONCACHED, 4096};
    s.pCmemBlock = CMEM_alloc(nSize * s.buffers.size(), &s.cmemPrm);
    if (s.pCmemBlock == nullptr) {
        s.buffers.clear();
        return UVC_ERR_TABLE;
    }
    const std::uint32_t nPhys = CMEM_getPhys(s.pCmemBlock);
    for (std::uint32_t i = 0; i < s.buffers.size(); ++i) {
        s.buffers[i].pVirt = static_cast<std::uint8_t*>(s.pCmemBlock) + i * nSize;
        s.buffers[i].nPhys = nPhys + static_cast<std::uint32_t>(i * nSize);
        s.buffers[i].nLength = nSize;
    }
    return 0;
}

// Queries each driver buffer and maps it shared. The first failure returns, leaving the earlier
// buffers mapped for release_buffers. nPhys stays 0, and send_to_decoder reads it only in
// user-pointer mode.
int map_driver_buffers(int fd) {
    auto& s = g_uvc;
    for (std::uint32_t i = 0; i < s.buffers.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (file_bits_ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return UVC_ERR_QUERYBUF;
        void* p = plat_camera_mmap(fd, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, b.m.offset);
        if (p == MAP_FAILED) return UVC_ERR_MMAP;
        s.buffers[i].pVirt = static_cast<std::uint8_t*>(p);
        s.buffers[i].nLength = b.length;
    }
    return 0;
}

} // namespace

// Runs the steps in order: capability, crop, format, rate, buffer request, buffer memory, start.
// Every failure except the rate's is stored through setup_failed and returned. Memory already set
// up stays in place until file_bits_close_camera releases it.
int file_bits_setup_camera() {
    const int fd = g_uvc.fd.load();
    if (!camera_can_stream(fd)) return setup_failed(UVC_ERR_NOT_CAPTURE);
    reset_crop(fd);
    const int nRes = boot_resolution_code();
    const std::uint32_t nImage = set_capture_format(fd, nRes);
    if (nImage == 0) return setup_failed(UVC_ERR_FORMAT);
    set_capture_rate(fd, nRes);
    if (const int rc = request_buffers(fd); rc != 0) return setup_failed(rc);
    const int rc = g_uvc.bUserPtr ? alloc_user_buffers(nImage) : map_driver_buffers(fd);
    if (rc != 0) return setup_failed(rc);
    return file_bits_start_capture();
}

// Queues every buffer, passing address and length in user-pointer mode, then starts streaming.
// Returns 0, or the failing step's error, which is also stored in nUvcError.
int file_bits_start_capture() {
    auto& s = g_uvc;
    const int fd = s.fd.load();
    for (std::uint32_t i = 0; i < s.buffers.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.index = i;
        if (s.bUserPtr) {
            b.memory = V4L2_MEMORY_USERPTR;
            b.m.userptr = reinterpret_cast<unsigned long>(s.buffers[i].pVirt);
            b.length = static_cast<std::uint32_t>(s.buffers[i].nLength);
        } else {
            b.memory = V4L2_MEMORY_MMAP;
        }
        if (file_bits_ioctl(fd, VIDIOC_QBUF, &b) != 0) {
            s.nUvcError = UVC_ERR_QBUF;
            return UVC_ERR_QBUF;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (file_bits_ioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        s.nUvcError = UVC_ERR_STREAMON;
        return UVC_ERR_STREAMON;
    }
    return 0;
}

// Uses the first-frame timeout until a frame has been sent since setup, then
// FILE_BITS_FRAME_TIMEOUT_US. A timeout returns -1, which ends streaming. A failed dequeue returns
// 0 until FILE_BITS_MAX_DQBUF_FAILURES happen in a row, then -1; any successful dequeue resets
// that run.
int File_processVideoDecodeBuffer() {
    auto& s = g_uvc;
    const int fd = s.fd.load();
    const long nTimeout = s.nFramesSinceSetup > 0 ? FILE_BITS_FRAME_TIMEOUT_US : FILE_BITS_FIRST_FRAME_TIMEOUT_US;
    if (plat_camera_wait(fd, nTimeout) <= 0) {
        std::printf("%s : %d Timeout %d\r\n", "File_processVideoDecodeBuffer", 1294, 2);
        return -1;
    }

    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = s.bUserPtr ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    if (file_bits_ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
        if (++s.nDqFailures >= FILE_BITS_MAX_DQBUF_FAILURES) {
            std::printf("%s : %d VIDIOC_DQBUF\r\n", "File_processVideoDecodeBuffer", 1317);
            s.nDqFailures = 0;
            return -1;
        }
        return 0;
    }
    s.nDqFailures = 0;

    // nLen is bytesused capped at the buffer length. A frame is sent only when it fits nFrameLimit
    // and both begins with the JPEG start marker and ends with the end marker. With a limit of
    // 921,600, a 30,000-byte frame starting FF D8 and ending FF D9 is sent; the same frame ending
    // in 00 is counted as bad.
    if (b.index < s.buffers.size()) {
        const UvcBuffer& ub = s.buffers[b.index];
        const std::uint32_t nLen = std::min<std::uint32_t>(b.bytesused, static_cast<std::uint32_t>(ub.nLength));
        const std::uint8_t* p = ub.pVirt;
        if (nLen > s.nFrameLimit) {
            // too large for a decoder buffer: dropped without a count
        } else if (nLen >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[nLen - 2] == 0xFF && p[nLen - 1] == 0xD9) {
            s.nUvcError = 0;
            s.nValidBytes += static_cast<int>(nLen);
            // While bDropVideo is set, a valid frame clears the error and adds its bytes but is
            // neither counted nor sent. file_bits_drop_video sets the flag, and each new setup
            // clears it.
            if (s.bDropVideo == 0) {
                ++s.nFrames;
                ++s.nFramesSinceSetup;
                file_bits_send_to_decoder(p, ub.nPhys, nLen);
            }
        } else {
            s.nUvcError = UVC_ERR_BAD_FRAME;
            ++s.nBadFrames;
            ++s.nRejected;
        }
    }
    // Every dequeued buffer goes back to the driver whatever became of its frame, even one whose
    // index is beyond the table.
    file_bits_ioctl(fd, VIDIOC_QBUF, &b);
    return 0;
}

// Stops streaming and frees the buffers. It then clears the open state and fd under the USB lock
// before closing the old descriptor, so file_bits_is_camera_open stops reporting open first. Each
// call adds one to the reopen count, the final close on stop included.
void file_bits_close_camera() {
    auto& s = g_uvc;
    std::printf("\r\nUSB VIDEO Disconnect\r\n");
    std::fflush(stdout);
    const int fd = s.fd.load();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    file_bits_ioctl(fd, VIDIOC_STREAMOFF, &type);
    release_buffers();
    sys_usb_lock();
    s.nOpenState = 0;
    s.fd = -1;
    sys_usb_unlock();
    plat_camera_close(fd);
    ++s.nReopens;
}

// The no-video watch, once per second while streaming: seconds in which the microphone was read
// but no frame arrived add up; more than three force a USB recovery.
void file_bits_watch_no_video(int nAudioReads) {
    auto& s = g_uvc;
    const int nFrames = s.nFrames.load();
    // Example: audio reads of 10, 20, 30, 40 and 50 on five ticks, with frames stuck at 100, raise
    // the count on ticks 2 to 5, and the fifth tick forces recovery. Frames that do arrive only
    // move nLastFrameCount. The count is cleared only when recovery fires or a new setup starts.
    if (nAudioReads > s.nLastAudioCount) {
        if (nFrames == s.nLastFrameCount)
            ++s.nNoVideoSecs;
        else
            s.nLastFrameCount = nFrames;
    } else {
        s.nLastFrameCount = nFrames;
    }
    s.nLastAudioCount = nAudioReads;
    if (s.nNoVideoSecs > 3) {
        std::printf("\r\n No Video, but only audio\r\n");
        std::fflush(stdout);
        s.nNoVideoSecs = 0;
        sys_usb_force_recover(1);
    }
}

// ---- Thread --------------------------------------------------------------------------------

void* file_bits_uvc_thread(void* /*pArg*/) {
    auto& s = g_uvc;
    plat_camera_init();
    file_bits_make_video_node();
    led_init();
    while (!stop_requested()) {
        led_set(LED_POWER, LED_MODE_BLINK, 4);

        // Absent: look for the camera once a second.
        while (s.nOpenState != kOpenStateOpen && !stop_requested()) {
            sys_sleep_us(3000);
            ++s.nLoops;
            if (!tick_changed()) continue;
            if (file_bits_find_video_device()) {
                file_bits_make_video_node();
                led_set(LED_POWER, LED_MODE_ON, 0);
                file_bits_open_camera();
            }
            if (sys_get_run_state() == SYS_STATE_LIVE) send_heartbeat();
            if (wait_command(kCmdWaitUs, false)) take_command();
            // A recovery forced with no camera open sends the audio side into the hand-off;
            // without this side the port is never cycled and the audio side waits for good.
            if (s.nOpenState != kOpenStateOpen && sys_usb_get_recover()) usb_hand_off();
        }
        if (stop_requested()) break;

        // When setup fails and the camera still answers, the thread parks with no heartbeat; the
        // break after park runs only once a stop is requested.
        const int nSetup = file_bits_setup_camera();
        if (nSetup != 0 && camera_vanished()) {
            // The port lost its power under the set-up (the main loop's power check, or the
            // camera pulled out): a hot-plug, handed over as after a failed capture, not a
            // camera that refuses its set-up.
            file_bits_close_camera();
            sys_set_mosaic_mode(1);
            usb_hand_off();
            continue;
        }
        if (nSetup != 0) {
            park();
            break;
        }
        // Streaming waits for the running state, then clears the per-setup counters so the
        // no-video watch and the first-frame timeout start fresh. The DMA channel is fetched again
        // on each setup.
        sys_wait_running();
        sys_set_mosaic_mode(0);
        s.pDma = static_cast<OSA_DmaChHndl*>(sys_get_dma_ch1());
        s.nFrames = 0;
        s.nFramesSinceSetup = 0;
        s.nValidBytes = 0;
        s.nLastAudioCount = 0;
        s.nLastFrameCount = 0;
        s.nNoVideoSecs = 0;
        s.bDropVideo = 0;
        s.nDqFailures = 0;

        // Streaming.
        bool bFailed = false;
        while (!stop_requested()) {
            ++s.nLoops;
            // A tick change from the heartbeat runs the no-video watch and the check for a forced
            // recovery. A recovery request ends streaming without marking a failure.
            if (wdt_heartbeat(g_uvc.qWdt, WDT_ID_USB_VIDEO, g_uvc.nLastTick, s.nLoops)) {
                file_bits_watch_no_video(audio_reads());
                if (sys_usb_get_recover()) break;
            }
            // A waiting command is served before the next frame and skips the 3 ms pause.
            if (wait_command(kCmdWaitUs, true)) {
                take_command();
                continue;
            }
            if (File_processVideoDecodeBuffer() == -1) {
                bFailed = true;
                break;
            }
            sys_sleep_us(3000);
        }
        if (stop_requested()) {
            file_bits_close_camera();
            break;
        }
        // When the stream failed but the USB id files still read, a recovery is forced here; a
        // camera that is gone goes straight to teardown.
        if (bFailed && uvc_is_camera_present()) {
            std::printf("\r\nUSB fs still exists, force recovery\r\n");
            std::fflush(stdout);
            s.nNoVideoSecs = 0;
            sys_usb_force_recover(1);
        }

        // Tear down and hand the port to the main loop for a power cycle.
        file_bits_close_camera();
        sys_set_mosaic_mode(1);
        usb_hand_off();
    }
    return nullptr;
}

// Resets the whole state, takes the current watchdog tick as the base for tick changes, binds the
// four queues and starts the thread. Returns -1 when the thread cannot be created.
int file_bits_uvc_create() {
    auto& s = g_uvc;
    s.fd = -1;
    s.nOpenState = 0;
    s.nMinor = 0;
    s.szNode.clear();
    s.buffers.clear();
    s.pCmemBlock = nullptr;
    s.nWidth = s.nHeight = s.nFrameLimit = 0;
    s.nUvcError = 0;
    s.nFrames = 0;
    s.nFramesSinceSetup = 0;
    s.nValidBytes = 0;
    s.nBadFrames = 0;
    s.nRejected = 0;
    s.nDqFailures = 0;
    s.nReopens = 0;
    s.bDropVideo = 0;
    s.nLastAudioCount = s.nLastFrameCount = s.nNoVideoSecs = 0;
    s.pDma = nullptr;
    for (auto& a : s.abAck) a = 0;
    s.nFeedState = 0;
    s.nMode = 0;
    for (auto& n : s.anPlaybackCounts) n = 0;
    s.nStillCount = 0;
    s.outList.nCount = 0;
    s.bStop = false;
    s.nLoops = 0;
    s.nLastTick = nWdtTick.load();
    s.qCmd = msgq_lookup(MSGQ_BITS_CMD);
    s.qDemuxVideo = msgq_lookup(MSGQ_DEMUX_VIDEO);
    s.qDemuxReturn = msgq_lookup(MSGQ_DEMUX_RETURN);
    s.qWdt = msgq_lookup(MSGQ_WDT);
    if (sys_thread_create(&s.thread, file_bits_uvc_thread, FILE_BITS_UVC_PRIORITY, nullptr, "file_bits",
                          "File_bitsWriteCreate", 2341, "file_bits_uvc_thread") != OSA_SOK) {
        return -1;
    }
    return 0;
}

// Sets only this thread's own stop flag, then joins. The thread closes a streaming camera on its
// way out. A thread that is parked or waiting for an out buffer also sees the flag through
// stop_requested.
void file_bits_uvc_delete() {
    g_uvc.bStop = true;
    OSA_thrJoin(&g_uvc.thread);
}
