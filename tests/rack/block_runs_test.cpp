// Switched-on modules that take a call's frames in runs (the tonal balance's analysis and sections,
// the de-esser's trackers, the gate's key filters, the hiss reducer's thresholds) must give what
// calls of one frame give, bit for bit: with one frame a call, every run is that frame alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "data/ParameterDescriptors.h"
#include "rack/DeEsser.h"
#include "rack/HissReducer.h"
#include "rack/NoiseGate.h"
#include "rack/TonalBalance.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

namespace idx = qm::suite_index;
using test::kRate;

// Four seconds of a voiced tone in 0.3 s syllables, hiss-like bursts between them and a noise floor
// under everything; the channels differ in their noise.
struct Take {
    std::vector<float> left, right;
};
Take voiceLike() {
    const std::size_t frames = 4 * 48000;
    const std::vector<float> tone = test::sine(220.0, kRate, frames, 0.3);
    const std::vector<float> upper = test::sine(3300.0, kRate, frames, 0.05);
    const std::vector<float> burstL = test::whiteNoise(frames, 0.08, 3), burstR = test::whiteNoise(frames, 0.08, 4);
    const std::vector<float> floorL = test::whiteNoise(frames, 2e-3, 5), floorR = test::whiteNoise(frames, 2e-3, 6);
    Take t{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t phase = i % 28800;  // 0.3 s voiced, 0.1 s burst, 0.2 s floor alone
        const float voiced = phase < 14400 ? tone[i] + upper[i] : 0.0f;
        const bool burst = phase >= 14400 && phase < 19200;
        t.left[i] = voiced + (burst ? burstL[i] : 0.0f) + floorL[i];
        t.right[i] = voiced + (burst ? burstR[i] : 0.0f) + floorR[i];
    }
    return t;
}

// A module under test: `run` processes frames [pos, pos + n) of the take in place; both instances
// were made by the same `make`.
using Runner = std::function<void(std::vector<float>&, std::vector<float>&, std::size_t, int)>;

struct Case {
    const char* name;
    std::function<Runner()> make;
};

template <class Module>
std::shared_ptr<Module> sharedModule() {
    return std::make_shared<Module>();
}

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"tonal balance with offsets and automatic gains", [] {
                       auto m = sharedModule<qm::suite::TonalBalance>();
                       m->prepare(kRate);
                       test::switchOnSettled(*m, test::suiteSettings({{idx::kBalOn, 1.0f},
                                                                      {idx::kBalOff1 + 2, 4.0f},
                                                                      {idx::kBalOff1 + 7, -3.0f},
                                                                      {idx::kBalOff1 + 13, 2.5f}}));
                       return Runner([m](std::vector<float>& l, std::vector<float>& r, std::size_t pos, int n) {
                           m->process(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
                       });
                   }});
    out.push_back({"de-esser", [] {
                       auto m = sharedModule<qm::suite::DeEsser>();
                       m->prepare(kRate);
                       test::switchOnSettled(*m, test::suiteSettings({{idx::kDeOn, 1.0f}}));
                       return Runner([m](std::vector<float>& l, std::vector<float>& r, std::size_t pos, int n) {
                           m->process(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
                       });
                   }});
    // A learned threshold takes effect at the next call by design, so the gate's is set by hand.
    out.push_back({"noise gate", [] {
                       auto m = sharedModule<qm::suite::NoiseGate>();
                       m->prepare(0, kRate);
                       test::switchOnSettled(*m, test::suiteSettings({{idx::kGateOn, 1.0f},
                                                                      {qm::findDescriptor("gate_auto"), 0.0f},
                                                                      {qm::findDescriptor("gate_thr"), -30.0f}}));
                       return Runner([m](std::vector<float>& l, std::vector<float>& r, std::size_t pos, int n) {
                           m->detect(l.data() + pos, r.data() + pos, n);
                           m->applyGain(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
                       });
                   }});
    out.push_back({"hiss reducer", [] {
                       auto m = sharedModule<qm::suite::HissReducer>();
                       m->prepare(0, kRate);
                       test::switchOnSettled(*m, test::suiteSettings({{idx::kHissOn, 1.0f}}));
                       return Runner([m](std::vector<float>& l, std::vector<float>& r, std::size_t pos, int n) {
                           m->analyze(l.data() + pos, r.data() + pos, n);
                           m->process(qm::StereoBlock{l.data() + pos, r.data() + pos}, n);
                       });
                   }});
    return out;
}

TEST(BlockRuns, WholeBlocksGiveWhatOneFrameCallsGiveBitForBit) {
    const Take take = voiceLike();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Runner blocks = c.make(), frames = c.make();
        Take a = take, b = take;
        const std::size_t length = take.left.size();
        for (std::size_t pos = 0; pos < length; pos += 256)
            blocks(a.left, a.right, pos, static_cast<int>(std::min<std::size_t>(256, length - pos)));
        for (std::size_t pos = 0; pos < length; ++pos) frames(b.left, b.right, pos, 1);
        bool changed = false;
        for (std::size_t i = 0; i < length; ++i) {
            ASSERT_EQ(a.left[i], b.left[i]) << "left, frame " << i;
            ASSERT_EQ(a.right[i], b.right[i]) << "right, frame " << i;
            changed = changed || a.left[i] != take.left[i];
        }
        EXPECT_TRUE(changed) << "the module worked on the take";
    }
}

}  // namespace
