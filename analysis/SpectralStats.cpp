#include "analysis/SpectralStats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analysis/Percentile.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kSixthOctave;

constexpr double kHarmonicsPerBand = 0.23156333016903374;  // 2^(1/6) - 2^(-1/6): third-octave width / centre
constexpr double kQuarterToneStep = 0.029302236643492074;  // 2^(1/24) - 1: a 1/24 octave in bins of i
constexpr double kMaxHarmonics = 65536.0;  // far past any spectrum; bounds the work vector for odd callers

// Nearest bin of a position given in bins; clamped in floating point first, so a NaN or huge position
// cannot overflow the conversion (NaN and negatives give bin 0).
std::int64_t nearestBin(double position) {
    if (!(position > 0.0)) return 0;
    return std::llround(std::min(position, 1e15));
}

// Truncation of a non-negative bin position; NaN and negatives give -1, huge values a far bin.
std::int64_t truncatedBin(double position) {
    if (!(position >= 0.0)) return -1;
    return static_cast<std::int64_t>(std::min(position, 1e15));
}

double bandPowerDb(double power) { return 10.0 * std::log10(power > 1e-30 ? power : 1e-30); }

// Fine (1/24 octave) and coarse (1/2 octave) smoothing of a linear power spectrum, in dB.
void fineAndCoarse(const std::vector<double>& power, std::vector<double>& fine, std::vector<double>& coarse,
                   double binWidthHz) {
    std::vector<double> db(power.size());
    for (std::size_t k = 0; k < power.size(); ++k) db[k] = bandPowerDb(power[k]);
    smoothFractionalOctave(db, fine, binWidthHz, 1.0 / 24.0);
    smoothFractionalOctave(db, coarse, binWidthHz, 0.5);
}

// Largest fine-minus-coarse difference over bins i - c..i + c that exist; -99 when none does.
double largestRise(const std::vector<double>& fine, const std::vector<double>& coarse, std::int64_t i,
                   std::int64_t c) {
    const std::int64_t last = static_cast<std::int64_t>(std::min(fine.size(), coarse.size())) - 1;
    double best = -99.0;
    for (std::int64_t j = std::max<std::int64_t>(i - c, 0); j <= std::min(i + c, last); ++j)
        best = std::max(best, fine[static_cast<std::size_t>(j)] - coarse[static_cast<std::size_t>(j)]);
    return best;
}

struct Candidate {
    double hz;
    double q;
    float excessDb;
};

}  // namespace

ToneProfile toneProfile(const TakeAnalysis& analysis) {
    ToneProfile p;
    ToneProfile::setDefaults(p);
    if (!analysis.valid) return p;
    p[ToneProfile::kPitchMedianHz] = analysis.pitchMedian;
    p[ToneProfile::kPitchP5Hz] = analysis.pitchP5;
    p[ToneProfile::kPitchP10Hz] = analysis.pitchP10;
    p[ToneProfile::kPitchP90Hz] = analysis.pitchP90;
    p[ToneProfile::kSibilanceHz] = analysis.sibilanceFrequency;
    p[ToneProfile::kTopHz] = analysis.topFrequency;
    p[ToneProfile::kActiveSeconds] = analysis.activeSeconds;
    p[ToneProfile::kValid] = 1.0f;

    const std::vector<float>& source = analysis.toneSpectrum.empty() ? analysis.voiceSpectrum : analysis.toneSpectrum;
    const std::vector<float>& centres = analysis.bandCentres;
    // Below the lowest sung notes there are no harmonics, and above the top the voice is under the noise.
    const float lowest = 0.8f * analysis.pitchP10;
    const float highest = 1.05f * analysis.topFrequency;
    for (int i = 0; i < ToneProfile::kPoints; ++i) {
        const float f = ToneProfile::pointHz(i);
        p[ToneProfile::kLevels + i] = bandLevelAt(centres, source, f);
        const bool marked = !centres.empty() && f >= lowest && f <= highest && f <= centres.back();
        p[ToneProfile::kMarks + i] = marked ? 1.0f : 0.0f;
    }
    return p;
}

std::vector<float> bandEnergies(const std::vector<double>& spectrum, const std::vector<float>& centres,
                                double binWidthHz) {
    std::vector<float> out(centres.size());
    const std::int64_t bins = static_cast<std::int64_t>(spectrum.size());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const double c = centres[i];
        const double lo = c / kSixthOctave;
        const double hi = c * kSixthOctave;
        const std::int64_t k1 = nearestBin(lo / binWidthHz);
        const std::int64_t kmax = std::max(k1, nearestBin(hi / binWidthHz));
        double sum = 0.0;
        for (std::int64_t k = k1; k <= kmax && k < bins; ++k) sum += spectrum[static_cast<std::size_t>(k)];
        const double value = (hi - lo) / binWidthHz / static_cast<double>(kmax - k1 + 1) * sum;
        out[i] = static_cast<float>(10.0 * std::log10(std::max(value, 1e-30)));
    }
    return out;
}

