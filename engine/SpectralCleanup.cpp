#include "engine/SpectralCleanup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/GainSpan.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/FastMath.h"
#include "rack/dsp/FastMathSpan.h"
#include "rack/dsp/FloatPairSse.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

namespace {

using constants::kTwoPi;

constexpr int kFastLearnFrames = 20;    // the first silent frames learn the noise quickly
constexpr float kMaxVoicePitchHz = 2000.0f;  // a fundamental beyond any voice: caps the harmonic width

inline std::int32_t countUp(std::int32_t n) noexcept { return n < INT_MAX ? n + 1 : n; }

}  // namespace

SpectralCleanup::SpectralCleanup() noexcept { ChainSettings::setDefaults(settings); }

void SpectralCleanup::prepare(int channels, double rateHz) {
    channels_ = channels < 2 ? 1 : 2;
    rateHz_ = rateHz;
    fftSize_ = frameSizeFor(rateHz);
    hop_ = fftSize_ / 4;
    bins_ = fftSize_ / 2 + 1;
    binWidthHz_ = rateHz / fftSize_;
    hopSeconds_ = hop_ / rateHz;
    const std::size_t n = static_cast<std::size_t>(fftSize_);
    const std::size_t nb = static_cast<std::size_t>(bins_);
    const double bw = binWidthHz_;

    window_.assign(n, 0.0f);
    windowEnergy_ = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / fftSize_);
        window_[i] = static_cast<float>(std::sqrt(hann));
        windowEnergy_ += hann;
    }
    fft_.setup(fftSize_);

    // Point bands: a sixth of an octave wide around 50 * 2^(i/6) Hz, inclusive bin ranges.
    const int last = bins_ - 1;
    const double semitone = std::pow(2.0, 1.0 / 12.0);
    pointLo_.assign(kPoints, 1);
    pointHi_.assign(kPoints, 1);
    for (int i = 0; i < kPoints; ++i) {
        const double f = 50.0 * std::pow(2.0, i / 6.0);
        const int lo = std::max(1, std::min(last, nearestInt(f / semitone / bw)));
        pointLo_[static_cast<std::size_t>(i)] = lo;
        pointHi_[static_cast<std::size_t>(i)] = std::max(lo, std::min(last, nearestInt(f * semitone / bw)));
    }

    // 1/24-octave bands up to min(0.45 rate, 20 kHz), bins [lo, hi).
    const double top = std::min(0.45 * rateHz, 20000.0);
    const double quarterTone = std::pow(2.0, 1.0 / 48.0);
    int bandCount = 0;
    while (50.0 * std::pow(2.0, bandCount / 24.0) <= top) ++bandCount;
    bandLo_.assign(static_cast<std::size_t>(bandCount), 1);
    bandHi_.assign(static_cast<std::size_t>(bandCount), 1);
    bandWidth_.assign(static_cast<std::size_t>(bandCount), 12);
    for (int b = 0; b < bandCount; ++b) {
        const double f = 50.0 * std::pow(2.0, b / 24.0);
        const int loUnclamped = std::max(1, nearestInt(f / quarterTone / bw));
        bandLo_[static_cast<std::size_t>(b)] = std::min(loUnclamped, last);
        bandHi_[static_cast<std::size_t>(b)] = std::min(bins_, std::max(loUnclamped + 1, nearestInt(f * quarterTone / bw)));
    }
    bandPos_.assign(nb, 0.0f);
    const double lastBand = std::max(0, bandCount - 1);
    for (std::size_t k = 1; k < nb; ++k)
        bandPos_[k] = static_cast<float>(std::clamp(24.0 * std::log2(static_cast<double>(k) * bw / 50.0), 0.0, lastBand));
    // Each bin's band interval i (rising with k) and its place in it, as the smooth envelope reads them.
    binFraction_.assign(nb, 0.0f);
    bandRunStart_.assign(static_cast<std::size_t>(std::max(bandCount, 1)), last + 1);
    for (int k = last; k >= 1; --k) {
        const float p = bandPos_[static_cast<std::size_t>(k)];
        const int i = std::clamp(static_cast<int>(p), 0, std::max(bandCount - 2, 0));
        binFraction_[static_cast<std::size_t>(k)] = std::clamp(p - static_cast<float>(i), 0.0f, 1.0f);
        bandRunStart_[static_cast<std::size_t>(i)] = k;
    }
    for (int i = bandCount - 2; i >= 0; --i)  // an interval no bin falls in starts where the next does
        bandRunStart_[static_cast<std::size_t>(i)] =
            std::min(bandRunStart_[static_cast<std::size_t>(i)], bandRunStart_[static_cast<std::size_t>(i + 1)]);

    const double nyquistShare = 0.45 * rateHz;
    feature_.low80 = std::max(1, nearestInt(80.0 / bw));
    feature_.top = std::min(last, nearestInt(std::min(nyquistShare, 12000.0) / bw));
    feature_.high4500 = std::min(last, nearestInt(4500.0 / bw));
    feature_.low300 = std::max(1, nearestInt(300.0 / bw));
    feature_.flatTop = std::min(last, nearestInt(std::min(nyquistShare, 8000.0) / bw));

    resonanceRelease_ = std::exp(-hopSeconds_ / 0.1);
    breathRelease_ = std::exp(-hopSeconds_ / 0.06);
    roomDelayHops_ = std::max(1, nearestInt(0.05 * rateHz / hop_));  // 50 ms back: the late tail

    for (auto* v : {&power_, &noise_, &room_, &prevGain_, &prevPower_, &noiseGain_, &gain_, &resonanceCutDb_, &rawCutDb_,
                    &peakDb_, &smoothDb_, &resonanceWeight_, &resonanceMap_, &rawPeakDb_, &resonanceGainScratch_})
        v->assign(nb, 0.0f);
    makeupGain_.assign(nb, 1.0f);
    priorRatio_.assign(nb, 0.0);
    snrProduct_.assign(nb, 0.0);
    for (auto* v : {&maxPadded_, &maxForward_, &maxBackward_}) v->assign(3 * nb, 0.0f);
    prefixSums_.assign(nb + 1, 0.0);
    bandMeans_.assign(static_cast<std::size_t>(bandCount), 0.0f);
    bandEnvelope_.assign(static_cast<std::size_t>(bandCount), 0.0f);
    mapLoaded_ = false;
    roomRing_.assign(static_cast<std::size_t>(roomDelayHops_ + 1) * nb, 0.0f);
    for (int c = 0; c < 2; ++c) {
        const std::size_t used = c < channels_ ? 1 : 0;  // the second channel's buffers only when used
        input_[c].assign(n * used, 0.0f);
        accumulator_[c].assign(n * used, 0.0f);
        outRing_[c].assign(2 * n * used, 0.0f);
        re_[c].assign(nb * used, 0.0f);
        im_[c].assign(nb * used, 0.0f);
    }
    scratch_.assign(n, 0.0f);
    clickGain_.assign(2 * n, 1.0f);
    clickFiltered_.assign(n, 0.0f);

    // De-click high-pass: cookbook second order at 3 kHz, Q 0.7071, in double.
    const double fc = std::min(0.4995 * rateHz, 3000.0);
    const double omega = kTwoPi * fc / rateHz;
    const double cosW = std::cos(omega), alpha = std::sin(omega) / 1.4142;
    clickB0_ = (1.0 + cosW) / 2.0 / (1.0 + alpha);
    clickB1_ = -(1.0 + cosW) / (1.0 + alpha);
    clickB2_ = clickB0_;
    clickA1_ = -2.0 * cosW / (1.0 + alpha);
    clickA2_ = (1.0 - alpha) / (1.0 + alpha);
    sliceLength_ = std::max(hop_ / 10, 8);

    setPitchWidths(150.0);
    reset();
    update();
}

