#include "analysis/Loudness.h"

#include <algorithm>
#include <cmath>

#include "analysis/Percentile.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kLufsOffset;


double lufsOf(double meanSquare) { return 10.0 * std::log10(std::max(meanSquare, 1e-30)) + kLufsOffset; }

}  // namespace

std::vector<float> kWeightTake(const std::vector<float>& samples, double rateHz) {
    std::vector<float> out;
    oxl::assignInPieces(out, samples.size(), 0.0f);
    kWeightInto(samples.data(), out.data(), samples.size(), rateHz);
    return out;
}

void kWeightInto(const float* samples, float* out, std::size_t count, double rateHz) {
    KWeighting k;
    k.prepare(rateHz);
    // The filter's state runs on across the pieces.
    constexpr std::size_t kPiece = 4096;
    for (std::size_t i = 0; i < count; i += kPiece) {
        oxl::cancelPoint();
        k.process(samples + i, out + i, std::min(kPiece, count - i));
    }
}

float integratedLoudness(const float* left, const float* right, std::int64_t count, double rateHz) {
    if (count <= 0) return -100.0f;
    IntegratedLoudness meter(rateHz);
    meter.add(left, right, count);
    return meter.value();
}

IntegratedLoudness::IntegratedLoudness(double rateHz) {
    const double blockSeconds = 0.1 * rateHz;
    if (!(blockSeconds >= 1.0)) return;
    block_ = static_cast<std::int64_t>(blockSeconds);
    left_.prepare(rateHz);
    right_.prepare(rateHz);
}

void IntegratedLoudness::add(const float* left, const float* right, std::int64_t count) {
    if (block_ == 0) return;
    // The running state in locals, so that it stays in registers.
    KWeighting kl = left_, kr = right_;
    double sum = sum_;
    std::int64_t filled = filled_;
    for (std::int64_t i = 0; i < count; ++i) {
        if (((seen_ + i) & 1023) == 0) oxl::cancelPoint();
        const double yl = kl.process(left[i]);
        if (right != nullptr) {
            const double yr = kr.process(right[i]);
            sum += (yl * yl + yr * yr) * 0.5;
        } else {
            sum += yl * yl;
        }
        if (++filled == block_) {
            powers_.push_back(sum / static_cast<double>(block_));
            sum = 0.0;
            filled = 0;
        }
    }
    left_ = kl, right_ = kr;
    sum_ = sum, filled_ = filled;
    seen_ += count;
}

float IntegratedLoudness::value() const { return block_ == 0 ? -100.0f : gatedLoudness(powers_); }

float gatedLoudness(const std::vector<double>& blockPowers) {
    const std::size_t n = blockPowers.size();
    if (n < 4) return -100.0f;
    const std::size_t blocks = n - 3;
    std::vector<double> q(blocks);
    std::vector<double> l(blocks);
    for (std::size_t j = 0; j < blocks; ++j) {
        q[j] = (blockPowers[j] + blockPowers[j + 1] + blockPowers[j + 2] + blockPowers[j + 3]) / 4.0;
        l[j] = lufsOf(q[j]);
    }

    double sum = 0.0;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < blocks; ++j) {
        if (l[j] > -70.0) {
            sum += q[j];
            ++kept;
        }
    }
    if (kept == 0) return -100.0f;
    const double relativeGate = lufsOf(sum / static_cast<double>(kept)) - 10.0;

    sum = 0.0;
    kept = 0;
    for (std::size_t j = 0; j < blocks; ++j) {
        if (l[j] > relativeGate && l[j] > -70.0) {
            sum += q[j];
            ++kept;
        }
    }
    if (kept == 0) return -100.0f;
    return static_cast<float>(lufsOf(sum / static_cast<double>(kept)));
}

namespace {

// The momentary windows of a take: 400 ms every 100 ms, each judged by its frames' classes.
struct Windows {
    const TakeAnalysis& analysis;
    std::vector<float>* loose;
    std::vector<float>* strict;
    std::int64_t window = 0;
    std::int64_t step = 0;

