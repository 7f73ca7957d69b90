// The video kit's link framework as the host sees it: system start, link creation, start and
// control, the host bitstream links that carry MJPEG frames to the co-processor and H.264 back,
// the encoded-stream callback and the display parameters. On a PC the co-processor is a thread
// of this process (link.cpp) that decodes, shows and encodes for real.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Link ids: the core number in bits 28..31, the link index below ----------------------------

inline constexpr std::uint32_t LINK_ID_BITS_OUT = 0x3000001e;       // host bits-out: MJPEG to the co-processor
inline constexpr std::uint32_t LINK_ID_BITS_IN = 0x30000020;        // host bits-in: H.264 from the co-processor
inline constexpr std::uint32_t LINK_ID_VPSS_BITS_IN = 0x20000020;   // co-processor side of bits-out
inline constexpr std::uint32_t LINK_ID_VPSS_BITS_OUT = 0x2000001e;  // co-processor side of bits-in
inline constexpr std::uint32_t LINK_ID_DECODER = 0x2000004e;
inline constexpr std::uint32_t LINK_ID_ENCODER = 0x2000004c;
inline constexpr std::uint32_t LINK_ID_DUP = 0x20000011;            // duplicator, two output queues
inline constexpr std::uint32_t LINK_ID_PRE_MOSAIC = 0x20000016;     // processing stage before the mosaic
inline constexpr std::uint32_t LINK_ID_MOSAIC = 0x20000036;         // software mosaic
inline constexpr std::uint32_t LINK_ID_OUTPUT = 0x20000023;         // output stage, HDMI switch
inline constexpr std::uint32_t LINK_ID_SINK = 0x20000009;           // second sink
inline constexpr std::uint32_t LINK_ID_DISPLAY = 0x20000030;        // HDMI display
inline constexpr std::uint32_t LINK_ID_SYSTEM = 0x20000056;         // co-processor system link (commands only)

inline constexpr std::uint32_t LINK_ID_INVALID = 0xFFFFFFFFu;

// ---- Link commands --------------------------------------------------------------------------

inline constexpr std::uint32_t SYSTEM_CMD_START = 0xA000;           // LINK_ID_SYSTEM, no record
inline constexpr std::uint32_t SYSTEM_CMD_SET_CH_MAP = 0x9008;      // LINK_ID_SYSTEM, SystemChannelMap
inline constexpr std::uint32_t SYSTEM_CMD_SET_DISPLAY = 0xA002;     // LINK_ID_SYSTEM, VdisParams
inline constexpr std::uint32_t OUTPUT_CMD_HDMI_SWITCH = 0xB000;     // LINK_ID_OUTPUT, OutputHdmiPrm
inline constexpr std::uint32_t MOSAIC_CMD_SET_MODE = 0x8007;        // LINK_ID_MOSAIC, one uint32_t (0 live, 1 no camera)
inline constexpr std::uint32_t ENC_CMD_SET_BITRATE = 0x5003;        // LINK_ID_ENCODER, EncBitRatePrm
inline constexpr std::uint32_t ENC_CMD_RESET_RATE = 0x5004;         // LINK_ID_ENCODER, EncRatePrm
inline constexpr std::uint32_t ENC_CMD_SET_QP_I = 0x5009;           // LINK_ID_ENCODER, EncQpPrm
inline constexpr std::uint32_t ENC_CMD_SET_QP_P = 0x500A;           // LINK_ID_ENCODER, EncQpPrm

// Results of the link calls.
inline constexpr int KIT_OK = 0;
inline constexpr int KIT_EFAIL = -1;

// ---- Display standards (the kit's numbers) ---------------------------------------------------

inline constexpr std::uint32_t VSYS_STD_720P_60 = 9;
inline constexpr std::uint32_t VSYS_STD_1080P_60 = 13;
inline constexpr std::uint32_t VSYS_STD_VGA_60 = 17;     // 640 x 480
inline constexpr std::uint32_t VSYS_STD_SVGA_60 = 21;    // 800 x 600
inline constexpr std::uint32_t VSYS_STD_XGA_60 = 25;     // 1024 x 768
inline constexpr std::uint32_t VSYS_STD_WXGA_60 = 29;    // 1280 x 768
inline constexpr std::uint32_t VSYS_STD_SXGA_60 = 32;    // 1280 x 1024

// ---- Coding types --------------------------------------------------------------------------

inline constexpr std::uint32_t KIT_CODING_H264 = 1;
inline constexpr std::uint32_t KIT_CODING_MJPEG = 2;

inline constexpr std::uint32_t KIT_MAX_CH = 4;
inline constexpr std::uint32_t KIT_MAX_OUT_QUE = 4;

// ---- Command records (all 32-bit words; sizes are the kit's) --------------------------------

