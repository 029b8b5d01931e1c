// Where a designed chain lands a real take, stage by stage (by hand, not in CI):
//   feno_land_probe TAKE.wav [STYLES=01234] [--stages] [--second TAKE2.wav]
// The take is analysed and designed in each style as the analysis thread does it, then rendered through
// the engine: with the stages of the design switched in one after another (--stages: each line adds a
// stage to the ones above it), through the whole design as the designer hears it (tone 100 %, full
// latency), and as the plug-in plays it at its default front panel (tone 50 %, low latency). Each line:
// loudness as the designer counts it, sample and true peak, the 100 ms crest percentiles, the safety
// limiter's work, and (for the whole chain) where its loudest peaks sit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DesignTakes.h"
#include "support/DesignedTake.h"
#include "design/ToneLoop.h"
#include "support/VoiceMeasures.h"
#include "vsthost/WavFile.h"

namespace {

namespace cs = qm::cs;

qm::Take loadTake(const char* path) {
    vsthost::Audio audio;
    std::string error;
    qm::Take take;
    if (!vsthost::readWav(path, audio, error) || audio.channels.empty()) {
        std::fprintf(stderr, "%s: %s\n", path, error.c_str());
        return take;
    }
    take.sampleRate = audio.sampleRate;
    take.samples = audio.channels[0];
    qm::TakeAnalysis a = qm::analyze(take.samples.data(), static_cast<std::int64_t>(take.samples.size()), nullptr,
                                     take.sampleRate);
    take.analysis.moveAssign(a);
    return take;
}

void line(const char* what, const qm::Take& take, const test::Render& r) {
    const test::CrestPercentiles c = test::crest100ms(r.out, take.sampleRate);
    std::printf("  %-16s %7.2f LUFS  peak %6.2f  tp %6.2f  crest %5.1f %5.1f %5.1f  lim>3dB %.4f%%  >0.5dB %.3f%%  max %.1f\n",
                what, qm::activeLoudness(take.analysis, r.out, take.sampleRate), test::samplePeakDb(r.out),
                test::truePeakDb(r.out), c.p50, c.p90, c.p99, 100.0 * r.limiterOver3, 100.0 * r.limiterOverHalf,
                r.limiterMaxDb);
}

// What else the design does to the voice, to see that a change elsewhere leaves it: the tone residual
// against the style's curve, the de-esser's mean reduction where it works, and the noise between
// phrases (RMS over the frames the analysis finds silent).
void sideEffects(const qm::Take& take, const qm::ChainSettings& block, int style, const test::Render& r) {
    qm::ChainSettings design = block;
    float misses[qm::kToneBandsPerCurve] = {};
    const float residual = qm::toneResidual(take.analysis, r.out, style, design, misses, nullptr, take.sampleRate);
    const auto& classes = take.analysis.frameClasses;
    const std::size_t hop = static_cast<std::size_t>(std::max(take.analysis.hopSize, 1));
    double e = 0.0;
    std::size_t n = 0;
    for (std::size_t f = 0; f < classes.size(); ++f) {
        if (classes[f] != qm::FrameClass::Silent) continue;
        for (std::size_t i = f * hop; i < std::min((f + 1) * hop, r.out.size()); ++i) e += double(r.out[i]) * r.out[i], ++n;
    }
    std::printf("    tone residual %.2f dB  de-esser %.2f dB  noise between phrases %.1f dBFS\n", residual,
                r.deEsserMeanDb, n > 0 ? test::dbOf(std::sqrt(e / double(n))) : -240.0f);
}

// The five loudest 1 ms peaks of the output: time, level over the 100 ms RMS around it, the input's
// crest at the same place, and whether it opens a syllable (the 30 ms before it 20 dB quieter).
void peaks(const qm::Take& take, const std::vector<float>& y) {
    const auto& x = take.samples;
    const std::size_t ms = static_cast<std::size_t>(take.sampleRate / 1000.0);
    std::vector<std::pair<float, std::size_t>> seg;
    for (std::size_t at = 0; at + ms <= y.size(); at += ms) {
        std::size_t k = at;
        for (std::size_t i = at; i < at + ms; ++i)
            if (std::fabs(y[i]) > std::fabs(y[k])) k = i;
        seg.push_back({std::fabs(y[k]), k});
    }
    std::sort(seg.begin(), seg.end(), [](auto a, auto b) { return a.first > b.first; });
    const auto rmsDb = [&](const std::vector<float>& s, std::size_t from, std::size_t to) {
        double e = 0.0;
        to = std::min(to, s.size());
        for (std::size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
        return test::dbOf(std::sqrt(e / double(std::max<std::size_t>(to - from, 1))));
    };
    int shown = 0;
    std::size_t last = static_cast<std::size_t>(-1);
    for (const auto& [v, k] : seg) {
        if (shown == 5) break;
        if (last != static_cast<std::size_t>(-1) && (k > last ? k - last : last - k) < 50 * ms) continue;
        last = k;
        const std::size_t from = k > 50 * ms ? k - 50 * ms : 0;
        const float outCrest = test::dbOf(v) - rmsDb(y, from, k + 50 * ms);
        float inPeak = 0.0f;
        for (std::size_t i = k > ms ? k - ms : 0; i < std::min(k + ms, x.size()); ++i) inPeak = std::max(inPeak, std::fabs(x[i]));
        const float inCrest = test::dbOf(inPeak) - rmsDb(x, from, k + 50 * ms);
        const bool onset = rmsDb(x, k > 30 * ms ? k - 30 * ms : 0, k > 2 * ms ? k - 2 * ms : 0) <
                           rmsDb(x, k, k + 30 * ms) - 20.0f;
        std::printf("    peak at %7.3f s  %6.2f dBFS  crest %5.1f (input %5.1f)%s\n", double(k) / take.sampleRate,
                    test::dbOf(v), outCrest, inCrest, onset ? "  onset" : "");
        ++shown;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TAKE.wav [STYLES] [--stages] [--second TAKE2.wav]\n", argv[0]);
        return 2;
    }
    std::string styles = "01234";
    bool stages = false;
    const char* second = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stages") == 0) stages = true;
        else if (std::strcmp(argv[i], "--second") == 0 && i + 1 < argc) second = argv[++i];
        else styles = argv[i];
    }
    const qm::Take take = loadTake(argv[1]);
    if (take.samples.empty()) return 2;
    const qm::Take secondTake = second ? loadTake(second) : qm::Take{};
    const test::CrestPercentiles ci = test::crest100ms(take.samples, take.sampleRate);
    std::printf("%s: %.1f s, %7.2f LUFS  peak %6.2f  tp %6.2f  crest %5.1f %5.1f %5.1f\n", argv[1],
                double(take.samples.size()) / take.sampleRate,
                qm::activeLoudness(take.analysis, take.samples, take.sampleRate), test::samplePeakDb(take.samples),
                test::truePeakDb(take.samples), ci.p50, ci.p90, ci.p99);
    std::vector<int> list;
    for (char c : styles) list.push_back(c - '0');
    const std::vector<qm::ChainSettings> blocks = test::designStyles(take, list, true);
    const qm::DesignRequest designed{};
    for (std::size_t s = 0; s < list.size(); ++s) {
        const qm::ChainSettings& block = blocks[s];
        std::printf(" style %d: landed %.2f LUFS, output %.2f dB, trim %.2f dB\n", list[s], block[cs::kActiveLufs],
                    block[cs::kOutputGainDb], block[cs::kLandingTrimDb]);
        if (stages) {
            qm::ChainSettings tap = fixture::transparentBlock();
            tap[cs::kOutputGainDb] = block[cs::kOutputGainDb];
            tap[cs::kInputTrimDb] = block[cs::kInputTrimDb];
            for (int k = 1; k < fixture::kStageCount - 1; ++k) {
                for (const auto& run : fixture::kStages[k].runs)
                    for (int i = run[0]; i <= run[1]; ++i) tap[i] = block[i];
                line(fixture::kStages[k].name, take, test::renderThrough(tap, take.samples, take.sampleRate, designed, false));
            }
        }
        const test::Render whole = test::renderThrough(block, take.samples, take.sampleRate, designed, false);
        line("design", take, whole);
        sideEffects(take, block, list[s], whole);
        peaks(take, whole.out);
        line("live default", take,
             test::renderThrough(block, take.samples, take.sampleRate, test::frontPanelDefaults(), true));
        if (second) line("second take", secondTake,
                         test::renderThrough(block, secondTake.samples, secondTake.sampleRate, designed, false));
    }
    return 0;
}
