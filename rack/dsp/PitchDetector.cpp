#include "rack/dsp/PitchDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "rack/dsp/VectorLanes.h"

namespace qm {

void PitchDetector::prepare(double sampleRateHz) {
    sampleRate_ = sampleRateHz;
    frameSize_ = sampleRateHz <= 50000.0 ? 2048 : (sampleRateHz <= 100000.0 ? 4096 : 8192);
    window_ = frameSize_ / 2;
    hop_ = frameSize_ / 8;
    // 1100 Hz and 45 Hz bound the search; the clamps keep the casts defined for any rate.
    const double shortest = std::floor(std::clamp(sampleRateHz / 1100.0, 2.0, double(window_)));
    const double longest = std::ceil(std::clamp(sampleRateHz / 45.0, 2.0, double(window_)));
    shortestLag_ = static_cast<int>(shortest);
    longestLag_ = std::max(shortestLag_, static_cast<int>(longest));

    const auto n = static_cast<std::size_t>(frameSize_);
    ring_.assign(n, 0.0f);
    fft_.plan(frameSize_);
    halfFft_.plan(frameSize_ / 2);
    frame_.assign(n, 0.0);
    spectrumA_.assign(n, {0.0, 0.0});
    spectrumB_.assign(n / 2, {0.0, 0.0});
    unpack_.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        unpack_[k] = {std::cos(phase), std::sin(phase)};
    }
    correlation_.assign(n, 0.0);
    energy_.assign(n + 1, 0.0);
    q_.assign(static_cast<std::size_t>(window_) + 1, 1.0);
    running_.assign(static_cast<std::size_t>(window_) + 1, 0.0);
    floatFft_.plan(frameSize_);
    floatHalfFft_.plan(frameSize_ / 2);
    floatRe_.assign(n, 0.0f);
    floatIm_.assign(n, 0.0f);
    floatHalfRe_.assign(n / 2, 0.0f);
    floatHalfIm_.assign(n / 2, 0.0f);
    floatUnpackRe_.resize(n / 2);
    floatUnpackIm_.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        floatUnpackRe_[k] = static_cast<float>(unpack_[k].real());
        floatUnpackIm_[k] = static_cast<float>(unpack_[k].imag());
    }
    reset();
}

void PitchDetector::reset() noexcept {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    writeIndex_ = 0;
    filled_ = 0;
    sinceLast_ = 0;
    medianHz_ = rawHz_ = confidence_ = periodSamples_ = 0.0f;
    levelDb_ = kRestLevelDb;
    history_[0] = history_[1] = history_[2] = 0.0f;
    framesSeen_ = 0;
}

bool PitchDetector::push(float sample) noexcept {
    ring_[static_cast<std::size_t>(writeIndex_)] = std::isfinite(sample) ? sample : 0.0f;
    writeIndex_ = (writeIndex_ + 1) & (frameSize_ - 1);
    if (filled_ < frameSize_) ++filled_;
    if (++sinceLast_ < hop_) return false;
    sinceLast_ = 0;
    return filled_ >= frameSize_;
}

