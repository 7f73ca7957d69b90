// The elementary-stream parsers and the stream header store take the encoder's bytes: any input
// stays inside its buffer and leaves a header no longer than the store's.
#include "rtsp_es_parse.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize > 65536) return 0;
    const int nLen = static_cast<int>(nSize);
    // Exactly the input's size on the heap, so the sanitizer sees any read beyond it.
    std::vector<std::uint8_t> in(pData, pData + nSize);
    EsNalInfo info{};
    if (es_find_nal_unit(in.data(), nLen, &info) > nLen) std::abort();
    int w = 0, h = 0;
    es_get_sps_size(in.data(), nLen, &w, &h);
    es_find_sps_size(in.data(), nLen, &w, &h);
    es_get_slice_type(in.data(), nLen);
    if (es_find_header_end(in.data(), nLen) > nLen) std::abort();
    std::vector<std::uint8_t> dst(nSize + 1);
    if (es_copy_param_sets(dst.data(), in.data(), nLen) > nLen) std::abort();
    if (es_find_vop(dst.data(), in.data(), nLen) > nLen) std::abort();
    es_parse_mpeg_seq_header(in.data(), nLen, &w, &h);
    std::vector<std::uint8_t> copy = in;
    es_length_to_start_codes(copy.data(), nLen);

    rtsp_clear_stream_header();
    std::FILE* pOut = std::freopen("/dev/null", "w", stdout);
    rtsp_save_stream_header(nullptr, in.data(), nLen);
    (void)pOut;
    if (rtsp_get_stream_header_len() > nLen) std::abort();
    rtsp_build_fmtp(0, &w, &h);
    rtsp_clear_stream_header();
    return 0;
}
