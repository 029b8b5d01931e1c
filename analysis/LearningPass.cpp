/*
 * Measures a mono take offline to tune the spectral cleanup and describe the room. learn computes
 * levels for every frame, sorts frames into voiced, pause and breath, gathers spectra per group
 * and writes the derived curves, switches and thresholds into the chain settings. It ends by
 * calling findMouthClicks, which slides over the take hop by hop with a detector state carried
 * forward. fitRoom works separately on 5 ms band levels and fits straight lines to the decays
 * after voice offsets. Long loops poll a cancel point, so a pass can be abandoned midway.
 */
#include "analysis/LearningPass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/Percentile.h"
#include "engine/SpectralCleanup.h"
#include "engine/SpectralKernels.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kButterworthQ;

constexpr int kCookbookLowPass = 3;
constexpr int kCookbookHighPass = 4;

// The take through second-order Butterworth sections in turn, each output rounded to float.
std::vector<float> filtered(const float* x, std::int64_t count, double rateHz, std::initializer_list<std::pair<int, double>> sections) {
    // Copied and filtered a piece at a time: a take-long pass between two polls would be a long gap.
    std::vector<float> y;
    // A negative count becomes an empty vector, which the section loop then leaves alone.
    oxl::copyInPieces(y, x, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    constexpr std::size_t kPiece = std::size_t{1} << 14;
    for (const auto& [type, cutoffHz] : sections) {
        const BiquadCoeffs c = designCookbookBiquad(type, rateHz, cutoffHz, kButterworthQ, 0.0);
        // One state per section, declared outside the piece loop so the filter runs on across
        // piece boundaries without a restart. Each section works in place on the output of the one
        // before.
        BiquadState state;
        for (std::size_t at = 0; at < y.size(); at += kPiece) {
            oxl::cancelPoint();
            const std::size_t end = std::min(y.size(), at + kPiece);
            for (std::size_t i = at; i < end; ++i) y[i] = state.process(c, y[i]);
        }
    }
    return y;
}

// The 1e-30 floor turns digital silence into -300 dB instead of minus infinity, which keeps later
// sums and differences finite.
float powerDb(double meanSquare) noexcept { return static_cast<float>(10.0 * std::log10(std::max(meanSquare, 1e-30))); }

// Percentile of a list that must hold at least `least` values, else the fallback (reorders the list).
float percentileOr(std::vector<float>& list, float pPercent, std::size_t least, float fallback) {
    return list.size() >= least ? vectorPercentile(list, pPercent) : fallback;
}

// Frame class of the analysis at a sample position; -1 without a frame grid.
int classCodeAt(const TakeAnalysis& a, std::int64_t s) noexcept {
    // The analysis has its own hop, so callers pass sample positions rather than their own frame
    // indices.
    const std::int64_t f = frameOf(a, s);
    return f == kNoFrame ? -1 : static_cast<int>(a.frameClasses[static_cast<std::size_t>(f)]);
}

constexpr int kVoiced = static_cast<int>(FrameClass::Voiced);
constexpr int kBreath = static_cast<int>(FrameClass::Breath);
constexpr int kSibilant = static_cast<int>(FrameClass::Sibilant);

// Per-bin excess histograms: 128 cells of 0.25 dB from -8 dB, 16-bit counters that stop at 65535.
constexpr int kCells = 128;

}  // namespace