float bandLevelAt(const std::vector<float>& centres, const std::vector<float>& levels, float frequencyHz) {
    const std::size_t n = std::min(centres.size(), levels.size());
    if (n == 0) return 0.0f;
    if (frequencyHz <= centres[0]) return levels[0];
    if (frequencyHz >= centres[n - 1]) return levels[n - 1];
    std::size_t i = 0;
    while (i + 2 < n && !(frequencyHz <= centres[i + 1])) ++i;
    const float span = std::log(centres[i + 1]) - std::log(centres[i]);
    if (!(span > 0.0f)) return levels[i];  // repeated centre: no slope to follow
    return levels[i] + (levels[i + 1] - levels[i]) * (std::log(frequencyHz) - std::log(centres[i])) / span;
}

void harmonicLevels(const double* spectrum, std::size_t binCount, const std::vector<float>& centres,
                    std::vector<double>& levels, std::vector<double>& powerSums, std::vector<std::int32_t>& counts,
                    double binWidthHz, double f0Hz, double upperHz) {
    if (!(f0Hz > 55.0 && f0Hz < 1100.0) || !(binWidthHz > 0.0)) return;
    const double harmonics = upperHz / f0Hz;
    if (!(harmonics >= 2.0)) return;
    const std::int64_t h = static_cast<std::int64_t>(std::min(harmonics, kMaxHarmonics));

    // Each harmonic's level: the largest bin within +-0.3 f0 (at least one bin) of its nominal place,
    // which tolerates vibrato and the pitch estimate's error without reaching the next harmonic.
    levels.assign(static_cast<std::size_t>(h) + 1, 0.0);
    const double reach = std::max(0.3 * f0Hz / binWidthHz, 1.0);
    const double lastBin = static_cast<double>(binCount) - 1.0;
    for (std::int64_t k = 1; k <= h; ++k) {
        const double at = f0Hz * static_cast<double>(k) / binWidthHz;
        const double lo = std::max(std::floor(at - reach), 1.0);
        const double hi = std::min(std::ceil(at + reach), lastBin);
        if (lo > hi) {
            levels[static_cast<std::size_t>(k)] = -300.0;
            continue;
        }
        double best = 0.0;
        for (std::size_t b = static_cast<std::size_t>(lo); b <= static_cast<std::size_t>(hi); ++b)
            if (spectrum[b] > best) best = spectrum[b];
        levels[static_cast<std::size_t>(k)] = 10.0 * std::log10(best + 1e-30);
    }

    const double top = static_cast<double>(h) * f0Hz;
    const std::size_t bands = std::min({centres.size(), powerSums.size(), counts.size()});
    for (std::size_t i = 0; i < bands; ++i) {
        const double c = centres[i];
        if (c < f0Hz) continue;
        if (c >= top) break;
        // Just below top, c / f0 can round up to h: the pair is then h - 1, h.
        const std::int64_t k = std::clamp<std::int64_t>(static_cast<std::int64_t>(c / f0Hz), 1, h - 1);
        const double kd = static_cast<double>(k);
        const double u = std::log(c / (kd * f0Hz)) / std::log((kd + 1.0) / kd);
        const double level = (1.0 - u) * levels[static_cast<std::size_t>(k)] + u * levels[static_cast<std::size_t>(k) + 1];
        ++counts[i];
        powerSums[i] += std::pow(10.0, level / 10.0) * c * kHarmonicsPerBand / f0Hz;
    }
}

