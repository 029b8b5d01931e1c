#include "design/CompDesign.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "design/StaticStages.h"
#include "design/StyleDesign.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/StereoBlock.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr float kMinSlope = 0.1f;
constexpr double kMaxTrialDropDb = 30.0;

bool maskedIn(const std::vector<std::uint8_t>& mask, std::int64_t block) noexcept {
    return block >= 0 && static_cast<std::size_t>(block) < mask.size() && mask[static_cast<std::size_t>(block)] != 0;
}

void finishReductions(std::vector<float>& kept, double sum, float& p95, float& mean) {
    if (kept.empty()) {
        p95 = mean = 0.0f;
        return;
    }
    mean = static_cast<float>(sum / static_cast<double>(kept.size()));
    p95 = pct::selectInPlace(kept, pct::quantileIndex(kept.size(), 0.95));
}

// Values per computeGains call in the walks below: stack buffers, and a cancel-poll gap that does not grow.
constexpr std::int64_t kGainPiece = 256;

// sum plus the compressor's reductions fed peak[k] and power[k] for k < count, added in order.
double reductionSum(ChainCompressor& compressor, const float* peak, const float* power, std::int64_t count,
                    double sum = 0.0) noexcept {
    float reduction[kGainPiece];
    for (std::int64_t start = 0; start < count; start += kGainPiece) {
        const int n = static_cast<int>(std::min(kGainPiece, count - start));
        sum = compressor.computeGains(peak + start, power + start, reduction, n, sum);
    }
    return sum;
}

// reductionSum from the detector's levels (ChainCompressor::computeGainsFromLevels).
double reductionSumFromLevels(ChainCompressor& compressor, const float* levelDb, std::int64_t count) noexcept {
    float reduction[kGainPiece];
    double sum = 0.0;
    for (std::int64_t start = 0; start < count; start += kGainPiece) {
        const int n = static_cast<int>(std::min(kGainPiece, count - start));
        sum = compressor.computeGainsFromLevels(levelDb + start, reduction, n, sum);
    }
    return sum;
}

bool isVoice(FrameClass c) noexcept {
    return c == FrameClass::Voiced || c == FrameClass::Sibilant || c == FrameClass::Other;
}

}  // namespace

// ---- dynamic banks ----

void ChainSettings::resetBanks(ChainSettings& settings, double rateHz) noexcept {
    constexpr float kHighHz[cs::kHighBankBands] = {180, 250, 355, 500, 710, 1000};
    constexpr float kSibilanceHz[cs::kSibilanceBankBands] = {2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};
    BankBandSpec band;  // thresholds 40, depths 0, slopes 0.6 and 0.8
    band.q = 1.5f;
    for (int i = 0; i < cs::kHighBankBands; ++i) {
        band.frequencyHz = kHighHz[i];
        settings.setBankBand(cs::kHighBank + cs::kBankBandStride * i, band);
    }
    const float ceiling = static_cast<float>(0.42 * rateHz);
    for (int i = 0; i < cs::kSibilanceBankBands; ++i) {
        band.frequencyHz = std::min(ceiling, kSibilanceHz[i]);
        band.q = i + 1 < cs::kSibilanceBankBands ? 3.0f : 1.4f;
        settings.setBankBand(cs::kSibilanceBank + cs::kBankBandStride * i, band);
    }
}

// ---- band detector ----

int detectorBin(float value, float level) noexcept {
    const double d = std::floor(static_cast<double>(value) - static_cast<double>(level) + 12.0);
    if (!(d >= 0.0)) return 0;  // NaN too
    if (d >= static_cast<double>(kDetectorBins - 1)) return kDetectorBins - 1;
    return static_cast<int>(d);
}

float bandDetectorLevel(const TakeAnalysis& analysis, const float* signal, std::int64_t count,
                        std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, float* histogram,
                        double rateHz, double hz, double q, float percentile, float fallback) {
    DynamicDetector detector;
    setupDetector(detector, 0, rateHz, hz, q);
    std::vector<float> levels = detectorLevels(analysis, signal, count, blockLength, blockMask, detector);
    return bandDetectorLevel(levels, histogram, percentile, fallback);
}

float bandDetectorLevel(std::vector<float>& levels, float* histogram, float percentile, float fallback) {
    const std::size_t n = levels.size();
    if (n < 100) {
        // Too little voice to measure: the bell a typical take gives, centred under the level.
        const float centre = percentile >= 70.0f ? -2.9f : -0.9f;
        bellWeighting(histogram, -centre, 1.0f / 3.5f);
        return fallback;
    }
    const float level = pct::selectInPlace(levels, pct::percentIndex(n, percentile));
    for (int i = 0; i < kDetectorBins; ++i) histogram[i] = 0.0f;
    for (const float v : levels) histogram[detectorBin(v, level)] += 1.0f;
    for (int i = 0; i < kDetectorBins; ++i) histogram[i] /= static_cast<float>(n);
    return level;
}

// ---- decimated envelopes ----

