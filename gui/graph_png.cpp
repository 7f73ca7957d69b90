// PNG decoding into RGB planes (libpng), the conversion to RGB565 and PNG writing for looking
// at frames.
#include "graph_png_internal.h"

#include "board.h"
#include "graph_pixels_internal.h"
#include "plat_fd.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// nPos never passes the span's size, since read_from_memory checks the remaining length before
// each copy.
struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::size_t nPos;
};

// When fewer than nLen bytes remain, png_error hands control to png_fail, whose longjmp returns to
// the reader's armed setjmp, so the memcpy is not reached. The remaining-length subtraction cannot
// wrap because nPos stays within the span.
void read_from_memory(png_structp png, png_bytep pOut, png_size_t nLen) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (nLen > r->bytes.size() - r->nPos) png_error(png, "read past the end");
    std::memcpy(pOut, r->bytes.data() + r->nPos, nLen);
    r->nPos += nLen;
}

// libpng reports through these; the loader prints its own one-line failure.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings are dropped and decoding goes on.
void png_warn(png_structp, png_const_charp) {}

// Owns the libpng read and info structs and the decoded rows. The constructor may fail part way,
// so ok() must be true before use, and read_header must run before read_rows, which uses the row
// size it sets.
class PngReader {
public:
    PngReader() {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
        if (m_png == nullptr) {
            std::printf("Failed to create read struct\n");
            return;
        }
        m_info = png_create_info_struct(m_png);
        if (m_info == nullptr) std::printf("Failed to create info struct\n");
    }
    // Rows came from png_malloc_warn on this struct, so they are freed before the struct is
    // destroyed.
    ~PngReader() {
        for (png_bytep row : m_rows) png_free(m_png, row);
        if (m_png != nullptr) png_destroy_read_struct(&m_png, m_info != nullptr ? &m_info : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool ok() const { return m_png != nullptr && m_info != nullptr; }

    // Reads the header and sets the transforms that leave 8-bit RGB; fills width and height.
    // The row size is read after png_read_update_info, so it is the size after the transforms.
    bool read_header(int& nWidth, int& nHeight) {
        // Armed before any libpng call that can fail; a longjmp from png_fail comes back here with
        // a nonzero value and the header read reports failure.
        if (setjmp(png_jmpbuf(m_png)) != 0) return fail();
        png_read_info(m_png, m_info);
        png_uint_32 w = 0;
        png_uint_32 h = 0;
        int nDepth = 0;
        int nColor = 0;
        png_get_IHDR(m_png, m_info, &w, &h, &nDepth, &nColor, nullptr, nullptr, nullptr);
        // A header may announce any size; nothing larger than the scratch buffer is decoded, and
        // no more rows than it holds at the frame's stride (each row costs a read and an
        // allocation, so a one-pixel-wide image of the whole area would take seconds).
        if (static_cast<unsigned long long>(w) * h * 2 > GRAPH_SCRATCH_SIZE ||
            h > static_cast<png_uint_32>(GRAPH_PNG_MAX_ROWS)) {
            // The size test multiplies in unsigned long long, so 32-bit dimensions cannot wrap
            // width times height times 2.
            std::printf("Png image too large [%ux%u]\n", static_cast<unsigned>(w), static_cast<unsigned>(h));
            return false;
        }
        // Strips 16-bit samples to 8, drops alpha, unpacks sub-byte samples, turns palette and
        // grey into RGB, and lets png_read_image merge interlace passes, so the check below
        // expects three bytes per pixel.
        png_set_strip_16(m_png);
        png_set_strip_alpha(m_png);
        png_set_packing(m_png);
        png_set_packswap(m_png);
        if (nColor == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(m_png);
        if ((nColor & PNG_COLOR_MASK_COLOR) == 0) {
            if (nDepth < 8) png_set_expand_gray_1_2_4_to_8(m_png);
            png_set_gray_to_rgb(m_png);
        }
        png_set_interlace_handling(m_png);
        png_read_update_info(m_png, m_info);
        m_nRowBytes = png_get_rowbytes(m_png, m_info);
        if (png_get_bit_depth(m_png, m_info) != 8 || png_get_channels(m_png, m_info) != 3 ||
            m_nRowBytes != static_cast<std::size_t>(w) * 3) {
            std::printf("Png image format not supported\n");
            return false;
        }
        nWidth = static_cast<int>(w);
        nHeight = static_cast<int>(h);
        return true;
    }

    // Every row is pushed as soon as it is allocated, so the destructor frees the ones already
    // made if a later allocation fails. The setjmp armed in read_header stopped being valid when
    // that function returned, so a new one is armed before reading.
    bool read_rows(int nHeight) {
        m_rows.reserve(static_cast<std::size_t>(nHeight));
        for (int i = 0; i < nHeight; ++i) {
            auto row = static_cast<png_bytep>(png_malloc_warn(m_png, m_nRowBytes));
            if (row == nullptr) {
                std::printf("Failed to allocate memory for png image\n");
                return false;
            }
            m_rows.push_back(row);
        }
        if (setjmp(png_jmpbuf(m_png)) != 0) return fail();
        png_read_image(m_png, m_rows.data());
        // Reads the chunks after the image data; an error here also lands at the setjmp above and
        // yields false.
        png_read_end(m_png, nullptr);
        return true;
    }

    png_structp png() const { return m_png; }
    const std::vector<png_bytep>& rows() const { return m_rows; }

private:
    static bool fail() {
        std::printf("Failed png_jmpbuf\n");
        return false;
    }

    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    std::size_t m_nRowBytes = 0;
    std::vector<png_bytep> m_rows;
};

// Decodes with the reader's input already set up; NULL on any failure.
GraphPng* decode(PngReader& reader) {
    int nWidth = 0;
    int nHeight = 0;
    if (!reader.read_header(nWidth, nHeight) || !reader.read_rows(nHeight)) return nullptr;
    // calloc leaves every header field zero until filled in. The three planes share one block, red
    // then green then blue: a 4x2 image has nPlane 8, green at +8, blue at +16, 24 bytes in all,
    // which is why graph_free_png frees only pRed.
    auto* pPng = static_cast<GraphPng*>(oballoc_calloc(1, sizeof(GraphPng)));
    const std::size_t nPlane = static_cast<std::size_t>(nWidth) * static_cast<std::size_t>(nHeight);
    // The planes are allocated only when the header allocation succeeded; the message tells which
    // allocation failed.
    auto* pPlanes = pPng == nullptr ? nullptr : static_cast<std::uint8_t*>(oballoc_malloc(nPlane * 3));
    if (pPlanes == nullptr) {
        std::printf(pPng == nullptr ? "Failed to allocate space for Png Object\n"
                                    : "Failed to allocate memory for png image\n");
        oballoc_free(pPng);
        return nullptr;
    }
    pPng->nWidth = nWidth;
    pPng->nHeight = nHeight;
    pPng->pRed = pPlanes;
    pPng->pGreen = pPlanes + nPlane;
    pPng->pBlue = pPlanes + 2 * nPlane;
    // This is the RGB565 row size, two bytes per pixel, not the three-byte decoded row: a width of
    // 100 gives 200.
    pPng->nRowBytes = nWidth * 2;
    // Splits each interleaved RGB row into the three planes.
    for (int y = 0; y < nHeight; ++y) {
        const png_bytep row = reader.rows()[static_cast<std::size_t>(y)];
        const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(nWidth);
        for (int x = 0; x < nWidth; ++x) {
            pPng->pRed[base + static_cast<std::size_t>(x)] = row[x * 3];
            pPng->pGreen[base + static_cast<std::size_t>(x)] = row[x * 3 + 1];
            pPng->pBlue[base + static_cast<std::size_t>(x)] = row[x * 3 + 2];
        }
    }
    return pPng;
}

}  // namespace

// Returns NULL for a null path, a file that does not open, or any decode failure. The reader is
// declared after the file object, so it is destroyed first.
GraphPng* graph_load_png(const char* szPath) {
    if (szPath == nullptr) return nullptr;
    graph_init_color_tables();
    const std::string szFile = plat_path(szPath);
    PlatFile f(std::fopen(szFile.c_str(), "rb"));
    if (f == nullptr) {
        std::printf("Failed to open image file [%s]\n", szPath);
        return nullptr;
    }
    PngReader reader;
    if (!reader.ok()) return nullptr;
    png_init_io(reader.png(), f.get());
    return decode(reader);
}

// The span only views the caller's bytes, which must stay valid until this returns; MemoryReader
// lives on this frame for the whole decode.
GraphPng* graph_load_png_from_memory(std::span<const std::uint8_t> bytes) {
    graph_init_color_tables();
    PngReader reader;
    if (!reader.ok()) return nullptr;
    MemoryReader input{bytes, 0};
    png_set_read_fn(reader.png(), &input, read_from_memory);
    return decode(reader);
}

// Frees the single plane block through pRed, then the header.
void graph_free_png(GraphPng* pPng) {
    if (pPng == nullptr) return;
    oballoc_free(pPng->pRed);
    oballoc_free(pPng);
}

// Converts each pixel inside the clip to RGB565. (col & 1) ^ (x & 1) equals the parity of the
// target column tx, the odd flag the YUV form would use; the RGB565 conversion does not use it.
void graph_blit_png(const GraphPng* pPng, int x, int y, HBuf* pTarget, int nStride) {
    GraphSurface s{};
    if (pPng == nullptr || pPng->pRed == nullptr || !graph_surface(pTarget, nStride, s)) return;
    const GraphClip c = graph_clip(s, x, y, pPng->nWidth, pPng->nHeight);
    for (int ty = c.y0; ty < c.y1; ++ty) {
        const auto base = static_cast<std::size_t>(std::int64_t{ty} - y) * static_cast<std::size_t>(pPng->nWidth);
        std::uint16_t* out = s.pPixels + static_cast<std::ptrdiff_t>(ty) * s.nStridePx;
        for (int tx = c.x0; tx < c.x1; ++tx) {
            const std::int64_t col = std::int64_t{tx} - x;
            const std::size_t i = base + static_cast<std::size_t>(col);
            const std::uint32_t rgb = static_cast<std::uint32_t>(pPng->pRed[i]) << 16 |
                                      static_cast<std::uint32_t>(pPng->pGreen[i]) << 8 | pPng->pBlue[i];
            out[tx] = static_cast<std::uint16_t>(
                graph_rgb_to_pixel(GRAPH_COLOR_RGB565, rgb, static_cast<int>((col & 1) ^ (x & 1))));
        }
    }
}

// Worked widening: red 31 gives 248 | 7 = 255, green 63 gives 252 | 3 = 255, red 16 gives 128 | 4
// = 132.
std::vector<std::uint8_t> graph_encode_png(const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride) {
    std::vector<std::uint8_t> out;
    if (pPixels == nullptr || nWidth <= 0 || nHeight <= 0 || nStride < nWidth * 2) return out;
    // Each 5- or 6-bit value widened so that full scale stays full scale.
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(nHeight),
                                            std::vector<png_byte>(static_cast<std::size_t>(nWidth) * 3));
    for (int y = 0; y < nHeight; ++y) {
        // The stride is in bytes and is halved to step in pixels; the check above keeps it at
        // least one row long.
        const std::uint16_t* in = pPixels + static_cast<std::ptrdiff_t>(y) * (nStride / 2);
        png_byte* row = rows[static_cast<std::size_t>(y)].data();
        for (int x = 0; x < nWidth; ++x) {
            const unsigned r = in[x] >> 11;
            const unsigned g = (in[x] >> 5) & 0x3F;
            const unsigned b = in[x] & 0x1F;
            row[x * 3] = static_cast<png_byte>(r << 3 | r >> 2);
            row[x * 3 + 1] = static_cast<png_byte>(g << 2 | g >> 4);
            row[x * 3 + 2] = static_cast<png_byte>(b << 3 | b >> 2);
        }
    }
    // The pointers point into rows, which outlives every libpng call below.
    std::vector<png_bytep> rowPtrs;
    for (auto& r : rows) rowPtrs.push_back(r.data());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    volatile bool bOk = false;  // read after a longjmp
    // An error inside libpng longjmps back here with a nonzero value, skipping bOk = true; bytes
    // already appended to out are then discarded below.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t n) {
                auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
                v->insert(v->end(), data, data + n);
            },
            nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(nWidth), static_cast<png_uint_32>(nHeight), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rowPtrs.data());
        png_write_end(png, nullptr);
        bOk = true;
    }
    // Runs on success and after a longjmp alike, so the structs are released on every path.
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (!bOk) out.clear();
    return out;
}

// Returns 0 on success and -1 for a null path, a failed encode, or a failed open, write, close or
// rename; on the last three the temporary file is removed.
int graph_write_png(const char* szBoardPath, const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride) {
    if (szBoardPath == nullptr) return -1;
    const std::vector<std::uint8_t> bytes = graph_encode_png(pPixels, nWidth, nHeight, nStride);
    if (bytes.empty()) return -1;
    // Written beside and renamed, so a viewer never sees half a file.
    const std::string szFile = plat_path(szBoardPath);
    const std::string szTmp = szFile + ".part";
    PlatFile f(std::fopen(szTmp.c_str(), "wb"));
    if (f == nullptr) return -1;
    const bool bWritten = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    // release() takes the file from its wrapper so the result of fclose is checked; a failed
    // close, short write or failed rename all count as failure.
    if (std::fclose(f.release()) != 0 || !bWritten || std::rename(szTmp.c_str(), szFile.c_str()) != 0) {
        std::remove(szTmp.c_str());
        return -1;
    }
    return 0;
}
