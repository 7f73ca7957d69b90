// Pixels: the colour conversions, rectangles and clipped copies on a target buffer, and the
// off-screen buffer that level bars and icons go to in its mode.
#include "graph_pixels_internal.h"

#include <algorithm>

namespace {

struct PixelState {
    GraphOffscreen offscreen;
    bool bTables;
    std::array<std::uint8_t, 256> to5;
    std::array<std::uint8_t, 256> to6;
    std::array<std::uint8_t, 256> to2;
};

PixelState g_pixels{};

}  // namespace

// Views the buffer as 16-bit pixels whose width equals the stride in pixels; height counts only
// whole rows, so a trailing partial row is dropped. Example: stride 1440 with a 1000000-byte
// buffer gives a surface 720 wide and 694 high. An odd or non-positive stride is rejected because
// a pixel takes two bytes.
bool graph_surface(HBuf* pTarget, int nStride, GraphSurface& s) {
    if (pTarget == nullptr || hbuf_get_data(pTarget) == nullptr || nStride <= 0 || (nStride & 1) != 0) return false;
    s.pPixels = static_cast<std::uint16_t*>(hbuf_get_data(pTarget));
    s.nWidth = nStride / 2;
    s.nHeight = std::max(hbuf_get_size(pTarget), 0) / nStride;
    s.nStridePx = nStride / 2;
    return true;
}

// Returns a half-open box [x0, x1) by [y0, y1) inside the surface, empty when nothing overlaps.
// Example on a 720-wide surface: x = -10, w = 30 gives columns 0..20, x = 700, w = 50 gives
// 700..720, and a negative width gives x1 == x0.
GraphClip graph_clip(const GraphSurface& s, int x, int y, int w, int h) {
    const int nW = std::max(s.nWidth, 0);
    const int nH = std::max(s.nHeight, 0);
    // In 64 bits: x + w and y + h overflow an int near its limits.
    const auto end = [](int a, int n, int nMax) {
        return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{a} + std::max(n, 0), 0, nMax));
    };
    return {std::clamp(x, 0, nW), std::clamp(y, 0, nH), end(x, w, nW), end(y, h, nH)};
}

// Source offsets come from the clipped start minus the requested origin, so clipped-off rows and
// columns of the source are skipped; nSrcStridePx is in pixels, and with bSkipZero a source value
// of 0 leaves the target pixel as it was.
void graph_surface_copy(const GraphSurface& dst, int x, int y, const std::uint16_t* pSrc, int w, int h,
                        int nSrcStridePx, bool bSkipZero) {
    if (pSrc == nullptr || w <= 0 || h <= 0) return;
    const GraphClip c = graph_clip(dst, x, y, w, h);
    for (int row = c.y0; row < c.y1; ++row) {
        const std::uint16_t* src = pSrc + (std::ptrdiff_t{row} - y) * nSrcStridePx + (std::ptrdiff_t{c.x0} - x);
        std::uint16_t* out = dst.pPixels + static_cast<std::ptrdiff_t>(row) * dst.nStridePx + c.x0;
        for (int col = c.x0; col < c.x1; ++col, ++src, ++out) {
            if (!bSkipZero || *src != 0) *out = *src;
        }
    }
}

void graph_surface_fill(const GraphSurface& dst, int x, int y, int w, int h, std::uint16_t nValue) {
    const GraphClip c = graph_clip(dst, x, y, w, h);
    for (int row = c.y0; row < c.y1; ++row) {
        std::fill_n(dst.pPixels + static_cast<std::ptrdiff_t>(row) * dst.nStridePx + c.x0, std::max(c.x1 - c.x0, 0), nValue);
    }
}

// Runs once; later calls return at the flag. Each table keeps the top bits of a channel: 200
// becomes 25 in to5, 50 in to6 and 3 in to2.
void graph_init_color_tables() {
    if (g_pixels.bTables) return;
    for (int v = 0; v < 256; ++v) {
        g_pixels.to5[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 3);
        g_pixels.to6[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 2);
        g_pixels.to2[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 6);
    }
    g_pixels.bTables = true;
}

// Red goes to bits 11-15, green to 5-10 and blue to 0-4. Example: 0xFF8000 gives 31 << 11 | 32 <<
// 5 | 0 = 0xFC00.
std::uint16_t graph_rgb565(std::uint32_t nRgb) {
    graph_init_color_tables();
    const std::uint8_t r = static_cast<std::uint8_t>(nRgb >> 16);
    const std::uint8_t g = static_cast<std::uint8_t>(nRgb >> 8);
    const std::uint8_t b = static_cast<std::uint8_t>(nRgb);
    return static_cast<std::uint16_t>(g_pixels.to5[r] << 11 | g_pixels.to6[g] << 5 | g_pixels.to5[b]);
}

// Returns -1 for an unknown type. For YUV422 the luma is the high byte and the low byte is V on
// odd columns, U on even; white gives luma 235 and chroma 128, so 0xEB80. The 2-bit form uses only
// the blue channel's top two bits.
int graph_rgb_to_pixel(int nType, std::uint32_t nRgb, int bOdd) {
    const int r = static_cast<int>((nRgb >> 16) & 0xFF);
    const int g = static_cast<int>((nRgb >> 8) & 0xFF);
    const int b = static_cast<int>(nRgb & 0xFF);
    switch (nType) {
        case GRAPH_COLOR_RGB565:
            return graph_rgb565(nRgb);
        case GRAPH_COLOR_YUV422: {
            const int y = (((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) & 0xFF;
            const int c = bOdd != 0 ? (((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) & 0xFF
                                    : (((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) & 0xFF;
            return y << 8 | c;
        }
        case GRAPH_COLOR_2BIT:
            graph_init_color_tables();
            return g_pixels.to2[static_cast<std::size_t>(b)];
        default:
            return -1;
    }
}

void graph_fill_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, std::uint16_t nValue0,
                     std::uint16_t nValue1, int nStride) {
    GraphSurface s{};
    if (!graph_surface(pTarget, nStride, s)) return;
    const GraphClip c = graph_clip(s, x, y, nWidth, nHeight);
    for (int row = c.y0; row < c.y1; ++row) {
        std::uint16_t* out = s.pPixels + static_cast<std::ptrdiff_t>(row) * s.nStridePx;
        // The alternation counts from the rectangle's left edge, clipped or not.
        for (int col = c.x0; col < c.x1; ++col) out[col] = ((std::int64_t{col} - x) & 1) == 0 ? nValue0 : nValue1;
    }
}

void graph_clear_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, int nStride) {
    GraphSurface s{};
    if (graph_surface(pTarget, nStride, s)) graph_surface_fill(s, x, y, nWidth, nHeight, 0);
}

// Hands out the shared record itself, so a caller's change is seen by every later caller.
GraphOffscreen& graph_offscreen() { return g_pixels.offscreen; }

// Keeps the pointer and stride as given; nothing here checks or releases them.
void graph_set_offscreen_buffer(HBuf* pBuffer, int nStride) {
    g_pixels.offscreen.pBuffer = pBuffer;
    g_pixels.offscreen.nStride = nStride;
}

// Any nonzero input is stored as 1.
void graph_set_offscreen_mode(int bOn) { g_pixels.offscreen.bMode = bOn != 0 ? 1 : 0; }

int graph_get_offscreen_mode() { return g_pixels.offscreen.bMode; }
