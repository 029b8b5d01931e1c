#include "engine/ChainEngine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

namespace {

constexpr int kPiece = kControlPeriod;  // output loop and gain glides run per 32 frames
constexpr int kRingMargin = 268;        // one block of 256 plus slack for reading a block back

// The largest magnitude of the values added and the starting value, a NaN never winning: the running
// std::max(peak, |x|) of the values in turn, kept in lanes (max is exact in any order, and no magnitude
// is -0) so that the loop vectorises.
class PeakLanes {
public:
    explicit PeakLanes(float from) noexcept { std::fill(lanes_, lanes_ + kLanes, from); }
    void add(const float* x, int n) noexcept {
        int i = 0;
#if defined(__aarch64__)
        // GCC keeps the lanes scalar with a branch each here: the same selects as two vectors (AArch64's
        // vector compares flush denormals as its scalar ones do, so the meter keeps its bits).
        if (n >= kLanes) {
            float32x4_t low = vld1q_f32(lanes_), high = vld1q_f32(lanes_ + 4);
            for (; i + kLanes <= n; i += kLanes) {
                const float32x4_t a = vabsq_f32(vld1q_f32(x + i)), b = vabsq_f32(vld1q_f32(x + i + 4));
                low = vbslq_f32(vcltq_f32(low, a), a, low);
                high = vbslq_f32(vcltq_f32(high, b), b, high);
            }
            vst1q_f32(lanes_, low);
            vst1q_f32(lanes_ + 4, high);
        }
#endif
        for (; i + kLanes <= n; i += kLanes)
            for (int j = 0; j < kLanes; ++j) lanes_[j] = std::max(lanes_[j], std::fabs(x[i + j]));
        for (int j = 0; i < n; ++i, ++j) lanes_[j] = std::max(lanes_[j], std::fabs(x[i]));
    }
#if defined(__aarch64__)
    // y[k] = g dry[k] + (y[k] - g dry[k]) w (Wet) or g dry[k], as the output stage mixes with settled
    // ramps, and the peaks of the y written noted in the same pass.
    template <bool Wet>
    void mixFlat(const float* dry, float g, float w, float* y, int n) noexcept {
        int i = 0;
        const auto mixed = [&](float32x4_t d, const float* at) {
            const float32x4_t v = vmulq_n_f32(d, g);
            return Wet ? vaddq_f32(v, vmulq_n_f32(vsubq_f32(vld1q_f32(at), v), w)) : v;
        };
        if (n >= kLanes) {
            float32x4_t low = vld1q_f32(lanes_), high = vld1q_f32(lanes_ + 4);
            for (; i + kLanes <= n; i += kLanes) {
                const float32x4_t a = mixed(vld1q_f32(dry + i), y + i), b = mixed(vld1q_f32(dry + i + 4), y + i + 4);
                vst1q_f32(y + i, a);
                vst1q_f32(y + i + 4, b);
                const float32x4_t pa = vabsq_f32(a), pb = vabsq_f32(b);
                low = vbslq_f32(vcltq_f32(low, pa), pa, low);
                high = vbslq_f32(vcltq_f32(high, pb), pb, high);
            }
            vst1q_f32(lanes_, low);
            vst1q_f32(lanes_ + 4, high);
        }
        for (int j = 0; i < n; ++i, ++j) {
            const float d = g * dry[i];
            y[i] = Wet ? d + (y[i] - d) * w : d;
            lanes_[j] = std::max(lanes_[j], std::fabs(y[i]));
        }
    }
#endif
    float value() const noexcept {
        float peak = lanes_[0];
        for (int j = 1; j < kLanes; ++j) peak = std::max(peak, lanes_[j]);
        return peak;
    }

private:
    static constexpr int kLanes = 8;
    float lanes_[kLanes];
};

// Moves x toward target by at most step without passing it.
float moveToward(float x, float target, float step) noexcept {
    if (x < target) return std::min(x + step, target);
    if (x > target) return std::max(x - step, target);
    return x;
}

}  // namespace