void SpectralCleanup::reset() noexcept {
    for (int c = 0; c < channels_; ++c) {
        std::fill(input_[c].begin(), input_[c].end(), 0.0f);
        std::fill(accumulator_[c].begin(), accumulator_[c].end(), 0.0f);
        std::fill(outRing_[c].begin(), outRing_[c].end(), 0.0f);
        std::fill(re_[c].begin(), re_[c].end(), 0.0f);
        std::fill(im_[c].begin(), im_[c].end(), 0.0f);
    }
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    readPos_ = 0;
    writePos_ = hop_;
    fill_ = 0;

    std::fill(resonanceCutDb_.begin(), resonanceCutDb_.end(), 0.0f);
    std::fill(room_.begin(), room_.end(), 0.0f);
    std::fill(prevPower_.begin(), prevPower_.end(), 0.0f);
    std::fill(power_.begin(), power_.end(), 0.0f);
    std::fill(roomRing_.begin(), roomRing_.end(), 0.0f);
    std::fill(prevGain_.begin(), prevGain_.end(), 1.0f);
    std::fill(noiseGain_.begin(), noiseGain_.end(), 1.0f);
    std::fill(gain_.begin(), gain_.end(), 1.0f);
    roomIndex_ = 0;

    nonVoiceFrames_ = 0;
    learnedFrames_ = 0;
    breathGain_ = 1.0f;
    breathHold_ = 0;

    std::fill(clickFiltered_.begin(), clickFiltered_.end(), 0.0f);
    std::fill(std::begin(sliceHistory_), std::end(sliceHistory_), 0.0f);
    historyIndex_ = 0;
    historyCount_ = 0;
    std::fill(clickGain_.begin(), clickGain_.end(), 1.0f);
    clickState_ = 0;
    clickConfidence_ = 1.0f;
    clickS1_ = clickS2_ = 0.0;

    loadNoiseProfile();
    clearReadouts();
    frameCount_ = 0;
    mapLoaded_ = false;
    std::fill(std::begin(resonanceSums_), std::end(resonanceSums_), 0.0f);
    resonanceFrames_ = 0;
}

double SpectralCleanup::curveAt(const float* points, int k) const noexcept {
    const double p = 6.0 * std::log2(std::max(1.0, k * binWidthHz_) / 50.0);
    if (p <= 0.0) return points[0];
    if (p >= kPoints - 1) return points[kPoints - 1];
    const int i = static_cast<int>(p);
    return points[i] + (double(points[i + 1]) - points[i]) * (p - i);
}

void SpectralCleanup::loadResonanceMap() noexcept {
    // max(curve, 0) per bin, or 0 everywhere without a valid map. Remembers what it loaded from.
    const float* src = &settings[cs::kResonanceMapOn];
    static_assert(cs::kResonanceMap == cs::kResonanceMapOn + 63, "map flag and points");
    loadedMap_[0] = src[0];
    std::copy_n(&settings[cs::kResonanceMap], kPoints, loadedMap_ + 1);
    const bool valid = loadedMap_[0] > 0.5f;
    for (int k = 0; k < bins_; ++k) {
        const double db = valid ? curveAt(loadedMap_ + 1, k) : 0.0;
        resonanceMap_[static_cast<std::size_t>(k)] = db > 0.0 ? static_cast<float>(std::min(db, 1e30)) : 0.0f;
    }
    mapLoaded_ = true;
}

