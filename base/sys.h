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

// Contiguous blocks (read back from the ring buffer's slot).
void* sys_get_cmem_large_virt();
std::uint32_t sys_get_cmem_large_phys();
void* sys_get_cmem_small_virt();
std::uint32_t sys_get_cmem_small_phys();
std::size_t sys_get_cmem_large_size();
std::uint32_t sys_virt_to_phys_large(const void* p);

// Run state.
int sys_get_run_state();
void sys_set_run_state(int nState);
void sys_wait_running();
int sys_is_started();
void sys_sync_mosaic_mode();
void sys_set_mosaic_mode(int bFlag);

// USB hot-plug hand-off between the two USB device threads and the main loop.
void sys_usb_set_present(int nPresent, int nSide);
void sys_usb_wait(int nSide);
int sys_usb_is_waiting(int nSide);
void sys_usb_lock();
void sys_usb_unlock();
void sys_usb_force_recover(int bFlag);
int sys_usb_get_recover();

// HDMI: whether the output is switched on; command 0xB000 to the output stage (0 on, 1 off).
int sys_get_hdmi_on();
void sys_send_hdmi_switch(int bOff);

// Encoder rate.
void sys_reset_encoder_rate();
int sys_get_bitrate();

// Media-library hooks.
void* sys_pool_malloc(std::size_t nSize);
void sys_pool_free(void* p);
void* sys_dma_memcpy(void* pDst, const void* pSrc, std::size_t nLen);

// Other services.
void* sys_get_dma_ch0();
void* sys_get_dma_ch1();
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
void sys_set_status_source(int nWord, int (*pGet)());
const char* sys_get_status_text();

// Called whenever the run state changes (the distributor forgets its stream status then).
void sys_set_run_state_hook(void (*pHook)());

// Empty hooks kept for their callers.
void* sys_hook_ctrl_state(void* p);
void* sys_set_view_mode(void* p);
void* sys_hook_mcu_sample(void* p);
void* sys_hook_status1(void* p);
void* sys_hook_status2(void* p);
void* sys_hook_status3(void* p);
void* sys_hook_dump(void* p);
