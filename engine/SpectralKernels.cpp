#include "engine/SpectralKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/SpectralCleanup.h"
#include "rack/dsp/FastMath.h"

namespace qm {

namespace {

// The element at count/2 of values [from, to] after a partial sort of a copy (at most 32 values).
float medianOf(const float* values, int from, int to, float* scratch) noexcept {
    const int count = std::min(to - from + 1, 32);
    std::copy(values + from, values + from + count, scratch);
    std::nth_element(scratch, scratch + count / 2, scratch + count);
    return scratch[count / 2];
}

}  // namespace

void binPeakDb(SpectralCleanup& sc, const float* power, float* peakDb, float* smoothDb) noexcept {
    const int bins = sc.bins_;
    if (bins < 2 || sc.rawPeakDb_.size() < static_cast<std::size_t>(bins)) return;  // not prepared
    const int c = bins - 1;
    const int h = std::min(std::max(sc.harmonicHalfWidth_, 1), c);
    float* raw = sc.rawPeakDb_.data();
    double* prefix = sc.prefixSums_.data();

    // 1. Maxima over bins max(1, k-h)..min(c, k+h) as power dB: a running maximum over the last 2h+1
    //    bins pushed, read h bins behind the newest; past the last bin it is fed values that never win.
    RunningMaximum& running = sc.runningMax_;
    running.setWindow(2 * h + 1);
    for (int i = 1; i <= c + h; ++i) {
        const float m = running.push(i <= c ? power[i] : -std::numeric_limits<float>::infinity());
        if (i - h >= 1) raw[i - h] = 3.0103f * fastLog2(m + 1e-30f);
    }
    raw[0] = raw[1];

    // 2. The peak envelope: the same window's mean of raw, from prefix sums.
    prefix[0] = 0.0;
    for (int k = 0; k <= c; ++k) prefix[k + 1] = prefix[k] + raw[k];
    for (int k = 1; k <= c; ++k) {
        const int lo = std::max(1, k - h), hi = std::min(c, k + h);
        peakDb[k] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / (hi - lo + 1));
    }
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
    //    width (narrower where the harmonics are far apart), so single peaks never lift it.
    //    The half-octave window slides by one band: it is kept sorted (one value leaves, one enters)
    //    and its median read off, the value a partial sort would place there. The own window is sorted
    //    only where it differs from the half-octave one.
    float* scratch = sc.medianScratch_;
    float* sorted = sc.medianWindow_;
    int size = 0, first = 0, last = -1;
    for (int b = 0; b < B; ++b) {
        const int lo = std::max(0, b - 12), hi = std::min(b + 12, B - 1);
        while (last < hi) {
            const float v = means[++last];
            const int at = static_cast<int>(std::upper_bound(sorted, sorted + size, v) - sorted);
            std::copy_backward(sorted + at, sorted + size, sorted + size + 1);
            sorted[at] = v;
            ++size;
        }
        while (first < lo) {
            const float v = means[first++];
            int at = static_cast<int>(std::find(sorted, sorted + size, v) - sorted);
            if (at == size) at = size - 1;  // not found (only a NaN could do that): size stays right
            std::copy(sorted + at + 1, sorted + size, sorted + at);
            --size;
        }
        const float wide = sorted[size / 2];
        const int w = sc.bandWidth_[static_cast<std::size_t>(b)];
        const int ownLo = std::max(0, b - w), ownHi = std::min(b + w, B - 1);
        const float own = ownLo == lo && ownHi == hi ? wide : medianOf(means, ownLo, ownHi, scratch);
        env[b] = std::max(wide, own);
    }

    // 5. Back to bins by linear interpolation at each bin's band position.
    const float* pos = sc.bandPos_.data();
    for (int k = 1; k <= c; ++k) {
        if (B < 2) {
            smoothDb[k] = B == 1 ? env[0] : peakDb[k];
            continue;
        }
        const float p = pos[k];
        const int i = std::clamp(static_cast<int>(p), 0, B - 2);  // p is held to 0..B-1 at prepare
        smoothDb[k] = env[i] + (env[i + 1] - env[i]) * std::clamp(p - static_cast<float>(i), 0.0f, 1.0f);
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
