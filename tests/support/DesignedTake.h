#pragma once
// The engine material shared by the engine tests, the benchmarks and the stage driver (tools/): a
// transparent block, a designed-looking block with every stage of the chain in use, the engine-side
// switches that bring the spectral stage, warmth and the returns in, and a speech-like take built from
// exact arithmetic only (no libm call, no platform random source), so every target feeds the chain
// the same bits. Header-only: the benchmarks and the driver do not link the test support library.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ChainEngine.h"
#include "engine/ChainSettings.h"

namespace fixture {

namespace cs = qm::cs;

// A valid block whose every stage is set to leave the voice alone: expander, rider and plosive ranges
// 0, compressors at ratio 1, de-esser and top band without depth, no saturation, no bands, no
// returns, no spectral stage, no de-clip.
inline qm::ChainSettings transparentBlock() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    s[cs::kValid] = 1.0f;
    s[cs::kExpanderRangeDb] = 0.0f;
    s[cs::kRiderRangeDb] = 0.0f;
    s[cs::kPlosiveRangeDb] = 0.0f;
    s[cs::kComp1 + 1] = 1.0f;
    s[cs::kComp2 + 1] = 1.0f;
    s[cs::kDeEsser + 3] = 1.0f;
    s[cs::kDeEsser + 4] = 0.0f;
    s[cs::kTopBand + 3] = 0.0f;
    s[cs::kSaturation + 2] = 0.0f;
    s[cs::kSaturation + 3] = 0.0f;
    return s;
}

// Designed EQ: cuts at 90 Hz / 24 dB and 15 kHz / 12 dB; "Low" a low shelf +2 dB; "Body" a bell
// -3 dB with 4 dB of dynamics; "Mud" a bell with dynamics only; "Box" a narrow cut; "Presence" a bell
// +2.5 dB at 5 kHz; "Air" a high shelf +1.5 dB at 12 kHz; tone bands: two ring cuts and one off.
inline qm::ChainSettings designedEq() {
    qm::ChainSettings s = transparentBlock();
    const qm::EqBandSpec bands[8] = {
        {1, 3, 90, 0, 0.7f, 24, 0, 0},       {1, 1, 120, 2, 0.7f, 24, 0, 0},
        {1, 0, 250, -3, 1.2f, 24, 4, -6},    {1, 0, 400, 0, 1.5f, 24, 3, -8},
        {1, 5, 700, 0, 6, 24, 0, 0},         {1, 0, 5000, 2.5f, 1, 24, 0, 0},
        {1, 2, 12000, 1.5f, 0.7f, 24, 0, 0}, {1, 4, 15000, 0, 0.7f, 12, 0, 0}};
    for (int j = 0; j < 8; ++j) s.setEqBand(cs::kBandLowCut + cs::kEqBandStride * j, bands[j]);
    const qm::EqBandSpec tone[3] = {
        {1, 0, 1800, -6, 8, 24, 0, 0}, {1, 0, 3100, -4, 10, 24, 0, 0}, {0, 0, 1000, 0, 0.7f, 24, 0, 0}};
    for (int k = 0; k < 3; ++k) s.setEqBand(cs::kToneBands + cs::kEqBandStride * k, tone[k]);
    return s;
}

// The designed EQ with every dynamics stage, the notches, both banks, the tone hold, saturation, the
// three returns and the de-clip in use (no spectral stage).
inline qm::ChainSettings busyBlock() {
    qm::ChainSettings s = designedEq();
    s[cs::kExpanderRangeDb] = 8.0f;
    s[cs::kRiderRangeDb] = 4.0f;
    s[cs::kPlosiveRangeDb] = 6.0f;
    s[cs::kComp1 + 1] = 4.0f;
    s[cs::kComp1 + 5] = 3.0f;
    s[cs::kComp1 + 6] = 5.0f;
    s[cs::kComp2 + 1] = 2.5f;
    s[cs::kComp2 + 6] = 2.0f;
    s[cs::kDeEsser + 3] = 4.0f;
    s[cs::kDeEsser + 4] = 6.0f;
    s[cs::kTopBand + 3] = 3.0f;
    s[cs::kDynBand1 + 3] = 3.0f;
    s[cs::kDynBand2 + 3] = 2.0f;
    s[cs::kSaturation] = 1.0f;
    s[cs::kSaturation + 2] = 0.4f;
    s[cs::kSaturation + 3] = 0.1f;
    s[cs::kNotchCount] = 2.0f;
    s[cs::kNotchFrequencies] = 180.0f;
    s[cs::kNotchFrequencies + 1] = 2400.0f;
    s[cs::kNotchGains] = 6.0f;
    s[cs::kNotchGains + 1] = 4.0f;
    s[cs::kNotchQs] = 12.0f;
    s[cs::kNotchQs + 1] = 10.0f;
    s[cs::kBanksOn] = 1.0f;
    for (int i = 0; i < cs::kSibilanceBankBands; ++i) {
        const qm::BankBandSpec b{3000.0f + 1000.0f * static_cast<float>(i), 2.0f, -20.0f, 4.0f, 0.6f, -25.0f, 6.0f, 0.8f};
        s.setBankBand(cs::kSibilanceBank + cs::kBankBandStride * i, b);
    }
    s[cs::kToneHoldReachDb] = 3.0f;
    s[cs::kReverbReturnDb] = -12.0f;
    s[cs::kDelayReturnDb] = -14.0f;
    s[cs::kVoicesReturnDb] = -16.0f;
    s[cs::kDelayBeatsLeft] = 0.5f;
    s[cs::kDelayBeatsRight] = 0.75f;
    s[cs::kDeClipThreshold] = 0.95f;
    return s;
}

