#include "analysis/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analysis/Percentile.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

#if defined(QM_WIDE_VECTORS)
#include <immintrin.h>
#endif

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
    const auto walk = [&](auto&& power) {
        for (std::int64_t i = 0; i < count; ++i) {
            if (((seen_ + i) & 1023) == 0) oxl::cancelPoint();
            sum += power(i);
            if (++filled == block_) {
                powers_.push_back(sum / static_cast<double>(block_));
                sum = 0.0;
                filled = 0;
            }
        }
    };
    const auto stereo = [](double yl, double yr) { return (yl * yl + yr * yr) * 0.5; };
    if (right == nullptr) {
        walk([&](std::int64_t i) {
            const double y = kl.process(left[i]);
            return y * y;
        });
    } else {
#if defined(QM_VECTOR_LANES)
        // The two channels' weightings side by side.
        KWeightingPair pair(kl, kr);
        walk([&](std::int64_t i) {
            const KWeightingPair::Float2 y = pair.process(KWeightingPair::Float2{left[i], right[i]});
            return stereo(y[0], y[1]);
        });
        pair.store(kl, kr);
#else
        walk([&](std::int64_t i) { return stereo(kl.process(left[i]), kr.process(right[i])); });
#endif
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

inline double square(float v) noexcept { return static_cast<double>(v) * v; }

// Where ActiveWindows keeps the weighted take: the caller's take-long buffer, or a ring.
struct TakeStore {
    float* p;
    float& operator[](std::int64_t i) const noexcept { return p[i]; }
};
struct RingStore {
    float* p;
    std::int64_t mask;
    // Masked in 32 bits: a ring holds far fewer than 2^32 samples, so the low bits are all the mask
    // keeps, and a 32-bit target need not carry the index's upper half.
    float& operator[](std::int64_t i) const noexcept {
        return p[static_cast<std::uint32_t>(i) & static_cast<std::uint32_t>(mask)];
    }
};

constexpr std::int64_t kPiece = 4096;  // samples between cancel points outside the slides

// Power mean of momentary loudnesses; -30 for none.
float powerMeanLoudness(const std::vector<float>& momentary) {
    if (momentary.empty()) return -30.0f;
    double powerSum = 0.0;
    for (const float l : momentary) powerSum += std::pow(10.0, (l - kLufsOffset) / 10.0);
    return static_cast<float>(lufsOf(powerSum / static_cast<double>(momentary.size())));
}

// 90th minus 10th percentile of the momentary loudnesses within 25 LU of their median; 6 with fewer
// than 8 values.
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

// ActiveWindows::run's work per sample for one take: weighing it into its store (kWeigh), or reading it
// there, and the squares the window sum takes; storeBack writes the filter's state back.
template <bool kWeigh, class Store>
struct OneStream {
    static constexpr int kStreams = 1;
    static constexpr bool kWeighs = kWeigh;
    using Sum = double;
    KWeighting& filter;
    KWeighting k;
    Store store;
    const float* samples;
    std::int64_t base;  // the take sample at samples[0]

    OneStream(KWeighting& f, Store s, const float* x, std::int64_t b) : filter(f), k(f), store(s), samples(x), base(b) {}
    void storeBack() { filter = k; }
    Sum take(std::int64_t i) {
        if constexpr (kWeigh) {
            const float w = k.process(samples[i - base]);
            store[i] = w;
            return square(w);
        } else {
            return square(store[i]);
        }
    }
    Sum squareAt(std::int64_t i) const { return square(store[i]); }
    static double lane(Sum s, int) { return s; }
    static void setLane(Sum& s, int, double v) { s = v; }
};

#if defined(QM_VECTOR_LANES)
// The same for two takes weighed through their rings side by side, one in each lane.
struct TwoStreams {
    static constexpr int kStreams = 2;
    static constexpr bool kWeighs = true;
    using Sum = Double2;
    using Float2 = KWeightingPair::Float2;
    KWeighting &filterA, &filterB;
    KWeightingPair k;
    RingStore a, b;
    const float *x, *y;
    std::int64_t base;

    TwoStreams(KWeighting& fa, KWeighting& fb, RingStore ra, RingStore rb, const float* xa, const float* yb,
               std::int64_t from)
        : filterA(fa), filterB(fb), k(fa, fb), a(ra), b(rb), x(xa), y(yb), base(from) {}
    void storeBack() { k.store(filterA, filterB); }
    Sum take(std::int64_t i) {
        const Float2 w = k.process(Float2{x[i - base], y[i - base]});
        a[i] = w[0];
        b[i] = w[1];
        const Double2 d = widen(w);
        return d * d;
    }
    Sum squareAt(std::int64_t i) const {
        const Double2 d{a[i], b[i]};
        return d * d;
    }
    static double lane(const Sum& s, int l) { return s[l]; }
    static void setLane(Sum& s, int l, double v) { s[l] = v; }
};

// Three or four takes weighed through their rings side by side, as two pairs; where the processor has
// AVX, weighSlides runs all four in one vector (weighSlidesWide). With three, lane 3 repeats lane 2 (its
// filter, input and ring: it stores what lane 2 stores) and is never read.
template <int Count>
struct FourStreams {
    static_assert(Count == 3 || Count == 4);
    static constexpr int kStreams = Count;
    static constexpr bool kWeighs = true;
    using Float2 = KWeightingPair::Float2;
    // Lanes 0-1 in lo, 2-3 in hi; no 32-byte vector, so it passes between functions of any target.
    struct Sum {
        Double2 lo, hi;
        Sum& operator+=(const Sum& o) {
            lo += o.lo;
            hi += o.hi;
            return *this;
        }
        Sum& operator-=(const Sum& o) {
            lo -= o.lo;
            hi -= o.hi;
            return *this;
        }
    };
    struct Pairs {
        KWeightingPair p, q;  // lanes 0-1, 2-3
    };
    KWeighting* filters[4];
    Pairs k;
    RingStore rings[4];
    const float* x[4];
    std::int64_t base;

    FourStreams(KWeighting* const* f, RingStore const* r, const float* const* in, std::int64_t from)
        : filters{f[0], f[1], f[2], f[Count - 1]}, k{KWeightingPair(*f[0], *f[1]), KWeightingPair(*f[2], *f[Count - 1])},
          rings{r[0], r[1], r[2], r[Count - 1]}, x{in[0], in[1], in[2], in[Count - 1]}, base(from) {}
    void storeBack() {
        KWeighting spare;
        k.q.store(*filters[2], Count == 4 ? *filters[3] : spare);
        k.p.store(*filters[0], *filters[1]);
    }
    Sum take(std::int64_t i) {
        const std::int64_t at = i - base;
        const Float2 w = k.p.process(Float2{x[0][at], x[1][at]});
        const Float2 v = k.q.process(Float2{x[2][at], x[3][at]});
        rings[0][i] = w[0];
        rings[1][i] = w[1];
        rings[2][i] = v[0];
        rings[3][i] = v[1];
        const Double2 d = widen(w), e = widen(v);
        return Sum{d * d, e * e};
    }
    Sum squareAt(std::int64_t i) const {
        const Double2 d{rings[0][i], rings[1][i]}, e{rings[2][i], rings[3][i]};
        return Sum{d * d, e * e};
    }
    static double lane(const Sum& s, int l) { return l < 2 ? s.lo[l] : s.hi[l - 2]; }
    static void setLane(Sum& s, int l, double v) {
        if (l < 2) s.lo[l] = v;
        else s.hi[l - 2] = v;
    }
};
#endif

// Operation o of the slide to window m: o < step drops sample m - step + o, the others add
// m + window - 2 step + o.
template <class Lanes>
inline void slideOp(const Lanes& lanes, typename Lanes::Sum& sum, std::int64_t m, std::int64_t window,
                    std::int64_t step, std::int64_t o) {
    if (o < step) sum -= lanes.squareAt(m - step + o);
    else sum += lanes.squareAt(m + window - 2 * step + o);
}

// Operations lo .. hi of the slide to window m when there is nothing to weigh beside them, as slideOp. A
// function of its own, so that the sum stays in a register through the runs (a caller holds it across
// calls).
template <class Lanes>
[[gnu::noinline]] typename Lanes::Sum slideOps(const Lanes& lanes, typename Lanes::Sum sum, std::int64_t m,
                                               std::int64_t window, std::int64_t step, std::int64_t lo, std::int64_t hi) {
    for (std::int64_t o = lo; o < std::min(hi, step); ++o) sum -= lanes.squareAt(m - step + o);
    for (std::int64_t o = std::max(lo, step); o < hi; ++o) sum += lanes.squareAt(m + window - 2 * step + o);
    return sum;
}

#if defined(QM_WIDE_VECTORS)
typedef double Double4 __attribute__((vector_size(32)));

#define QM_AVX_INLINE __attribute__((target("avx"), always_inline)) inline

QM_AVX_INLINE Double4 joined(Double2 a, Double2 b) { return Double4{a[0], a[1], b[0], b[1]}; }
QM_AVX_INLINE void split(Double4 v, Double2& a, Double2& b) {
    a = Double2{v[0], v[1]};
    b = Double2{v[2], v[3]};
}
// The four floats as doubles.
QM_AVX_INLINE Double4 widened(float a, float b, float c, float d) { return _mm256_cvtps_pd(_mm_setr_ps(a, b, c, d)); }
QM_AVX_INLINE Double4 squaresAt(const RingStore* rings, std::int64_t i) {
    const std::int64_t k = i & rings[0].mask;
    const Double4 d = widened(rings[0].p[k], rings[1].p[k], rings[2].p[k], rings[3].p[k]);
    return d * d;
}

// weighSlides for four streams in the lanes of one vector of four doubles: each lane takes
// KWeighting::process's and slideOp's operations in their order, so stores and sums are the pairs' bit
// for bit. The state comes and goes through memory: no 32-byte vector crosses a call.
template <int Count>
__attribute__((target("avx"))) void weighSlidesWide(FourStreams<Count>& lanes, typename FourStreams<Count>::Sum& sum,
                                                    std::int64_t m, std::int64_t window, std::int64_t step,
                                                    std::int64_t lo, std::int64_t hi) {
    KWeightingPair &p = lanes.k.p, &q = lanes.k.q;
    const Double4 b0 = joined(p.shelf.b0, q.shelf.b0), b1 = joined(p.shelf.b1, q.shelf.b1);
    const Double4 b2 = joined(p.shelf.b2, q.shelf.b2), a1 = joined(p.shelf.a1, q.shelf.a1);
    const Double4 a2 = joined(p.shelf.a2, q.shelf.a2), hpA1 = joined(p.hpA1, q.hpA1), hpA2 = joined(p.hpA2, q.hpA2);
    const Double4 minusTwo = {-2.0, -2.0, -2.0, -2.0};
    Double4 s1 = joined(p.s1, q.s1), s2 = joined(p.s2, q.s2), t1 = joined(p.t1, q.t1), t2 = joined(p.t2, q.t2);
    Double4 total = joined(sum.lo, sum.hi);
    const RingStore* rings = lanes.rings;
    const std::int64_t mask = rings[0].mask;
    const float *x0 = lanes.x[0], *x1 = lanes.x[1], *x2 = lanes.x[2], *x3 = lanes.x[3];
    const std::int64_t first = m + window;
    for (std::int64_t i = lo; i < hi; ++i) {
        const std::int64_t s = first + i, at = s - lanes.base;
        const Double4 in = widened(x0[at], x1[at], x2[at], x3[at]);
        // The shelf, its output rounded to float, then the high-pass.
        const Double4 y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        const Double4 u = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
        const Double4 y2 = u + t1;
        t1 = minusTwo * u - hpA1 * y2 + t2;
        t2 = u - hpA2 * y2;
        const __m128 w = _mm256_cvtpd_ps(y2);
        const std::int64_t k = s & mask;
        rings[0].p[k] = _mm_cvtss_f32(w);
        rings[1].p[k] = _mm_cvtss_f32(_mm_shuffle_ps(w, w, 1));
        rings[2].p[k] = _mm_cvtss_f32(_mm_shuffle_ps(w, w, 2));
        rings[3].p[k] = _mm_cvtss_f32(_mm_shuffle_ps(w, w, 3));
        for (std::int64_t o = 2 * i; o < 2 * i + 2; ++o) {
            if (o < step) total -= squaresAt(rings, m - step + o);
            else total += squaresAt(rings, m + window - 2 * step + o);
        }
    }
    split(s1, p.s1, q.s1);
    split(s2, p.s2, q.s2);
    split(t1, p.t1, q.t1);
    split(t2, p.t2, q.t2);
    split(total, sum.lo, sum.hi);
}
#undef QM_AVX_INLINE
#endif

// Samples first + lo .. first + hi weighed, each paired with operations 2i and 2i + 1 of the slide to
// window m (first = m + window). On a copy of the lanes, so that the filters' states and the sum stay in
// registers: the caller's lanes are used across calls and were kept in memory, a store and a reload on
// every recurrence.
template <class Lanes>
[[gnu::noinline]] typename Lanes::Sum weighSlides(Lanes& lanes, typename Lanes::Sum sum, std::int64_t m,
                                                  std::int64_t window, std::int64_t step, std::int64_t lo,
                                                  std::int64_t hi) {
#if defined(QM_WIDE_VECTORS)
    if constexpr (Lanes::kStreams >= 3) {
        if (wideVectorsReady) {
            weighSlidesWide(lanes, sum, m, window, step, lo, hi);
            return sum;
        }
    }
#endif
    Lanes local = lanes;
    const std::int64_t first = m + window;
    // slideOp's two operations of sample i both drop while 2i + 1 < step and both add from 2i >= step;
    // an odd step has one sample between that drops, then adds. In three runs, without a test per
    // operation, each operation as slideOp takes it.
    const std::int64_t top = std::max(lo, hi);
    const std::int64_t dropping = std::clamp(step / 2, lo, top), adding = std::clamp((step + 1) / 2, lo, top);
    const std::int64_t dropAt = m - step, addAt = m + window - 2 * step;
    for (std::int64_t i = lo; i < dropping; ++i) {
        local.take(first + i);
        sum -= local.squareAt(dropAt + 2 * i);
        sum -= local.squareAt(dropAt + 2 * i + 1);
    }
    for (std::int64_t i = dropping; i < adding; ++i) {
        local.take(first + i);
        sum -= local.squareAt(dropAt + 2 * i);
        sum += local.squareAt(addAt + 2 * i + 1);
    }
    for (std::int64_t i = adding; i < top; ++i) {
        local.take(first + i);
        sum += local.squareAt(addAt + 2 * i);
        sum += local.squareAt(addAt + 2 * i + 1);
    }
    lanes.k = local.k;
    return sum;
}

}  // namespace