std::int32_t envelopeFactor(double rateHz) noexcept { return rateHz >= 32000.0 ? 4 : 2; }

namespace {

// Each whole group of out.factor samples in order (a trailing partial group dropped), after out's factor,
// rate and group count are set: add(peak, meanSquare, keyEnergy) with the group's largest |x|, its
// sum of x^2 over the factor and the key's sum of k^2 (0 past the key's end; 0 without one). A cancel
// poll every 256 groups.
template <class Add>
void forEachGroup(CompEnvelopes& out, const std::vector<float>& signal, const std::vector<float>* key,
                  double rateHz, Add&& add) {
    out.factor = envelopeFactor(rateHz);
    out.rate = rateHz / out.factor;
    out.groups = signal.size() / static_cast<std::size_t>(out.factor);
    const std::size_t keyed = key ? key->size() : 0;
    for (std::size_t g = 0; g < out.groups; ++g) {
        if ((g & 255) == 0) oxl::cancelPoint();
        float peak = 0.0f;
        double squares = 0.0, keySquares = 0.0;
        for (std::size_t i = g * out.factor; i < (g + 1) * out.factor; ++i) {
            const float x = signal[i];
            peak = std::max(peak, std::fabs(x));
            squares += static_cast<double>(x) * x;
            if (i < keyed) keySquares += static_cast<double>((*key)[i]) * (*key)[i];
        }
        add(peak, static_cast<float>(squares / out.factor), static_cast<float>(keySquares));
    }
}

void clearEnvelopes(CompEnvelopes& out) noexcept {
    for (std::vector<float>* v : {&out.peak, &out.meanSquare, &out.keyEnergy, &out.peakLevelDb, &out.powerLevelDb})
        v->clear();
}

}  // namespace

void decimateEnvelopes(CompEnvelopes& out, const std::vector<float>& signal, const std::vector<float>* key,
                       double rateHz) {
    clearEnvelopes(out);
    // Filled as the groups are made: no pass of zeros over fresh pages first, and no key buffer at all
    // without a key.
    const std::size_t groups = signal.size() / static_cast<std::size_t>(envelopeFactor(rateHz));
    out.peak.reserve(groups);
    out.meanSquare.reserve(groups);
    if (key) out.keyEnergy.reserve(groups);
    forEachGroup(out, signal, key, rateHz, [&](float peak, float meanSquare, float keyEnergy) {
        out.peak.push_back(peak);
        out.meanSquare.push_back(meanSquare);
        if (key) out.keyEnergy.push_back(keyEnergy);
    });
}

namespace {
constexpr int kLevelRun = 1024;  // values per detector call in the level passes
}  // namespace

void addDetectorLevels(CompEnvelopes& envelopes, int mode) {
    const bool peak = mode == 0;
    const std::vector<float>& from = peak ? envelopes.peak : envelopes.meanSquare;
    std::vector<float>& levels = peak ? envelopes.peakLevelDb : envelopes.powerLevelDb;
    ChainCompressor detector;
    detector.prepare(1, envelopes.rate, peak ? 0 : 1);
    const auto n = static_cast<std::int64_t>(from.size());
    levels.clear();
    oxl::reserveToFill(levels, from.size());
    for (std::int64_t start = 0; start < n; start += kLevelRun) {
        oxl::cancelPoint();
        const int length = static_cast<int>(std::min<std::int64_t>(kLevelRun, n - start));
        levels.resize(static_cast<std::size_t>(start + length));
        detector.detectLevels(from.data() + start, from.data() + start, levels.data() + start, length);
    }
}

void decimateDetectorLevels(CompEnvelopes& out, const std::vector<float>& signal, const std::vector<float>* key,
                            double rateHz, int mode) {
    clearEnvelopes(out);
    const bool peak = mode == 0;
    std::vector<float>& levels = peak ? out.peakLevelDb : out.powerLevelDb;
    const std::size_t groups = signal.size() / static_cast<std::size_t>(envelopeFactor(rateHz));
    oxl::reserveToFill(levels, groups);
    if (key) oxl::reserveToFill(out.keyEnergy, groups);
    // The detector steps value by value whatever the run, so runs of the groups just made give what
    // addDetectorLevels gives from the stored envelope.
    ChainCompressor detector;
    detector.prepare(1, rateHz / envelopeFactor(rateHz), peak ? 0 : 1);
    float run[kLevelRun];
    std::size_t held = 0;
    const auto flush = [&] {
        const std::size_t start = levels.size();
        levels.resize(start + held);
        detector.detectLevels(run, run, levels.data() + start, static_cast<int>(held));
        held = 0;
    };
    forEachGroup(out, signal, key, rateHz, [&](float groupPeak, float meanSquare, float keyEnergy) {
        run[held++] = peak ? groupPeak : meanSquare;
        if (key) out.keyEnergy.push_back(keyEnergy);
        if (held == kLevelRun) flush();
    });
    if (held > 0) flush();
}

// ---- gain reduction ----

