#pragma once
// Structural checks every audio module passes, whatever it does to the sound:
//   - random block splits (empty blocks included) give the same output as fixed blocks;
//   - clear/reset after use equals a fresh instance;
//   - off leaves the audio untouched (when the module has an off state);
//   - process allocates nothing;
//   - huge input gives finite output, and after NaN/inf input a clear gives a clean restart;
//   - optionally (recoversWithoutClear): after a block holding NaN or +-inf the output is finite again
//     from the next block on, with no clear, and the values read by `learned` stay finite.
// A module plugs in through a few lambdas, so rack and engine modules (StereoBlock or channel
// pointers, prepare with or without a block size) all use the same checks:
//
//   test::ModuleHooks<qm::DeClip> hooks;
//   hooks.prepare = [](qm::DeClip& m) { m.prepare(2, 48000.0); m.clipLevel = 0.5f; };
//   hooks.process = [](qm::DeClip& m, float* const* ch, int n) { m.process(ch, n); };
//   hooks.clear = [](qm::DeClip& m) { m.clear(); };
//   test::runModuleChecks(hooks, test::moduleInput(2, 48000, 7));
//
// A StereoBlock module wraps its call the same way:
//   hooks.process = [](Rack& m, float* const* ch, int n) { m.process(qm::StereoBlock{ch[0], ch[1]}, n); };
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "support/AllocCounter.h"
#include "support/Signals.h"

