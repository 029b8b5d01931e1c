/*
 * Estimates the musical key of a recording. detectKey turns the samples into fractional note
 * numbers with pitchTrack and hands them to keyFromTrack, which removes the tuning offset, counts
 * steady notes by pitch class and takes the best of 24 profile correlations. No state outlives a
 * call, and a track with too few or evenly spread notes returns early with found still false.
 */
#include "analysis/KeyDetection.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/PitchDetector.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kTwoPi;


double profileMean(const double (&p)[12]) noexcept {
    double s = 0.0;
    for (double v : p) s += v;
    return s / 12.0;
}

double profileSquares(const double (&p)[12], double mean) noexcept {
    double s = 0.0;
    for (double v : p) s += (v - mean) * (v - mean);
    return s;
}

// Pitch class 0..11 of a finite note number, rounded half away from zero.
int pitchClass(double note) noexcept {
    // fmod keeps the sign of its input, so note -1 gives -1 and needs the 12 added to become class
    // 11.
    double c = std::fmod(std::round(note), 12.0);
    if (c < 0.0) c += 12.0;
    return std::clamp(static_cast<int>(c), 0, 11);
}

}  // namespace

PitchTrack pitchTrack(const float* samples, std::int64_t count, double rateHz) {
    PitchTrack track;
    if (!std::isfinite(rateHz) || rateHz <= 0.0) return track;
    PitchDetector detector;
    detector.prepare(rateHz);
    track.hop = detector.hopSize();
    const std::int64_t n = std::max<std::int64_t>(count, 0);
    track.notes.reserve(static_cast<std::size_t>(n / track.hop + 8));
    for (std::int64_t start = 0; start < n; start += kKeyTrackChunk) {
        const std::int64_t end = std::min<std::int64_t>(n, start + kKeyTrackChunk);
        bool analysed = false;
        for (std::int64_t i = start; i < end; ++i) {
            if (detector.push(samples[i])) {
                detector.analyzeFrame();
                analysed = true;
            }
        }
        // Without a new frame the detector's pitch is old; pushing it again would look like a
        // stable note.
        if (!analysed) continue;
        const double hz = detector.pitchHz();
        if (hz > 0.0) track.notes.push_back(static_cast<float>(69.0 + 12.0 * std::log2(std::max(hz, 1.0) / 440.0)));
    }
    return track;
}

// Averages the fractions as angles because they wrap: 59.9 and 60.1 have fractions 0.9 and 0.1,
// whose plain mean is 0.5, while the circular mean is 0. With no finite value both sums stay 0 and
// so does the result.
double tuningOffset(const float* notes, std::size_t count) noexcept {
    double c = 0.0, s = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = notes[i];
        if (!std::isfinite(v)) continue;
        const double phi = kTwoPi * (v - std::floor(v));
        c += std::cos(phi);
        s += std::sin(phi);
    }
    return std::atan2(s, c) / kTwoPi;
}

KeyResult keyFromTrack(const float* notes, std::size_t count, double secondsPerValue) noexcept {
    KeyResult result;
    // Set before the early returns, so a result without a key still reports its length.
    result.pitchedSeconds = static_cast<float>(secondsPerValue * static_cast<double>(count));
    if (count < kKeyMinTrackValues) return result;

    const double offset = tuningOffset(notes, count);
    // Stable notes: within 0.35 semitone of both neighbours (the first and last value have only one).
    int counts[12] = {};
    int total = 0;
    for (std::size_t i = 1; i + 1 < count; ++i) {
        const double v = notes[i];
        const double before = notes[i - 1];
        const double after = notes[i + 1];
        if (!std::isfinite(v) || !std::isfinite(before) || !std::isfinite(after)) continue;
        if (std::fabs(v - before) > kKeyStableStep || std::fabs(v - after) > kKeyStableStep) continue;
        // With an offset of 0.45, a note wavering between 60.40 and 60.55 becomes 59.95 to 60.10
        // and stays in class 0 instead of splitting between 0 and 1.
        ++counts[pitchClass(v - offset)];
        ++total;
    }
    if (total < kKeyMinStableNotes) return result;
    // A flat histogram scores every key 0: nothing was found. Judged on the counts, where equal is exact.
    bool flat = true;
    for (int c : counts) flat = flat && c == counts[0];
    if (flat) return result;

    double bins[12];
    double mean = 0.0;
    for (int k = 0; k < 12; ++k) {
        bins[k] = static_cast<double>(counts[k]) / static_cast<double>(total);
        mean += bins[k];
    }
    mean /= 12.0;
    double spread = 0.0;
    for (double b : bins) spread += (b - mean) * (b - mean);

    const double* profiles[2] = {kMajorKeyProfile, kMinorKeyProfile};
    const double means[2] = {profileMean(kMajorKeyProfile), profileMean(kMinorKeyProfile)};
    const double squares[2] = {profileSquares(kMajorKeyProfile, means[0]), profileSquares(kMinorKeyProfile, means[1])};
    // Below the lowest possible correlation of -1, so the first candidate is taken.
    double best = -2.0;
    for (int r = 0; r < 12; ++r) {
        for (int m = 0; m < 2; ++m) {
            double correlation = 0.0;
            if (squares[m] > 0.0 && spread > 0.0) {
                double sum = 0.0;
                // Rotates the profile so that its index 0 falls on class r: for r = 7, class 7
                // reads index 0 and class 2 reads index 7.
                for (int k = 0; k < 12; ++k) sum += (profiles[m][(k - r + 12) % 12] - means[m]) * (bins[k] - mean);
                correlation = sum / std::sqrt(squares[m] * spread);
            }
            // Strictly greater: on a tie the lower rotation, and major before minor, stays.
            if (correlation > best) {
                best = correlation;
                result.tonic = r;
                result.mode = m + 1;
            }
        }
    }
    result.found = true;
    return result;
}

KeyResult detectKey(const float* samples, std::int64_t count, double rateHz) {
    const PitchTrack track = pitchTrack(samples, count, rateHz);
    // A rejected rate leaves hop at 0, which also keeps that rate out of the division.
    const double secondsPerValue = track.hop > 0 ? static_cast<double>(track.hop) / rateHz : 0.0;
    return keyFromTrack(track.notes.data(), track.notes.size(), secondsPerValue);
}

}  // namespace qm
