// Abandoning a design: what asks it to stop (the alive flag, the slots' generation), the cancel points
// of the loops below the stages (only the registered thread's), and a design stopped at any of its
// cancel points unwinds to the caller without ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/ToneLoop.h"
#include "platform/CancelPoint.h"
#include "support/DesignStop.h"
#include "support/Signals.h"

namespace {

using namespace qm;

TEST(DesignCancel, StopsWhenTheObjectClosesOrItsSlotsMoveOn) {
    std::mutex guard;
    std::atomic<std::uint8_t> alive{1};
    std::atomic<std::int32_t> generation{7};
    struct Case {
        bool withAlive, withGeneration;
        std::uint8_t aliveNow;
        std::int32_t generationNow;
        bool stops;
    };
    const Case cases[] = {
        {false, false, 0, 8, false},  // no flag: nothing cancels
        {true, false, 1, 8, false},   // only the flag counts
        {true, false, 0, 7, true},
        {true, true, 1, 7, false},
        {true, true, 1, 8, true},     // a state load or a new take moved the generation
        {true, true, 0, 7, true},     // closing: the generation is not read
    };
    for (const Case& c : cases) {
        DesignCancel cancel;
        cancel.guard = &guard;
        cancel.alive = c.withAlive ? &alive : nullptr;
        cancel.generation = c.withGeneration ? &generation : nullptr;
        cancel.startGeneration = 7;
        alive = c.aliveNow;
        generation = c.generationNow;
        EXPECT_EQ(cancel.requested(), c.stops) << c.withAlive << c.withGeneration << int(c.aliveNow) << c.generationNow;
        if (c.stops) EXPECT_THROW(cancel.check(), DesignCancelled);
        else EXPECT_NO_THROW(cancel.check());
    }
}

bool alwaysStop(const void*) { return true; }

TEST(CancelPoint, OnlyTheRegisteredThreadIsStoppedAndOnlyWhileRegistered) {
    for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(oxl::cancelPoint());  // nothing registered
    bool thrown = false;
    {
        const oxl::CancelPointScope scope(&alwaysStop, nullptr);
        std::thread other([] {
            for (int i = 0; i < 1000; ++i) oxl::cancelPoint();  // another thread's loops run on
        });
        other.join();
        // A second registration while one is active is ignored (and leaves the first in place).
        { const oxl::CancelPointScope second(nullptr, nullptr); }
        try {
            for (std::uint32_t i = 0; i < oxl::CancelPointScope::kStride; ++i) oxl::cancelPoint();
        } catch (const oxl::JobCancelled&) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown) << "not asked within one stride";
    for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(oxl::cancelPoint());
}

TEST(CancelPoint, BuffersFilledInPiecesHoldWhatOneSweepWouldAndStopBetweenPieces) {
    const std::size_t piece = oxl::kFillPiece;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 7}) {
        std::vector<float> source(n);
        for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<float>(i) * 0.5f - 3.0f;
        std::vector<float> filled{9.0f}, copied{9.0f};
        oxl::assignInPieces(filled, n, -100.0f);
        oxl::copyInPieces(copied, source.data(), n);
        EXPECT_EQ(filled, std::vector<float>(n, -100.0f)) << n;
        EXPECT_EQ(copied, source) << n;
    }
    // Each piece asks: a stop within a take-long fill unwinds before the fill ends.
    const oxl::CancelPointScope scope(&alwaysStop, nullptr);
    std::vector<float> big;
    EXPECT_THROW(oxl::assignInPieces(big, (oxl::CancelPointScope::kStride + 2) * piece, 0.0f), oxl::JobCancelled);
    EXPECT_LT(big.size(), (oxl::CancelPointScope::kStride + 2) * piece);
}

TEST(DesignCancel, ADesignStoppedAtAnyCancelPointUnwindsToItsCaller) {
    const std::vector<float> x = test::speechOverFloor("The quick brown fox jumps over the lazy dog.", 4.0, 48000, 3e-4, 3);
    if (x.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    const TakeAnalysis a = analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, 48000.0);
    ASSERT_TRUE(a.valid);

    auto design = [&](test::StopAtPoll& stop, DesignContext& context) {
        context.cancel = stop.cancel;
        const oxl::CancelPointScope points(&test::StopAtPoll::poll, &stop);
        return runToneLoop(a, x.data(), static_cast<std::int64_t>(x.size()), 1, 1, nullptr, 48000.0, 120.0, context);
    };
    // The first design of the process fills process-wide memos, through cancel points the later ones
    // no longer reach: the polls are counted on a later design.
    {
        test::StopAtPoll first;
        DesignContext fresh;
        (void)design(first, fresh);
    }
    test::StopAtPoll whole;
    DesignContext plain;
    const ChainSettings full = design(whole, plain);
    ASSERT_TRUE(full.valid());
    ASSERT_GT(whole.polls, 20u) << "the stages' loops ask";

    // Early, in the middle and at the very end; the context comes back as it was given.
    for (const std::uint64_t n : {std::uint64_t{1}, whole.polls / 7, whole.polls / 2, whole.polls - 1, whole.polls}) {
        test::StopAtPoll stop;
        stop.stopAt = n;
        DesignContext context;
        context.cache.asked = true;
        context.cache.correctionDb = 1.5f;
        EXPECT_THROW(design(stop, context), DesignCancelled) << "poll " << n << " of " << whole.polls;
        EXPECT_LE(stop.polls, n + 1) << "ran on after the stop";
        EXPECT_TRUE(context.cache.asked);
        EXPECT_EQ(context.cache.correctionDb, 1.5f);
    }
}

}  // namespace
