#include "design/DeEsserCalibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/Percentile.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeMeasurements.h"
#include "design/BlockRender.h"
#include "design/GenreProfile.h"
#include "design/SectionChains.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/BiquadPair.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/SplitBandDynamics.h"
#include "rack/dsp/VectorLanes.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr float kLookAheadMs = 0.8f;     // the chain's de-esser
constexpr float kRatio = 5.0f;
constexpr float kMaxRangeDb = 20.0f;
constexpr float kSplitPerDetector = 1.5f;  // the split sits a fifth below the detector
constexpr float kSplitCeilingHz = 8000.0f;
constexpr float kSplitFloorHz = 3000.0f;   // for every style but the first
constexpr float kSplitStep = 0.85f;
constexpr int kSplitMoves = 4;
constexpr int kVowelGuardSteps = 8;
constexpr float kVowelLossDb = 2.0f;
constexpr std::int64_t kDirectStride = 8;  // the direct threshold reads every 8th detector step
constexpr std::size_t kMinDirectValues = 21;
constexpr std::size_t kMinVowelHops = 11;

// The style index as float 172 holds it, truncated toward zero; 0 when it is not a number.
int styleIndex(const ChainSettings& s) noexcept {
    const float v = s[cs::kStyleIndex];
    return std::isfinite(v) ? static_cast<int>(std::clamp(v, -1000.0f, 1000.0f)) : 0;
}

// One sample through the split low-pass, then each part through the ess band's two sections.
class EssSplitter {
public:
    EssSplitter(const BiquadCoeffs& lowPass, const BiquadCoeffs& band) noexcept
        : lowPass_(lowPass), band_(band)
#if defined(QM_VECTOR_LANES)
          ,
          first_(band, band, {}, {}), second_(band, band, {}, {})
#endif
    {
    }

    void step(float x, float& below, float& above) noexcept {
        const float l = split_.process(lowPass_, x);
        const float h = x - l;
#if defined(QM_VECTOR_LANES)
        // The two cascades as one pair of lanes (below, above): each lane meets BiquadState's double
        // operations in its order, and its float rounding between the sections.
        const Double2 v = second_.process(first_.processChained(widen(Float2{l, h})));
        below = static_cast<float>(v[0]);
        above = static_cast<float>(v[1]);
#else
        below = low_[1].process(band_, low_[0].process(band_, l));
        above = high_[1].process(band_, high_[0].process(band_, h));
#endif
    }

    void save(EssBandMarks::Mark& m) const noexcept {
        m.split = split_;
#if defined(QM_VECTOR_LANES)
        first_.store(m.low[0], m.high[0]);
        second_.store(m.low[1], m.high[1]);
#else
        std::copy(low_, low_ + 2, m.low);
        std::copy(high_, high_ + 2, m.high);
#endif
    }

    void load(const EssBandMarks::Mark& m) noexcept {
        split_ = m.split;
#if defined(QM_VECTOR_LANES)
        first_ = BiquadPair(band_, band_, m.low[0], m.high[0]);
        second_ = BiquadPair(band_, band_, m.low[1], m.high[1]);
#else
        std::copy(m.low, m.low + 2, low_);
        std::copy(m.high, m.high + 2, high_);
#endif
    }

private:
    BiquadCoeffs lowPass_, band_;
    BiquadState split_;
#if defined(QM_VECTOR_LANES)
    BiquadPair first_, second_;
#else
    BiquadState low_[2], high_[2];
#endif
};

// EssSplitter for the sweeps' trace: the split low-pass as there, the four band-pass sections in float as
// one vector, a wavefront of two chains (below in lanes 0 and 1, above in lanes 2 and 3): lane 1 and 3 at
// a step give the frame fed one step earlier.
class TraceSplitter {
public:
    TraceSplitter(const BiquadCoeffs& lowPass, const BiquadCoeffs& band) noexcept : lowPass_(lowPass) {
        for (int lane = 0; lane < 4; ++lane) bands_.set(lane, band);
    }

    __attribute__((always_inline)) void feed(float x) noexcept {
        const float l = split_.process(lowPass_, x);
        bands_.stepPairs(l, x - l);
    }
    float below() const noexcept { return bands_.y[1]; }
    float above() const noexcept { return bands_.y[3]; }

private:
    BiquadCoeffs lowPass_;
    BiquadState split_;
    SectionChains bands_;
};

// Frames from .. to - 1 of x (n frames) through the splitter, each step fed the frame after (0 past
// the take): per run of EssBandTrace::kRun frames the sums of below², below x above and above² to out.
// The splitter runs from a copy, so its vectors stay in registers. Without Sums it only moves on.
template <bool Sums>
__attribute__((noinline)) void traceFrames(TraceSplitter& held, const float* x, std::int64_t n, std::int64_t from,
                                           std::int64_t to, float* out) noexcept {
    constexpr std::int64_t kRun = EssBandTrace::kRun;
    TraceSplitter splitter = held;
    if constexpr (!Sums) {
        for (std::int64_t at = from; at < to; ++at) splitter.feed(at + 1 < n ? x[at + 1] : 0.0f);
        held = splitter;
        return;
    }
    for (std::int64_t at = from; at < to; out += 3) {
        const std::int64_t stop = std::min(at + kRun, to);
        float bb = 0.0f, ba = 0.0f, aa = 0.0f;
        const auto step = [&](float next) __attribute__((always_inline)) {
            splitter.feed(next);
            const float l = splitter.below(), h = splitter.above();
            bb += l * l;
            ba += l * h;
            aa += h * h;
        };
        if (stop + 1 <= n - 1)
            for (; at < stop; ++at) step(x[at + 1]);
        else
            for (; at < stop; ++at) step(at + 1 < n ? x[at + 1] : 0.0f);
        out[0] = bb;
        out[1] = ba;
        out[2] = aa;
    }
    held = splitter;
}

bool splitRate(double rateHz) noexcept { return rateHz > 0.0 && std::isfinite(rateHz); }

BiquadCoeffs splitLowPass(double rateHz, float splitHz) {
    const double edge = std::min(0.45 * rateHz, static_cast<double>(splitHz));
    return designCookbookBiquad(kBiquadLowPass, rateHz, edge, 0.7071, 0.0);
}

// Whether hop p's figures are read at all: only voiced and sibilant hops count.
bool hopCounts(const TakeAnalysis& a, std::size_t p) noexcept {
    return p < a.frameClasses.size() &&
           (a.frameClasses[p] == FrameClass::Voiced || a.frameClasses[p] == FrameClass::Sibilant);
}

// Whether the sweeps sum half q: it lies in hop q and in hop q - 1.
bool halfRead(const TakeAnalysis& a, std::size_t q) noexcept {
    return hopCounts(a, q) || (q >= 1 && hopCounts(a, q - 1));
}

// The voice band (200 Hz high-pass twice, 5 kHz low-pass twice, Q 0.7071) and the ess band (its two
// band-pass sections) in float, each as one vector of four sections run as a wavefront: lane i at step t
// runs frame t - i. The ess band's first two lanes pass their input on unchanged (a section of b0 = 1),
// so both bands' frames leave lane 3 at the same step.
constexpr std::int64_t kMeasureDepth = 3;  // the steps from a frame to its outputs