// SYSTEM_CMD_SET_CH_MAP: 295 words; the system fills the words by index.
struct SystemChannelMap {
    std::array<std::uint32_t, 295> aWords{};
};
static_assert(sizeof(SystemChannelMap) == 1180);

// SYSTEM_CMD_SET_DISPLAY: the display configuration, 535 words, set by index after
// Vdis_params_init. The co-processor reads the HDMI standard from VDIS_WORD_HDMI_STD.
struct VdisParams {
    std::array<std::uint32_t, 535> aWords{};
};
static_assert(sizeof(VdisParams) == 2140);
inline constexpr std::size_t VDIS_WORD_HDMI_STD = 11;   // words 25 and 39 repeat it for the other outputs

// OUTPUT_CMD_HDMI_SWITCH: {off flag, 1, 0, zeros}; bOff 0 switches HDMI on, 1 off.
struct OutputHdmiPrm {
    std::uint32_t bOff = 0;
    std::uint32_t nOutputs = 1;
    std::uint32_t nReserved = 0;
    std::array<std::uint32_t, 63> aReserved{};
};
static_assert(sizeof(OutputHdmiPrm) == 264);

// ENC_CMD_SET_BITRATE.
struct EncBitRatePrm {
    std::uint32_t nChId = 0;
    std::uint32_t nBitRate = 0;   // bit/s
};
static_assert(sizeof(EncBitRatePrm) == 8);

// ENC_CMD_SET_QP_I / ENC_CMD_SET_QP_P: the quantiser range and start value.
struct EncQpPrm {
    std::uint32_t nChId = 0;
    std::uint32_t nQpMin = 0;
    std::uint32_t nQpMax = 0;
    std::uint32_t nQpInit = 0;
};
static_assert(sizeof(EncQpPrm) == 16);

// ENC_CMD_RESET_RATE: {channel, frame rate, bit rate}.
struct EncRatePrm {
    std::uint32_t nChId = 0;
    std::uint32_t nFrameRate = 0;
    std::uint32_t nBitRate = 0;
};
static_assert(sizeof(EncRatePrm) == 12);

// ---- Create-parameter records ---------------------------------------------------------------

struct LinkQueue {
    std::uint32_t nLinkId = LINK_ID_INVALID;
    std::uint32_t nQueId = 0;
};

// Links that only pass frames on: co-processor bits-in/out, pre-mosaic stage, second sink.
struct LinkPassCreateParams {
    LinkQueue inQue;
    LinkQueue outQue;
};

struct DupLinkCreateParams {
    LinkQueue inQue;
    std::uint32_t nNumOutQue = 2;
    std::array<LinkQueue, KIT_MAX_OUT_QUE> aOutQue{};
};

struct MosaicLinkCreateParams {
    LinkQueue inQue;
    LinkQueue outQue;
    std::uint32_t nMode = 0;        // as MOSAIC_CMD_SET_MODE
    std::uint32_t nFrameRate = 60;
};

struct OutputLinkCreateParams {
    LinkQueue inQue;
    std::uint32_t nNumOutQue = 2;
    std::array<LinkQueue, KIT_MAX_OUT_QUE> aOutQue{};
    OutputHdmiPrm hdmi;             // the record of OUTPUT_CMD_HDMI_SWITCH
};

struct DisplayLinkCreateParams {
    LinkQueue inQue;
    std::uint32_t nDisplayStd = VSYS_STD_1080P_60;
};

struct DecChParams {
    std::uint32_t nCodingType = KIT_CODING_MJPEG;
    std::uint32_t nMaxWidth = 1920;
    std::uint32_t nMaxHeight = 1080;
};

struct DecLinkCreateParams {
    LinkQueue inQue;
    LinkQueue outQue;
    std::uint32_t nNumChannels = 1;
    std::array<DecChParams, KIT_MAX_CH> aChParams{};
};

struct EncChParams {
    std::uint32_t nCodingType = KIT_CODING_H264;
    std::uint32_t nFrameRate = 30;         // frames per second; also the key-frame interval
    std::uint32_t nBitRate = 5000000;      // bit/s
    std::uint32_t nQpMin = 20;
    std::uint32_t nQpMax = 40;
    std::uint32_t nQpInit = 26;
};

// Channel 0 is encoded; channel 1 (the second stream) is accepted and not produced.
struct EncLinkCreateParams {
    LinkQueue inQue;
    LinkQueue outQue;
    std::uint32_t nNumChannels = 1;
    std::array<EncChParams, 2> aChParams{};
};

struct BitsOutChInfo {
    std::uint32_t nCodingType = KIT_CODING_MJPEG;
    std::uint32_t nWidth = 1920;
    std::uint32_t nHeight = 1080;
};

