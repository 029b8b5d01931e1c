#include "design/BreathDesign.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "engine/ChainCompressor.h"
#include "engine/CutFilter.h"
#include "engine/Expander.h"
#include "engine/Rider.h"
#include "platform/CancelPoint.h"

namespace qm {

// Which frames the measure reads, up to the last whose window lies wholly in the take: the kind of
// each (skipped, voiced, counted breath), and where the read frames' windows start, in frame order.
// Named, not file-local: the runner's resume point holds one.
namespace breath_trial {
struct BreathReads {
    std::vector<std::uint8_t> kinds;
    std::vector<std::int64_t> starts;
};
}  // namespace breath_trial

namespace {

using breath_trial::BreathReads;

constexpr std::size_t kBreathMinVoicedFrames = 20;
constexpr float kKeepUnderVoiceDb = 30.0f;  // softer stretches are not breaths worth measuring
constexpr double kReturnSeconds = 0.06;     // the breath gain's return after a breath

// The voice level: the median of the voiced frames' levels, by the analyser's quantile rule.
float medianLevel(const std::vector<float>& levels) { return pct::quantile(levels, 0.5); }

// Mean power of `hop` samples in dB from their sum of squares; a non-finite sum reads as silence.
float levelOfSum(double sum, std::int64_t hop) {
    const double meanSquare = sum / static_cast<double>(hop);
    return static_cast<float>(10.0 * std::log10(meanSquare > 1e-30 ? meanSquare : 1e-30));
}

// The level of `hop` samples: their squares summed in double, in order.
float windowLevel(const float* x, std::int64_t hop) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < hop; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    return levelOfSum(sum, hop);
}

// windowLevel of the windows at x + starts[k] for k in [from, to), into out[k] (out holds at least `to`),
// four at a time: each window is summed in its own order, and the four independent sums keep four
// additions in flight where one sum waits on each addition.
void windowLevels(const float* x, const std::vector<std::int64_t>& starts, std::size_t from, std::size_t to,
                  std::int64_t hop, std::vector<float>& out) {
    std::size_t k = from;
    for (; k + 4 <= to; k += 4) {
        const float* a = x + starts[k];
        const float* b = x + starts[k + 1];
        const float* c = x + starts[k + 2];
        const float* d = x + starts[k + 3];
        double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
        for (std::int64_t i = 0; i < hop; ++i) {
            sa += static_cast<double>(a[i]) * static_cast<double>(a[i]);
            sb += static_cast<double>(b[i]) * static_cast<double>(b[i]);
            sc += static_cast<double>(c[i]) * static_cast<double>(c[i]);
            sd += static_cast<double>(d[i]) * static_cast<double>(d[i]);
        }
        out[k] = levelOfSum(sa, hop);
        out[k + 1] = levelOfSum(sb, hop);
        out[k + 2] = levelOfSum(sc, hop);
        out[k + 3] = levelOfSum(sd, hop);
    }
    for (; k < to; ++k) out[k] = windowLevel(x + starts[k], hop);
}

void windowLevels(const float* x, const std::vector<std::int64_t>& starts, std::int64_t hop, std::vector<float>& out) {
    out.resize(starts.size());
    windowLevels(x, starts, 0, starts.size(), hop, out);
}

bool louderFirst(float a, float b) noexcept { return pct::ascendingNanLast(b, a); }

struct Stretch {
    std::vector<std::int64_t> frames;
    std::vector<float> levels;
};

enum : std::uint8_t { kSkipped, kVoiced, kCounted };

BreathReads readsOf(const TakeAnalysis& a, std::int64_t n, const std::vector<std::uint8_t>& given) {
    BreathReads r;
    const std::int64_t hop = a.hopSize;
    if (hop <= 0) return r;
    const std::int64_t frames = static_cast<std::int64_t>(a.frameClasses.size());
    const bool useGiven = !given.empty();
    const bool everyBreath = a.breathEvents < 1;
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t start = breathWindowStart(f, hop, a.fftSize);
        if (start < 0 || start + hop > n) break;
        const FrameClass c = a.frameClasses[static_cast<std::size_t>(f)];
        std::uint8_t kind = kSkipped;
        if (c == FrameClass::Voiced) {
            kind = kVoiced;
        } else if (c == FrameClass::Breath) {
            const std::size_t k = static_cast<std::size_t>(f);
            const bool counts = useGiven ? k < given.size() && given[k] == 1
                                         : everyBreath || (k < a.breathMarks.size() && a.breathMarks[k] != 0);
            if (counts) kind = kCounted;
        }
        r.kinds.push_back(kind);
        if (kind != kSkipped) r.starts.push_back(start);
    }
    return r;
}