// --- gain glide ---------------------------------------------------------------------------------

void ChainEngine::GainGlide::prepare(int channelCount, float coefficient) noexcept {
    channels = channelCount;
    coeff = coefficient;
    current = target = 1.0f;
}

void ChainEngine::GainGlide::apply(StereoBlock block, int frames) noexcept {
    if (current == target) {
        // A settled gain is every piece's ramp: one pass over the block (none at 1).
        if (current == 1.0f) return;
        const float g = current;
        for (int c = 0; c < channels; ++c) {
            if (c == 1 && block.aliased()) break;
            float* x = block.channel(c);
            int k = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
            for (; k + 4 <= frames; k += 4) vst1q_f32(x + k, vmulq_n_f32(vld1q_f32(x + k), g));
#endif
            for (; k < frames; ++k) x[k] *= g;
        }
        return;
    }
    for (int start = 0; start < frames; start += kPiece) {
        const int m = std::min(kPiece, frames - start);
        float next = current;
        if (current != target)
            next = std::fabs(target - current) <= 1e-6f ? target : current + (target - current) * coeff;
        if (!(current == 1.0f && next == 1.0f)) {
            // The ramp once for both channels (a steady gain is its own ramp: 0 k / m adds +0).
            float ramp[kPiece];
            if (next == current)
                std::fill(ramp, ramp + m, current);
            else
                for (int k = 1; k <= m; ++k) ramp[k - 1] = current + (next - current) * k / m;
            for (int c = 0; c < channels; ++c) {
                if (c == 1 && block.aliased()) break;
                float* x = block.channel(c) + start;
                int k = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
                // GCC leaves float loops scalar on 32-bit ARM.
                for (; k + 4 <= m; k += 4) vst1q_f32(x + k, vmulq_f32(vld1q_f32(x + k), vld1q_f32(ramp + k)));
#endif
                for (; k < m; ++k) x[k] *= ramp[k];
            }
        }
        current = next;
    }
}

// --- lifecycle ----------------------------------------------------------------------------------

ChainEngine::ChainEngine() { ChainSettings::setDefaults(settings_); }

void ChainEngine::prepare(double sampleRateHz) {
    rateHz_ = sampleRateHz;
    const double rate = sampleRateHz;
    const int ch = lightMono ? 1 : 2;

    inputTrim_.prepare(ch, onePoleControlCoeff(0.030, rate));
    lowCut_.prepare(ch, true, rate);
    notches_.prepare(ch, rate);
    expander_.prepare(ch, rate, 1.5f);
    rider_.prepare(ch, rate);
    plosive_.prepare(ch, rate);
    keyRing_.resize(expander_.lookAhead() + 8);
    correctiveEq_.prepare(ch, rate);
    toneHold_.prepare(ch, rate);
    highBank_.prepare(ch, kHighBankDetector, rate);
    dynamicBand1_.prepare(ch, rate);
    comp1_.prepare(ch, rate, 0);
    comp2_.prepare(ch, rate, 1);
    dynamicBand2_.prepare(ch, rate);
    toneEq_.prepare(ch, rate);
    highCut_.prepare(ch, false, rate);
    deEsser_.prepare(ch, rate, 0.8f);
    sibilanceBank_.prepare(ch, kSibilanceBankDetector, rate);
    saturator_.prepare(ch, lightProcessing, rate);
    secondStage_.prepare(ch, rate, 0.0f);
    deEsser_.setPassWhileResting(true);  // both rest most of the time
    secondStage_.setPassWhileResting(true);
    outputGain_.prepare(ch, onePoleControlCoeff(0.030, rate));
    fxReturns_.prepare(rate);
    safetyLimiter_.prepare(2, lightProcessing, rate, -1.0f);
    spectral_.prepare(2, rate);
    deClip_.prepare(2, rate);

    // The rider may look 30 ms ahead, but the chain caps it at 25 ms.
    riderLookAheadCap_ = std::max(0, std::min(nearestInt(0.03 * rate), nearestInt(0.025 * rate)));
    rider_.setLookAhead(lowLatency_ ? 0 : std::max(0, std::min(riderLookAheadCap_, nearestInt(0.03 * rate))));
    computeLatencies();
    // The rack's pitch corrector looks up to 42 ms ahead; its saturate module adds the same 39 frames.
    rackLatencyMax_ = nearestInt(0.042 * rate) + Saturator::kLatencyFrames;
    rackLatency_ = spectralLatency_ = deClipLatency_ = 0;

    // Each ring holds the longest delay it can be asked for plus one block.
    const int dryNeed = chainAndLimiterLatency_ + riderLookAheadCap_ + rackLatencyMax_ + spectral_.latency() +
                        deClip_.window() + kRingMargin;
    const int listenNeed = chainAndLimiterLatency_ + riderLookAheadCap_ + rackLatencyMax_ + kRingMargin;
    const int postNeed = chainLatency_ + riderLookAheadCap_ + kRingMargin;
    for (int c = 0; c < 2; ++c) {
        dryRing_[c].resize(dryNeed);
        listenRing_[c].resize(listenNeed);
        postSpectralRing_[c].resize(postNeed);
    }

    dryGainCoeff_ = onePoleControlCoeff(0.120, rate);
    rackCrossfade_ = 0.0f;
    rackPathActive_ = false;
    frameCounter = 0;
    wetStep_ = static_cast<float>(1.0 / (0.3 * rate));
    wetCurrent = wetTarget = 0.0f;
    enabled = false;
    snap = true;
    dryGainCurrent_ = dryGainTarget = 1.0f;

    applySettings(true);
}