void SpectralCleanup::loadNoiseProfile() noexcept {
    // From the stored 52-point curve when it is valid, else far below anything audible (-200 dB re
    // the window's energy). The curve is held to -200..+60 dB: a stored +1e12 would make the profile
    // infinite and learning would turn it into NaN.
    const bool stored = settings[cs::kNoiseCurveOn] > 0.5f;
    float curveDb[kPoints];
    for (int i = 0; i < kPoints; ++i) {
        const float v = settings[cs::kNoiseCurve + i];
        curveDb[i] = v > -200.0f ? std::min(v, 60.0f) : -200.0f;  // NaN reads as -200
    }
    for (int k = 0; k < bins_; ++k) {
        const double db = stored ? curveAt(curveDb, k) : -200.0;
        noise_[static_cast<std::size_t>(k)] = static_cast<float>(windowEnergy_ * std::pow(10.0, db / 10.0));
    }
}

void SpectralCleanup::clearReadouts() noexcept {
    for (float& r : readouts) r = 0.0f;
    flag = 0;
    clickCount = 0;
}

void SpectralCleanup::update() noexcept {
    auto amount = [](float a) { return a > 0.0f ? std::min(a, 1.5f) : 0.0f; };  // NaN as 0
    const float res = amount(resonanceAmount);
    const float noise = amount(noiseAmount);
    const float room = amount(roomAmount);
    const float breath = amount(breathAmount);
    resonanceDepthDb_ = res * settings[cs::kResonanceDepthDb];
    resonanceThresholdDb_ = settings[cs::kSpectralStyleValue];
    noiseDepthDb_ = noise * settings[cs::kNoiseDepthDb];
    roomDepthDb_ = room * settings[cs::kRoomDepthDb];
    const float weight = settings[cs::kRoomRatio] * room;
    roomWeight_ = weight > 0.0f ? std::min(weight, 1.0f) : 0.0f;
    breathDepthDb_ = breath * settings[cs::kBreathDepthDb];
    clickDepthDb_ = breath * settings[cs::kDeClickDepthDb];
    noiseActive_ = noiseDepthDb_ > 0.05f;
    roomActive_ = roomWeight_ > 0.001f && roomDepthDb_ > 0.05f;
    active_ = resonanceDepthDb_ > 0.05f || noiseActive_ || roomActive_ || breathDepthDb_ > 0.05f ||
              clickDepthDb_ > 0.05f;
    if (enabled != 1) return;

    const float pitch = settings[cs::kSpectralPitchHz];
    const double f0 = pitch > 50.0f ? std::min(pitch, kMaxVoicePitchHz) : 150.0f;
    setPitchWidths(f0);

    // Resonance weight: none up to 1.5 F0 (the fundamental's own region), full from 4 F0; faded over
    // half an octave outside the two edges.
    const float lowEdge = settings[cs::kSpectralLowEdgeHz], highEdge = settings[cs::kSpectralHighEdgeHz];
    const double lowRef = std::max(1.0, double(lowEdge)), highRef = std::max(1.0, double(highEdge));
    for (int k = 0; k < bins_; ++k) {
        const double f = k * binWidthHz_;
        double a = std::clamp((f - 1.5 * f0) / (2.5 * f0), 0.0, 1.0);
        if (lowEdge > f) a *= std::clamp(1.0 + 2.0 * std::log2(std::max(1.0, f) / lowRef), 0.0, 1.0);
        if (f > highEdge) a *= std::clamp(1.0 - 2.0 * std::log2(f / highRef), 0.0, 1.0);
        resonanceWeight_[static_cast<std::size_t>(k)] = static_cast<float>(a);
    }

    // The map: once per reset, and again when the copy holds another one than was loaded.
    if (!mapLoaded_ || std::memcmp(loadedMap_, &settings[cs::kResonanceMapOn], sizeof(float)) != 0 ||
        std::memcmp(loadedMap_ + 1, &settings[cs::kResonanceMap], sizeof(float) * kPoints) != 0)
        loadResonanceMap();

    // Make-up gain, the curve held to 0..24 dB (the designer writes a few dB; a stored extreme
    // would give an infinite gain).
    for (int k = 0; k < bins_; ++k) {
        const double curve = curveAt(&settings[cs::kResonanceMakeup], k);
        const double m = res * (curve > 0.0 ? std::min(curve, 24.0) : 0.0);
        makeupGain_[static_cast<std::size_t>(k)] = m > 0.01 ? static_cast<float>(std::pow(10.0, m * 0.05)) : 1.0f;
    }

    const float mapThreshold = settings[cs::kResonanceThresholdDb];
    mapThresholdDb_ = mapThreshold > 0.3f ? mapThreshold : 0.3f;  // NaN as 0.3
    const float decay = settings[cs::kRoomDecayS];
    const double t60 = decay > 0.15f ? std::min(decay, 4.0f) : 0.15f;
    roomDecay_ = std::exp(hopSeconds_ * -6.9078 / t60);  // ln(1e-3): -60 dB in T60
    const double floorDb = std::max(noiseActive_ ? noiseDepthDb_ : 0.0f, roomActive_ ? roomDepthDb_ : 0.0f);
    floorGain_ = static_cast<float>(std::pow(10.0, -floorDb / 20.0));

    if (settings[cs::kNoiseCurveOn] > 0.5f && learnedFrames_ == 0) loadNoiseProfile();
}