// A stretch's body: the mean of its louder half (sorts the levels).
float stretchBody(std::vector<float>& levels) {
    std::sort(levels.begin(), levels.end(), louderFirst);
    const std::size_t half = (levels.size() + 1) / 2;
    double sum = 0.0;
    for (std::size_t i = 0; i < half; ++i) sum += levels[i];
    return static_cast<float>(sum / static_cast<double>(half));
}

// How many of the louder bodies make the louder level, of s stretches.
std::size_t louderCount(std::size_t s) noexcept { return std::min<std::size_t>(s + 4 > 9 ? (s + 4) / 5 : 1, 3); }

// The mean of the first k of bodies sorted louder first (sorts them).
float louderOf(std::vector<float>& bodies, std::size_t k) {
    std::sort(bodies.begin(), bodies.end(), louderFirst);
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) sum += bodies[i];
    return static_cast<float>(sum / static_cast<double>(k));
}

// The measure over the read windows' levels (levels[j] belongs to reads.starts[j]).
float measureLevels(const TakeAnalysis& a, const BreathReads& reads, const std::vector<float>& levels,
                    BreathLevels& out, bool useGiven, std::vector<std::uint8_t>* fill) {
    out = BreathLevels{};
    const std::int64_t frames = static_cast<std::int64_t>(a.frameClasses.size());
    std::vector<float> voiced;
    std::vector<Stretch> stretches;
    Stretch current;
    auto endStretch = [&] {
        if (!current.frames.empty()) stretches.push_back(std::move(current));
        current = Stretch{};
    };
    std::size_t next = 0;
    for (std::size_t f = 0; f < reads.kinds.size(); ++f) {
        if (reads.kinds[f] == kCounted) {
            current.frames.push_back(static_cast<std::int64_t>(f));
            current.levels.push_back(levels[next++]);
            continue;
        }
        if (reads.kinds[f] == kVoiced) voiced.push_back(levels[next++]);
        endStretch();
    }
    endStretch();

    if (voiced.size() < kBreathMinVoicedFrames) return -99.0f;
    out.voiceDb = medianLevel(voiced);

    std::vector<float> bodies;
    if (fill) fill->assign(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0);
    for (Stretch& s : stretches) {
        const float body = stretchBody(s.levels);
        if (!useGiven && !(s.levels.front() >= out.voiceDb - kKeepUnderVoiceDb)) continue;
        if (fill)
            for (const std::int64_t f : s.frames) (*fill)[static_cast<std::size_t>(f)] = 1;
        out.frames += static_cast<std::int64_t>(s.frames.size());
        bodies.push_back(body);
    }
    if (out.frames < 2 || bodies.empty()) return -99.0f;

    out.louderDb = louderOf(bodies, louderCount(bodies.size()));
    return out.louderDb - out.voiceDb;
}

float measure(const TakeAnalysis& a, const float* x, std::int64_t n, BreathLevels& out,
              const std::vector<std::uint8_t>& given, std::vector<std::uint8_t>* fill) {
    const BreathReads reads = x ? readsOf(a, n, given) : BreathReads{};
    std::vector<float> levels;
    windowLevels(x, reads.starts, a.hopSize, levels);
    return measureLevels(a, reads, levels, out, !given.empty(), fill);
}

}  // namespace

float breathStats(const TakeAnalysis& analysis, const float* take, std::int64_t count, BreathLevels& out,
                  std::vector<std::uint8_t>& marks) {
    if (!marks.empty()) return measure(analysis, take, count, out, marks, nullptr);
    // Filled only once the voice was measured: too few voiced frames leave the marks empty.
    std::vector<std::uint8_t> filled;
    const float result = measure(analysis, take, count, out, marks, &filled);
    marks.swap(filled);
    return result;
}