namespace test {

using Audio = std::vector<std::vector<float>>;  // [channel][frame]

template <class Module>
struct ModuleHooks {
    std::function<std::unique_ptr<Module>()> make = [] { return std::make_unique<Module>(); };
    std::function<void(Module&)> prepare;                            // prepare and settings
    std::function<void(Module&, float* const*, int)> process;        // in place
    std::function<void(Module&)> clear;                              // reset / clear
    std::function<void(Module&)> switchOff;                          // optional: makes it pass audio through
    // Optional: the module's learned values (floors, statistics), which hostile input must not poison.
    std::function<std::vector<float>(Module&)> learned;
    bool recoversWithoutClear = false;  // run expectRecoveryWithoutClear
    int maxBlock = 512;            // largest block one process call takes
    int blockGranule = 1;          // random splits are multiples of this (modules whose control blocks
                                   // restart at each call glide by piece length)
    double splitToleranceRel = 0;  // of the reference peak; 0 = bit-exact
    std::uint32_t seed = 12345;    // for the random splits and the hostile input
};

// Default material: speech-like pink noise with a sine and a few clicks, driven into clipping at
// 0.7, the two channels different. Rich enough to exercise detectors and repairs.
inline Audio moduleInput(int channels, double rateHz, std::uint32_t seed, std::size_t frames = 24000) {
    Audio a;
    for (int c = 0; c < channels; ++c) {
        auto x = pinkNoise(frames, 0.25, seed + static_cast<std::uint32_t>(c));
        const auto s = sine(180.0 + 40.0 * c, rateHz, frames, 0.6);
        const auto k = clicks(frames, 3001 + 500 * static_cast<std::size_t>(c), 0.9f);
        for (std::size_t i = 0; i < frames; ++i) x[i] += s[i] + k[i];
        a.push_back(hardClip(std::move(x), 0.7f));
    }
    return a;
}

namespace detail {

// Runs a copy of the input through the module in blocks of the given sizes (repeated as needed).
template <class Module>
Audio run(const ModuleHooks<Module>& h, Module& m, Audio audio, const std::vector<int>& blocks) {
    const int frames = audio.empty() ? 0 : static_cast<int>(audio[0].size());
    std::vector<float*> ptr(audio.size());
    int pos = 0;
    for (std::size_t b = 0; pos < frames; b = (b + 1) % blocks.size()) {
        const int n = std::min(blocks[b], frames - pos);
        for (std::size_t c = 0; c < audio.size(); ++c) ptr[c] = audio[c].data() + pos;
        h.process(m, ptr.data(), n);
        pos += n;
    }
    return audio;
}

inline void expectSame(const Audio& want, const Audio& got, double toleranceRel, const char* what) {
    double peak = 0.0;
    for (const auto& ch : want)
        for (float v : ch) peak = std::max(peak, double(std::fabs(v)));
    const double tol = toleranceRel * peak;
    for (std::size_t c = 0; c < want.size(); ++c) {
        for (std::size_t i = 0; i < want[c].size(); ++i) {
            const float a = want[c][i], b = got[c][i];
            const bool same = tol == 0.0 ? (a == b || (std::isnan(a) && std::isnan(b)))
                                         : std::fabs(double(a) - b) <= tol;
            if (!same) {
                ADD_FAILURE() << what << ": channel " << c << " frame " << i << ": " << a << " vs " << b;
                return;  // one report per check
            }
        }
    }
}

}  // namespace detail

template <class Module>
void expectSplitInvariant(const ModuleHooks<Module>& h, const Audio& input) {
    SCOPED_TRACE(testing::Message() << "block splits, seed " << h.seed);
    auto a = h.make();
    h.prepare(*a);
    const Audio want = detail::run(h, *a, input, {h.maxBlock});
    Rng rng(h.seed);
    std::vector<int> blocks(257);
    const int granule = std::max(1, h.blockGranule);
    for (auto& b : blocks) b = rng.uniform() < 0.05 ? 0 : granule * rng.range(1, std::max(1, h.maxBlock / granule));
    auto b = h.make();
    h.prepare(*b);
    detail::expectSame(want, detail::run(h, *b, input, blocks), h.splitToleranceRel, "random splits");
}

template <class Module>
void expectClearEqualsFresh(const ModuleHooks<Module>& h, const Audio& input) {
    SCOPED_TRACE("clear after use equals a fresh instance");
    auto used = h.make();
    h.prepare(*used);
    Audio other = input;
    for (auto& ch : other) std::reverse(ch.begin(), ch.end());
    detail::run(h, *used, other, {h.maxBlock});
    h.clear(*used);
    auto fresh = h.make();
    h.prepare(*fresh);
    detail::expectSame(detail::run(h, *fresh, input, {h.maxBlock}),
                       detail::run(h, *used, input, {h.maxBlock}), 0.0, "cleared vs fresh");
}

template <class Module>
void expectOffUntouched(const ModuleHooks<Module>& h, const Audio& input) {
    if (!h.switchOff) return;
    SCOPED_TRACE("off leaves the audio untouched");
    auto m = h.make();
    h.prepare(*m);
    detail::run(h, *m, input, {h.maxBlock});  // off after use, with state in the module
    h.switchOff(*m);
    detail::expectSame(input, detail::run(h, *m, input, {h.maxBlock}), 0.0, "off");
}

template <class Module>
void expectNoAllocation(const ModuleHooks<Module>& h, const Audio& input) {
    auto m = h.make();
    h.prepare(*m);
    Audio audio = input;
    std::vector<float*> ptr(audio.size());
    for (std::size_t c = 0; c < audio.size(); ++c) ptr[c] = audio[c].data();
    const int frames = std::min(h.maxBlock, static_cast<int>(audio[0].size()));
    h.process(*m, ptr.data(), frames);  // first call outside: nothing may be deferred to it either
    AllocCounter allocs;
    for (int pos = 0; pos + frames <= static_cast<int>(audio[0].size()); pos += frames) {
        for (std::size_t c = 0; c < audio.size(); ++c) ptr[c] = audio[c].data() + pos;
        h.process(*m, ptr.data(), frames);
    }
    EXPECT_EQ(allocs.count(), 0u) << "process allocated";
}

template <class Module>
void expectHostileInputSurvived(const ModuleHooks<Module>& h, const Audio& input) {
    SCOPED_TRACE(testing::Message() << "hostile input, seed " << h.seed);
    const int frames = static_cast<int>(input[0].size());
    auto m = h.make();
    h.prepare(*m);

    // Huge but finite: full-scale square-ish noise at +600 dB and near the float limit.
    Rng rng(h.seed);
    Audio huge = input;
    for (auto& ch : huge)
        for (auto& v : ch) v = (rng.uniform() < 0.5 ? -1.0f : 1.0f) * (rng.uniform() < 0.1 ? 3e38f : 1e30f);
    const Audio out = detail::run(h, *m, huge, {h.maxBlock});
    for (std::size_t c = 0; c < out.size(); ++c) {
        const auto bad = std::find_if(out[c].begin(), out[c].end(), [](float v) { return !std::isfinite(v); });
        EXPECT_TRUE(bad == out[c].end()) << "non-finite output on huge input, channel " << c << " frame "
                                         << (bad - out[c].begin());
    }

    // NaN and inf, then clear: the module starts clean as a fresh one would.
    Audio poison = input;
    for (auto& ch : poison)
        for (int i = 0; i < frames; i += 7)
            ch[static_cast<std::size_t>(i)] = i % 2 ? std::numeric_limits<float>::quiet_NaN()
                                                    : std::numeric_limits<float>::infinity();
    detail::run(h, *m, poison, {h.maxBlock});
    h.clear(*m);
    auto fresh = h.make();
    h.prepare(*fresh);
    detail::expectSame(detail::run(h, *fresh, input, {h.maxBlock}), detail::run(h, *m, input, {h.maxBlock}),
                       0.0, "restart after NaN");
}

// Blocks of maxBlock frames; blocks 1, 3 and 5 carry NaN, +inf and -inf in every fifth frame of each
// channel. Every other block must come out finite, and the learned values must stay finite throughout.
template <class Module>
void expectRecoveryWithoutClear(const ModuleHooks<Module>& h, const Audio& input) {
    if (!h.recoversWithoutClear) return;
    SCOPED_TRACE("NaN and inf without a clear");
    auto m = h.make();
    h.prepare(*m);
    Audio audio = input;
    const int frames = static_cast<int>(audio[0].size());
    std::vector<float*> ptr(audio.size());
    const float poison[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (int block = 0, pos = 0; pos < frames; ++block, pos += h.maxBlock) {
        const int n = std::min(h.maxBlock, frames - pos);
        const bool poisoned = block == 1 || block == 3 || block == 5;
        for (std::size_t c = 0; c < audio.size(); ++c) {
            ptr[c] = audio[c].data() + pos;
            if (poisoned)
                for (int i = 0; i < n; i += 5) ptr[c][i] = poison[block / 2];
        }
        h.process(*m, ptr.data(), n);
        if (!poisoned) {
            for (std::size_t c = 0; c < audio.size(); ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(std::isfinite(ptr[c][i])) << "block " << block << " channel " << c << " frame " << i;
        }
        if (h.learned) {
            const std::vector<float> values = h.learned(*m);
            for (std::size_t k = 0; k < values.size(); ++k)
                ASSERT_TRUE(std::isfinite(values[k])) << "learned value " << k << " after block " << block;
        }
    }
}

template <class Module>
void runModuleChecks(const ModuleHooks<Module>& h, const Audio& input) {
    expectSplitInvariant(h, input);
    expectClearEqualsFresh(h, input);
    expectOffUntouched(h, input);
    expectNoAllocation(h, input);
    expectHostileInputSurvived(h, input);
    expectRecoveryWithoutClear(h, input);
}

}  // namespace test