void PitchDetector::analyzeFrame() noexcept {
    const int n = frameSize_;
    const int w = window_;
    if (n == 0) return;

    // Oldest sample first: the ring's write index points at it.
    for (int k = 0; k < n; ++k) frame_[static_cast<std::size_t>(k)] = ring_[static_cast<std::size_t>((writeIndex_ + k) & (n - 1))];

    energy_[0] = 0.0;
    for (int k = 0; k < n; ++k) {
        const double x = frame_[static_cast<std::size_t>(k)];
        // A float squared in double is exact (48 significant bits), so the plain sum rounds once, as
        // a fused one would, without a library call on targets that have no fused instruction.
        energy_[static_cast<std::size_t>(k) + 1] = x * x + energy_[static_cast<std::size_t>(k)];
    }
    const double windowEnergy = energy_[static_cast<std::size_t>(w)];
    const double levelDb = 10.0 * std::log10(windowEnergy / w + 1e-20);
    levelDb_ = static_cast<float>(levelDb);
    if (!(levelDb > kSilenceDb)) {
        finishFrame(0.0f, 0.0f);
        return;
    }

    // The float transform's values stay under 4 N^2 S[N]: far louder frames than any audio (an
    // amplitude past about 1e12) take the double one, which keeps them finite.
    const bool floatPath = floatCorrelation_ && floatFft_.size() == n && energy_[static_cast<std::size_t>(n)] < 1e30;
    if (floatPath)
        computeFloatCorrelation();
    else
        computeNormalizedDifference();
    LagChoice choice = chooseLag(q_.data(), w, shortestLag_, longestLag_);
    if (floatPath && choice.index > 0) choice = refineWithDirectSums(choice);
    if (choice.lag <= 0.0) {
        finishFrame(0.0f, 0.0f);
        return;
    }
    finishFrame(static_cast<float>(sampleRate_ / choice.lag), static_cast<float>(std::clamp(1.0 - choice.q, 0.0, 1.0)));
}

// r(tau) = sum_{j<W} x[j] x[j+tau] as the inverse transform of conj(A) B, A the transform of the first
// half padded with zeros, B of the whole frame: the frame is twice the window, so no lag wraps round.
// Both real transforms come out of one complex one (a in the real part, b in the imaginary part).
// The correlation is real, so its inverse is one half-size complex inverse: the even lags come out in
// the real parts and the odd lags in the imaginary parts of the transform of
// H_k = (C_k + C_k+N/2) + i (C_k - C_k+N/2) exp(2 pi i k / N), k < N/2, each twice its value.
void PitchDetector::computeNormalizedDifference() noexcept {
    const int n = frameSize_;
    const int w = window_;
    const int half = n / 2;
    auto* z = spectrumA_.data();
    const double* x = frame_.data();
    for (int k = 0; k < w; ++k) z[k] = {x[k], x[k]};
    for (int k = w; k < n; ++k) z[k] = {0.0, x[k]};
    fft_.transform(z, false);

    // C_k = conj(A_k) B_k with A = (Z_k + conj Z_-k) / 2, B = (Z_k - conj Z_-k) / 2i.
    const auto product = [z, n](int k, double& re, double& im) {
        const std::complex<double> zk = z[k];
        const std::complex<double> zm = std::conj(z[(n - k) & (n - 1)]);
        const double ar = 0.5 * (zk.real() + zm.real()), ai = 0.5 * (zk.imag() + zm.imag());
        const double br = 0.5 * (zk.imag() - zm.imag()), bi = -0.5 * (zk.real() - zm.real());
        re = ar * br + ai * bi;
        im = ar * bi - ai * br;
    };
    auto* h = spectrumB_.data();
    int k = 0;
#if defined(__aarch64__)
    // Bins k and k + 1 a vector (real and imaginary parts loaded apart), each lane the scalar loop's
    // operations in its order. Bins 0 and 1 pair with bins 0 and n - 1, which are not neighbours: they
    // run in the scalar loop below.
    if (half >= 4) {
        const double* zd = reinterpret_cast<const double*>(z);
        const double* ud = reinterpret_cast<const double*>(unpack_.data());
        double* hd = reinterpret_cast<double*>(h);
        const auto reversed = [](float64x2_t v) { return vextq_f64(v, v, 1); };
        // C at bins k, k + 1 from Z there and the conjugates of Z at -k, -k - 1.
        const auto productPair = [&](const double* at, const double* mirror, float64x2_t& re, float64x2_t& im) {
            const float64x2x2_t zk = vld2q_f64(at);
            const float64x2x2_t zr = vld2q_f64(mirror);  // bins -k - 1, -k
            const float64x2_t mr = reversed(zr.val[0]), mi = vnegq_f64(reversed(zr.val[1]));
            const float64x2_t ar = vmulq_n_f64(vaddq_f64(zk.val[0], mr), 0.5), ai = vmulq_n_f64(vaddq_f64(zk.val[1], mi), 0.5);
            const float64x2_t br = vmulq_n_f64(vsubq_f64(zk.val[1], mi), 0.5), bi = vmulq_n_f64(vsubq_f64(zk.val[0], mr), -0.5);
            re = vaddq_f64(vmulq_f64(ar, br), vmulq_f64(ai, bi));
            im = vsubq_f64(vmulq_f64(ar, bi), vmulq_f64(ai, br));
        };
        for (k = 2; k + 2 <= half; k += 2) {
            float64x2_t lr, li, ur, ui;
            productPair(zd + 2 * k, zd + 2 * (n - k - 1), lr, li);
            productPair(zd + 2 * (k + half), zd + 2 * (half - k - 1), ur, ui);
            const float64x2_t dr = vsubq_f64(lr, ur), di = vsubq_f64(li, ui);
            const float64x2x2_t t = vld2q_f64(ud + 2 * k);
            const float64x2_t orr = vsubq_f64(vmulq_f64(dr, t.val[0]), vmulq_f64(di, t.val[1]));
            const float64x2_t oi = vaddq_f64(vmulq_f64(dr, t.val[1]), vmulq_f64(di, t.val[0]));
            vst2q_f64(hd + 2 * k, float64x2x2_t{{vsubq_f64(vaddq_f64(lr, ur), oi), vaddq_f64(vaddq_f64(li, ui), orr)}});
        }
        k = 0;
    }
    const int scalarEnd = half >= 4 ? 2 : half;
#else
    const int scalarEnd = half;
#endif
    for (; k < scalarEnd; ++k) {
        double lr, li, ur, ui;
        product(k, lr, li);
        product(k + half, ur, ui);
        const double dr = lr - ur, di = li - ui;
        const double tr = unpack_[static_cast<std::size_t>(k)].real(), ti = unpack_[static_cast<std::size_t>(k)].imag();
        const double orr = dr * tr - di * ti, oi = dr * ti + di * tr;
        h[k] = {(lr + ur) - oi, (li + ui) + orr};
    }
    halfFft_.transform(h, true);
    double* r = correlation_.data();
    for (int k = 0; k < half; ++k) {
        r[2 * k] = 0.5 * h[k].real();
        r[2 * k + 1] = 0.5 * h[k].imag();
    }
    normalizeDifference();
}

