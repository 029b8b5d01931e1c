// ChainEngine::applySettings and updateDelayTimes: the one place where the floats of a ChainSettings
// block, the front panel's DesignRequest and EqRequest and the manual overrides become module
// parameters.
//
// A stored block is accepted when every float is finite and within +-1e12, so a finite value can still
// overflow a gain, a coefficient or an index. Every dB, Hz, ms and ratio field is therefore held to a
// usable range here before it reaches a module (the modules clamp further where their own rules say),
// and every integer-valued float is clamped in floating point before it is converted.
#include <algorithm>
#include <cmath>

#include "engine/ChainEngine.h"
#include "rack/dsp/Rounding.h"

namespace qm {

namespace {

// Limits for values read from a stored block or a manual override.
constexpr float kMinGainDb = -120.0f;      // a gain below this is silence anyway
constexpr float kSettingMaxGainDb = 40.0f;        // gains and make-ups
constexpr float kLevelLimitDb = 200.0f;    // thresholds, gates, targets, levels (100 = compressor off)
constexpr float kMaxReductionDb = 60.0f;   // ranges, depths, maximum reductions, notch depths
constexpr float kMaxRiderRangeDb = 24.0f;
constexpr float kMaxEqDepthDb = 40.0f;     // as the resolved EQ entries
constexpr float kMaxBalanceDb = 60.0f;     // tone-hold target balance
constexpr float kMaxTimeMs = 60000.0f;
constexpr float kMaxRatio = 100.0f;
constexpr float kSettingMinQ = 0.05f, kSettingMaxQ = 50.0f;
// A designed notch narrows with its depth: 30 dB at 12 kHz asks for Q = 12000 / (12 x 10^(-30/40)), about 5623.
constexpr float kMaxNotchQ = 20000.0f;
constexpr float kMaxBankSlope = 10.0f;     // dB of cut per dB over the threshold
constexpr float kMaxDrive = 100.0f;
constexpr float kMaxPitchHz = 2000.0f;     // voice fundamental read by the spectral stage        // the saturator clamps its effective drive to 0.2..6

float levelLimitedDb(float x) noexcept { return std::clamp(x, -kLevelLimitDb, kLevelLimitDb); }
float reductionDb(float x, float most = kMaxReductionDb) noexcept { return std::clamp(x, 0.0f, most); }
float timeMs(float x) noexcept { return std::clamp(x, 0.0f, kMaxTimeMs); }
float ratioOf(float x) noexcept { return std::clamp(x, 1.0f, kMaxRatio); }
float qOf(float x) noexcept { return std::clamp(x, kSettingMinQ, kSettingMaxQ); }
float unit(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }

// 10^(dB/20), dB held to -120..+40; NaN is 0 dB.
float gainOf(float db) noexcept {
    if (db != db) return 1.0f;
    return static_cast<float>(std::pow(10.0, std::clamp(db, kMinGainDb, kSettingMaxGainDb) / 20.0));
}

float gated(bool on, float x) noexcept { return on ? x : 0.0f; }

// Frequencies a filter can be designed at: 10 Hz .. 0.45 rate.
float hzOf(float x, double rateHz) noexcept { return std::clamp(x, 10.0f, static_cast<float>(0.45 * rateHz)); }

// A stored dynamic-bank record held to usable values.
BankBandSpec usableBankBand(BankBandSpec b, double rateHz) noexcept {
    b.frequencyHz = hzOf(b.frequencyHz, rateHz);
    b.q = qOf(b.q);
    b.threshold1Db = levelLimitedDb(b.threshold1Db);
    b.threshold2Db = levelLimitedDb(b.threshold2Db);
    b.depth1Db = reductionDb(b.depth1Db);
    b.depth2Db = reductionDb(b.depth2Db);
    b.slope1 = std::clamp(b.slope1, 0.0f, kMaxBankSlope);
    b.slope2 = std::clamp(b.slope2, 0.0f, kMaxBankSlope);
    return b;
}

// Compressor threshold with the amount's raise: below full amount the threshold moves up by the part
// of the designed reduction the amount leaves out, converted from reduction to input level by the
// slope. F <= 0 gives 100 dB (no compression).
float raisedThresholdDb(float f, float thresholdDb, float designedGrDb, float minGrDb, float ratio) noexcept {
    if (f <= 0.0f) return 100.0f;
    const float slope = 1.0f - 1.0f / std::max(ratio, 1.0f);
    return levelLimitedDb(thresholdDb + (1.0f - f) * std::max(designedGrDb, minGrDb) / std::max(slope, 0.1f));
}

// NaN in a field the engine reads takes the field's default (std::clamp and every comparison let it
// through to a gain or a coefficient). The designer and the composer write blocks and requests that
// the shell's own checks never see.
void keepNumber(float& x, float fallback) noexcept {
    if (x != x) x = fallback;
}

void replaceNaN(ChainSettings& s, DesignRequest& r, EqRequest& eq, ChainOverrides& o) noexcept {
    bool any = false;
    for (const float x : s.v) any = any || x != x;
    if (any) {
        ChainSettings defaults;
        ChainSettings::setDefaults(defaults);
        for (int i = 0; i < ChainSettings::kCount; ++i) keepNumber(s.v[i], defaults.v[i]);
    }
    const DesignRequest request{};
    for (float DesignRequest::*f : {&DesignRequest::toneAmount, &DesignRequest::compAmount, &DesignRequest::deessAmount,
                                    &DesignRequest::airDb, &DesignRequest::warmthAmount, &DesignRequest::cleanupAmount,
                                    &DesignRequest::riderAmount, &DesignRequest::reverbAmount,
                                    &DesignRequest::delayAmount, &DesignRequest::outputDb, &DesignRequest::designFactor})
        keepNumber(r.*f, request.*f);
    for (int j = 0; j < EqRequest::kBands; ++j) {
        keepNumber(eq.freqOffset[j], 0.0f);
        keepNumber(eq.gainOffset[j], 0.0f);
        keepNumber(eq.qOffset[j], 0.0f);
    }
    const ChainOverrides manual{};
    for (float ChainOverrides::*f :
         {&ChainOverrides::trimDb, &ChainOverrides::expanderThresholdDb, &ChainOverrides::expanderRangeDb,
          &ChainOverrides::riderRangeDb, &ChainOverrides::riderSpeedMs, &ChainOverrides::plosiveRangeDb,
          &ChainOverrides::comp1ThresholdDb, &ChainOverrides::comp1Ratio, &ChainOverrides::comp1AttackMs,
          &ChainOverrides::comp1ReleaseMs, &ChainOverrides::comp1MakeupDb, &ChainOverrides::comp2ThresholdDb,
          &ChainOverrides::comp2Ratio, &ChainOverrides::comp2AttackMs, &ChainOverrides::comp2ReleaseMs,
          &ChainOverrides::comp2Mix, &ChainOverrides::deEsserFrequencyHz, &ChainOverrides::deEsserThresholdDb,
          &ChainOverrides::deEsserRangeDb, &ChainOverrides::saturationDrive, &ChainOverrides::saturationMix,
          &ChainOverrides::saturationAir, &ChainOverrides::outputGainDb})
        keepNumber(o.*f, manual.*f);
}

// Delay-time rows: 0 "Auto", 1 "Slap", then note values in beats.
constexpr int kDelayChoices = 9;
constexpr double kNoteBeats[kDelayChoices] = {0.0, 0.0, 0.5, 0.75, 1.0, 1.5, 2.0, 0.25, 1.0 / 3.0};

}  // namespace

void ChainEngine::applySettings(bool snapValues) noexcept {
    replaceNaN(settings_, designRequest, eqRequest, overrides);
    const ChainSettings& s = settings_;
    const bool force = snapValues;
    const DesignRequest& r = designRequest;
    const ChainOverrides& o = overrides;
    const float rate = static_cast<float>(rateHz_);
    auto hz = [this](float x) { return hzOf(x, rateHz_); };

    const bool eqOn = r.eqOn != 0;
    const bool fxOn = r.fxOn != 0;
    const float K = std::clamp(r.cleanupAmount, 0.0f, 1.5f);
    const float G = std::clamp(r.riderAmount, 0.0f, 1.5f);

    // 1. The spectral stage reads its own copy; a disabled engine gives it a neutral (invalid) block.
    {
        const bool stageWasEnabled = spectral_.enabled != 0;
        bool blockChanged = false;
        if (enabled) {
            // The copy is the block with the voice fundamental held to 2 kHz at most (the stage turns
            // it into bin widths; values of 50 Hz or less it replaces itself).
            ChainSettings& copy = spectral_.settings;
            constexpr int p = cs::kSpectralPitchHz;
            const float f0 = std::min(s[p], kMaxPitchHz);
            blockChanged = std::memcmp(copy.v, s.v, sizeof(float) * p) != 0 || copy[p] != f0 ||
                           std::memcmp(copy.v + p + 1, s.v + p + 1, sizeof(float) * (ChainSettings::kCount - p - 1)) != 0;
            if (blockChanged) {
                copy = s;
                copy[p] = f0;
            }
        } else if (spectral_.settings.valid() || spectral_.settings[cs::kSpectralOn] != 0.0f || force) {
            ChainSettings::setDefaults(spectral_.settings);
            blockChanged = true;
        }
        spectral_.enabled = spectral_.settings.valid() && spectral_.settings[cs::kSpectralOn] > 0.5f ? 1 : 0;
        if (!stageWasEnabled && spectral_.enabled) spectral_.reset();
        const float args[8] = {static_cast<float>(spectral_.enabled), static_cast<float>(spectral_.onSwitch),
                               spectral_.resonanceAmount, spectral_.noiseAmount, spectral_.roomAmount,
                               spectral_.breathAmount, static_cast<float>(spectral_.listenMode), rate};
        if (spectralArgs_.update(args, force || blockChanged)) spectral_.update();
    }

    // 2. De-clip threshold (linear) and the latency of the stages that come and go.
    const float clipLevel = s[cs::kDeClipThreshold];
    deClip_.clipLevel = enabled && clipLevel > 0.0f ? std::clamp(clipLevel, 0.01f, 1e6f) : 0.0f;
    updateLatency();

    // 3. Input trim.
    inputTrim_.target = gainOf(o.inputManual ? o.trimDb : s[cs::kInputTrimDb]);
    if (snapValues) inputTrim_.current = inputTrim_.target;

    // 4. Expander. The designed range grows with the compressors' make-up (the floor they lift).
    {
        const float F = std::clamp(r.compAmount, 0.0f, 2.0f);
        expander_.thresholdDb = levelLimitedDb(o.cleanupManual ? o.expanderThresholdDb : s[cs::kExpanderThresholdDb]);
        expander_.ratio = ratioOf(s[cs::kExpanderRatio]);
        const float makeupDb = (s[cs::kComp1 + 5] + s[cs::kComp2 + 6]) * std::min(F, 1.0f);
        const float designed = K * std::clamp(s[cs::kExpanderRangeDb] + 0.85f * std::max(makeupDb, 0.0f), 0.0f, 24.0f);
        expander_.rangeDb = reductionDb(gated(fxOn, o.cleanupManual ? o.expanderRangeDb : designed));
    }

    // 5. Ring notches (depths are positive: a cut).
    {
        const int n = nearestIntClamped(std::clamp(s[cs::kNotchCount], -1.0f, 16.0f), 0, NotchBank::kMaxNotches);
        NotchSpec notches[NotchBank::kMaxNotches];
        float args[3 * NotchBank::kMaxNotches + 2] = {};
        for (int i = 0; i < n; ++i) {
            notches[i] = {hz(s[cs::kNotchFrequencies + i]), reductionDb(s[cs::kNotchGains + i]),
                          std::clamp(s[cs::kNotchQs + i], kSettingMinQ, kMaxNotchQ)};
            args[3 * i] = notches[i].frequencyHz;
            args[3 * i + 1] = notches[i].depthDb;
            args[3 * i + 2] = notches[i].q;
        }
        const float amount = gated(fxOn, std::min(K, 1.0f));
        args[3 * NotchBank::kMaxNotches] = static_cast<float>(n);
        args[3 * NotchBank::kMaxNotches + 1] = amount;
        if (notchArgs_.update(args, force)) notches_.setBands(notches, n, snapValues, amount);
    }

    // 6. Rider.
    {
        const float speed[1] = {std::clamp(o.riderManual ? o.riderSpeedMs : s[cs::kRiderSpeedMs], 1.0f, kMaxTimeMs)};
        if (riderSpeedArgs_.update(speed, force)) rider_.setSpeed(speed[0]);
        rider_.targetDb = levelLimitedDb(s[cs::kRiderTargetDb]);
        const float range = o.riderManual ? o.riderRangeDb : s[cs::kRiderRangeDb] * G;
        rider_.rangeDb = reductionDb(gated(fxOn, range), kMaxRiderRangeDb);
        rider_.gateDb = levelLimitedDb(s[cs::kRiderGateDb]);
    }

    // 7. Plosive guard.
    {
        plosive_.extraReductionDb = reductionDb(s[cs::kPlosiveDepthDb], 24.0f);
        const float split = hz(s[cs::kPlosiveSplitHz]);
        const float key = s[cs::kPlosiveDetectorHz];
        const float detector = key > 0.0f ? hz(key) : std::min(0.5f * split, 80.0f);
        const float q = K < 0.005f ? 0.0f : std::min(K + 0.5f, 1.0f);
        const float range = reductionDb(gated(fxOn, o.plosiveManual ? o.plosiveRangeDb : s[cs::kPlosiveRangeDb] * q));
        const float args[4] = {split, detector, levelLimitedDb(s[cs::kPlosiveThresholdDb]), range};
        if (plosiveArgs_.update(args, force)) plosive_.set(args[0], args[1], args[2], args[3]);
    }

    // 8. EQ.
    applyEq(snapValues, eqOn, fxOn);

    // 9.-14. Compressors, split-band stages, high bank, tone hold.
    applyDynamics(snapValues, fxOn);
    {
        const bool banks = fxOn && eqOn && s[cs::kBanksOn] > 0.5f;
        float args[cs::kHighBankBands * cs::kBankBandStride + 1];
        std::memcpy(args, &s.v[cs::kHighBank], sizeof(float) * cs::kHighBankBands * cs::kBankBandStride);
        args[cs::kHighBankBands * cs::kBankBandStride] = banks ? 1.0f : 0.0f;
        if (highBankArgs_.update(args, force)) {
            BankBandSpec bands[cs::kHighBankBands];
            for (int i = 0; i < cs::kHighBankBands; ++i)
                bands[i] = usableBankBand(s.bankBand(cs::kHighBank + cs::kBankBandStride * i), rateHz_);
            highBank_.setBands(bands, banks ? cs::kHighBankBands : 0, 1.0f, 1.0f, 0.0f);
        }
    }
    toneHold_.targetDb = std::clamp(s[cs::kToneHoldTargetDb], -kMaxBalanceDb, kMaxBalanceDb);
    toneHold_.reachDb = eqOn && fxOn ? std::clamp(s[cs::kToneHoldReachDb], 0.0f, 6.0f) : 0.0f;
    toneHold_.gateDb = levelLimitedDb(s[cs::kToneHoldGateDb]);

    // 15. Sibilance bank.
    applySibilanceBank(snapValues, eqOn, fxOn);

    // 16. Saturation.
    applySaturation(snapValues, fxOn);

    // 17. Output gain, with the level offset that keeps A/B fair while EQ or effects are off.
    {
        float offsetDb = 0.0f;
        if (!eqOn && !fxOn)
            offsetDb = s[cs::kOffsetBothOffDb];
        else if (!eqOn)
            offsetDb = s[cs::kOffsetEqOffDb];
        else if (!fxOn)
            offsetDb = s[cs::kOffsetFxOffDb];
        offsetDb = std::clamp(offsetDb, -12.0f, 12.0f);
        const float gainDb = std::clamp(o.outputManual ? o.outputGainDb : s[cs::kOutputGainDb], kMinGainDb, kSettingMaxGainDb);
        const float panelDb = std::clamp(r.outputDb, kMinGainDb, kSettingMaxGainDb);
        outputGain_.target = gainOf(offsetDb + gainDb + panelDb);
        if (snapValues) outputGain_.current = outputGain_.target;
    }

    // 18. Returns.
    applyReturns(snapValues, fxOn);

    // 19.
    updateDelayTimes(snapValues);
}

void ChainEngine::applyEq(bool snapValues, bool eqOn, bool fxOn) noexcept {
    const ChainSettings& s = settings_;
    const bool force = snapValues;
    resolveEqBands(s, designRequest, eqRequest, rateHz_, resolvedEq_);

    auto cut = [&](CutFilter& filter, AppliedArgs<3>& memo, const EqBandSpec& e) {
        const float args[3] = {e.on > 0.5f && eqOn ? 1.0f : 0.0f, e.frequencyHz, e.slopeDbPerOct};
        if (memo.update(args, force)) filter.set(args[0] != 0.0f, snapValues, args[1], args[2]);
    };
    cut(lowCut_, lowCutArgs_, resolvedEq_[kResolvedLowCut]);
    cut(highCut_, highCutArgs_, resolvedEq_[kResolvedHighCut]);

    // EQ off: every band gets its entry switched off and without dynamics (gain target 0 dB; a narrow
    // cut switches off). The two dynamic bands do not follow the EQ switch.
    auto band = [&](auto& eq, int index, AppliedArgs<8>& memo, EqBandSpec e, bool followsEq) {
        if (followsEq && !eqOn) e.on = e.dynamicDepthDb = 0.0f;
        float args[8];
        std::memcpy(args, &e, sizeof args);
        if (memo.update(args, force)) eq.setBand(index, e, snapValues);
    };
    for (int k = 0; k < CorrectiveEq::kBands; ++k)
        band(correctiveEq_, k, correctiveArgs_[k], resolvedEq_[k + 1], true);
    for (int k = 0; k < ToneEq::kBands; ++k)
        band(toneEq_, k, toneArgs_[k], resolvedEq_[kResolvedToneFirst + k], true);

    // The dynamic bands around the compressors: dynamics only, gated by the effects switch.
    auto dynamic = [&](DynamicEqBand& eq, AppliedArgs<8>& memo, int first) {
        EqBandSpec e;
        e.type = 0.0f;
        e.frequencyHz = hzOf(s[first], rateHz_);
        e.gainDb = 0.0f;
        e.q = qOf(s[first + 1]);
        e.slopeDbPerOct = 24.0f;
        e.dynamicDepthDb = reductionDb(gated(fxOn, s[first + 3]), kMaxEqDepthDb);
        e.dynamicThresholdDb = levelLimitedDb(s[first + 2]);
        e.on = e.dynamicDepthDb > 0.01f ? 1.0f : 0.0f;
        band(eq, 0, memo, e, false);
    };
    dynamic(dynamicBand1_, dynamicBandArgs_[0], cs::kDynBand1);
    dynamic(dynamicBand2_, dynamicBandArgs_[1], cs::kDynBand2);
}

void ChainEngine::applyDynamics(bool snapValues, bool fxOn) noexcept {
    const ChainSettings& s = settings_;
    const DesignRequest& r = designRequest;
    const ChainOverrides& o = overrides;
    const bool force = snapValues;
    const float F = std::clamp(r.compAmount, 0.0f, 2.0f);
    const float E = std::clamp(r.deessAmount, 0.0f, 2.0f) * std::clamp(r.designFactor, 0.5f, 1.0f);
    auto hz = [this](float x) { return hzOf(x, rateHz_); };
    auto makeup = [](float db) { return std::clamp(db, kMinGainDb, kSettingMaxGainDb); };

    // 9. Compressor 1: threshold, ratio, knee, attack, release 1, release 2, make-up, mix.
    {
        const int c = cs::kComp1;
        float args[8];
        if (o.comp1Manual) {
            const float release = timeMs(o.comp1ReleaseMs);
            const float v[8] = {levelLimitedDb(o.comp1ThresholdDb), ratioOf(o.comp1Ratio), reductionDb(s[c + 2]),
                                timeMs(o.comp1AttackMs), release, release, makeup(o.comp1MakeupDb), 0};
            std::copy(v, v + 8, args);
        } else {
            const float release = timeMs(s[c + 4]);
            const float v[8] = {raisedThresholdDb(F, s[c], s[c + 6], 2.0f, s[c + 1]), ratioOf(s[c + 1]),
                                reductionDb(s[c + 2]), timeMs(s[c + 3]), release, release, makeup(F * s[c + 5]), 0};
            std::copy(v, v + 8, args);
        }
        args[7] = gated(fxOn, unit(s[c + 7]));
        if (comp1Args_.update(args, force))
            comp1_.configure(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], snapValues);
    }

