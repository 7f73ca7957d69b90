// libFuzzer target for the display's PNG loading path: decode whatever bytes arrive, and blit
// a decoded image into a frame at a position taken from the input, so the conversion and its
// clipping run on every size the decoder lets through.
#include "graph.h"
#include "oballoc.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool bReady = oballoc_init(nullptr, OBALLOC_PROCESS_ARENA, 0) == 0;
    static HBuf* pFrame = bReady ? hbuf_create(GRAPH_FRAME_SIZE, 0) : nullptr;
    if (pFrame == nullptr) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    GraphPng* pPng = graph_load_png_from_memory(bytes);
    if (pPng != nullptr) {
        // The last bytes place the image anywhere from far off the top left to past the bottom right.
        const int x = size >= 2 ? static_cast<int>(data[size - 1]) * 4 - 256 : 0;
        const int y = size >= 2 ? static_cast<int>(data[size - 2]) * 3 - 256 : 0;
        graph_blit_png(pPng, x, y, pFrame, GRAPH_STRIDE);
        graph_free_png(pPng);
    }
    return 0;
}