// busyBlock with the spectral stage and every one of its reductions on: resonance with a map and
// make-up, noise, room, breath and de-click.
inline qm::ChainSettings everyStageBlock() {
    qm::ChainSettings s = busyBlock();
    s[cs::kSpectralOn] = 1.0f;
    s[cs::kResonanceDepthDb] = 4.0f;
    s[cs::kNoiseDepthDb] = 3.0f;
    s[cs::kRoomDepthDb] = 6.0f;
    s[cs::kRoomRatio] = 0.3f;
    s[cs::kBreathDepthDb] = 6.0f;
    s[cs::kResonanceMapOn] = 1.0f;
    for (int i = 0; i < cs::kCurvePoints; ++i) {
        s[cs::kResonanceMap + i] = 10.0f;
        s[cs::kResonanceMakeup + i] = 1.0f;
    }
    s[cs::kDeClickDepthDb] = 18.0f;
    return s;
}

// One stage of the chain: the runs of floats that bring it in. stageBlock(k) is the transparent block
// with those runs taken from everyStageBlock, so the engine runs that stage alone; its cost is the
// difference to the transparent block's ("none"). Stage 0 ("none") has no runs; the last ("all") is
// everyStageBlock itself.
struct StageRuns {
    const char* name;
    int runs[3][2];  // [first, last] pairs; unused pairs are {0, -1}
};
inline constexpr StageRuns kStages[] = {
    {"none", {{0, -1}, {0, -1}, {0, -1}}},
    {"cuts", {{cs::kBandLowCut, cs::kBandLow - 1}, {cs::kBandHighCut, cs::kToneBands - 1}, {0, -1}}},
    {"notches", {{cs::kNotchCount, cs::kBanksOn - 1}, {0, -1}, {0, -1}}},
    {"expander", {{cs::kExpanderThresholdDb, cs::kExpanderRangeDb}, {0, -1}, {0, -1}}},
    {"rider", {{cs::kRiderTargetDb, cs::kRiderSpeedMs}, {0, -1}, {0, -1}}},
    {"plosive", {{cs::kPlosiveSplitHz, cs::kPlosiveRangeDb}, {cs::kPlosiveDetectorHz, cs::kPlosiveDetectorHz}, {cs::kPlosiveDepthDb, cs::kPlosiveDepthDb}}},
    {"corrective_eq", {{cs::kBandLow, cs::kBandHighCut - 1}, {0, -1}, {0, -1}}},
    {"tone_hold", {{cs::kToneHoldTargetDb, cs::kToneHoldGateDb}, {0, -1}, {0, -1}}},
    {"dynamic_bands", {{cs::kDynBand1, cs::kDynBand2 + 3}, {cs::kDynBand1LevelDb, cs::kDynBand2LevelDb}, {0, -1}}},
    {"comp1", {{cs::kComp1, cs::kComp2 - 1}, {0, -1}, {0, -1}}},
    {"comp2", {{cs::kComp2, cs::kDeEsser - 1}, {0, -1}, {0, -1}}},
    {"tone_eq", {{cs::kToneBands, cs::kComp1 - 1}, {0, -1}, {0, -1}}},
    {"de_esser", {{cs::kDeEsser, cs::kSaturation - 1}, {0, -1}, {0, -1}}},
    {"banks", {{cs::kBanksOn, cs::kBankWorking - 1}, {0, -1}, {0, -1}}},
    {"saturation", {{cs::kSaturation, cs::kSaturation + 4}, {0, -1}, {0, -1}}},
    {"top_band", {{cs::kTopBand, cs::kTopBand + 3}, {cs::kTopBandLevelDb, cs::kTopBandLevelDb}, {0, -1}}},
    {"returns", {{cs::kReverb, cs::kVoicesWidth}, {0, -1}, {0, -1}}},
    {"de_clip", {{cs::kDeClipThreshold, cs::kDeClipThreshold}, {0, -1}, {0, -1}}},
    {"spectral", {{cs::kSpectralOn, cs::kRoomTailDb}, {cs::kResonanceMakeup, cs::kDeClickDepthDb}, {0, -1}}},
    {"all", {{0, -1}, {0, -1}, {0, -1}}},
};
inline constexpr int kStageCount = static_cast<int>(sizeof kStages / sizeof kStages[0]);

