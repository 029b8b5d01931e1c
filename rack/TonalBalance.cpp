#include "rack/TonalBalance.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/BiquadCascade.h"
#include "rack/dsp/LearnerLanes.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/SampleBoundsSpan.h"

namespace qm::suite {

using namespace suite_index;

namespace {

constexpr float kAnalysisK = 0.71428573f;   // 1 / 1.4: Q 1.4, a band-pass as wide as the sections
constexpr double kSectionQ = 1.4;
constexpr double kBalanceTopFraction = 0.45;
constexpr double kLongTermSeconds = 90.0;
constexpr float kGainStep = 0.08f;          // per block: the automatic gain's share of its way
constexpr float kTotalLimitDb = 18.0f;
constexpr float kMovingStepDb = 0.25f;      // per design interval while on
constexpr float kJumpStepDb = 100.0f;       // while fully off: designs jump to their gains
constexpr float kSilentDb = -60.0f;
constexpr float kBalanceBelowMaximumDb = 30.0f;
constexpr float kBalanceMaximumFallDb = 0.002f;    // per block: 0.1 dB per second
constexpr double kSibilanceRatio = 2.5;

// Bands 0, 14 and 15 (80 Hz, 10 kHz, 14 kHz) correct half as much: room rumble and air vary most
// between takes and microphones.
float bandWeight(int band) noexcept { return band == 0 || band >= 14 ? 0.5f : 1.0f; }

}  // namespace

double TonalBalance::bandCentreHz(int band) const noexcept {
    return std::min(80.0 * std::exp2(band / 2.0), kBalanceTopFraction * sampleRateHz_);
}

void TonalBalance::prepare(double sampleRateHz) noexcept {
    sampleRateHz_ = sampleRateHz;
    blockLength_ = std::max(32, static_cast<std::int32_t>(0.02 * sampleRateHz));
    designInterval_ = std::max(16, static_cast<std::int32_t>(0.00133 * sampleRateHz));
    ramp.setFadeSeconds(0.02, sampleRateHz);
    ramp.current = ramp.target = 0.0f;
    for (int k = 0; k < kBands; ++k) {
        analysis_[k].design(bandCentreHz(k), sampleRateHz, kAnalysisK);
        laneA1_[k] = analysis_[k].a1;
        laneA2_[k] = analysis_[k].a2;
        laneA3_[k] = analysis_[k].a3;
        laneK_[k] = analysis_[k].k;
        // A group of four runs at half the rate when its top centre lies within a twelfth of that
        // rate. Lower rates were tried: the wide skirts of these band-passes carry enough of the
        // formants' power into the low bands that a quarter rate moved them by 0.09 dB.
        const double top = bandCentreHz(k | 3);
        const int factor = top <= sampleRateHz / 24.0 ? 2 : 1;
        vectorFactor_[k / 4] = factor;
        const SvfSection atRate = svfAtLowerRate(analysis_[k], sampleRateHz, factor);
        rateA1_[k] = atRate.a1;
        rateA2_[k] = atRate.a2;
        rateA3_[k] = atRate.a3;
        rateK_[k] = atRate.k;
        sections_[k] = BiquadCoeffs{};
        autoGainDb_[k] = designedGainDb_[k] = finalGainDb_[k] = 0.0f;
    }
    sectionsInUse_ = false;
    designCounter_ = 0;
    designPending_ = false;
    readSettings(SuiteSettings::defaults());
    reset();
}

void TonalBalance::reset() noexcept {
    for (int k = 0; k < kBands; ++k) {
        analysis_[k].reset();
        laneIc1_[k] = laneIc2_[k] = 0.0f;
        sectionState_[k][0].reset();
        sectionState_[k][1].reset();
        bandSum_[k] = 0.0;
    }
    fullSum_ = 0.0;
    blockCounter_ = 0;
    toHalf_.reset();
    decimatorsStale_ = false;
}

void TonalBalance::readSettings(const SuiteSettings& s) noexcept {
    manual_ = s.on(kBalManual);
    targetChoice_ = nearestIntClamped(s[kBalTarget], 0, 2);
    amount_ = s[kBalAmount] * 0.01f;
    speedSeconds_ = std::max(s[kBalSpeed], 0.3f);
    maxDb_ = s[kBalMax];
    for (int k = 0; k < kBands; ++k) offsetDb_[k] = s[kBalOff1 + k];
}

void TonalBalance::applySettings(const SuiteSettings& s, bool enabled) noexcept {
    const bool wasOff = !ramp.live();
    ramp.target = enabled ? 1.0f : 0.0f;
    readSettings(s);
    if (enabled && wasOff) reset();
}

void TonalBalance::restoreGains(const float* levelsDb, float count) noexcept {
    acceptedBlocks = 0;
    runningMaxDb_ = -200.0f;
    std::fill(std::begin(longTermDb), std::end(longTermDb), 0.0f);
    std::fill(std::begin(shortTermDb_), std::end(shortTermDb_), 0.0f);
    if (!(count > 0.0f)) return;
    for (int k = 0; k < kBands; ++k)
        if (std::fabs(levelsDb[k]) < 40.0f) longTermDb[k] = shortTermDb_[k] = levelsDb[k];
    acceptedBlocks = static_cast<std::int64_t>(std::min(count, static_cast<float>(kMaxAcceptedBlocks)));
}

// The sixteen analysis sections side by side in four vectors, each lane taking svfStep's float
// operations in the scalar order.
struct TonalBalance::Lanes {
    Float4 a1[4], a2[4], a3[4], k[4], ic1[4], ic2[4];
    double sum[kBands];