void ChainEngine::computeLatencies() noexcept {
    chainLatency_ = expander_.lookAhead() + deEsser_.lookAhead() + rider_.lookAhead() + saturator_.latency();
    chainAndLimiterLatency_ = chainLatency_ + safetyLimiter_.lookAhead();
}

void ChainEngine::clearDelayRings() noexcept {
    for (DelayRing& r : dryRing_) r.clear();
    for (DelayRing& r : postSpectralRing_) r.clear();
}

void ChainEngine::setSettings(const ChainSettings& block, bool snapValues) {
    const bool wasEnabled = enabled;
    settings_ = block;
    enabled = settings_.valid();
    if (!wasEnabled && enabled) {
        if (frameCounter == 0) {  // nothing processed since the last reset
            snap = true;
            rackCrossfade_ = 1.0f;
        }
        if (insert != nullptr && insert->isActive()) {
            // The rack keeps running: while its crossfade still carries the chain, keep the chain's
            // state so the switch does not click.
            if (!(rackCrossfade_ > 0.0f)) clearModules();
        } else {
            clearAll();
            spectral_.reset();
            clearDelayRings();
            frameCounter = 0;
            if (insert != nullptr) insert->reset();
            rackPathActive_ = false;
        }
        snapValues = true;
    }
    applySettings(snapValues);
}

void ChainEngine::setTempo(double bpm) noexcept {
    const double clamped = std::clamp(bpm, 30.0, 300.0);
    if (std::fabs(clamped - tempoBpm_) > 0.01) {
        tempoBpm_ = clamped;
        updateDelayTimes(false);
    }
}

void ChainEngine::updateLatency() noexcept {
    if (!enabled) {
        spectralLatency_ = 0;
        deClipLatency_ = 0;
        return;
    }
    const bool spectralRuns = spectral_.enabled == 1 && spectral_.onSwitch != 0 && spectral_.active() &&
                              !lowLatency_ && spectralAllowed;
    const int spectral = spectralRuns ? spectral_.latency() : 0;
    if (spectralLatency_ == 0 && spectral > 0) spectral_.reset();  // switched in: start clean
    spectralLatency_ = spectral;

    const int deClip = settings_[cs::kDeClipThreshold] > 0.0f && !lowLatency_ ? deClip_.window() : 0;
    if (deClipLatency_ == 0 && deClip > 0) deClip_.clear();
    deClipLatency_ = deClip;
}

