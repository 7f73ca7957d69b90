// The NMEA reader's fuzz entry point on its seed corpus, mutated, and random bytes; the
// sanitizers and the entry point's own checks catch what goes wrong.
#include "fuzz_inputs.h"

#include <gtest/gtest.h>

TEST(NmeaFuzz, SeedsMutationsAndRandomBytes) {
    FuzzInputs inputs(fuzz_corpus("gps_nmea"), 20261215);
    for (int i = 0; i < 10000; ++i) {
        const FuzzInput in = inputs.next(300);
        ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
    }
}