void SpectralCleanup::setPitchWidths(double f0Hz) noexcept {
    // Harmonics a = 0.55 F0 apart on either side; bands closer than 1.5 a to 0 Hz span 28 (held 12).
    const double a = 0.55 * f0Hz;
    const double halfWidthBins = std::clamp(a / binWidthHz_, 1.0, static_cast<double>(bins_));
    harmonicHalfWidth_ = std::max(1, nearestInt(halfWidthBins));
    for (std::size_t b = 0; b < bandWidth_.size(); ++b) {
        const double f = 50.0 * std::pow(2.0, static_cast<double>(b) / 24.0);
        const double width = f <= 1.5 * a ? 28.0 : 4.0 + 24.0 * std::log2((f + a) / (f - a));
        bandWidth_[b] = nearestIntClamped(width, 6, 12);
    }
}

void SpectralCleanup::process(float* const* channels, int frames) noexcept {
    const int ring = 2 * fftSize_;
    // Each output sample: the click factor once, every channel's ring sample, ring entries cleared.
    auto emit = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const float q = clickGain_[static_cast<std::size_t>(readPos_)];
            clickGain_[static_cast<std::size_t>(readPos_)] = 1.0f;
            const float factor = listenMode == 0 ? q : (listenMode == 4 ? 1.0f - q : 1.0f);
            for (int c = 0; c < channels_; ++c) {
                float& slot = outRing_[c][static_cast<std::size_t>(readPos_)];
                channels[c][i] = factor * slot;
                slot = 0.0f;
            }
            if (++readPos_ == ring) readPos_ = 0;
        }
    };
    // Pieces up to the next frame boundary. Every channel's input is taken before any output is
    // written (the pointers may alias); a frame runs once its hop is complete, with the read position
    // on the sample that completed it, and writes only ring positions ahead of that sample.
    for (int j = 0; j < frames;) {
        const int n = std::min(frames - j, hop_ - fill_);
        takeInput(channels, j, n);
        if (fill_ == hop_) {
            emit(j, n - 1);
            processFrame(true);
            fill_ = 0;
            emit(j + n - 1, 1);
        } else {
            emit(j, n);
        }
        j += n;
    }
}

void SpectralCleanup::takeInput(const float* const* channels, int offset, int n) noexcept {
    const int inputStart = fftSize_ - hop_;
    for (int c = 0; c < channels_; ++c) {
        float* dst = input_[c].data() + inputStart + fill_;
        // Held to +-1e15 (no spectrum of N such samples leaves the float range: N^2 1e30 < 3e38),
        // NaN as silence: one bad sample cannot poison the noise profile or the room estimate.
        for (int i = 0; i < n; ++i) dst[i] = boundedSample(channels[c][offset + i]);
    }
    fill_ += n;
}

void SpectralCleanup::prepareLog(GainLog& log, std::int64_t frames) const {
    const std::size_t perFrame = static_cast<std::size_t>(bins_);
    const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    log.resonance = resonanceDepthDb_ > 0.05f;
    log.noise = noiseActive_ || roomActive_;
    log.breath = breathDepthDb_ > 0.05f;
    log.capacity = static_cast<std::int64_t>(n);
    log.frames = 0;
    // Up to tens of MB of fresh pages: filled in pieces, so a design being abandoned is heard here.
    oxl::assignInPieces(log.cut, log.resonance ? n * perFrame : 0, 0.0f);
    oxl::assignInPieces(log.noiseGain, log.noise ? n * perFrame : 0, 0.0f);
    oxl::assignInPieces(log.breathGain, log.breath ? n : 0, 0.0f);
}

void SpectralCleanup::analyse(const float* const* channels, int frames, GainLog& log) noexcept {
    GainLog* const held = log_;
    log_ = &log;
    for (int j = 0; j < frames;) {
        const int n = std::min(frames - j, hop_ - fill_);
        takeInput(channels, j, n);
        if (fill_ == hop_) {
            processFrame(false);
            fill_ = 0;
        }
        j += n;
    }
    log_ = held;
}

void SpectralCleanup::logGains(GainLog& log) const noexcept {
    const std::int64_t f = log.frames++;
    if (f >= log.capacity) return;
    const std::size_t perFrame = static_cast<std::size_t>(bins_);
    const std::size_t at = static_cast<std::size_t>(f) * perFrame;
    if (log.resonance) std::copy_n(resonanceGainScratch_.data(), perFrame, log.cut.data() + at);
    if (log.noise) std::copy_n(noiseGain_.data(), perFrame, log.noiseGain.data() + at);
    if (log.breath) log.breathGain[static_cast<std::size_t>(f)] = breathGain_;
}

void SpectralCleanup::replayGains() noexcept {
    const GainLog& log = *replay_;
    const std::int64_t f = replayFrame_++;
    if (f >= log.capacity) return;
    const std::size_t at = static_cast<std::size_t>(f) * static_cast<std::size_t>(bins_);
    // In the order processFrame applies them, from gains of 1; bin 0 stays 1.
    if (log.resonance) applyCut(log.cut.data() + at);
    if (log.noise) applyNoise(log.noiseGain.data() + at);
    if (log.breath) applyBreath(log.breathGain[static_cast<std::size_t>(f)]);
}