    // 10. Compressor 2.
    {
        const int c = cs::kComp2;
        float args[8];
        if (o.comp2Manual) {
            const float release = timeMs(o.comp2ReleaseMs);
            const float stretch = std::clamp(s[c + 5] / std::max(s[c + 4], 1.0f), 1.0f, 20.0f);
            const float v[8] = {levelLimitedDb(o.comp2ThresholdDb), ratioOf(o.comp2Ratio), reductionDb(s[c + 2]),
                                timeMs(o.comp2AttackMs), release, timeMs(release * stretch), makeup(F * s[c + 6]),
                                gated(fxOn, unit(o.comp2Mix))};
            std::copy(v, v + 8, args);
        } else {
            const float v[8] = {raisedThresholdDb(F, s[c], s[c + 7], 1.5f, s[c + 1]), ratioOf(s[c + 1]),
                                reductionDb(s[c + 2]), timeMs(s[c + 3]), timeMs(s[c + 4]), timeMs(s[c + 5]),
                                makeup(F * s[c + 6]), gated(fxOn, 1.0f)};
            std::copy(v, v + 8, args);
        }
        if (comp2Args_.update(args, force))
            comp2_.configure(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], snapValues);
    }

    // 11. De-esser: detector, split, threshold, ratio, maximum reduction, on.
    {
        const int d = cs::kDeEsser;
        const float ratio = ratioOf(s[d + 3]);
        float args[6];
        if (o.deEsserManual) {
            const float f = hz(o.deEsserFrequencyHz);
            const float v[6] = {f, hz(0.7f * f), levelLimitedDb(o.deEsserThresholdDb), ratio, reductionDb(o.deEsserRangeDb),
                                o.deEsserRangeDb > 0.01f && fxOn ? 1.0f : 0.0f};
            std::copy(v, v + 6, args);
        } else {
            const float slope = 1.0f - 1.0f / ratio;
            const float threshold = levelLimitedDb(s[d + 2] + (1.0f - E) * std::max(s[d + 5], 4.0f) / std::max(slope, 0.1f));
            const float v[6] = {hz(s[d]), hz(s[d + 1]), threshold, ratio, reductionDb(std::max(E, 1.0f) * s[d + 4]),
                                E > 0.0f && fxOn ? 1.0f : 0.0f};
            std::copy(v, v + 6, args);
        }
        if (deEsserArgs_.update(args, force)) deEsser_.configure(args[0], args[1], args[2], args[3], args[4], args[5] != 0.0f);
    }

    // 12. Second split stage after the saturation: fixed ratio 5 (slope 0.8).
    {
        const int t = cs::kTopBand;
        const float args[6] = {hz(s[t]), hz(s[t + 1]), levelLimitedDb(s[t + 2] + (1.0f - E) * 5.0f), 5.0f,
                               reductionDb(std::max(E, 1.0f) * s[t + 3]),
                               fxOn && s[t + 3] > 0.01f && E > 0.0f ? 1.0f : 0.0f};
        if (secondStageArgs_.update(args, force))
            secondStage_.configure(args[0], args[1], args[2], args[3], args[4], args[5] != 0.0f);
    }
}

