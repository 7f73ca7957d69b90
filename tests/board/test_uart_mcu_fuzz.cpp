// The microcontroller frame reader's fuzz checks on its seed corpus, mutated, and random bytes:
// the same bytes cut into reads in different ways do the same (battery levels, power key, GUI
// messages, the first key code), and nothing out of range reaches the controller (the sanitizers
// watch every access).
#include "fuzz_inputs.h"

#include <gtest/gtest.h>

std::string uart_mcu_fuzz_check(const std::uint8_t* pData, std::size_t nSize);

TEST(McuFramesFuzz, SeedsMutationsAndRandomBytes) {
    FuzzInputs inputs(fuzz_corpus("uart_mcu"), 20261214);
    for (int i = 0; i < 20000; ++i) {
        const FuzzInput in = inputs.next(70);
        ASSERT_EQ(uart_mcu_fuzz_check(in.data(), in.size()), "") << fuzz_hex(in);
    }
}