ActiveWindows::ActiveWindows(const TakeAnalysis& analysis, std::int64_t count, double rateHz, float* weighted)
    : analysis_(analysis), count_(std::max<std::int64_t>(count, 0)), weighted_(weighted) {
    weighting_.prepare(rateHz);
    // No classes (or no frame grid): no window can be shown to be voice.
    if (!analysis.frameClasses.empty() && analysis.hopSize > 0 && rateHz >= 10.0) {
        const auto window = static_cast<std::int64_t>(0.4 * rateHz);
        if (count_ >= window) {
            window_ = window;
            step_ = static_cast<std::int64_t>(0.1 * rateHz);
        }
    }
    if (weighted_) return;
    // The slide paired with sample s reads back to s - window - step.
    std::int64_t size = kKept;
    while (size < window_ + 2 * step_) size *= 2;
    ring_.assign(static_cast<std::size_t>(size), 0.0f);
}

void ActiveWindows::add(const float* samples, std::int64_t n) {
    n = std::min(n, count_ - made_);
    if (n <= 0) return;
    if (window_ == 0) {
        // No windows: the weighted take is only kept.
        const auto mask = static_cast<std::int64_t>(ring_.size()) - 1;
        for (std::int64_t i = 0; i < n; i += kPiece) {
            oxl::cancelPoint();
            const std::int64_t m = std::min(kPiece, n - i);
            if (weighted_) {
                weighting_.process(samples + i, weighted_ + made_ + i, static_cast<std::size_t>(m));
            } else {
                for (std::int64_t j = 0; j < m; ++j)
                    ring_[static_cast<std::size_t>((made_ + i + j) & mask)] = weighting_.process(samples[i + j]);
            }
        }
        made_ += n;
        return;
    }
    if (weighted_) {
        OneStream<true, TakeStore> lanes(weighting_, TakeStore{weighted_}, samples, made_);
        run(lanes, n);
        lanes.storeBack();
    } else {
        OneStream<true, RingStore> lanes(weighting_, RingStore{ring_.data(), static_cast<std::int64_t>(ring_.size()) - 1},
                                         samples, made_);
        run(lanes, n);
        lanes.storeBack();
    }
}