void ChainEngine::applySibilanceBank(bool snapValues, bool eqOn, bool fxOn) noexcept {
    const ChainSettings& s = settings_;
    const bool force = snapValues;
    const DesignRequest& r = designRequest;
    const float E = std::clamp(r.deessAmount, 0.0f, 2.0f) * std::clamp(r.designFactor, 0.5f, 1.0f);
    const bool banks = fxOn && s[cs::kBanksOn] > 0.5f;
    constexpr int kBands = cs::kSibilanceBankBands;
    // "Body", "Presence", "Air": the bands whose user moves shift the level the bank listens to.
    constexpr int kMoved[3] = {2, 5, 6};

    // The corrected records depend on the three resolved entries, the three designed bands and the
    // records themselves; redesign only when one of them changed.
    constexpr int kRecordFloats = kBands * cs::kBankBandStride;
    float key[6 * 8 + kRecordFloats + 2];
    for (int m = 0; m < 3; ++m) {
        EqBandSpec resolved = resolvedEq_[kMoved[m]];
        if (!eqOn) resolved.on = 0.0f;
        std::memcpy(key + 16 * m, &resolved, sizeof resolved);
        std::memcpy(key + 16 * m + 8, &s.v[cs::kBandLowCut + cs::kEqBandStride * kMoved[m]], sizeof(EqBandSpec));
    }
    std::memcpy(key + 48, &s.v[cs::kSibilanceBank], sizeof(float) * kRecordFloats);
    key[48 + kRecordFloats] = banks ? 1.0f : 0.0f;
    key[48 + kRecordFloats + 1] = static_cast<float>(rateHz_);
    if (sibilanceKey_.update(key, force)) {
        for (int i = 0; i < kBands; ++i)
            sibilanceRecords_[i] = usableBankBand(s.bankBand(cs::kSibilanceBank + cs::kBankBandStride * i), rateHz_);
        if (banks) {
            // delta(f) = sum over the three bands of (resolved response - designed response) at f.
            BiquadCoeffs resolved[3], designed[3];
            bool hasResolved[3], hasDesigned[3];
            for (int m = 0; m < 3; ++m) {
                EqBandSpec entry = resolvedEq_[kMoved[m]];
                if (!eqOn) entry.on = 0.0f;
                hasResolved[m] = designBandBiquad(entry, rateHz_, fitGrids_, resolved[m]);
                hasDesigned[m] = designBandBiquad(s.eqBand(cs::kBandLowCut + cs::kEqBandStride * kMoved[m]), rateHz_,
                                                  fitGrids_, designed[m]);
            }
            for (BankBandSpec& b : sibilanceRecords_) {
                double delta = 0.0;
                for (int m = 0; m < 3; ++m) {
                    if (hasResolved[m]) delta += resolved[m].magnitudeDb(rateHz_, b.frequencyHz);
                    if (hasDesigned[m]) delta -= designed[m].magnitudeDb(rateHz_, b.frequencyHz);
                }
                b.threshold1Db += static_cast<float>(delta);
                b.threshold2Db += static_cast<float>(delta);
            }
        }
    }

    // The de-esser's amount scales the sibilant cut and offsets its threshold, as it does the
    // de-esser's; with the manual de-esser the bank follows only its switch.
    float scale2, offsetDb;
    if (overrides.deEsserManual) {
        scale2 = overrides.deEsserRangeDb > 0.01f ? 1.0f : 0.0f;
        offsetDb = 0.0f;
    } else {
        scale2 = E > 0.0f ? std::max(E, 1.0f) : 0.0f;
        offsetDb = (1.0f - E) * 5.0f;
    }
    float args[kBands * cs::kBankBandStride + 3];
    std::memcpy(args, sibilanceRecords_, sizeof sibilanceRecords_);
    args[kBands * cs::kBankBandStride] = banks ? 1.0f : 0.0f;
    args[kBands * cs::kBankBandStride + 1] = scale2;
    args[kBands * cs::kBankBandStride + 2] = offsetDb;
    if (sibilanceBankArgs_.update(args, force))
        sibilanceBank_.setBands(sibilanceRecords_, banks ? kBands : 0, 1.0f, scale2, offsetDb);
}