void ChainEngine::setLowLatency(bool on) noexcept {
    if (on == lowLatency_) return;
    lowLatency_ = on;
    rider_.setLookAhead(on ? 0 : std::max(0, std::min(riderLookAheadCap_, nearestInt(0.03 * rateHz_))));
    rider_.clear();
    computeLatencies();
    updateLatency();
}

void ChainEngine::clearModules() noexcept {
    lowCut_.clear();
    notches_.clear();
    expander_.clear();
    rider_.clear();
    plosive_.clear();
    keyRing_.clear();
    correctiveEq_.clear();
    toneHold_.clear();
    highBank_.clear();
    dynamicBand1_.clear();
    comp1_.clear();
    comp2_.clear();
    dynamicBand2_.clear();
    toneEq_.clear();
    highCut_.clear();
    deEsser_.clear();
    sibilanceBank_.clear();
    saturator_.clearState();
    secondStage_.clear();
    fxReturns_.clear();
}

void ChainEngine::clearAll() noexcept {
    clearModules();
    safetyLimiter_.clear();
}

void ChainEngine::reset() noexcept {
    clearAll();
    spectral_.reset();
    clearDelayRings();
    // A host reset must not let audio from before it leak out of the de-clip or listen paths either.
    deClip_.clear();
    for (DelayRing& r : listenRing_) r.clear();
    frameCounter = 0;
    if (insert != nullptr) insert->reset();
    rackPathActive_ = false;

    applySettings(true);

    snap = true;
    rackCrossfade_ = enabled ? 1.0f : 0.0f;
    dryGainCurrent_ = dryGainTarget;
}

// --- processing ---------------------------------------------------------------------------------

void ChainEngine::runChain(StereoBlock block, int n) noexcept {
    float* left = block.left;
    float* right = block.right;
    if (lightMono)
        for (int i = 0; i < n; ++i) left[i] = (left[i] + right[i]) * 0.5f;
    const bool oneChannel = lightMono || twinInput;
    StereoBlock chain{left, oneChannel ? left : right};

    inputTrim_.apply(chain, n);

    const bool keyed = settings_[cs::kPlosiveDetectorHz] > 0.0f;
    if (keyed) {
        // The guard's key: the mono input, delayed like the signal it ducks (by the expander).
        const int delay = expander_.lookAhead();
        for (int i = 0; i < n; ++i) keyBuffer_[i] = lightMono ? left[i] : (left[i] + chain.right[i]) * 0.5f;
        if (delay < keyRing_.length()) keyRing_.delayRun(keyBuffer_, n, delay);
        else delayInPlace(keyRing_, keyBuffer_, n, delay);
    }

    lowCut_.process(chain, n);
    notches_.process(chain, n);
    expander_.process(chain, n);
    rider_.process(chain, n);
    plosive_.process(chain, n, keyed ? keyBuffer_ : nullptr);
    correctiveEq_.process(chain, n);
    toneHold_.process(chain, n);
    highBank_.process(chain, n);
    dynamicBand1_.process(chain, n);
    comp1_.process(chain, n);
    comp2_.process(chain, n);
    dynamicBand2_.process(chain, n);
    toneEq_.process(chain, n);
    deEsser_.process(chain, n);
    sibilanceBank_.process(chain, n);
    saturator_.process(chain, n);
    secondStage_.process(chain, n);
    highCut_.process(chain, n);

    outputGain_.apply(chain, n);

    if (oneChannel)
        for (int i = 0; i < n; ++i) right[i] = left[i];
}