// The steps depend on their order: the levels give the pause gate, the gate decides which spectra
// are summed, the sums give the map and noise curve, and step 6 reads the map back from settings.
// Both early returns come before the first write, so settings change only once the take is long
// enough.
LearnStats learn(const float* samples, std::int64_t count, const TakeAnalysis& analysis, ChainSettings& settings,
                 double rateHz) {
    LearnStats st;
    // Written as a negated comparison so that a NaN rate is rejected too.
    if (samples == nullptr || count <= 0 || !(rateHz > 0.0) || analysis.frameClasses.empty() || analysis.hopSize <= 0)
        return st;
    // The cleanup's own frame geometry, transform and envelopes.
    auto cleanup = std::make_unique<SpectralCleanup>();
    cleanup->prepare(1, rateHz);
    const float pitch = settings[cs::kSpectralPitchHz];
    // A stored pitch of 50 Hz or less counts as unknown and is replaced by 150 Hz.
    cleanup->setPitchWidths(pitch > 50.0f ? pitch : 150.0f);
    const int N = cleanup->fftSize(), hop = cleanup->hop(), bins = cleanup->bins();
    // M is the index of the last whole frame, so there are M + 1 frames, at least 8 once past the
    // check below.
    const std::int64_t M = (count - N) / hop;  // signed: a take shorter than N stops here
    if (M < 7) return st;
    const std::int64_t frames = M + 1;
    const std::size_t nb = static_cast<std::size_t>(bins);
    const double bw = cleanup->binWidthHz();
    auto binOf = [&](double hz) { return nearestIntClamped(hz / bw, -1, bins); };

    // 1. Levels of every frame: A of the take, B of the take above 1 kHz, crest C, from per-hop sums
    //    (a frame is four hops).
    const std::vector<float> high = filtered(samples, count, rateHz, {{kCookbookHighPass, 1000.0}});
    // Frame m spans hops m to m + 3, so the last frame needs three hops beyond its own. They end
    // at M * hop + N, which is within count.
    const std::int64_t hops = frames + 3;
    std::vector<double> hopSum(static_cast<std::size_t>(hops)), hopHighSum(static_cast<std::size_t>(hops));
    std::vector<float> hopPeak(static_cast<std::size_t>(hops));
    for (std::int64_t h = 0; h < hops; ++h) {
        oxl::cancelPoint();  // each hop and frame: a design may be abandoned here
        double sum = 0.0, highSum = 0.0;
        float peak = 0.0f;
        for (std::int64_t i = h * hop; i < (h + 1) * hop; ++i) {
            sum += double(samples[i]) * samples[i];
            highSum += double(high[static_cast<std::size_t>(i)]) * high[static_cast<std::size_t>(i)];
            peak = std::max(peak, std::fabs(samples[i]));
        }
        hopSum[static_cast<std::size_t>(h)] = sum;
        hopHighSum[static_cast<std::size_t>(h)] = highSum;
        hopPeak[static_cast<std::size_t>(h)] = peak;
    }
    std::vector<float> levelA(static_cast<std::size_t>(frames)), levelB(levelA.size()), crest(levelA.size());
    std::vector<int> cls(levelA.size());
    std::vector<float> listA, listB, listVoiced;
    for (std::int64_t m = 0; m < frames; ++m) {
        const std::size_t f = static_cast<std::size_t>(m);
        double sum = 0.0, highSum = 0.0;
        float peak = 0.0f;
        for (std::size_t h = f; h < f + 4; ++h) {
            sum += hopSum[h];
            highSum += hopHighSum[h];
            peak = std::max(peak, hopPeak[h]);
        }
        // The four hop sums cover N samples, so dividing by N gives the mean square of the whole
        // frame without going over its samples again.
        levelA[f] = powerDb(sum / N);
        levelB[f] = powerDb(highSum / N);
        // Peak level minus mean level in dB. A steady sound gives a low value, and a short spike
        // in a quiet frame gives a high one.
        crest[f] = static_cast<float>(20.0 * std::log10(double(peak) + 1e-12)) - levelA[f];
        // The class is read at the middle of the frame, where the frame's content is centred, not
        // at its first sample.
        cls[f] = classCodeAt(analysis, m * hop + N / 2);
        // Near-silent frames stay out of the percentiles; otherwise digital silence would pull the
        // quiet level and the gate far below the real background noise.
        if (levelA[f] > -110.0f) listA.push_back(levelA[f]);
        if (levelB[f] > -110.0f) listB.push_back(levelB[f]);
        if (cls[f] == kVoiced) listVoiced.push_back(levelA[f]);
    }
    st.quietLevel = percentileOr(listA, 3.0f, 8, -120.0f);
    st.voicedMedianLevel = percentileOr(listVoiced, 50.0f, 8, -120.0f);
    // Pauses only when the quiet frames sit clearly under the voice: then just above the quietest
    // high band.
    const float gate = st.quietLevel < st.voicedMedianLevel - 12.0f ? percentileOr(listB, 1.0f, 8, -120.0f) + 6.0f
                                                                     : -200.0f;

    // 2. Voiced, pause and breath frames: their spectra only.
    std::vector<double> pauseSum(nb, 0.0), pauseDbSum(nb, 0.0), pauseDbSquares(nb, 0.0), voicedSum(nb, 0.0);
    // One row of kCells counters per bin, so bin k starts at k * kCells.
    std::vector<std::uint16_t> histogram(nb * kCells, 0);
    std::vector<float> vowelFlatness, breathFlatness;
    std::vector<float> frame(static_cast<std::size_t>(N)), re(nb), im(nb), power(nb), peakDb(nb), smoothDb(nb);
    const float* w = cleanup->window();
    const SpectralCleanup::FeatureBins& fb = cleanup->featureBins();
    for (std::int64_t m = 0; m < frames; ++m) {
        oxl::cancelPoint();
        const std::size_t f = static_cast<std::size_t>(m);
        const int c = cls[f];
        // Asking for voiced neighbours drops frames at the edges of a note, whose overlapping
        // windows mix in other sounds. The tests on m come first because they keep f - 1 and f + 1
        // inside cls.
        const bool voiced = c == kVoiced && m > 0 && m < M && cls[f - 1] == kVoiced && cls[f + 1] == kVoiced;
        // A pause needs a known class, since -1 fails c >= 0, and a crest below 18 dB, which keeps
        // frames with a click out of the noise profile. A frame classed as breath may still be a
        // pause and is then not counted as breath.
        const bool pause = c != kVoiced && c != kSibilant && c >= 0 && levelA[f] > -110.0f && levelB[f] > -110.0f &&
                           levelB[f] <= gate && crest[f] < 18.0f;
        const bool breath = c == kBreath && !pause;
        if (!voiced && !pause && !breath) continue;

        const float* x = samples + m * hop;
        for (int i = 0; i < N; ++i) frame[static_cast<std::size_t>(i)] = x[i] * w[i];
        cleanup->fft().forward(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < nb; ++k) power[k] = re[k] * re[k] + im[k] * im[k];

        // Pauses are summed twice: as power for the noise curve and the voice distance, and as dB
        // with squares for the spread in step 5.
        if (pause) {
            for (std::size_t k = 0; k < nb; ++k) {
                const double db = powerDb(power[k]);
                pauseSum[k] += power[k];
                pauseDbSum[k] += db;
                pauseDbSquares[k] += db * db;
            }
            ++st.pauseFrames;
            continue;
        }
        double logSum = 0.0, sum = 0.0;
        const int flatBins = fb.flatTop - fb.low300 + 1;
        for (int k = fb.low300; k <= fb.flatTop; ++k) {
            logSum += std::log(double(power[static_cast<std::size_t>(k)]) + 1e-24);
            sum += power[static_cast<std::size_t>(k)];
        }
        // Geometric mean over arithmetic mean of the bin powers: 1 for an even spectrum, near 0
        // for a few strong peaks. Powers 1 and 100 give 10 / 50.5, about 0.2. The small constants
        // guard against log(0) and a division by zero.
        const float flatness =
            flatBins > 0 ? static_cast<float>(std::exp(logSum / flatBins) / (sum / flatBins + 1e-24)) : 0.0f;
        if (breath) {
            breathFlatness.push_back(flatness);
            ++st.breathFrames;
            continue;
        }
        vowelFlatness.push_back(flatness);
        for (std::size_t k = 0; k < nb; ++k) voicedSum[k] += power[k];
        binPeakDb(*cleanup, power.data(), peakDb.data(), smoothDb.data());
        for (std::size_t k = 1; k < nb; ++k) {
            // An excess of 3 dB lands in cell (3 + 8) * 4 = 44. Values outside -8 to 23.75 dB
            // collect in the first and last cells.
            const int cell = nearestIntClamped((double(peakDb[k]) - smoothDb[k] + 8.0) * 4.0, 0, kCells - 1);
            std::uint16_t& counter = histogram[k * kCells + static_cast<std::size_t>(cell)];
            if (counter < 65535) ++counter;
        }
        ++st.voicedFrames;
    }

    // 3. Typical excess per bin: the cell where 40 % of the voiced frames are reached.
    std::vector<float> excess(nb, 0.0f);
    if (st.voicedFrames > 0) {
        // With 100 voiced frames reach is 40, and the cell where the running count gets to 41 is
        // taken.
        const double reach = 0.4 * st.voicedFrames;
        for (std::size_t k = 1; k < nb; ++k) {
            // Every voiced frame adds one count to each of these bins, so some cell passes reach
            // unless counters have stopped at their limit; only then does 24 dB stand.
            excess[k] = 24.0f;
            double running = 0.0;
            for (int c = 0; c < kCells; ++c) {
                running += histogram[k * kCells + static_cast<std::size_t>(c)];
                if (running > reach) {
                    // Undoes the cell formula: cell 44 gives 44 * 0.25 - 8 = 3 dB. Bins that
                    // typically lie under the envelope become 0, so the map holds no negative
                    // values.
                    excess[k] = std::max(c * 0.25f - 8.0f, 0.0f);
                    break;
                }
            }
        }
    }

    // 4. Per point: the map (largest excess over the point's bins) and the noise profile (mean pause
    //    power re the window's energy).
    const double E = cleanup->windowEnergy();
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) {
        const int lo = cleanup->pointLowBin(i), hi = cleanup->pointHighBin(i);
        float largest = 0.0f;
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k) {
            largest = std::max(largest, excess[static_cast<std::size_t>(k)]);
            sum += pauseSum[static_cast<std::size_t>(k)];
        }
        settings[cs::kResonanceMap + i] = largest;
        // Averages over the point's bins, then over the pause frames, before dividing by the
        // window energy. Without pauses the conditional skips the division by zero and writes -200
        // dB.
        settings[cs::kNoiseCurve + i] =
            st.pauseFrames > 0 ? powerDb(sum / (hi - lo + 1) / st.pauseFrames / E) : -200.0f;
    }
    // The map is written either way; under 20 voiced frames only this switch keeps it off.
    settings[cs::kResonanceMapOn] = st.voicedFrames >= 20 ? 1.0f : 0.0f;

    // 5. How steady the pauses are, and how far the voice stands above them.
    auto binRange = [&](double loHz, double hiHz) {
        // Starting at bin 1 leaves out DC, and the upper clamp keeps the index valid when the rate
        // is too low for the requested frequency.
        return std::pair<int, int>{std::clamp(binOf(loHz), 1, bins - 1), std::clamp(binOf(hiHz), 1, bins - 1)};
    };
    // With fewer than 5 pauses noiseSpread and snr keep their start value 0. The snr of 0 alone
    // would then fail the test for the noise curve below.
    if (st.pauseFrames >= 5) {
        const auto [lo, hi] = binRange(100.0, 8000.0);
        double spreadSum = 0.0;
        int used = 0;
        for (int k = lo; k <= hi; ++k) {
            const std::size_t b = static_cast<std::size_t>(k);
            const double mean = pauseDbSum[b] / st.pauseFrames;
            // Bins with next to no energy in the pauses would distort the average spread; the
            // negated form drops NaN as well.
            if (!(mean >= -120.0)) continue;
            // Standard deviation from mean square minus squared mean: levels -60 and -50 give 3050
            // - 3025 = 25, so 5 dB. Rounding can push the difference slightly below 0, hence the
            // max before the root.
            spreadSum += std::sqrt(std::max(pauseDbSquares[b] / st.pauseFrames - mean * mean, 0.0));
            ++used;
        }
        // If no bin was usable, 99 fails the limit of 16 below and the curve stays off.
        st.noiseSpread = used > 0 ? static_cast<float>(spreadSum / used) : 99.0f;
        if (st.voicedFrames >= 20) {
            const auto [snrLo, snrHi] = binRange(300.0, 3000.0);
            std::vector<float> gaps;
            for (int k = snrLo; k <= snrHi; ++k) {
                const std::size_t b = static_cast<std::size_t>(k);
                gaps.push_back(powerDb(voicedSum[b] / st.voicedFrames) - powerDb(pauseSum[b] / st.pauseFrames));
            }
            st.snr = vectorPercentile(gaps, 50.0f);
        }
    }
    // The curve is used only when the pauses are steady and the voice stands at least 9 dB above
    // them. snr is also 0 when there were fewer than 20 voiced frames, so that case turns it off
    // too.
    settings[cs::kNoiseCurveOn] = st.noiseSpread < 16.0f && st.snr >= 9.0f && st.pauseFrames >= 5 ? 1.0f : 0.0f;

    // 6. The map between 150 Hz and 8 kHz: its first largest point and its median.
    std::vector<float> mapValues;
    for (int i = 0; i < SpectralCleanup::kPoints; ++i) {
        // Six points per octave from 50 Hz: i = 9 is 141 Hz and left out, i = 10 is 159 Hz and the
        // first one used.
        const double centreHz = 50.0 * std::pow(2.0, i / 6.0);
        if (centreHz < 150.0 || centreHz > 8000.0) continue;
        const float v = settings[cs::kResonanceMap + i];
        // The strict comparison keeps the lowest frequency on a tie. With a map of zeros both
        // mapMax and its frequency stay 0.
        if (v > st.mapMax) {
            st.mapMax = v;
            st.mapMaxFrequency = static_cast<float>(centreHz);
        }
        mapValues.push_back(v);
    }
    st.mapMedian = vectorPercentile(mapValues, 50.0f);
    // A median of 0.5 dB gives a threshold of 2 dB; a median of 0 gives 0.5, which is raised to
    // the minimum of 1.
    settings[cs::kResonanceThresholdDb] = std::max(3.0f * st.mapMedian + 0.5f, 1.0f);

    // 7. Flatness between vowels and breaths.
    const bool vowels = vowelFlatness.size() >= 20, breaths = breathFlatness.size() >= 3;
    if (vowels) {
        st.vowelFlatnessP50 = vectorPercentile(vowelFlatness, 50.0f);
        st.vowelFlatnessP90 = vectorPercentile(vowelFlatness, 90.0f);
        st.vowelFlatnessP98 = vectorPercentile(vowelFlatness, 98.0f);
    }
    if (breaths) {
        st.breathFlatnessP10 = vectorPercentile(breathFlatness, 10.0f);
        st.breathFlatnessP50 = vectorPercentile(breathFlatness, 50.0f);
    }
    // The threshold goes midway between the flattest vowels and the least flat breaths, but at
    // least 15 % above the vowels. Values 0.10 and 0.30 give 0.20; values 0.20 and 0.22 give 0.23,
    // since the midpoint 0.21 is too close to the vowels. Without enough of either kind the fixed
    // 0.22 is used.
    settings[cs::kBreathFlatness] =
        vowels && breaths ? std::clamp(std::max(1.15f * st.vowelFlatnessP98,
                                                (st.vowelFlatnessP98 + st.breathFlatnessP10) / 2.0f),
                                       0.16f, 0.5f)
                          : 0.22f;

    // 8. Mouth clicks in the quiet, under the voice.
    st.clicks = findMouthClicks(samples, count, rateHz, analysis.voiceLevel - 18.0f);
    settings[cs::kClickCount] = static_cast<float>(st.clicks);
    return st;
}

