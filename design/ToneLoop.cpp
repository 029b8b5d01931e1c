#include "design/ToneLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/TakeAnalyser.h"
#include "design/DesignCache.h"
#include "design/DryRender.h"
#include "design/Scorecard.h"
#include "design/StyleDesign.h"
#include "design/TakeCheck.h"

namespace qm {

namespace {

constexpr int kCurveBands = kToneBandsPerCurve;
constexpr int kDefaultPassLimit = 3;
constexpr float kKeepMarginDb = 0.05f;     // a pass this much worse than the one before is still kept
constexpr float kCorrectionLimitDb = 9.0f;
constexpr float kIntentThreshold = 0.005f;

// clamp(log2(f / 1000 Hz), -4, 4) at the curve centres, written out so that the offsets never depend
// on a libm's last bit.
constexpr float kOctavesFrom1k[kCurveBands] = {
    -3.32192809f, -3.0f, -2.64385619f, -2.32192809f, -2.0f, -1.66657627f, -1.32192809f, -1.0f,
    -0.666576266f, -0.321928095f, 0.0f, 0.321928095f, 0.678071905f, 1.0f, 1.32192809f, 1.65535183f,
    2.0f, 2.32192809f, 2.65535183f, 3.0f, 3.32192809f, 3.64385619f, 4.0f, 4.0f};

// Two frequencies within a sixth of an octave of each other: |log2(a / b)| < 1/6, as a ratio test
// (2^(1/6) = 1.122462...) so the decision needs no logarithm.
bool withinSixthOctave(float a, float b) noexcept {
    const double r = static_cast<double>(a) / static_cast<double>(b);
    return r > 1.0 / 1.122462048309373 && r < 1.122462048309373;
}

// The tone fit's dead band of the style (dB), the residual's too.
constexpr int kDeadBandColumn = 7;
float toneFitDeadBandDb(int style) noexcept { return genreToneFit[std::clamp(style, 0, 4)][kDeadBandColumn]; }

float finiteIntent(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// The take check and the landing's pass cache belong to one tone loop: restored when it ends, also
// by an exception on its way to the job's boundary.
struct LoopScope {
    DesignContext& context;
    const PassCache cache;
    const TakeCheck check;
    PassPrefix* const prefix;
    const bool lastStagesLater;
    explicit LoopScope(DesignContext& c) noexcept
        : context(c), cache(c.cache), check(c.takeCheck), prefix(c.prefix), lastStagesLater(c.lastStagesLater) {}
    ~LoopScope() {
        context.cache = cache;
        context.takeCheck = check;
        context.prefix = prefix;
        context.lastStagesLater = lastStagesLater;
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;
};

void dumpRenderedTake(const std::vector<float>& rendered) noexcept {
    const char* path = std::getenv("QM_DUMP_MODEL");
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    if (!rendered.empty()) std::fwrite(rendered.data(), sizeof(float), rendered.size(), f);
    std::fclose(f);
}

}  // namespace

bool intentToneOffsets(const DesignIntents* intents, float (&offsetsDb)[kToneBandsPerCurve]) noexcept {
    const float t = intents ? finiteIntent(intents->tone) : 0.0f;
    const float d = intents ? finiteIntent(intents->dens) : 0.0f;
    const float s = intents ? finiteIntent(intents->dist) : 0.0f;
    if (!(std::fabs(t) > kIntentThreshold || std::fabs(d) > kIntentThreshold || std::fabs(s) > kIntentThreshold))
        return false;
    const float tilt = std::clamp(t, -1.0f, 1.0f);
    const float dist = std::clamp(s, -1.0f, 1.0f);
    for (int i = 0; i < kCurveBands; ++i) {
        float o = tilt * kOctavesFrom1k[i];
        if (i >= 13 && i <= 17) o -= 2.0f * dist;        // 2-5 kHz: presence
        else if (i >= 18 && i <= 19) o -= dist;          // 6.3, 8 kHz
        else if (i >= 20) o -= 1.5f * dist;              // 10-20 kHz: air
        offsetsDb[i] = o;
    }
    return true;
}

ChainSettings runToneLoop(const TakeAnalysis& analysis, const float* samples, std::int64_t count, int style,
                          int passLimit, const DesignIntents* intents, double rateHz, double tempoBpm,
                          DesignContext& context) {
    return runToneLoopWith(ToneLoopSteps{}, analysis, samples, count, style, passLimit, intents, rateHz, tempoBpm,
                           context);
}

ChainSettings runToneLoopWith(const ToneLoopSteps& steps, const TakeAnalysis& analysis, const float* samples,
                              std::int64_t count, int style, int passLimit, const DesignIntents* intents,
                              double rateHz, double tempoBpm, DesignContext& context) {
    const LoopScope scope(context);
    context.cache = PassCache{};
    // The passes share their first stages; the kept pass's render is analysed once, for its miss and
    // for the scorecard (the real residual only: a test's own step measures what it likes).
    float intentOffsets[kCurveBands] = {};
    const bool offsetsGiven = intentToneOffsets(intents, intentOffsets);
    const float* given = offsetsGiven ? intentOffsets : nullptr;
    const bool caches = designCachesOn();
    PassPrefix prefix;
    context.prefix = caches ? &prefix : nullptr;
    // Only the kept pass's breaths and returns are stored: a pass the loop drops need not render them.
    const bool lastStagesLater = caches && steps.pass == &designPass;
    context.lastStagesLater = lastStagesLater;
    const bool keepMeasure = caches && steps.residual == &toneResidual;
    TakeAnalysis measured, nextMeasured;
    const auto residual = [&](const std::vector<float>& render, ChainSettings& design, float* misses,
                              TakeAnalysis& keep) {
        float miss = 0.0f;
        clocked(context.clock, kClockResidual, [&] {
            miss = keepMeasure ? measuredResidual(analysis, render, style, design, misses, given, rateHz, &keep)
                               : steps.residual(analysis, render, style, design, misses, given, rateHz);
        });
        return miss;
    };
    clocked(context.clock, kClockTakeCheck,
            [&] { context.takeCheck = checkTake(analysis, samples, count, style, rateHz, context.takeCache); });
    context.cancel.check();

    std::vector<float> rendered;
    ChainSettings design =
        steps.pass(analysis, samples, count, style, given, rendered, intents, rateHz, tempoBpm, 0.0f, context);
    float misses[kCurveBands] = {};
    float miss = residual(rendered, design, misses, measured);
    context.cancel.check();
    design[cs::kToneResidualDb] = miss;
    design[cs::kTonePasses] = 1.0f;

    const int limit = passLimit > 0 ? passLimit : kDefaultPassLimit;
    if (context.takeCheck.finished < 0.5f && limit >= 2 && miss > 0.0f) {
        float corrections[kCurveBands] = {};
        float passOffsets[kCurveBands];
        std::vector<float> nextRendered;
        float nextMisses[kCurveBands];
        for (int pass = 2;; ++pass) {
            for (int b = 0; b < kCurveBands; ++b) {
                corrections[b] = std::clamp(corrections[b] + misses[b], -kCorrectionLimitDb, kCorrectionLimitDb);
                passOffsets[b] = corrections[b] + intentOffsets[b];
            }
            // The compressors' make-up of the design kept so far lifts the next pass's expander range.
            const float carry = design[cs::kComp1 + 5] + design[cs::kComp2 + 6];
            // What the pass before the kept one left (its render and the render's analysis) is never read
            // again: released before the next pass, not when that pass hands its own back.
            std::vector<float>().swap(nextRendered);
            nextMeasured = TakeAnalysis{};
            ChainSettings next = steps.pass(analysis, samples, count, style, passOffsets, nextRendered, intents, rateHz,
                                            tempoBpm, carry, context);
            // Measured against what the user asked for, not against the corrections.
            const float nextMiss = residual(nextRendered, next, nextMisses, nextMeasured);
            context.cancel.check();
            if (!(nextMiss <= miss + kKeepMarginDb)) break;
            design = next;
            design[cs::kToneResidualDb] = nextMiss;
            design[cs::kTonePasses] = static_cast<float>(pass);
            rendered.swap(nextRendered);
            std::swap(measured, nextMeasured);
            std::copy(std::begin(nextMisses), std::end(nextMisses), misses);
            if (!(pass < limit && nextMiss > 0.0f)) break;
            miss = nextMiss;
        }
    }

    if (lastStagesLater) {
        clocked(context.clock, kClockBreath, [&] {
            designBreathsOfKept(analysis, style, rendered, prefix.work, rateHz, design, context);
        });
        context.cancel.check();
        clocked(context.clock, kClockReturns,
                [&] { designReturnsOfKept(analysis, style, intents, rendered, rateHz, tempoBpm, design); });
        context.cancel.check();
    }
    dumpRenderedTake(rendered);
    // The design pass's landing measured the kept render as it stands (no stage after it changes it):
    // the scorecard takes those figures with the caches on or off alike, so both store the same block.
    const bool landedMeasured = steps.pass == &designPass;
    const RenderedLoudness landed{design[cs::kActiveLufs], design[cs::kLoudnessSpreadLu]};
    clocked(context.clock, kClockScorecard,
            [&] {
                writeScorecard(analysis, samples, count, rendered, style, design, rateHz,
                               keepMeasure && measured.valid ? &measured : nullptr, context.takeCache,
                               landedMeasured ? &landed : nullptr);
            });
    return design;
}

void addRingRecords(const TakeAnalysis& take, const TakeAnalysis& rendered, ChainSettings& design) {
    for (const ResonancePeak& peak : rendered.resonances) {
        if (!(peak.hz <= 2500.0f && peak.excess >= 4.5f)) continue;
        bool known = false;
        for (const ResonancePeak& own : take.resonances)
            if (own.excess >= 4.0f && withinSixthOctave(peak.hz, std::max(own.hz, 1.0f))) known = true;
        for (int k = 0; k < cs::kToneBandCount; ++k) {
            const float* r = &design[cs::kToneBands + k * cs::kEqBandStride];
            if (r[0] > 0.5f && withinSixthOctave(peak.hz, std::max(r[2], 1.0f))) known = true;
        }
        if (known) continue;

        int chosen = -1;
        for (int k = 0; k < cs::kToneBandCount && chosen < 0; ++k)
            if (!(design[cs::kToneBands + k * cs::kEqBandStride] > 0.5f)) chosen = k;
        if (chosen < 0) {
            // All in use: the shallowest cut gives way, only to a ring that needs more than it gives.
            chosen = 0;
            for (int k = 1; k < cs::kToneBandCount; ++k)
                if (design[cs::kToneBands + k * cs::kEqBandStride + 3] >
                    design[cs::kToneBands + chosen * cs::kEqBandStride + 3])
                    chosen = k;
            if (!(0.6f * peak.excess >= 2.0f - design[cs::kToneBands + chosen * cs::kEqBandStride + 3])) continue;
        }
        float* r = &design[cs::kToneBands + chosen * cs::kEqBandStride];
        r[0] = 1.0f;
        r[1] = 0.0f;
        r[2] = peak.hz;
        r[3] = -std::min(0.6f * peak.excess, 4.0f);
        r[4] = std::max(peak.q, 3.0f);
        r[5] = 24.0f;
        r[6] = 0.0f;
        r[7] = 0.0f;
        const float inUse = design[cs::kRingNotchCount];
        const int counted = std::isfinite(inUse) ? static_cast<int>(std::clamp(inUse, -1e6f, 1e6f)) : 0;
        design[cs::kRingNotchCount] = static_cast<float>(std::max(counted, chosen + 1));
    }
}

float toneResidual(const TakeAnalysis& analysis, const std::vector<float>& rendered, int style, ChainSettings& design,
                   float* bandMisses, const float* toneOffsets, double rateHz) {
    return measuredResidual(analysis, rendered, style, design, bandMisses, toneOffsets, rateHz, nullptr);
}

float measuredResidual(const TakeAnalysis& analysis, const std::vector<float>& rendered, int style,
                       ChainSettings& design, float* bandMisses, const float* toneOffsets, double rateHz,
                       TakeAnalysis* measured) {
    if (measured) *measured = TakeAnalysis{};
    float scratch[kCurveBands];
    float* misses = bandMisses ? bandMisses : scratch;
    std::fill(misses, misses + kCurveBands, 0.0f);
    if (!(std::isfinite(rateHz) && rateHz > 0.0)) return 0.0f;
    if (static_cast<double>(rendered.size()) < std::floor(4.0 * rateHz)) return 0.0f;

    TakeAnalysis own;
    TakeAnalysis& a = measured ? *measured : own;
    // The miss, the ring records and the scorecard read only the tone of the render.
    a = analyze(rendered.data(), static_cast<std::int64_t>(rendered.size()), &analysis.frameClasses, rateHz,
                AnalysisScope::Tone);
    if (!a.valid) return 0.0f;

    addRingRecords(analysis, a, design);
    return toneMiss(analysis, a, style, design, misses, toneOffsets);
}

float toneMiss(const TakeAnalysis& analysis, const TakeAnalysis& a, int style, const ChainSettings& design,
               float* bandMisses, const float* toneOffsets) {
    float scratch[kCurveBands];
    float* misses = bandMisses ? bandMisses : scratch;
    std::fill(misses, misses + kCurveBands, 0.0f);
    const float* curve = styleProfile(style).curve();
    auto target = [&](float f) { return curveAt(curve, f) + (toneOffsets ? curveAt(toneOffsets, f) : 0.0f); };
    const std::vector<float>& spectrum = a.toneSpectrum.empty() ? a.voiceSpectrum : a.toneSpectrum;
    const std::size_t points = std::min(a.bandCentres.size(), spectrum.size());

    // Level match over the middle of the voice.
    double matchSum = 0.0;
    int matchCount = 0;
    for (std::size_t k = 0; k < points; ++k) {
        const float c = a.bandCentres[k];
        if (c >= 500.0f && c <= 2000.0f) {
            matchSum += static_cast<double>(spectrum[k]) - target(c);
            ++matchCount;
        }
    }
    const double g = matchCount > 0 ? matchSum / matchCount : 0.0;

    const float f0 = analysis.pitchMedian > 50.0f ? analysis.pitchMedian : 150.0f;
    const float lowNote = analysis.pitchP10 > 50.0f ? std::max(analysis.pitchP10, 0.6f * f0) : 0.82f * f0;
    const float lowEdge = std::max(0.85f * lowNote, 70.0f);
    const float toneTop = design[cs::kToneFitTopHz] > 0.0f ? design[cs::kToneFitTopHz] : analysis.topFrequency;
    const float highEdge = std::min({1.05f * a.topFrequency, 16000.0f, toneTop});
    const float deadScale = std::max(toneFitDeadBandDb(style), 1.0f);

    double weighted = 0.0;
    double weights = 0.0;
    for (int i = 0; i < kCurveBands; ++i) {
        const float f = kCurveCentresHz[static_cast<std::size_t>(i)];
        if (!(f >= lowEdge && f <= highEdge)) continue;
        double sum = 0.0;
        int n = 0;
        for (std::size_t k = 0; k < points; ++k) {
            const float c = a.bandCentres[k];
            if (c >= f / 1.122f && c <= f * 1.122f) {
                sum += spectrum[k];
                ++n;
            }
        }
        if (n == 0) continue;
        const double raw = target(f) - (sum / n - g);
        if (!std::isfinite(raw)) continue;
        const float e = static_cast<float>(std::clamp(raw, -6.0, 6.0));
        // A shortfall in the top bands or under the voice's lowest partials is neither chased nor counted.
        if (e > 0.0f && (i >= 20 || f < 1.15f * f0)) continue;
        misses[i] = e;
        float dead = 1.25f;
        if (e < 0.0f) dead = f < 1.25f * f0 ? 1.5f : (i >= 2 && i <= 7 ? 0.6f : 0.75f);
        dead *= deadScale;
        const double x = std::max(std::fabs(e) - dead, 0.0f);
        const double w = i <= 17 ? 1.0 : 0.5;
        weighted += w * x * x;
        weights += w;
    }
    const float rms = weights > 0.0 ? static_cast<float>(std::sqrt(weighted / weights)) : 0.0f;
    return rms > 0.2f ? rms : 0.0f;
}

float renderDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count,
                    const DesignRequest* design, const EqRequest* eq, double rateHz, bool lowLatency) {
    if (!samples || count < 1) return -180.0f;
    // The output meter is the largest magnitude of both rendered channels (a NaN never wins).
    const ChainMeters meters = renderDryMeters(settings, samples, count, design, eq, rateHz, lowLatency);
    const float peak = meters.outputPeak;
    const float level = peak > 1e-9f ? 20.0f * std::log10(peak) : -180.0f;
    return level + meters.safetyLimiterDb;
}

float probeDryPeak(const ChainSettings& settings, const float* samples, std::int64_t count, const ProbeRequest& record,
                   double rateHz) {
    return renderDryPeak(settings, samples, count, &record.design, &record.eq, rateHz, record.lowLatency != 0);
}

}  // namespace qm
