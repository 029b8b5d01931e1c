// The long soak of the chain engine: the short one's random call sequences, many seeds, every rate
// and both modes (a few minutes natively).
#include <gtest/gtest.h>

#include "support/EngineSoak.h"

namespace {

TEST(EngineSoakLong, RandomCallsStayFiniteWithoutAllocatingOrLocking) {
    std::uint32_t seed = 5000u;
    for (const double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        for (const bool light : {false, true}) {
            for (int k = 0; k < 4; ++k) test::runEngineSoak({seed++, 25000, rate, light});
        }
    }
}

}  // namespace
