// The host parameters turned into the blocks the processing code reads: the rack's SuiteSettings,
// the engine's manual overrides and spectral settings, the tonal balance's style target, and the
// front-panel and user-EQ snapshots. Runs on the audio thread (and inside a chain rebuild), so
// nothing here allocates or locks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "data/ParameterDescriptors.h"
#include "design/GenreProfile.h"
#include "design/StyleDesign.h"
#include "rack/dsp/Rounding.h"
#include "shell/FenoForOxl.h"

namespace oxl {

namespace {

// Front-panel host indices (fixed layout, see ParameterLayout.h).
constexpr std::int32_t kOutputHost = 0;
constexpr std::int32_t kToneHost = 4;
constexpr std::int32_t kCompHost = 5;
constexpr std::int32_t kDeessHost = 6;
constexpr std::int32_t kAirHost = 7;
constexpr std::int32_t kCleanupHost = 9;
constexpr std::int32_t kRiderHost = 10;
constexpr std::int32_t kEqOnHost = 15;
constexpr std::int32_t kNotchesHost = 20;

// User EQ: band 0 at 26 (on, type, freq), band b = 1..6 at 23 + 6b (on, type, freq, gain, q, dyn),
// band 7 at 65 (on, type, freq).
constexpr std::int32_t eqBandHost(int band) noexcept { return band == 0 ? 26 : (band == 7 ? 65 : 23 + 6 * band); }
static_assert(eqBandHost(1) == 29 && eqBandHost(6) == 59 && eqBandHost(6) + 6 == eqBandHost(7));
static_assert(eqBandHost(7) + 3 == kFirstEqHost + kEqParameterCount);

// SuiteSettings rows this file derives or reads.
constexpr int kTuneNotesRow = 366;
constexpr int kSpecOnRow = 338;
constexpr int kSpecResRow = 339;
constexpr int kSpecNoiseRow = 340;
constexpr int kSpecRoomRow = 341;
constexpr int kSpecBreathRow = 342;
constexpr int kSpecDeltaRow = 343;
// Steps entry of each lane, in the lane order of the step switches (stutter, tape stop, auto
// high-pass, auto low-pass, auto pan, auto fade, pitch bend).
constexpr int kStepLaneRows[kStepLaneCount] = {121, 115, 135, 128, 148, 140, 325};

// Tonal balance bands: 80 x 2^(k/2) Hz, half-octave steps from 80 Hz to about 14.5 kHz.
constexpr float kStyleTargetHz[qm::suite::TonalBalance::kBands] = {
    80.0f,    113.137085f, 160.0f,   226.274170f, 320.0f,   452.548340f, 640.0f,   905.096680f,
    1280.0f,  1810.19336f, 2560.0f,  3620.38672f, 5120.0f,  7240.77344f, 10240.0f, 14481.5469f};

// The "ch_" rows in SuiteSettings.
namespace ch {
constexpr int kTrimMan = 270, kTrim = 271, kCleanMan = 272, kExpThr = 273, kExpRange = 274, kRiderMan = 275,
              kRiderRng = 276, kRiderSpd = 277, kPopMan = 278, kPopRange = 279, kC1Man = 280, kC1Thr = 281,
              kC1Ratio = 282, kC1Att = 283, kC1Rel = 284, kC1Mk = 285, kC2Man = 286, kC2Thr = 287, kC2Ratio = 288,
              kC2Att = 289, kC2Rel = 290, kC2Mix = 291, kDsMan = 292, kDsFreq = 293, kDsThr = 294, kDsRange = 295,
              kSatMan = 296, kSatType = 297, kSatDrive = 298, kSatMix = 299, kSatAir = 300, kOutMan = 301,
              kOutGain = 302;
}  // namespace ch

std::uint8_t flagOf(const qm::SuiteSettings& s, int row) noexcept { return s[row] > 0.5f ? 1 : 0; }

qm::ChainOverrides overridesFrom(const qm::SuiteSettings& s) noexcept {
    qm::ChainOverrides o;
    o.inputManual = flagOf(s, ch::kTrimMan);
    o.cleanupManual = flagOf(s, ch::kCleanMan);
    o.riderManual = flagOf(s, ch::kRiderMan);
    o.plosiveManual = flagOf(s, ch::kPopMan);
    o.comp1Manual = flagOf(s, ch::kC1Man);
    o.comp2Manual = flagOf(s, ch::kC2Man);
    o.deEsserManual = flagOf(s, ch::kDsMan);
    o.saturationManual = flagOf(s, ch::kSatMan);
    o.outputManual = flagOf(s, ch::kOutMan);
    o.trimDb = s[ch::kTrim];
    o.expanderThresholdDb = s[ch::kExpThr];
    o.expanderRangeDb = s[ch::kExpRange];
    o.riderRangeDb = s[ch::kRiderRng];
    o.riderSpeedMs = s[ch::kRiderSpd];
    o.plosiveRangeDb = s[ch::kPopRange];
    o.comp1ThresholdDb = s[ch::kC1Thr];
    o.comp1Ratio = s[ch::kC1Ratio];
    o.comp1AttackMs = s[ch::kC1Att];
    o.comp1ReleaseMs = s[ch::kC1Rel];
    o.comp1MakeupDb = s[ch::kC1Mk];
    o.comp2ThresholdDb = s[ch::kC2Thr];
    o.comp2Ratio = s[ch::kC2Ratio];
    o.comp2AttackMs = s[ch::kC2Att];
    o.comp2ReleaseMs = s[ch::kC2Rel];
    o.comp2Mix = s[ch::kC2Mix] * 0.01f;
    o.deEsserFrequencyHz = s[ch::kDsFreq];
    o.deEsserThresholdDb = s[ch::kDsThr];
    o.deEsserRangeDb = s[ch::kDsRange];
    o.saturationType = qm::nearestInt(s[ch::kSatType]) - 1;  // "Auto" -1, "Tube" 0, "Tape" 1, "Grit" 2
    o.saturationDrive = s[ch::kSatDrive];
    o.saturationMix = s[ch::kSatMix] * 0.01f;
    o.saturationAir = s[ch::kSatAir] * 0.01f;
    o.outputGainDb = s[ch::kOutGain];
    return o;
}

// Field by field: the block has padding after its nine switches.
bool sameOverrides(const qm::ChainOverrides& a, const qm::ChainOverrides& b) noexcept {
    return a.inputManual == b.inputManual && a.cleanupManual == b.cleanupManual && a.riderManual == b.riderManual &&
           a.plosiveManual == b.plosiveManual && a.comp1Manual == b.comp1Manual && a.comp2Manual == b.comp2Manual &&
           a.deEsserManual == b.deEsserManual && a.saturationManual == b.saturationManual &&
           a.outputManual == b.outputManual && a.trimDb == b.trimDb &&
           a.expanderThresholdDb == b.expanderThresholdDb && a.expanderRangeDb == b.expanderRangeDb &&
           a.riderRangeDb == b.riderRangeDb && a.riderSpeedMs == b.riderSpeedMs &&
           a.plosiveRangeDb == b.plosiveRangeDb && a.comp1ThresholdDb == b.comp1ThresholdDb &&
           a.comp1Ratio == b.comp1Ratio && a.comp1AttackMs == b.comp1AttackMs &&
           a.comp1ReleaseMs == b.comp1ReleaseMs && a.comp1MakeupDb == b.comp1MakeupDb &&
           a.comp2ThresholdDb == b.comp2ThresholdDb && a.comp2Ratio == b.comp2Ratio &&
           a.comp2AttackMs == b.comp2AttackMs && a.comp2ReleaseMs == b.comp2ReleaseMs && a.comp2Mix == b.comp2Mix &&
           a.deEsserFrequencyHz == b.deEsserFrequencyHz && a.deEsserThresholdDb == b.deEsserThresholdDb &&
           a.deEsserRangeDb == b.deEsserRangeDb && a.saturationType == b.saturationType &&
           a.saturationDrive == b.saturationDrive && a.saturationMix == b.saturationMix &&
           a.saturationAir == b.saturationAir && a.outputGainDb == b.outputGainDb;
}

std::int32_t switchValue(float plain) noexcept { return plain >= 0.5f ? 1 : 0; }

// The plain value of a host parameter, or NaN when its cell holds no number (toPlain would quietly
// map that to the minimum).
float plainOrNan(const Plugin& p, std::int32_t index) noexcept {
    return std::isfinite(p.normalizedValue(index)) ? p.plainValue(index) : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

void FenoForOxl::collectSuiteSettings(qm::SuiteSettings& out) const noexcept {
    for (int d = 0; d < qm::kDescriptorCount; ++d) {
        const qm::ParameterDescriptor& row = qm::parameterDescriptors[static_cast<std::size_t>(d)];
        const std::int32_t host = descriptorToHost_[static_cast<std::size_t>(d)];
        if (host < 0) {
            out[d] = row.defaultValue;
            continue;
        }
        float v = plainOrNan(*this, host);
        const qm::DescriptorKind kind = row.descriptorKind();
        if (kind == qm::DescriptorKind::kChoice) v += row.minimum;  // host choices count from 0
        if (std::isnan(v)) v = row.defaultValue;
        v = std::max(v, row.minimum);
        v = std::min(v, row.maximum);
        if (kind != qm::DescriptorKind::kContinuous) v = static_cast<float>(qm::nearest(v));
        out[d] = v;
    }

    out[qm::suite_index::kTracking] = plainValue(kLowLatencyHost) >= 0.5f ? 1.0f : 0.0f;

    for (int lane = 0; lane < kStepLaneCount; ++lane) {
        const std::int32_t first = descriptorToHost_[static_cast<std::size_t>(kStepLaneMapEntry + lane)];
        std::uint32_t mask = 0;
        for (int k = 0; k < kStepsPerLane && first >= 0; ++k)
            if (validParameter(first + k) && plainValue(first + k) >= 0.5f) mask |= 1u << k;
        out[kStepLaneRows[lane]] = static_cast<float>(mask);
    }

    const std::int32_t firstNote = descriptorToHost_[kFirstTuneNoteMapEntry];
    std::uint32_t notes = 0;  // bit 0 C .. bit 11 B
    for (int k = 0; k < kTuneNoteCount && firstNote >= 0; ++k)
        if (validParameter(firstNote + k) && plainValue(firstNote + k) >= 0.5f) notes |= 1u << k;
    out[kTuneNotesRow] = static_cast<float>(notes);
}

void FenoForOxl::applyParameters(bool force) noexcept {
    const std::uint32_t edits = editCounter_.load(std::memory_order_acquire);
    if (force || edits != editsApplied_) {
        editsApplied_ = edits;
        collectSuiteSettings(suite_);
        rack_.applySettings(suite_);

        // Only an edit of a "ch_" row reaches the engine's settings application.
        const qm::ChainOverrides overrides = overridesFrom(suite_);
        if (force || !sameOverrides(overrides, appliedOverrides_)) {
            engine_.overrides = overrides;
            engine_.applySettings(false);
            appliedOverrides_ = overrides;
        }

        qm::SpectralCleanup& spectral = engine_.spectral();
        spectral.onSwitch = suite_[kSpecOnRow] > 0.5f ? 1 : 0;
        spectral.resonanceAmount = suite_[kSpecResRow] * 0.01f;
        spectral.noiseAmount = suite_[kSpecNoiseRow] * 0.01f;
        spectral.roomAmount = suite_[kSpecRoomRow] * 0.01f;
        spectral.breathAmount = suite_[kSpecBreathRow] * 0.01f;
        spectral.update();
        engine_.updateLatency();

        // "Off", "Whole chain", then the four listen signals 1..4.
        const std::int32_t delta = qm::nearestInt(suite_[kSpecDeltaRow]);
        engine_.deltaWholeChain = delta == 1;
        spectralListenWanted_ = delta > 1 ? delta - 1 : 0;

        engine_.setLowLatency(suite_[qm::suite_index::kTracking] > 0.5f);
        rack_.setChainLatency(engine_.chainLatency());  // the gate and hiss curves follow the rider's look-ahead
    }
    applyStyleTarget(force);
}

void FenoForOxl::applyStyleTarget(bool force) noexcept {
    const std::int32_t style = std::clamp(parameterInt(kStyleHost), 0, 4);
    const float flag = designs_.designStateFlag.load(std::memory_order_relaxed);
    if (!force && style == targetStyle_ && flag == targetDesignFlag_) return;
    targetStyle_ = style;
    targetDesignFlag_ = flag;

    const qm::GenreProfile& profile = qm::genreProfileFor(style, flag);
    float v[qm::suite::TonalBalance::kBands];
    float sum = 0.0f;
    for (int k = 0; k < qm::suite::TonalBalance::kBands; ++k) {
        v[k] = qm::curveAt(profile.curve(), kStyleTargetHz[k]);
        sum += v[k];
    }
    const float mean = sum * 0.0625f;
    float target[qm::suite::TonalBalance::kBands];
    for (int k = 0; k < qm::suite::TonalBalance::kBands; ++k) target[k] = v[k] - mean;
    rack_.setStyleTarget(target);  // also clears the reference flag
}

qm::DesignRequest FenoForOxl::readDesignRequest() const noexcept {
    // A non-number never leaves here: it takes the parameter's default, as collectSuiteSettings does.
    const auto plain = [this](std::int32_t index) noexcept {
        const float v = plainOrNan(*this, index);
        return std::isfinite(v) ? v : parameter(index).defaultValue;
    };
    qm::DesignRequest r;
    r.toneAmount = plain(kToneHost) * 0.01f;
    r.compAmount = plain(kCompHost) * 0.01f;
    r.deessAmount = plain(kDeessHost) * 0.01f;
    r.airDb = plain(kAirHost);
    r.warmthAmount = plain(kWarmthHost) * 0.01f;
    r.cleanupAmount = plain(kCleanupHost) * 0.01f;
    r.riderAmount = plain(kRiderHost) * 0.01f;
    r.reverbAmount = plain(kReverbHost) * 0.01f;
    r.delayAmount = plain(kDelayHost) * 0.01f;
    r.outputDb = plain(kOutputHost);
    r.delayTime = qm::nearestIntClamped(plain(kDelayTimeHost), 0, 8);
    r.ringNotches = switchValue(plain(kNotchesHost));
    r.eqOn = switchValue(plain(kEqOnHost));
    r.fxOn = switchValue(plain(kFxOnHost));
    // Written by the state loader and the designer; a stray value must not reach the engine.
    const float factor = designs_.designFactor.load(std::memory_order_relaxed);
    r.designFactor = std::isfinite(factor) ? std::clamp(factor, 0.5f, 1.0f) : 0.5f;
    return r;
}

qm::EqRequest FenoForOxl::readEqRequest() const noexcept {
    const auto plain = [this](std::int32_t index) noexcept {
        const float v = plainOrNan(*this, index);
        return std::isfinite(v) ? v : parameter(index).defaultValue;
    };
    qm::EqRequest r;
    for (int b = 0; b < qm::EqRequest::kBands; ++b) {
        const std::int32_t first = eqBandHost(b);
        const bool cut = b == 0 || b == 7;
        r.bandOn[b] = qm::nearestIntClamped(plain(first), 0, 2);
        r.bandType[b] = qm::nearestIntClamped(plain(first + 1), 0, 4);
        r.freqOffset[b] = std::clamp(plain(first + 2), -4.0f, 4.0f);
        r.gainOffset[b] = cut ? 0.0f : std::clamp(plain(first + 3), -24.0f, 24.0f);
        r.qOffset[b] = cut ? 0.0f : std::clamp(plain(first + 4), -3.0f, 3.0f);
        r.dynMode[b] = cut ? 0 : qm::nearestIntClamped(plain(first + 5), 0, 1);
    }
    return r;
}

}  // namespace oxl