namespace {

// What blockGainReduction walks: `values` envelope values in blocks of `per`, from the detector levels
// made beforehand when `given`.
struct BlockWalk {
    std::int64_t per = 1, values = 0;
    bool given = false;
};

BlockWalk blockWalk(const CompEnvelopes& envelopes, std::int64_t blockLength, const ChainCompressor& compressor) {
    BlockWalk w;
    w.per = std::max<std::int64_t>(1, blockLength / std::max(envelopes.factor, 1));
    // The peak detector holds no state: levels made once serve any peak compressor.
    w.given = compressor.mode() == 0 && envelopes.peakLevelDb.size() >= envelopes.groups;
    w.values = static_cast<std::int64_t>(
        w.given ? envelopes.groups : std::min(envelopes.peak.size(), envelopes.meanSquare.size()));
    return w;
}

// blockGainReduction's walk: onBlock(average) with each masked-in block's mean reduction, in order, until
// it returns false.
template <class OnBlock>
void walkBlockReductions(const CompEnvelopes& envelopes, std::int64_t blockLength,
                         const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor, OnBlock&& onBlock) {
    const BlockWalk w = blockWalk(envelopes, blockLength, compressor);
    const std::int64_t c = w.per, n = w.values;
    const bool given = w.given;
    for (std::int64_t start = 0, block = 0; start < n; start += c, ++block) {
        oxl::cancelPoint();
        const std::int64_t end = std::min(start + c, n);
        const double reduction =
            given ? reductionSumFromLevels(compressor, envelopes.peakLevelDb.data() + start, end - start)
                  : reductionSum(compressor, envelopes.peak.data() + start, envelopes.meanSquare.data() + start,
                                 end - start);
        if (!maskedIn(blockMask, block)) continue;
        if (!onBlock(static_cast<float>(reduction / static_cast<double>(end - start)))) return;
    }
}

}  // namespace

void blockGainReduction(const CompEnvelopes& envelopes, std::int64_t blockLength,
                        const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor, float& p95,
                        float& mean) {
    std::vector<float> kept;
    double sum = 0.0;
    walkBlockReductions(envelopes, blockLength, blockMask, compressor, [&](float average) {
        kept.push_back(average);
        sum += average;
        return true;
    });
    finishReductions(kept, sum, p95, mean);
}

bool blockP95Above(const CompEnvelopes& envelopes, std::int64_t blockLength,
                   const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor, float target) {
    const BlockWalk w = blockWalk(envelopes, blockLength, compressor);
    std::size_t kept = 0;
    for (std::int64_t block = 0; block * w.per < w.values; ++block) kept += maskedIn(blockMask, block);
    if (kept == 0) return 0.0f > target;
    // The p95 is the kept value at `at` in ascending order (NaN last): above the target once kept - at
    // values are, not once at + 1 are not. A stop on "above" stands on every block's mean reduction being
    // finite (bounded levels through a finite curve): a later NaN would sort last and could move the p95.
    // Should a NaN ever appear, the stop is off from there on.
    const std::size_t at = pct::quantileIndex(kept, 0.95);
    std::size_t above = 0, notAbove = 0;
    bool settled = false, result = false, early = true;
    std::vector<float> values;
    values.reserve(kept);
    walkBlockReductions(envelopes, blockLength, blockMask, compressor, [&](float average) {
        values.push_back(average);
        if (std::isnan(average)) early = false;
        (average > target ? above : notAbove) += 1;
        if (early && above >= kept - at) settled = result = true;
        if (early && notAbove > at) settled = true;
        return !settled;
    });
    if (settled) return result;
    return pct::selectInPlace(values, at) > target;
}

void blockGainReductionFullRate(const float* signal, std::int64_t count, std::int64_t blockLength,
                                const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor,
                                float& p95, float& mean) {
    std::vector<float> averages;
    if (signal && blockLength >= 1) {
        for (std::int64_t start = 0; start < count; start += blockLength) {
            oxl::cancelPoint();
            const std::int64_t end = std::min(start + blockLength, count);
            double reduction = 0.0;
            for (std::int64_t piece = start; piece < end; piece += kGainPiece) {
                const std::int64_t n = std::min(kGainPiece, end - piece);
                float peak[kGainPiece], power[kGainPiece];
                for (std::int64_t i = 0; i < n; ++i) {
                    peak[i] = std::fabs(signal[piece + i]);
                    power[i] = signal[piece + i] * signal[piece + i];
                }
                reduction = reductionSum(compressor, peak, power, n, reduction);
            }
            averages.push_back(static_cast<float>(reduction / static_cast<double>(end - start)));
        }
    }
    maskedBlockStats(averages, blockMask, p95, mean);
}

void maskedBlockStats(const std::vector<float>& blockValues, const std::vector<std::uint8_t>& blockMask, float& p95,
                      float& mean) {
    std::vector<float> kept;
    double sum = 0.0;
    for (std::size_t block = 0; block < blockValues.size(); ++block) {
        if (!maskedIn(blockMask, static_cast<std::int64_t>(block))) continue;
        kept.push_back(blockValues[block]);
        sum += blockValues[block];
    }
    finishReductions(kept, sum, p95, mean);
}

