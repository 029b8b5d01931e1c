#pragma once
// Driving one rack module in tests: settings from the descriptor defaults with a few rows changed,
// switching on with the fade already done, and whole signals run in the rack's pieces.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rack/SuiteSettings.h"
#include "rack/dsp/StereoBlock.h"

namespace test {

// Descriptor defaults with "suite_on" on and the given rows set.
inline qm::SuiteSettings suiteSettings(std::initializer_list<std::pair<int, float>> rows) {
    qm::SuiteSettings s = qm::SuiteSettings::defaults();
    s[qm::suite_index::kSuiteOn] = 1.0f;
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// Applies the settings enabled and ends the fade-in, so that the output is the module's own.
template <class Module>
void switchOnSettled(Module& m, const qm::SuiteSettings& s) {
    m.applySettings(s, true);
    m.ramp.current = 1.0f;
}

// Applies the settings disabled and ends the fade-out.
template <class Module>
void switchOffSettled(Module& m, const qm::SuiteSettings& s) {
    m.applySettings(s, false);
    m.ramp.current = 0.0f;
}

// In place over [from, to) of both channels (pass the same vector twice for one channel), in pieces
// of at most `piece` frames.
template <class Module>
void runPieces(Module& m, std::vector<float>& left, std::vector<float>& right, std::size_t from, std::size_t to,
               int piece = 256) {
    for (std::size_t pos = from; pos < to; pos += static_cast<std::size_t>(piece)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), to - pos));
        m.process(qm::StereoBlock{left.data() + pos, right.data() + pos}, n);
    }
}

template <class Module>
void runPieces(Module& m, std::vector<float>& left, std::vector<float>& right, int piece = 256) {
    runPieces(m, left, right, 0, left.size(), piece);
}

// One NaN sample in the input is heard once, `delay` frames later, and otherwise counts as silence:
// `a` and `b` (two modules prepared alike) run the same material, `a` with a NaN and `b` with a 0 at
// one frame of each channel; apart from that frame's output the two outputs are identical.
template <class Module>
void expectNaNCountsAsSilence(Module& a, Module& b, const std::vector<float>& left, const std::vector<float>& right,
                              std::size_t at, std::size_t delay) {
    auto la = left, ra = right, lb = left, rb = right;
    la[at] = ra[at] = std::numeric_limits<float>::quiet_NaN();
    lb[at] = rb[at] = 0.0f;
    runPieces(a, la, ra);
    runPieces(b, lb, rb);
    for (std::size_t i = 0; i < la.size(); ++i) {
        if (i == at + delay) {
            EXPECT_TRUE(std::isnan(la[i])) << "the NaN itself comes out at frame " << i;
            continue;
        }
        ASSERT_EQ(la[i], lb[i]) << "left, frame " << i;
        ASSERT_EQ(ra[i], rb[i]) << "right, frame " << i;
    }
}

// A signal that repeats one period: `period` generated frames tiled to `frames`.
inline std::vector<float> tiled(const std::vector<float>& period, std::size_t frames) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = period[i % period.size()];
    return out;
}

}  // namespace test
