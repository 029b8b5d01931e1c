// A close during the design of a 90 s take waits at most 50 ms of the design thread's CPU time: a stop
// requested just before each of the design's three longest stretches without a look at the flag
// unwinds within the bound. CPU time of the design thread, not wall time, so a busy machine does not
// stretch it. (The stretches themselves are only reported: on a loaded host a fresh huge page's fault
// can cost tens of milliseconds of kernel time anywhere, once; a close is timed where the code is slow.)
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "design/DesignJob.h"
#include "support/DesignTakes.h"

namespace {

constexpr double kCloseBoundSeconds = 0.050;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Stands in for the plug-in object's alive flag. Each time the design looks at it, the design thread's
// CPU time since the last look is measured; at look `closeAfter` the flag is cleared, as a closing
// object clears it right after the design last looked.
struct CloseWatch {
    std::atomic<std::uint8_t> alive{1};
    qm::DesignCancel cancel;
    std::uint64_t looks = 0;
    std::uint64_t closeAfter = std::numeric_limits<std::uint64_t>::max();
    double last = 0.0;
    double closedAt = -1.0;
    static constexpr int kKept = 3;
    double longest[kKept] = {};             // the longest stretches, longest first
    std::uint64_t endsAt[kKept] = {};       // the look that ended each

    CloseWatch() { cancel.alive = &alive; }

    static bool poll(const void* self) {
        auto* w = static_cast<CloseWatch*>(const_cast<void*>(self));
        const double now = threadSeconds();
        ++w->looks;
        const double stretch = now - w->last;
        for (int i = 0; i < kKept; ++i) {
            if (!(stretch > w->longest[i])) continue;
            for (int j = kKept - 1; j > i; --j) {
                w->longest[j] = w->longest[j - 1];
                w->endsAt[j] = w->endsAt[j - 1];
            }
            w->longest[i] = stretch;
            w->endsAt[i] = w->looks;
            break;
        }
        const bool stop = w->cancel.requested();
        if (w->looks == w->closeAfter) {
            w->alive = 0;
            w->closedAt = threadSeconds();
        }
        w->last = threadSeconds();
        return stop;
    }
};

TEST(DesignCloseLatency, AClosedDesignOfANinetySecondTakeReturnsWithinFiftyMilliseconds) {
    const qm::Take take = test::designTake(test::DesignTakeKind::kSpeech, 90.0, 48000.0);
    if (take.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    ASSERT_TRUE(take.analysis.valid);
    const qm::ProbeRequest probe = test::recordingProbe();
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(1);
    const auto design = [&](CloseWatch& watch) {
        // Each design starts without the take's cache, as the first one did: a cache the whole design
        // filled would leave the later ones fewer looks, and a close timed near the end never comes.
        take.designCache.reset();
        // Registered first, so the design's own registration inside is ignored and this one asks.
        const oxl::CancelPointScope points(&CloseWatch::poll, &watch);
        watch.last = threadSeconds();
        return qm::designTakeSlot(take, 0, true, nullptr, 100.0, probe, nullptr, &watch.cancel);
    };

    // The whole design, its longest stretches without a look found.
    CloseWatch whole;
    EXPECT_TRUE(design(whole)[qm::cs::kValid] > 0.5f);
    std::printf("longest stretches without a look: %.2f, %.2f, %.2f ms of CPU (%llu looks)\n", 1e3 * whole.longest[0],
                1e3 * whole.longest[1], 1e3 * whole.longest[2], static_cast<unsigned long long>(whole.looks));

    // Closed just before each: the design unwinds to its caller within the bound.
    for (int i = 0; i < CloseWatch::kKept; ++i) {
        if (whole.endsAt[i] < 2) continue;
        CloseWatch closed;
        closed.closeAfter = whole.endsAt[i] - 1;
        bool cancelled = false;
        try {
            design(closed);
        } catch (const qm::DesignCancelled&) {
            cancelled = true;
        }
        const double returned = threadSeconds();
        // Which stretches are longest depends on the machine's load; one may end at the design's last
        // look, after which the design finishes instead of unwinding: it must not look again uncancelled.
        EXPECT_TRUE(cancelled || closed.looks == closed.closeAfter) << "look " << closed.closeAfter;
        ASSERT_GE(closed.closedAt, 0.0);
        EXPECT_LE(returned - closed.closedAt, kCloseBoundSeconds) << "closed after look " << closed.closeAfter;
        std::printf("closed after look %llu: returned after %.2f ms of CPU\n",
                    static_cast<unsigned long long>(closed.closeAfter), 1e3 * (returned - closed.closedAt));
    }
    qm::spectralSwitch().store(was);
}

}  // namespace
