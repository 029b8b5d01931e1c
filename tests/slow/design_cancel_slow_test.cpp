// A design stopped at every few of its cancel points, over the whole job: each stop unwinds to the
// caller (a cancel point under a function that may not throw would end the process).
#include <gtest/gtest.h>

#include <execinfo.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>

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
    // The first design of the process fills process-wide memos, through cancel points the later ones
    // no longer reach: the polls are counted on a later design.
    {
        test::StopAtPoll first;
        (void)design(first);
    }
    test::StopAtPoll whole;
    ASSERT_TRUE(design(whole).valid());
    const std::uint64_t step = std::max<std::uint64_t>(1, whole.polls / 150);
    for (std::uint64_t n = 1; n <= whole.polls; n += step) {
        test::StopAtPoll stop;
        stop.stopAt = n;
        EXPECT_THROW(design(stop), DesignCancelled) << "poll " << n << " of " << whole.polls;
    }
}

// Each cancel point's call site stopped at once, the first time it asks: a site that only a short or
// rare loop reaches (a search's sweep, a stage of one style) is stopped too, not only the points that
// a stride over the whole job happens to land on.
struct StopAtNewSite {
    qm::DesignCancel cancel;
    std::atomic<std::uint8_t> alive{1};
    std::set<void*>* seen = nullptr;
    void* stoppedAt = nullptr;

    StopAtNewSite() { cancel.alive = &alive; }

    static bool poll(const void* self) {
        auto* s = static_cast<StopAtNewSite*>(const_cast<void*>(self));
        if (s->alive != 0) {
            void* frames[3] = {};
            // This function, oxl::cancelPoint, and the loop that asked.
            if (backtrace(frames, 3) == 3 && s->seen->insert(frames[2]).second) {
                s->stoppedAt = frames[2];
                s->alive = 0;
            }
        }
        return s->cancel.requested();
    }
};

TEST(DesignCancelSlow, StoppedOnceAtEachCancelPointOfEveryStyle) {
    const std::vector<float> x = test::speechOverFloor("The quick brown fox jumps over the lazy dog.", 4.0, 48000, 3e-4, 3);
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const TakeAnalysis a = analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, 48000.0);
    ASSERT_TRUE(a.valid);
    std::set<void*> seen;
    for (int style = 0; style < 5; ++style) {
        for (int mode : {1, 0}) {
            for (;;) {
                StopAtNewSite stop;
                stop.seen = &seen;
                DesignContext context;
                context.cancel = stop.cancel;
                const oxl::CancelPointScope points(&StopAtNewSite::poll, &stop);
                try {
                    const ChainSettings block =
                        runToneLoop(a, x.data(), static_cast<std::int64_t>(x.size()), style, mode, nullptr, 48000.0,
                                    120.0, context);
                    EXPECT_TRUE(block.valid());
                    break;  // a whole design without a new site
                } catch (const DesignCancelled&) {
                    ASSERT_NE(stop.stoppedAt, nullptr) << "style " << style << " mode " << mode;
                }
            }
        }
    }
    EXPECT_GT(seen.size(), 20u);
}

}  // namespace
