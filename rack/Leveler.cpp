/*
 * Runs one level detector and one gain along two paths. While the ramp is live, process feeds the
 * detector with a frame's mid before scaling that frame, and on every sixteenth frame updateLevel
 * learns, moves the ride and sets the gain target. Otherwise the detector runs over short pieces
 * and only learns. Both paths share the mean squares and tick_, so a tick begun in one can be
 * finished in the other. prepare must come first, because it derives the steps and tick counts
 * from the sample rate.
 */
#include "rack/Leveler.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/OnePole.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/Constants.h"
#include "rack/dsp/WideClones.h"

namespace qm::suite {

using namespace suite_index;

namespace {

using constants::kFloatMax;

using constants::kDbToLog2;

constexpr int kLevelerTickFrames = 16;
constexpr float kDbPerLog2Power = 3.0103f;  // 10 log10(2)
constexpr float kSilenceDb = -70.0f;        // the ride never reacts below this
constexpr float kNothingLearnedGoalDb = -23.0f;

}  // namespace

void Leveler::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    slowStep_ = onePoleCoeff(0.2, sampleRateHz);
    fastStep_ = onePoleCoeff(0.02, sampleRateHz);
    glideStep_ = onePoleCoeff(0.015, sampleRateHz);
    // At 48 kHz there are 3000 ticks per second, which gives 90000 averaging ticks and 6000
    // warm-up ticks. The lower bound of 1 keeps the divisor in updateLevel above zero.
    averageTicks_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(30.0 * sampleRateHz / kLevelerTickFrames));
    warmTicks_ = static_cast<std::int64_t>(2.0 * sampleRateHz / kLevelerTickFrames);

    const SuiteSettings d = SuiteSettings::defaults();
    automatic = d.on(kLevAuto);
    targetDb = d[kLevTarget];
    speedMs = std::max(d[kLevSpeed], 50.0f);
    speedCoefficient = onePoleCoeff(speedMs * 0.001, sampleRateHz / kLevelerTickFrames);
    gateDb = d[kLevGate];
    amount = d[kLevAmount] * 0.01f;
    clearState();
}

void Leveler::clearState() noexcept {
    rideDb_ = 0.0f;
    tick_ = 0;
    slowMeanSquare_ = fastMeanSquare_ = 0.0f;
    gainCurrentDb_ = gainTargetDb_ = 0.0f;
}

void Leveler::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    // Must be read before the target changes below. Switching back on during a fade-out finds
    // current still above 0, so the ride carries on without a jump.
    const bool wasOff = !(ramp.current > 0.0f) && !(ramp.target > 0.0f);
    ramp.target = enabled ? 1.0f : 0.0f;
    targetDb = s[kLevTarget];
    rangeDb = s[kLevRange];
    automatic = s.on(kLevAuto);
    speedMs = std::max(s[kLevSpeed], 50.0f);
    // One-pole time constant of the speed at one update per 16 frames.
    speedCoefficient = onePoleCoeff(speedMs * 0.001, sampleRateHz_ / kLevelerTickFrames);
    gateDb = s[kLevGate];
    amount = s[kLevAmount] * 0.01f;
    if (enabled && wasOff) clearState();
}

void Leveler::restoreLearned(float levelDb) noexcept {
    learnedLevelDb = -200.0f;
    levelEnvelopeDb = -200.0f;
    meanPower = 0.0;
    updateCount = 0;
    // A stored -20 dB gives a mean power of 0.01, and the next accepted tick weighs 1/501. The
    // envelope starts 6 dB higher, so at first levels down to about 24 dB below the stored one are
    // accepted. At 48 kHz the 500 updates lie below the warm-up count, so the restored level
    // stands until 5500 more are counted.
    if (levelDb > -90.0f && levelDb < 10.0f) {
        learnedLevelDb = levelDb;
        levelEnvelopeDb = levelDb + 6.0f;
        meanPower = std::pow(10.0, levelDb / 10.0);
        updateCount = 500;
    }
}

bool Leveler::feed(float mid) noexcept {
    const float m = boundedSample(mid);
    const float power = m * m;
    slowMeanSquare_ += (power - slowMeanSquare_) * slowStep_;
    fastMeanSquare_ += (power - fastMeanSquare_) * fastStep_;
    if (++tick_ < kLevelerTickFrames) return false;
    tick_ = 0;
    return true;
}

void Leveler::detectFrame(float mid) noexcept {
    if (feed(mid)) updateLevel(false);
}