// ---- rendering and its loudness ----

namespace {

// Renders source block by block through each of the compressors (at most four; a null one leaves the
// source as it is), each through its own copy of the block except the last, which renders in place when
// inPlace is source; K-weighs each rendered block while it is in cache, measuring its windows in the
// same loop, the renders' weightings side by side. blockMeans, when given, receives the last
// compressor's mean reduction of each block. With no blocks to render, every take is measured as it is.
// shared: one detector pass per block feeds them all, which gives each the levels its own detector would
// where they all start at rest, of one mode at one rate (they differ past the detector); checked here,
// and where it does not hold each runs its own.
// Sums a stream's K-weighted samples into groups of `factor`, each in sample order as
// activeLoudnessAndKeyEnergy sums them; a trailing partial group is dropped.
class GroupEnergies {
public:
    GroupEnergies(std::vector<float>& out, std::int64_t count, std::int64_t factor)
        : out_(out), factor_(factor), groups_(static_cast<std::size_t>(count / factor)) {
        out_.clear();
        oxl::reserveToFill(out_, groups_);
    }
    void add(const float* weighted, std::int64_t n) {
        // A run up to the group's end at a time: no count check per sample.
        for (std::int64_t i = 0; i < n && out_.size() < groups_;) {
            const std::int64_t run = std::min(factor_ - filled_, n - i);
            for (const float* w = weighted + i; w < weighted + i + run; ++w) squares_ += static_cast<double>(*w) * *w;
            i += run;
            filled_ += run;
            if (filled_ < factor_) continue;
            out_.push_back(static_cast<float>(squares_));
            squares_ = 0.0;
            filled_ = 0;
        }
    }

private:
    std::vector<float>& out_;
    std::int64_t factor_;
    std::size_t groups_;
    double squares_ = 0.0;
    std::int64_t filled_ = 0;
};

// A trial judged at the envelope groups' rate: its compressor steps once per group on the detector
// levels the search made, and the group's K-weighted energy, scaled by the square of the trial's gain,
// goes to the 100 ms step its first sample lies in; a momentary window (400 ms every 100 ms) sums its
// steps, the windows are kept as the loudness measure keeps them (70 % of their frames voice) and their
// power mean is the trial's loudness. It differs from a full-rate trial render's by how far the gain moves within a group and by
// the weighting hearing the gain after its filter: a few hundredths of a dB on the trials' drops, which
// are make-up estimates.
float groupTrialLoudness(const TakeAnalysis& analysis, std::int64_t count, double rateHz, std::int64_t factor,
                         const std::vector<float>& levelDb, const std::vector<float>& energy,
                         ChainCompressor& trial) {
    const std::int64_t window = static_cast<std::int64_t>(0.4 * rateHz);
    const std::int64_t step = static_cast<std::int64_t>(0.1 * rateHz);
    if (analysis.frameClasses.empty() || analysis.hopSize <= 0 || rateHz < 10.0 || count < window || step < 1)
        return -30.0f;
    const std::int64_t groups = static_cast<std::int64_t>(std::min(levelDb.size(), energy.size()));
    std::vector<double> steps(static_cast<std::size_t>(count / step + 1), 0.0);
    float gains[kGainPiece];
    for (std::int64_t start = 0; start < groups; start += kGainPiece) {
        if ((start & 1023) == 0) oxl::cancelPoint();
        const int length = static_cast<int>(std::min(kGainPiece, groups - start));
        trial.computeGainsFromLevels(levelDb.data() + start, gains, length);
        for (int i = 0; i < length; ++i) gains[i] *= -0.33219281f;  // the power kept, 10^(-r / 10)
        fastExp2InPlace(gains, static_cast<std::size_t>(length));
        for (int i = 0; i < length; ++i) {
            const std::int64_t g = start + i;
            steps[static_cast<std::size_t>(g * factor / step)] +=
                static_cast<double>(energy[static_cast<std::size_t>(g)]) * gains[i];
        }
    }
    const std::int64_t per = std::max<std::int64_t>(1, window / step);
    double powers = 0.0;
    std::int64_t kept = 0;
    for (std::int64_t m = 0; m + window <= count; m += step) {
        const std::int64_t first = frameOf(analysis, m), last = frameOf(analysis, m + window);
        std::int64_t voice = 0;
        for (std::int64_t f = first; f <= last; ++f) voice += isVoice(analysis.frameClasses[static_cast<std::size_t>(f)]);
        if (10 * voice < 7 * (last - first + 1)) continue;
        double sum = 0.0;
        for (std::int64_t k = m / step; k < m / step + per; ++k) sum += steps[static_cast<std::size_t>(k)];
        powers += std::max(sum, 0.0) / static_cast<double>(window);
        ++kept;
    }
    if (kept == 0) return -30.0f;
    return static_cast<float>(10.0 * std::log10(std::max(powers / static_cast<double>(kept), 1e-30)) +
                              constants::kLufsOffset);
}

// lastKey, when given, receives the K-weighted energies of the last render (blockLength at least 1 and
// at most what a measure's ring keeps); firstKey, likewise, those of the first.
void renderAndMeasure(const float* source, float* inPlace, std::int64_t count, std::int64_t blockLength,
                      ChainCompressor* const* compressors, ActiveWindows* const* windows, int renders,
                      std::vector<float>* blockMeans, bool shared, GroupEnergies* lastKey = nullptr,
                      GroupEnergies* firstKey = nullptr) {
    const float* rendered[4] = {source, source, source, source};
    std::vector<float> weighted(lastKey || firstKey ? static_cast<std::size_t>(blockLength) : 0);
    const auto measure = [&](std::int64_t start, std::int64_t n) {
        ActiveWindows::addSideBySide(windows, rendered, renders, n);
        if (firstKey) {
            windows[0]->copyWeighted(start, n, weighted.data());
            firstKey->add(weighted.data(), n);
        }
        if (!lastKey) return;
        windows[renders - 1]->copyWeighted(start, n, weighted.data());
        lastKey->add(weighted.data(), n);
    };
    if (blockLength < 1) {
        measure(0, count);
        return;
    }
    std::vector<float> copies(static_cast<std::size_t>(renders * blockLength));
    ChainCompressor detector;
    std::vector<float> levels;
    const ChainCompressor* last = compressors[renders - 1];
    for (int r = 0; shared && r < renders; ++r) {
        const ChainCompressor* c = compressors[r];
        shared = last && (!c || (c->mode() == last->mode() && c->rateHz() == last->rateHz() && c->detectorAtRest()));
    }
    if (shared) {
        detector.prepare(1, last->rateHz(), last->mode());
        levels.resize(static_cast<std::size_t>(blockLength));
    }
    for (std::int64_t start = 0; start < count; start += blockLength) {
        oxl::cancelPoint();
        const std::int64_t n = std::min(blockLength, count - start);
        const float* level = nullptr;
        if (shared) {
            detector.detectBlockLevels(source + start, source + start, static_cast<int>(n), levels.data());
            level = levels.data();
        }
        // The block's renders; with the levels shared, their compressors process side by side.
        ChainCompressor* together[4];
        float* targets[4];
        int sideBySide = 0;
        for (int r = 0; r < renders; ++r) {
            const bool here = inPlace && r == renders - 1;
            float* target = here ? inPlace + start : copies.data() + r * blockLength;
            if (!here) std::copy(source + start, source + start + n, target);
            rendered[r] = target;
            if (!compressors[r]) continue;
            if (shared && sideBySide < 3) {
                together[sideBySide] = compressors[r];
                targets[sideBySide++] = target;
                continue;
            }
            const StereoBlock block{target, target};
            if (r == renders - 1 && blockMeans)
                blockMeans->push_back(compressors[r]->processWithMean(block, static_cast<int>(n), level));
            else
                compressors[r]->process(block, static_cast<int>(n), level);
        }
        if (sideBySide > 0) {
            float means[3];
            const bool lastMeasured = blockMeans && together[sideBySide - 1] == compressors[renders - 1];
            ChainCompressor::processTogether(together, targets, sideBySide, static_cast<int>(n), level,
                                             lastMeasured ? means : nullptr);
            if (lastMeasured) blockMeans->push_back(means[sideBySide - 1]);
        }
        measure(start, n);
    }
}

float trialDrop(float inputLoudness, float after) noexcept {
    const double drop = static_cast<double>(inputLoudness) - after;
    return std::isfinite(drop) ? static_cast<float>(std::clamp(drop, 0.0, kMaxTrialDropDb)) : 0.0f;
}

}  // namespace