// Frames from .. to - 1 of the take (n frames) through both chains, the steps fed frames three on:
// their squares summed in float over runs of 16 frames, the runs in double into sumVoice and sumEss.
// The chains run from copies, so their vectors stay in registers.
__attribute__((noinline)) void measureFrames(SectionChains& voiceHeld, SectionChains& essHeld, const float* take,
                                             std::int64_t n, std::int64_t from, std::int64_t to, double& sumVoice,
                                             double& sumEss) noexcept {
    constexpr std::int64_t kRun = 16;
    SectionChains voice = voiceHeld, ess = essHeld;
    double sv = 0.0, se = 0.0;
    for (std::int64_t f = from; f < to;) {
        const std::int64_t stop = std::min(f + kRun, to);
        // Every lane squared and summed; lane 3 holds the frames'.
        Float4 rv{}, re{};
        const auto step = [&](float x) __attribute__((always_inline)) {
            voice.step<ChainShape::Quad>(x);
            ess.step<ChainShape::Quad>(x);
            rv += voice.y * voice.y;
            re += ess.y * ess.y;
        };
        if (stop + kMeasureDepth <= n)
            for (; f < stop; ++f) step(take[f + kMeasureDepth]);
        else
            for (; f < stop; ++f) step(f + kMeasureDepth < n ? take[f + kMeasureDepth] : 0.0f);
        sv += rv[3];
        se += re[3];
    }
    sumVoice = sv;
    sumEss = se;
    voiceHeld = voice;
    essHeld = ess;
}

constexpr double kVoiceQ = 1.0 / 1.4142;
constexpr std::size_t kMinVoiceFrames = 21;

// voiceAndEss of the take on half hops with its filters in float lanes: each half's squares summed in
// float over runs of 16 frames, the runs in double, a hop the sum of its two halves. Within about 1e-6
// of the double sections' figures. Other frame grids take voiceAndEss itself.
VoiceAndEss voiceAndEssLanes(const TakeAnalysis& a, const float* take, std::int64_t n, double rateHz,
                             float frequencyHz) {
    const bool halves = a.hopSize > 0 && a.fftSize == 2 * a.hopSize;
    if (!halves || !take || n < 1 || !splitRate(rateHz)) return voiceAndEss(a, take, n, rateHz, frequencyHz);
    const BiquadCoeffs high = designCookbookBiquad(kBiquadHighPass, rateHz, std::min(0.4995 * rateHz, 200.0), kVoiceQ, 0.0);
    const BiquadCoeffs low = designCookbookBiquad(
        kBiquadLowPass, rateHz, static_cast<double>(std::min(static_cast<float>(0.45 * rateHz), 5000.0f)), kVoiceQ, 0.0);
    const BiquadCoeffs band = essBandSection(rateHz, frequencyHz);
    SectionChains voice, ess;
    voice.set(0, high);
    voice.set(1, high);
    voice.set(2, low);
    voice.set(3, low);
    ess.pass(0);
    ess.pass(1);
    ess.set(2, band);
    ess.set(3, band);

    const std::int64_t hop = a.hopSize;
    const std::size_t hops = a.frameClasses.size();
    const auto halfCount = static_cast<std::size_t>((n + hop - 1) / hop);
    std::vector<double> voiceHalf(halfCount, 0.0), essHalf(halfCount, 0.0);
    // Step f + 3 gives frame f; past the take the sections are fed zeros.
    for (std::int64_t t = 0; t < kMeasureDepth; ++t) {
        const float x = t < n ? take[t] : 0.0f;
        voice.step<ChainShape::Quad>(x);
        ess.step<ChainShape::Quad>(x);
    }
    for (std::size_t q = 0; q < halfCount; ++q) {
        oxl::cancelPoint();
        const std::int64_t begin = static_cast<std::int64_t>(q) * hop;
        measureFrames(voice, ess, take, n, begin, std::min(begin + hop, n), voiceHalf[q], essHalf[q]);
    }
    VoiceAndEss out;
    out.essEnergies.assign(hops, 0.0f);
    std::vector<float> levels;
    for (std::size_t p = 0; p < hops && p < halfCount; ++p) {
        const double later = p + 1 < halfCount ? 1.0 : 0.0;
        const auto e = static_cast<float>(essHalf[p] + later * essHalf[std::min(p + 1, halfCount - 1)]);
        const auto v = static_cast<float>(voiceHalf[p] + later * voiceHalf[std::min(p + 1, halfCount - 1)]);
        out.essEnergies[p] = e;
        if (a.frameClasses[p] == FrameClass::Voiced && v > 0.0f) levels.push_back(10.0f * std::log10(v));
    }
    out.voiceDb = levels.size() < kMinVoiceFrames ? 0.0f
                                                  : pct::selectInPlace(levels, pct::lowerMiddleIndex(levels.size()));
    return out;
}

}  // namespace

void splitEssBand(const std::vector<float>& x, double rateHz, float detectorHz, float splitHz,
                  std::vector<float>& below, std::vector<float>& above) {
    below.clear();
    above.clear();
    if (x.empty() || !splitRate(rateHz)) return;
    EssSplitter splitter(splitLowPass(rateHz, splitHz), essBandSection(rateHz, detectorHz));
    // All five sections per sample, each a recurrence of its own, so they run side by side. The fresh
    // pages are faulted in first, a piece per cancel point; then filled as it goes.
    oxl::reserveToFill(below, x.size());
    oxl::reserveToFill(above, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        float l, h;
        splitter.step(x[i], l, h);
        below.push_back(l);
        above.push_back(h);
    }
}

void markEssBand(const std::vector<float>& x, const TakeAnalysis& a, double rateHz, float detectorHz, float splitHz,
                 EssBandMarks& marks) {
    marks.marks.clear();
    if (x.empty() || !splitRate(rateHz) || a.hopSize < 1) return;
    marks.lowPass = splitLowPass(rateHz, splitHz);
    marks.band = essBandSection(rateHz, detectorHz);
    EssSplitter splitter(marks.lowPass, marks.band);
    const auto n = static_cast<std::int64_t>(x.size());
    const std::size_t hops = a.frameClasses.size();
    std::int64_t at = 0;  // the sample the sections stand before
    for (std::size_t q = 0; q <= hops; ++q) {
        const std::int64_t begin = std::min(static_cast<std::int64_t>(q) * a.hopSize, n);
        if (begin >= n) break;
        if (!halfRead(a, q) || (q >= 1 && halfRead(a, q - 1))) continue;
        for (; at < begin; ++at) {
            if ((at & 1023) == 0) oxl::cancelPoint();
            float l, h;
            splitter.step(x[static_cast<std::size_t>(at)], l, h);
        }
        EssBandMarks::Mark m;
        m.from = begin;
        splitter.save(m);
        marks.marks.push_back(m);
    }
}