void PitchDetector::normalizeDifference() noexcept {
    const int w = window_;
    const double* r = correlation_.data();
    const double* s = energy_.data();
    const double windowEnergy = s[w];
    q_[0] = 1.0;
    running_[0] = 0.0;
    double running = 0.0;
    for (int tau = 1; tau <= w; ++tau) {
        double d = windowEnergy + (s[w + tau] - s[tau]) - 2.0 * r[tau];
        if (d < 0.0) d = 0.0;
        running += d;
        running_[static_cast<std::size_t>(tau)] = running;
        q_[static_cast<std::size_t>(tau)] = running > 0.0 ? d * tau / running : 1.0;
    }
}

// The same correlation as computeNormalizedDifference in float split arrays: the frame enters the
// transform in bit-reversed order, the product is packed for the half-size inverse as there (here
// four times its value: the halves are left out), and the inverse runs as a forward transform with
// the parts swapped, from natural order into bit-reversed order, read back through the table.
void PitchDetector::computeFloatCorrelation() noexcept {
    const int n = frameSize_;
    const int w = window_;
    const int half = n / 2;
    float* zr = floatRe_.data();
    float* zi = floatIm_.data();
    const std::int32_t* order = floatFft_.bitReversal();
    const float* ring = ring_.data();
    // An even position i reads frame sample k = order[i] < N/2 (the window: real and imaginary part),
    // the odd one after it k + N/2 (imaginary part only).
    for (int i = 0; i < n; i += 2) {
        const int at = writeIndex_ + order[i];
        const float x = ring[at & (n - 1)];
        zr[i] = x;
        zi[i] = x;
        zr[i + 1] = 0.0f;
        zi[i + 1] = ring[(at + w) & (n - 1)];
    }
    floatFft_.forwardFromReversed(zr, zi);

    // Bin p with its mirror m: 2A = (zr[p] + zr[m], zi[p] - zi[m]), 2B = (zi[p] + zi[m], zr[m] - zr[p]),
    // 4C = conj(2A) 2B. H_k from the lower bin k and the upper bin k + N/2, as in the double form.
    float* hr = floatHalfRe_.data();
    float* hi = floatHalfIm_.data();
    const float* ur = floatUnpackRe_.data();
    const float* ui = floatUnpackIm_.data();
    // Bins 0..3 one at a time (bin 0's mirror is not a neighbour).
    for (int k = 0; k < 4; ++k) {
        const auto product = [zr, zi, n](int p, float& re, float& im) {
            const int m = (n - p) & (n - 1);
            const float ar = zr[p] + zr[m], ai = zi[p] - zi[m];
            const float br = zi[p] + zi[m], bi = zr[m] - zr[p];
            re = ar * br + ai * bi;
            im = ar * bi - ai * br;
        };
        float lr, li, vr, vi;
        product(k, lr, li);
        product(k + half, vr, vi);
        const float dr = lr - vr, di = li - vi;
        const float orr = dr * ur[k] - di * ui[k], oi = dr * ui[k] + di * ur[k];
        hr[k] = (lr + vr) - oi;
        hi[k] = (li + vi) + orr;
    }
    for (int k = 4; k < half; k += 4) {
        // Lower bins k..k+3 (mirrors N-k-3..N-k), upper bins k+N/2.. (mirrors N/2-k-3..N/2-k).
        const Float4 pr = loadLanes<Float4>(zr + k), pi = loadLanes<Float4>(zi + k);
        const Float4 mr = reverse4(loadLanes<Float4>(zr + n - k - 3)), mi = reverse4(loadLanes<Float4>(zi + n - k - 3));
        const Float4 qr = loadLanes<Float4>(zr + half + k), qi = loadLanes<Float4>(zi + half + k);
        const Float4 nr = reverse4(loadLanes<Float4>(zr + half - k - 3)), ni = reverse4(loadLanes<Float4>(zi + half - k - 3));
        const Float4 lar = pr + mr, lai = pi - mi, lbr = pi + mi, lbi = mr - pr;
        const Float4 lr = lar * lbr + lai * lbi, li = lar * lbi - lai * lbr;
        const Float4 uar = qr + nr, uai = qi - ni, ubr = qi + ni, ubi = nr - qr;
        const Float4 vr = uar * ubr + uai * ubi, vi = uar * ubi - uai * ubr;
        const Float4 dr = lr - vr, di = li - vi;
        const Float4 tr = loadLanes<Float4>(ur + k), ti = loadLanes<Float4>(ui + k);
        const Float4 orr = dr * tr - di * ti, oi = dr * ti + di * tr;
        storeLanes(hr + k, (lr + vr) - oi);
        storeLanes(hi + k, (li + vi) + orr);
    }
    floatHalfFft_.forwardToReversed(hi, hr);  // parts swapped: N/2 times the inverse, parts in place

    // r(2k) = Re(inverse)_k / 2 and r(2k + 1) = Im(inverse)_k / 2 of the double form; here H is four
    // times its value and the transform N/2 times the inverse: r = value / (4 N), exactly.
    const std::int32_t* back = floatHalfFft_.bitReversal();
    const double scale = 0.25 / n;
    double* r = correlation_.data();
    for (int k = 0; 2 * k <= w; ++k) {
        const std::size_t at = static_cast<std::size_t>(back[k]);
        r[2 * k] = scale * hr[at];
        r[2 * k + 1] = scale * hi[at];
    }
    normalizeDifference();
}