float activeLoudnessAndKeyEnergy(const TakeAnalysis& analysis, const std::vector<float>& signal,
                                 std::vector<float>& keyEnergy, double rateHz) {
    const auto count = static_cast<std::int64_t>(signal.size());
    const std::int64_t factor = envelopeFactor(rateHz);
    const auto groups = static_cast<std::size_t>(count / factor);
    keyEnergy.clear();
    oxl::reserveToFill(keyEnergy, groups);
    // The weighting is made a piece at a time through the measure's ring: no take-long buffer. A piece
    // holds whole groups, each summed in sample order as decimateEnvelopes sums a key.
    constexpr std::int64_t kPiece = ActiveWindows::kKept;
    static_assert(kPiece % 4 == 0 && kPiece % 2 == 0, "a piece holds whole groups");
    ActiveWindows windows(analysis, count, rateHz);
    std::vector<float> weighted(static_cast<std::size_t>(kPiece));
    for (std::int64_t start = 0; start < count; start += kPiece) {
        oxl::cancelPoint();
        const std::int64_t n = std::min(kPiece, count - start);
        windows.add(signal.data() + start, n);
        windows.copyWeighted(start, n, weighted.data());
        for (std::int64_t g = 0; g + factor <= n && keyEnergy.size() < groups; g += factor) {
            double squares = 0.0;
            for (std::int64_t i = g; i < g + factor; ++i) squares += static_cast<double>(weighted[i]) * weighted[i];
            keyEnergy.push_back(static_cast<float>(squares));
        }
    }
    return windows.loudness();
}

