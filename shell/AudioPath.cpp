// The audio side of the top class: prepare and the chain rebuild it performs, reset, the per-block
// process (input guard, rebuild handshake, hand-overs from the other threads, the engine in pieces of
// at most 256 frames, output guard and fault handling), the meters and the latency word.
//
// Real time: process and publishMeters never allocate, never wait for a lock (only try-locks) and
// never call the host. prepare allocates and takes the engine mutex; when the base runs it lazily on
// the audio thread it only stores the latency, which the housekeeping thread reports.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "design/StyleDesign.h"
#include "platform/Edition.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/NeonCompare.h"
#include "rack/dsp/VectorLanes.h"
#include "shell/FenoForOxl.h"

namespace oxl {

namespace {

constexpr std::int32_t kCompareHost = 14;  // "compare", shown as "A/B Original"
constexpr float kCompareCeilingDb = -1.0f;  // the original's true-peak ceiling, the chain's own

constexpr double kMinRateHz = 8000.0;
constexpr double kMaxRateHz = 384000.0;
constexpr double kFallbackRateHz = 44100.0;
constexpr float kInputLimit = 100000.0f;  // larger input samples are garbage, not audio
constexpr float kOutputLimit = 4.0f;      // +12 dBFS: nothing sane is louder
constexpr float kMeterFloorDb = -120.0f;
constexpr float kMeterFallDbPerSecond = 20.0f;  // the reduction falls twice as fast
constexpr double kMeterRateHz = 30.0;

// Rebuild states (the housekeeping thread moves 1 to 2 and 2 to 3).
enum RebuildState : std::int32_t {
    kNormal = 0,
    kRebuildRequested = 1,
    kRebuilding = 2,
    kRebuilt = 3,
    kProbation = 4,
    kBypass = 5,
};

void zero(float* left, float* right, std::int32_t n) noexcept {
    std::memset(left, 0, sizeof(float) * static_cast<std::size_t>(n));
    std::memset(right, 0, sizeof(float) * static_cast<std::size_t>(n));
}

// Non-numbers and samples beyond the input limit become silence before anything else sees them.
// Where floats run in vector lanes the loops store every sample without branches, so they vectorise;
// elsewhere (armhf's scalar floats) the branches are cheaper.
void sanitise(float* x, std::int32_t n) noexcept {
#if defined(QM_VECTOR_LANES)
    for (std::int32_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = std::fabs(v) <= kInputLimit ? v : 0.0f;
    }
#else
    std::int32_t i = 0;
#if defined(__ARM_NEON)
    // 32-bit NEON: the same selection on the bits (a flushed subnormal still compares under the limit,
    // and the sample's own bits are kept).
    const float32x4_t limit = vdupq_n_f32(kInputLimit);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(x + i);
        const uint32x4_t inside = qm::neonGreaterOrEqual(limit, vabsq_f32(v));
        vst1q_f32(x + i, vreinterpretq_f32_u32(vandq_u32(inside, vreinterpretq_u32_f32(v))));
    }
#endif
    for (; i < n; ++i)
        if (!(std::fabs(x[i]) <= kInputLimit)) x[i] = 0.0f;
#endif
}

// Finite samples beyond +-4 are clamped; true when a non-finite sample was seen (left unchanged).
bool guardOutput(float* x, std::int32_t n) noexcept {
#if defined(QM_VECTOR_LANES)
    int faulty = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const float v = x[i];
        const bool finite = std::fabs(v) <= std::numeric_limits<float>::max();
        faulty |= finite ? 0 : 1;
        const float held = v > kOutputLimit ? kOutputLimit : (v < -kOutputLimit ? -kOutputLimit : v);
        x[i] = finite ? held : v;
    }
    return faulty != 0;
#else
    bool faulty = false;
    std::int32_t i = 0;
#if defined(__ARM_NEON)
    // 32-bit NEON: the lanes' selections as above (compares on flushed subnormals decide the same).
    const float32x4_t largest = vdupq_n_f32(std::numeric_limits<float>::max());
    const float32x4_t top = vdupq_n_f32(kOutputLimit), bottom = vdupq_n_f32(-kOutputLimit);
    uint32x4_t infinite = vdupq_n_u32(0);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(x + i);
        const uint32x4_t finite = qm::neonGreaterOrEqual(largest, vabsq_f32(v));
        const float32x4_t held = vbslq_f32(qm::neonGreater(v, top), top, vbslq_f32(qm::neonGreater(bottom, v), bottom, v));
        vst1q_f32(x + i, vbslq_f32(finite, held, v));
        infinite = vorrq_u32(infinite, vmvnq_u32(finite));
    }
    faulty = qm::neonAnySet(infinite);