void traceEssBand(const std::vector<float>& x, const TakeAnalysis& a, double rateHz, float detectorHz, float splitHz,
                  EssBandTrace& trace) {
    trace.terms.clear();
    trace.hopSize = 0;
    trace.runsPerHalf = 0;
    if (x.empty() || !splitRate(rateHz) || a.hopSize < 1 || a.fftSize != 2 * a.hopSize) return;
    constexpr std::int64_t kRun = EssBandTrace::kRun;
    const auto n = static_cast<std::int64_t>(x.size());
    const std::int64_t hop = a.hopSize;
    const std::size_t hops = a.frameClasses.size();
    trace.hopSize = hop;
    trace.runsPerHalf = (hop + kRun - 1) / kRun;
    const std::size_t halves = std::min(hops + 1, static_cast<std::size_t>((n + hop - 1) / hop));
    trace.terms.assign(halves * static_cast<std::size_t>(trace.runsPerHalf) * 3, 0.0f);
    TraceSplitter splitter(splitLowPass(rateHz, splitHz), essBandSection(rateHz, detectorHz));
    // The sections run on through the halves left out, as splitEssBand's do. The band-passes give a
    // frame's parts one step after it: the step for frame at feeds frame at + 1 (0 past the take).
    splitter.feed(x[0]);
    std::int64_t at = 0;
    for (std::size_t q = 0; q < halves; ++q) {
        if (!halfRead(a, q)) continue;
        const std::int64_t begin = static_cast<std::int64_t>(q) * hop;
        const std::int64_t end = std::min(begin + hop, n);
        for (; at < begin;) {
            oxl::cancelPoint();
            const std::int64_t stop = std::min(at + 1024, begin);
            traceFrames<false>(splitter, x.data(), n, at, stop, nullptr);
            at = stop;
        }
        oxl::cancelPoint();
        traceFrames<true>(splitter, x.data(), n, at, end, trace.terms.data() + q * static_cast<std::size_t>(trace.runsPerHalf) * 3);
        at = end;
    }
}

std::vector<float> loudestLevels(const std::vector<float>& levelDb, const std::vector<float>& weight) {
    const std::size_t n = std::min(levelDb.size(), weight.size());
    const auto block = static_cast<std::size_t>(kLoudBlock);
    std::vector<float> loudest((n + block - 1) / block, -std::numeric_limits<float>::infinity());
    constexpr float kHuge = std::numeric_limits<float>::max();
    for (std::size_t b = 0; b < loudest.size(); ++b) {
        if ((b & 15) == 0) oxl::cancelPoint();
        const std::size_t end = std::min(n, (b + 1) * block);
        float top = -std::numeric_limits<float>::infinity();
        bool finite = true;
        for (std::size_t i = b * block; i < end; ++i) {
            const float level = levelDb[i], w = weight[i];
            finite &= std::fabs(level) <= kHuge && std::fabs(w) <= kHuge;
            top = w != 0.0f && level > top ? level : top;
        }
        loudest[b] = finite ? top : std::numeric_limits<float>::infinity();
    }
    return loudest;
}

float percentileLevel(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies) {
    std::vector<float> levels;
    const std::size_t hops = std::min(energies.size(), analysis.frameClasses.size());
    for (std::size_t p = 0; p < hops; ++p)
        if (analysis.frameClasses[p] == FrameClass::Sibilant && energies[p] > 0.0f)
            levels.push_back(10.0f * std::log10(energies[p]));
    if (levels.size() <= 5) return -99.0f;
    return pct::selectInPlace(levels, pct::quantileIndex(levels.size(), 0.95)) - voiceDb;
}

float classBlockMedian(const TakeAnalysis& analysis, const std::vector<float>& values, std::int64_t blockSize,
                       FrameClass frameClass) {
    std::vector<float> picked;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const std::int64_t centre = static_cast<std::int64_t>(j) * blockSize + blockSize / 2;
        if (classAt(analysis, centre) == frameClass && frameOf(analysis, centre) != kNoFrame)
            picked.push_back(values[j]);
    }
    return pct::quantile(picked, 0.5, 0.0f);
}

namespace {

// The search's law at one threshold: only its static curve and reduction timing are used.
void prepareLaw(SplitBandDynamics& law, const DeEsserSearch& s, float thresholdDb) {
    const ChainSettings& cfg = s.settings;
    law.prepare(1, s.rateHz, kLookAheadMs);
    law.configure(cfg[cs::kDeEsser], cfg[cs::kDeEsser + 1], thresholdDb, cfg[cs::kDeEsser + 3], cfg[cs::kDeEsser + 4],
                  true);
}

// Ess-band energy per hop with the gain on the part above the split, and the gain lost inside vowels
// (a hop and both neighbours voiced), gathered hop by hop for one threshold.
class HopFigures {
public:
    HopFigures(const TakeAnalysis& a, std::int64_t n) : a_(a), n_(n), energies_(a.frameClasses.size(), 0.0f) {}

    void finish(std::size_t p, double sum, double gainSum) {
        const std::size_t hops = a_.frameClasses.size();
        energies_[p] = static_cast<float>(sum);
        const std::int64_t begin = static_cast<std::int64_t>(p) * a_.hopSize;
        const std::int64_t end = std::min(begin + a_.fftSize, n_);
        const bool inVowel = p >= 1 && p + 1 < hops && a_.frameClasses[p - 1] == FrameClass::Voiced &&
                             a_.frameClasses[p] == FrameClass::Voiced && a_.frameClasses[p + 1] == FrameClass::Voiced;
        if (inVowel && end > begin) {
            const double g = gainSum / static_cast<double>(end - begin);
            vowelLossDb_.push_back(static_cast<float>(-20.0 * std::log10(std::max(g, 1e-6))));
        }
    }

