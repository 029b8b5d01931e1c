#include "engine/SpectralKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/SpectralCleanup.h"
#include "rack/dsp/FastMath.h"

namespace qm {

namespace {

// Removes one copy of v from the sorted values [0, size) (the last one when v is not there: only a NaN
// can do that, and size stays right) and returns the new size.
int eraseSorted(float* sorted, int size, float v) noexcept {
    int at = static_cast<int>(std::find(sorted, sorted + size, v) - sorted);
    if (at == size) at = size - 1;
    std::copy(sorted + at + 1, sorted + size, sorted + at);
    return size - 1;
}

// Inserts v into the sorted values [0, size) after any equal ones and returns the new size.
int insertSorted(float* sorted, int size, float v) noexcept {
    const int at = static_cast<int>(std::upper_bound(sorted, sorted + size, v) - sorted);
    std::copy_backward(sorted + at, sorted + size, sorted + size + 1);
    sorted[at] = v;
    return size + 1;
}

// A window of consecutive values kept sorted while it moves: its median is the element at size/2,
// the value a partial sort of the window would place there (a maximum or a median is a choice among
// the values, never a new one, so the order of the work does not change any bit).
struct SortedWindow {
    float* sorted;
    int size = 0, first = 0, last = -1;

    // Moves the window to values[lo..hi] (lo <= hi).
    void moveTo(const float* values, int lo, int hi) noexcept {
        if (lo < first || lo > last) {  // backwards or past the old window: start afresh
            size = 0;
            first = lo;
            last = lo - 1;
        }
        while (last > hi) size = eraseSorted(sorted, size, values[last--]);
        while (first < lo) size = eraseSorted(sorted, size, values[first++]);
        while (last < hi) size = insertSorted(sorted, size, values[++last]);
    }
    float median() const noexcept { return sorted[size / 2]; }
};

}  // namespace

void binPeakDb(SpectralCleanup& sc, const float* power, float* peakDb, float* smoothDb) noexcept {
    const int bins = sc.bins_;
    if (bins < 2 || sc.rawPeakDb_.size() < static_cast<std::size_t>(bins)) return;  // not prepared
    const int c = bins - 1;
    const int h = std::min(std::max(sc.harmonicHalfWidth_, 1), c);
    float* raw = sc.rawPeakDb_.data();
    double* prefix = sc.prefixSums_.data();

    // 1. Maxima over bins max(1, k-h)..min(c, k+h) as power dB. Bins 1..c padded with h values that
    //    never win on either side (q[j] = bin j - h + 1), then cut into blocks of W = 2h + 1: the
    //    window of bin k, q[k-1 .. k-1+2h], is the tail of one block and the head of the next, the
    //    larger of a backward running maximum and a forward one (van Herk, Gil and Werman).
    const int W = 2 * h + 1;
    const int L = c + 2 * h;
    float* q = sc.maxPadded_.data();
    float* forward = sc.maxForward_.data();
    float* backward = sc.maxBackward_.data();
    constexpr float kNever = -std::numeric_limits<float>::infinity();
    std::fill(q, q + h, kNever);
    std::copy(power + 1, power + c + 1, q + h);
    std::fill(q + h + c, q + L, kNever);
    for (int b0 = 0; b0 < L; b0 += W) {
        const int b1 = std::min(b0 + W, L);
        float m = q[b0];
        forward[b0] = m;
        for (int j = b0 + 1; j < b1; ++j) forward[j] = m = std::max(m, q[j]);
        m = q[b1 - 1];
        backward[b1 - 1] = m;
        for (int j = b1 - 2; j >= b0; --j) backward[j] = m = std::max(m, q[j]);
    }
    for (int k = 1; k <= c; ++k) raw[k] = std::max(backward[k - 1], forward[k - 1 + 2 * h]);
    for (int k = 1; k <= c; ++k) raw[k] = 3.0103f * fastLog2(raw[k] + 1e-30f);
    raw[0] = raw[1];

    // 2. The peak envelope: the same window's mean of raw, from prefix sums; the bins whose window
    //    lies inside 1..c in a loop of their own (one divisor: it vectorises).
    prefix[0] = 0.0;
    for (int k = 0; k <= c; ++k) prefix[k + 1] = prefix[k] + raw[k];
    auto edgeMean = [&](int k) {
        const int lo = std::max(1, k - h), hi = std::min(c, k + h);
        peakDb[k] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / (hi - lo + 1));
    };
    const int innerLo = std::min(h + 1, c + 1), innerHi = std::max(innerLo - 1, c - h);
    for (int k = 1; k < innerLo; ++k) edgeMean(k);
    const double count = W;
    for (int k = innerLo; k <= innerHi; ++k) peakDb[k] = static_cast<float>((prefix[k + h + 1] - prefix[k - h]) / count);
    for (int k = innerHi + 1; k <= c; ++k) edgeMean(k);
    peakDb[0] = peakDb[1];

    // 3. Band means of the peak envelope; an empty band (below a bin wide) takes its nearest bin.
    const int B = sc.bandCount();
    float* means = sc.bandMeans_.data();
    float* env = sc.bandEnvelope_.data();
    for (int b = 0; b < B; ++b) {
        const int lo = sc.bandLo_[static_cast<std::size_t>(b)], hi = sc.bandHi_[static_cast<std::size_t>(b)];
        if (hi > lo) {
            double sum = 0.0;
            for (int k = lo; k < hi; ++k) sum += peakDb[k];
            means[b] = static_cast<float>(sum / (hi - lo));
        } else {
            means[b] = peakDb[std::min(lo, c)];
        }
    }