// ---- trial compressors ----

void setupCompTrial(const CompTrial& trial, ChainCompressor& out, double rateHz) noexcept {
    const ChainSettings& s = *trial.settings;
    const float g = trial.reductionDb;
    const float slope = std::max(trial.slope, kMinSlope);
    const bool first = trial.kind == CompTrialKind::Comp1Lighter || trial.kind == CompTrialKind::Comp1Heavier;
    const bool lighter = trial.kind == CompTrialKind::Comp1Lighter || trial.kind == CompTrialKind::Comp2Lighter;
    const float base = first ? s[cs::kComp1] : trial.thresholdDb;
    const float range = first ? s[cs::kComp1HighGrDb] : s[cs::kComp2HighGrDb];
    const float threshold = lighter ? base + 0.5f * g / slope : base - (range - g) / slope;
    out.prepare(1, rateHz, first ? 0 : 1);
    if (first) {
        const float release = s[cs::kComp1 + 4];
        out.configure(threshold, s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3], release, release, 0.0f,
                      1.0f, true);
    } else {
        out.configure(threshold, s[cs::kComp2 + 1], s[cs::kComp2 + 2], s[cs::kComp2 + 3], s[cs::kComp2 + 4],
                      s[cs::kComp2 + 5], 0.0f, 1.0f, true);
    }
}

float compTrialDrop(const TakeAnalysis& analysis, const std::vector<float>& signal, std::int64_t blockLength,
                    const CompTrial& trial, double rateHz, float inputLoudness) {
    ChainCompressor compressor;
    setupCompTrial(trial, compressor, rateHz);
    ChainCompressor* const compressors[1] = {&compressor};
    const auto count = static_cast<std::int64_t>(signal.size());
    ActiveWindows windows(analysis, count, rateHz);
    ActiveWindows* const measures[1] = {&windows};
    renderAndMeasure(signal.data(), nullptr, count, blockLength, compressors, measures, 1, nullptr, false);
    return trialDrop(inputLoudness, windows.loudness());
}