void ChainEngine::applySaturation(bool snapValues, bool fxOn) noexcept {
    const ChainSettings& s = settings_;
    const ChainOverrides& o = overrides;
    const float W = std::clamp(designRequest.warmthAmount, 0.0f, 2.0f);
    const int c = cs::kSaturation;

    int type = nearestIntClamped(std::clamp(s[c], -1.0f, 3.0f), 0, 2);
    if (o.saturationManual && o.saturationType >= 0) type = std::min(o.saturationType, 2);
    const float drive = std::clamp(o.saturationManual ? o.saturationDrive : s[c + 1], 0.0f, kMaxDrive);
    const float toneHz = std::clamp(s[c + 4], 0.0f, static_cast<float>(rateHz_));
    const float driveArgs[2] = {static_cast<float>(type), drive};
    if (saturatorArgs_.update(driveArgs, snapValues)) {
        saturator_.setType(type);  // re-derives the drive values on a change of type
        saturator_.setDrive(drive);
    }
    const float toneArgs[1] = {toneHz};
    if (saturatorToneArgs_.update(toneArgs, snapValues)) saturator_.setTone(toneHz);
    saturator_.mixTarget = gated(fxOn, unit(o.saturationManual ? o.saturationMix : W * s[c + 2]));
    saturator_.airTarget = gated(fxOn, unit(o.saturationManual ? o.saturationAir : std::min(W, 1.5f) * s[c + 3]));
    if (snapValues) {
        saturator_.mixCurrent = saturator_.mixTarget;
        saturator_.airCurrent = saturator_.airTarget;
    }
}