float breathStatsGiven(const TakeAnalysis& analysis, const float* take, std::int64_t count, BreathLevels& out,
                       const std::vector<std::uint8_t>& marks) {
    return measure(analysis, take, count, out, marks, nullptr);
}

namespace {

// The first sample after i whose breath gain frame differs from i's (breathGainFrame truncates toward
// zero, so frame 0 also holds the H - 1 samples before its first centre-aligned sample).
std::int64_t frameRunEnd(std::int64_t i, std::int64_t hop, std::int64_t fftSize) noexcept {
    const std::int64_t v = i + hop / 2 - fftSize / 2;
    const std::int64_t k = v / hop;
    const std::int64_t next = (v >= 0 || k == 0) ? (k + 1) * hop : k * hop + 1;
    return i + (next - v);
}

}  // namespace

// Named, not file-local: a probe of the runner (declared in the header) holds one.
namespace breath_trial {

// The trial's breath gain, walked a run of same-frame samples at a time; each sample's gain step is
// the plain rule's. A breath holds the gain at its target (it never lies under it), so every return
// after a breath takes the same steps: they are worked out once, on the first return that needs them,
// and read from then on instead of being stepped (a division per sample, one after another).
class BreathGain {
public:
    BreathGain(const TakeAnalysis& a, float cutDb, double rateHz) : a_(a) {
        active_ = cutDb > 0.0f && a.hopSize > 0;
        if (!active_) return;
        target_ = static_cast<float>(std::pow(10.0, -static_cast<double>(cutDb) / 20.0));
        const double returnSamples = std::clamp(kReturnSeconds * rateHz, 0.0, 1.0e9);  // NaN rate: 0
        std::int64_t m = static_cast<std::int64_t>(returnSamples);
        if (m < 2) m = 1;
        length_ = static_cast<float>(m);
        steps_.push_back(target_);
    }

    // Samples [from, to) of the take x, in order after the samples before them.
    void apply(float* x, std::int64_t from, std::int64_t to) {
        if (!active_) return;
        const std::int64_t hop = a_.hopSize, fftSize = a_.fftSize;
        const std::int64_t frames = static_cast<std::int64_t>(a_.frameClasses.size());
        std::int64_t i = from;
        while (i < to) {
            const std::int64_t k = breathGainFrame(i, hop, fftSize);
            const std::int64_t end = std::min(to, frameRunEnd(i, hop, fftSize));
            const bool breath = k >= 0 && k < frames && a_.frameClasses[static_cast<std::size_t>(k)] == FrameClass::Breath;
            if (breath) breathRun(x, i, end);
            else returnRun(x, i, end);
        }
    }

private:
    // Past this many steps a return goes on by the plain rule (only rates far above any real one).
    static constexpr std::size_t kMostSteps = std::size_t{1} << 18;

    // The plain rule over [i, end) toward `wanted`.
    void plainRun(float* x, std::int64_t& i, std::int64_t end, float wanted) noexcept {
        for (; i < end; ++i) {
            const float next = wanted < g_ ? wanted : g_ + (wanted - g_) / length_;
            if (next == g_) {
                // A step that leaves the gain where it is leaves it there for the rest of the run.
                for (; i < end; ++i) x[i] *= g_;
                break;
            }
            g_ = next;
            x[i] *= g_;
        }
    }

    void breathRun(float* x, std::int64_t& i, std::int64_t end) noexcept {
        const float next = target_ < g_ ? target_ : g_ + (target_ - g_) / length_;
        if (!(next == target_)) {  // not reached: the gain never lies under its target
            at_ = -1;
            plainRun(x, i, end, target_);
            return;
        }
        // At the target the rule's step is target + 0 / length: it stays there.
        g_ = target_;
        at_ = 0;
        for (; i < end; ++i) x[i] *= g_;
    }

