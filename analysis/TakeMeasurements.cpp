#include "analysis/TakeMeasurements.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "analysis/Percentile.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {
constexpr float kMinimumPeak = 0.05f;       // about -26 dBFS: too quiet to have clipped
constexpr float kRunThreshold = 0.985f;     // a run stays within 1.5 % of the peak
constexpr float kFlatSpread = 0.006f;       // a flat top spreads by at most 0.6 % of the peak
constexpr float kClippedPercent = 0.03f;
constexpr std::size_t kClippedTops = 40;
constexpr float kLevelMargin = 0.995f;      // just under the clip level, so the repair reaches it

constexpr double kEssBandQ = 1.0;
constexpr double kRoundedButterworthQ = 1.0 / 1.4142;
constexpr float kVoiceLowHz = 200.0f, kVoiceHighHz = 5000.0f;
constexpr std::size_t kMeasureMinVoicedFrames = 21;  // the voice level needs more than 20 voiced frames
constexpr std::size_t kMinSibilantFrames = 6;

// hopEnergies of S signals that next() makes sample by sample (an array of S values), in order, with no
// buffer: each window's sum runs in sample order as the samples arrive, the windows that overlap side by
// side. The take goes in stretches between window bounds (and polls), over which the same windows stay
// open: their sums stay in registers there, and the common case of two open windows runs as two chains
// per signal in one loop.
template <std::size_t S, class Next>
std::array<std::vector<float>, S> streamHopEnergies(const TakeAnalysis& a, std::int64_t count, Next&& next) {
    using Sums = std::array<double, S>;
    const std::size_t hops = a.frameClasses.size();
    std::array<std::vector<float>, S> energies;
    for (std::vector<float>& e : energies) e.assign(hops, 0.0f);
    if (a.hopSize <= 0 || a.fftSize <= 0) return energies;
    const std::int64_t hop = a.hopSize, window = a.fftSize;
    std::vector<Sums> sums(hops, Sums{});
    const auto add = [](Sums& sum, const std::array<float, S>& v) {
        for (std::size_t j = 0; j < S; ++j) sum[j] += static_cast<double>(v[j]) * v[j];
    };
    std::size_t open = 0, opened = 0;  // windows [open, opened) hold the current sample
    std::int64_t opens = 0, closes = window;  // where window `opened` begins and window `open` ends
    for (std::int64_t k = 0; k < count;) {
        if ((k & 1023) == 0) oxl::cancelPoint();
        for (; opened < hops && opens <= k; opens += hop) ++opened;
        for (; open < opened && closes <= k; closes += hop) ++open;
        // The stretch up to the next bound or poll.
        std::int64_t end = std::min(count, (k | 1023) + 1);
        if (opened < hops) end = std::min(end, opens);
        if (open < opened) end = std::min(end, closes);
        switch (opened - open) {
            case 0:
                for (; k < end; ++k) next();
                break;
            case 1: {
                Sums s0 = sums[open];
                for (; k < end; ++k) add(s0, next());
                sums[open] = s0;
                break;
            }
            case 2: {
                Sums s0 = sums[open], s1 = sums[open + 1];
                for (; k < end; ++k) {
                    const std::array<float, S> v = next();
                    for (std::size_t j = 0; j < S; ++j) {
                        const double term = static_cast<double>(v[j]) * v[j];
                        s0[j] += term;
                        s1[j] += term;
                    }
                }
                sums[open] = s0;
                sums[open + 1] = s1;
                break;
            }
            default:
                for (; k < end; ++k) {
                    const std::array<float, S> v = next();
                    for (std::size_t p = open; p < opened; ++p) add(sums[p], v);
                }
        }
    }
    for (std::size_t p = 0; p < hops; ++p)
        for (std::size_t j = 0; j < S; ++j) energies[j][p] = static_cast<float>(sums[p][j]);
    return energies;
}

// One sample through sections in cascade, each section's output rounded to float.
template <std::size_t N>
float cascadeStep(std::array<BiquadState, N>& states, const std::array<BiquadCoeffs, N>& c, float v) noexcept {
    for (std::size_t k = 0; k < N; ++k) v = states[k].process(c[k], v);
    return v;
}

// The hop energies of the take through sections in cascade from rest. A sample goes through every
// section before the next sample: each section's recurrence waits only on itself, so the sections run
// side by side.
template <std::size_t N>
std::vector<float> cascadeHopEnergies(const TakeAnalysis& a, const std::array<BiquadCoeffs, N>& c, const float* take,
                                      std::int64_t count) {
    std::array<BiquadState, N> states;
    std::int64_t i = 0;
    return std::move(streamHopEnergies<1>(a, count, [&] { return std::array{cascadeStep(states, c, take[i++])}; })[0]);
}