void ActiveWindows::addWeighted(std::int64_t n) {
    n = std::min(n, count_ - made_);
    if (n <= 0 || !weighted_) return;
    if (window_ == 0) {
        made_ += n;
        return;
    }
    OneStream<false, TakeStore> lanes(weighting_, TakeStore{weighted_}, nullptr, made_);
    run(lanes, n);
}

void ActiveWindows::addTogether(ActiveWindows& a, const float* x, ActiveWindows& b, const float* y, std::int64_t n) {
#if defined(QM_VECTOR_LANES)
    const bool alike = a.window_ > 0 && !a.weighted_ && !b.weighted_ && a.count_ == b.count_ &&
                       a.window_ == b.window_ && a.step_ == b.step_ && a.made_ == b.made_ && a.next_ == b.next_ &&
                       a.ring_.size() == b.ring_.size();
    n = std::min(n, a.count_ - a.made_);
    if (alike && n > 0) {
        const auto mask = static_cast<std::int64_t>(a.ring_.size()) - 1;
        TwoStreams lanes(a.weighting_, b.weighting_, RingStore{a.ring_.data(), mask}, RingStore{b.ring_.data(), mask},
                         x, y, a.made_);
        a.partners_[0] = &b;
        a.run(lanes, n);
        a.partners_[0] = nullptr;
        lanes.storeBack();
        return;
    }
#endif
    a.add(x, n);
    b.add(y, n);
}