    // False (and no window) without classes, a frame grid or one whole window in count.
    bool start(std::int64_t count, double rateHz) {
        if (loose) loose->clear();
        if (strict) strict->clear();
        // No classes (or no frame grid): no window can be shown to be voice.
        if (analysis.frameClasses.empty() || analysis.hopSize <= 0 || !(rateHz >= 10.0)) return false;
        window = static_cast<std::int64_t>(0.4 * rateHz);
        step = static_cast<std::int64_t>(0.1 * rateHz);
        return count >= window;
    }

    // The window from m with the sum of its squares: kept when at least 70 % of its frames are voice
    // classes (in `loose`), and when half of them are also voiced or sibilant (in `strict`).
    void judge(std::int64_t m, double sum) const {
        const FrameClass* classes = analysis.frameClasses.data();
        const std::int64_t first = frameOf(analysis, m);
        const std::int64_t last = frameOf(analysis, m + window);
        std::int64_t voice = 0;
        std::int64_t pitchedOrSibilant = 0;
        for (std::int64_t f = first; f <= last; ++f) {
            const FrameClass c = classes[f];
            voice += isVoiceClass(c) ? 1 : 0;
            pitchedOrSibilant += (c == FrameClass::Voiced || c == FrameClass::Sibilant) ? 1 : 0;
        }
        const std::int64_t total = last - first + 1;
        if (10 * voice < 7 * total) return;
        const float loudness = static_cast<float>(lufsOf(sum / static_cast<double>(window)));
        if (loose) loose->push_back(loudness);
        if (strict && 2 * pitchedOrSibilant >= total) strict->push_back(loudness);
    }
};

inline double square(float v) noexcept { return static_cast<double>(v) * v; }

// The momentary loudnesses of the windows whose frames are at least 70 % voice classes into `loose`,
// of those that also have half voiced or sibilant into `strict` (either may be null), from one pass
// over the windows. spans(from, to, f) hands the K-weighted samples [from, to) to f(p, n) in order, in
// one or more spans; the pass asks for rising runs, never further back than a window and a step
// behind the furthest asked.
template <class Spans>
void activeWindows(Spans&& spans, std::int64_t count, const TakeAnalysis& analysis, double rateHz,
                   std::vector<float>* loose, std::vector<float>* strict) {
    Windows w{analysis, loose, strict};
    if (!w.start(count, rateHz)) return;
    const std::int64_t window = w.window, step = w.step;
    double sum = 0.0;
    const auto add = [&sum](const float* k, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) sum += square(k[i]);
    };
    const auto drop = [&sum](const float* k, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) sum -= square(k[i]);
    };
    spans(0, window, add);
    for (std::int64_t m = 0; m + window <= count; m += step) {
        oxl::cancelPoint();
        if (m > 0) {
            // Slide by one step: drop the squares that left, add those that entered.
            spans(m - step, m, drop);
            spans(m + window - step, m + window, add);
            if (sum < 0.0) sum = 0.0;  // rounding residue of the subtractions
        }
        w.judge(m, sum);
    }
}