    // atRates: analyze's coefficients, each group designed at its own rate.
    explicit Lanes(const TonalBalance& t, bool atRates = false) noexcept {
        for (int v = 0; v < 4; ++v) {
            a1[v] = loadLanes<Float4>((atRates ? t.rateA1_ : t.laneA1_) + 4 * v);
            a2[v] = loadLanes<Float4>((atRates ? t.rateA2_ : t.laneA2_) + 4 * v);
            a3[v] = loadLanes<Float4>((atRates ? t.rateA3_ : t.laneA3_) + 4 * v);
            k[v] = loadLanes<Float4>((atRates ? t.rateK_ : t.laneK_) + 4 * v);
            ic1[v] = loadLanes<Float4>(t.laneIc1_ + 4 * v);
            ic2[v] = loadLanes<Float4>(t.laneIc2_ + 4 * v);
        }
        loadSums(t);
    }
    void loadSums(const TonalBalance& t) noexcept { std::copy(t.bandSum_, t.bandSum_ + kBands, sum); }
    void storeSums(TonalBalance& t) const noexcept { std::copy(sum, sum + kBands, t.bandSum_); }
    void storeStates(TonalBalance& t) const noexcept {
        for (int v = 0; v < 4; ++v) {
            storeLanes(t.laneIc1_ + 4 * v, ic1[v]);
            storeLanes(t.laneIc2_ + 4 * v, ic2[v]);
        }
        storeSums(t);
    }
    // One frame: the filters and each band's square added to its double sum, as the scalar loop.
    void step(float mid) noexcept {
        const Float4 x = {mid, mid, mid, mid};
        for (int v = 0; v < 4; ++v) {
            const Float4 d = x - ic2[v];
            const Float4 bp = a1[v] * ic1[v] + a2[v] * d;
            const Float4 lp = ic2[v] + a2[v] * ic1[v] + a3[v] * d;
            ic1[v] = (bp + bp) - ic1[v];
            ic2[v] = (lp + lp) - ic2[v];
            const Float4 y = k[v] * bp;
            for (int lane = 0; lane < 4; ++lane) sum[4 * v + lane] += double(y[lane]) * double(y[lane]);
        }
    }
    // step's work for vector v over n frames.
    void run(int v, const float* mids, int n) noexcept {
        const Float4 c1 = a1[v], c2 = a2[v], c3 = a3[v], kv = k[v];
        Float4 s1 = ic1[v], s2 = ic2[v];
        double sum0 = sum[4 * v], sum1 = sum[4 * v + 1], sum2 = sum[4 * v + 2], sum3 = sum[4 * v + 3];
        for (int f = 0; f < n; ++f) {
            const float mid = mids[f];
            const Float4 x = {mid, mid, mid, mid};
            const Float4 d = x - s2;
            const Float4 bp = c1 * s1 + c2 * d;
            const Float4 lp = s2 + c2 * s1 + c3 * d;
            s1 = (bp + bp) - s1;
            s2 = (lp + lp) - s2;
            const Float4 y = kv * bp;
            sum0 += double(y[0]) * double(y[0]);
            sum1 += double(y[1]) * double(y[1]);
            sum2 += double(y[2]) * double(y[2]);
            sum3 += double(y[3]) * double(y[3]);
        }
        ic1[v] = s1;
        ic2[v] = s2;
        sum[4 * v] = sum0, sum[4 * v + 1] = sum1, sum[4 * v + 2] = sum2, sum[4 * v + 3] = sum3;
    }
    void addPowers(const Float4 power[4]) noexcept {
        for (int v = 0; v < 4; ++v) {
            const Float4 p = k[v] * k[v] * power[v];
            for (int lane = 0; lane < 4; ++lane) sum[4 * v + lane] += double(p[lane]);
        }
    }
};

// After each frame's sums: the block's end and the paced designs.
void TonalBalance::afterFrame() noexcept {
    if (++blockCounter_ >= blockLength_) updateGains();
    if (designPending_ && ++designCounter_ >= designInterval_) {
        designCounter_ = 0;
        designFilters();
    }
}

// Frames up to where a block or a design interval may end (at least 1, at most `left`).
int TonalBalance::runLength(int left) const noexcept {
    int n = std::min(left, blockLength_ - blockCounter_);
    if (designPending_) n = std::min(n, designInterval_ - designCounter_);
    return std::max(n, 1);
}

namespace {

// One group's band-passes over n samples at its rate, the squares of the band-pass summed.
Float4 bandPassRun(Float4 a1, Float4 a2, Float4 a3, Float4& ic1, Float4& ic2, const float* x, int n) noexcept {
    Float4 power = {};
    Float4 s1 = ic1, s2 = ic2;
#if defined(QM_FUSED_LEARNERS)
    const SvfTwice c(a1, a2, a3, Float4{});
    for (int f = 0; f < n; ++f) {
        const Float4 bp2 = svfBandPassTwice(c, s1, s2, Float4{x[f], x[f], x[f], x[f]});
        power = learnMulAdd(power, bp2, bp2);
    }
    power = power * 0.25f;
#else
    for (int f = 0; f < n; ++f) {
        Float4 bp, lp;
        svfStepLanesLearn(a1, a2, a3, s1, s2, Float4{x[f], x[f], x[f], x[f]}, bp, lp);
        power = learnMulAdd(power, bp, bp);
    }
#endif
    ic1 = s1;
    ic2 = s2;
    return power;
}

#if defined(QM_VECTOR_LANES)
// bandPassRun of vectors 0 and 1 over the same samples in one loop, each adding to its power.
void bandPassRunPair(const Float4* a1, const Float4* a2, const Float4* a3, Float4* ic1, Float4* ic2, const float* x,
                     int n, Float4* power) noexcept {
    Float4 p0 = {}, p1 = {};
    Float4 s10 = ic1[0], s20 = ic2[0], s11 = ic1[1], s21 = ic2[1];
#if defined(QM_FUSED_LEARNERS)
    const SvfTwice c0(a1[0], a2[0], a3[0], Float4{}), c1(a1[1], a2[1], a3[1], Float4{});
    for (int f = 0; f < n; ++f) {
        const Float4 in = {x[f], x[f], x[f], x[f]};
        const Float4 bp0 = svfBandPassTwice(c0, s10, s20, in), bp1 = svfBandPassTwice(c1, s11, s21, in);
        p0 = learnMulAdd(p0, bp0, bp0);
        p1 = learnMulAdd(p1, bp1, bp1);
    }
    p0 = p0 * 0.25f;  // the squares of 2 bp
    p1 = p1 * 0.25f;
#else
    for (int f = 0; f < n; ++f) {
        const Float4 in = {x[f], x[f], x[f], x[f]};
        Float4 bp0, lp0, bp1, lp1;
        svfStepLanesLearn(a1[0], a2[0], a3[0], s10, s20, in, bp0, lp0);
        svfStepLanesLearn(a1[1], a2[1], a3[1], s11, s21, in, bp1, lp1);
        p0 = learnMulAdd(p0, bp0, bp0);
        p1 = learnMulAdd(p1, bp1, bp1);
    }
#endif
    ic1[0] = s10, ic2[0] = s20, ic1[1] = s11, ic2[1] = s21;
    power[0] += p0;
    power[1] += p1;
}
#endif

}  // namespace

void TonalBalance::analyze(const float* left, const float* right, int frames) noexcept {
    // Samples that are not finite count as 0; the rest is held far above full scale.
    // Runs that end where a block or a design interval may end: within a run nothing but the filters
    // and the sums moves, so the band powers gather in float lanes (at most one block, as squares of
    // the band-pass, the section gain squared applied once) and reach the double sums at its end.
    // Each group of four bands takes its own pass over the piece at its rate: the low bands from the
    // half-band decimator's outputs, each of their squares standing for two frames.
    if (decimatorsStale_) {
        toHalf_.reset();
        decimatorsStale_ = false;
    }
    Lanes lanes(*this, true);
    const bool half = vectorFactor_[0] > 1;
    for (int i = 0; i < frames;) {
        const bool pending = designPending_;
        const int n = runLength(frames - i);
        Float4 power[4] = {};
        double full = fullSum_;
        // The mids a piece at a time in lanes (detectorMids): the per-frame branches cost more than
        // a section.
        constexpr int kPiece = DecimatingHalfband::kMaxRun;
        for (int from = 0; from < n; from += kPiece) {
            const int m = std::min(kPiece, n - from);
            float mid[kPiece], halfRate[kPiece / 2 + 1];
            detectorMids(left + i + from, right + i + from, mid, static_cast<std::size_t>(m));
            for (int f = 0; f < m; ++f) full += double(mid[f]) * mid[f];
            const int halves = half ? toHalf_.run(mid, m, halfRate) : 0;
#if defined(QM_VECTOR_LANES)
            // Two vectors of the same rate a pass where the registers hold both: half the loads
            // and loop steps.
            if (vectorFactor_[0] == vectorFactor_[1] && vectorFactor_[2] == vectorFactor_[3]) {
                for (int v = 0; v < 4; v += 2) {
                    const bool fullRate = vectorFactor_[v] == 1;
                    bandPassRunPair(lanes.a1 + v, lanes.a2 + v, lanes.a3 + v, lanes.ic1 + v, lanes.ic2 + v,
                                    fullRate ? mid : halfRate, fullRate ? m : halves, power + v);
                }
                continue;
            }
#endif
            for (int v = 0; v < 4; ++v) {
                const bool fullRate = vectorFactor_[v] == 1;
                const float* x = fullRate ? mid : halfRate;
                const int count = fullRate ? m : halves;
                power[v] += bandPassRun(lanes.a1[v], lanes.a2[v], lanes.a3[v], lanes.ic1[v], lanes.ic2[v], x, count);
            }
        }
        fullSum_ = full;
        for (int v = 0; v < 4; ++v) power[v] = static_cast<float>(vectorFactor_[v]) * power[v];
        lanes.addPowers(power);
        i += n;
        // The run's frames but its last changed nothing but the counters; the last takes afterFrame.
        blockCounter_ += n - 1;
        if (pending) designCounter_ += n - 1;
        lanes.storeSums(*this);
        afterFrame();
        lanes.loadSums(*this);
    }
    lanes.storeStates(*this);
}

void TonalBalance::updateGains() noexcept {
    const double n = blockCounter_;
    const float levelDb = static_cast<float>(10.0 * std::log10(std::max(fullSum_ / n, 1e-30)));
    double sibilant = 0.0, body = 0.0;
    for (int k = 12; k < 16; ++k) sibilant += bandSum_[k];
    for (int k = 2; k < 10; ++k) body += bandSum_[k];
    runningMaxDb_ = levelDb > runningMaxDb_ ? levelDb : runningMaxDb_ - kBalanceMaximumFallDb;

    const bool accepted = levelDb > kSilentDb && levelDb > runningMaxDb_ - kBalanceBelowMaximumDb && !learningHold &&
                          sibilant < kSibilanceRatio * body;
    if (accepted) {
        // The count stops at its cap: beyond it only the moving averages matter, and a stored
        // profile keeps the count within what a restore takes.
        if (acceptedBlocks < kMaxAcceptedBlocks) ++acceptedBlocks;
        double levels[kBands];
        double mean = 0.0;
        for (int k = 0; k < kBands; ++k) {
            levels[k] = 10.0 * std::log10(std::max(bandSum_[k] / n + 1e-30, 1e-30));
            mean += levels[k] / kBands;
        }
        const double count = static_cast<double>(acceptedBlocks);
        const double shortWindow = std::min(sampleRateHz_ * speedSeconds_ / blockLength_, count);
        const double longWindow = std::min(sampleRateHz_ * kLongTermSeconds / blockLength_, count);
        for (int k = 0; k < kBands; ++k) {
            const double relative = levels[k] - mean;
            shortTermDb_[k] += static_cast<float>((relative - shortTermDb_[k]) / shortWindow);
            longTermDb[k] += static_cast<float>((relative - longTermDb[k]) / longWindow);
        }
    }
    fullSum_ = 0.0;
    for (double& s : bandSum_) s = 0.0;
    blockCounter_ = 0;

    const bool moving = !manual_ && acceptedBlocks >= kStartBlocks;
    for (int k = 0; k < kBands; ++k) {
        if (moving) {
            const float target = targetChoice_ == 1 ? longTermDb[k] : styleTargetDb[k];
            const float goal = std::min(std::max(bandWeight(k) * amount_ * (target - shortTermDb_[k]), -maxDb_), maxDb_);
            autoGainDb_[k] += (goal - autoGainDb_[k]) * kGainStep;
        }
        finalGainDb_[k] = std::min(std::max(autoGainDb_[k] + offsetDb_[k], -kTotalLimitDb), kTotalLimitDb);
    }
    designCounter_ = 0;
    designFilters();
}

void TonalBalance::designFilters() noexcept {
    const float step = ramp.live() ? kMovingStepDb : kJumpStepDb;
    bool pending = false;
    bool inUse = false;
    for (int k = 0; k < kBands; ++k) {
        float& designed = designedGainDb_[k];
        const float goal = finalGainDb_[k];
        if (std::fabs(goal - designed) > 0.02f || (goal == 0.0f && designed != 0.0f)) {
            if (designed == 0.0f) sectionState_[k][0].reset(), sectionState_[k][1].reset();
            designed = std::fabs(goal - designed) <= step ? goal : designed + (goal > designed ? step : -step);
            sections_[k] = designBiquad(kBiquadPeak, sampleRateHz_, bandCentreHz(k), kSectionQ, designed, grids_);
            pending = pending || designed != goal;
        }
        inUse = inUse || designed != 0.0f;
    }
    designPending_ = pending;
    sectionsInUse_ = inUse;
}

void TonalBalance::process(StereoBlock block, int frames) noexcept {
    if (!ramp.live()) {
        analyze(block.left, block.right, frames);
        return;
    }
    decimatorsStale_ = true;
    const ActivityRamp::Span span = ramp.advance(frames);
    const int channels = block.channelCount();
    // Frames from .. to - 1 through the sections in use (none: every section at 0 dB, the sound
    // passes as it is), as a cascade over pieces of the block: the same bits as each frame through
    // each section in turn.
    const auto apply = [&](int from, int to) {
        if (!sectionsInUse_) return;
        const BiquadCoeffs* coeffs[kBands];
        BiquadState* states[kBands];
        int count = 0;
        for (int k = 0; k < kBands; ++k) {
            if (designedGainDb_[k] == 0.0f) continue;
            coeffs[count] = &sections_[k];
            states[count] = sectionState_[k];
            ++count;
        }
        constexpr int kPiece = 64;
        float y[2][kPiece];
        float* const pieces[2] = {y[0], y[1]};
        for (int i = from; i < to; i += kPiece) {
            const int m = std::min(kPiece, to - i);
            for (int c = 0; c < channels; ++c)
                for (int f = 0; f < m; ++f) y[c][f] = detectorSample(block.channel(c)[i + f]);  // NaN never reaches a state
            processBoundedCascade(count, coeffs, states, pieces, channels, m);
            for (int c = 0; c < channels; ++c) {
                float* x = block.channel(c);
                for (int f = 0; f < m; ++f) x[i + f] = x[i + f] + (y[c][f] - x[i + f]) * span.weight(i + f);
            }
        }
    };
    // Runs as analyze takes them: the sections, their designs and the gains change only at a run's
    // last frame, so the run's analysis (each frame's mid read before any frame of the run is
    // processed, its squares summed in double frame by frame) goes first with the lanes in
    // registers, then the frames but the last, then the last one's block or design step and frame.
    Lanes lanes(*this);
    for (int i = 0; i < frames;) {
        const bool pending = designPending_;
        const int n = runLength(frames - i);
        double full = fullSum_;
#if defined(__aarch64__)
        // The four vectors' states and sums fit AArch64's registers: frame by frame.
        for (int f = i; f < i + n; ++f) {
            const float mid = detectorMid(block.left[f], block.right[f]);
            full += double(mid) * mid;
            lanes.step(mid);
        }
#else
        // A piece's mids first, then each vector of sections over them: each band's sum takes its
        // frames in the same order, and a vector's states and sums stay in registers (armv7 and
        // x86-64 hold one vector's, not all four).
        constexpr int kPiece = 64;
        for (int from = i; from < i + n; from += kPiece) {
            const int m = std::min(kPiece, i + n - from);
            float mids[kPiece];
            for (int f = 0; f < m; ++f) {
                const float mid = detectorMid(block.left[from + f], block.right[from + f]);
                full += double(mid) * mid;
                mids[f] = mid;
            }
            for (int v = 0; v < 4; ++v) lanes.run(v, mids, m);
        }
#endif
        fullSum_ = full;
        apply(i, i + n - 1);
        blockCounter_ += n - 1;
        if (pending) designCounter_ += n - 1;
        lanes.storeSums(*this);
        afterFrame();
        lanes.loadSums(*this);
        apply(i + n - 1, i + n);
        i += n;
    }
    lanes.storeStates(*this);
}

double TonalBalance::responseDb(double frequencyHz) const noexcept {
    double db = 0.0;
    for (int k = 0; k < kBands; ++k)
        if (designedGainDb_[k] != 0.0f) db += sections_[k].magnitudeDb(sampleRateHz_, frequencyHz);
    return db;
}

}  // namespace qm::suite
