// Every chain module reports the latency it really has: an impulse leaves exactly lookAhead() /
// latency() samples later, whatever the block split, and an aliased one-channel block is delayed
// once. The engine's null test depends on this sum being true.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/ChainCompressor.h"
#include "engine/CorrectiveEq.h"
#include "engine/CutFilter.h"
#include "engine/DynamicEqBand.h"
#include "engine/DynamicEqBank.h"
#include "engine/Expander.h"
#include "engine/FxReturns.h"
#include "engine/NotchBank.h"
#include "engine/PlosiveGuard.h"
#include "engine/Rider.h"
#include "engine/SafetyLimiter.h"
#include "engine/SpectralCleanup.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "engine/ToneEq.h"
#include "engine/ToneHold.h"
#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace {

using ProcessFn = std::function<void(qm::StereoBlock, int)>;

struct ModuleCase {
    std::string name;
    int expectedLatency;
    // Prepares a fresh module for `channels` channels; returns its processing call and its reported
    // latency.
    std::function<std::pair<ProcessFn, int>(int channels)> make;
    // Relative tolerance of the passed impulse; 0 = bit-exact.
    double toleranceRel = 0.0;
    // Error allowed around the impulse, relative to its height; 0 = exact silence. A module that
    // works through a transform spreads its rounding over the frame.
    double residueRel = 0.0;
};

// The impulse sample as it leaves, exact or within the case's relative tolerance; the samples around
// it silent or within the residue allowed (height: the impulse's).
testing::AssertionResult passed(float got, float want, const ModuleCase& mc, float height) {
    const double err = std::fabs(double(got) - want);
    const bool ok = want == 0.0f ? err <= mc.residueRel * std::fabs(height)
                                 : (mc.toleranceRel == 0.0 ? got == want : err <= std::fabs(want) * mc.toleranceRel);
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << " instead of " << want;
}

using test::kRate;

// A case for module type M: `prepare(m, channels)` sets it up, `latency(m)` reads what it reports,
// and process is its StereoBlock call.
template <class M, class Prepare, class Latency>
ModuleCase moduleCase(std::string name, int expected, Prepare prepare, Latency latency) {
    return {std::move(name), expected, [prepare, latency](int ch) {
                auto m = std::make_shared<M>();
                prepare(*m, ch);
                return std::pair{ProcessFn([m](qm::StereoBlock b, int n) { m->process(b, n); }), latency(*m)};
            }};
}

template <class M, class Prepare>
ModuleCase plainCase(std::string name, Prepare prepare) {
    return moduleCase<M>(std::move(name), 0, prepare, [](const M&) { return 0; });
}

// Adapters for the modules whose process takes other arguments.
struct KeylessPlosiveGuard : qm::PlosiveGuard {
    void process(qm::StereoBlock b, int n) noexcept { qm::PlosiveGuard::process(b, n, nullptr); }
};
struct StereoSpectralCleanup : qm::SpectralCleanup {
    void process(qm::StereoBlock b, int n) noexcept {
        float* p[2] = {b.left, b.right};
        qm::SpectralCleanup::process(p, n);
    }
};
struct StereoFxReturns : qm::FxReturns {
    int channels = 2;
    void process(qm::StereoBlock b, int n) noexcept { qm::FxReturns::process(b, channels, n); }
};

// Expander and rider at range 0 apply their neutral gain fastPow2(0) = 1 - 1.1e-6 as the compressor does.
ModuleCase neutralGain(ModuleCase c) {
    c.toleranceRel = 2e-6;
    return c;
}

// A fresh compressor applies its neutral gain fastPow2(0) = 1 - 1.1e-6 (the fast exponent's error at 0).
ModuleCase compressorCase() {
    ModuleCase c = plainCase<qm::ChainCompressor>("ChainCompressor", [](auto& m, int ch) { m.prepare(ch, kRate, 1); });
    c.toleranceRel = 2e-6;
    return c;
}

// Every reduction off: a delay through the forward and inverse transform, exact up to its rounding.
ModuleCase spectralCase() {
    ModuleCase c = moduleCase<StereoSpectralCleanup>("SpectralCleanup", 2048, [](auto& m, int ch) { m.prepare(ch, kRate); },
                                                     [](const auto& m) { return m.latency(); });
    c.toleranceRel = 1e-6;
    c.residueRel = 1e-6;
    return c;
}

