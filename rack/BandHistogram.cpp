/*
 * Keeps weighted histograms of levels in half-dB bins and reads percentiles from them by
 * interpolation. A histogram can also be rebuilt from five stored percentile levels, which gives
 * back an approximate shape to go on adding to. BandHistogramSlot feeds a group of histograms with
 * the same time step, keeps running means of two further values beside them, and fades old weight
 * once more time than the memory has been gathered.
 */
#include "rack/BandHistogram.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qm::suite {

// A level 3.2 dB above kLowestDb gives floor(6.4) = bin 6; levels outside the range count in the
// end bins.
int BandHistogram::binOf(float levelDb) noexcept {
    const float x = std::floor((levelDb - kLowestDb) * 2.0f);
    // Written so that NaN lands on bin 0: converting NaN to an integer is undefined behaviour.
    return x >= 0.0f ? (x < float(kBins - 1) ? static_cast<int>(x) : kBins - 1) : 0;
}

void BandHistogram::clear() noexcept {
    std::fill(std::begin(bins), std::end(bins), 0.0f);
    total = 0.0f;
}

void BandHistogram::add(float levelDb, float weight) noexcept {
    bins[binOf(levelDb)] += weight;
    total += weight;
}

float BandHistogram::percentile(float fraction) const noexcept {
    if (!(total > 0.0f)) return 0.0f;
    const float target = fraction * total;
    float sum = 0.0f;
    for (int i = 0; i < kBins; ++i) {
        const float before = sum;
        sum += bins[i];
        if (sum >= target) {
            // With weight 2 in bin 10 and 2 in bin 11, fraction 0.75 seeks 3: phi is (3 - 2) / 2 =
            // 0.5, so the answer is 5.75 dB above kLowestDb. An empty bin gets here only as bin 0
            // with a target of zero or less.
            const float phi = bins[i] > 0.0f ? (target - before) / bins[i] : 0.5f;
            return (float(i) + phi) * 0.5f + kLowestDb;
        }
    }
    // Reached when the fraction is above 1, or when rounding leaves the sum of the bins just short
    // of `total`.
    return kUnreachedDb;
}

void BandHistogram::capturePercentiles(float* out) const noexcept {
    for (int p = 0; p < 5; ++p) out[p] = percentile(kFractions[p]);
}

void BandHistogram::rebuild(const float* levels, float weight) noexcept {
    clear();
    for (int i = 0; i < 5; ++i) {
        // The negated test also turns NaN away. Levels out of range or out of order leave the
        // histogram empty.
        if (!(levels[i] >= kLowestDb && levels[i] <= kUnreachedDb)) return;
        if (i > 0 && levels[i] < levels[i - 1]) return;
    }
    const float points[7] = {levels[0] - 4.0f, levels[0], levels[1], levels[2], levels[3], levels[4], levels[4] + 4.0f};
    // Running sums are 0.1, 0.5, 0.8, 0.9, 0.95 and 1, so the five levels come back as the 10, 50,
    // 80, 90 and 95 % points, to within the bin width; the outer segments are 4 dB tails.
    constexpr float kMass[6] = {0.1f, 0.4f, 0.3f, 0.1f, 0.05f, 0.05f};
    for (int s = 0; s < 6; ++s) {
        const float start = points[s], end = points[s + 1], mass = weight * kMass[s];
        const float length = end - start;
        // Equal neighbouring levels are allowed; their mass goes into one bin whole, which avoids
        // dividing by a length near zero.
        if (length < 0.001f) {
            bins[binOf(start)] += mass;
            total += mass;
            continue;
        }
        // Step from bin boundary to bin boundary; each step's share goes to the bin of its midpoint.
        float x = start;
        for (int steps = 0; x < end && steps <= 2 * kBins; ++steps) {  // at most one step per bin
            // A segment from 0.25 to 1.25 dB above kLowestDb is cut at 0.5 and 1.0, and its bins
            // get 25, 50 and 25 % of the mass.
            const float boundary = (std::floor((x - kLowestDb) * 2.0f) + 1.0f) * 0.5f + kLowestDb;
            const float next = std::min(boundary, end);
            const float share = mass * (next - x) / length;
            bins[binOf(0.5f * (x + next))] += share;
            total += share;
            x = next;
        }
    }
}

void BandHistogramSlot::clear() noexcept {
    valid = false;
    for (auto& h : histograms) h.clear();
    seconds = 0.0;
    decaySeconds = 0.0f;
}

void BandHistogramSlot::add(const float* levels, float dt, float lnBoomHz, float lnMudHz,
                            float memorySeconds) noexcept {
    double s = seconds + dt;
    if (valid) {
        // Mean weighted by time: after 9 s, a 1 s step moves it a tenth of the way. Once `seconds`
        // is capped, a step's share stops shrinking, so the mean keeps following new values.
        lnBoom += (lnBoomHz - lnBoom) * static_cast<float>(dt / s);
        lnMud += (lnMudHz - lnMud) * static_cast<float>(dt / s);
    } else {
        lnBoom = lnBoomHz;
        lnMud = lnMudHz;
        valid = true;
    }
    seconds = std::min(s, kMaxSeconds);
    for (int h = 0; h < kHistograms; ++h) histograms[h].add(levels[h], dt);
    if (seconds > memorySeconds) {
        decaySeconds += dt;
        if (decaySeconds >= 1.0f) {
            // Fading waits for a full second to gather, which spares an exp and a pass over the
            // bins on each call. Bins and total shrink by the same factor, so percentiles hold;
            // with a 30 s memory, one second leaves about 0.967.
            const float factor = std::exp(-decaySeconds / memorySeconds);
            for (auto& h : histograms) {
                for (float& b : h.bins) b *= factor;
                h.total *= factor;
            }
            decaySeconds = 0.0f;
        }
    } else {
        decaySeconds = 0.0f;
    }
}

}  // namespace qm::suite