// Finds pauses of at least 300 ms, steps back to the last voiced block before each, and measures
// the level 100 ms later and the slope of the decay. The results are medians over the pauses, so a
// few odd ones carry little weight.
RoomFit fitRoom(const float* samples, std::int64_t count, const TakeAnalysis& analysis, double rateHz) {
    const RoomFit empty;
    if (samples == nullptr || !(rateHz > 0.0) || analysis.frameClasses.size() < 8 || analysis.hopSize <= 0 ||
        static_cast<double>(count) < 2.0 * rateHz)
        return empty;
    // 5 ms blocks of the 300 Hz..4 kHz band.
    const int S = std::max(8, nearestIntClamped(0.005 * rateHz, 8, 1 << 24));
    const std::int64_t K = count / S;
    const std::vector<float> band =
        filtered(samples, count, rateHz, {{kCookbookHighPass, 300.0}, {kCookbookLowPass, 4000.0}});
    std::vector<float> level(static_cast<std::size_t>(K));
    std::vector<float> active, voiced;
    for (std::int64_t b = 0; b < K; ++b) {
        oxl::cancelPoint();
        double sum = 0.0;
        for (std::int64_t i = b * S; i < (b + 1) * S; ++i) sum += double(band[static_cast<std::size_t>(i)]) * band[static_cast<std::size_t>(i)];
        const float e = powerDb(sum / S);
        level[static_cast<std::size_t>(b)] = e;
        if (e > -110.0f) active.push_back(e);
        if (classCodeAt(analysis, b * S) == kVoiced) voiced.push_back(e);
    }
    if (voiced.size() < 20 || active.size() < 40) return empty;
    const float floorDb = vectorPercentile(active, 5.0f);
    const float voice = vectorPercentile(voiced, 50.0f);
    // With less distance than this, a decay would sink into the noise before a slope could be
    // fitted.
    if (!(voice >= floorDb + 20.0f)) return empty;
    // Blocks at or above g count as voice. The 70th percentile is not below the median, so after
    // the check above g lies at least 12 dB over the floor.
    const float g = vectorPercentile(voiced, 70.0f) - 8.0f;
    const float theta = std::max(floorDb + 6.0f, g);
    // At 48 kHz with S = 240, 0.1 s becomes 20 blocks and 0.4 s becomes 80.
    auto blocks = [&](double seconds) { return static_cast<std::int64_t>(nearestIntClamped(seconds * rateHz / S, 0, 1 << 24)); };
    const std::int64_t d100 = blocks(0.1), d40 = blocks(0.04), d400 = blocks(0.4), d300 = blocks(0.3), d150 = blocks(0.15);
    auto at = [&](std::int64_t b) { return level[static_cast<std::size_t>(b)]; };

    std::vector<float> tails, fits;
    // b moves on inside the body, past a whole quiet run at once, so each pause is handled once
    // and the later continue statements cannot loop forever. Starting at 1 leaves a block before
    // the first run.
    for (std::int64_t b = 1; b < K;) {
        if (!(at(b) < theta)) {
            ++b;
            continue;
        }
        const std::int64_t start = b;
        while (b < K && at(b) < theta) ++b;
        if (b - start < d300) continue;
        // The offset: the last block at voice level in the 150 ms before the pause.
        std::int64_t k = -1;
        for (std::int64_t j = start - 1; j >= std::max<std::int64_t>(0, start - d150); --j) {
            if (at(j) >= g) {
                k = j;
                break;
            }
        }
        // Requires 400 ms of blocks after the offset, which also keeps the tail reads below inside
        // level.
        if (k < 0 || k + d400 >= K) continue;
        // The tail 100 ms later, over 40 ms.
        double tailPower = 0.0;
        const std::int64_t first = k + d100 - d40 / 2, last = k + d100 + d40 / 2;
        // Averages power rather than dB: with 20 and 8 blocks for 100 and 40 ms these are the nine
        // blocks k + 16 to k + 24.
        for (std::int64_t j = first; j <= last; ++j) tailPower += std::pow(10.0, at(j) / 10.0);
        const float tailDb = powerDb(tailPower / double(last - first + 1));
        // A drop of less than 6 dB in 100 ms means the sound went on; the offset then counts for
        // neither the tail nor the fit.
        if (!(tailDb <= at(k) - 6.0f)) continue;
        tails.push_back(tailDb - voice);
        // The decay: a straight line in dB from 40 ms after the offset while above the floor.
        double n = 0.0, st = 0.0, sy = 0.0, stt = 0.0, sty = 0.0;
        // Stops at the first block within 6 dB of the floor, because background noise there would
        // flatten the line and make the decay look longer.
        for (std::int64_t j = k + d40; j <= k + d400 && j < K && at(j) >= floorDb + 6.0f; ++j) {
            const double t = double(j - k) * S / rateHz, y = at(j);
            n += 1.0;
            st += t;
            sy += y;
            stt += t * t;
            sty += t * y;
        }
        // Least-squares denominator, 0 when all times are equal. Requiring six blocks keeps a line
        // through a handful of points out of the result.
        const double denominator = n * stt - st * st;
        if (n >= 6.0 && denominator > 1e-12) {
            const double slope = (n * sty - st * sy) / denominator;
            // The slope is in dB per second, so -120 gives 60 / 120 = 0.5 s. The limits keep times
            // between 0.1 and 3 s and reject rising or level lines.
            if (slope > -600.0 && slope < -20.0) fits.push_back(static_cast<float>(-60.0 / slope));
        }
    }

    RoomFit fit;
    if (fits.size() >= 3) {
        fit.t60 = vectorPercentile(fits, 50.0f);
        // Fits of 0.4, 0.5 and 0.6 s give a t60 of 0.5 and, as the percentile index is truncated,
        // a spread of (0.5 - 0.4) / 0.5 = 0.2.
        fit.spread = (vectorPercentile(fits, 75.0f) - vectorPercentile(fits, 25.0f)) / std::max(fit.t60, 0.05f);
    }
    if (tails.size() >= 3) fit.tailLevel = vectorPercentile(tails, 50.0f);
    // Counts every measured tail, even when there are too few for a tailLevel.
    fit.offsets = static_cast<float>(tails.size());
    return fit;
}