StageTrials renderWithTrials(const TakeAnalysis& analysis, std::vector<float>& signal, std::int64_t blockLength,
                             const CompTrial& trial, ChainCompressor& render, std::vector<float>* blockMeans,
                             double rateHz, const float* inputLoudness, std::vector<float>* renderedKey,
                             const CompEnvelopes* levels) {
    const bool first = trial.kind == CompTrialKind::Comp1Lighter || trial.kind == CompTrialKind::Comp1Heavier;
    // The trials, the take as it is when its loudness is not given, and the render walk the take
    // together.
    ChainCompressor lighter, heavier;
    CompTrial t = trial;
    t.kind = first ? CompTrialKind::Comp1Lighter : CompTrialKind::Comp2Lighter;
    setupCompTrial(t, lighter, rateHz);
    t.kind = first ? CompTrialKind::Comp1Heavier : CompTrialKind::Comp2Heavier;
    setupCompTrial(t, heavier, rateHz);
    const auto count = static_cast<std::int64_t>(signal.size());
    ActiveWindows lighterWindows(analysis, count, rateHz), heavierWindows(analysis, count, rateHz);
    ActiveWindows inputWindows(analysis, count, rateHz), renderedWindows(analysis, count, rateHz);
    ChainCompressor* compressors[4] = {&lighter, &heavier, nullptr, &render};
    ActiveWindows* measures[4] = {&lighterWindows, &heavierWindows, &inputWindows, &renderedWindows};
    if (inputLoudness) compressors[2] = &render, measures[2] = &renderedWindows;
    std::optional<GroupEnergies> key;
    if (renderedKey) {
        renderedKey->clear();
        if (blockLength >= 1 && blockLength <= ActiveWindows::kKept) key.emplace(*renderedKey, count, envelopeFactor(rateHz));
    }
    const std::vector<float>* levelDb = nullptr;
    if (levels && blockLength >= 1 && blockLength <= ActiveWindows::kKept &&
        levels->factor == envelopeFactor(rateHz) && levels->groups == static_cast<std::size_t>(count / levels->factor)) {
        const std::vector<float>& l = first ? levels->peakLevelDb : levels->powerLevelDb;
        if (l.size() == levels->groups && !l.empty()) levelDb = &l;
    }
    if (levelDb) {
        // The trials at the groups' rate on the search's levels; the take's K-weighted group energies are
        // the key's when it came with the levels, else weighed on the walk with the take's loudness.
        const std::int64_t factor = levels->factor;
        const bool keyed = levels->keyEnergy.size() == levels->groups;
        std::vector<float> energies;
        std::optional<GroupEnergies> inputKey;
        if (!keyed) inputKey.emplace(energies, count, factor);
        const bool measureInput = !keyed || !inputLoudness;
        ChainCompressor* walked[2];
        ActiveWindows* walkedMeasures[2];
        int walks = 0;
        if (measureInput) walked[walks] = nullptr, walkedMeasures[walks++] = &inputWindows;
        walked[walks] = &render, walkedMeasures[walks++] = &renderedWindows;
        renderAndMeasure(signal.data(), signal.data(), count, blockLength, walked, walkedMeasures, walks, blockMeans,
                         true, key ? &*key : nullptr, inputKey ? &*inputKey : nullptr);
        const std::vector<float>& energy = keyed ? levels->keyEnergy : energies;
        StageTrials out;
        out.inputLoudness = inputLoudness ? *inputLoudness : inputWindows.loudness();
        ChainCompressor lighterLevels, heavierLevels;
        t.kind = first ? CompTrialKind::Comp1Lighter : CompTrialKind::Comp2Lighter;
        setupCompTrial(t, lighterLevels, levels->rate);
        out.lighterDrop = trialDrop(out.inputLoudness,
                                    groupTrialLoudness(analysis, count, rateHz, factor, *levelDb, energy, lighterLevels));
        t.kind = first ? CompTrialKind::Comp1Heavier : CompTrialKind::Comp2Heavier;
        setupCompTrial(t, heavierLevels, levels->rate);
        const float heavierAtGroups = groupTrialLoudness(analysis, count, rateHz, factor, *levelDb, energy, heavierLevels);
        out.heavierDrop = trialDrop(out.inputLoudness, heavierAtGroups);
        out.renderedLoudness = renderedWindows.loudness();
        if (first) {
            // Comp 1's peak detector moves its gain within a group, the more the more it reduces: the
            // heavier trial's drop at the groups' rate fell up to 0.12 dB short of its full-rate render.
            // The render's own drop, weighed both ways, scales it (an offset where that drop is small).
            const ChainSettings& s = *trial.settings;
            ChainCompressor renderLevels;
            renderLevels.prepare(1, levels->rate, 0);
            renderLevels.configure(s[cs::kComp1], s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3],
                                   s[cs::kComp1 + 4], s[cs::kComp1 + 4], 0.0f, 1.0f, true);
            const float atGroups = groupTrialLoudness(analysis, count, rateHz, factor, *levelDb, energy, renderLevels);
            const double groupsDrop = static_cast<double>(out.inputLoudness) - atGroups;
            const double fullDrop = static_cast<double>(out.inputLoudness) - out.renderedLoudness;
            if (groupsDrop > 0.5 && std::isfinite(fullDrop))
                out.heavierDrop = static_cast<float>(
                    std::clamp(static_cast<double>(out.heavierDrop) * fullDrop / groupsDrop, 0.0, kMaxTrialDropDb));
            else
                out.heavierDrop = trialDrop(out.inputLoudness, heavierAtGroups + (out.renderedLoudness - atGroups));
        }
        return out;
    }
    // The trials are fresh and so is the render: one detector pass can serve all three.
    renderAndMeasure(signal.data(), signal.data(), count, blockLength, compressors, measures, inputLoudness ? 3 : 4,
                     blockMeans, true, key ? &*key : nullptr);
    StageTrials out;
    out.inputLoudness = inputLoudness ? *inputLoudness : inputWindows.loudness();
    out.lighterDrop = trialDrop(out.inputLoudness, lighterWindows.loudness());
    out.heavierDrop = trialDrop(out.inputLoudness, heavierWindows.loudness());
    out.renderedLoudness = renderedWindows.loudness();
    return out;
}

// ---- comp 2's spread ----

std::int64_t spreadGroupLength(const CompEnvelopes& envelopes, double rateHz) noexcept {
    const double tenth = std::floor(std::clamp(0.1 * rateHz, 0.0, 1.0e9));
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(tenth) / std::max(envelopes.factor, 1));
}

