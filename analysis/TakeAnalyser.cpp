#include "analysis/TakeAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/AnalysisFft.h"
#include "analysis/FiniteTake.h"
#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/SincDecimate.h"
#include "analysis/SpectralStats.h"
#include "analysis/YinPitch.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kPi;
using constants::kSixthOctave;
using constants::kLufsOffset;

constexpr double kSemitone = 1.0594630943592953;    // 2^(1/12)
constexpr int kSibilanceBands = 14;                 // sixth-octave bands from 2.8 kHz (to about 14 kHz)
constexpr float kNoFloor = -1000.0f;
constexpr std::int32_t kAnalyserMinVoicedFrames = 20;

// Float-to-integer conversion of a measured quantity, clamped in floating point first (NaN gives lo).
std::int64_t clampedFloor(double x, std::int64_t lo, std::int64_t hi) {
    if (!(x > static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(std::floor(x));
}

// Everything the frame loop keeps for the later steps.
struct FrameData {
    std::vector<float> loudness;     // LUFS
    std::vector<float> levelDb;
    std::vector<float> f0Hz;
    std::vector<float> aperiodicity;
    std::vector<float> flatness;     // 300 Hz..8 kHz
    std::vector<float> highDb;       // power 4.5..12 kHz, dB
    std::vector<float> sibilanceBands;  // kSibilanceBands per frame, linear power
};

// The class spectra: linear power per bin, summed then divided by their frame counts.
struct ClassSums {
    explicit ClassSums(std::size_t bins)
        : voiced(bins), low(bins), high(bins), sibilant(bins), silence(bins), floor(bins) {}
    std::vector<double> voiced, low, high, sibilant, silence, floor;
    std::int32_t voicedCount = 0, lowCount = 0, highCount = 0, sibilantCount = 0, silentCount = 0,
                 floorCount = 0;
};

void divide(std::vector<double>& sum, std::int32_t count) {
    if (count == 0) return;
    for (double& v : sum) v /= static_cast<double>(count);
}

void addTo(std::vector<double>& sum, const std::vector<double>& p) {
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
}

// Floor reference on the frame levels: the level under which a steady tone is taken for the room, not
// the voice. With enough frames under the loudness gate the quiet frames are the floor and no reference
// is needed; otherwise a quiet end that is either far below the loud end or itself flat is the floor.
float floorReferenceOf(const std::vector<float>& levels, float quiet, std::int64_t framesAtOrBelowGate) {
    if (framesAtOrBelowGate >= 5) return kNoFloor;
    const float p2 = pct::quantile(levels, 0.02);
    const float p98 = pct::quantile(levels, 0.98);
    float ref = (quiet <= p98 - 25.0f || quiet - p2 <= 1.5f) ? quiet : kNoFloor;
    if (ref == kNoFloor) {
        const float p1 = pct::quantile(levels, 0.01);
        const float p3 = pct::quantile(levels, 0.03);
        if (p3 - p1 <= 2.5f && p3 <= p98 - 20.0f) ref = p3;
    }
    return ref;
}

// Weighted log-frequency centre of the sibilant excess over the voice between 3.5 and 11 kHz; the
// loudest sibilant band per Hz when the sibilant frames nowhere exceed twice the voice.
float sibilanceFrequencyOf(const ClassSums& means, double rateHz, double binWidthHz, std::int64_t lastBin) {
    if (means.sibilantCount < 3) return static_cast<float>(std::min(0.8 * rateHz / 2.0, 6500.0));
    const double upper = std::min(0.9 * rateHz / 2.0, 11000.0);
    if (upper < 3500.0) return 6500.0f;
    auto bin = [&](double f) { return clampedFloor(f / binWidthHz + 0.5, 0, lastBin); };
    double weightSum = 0.0;
    double weighted = 0.0;
    double best = -1.0;
    double candidate = 3500.0;
    for (double f = 3500.0; f <= upper; f *= kSemitone) {
        double s = 0.0;
        double v = 0.0;
        for (std::int64_t k = bin(f / kSemitone); k <= bin(f * kSemitone); ++k) {
            s += means.sibilant[static_cast<std::size_t>(k)];
            v += means.voiced[static_cast<std::size_t>(k)];
        }
        const double excess = s - 2.0 * v > 0.0 ? s - 2.0 * v : 0.0;
        weightSum += excess;
        weighted += excess * std::log2(f);
        if (s / f > best) {
            best = s / f;
            candidate = f;
        }
    }
    if (weightSum > 0.0) return static_cast<float>(std::clamp(std::exp2(weighted / weightSum), 3500.0, 10000.0));
    return static_cast<float>(candidate);
}

// First breath frame at or after i; the frame count when there is none.
std::size_t nextBreath(const std::vector<FrameClass>& classes, std::size_t i) {
    while (i < classes.size() && classes[i] != FrameClass::Breath) ++i;
    return i;
}

}  // namespace

bool isSteadyPitch(float f0Hz, float aperiodicity, bool hasNeighbours, float prevF0Hz, float nextF0Hz) {
    if (!(aperiodicity < 0.25f)) return false;
    if (f0Hz < 70.0f || f0Hz >= 1100.0f) return true;
    if (!(f0Hz < 400.0f) || !hasNeighbours) return false;
    bool hum = false;
    for (const HumLine& line : kHumLines) hum = hum || std::fabs(f0Hz - line.hz) <= line.toleranceHz;
    const float hold = 0.003f * f0Hz;
    return hum && std::fabs(prevF0Hz - f0Hz) <= hold && std::fabs(nextF0Hz - f0Hz) <= hold;
}

bool isFloorHiss(float highBandDb, float flatness, float highFloorDb) {
    return flatness > 0.3f && highBandDb < highFloorDb + 6.0f;
}

float highBandFloorOf(const std::vector<float>& highDb, const std::vector<float>& loudness, float gate) {
    std::vector<float> sounding;
    for (std::size_t m = 0; m < highDb.size() && m < loudness.size(); ++m)
        if (loudness[m] > gate) sounding.push_back(highDb[m]);
    return pct::quantile(sounding, 0.05, -300.0f);
}

FrameClass classifyFrame(const FrameMeasures& frame, bool steadyPitch, const ClassGates& gates) {
    const bool nearFloor = frame.levelDb <= gates.floorReference + 2.0f;
    const bool pitched = frame.aperiodicity < 0.25f;
    if (frame.loudness <= gates.gate || (steadyPitch && nearFloor) || (!pitched && nearFloor))
        return FrameClass::Silent;
    if (pitched && frame.f0Hz > 55.0f && frame.f0Hz < 1100.0f && frame.highBandRatio < 0.35f)
        return FrameClass::Voiced;
    if (frame.loudness > gates.loudnessP98 - 40.0f && frame.highBandRatio > 0.3f) return FrameClass::Sibilant;
    return FrameClass::Other;
}

void cleanBreathRuns(std::vector<FrameClass>& classes, const std::vector<float>& levelsDb,
                     std::vector<float>& breathLevels) {
    const std::size_t n = classes.size();
    for (std::size_t i = nextBreath(classes, 0), j = i; i < n; i = nextBreath(classes, j + 1)) {
        j = i;
        while (j + 1 < n && classes[j + 1] == FrameClass::Breath) ++j;
        const std::size_t length = j - i + 1;
        const bool afterVoiced = i > 0 && classes[i - 1] == FrameClass::Voiced;
        const bool beforeVoiced = j + 1 < n && classes[j + 1] == FrameClass::Voiced;
        // Short noisy runs that hang on a note are its onset or release, not a breath.
        if ((afterVoiced && length < 4) || (beforeVoiced && length < 2)) {
            for (std::size_t k = i; k <= j; ++k) classes[k] = FrameClass::Other;
        } else {
            for (std::size_t k = i; k <= j; ++k) breathLevels.push_back(levelsDb[k]);
        }
    }
}

std::int32_t markBreathEvents(const std::vector<FrameClass>& classes, const std::vector<float>& levelsDb,
                              std::vector<std::uint8_t>& marks) {
    const std::size_t n = classes.size();
    marks.assign(n, 0);
    std::int32_t events = 0;
    for (std::size_t i = nextBreath(classes, 0), j = i; i < n; i = nextBreath(classes, j + 1)) {
        j = i;
        for (;;) {
            if (j + 1 < n && classes[j + 1] == FrameClass::Breath) {
                ++j;
            } else if (j + 2 < n && classes[j + 1] != FrameClass::Voiced && classes[j + 2] == FrameClass::Breath) {
                j += 2;  // one frame of other sound inside a breath
            } else {
                break;
            }
        }
        const std::size_t length = j - i + 1;
        if (length >= 2 && length <= 20) {
            float lo = levelsDb[i];
            float hi = levelsDb[i];
            for (std::size_t k = i; k <= j; ++k) {
                if (classes[k] != FrameClass::Breath) continue;
                lo = std::min(lo, levelsDb[k]);
                hi = std::max(hi, levelsDb[k]);
            }
            // A breath swells and fades; a steady noise does not.
            if (hi - lo >= 5.0f) {
                ++events;
                for (std::size_t k = i; k <= j; ++k) marks[k] = classes[k] == FrameClass::Breath ? 1 : 0;
            }
        }
    }
    return events;
}

float topFrequencyOf(const std::vector<float>& centres, const std::vector<float>& voiceDb,
                     const std::vector<float>& silenceDb) {
    const std::size_t n = std::min({centres.size(), voiceDb.size(), silenceDb.size()});
    float top = 2000.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (centres[i] >= 2000.0f && voiceDb[i] > -50.0f && voiceDb[i] - silenceDb[i] > 10.0f) top = centres[i];
    }
    return top;
}