void SpectralCleanup::applyCut(const float* cutGain) noexcept {
    float* gain = gain_.data();
    const float* makeup = makeupGain_.data();
    for (int k = 1; k < bins_; ++k) gain[k] *= makeup[k] * cutGain[k];
}

void SpectralCleanup::applyNoise(const float* z) noexcept {
    float* gain = gain_.data();
    for (int k = 1; k < bins_; ++k) gain[k] *= z[k];
}

void SpectralCleanup::applyBreath(float b) noexcept {
    float* gain = gain_.data();
    for (int k = 1; k < bins_; ++k) gain[k] *= b;
}

SpectralCleanup::FrameFeatures SpectralCleanup::analyseFrame(double sumSquares) noexcept {
    const float* P = power_.data();
    const double levelDb = 10.0 * std::log10(std::max(sumSquares / (channels_ * static_cast<double>(fftSize_)), 1e-30));

    // Sibilant: more than 30 % of the 80 Hz..12 kHz power lies above 4.5 kHz.
    double all = 1e-24, high = 0.0;
    for (int k = feature_.low80; k <= feature_.top; ++k) all += P[k];
    for (int k = feature_.high4500; k <= feature_.top; ++k) high += P[k];
    const bool sibilant = high / all > 0.3;

    // Spectral flatness over 300 Hz..8 kHz: geometric over arithmetic mean.
    double logSum = 0.0, sum = 0.0;
    const int count = feature_.flatTop - feature_.low300 + 1;
    for (int k = feature_.low300; k <= feature_.flatTop; ++k) {
        logSum += std::log(static_cast<double>(P[k]) + 1e-24);
        sum += P[k];
    }
    const double flatness = count > 0 ? std::exp(logSum / count) / (sum / count + 1e-24) : 0.0;

    // Voice: loud, or at voice level and tonal. A pause begins after more than four non-voice
    // frames; the counter stops at 1000.
    const float V = settings[cs::kClickLevelDb];
    const float flatLimit = settings[cs::kBreathFlatness];
    const bool voice = levelDb >= V + 5.0 || (levelDb >= V && flatness <= flatLimit);
    bool pause = false;
    if (voice) {
        nonVoiceFrames_ = 0;
    } else if (nonVoiceFrames_ > 999) {
        pause = true;
    } else {
        pause = nonVoiceFrames_ > 4;
        ++nonVoiceFrames_;
    }

    const float floorDb = settings[cs::kQuietLevelDb];
    const bool silent = floorDb > levelDb;
    const bool breath = pause && !silent && !sibilant && flatness > flatLimit && levelDb < V && levelDb > floorDb + 3.0;
    return {static_cast<float>(levelDb), silent, breath, sibilant};
}

float SpectralCleanup::noiseAndRoomGains(float levelDb, bool silent) noexcept {
    const std::size_t nb = static_cast<std::size_t>(bins_);
    const float* P = power_.data();
    float* noise = noise_.data();
    float* room = room_.data();
    float* g = prevGain_.data();
    float* Pprev = prevPower_.data();
    float* Z = noiseGain_.data();

    // Learning in silent frames: fast at first, then slowly tracking.
    if (silent) {
        const float c = learnedFrames_ < kFastLearnFrames ? 0.3f : 0.08f;
        for (std::size_t k = 0; k < nb; ++k) noise[k] += (P[k] - noise[k]) * c;
        learnedFrames_ = countUp(learnedFrames_);
    }

    // Late reverberation: the power U + 1 frames back, decaying at the room's T60, weighted.
    float* slot = roomRing_.data() + static_cast<std::size_t>(roomIndex_) * nb;
    if (roomActive_) {
        const float r = static_cast<float>(roomDecay_);
        const float w = (1.0f - r) * roomWeight_;
        for (std::size_t k = 0; k < nb; ++k) room[k] = r * room[k] + w * slot[k];
    }
    std::copy(P, P + nb, slot);
    roomIndex_ = roomIndex_ == roomDelayHops_ ? 0 : roomIndex_ + 1;

    // Log-spectral amplitude gain per bin against noise + room, decision-directed a-priori SNR.
    // First the divisions of every bin (a loop that vectorises), then the gains, most of whose bins
    // need a log and an exp.
    const float gFloor = floorGain_;
    double* rs = priorRatio_.data();
    double* vs = snrProduct_.data();
    const bool noiseOn = noiseActive_, roomOn = roomActive_;
    const auto divide = [&](std::size_t k) {
        const double Nk = std::max((noiseOn ? double(noise[k]) : 0.0) + (roomOn ? double(room[k]) : 0.0), 1e-20);
        const double gamma = P[k] / Nk;
        const double prior = double(g[k]) * g[k] * Pprev[k] / Nk;
        const double xi = std::max(0.96 * prior + 0.04 * std::max(gamma - 1.0, 0.0), 0.001);
        const double ratio = xi / (1.0 + xi);
        rs[k] = ratio;
        vs[k] = gamma * ratio;
    };
    std::size_t k = 1;
#if defined(__SSE2__)
    // Two bins per step, each lane the scalar bin's operations; std::max(x, c) is maxpd(c, x).
    {
        const auto pair = loadFloatPair;
        const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
        const __m128d least = _mm_set1_pd(1e-20), leastXi = _mm_set1_pd(0.001);
        const __m128d w96 = _mm_set1_pd(0.96), w04 = _mm_set1_pd(0.04);
        for (; k + 2 <= nb; k += 2) {
            const __m128d sum = _mm_add_pd(noiseOn ? pair(noise + k) : zero, roomOn ? pair(room + k) : zero);
            const __m128d Nk = _mm_max_pd(least, sum);
            const __m128d gamma = _mm_div_pd(pair(P + k), Nk);
            const __m128d gk = pair(g + k);
            const __m128d prior = _mm_div_pd(_mm_mul_pd(_mm_mul_pd(gk, gk), pair(Pprev + k)), Nk);
            const __m128d excess = _mm_max_pd(zero, _mm_sub_pd(gamma, one));
            const __m128d xi = _mm_max_pd(leastXi, _mm_add_pd(_mm_mul_pd(w96, prior), _mm_mul_pd(w04, excess)));
            const __m128d ratio = _mm_div_pd(xi, _mm_add_pd(one, xi));
            _mm_storeu_pd(rs + k, ratio);
            _mm_storeu_pd(vs + k, _mm_mul_pd(gamma, ratio));
        }
    }
#endif
    for (; k < nb; ++k) divide(k);
    std::copy(P + 1, P + nb, Pprev + 1);
    for (std::size_t k = 1; k < nb; ++k) {
        const double ratio = rs[k], v = vs[k];
        g[k] = belowGainFloor(ratio, v, gFloor) ? gFloor
                                                : static_cast<float>(std::clamp(amplitudeGain(ratio, v), double(gFloor), 1.0));
    }

    // Smooth across frequency (1/4, 1/2, 1/4), then pull quiet frames toward the floor gain.
    Z[0] = 1.0f;
    if (nb >= 2) {
        const std::size_t last = nb - 1;
        Z[1] = 0.75f * g[1] + 0.25f * g[std::min<std::size_t>(2, last)];
        for (std::size_t k = 2; k < nb; ++k) Z[k] = 0.25f * g[k - 1] + 0.5f * g[k] + 0.25f * g[std::min(k + 1, last)];
    }
    const float pull = std::clamp((settings[cs::kQuietLevelDb] + 3.0f - levelDb) / 6.0f, 0.0f, 1.0f);
    if (pull > 0.0f)
        for (std::size_t k = 1; k < nb; ++k) Z[k] += (gFloor - Z[k]) * pull;

    applyNoise(Z);
    float deepestDb = 0.0f;
    for (std::size_t k = 1; k < nb; ++k) deepestDb = std::max(deepestDb, -6.0206f * fastLog2(Z[k] + 1e-15f));
    return deepestDb;
}