void ActiveWindows::addSideBySide(ActiveWindows* const* windows, const float* const* samples, int count,
                                  std::int64_t n) {
    if (count == 2) addTogether(*windows[0], samples[0], *windows[1], samples[1], n);
    if (count <= 2) {
        if (count == 1) windows[0]->add(samples[0], n);
        return;
    }
#if defined(QM_VECTOR_LANES)
    ActiveWindows& a = *windows[0];
    bool alike = count <= 4 && a.window_ > 0 && !a.weighted_;
    for (int j = 1; alike && j < count; ++j) {
        const ActiveWindows& b = *windows[j];
        alike = !b.weighted_ && a.count_ == b.count_ && a.window_ == b.window_ && a.step_ == b.step_ &&
                a.made_ == b.made_ && a.next_ == b.next_ && a.ring_.size() == b.ring_.size();
    }
    const std::int64_t m = std::min(n, a.count_ - a.made_);
    if (alike && m > 0) {
        const auto mask = static_cast<std::int64_t>(a.ring_.size()) - 1;
        KWeighting* filters[4];
        RingStore rings[4];
        for (int j = 0; j < count; ++j) {
            filters[j] = &windows[j]->weighting_;
            rings[j] = RingStore{windows[j]->ring_.data(), mask};
        }
        const auto walk = [&](auto lanes) {
            for (int j = 1; j < count; ++j) a.partners_[j - 1] = windows[j];
            a.run(lanes, m);
            for (ActiveWindows*& partner : a.partners_) partner = nullptr;
            lanes.storeBack();
        };
        if (count == 3) walk(FourStreams<3>(filters, rings, samples, a.made_));
        else walk(FourStreams<4>(filters, rings, samples, a.made_));
        return;
    }
#endif
    for (int j = 0; j < count; ++j) windows[j]->add(samples[j], n);
}