void harmonicOffset(TakeAnalysis& analysis, const std::vector<double>& powerSums,
                    const std::vector<std::int32_t>& counts, std::int32_t voicedCount) {
    const std::vector<float>& centres = analysis.bandCentres;
    const std::vector<float>& voice = analysis.voiceSpectrum;
    std::vector<float>& harmonic = analysis.harmonicSpectrum;
    const std::size_t bands = centres.size();
    auto voiceAt = [&](std::size_t b) { return b < voice.size() ? voice[b] : -200.0f; };

    // Bands that enough voiced frames reached.
    harmonic.assign(bands, -200.0f);
    const std::int32_t minCount = std::max(voicedCount / 5, 10);
    for (std::size_t b = 0; b < std::min({bands, powerSums.size(), counts.size()}); ++b) {
        if (counts[b] >= minCount)
            harmonic[b] = static_cast<float>(10.0 * std::log10(powerSums[b] / counts[b] + 1e-30));
    }

    // Level the envelope with the voice spectrum where both are sound: above the first formant's
    // harmonics pile-up and below the sibilance, 5..12 x the pitch.
    const float pitch = analysis.pitchMedian > 50.0f ? analysis.pitchMedian : 150.0f;
    const float lo = std::max(5.0f * pitch, 450.0f);
    const float hi = std::max(std::min(12.0f * pitch, 1800.0f), 1.5f * lo);
    std::vector<float> differences;
    auto collect = [&](float from, float to) {
        for (std::size_t b = 0; b < bands; ++b)
            if (centres[b] >= from && centres[b] <= to && harmonic[b] > -150.0f)
                differences.push_back(voiceAt(b) - harmonic[b]);
    };
    collect(lo, hi);
    if (differences.size() <= 2) collect(300.0f, 3000.0f);
    const float offset = pct::quantile(differences, 0.5, 0.0f);
    for (float& v : harmonic)
        if (v > -150.0f) v += offset;

    // Tone: the envelope where the harmonics are sparse (low), the voice spectrum where they are dense.
    const float corner = std::clamp(5.0f * pitch, 400.0f, 1000.0f);
    const float top = 1.6f * corner;
    const float blendSpan = std::log(1.6f);
    analysis.toneSpectrum.resize(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        const float c = centres[b];
        const float h = harmonic[b];
        const float v = voiceAt(b);
        float tone;
        if (h < -150.0f || c >= top) {
            tone = v;
        } else if (c <= corner) {
            tone = h;
        } else {
            const float u = std::log(c / corner) / blendSpan;
            tone = (1.0f - u) * h + u * v;
        }
        analysis.toneSpectrum[b] = tone;
    }
}

float resonanceDepth(float excessDb) { return std::min((excessDb < 7.0f ? 0.6f : 0.85f) * excessDb, 8.0f); }

void resonancePeaks(const std::vector<double>& voicedMean, const std::vector<double>& lowPitchMean,
                    const std::vector<double>& highPitchMean, std::int32_t lowCount, std::int32_t highCount,
                    std::vector<ResonancePeak>& out, double binWidthHz, double highestHz) {
    out.clear();
    if (!(binWidthHz > 0.0)) return;
    std::vector<double> fine, coarse;
    fineAndCoarse(voicedMean, fine, coarse, binWidthHz);
    // A harmonic moves with the pitch, a resonance of the voice does not: when both halves of the pitch
    // range have frames enough, a resonance must show in both.
    const bool splitCheck = lowCount > 14 && highCount > 14;
    std::vector<double> lowFine, lowCoarse, highFine, highCoarse;
    if (splitCheck) {
        fineAndCoarse(lowPitchMean, lowFine, lowCoarse, binWidthHz);
        fineAndCoarse(highPitchMean, highFine, highCoarse, binWidthHz);
    }

    const std::int64_t n = static_cast<std::int64_t>(voicedMean.size());
    const std::int64_t first = std::max<std::int64_t>(truncatedBin(250.0 / binWidthHz), 2);
    const std::int64_t last = std::min(n - 3, truncatedBin(highestHz / binWidthHz));
    std::vector<Candidate> candidates;
    for (std::int64_t i = first; i <= last; ++i) {
        const double f = fine[static_cast<std::size_t>(i)];
        const double g = coarse[static_cast<std::size_t>(i)];
        if (!(f - g >= 4.0 && f >= fine[static_cast<std::size_t>(i - 1)] && f >= fine[static_cast<std::size_t>(i + 1)]))
            continue;
        if (splitCheck) {
            const std::int64_t c = std::max<std::int64_t>(
                static_cast<std::int64_t>(static_cast<double>(i) * kQuarterToneStep), 1);
            if (!(largestRise(lowFine, lowCoarse, i, c) >= 3.0 && largestRise(highFine, highCoarse, i, c) >= 3.0))
                continue;
        }
        // Width at half the excess (or 8 dB down, whichever comes first), walking out to the scan ends.
        const double half = g + 0.5 * (f - g);
        const double floor8 = f - 8.0;
        auto edge = [&](std::int64_t j) {
            const double v = fine[static_cast<std::size_t>(j)];
            return v <= half || v <= floor8;
        };
        std::int64_t left = i;
        if (i > first) {
            left = first;
            for (std::int64_t j = i - 1; j > first; --j)
                if (edge(j)) {
                    left = j;
                    break;
                }
        }
        std::int64_t right = i;
        if (i < last) {
            right = last;
            for (std::int64_t j = i + 1; j < last; ++j)
                if (edge(j)) {
                    right = j;
                    break;
                }
        }
        const double bandwidth = binWidthHz * static_cast<double>(std::max<std::int64_t>(right - left, 1));
        const double hz = binWidthHz * static_cast<double>(i);
        if (bandwidth > 0.35 * hz) continue;  // a broad hump is tone, not a resonance
        candidates.push_back({hz, std::clamp(hz / bandwidth, 3.0, 10.0), static_cast<float>(f - g)});
    }

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.excessDb > b.excessDb; });
    for (const Candidate& c : candidates) {
        if (out.size() == 3) break;
        bool near = false;
        for (const ResonancePeak& taken : out) near = near || std::fabs(std::log2(c.hz / taken.hz)) < 1.0 / 3.0;
        if (near) continue;
        out.push_back({static_cast<float>(c.hz), resonanceDepth(c.excessDb), static_cast<float>(c.q), c.excessDb});
    }
}