float SpectralCleanup::breathGain(bool breath) noexcept {
    // A breath frame holds the cut for one more frame, then it releases with 60 ms.
    const float cut = static_cast<float>(std::pow(10.0, -breathDepthDb_ / 20.0));
    float target = 1.0f;
    if (breath) {
        breathHold_ = 2;
        target = cut;
    } else if (breathHold_ == 1) {
        breathHold_ = 0;
    } else if (breathHold_ > 1) {
        --breathHold_;
        target = cut;
    }
    breathGain_ = target < breathGain_ ? target
                                       : static_cast<float>(target + (breathGain_ - target) * breathRelease_);
    readouts[2] = std::max(readouts[2], static_cast<float>(-20.0 * std::log10(std::max(double(breathGain_), 1e-15))));
    return breathGain_;
}

float SpectralCleanup::resonanceGains(const FrameFeatures& frame) noexcept {
    const int c = bins_ - 1;
    binPeakDb(*this, power_.data(), peakDb_.data(), smoothDb_.data());
    const bool cleaned = !frame.silent && !frame.breath && !frame.sibilant;

    // Raw cut: the peak's excess over the smooth envelope beyond the threshold, through a soft knee
    // ((e + 1)^2 / 4 across +-1 dB), doubled, scaled by how far the map stands above its own
    // threshold, at most the depth.
    float* raw = rawCutDb_.data();
    const float* weight = resonanceWeight_.data();
    const float* map = resonanceMap_.data();
    const float* peak = peakDb_.data();
    const float* smooth = smoothDb_.data();
    const float t = mapThresholdDb_;
    const float threshold = resonanceThresholdDb_, depth = resonanceDepthDb_;
    raw[0] = 0.0f;
    if (cleaned) {
        // Branch-free (it vectorises); a bin of weight 0 takes no cut.
        for (int k = 1; k <= c; ++k) {
            const float e = peak[k] - smooth[k] - threshold;
            const float knee = e <= -1.0f ? 0.0f : (e < 1.0f ? (e + 1.0f) * (e + 1.0f) * 0.25f : e);
            const float share = std::clamp((map[k] - t) / t, 0.0f, 1.0f);
            const float cut = weight[k] * std::min(depth, 2.0f * knee * share);
            raw[k] = weight[k] > 0.0f ? cut : 0.0f;
        }
    } else {
        std::fill(raw + 1, raw + c + 1, 0.0f);
    }

    // 5-tap (1 2 3 2 1) smoothing across bins, instant attack, 100 ms release; make-up on top. The
    // bins two and more from either end take all five taps in the same order as the edge bins do.
    float* smoothed = resonanceCutDb_.data();
    const float release = static_cast<float>(resonanceRelease_);
    auto follow = [&](int k, float R) { smoothed[k] = R >= smoothed[k] ? R : R + (smoothed[k] - R) * release; };
    auto edge = [&](int k) {
        float sum = 0.0f, weights = 0.0f;
        for (int i = std::max(1, k - 2); i <= std::min(c, k + 2); ++i) {
            const float w = static_cast<float>(3 - std::abs(i - k));
            sum += w * raw[i];
            weights += w;
        }
        follow(k, sum / weights);
    };
    const int innerLo = std::min(3, c + 1), innerHi = std::max(innerLo - 1, c - 2);
    for (int k = 1; k < innerLo; ++k) edge(k);
    for (int k = innerLo; k <= innerHi; ++k) {
        float sum = 0.0f;
        sum += 1.0f * raw[k - 2];
        sum += 2.0f * raw[k - 1];
        sum += 3.0f * raw[k];
        sum += 2.0f * raw[k + 1];
        sum += 1.0f * raw[k + 2];
        follow(k, sum / 9.0f);
    }
    for (int k = innerHi + 1; k <= c; ++k) edge(k);

    // Gains: the cut's exponent over all bins at once, then the make-up.
    float* cutGain = resonanceGainScratch_.data();
    for (int k = 1; k <= c; ++k) cutGain[k] = -0.1660964f * smoothed[k];
    exp2Gains(cutGain + 1, static_cast<std::size_t>(c));
    applyCut(cutGain);
    float largest = 0.0f;
    for (int k = 1; k <= c; ++k) largest = std::max(largest, smoothed[k]);

    if (cleaned) {
        for (int i = 0; i < kPoints; ++i) {
            const int lo = pointLo_[static_cast<std::size_t>(i)], hi = pointHi_[static_cast<std::size_t>(i)];
            float sum = 0.0f;
            for (int k = lo; k <= hi; ++k) sum += smoothed[k];
            resonanceSums_[i] += sum / static_cast<float>(hi - lo + 1);
        }
        resonanceFrames_ = countUp(resonanceFrames_);
    }
    return largest;
}

