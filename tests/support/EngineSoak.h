#pragma once
// A soak of the chain engine as a host and the shell drive it: random settings blocks (designed values
// moved about, ±1e12 and NaN among them), macro and EQ moves through applySettings, resets, latency
// changes, low latency, tempo, listen, delta, compare and the rack switching in and out, between
// pieces of 0-256 frames of speech scaled up to ±1e5 (the most the shell lets through). Every
// engine call is counted for allocations and locks; the output must stay finite throughout.
// The short run lives in tests/engine/, the long one in tests/slow/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/ChainEngine.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "support/AllocCounter.h"
#include "support/DesignedTake.h"
#include "support/LockCounter.h"
#include "support/Signals.h"

namespace test {

struct SoakRun {
    std::uint32_t seed = 1;
    int calls = 2000;
    double rateHz = 48000.0;
    bool light = false;  // the light mode's flags, as the rebuild sets them
};

// The speech the soak plays: espeak-ng at the run's rate when it is installed, else the speech-like
// take; scaled per piece.
inline std::vector<float> soakSpeech(double rateHz) {
    std::vector<float> x = speech("Sixty six silly sisters sang softly, then the plosive parade popped past.",
                                  static_cast<int>(rateHz));
    if (x.size() < 4096) x = fixture::speechLike(96000).left;
    return x;
}

// Every engine call of the soak goes through here: counted, then the counters are read once at the end.
struct SoakCounts {
    std::size_t allocations = 0;
    std::size_t locks = 0;
    template <class Call>
    void run(Call call) {
        AllocCounter allocs;
        LockCounter locksHere;
        call();
        allocations += allocs.count();
        locks += locksHere.count();
    }
};

inline void runEngineSoak(const SoakRun& run) {
    namespace cs = qm::cs;
    SCOPED_TRACE(testing::Message() << "seed " << run.seed << " rate " << run.rateHz << (run.light ? " light" : " full"));
    Rng rng(run.seed);
    auto coin = [&rng] { return rng.uniform() < 0.5; };

    qm::ChainEngine e;
    fixture::switchEveryStageOn(e);
    e.lightMono = e.lightProcessing = run.light;
    e.spectralAllowed = e.rackAnalysis = !run.light;
    e.prepare(run.rateHz);
    qm::suite::Rack rack;
    rack.prepare(e.chainLatency(), e.safetyLookAhead(), run.rateHz);
    rack.applySettings(qm::SuiteSettings::defaults());

    const qm::ChainSettings designs[3] = {fixture::everyStageBlock(), fixture::busyBlock(), fixture::transparentBlock()};
    const std::vector<float> voice = soakSpeech(run.rateHz);
    std::size_t voiceAt = 0;
    std::vector<float> l(256), r(256);
    qm::ChainMeters meters;
    SoakCounts counts;

    // A block: one of the designs with a few of its floats moved within a factor of two, and now and
    // then one pushed to ±1e12 or NaN (blocks come from stored states and the designer too).
    auto randomBlock = [&] {
        qm::ChainSettings s = designs[rng.range(0, 2)];
        for (int k = rng.range(0, 12); k > 0; --k) {
            const int i = rng.range(1, qm::ChainSettings::kCount - 1);
            const double pick = rng.uniform();
            if (pick < 0.1) s[i] = coin() ? 1e12f : -1e12f;
            else if (pick < 0.13) s[i] = std::numeric_limits<float>::quiet_NaN();
            else s[i] = static_cast<float>(s[i] * (0.5 + rng.uniform()) + (coin() ? 0.0 : rng.bipolar()));
        }
        s[cs::kValid] = rng.uniform() < 0.9 ? 1.0f : 0.0f;
        return s;
    };

    for (int call = 0; call < run.calls; ++call) {
        switch (rng.range(0, 14)) {
            case 0: {
                const qm::ChainSettings s = randomBlock();
                const bool snap = coin();
                counts.run([&] { e.setSettings(s, snap); });
                break;
            }
            case 1: {  // the macros and the user EQ move, as a host automation would
                qm::DesignRequest& d = e.designRequest;
                d.toneAmount = static_cast<float>(2.0 * rng.uniform());
                d.compAmount = static_cast<float>(2.0 * rng.uniform());
                d.deessAmount = static_cast<float>(2.0 * rng.uniform());
                d.airDb = static_cast<float>(12.0 * rng.bipolar());
                d.warmthAmount = static_cast<float>(rng.uniform());
                d.reverbAmount = static_cast<float>(rng.uniform());
                d.delayAmount = static_cast<float>(rng.uniform());
                d.outputDb = static_cast<float>(12.0 * rng.bipolar());
                d.delayTime = rng.range(0, 8);
                d.eqOn = coin();
                d.fxOn = rng.uniform() < 0.8;
                const int band = rng.range(0, qm::EqRequest::kBands - 1);
                e.eqRequest.gainOffset[band] = static_cast<float>(24.0 * rng.bipolar());
                e.eqRequest.freqOffset[band] = static_cast<float>(4.0 * rng.bipolar());
                e.eqRequest.qOffset[band] = static_cast<float>(3.0 * rng.bipolar());
                const bool snap = rng.uniform() < 0.2;
                counts.run([&] { e.applySettings(snap); });
                break;
            }
            case 2: counts.run([&] { e.reset(); }); break;
            case 3: {  // the spectral stage switched by the user
                e.spectral().onSwitch = rng.range(0, 1);
                counts.run([&] {
                    e.spectral().update();
                    e.updateLatency();
                });
                break;
            }
            case 4: {
                const bool on = coin();
                counts.run([&] { e.setLowLatency(on); });
                break;
            }
            case 5: {
                const double bpm = 20.0 + 400.0 * rng.uniform();
                counts.run([&] { e.setTempo(bpm); });
                break;
            }
            case 6:
                e.spectralListenMode = rng.range(0, 4);
                e.deltaWholeChain = rng.uniform() < 0.3;
                break;
            case 7:  // compare (A/B) and the dry level
                e.wetTarget = coin() ? 1.0f : 0.0f;
                e.dryGainTarget = static_cast<float>(2.0 * rng.uniform());
                break;
            case 8: e.insert = coin() ? &rack : nullptr; break;
            default: {
                const int n = rng.range(0, 256);
                const float gain = static_cast<float>(std::pow(10.0, 7.0 * rng.uniform() - 2.0));  // 0.01 .. 1e5
                for (int i = 0; i < n; ++i) {
                    const float v = voice[voiceAt];
                    voiceAt = (voiceAt + 1) % voice.size();
                    l[static_cast<std::size_t>(i)] = v * gain;
                    r[static_cast<std::size_t>(i)] = -0.7f * v * gain;
                }
                e.frameCounter += n;
                if (e.snap) {
                    e.wetCurrent = e.wetTarget;
                    e.snap = false;
                }
                counts.run([&] { e.process({l.data(), r.data()}, n, meters); });
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(std::isfinite(l[static_cast<std::size_t>(i)]) && std::isfinite(r[static_cast<std::size_t>(i)]))
                        << "call " << call << " frame " << i;
                }
                meters = qm::ChainMeters{};
            }
        }
    }
    EXPECT_EQ(counts.allocations, 0u);
    if (LockCounter::available()) {
        EXPECT_EQ(counts.locks, 0u);
    }
}

}  // namespace test
