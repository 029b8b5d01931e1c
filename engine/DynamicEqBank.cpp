#include "engine/DynamicEqBank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kButterworthQ;
constexpr double kMinBandHz = 20.0;
constexpr double kMaxBandRateFraction = 0.45;
constexpr float kDynamicBandMinQ = 0.3f;
constexpr float kRestDb = 1e-4f;     // an inactive bank whose cuts are all this small stops filtering
constexpr float kSnapZeroDb = 1e-5f;

// Envelope pole exp(-1 / (T rate)), T held to at least 0.01 ms.
AttackReleasePoles envelopePoles(float attackMs, float releaseMs, double rateHz) noexcept {
    return {onePolePole(std::max(attackMs, 0.01f) * 0.001, rateHz),
            onePolePole(std::max(releaseMs, 0.01f) * 0.001, rateHz)};
}

// One-pole step of the cut state; 1 (a jump) for a time of 0 or less.
float cutStep(float ms, double rateHz) noexcept { return ms > 0.0f ? onePoleCoeff(ms * 0.001, rateHz) : 1.0f; }
}  // namespace

DynamicEqBank::DynamicEqBank() noexcept : detector_(kSibilanceBankDetector) {
    for (Band& b : bands_) b.gainLess1 = cutGainLess1(b.gainCutDb);
}

float DynamicEqBank::cutGainLess1(float cutDb) noexcept { return fastPow2(-cutDb * 0.1660964f) - 1.0f; }

void DynamicEqBank::prepare(int channels, const BankDetectorSettings& detector, double rateHz) noexcept {
    channels_ = std::clamp(channels, 0, 2);
    detector_ = detector;
    rateHz_ = rateHz;

    bandPoles_ = envelopePoles(detector.bandAttackMs, detector.bandReleaseMs, rateHz);
    referencePoles_ = envelopePoles(detector.referenceAttackMs, detector.referenceReleaseMs, rateHz);
    cutAttack_ = cutStep(detector.cutAttackMs, rateHz);
    cutRelease_ = cutStep(detector.cutReleaseMs, rateHz);

    // The reference band: the voice's body and mids, 150 Hz .. 2.5 kHz.
    referenceHigh_ = designCookbookBiquad(kBiquadHighPass, rateHz, 150.0, kButterworthQ, 0.0);
    referenceLow_ = designCookbookBiquad(kBiquadLowPass, rateHz, std::min(0.4 * rateHz, 2500.0), kButterworthQ, 0.0);
    brightness_.prepare(rateHz);

    count_ = 0;
    active_ = false;
    fixedBands_ = false;
    shareDetector(nullptr, nullptr, 0, false);
    for (Band& b : bands_) b.designed = false;
    clear();
}

void DynamicEqBank::clear() noexcept {
    referenceHighState_.reset();
    referenceLowState_.reset();
    brightness_.clear();
    referenceEnv_ = 0.0f;
    for (Band& b : bands_) {
        b.detectorState.reset();
        for (BiquadState& s : b.cutState) s.reset();
        b.envelope = 0.0f;
        b.cutDb = 0.0f;
    }
    peakReductionDb_.value = 0.0f;
    meanReductionDb_ = 0.0f;
}

void DynamicEqBank::design(Band& b) noexcept {
    const double f = std::min(kMaxBandRateFraction * rateHz_, std::max(double(b.spec.frequencyHz), kMinBandHz));
    const double q = std::max(b.spec.q, kDynamicBandMinQ);
    b.cut = designCookbookBiquad(kBiquadBandPass, rateHz_, f, q, 0.0);
    b.detector = designCookbookBiquad(kBiquadBandPass, rateHz_, f, 2.0 * q, 0.0);
    b.designed = true;
}

void DynamicEqBank::setBands(const BankBandSpec* bands, int count, float depth1Scale, float depth2Scale,
                             float threshold2OffsetDb) noexcept {
    count_ = std::clamp(count, 0, kMaxBands);
    active_ = false;
    for (int i = 0; i < count_; ++i) {
        const BankBandSpec& in = bands[i];
        Band& b = bands_[i];
        const bool moved = !b.designed || std::fabs(in.frequencyHz - b.spec.frequencyHz) > 0.01f ||
                           std::fabs(in.q - b.spec.q) > 1e-4f;
        b.spec = in;
        b.spec.depth1Db = std::max(0.0f, depth1Scale * in.depth1Db);  // NaN gives 0
        b.spec.threshold2Db = in.threshold2Db + threshold2OffsetDb;
        b.spec.depth2Db = std::max(0.0f, depth2Scale * in.depth2Db);
        if (moved) design(b);
        b.idle = !(b.spec.depth1Db > 0.0f || b.spec.depth2Db > 0.0f);
        if (!b.idle) active_ = true;
    }
}