void ChainEngine::applyReturns(bool snapValues, bool fxOn) noexcept {
    const ChainSettings& s = settings_;
    const DesignRequest& r = designRequest;
    auto hz = [this](float x) { return hzOf(x, rateHz_); };
    const float outputDb = std::clamp(r.outputDb, kMinGainDb, kSettingMaxGainDb);

    const int v = cs::kReverb;
    const float reverb[6] = {std::clamp(s[v], 0.0f, 10.0f), std::clamp(s[v + 1], 0.0f, 100.0f),
                             std::clamp(s[v + 2], 0.0f, 10000.0f), hz(s[v + 3]), hz(s[v + 4]), unit(s[v + 5])};
    if (reverbArgs_.update(reverb, snapValues))
        fxReturns_.setReverb(reverb[0], reverb[1], reverb[2], reverb[3], reverb[4], reverb[5]);
    const float filters[2] = {hz(s[cs::kDelayLowCutHz]), hz(s[cs::kDelayHighCutHz])};
    if (delayFilterArgs_.update(filters, snapValues)) fxReturns_.setDelayFilters(filters[0], filters[1]);

    // A return's level in dB: off (-100) with the effects off, a zero amount or a designed level of -99
    // or less; otherwise the designed level moved by the amount.
    auto returnDb = [fxOn](float amount, float designedDb) {
        if (!fxOn || amount <= 0.001f || designedDb <= -99.0f) return -100.0f;
        return designedDb + 20.0f * std::log10(std::max(amount, 1e-15f));
    };
    auto gainAbove = [](float db) { return db > -99.0f ? gainOf(db) : 0.0f; };
    const float Rv = std::clamp(r.reverbAmount, 0.0f, 2.0f);
    const float Dl = std::clamp(r.delayAmount, 0.0f, 2.0f);
    fxReturns_.reverbReturnTarget = gainAbove(returnDb(Rv, levelLimitedDb(s[cs::kReverbReturnDb])));
    fxReturns_.delayReturnTarget = gainAbove(returnDb(Dl, levelLimitedDb(s[cs::kDelayReturnDb])));
    const float voicesDb = levelLimitedDb(s[cs::kVoicesReturnDb]);
    fxReturns_.voicesReturnTarget = fxOn && voicesDb > -99.0f ? gainAbove(outputDb + voicesDb) : 0.0f;
    if (snapValues) {
        fxReturns_.reverbReturnCurrent = fxReturns_.reverbReturnTarget;
        fxReturns_.delayReturnCurrent = fxReturns_.delayReturnTarget;
        fxReturns_.voicesReturnCurrent = fxReturns_.voicesReturnTarget;
    }
    fxReturns_.reverbDuckDb = reductionDb(s[cs::kReverbDuckDb]);
    fxReturns_.delayDuckDb = reductionDb(s[cs::kDelayDuckDb]);
    fxReturns_.referenceDb = levelLimitedDb(s[cs::kLandingTrimDb] - 18.0f + outputDb);
    fxReturns_.voices.width = unit(s[cs::kVoicesWidth]);
}

