// The JPEG decoders put out full-range formats under their own names; swscale and the encoder
// want the plain format plus a range flag.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

// The plain format for nFmt; *pFull says whether its samples are full range.
inline AVPixelFormat plain_format(int nFmt, bool* pFull) {
    *pFull = true;
    switch (nFmt) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: *pFull = false; return static_cast<AVPixelFormat>(nFmt);
    }
}