// Samples made_ .. made_ + n of each stream in `lanes`. The first window's sum is formed as its samples
// come; the slide to window m (its step subtractions, then its step additions) runs two operations per
// sample of the step after window m, paired with weighing it.
template <class Lanes>
void ActiveWindows::run(Lanes& lanes, std::int64_t n) {
    constexpr int kStreams = Lanes::kStreams;
    ActiveWindows* const streams[4] = {this, partners_[0], partners_[1], partners_[2]};
    const std::int64_t window = window_, step = step_;
    const std::int64_t end = made_ + n;
    // The running sums in a local, so that they stay in registers.
    typename Lanes::Sum sum{};
    for (int l = 0; l < kStreams; ++l) Lanes::setLane(sum, l, streams[l]->sum_);
    const auto slide = [&](std::int64_t m, std::int64_t o) { slideOp(lanes, sum, m, window, step, o); };
    // Window m judged on each stream's sum, the rounding residue of the subtractions clamped first.
    const auto judged = [&](std::int64_t m) {
        for (int l = 0; l < kStreams; ++l) {
            double v = Lanes::lane(sum, l);
            if (v < 0.0) {
                v = 0.0;
                Lanes::setLane(sum, l, v);
            }
            streams[l]->judge(m, v);
        }
        next_ = m + step;
    };

    std::int64_t s = made_;
    while (s < end && s < window) {
        oxl::cancelPoint();
        const std::int64_t to = std::min({end, window, s + kPiece});
        for (; s < to; ++s) sum += lanes.take(s);
    }
    if (next_ == 0 && s >= window) judged(0);  // a sum of squares: nothing to clamp
    while (s < end && s < window + step) {
        oxl::cancelPoint();
        const std::int64_t to = std::min({end, window + step, s + kPiece});
        for (; s < to; ++s) lanes.take(s);
    }
    while (s < end) {
        oxl::cancelPoint();
        const std::int64_t m = next_, first = m + window;
        const std::int64_t to = std::min(step, end - first);
        if constexpr (Lanes::kWeighs) {
            sum = weighSlides(lanes, sum, m, window, step, s - first, to);
        } else {
            sum = slideOps(lanes, sum, m, window, step, 2 * (s - first), 2 * to);
        }
        s = first + to;
        if (to == step) judged(m);
    }
    made_ = end;
    // The take is in: the last slide whose window it holds finishes with no samples to pair.
    const std::int64_t m = next_;
    if (made_ == count_ && m >= step && m + window <= count_) {
        for (std::int64_t o = 2 * (count_ - m - window); o < 2 * step; ++o) slide(m, o);
        judged(m);
    }
    for (int l = 0; l < kStreams; ++l) {
        streams[l]->sum_ = Lanes::lane(sum, l);
        streams[l]->made_ = made_;
        streams[l]->next_ = next_;
    }
}