    // The search's outputs from the finished hops.
    void result(DeEsserSearch& s) {
        s.vowelP90Db = vowelLossDb_.size() < kMinVowelHops
                           ? 0.0f
                           : pct::selectInPlace(vowelLossDb_, pct::quantileIndex(vowelLossDb_.size(), 0.9));
        s.essAfterDb = s.loud ? percentileLevel(a_, s.voiceDb, energies_) : -99.0f;
        s.excessDb = essVoiceGap(a_.frameClasses, energies_);
    }

private:
    const TakeAnalysis& a_;
    std::int64_t n_;
    std::vector<float> energies_;
    std::vector<float> vowelLossDb_;
};

// Every sample lies in two hops when the window is two hops long: the later half of one and the first
// half of the next.
bool halfHops(const TakeAnalysis& a) noexcept { return a.hopSize > 0 && a.fftSize == 2 * a.hopSize; }

// sweepDeEsser on half hops for L thresholds side by side, a piece at a time (at most 256 samples,
// within one half). Each piece goes through passes: each threshold's static curve (in vectors), the
// followers (the only serial work; their chains overlap), the gains (in vectors); its hop sums, in
// sample order, run beside the next piece's followers, whose chains they would otherwise wait behind.
// The reductions run ahead of the gains by the look-ahead as in searchDeEsser. A half whose two hops
// are never read (silence, breaths, other sound) only moves the followers on. Each threshold's figures
// are those of its own sweep; the search's outputs are left at the last threshold's.
template <std::size_t L>
void sweepHalfHops(DeEsserSearch& s, const float* thresholdsDb, DeEsserProbe* probes) {
    const auto n = static_cast<std::int64_t>(s.take.size());
    const std::int64_t lead = s.lookAhead;
    const TakeAnalysis& a = s.analysis;
    const std::int64_t hop = a.hopSize;
    const std::size_t hops = a.frameClasses.size();
    constexpr int kPiece = 256;  // samples between polls, and the passes' run

    SplitBandDynamics law[L];
    SplitBandDynamics* laws[L];
    std::vector<HopFigures> figures;
    figures.reserve(L);
    for (std::size_t l = 0; l < L; ++l) {
        prepareLaw(law[l], s, thresholdsDb[l]);
        laws[l] = &law[l];
        figures.emplace_back(a, n);
    }
    // Per buffer b (the piece being summed and the one ahead): each threshold's curve and, one lane at
    // a time, its reductions and then gains in place. With two thresholds or more the followers run as
    // the lanes of one vector instead, writing their reductions, then gains, lane by lane into packed[b]
    // (4 per sample), and the hop sums run on those lanes too: every lane meets its scalar operations in
    // order.
    float gains[2][L][kPiece];
#if defined(QM_VECTOR_LANES)
    constexpr bool kPacked = L >= 2;
    alignas(16) float packed[2][4 * kPiece];
#endif
    const float* level = s.levelDb.data();
    const float* weight = s.weight.data();
    // The curve and followers of the samples from..from + count into buffer b; beside(k) runs beside step k.
    auto follow = [&](std::int64_t from, int count, int b, auto&& beside) {
        float* runs[L];
        for (std::size_t l = 0; l < L; ++l) {
            law[l].wantedReductionsDb(level + from, weight + from, gains[b][l], count);
            runs[l] = gains[b][l];
        }
#if defined(QM_VECTOR_LANES)
        if constexpr (kPacked) {
            const float* wanted[L];
            std::copy(runs, runs + L, wanted);
            SplitBandDynamics::followReductionsDbPacked(laws, wanted, packed[b], count, beside);
            return;
        }
#endif
        SplitBandDynamics::followReductionsDbTogether(laws, runs, count, beside);
    };
    // The reductions of the first look-ahead samples lead every gain.
    const std::int64_t warm = std::min(lead, n);
    for (std::int64_t i = 0; i < warm; i += kPiece)
        follow(i, static_cast<int>(std::min<std::int64_t>(kPiece, warm - i)), 0, [](int) {});

    // The pieces in order: every half q in 0..hops, [begin, end), in pieces of kPiece (an empty half at
    // the take's end is one empty piece). Gains of a piece: the reduction `lead` samples later for its
    // first `made` samples, 1 where the take has none.
    struct Piece {
        std::size_t q = 0;
        std::int64_t from = 0;
        int count = 0, made = 0;
        bool read = false, last = false;  // its half is read; it ends its half
    };
    std::size_t nextHalf = 0;
    std::int64_t nextFrom = -1;  // within half nextHalf; -1 before its first piece
    auto next = [&](Piece& p) {
        if (nextHalf > hops) return false;
        const std::int64_t begin = std::min(static_cast<std::int64_t>(nextHalf) * hop, n);
        const std::int64_t end = std::min(begin + hop, n);
        const std::int64_t from = nextFrom < 0 ? begin : nextFrom;
        const std::int64_t reduced = std::max(std::min(end, n - lead), begin);
        p.q = nextHalf;
        p.from = from;
        p.count = static_cast<int>(std::min<std::int64_t>(kPiece, end - from));
        p.made = static_cast<int>(std::clamp<std::int64_t>(reduced - from, 0, p.count));
        p.read = halfRead(a, nextHalf);
        p.last = from + kPiece >= end;
        if (p.last) {
            ++nextHalf;
            nextFrom = -1;
        } else {
            nextFrom = from + kPiece;
        }
        return true;
    };
    // Curves and followers of piece p into buffer b; beside(k) runs beside follower step k. Then its
    // gains, when its half is read.
    auto reduce = [&](const Piece& p, int b, auto&& beside) { follow(p.from + lead, p.made, b, beside); };
    auto toGains = [&](const Piece& p, int b) {
        if (!p.read) return;
#if defined(QM_VECTOR_LANES)
        if constexpr (kPacked) {
            cutDbToGainInPlace(packed[b], 4 * static_cast<std::size_t>(p.made));
            std::fill(packed[b] + 4 * p.made, packed[b] + 4 * p.count, 1.0f);
            return;
        }
#endif
        for (std::size_t l = 0; l < L; ++l) {
            cutDbToGainInPlace(gains[b][l], static_cast<std::size_t>(p.made));
            std::fill(gains[b][l] + p.made, gains[b][l] + p.count, 1.0f);
        }
    };

    // Per threshold: the hop begun a half earlier and the hop begun with this half, energies and gains.
    double openSum[L] = {}, openGain[L] = {}, sum[L] = {}, gainSum[L] = {};
#if defined(QM_VECTOR_LANES)
    // Packed: lanes (0, 1) and (2, 3) of the four.
    Double2 openSum2[2] = {}, openGain2[2] = {}, sum2[2] = {}, gainSum2[2] = {};
#endif
    // The split parts of the piece being summed: made from the take and the marks as the pieces come
    // (consecutive read pieces carry the sections' states on), or read from the search's.
    const EssBandMarks* marks = s.marks;
    EssSplitter splitter(marks ? marks->lowPass : BiquadCoeffs{}, marks ? marks->band : BiquadCoeffs{});
    float parts[2][kPiece];
    std::int64_t splitAt = -1;  // the sample the splitter stands before
    std::size_t markAt = 0;
    auto splitPiece = [&](const Piece& p) {
        if (p.from != splitAt) {
            while (markAt < marks->marks.size() && marks->marks[markAt].from < p.from) ++markAt;
            if (markAt == marks->marks.size() || marks->marks[markAt].from != p.from) {
                // No run starts here (marks of another take): nothing to sum from.
                std::fill(parts[0], parts[0] + p.count, 0.0f);
                std::fill(parts[1], parts[1] + p.count, 0.0f);
                splitAt = -1;
                return;
            }
            splitter.load(marks->marks[markAt]);
        }
        const float* x = s.take.data() + p.from;
        for (int k = 0; k < p.count; ++k) splitter.step(x[k], parts[0][k], parts[1][k]);
        splitAt = p.from + p.count;
    };

    Piece cur, after;
    bool have = next(cur);
    if (have) {
        oxl::cancelPoint();
        reduce(cur, 0, [](int) {});
        toGains(cur, 0);
    }
    for (int i = 0; have; ++i) {
        const bool more = next(after);
        const int b = i & 1;
        const int summed = cur.read ? cur.count : 0;
        const float* below = parts[0];
        const float* above = parts[1];
        if (!marks) {
            below = s.below.data() + cur.from;
            above = s.above.data() + cur.from;
        } else if (summed > 0) {
            splitPiece(cur);
        }
        auto add = [&](int k) {
#if defined(QM_VECTOR_LANES)
            if constexpr (kPacked) {
                const Float4 g = loadLanes<Float4>(packed[b] + 4 * k);
                const Float4 v = below[k] + g * above[k];
                for (int h = 0; h < (L > 2 ? 2 : 1); ++h) {
                    const Double2 vh = h == 0 ? widenLow(v) : widenHigh(v);
                    const Double2 gh = h == 0 ? widenLow(g) : widenHigh(g);
                    const Double2 term = vh * vh;
                    openSum2[h] += term;
                    sum2[h] += term;
                    openGain2[h] += gh;
                    gainSum2[h] += gh;
                }
                return;
            }
#endif
            for (std::size_t l = 0; l < L; ++l) {
                const float v = below[k] + gains[b][l][k] * above[k];
                const double term = static_cast<double>(v) * v;
                openSum[l] += term;
                sum[l] += term;
                openGain[l] += gains[b][l][k];
                gainSum[l] += gains[b][l][k];
            }
        };
        int k = 0;
        if (more) {
            oxl::cancelPoint();
            const int beside = std::min(summed, after.made);
            reduce(after, b ^ 1, [&](int j) {
                if (j < beside) add(j);
            });
            k = beside;
            toGains(after, b ^ 1);
        }
        for (; k < summed; ++k) add(k);
        if (cur.last) {
#if defined(QM_VECTOR_LANES)
            if constexpr (kPacked) {
                for (std::size_t l = 0; l < L; ++l) {
                    openSum[l] = openSum2[l / 2][l % 2];
                    openGain[l] = openGain2[l / 2][l % 2];
                    sum[l] = sum2[l / 2][l % 2];
                    gainSum[l] = gainSum2[l / 2][l % 2];
                }
                for (int h = 0; h < 2; ++h) {
                    openSum2[h] = sum2[h];
                    openGain2[h] = gainSum2[h];
                    sum2[h] = gainSum2[h] = Double2{};
                }
            }
#endif
            for (std::size_t l = 0; l < L; ++l) {
                if (cur.q >= 1) figures[l].finish(cur.q - 1, openSum[l], openGain[l]);
                openSum[l] = sum[l];
                openGain[l] = gainSum[l];
                sum[l] = gainSum[l] = 0.0;
            }
        }
        cur = after;
        have = more;
    }
    for (std::size_t l = 0; l < L; ++l) {
        figures[l].result(s);
        probes[l] = DeEsserProbe{thresholdsDb[l], s.excessDb, s.vowelP90Db, s.essAfterDb};
    }
}

// sweepHalfHops on the search's trace: the followers run over every sample as there, but each of the
// trace's runs takes one gain, that of its reductions' mean in dB, so the gains and the band terms are
// made per run. (Followers stepping once for several samples moved the vowel guard's threshold by up
// to a fifth of a dB: its answer hangs on small changes of the vowels' loss.)
template <std::size_t L>
void sweepTraced(DeEsserSearch& s, const float* thresholdsDb, DeEsserProbe* probes) {
    constexpr int kRun = EssBandTrace::kRun;
    constexpr int kPiece = 256;  // samples between polls; whole runs
    static_assert(kPiece % kRun == 0);
    constexpr int kRunsPerPiece = kPiece / kRun;
    const EssBandTrace& t = *s.trace;
    const auto n = static_cast<std::int64_t>(s.take.size());
    const std::int64_t lead = s.lookAhead;
    const TakeAnalysis& a = s.analysis;
    const std::int64_t hop = a.hopSize;
    const std::size_t hops = a.frameClasses.size();

    SplitBandDynamics law[L];
    SplitBandDynamics* laws[L];
    std::vector<HopFigures> figures;
    figures.reserve(L);
    for (std::size_t l = 0; l < L; ++l) {
        prepareLaw(law[l], s, thresholdsDb[l]);
        laws[l] = &law[l];
        figures.emplace_back(a, n);
    }
    float reductions[L][kPiece];
#if defined(QM_FLOAT4_LANES)
    constexpr bool kPacked = L >= 2;
    alignas(16) float packed[4 * kPiece];
#endif
    const float* level = s.levelDb.data();
    const float* weight = s.weight.data();
    // Below the lowest threshold's knee every curve gives exactly nothing, as softKneeExcessDb decides.
    float lowestDb = thresholdsDb[0];
    for (std::size_t l = 1; l < L; ++l) lowestDb = std::min(lowestDb, thresholdsDb[l]);
    const auto unreached = [&](std::int64_t from, int count) {
        if (!s.loudestDb || count < 1) return false;
        const std::vector<float>& loudest = *s.loudestDb;
        const auto last = static_cast<std::size_t>((from + count - 1) / kLoudBlock);
        if (last >= loudest.size()) return false;
        float top = -std::numeric_limits<float>::infinity();
        for (auto b = static_cast<std::size_t>(from / kLoudBlock); b <= last; ++b) top = std::max(top, loudest[b]);
        return !(2.0f * (top - lowestDb) > -SplitBandDynamics::kKneeDb);
    };
    // The followers over the samples from..from + count, their reductions kept when keep is set. Where
    // no knee is reached (most pieces) they only release, which takes no curve and no branch per step.
    auto follow = [&](std::int64_t from, int count, bool keep) {
        const bool quiet = unreached(from, count);
        float* runs[L];
        for (std::size_t l = 0; l < L; ++l) runs[l] = reductions[l];
#if defined(QM_FLOAT4_LANES)
        if constexpr (kPacked) {
            if (quiet && SplitBandDynamics::releaseReductionsDbPacked(laws, packed, count, keep)) return;
            static const float kNothing[kPiece] = {};
            const float* wanted[L];
            for (std::size_t l = 0; l < L; ++l) {
                if (!quiet) law[l].wantedReductionsDb(level + from, weight + from, runs[l], count);
                wanted[l] = quiet ? kNothing : runs[l];
            }
            SplitBandDynamics::followReductionsDbPacked(laws, wanted, packed, count, [](int) {});
            return;
        }
#endif
        if (quiet && SplitBandDynamics::releaseReductionsDbTogether(laws, runs, count, keep)) return;
        for (std::size_t l = 0; l < L; ++l) {
            if (quiet) std::fill(runs[l], runs[l] + count, 0.0f);
            else law[l].wantedReductionsDb(level + from, weight + from, runs[l], count);
        }
        SplitBandDynamics::followReductionsDbTogether(laws, runs, count, [](int) {});
    };
    // The reductions of the first look-ahead samples lead every gain.
    const std::int64_t warm = std::min(lead, n);
    for (std::int64_t i = 0; i < warm; i += kPiece)
        follow(i, static_cast<int>(std::min<std::int64_t>(kPiece, warm - i)), false);

    // Per threshold: the half before's sums and this half's.
    double openSum[L] = {}, openGain[L] = {};
    float runGain[L][kRunsPerPiece];
    const std::size_t traced = t.terms.size() / 3;
    for (std::size_t q = 0; q <= hops; ++q) {
        const std::int64_t begin = std::min(static_cast<std::int64_t>(q) * hop, n);
        const std::int64_t end = std::min(begin + hop, n);
        const std::int64_t reducedEnd = std::max(std::min(end, n - lead), begin);
        const bool read = halfRead(a, q);
        double sum[L] = {}, gainSum[L] = {};
        for (std::int64_t from = begin; from < end; from += kPiece) {
            oxl::cancelPoint();
            const int count = static_cast<int>(std::min<std::int64_t>(kPiece, end - from));
            const int made = static_cast<int>(std::clamp<std::int64_t>(reducedEnd - from, 0, count));
            follow(from + lead, made, read);
            if (!read) continue;
            // Each run's mean reduction (the samples past the take's reductions reduce by nothing), then
            // its gain.
            const int runs = (count + kRun - 1) / kRun;
            for (int r = 0; r < runs; ++r) {
                const int k0 = r * kRun;
                const int k1 = std::min(k0 + kRun, count);
                const int m1 = std::min(k1, std::max(made, k0));
                const float inv = 1.0f / static_cast<float>(k1 - k0);
#if defined(QM_FLOAT4_LANES)
                if constexpr (kPacked) {
                    Float4 acc{};
                    for (int k = k0; k < m1; ++k) acc += loadLanes<Float4>(packed + 4 * k);
                    for (std::size_t l = 0; l < L; ++l) runGain[l][r] = acc[l] * inv;
                    continue;
                }
#endif
                for (std::size_t l = 0; l < L; ++l) {
                    float acc = 0.0f;
                    for (int k = k0; k < m1; ++k) acc += reductions[l][k];
                    runGain[l][r] = acc * inv;
                }
            }
            const std::size_t first =
                q * static_cast<std::size_t>(t.runsPerHalf) + static_cast<std::size_t>((from - begin) / kRun);
            for (std::size_t l = 0; l < L; ++l) {
                cutDbToGainInPlace(runGain[l], static_cast<std::size_t>(runs));
                for (int r = 0; r < runs; ++r) {
                    const std::size_t i = first + static_cast<std::size_t>(r);
                    if (i >= traced) break;  // a trace of another take
                    const float* term = t.terms.data() + 3 * i;
                    const double g = runGain[l][r];
                    const int length = std::min((r + 1) * kRun, count) - r * kRun;
                    sum[l] += term[0] + g * (2.0 * term[1] + g * term[2]);
                    gainSum[l] += g * length;
                }
            }
        }
        for (std::size_t l = 0; l < L; ++l) {
            if (q >= 1) figures[l].finish(q - 1, openSum[l] + sum[l], openGain[l] + gainSum[l]);
            openSum[l] = sum[l];
            openGain[l] = gainSum[l];
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        figures[l].result(s);
        probes[l] = DeEsserProbe{thresholdsDb[l], s.excessDb, s.vowelP90Db, s.essAfterDb};
    }
}

}  // namespace

float searchDeEsser(DeEsserSearch& s, float thresholdDb) {
    ++s.calls;
    SplitBandDynamics law;
    prepareLaw(law, s, thresholdDb);

    const auto n = static_cast<std::int64_t>(s.take.size());
    const std::int64_t lead = s.lookAhead;
    s.gain.assign(s.take.size(), 1.0f);
    // The reductions first (a running state), then their gains over whole pieces.
    for (std::int64_t i = 0; i < n; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const auto k = static_cast<std::size_t>(i);
        const float r = law.followReductionDb(law.wantedReductionDb(s.levelDb[k], s.weight[k]));
        if (i >= lead) s.gain[static_cast<std::size_t>(i - lead)] = r;
    }
    constexpr std::int64_t kPiece = 1 << 14;
    for (std::int64_t i = 0; i < n - lead; i += kPiece) {
        oxl::cancelPoint();
        cutDbToGainInPlace(s.gain.data() + i, static_cast<std::size_t>(std::min(kPiece, n - lead - i)));
    }

    const TakeAnalysis& a = s.analysis;
    const std::size_t hops = a.frameClasses.size();
    HopFigures figures(a, n);
    if (halfHops(a)) {
        // Both hops' sums run side by side over each half, each still in its own order from its own start.
        double openSum = 0.0, openGain = 0.0;  // the hop begun a half earlier
        for (std::size_t q = 0; q <= hops; ++q) {
            oxl::cancelPoint();
            const std::int64_t begin = std::min(static_cast<std::int64_t>(q) * a.hopSize, n);
            const std::int64_t end = std::min(begin + a.hopSize, n);
            double sum = 0.0, gainSum = 0.0;
            for (std::int64_t k = begin; k < end; ++k) {
                const auto i = static_cast<std::size_t>(k);
                const float v = s.below[i] + s.gain[i] * s.above[i];
                const double term = static_cast<double>(v) * v;
                openSum += term;
                sum += term;
                openGain += s.gain[i];
                gainSum += s.gain[i];
            }
            if (q >= 1) figures.finish(q - 1, openSum, openGain);
            openSum = sum;
            openGain = gainSum;
        }
    } else {
        for (std::size_t p = 0; p < hops; ++p) {
            oxl::cancelPoint();
            const std::int64_t begin = static_cast<std::int64_t>(p) * a.hopSize;
            const std::int64_t end = std::min(begin + a.fftSize, n);
            double sum = 0.0, gainSum = 0.0;
            for (std::int64_t k = begin; k < end; ++k) {
                const auto i = static_cast<std::size_t>(k);
                const float v = s.below[i] + s.gain[i] * s.above[i];
                sum += static_cast<double>(v) * v;
                gainSum += s.gain[i];
            }
            figures.finish(p, sum, gainSum);
        }
    }
    figures.result(s);
    return s.excessDb;
}

DeEsserProbe sweepDeEsser(DeEsserSearch& s, float thresholdDb) {
    DeEsserProbe probe;
    sweepDeEsserTogether(s, &thresholdDb, 1, &probe);
    return probe;
}

void sweepDeEsserTogether(DeEsserSearch& s, const float* thresholdsDb, int count, DeEsserProbe* probes) {
    if (!halfHops(s.analysis)) {
        for (int l = 0; l < count; ++l) {
            searchDeEsser(s, thresholdsDb[l]);
            probes[l] = DeEsserProbe{thresholdsDb[l], s.excessDb, s.vowelP90Db, s.essAfterDb};
        }
        return;
    }
    for (int l = 0; l < count; l += kSweepLanes) {
        const int m = std::min(count - l, kSweepLanes);
        s.calls += m;
        if (s.trace) {
            switch (m) {
                case 1: sweepTraced<1>(s, thresholdsDb + l, probes + l); break;
                case 2: sweepTraced<2>(s, thresholdsDb + l, probes + l); break;
                case 3: sweepTraced<3>(s, thresholdsDb + l, probes + l); break;
                default: sweepTraced<4>(s, thresholdsDb + l, probes + l); break;
            }
            continue;
        }
        switch (m) {
            case 1: sweepHalfHops<1>(s, thresholdsDb + l, probes + l); break;
            case 2: sweepHalfHops<2>(s, thresholdsDb + l, probes + l); break;
            case 3: sweepHalfHops<3>(s, thresholdsDb + l, probes + l); break;
            default: sweepHalfHops<4>(s, thresholdsDb + l, probes + l); break;
        }
    }
}

namespace {

// `levels` steps of bisection on lo..hi: each step's midpoint 0.5 (lo + hi) is tried and becomes lo when
// up(its probe) holds, else hi. Two steps per sweep: the midpoint and the midpoints of both its halves
// are tried at once, and the step after reads the half chosen. `known`, when given, holds the first
// two steps' three probes in that order (a sweep that tried them already). No threshold repeats: each is
// a finer step of the grid on lo..hi than every one before it. atLo, when given, holds the probe of lo
// on entry and is kept the probe of lo.
template <class Up>
void bisectThreshold(DeEsserSearch& search, float& lo, float& hi, int levels, Up&& up,
                     const DeEsserProbe* known = nullptr, DeEsserProbe* atLo = nullptr) {
    const auto settle = [&](const DeEsserProbe& p, float at) {
        if (!up(p)) {
            hi = at;
            return;
        }
        lo = at;
        if (atLo) *atLo = p;
    };
    for (int level = 0; level < levels;) {
        const float mid = 0.5f * (lo + hi);
        if (level + 1 == levels) {
            settle(sweepDeEsser(search, mid), mid);
            ++level;
            continue;
        }
        DeEsserProbe tried[3];
        if (known && level == 0) {
            std::copy(known, known + 3, tried);
        } else {
            const float thresholds[3] = {mid, 0.5f * (lo + mid), 0.5f * (mid + hi)};
            sweepDeEsserTogether(search, thresholds, 3, tried);
        }
        const bool upper = up(tried[0]);
        settle(tried[0], mid);
        const float next = 0.5f * (lo + hi);
        settle(upper ? tried[2] : tried[1], next);
        level += 2;
    }
}

// The bisection's grid: kGridCells cells of kGridStepDb from -30 dB, every point exact in a float, so
// gridDb(j) is the very float the halvings reach.
constexpr int kGridCells = 1024;
constexpr float kGridStepDb = 40.0f / kGridCells;
// The hinted sweep tries the hint's cell and the points this many cells either side: a tone pass moves
// the answer by 5-20 cells, so the bracket they find is mostly 16 cells, two sweeps of halving.
constexpr int kHintReach = 16;
float gridDb(int j) noexcept { return -30.0f + static_cast<float>(j) * kGridStepDb; }

// The cell c (0..kGridCells - 1) where up turns from holding to failing on the grid: up holds at c (or
// c is 0) and fails at c + 1 (or c + 1 is the top), as bisectThreshold ends for an up that holds below
// one point and fails above it. near holds three grid points in rising order whose probes are known.
// They bracket the search; outside them it reaches out 16, 64 and 256 cells in one sweep, then halves the
// bracket two levels a sweep. An up that holds above a point where it failed is bisected over the whole
// grid instead. atLo holds the probe of cell 0 on entry and comes back with the probe of the cell returned.
template <class Up>
int bisectCells(DeEsserSearch& search, const int* near, const DeEsserProbe* known, Up&& up, DeEsserProbe& atLo) {
    int lo = 0, hi = kGridCells;  // up holds at lo (or lo is 0) and fails at hi (or hi is the top)
    const DeEsserProbe floorProbe = atLo;
    auto bracket = [&](const int* points, const DeEsserProbe* probes, int count) {
        bool failed = false;
        for (int i = 0; i < count; ++i) {
            if (up(probes[i])) {
                if (failed) return false;
                if (points[i] > lo) {
                    lo = points[i];
                    atLo = probes[i];
                }
            } else {
                failed = true;
                hi = std::min(hi, points[i]);
            }
        }
        return true;
    };
    bool monotone = bracket(near, known, 3);
    if (monotone && (lo == near[2] || hi == near[0])) {
        const bool upward = lo == near[2];
        int points[3];
        int count = 0;
        for (int reach : {16, 64, 256}) {
            const int p = upward ? lo + reach : hi - reach;
            if (p >= 1 && p < kGridCells) points[count++] = p;
        }
        if (!upward) std::reverse(points, points + count);
        if (count > 0) {
            float thresholds[3];
            DeEsserProbe probes[3];
            for (int i = 0; i < count; ++i) thresholds[i] = gridDb(points[i]);
            sweepDeEsserTogether(search, thresholds, count, probes);
            monotone = bracket(points, probes, count) && lo < hi;
        }
    }
    if (!monotone) {
        // Afresh from cell 0, whose probe the caller gave; the first bracket may have moved it on.
        float l = -30.0f, h = 10.0f;
        atLo = floorProbe;
        bisectThreshold(search, l, h, 10, up, nullptr, &atLo);
        return static_cast<int>((l + 30.0f) / kGridStepDb);
    }
    const auto settle = [&](const DeEsserProbe& p, int at) {
        if (!up(p)) {
            hi = at;
            return;
        }
        lo = at;
        atLo = p;
    };
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (hi - lo < 4) {
            settle(sweepDeEsser(search, gridDb(mid)), mid);
            continue;
        }
        const int lower = lo + (mid - lo) / 2, upper = mid + (hi - mid) / 2;
        const float thresholds[3] = {gridDb(mid), gridDb(lower), gridDb(upper)};
        DeEsserProbe tried[3];
        sweepDeEsserTogether(search, thresholds, 3, tried);
        if (up(tried[0])) {
            settle(tried[0], mid);
            settle(tried[2], upper);
        } else {
            settle(tried[0], mid);
            settle(tried[1], lower);
        }
    }
    return lo;
}

}  // namespace