// kWeightInto(samples, weighted, count) and then activeWindows of what it wrote: the same values, in
// one pass. Both are serial recurrences bound by latency, so the window sum of window m (its 2 x step
// subtractions and additions, in their order) runs in the same loop as the weighting of the step
// after the window, which it does not read.
void weighActiveWindows(const float* samples, float* weighted, std::int64_t count, const TakeAnalysis& analysis,
                        double rateHz, std::vector<float>* loose, std::vector<float>* strict) {
    Windows w{analysis, loose, strict};
    if (!w.start(count, rateHz)) {
        kWeightInto(samples, weighted, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), rateHz);
        return;
    }
    const std::int64_t window = w.window, step = w.step;
    KWeighting k;
    k.prepare(rateHz);
    // The first window, its sum formed as it is weighted; then the step after it.
    double sum = 0.0;
    std::int64_t done = 0;
    for (; done < window; done += step) {
        oxl::cancelPoint();
        const std::int64_t end = std::min(done + step, window);
        for (std::int64_t i = done; i < end; ++i) {
            weighted[i] = k.process(samples[i]);
            sum += square(weighted[i]);
        }
    }
    done = std::min(window + step, count);
    oxl::cancelPoint();
    for (std::int64_t i = window; i < done; ++i) weighted[i] = k.process(samples[i]);
    w.judge(0, sum);

    for (std::int64_t m = step; m + window <= count; m += step) {
        oxl::cancelPoint();
        // Operation o of the slide: o < step drops sample m - step + o, the others add m + window - 2 step + o.
        const auto slide = [&](std::int64_t o) {
            if (o < step) sum -= square(weighted[m - step + o]);
            else sum += square(weighted[m + window - 2 * step + o]);
        };
        const std::int64_t ahead = std::min(step, count - done);
        for (std::int64_t i = 0; i < ahead; ++i) {
            weighted[done + i] = k.process(samples[done + i]);
            slide(2 * i);
            slide(2 * i + 1);
        }
        for (std::int64_t o = 2 * ahead; o < 2 * step; ++o) slide(o);
        done += ahead;
        if (sum < 0.0) sum = 0.0;  // rounding residue of the subtractions
        w.judge(m, sum);
    }
    for (std::int64_t from = done; from < count; from += 4096) {
        oxl::cancelPoint();
        const std::int64_t end = std::min(from + 4096, count);
        for (std::int64_t i = from; i < end; ++i) weighted[i] = k.process(samples[i]);
    }
}

void activeWindows(const float* kWeighted, std::int64_t count, const TakeAnalysis& analysis, double rateHz,
                   std::vector<float>* loose, std::vector<float>* strict) {
    const auto spans = [kWeighted](std::int64_t from, std::int64_t to, auto&& f) { f(kWeighted + from, to - from); };
    activeWindows(spans, count, analysis, rateHz, loose, strict);
}

// The windows of a take K-weighted on the way, in kWeightInto's pieces (the same samples), into a ring
// that holds what the windows reach back to: no take-long copy.
void activeWindowsOfTake(const float* samples, std::int64_t count, const TakeAnalysis& analysis, double rateHz,
                         std::vector<float>* loose, std::vector<float>* strict) {
    constexpr std::int64_t kPiece = 4096;
    KWeighting weighting;
    weighting.prepare(rateHz);
    std::vector<float> ring;
    std::int64_t size = 0;  // a power of two, so a whole number of pieces
    std::int64_t made = 0;
    const auto spans = [&](std::int64_t from, std::int64_t to, auto&& f) {
        if (ring.empty()) {
            const std::int64_t reach = static_cast<std::int64_t>(0.4 * rateHz) + static_cast<std::int64_t>(0.1 * rateHz);
            size = kPiece;
            while (size < reach + 2 * kPiece) size *= 2;
            ring.assign(static_cast<std::size_t>(size), 0.0f);
        }
        while (to > made) {
            oxl::cancelPoint();
            const std::int64_t n = std::min(kPiece, count - made);
            weighting.process(samples + made, ring.data() + (made & (size - 1)), static_cast<std::size_t>(n));
            made += n;
        }
        const std::int64_t start = from & (size - 1);
        const std::int64_t first = std::min(to - from, size - start);
        f(ring.data() + start, first);
        if (first < to - from) f(ring.data(), to - from - first);
    };
    activeWindows(spans, count, analysis, rateHz, loose, strict);
}

// Power mean of momentary loudnesses; -30 for none.
float powerMeanLoudness(const std::vector<float>& momentary) {
    if (momentary.empty()) return -30.0f;
    double powerSum = 0.0;
    for (const float l : momentary) powerSum += std::pow(10.0, (l - kLufsOffset) / 10.0);
    return static_cast<float>(lufsOf(powerSum / static_cast<double>(momentary.size())));
}