void smoothFractionalOctave(const std::vector<double>& spectrumDb, std::vector<double>& out, double /*binWidthHz*/,
                            double fraction) {
    const std::size_t n = spectrumDb.size();
    out.assign(n, 0.0);
    if (n == 0) return;
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + std::pow(10.0, spectrumDb[k] / 10.0);
    if (n == 1) {
        out[0] = bandPowerDb(prefix[1]);  // one bin: nothing to smooth over
        return;
    }
    const double r = std::exp2(fraction / 2.0);
    const double lastBin = static_cast<double>(n - 1);
    for (std::size_t i = 1; i < n; ++i) {
        const double x = static_cast<double>(i);
        // Clamped in floating point: a negative or NaN fraction must not send the window out of bounds.
        double lo = std::floor(x / r);
        lo = lo >= 1.0 ? std::min(lo, lastBin) : 1.0;
        double hi = std::ceil(x * r);
        hi = hi <= lastBin ? std::max(hi, lo) : lastBin;
        const std::size_t a = static_cast<std::size_t>(lo);
        const std::size_t b = static_cast<std::size_t>(hi);
        out[i] = bandPowerDb((prefix[b + 1] - prefix[a]) / static_cast<double>(b - a + 1));
    }
    out[0] = out[1];
}

float essVoiceGap(const std::vector<FrameClass>& classes, const std::vector<float>& energies) {
    std::vector<float> voiced, sibilant;
    for (std::size_t m = 0; m < std::min(classes.size(), energies.size()); ++m) {
        if (classes[m] == FrameClass::Voiced) voiced.push_back(static_cast<float>(bandPowerDb(energies[m])));
        else if (classes[m] == FrameClass::Sibilant) sibilant.push_back(static_cast<float>(bandPowerDb(energies[m])));
    }
    if (sibilant.size() < 3 || voiced.size() < 10) return 0.0f;
    return pct::quantile(sibilant, 0.5) - pct::quantile(voiced, 0.5);
}

float medianCrest(const float* samples, std::int64_t count, const TakeAnalysis& analysis, double rateHz) {
    constexpr float kNone = 10.0f;
    const double blockSamples = 0.1 * rateHz;
    // No classes: no block can be shown to be voice (and the frame mapping has nothing to clamp to).
    if (!(blockSamples >= 1.0) || analysis.frameClasses.empty() || analysis.hopSize <= 0 || samples == nullptr)
        return kNone;
    const std::int64_t block = static_cast<std::int64_t>(std::min(blockSamples, 9e18));
    if (count < block) return kNone;

    std::vector<float> crests;
    for (std::int64_t s = 0; s <= count - block; s += block) {
        const std::int64_t first = frameOf(analysis, s);
        const std::int64_t last = frameOf(analysis, s + block);
        std::int64_t voice = 0;
        for (std::int64_t m = first; m <= last; ++m)
            voice += isVoiceClass(analysis.frameClasses[static_cast<std::size_t>(m)]) ? 1 : 0;
        if (10 * voice < 7 * (last - first + 1)) continue;
        double squares = 0.0;
        float peak = 0.0f;
        for (std::int64_t i = s; i < s + block; ++i) {
            const float x = samples[i];
            squares += static_cast<double>(x) * x;
            peak = std::max(peak, std::fabs(x));
        }
        const double rms = std::sqrt(squares / static_cast<double>(block));
        if (rms > 1e-7) crests.push_back(static_cast<float>(20.0 * std::log10(peak / rms)));
    }
    if (crests.size() <= 4) return kNone;
    return pct::quantile(crests, 0.5);
}

}  // namespace qm