void calibrateDeEsser(const TakeAnalysis& analysis, std::vector<float>& take, std::int64_t blockSize,
                      ChainSettings& settings, double rateHz, float essTarget, float rangeDb, const TakeCheck& check,
                      int* searchCalls, std::vector<float>* metTake, DeEsserHint* hint) {
    using namespace cs;
    ChainSettings& out = settings;
    const auto n = static_cast<std::int64_t>(take.size());
    const int style = styleIndex(settings);
    const GenreTreble& row = trebleRow(style);
    const float limitDb = row.t[GenreTreble::kEssVsVoiceDb];  // esses against the voice band

    out[kDeEsser + 4] = rangeDb;
    out[kSibilanceTargetDb] = essTarget;
    out[kDeEsser + 3] = kRatio;

    const float detectorHz = std::max(analysis.sibilanceFrequency, row.t[GenreTreble::kDetectorFloorHz]);
    out[kDeEsser] = detectorHz;
    const float splitFloorHz = style < 1 ? row.t[GenreTreble::kSplitFloorHz] : kSplitFloorHz;
    float splitHz = detectorHz / kSplitPerDetector;
    splitHz = splitHz < splitFloorHz ? splitFloorHz : std::min(splitHz, kSplitCeilingHz);
    out[kDeEsser + 1] = splitHz;

    // How the esses stand before: the ess gap against the style's target, and the esses' 95th
    // percentile against the voice band against the style's limit.
    const VoiceAndEss before = voiceAndEssLanes(analysis, take.data(), n, rateHz, detectorHz);
    out[kEssBeforeDb] = essVoiceGap(analysis.frameClasses, before.essEnergies);
    const float voiceDb = before.voiceDb;
    const float essesDb = voiceDb == 0.0f ? -99.0f : percentileLevel(analysis, voiceDb, before.essEnergies);
    out[kDeEsserReferenceDb] = essesDb;
    const bool loud = essesDb > limitDb + 0.5f;

    // A take whose esses already sound tame keeps more of its own gap.
    float targetDb = essTarget;
    if (check.tame > 0.0f && !loud) {
        targetDb = essTarget + check.tame * std::max(out[kEssBeforeDb] - essTarget, 0.0f);
        out[kSibilanceTargetDb] = targetDb;
    }
    if (loud) {
        const float v = essesDb - limitDb + 5.0f;
        out[kDeEsser + 4] = v < rangeDb ? rangeDb : std::min(v, kMaxRangeDb);
    }

    // One detector pass over the take. Fresh buffers grow a piece at a time: no pass of zeros over their
    // fresh pages first.
    std::vector<float> ownLevels, weight;
    std::vector<float>& levelDb = metTake ? *metTake : ownLevels;
    {
        SplitBandDynamics detector;
        detector.prepare(1, rateHz, kLookAheadMs);
        detector.configure(detectorHz, splitHz, 0.0f, kRatio, out[kDeEsser + 4], false);
        if (levelDb.size() != take.size()) {
            levelDb.clear();
            oxl::reserveToFill(levelDb, take.size());
        }
        oxl::reserveToFill(weight, take.size());
        constexpr std::int64_t kPiece = 256;
        for (std::int64_t i = 0; i < n; i += kPiece) {
            oxl::cancelPoint();
            const auto k = static_cast<std::size_t>(i);
            const std::int64_t m = std::min(kPiece, n - i);
            if (levelDb.size() < k + static_cast<std::size_t>(m)) levelDb.resize(k + static_cast<std::size_t>(m));
            weight.resize(k + static_cast<std::size_t>(m));
            detector.detect(take.data() + k, levelDb.data() + k, weight.data() + k, static_cast<int>(m));
        }
    }
    const std::int64_t lookAhead = std::lround(rateHz * 0.001 * kLookAheadMs);

    int calls = 0;
    if (analysis.sibilantFrames > 2 && (out[kEssBeforeDb] > targetDb + 0.5f || loud)) {
        // The sweeps weigh the split parts' trace; the plain search (an analysis without half hops)
        // reads them whole.
        std::vector<float> below, above, gain;  // gain: only for searches the sweeps pass on
        EssBandTrace trace;
        const bool traced = halfHops(analysis);
        const auto split = [&] {
            if (traced) traceEssBand(take, analysis, rateHz, detectorHz, splitHz, trace);
            else splitEssBand(take, rateHz, detectorHz, splitHz, below, above);
        };
        split();
        DeEsserSearch search{rateHz,   out,   take,  levelDb, weight, lookAhead, gain,
                             analysis, below, above, voiceDb, loud};
        std::vector<float> loudest;
        if (traced) {
            loudest = loudestLevels(levelDb, weight);
            search.trace = &trace;
            search.loudestDb = &loudest;
        }
        // Excess goal; a loud take first moves the split down while the esses stay above the limit.
        // The floor's sweep also tries the bisection's first two levels (fixed thresholds), used when
        // the split stays.
        constexpr float kFloorDb = -30.0f, kTopDb = 10.0f;
        constexpr int kLevels = 11;  // -10 dB, the nine steps and the chosen midpoint
        float lo = kFloorDb, hi = kTopDb;
        // A hint from the loop's pass before: the floor's sweep tries the grid points around its cell
        // instead of the bisection's first two levels.
        const bool warm = hint && hint->held && hint->splitHz == splitHz && hint->cell >= kHintReach &&
                          hint->cell + kHintReach < kGridCells;
        const int near[3] = {hint ? hint->cell - kHintReach : 0, hint ? hint->cell : 0,
                             hint ? hint->cell + kHintReach : 0};
        const float firstMid = 0.5f * (lo + hi);
        const float firstTried[4] = {kFloorDb, warm ? gridDb(near[0]) : firstMid,
                                     warm ? gridDb(near[1]) : 0.5f * (lo + firstMid),
                                     warm ? gridDb(near[2]) : 0.5f * (firstMid + hi)};
        DeEsserProbe firstProbes[4];
        sweepDeEsserTogether(search, firstTried, 4, firstProbes);
        DeEsserProbe floor = firstProbes[0];
        bool moved = false;
        const float moveAboveDb = limitDb + 1.0f;
        if (loud && floor.essAfterDb > moveAboveDb) {
            for (int move = 0; move < kSplitMoves; ++move) {
                const float lower = std::max(kSplitStep * splitHz, splitFloorHz);
                if (lower >= splitHz - 1.0f) break;
                splitHz = lower;
                out[kDeEsser + 1] = splitHz;
                split();
                moved = true;
                floor = sweepDeEsser(search, kFloorDb);
                if (floor.essAfterDb <= moveAboveDb) break;
            }
        }
        const float floorExcess = floor.excessDb;
        const float excessGoal = floorExcess > targetDb - 0.25f ? floorExcess + 0.5f : targetDb;
        float essGoal = limitDb;
        if (loud && floor.essAfterDb > limitDb - 0.25f) essGoal = floor.essAfterDb + 0.5f;
        auto needsMore = [&](const DeEsserProbe& p) {
            return p.excessDb > excessGoal || (loud && p.essAfterDb > essGoal);
        };

        // Bisection on the threshold: above the goal needs more reduction (a lower threshold). Its
        // first step, at -10 dB, halves -30..10.
        const auto fewer = [&](const DeEsserProbe& p) { return !needsMore(p); };
        static_assert(1 << (kLevels - 1) == kGridCells);
        // The threshold is the bracket's lower end, a grid point 0.02 dB under its middle whose probe
        // the search already made: the vowel guard reads it instead of sweeping the take once more.
        DeEsserProbe atLo = floor;
        if (warm && !moved) {
            const int cell = bisectCells(search, near, firstProbes + 1, fewer, atLo);
            lo = gridDb(cell);
            hi = gridDb(cell + 1);
        } else if (warm) {
            bisectThreshold(search, lo, hi, kLevels - 1, fewer, nullptr, &atLo);
        } else {
            bisectThreshold(search, lo, hi, kLevels - 1, fewer, moved ? nullptr : firstProbes + 1, &atLo);
        }
        out[kDeEsser + 2] = lo;
        if (hint) {
            // The cell lo starts: lo is a grid point, so the quotient is a whole number.
            hint->held = true;
            hint->cell = static_cast<int>((lo - kFloorDb) / kGridStepDb);
            hint->splitHz = splitHz;
        }

        // Vowel guard: raise the threshold until the vowels lose no more than 2 dB.
        if (atLo.vowelP90Db > kVowelLossDb) {
            lo = out[kDeEsser + 2];
            hi = kTopDb;
            bisectThreshold(search, lo, hi, kVowelGuardSteps,
                            [](const DeEsserProbe& p) { return p.vowelP90Db > kVowelLossDb; });
            out[kDeEsser + 2] = hi;
        }
        calls = search.calls;
    } else {
        // Direct threshold: just above nearly every bright ess moment, so the de-esser barely acts.
        std::vector<float> essLevels;
        for (std::int64_t i = 0; i < n; i += kDirectStride) {
            const auto k = static_cast<std::size_t>(i);
            if (weight[k] > 0.5f && classAt(analysis, i) == FrameClass::Sibilant)
                essLevels.push_back(levelDb[k]);
        }
        out[kDeEsser + 2] = essLevels.size() < kMinDirectValues ? 0.0f : pct::quantile(essLevels, 0.97) + 1.0f;
    }
    if (searchCalls) *searchCalls = calls;

    // Render, delayed by the look-ahead as the engine's de-esser is.
    SplitBandDynamics deEsser;
    deEsser.prepare(1, rateHz, kLookAheadMs);
    deEsser.configure(out[kDeEsser], out[kDeEsser + 1], out[kDeEsser + 2], out[kDeEsser + 3], out[kDeEsser + 4], true);
    std::vector<float> reductions;
    reductions.reserve(static_cast<std::size_t>(blockSize > 0 ? n / blockSize + 1 : 0));
    // The detector pass above saw the same input: its levels and weights drive the render. A block's
    // levels are read for the last time there, so the block as met takes their place.
    std::size_t rendered = 0;
    std::vector<float> met(metTake ? static_cast<std::size_t>(std::max<std::int64_t>(blockSize, 1)) : 0);
    forBlocks(take, blockSize, [&](StereoBlock block, int frames) {
        if (metTake) std::copy(block.left, block.left + frames, met.begin());
        deEsser.processDetected(block, frames, levelDb.data() + rendered, weight.data() + rendered);
        if (metTake) std::copy(met.begin(), met.begin() + frames, levelDb.data() + rendered);
        rendered += static_cast<std::size_t>(frames);
        reductions.push_back(deEsser.meanReductionDb());
    });
    // What the render left alone (all of it at a block size below 1) is as met too.
    if (metTake)
        std::copy(take.begin() + static_cast<std::ptrdiff_t>(rendered), take.end(),
                  levelDb.begin() + static_cast<std::ptrdiff_t>(rendered));
    std::vector<float>().swap(weight);

    // One pass over the rendered take serves both figures.
    const VoiceAndEss after = voiceAndEssLanes(analysis, take.data(), n, rateHz, out[kDeEsser]);
    out[kEssAfterDb] = essVoiceGap(analysis.frameClasses, after.essEnergies);
    out[kEssAfterMeasureDb] = essVsVoice(analysis, after.voiceDb, after.essEnergies);
    const float medianReductionDb = classBlockMedian(analysis, reductions, blockSize, FrameClass::Sibilant);
    out[kDeEsserMedianGrDb] = medianReductionDb;
    out[kDeEsser + 5] = medianReductionDb;
}

}  // namespace qm