void ChainEngine::updateDelayTimes(bool snapValues) noexcept {
    const ChainSettings& s = settings_;
    const double beat = 60.0 / tempoBpm_;
    // An unknown choice counts as "Auto".
    int choice = designRequest.delayTime;
    if (choice < 0 || choice >= kDelayChoices) choice = 0;
    const float slapMs = s[cs::kSlapMs];
    const bool slapDesigned = slapMs > 0.0f;
    if (choice == 0 && slapDesigned) choice = 1;

    double timeA, timeB;  // seconds
    float feedback = s[cs::kDelayFeedback];
    float crossFeed = s[cs::kDelayCrossFeed];
    float balance = s[cs::kDelayBalance];
    if (choice == 1) {
        timeA = timeB = slapDesigned ? 0.001 * static_cast<double>(slapMs) : 0.105;
        feedback = std::min(feedback, 0.12f);
        crossFeed = 0.0f;
        balance = 0.5f;
    } else if (choice >= 2) {
        timeA = timeB = kNoteBeats[choice] * beat;
        if (slapDesigned) {  // the design chose a slap, the user a note value: a fuller echo
            feedback = std::max(feedback, 0.18f);
            crossFeed = 0.5f;
        }
    } else {
        timeA = static_cast<double>(s[cs::kDelayBeatsLeft]) * beat;
        timeB = static_cast<double>(s[cs::kDelayBeatsRight]) * beat;
    }
    const double longest = static_cast<double>(fxReturns_.delayMaxSamples());
    auto samples = [&](double seconds) {
        return static_cast<float>(std::clamp(std::clamp(seconds, 0.02, 2.9) * rateHz_, 1.0, longest));
    };
    TempoDelay& delay = fxReturns_.delay;
    delay.targetLeftSamples = samples(timeA);
    delay.targetRightSamples = samples(timeB);
    if (snapValues) {
        delay.currentLeftSamples = delay.targetLeftSamples;
        delay.currentRightSamples = delay.targetRightSamples;
    }
    delay.feedback = std::clamp(feedback, 0.0f, 0.9f);
    delay.crossFeed = unit(crossFeed);
    delay.balance = unit(balance);
}

}  // namespace qm