    void returnRun(float* x, std::int64_t& i, std::int64_t end) {
        while (i < end) {
            if (at_ < 0) {  // not on the return's steps (the take's start): the plain rule
                plainRun(x, i, end, 1.0f);
                return;
            }
            const std::int64_t known = static_cast<std::int64_t>(steps_.size()) - 1 - at_;
            if (known > 0) {
                const std::int64_t n = std::min(known, end - i);
                const float* step = steps_.data() + at_ + 1;
                float* y = x + i;
                for (std::int64_t j = 0; j < n; ++j) y[j] *= step[j];
                i += n;
                at_ += n;
                g_ = steps_[static_cast<std::size_t>(at_)];
                continue;
            }
            if (settled_) {  // the last step is where the return stops
                for (; i < end; ++i) x[i] *= g_;
                return;
            }
            // One more step of the return, by the rule toward 1.
            const float next = 1.0f < g_ ? 1.0f : g_ + (1.0f - g_) / length_;
            if (next == g_) settled_ = true;
            else if (steps_.size() >= kMostSteps) at_ = -1;
            else steps_.push_back(next);
        }
    }

    const TakeAnalysis& a_;
    bool active_ = false;
    float target_ = 1.0f;
    float length_ = 1.0f;
    float g_ = 1.0f;
    std::vector<float> steps_;   // the gain after 0, 1, 2... samples of a return from the target
    bool settled_ = false;       // the last of steps_ is a fixed point of the rule
    std::int64_t at_ = -1;       // g_ is steps_[at_]; -1: off the steps
};

}  // namespace breath_trial

namespace {

using breath_trial::BreathGain;

// The first sample that any breath cut changes: the first whose breath gain frame is a breath frame
// (count when there is none). The frame of a sample never falls as the sample rises.
std::int64_t firstBreathSample(const TakeAnalysis& a, std::int64_t count) {
    if (a.hopSize <= 0) return count;
    const auto it = std::find(a.frameClasses.begin(), a.frameClasses.end(), FrameClass::Breath);
    if (it == a.frameClasses.end()) return count;
    const std::int64_t first = it - a.frameClasses.begin();
    std::int64_t low = 0, high = count;  // the answer lies in [low, high]
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (breathGainFrame(mid, a.hopSize, a.fftSize) >= first) high = mid;
        else low = mid + 1;
    }
    return low;
}

}  // namespace

void applyBreathCut(std::vector<float>& x, const TakeAnalysis& a, float cutDb, double rateHz) {
    BreathGain gain(a, cutDb, rateHz);
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; i < n; i += 1024) {
        oxl::cancelPoint();
        gain.apply(x.data(), i, std::min<std::int64_t>(i + 1024, n));
    }
}

namespace {

// A trial's chain partway through a render. The front end (breath gain, trim, low cut, expander,
// rider) has taken `front` samples of the take in place; the output is the rider's, moved `shift`
// samples earlier (its look-ahead taken out, zeros at the end), and both compressors have taken its
// first `outBlocks` blocks. The compressors see the blocks a whole-take pass of their own would give
// them; the front end, whose modules give the same output however a run is split, takes longer ones.
// Named, not file-local: the runner's resume point (declared in the header) holds one.
}  // namespace

namespace breath_trial {
struct TrialChain {
    GainRamp trim;
    CutFilter lowCut;
    Expander expander;
    Rider rider;
    ChainCompressor comp1, comp2;
    std::int64_t shift = 0;
    std::int64_t front = 0;
    std::int64_t outBlocks = 0;
};
}  // namespace breath_trial

namespace {

using breath_trial::TrialChain;

void prepareChain(TrialChain& c, const BreathTrial& t) {
    const ChainSettings& s = *t.settings;
    const double rate = t.rate;
    c.trim.setChannels(1);
    c.trim.setCoefficient(static_cast<float>(1.0 - std::exp(-1.0 / (kTrimGlideSeconds * rate / GainRamp::kChunk))));
    c.trim.setGainLinear(static_cast<float>(std::pow(10.0, s[cs::kInputTrimDb] / 20.0)));
    c.lowCut.prepare(1, true, rate);
    c.lowCut.set(true, true, s[cs::kBandLowCut + 2], s[cs::kBandLowCut + 5]);

    c.expander.prepare(1, rate, kExpanderLookAheadMs);
    c.expander.thresholdDb = s[cs::kExpanderThresholdDb];
    c.expander.ratio = std::max(s[cs::kExpanderRatio], 1.0f);
    c.expander.rangeDb = t.expanderRangeDb > 0.0f ? t.expanderRangeDb : 0.0f;

    prepareDesignRider(c.rider, s, rate, t.lowLatency);
    const std::int64_t lookAhead = c.rider.lookAhead();
    c.shift = lookAhead > 0 && lookAhead < t.count ? lookAhead : 0;

    // Both compressors as the chain runs them, full mix, no make-up.
    c.comp1.prepare(1, rate, 0);
    c.comp1.configure(s[cs::kComp1], s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3], s[cs::kComp1 + 4],
                      s[cs::kComp1 + 4], 0.0f, 1.0f, true);
    c.comp2.prepare(1, rate, 1);
    c.comp2.configure(s[cs::kComp2], s[cs::kComp2 + 1], s[cs::kComp2 + 2], s[cs::kComp2 + 3], s[cs::kComp2 + 4],
                      s[cs::kComp2 + 5], 0.0f, 1.0f, true);
}