void ChainEngine::collectMeters(ChainMeters& m) noexcept {
    auto merge = [](float& meter, float value) { meter = std::max(meter, value); };
    m.riderGainDb = rider_.gainDb();
    merge(m.expanderDb, expander_.takePeakReductionDb());
    merge(m.comp1Db, comp1_.takePeakReductionDb());
    merge(m.comp2Db, comp2_.takePeakReductionDb());
    merge(m.deEsserDb, deEsser_.takePeakReductionDb());
    merge(m.safetyLimiterDb, safetyLimiter_.takePeakReductionDb());
    merge(m.plosiveDb, plosive_.takePeakReductionDb());
    merge(m.correctiveBand1Db, correctiveEq_.takePeakReductionDb(0));
    merge(m.correctiveBand2Db, correctiveEq_.takePeakReductionDb(1));
    merge(m.correctiveBand3Db, correctiveEq_.takePeakReductionDb(2));
    merge(m.toneBand1Db, toneEq_.takePeakReductionDb(0));
    merge(m.toneBand2Db, toneEq_.takePeakReductionDb(1));
    merge(m.toneBand3Db, toneEq_.takePeakReductionDb(2));
    merge(m.dynamicBand1Db, dynamicBand1_.takePeakReductionDb(0));
    merge(m.dynamicBand2Db, dynamicBand2_.takePeakReductionDb(0));
    merge(m.secondStageDb, secondStage_.takePeakReductionDb());
    merge(m.highBankDb, highBank_.takePeakReductionDb());
    merge(m.sibilanceBankDb, sibilanceBank_.takePeakReductionDb());
    m.toneHoldGainDb = toneHold_.gainDb();
}

