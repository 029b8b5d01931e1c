// The pitch detector against an independent YIN implementation (aubio's command-line tool, same
// frame of 2048 and hop of 256) on speech and on a glide: where both call a frame voiced they agree
// within 2 % on at least 90 % of those frames. Skipped when aubiopitch is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "rack/dsp/PitchDetector.h"
#include "support/ReferencePitch.h"
#include "support/Signals.h"

namespace {

// Our raw pitch per analysis; entry k is the frame that ends at sample (k + 1) x hop (0 before the
// ring is full).
std::vector<double> ourTrack(const std::vector<float>& x, double rate) {
    qm::PitchDetector d;
    d.prepare(rate);
    std::vector<double> track;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool due = d.push(x[i]);
        if (due) d.analyzeFrame();
        if ((i + 1) % static_cast<std::size_t>(d.hopSize()) == 0) track.push_back(due ? d.rawPitchHz() : 0.0);
    }
    return track;
}

void expectAgreement(const std::vector<float>& x, const char* what) {
    const auto ref = test::aubioYinTrack(x, 44100);
    ASSERT_GT(ref.size(), 100u) << what << ": aubiopitch gave no track";
    const auto ours = ourTrack(x, 44100.0);
    int both = 0, agree = 0;
    for (std::size_t k = 8; k < std::min(ref.size(), ours.size()); ++k) {  // from the first full frame
        if (ref[k] <= 0.0 || ours[k] <= 0.0) continue;
        ++both;
        if (std::fabs(ours[k] / ref[k] - 1.0) <= 0.02) ++agree;
    }
    ASSERT_GT(both, 50) << what;
    EXPECT_GE(agree, 0.9 * both) << what << ": " << agree << " of " << both << " voiced frames within 2 %";
}

TEST(PitchDetectorReference, AgreesWithYinOnSpeechAndAGlide) {
    if (!test::haveAubio()) GTEST_SKIP() << "aubiopitch (aubio-tools) missing";

    // 100 -> 400 Hz in 3 s (exponential), five harmonics, -12 dBFS.
    const std::size_t n = 3 * 44100;
    std::vector<float> glide(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = 100.0 * std::exp2(2.0 * static_cast<double>(i) / static_cast<double>(n));
        double v = 0.0;
        for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
        glide[i] = static_cast<float>(0.17 * v);
        phase = std::fmod(phase + 2.0 * std::numbers::pi * f / 44100.0, 2.0 * std::numbers::pi);
    }
    expectAgreement(glide, "glide");

    const auto voice = test::speech("We were away a year ago, when the morning rain came over the valley.", 44100);
    if (voice.empty()) GTEST_SKIP() << "espeak-ng or sox missing: speech case not run";
    expectAgreement(voice, "speech");
}

}  // namespace