void SpectralCleanup::detectClicks() noexcept {
    const int N = fftSize_, hop = hop_;
    const float perChannel = 1.0f / static_cast<float>(channels_);
    auto monoAt = [&](int p) {
        float m = input_[0][static_cast<std::size_t>(p)];
        if (channels_ > 1) m += input_[1][static_cast<std::size_t>(p)];
        return m * perChannel;
    };

    // The high-pass runs over every new hop, so its state is current whenever the de-click starts.
    float* y = clickFiltered_.data();
    std::memmove(y, y + hop, static_cast<std::size_t>(N - hop) * sizeof(float));
    for (int p = N - hop; p < N; ++p) {
        const double m = monoAt(p);
        const double out = clickB0_ * m + clickS1_;
        clickS1_ = clickS2_ + clickB1_ * m - clickA1_ * out;
        clickS2_ = clickB2_ * m - clickA2_ * out;
        y[p] = static_cast<float>(out);
    }
    if (!(clickDepthDb_ > 0.05f)) return;

    // Context: n slices of the hop before last; current: the 2n slices of the last two hops, the
    // continuation a click in the context may run into.
    const int L = sliceLength_;
    const int n = std::min(hop / L, kMaxSlices);
    float contextEnergy[kMaxSlices], contextPeak[kMaxSlices], contextLevel[kMaxSlices];
    float currentEnergy[2 * kMaxSlices], currentPeak[2 * kMaxSlices];
    auto slice = [&](int start, float& energy, float& peak) {
        double sum = 0.0, raw = 0.0;
        float largest = 0.0f;
        for (int p = start; p < start + L; ++p) {
            sum += double(y[p]) * y[p];
            largest = std::max(largest, std::fabs(y[p]));
            const double m = monoAt(p);
            raw += m * m;
        }
        energy = static_cast<float>(sum / L);
        peak = largest;
        return static_cast<float>(raw / L);
    };
    for (int i = 0; i < n; ++i) contextLevel[i] = slice(N - 3 * hop + i * L, contextEnergy[i], contextPeak[i]);
    for (int j = 0; j < 2 * n; ++j) slice(N - 2 * hop + j * L, currentEnergy[j], currentPeak[j]);

    // Floor: the median of the past context slices once 16 are known (before: the minimum).
    float scratch[kMaxSlices];
    float floor = 0.0f;
    if (historyCount_ >= 16) {
        std::copy_n(sliceHistory_, historyCount_, scratch);
        std::nth_element(scratch, scratch + historyCount_ / 2, scratch + historyCount_);
        floor = scratch[historyCount_ / 2];
    }
    // Quiet level of the context (its 30th percentile slice) and the level of the last two hops.
    std::copy_n(contextLevel, n, scratch);
    const int q = 3 * n / 10;
    std::nth_element(scratch, scratch + q, scratch + n);
    const float quietDb = static_cast<float>(10.0 * std::log10(double(scratch[q]) + 1e-20));
    double recent = 0.0;
    for (int p = N - 2 * hop; p < N; ++p) {
        const double m = monoAt(p);
        recent += m * m;
    }
    const float recentDb = static_cast<float>(10.0 * std::log10(std::max(recent / (2.0 * hop), 1e-30)));
    const float limitDb = settings[cs::kClickLevelDb] - 9.0f;

    float gains[kMaxSlices];
    const int found = clickGainMask(contextEnergy, contextPeak, n, currentEnergy, currentPeak, 2 * n, gains, &clickState_,
                                    floor, quietDb, recentDb, limitDb, clickDepthDb_, &clickConfidence_, nullptr);
    bool cut = false;
    for (int i = 0; i < n; ++i) {
        if (gains[i] < 0.999f) {
            cut = true;
            readouts[3] = std::max(readouts[3], static_cast<float>(-20.0 * std::log10(std::max(double(gains[i]), 1e-15))));
        }
    }
    if (cut) {
        clickCount = clickCount > INT_MAX - found ? INT_MAX : clickCount + found;
        // Slice gains ramp linearly toward the next slice's. Frame position p leaves the ring at
        // read position + p + 1 (the read position is on the sample that completed the frame).
        const int ring = 2 * N;
        const int first = readPos_ + N - 3 * hop + 1;
        for (int i = 0; i < n * L; ++i) {
            const int s = i / L;
            const float g = gains[s], next = s + 1 < n ? gains[s + 1] : 1.0f;
            const float gain = g + (next - g) * static_cast<float>(i % L) / static_cast<float>(L);
            if (gain < 0.999f) {
                float& entry = clickGain_[static_cast<std::size_t>((first + i) % ring)];
                entry = std::min(entry, gain);
            }
        }
    }

    for (int i = 0; i < n; ++i) {
        sliceHistory_[historyIndex_] = contextEnergy[i];
        historyIndex_ = (historyIndex_ + 1) % kMaxSlices;
        historyCount_ = std::min(historyCount_ + 1, kMaxSlices);
    }
}