// Tuning of the take's band filters: min(0.45 rate, f); the cookbook design then holds it within
// 5 Hz .. 0.4995 rate.
double bandEdgeHz(double rateHz, float frequencyHz) {
    return static_cast<double>(std::min(static_cast<float>(0.45 * rateHz), frequencyHz));
}

bool usable(const float* take, std::int64_t count, double rateHz) {
    return take && count > 0 && rateHz > 0.0 && std::isfinite(rateHz);
}

}  // namespace

std::vector<float> hopEnergies(const TakeAnalysis& analysis, const float* x, std::int64_t count) {
    if (!x) return std::vector<float>(analysis.frameClasses.size(), 0.0f);
    std::int64_t i = 0;
    return std::move(streamHopEnergies<1>(analysis, count, [&] { return std::array{x[i++]}; })[0]);
}

BiquadCoeffs essBandSection(double rateHz, float frequencyHz) {
    return designCookbookBiquad(kBiquadBandPass, rateHz, bandEdgeHz(rateHz, frequencyHz), kEssBandQ, 0.0);
}

std::vector<float> sibBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                           float frequencyHz) {
    if (!usable(take, count, rateHz)) return std::vector<float>(analysis.frameClasses.size(), 0.0f);
    const BiquadCoeffs band = essBandSection(rateHz, frequencyHz);
    return cascadeHopEnergies(analysis, std::array{band, band}, take, count);
}

namespace {

// The voice band: two high-pass sections at 200 Hz, then two low-pass sections at 5 kHz.
std::array<BiquadCoeffs, 4> voiceBandSections(double rateHz) {
    const double highEdgeHz = std::min(0.4995 * rateHz, double(kVoiceLowHz));
    const BiquadCoeffs high = designCookbookBiquad(kBiquadHighPass, rateHz, highEdgeHz, kRoundedButterworthQ, 0.0);
    const BiquadCoeffs low =
        designCookbookBiquad(kBiquadLowPass, rateHz, bandEdgeHz(rateHz, kVoiceHighHz), kRoundedButterworthQ, 0.0);
    return {high, high, low, low};
}

// The lower-middle voiced-frame energy in dB of the voice band's hop energies.
float voiceLevelDb(const TakeAnalysis& analysis, const std::vector<float>& energies) {
    std::vector<float> levels;
    for (std::size_t p = 0; p < energies.size(); ++p)
        if (analysis.frameClasses[p] == FrameClass::Voiced && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() < kMeasureMinVoicedFrames) return 0.0f;
    return pct::selectInPlace(levels, pct::lowerMiddleIndex(levels.size()));
}

}  // namespace

float voiceFrameDb(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz) {
    if (!usable(take, count, rateHz)) return 0.0f;
    return voiceLevelDb(analysis, cascadeHopEnergies(analysis, voiceBandSections(rateHz), take, count));
}