// Cuts each hop into ten slices and gives clickGainMask the slices of one hop together with its
// surroundings: the floor from six hops before and the levels of two hops after.
int findMouthClicks(const float* samples, std::int64_t count, double rateHz, float limitDb) {
    if (samples == nullptr || !(rateHz > 0.0)) return 0;
    const int hop = SpectralCleanup::frameSizeFor(rateHz) / 4;
    const std::int64_t H = count / hop;
    // Nine hops are the least that hold six before, the hop itself and two after.
    if (H < 9) return 0;
    // Ten slices of hop/10 samples per hop (the hop's last samples are in none); the 3 kHz high-pass
    // runs over the slices only.
    constexpr int n = 10;
    // A hop of 512 gives slices of 51 samples and leaves 2 over.
    const int L = hop / n;
    const BiquadCoeffs hp = designCookbookBiquad(kCookbookHighPass, rateHz, 3000.0, kButterworthQ, 0.0);
    BiquadState state;
    const std::size_t slices = static_cast<std::size_t>(H) * n;
    std::vector<float> energy(slices), peak(slices), plain(slices);
    for (std::size_t s = 0; s < slices; ++s) {
        // Slice 23 is slice 3 of hop 2.
        const float* x = samples + static_cast<std::int64_t>(s / n) * hop + static_cast<std::int64_t>(s % n) * L;
        double sum = 0.0, plainSum = 0.0;
        float largest = 0.0f;
        for (int i = 0; i < L; ++i) {
            const float y = state.process(hp, x[i]);
            sum += double(y) * y;
            plainSum += double(x[i]) * x[i];
            largest = std::max(largest, std::fabs(y));
        }
        energy[s] = static_cast<float>(sum / L);
        peak[s] = largest;
        plain[s] = static_cast<float>(plainSum / L);
    }

    int total = 0;
    // These live outside the loop and go to the detector by pointer, so what it leaves there
    // reaches the next hop. The hops must therefore be visited in order.
    int clickState = 0;
    float confidence = 1.0f, crestDb = 0.0f;
    // Scratch copies, because nth_element reorders its input while energy and plain must keep
    // their time order.
    float context[6 * n], quiet[n], gains[n];
    // Stopping at H - 3 keeps the two hops after w inside the slice arrays.
    for (std::int64_t w = 6; w <= std::max<std::int64_t>(H, 9) - 3; ++w) {
        const std::size_t at = static_cast<std::size_t>(w) * n;
        // The floor: median of the filtered slices of the six hops before.
        std::copy(energy.begin() + static_cast<std::ptrdiff_t>(at - 6 * n), energy.begin() + static_cast<std::ptrdiff_t>(at), context);
        const std::size_t middle = pct::upperMiddleIndex(6 * n);
        std::nth_element(context, context + middle, context + 6 * n, pct::ascendingNanLast);
        // A median, so a few loud slices from an earlier click hardly raise the floor.
        const float floor = context[middle];
        // The hop's quiet level (its 30 % slice) and the level of the two hops after it.
        std::copy(plain.begin() + static_cast<std::ptrdiff_t>(at), plain.begin() + static_cast<std::ptrdiff_t>(at + n), quiet);
        // Index 3 is the fourth-lowest of ten slices, so a click filling up to six of them does
        // not raise the hop's own level.
        std::nth_element(quiet, quiet + 3 * n / 10, quiet + n, pct::ascendingNanLast);
        const float quietDb = powerDb(double(quiet[3 * n / 10]) + 1e-20);
        double recent = 0.0;
        for (std::size_t s = at + n; s < at + 3 * n; ++s) recent += plain[s];
        const float recentDb = powerDb(recent / (2 * n) + 1e-20);
        const int found = clickGainMask(&energy[at], &peak[at], n, &energy[at + n], &peak[at + n], 2 * n, gains,
                                        &clickState, floor, quietDb, recentDb, limitDb, 18.0f, &confidence, &crestDb);
        total += found;
        // The environment is looked up only for hops with clicks, and the dump leaves the count
        // unchanged.
        if (found > 0 && std::getenv("QM_CLICK_DUMP") != nullptr) {
            int cut = 0;
            double largest = 0.0;
            for (int j = 0; j < n; ++j) {
                // Slices whose gain is practically 1 are not part of the click and are left out of
                // the printed count and peak.
                if (!(gains[j] < 0.999f)) continue;
                ++cut;
                largest = std::max(largest, double(energy[at + static_cast<std::size_t>(j)]));
            }
            std::fprintf(stderr,
                         "      click at %.2f s: %d slices, peak %.0f dB over the context (%.0f dBFS hp), crest %.1f "
                         "dB, hop %.0f dBFS, future %.0f, ceiling %.0f\n",
                         double(w) * hop / rateHz, cut, 10.0 * std::log10(largest / std::max(double(floor), 1e-20)),
                         10.0 * std::log10(largest + 1e-20), double(crestDb), double(quietDb), double(recentDb),
                         double(limitDb));
        }
    }
    return total;
}

}  // namespace qm