PitchDetector::LagChoice PitchDetector::refineWithDirectSums(const LagChoice& choice) noexcept {
    const int w = window_;
    // Three lags from the chosen one's left neighbour (kept at 1 or above and W or below).
    constexpr int lags = 3;
    const int first = std::min(std::max(choice.index - 1, 1), w - 2);
    const double* x = frame_.data();
    double sums[lags] = {0.0, 0.0, 0.0};
    for (int j = 0; j < w; ++j) {
        const double a = x[j];
        const double* b = x + j + first;
        // A float times a float is exact in double: the sums round once per term, in order.
        sums[0] += a * b[0];
        sums[1] += a * b[1];
        sums[2] += a * b[2];
    }
    const double* s = energy_.data();
    const double windowEnergy = s[w];
    double running = running_[static_cast<std::size_t>(first - 1)];
    for (int i = 0; i < lags; ++i) {
        const int tau = first + i;
        correlation_[static_cast<std::size_t>(tau)] = sums[i];
        double d = windowEnergy + (s[w + tau] - s[tau]) - 2.0 * sums[i];
        if (d < 0.0) d = 0.0;
        running += d;
        q_[static_cast<std::size_t>(tau)] = running > 0.0 ? d * tau / running : 1.0;
    }
    return chooseLag(q_.data(), w, shortestLag_, longestLag_);
}

