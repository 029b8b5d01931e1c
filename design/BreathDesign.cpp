#include "design/BreathDesign.h"

#include <cmath>

#include "analysis/Percentile.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "engine/ChainCompressor.h"
#include "engine/CutFilter.h"
#include "engine/Expander.h"
#include "engine/Rider.h"
#include "platform/CancelPoint.h"

namespace qm {

namespace {

constexpr std::size_t kMinVoicedFrames = 20;
constexpr float kKeepUnderVoiceDb = 30.0f;  // softer stretches are not breaths worth measuring
constexpr double kReturnSeconds = 0.06;     // the breath gain's return after a breath
constexpr float kExpanderLookAheadMs = 1.5f;
constexpr double kTrimGlideSeconds = 0.03;

// The voice level: the median of the voiced frames' levels, by the analyser's quantile rule.
float medianLevel(const std::vector<float>& levels) { return pct::quantile(levels, 0.5); }

// Mean power of `hop` samples in dB, double accumulation; a non-finite sum reads as silence.
float windowLevel(const float* x, std::int64_t hop) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < hop; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    const double meanSquare = sum / static_cast<double>(hop);
    return static_cast<float>(10.0 * std::log10(meanSquare > 1e-30 ? meanSquare : 1e-30));
}

bool louderFirst(float a, float b) noexcept { return pct::ascendingNanLast(b, a); }

struct Stretch {
    std::vector<std::int64_t> frames;
    std::vector<float> levels;
};

float measure(const TakeAnalysis& a, const float* x, std::int64_t n, BreathLevels& out,
              const std::vector<std::uint8_t>& given, std::vector<std::uint8_t>* fill) {
    out = BreathLevels{};
    const std::int64_t hop = a.hopSize;
    const std::int64_t frames = static_cast<std::int64_t>(a.frameClasses.size());
    const bool useGiven = !given.empty();
    const bool everyBreath = a.breathEvents < 1;

    std::vector<float> voiced;
    std::vector<Stretch> stretches;
    Stretch current;
    auto endStretch = [&] {
        if (!current.frames.empty()) stretches.push_back(std::move(current));
        current = Stretch{};
    };
    if (x && hop > 0) {
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int64_t start = breathWindowStart(f, hop, a.fftSize);
            if (start < 0 || start + hop > n) break;
            const FrameClass c = a.frameClasses[static_cast<std::size_t>(f)];
            if (c == FrameClass::Voiced) {
                voiced.push_back(windowLevel(x + start, hop));
                endStretch();
                continue;
            }
            bool counts = false;
            if (c == FrameClass::Breath) {
                const std::size_t k = static_cast<std::size_t>(f);
                if (useGiven) counts = k < given.size() && given[k] == 1;
                else counts = everyBreath || (k < a.breathMarks.size() && a.breathMarks[k] != 0);
            }
            if (!counts) {
                endStretch();
                continue;
            }
            current.frames.push_back(f);
            current.levels.push_back(windowLevel(x + start, hop));
        }
    }
    endStretch();

    if (voiced.size() < kMinVoicedFrames) return -99.0f;
    out.voiceDb = medianLevel(voiced);

    std::vector<float> bodies;
    if (fill) fill->assign(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0);
    for (Stretch& s : stretches) {
        std::sort(s.levels.begin(), s.levels.end(), louderFirst);
        if (!useGiven && !(s.levels.front() >= out.voiceDb - kKeepUnderVoiceDb)) continue;
        if (fill)
            for (const std::int64_t f : s.frames) (*fill)[static_cast<std::size_t>(f)] = 1;
        out.frames += static_cast<std::int64_t>(s.frames.size());
        const std::size_t half = (s.levels.size() + 1) / 2;
        double sum = 0.0;
        for (std::size_t i = 0; i < half; ++i) sum += s.levels[i];
        bodies.push_back(static_cast<float>(sum / static_cast<double>(half)));
    }
    if (out.frames < 2 || bodies.empty()) return -99.0f;

    std::sort(bodies.begin(), bodies.end(), louderFirst);
    const std::size_t s = bodies.size();
    const std::size_t k = std::min<std::size_t>(s + 4 > 9 ? (s + 4) / 5 : 1, 3);
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) sum += bodies[i];
    out.louderDb = static_cast<float>(sum / static_cast<double>(k));
    return out.louderDb - out.voiceDb;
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