#endif
    for (; i < n; ++i) {
        const float v = x[i];
        if (!std::isfinite(v))
            faulty = true;
        else if (v > kOutputLimit)
            x[i] = kOutputLimit;
        else if (v < -kOutputLimit)
            x[i] = -kOutputLimit;
    }
    return faulty;
#endif
}

float peakOf(const float* x, std::int32_t n, float peak) noexcept {
    for (std::int32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Start of the bar holding `position`, unless the host's value already is one.
double barStartFor(double position, double hostBarStart, double barLength, double tolerance) noexcept {
    if (hostBarStart > position || position - hostBarStart >= barLength + tolerance)
        return barLength * std::floor(position / barLength);
    return hostBarStart;
}

// Two seconds of samples at the rate (the rate doubled, truncated).
std::int64_t twoSeconds(double rateHz) noexcept { return static_cast<std::int64_t>(rateHz * 2.0); }

}  // namespace

// ---- lifecycle ----

void FenoForOxl::prepare(double sampleRate, std::int32_t) {
    // The block size is not needed: the engine runs in pieces of at most 256 frames.
    const double rate = (sampleRate >= kMinRateHz && sampleRate <= kMaxRateHz) ? sampleRate : kFallbackRateHz;
    // A take recorded at another rate cannot go on; the housekeeping thread then releases LISTEN.
    if (sampleRateHz_ > 0.0 && sampleRateHz_ != rate && recorder_.currentState() == TakeRecorder::kRecording)
        recorder_.cancel();

    std::unique_lock<std::mutex> engineLock(engineMutex_);
    sampleRateHz_ = rate;
    sharedSampleRateHz_.store(rate, std::memory_order_release);
    rebuildChain();
    rebuildWanted_.store(0, std::memory_order_release);
    {
        // Engine before settings, as everywhere.
        std::lock_guard<std::mutex> settingsLock(settingsMutex_);
        if (live_.block.valid()) {
            engine_.setSettings(live_.block, true);
        } else {
            engine_.enabled = false;
            engine_.updateLatency();
        }
        liveCounterApplied_ = liveCounter_.load(std::memory_order_acquire);
    }
    rebuildState_.store(kNormal, std::memory_order_release);

    const std::int32_t latency = computeLatency();
    latencyWord_.store(latency, std::memory_order_release);
    // A host may reconfigure synchronously inside audioMasterIOChanged (mains off and on: prepare
    // again on this thread), so the engine mutex is let go before the host hears of the change.
    engineLock.unlock();
    // On the audio thread (the base's lazy prepare) the host must not be called at all: the
    // housekeeping thread reports the latency.
    if (!preparingInBlock()) reportLatency(latency);
}

void FenoForOxl::reportLatency(std::int32_t latency) noexcept {
    if (reportedLatency_.exchange(latency, std::memory_order_acq_rel) == latency) return;
    initialDelay_.store(latency, std::memory_order_release);
    // prepare (host thread) and the housekeeping thread may both get here: an atomic store, so the
    // two never race on the record's field.
    if (vst::AEffect* e = effect()) std::atomic_ref<std::int32_t>(e->initialDelay).store(latency, std::memory_order_release);
    notifyHost(vst::kHostIoChanged, 0, 0.0f);
}

void FenoForOxl::rebuildChain() {
    const bool light = engineChoiceLight();
    engine_.lightMono = light;
    engine_.lightProcessing = light;
    engine_.rackAnalysis = !light;
    if (engine_.spectralAllowed != !light) {
        engine_.spectralAllowed = !light;
        engine_.updateLatency();
    }
    lightEngineInUse_.store(light ? 1 : 0, std::memory_order_release);
    engine_.prepare(sampleRateHz_);

    if (!kEdition32) {
        // Prepare once more with a style default applied, so every stage a design can switch on
        // (the spectral stage included) has its buffers before the first live block arrives. The
        // 32-bit edition saves this second prepare.
        qm::ChainSettings block;
        qm::defaultDesign(0, 0, hostTempoBpm_.load(std::memory_order_acquire), 1.0f, block);
        engine_.insert = nullptr;
        block[qm::cs::kValid] = 1.0f;
        block[qm::cs::kSpectralOn] = 1.0f;
        engine_.setSettings(block, true);
        engine_.prepare(sampleRateHz_);
    }
    // The rack's gate, hiss reducer and limiter line up with the engine's dry and limited paths; the
    // gate's and hiss reducer's rings also hold what "low_latency" can add to the chain latency.
    rack_.prepare(engine_.chainLatency(), engine_.safetyLookAhead(), sampleRateHz_, engine_.riderLookAheadCap());
    engine_.insert = &rack_;

    // setTempo clamps to 30..300, ignores moves of 0.01 or less and re-derives the delay times.
    engine_.setTempo(hostTempoBpm_.load(std::memory_order_acquire));
    spectralListenApplied_ = 0;  // the audio thread sends the wanted mode again
    compareInputPeak_ = 0.0f;
    compareTruePeak_.reset();
    applyParameters(true);
    designRequestSent_ = 0;
    eqRequestSent_ = 0;
}

void FenoForOxl::reset() {
    // A rebuild or prepare holding the engine skips the reset rather than waiting for it.
    std::unique_lock<std::mutex> engineLock(engineMutex_, std::try_to_lock);
    if (engineLock.owns_lock()) engine_.reset();
}

std::int32_t FenoForOxl::computeLatency() const noexcept {
    using namespace qm::suite_index;
    std::int32_t latency = engine_.latency();
    // The rack's pitch corrector looks 40 ms ahead unless it tracks with low latency.
    if (suite_.on(kSuiteOn) && suite_.on(kTuneOn) && !(suite_[qm::suite_index::kTracking] > 0.5f))
        latency += static_cast<std::int32_t>(std::lround(0.04 * sampleRateHz_));
    if (suite_.on(kSatOn) && suite_.on(kSuiteOn)) latency += qm::suite::kSaturateLatencyFrames;
    return latency;
}

void FenoForOxl::recordBlock(const float* left, const float* right, std::int32_t frames) noexcept {
    // One try of the recorder's spin flag; a busy flag drops the block from the take.
    recorder_.recordIfRunning(left, right, frames);
}

// ---- one host block ----

void FenoForOxl::process(const ProcessContext& c) {
    const std::int32_t n = c.frames;
    if (n < 1 || c.numOutputs < 2 || !c.outputs) return;
    float* const left = c.outputs[0];
    float* const right = c.outputs[1];
    // The engine works on two distinct channels.
    if (!left || !right || left == right) return;

    // 1. Input copy: a single input (or a null second one) feeds both sides.
    if (c.numInputs >= 1 && c.inputs && c.inputs[0]) {
        const float* srcLeft = c.inputs[0];
        const float* srcRight = (c.numInputs >= 2 && c.inputs[1]) ? c.inputs[1] : c.inputs[0];
        const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
        const auto copy = [bytes](float* to, const float* from) noexcept {
            if (to != from) std::memmove(to, from, bytes);
        };
        // Order the copies so that no source is overwritten before it is read.
        if (srcLeft == right && srcRight == left) {
            for (std::int32_t i = 0; i < n; ++i) std::swap(left[i], right[i]);
        } else if (srcLeft == right) {
            copy(left, srcLeft);
            copy(right, srcRight);
        } else {
            copy(right, srcRight);
            copy(left, srcLeft);
        }
    } else {
        zero(left, right, n);
    }
    sanitise(left, n);
    sanitise(right, n);

    // 2. Rebuild handshake.
    std::int32_t state = rebuildState_.load(std::memory_order_acquire);
    if (rebuildWanted_.load(std::memory_order_acquire) != 0 && (state == kNormal || state == kProbation)) {
        state = kRebuildRequested;
        rebuildState_.store(state, std::memory_order_release);
    }
    switch (state) {
        case kRebuildRequested:
        case kRebuilding:
            recordBlock(left, right, n);
            zero(left, right, n);
            publishMeters(n, 0.0f, 0.0f, 0.0f);
            return;
        case kBypass: {
            recordBlock(left, right, n);
            if (editCounter_.load(std::memory_order_acquire) != editsAtFault_ ||
                liveCounter_.load(std::memory_order_acquire) != liveAtFault_) {
                zero(left, right, n);
                publishMeters(n, 0.0f, 0.0f, 0.0f);
                rebuildState_.store(kRebuildRequested, std::memory_order_release);
                return;
            }
            const float peak = peakOf(right, n, peakOf(left, n, 0.0f));
            publishMeters(n, peak, peak, 0.0f);
            return;
        }
        case kRebuilt:
            chainOffSamples_ = 0;
            probationCleanSamples_ = 0;
            // The live block is applied again in this block.
            liveCounterApplied_ = liveCounter_.load(std::memory_order_acquire) ^ 0x80000000u;
            state = kProbation;
            rebuildState_.store(state, std::memory_order_release);
            break;
        default:
            break;
    }

    // 3. Host transport: tempo for the engine and the designer, bar grid for the vocal effects.
    if (c.tempoValid == 1 && c.tempo >= 20.0 && c.tempo <= 999.0 &&
        std::fabs(c.tempo - hostTempoBpm_.load(std::memory_order_relaxed)) > 0.01) {
        hostTempoBpm_.store(c.tempo, std::memory_order_release);
        engine_.setTempo(c.tempo);
    }
    const std::int32_t numerator =
        (c.timeSigNumerator >= 1 && c.timeSigNumerator <= 64) ? c.timeSigNumerator : 4;
    const std::int32_t denominator =
        (c.timeSigDenominator >= 1 && c.timeSigDenominator <= 64) ? c.timeSigDenominator : 4;
    const double barLength = numerator * 4.0 / denominator;  // quarter notes
    bool playing = false;
    double position = 0.0;
    double barStart = 0.0;
    if (c.hasTimeInfo && c.ppqValid && std::fabs(c.ppqPosition) <= 1e12) {
        playing = c.playing != 0;
        position = c.ppqPosition;
        barStart = barStartFor(position, c.barStartPosition, barLength, 1e-6);
    }
    qm::suite::VocalFxTransport& transport = rack_.vocalFxTransport();
    transport.tempoBpm = std::clamp(hostTempoBpm_.load(std::memory_order_relaxed), 20.0, 400.0);
    transport.numerator = numerator;
    transport.denominator = denominator;
    // Position and bar start only while the host plays: otherwise the module's own clock runs on.
    if (playing) {
        transport.positionBeats = position;
        transport.barStartBeats = barStartFor(position, barStart, barLength, 0.0);
    }

    // 4. A running take.
    recordBlock(left, right, n);

    // 5. Parameter edits.
    applyParameters(false);

    // 6. Learned profile queued by a state load or a rebuild.
    if (restoreRequested_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(profileMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (profilePending_.load(std::memory_order_acquire) != 0) {
                rack_.restoreProfile(pendingProfile_);
                currentProfile_ = pendingProfile_;
                profilePending_.store(0, std::memory_order_release);
            }
            restoreRequested_.store(0, std::memory_order_release);
        }
    }

    // 7. Live chain block; a busy mutex leaves it for the next block.
    const std::uint32_t live = liveCounter_.load(std::memory_order_acquire);
    if (live != liveCounterApplied_) {
        std::unique_lock<std::mutex> lock(settingsMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            liveCopy_ = live_.block;
            const bool force = forceApply_.exchange(0, std::memory_order_acq_rel) != 0;
            lock.unlock();
            if (liveCopy_.valid()) {
                engine_.setSettings(liveCopy_, force);
            } else {
                engine_.enabled = false;
                engine_.updateLatency();
            }
            liveCounterApplied_ = live;
        }
    }

    // 8. Learning hold: while the last published block was valid and the chain has been off for less
    // than two seconds, the rack's statistics stay as they were (the chain is likely coming back).
    if (liveValid_.load(std::memory_order_acquire) != 0) {
        if (engine_.enabled) {
            chainOffSamples_ = 0;
            rack_.setLearningHold(false);
            rack_.noteChainState(true);
        } else {
            chainOffSamples_ += n;
            const bool hold = chainOffSamples_ < twoSeconds(sampleRateHz_);
            rack_.setLearningHold(hold);
            if (!hold) rack_.noteChainState(false);
        }
    } else {
        chainOffSamples_ = 0;
        rack_.setLearningHold(false);
        rack_.noteChainState(engine_.enabled);
    }

    // 9. Front-panel and user-EQ requests, compared as bytes before any engine update.
    const qm::DesignRequest design = readDesignRequest();
    if (designRequestSent_ == 0 || std::memcmp(&design, &sentDesignRequest_, sizeof design) != 0) {
        engine_.designRequest = design;
        engine_.applySettings(false);
        sentDesignRequest_ = design;
        designRequestSent_ = 1;
    }
    const std::uint32_t eqEdits = eqEditCounter_.load(std::memory_order_acquire);
    if (eqRequestSent_ == 0 || eqEdits != eqEditsApplied_) {
        const qm::EqRequest eq = readEqRequest();
        if (eqRequestSent_ == 0 || std::memcmp(&eq, &sentEqRequest_, sizeof eq) != 0) {
            engine_.eqRequest = eq;
            engine_.applySettings(false);
            sentEqRequest_ = eq;
        }
        eqRequestSent_ = 1;
        eqEditsApplied_ = eqEdits;
    }

    // 10. Spectral listen mode, only while the spectral stage runs.
    const std::int32_t listen =
        (engine_.spectralLatencyInUse() > 0 && spectralListenWanted_ > 0) ? spectralListenWanted_ : 0;
    if (listen != spectralListenApplied_) {
        engine_.spectralListenMode = listen;
        engine_.spectral().listenMode = listen;
        spectralListenApplied_ = listen;
    }

    // 11. A/B compare: the original, level-matched to the processed signal.
    const bool compare = plainValue(kCompareHost) >= 0.5f;
    float wetTarget = 1.0f;
    float dryLevelDb = 0.0f;
    bool capped = false;
    if (compare) {
        wetTarget = 0.0f;
        if (engine_.enabled) {
            const qm::ChainSettings& s = engine_.settings();
            dryLevelDb = s[qm::cs::kLandingTrimDb] - 18.0f + engine_.designRequest.outputDb - s[qm::cs::kInputLufs];
            if (!std::isfinite(dryLevelDb)) dryLevelDb = 0.0f;
            dryLevelDb = std::min(dryLevelDb, compareCeilingDb(left, right, n));
            capped = true;
        }
    } else if (!engine_.enabled) {
        wetTarget = (engine_.insert != nullptr && engine_.insert->isActive()) ? 1.0f : 0.0f;
    }
    engine_.wetTarget = wetTarget;
    if (engine_.snap) {
        engine_.wetCurrent = wetTarget;
        engine_.snap = false;
    }
    engine_.dryGainTarget = std::pow(10.0f, std::clamp(dryLevelDb, -40.0f, 40.0f) / 20.0f);
    if (capped) engine_.dropDryGainToTarget();
    engine_.frameCounter += n;

    // 12. The engine, in pieces of at most 256 frames sharing one meter record.
    qm::ChainMeters meters;
    for (std::int32_t start = 0; start < n; start += qm::ChainEngine::kMaxFrames) {
        const std::int32_t piece = std::min<std::int32_t>(qm::ChainEngine::kMaxFrames, n - start);
        engine_.process(qm::StereoBlock{left + start, right + start}, piece, meters);
    }
    if (testFaultBlocks_.load(std::memory_order_relaxed) > 0) {
        testFaultBlocks_.fetch_sub(1, std::memory_order_relaxed);
        left[n / 2] = std::numeric_limits<float>::quiet_NaN();
    }

    // 13. Output guard and fault handling.
    const bool faultyLeft = guardOutput(left, n);
    const bool faulty = guardOutput(right, n) || faultyLeft;
    std::int32_t stateAtEnd = -1;
    if (faulty) {
        zero(left, right, n);
        ++faultCount_;
        if (state == kProbation) {
            // Within two seconds of a rebuild: the chain cannot be trusted, pass the input through
            // until the user changes something.
            editsAtFault_ = editCounter_.load(std::memory_order_acquire);
            liveAtFault_ = liveCounter_.load(std::memory_order_acquire);
            stateAtEnd = kBypass;
        } else {
            stateAtEnd = kRebuildRequested;
        }
    } else if (state == kProbation) {
        probationCleanSamples_ += n;
        if (probationCleanSamples_ >= twoSeconds(sampleRateHz_)) rebuildState_.store(kNormal, std::memory_order_release);
    }

    // 14. Meters.
    qm::RackMeters rackMeters;
    rack_.collectMeters(rackMeters);
    float reductionDb = 0.0f;
    if (!compare) {
        reductionDb = rackMeters.gateDb + rackMeters.compressorDb + rackMeters.deEsserDb + rackMeters.limiterDb;
        if (engine_.enabled) {
            reductionDb += meters.comp1Db + meters.comp2Db;
            const qm::ActivityRamp& limiterRamp = rack_.limiter().ramp;
            if (limiterRamp.current <= 0.0f && limiterRamp.target <= 0.0f) reductionDb += meters.safetyLimiterDb;
        }
    }
    publishMeters(n, meters.inputPeak, meters.outputPeak, reductionDb);

    // 15. What the rack has learned, every quarter second, unless a restore is still waiting.
    profileCaptureSamples_ += n;
    if (!faulty && profileCaptureSamples_ >= static_cast<std::int64_t>(sampleRateHz_ * 0.25)) {
        std::unique_lock<std::mutex> lock(profileMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            profileCaptureSamples_ = 0;
            if (profilePending_.load(std::memory_order_acquire) == 0) rack_.captureProfile(currentProfile_);
        }
    }

    // 16. Latency for the housekeeping thread to report.
    latencyWord_.store(computeLatency(), std::memory_order_release);

    if (stateAtEnd >= 0) rebuildState_.store(stateAtEnd, std::memory_order_release);
}

float FenoForOxl::compareCeilingDb(const float* left, const float* right, std::int32_t n) noexcept {
    // The match gain is capped rather than the original limited: the original should sound original,
    // only never louder than -1 dBTP. The cap follows the largest true peak the input has reached
    // (sample peaks at once, interpolated peaks 12 frames on); the dry path lags the input by the
    // chain's latency and the safety limiter's look-ahead (at least 15 frames), so a new peak caps
    // the gain before it is heard.
    constexpr std::int32_t kRun = 64;
    float estimates[kRun];
    float peak = compareInputPeak_;
    for (std::int32_t at = 0; at < n; at += kRun) {
        const std::int32_t m = std::min(kRun, n - at);
        qm::truePeak8xRun(compareTruePeak_, left + at, right + at, m, estimates, 0.0f);
        for (std::int32_t i = 0; i < m; ++i)
            peak = std::max({peak, estimates[i], std::fabs(left[at + i]), std::fabs(right[at + i])});
    }
    compareInputPeak_ = peak;
    return peak > 1e-9f ? kCompareCeilingDb - 20.0f * std::log10(peak) : kCompareCeilingDb + 180.0f;
}

void FenoForOxl::publishMeters(std::int32_t frames, float inputPeak, float outputPeak, float reductionDb) noexcept {
    const auto levelDb = [](float peak) noexcept { return peak > 1e-6f ? 20.0f * std::log10(peak) : kMeterFloorDb; };
    const float fallDb =
        static_cast<float>(frames * kMeterFallDbPerSecond / std::max(sampleRateHz_, 1.0));
    inputHoldDb_ = std::max(inputHoldDb_ - fallDb, levelDb(inputPeak));
    outputHoldDb_ = std::max(outputHoldDb_ - fallDb, levelDb(outputPeak));
    reductionHoldDb_ = std::max(reductionHoldDb_ - 2.0f * fallDb, reductionDb);

    meterSampleCount_ += frames;
    if (meterSampleCount_ < static_cast<std::int32_t>(sampleRateHz_ / kMeterRateHz)) return;
    meterSampleCount_ = 0;
    // Read-outs: stored and counted (parameterChanged ignores them), never sent to the host, which
    // polls its parameters.
    const auto write = [this](std::int32_t index, float plain) noexcept {
        if (index >= parameterCount()) return;
        const HostParameter& p = parameter(index);
        storeNormalized(index, std::clamp(p.toNormalized(plain), 0.0f, 1.0f));
        parameterChanged(index, p.toPlain(normalizedValue(index)));
    };
    write(kMeterInHost, (std::clamp(inputHoldDb_, -60.0f, 0.0f) + 60.0f) / 60.0f);
    write(kMeterOutHost, (std::clamp(outputHoldDb_, -60.0f, 0.0f) + 60.0f) / 60.0f);
    write(kMeterGrHost, std::clamp(reductionHoldDb_, 0.0f, 24.0f) / 24.0f);
}

}  // namespace oxl
