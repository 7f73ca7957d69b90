// The NMEA reader's fuzz checks on its seed corpus, mutated, and random bytes: however the text is
// cut into reads, every chunk fits the line buffer and ends in its zero byte, and the fix, speed
// and course stay in range (the sanitizers watch every access).
#include "fuzz_inputs.h"

#include <gtest/gtest.h>

std::string gps_nmea_fuzz_check(const std::uint8_t* pData, std::size_t nSize);

TEST(NmeaFuzz, SeedsMutationsAndRandomBytes) {
    FuzzInputs inputs(fuzz_corpus("gps_nmea"), 20261215);
    for (int i = 0; i < 10000; ++i) {
        const FuzzInput in = inputs.next(300);
        ASSERT_EQ(gps_nmea_fuzz_check(in.data(), in.size()), "") << fuzz_hex(in);
    }
}