TakeAnalysis analyze(const float* samples, std::int64_t count, const std::vector<FrameClass>* givenClasses,
                     double rateHz, AnalysisScope scope) {
    TakeAnalysis result;
    if (!(std::isfinite(rateHz) && rateHz > 0.0)) return result;

    // Set-up and frame grid.
    result.sampleRate = rateHz;
    result.sampleCount = count;
    result.durationSeconds = static_cast<float>(static_cast<double>(count) / rateHz);
    const std::int32_t n = rateHz <= 30000.0 ? 2048 : 4096;
    const std::int32_t hop = n / 2;
    result.fftSize = n;
    result.hopSize = hop;
    if (samples == nullptr || count < 4 * static_cast<std::int64_t>(n)) return result;
    std::vector<float> finiteCopy;
    samples = finiteTake(samples, count, finiteCopy);
    const std::size_t frames = static_cast<std::size_t>((count - n) / hop + 1);
    const bool useGiven = givenClasses != nullptr && givenClasses->size() == frames;
    const bool whole = scope == AnalysisScope::Whole;
    const std::size_t total = static_cast<std::size_t>(count);

    // K-weighted copy, for the frame loudness and the loudness spread.
    std::vector<float> weighted;
    oxl::assignInPieces(weighted, total, 0.0f);
    kWeightInto(samples, weighted.data(), total, rateHz);

    // Pitch signal near 12 kHz: lags for 55..1100 Hz, a 35 ms window (two periods of the lowest pitch).
    const std::int32_t decimation =
        static_cast<std::int32_t>(std::max<std::int64_t>(clampedFloor(rateHz / 12000.0 + 0.5, 0, 1 << 20), 1));
    const double pitchRate = rateHz / decimation;
    const std::int32_t minLag = static_cast<std::int32_t>(std::max<std::int64_t>(clampedFloor(pitchRate / 1100.0, 0, 1 << 24), 2));
    const std::int32_t maxLag = static_cast<std::int32_t>(clampedFloor(pitchRate / 55.0, 0, 1 << 24));
    const std::int32_t window = static_cast<std::int32_t>(clampedFloor(0.035 * pitchRate, 0, 1 << 24));
    std::vector<float> pitchSignal;
    sincDecimate(samples, count, decimation, pitchSignal);
    std::vector<float> lagBuffer(static_cast<std::size_t>(maxLag) + 2);

    // Per-frame loudness and level (no window).
    FrameData fd;
    fd.loudness.resize(frames);
    fd.levelDb.resize(frames);
    for (std::size_t m = 0; m < frames; ++m) {
        oxl::cancelPoint();  // each frame: a design's analysis of its render may be abandoned
        const std::size_t first = m * static_cast<std::size_t>(hop);
        double kSum = 0.0;
        double sum = 0.0;
        for (std::size_t i = first; i < first + static_cast<std::size_t>(n); ++i) {
            kSum += static_cast<double>(weighted[i]) * weighted[i];
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        fd.loudness[m] = static_cast<float>(10.0 * std::log10(std::max(kSum / n, 1e-30)) + kLufsOffset);
        fd.levelDb[m] = static_cast<float>(10.0 * std::log10(std::max(sum / n, 1e-30)));
    }

    // Loudness gate.
    ClassGates gates;
    gates.loudnessP98 = pct::quantile(fd.loudness, 0.98);
    gates.gate = std::max(gates.loudnessP98 - 45.0f, -70.0f);

    // Pitch, window centred on the frame centre. A frame at or under the gate is silent whatever its
    // pitch, so its pitch is tracked only when something reads it: a frame the given classes call
    // voiced, or the neighbour of a pitched frame above the gate (the steady-tone test).
    fd.f0Hz.assign(frames, 0.0f);
    fd.aperiodicity.assign(frames, 1.0f);
    std::vector<std::uint8_t> tracked(frames, 0);
    const auto trackPitch = [&](std::size_t m) {
        if (tracked[m] != 0) return;
        tracked[m] = 1;
        const std::int64_t first = static_cast<std::int64_t>(m) * hop;
        const std::int64_t start = (first + hop) / decimation - window / 2;
        yinPitch(pitchSignal, start, window, minLag, maxLag, lagBuffer, fd.f0Hz[m], fd.aperiodicity[m], pitchRate);
    };
    for (std::size_t m = 0; m < frames; ++m) {
        if (fd.loudness[m] <= gates.gate && !(useGiven && (*givenClasses)[m] == FrameClass::Voiced)) continue;
        oxl::cancelPoint();
        trackPitch(m);
    }

    // Median pitch of the clearly pitched frames above the gate.
    {
        std::vector<float> pitched;
        for (std::size_t m = 0; m < frames; ++m) {
            const float f0 = fd.f0Hz[m];
            if (fd.loudness[m] > gates.gate && fd.aperiodicity[m] < 0.25f && f0 > 55.0f && f0 < 1100.0f)
                pitched.push_back(f0);
        }
        result.pitchMedian = pct::quantile(pitched, 0.5, 150.0f);
    }

    // Spectral set-up: periodic Hann window, bins 0..N/2.
    AnalysisFft fft;
    fft.plan(n);
    const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
    const std::int64_t lastBin = n / 2;
    std::vector<double> hann(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) hann[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
    const double binWidth = rateHz / n;
    auto bin = [&](double f) { return clampedFloor(f / binWidth + 0.5, 0, lastBin); };
    const double nyquistGuard = 0.95 * rateHz / 2.0;
    const std::int64_t b80 = bin(80.0);
    const std::int64_t b12k = bin(std::min(nyquistGuard, 12000.0));
    const std::int64_t b4500 = bin(4500.0);
    const std::int64_t b300 = bin(300.0);
    const std::int64_t b8k = bin(std::min(nyquistGuard, 8000.0));
    {
        const double limit = std::min(0.46 * rateHz, 20000.0);
        for (double c = 50.0; limit >= 50.0 && c <= limit; c *= kSemitone) result.bandCentres.push_back(static_cast<float>(c));
    }
    const std::size_t bands = result.bandCentres.size();
    // Sixth-octave bands from 2.8 kHz for the per-frame sibilance energy; those reaching past 95 % of
    // Nyquist stay empty.
    double sibLo[kSibilanceBands];
    double sibHi[kSibilanceBands];
    std::int64_t sibFirst[kSibilanceBands];
    std::int64_t sibEnd[kSibilanceBands];
    {
        double lo = 2800.0;
        bool open = true;
        for (int i = 0; i < kSibilanceBands; ++i, lo *= kSixthOctave) {
            sibLo[i] = lo;
            sibHi[i] = lo * kSixthOctave;
            open = open && sibHi[i] <= nyquistGuard;
            sibFirst[i] = open ? bin(lo) : 0;
            sibEnd[i] = open ? bin(sibHi[i]) : 0;
        }
    }
    result.frameClasses.assign(frames, FrameClass::Silent);

    // Floor reference.
    const float quiet = pct::quantile(fd.levelDb, 0.08);
    std::int64_t gated = 0;
    for (const float l : fd.loudness) gated += l <= gates.gate ? 1 : 0;
    gates.floorReference = floorReferenceOf(fd.levelDb, quiet, gated);

    // Frame loop: spectrum, spectral measures, own class, class sums.
    fd.flatness.assign(frames, 0.0f);
    fd.highDb.assign(frames, 0.0f);
    fd.sibilanceBands.assign(whole ? frames * kSibilanceBands : 0, 0.0f);
    ClassSums sums(bins);
    std::vector<float> voicedLoudness;
    std::vector<float> voicedLevels;
    std::vector<float> silentLevels;
    // Vowels for the tone: clean voiced frames inside voiced stretches, free of onsets and consonants.
    // A frame's neighbours are known once the next frame is classed (the breath steps below never
    // make or unmake a voiced frame), so its single-precision spectrum waits one frame and is summed
    // then, in frame order.
    const std::vector<FrameClass>& reference = useGiven ? *givenClasses : result.frameClasses;
    std::vector<double> vowelMean(bins, 0.0);
    std::int32_t vowels = 0;
    std::vector<float> heldVowel(bins);
    bool vowelHeld = false;
    std::vector<double> harmonicPower(bands, 0.0);     // per band, over the voiced frames
    std::vector<std::int32_t> harmonicCount(bands, 0);
    std::vector<double> harmonicWork;                  // one frame's harmonic levels
    const double harmonicTop = std::min(0.9 * rateHz / 2.0, 4500.0);
    std::vector<double> frame(static_cast<std::size_t>(n));
    std::vector<double> p(bins);
    const auto spectrumOf = [&](std::size_t m) {
        const float* x = samples + m * static_cast<std::size_t>(hop);
        for (std::int32_t i = 0; i < n; ++i) frame[static_cast<std::size_t>(i)] = x[i] * hann[static_cast<std::size_t>(i)];
        fft.powerSpectrum(frame.data(), p.data());
    };
    // Flat sibilant frames wait for the take's high-band floor, known once every frame is measured; those
    // that turn out to be esses join the sibilant sum then (their spectra taken again: few frames).
    std::vector<std::size_t> flatSibilants;
    for (std::size_t m = 0; m < frames; ++m) {
        oxl::cancelPoint();
        spectrumOf(m);

        double totalPower = 1e-24;
        for (std::int64_t k = b80; k <= b12k; ++k) totalPower += p[static_cast<std::size_t>(k)];
        double highPower = 0.0;
        for (std::int64_t k = b4500; k <= b12k; ++k) highPower += p[static_cast<std::size_t>(k)];
        const float highRatio = static_cast<float>(highPower / totalPower);
        fd.highDb[m] = static_cast<float>(10.0 * std::log10(highPower + 1e-30));

        for (int i = 0; whole && i < kSibilanceBands; ++i) {
            double e = 0.0;
            for (std::int64_t k = sibFirst[i]; k < sibEnd[i]; ++k) e += p[static_cast<std::size_t>(k)];
            fd.sibilanceBands[m * kSibilanceBands + static_cast<std::size_t>(i)] = static_cast<float>(e);
        }

        FrameMeasures fm;
        fm.loudness = fd.loudness[m];
        fm.levelDb = fd.levelDb[m];
        fm.f0Hz = fd.f0Hz[m];
        fm.aperiodicity = fd.aperiodicity[m];
        fm.highBandRatio = highRatio;
        const bool inside = m > 0 && m + 1 < frames;
        const bool aboveGate = !(fm.loudness <= gates.gate);  // as classifyFrame's silence test
        if (aboveGate && inside && fm.aperiodicity < 0.25f) {
            trackPitch(m - 1);
            trackPitch(m + 1);
        }
        const bool steady = aboveGate && isSteadyPitch(fm.f0Hz, fm.aperiodicity, inside,
                                                       inside ? fd.f0Hz[m - 1] : 0.0f, inside ? fd.f0Hz[m + 1] : 0.0f);
        const FrameClass own = classifyFrame(fm, steady, gates);
        result.frameClasses[m] = own;
        // Spectral flatness, geometric over arithmetic mean of the power at 300 Hz..8 kHz: only the
        // breath test (other sound) and the hiss test (sibilant frames) read it.
        if ((whole && own == FrameClass::Other) || own == FrameClass::Sibilant) {
            const std::int64_t last = std::max(b8k, b300);
            double logSum = 0.0;
            double linSum = 0.0;
            for (std::int64_t k = b300; k <= last; ++k) {
                logSum += std::log(p[static_cast<std::size_t>(k)] + 1e-24);
                linSum += p[static_cast<std::size_t>(k)];
            }
            const double count_ = static_cast<double>(last - b300 + 1);
            fd.flatness[m] = static_cast<float>(std::exp(logSum / count_) / (linSum / count_ + 1e-24));
        }
        const bool flatSibilant = own == FrameClass::Sibilant && fd.flatness[m] > 0.3f;
        if (flatSibilant) flatSibilants.push_back(m);
        if (own == FrameClass::Voiced) {
            voicedLoudness.push_back(fm.loudness);
            voicedLevels.push_back(fm.levelDb);
        }

        const FrameClass used = useGiven ? (*givenClasses)[m] : own;
        if (vowelHeld && m >= 2 && reference[m - 2] == FrameClass::Voiced && reference[m - 1] == FrameClass::Voiced &&
            reference[m] == FrameClass::Voiced) {
            for (std::size_t k = 0; k < bins; ++k) vowelMean[k] += heldVowel[k];
            ++vowels;
        }
        vowelHeld = used == FrameClass::Voiced && fm.aperiodicity < 0.2f;
        if (vowelHeld) std::copy(p.begin(), p.end(), heldVowel.begin());
        if (used == FrameClass::Voiced) {
            addTo(sums.voiced, p);
            ++sums.voicedCount;
            harmonicLevels(p.data(), bins, result.bandCentres, harmonicWork, harmonicPower, harmonicCount, binWidth,
                           fm.f0Hz, harmonicTop);
            if (fm.f0Hz < result.pitchMedian) {
                addTo(sums.low, p);
                ++sums.lowCount;
            } else {
                addTo(sums.high, p);
                ++sums.highCount;
            }
        } else if (used == FrameClass::Sibilant) {
            if (!(flatSibilant && !useGiven)) {  // added once the floor is known
                addTo(sums.sibilant, p);
                ++sums.sibilantCount;
            }
        } else if (own == FrameClass::Silent) {
            addTo(sums.silence, p);
            ++sums.silentCount;
            silentLevels.push_back(fm.levelDb);
        }
        if (fm.levelDb <= quiet) {
            addTo(sums.floor, p);
            ++sums.floorCount;
        }
    }

    // Hiss: a flat sibilant frame that does not stand out of the take's high-band floor is other sound.
    if (!flatSibilants.empty()) {
        const float highFloor = highBandFloorOf(fd.highDb, fd.loudness, gates.gate);
        for (const std::size_t m : flatSibilants) {
            if (isFloorHiss(fd.highDb[m], fd.flatness[m], highFloor)) {
                result.frameClasses[m] = FrameClass::Other;
            } else if (!useGiven) {
                oxl::cancelPoint();
                spectrumOf(m);
                addTo(sums.sibilant, p);
                ++sums.sibilantCount;
            }
        }
    }

    // Seconds and validity.
    std::int64_t active = 0;
    for (const FrameClass c : result.frameClasses) active += c != FrameClass::Silent ? 1 : 0;
    result.activeSeconds = static_cast<float>(static_cast<double>(active) * hop / rateHz);
    result.voicedSeconds = static_cast<float>(static_cast<double>(sums.voicedCount) * hop / rateHz);
    if (sums.voicedCount < kAnalyserMinVoicedFrames) {
        // Only the classes and the seconds are kept of a take with too little voice.
        result.pitchMedian = TakeAnalysis{}.pitchMedian;
        result.bandCentres.clear();
        return result;
    }

    // Voice statistics.
    result.voicedLoudness = pct::quantile(voicedLoudness, 0.5, 0.0f);
    result.voiceLevel = pct::quantile(voicedLevels, 0.5, 0.0f);
    {
        std::vector<float> f0s;
        for (std::size_t m = 0; m < frames; ++m)
            if (result.frameClasses[m] == FrameClass::Voiced) f0s.push_back(fd.f0Hz[m]);
        result.pitchP5 = pct::quantile(f0s, 0.05);
        result.pitchP10 = pct::quantile(f0s, 0.10);
        result.pitchP90 = pct::quantile(f0s, 0.90);
    }

    // Noise.
    result.noiseLevel = silentLevels.size() < 5 ? std::min(result.voiceLevel - 30.0f, quiet)
                                                : pct::quantile(silentLevels, 0.5);

    // Breaths: flat, quiet other sound; onsets and releases of notes excluded.
    if (whole) {
        for (std::size_t m = 0; m < frames; ++m) {
            if (result.frameClasses[m] == FrameClass::Other && fd.flatness[m] > 0.2f &&
                fd.levelDb[m] < result.voiceLevel - 9.0f)
                result.frameClasses[m] = FrameClass::Breath;
        }
        std::vector<float> breathLevels;
        cleanBreathRuns(result.frameClasses, fd.levelDb, breathLevels);
        if (breathLevels.size() < 3) {
            result.breathLevel = result.breathLevelHigh = result.voiceLevel - 30.0f;
        } else {
            result.breathLevel = pct::quantile(breathLevels, 0.5);
            result.breathLevelHigh = pct::quantile(breathLevels, 0.8);
        }
        result.breathEvents = markBreathEvents(result.frameClasses, fd.levelDb, result.breathMarks);
    }

    // Class means; too few silent frames borrow the quietest frames, or a voice 45 dB down.
    divide(sums.voiced, sums.voicedCount);
    divide(sums.low, sums.lowCount);
    divide(sums.high, sums.highCount);
    divide(sums.sibilant, sums.sibilantCount);
    divide(sums.silence, sums.silentCount);
    divide(sums.floor, sums.floorCount);
    if (sums.silentCount <= 4) {
        if (sums.floorCount > 0) {
            sums.silence = sums.floor;
        } else {
            for (std::size_t k = 0; k < bins; ++k) sums.silence[k] = sums.voiced[k] * 3e-5;
        }
    }

    const bool useVowels = vowels >= 20 && vowels >= sums.voicedCount * 3 / 10;
    if (useVowels) {
        divide(vowelMean, vowels);
    } else {
        vowelMean = sums.voiced;
    }

    if (std::getenv("QM_AN_DEBUG") != nullptr) {
        std::fprintf(stderr,
                     "    analyzer: %d frames, %d voiced (%s), %d vowels for the tone (%s); %d silent, floorRef "
                     "%.1f, quiet(p8) %.1f, noise %.1f, voice %.1f dB RMS\n",
                     static_cast<int>(frames), sums.voicedCount, givenClasses != nullptr ? "given classes" : "own classes",
                     vowels, useVowels ? "used" : "too few: all voiced frames used", sums.silentCount,
                     static_cast<double>(gates.floorReference), static_cast<double>(quiet),
                     static_cast<double>(result.noiseLevel), static_cast<double>(result.voiceLevel));
    }

    // Spectra, 0 dB at 1 kHz of the voice.
    result.voiceSpectrum = bandEnergies(vowelMean, result.bandCentres, binWidth);
    result.silenceSpectrum = bandEnergies(sums.silence, result.bandCentres, binWidth);
    const float ref = bandLevelAt(result.bandCentres, result.voiceSpectrum, 1000.0f);
    for (float& v : result.voiceSpectrum) v -= ref;
    for (float& v : result.silenceSpectrum) v -= ref;
    harmonicOffset(result, harmonicPower, harmonicCount, sums.voicedCount);

    result.topFrequency = topFrequencyOf(result.bandCentres, result.voiceSpectrum, result.silenceSpectrum);

    result.sibilantFrames = sums.sibilantCount;
    result.sibilanceFrequency = sibilanceFrequencyOf(sums, rateHz, binWidth, lastBin);

    resonancePeaks(sums.voiced, sums.low, sums.high, sums.lowCount, sums.highCount, result.resonances, binWidth,
                   std::min(static_cast<double>(result.topFrequency), 9000.0));
    if (!whole) {
        result.valid = true;
        return result;
    }

    // Per-frame sibilance energy: the sixth-octave bands weighted by their overlap with
    // sibilanceFrequency / 1.35 .. x 1.35.
    result.sibilanceEnergy.assign(frames, 0.0f);
    {
        const double lo = result.sibilanceFrequency / 1.35;
        const double hi = result.sibilanceFrequency * 1.35;
        double share[kSibilanceBands];
        for (int i = 0; i < kSibilanceBands; ++i)
            share[i] = std::max(std::min(hi, sibHi[i]) - std::max(sibLo[i], lo), 0.0) / (sibHi[i] - sibLo[i]);
        for (std::size_t m = 0; m < frames; ++m) {
            double e = 0.0;
            for (int i = 0; i < kSibilanceBands; ++i) e += share[i] * fd.sibilanceBands[m * kSibilanceBands + static_cast<std::size_t>(i)];
            result.sibilanceEnergy[m] = static_cast<float>(e);
        }
    }

    result.essGap = essVoiceGap(result.frameClasses, result.sibilanceEnergy);

    // Crest and spread, on the given classes when there are valid ones.
    TakeAnalysis givenRecord;
    if (useGiven) {
        givenRecord.fftSize = n;
        givenRecord.hopSize = hop;
        givenRecord.frameClasses = *givenClasses;
    }
    const TakeAnalysis& blocks = useGiven ? givenRecord : result;
    result.crest = medianCrest(samples, count, blocks, rateHz);
    ActiveWindows windows(blocks, count, rateHz, weighted.data());
    windows.addWeighted(count);
    result.levelSpread = windows.spread();

    result.valid = true;
    return result;
}

}  // namespace qm