VoiceAndEss voiceAndEss(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                        float frequencyHz) {
    if (!usable(take, count, rateHz)) return {0.0f, std::vector<float>(analysis.frameClasses.size(), 0.0f)};
    const std::array<BiquadCoeffs, 4> voice = voiceBandSections(rateHz);
    const BiquadCoeffs band = essBandSection(rateHz, frequencyHz);
#if defined(QM_VECTOR_LANES)
    // Three pairs of sections: (voice 1, ess 1), (voice 2, ess 2), (voice 3, voice 4). A wavefront: at
    // step t the first pair takes sample t and every later section what the one before it gave one step
    // earlier, so one step's pairs do not wait on each other. The voice comes out 3 steps after its
    // sample, the esses one step after theirs (held 2 steps more). Before its first sample a section is
    // fed zeros at rest, which leaves it at rest (up to the sign of a zero, which no square keeps); past
    // the take's end the first pair is fed zeros whose outputs are never read. Each lane meets its scalar
    // section's operations in order. The two high-pass sections are alike and both ess sections are the
    // band: the first two pairs share their lanes. Everything stays in registers (no spills on AArch64).
    constexpr int kDepth = 3;
    const BiquadLanes<Double2> outer = pairLanes(voice[0], band), inner = pairLanes(voice[2], voice[3]);
    Double2 s1a{}, s2a{}, s1b{}, s2b{}, s1c{}, s2c{};
    Double2 a{}, b{}, c{};    // each pair's output one step back
    float ess0 = 0.0f, ess1 = 0.0f;  // the esses 2 steps back, then 1
    std::int64_t t = 0;
    const auto rounded = [](Double2 y) { return roundThroughFloat(y); };
    const auto step = [&] {
        const double x = t < count ? static_cast<double>(take[t]) : 0.0;
        ++t;
        const Double2 na = biquadStep(outer, s1a, s2a, Double2{x, x}, rounded);
        const Double2 nb = biquadStep(outer, s1b, s2b, a, rounded);
        const Double2 nc = biquadStep(inner, s1c, s2c, Double2{b[0], c[0]}, rounded);
        a = na, b = nb, c = nc;
        const float ess = ess0;
        ess0 = ess1;
        ess1 = static_cast<float>(nb[1]);
        return std::array{static_cast<float>(nc[1]), ess};
    };
    for (int k = 0; k < kDepth; ++k) step();
    std::array<std::vector<float>, 2> energies = streamHopEnergies<2>(analysis, count, step);
#else
    std::array<BiquadState, 4> voiceStates;
    std::array<BiquadState, 2> essStates;
    const std::array<BiquadCoeffs, 2> ess{band, band};
    std::int64_t i = 0;
    std::array<std::vector<float>, 2> energies = streamHopEnergies<2>(analysis, count, [&] {
        const float x = take[i++];
        return std::array{cascadeStep(voiceStates, voice, x), cascadeStep(essStates, ess, x)};
    });
#endif
    return {voiceLevelDb(analysis, energies[0]), std::move(energies[1])};
}

float essVsVoice(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                 float frequencyHz) {
    const VoiceAndEss measured = voiceAndEss(analysis, take, count, rateHz, frequencyHz);
    return essVsVoice(analysis, measured.voiceDb, measured.essEnergies);
}

float essVsVoice(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies) {
    if (voiceDb == 0.0f) return -99.0f;
    std::vector<float> levels;
    for (std::size_t p = 0; p < energies.size(); ++p)
        if (analysis.frameClasses[p] == FrameClass::Sibilant && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() < kMinSibilantFrames) return -99.0f;
    return pct::selectInPlace(levels, pct::p95Index(levels.size())) - voiceDb;
}

bool findFlatTops(const TakeAnalysis& analysis, const float* take, std::int64_t count, float& levelOut,
                  float& percentOut, std::int32_t* topsOut, double rateHz) {
    levelOut = 0.0f;
    percentOut = 0.0f;
    if (!take || count <= 0 || !(rateHz > 0.0) || !std::isfinite(rateHz)) return false;
    if (static_cast<double>(count) < std::trunc(std::min(rateHz, 9.0e15))) return false;
    float peak = 0.0f;
    for (std::int64_t i = 0; i < count; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const float m = std::fabs(take[i]);
        if (m > peak) peak = m;  // NaN never compares greater
    }
    if (!(peak >= kMinimumPeak) || !std::isfinite(peak)) return false;

    const float threshold = kRunThreshold * peak;
    std::vector<float> levels;
    std::int64_t clipped = 0;
    std::int64_t i = 0;
    while (i < count) {
        if ((i & 1023) == 0) oxl::cancelPoint();  // a run may step over one: a longer gap, no harm
        const float first = take[i];
        if (!(std::fabs(first) >= threshold)) {
            ++i;
            continue;
        }
        const bool positive = first >= 0.0f;
        float lo = std::fabs(first);
        float hi = lo;
        std::int64_t j = i + 1;
        while (j < count && std::fabs(take[j]) >= threshold && (take[j] >= 0.0f) == positive) {
            lo = std::min(lo, std::fabs(take[j]));
            hi = std::max(hi, std::fabs(take[j]));
            ++j;
        }
        const std::int64_t length = j - i;
        if (length >= 2 && hi - lo <= kFlatSpread * peak) {
            levels.push_back(0.5f * (hi + lo));
            clipped += length;
        }
        i = j;
    }
    const double active = std::max(rateHz * static_cast<double>(analysis.activeSeconds), 1.0);
    const float percent = static_cast<float>(100.0 * static_cast<double>(clipped) / active);
    if (!(percent >= kClippedPercent) || levels.size() < kClippedTops) return false;
    std::sort(levels.begin(), levels.end());
    levelOut = kLevelMargin * levels[levels.size() / 2];
    percentOut = percent;
    if (topsOut) *topsOut = static_cast<std::int32_t>(levels.size());
    return true;
}

}  // namespace qm