// The front end (breath gain, trim, low cut, expander, rider) over the take from c.front to end.
void runFront(TrialChain& c, BreathGain& gain, float* x, std::int64_t end) {
    gain.apply(x, c.front, end);
    const StereoBlock b{x + c.front, x + c.front};
    const int frames = static_cast<int>(end - c.front);
    c.trim.process(b, frames);
    c.lowCut.process(b, frames);
    c.expander.process(b, frames);
    c.rider.process(b, frames);
    c.front = end;
}

// The same for two chains standing at the same point, the low cut's and expander's loops running both
// side by side.
void runFrontPair(TrialChain& c, BreathGain& gain, float* x, TrialChain& d, BreathGain& dGain, float* y,
                  std::int64_t end) {
    gain.apply(x, c.front, end);
    dGain.apply(y, d.front, end);
    const StereoBlock b{x + c.front, x + c.front}, e{y + d.front, y + d.front};
    const int frames = static_cast<int>(end - c.front);
    c.trim.process(b, frames);
    d.trim.process(e, frames);
    CutFilter::processPair(c.lowCut, b, d.lowCut, e, frames);
    Expander::processPair(c.expander, b, d.expander, e, frames);
    // The rider runs at the pace of its instructions, not of its chains: two side by side measured slower.
    c.rider.process(b, frames);
    d.rider.process(e, frames);
    c.front = d.front = end;
}

// Output blocks through the compressors as far as the front end has made their samples; enough(c) is
// asked after each block, and true stops there and returns true.
template <class Enough>
bool runOutput(TrialChain& c, float* x, std::int64_t n, std::int64_t blockSize, Enough&& enough) {
    for (;;) {
        const std::int64_t start = c.outBlocks * blockSize;
        if (start >= n) return false;
        const std::int64_t end = std::min(start + blockSize, n);
        if (c.front < n && end + c.shift > c.front) return false;
        oxl::cancelPoint();
        if (c.shift > 0) {
            // Moved forward, lowest first: a sample is read before anything overwrites it.
            const std::int64_t moved = std::max(std::min(end, n - c.shift), start);
            std::copy(x + start + c.shift, x + moved + c.shift, x + start);
            std::fill(x + moved, x + end, 0.0f);
        }
        const StereoBlock b{x + start, x + start};
        const int frames = static_cast<int>(end - start);
        c.comp1.process(b, frames);
        c.comp2.process(b, frames);
        ++c.outBlocks;
        if (enough(static_cast<const TrialChain&>(c))) return true;
    }
}

// Runs the chain from where it stands to the end of the take x (n samples, those from c.front on
// still as the stream gives them). Output blocks go through the compressors as soon as the front end
// has made their samples, so a block is handled while it is still in cache. keep(c) is called once
// when the front end stands at keepAt samples, before it goes on. enough(c) is asked after each output
// block; true stops the render there (the take's later samples are left as they stand) and returns true.
template <class Keep, class Enough>
bool runChain(TrialChain& c, BreathGain& gain, float* x, std::int64_t n, std::int64_t blockSize,
              std::int64_t keepAt, Keep&& keep, Enough&& enough) {
    if (blockSize < 1) {  // no blocks to render: the breath gain and the shift only
        gain.apply(x, 0, n);
        if (c.shift > 0) {
            std::move(x + c.shift, x + n, x);
            std::fill(x + n - c.shift, x + n, 0.0f);
        }
        return false;
    }
    while (c.front < n) {
        if (c.front == keepAt) keep(c);
        std::int64_t end = std::min(c.front + kFrontBlocks * blockSize, n);
        if (c.front < keepAt && keepAt < end) end = keepAt;
        oxl::cancelPoint();
        runFront(c, gain, x, end);
        if (runOutput(c, x, n, blockSize, enough)) return true;
    }
    if (c.front == keepAt) keep(c);
    return runOutput(c, x, n, blockSize, enough);
}

