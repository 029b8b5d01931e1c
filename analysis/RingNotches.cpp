#include "analysis/RingNotches.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/AnalysisFft.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kPi;

constexpr int kMaxWindows = 40;               // bounds the cost of a long take
constexpr std::int32_t kLargestFft = 1 << 30; // the analysis FFT's own limit
constexpr double kEmptyFrameDb = -200.0;      // a frame past the last sample
constexpr double kNoFramesDb = -194.0;        // the quiet threshold without frames (-200 + 6)
constexpr double kFloor = 1e-300;             // keeps log10 finite on an empty bin

// Ascending with NaN last: a spectrum or a level list poisoned by NaN samples still orders strictly,
// so selection stays inside the list.
bool ascendingNanLast(double a, double b) noexcept { return a < b || (std::isnan(b) && !std::isnan(a)); }

double selectAt(std::vector<double>& values, std::size_t index) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end(),
                     ascendingNanLast);
    return values[index];
}

// A bin index from a real position, held to lo..hi before the conversion (NaN gives lo).
std::int64_t indexIn(double x, std::int64_t lo, std::int64_t hi) noexcept {
    if (!(x >= static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(x);
}

// Bin positions never need more than this; it keeps every product of positions inside int64.
constexpr std::int64_t kFarBin = std::int64_t{1} << 40;

// ---- the finder's own frame rules (not the analysis's sample-to-frame mapping) ----

// Frame i's level is that of the samples [i hop, min((i + 1) hop, count)), -200 dB without samples.
std::vector<double> frameLevels(const float* x, std::int64_t count, std::size_t frames, std::int64_t hop) {
    std::vector<double> levels(frames, kEmptyFrameDb);
    for (std::size_t i = 0; i < frames; ++i) {
        oxl::cancelPoint();
        const std::int64_t begin = static_cast<std::int64_t>(i) * hop;
        if (begin >= count) break;
        const std::int64_t end = std::min(begin + hop, count);
        double sum = 0.0;
        for (std::int64_t j = begin; j < end; ++j) sum += static_cast<double>(x[j]) * x[j];
        levels[i] = 10.0 * std::log10(sum / static_cast<double>(end - begin) + 1e-30);
    }
    return levels;
}

// The frames a window [start, start + size) touches: from trunc((start - hop/2) / hop), at least 0,
// to trunc((start + size - 1) / hop). Signed integer arithmetic, so the first frame truncates toward 0.
struct FrameSpan {
    std::int64_t first;
    std::int64_t last;
};

FrameSpan touchedFrames(std::int64_t start, std::int64_t size, std::int64_t hop) noexcept {
    return {std::max<std::int64_t>((start - hop / 2) / hop, 0), (start + size - 1) / hop};
}

enum class Selection { Silent, Quiet };

// Whether a window counts as a pause; one touching a frame beyond the last is never taken.
bool takesWindow(Selection selection, const FrameSpan& span, const std::vector<FrameClass>& classes,
                 const std::vector<double>& levels, double quietDb) noexcept {
    if (span.last >= static_cast<std::int64_t>(classes.size())) return false;
    for (std::int64_t i = span.first; i <= span.last; ++i) {
        const std::size_t f = static_cast<std::size_t>(i);
        if (selection == Selection::Silent) {
            if (classes[f] != FrameClass::Silent) return false;
        } else if (classes[f] == FrameClass::Voiced || classes[f] == FrameClass::Sibilant || !(levels[f] <= quietDb)) {
            return false;
        }
    }
    return true;
}

// Notches already written that lie within 2 bins plus 2 % of f.
bool nearWritten(const NotchSpec* out, int written, double f, double binHz) noexcept {
    for (int j = 0; j < written; ++j)
        if (std::fabs(static_cast<double>(out[j].frequencyHz) - f) < 2.0 * binHz + 0.02 * f) return true;
    return false;
}

// A notch at target t from a prominence: 3 dB deeper than the prominence (at most 30 dB), at the
// refined peak when the peak is clear (15 dB) and within 0.5 % of t.
NotchSpec notchFor(double targetHz, double prominenceDb, double refinedHz) {
    const double depthDb = std::min(prominenceDb + 3.0, 30.0);
    const double hz =
        prominenceDb >= 15.0 && std::fabs(refinedHz - targetHz) <= 0.005 * targetHz ? refinedHz : targetHz;
    return {static_cast<float>(hz), static_cast<float>(depthDb), static_cast<float>(notchQ(hz, targetHz, depthDb))};
}

struct RingCandidate {
    std::int64_t bin;
    double prominenceDb;
};

}  // namespace

double notchQ(double frequencyHz, double targetHz, double depthDb) {
    return frequencyHz / (std::clamp(0.02 * targetHz, 3.0, 12.0) * std::pow(10.0, -depthDb / 40.0));
}

int longTermSpectrum(const float* samples, std::int64_t count, const std::vector<FrameClass>& classes,
                     std::int32_t hopSize, std::int32_t& fftSize, std::vector<double>& spectrum, double rateHz) {
    std::int32_t n = 4096;
    while (0.34 * rateHz > n && n < kLargestFft) n *= 2;
    fftSize = n;
    const std::int64_t total = samples ? std::max<std::int64_t>(count, 0) : 0;
    const std::int64_t hop = hopSize;
    // Without a hop there is no frame grid, so no window can be judged (and none is taken).
    const std::size_t frames = hop > 0 ? classes.size() : 0;
    const std::vector<double> levels = frameLevels(samples, total, frames, hop);
    double quietDb = kNoFramesDb;
    if (frames > 0) {
        std::vector<double> sorted(levels);
        quietDb = selectAt(sorted, frames / 10) + 6.0;
    }

    AnalysisFft fft;
    std::vector<double> hann, frame, power;
    int summed = 0;
    for (const Selection selection : {Selection::Silent, Selection::Quiet}) {
        for (const std::int32_t size : {n, n / 2}) {
            summed = 0;
            if (frames == 0 || total < size) continue;  // too short for this size: straight to the next
            spectrum.assign(static_cast<std::size_t>(size / 2 + 1), 0.0);
            if (fft.size() != size) {
                fft.plan(size);
                hann.resize(static_cast<std::size_t>(size));
                for (std::int32_t k = 0; k < size; ++k)
                    hann[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * kPi * k / size);
                frame.resize(static_cast<std::size_t>(size));
                power.resize(static_cast<std::size_t>(size / 2 + 1));
            }
            for (std::int64_t s = 0; s + size <= total && summed < kMaxWindows; s += size / 4) {
                oxl::cancelPoint();
                if (!takesWindow(selection, touchedFrames(s, size, hop), classes, levels, quietDb)) continue;
                for (std::int32_t k = 0; k < size; ++k)
                    frame[static_cast<std::size_t>(k)] = samples[s + k] * hann[static_cast<std::size_t>(k)];
                fft.powerSpectrum(frame.data(), power.data());
                for (std::size_t k = 0; k < power.size(); ++k) spectrum[k] += power[k];
                ++summed;
            }
            if (summed > 2) {
                fftSize = size;
                return summed;
            }
        }
    }
    return summed;
}

double peakProminence(const ProminenceContext& context, double frequencyHz, double& refinedHz, bool& narrow) {
    narrow = false;
    refinedHz = frequencyHz;
    const std::int64_t bins = context.bins;
    const double binHz = context.binHz;
    if (!context.power || bins <= 0 || !(binHz > 0.0)) return 0.0;
    const double* power = context.power;

    // The peak: the largest bin within +-1.2 % (at least one bin), kept inside 1..bins - 2.
    const std::int64_t b = indexIn(std::round(frequencyHz / binHz), -kFarBin, kFarBin);
    const std::int64_t d = indexIn(std::ceil(0.012 * frequencyHz / binHz), 1, kFarBin);
    const std::int64_t lo = std::max<std::int64_t>(b - d, 1);
    const std::int64_t hi = std::min<std::int64_t>(b + d, bins - 2);
    std::int64_t p = b;
    double e = 0.0;
    if (lo <= hi) {
        p = lo;
        e = power[lo];
        for (std::int64_t k = lo + 1; k <= hi; ++k)
            if (power[k] > e) {
                p = k;
                e = power[k];
            }
    }

    // Context: the bins 6..22 Hz away on both sides, inside 1..bins - 2; reference at index size / 2.
    const std::int64_t reach = indexIn(std::ceil(22.0 / binHz), 0, kFarBin);
    const std::int64_t gap = indexIn(std::ceil(6.0 / binHz), 0, kFarBin);
    std::vector<double> around;
    for (std::int64_t k = std::max(-reach, 1 - p); k <= std::min(reach, bins - 2 - p); ++k)
        if (k >= gap || -k >= gap) around.push_back(power[p + k]);

    // A parabola through the log powers of the peak and its neighbours.
    double offset = 0.0;
    if (p > 1 && p < bins - 2 && e > 0.0) {
        const double l = std::log(power[p - 1] + kFloor);
        const double m = std::log(e);
        const double r = std::log(power[p + 1] + kFloor);
        const double den = l - 2.0 * m + r;
        if (den < -1e-12) offset = std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
        if (!std::isfinite(offset)) offset = 0.0;
    }
    refinedHz = (static_cast<double>(p) + offset) * binHz;
    narrow = p > 2 && p < bins - 3 && power[p - 2] < 0.25 * e && power[p + 2] < 0.25 * e;

    if (around.empty()) return 0.0;
    const double reference = selectAt(around, around.size() / 2);
    return 10.0 * std::log10(e + kFloor) - 10.0 * std::log10(reference + kFloor);
}

int placeNotches(const std::vector<double>& spectrum, double binHz, double rateHz, NotchSpec* out, int maxNotches,
                 float& humHz) {
    humHz = 0.0f;
    if (maxNotches < 1 || !out || spectrum.empty() || !(binHz > 0.0)) return 0;
    const ProminenceContext context{spectrum.data(), static_cast<std::int32_t>(spectrum.size()), binHz};
    const std::int64_t bins = context.bins;
    const double highestHz = std::min(0.45 * rateHz, 12000.0);
    int written = 0;
    double refinedHz = 0.0;
    bool narrow = false;
    auto prominence = [&](double hz) { return peakProminence(context, hz, refinedHz, narrow); };

    // Hum: a series of at least two clear harmonics among the first six; a tie goes to 50 Hz.
    int u = 0, v = 0;
    for (int k = 1; k <= 6; ++k) {
        if (prominence(50.0 * k) > 12.0) ++u;
        if (prominence(60.0 * k) > 12.0) ++v;
    }
    if (std::max(u, v) >= 2) {
        const double base = v > u ? 60.0 : 50.0;
        const double ceilingHz = std::min(highestHz, 1200.0);
        // The mains frequency as the clear harmonics measure it, trusted within 1 %.
        double hzSum = 0.0;
        int kSum = 0;
        for (int k = 1; k <= 8 && k * base < ceilingHz; ++k)
            if (prominence(k * base) > 12.0) {
                hzSum += refinedHz;
                kSum += k;
            }
        const double fundamental = kSum > 0 ? std::clamp(hzSum / kSum, 0.99 * base, 1.01 * base) : base;
        for (int i = 1; i <= 16 && i * fundamental <= ceilingHz && written < maxNotches; ++i) {
            const double t = i * fundamental;
            const double p = prominence(t);
            if (p > 9.0) out[written++] = notchFor(t, p, refinedHz);
        }
        if (written > 0) humHz = static_cast<float>(base);
    }
    if (written >= maxNotches) return written;

    // Rings: narrow local maxima 12 dB over the median of the +-300 Hz around them (6..48 bins).
    std::vector<double> db(spectrum.size());
    for (std::size_t k = 0; k < db.size(); ++k) db[k] = 10.0 * std::log10(spectrum[k] + kFloor);
    const std::int64_t half = std::clamp<std::int64_t>(indexIn(std::round(300.0 / binHz), 0, kFarBin), 6, 48);
    const std::int64_t first = std::max<std::int64_t>(indexIn(std::ceil(150.0 / binHz), 0, kFarBin), 2);
    const std::int64_t last = std::min<std::int64_t>(bins - 3, indexIn(std::floor(highestHz / binHz), -1, kFarBin));
    std::vector<RingCandidate> candidates;
    std::vector<double> window;
    for (std::int64_t k = first; k <= last; ++k) {
        const double level = db[static_cast<std::size_t>(k)];
        if (!(level > db[k - 1] && level >= db[k + 1] && db[k - 2] < level - 6.0 && db[k + 2] < level - 6.0)) continue;
        const std::int64_t from = std::max<std::int64_t>(k - half, 1);
        const std::int64_t to = std::min<std::int64_t>(k + half, bins - 2);
        window.assign(db.begin() + from, db.begin() + to + 1);
        const double aboveDb = level - selectAt(window, window.size() / 2);
        if (aboveDb >= 12.0) candidates.push_back({k, aboveDb});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RingCandidate& a, const RingCandidate& b) { return a.prominenceDb > b.prominenceDb; });
    for (const RingCandidate& c : candidates) {
        if (written >= maxNotches) break;
        const double f = static_cast<double>(c.bin) * binHz;
        if (nearWritten(out, written, f, binHz)) continue;
        const double p = prominence(f);
        if (p < 10.0 || !narrow) continue;
        out[written++] = notchFor(f, std::min(c.prominenceDb, p), refinedHz);
    }
    return written;
}

int findRingNotches(const float* samples, std::int64_t count, const std::vector<FrameClass>& classes,
                    std::int32_t hopSize, NotchSpec* out, int maxNotches, float& humHz, double rateHz) {
    humHz = 0.0f;
    if (maxNotches < 1 || !out) return 0;
    std::vector<double> spectrum;
    std::int32_t size = 0;
    if (longTermSpectrum(samples, count, classes, hopSize, size, spectrum, rateHz) <= 2) return 0;
    return placeNotches(spectrum, rateHz / size, rateHz, out, maxNotches, humHz);
}

}  // namespace qm