void Leveler::detectRun(const float* mid, int n) noexcept {
    const float slowStep = slowStep_, fastStep = fastStep_;
    for (int from = 0; from < n;) {
        // With tick_ at 10 and 40 samples the runs are 6, 16, 16 and 2, leaving tick_ at 2. Each
        // update thus sees the same mean squares as in the per-sample form.
        const int run = std::max(1, std::min(n - from, kLevelerTickFrames - tick_));
        float slow = slowMeanSquare_, fast = fastMeanSquare_;
        for (int i = from; i < from + run; ++i) {
            const float m = boundedSample(mid[i]);
            const float power = m * m;
            slow += (power - slow) * slowStep;
            fast += (power - fast) * fastStep;
        }
        slowMeanSquare_ = slow;
        fastMeanSquare_ = fast;
        tick_ += run;
        from += run;
        if (tick_ >= kLevelerTickFrames) {
            tick_ = 0;
            updateLevel(false);
        }
    }
}

void Leveler::updateLevel(bool apply) noexcept {
    const float levelDb = kDbPerLog2Power * fastLog2(slowMeanSquare_ + 1e-30f);
    // In a pause nothing is learned and the envelope does not fall. The target is still set to the
    // ride, so the gain holds instead of returning to 0 dB.
    if (levelDb <= gateDb || levelDb <= kSilenceDb) {
        if (apply) gainTargetDb_ = rideDb_;
        return;
    }
    const float fastDb = kDbPerLog2Power * fastLog2(fastMeanSquare_ + 1e-30f);
    // The 20 ms level drops sooner than the 200 ms one, so learning and ride stop soon after a
    // word ends, while the slow level is still decaying above the gate.
    const bool voiced = fastDb > gateDb;

    if (voiced && !learningHold) {
        // 0.5 dB per second at the tick rate.
        levelEnvelopeDb = levelDb > levelEnvelopeDb ? levelDb
                                                    : levelEnvelopeDb - static_cast<float>(8.0 / sampleRateHz_);
        // With the envelope at -10 dB, a level of -39 dB counts and -41 dB does not. The envelope
        // was updated just before, so a first level is accepted even from the -200 dB start.
        if (levelDb > levelEnvelopeDb - 30.0f) {
            // The first update divides by 1 and so replaces the old mean entirely. Power is
            // averaged rather than dB, so loud passages weigh more.
            const std::int64_t before = updateCount++;
            // A plain mean over the first 30 s of ticks, then a moving one.
            meanPower += (double(slowMeanSquare_) - meanPower) / double(std::min(updateCount, averageTicks_));
            if (before >= warmTicks_)
                learnedLevelDb = static_cast<float>(10.0 * std::log10(std::max(meanPower, 1e-30)));
        }
    }
    if (!apply) return;
    if (voiced) {
        const float goalDb = automatic ? (learnedLevelDb > -150.0f ? learnedLevelDb : kNothingLearnedGoalDb) : targetDb;
        // A goal of -20 dB and a level of -30 dB ask for +10 dB, which a range of 6 limits to +6;
        // at half the amount the wish is +5 dB. rangeDb must not be negative, as clamp needs its
        // bounds in order.
        const float wantedDb = std::clamp((goalDb - levelDb) * amount, -rangeDb, rangeDb);
        rideDb_ += (wantedDb - rideDb_) * speedCoefficient;
    }
    gainTargetDb_ = rideDb_;
}

QM_WIDE_CLONES void Leveler::process(StereoBlock block, int frames) noexcept {
    if (frames <= 0) return;
    if (!ramp.live()) {
        // Off, only the detector runs: the mids in pieces, then the run form of the per-frame steps.
        constexpr int kRun = 64;
        for (int from = 0; from < frames; from += kRun) {
            const int n = std::min(kRun, frames - from);
            float mid[kRun];
            for (int i = 0; i < n; ++i) mid[i] = block.mid(from + i);
            detectRun(mid, n);
        }
        return;
    }

    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    for (int i = 0; i < frames; ++i) {
        // The mid is taken before this frame is written, so the detector measures the input and
        // not its own gain.
        if (feed(block.mid(i))) updateLevel(true);
        if (gainCurrentDb_ != gainTargetDb_) {
            // Snapping at 0.0001 dB ends the glide, which would otherwise only creep towards its
            // target.
            if (std::fabs(gainTargetDb_ - gainCurrentDb_) <= 1e-4f) gainCurrentDb_ = gainTargetDb_;
            else gainCurrentDb_ += (gainTargetDb_ - gainCurrentDb_) * glideStep_;
        }
        const double g = fastExp2(gainCurrentDb_ * kDbToLog2);
        const double r = span.weight(i);
        for (int c = 0; c < channels; ++c) {
            float& sample = block.channel(c)[i];
            // In double and held to the float range: the gain goes up to +18 dB.
            const double x = sample;
            // Weight 0 leaves the sample as it was, weight 1 applies the full gain. All channels
            // share g and r, so the stereo balance is kept.
            const double y = x + (x * g - x) * r;
            sample = static_cast<float>(std::clamp(y, double(-kFloatMax), double(kFloatMax)));
        }
    }
}

}  // namespace qm::suite
