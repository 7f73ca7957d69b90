// The video chain brought up on the simulated co-processor the way the system does it, for
// tests that drive the kit without the system context.
#pragma once

#include "link.h"

#include <cstdint>

struct KitTestChain {
    std::uint32_t nWidth;
    std::uint32_t nHeight;
    std::uint32_t nFps;  // also the key-frame interval in frames
    std::uint32_t nBitRate;
    std::uint32_t nDisplayStd = VSYS_STD_1080P_60;
    Venc_NewDataCb pfnNewData = nullptr;  // the encoded-stream callback
    void* pCbArg = nullptr;
};

// Uses gtest assertions: call it through ASSERT_NO_FATAL_FAILURE.
void kit_build_test_chain(const KitTestChain& c);
