// Every test runs with flush-to-zero on, as the audio and worker threads do.
#include <gtest/gtest.h>

#include "platform/FloatMode.h"

namespace {
class FtzEnvironment : public ::testing::Environment {
public:
    void SetUp() override { oxl::enableFlushToZero(); }
};
const auto* const kFtz = ::testing::AddGlobalTestEnvironment(new FtzEnvironment);
}  // namespace