namespace {

// spreadUnderCompGroups with the compressor's reductions from gains(start, length, out): out[i] the
// reduction of envelope value start + i, in order, for the first `gained` values.
template <class Gains>
void spreadUnder(const TakeAnalysis& analysis, const CompEnvelopes& envelopes, std::size_t gained,
                 std::int64_t blockLength, const std::vector<std::uint8_t>& blockMask, Gains&& gains,
                 float& meanReduction, float& spread, double rateHz) {
    const std::int64_t factor = std::max(envelopes.factor, 1);
    const std::int64_t w = spreadGroupLength(envelopes, rateHz);
    const std::int64_t b = std::max<std::int64_t>(1, blockLength / factor);
    const std::int64_t n = static_cast<std::int64_t>(std::min(gained, envelopes.keyEnergy.size()));

    std::vector<double> groupPower;
    groupPower.reserve(static_cast<std::size_t>(n / w));
    double groupSum = 0.0, blockSum = 0.0, total = 0.0;
    std::int64_t blocks = 0;
    // Counted positions in the current group and block instead of a division per envelope sample.
    std::int64_t inGroup = 0, inBlock = 0, block = 0;
    const float* keyEnergy = envelopes.keyEnergy.data();
    static_assert(1024 % kGainPiece == 0);
    float reduction[kGainPiece], keep[kGainPiece];
    for (std::int64_t start = 0; start < n; start += kGainPiece) {
        if ((start & 1023) == 0) oxl::cancelPoint();
        // The piece's reductions and the share of the key power each keeps, x 10^(-r/10).
        const int length = static_cast<int>(std::min(kGainPiece, n - start));
        gains(start, length, reduction);
        for (int i = 0; i < length; ++i) keep[i] = -reduction[i] * 0.33219281f;
        fastExp2InPlace(keep, static_cast<std::size_t>(length));
        // Runs up to the next group or block end: the two sums go without a count check per value.
        for (int i = 0; i < length;) {
            const int run = static_cast<int>(std::min({static_cast<std::int64_t>(length - i), w - inGroup, b - inBlock}));
            const float* energy = keyEnergy + start + i;
            for (int j = 0; j < run; ++j) {
                groupSum += static_cast<double>(energy[j]) * keep[i + j];
                blockSum += reduction[i + j];
            }
            i += run;
            inGroup += run;
            inBlock += run;
            if (inGroup == w) {
                groupPower.push_back(groupSum / static_cast<double>(w * factor));
                groupSum = 0.0;
                inGroup = 0;
            }
            if (inBlock == b || start + i == n) {
                if (maskedIn(blockMask, block)) {
                    total += blockSum / static_cast<double>(inBlock);
                    ++blocks;
                }
                blockSum = 0.0;
                inBlock = 0;
                ++block;
            }
        }
    }
    meanReduction = blocks > 0 ? static_cast<float>(total / static_cast<double>(blocks)) : 0.0f;

    spread = 6.0f;
    const std::int64_t groups = static_cast<std::int64_t>(groupPower.size());
    if (groups < 4) return;
    std::vector<float> loudness;
    for (std::int64_t i = 0; i + 4 <= groups; ++i) {
        const std::int64_t first = frameOf(analysis, w * factor * i);
        const std::int64_t last = frameOf(analysis, w * factor * (i + 4));
        if (first == kNoFrame || last < first) continue;
        std::int64_t voice = 0;
        for (std::int64_t f = first; f <= last; ++f) voice += isVoice(analysis.frameClasses[static_cast<std::size_t>(f)]);
        if (7 * (last - first + 1) > 10 * voice) continue;
        const double mean = (groupPower[static_cast<std::size_t>(i)] + groupPower[static_cast<std::size_t>(i + 1)] +
                             groupPower[static_cast<std::size_t>(i + 2)] + groupPower[static_cast<std::size_t>(i + 3)]) /
                            4.0;
        loudness.push_back(static_cast<float>(10.0 * std::log10(std::max(mean, 1e-30)) - 0.691));
    }
    if (loudness.size() <= 7) return;
    const float high = pct::selectInPlace(loudness, pct::quantileIndex(loudness.size(), 0.9));
    const float low = pct::selectInPlace(loudness, pct::quantileIndex(loudness.size(), 0.1));
    spread = high - low;
}

}  // namespace

void spreadUnderCompGroups(const TakeAnalysis& analysis, const CompEnvelopes& envelopes, std::int64_t blockLength,
                           const std::vector<std::uint8_t>& blockMask, ChainCompressor& compressor,
                           float& meanReduction, float& spread, double rateHz) {
    const auto gains = [&](std::int64_t start, int length, float* out) {
        compressor.computeGains(envelopes.peak.data() + start, envelopes.meanSquare.data() + start, out, length);
    };
    spreadUnder(analysis, envelopes, std::min(envelopes.peak.size(), envelopes.meanSquare.size()), blockLength,
                blockMask, gains, meanReduction, spread, rateHz);
}

void spreadAtThreshold(const SpreadSearch& search, float& meanReduction, float& spread, float thresholdDb) {
    const ChainSettings& s = *search.settings;
    ChainCompressor compressor;
    compressor.prepare(1, search.envelopes->rate, 1);
    compressor.configure(thresholdDb, s[cs::kComp2 + 1], s[cs::kComp2 + 2], s[cs::kComp2 + 3], s[cs::kComp2 + 4],
                         s[cs::kComp2 + 5], 0.0f, 1.0f, true);
    const CompEnvelopes& envelopes = *search.envelopes;
    if (envelopes.powerLevelDb.size() < envelopes.groups) {
        spreadUnderCompGroups(*search.analysis, envelopes, search.blockLength, *search.blockMask, compressor,
                              meanReduction, spread, search.rate);
        return;
    }
    // A fresh compressor at the envelopes' rate: the levels made once are what its detector would give.
    const auto gains = [&](std::int64_t start, int length, float* out) {
        compressor.computeGainsFromLevels(envelopes.powerLevelDb.data() + start, out, length);
    };
    spreadUnder(*search.analysis, envelopes, envelopes.groups, search.blockLength, *search.blockMask, gains,
                meanReduction, spread, search.rate);
}

}  // namespace qm
