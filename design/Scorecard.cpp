#include "design/Scorecard.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "analysis/FiniteTake.h"
#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "design/DesignCache.h"
#include "design/GenreProfile.h"
#include "design/StyleDesign.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/WideClones.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr double kMinimumSeconds = 2.0;

// Ranges of the tone measures, Hz.
constexpr float kMatchLowHz = 500.0f, kMatchHighHz = 2000.0f;  // level match of spectrum and curve
constexpr float kMudLowHz = 250.0f, kMudHighHz = 500.0f;
constexpr float kPresLowHz = 2000.0f, kPresHighHz = 5000.0f;
constexpr float kToneFloorHz = 150.0f, kToneCeilingHz = 10000.0f;
constexpr float kAbovePitch = 1.15f;  // the fundamental itself is no part of the tone
constexpr float kRingCeilingHz = 6000.0f;  // above it a peak is an ess, not a ring

constexpr std::size_t kFloorVoicedFrames = 20;
constexpr std::size_t kFloorSilentFrames = 5;

// The plosive measure: 10 ms blocks, a cascade of two Butterworth-like sections per edge
// (Q 0.7071: alpha = sin w / 1.4142).
constexpr double kBlockSeconds = 0.01;
constexpr std::int64_t kMinBlock = 8;
constexpr std::int64_t kMinBlocks = 51;
constexpr double kEdgeQ = 0.7071;
constexpr double kOnsetBelowP95Db = 32.0;
constexpr std::size_t kMinOnsets = 5;
constexpr float kNoRatioDb = -99.0f;

bool usableRate(double rateHz) noexcept { return rateHz > 0.0 && std::isfinite(rateHz); }

// count < trunc(2 x rate)
bool tooShort(std::int64_t count, double rateHz) noexcept {
    return static_cast<double>(count) < std::trunc(kMinimumSeconds * rateHz);
}

void toneMeasures(const TakeAnalysis& m, int style, ScoreCard& card) {
    const std::vector<float>& spectrum = m.toneSpectrum.empty() ? m.voiceSpectrum : m.toneSpectrum;
    const std::size_t points = std::min(m.bandCentres.size(), spectrum.size());
    if (points == 0) return;
    const float* curve = styleProfile(style).curve();

    double matchSum = 0.0;
    int matched = 0;
    for (std::size_t k = 0; k < points; ++k) {
        const float c = m.bandCentres[k];
        if (c >= kMatchLowHz && c <= kMatchHighHz) {
            matchSum += static_cast<double>(spectrum[k]) - curveAt(curve, c);
            ++matched;
        }
    }
    const double g = matched > 0 ? matchSum / matched : 0.0;

    const float low = std::max(kAbovePitch * m.pitchMedian, kToneFloorHz);
    const float high = std::min(m.topFrequency, kToneCeilingHz);
    double squares = 0.0, mud = 0.0, pres = 0.0;
    int n = 0, mudCount = 0, presCount = 0;
    for (std::size_t k = 0; k < points; ++k) {
        const float c = m.bandCentres[k];
        if (!(c >= low && c <= high)) continue;
        const double d = static_cast<double>(spectrum[k]) - g - curveAt(curve, c);
        squares += d * d;
        ++n;
        if (c >= kMudLowHz && c <= kMudHighHz) mud += d, ++mudCount;
        if (c >= kPresLowHz && c <= kPresHighHz) pres += d, ++presCount;
    }
    card.tone = n > 0 ? static_cast<float>(std::sqrt(squares / n)) : 0.0f;
    card.mud = mudCount > 0 ? static_cast<float>(mud / mudCount) : 0.0f;
    card.pres = presCount > 0 ? static_cast<float>(pres / presCount) : 0.0f;
}

float largestRingDb(const TakeAnalysis& m) noexcept {
    bool found = false;
    float largest = 0.0f;
    for (const ResonancePeak& r : m.resonances) {
        if (!(r.hz < kRingCeilingHz)) continue;
        largest = found ? std::max(largest, r.excess) : r.excess;
        found = true;
    }
    return largest;
}