void DynamicEqBank::detect(float* bandLevelsDb, float& blend, float* bandSamples, float x) noexcept {
    const float s = boundedSample(x);
    detectBands(bandLevelsDb, bandSamples, s, referenceLevelDb(s), false);
    blend = detector_.crossfade != 0 ? brightness_.weight(s) : 0.0f;
}

void DynamicEqBank::shareDetector(float* referenceDb, float* blend, std::int64_t length, bool replay) noexcept {
    const bool on = referenceDb != nullptr && blend != nullptr;
    sharedReferenceDb_ = on ? referenceDb : nullptr;
    sharedBlend_ = on ? blend : nullptr;
    sharedLength_ = on ? length : 0;
    sharedFrame_ = 0;
    replayShared_ = replay;
}

float DynamicEqBank::referenceLevelDb(float s) noexcept {
    const float r = referenceLowState_.process(referenceLow_, referenceHighState_.process(referenceHigh_, s));
    followEnvelope(referenceEnv_, std::fabs(r), referencePoles_);
    return 6.0206f * fastLog2(referenceEnv_ + 1e-7f + 1e-15f);
}

void DynamicEqBank::detectBands(float* bandLevelsDb, float* bandSamples, float s, float referenceDb,
                                bool skipIdle) noexcept {
    for (int j = 0; j < count_; ++j) {
        Band& b = bands_[j];
        if (skipIdle && b.idle) continue;
        const float v = b.detectorState.process(b.detector, s);
        if (bandSamples != nullptr) bandSamples[j] = v;
        followEnvelope(b.envelope, std::fabs(v), bandPoles_);
        bandLevelsDb[j] = 6.0206f * fastLog2(b.envelope + 1e-8f + 1e-15f) - referenceDb;
    }
}

float DynamicEqBank::cutOf(const Band& b, float levelDb, float blend) const noexcept {
    const BankBandSpec& p = b.spec;
    const float w = detector_.kneeDb;
    const float tonal = blend < 1.0f ? setCutDb(levelDb, p.threshold1Db, p.depth1Db, p.slope1, w) : 0.0f;
    const float sibilant = blend > 0.0f ? setCutDb(levelDb, p.threshold2Db, p.depth2Db, p.slope2, w) : 0.0f;
    return (1.0f - blend) * tonal + blend * sibilant;
}

void DynamicEqBank::process(StereoBlock block, int frames) noexcept {
    meanReductionDb_ = 0.0f;
    if (!active_) {
        // A cut that was switched off runs out with its release; then the bank costs this scan only.
        bool resting = true;
        for (int j = 0; j < count_; ++j)
            if (bands_[j].cutDb > kRestDb) resting = false;
        if (resting) {
            sharedFrame_ += frames;
            return;
        }
    }

    const int channels = block.aliased() ? std::min(channels_, 1) : channels_;
    float levelsDb[kMaxBands];
    float blend = 0.0f;
    double sum = 0.0;
    const bool skipIdle = fixedBands_;
    for (int i = 0; i < frames; ++i) {
        const float x = channels_ >= 2 ? (block.left[i] + block.right[i]) * 0.5f : block.left[i];
        const float s = boundedSample(x);
        const std::int64_t shared = sharedFrame_ + i;
        float referenceDb;
        if (shared < sharedLength_ && replayShared_) {
            referenceDb = sharedReferenceDb_[shared];
            blend = sharedBlend_[shared];
        } else {
            referenceDb = referenceLevelDb(s);
            blend = detector_.crossfade != 0 ? brightness_.weight(s) : 0.0f;
            if (shared < sharedLength_) {
                sharedReferenceDb_[shared] = referenceDb;
                sharedBlend_[shared] = blend;
            }
        }
        detectBands(levelsDb, nullptr, s, referenceDb, skipIdle);
        for (int j = 0; j < count_; ++j) {
            Band& b = bands_[j];
            // An idle band wants no cut whatever its level (fixed bands leave its level unmeasured).
            const float wanted = active_ && !b.idle ? cutOf(b, levelsDb[j], blend) : 0.0f;
            b.cutDb += (wanted - b.cutDb) * (wanted > b.cutDb ? cutAttack_ : cutRelease_);
            if (b.cutDb < kSnapZeroDb) b.cutDb = 0.0f;
            // In series: each band cuts its band-pass portion of the previous band's output.
            if (std::bit_cast<std::uint32_t>(b.cutDb) != std::bit_cast<std::uint32_t>(b.gainCutDb)) {
                b.gainCutDb = b.cutDb;
                b.gainLess1 = cutGainLess1(b.cutDb);
            }
            const float u = b.gainLess1;
            for (int c = 0; c < channels; ++c) {
                float& y = block.channel(c)[i];
                y += u * b.cutState[c].process(b.cut, boundedSample(y));
            }
            peakReductionDb_.note(b.cutDb);
            sum += b.cutDb;
        }
    }
    sharedFrame_ += frames;
    if (count_ > 0 && frames > 0) meanReductionDb_ = static_cast<float>(sum / (double(count_) * frames));
}

}  // namespace qm