    // 4. Band envelope: the larger of a half-octave median either side and one over the band's own
    //    width (narrower where the harmonics are far apart), so single peaks never lift it. Both
    //    windows slide along the bands kept sorted (values leave and enter, no sort per band); the
    //    own one is read only where it differs from the half-octave one.
    SortedWindow wide{sc.medianWindow_};
    SortedWindow own{sc.medianScratch_};
    for (int b = 0; b < B; ++b) {
        const int lo = std::max(0, b - 12), hi = std::min(b + 12, B - 1);
        wide.moveTo(means, lo, hi);
        const float w1 = wide.median();
        const int w = sc.bandWidth_[static_cast<std::size_t>(b)];
        const int ownLo = std::max(0, b - w), ownHi = std::min(b + w, B - 1);
        float w2 = w1;
        if (ownLo != lo || ownHi != hi) {
            own.moveTo(means, ownLo, ownHi);
            w2 = own.median();
        }
        env[b] = std::max(w1, w2);
    }

    // 5. Back to bins by linear interpolation at each bin's band position; the bins of one band
    //    interval in a row (prepared with the geometry).
    if (B < 2) {
        for (int k = 1; k <= c; ++k) smoothDb[k] = B == 1 ? env[0] : peakDb[k];
    } else {
        const float* fraction = sc.binFraction_.data();
        const int* run = sc.bandRunStart_.data();
        for (int i = 0; i + 1 < B; ++i) {
            const float e0 = env[i], e1 = env[i + 1];
            for (int k = run[i]; k < run[i + 1]; ++k) smoothDb[k] = e0 + (e1 - e0) * fraction[k];
        }
    }
    smoothDb[0] = smoothDb[1];
}

int clickGainMask(const float* energy, const float* peak, int n, const float* nextEnergy, const float* nextPeak, int m,
                  float* gains, int* state, float floor, float quietDb, float recentDb, float limitDb, float depthDb,
                  float* confidence, float* crestDb) noexcept {
    // Confidence carried in, held to 0..1 (NaN as 0) so that every gain stays in 0..1.
    const float given = confidence ? *confidence : 1.0f;
    double g = given > 0.0f ? std::min(given, 1.0f) : 0.0f;
    for (int i = 0; i < n; ++i) gains[i] = 1.0f;
    const int previous = state ? *state : 0;
    if (state) *state = 0;
    if (!nextEnergy) m = 0;
    // Written so that NaN levels or depth also leave everything alone.
    if (!(depthDb > 0.05f) || !(quietDb < limitDb) || !(recentDb < limitDb)) return 0;

    const double F = floor > 1e-11f ? double(floor) : 1e-11;  // NaN as the minimum
    const double runThreshold = F * 31.6;   // +15 dB
    const double heightThreshold = F * 63.1;  // +18 dB
    const double target = F * 3.98;        // +6 dB
    const double leastGain = std::pow(10.0, -double(depthDb) / 20.0);

    int count = 0;
    for (int r = 0; r < n;) {
        int s = r;
        while (s < n && !(energy[s] > runThreshold)) ++s;
        if (s == n) break;
        int e = s;
        double A = 0.0;
        for (; e < n && energy[e] > runThreshold; ++e) A = std::max(A, double(energy[e]));
        const bool reachesEnd = e == n;
        r = e;

        if (s == 0 && previous == 2) {  // the run the previous call rejected goes on
            if (reachesEnd && state) *state = 2;
            continue;
        }
        int length = e - s;
        if (reachesEnd) {
            int j = 0;
            for (; j < m && nextEnergy[j] > runThreshold; ++j) A = std::max(A, double(nextEnergy[j]));
            length += j;
        }
        const bool continuation = s == 0 && previous == 1;  // keeps the confidence it was accepted with
        if (!continuation) {
            if (length > 6 || !(A > heightThreshold)) {
                if (reachesEnd && state) *state = 2;
                continue;
            }
            g = 1.0;
            if (peak) {
                // Crest over [s, max(e, s + 3)): at least three slices, continued into the next ones.
                double sum = 0.0, largest = 0.0;
                int used = 0;
                for (int i = s; i < std::max(e, s + 3); ++i) {
                    if (i < n) {
                        sum += energy[i];
                        largest = std::max(largest, double(peak[i]));
                    } else if (i - n < m) {
                        sum += nextEnergy[i - n];
                        if (nextPeak) largest = std::max(largest, double(nextPeak[i - n]));
                    } else {
                        break;
                    }
                    ++used;
                }
                const double mean = sum / used;
                const double crest = mean > 0.0 ? 20.0 * std::log10(largest / std::sqrt(mean) + 1e-9) : 0.0;
                const double rise = (crest - 8.0) / 5.0;  // 0 at 8 dB, 1 at 13 dB
                g = rise > 0.0 ? std::min(rise, 1.0) : 0.0;
                if (crestDb) *crestDb = static_cast<float>(crest);
            }
        }

        if (g > 0.0) {
            for (int k = s; k < e; ++k) {
                const double toTarget = std::sqrt(target / double(energy[k]));
                gains[k] = static_cast<float>(1.0 - g * (1.0 - std::max(leastGain, toTarget)));
            }
            // Half the cut in dB on either side.
            if (s > 0) gains[s - 1] = std::min(gains[s - 1], std::sqrt(gains[s]));
            if (!reachesEnd) gains[e] = std::min(gains[e], std::sqrt(gains[e - 1]));
            if (g >= 0.5 && !continuation) ++count;
        }
        if (reachesEnd && state) *state = 1;
    }
    if (confidence) *confidence = static_cast<float>(g);
    return count;
}

}  // namespace qm