// Two chains that stand at the same point (blockSize >= 1) run to the end of their takes x and y side
// by side, each as runChain would run it alone (no keep); once one stops, the other goes on alone.
// Whether each stopped.
template <class Enough, class DEnough>
std::pair<bool, bool> runChainPair(TrialChain& c, BreathGain& gain, float* x, Enough&& enough, TrialChain& d,
                                   BreathGain& dGain, float* y, DEnough&& dEnough, std::int64_t n,
                                   std::int64_t blockSize) {
    bool stopped = false, dStopped = false;
    while (c.front < n && !stopped && !dStopped) {
        const std::int64_t end = std::min(c.front + kFrontBlocks * blockSize, n);
        oxl::cancelPoint();
        runFrontPair(c, gain, x, d, dGain, y, end);
        stopped = runOutput(c, x, n, blockSize, enough);
        dStopped = runOutput(d, y, n, blockSize, dEnough);
    }
    const auto noKeep = [](const TrialChain&) {};
    if (!stopped) stopped = runChain(c, gain, x, n, blockSize, -1, noKeep, enough);
    if (!dStopped) dStopped = runChain(d, dGain, y, n, blockSize, -1, noKeep, dEnough);
    return {stopped, dStopped};
}

bool never(const TrialChain&) noexcept { return false; }

bool rendersTrial(const BreathTrial& t) noexcept { return t.stream && t.count > 0 && t.analysis && t.settings; }

float measureTrial(const BreathTrial& t, const std::vector<float>& x) {
    const std::vector<std::uint8_t> noMarks;
    BreathLevels levels;
    return breathStatsGiven(*t.analysis, x.data(), static_cast<std::int64_t>(x.size()), levels,
                            t.marks ? *t.marks : noMarks);
}

}  // namespace

std::vector<float> BreathTrial::renderTake(float cutDb) const {
    std::vector<float> x;
    if (!rendersTrial(*this)) return x;
    x.assign(stream, stream + count);
    TrialChain chain;
    prepareChain(chain, *this);
    BreathGain gain(*analysis, cutDb, rate);
    runChain(chain, gain, x.data(), count, blockSize, -1, [](const TrialChain&) {}, never);
    return x;
}

float BreathTrial::render(float cutDb) const {
    if (!analysis) return -99.0f;
    return measureTrial(*this, renderTake(cutDb));
}

namespace {

// How far past its bound an answer must hold. The bounds take the measure's own steps, each monotone,
// so they hold exactly; the margin only keeps a decision off the edge.
constexpr float kDecideSlackDb = 1e-3f;
// Levels beyond this many dB (or not finite) leave a render undecided until its end.
constexpr float kDecideLevelLimitDb = 400.0f;
// Output blocks between two looks at the bounds.
constexpr std::int64_t kDecideBlocks = 25;

}  // namespace

struct BreathTrialRunner::Resume {
    TrialChain chain;            // where the first render's front end reached the first breath's block
    std::vector<float> pending;  // the front end's output then, from the first block not yet output

    // For renders that stop once decided (made on the first such render).
    bool readsMade = false;
    bool decides = false;        // the measure is one the bounds below hold for
    BreathReads reads;
    std::size_t voiced = 0;      // voiced frames read
    std::size_t stretches = 0;   // breath stretches (every one counts: the marks are given)
    std::vector<float> levels[2];  // of the read windows, for the renders under way (two side by side)
    std::vector<float> knownVoiced, knownBodies, stretch;

    void makeReads(const BreathTrial& t) {
        readsMade = true;
        if (!t.marks || t.marks->empty()) return;  // unmarked stretches may be dropped by the voice level
        reads = readsOf(*t.analysis, t.count, *t.marks);
        std::size_t counted = 0;
        bool inStretch = false;
        for (const std::uint8_t k : reads.kinds) {
            if (k == kCounted) {
                ++counted;
                if (!inStretch) ++stretches;
            } else if (k == kVoiced) {
                ++voiced;
            }
            inStretch = k == kCounted;
        }
        decides = voiced >= kBreathMinVoicedFrames && counted >= 2 && stretches >= 1;
        for (std::vector<float>& l : levels) l.resize(reads.starts.size());
    }

