// The microcontroller frame parser's fuzz entry point on its seed corpus, mutated, and random
// bytes; the sanitizers and the entry point's own checks catch what goes wrong.
#include "fuzz_inputs.h"

#include <gtest/gtest.h>

TEST(McuFramesFuzz, SeedsMutationsAndRandomBytes) {
    FuzzInputs inputs(fuzz_corpus("uart_mcu"), 20261214);
    for (int i = 0; i < 20000; ++i) {
        const FuzzInput in = inputs.next(70);
        ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
    }
}