// Frames on the take's grid (hopEnergies); silent and voiced frames with any energy, by their own class.
float floorDb(const TakeAnalysis& take, const float* x, std::int64_t count) {
    const std::vector<float> energies = hopEnergies(take, x, count);
    std::vector<float> voiced, silent;
    for (std::size_t p = 0; p < energies.size(); ++p) {
        if (!(energies[p] > 0.0f)) continue;
        const float db = 10.0f * std::log10(energies[p]);
        if (take.frameClasses[p] == FrameClass::Silent) silent.push_back(db);
        else if (take.frameClasses[p] == FrameClass::Voiced) voiced.push_back(db);
    }
    if (voiced.size() < kFloorVoicedFrames || silent.size() < kFloorSilentFrames) return 0.0f;
    return pct::quantile(voiced, 0.5) - pct::quantile(silent, 0.5);
}

// A band as two high-pass then two low-pass sections, each from rest in double, its output rounded
// to float before the next.
struct BandChain {
    BiquadCoeffs highPass, lowPass;
    BiquadState s[4];

    BandChain(double rateHz, double highPassHz, double lowPassHz) noexcept
        : highPass(designCookbookBiquad(kBiquadHighPass, rateHz, highPassHz, kEdgeQ, 0.0)),
          lowPass(designCookbookBiquad(kBiquadLowPass, rateHz, lowPassHz, kEdgeQ, 0.0)) {}

    float process(float x) noexcept {
        return s[3].process(lowPass, s[2].process(lowPass, s[1].process(highPass, s[0].process(highPass, x))));
    }
};

double blockDb(double energy) noexcept { return 10.0 * std::log10(std::max(energy, 1e-30)); }

// Block by block the energies of the low, mid and full bands, each the sum of its chain's squared
// outputs from 0 in sample order.
struct BandEnergies {
    BandChain low, mid, full;
#if defined(QM_VECTOR_LANES)
    // The low and mid chains side by side, section by section: the same operations per lane.
    BiquadPair lowMid[4];
    BandEnergies(BandChain l, BandChain m, BandChain f) noexcept
        : low(l), mid(m), full(f),
          lowMid{BiquadPair(l.highPass, m.highPass, l.s[0], m.s[0]), BiquadPair(l.highPass, m.highPass, l.s[1], m.s[1]),
                 BiquadPair(l.lowPass, m.lowPass, l.s[2], m.s[2]), BiquadPair(l.lowPass, m.lowPass, l.s[3], m.s[3])} {}

    void block(const float* x, std::int64_t count, double& l, double& m, double& f) noexcept {
        Double2 lm = {0.0, 0.0};
        double sf = 0.0;
        for (std::int64_t i = 0; i < count; ++i) {
            const Double2 in = {double(x[i]), double(x[i])};
            const Double2 y = lowMid[3].processChained(
                lowMid[2].processChained(lowMid[1].processChained(lowMid[0].processChained(in))));
            lm += y * y;
            const double yf = full.process(x[i]);
            sf += yf * yf;
        }
        l = lm[0];
        m = lm[1];
        f = sf;
    }
#else
    BandEnergies(BandChain l, BandChain m, BandChain f) noexcept : low(l), mid(m), full(f) {}

    void block(const float* x, std::int64_t count, double& l, double& m, double& f) noexcept {
        l = m = f = 0.0;
        for (std::int64_t i = 0; i < count; ++i) {
            const double yl = low.process(x[i]), ym = mid.process(x[i]), yf = full.process(x[i]);
            l += yl * yl;
            m += ym * ym;
            f += yf * yf;
        }
    }
#endif
};

#if defined(QM_WIDE_VECTORS)
typedef double Double4 __attribute__((vector_size(32)));

// Where the processor has AVX, the three chains in the lanes of one vector of four doubles (the fourth
// lane repeats the full band's and is dropped), section by section: each lane takes BandChain's
// operations in its order, so the energies are BandEnergies' bit for bit at half the instructions.
struct WideBandEnergies {
    Double4 b0[4], b1[4], b2[4], a1[4], a2[4];
    Double4 s1[4] = {}, s2[4] = {};