    // Bounds on the measure whatever the windows from `done` on give: the voice median with the
    // unknown voiced levels all lowest or all highest, the louder level from the stretches already
    // whole (at least that; exactly that once all are), given the first `done` levels. False when a
    // level read so far is out of range.
    bool bounds(const std::vector<float>& levels, std::size_t done, float& low, float& high) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        knownVoiced.clear();
        knownBodies.clear();
        stretch.clear();
        std::size_t next = 0;
        for (const std::uint8_t k : reads.kinds) {
            if (k != kSkipped) {
                if (next == done) break;  // a stretch under way when the known windows end is not whole
                const float level = levels[next++];
                if (!(std::fabs(level) <= kDecideLevelLimitDb)) return false;
                if (k == kCounted) {
                    stretch.push_back(level);
                    continue;
                }
                knownVoiced.push_back(level);
            }
            if (!stretch.empty()) knownBodies.push_back(stretchBody(stretch));
            stretch.clear();
        }
        if (next == reads.starts.size() && !stretch.empty()) knownBodies.push_back(stretchBody(stretch));
        const std::size_t unknown = voiced - knownVoiced.size();
        const std::size_t m = pct::quantileIndex(voiced, 0.5);
        const float voiceLow = m >= unknown ? pct::selectInPlace(knownVoiced, m - unknown) : -inf;
        const float voiceHigh = m < knownVoiced.size() ? pct::selectInPlace(knownVoiced, m) : inf;
        const std::size_t k = louderCount(stretches);
        const float louder = knownBodies.size() >= k ? louderOf(knownBodies, k) : -inf;
        low = louder - voiceHigh;
        high = knownBodies.size() == stretches ? louder - voiceLow : inf;
        return true;
    }
};

BreathTrialRunner::BreathTrialRunner(const BreathTrial& trial) : trial_(trial) {}
BreathTrialRunner::~BreathTrialRunner() = default;

float BreathTrialRunner::render(float cutDb) {
    if (!rendersTrial(trial_)) return trial_.render(cutDb);
    if (resume_) {
        resumed(cutDb, nullptr);
        return measureTrial(trial_, take_);
    }
    const std::int64_t n = trial_.count;
    const std::int64_t blockSize = trial_.blockSize;
    BreathGain gain(*trial_.analysis, cutDb, trial_.rate);
    take_.assign(trial_.stream, trial_.stream + n);
    auto resume = std::make_unique<Resume>();
    prepareChain(resume->chain, trial_);
    TrialChain chain = resume->chain;
    const std::int64_t first = firstBreathSample(*trial_.analysis, n);
    const std::int64_t keepAt = blockSize >= 1 && first < n ? first / blockSize * blockSize : n;
    bool kept = false;
    runChain(
        chain, gain, take_.data(), n, blockSize, keepAt,
        [&](const TrialChain& c) {
            resume->chain = c;
            const std::int64_t from = std::min(c.outBlocks * blockSize, c.front);
            resume->pending.assign(take_.begin() + from, take_.begin() + c.front);
            kept = true;
        },
        never);
    if (kept) resume_ = std::move(resume);
    return measureTrial(trial_, take_);
}

bool BreathTrialRunner::tooLoud(float cutDb, const BreathLimit& limit) {
    if (!rendersTrial(trial_) || !resume_) return limit.tooLoud(render(cutDb));
    if (!resume_->readsMade) resume_->makeReads(trial_);
    if (!resume_->decides) return limit.tooLoud(render(cutDb));
    return resumed(cutDb, &limit) > 0;
}

// One render resumed from the kept state into a take-long buffer, and, with a limit, its answer as the
// output finishes the read windows.
struct BreathTrialRunner::Probe {
    Probe(BreathTrialRunner& runner, float cutDb, std::vector<float>& take, std::vector<float>& levels,
          const BreathLimit* limit)
        : r(*runner.resume_),
          t(runner.trial_),
          gain(*t.analysis, cutDb, t.rate),
          chain(r.chain),
          x(take),
          levels(levels),
          limit(limit) {
        const std::int64_t n = t.count;
        const std::int64_t from = chain.front - static_cast<std::int64_t>(r.pending.size());
        std::copy(r.pending.begin(), r.pending.end(), x.begin() + from);
        std::copy(t.stream + chain.front, t.stream + n, x.begin() + chain.front);
    }