// Host bits-out link: its buffers are at least nWidth x nHeight bytes of channel 0.
struct IpcBitsOutLinkCreateParams {
    LinkQueue outQue;
    std::uint32_t nNumChannels = 1;
    std::array<BitsOutChInfo, KIT_MAX_CH> aChInfo{};
    std::uint32_t nNumBufs = 8;            // buffers in the link (0: the kit's default)
};

using Venc_NewDataCb = void (*)(void* pArg);

// Host bits-in link: the callback announces filled buffers from the kit's own thread.
struct IpcBitsInLinkCreateParams {
    LinkQueue inQue;
    Venc_NewDataCb pfnNewData = nullptr;
    void* pCbArg = nullptr;
    std::uint32_t bPollMode = 1;           // the host polls for buffers; no co-processor notifications
    std::uint32_t nNumBufs = 32;           // buffers in the link (0: the kit's default)
};

// ---- System and links -----------------------------------------------------------------------

// Starts the co-processor, creates a link from its parameter record, starts it: KIT_OK, or
// KIT_EFAIL (and a counted fault) for a call out of order, an unknown link or a wrong record.
int System_init();
int System_linkCreate(std::uint32_t nLinkId, void* pPrm, std::uint32_t nPrmSize);
int System_linkStart(std::uint32_t nLinkId);
// Returns once the link has acknowledged; any thread may call it. nWait is 1 on every call the
// system makes.
int System_linkControl(std::uint32_t nLinkId, std::uint32_t nCmd, void* pPrm, std::uint32_t nPrmSize,
                       std::uint32_t nWait);

// Display parameter defaults (1080p on every output) that the system then overrides.
void Vdis_params_init(VdisParams* pPrm);

// ---- Encoded-stream callback -----------------------------------------------------------------

struct VencCallbacks {
    Venc_NewDataCb pfnNewData = nullptr;
};

// Registers the encoder's new-data callback and its argument (NULL clears it), and reads them
// back into the non-NULL pointers; both return KIT_OK.
int Venc_registerCallback(const VencCallbacks* pCallbacks, void* pArg);
int Venc_getCallbackInfo(VencCallbacks* pCallbacks, void** ppArg);

// ---- Bitstream buffers -----------------------------------------------------------------------

// One kit bitstream buffer. The co-processor owns it while it is in a link; the host holds it
// between a get and the matching put.
struct Bitstream_Buf {
    std::uint32_t nChannelNum = 0;
    std::uint32_t nCodingType = 0;
    std::uint32_t bIsKeyFrame = 0;
    std::uint32_t nFieldId = 0;            // kit word, 0 for progressive frames
    std::uint32_t nFillLength = 0;         // payload bytes
    std::uint32_t nBufSize = 0;            // capacity in bytes
    std::uint32_t nStartOffset = 0;        // kit word, always 0: the payload starts at pAddr
    std::uint32_t nSeqId = 0;              // kit word: the link's running buffer number
    std::uint8_t* pAddr = nullptr;         // payload, host virtual address
    std::uint32_t nPhysAddr = 0;           // payload, co-processor physical address
    std::uint32_t nCaptureTimeStamp = 0;   // kit clock (OSA_getCurTimeInMsec) when the frame was put in
    std::uint32_t nFlags = 0;              // kit word
    std::uint32_t nUpperTimeStamp = 0;     // 64-bit frame time in ms, as the camera stamped it
    std::uint32_t nLowerTimeStamp = 0;
    std::uint32_t nEncodeTimeStamp = 0;    // kit clock when the encoded frame was done
    std::uint32_t nFrameWidth = 0;
    std::uint32_t nFrameHeight = 0;
    std::uint32_t nMvDataSize = 0;         // always 0; 0 in the decoder direction
    std::uint32_t nTemporalId = 0;         // kit word
};

inline constexpr std::uint32_t BITSTREAM_MAX_BUFS = 64;

struct Bitstream_BufList {
    std::uint32_t nNumBufs = 0;
    std::array<Bitstream_Buf*, BITSTREAM_MAX_BUFS> apBufs{};
};

// What the host asks of the bits-out link: up to nNumBufs empty buffers of at least
// nMinBufSize bytes each (the count is capped at 64).
struct IpcBitsOutBufReq {
    std::uint32_t nNumBufs = 1;
    std::uint32_t nMinBufSize = 0;
};

// The four host-link calls return KIT_OK, or KIT_EFAIL (and a counted fault) for a call out of
// order, a wrong link or list, or a buffer the host does not hold.
// Filled H.264 buffers waiting on the host bits-in link (count 0 when none), and their return.
int IpcBitsInLink_getFullVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList);
int IpcBitsInLink_putEmptyVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList);
// Empty buffers of the host bits-out link (count 0 when none is free; never blocks), and
// their hand-over filled with one MJPEG frame each.
int IpcBitsOutLink_getEmptyVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList,
                                              const IpcBitsOutBufReq* pReq);
int IpcBitsOutLink_putFullVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList);