inline qm::ChainSettings stageBlock(int stage) {
    if (stage == kStageCount - 1) return everyStageBlock();
    const qm::ChainSettings every = everyStageBlock();
    qm::ChainSettings s = transparentBlock();
    for (const auto& run : kStages[stage].runs)
        for (int i = run[0]; i <= run[1]; ++i) s[i] = every[i];
    return s;
}

// The user's side of an engine that runs everyStageBlock in full: the spectral stage switched on with
// every amount at 1, warmth, reverb and delay up. Call before prepare.
inline void switchEveryStageOn(qm::ChainEngine& e) {
    e.spectral().onSwitch = 1;
    e.spectral().resonanceAmount = e.spectral().noiseAmount = 1.0f;
    e.spectral().roomAmount = e.spectral().breathAmount = 1.0f;
    e.designRequest.warmthAmount = 1.0f;
    e.designRequest.reverbAmount = e.designRequest.delayAmount = 1.0f;
}

enum class EngineMode { Full, Light, LowLatency };

// A running engine as the shell sets it up for a mode (the light flags before prepare, low latency
// after), every stage switched on by the user, on `block` at full wet level.
inline std::unique_ptr<qm::ChainEngine> runningEngine(const qm::ChainSettings& block, EngineMode mode,
                                                      double rateHz = 48000.0) {
    auto e = std::make_unique<qm::ChainEngine>();
    switchEveryStageOn(*e);
    if (mode == EngineMode::Light) {
        e->lightMono = e->lightProcessing = true;
        e->spectralAllowed = e->rackAnalysis = false;
    }
    e->prepare(rateHz);
    e->setSettings(block, true);
    if (mode == EngineMode::LowLatency) e->setLowLatency(true);
    e->wetTarget = e->wetCurrent = 1.0f;
    e->snap = false;
    return e;
}

// Every macro and every user EQ band moved to a position that depends on t (0..1), as automation
// moving all of them at once would: the next applySettings resolves the bands, corrects the
// sibilance bank, updates the spectral stage, designs the reverb and the saturator's tone again.
inline void moveEveryMacro(qm::ChainEngine& e, float t) {
    qm::DesignRequest& d = e.designRequest;
    d.toneAmount = 0.5f + t;
    d.compAmount = 1.5f - t;
    d.deessAmount = 0.5f + t;
    d.airDb = 6.0f * t;
    d.warmthAmount = t;
    d.cleanupAmount = 1.0f - 0.5f * t;
    d.riderAmount = 0.5f + t;
    d.reverbAmount = t;
    d.delayAmount = 1.0f - t;
    d.outputDb = -3.0f + 6.0f * t;
    for (int b = 0; b < qm::EqRequest::kBands; ++b) {
        e.eqRequest.gainOffset[b] = 6.0f * t - 3.0f;
        e.eqRequest.freqOffset[b] = 0.5f * t;
        e.eqRequest.qOffset[b] = -0.5f * t;
    }
    e.spectral().noiseAmount = e.spectral().resonanceAmount = 0.5f + 0.5f * t;
}

struct Take {
    std::vector<float> left, right;
};