    explicit WideBandEnergies(const BandEnergies& e) noexcept {
        const BandChain* chains[4] = {&e.low, &e.mid, &e.full, &e.full};
        for (int k = 0; k < 4; ++k) {
            for (int lane = 0; lane < 4; ++lane) {
                const BandChain& c = *chains[lane];
                const BiquadCoeffs& q = k < 2 ? c.highPass : c.lowPass;
                b0[k][lane] = q.b0, b1[k][lane] = q.b1, b2[k][lane] = q.b2, a1[k][lane] = q.a1, a2[k][lane] = q.a2;
                s1[k][lane] = c.s[k].s1, s2[k][lane] = c.s[k].s2;
            }
        }
    }

    __attribute__((target("avx"))) void block(const float* x, std::int64_t count, double& l, double& m,
                                              double& f) noexcept {
        Double4 sum = {0.0, 0.0, 0.0, 0.0};
        for (std::int64_t i = 0; i < count; ++i) {
            const double in = x[i];
            Double4 v = {in, in, in, in};
            for (int k = 0; k < 4; ++k) {
                // biquadStep, then the output rounded to float as the next section takes it.
                const Double4 y = b0[k] * v + s1[k];
                s1[k] = b1[k] * v - a1[k] * y + s2[k];
                s2[k] = b2[k] * v - a2[k] * y;
                v = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
            }
            sum += v * v;
        }
        l = sum[0];
        m = sum[1];
        f = sum[2];
    }
};
#endif

// The energies of consecutive blocks, each from where the last one left the chains.
template <class Energies>
void blockEnergies(Energies& bands, const float* samples, std::int64_t block, std::vector<double>& lowEnergy,
                   std::vector<double>& midEnergy, std::vector<float>& levels) {
    for (std::size_t k = 0; k < levels.size(); ++k) {
        oxl::cancelPoint();
        double l = 0.0, m = 0.0, f = 0.0;
        bands.block(samples + static_cast<std::int64_t>(k) * block, block, l, m, f);
        lowEnergy[k] = l;
        midEnergy[k] = m;
        levels[k] = static_cast<float>(blockDb(f / static_cast<double>(block)));
    }
}

}  // namespace

float plosiveOnsetRatioDb(const TakeAnalysis& take, const float* samples, std::int64_t count, double rateHz) {
    if (!samples || count <= 0 || !usableRate(rateHz)) return kNoRatioDb;
    const std::int64_t block =
        std::max(static_cast<std::int64_t>(std::round(std::min(kBlockSeconds * rateHz, 1e15))), kMinBlock);
    const std::int64_t blocks = count / block;
    if (blocks < kMinBlocks) return kNoRatioDb;

    const float pitch = std::isfinite(take.pitchMedian) ? take.pitchMedian : 0.0f;
    BandEnergies bands(BandChain(rateHz, 50.0, std::clamp(0.8 * pitch, 120.0, 180.0)),  // under the voice's first partials
                       BandChain(rateHz, 300.0, 3000.0), BandChain(rateHz, 20.0, std::min(0.45 * rateHz, 20000.0)));

    const std::size_t n = static_cast<std::size_t>(blocks);
    std::vector<double> lowEnergy(n), midEnergy(n);
    std::vector<float> levels(n);
#if defined(QM_WIDE_VECTORS)
    if (wideVectorsReady) {
        WideBandEnergies wide(bands);
        blockEnergies(wide, samples, block, lowEnergy, midEnergy, levels);
    } else {
        blockEnergies(bands, samples, block, lowEnergy, midEnergy, levels);
    }
#else
    blockEnergies(bands, samples, block, lowEnergy, midEnergy, levels);
#endif

    auto ratioDb = [&](std::size_t k) {
        return blockDb(lowEnergy[k] + 1e-20) - blockDb(midEnergy[k] + 1e-20);
    };
    const float reference = pct::quantile(levels, 0.95) - static_cast<float>(kOnsetBelowP95Db);
    std::vector<float> onsets;
    for (std::size_t k = 2; k < n; ++k) {
        if (!(levels[k] >= reference && levels[k] > levels[k - 1] && levels[k] > levels[k - 2])) continue;
        // A plosive's low thump can peak a block after the onset.
        const double next = k + 1 < n ? ratioDb(k + 1) : static_cast<double>(kNoRatioDb);
        onsets.push_back(static_cast<float>(std::max(ratioDb(k), next)));
    }
    if (onsets.size() < kMinOnsets) return kNoRatioDb;
    return pct::quantile(onsets, 0.9);
}

