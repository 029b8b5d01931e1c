// A design stopped at every few of its cancel points, over the whole job: each stop unwinds to the
// caller (a cancel point under a function that may not throw would end the process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "analysis/TakeAnalyser.h"
#include "design/ToneLoop.h"
#include "platform/CancelPoint.h"
#include "support/DesignStop.h"
#include "support/Signals.h"

namespace {

using namespace qm;

TEST(DesignCancelSlow, StoppedAtEveryFewCancelPointsOfAWholeDesign) {
    const std::vector<float> s = test::speech("The quick brown fox jumps over the lazy dog.", 48000, "en-us");
    if (s.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<float> x(6 * 48000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()];
    const TakeAnalysis a = analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, 48000.0);
    ASSERT_TRUE(a.valid);
    auto design = [&](test::StopAtPoll& stop) {
        DesignContext context;
        context.cancel = stop.cancel;
        const oxl::CancelPointScope points(&test::StopAtPoll::poll, &stop);
        return runToneLoop(a, x.data(), static_cast<std::int64_t>(x.size()), 0, 0, nullptr, 48000.0, 120.0, context);
    };
    test::StopAtPoll whole;
    ASSERT_TRUE(design(whole).valid());
    const std::uint64_t step = std::max<std::uint64_t>(1, whole.polls / 150);
    for (std::uint64_t n = 1; n <= whole.polls; n += step) {
        test::StopAtPoll stop;
        stop.stopAt = n;
        EXPECT_THROW(design(stop), DesignCancelled) << "poll " << n << " of " << whole.polls;
    }
}

}  // namespace