std::vector<ModuleCase> cases() {
    const auto lookAhead = [](const auto& m) { return m.lookAhead(); };
    return {
        neutralGain(moduleCase<qm::Expander>("Expander", 72, [](auto& m, int ch) {
            m.prepare(ch, kRate, 1.5f);
            m.rangeDb = 0.0f;
        }, lookAhead)),
        neutralGain(moduleCase<qm::Rider>("Rider", 1200, [](auto& m, int ch) {
            m.prepare(ch, kRate);
            m.setLookAhead(1200);
            m.rangeDb = 0.0f;
        }, lookAhead)),
        moduleCase<qm::SplitBandDynamics>("DeEsser", 38, [](auto& m, int ch) { m.prepare(ch, kRate, 0.8f); },
                                          lookAhead),
        moduleCase<qm::SplitBandDynamics>("SecondStage", 0, [](auto& m, int ch) { m.prepare(ch, kRate, 0.0f); },
                                          lookAhead),
        // Ceiling 0 dB: the full-scale test impulse passes unlimited.
        moduleCase<qm::SafetyLimiter>("SafetyLimiter", 48,
                                      [](auto& m, int ch) { m.prepare(ch, false, kRate, 0.0f); }, lookAhead),
        moduleCase<qm::SafetyLimiter>("SafetyLimiterLight", 48,
                                      [](auto& m, int ch) { m.prepare(ch, true, kRate, 0.0f); }, lookAhead),
        spectralCase(),
        plainCase<qm::CutFilter>("CutFilter", [](auto& m, int ch) { m.prepare(ch, true, kRate); }),
        plainCase<qm::NotchBank>("NotchBank", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<KeylessPlosiveGuard>("PlosiveGuard", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<qm::CorrectiveEq>("CorrectiveEq", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<qm::ToneEq>("ToneEq", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<qm::DynamicEqBand>("DynamicEqBand", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<qm::ToneHold>("ToneHold", [](auto& m, int ch) { m.prepare(ch, kRate); }),
        plainCase<qm::DynamicEqBank>("DynamicEqBank",
                                     [](auto& m, int ch) { m.prepare(ch, qm::BankDetectorSettings{}, kRate); }),
        compressorCase(),
        plainCase<StereoFxReturns>("FxReturns", [](auto& m, int ch) {
            m.prepare(kRate);
            m.channels = ch;
        }),
    };
}

// Names the case in the test list (the default printer would dump its bytes, pointers included).
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleLatency : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleLatency, ImpulseLeavesAtTheReportedLatencyForAnySplit) {
    const ModuleCase& mc = GetParam();
    auto [process, latency] = mc.make(2);
    ASSERT_EQ(latency, mc.expectedLatency);
    const int frames = latency + 600;
    std::vector<float> l(static_cast<std::size_t>(frames), 0.0f), r = l;
    l[3] = 1.0f;
    r[5] = -0.5f;
    const int splits[] = {0, 1, 31, 32, 33, 256, 7, 0, 100};
    int pos = 0;
    for (int k = 0; pos < frames; ++k) {
        const int n = std::min(splits[k % 9], frames - pos);
        test::AllocCounter counter;
        process({l.data() + pos, r.data() + pos}, n);
        ASSERT_EQ(counter.count(), 0u) << mc.name << " frames " << n;
        pos += n;
    }
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(passed(l[static_cast<std::size_t>(i)], i == 3 + latency ? 1.0f : 0.0f, mc, 1.0f))
            << mc.name << " left " << i;
        ASSERT_TRUE(passed(r[static_cast<std::size_t>(i)], i == 5 + latency ? -0.5f : 0.0f, mc, 0.5f))
            << mc.name << " right " << i;
    }
}

TEST_P(ModuleLatency, AliasedOneChannelBlockIsDelayedOnce) {
    const ModuleCase& mc = GetParam();
    for (const int channels : {1, 2}) {
        auto [process, latency] = mc.make(channels);
        std::vector<float> x(static_cast<std::size_t>(latency + 300), 0.0f);
        x[2] = 0.25f;
        for (std::size_t pos = 0; pos < x.size(); pos += 64) {
            const int n = static_cast<int>(std::min<std::size_t>(64, x.size() - pos));
            process({x.data() + pos, x.data() + pos}, n);
        }
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(passed(x[i], static_cast<int>(i) == 2 + latency ? 0.25f : 0.0f, mc, 0.25f))
                << mc.name << " channels " << channels << " sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Chain, ModuleLatency, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ModuleLatency, LookAheadsFollowTheRate) {
    qm::Expander e;
    e.prepare(2, 44100.0, 1.5f);
    EXPECT_EQ(e.lookAhead(), 66);  // 66.15
    qm::SplitBandDynamics s;
    s.prepare(2, 44100.0, 0.8f);
    EXPECT_EQ(s.lookAhead(), 35);  // 35.28
    qm::SafetyLimiter l;
    l.prepare(2, false, 44100.0, -1.0f);
    EXPECT_EQ(l.lookAhead(), 44);
    l.prepare(2, false, 4000.0, -1.0f);
    EXPECT_EQ(l.lookAhead(), 15);  // never below 15: the true-peak detector's delay of 12 fits inside
    qm::SpectralCleanup c;
    c.prepare(2, 96000.0);
    EXPECT_EQ(c.latency(), 4096);
    c.prepare(2, 192000.0);
    EXPECT_EQ(c.latency(), 8192);
    qm::Rider r;
    r.prepare(2, 48000.0);
    EXPECT_EQ(r.lookAhead(), 0);
    r.setLookAhead(5000);
    EXPECT_EQ(r.lookAhead(), 1440);  // at most 30 ms
}

}  // namespace
