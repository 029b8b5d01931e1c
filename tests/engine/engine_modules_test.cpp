// Every chain module reports the latency it really has: an impulse leaves exactly lookAhead() /
// latency() samples later, whatever the block split, and an aliased one-channel block is delayed
// once. The engine's null test depends on this sum being true.
#include <gtest/gtest.h>

#include <functional>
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
#include "engine/SplitBandDynamics.h"
#include "engine/ToneEq.h"
#include "engine/ToneHold.h"
#include "support/AllocCounter.h"

namespace {

struct ModuleCase {
    std::string name;
    int expectedLatency;
    // Prepares a fresh module for `channels` channels and returns its processing call and its
    // reported latency.
    std::function<std::pair<std::function<void(qm::StereoBlock, int)>, int>(int channels)> make;
};

template <class M>
std::shared_ptr<M> fresh() {
    return std::make_shared<M>();
}

std::vector<ModuleCase> cases() {
    constexpr double kRate = 48000.0;
    std::vector<ModuleCase> v;
    v.push_back({"Expander", 72, [](int ch) {
                     auto m = fresh<qm::Expander>();
                     m->prepare(ch, kRate, 1.5f);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"Rider", 1200, [](int ch) {
                     auto m = fresh<qm::Rider>();
                     m->prepare(ch, kRate);
                     m->setLookAhead(1200);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"DeEsser", 38, [](int ch) {
                     auto m = fresh<qm::SplitBandDynamics>();
                     m->prepare(ch, kRate, 0.8f);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"SecondStage", 0, [](int ch) {
                     auto m = fresh<qm::SplitBandDynamics>();
                     m->prepare(ch, kRate, 0.0f);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"SafetyLimiter", 48, [](int ch) {
                     auto m = fresh<qm::SafetyLimiter>();
                     m->prepare(ch, false, kRate, -1.0f);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"SafetyLimiterLight", 48, [](int ch) {
                     auto m = fresh<qm::SafetyLimiter>();
                     m->prepare(ch, true, kRate, -1.0f);
                     return std::pair{std::function<void(qm::StereoBlock, int)>(
                                          [m](qm::StereoBlock b, int n) { m->process(b, n); }),
                                      m->lookAhead()};
                 }});
    v.push_back({"SpectralCleanup", 2048, [](int ch) {
                     auto m = fresh<qm::SpectralCleanup>();
                     m->prepare(ch, kRate);
                     return std::pair{std::function<void(qm::StereoBlock, int)>([m](qm::StereoBlock b, int n) {
                                          float* p[2] = {b.left, b.right};
                                          m->process(p, n);
                                      }),
                                      m->latency()};
                 }});
    // The stages without look-ahead.
    auto plain = [](std::string name, auto prepareAndProcess) {
        return ModuleCase{name, 0, [prepareAndProcess](int ch) {
                              return std::pair{prepareAndProcess(ch), 0};
                          }};
    };
    using Fn = std::function<void(qm::StereoBlock, int)>;
    v.push_back(plain("CutFilter", [](int ch) -> Fn {
        auto m = fresh<qm::CutFilter>();
        m->prepare(ch, true, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("NotchBank", [](int ch) -> Fn {
        auto m = fresh<qm::NotchBank>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("PlosiveGuard", [](int ch) -> Fn {
        auto m = fresh<qm::PlosiveGuard>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n, nullptr); };
    }));
    v.push_back(plain("CorrectiveEq", [](int ch) -> Fn {
        auto m = fresh<qm::CorrectiveEq>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("ToneEq", [](int ch) -> Fn {
        auto m = fresh<qm::ToneEq>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("DynamicEqBand", [](int ch) -> Fn {
        auto m = fresh<qm::DynamicEqBand>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("ToneHold", [](int ch) -> Fn {
        auto m = fresh<qm::ToneHold>();
        m->prepare(ch, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("DynamicEqBank", [](int ch) -> Fn {
        auto m = fresh<qm::DynamicEqBank>();
        m->prepare(ch, qm::BankDetectorSettings{}, kRate);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("ChainCompressor", [](int ch) -> Fn {
        auto m = fresh<qm::ChainCompressor>();
        m->prepare(ch, kRate, 1);
        return [m](qm::StereoBlock b, int n) { m->process(b, n); };
    }));
    v.push_back(plain("FxReturns", [](int ch) -> Fn {
        auto m = fresh<qm::FxReturns>();
        m->prepare(kRate);
        return [m, ch](qm::StereoBlock b, int n) { m->process(b, ch, n); };
    }));
    return v;
}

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
        ASSERT_EQ(l[static_cast<std::size_t>(i)], i == 3 + latency ? 1.0f : 0.0f) << mc.name << " left " << i;
        ASSERT_EQ(r[static_cast<std::size_t>(i)], i == 5 + latency ? -0.5f : 0.0f) << mc.name << " right " << i;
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
            ASSERT_EQ(x[i], static_cast<int>(i) == 2 + latency ? 0.25f : 0.0f)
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
    EXPECT_EQ(l.lookAhead(), 8);  // never below 8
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