// Two-pole resonator coefficients {2 r cos w, r^2} at 48 kHz for formants F1-F3 with bandwidths of
// 80, 100 and 120 Hz (r = exp(-pi B / fs), w = 2 pi F / fs), written out so no target's libm enters.
inline constexpr double kFormants[5][3][2] = {
    {{1.9812090633043999, 0.98958266472685397}, {1.9616696183848557, 0.98699533165767528}, {1.8705339992040337, 0.98441476335171385}},  // /a/ 700, 1220, 2600 Hz
    {{1.9847693025006319, 0.98958266472685397}, {1.929597951521097, 0.98699533165767528}, {1.8807076190126222, 0.98441476335171385}},   // /e/ 530, 1840, 2480 Hz
    {{1.9883129230968424, 0.98958266472685397}, {1.898349181504815, 0.98699533165767528}, {1.8323080444267672, 0.98441476335171385}},   // /i/ 270, 2290, 3010 Hz
    {{1.9840199602155466, 0.98958266472685397}, {1.9749534778205251, 0.98699533165767528}, {1.8864280922178314, 0.98441476335171385}},  // /o/ 570, 840, 2410 Hz
    {{1.9880215171646773, 0.98958266472685397}, {1.974082023028457, 0.98699533165767528}, {1.8996603535453185, 0.98441476335171385}},   // /u/ 300, 870, 2240 Hz
};

// Xorshift32 as the tests' own generator (same sequence for the same seed).
struct Xorshift {
    std::uint32_t state;
    explicit Xorshift(std::uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    double bipolar() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (state >> 8) * (2.0 / 16777216.0) - 1.0;
    }
};

// Syllables of 240 ms with 60 ms pauses at 48 kHz: a glottal pulse train (gliding pitch with a
// triangle vibrato) through the vowel's formants, a hiss burst before every other vowel, a plosive
// click before every third, and a quiet, different noise floor on each channel. Peak at -6 dBFS.
inline Take speechLike(std::size_t frames = 144000) {
    constexpr double kRateHz = 48000.0;
    std::vector<double> voice(frames, 0.0);
    Xorshift noise(20261214u);
    double phase = 0.0, previousPulse = 0.0;
    double y1[3] = {}, y2[3] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t syllable = i / 14400, at = i % 14400;  // 300 ms per syllable
        const int vowel = static_cast<int>(syllable % 5);
        double env = 0.0;
        if (at < 11520) {  // 240 ms voiced, 20 ms attack, 40 ms release
            env = at < 960 ? double(at) / 960.0 : (at > 9600 ? double(11520 - at) / 1920.0 : 1.0);
        }
        // Pitch glides 110 -> 150 Hz (or back) over the syllable, with a 5.5 Hz, +-2 % vibrato.
        const double glide = double(at) / 14400.0;
        const double base = (syllable % 2 == 0) ? 110.0 + 40.0 * glide : 150.0 - 40.0 * glide;
        double tri = double(i % 8727) / 8727.0;  // 48000 / 5.5 frames per vibrato cycle
        tri = tri < 0.5 ? 4.0 * tri - 1.0 : 3.0 - 4.0 * tri;
        phase += base * (1.0 + 0.02 * tri) / kRateHz;
        if (phase >= 1.0) phase -= 1.0;
        // Glottal flow: smooth opening over 60 % of the period, closing over 15 %, then closed.
        double pulse = 0.0;
        if (phase < 0.6) {
            const double t = phase / 0.6;
            pulse = t * t * (3.0 - 2.0 * t);
        } else if (phase < 0.75) {
            const double t = (phase - 0.6) / 0.15;
            pulse = 1.0 - t * t;
        }
        double x = (pulse - previousPulse) * env;  // the flow's derivative excites the tract
        previousPulse = pulse;
        for (int f = 0; f < 3; ++f) {
            const double y = x + kFormants[vowel][f][0] * y1[f] - kFormants[vowel][f][1] * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            x = y * 0.02;
        }
        double s = x;
        // Hiss before the even syllables' vowels (the 60 ms pause), a click before every third.
        const double hiss = noise.bipolar();
        if (syllable % 2 == 1 && at >= 11520) s += 0.02 * hiss;
        if (syllable % 3 == 0 && at >= 13920 && at < 13968) s += (at % 2 == 0 ? 0.05 : -0.05);
        voice[i] = s;
    }
    double peak = 0.0;
    for (double v : voice) peak = std::fabs(v) > peak ? std::fabs(v) : peak;
    Take out{std::vector<float>(frames), std::vector<float>(frames)};
    Xorshift left(11u), right(12u);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = peak > 0.0 ? voice[i] * (0.5 / peak) : 0.0;
        out.left[i] = static_cast<float>(v + 3e-4 * left.bipolar());
        out.right[i] = static_cast<float>(0.8 * v + 3e-4 * right.bipolar());
    }
    return out;
}

}  // namespace fixture