void ChainEngine::process(StereoBlock block, int frames, ChainMeters& meters) noexcept {
    assert(frames >= 0 && frames <= kMaxFrames);
    const int n = std::clamp(frames, 0, kMaxFrames);
    float* io[2] = {block.left, block.right};
    const int A = chainAndLimiterLatency_;
    const int S = spectralLatency_;
    const int D = deClipLatency_;
    const int C = chainLatency_;

    // 1. The rack's latency, clamped to what the rings were sized for.
    const int rk = insert != nullptr ? std::clamp(insert->latency(), 0, rackLatencyMax_) : 0;
    rackLatency_ = rk;

    // 2. Dry path, aligned with everything the processed path will add.
    const int dryDelay = rk + S + D + A;
    PeakLanes inPeak(meters.inputPeak);
    for (int c = 0; c < 2; ++c) {
        inPeak.add(io[c], n);
        if (dryDelay + n <= dryRing_[c].length()) {
            // The block's reads lie behind its writes: written whole, then read back.
            dryRing_[c].writeRun(io[c], n);
            dryRing_[c].readRun(dryDelay, n, alignedDry_[c]);
            continue;
        }
        std::copy(io[c], io[c] + n, alignedDry_[c]);
        if (dryDelay < dryRing_[c].length()) dryRing_[c].delayRun(alignedDry_[c], n, dryDelay);
        else delayInPlace(dryRing_[c], alignedDry_[c], n, dryDelay);  // a delay the ring was not sized for wraps
    }
    meters.inputPeak = inPeak.value();

    // 3./4. The stages that run only while their latency is counted.
    if (D > 0) {
        deClip_.process(io, n);
        meters.deClipEvents += deClip_.takeRepairCount();
    }
    if (S >= 1) {
        spectral_.process(io, n);
        meters.spectral1 = std::max(meters.spectral1, spectral_.readouts[0]);
        meters.spectral2 = std::max(meters.spectral2, spectral_.readouts[1]);
        meters.spectral3 = std::max({meters.spectral3, spectral_.readouts[2], spectral_.readouts[3]});
        meters.spectralRan = 1;
        meters.spectralFlag |= spectral_.flag;
        spectral_.clearReadouts();
    }

    // 5. Post-spectral rings (the rack's unprocessed input) and the listen rings.
    for (int c = 0; c < 2; ++c) {
        postSpectralRing_[c].writeRun(io[c], n);
        if (spectralListenMode != 0)
            for (int i = 0; i < n; ++i) listenRing_[c].write(S >= 1 ? io[c][i] : 0.0f);
    }

    // 6. Rack path (d) and audibility of the processed signal (c).
    const bool wetActive = wetCurrent > 0.0f || wetTarget > 0.0f;
    bool rackPath = false;
    bool audible = enabled && wetActive;
    if (insert != nullptr) {
        if (insert->isActive()) {
            rackPath = true;
            audible = wetActive;
        } else if (rackPathActive_ && enabled) {
            rackPath = rackCrossfade_ < 1.0f;  // let a running crossfade finish
            audible = wetActive;
        }
        if (rackPath && audible && !rackPathActive_) insert->reset();
        rackPathActive_ = rackPath && audible;
        if (rackPath || rackAnalysis) insert->analyzeInput(block.left, block.right, n);
    }

    // 7. The chain, the rack and the returns.
    if (audible) {
        const bool chainRuns = enabled || (rackPath && rackCrossfade_ > 0.0f);
        float effectsLevel = 1.0f;
        if (chainRuns) {
            runChain(block, n);
            if (rackPath) {
                // Crossfade between the processed and the aligned unprocessed signal toward the
                // chain's state, at the wet level's speed.
                const float target = enabled ? 1.0f : 0.0f;
                const float from = rackCrossfade_;
                const float to = moveToward(from, target, wetStep_ * static_cast<float>(n));
                rackCrossfade_ = to;
                if (!(from == 1.0f && to == 1.0f) && n > 0) {
                    for (int c = 0; c < 2; ++c) {
                        postSpectralRing_[c].readRun(C, n, rackScratch_[c]);
                        for (int i = 0; i < n; ++i) {
                            const float w = from + (to - from) * static_cast<float>(i + 1) / static_cast<float>(n);
                            io[c][i] = rackScratch_[c][i] + (io[c][i] - rackScratch_[c][i]) * w;
                        }
                    }
                }
            } else {
                rackCrossfade_ = 1.0f;
            }
            // u = 10^(-reduction / 10): the room send follows twice the expander's reduction.
            effectsLevel = fastPow2(-2.0f * expander_.currentReductionDb() * 0.1660964f);
        } else {
            // Only the rack path gets here (an enabled chain runs): the unprocessed input, aligned.
            for (int c = 0; c < 2; ++c) postSpectralRing_[c].readRun(C, n, io[c]);
        }

        if (rackPath) {
            insert->setEffectsLevel(effectsLevel);
            insert->processBeforeRoom(block, n);
        } else if (insert != nullptr && rackAnalysis) {
            insert->observe(block.left, block.right, n);
        }
        if (chainRuns) {
            fxReturns_.sendTarget = std::clamp(effectsLevel, 0.0f, 1.0f);
            fxReturns_.process(block, 2, n);
        }
        bool rackLimited = false;
        if (rackPath) {
            insert->processFromRoom(block, n);
            rackLimited = insert->processLimiter(block, n, safetyLimiter_);
        }
        if (!rackLimited) safetyLimiter_.process(block, n);
        collectMeters(meters);
    } else if (insert != nullptr && !enabled && rackAnalysis) {
        // 8. Nothing audible from the chain: the rack still learns from the input.
        insert->observe(block.left, block.right, n);
    }

    // 9. Output: dry gain and wet level glide per 32 frames; listen beats delta beats the mix.
    // The piece's two ramps are the same for both channels; each channel's mix is then a plain pass.
    const int listenBack = A + rk;
    PeakLanes outPeak(meters.outputPeak);
    for (int start = 0; start < n; start += kPiece) {
        const int m = std::min(kPiece, n - start);
        const float w0 = wetCurrent;
        const float w1 = moveToward(w0, wetTarget, wetStep_ * static_cast<float>(m));
        const float g0 = dryGainCurrent_;
        float g1 = g0;
        if (g0 != dryGainTarget)
            g1 = std::fabs(dryGainTarget - g0) <= 1e-5f ? dryGainTarget : g0 + (dryGainTarget - g0) * dryGainCoeff_;
        float dryRamp[kPiece], wetRamp[kPiece];
        // A ramp whose step is +-0 (a settled gain; inf and NaN too) has the same value at every frame,
        // the product with any fraction in (0, 1] being the step itself: it is formed once.
        const float dryDelta = g1 - g0, wetDelta = w1 - w0;
        const bool dryFlat = dryDelta * 0.5f == dryDelta, wetFlat = !audible || wetDelta * 0.5f == wetDelta;
        const float dryLevel = g0 + dryDelta * 1.0f, wetLevel = w0 + wetDelta * 1.0f;
#if defined(__aarch64__)
        if (dryFlat && wetFlat && spectralListenMode == 0 && !deltaWholeChain) {
            // Settled ramps, the plain mix: one pass a channel that also meters it.
            for (int c = 0; c < 2; ++c) {
                if (audible)
                    outPeak.mixFlat<true>(alignedDry_[c] + start, dryLevel, wetLevel, io[c] + start, m);
                else
                    outPeak.mixFlat<false>(alignedDry_[c] + start, dryLevel, 0.0f, io[c] + start, m);
            }
            wetCurrent = w1;
            dryGainCurrent_ = g1;
            continue;
        }
#endif
        if (dryFlat && wetFlat) {
            std::fill(dryRamp, dryRamp + m, dryLevel);
            if (audible) std::fill(wetRamp, wetRamp + m, wetLevel);
        } else {
            for (int k = 1; k <= m; ++k) {
                const float frac = static_cast<float>(k) / static_cast<float>(m);
                dryRamp[k - 1] = g0 + (g1 - g0) * frac;
                if (audible) wetRamp[k - 1] = w0 + (w1 - w0) * frac;
            }
        }
        for (int c = 0; c < 2; ++c) {
            const float* dry = alignedDry_[c] + start;
            float* y = io[c] + start;
            if (spectralListenMode != 0) {
                for (int k = 0; k < m; ++k) y[k] = listenRing_[c].back(n - 1 - (start + k) + listenBack);
            } else {
                // The mix goes straight to the output, element by element in place (each y is read
                // before it is written); the delta takes it from a scratch piece.
                float mix[kPiece];
                float* out = deltaWholeChain ? mix : y;
                int from = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
                // GCC leaves float loops scalar on 32-bit ARM: the same operations in NEON lanes.
                for (; from + 4 <= m; from += 4) {
                    float32x4_t v = vmulq_f32(vld1q_f32(dryRamp + from), vld1q_f32(dry + from));
                    if (audible) v = vaddq_f32(v, vmulq_f32(vsubq_f32(vld1q_f32(y + from), v), vld1q_f32(wetRamp + from)));
                    vst1q_f32(out + from, v);
                }
#else
                // In place the compiler's vector loop would fail its overlap check and run scalar.
                for (; from + 4 <= m; from += 4) {
                    Float4 v = loadLanes<Float4>(dryRamp + from) * loadLanes<Float4>(dry + from);
                    if (audible) v = v + (loadLanes<Float4>(y + from) - v) * loadLanes<Float4>(wetRamp + from);
                    storeLanes(out + from, v);
                }
#endif
                if (audible)
                    for (int k = from; k < m; ++k) {
                        const float d = dryRamp[k] * dry[k];
                        out[k] = d + (y[k] - d) * wetRamp[k];
                    }
                else
                    for (int k = from; k < m; ++k) out[k] = dryRamp[k] * dry[k];
                if (deltaWholeChain)
                    for (int k = 0; k < m; ++k) y[k] = dry[k] - mix[k];
            }
            outPeak.add(y, m);
        }
        wetCurrent = w1;
        dryGainCurrent_ = g1;
    }
    meters.outputPeak = outPeak.value();
}

}  // namespace qm
