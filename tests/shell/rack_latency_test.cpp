// The rack's gate and hiss reducer stay aligned with the engine's chain when "low_latency" moves the
// chain latency without a rebuild.
#include <gtest/gtest.h>

#include <vector>

#include "FenoAccess.h"

namespace {

using Access = oxl::FenoForOxlTestAccess;

TEST(RackLatency, GateAndHissDelaysFollowTheChainLatency) {
    testhost::OpenPlugin p;
    Access::stopHousekeeping(*p.fx);  // no rebuild may prepare the rack behind the test's back
    const qm::ChainEngine& engine = Access::engine(*p.fx);
    qm::suite::Rack& rack = Access::rack(*p.fx);
    const std::vector<float> silence(512, 0.0f);
    p.run(silence, 512);
    const int prepared = engine.chainLatency();

    for (float lowLatency : {0.0f, 1.0f, 0.0f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "low_latency " << lowLatency);
        p.setPlain(oxl::kLowLatencyHost, lowLatency);
        p.run(silence, 512);
        ASSERT_EQ(engine.lowLatency(), lowLatency > 0.5f);
        EXPECT_EQ(rack.gate().chainLatency(), engine.chainLatency());
        EXPECT_EQ(rack.hissReducer().chainLatency(), engine.chainLatency());
        if (lowLatency < 0.5f) EXPECT_EQ(engine.chainLatency(), prepared + engine.riderLookAheadCap());
        else EXPECT_EQ(engine.chainLatency(), prepared);
    }
}

}  // namespace