// The window from m with the sum of its squares, kept as loose and maybe strict.
void ActiveWindows::judge(std::int64_t m, double sum) {
    const FrameClass* classes = analysis_.frameClasses.data();
    const std::int64_t first = frameOf(analysis_, m);
    const std::int64_t last = frameOf(analysis_, m + window_);
    std::int64_t voice = 0;
    std::int64_t pitchedOrSibilant = 0;
    for (std::int64_t f = first; f <= last; ++f) {
        const FrameClass c = classes[f];
        voice += isVoiceClass(c) ? 1 : 0;
        pitchedOrSibilant += (c == FrameClass::Voiced || c == FrameClass::Sibilant) ? 1 : 0;
    }
    const std::int64_t total = last - first + 1;
    if (10 * voice < 7 * total) return;
    const float loudness = static_cast<float>(lufsOf(sum / static_cast<double>(window_)));
    loose_.push_back(loudness);
    if (2 * pitchedOrSibilant >= total) strict_.push_back(loudness);
}

void ActiveWindows::copyWeighted(std::int64_t from, std::int64_t n, float* out) const {
    if (weighted_) {
        std::copy(weighted_ + from, weighted_ + from + n, out);
        return;
    }
    // At most two runs: to the ring's end, then from its start.
    const auto size = static_cast<std::int64_t>(ring_.size());
    const std::int64_t at = from & (size - 1);
    const std::int64_t first = std::min(n, size - at);
    std::copy(ring_.data() + at, ring_.data() + at + first, out);
    std::copy(ring_.data(), ring_.data() + (n - first), out + first);
}

float ActiveWindows::loudness() const { return powerMeanLoudness(loose_); }

float ActiveWindows::spread() const { return spreadOf(strict_); }

void ActiveWindows::shift(float db) {
    for (float& l : loose_) l += db;
    for (float& l : strict_) l += db;
}

float activeLoudness(const TakeAnalysis& analysis, const std::vector<float>& samples, double rateHz) {
    const auto count = static_cast<std::int64_t>(samples.size());
    ActiveWindows windows(analysis, count, rateHz);
    windows.add(samples.data(), count);
    return windows.loudness();
}

}  // namespace qm