namespace {

// Local minimum of q reached from p: left while the left neighbour is smaller, then right while the
// right neighbour is smaller, within lo..hi.
int descendFrom(const double* q, int p, int lo, int hi) noexcept {
    int m = p;
    while (m - 1 >= lo && q[m - 1] < q[m]) --m;
    while (m + 1 <= hi && q[m + 1] < q[m]) ++m;
    return m;
}

}  // namespace

PitchDetector::LagChoice PitchDetector::chooseLag(const double* q, int window, int shortestLag, int longestLag) noexcept {
    const int lo = shortestLag, hi = std::min(longestLag, window);
    if (hi < lo) return {};

    int candidate = -1;
    for (int tau = lo; tau <= hi; ++tau) {
        if (q[tau] < kDipThreshold) {
            candidate = tau;
            while (candidate < hi && q[candidate + 1] < q[candidate]) ++candidate;
            break;
        }
    }
    if (candidate < 0) {
        int best = lo;
        for (int tau = lo + 1; tau <= hi; ++tau)
            if (q[tau] < q[best]) best = tau;
        if (best < 1 || !(q[best] < kFallbackThreshold)) return {0.0, q[best]};
        candidate = best;
    }

    // A dip at half or a third of the lag that is nearly as deep is the true period (the candidate
    // was a multiple of it). Rounded half away from zero: (2 c + d) / (2 d) for positive c.
    for (int divisor : {2, 3}) {
        const int p = (2 * candidate + divisor) / (2 * divisor);
        if (p <= lo) continue;
        const int m = descendFrom(q, p, lo, hi);
        if (q[m] < kOctaveThreshold && q[m] < q[candidate] + kOctaveMargin) {
            if (m < 1) return {0.0, q[m]};
            candidate = m;
            break;
        }
    }

    const double v = q[candidate];
    double lag = candidate;
    if (candidate != 1 && candidate < window) {
        const double a = q[candidate - 1], b = q[candidate + 1];
        const double curvature = a - 2.0 * v + b;
        if (curvature > 1e-12) lag += std::clamp((a - b) * 0.5 / curvature, -0.5, 0.5);
    }
    return {lag, v, candidate};
}

void PitchDetector::finishFrame(float rawHz, float confidence) noexcept {
    rawHz_ = rawHz;
    confidence_ = confidence;
    history_[2] = history_[1];
    history_[1] = history_[0];
    history_[0] = rawHz;
    if (framesSeen_ < 3) ++framesSeen_;
    if (framesSeen_ < 3) {
        medianHz_ = rawHz;
    } else {
        const float a = history_[0], b = history_[1], c = history_[2];
        medianHz_ = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    periodSamples_ = medianHz_ > 0.0f ? static_cast<float>(sampleRate_ / medianHz_) : 0.0f;
}

}  // namespace qm
