// The run-time services every module uses, on the system context: run state, the USB hot-plug
// hand-off, the HDMI output flag, the encoder's rate, the big-buffer pool, DMA copies and the
// status text. The start-up that builds the context and the main loop that drives the hot-plug
// and the bit rate sit on the program's top floor.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SYS_STATE_STARTING = 0;
inline constexpr int SYS_STATE_LIVE = 1;
inline constexpr int SYS_STATE_PLAYBACK = 2;

inline constexpr int USB_SIDE_VIDEO = 0;
inline constexpr int USB_SIDE_AUDIO = 1;

inline constexpr int USB_EVENT_REMOVED = 0;
inline constexpr int USB_EVENT_INSERTED = 1;
inline constexpr int USB_EVENT_HANDLED = 2;

inline constexpr int SYS_DMA_NONE = 255;
inline constexpr std::size_t SYS_CMEM_SMALL_SIZE = 0x400000;   // 4 MiB, cached
inline constexpr std::size_t SYS_CMEM_LARGE_SIZE = 0x4800000;  // 72 MiB, uncached
inline constexpr std::size_t SYS_DISTRIBUTOR_OFFSET = 0x2200000;
inline constexpr std::size_t SYS_POOL_OFFSET = 0x2280000;
inline constexpr std::size_t SYS_POOL_BUF_SIZE = 0x80000;
inline constexpr int SYS_POOL_COUNT = 75;

// Contiguous blocks (read back from the ring buffer's slot): each block's virtual and physical
// start as start-up mapped it; NULL or 0 before start-up made the context.
void* sys_get_cmem_large_virt();
std::uint32_t sys_get_cmem_large_phys();
void* sys_get_cmem_small_virt();
std::uint32_t sys_get_cmem_small_phys();
// SYS_CMEM_LARGE_SIZE.
std::size_t sys_get_cmem_large_size();
// The physical address of p, which must lie in the large block; 0 before the context exists.
std::uint32_t sys_virt_to_phys_large(const void* p);

// Run state: SYS_STATE_*; SYS_STATE_STARTING before the context exists.
int sys_get_run_state();
// A change calls the run-state hook first; ignored when unchanged or before the context exists.
void sys_set_run_state(int nState);
// Returns once the run state is SYS_STATE_LIVE (looked at every 100 ms).
void sys_wait_running();
// 1 once the run state has left SYS_STATE_STARTING, else 0.
int sys_is_started();
// Sends the mosaic link the mode of the run state: 1 in playback, else 0.
void sys_sync_mosaic_mode();
// Sends the mosaic link mode 1 for a nonzero flag, else 0.
void sys_set_mosaic_mode(int bFlag);

// USB hot-plug hand-off between the two USB device threads and the main loop; these need the
// context that start-up made.
// A side (USB_SIDE_*) found (1) or gone (0): both found makes the inserted event, both gone the
// removed one. Any other side or value is ignored.
void sys_usb_set_present(int nPresent, int nSide);
// Blocks, marked waiting, while the main loop counts the devices as inserted (until it has
// handled their removal); prints "USB_WAIT [side]" and "USB_WAIT end[side]". The video side also
// drops a forced recovery on its way out.
void sys_usb_wait(int nSide);
// 1 while that side waits in sys_usb_wait; 0 otherwise and for an unknown side.
int sys_usb_is_waiting(int nSide);
// The hot-plug lock, held around a camera open-state change and its readers.
void sys_usb_lock();
void sys_usb_unlock();
// Nonzero asks the main loop for a USB recovery after SYS_USB_RECOVER_DELAY_SEC; 0 withdraws it.
void sys_usb_force_recover(int bFlag);
// 1 while a forced recovery is asked for, else 0.
int sys_usb_get_recover();

// HDMI: 1 while the output is switched on, else (and before the context exists) 0.
int sys_get_hdmi_on();
// Command 0xB000 to the output stage: 0 on, 1 off.
void sys_send_hdmi_switch(int bOff);

// Encoder rate: the rate control's reset to SYS_ENCODER_TOP_KBPS.
void sys_reset_encoder_rate();
// The rate (bit/s) last put in force by sys_encoder_set_bitrate; 0 before the context exists.
int sys_get_bitrate();

// Media-library hooks.
// A free buffer of the pool in the large block for up to SYS_POOL_BUF_SIZE bytes; otherwise (too
// large, no block, pool taken) malloc's, so NULL only when malloc fails.
void* sys_pool_malloc(std::size_t nSize);
// A pool buffer goes back to the pool, anything outside the large block to free().
void sys_pool_free(void* p);
// Copies nLen bytes and returns pDst: by DMA when its channel is open, both ranges lie in the
// large block and nLen is 4 KiB or more, else (or when the DMA refuses) by the processor.
void* sys_dma_memcpy(void* pDst, const void* pSrc, std::size_t nLen);

// Other services.
// The DMA channels of the ring buffer (0) and of the RTSP server and USB camera (1); NULL when not
// opened or before the context exists.
void* sys_get_dma_ch0();
void* sys_get_dma_ch1();
// Sleeps for the time given (select()); a signal may end it early.
void sys_sleep_us(long nMicroseconds);

// The status text: the error words of audio capture, discovery, keys, ring buffer, flash (read
// and cleared), RTSP and web, the start-up flags, the USB camera error, the bad-JPEG count and
// the forwarded-frame count. The words of modules above this floor are read through functions
// that the program's composition registers as it creates them; a word without one reads 0.
enum SysStatusWord : int {
    SYS_STATUS_AUDIO_CAPTURE = 0,
    SYS_STATUS_DISCOVER,
    SYS_STATUS_KEYS,
    SYS_STATUS_FLASH,
    SYS_STATUS_RTSP,
    SYS_STATUS_WEB,
    SYS_STATUS_USB_CAMERA,
    SYS_STATUS_BAD_JPEG,
    SYS_STATUS_FRAMES,
    SYS_STATUS_COUNT,
};
// Registers the reader of a word; a word out of range is ignored.
void sys_set_status_source(int nWord, int (*pGet)());
// The eleven words in hex, '/'-separated, in a buffer of the calling thread's own that its next
// call overwrites.
const char* sys_get_status_text();

// Called whenever the run state changes (the distributor forgets its stream status then).
void sys_set_run_state_hook(void (*pHook)());

// Empty hooks kept for their callers: each returns its argument.
void* sys_hook_ctrl_state(void* p);
void* sys_set_view_mode(void* p);
void* sys_hook_mcu_sample(void* p);
void* sys_hook_status1(void* p);
void* sys_hook_status2(void* p);
void* sys_hook_status3(void* p);
void* sys_hook_dump(void* p);