void SpectralCleanup::applyListenMode() noexcept {
    // Modes 1-4 replace every gain by the part that reduction removes.
    float* gain = gain_.data();
    const std::size_t nb = static_cast<std::size_t>(bins_);
    auto removed = [&](auto part) {
        gain[0] = 0.0f;
        for (std::size_t k = 1; k < nb; ++k) gain[k] = std::clamp(part(k), 0.0f, 1.0f);
    };
    switch (listenMode) {
        case 1: {
            const bool on = resonanceDepthDb_ > 0.05f;
            removed([&](std::size_t k) { return on ? 1.0f - fastPow2(-0.1660964f * resonanceCutDb_[k]) : 0.0f; });
            break;
        }
        case 2: {
            const bool on = noiseActive_ || roomActive_;
            removed([&](std::size_t k) { return on ? 1.0f - noiseGain_[k] : 0.0f; });
            break;
        }
        case 3: {
            const float part = breathDepthDb_ > 0.05f ? 1.0f - breathGain_ : 0.0f;
            removed([&](std::size_t) { return part; });
            break;
        }
        case 4:
            std::fill(gain, gain + nb, 1.0f);  // the clicks are cut in the time domain
            break;
        default:
            break;
    }
}

void SpectralCleanup::processFrame(bool synthesise) noexcept {
    frameCount_ = countUp(frameCount_);
    detectClicks();

    const std::size_t n = static_cast<std::size_t>(fftSize_);
    const std::size_t nb = static_cast<std::size_t>(bins_);
    const float* w = window_.data();
    double sumSquares = 0.0;
    for (int c = 0; c < channels_; ++c) {
        const float* x = input_[c].data();
        for (std::size_t i = 0; i < n; ++i) {
            scratch_[i] = x[i] * w[i];
            sumSquares += double(x[i]) * x[i];
        }
        fft_.forward(scratch_.data(), re_[c].data(), im_[c].data());
    }
    std::fill(gain_.begin(), gain_.end(), 1.0f);
    if (replay_) {
        replayGains();
    } else {
        const double perChannel = 1.0 / channels_;
        for (std::size_t k = 0; k < nb; ++k) {
            double p = 0.0;
            for (int c = 0; c < channels_; ++c) p += double(re_[c][k]) * re_[c][k] + double(im_[c][k]) * im_[c][k];
            power_[k] = static_cast<float>(p * perChannel);
        }
        const FrameFeatures frame = analyseFrame(sumSquares);
        const float resonanceDb = resonanceDepthDb_ > 0.05f ? resonanceGains(frame) : 0.0f;
        const float noiseDb = noiseActive_ || roomActive_ ? noiseAndRoomGains(frame.levelDb, frame.silent) : 0.0f;
        if (breathDepthDb_ > 0.05f) applyBreath(breathGain(frame.breath));
        flag = breathHold_ > 0 ? 1 : 0;
        readouts[0] = std::max(readouts[0], resonanceDb);
        readouts[1] = std::max(readouts[1], noiseDb);
        if (log_) logGains(*log_);
    }
    gain_[0] = 1.0f;
    applyListenMode();

    const std::size_t hop = static_cast<std::size_t>(hop_);
    if (!synthesise) {
        for (int c = 0; c < channels_; ++c) {
            float* x = input_[c].data();
            std::memmove(x, x + hop, (n - hop) * sizeof(float));
        }
        return;
    }
    // Synthesis: the square-root Hann pair at hop N/4 overlaps to 2, hence the 0.5.
    for (int c = 0; c < channels_; ++c) {
        float* re = re_[c].data();
        float* im = im_[c].data();
        for (std::size_t k = 0; k < nb; ++k) {
            re[k] *= gain_[k];
            im[k] *= gain_[k];
        }
        fft_.inverse(re, im, scratch_.data());
        float* acc = accumulator_[c].data();
        for (std::size_t i = 0; i < n; ++i) acc[i] += 0.5f * scratch_[i] * w[i];
        std::copy(acc, acc + hop, outRing_[c].data() + writePos_);  // hop divides 2N: never wraps
        std::memmove(acc, acc + hop, (n - hop) * sizeof(float));
        std::fill(acc + (n - hop), acc + n, 0.0f);
        float* x = input_[c].data();
        std::memmove(x, x + hop, (n - hop) * sizeof(float));
    }
    writePos_ = (writePos_ + hop_) % (2 * fftSize_);
}

}  // namespace qm
