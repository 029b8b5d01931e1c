#pragma once
// Takes no singer would hand in (a click in silence, a full-scale square wave, a DC offset, narrow-band
// speech) and what any design of one must hold: the slot fails, or the block is valid with every
// float finite and its counts and switches in their ranges. Header-only: shared by the default and the
// slow runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/TakeAnalyser.h"
#include "design/ToneLoop.h"
#include "engine/ChainSettings.h"
#include "support/Signals.h"

namespace test {

struct OddTake {
    std::string name;
    std::vector<float> samples;
    double rateHz;
};

inline std::vector<float> looped(const std::vector<float>& s, std::size_t frames) {
    std::vector<float> x(s.empty() ? 0 : frames);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()];
    return x;
}

// The odd takes at `seconds` long; the speech ones are left out when espeak-ng is missing.
inline std::vector<OddTake> oddTakes(double seconds) {
    std::vector<OddTake> takes;
    const double rate = 48000.0;
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> click = silence(n);
    click[n / 2] = 1.0f;
    takes.push_back({"silence with one click", click, rate});
    std::vector<float> square(n);
    for (std::size_t i = 0; i < n; ++i) square[i] = (i / 120) % 2 == 0 ? 1.0f : -1.0f;  // 200 Hz
    takes.push_back({"full-scale square wave", square, rate});
    const std::vector<float> s = speech("Sing it again, a little softer this time. The quick brown fox jumps.", 48000, "en-us");
    if (!s.empty()) {
        std::vector<float> offset = looped(s, n);
        for (float& v : offset) v = 0.5f * v + 0.4f;
        takes.push_back({"speech on a DC offset", offset, rate});
    }
    const std::vector<float> narrow = speech("Sing it again, a little softer this time. The quick brown fox jumps.", 8000, "en-us");
    if (!narrow.empty()) takes.push_back({"8 kHz speech", looped(narrow, static_cast<std::size_t>(seconds * 8000.0)), 8000.0});
    return takes;
}

// A designed block: either invalid (the slot fails) or valid with every float finite and the counts,
// the style and the switches within what the chain reads.
inline void expectSoundBlock(const qm::ChainSettings& b, const std::string& what) {
    namespace cs = qm::cs;
    if (!(b[cs::kValid] > 0.5f)) return;
    for (int i = 0; i < qm::ChainSettings::kCount; ++i) ASSERT_TRUE(std::isfinite(b[i])) << what << ": float " << i;
    EXPECT_EQ(b[cs::kValid], 1.0f) << what;
    EXPECT_EQ(b[cs::kStyleDefault], 0.0f) << what;
    EXPECT_GE(b[cs::kNotchCount], 0.0f) << what;
    EXPECT_LE(b[cs::kNotchCount], static_cast<float>(cs::kMaxNotches)) << what;
    EXPECT_GE(b[cs::kRingNotchCount], 0.0f) << what;
    EXPECT_LE(b[cs::kRingNotchCount], static_cast<float>(cs::kToneBandCount)) << what;
    EXPECT_GE(b[cs::kExpanderRatio], 1.0f) << what;
    EXPECT_GE(b[cs::kTonePasses], 1.0f) << what;
    EXPECT_LE(b[cs::kTonePasses], 3.0f) << what;
}

// Analyses the take and, when it holds a voice, designs it in `style` with up to `passes` tone passes.
// Returns false when the analysis finds no voice ("NO VOCAL FOUND": nothing to design).
inline bool designOddTake(const OddTake& t, int style, int passes, qm::ChainSettings& out) {
    const auto n = static_cast<std::int64_t>(t.samples.size());
    const qm::TakeAnalysis a = qm::analyze(t.samples.data(), n, nullptr, t.rateHz);
    if (!a.valid) return false;
    qm::DesignContext context;
    out = qm::runToneLoop(a, t.samples.data(), n, style, passes, nullptr, t.rateHz, 120.0, context);
    return true;
}

}  // namespace test