void applyBreathCut(std::vector<float>& x, const TakeAnalysis& a, float cutDb, double rateHz) {
    if (!(cutDb > 0.0f) || a.hopSize <= 0) return;
    const float target = static_cast<float>(std::pow(10.0, -static_cast<double>(cutDb) / 20.0));
    const std::int64_t frames = static_cast<std::int64_t>(a.frameClasses.size());
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const double returnSamples = std::clamp(kReturnSeconds * rateHz, 0.0, 1.0e9);  // NaN rate: 0
    std::int64_t m = static_cast<std::int64_t>(returnSamples);
    if (m < 2) m = 1;
    const float length = static_cast<float>(m);
    float g = 1.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        if ((i & 1023) == 0) oxl::cancelPoint();
        const std::int64_t k = breathGainFrame(i, a.hopSize, a.fftSize);
        const bool breath = k >= 0 && k < frames && a.frameClasses[static_cast<std::size_t>(k)] == FrameClass::Breath;
        const float wanted = breath ? target : 1.0f;
        if (wanted < g) g = wanted;
        else g += (wanted - g) / length;
        x[static_cast<std::size_t>(i)] *= g;
    }
}

std::vector<float> BreathTrial::renderTake(float cutDb) const {
    std::vector<float> x;
    if (!stream || count <= 0 || !analysis || !settings) return x;
    x.assign(stream, stream + count);
    const ChainSettings& s = *settings;
    const TakeAnalysis& a = *analysis;
    const std::int64_t n = count;

    // 1. The breath cut.
    applyBreathCut(x, a, cutDb, rate);

    // 2. Trim and low cut in one pass.
    GainRamp trim;
    trim.setChannels(1);
    trim.setCoefficient(static_cast<float>(1.0 - std::exp(-1.0 / (kTrimGlideSeconds * rate / GainRamp::kChunk))));
    trim.setGainLinear(static_cast<float>(std::pow(10.0, s[cs::kInputTrimDb] / 20.0)));
    CutFilter lowCut;
    lowCut.prepare(1, true, rate);
    lowCut.set(true, true, s[cs::kBandLowCut + 2], s[cs::kBandLowCut + 5]);
    forBlocks(x, blockSize, [&](StereoBlock b, int frames) {
        trim.process(b, frames);
        lowCut.process(b, frames);
    });

    // 3. Expander.
    Expander expander;
    expander.prepare(1, rate, kExpanderLookAheadMs);
    expander.thresholdDb = s[cs::kExpanderThresholdDb];
    expander.ratio = std::max(s[cs::kExpanderRatio], 1.0f);
    expander.rangeDb = expanderRangeDb > 0.0f ? expanderRangeDb : 0.0f;
    forBlocks(x, blockSize, [&](StereoBlock b, int frames) { expander.process(b, frames); });

    // 4. Rider, its look-ahead taken out afterwards.
    Rider rider;
    prepareDesignRider(rider, s, rate);
    const int lookAhead = rider.lookAhead();
    forBlocks(x, blockSize, [&](StereoBlock b, int frames) { rider.process(b, frames); });
    if (lookAhead > 0 && lookAhead < n) removeLatency(x, lookAhead);

    // 5. Both compressors as the chain runs them, full mix, no make-up.
    ChainCompressor comp1, comp2;
    comp1.prepare(1, rate, 0);
    comp1.configure(s[cs::kComp1], s[cs::kComp1 + 1], s[cs::kComp1 + 2], s[cs::kComp1 + 3], s[cs::kComp1 + 4],
                    s[cs::kComp1 + 4], 0.0f, 1.0f, true);
    comp2.prepare(1, rate, 1);
    comp2.configure(s[cs::kComp2], s[cs::kComp2 + 1], s[cs::kComp2 + 2], s[cs::kComp2 + 3], s[cs::kComp2 + 4],
                    s[cs::kComp2 + 5], 0.0f, 1.0f, true);
    forBlocks(x, blockSize, [&](StereoBlock b, int frames) {
        comp1.process(b, frames);
        comp2.process(b, frames);
    });
    return x;
}

float BreathTrial::render(float cutDb) const {
    if (!analysis) return -99.0f;
    const std::vector<std::uint8_t> noMarks;
    const std::vector<float> x = renderTake(cutDb);
    BreathLevels levels;
    return breathStatsGiven(*analysis, x.data(), static_cast<std::int64_t>(x.size()), levels,
                            marks ? *marks : noMarks);
}

}  // namespace qm