    // The levels of the read windows the output has finished, as it finishes them.
    void measureUpTo(std::int64_t end) {
        const std::int64_t hop = t.analysis->hopSize;
        std::size_t to = done;
        while (to < r.reads.starts.size() && r.reads.starts[to] + hop <= end) ++to;
        windowLevels(x.data(), r.reads.starts, done, to, hop, levels);
        done = to;
    }

    // Asked after each output block: true once the levels so far decide the answer.
    bool enough(const TrialChain& c) {
        if (!limit || c.outBlocks % kDecideBlocks != 0) return false;
        measureUpTo(std::min(c.outBlocks * t.blockSize, t.count));
        float low = 0.0f, high = 0.0f;
        if (!r.bounds(levels, done, low, high)) return false;
        if (limit->tooLoud(low - kDecideSlackDb)) decided = 1;
        else if (!limit->tooLoud(high + kDecideSlackDb)) decided = 0;
        return decided >= 0;
    }

    // 1 or 0 as tooLoud answers, once the render stopped or ended; without a limit, -1.
    int answer(bool stopped) {
        if (stopped) return decided;
        if (!limit) return -1;
        measureUpTo(t.count);
        BreathLevels out;
        return limit->tooLoud(measureLevels(*t.analysis, r.reads, levels, out, true, nullptr)) ? 1 : 0;
    }

    Resume& r;
    const BreathTrial& t;
    BreathGain gain;
    TrialChain chain;
    std::vector<float>& x;
    std::vector<float>& levels;
    const BreathLimit* limit;
    std::size_t done = 0;
    int decided = -1;
};

int BreathTrialRunner::resumed(float cutDb, const BreathLimit* limit) {
    Probe p(*this, cutDb, take_, resume_->levels[0], limit);
    const bool stopped = runChain(p.chain, p.gain, p.x.data(), trial_.count, trial_.blockSize, -1,
                                  [](const TrialChain&) {}, [&](const TrialChain& c) { return p.enough(c); });
    return p.answer(stopped);
}

bool BreathTrialRunner::tooLoud(float cutDb, const BreathLimit& limit, float ahead) {
    const auto sameLimit = [&](const BreathLimit& l) {
        return std::bit_cast<std::uint32_t>(l.louder) == std::bit_cast<std::uint32_t>(limit.louder) &&
               std::bit_cast<std::uint32_t>(l.zero) == std::bit_cast<std::uint32_t>(limit.zero) &&
               std::bit_cast<std::uint32_t>(l.wanted) == std::bit_cast<std::uint32_t>(limit.wanted);
    };
    const bool kept = ahead_.has && std::bit_cast<std::uint32_t>(ahead_.cut) == std::bit_cast<std::uint32_t>(cutDb) &&
                      sameLimit(ahead_.limit);
    ahead_.has = false;
    if (kept) return ahead_.tooLoud;
    if (!(ahead == ahead) || ahead == cutDb || !rendersTrial(trial_) || !resume_ || trial_.blockSize < 1)
        return tooLoud(cutDb, limit);
    if (!resume_->readsMade) resume_->makeReads(trial_);
    if (!resume_->decides) return tooLoud(cutDb, limit);
    // Both probes from the kept state, side by side; the second's answer waits for its question. Its
    // take starts as the first render left it: the part before the kept state is never rendered again.
    if (aside_.size() != take_.size()) aside_ = take_;
    Probe p(*this, cutDb, take_, resume_->levels[0], &limit);
    Probe q(*this, ahead, aside_, resume_->levels[1], &limit);
    const auto [stopped, qStopped] =
        runChainPair(p.chain, p.gain, p.x.data(), [&](const TrialChain& c) { return p.enough(c); }, q.chain, q.gain,
                     q.x.data(), [&](const TrialChain& c) { return q.enough(c); }, trial_.count, trial_.blockSize);
    ahead_ = {true, ahead, limit, q.answer(qStopped) > 0};
    return p.answer(stopped) > 0;
}

}  // namespace qm
