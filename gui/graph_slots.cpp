// Image slots and full-screen backgrounds: PNG files converted to RGB565 through the context's
// scratch buffer.
#include "graph_slots.h"

#include "graph_png_internal.h"

#include <cstring>

namespace {

// A slot index is valid only below both the count in use and the array limit.
constexpr bool slot_ok(const GraphContext* pCtx, int nSlot) {
    return pCtx != nullptr && nSlot >= 0 && nSlot < pCtx->nSlots && nSlot < GRAPH_MAX_SLOTS;
}

// Converts an image into the scratch buffer at (0, 0) with the given stride, through a
// temporary buffer object that borrows the scratch memory.
bool convert_into_scratch(GraphContext* pCtx, const GraphPng* pPng, int nStride) {
    // A buffer object the size of the scratch is pointed at the scratch memory, so graph_blit_png
    // draws straight into the scratch through it.
    HBuf* pBorrow = hbuf_create(hbuf_get_size(pCtx->pScratch), 1);
    if (pBorrow == nullptr) return false;
    hbuf_set_data(pBorrow, hbuf_get_data(pCtx->pScratch));
    graph_blit_png(pPng, 0, 0, pBorrow, nStride);
    hbuf_delete(pBorrow);
    return true;
}

void fill_slot(GraphContext* pCtx, GraphSlot& slot, const GraphPng* pPng) {
    // The slot is first filled with GRAPH_SLOT_FILL bytes, which remain if the borrow fails. A
    // stride of width times 2 packs the rows with no gaps, so exactly nSize bytes from the scratch
    // start are the image.
    std::memset(slot.pPixels, GRAPH_SLOT_FILL, static_cast<std::size_t>(slot.nSize));
    if (convert_into_scratch(pCtx, pPng, pPng->nWidth * 2)) {
        std::memcpy(slot.pPixels, hbuf_get_data(pCtx->pScratch), static_cast<std::size_t>(slot.nSize));
    }
}

// Converts a background into the cleared scratch buffer at stride 1440 and copies it out.
bool background_into(GraphContext* pCtx, const GraphPng* pPng, std::uint16_t* pCopy) {
    // Clearing first leaves 0 wherever the image does not reach; the whole scratch is then copied,
    // whatever the image size.
    std::memset(hbuf_get_data(pCtx->pScratch), 0, GRAPH_SCRATCH_SIZE);
    if (!convert_into_scratch(pCtx, pPng, GRAPH_STRIDE)) return false;
    std::memcpy(pCopy, hbuf_get_data(pCtx->pScratch), GRAPH_SCRATCH_SIZE);
    return true;
}

}  // namespace

// Returns the new slot's index, or -1 when the slots are full or loading or allocation fails; the
// count rises only after the pixels are allocated, so a failure leaves no half-made slot.
int graph_add_image_slot(GraphContext* pCtx, const char* szPath) {
    if (pCtx == nullptr || szPath == nullptr || pCtx->nSlots >= GRAPH_MAX_SLOTS) return -1;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    GraphSlot& slot = pCtx->slots[static_cast<std::size_t>(pCtx->nSlots)];
    const int nSize = pPng->nWidth * pPng->nHeight * 2;  // the loader keeps this within the scratch
    slot.pPixels = static_cast<std::uint16_t*>(oballoc_malloc(static_cast<std::size_t>(nSize)));
    if (slot.pPixels == nullptr) {
        graph_free_png(pPng);
        return -1;
    }
    slot.nWidth = pPng->nWidth;
    slot.nHeight = pPng->nHeight;
    slot.nSize = nSize;
    fill_slot(pCtx, slot, pPng);
    graph_free_png(pPng);
    return pCtx->nSlots++;
}

// Refills the slot only when the new image has the slot's exact size; otherwise returns -1 and
// leaves the pixels as they were.
int graph_reload_image_slot(GraphContext* pCtx, int nSlot, const char* szPath) {
    if (!slot_ok(pCtx, nSlot) || szPath == nullptr) return -1;
    GraphSlot& slot = pCtx->slots[static_cast<std::size_t>(nSlot)];
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    int r = -1;
    if (pPng->nWidth == slot.nWidth && pPng->nHeight == slot.nHeight && slot.nSize == slot.nWidth * slot.nHeight * 2) {
        fill_slot(pCtx, slot, pPng);
        r = 0;
    }
    graph_free_png(pPng);
    return r;
}

// This and the next three accessors return NULL or 0 for an invalid context or index.
std::uint16_t* graph_get_slot_pixels(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].pPixels : nullptr;
}

int graph_get_slot_width(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nWidth : 0;
}

int graph_get_slot_height(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nHeight : 0;
}

int graph_get_slot_size(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nSize : 0;
}

// Returns a fresh scratch-sized copy, or NULL on failure. Any size the loader accepts is converted
// here, whereas the reload below requires GRAPH_WIDTH x GRAPH_HEIGHT.
std::uint16_t* graph_load_background(GraphContext* pCtx, const char* szPath) {
    if (pCtx == nullptr || szPath == nullptr) return nullptr;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return nullptr;
    auto* pCopy = static_cast<std::uint16_t*>(oballoc_malloc(GRAPH_SCRATCH_SIZE));
    if (pCopy != nullptr && !background_into(pCtx, pPng, pCopy)) {
        oballoc_free(pCopy);
        pCopy = nullptr;
    }
    graph_free_png(pPng);
    return pCopy;
}

int graph_reload_background(GraphContext* pCtx, std::uint16_t* pCopy, const char* szPath) {
    if (pCtx == nullptr || pCopy == nullptr || szPath == nullptr) return -1;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    // The conversion runs only when the size matches; on a mismatch or a failed borrow, pCopy
    // keeps its old contents, since the copy out happens last.
    const bool bOk = pPng->nWidth == GRAPH_WIDTH && pPng->nHeight == GRAPH_HEIGHT && background_into(pCtx, pPng, pCopy);
    graph_free_png(pPng);
    return bOk ? 0 : -1;
}