namespace {

// score() with what a design already holds: the render's analysis made with the take's classes and
// its loudness and spread (`given`, `givenLoudness`, used only when the samples are all finite, as
// the card would measure them), and the take's cache for the style-free measures of the input side.
ScoreCard scoreWith(const TakeAnalysis& take, const float* samples, std::int64_t count, int style, bool input,
                    double rateHz, const TakeAnalysis* given, TakeDesignCache* kept,
                    const RenderedLoudness* givenLoudness = nullptr) {
    ScoreCard card;
    if (!samples || count <= 0 || !usableRate(rateHz) || tooShort(count, rateHz)) return card;
    std::vector<float> finiteCopy;
    const float* x = finiteTake(samples, count, finiteCopy);
    if (input) {
        if (!take.valid) return card;
        if (kept && kept->inputCardHeld) {
            toneMeasures(take, style, card);
            const float* c = kept->inputCard;
            card.ess = c[0], card.ring = c[1], card.spread = c[2], card.loud = c[3], card.floor = c[4], card.pop = c[5];
            return card;
        }
    }
    TakeAnalysis fresh;
    if (!input && !(given && x == samples)) fresh = analyze(x, count, &take.frameClasses, rateHz);
    const TakeAnalysis& measured = input ? take : (given && x == samples ? *given : fresh);
    if (!measured.valid) return card;

    toneMeasures(measured, style, card);
    // The take check measured the take's esses against its voice the same way (on the same samples when
    // all are finite): kept with the take.
    if (input && kept && kept->takeCheckHeld && x == samples)
        card.ess = kept->takeCheck.essesVsVoice;
    else
        card.ess = essVsVoice(take, x, count, rateHz, take.sibilanceFrequency);
    card.ring = largestRingDb(measured);
    if (givenLoudness && x == samples) {
        card.loud = givenLoudness->loud;
        card.spread = givenLoudness->spread;
    } else {
        ActiveWindows windows(take, count, rateHz);
        windows.add(x, count);
        card.loud = windows.loudness();
        card.spread = windows.spread();
    }
    card.floor = floorDb(take, x, count);
    card.pop = plosiveOnsetRatioDb(take, x, count, rateHz);
    if (input && kept) {
        float* c = kept->inputCard;
        c[0] = card.ess, c[1] = card.ring, c[2] = card.spread, c[3] = card.loud, c[4] = card.floor, c[5] = card.pop;
        kept->inputCardHeld = true;
    }
    return card;
}

}  // namespace

ScoreCard score(const TakeAnalysis& take, const float* samples, std::int64_t count, int style, bool input,
                double rateHz) {
    return scoreWith(take, samples, count, style, input, rateHz, nullptr, nullptr);
}

void writeScorecard(const TakeAnalysis& take, const float* samples, std::int64_t count,
                    const std::vector<float>& rendered, int style, ChainSettings& design, double rateHz,
                    const TakeAnalysis* renderedAnalysis, TakeDesignCache* kept,
                    const RenderedLoudness* renderedLoudness) {
    if (count < 0 || static_cast<std::int64_t>(rendered.size()) != count) return;
    if (!usableRate(rateHz) || tooShort(count, rateHz)) return;
    const ScoreCard before = scoreWith(take, samples, count, style, true, rateHz, nullptr, kept);
    const ScoreCard after =
        scoreWith(take, rendered.data(), count, style, false, rateHz, renderedAnalysis, nullptr, renderedLoudness);

    static constexpr float ScoreCard::*kOrder[] = {&ScoreCard::tone,   &ScoreCard::mud,   &ScoreCard::pres,
                                                   &ScoreCard::ess,    &ScoreCard::ring,  &ScoreCard::spread,
                                                   &ScoreCard::floor,  &ScoreCard::pop,   &ScoreCard::loud};
    static_assert(sizeof kOrder / sizeof kOrder[0] * 2 == cs::kIntents - cs::kScorecard);
    design[cs::kScorecardPresent] = 1.0f;
    int i = cs::kScorecard;
    for (const auto field : kOrder) {
        design[i++] = before.*field;
        design[i++] = after.*field;
    }
}

}  // namespace qm