// 90th minus 10th percentile of the strict momentary loudnesses within 25 LU of their median; 6 with
// fewer than 8 values.
float spreadOf(const std::vector<float>& momentary) {
    if (momentary.size() < 8) return 6.0f;
    const float median = pct::quantile(momentary, 0.5);
    std::vector<float> kept;
    kept.reserve(momentary.size());
    for (const float l : momentary) {
        if (l >= median - 25.0f) kept.push_back(l);
    }
    if (kept.size() < 8) return 6.0f;
    return pct::quantile(kept, 0.9) - pct::quantile(kept, 0.1);
}

}  // namespace

void momentaryActive(const float* kWeighted, std::int64_t count, const TakeAnalysis& analysis,
                     std::vector<float>& out, bool strict, double rateHz) {
    activeWindows(kWeighted, count, analysis, rateHz, strict ? nullptr : &out, strict ? &out : nullptr);
}

float activeLoudness(const TakeAnalysis& analysis, const std::vector<float>& samples, double rateHz) {
    std::vector<float> momentary;
    activeWindowsOfTake(samples.data(), static_cast<std::int64_t>(samples.size()), analysis, rateHz, &momentary, nullptr);
    return powerMeanLoudness(momentary);
}

float kWeightActiveLoudness(const float* samples, float* weighted, std::size_t count, const TakeAnalysis& analysis,
                            double rateHz) {
    std::vector<float> momentary;
    weighActiveWindows(samples, weighted, static_cast<std::int64_t>(count), analysis, rateHz, &momentary, nullptr);
    return powerMeanLoudness(momentary);
}

void kWeightActiveLoudnessAndSpread(const float* samples, float* weighted, std::size_t count,
                                    const TakeAnalysis& analysis, double rateHz, float& loudness, float& spreadLu) {
    std::vector<float> loose, strict;
    weighActiveWindows(samples, weighted, static_cast<std::int64_t>(count), analysis, rateHz, &loose, &strict);
    loudness = powerMeanLoudness(loose);
    spreadLu = spreadOf(strict);
}

float activeLoudnessOfWeighted(const TakeAnalysis& analysis, const std::vector<float>& weighted, double rateHz) {
    std::vector<float> momentary;
    momentaryActive(weighted.data(), static_cast<std::int64_t>(weighted.size()), analysis, momentary, false,
                    rateHz);
    return powerMeanLoudness(momentary);
}

float momentarySpread(const float* kWeighted, std::int64_t count, const TakeAnalysis& analysis, double rateHz) {
    std::vector<float> momentary;
    momentaryActive(kWeighted, count, analysis, momentary, true, rateHz);
    return spreadOf(momentary);
}

void activeLoudnessAndSpread(const TakeAnalysis& analysis, const std::vector<float>& kWeighted, double rateHz,
                             float& loudness, float& spreadLu) {
    std::vector<float> loose, strict;
    activeWindows(kWeighted.data(), static_cast<std::int64_t>(kWeighted.size()), analysis, rateHz, &loose, &strict);
    loudness = powerMeanLoudness(loose);
    spreadLu = spreadOf(strict);
}

float loudnessSpread(const TakeAnalysis& analysis, const std::vector<float>& take, double rateHz) {
    std::vector<float> momentary;
    activeWindowsOfTake(take.data(), static_cast<std::int64_t>(take.size()), analysis, rateHz, nullptr, &momentary);
    return spreadOf(momentary);
}

void activeLoudnessAndSpreadOfTake(const TakeAnalysis& analysis, const float* samples, std::int64_t count, double rateHz,
                                   float& loudness, float& spreadLu) {
    std::vector<float> loose, strict;
    activeWindowsOfTake(samples, count, analysis, rateHz, &loose, &strict);
    loudness = powerMeanLoudness(loose);
    spreadLu = spreadOf(strict);
}

}  // namespace qm
