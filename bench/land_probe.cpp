// Where a designed chain lands a real take, stage by stage (by hand, not in CI):
//   feno_land_probe TAKE.wav [STYLES=01234] [--stages] [--second TAKE2.wav] [--agree]
// The take is analysed and designed in each style as the analysis thread does it, then rendered through
// the engine: with the stages of the design switched in one after another (--stages: each line adds a
// stage to the ones above it, without the safety limiter), through the whole design as the designer
// hears it (tone 100 %, full latency), and as the plug-in plays it at its default front panel (tone 50 %,
// low latency, matched on the excerpt as the analysis thread matches it). Each line:
// loudness as the designer counts it, sample and true peak, the 100 ms crest percentiles, the safety
// limiter's work, and (for the whole chain) where its loudest peaks sit; the whole chain and a second
// take also show which windows their loudness counts. --agree instead sets the designer's own render
// beside the live engine after each design stage: the take designed as the analysis thread's probe
// hears it (light mode), the engine cold, low latency on, tone 100 %, no returns and
// no safety limiter, each engine line with the stages up to the design stage's switched in; the render before the landing
// is shown at the landed output gain. Environment: FENO_AGREE_STAGE_BLOCK adds each engine line with
// the floats as that design stage left them; FENO_AGREE_WARMTH / FENO_AGREE_FACTOR set the live panel's
// warmth and design factor; FENO_AGREE_DIFF prints the sample difference per stage;
// FENO_AGREE_NO_PRESENCE_DYNAMICS plays the live chain without the Presence band's dynamics.
// FENO_PROBE_DUMP=DIR writes each --stages render to DIR as a float WAV.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DesignTakes.h"
#include "support/DesignedTake.h"
#include "design/ToneLoop.h"
#include "support/VoiceMeasures.h"
#include "analysis/Loudness.h"
#include "design/BlockRender.h"
#include "design/DesignPass.h"
#include "design/DryRender.h"
#include "design/LoudnessMatch.h"
#include "design/ToneLoop.h"
#include "engine/ChainEngine.h"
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
    test::setExcerpt(take);
    return take;
}

void line(const char* what, const qm::Take& take, const test::Render& r) {
    const test::CrestPercentiles c = test::crest100ms(r.out, take.sampleRate);
    // Last the 99th percentile on the windows that hold voice in both the input and the render, and
    // the input's on the same windows.
    std::printf("  %-16s %7.2f LUFS  peak %6.2f  tp %6.2f  crest %5.1f %5.1f %5.1f  lim>3dB %.4f%%  >0.5dB %.3f%%  max %.1f"
                "  voice crest %5.1f in %5.1f\n",
                what, qm::activeLoudness(take.analysis, r.out, take.sampleRate), test::samplePeakDb(r.out),
                test::truePeakDb(r.out), c.p50, c.p90, c.p99, 100.0 * r.limiterOver3, 100.0 * r.limiterOverHalf,
                r.limiterMaxDb, test::crest100ms(r.out, take.sampleRate, &take.samples).p99,
                test::crest100ms(take.samples, take.sampleRate, &r.out).p99);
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

// What the take's loudness counts: its active windows (400 ms every 100 ms, at least 70 % voice-class
// frames, as the landing measures them), how many of them lie more than 20 LU under their power mean
// (hiss or breath the analysis classes as voice: they weigh a take's loudness down by their number,
// not their level), the loudness without those, and the BS.1770 gated loudness of the whole render.
void activeWindows(const qm::Take& take, const std::vector<float>& y) {
    const std::vector<float> k = qm::kWeightTake(y, take.sampleRate);
    const auto w = static_cast<std::int64_t>(0.4 * take.sampleRate), g = static_cast<std::int64_t>(0.1 * take.sampleRate);
    const auto& classes = take.analysis.frameClasses;
    std::vector<double> powers;
    for (std::int64_t m = 0; !classes.empty() && m + w <= static_cast<std::int64_t>(k.size()); m += g) {
        const std::int64_t first = qm::frameOf(take.analysis, m), last = qm::frameOf(take.analysis, m + w);
        std::int64_t voice = 0;
        for (std::int64_t f = first; f <= last; ++f) voice += qm::isVoiceClass(classes[static_cast<std::size_t>(f)]) ? 1 : 0;
        if (10 * voice < 7 * (last - first + 1)) continue;
        double e = 0.0;
        for (std::int64_t i = m; i < m + w; ++i) e += double(k[static_cast<std::size_t>(i)]) * k[static_cast<std::size_t>(i)];
        powers.push_back(e / double(w));
    }
    const auto lufs = [](double p) { return 10.0 * std::log10(std::max(p, 1e-30)) - 0.691; };
    double all = 0.0, kept = 0.0;
    for (const double p : powers) all += p;
    const double mean = powers.empty() ? 0.0 : all / double(powers.size());
    std::size_t quiet = 0;
    for (const double p : powers) {
        if (p < mean * 0.01) ++quiet;
        else kept += p;
    }
    const std::size_t loud = powers.size() - quiet;
    std::printf("    active windows %zu, %zu of them 20 LU under their mean; without those %.2f LUFS; gated %.2f LUFS\n",
                powers.size(), quiet, loud > 0 ? lufs(kept / double(loud)) : -100.0,
                qm::integratedLoudness(y.data(), nullptr, static_cast<std::int64_t>(y.size()), take.sampleRate));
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


// The live engine with its safety limiter kept out.
std::vector<float> liveRender(const qm::ChainSettings& played, const std::vector<float>& x, double rate,
                              const qm::DesignRequest& panel) {
    return test::liveRender(played, x, rate, panel, true).left;
}

struct Tapped {
    int slot;
    std::vector<float> work;
    qm::ChainSettings block;  // as the stage left it
};

void agreeLine(const char* what, const qm::Take& take, const std::vector<float>& d, const std::vector<float>& l) {
    const double rate = take.sampleRate;
    const float dl = qm::activeLoudness(take.analysis, d, rate), ll = qm::activeLoudness(take.analysis, l, rate);
    const float dt = test::truePeakDb(d), lt = test::truePeakDb(l);
    const float dc = test::crest100ms(d, rate).p99, lc = test::crest100ms(l, rate).p99;
    // The design's render runs late by the look-aheads it keeps: the crest measured on the same windows.
    const auto lag = static_cast<std::ptrdiff_t>(test::renderLag(d, l, rate));
    const std::vector<float> aligned(d.begin() + lag, d.end());
    const float ac = test::crest100ms(aligned, rate).p99;
    // And both on the windows that hold voice in both.
    const float vd = test::crest100ms(aligned, rate, &l).p99, vl = test::crest100ms(l, rate, &aligned).p99;
    std::printf("  %-16s design %7.2f LUFS tp %6.2f crest %5.2f | live %7.2f tp %6.2f crest %5.2f | "
                "gap %+5.2f LU %+5.2f dB %+5.2f dB (lag %d: %+5.2f dB, voice windows %+5.2f dB)\n",
                what, dl, dt, dc, ll, lt, lc, ll - dl, lt - dt, lc - dc, static_cast<int>(lag), lc - ac, vl - vd);
}

// Design stage slot -> the last engine tap stage it brings in.
struct SlotStage {
    int slot;
    int lastStage;
};
constexpr SlotStage kSlotStages[] = {
    {qm::kClockFrontEnd, 4},  {qm::kClockPlosive, 5},   {qm::kClockCorrectiveEq, 6}, {qm::kClockToneHold, 7},
    {qm::kClockComp1, 9},     {qm::kClockComp2, 10},    {qm::kClockToneEq, 11},      {qm::kClockDeEsser, 12},
    {qm::kClockSibilance, 13}, {qm::kClockSaturation, 14}, {qm::kClockTopBand, 15},
};

void agree(const qm::Take& take, int style) {
    const auto n = static_cast<std::int64_t>(take.samples.size());
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(0);
    const qm::ProbeRequest probe = test::recordingProbe();
    qm::DesignContext context;
    context.probe = qm::ChainProbe{&qm::probeDryPeak, &probe};
    std::vector<Tapped> taps;
    context.stageTapUser = &taps;
    context.stageTap = [](void* user, int slot, const std::vector<float>& work, const qm::ChainSettings& b) {
        static_cast<std::vector<Tapped>*>(user)->push_back({slot, work, b});
    };
    std::vector<float> designed;
    qm::ChainSettings block = qm::designPass(take.analysis, take.samples.data(), n, style, nullptr, designed, nullptr,
                                             take.sampleRate, 100.0, 0.0f, context);
    qm::spectralSwitch().store(was);
    block[cs::kReverbReturnDb] = block[cs::kDelayReturnDb] = block[cs::kVoicesReturnDb] = -100.0f;
    qm::DesignRequest panel = probe.design;
    panel.toneAmount = 1.0f;
    if (const char* w = std::getenv("FENO_AGREE_WARMTH")) panel.warmthAmount = static_cast<float>(std::atof(w));
    if (const char* e = std::getenv("FENO_AGREE_FACTOR")) panel.designFactor = static_cast<float>(std::atof(e));
    std::printf(" style %d: output %.2f dB, trim %.2f dB\n", style, block[cs::kOutputGainDb], block[cs::kLandingTrimDb]);
    // The Presence band's own dynamics sit in the corrective EQ, which the design renders before they exist.
    if (std::getenv("FENO_AGREE_NO_PRESENCE_DYNAMICS")) block[cs::kBandPresence + 6] = 0.0f;
    const float g = std::pow(10.0f, block[cs::kOutputGainDb] / 20.0f);
    qm::ChainSettings tap = fixture::transparentBlock();
    tap[cs::kOutputGainDb] = block[cs::kOutputGainDb];
    tap[cs::kInputTrimDb] = block[cs::kInputTrimDb];
    int stagesIn = 0;
    for (const SlotStage& s : kSlotStages) {
        for (; stagesIn < s.lastStage; ++stagesIn)
            for (const auto& run : fixture::kStages[stagesIn + 1].runs)
                for (int i = run[0]; i <= run[1]; ++i) tap[i] = block[i];
        const auto it = std::find_if(taps.begin(), taps.end(), [&](const Tapped& t) { return t.slot == s.slot; });
        if (it == taps.end()) continue;
        std::vector<float> d = it->work;
        for (float& v : d) v *= g;
        const std::vector<float> heard = liveRender(tap, take.samples, take.sampleRate, panel);
        agreeLine(qm::kDesignClockNames[s.slot], take, d, heard);
        if (std::getenv("FENO_AGREE_DIFF")) {
            // Sample by sample, the render lined up by the expander's look-ahead (the lag up to the tone EQ).
            const auto lag = static_cast<std::size_t>(std::lround(qm::kExpanderLookAheadMs * 0.001 * take.sampleRate));
            double worst = 0.0, energy = 0.0, diff = 0.0;
            std::size_t where = 0;
            for (std::size_t i = 0; i + lag < d.size() && i < heard.size(); ++i) {
                const double e = std::fabs(double(d[i + lag]) - heard[i]);
                energy += double(heard[i]) * heard[i], diff += e * e;
                if (e > worst) worst = e, where = i;
            }
            std::printf("    difference: largest %g at %.3f s, %.1f dB under the signal\n", worst,
                        double(where) / take.sampleRate, 10.0 * std::log10(energy / std::max(diff, 1e-30)));
        }
        if (std::getenv("FENO_AGREE_STAGE_BLOCK")) {
            // The same stages with their floats as the design stage left them (later stages may move them).
            qm::ChainSettings early = fixture::transparentBlock();
            early[cs::kOutputGainDb] = block[cs::kOutputGainDb];
            early[cs::kInputTrimDb] = it->block[cs::kInputTrimDb];
            for (int k = 1; k <= s.lastStage; ++k)
                for (const auto& run : fixture::kStages[k].runs)
                    for (int i = run[0]; i <= run[1]; ++i) early[i] = it->block[i];
            agreeLine("  as then", take, d, liveRender(early, take.samples, take.sampleRate, panel));
        }
    }
    agreeLine("whole", take, designed, liveRender(block, take.samples, take.sampleRate, panel));
}

// The landing's peak probe beside the peak the chain really plays: the probe's reading at the landed
// gain and at the gain before the trim (shifted by the trim; the landing asks at that gain), against
// the true and sample peak of the same chain rendered with its safety limiter kept out.
void peakProbe(const qm::Take& take, int style, const qm::ChainSettings& block) {
    const qm::ProbeRequest record{};
    const auto n = static_cast<std::int64_t>(take.samples.size());
    const float trim = block[cs::kLandingTrimDb];
    const float atLanded = qm::probeDryPeak(block, take.samples.data(), n, record, take.sampleRate);
    qm::ChainSettings untrimmed = block;
    untrimmed[cs::kOutputGainDb] -= trim;
    const float beforeTrim = qm::probeDryPeak(untrimmed, take.samples.data(), n, record, take.sampleRate) + trim;
    qm::ChainSettings quiet = block;
    quiet[cs::kOutputGainDb] -= 20.0f;
    std::vector<float> out;
    qm::renderDryPieces(quiet, take.samples.data(), n, &record.design, &record.eq, take.sampleRate, false,
                        [&](const float* left, int frames) { out.insert(out.end(), left, left + frames); },
                        record.lowLatency != 0);
    for (float& v : out) v *= 10.0f;
    const float tp = test::truePeakDb(out), sp = test::samplePeakDb(out);
    std::printf("  peaks style %d trim %5.2f: probe at landed %6.2f, before trim %6.2f | chain tp %6.2f sample %6.2f"
                " | error %+5.2f %+5.2f dB\n",
                style, trim, atLanded, beforeTrim, tp, sp, atLanded - tp, beforeTrim - tp);
}

// The shell's level offsets as measured against the switches heard through the live engine.
void offsets(const qm::Take& take, int style) {
    const auto n = static_cast<std::int64_t>(take.samples.size());
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(0);
    const qm::ProbeRequest probe = test::recordingProbe();
    qm::DesignContext context;
    context.probe = qm::ChainProbe{&qm::probeDryPeak, &probe};
    std::vector<float> designed;
    qm::ChainSettings block = qm::designPass(take.analysis, take.samples.data(), n, style, nullptr, designed, nullptr,
                                             take.sampleRate, 100.0, 0.0f, context);
    qm::spectralSwitch().store(was);
    block[cs::kReverbReturnDb] = block[cs::kDelayReturnDb] = block[cs::kVoicesReturnDb] = -100.0f;
    qm::DesignRequest panel = probe.design;
    panel.toneAmount = 0.5f;
    qm::ChainSettings measured = block;
    qm::measureLevelOffsets(measured, take, panel, probe.eq, false, true);
    const auto heard = [&](const qm::ChainSettings& b, const qm::DesignRequest& r, bool unlimited) {
        return qm::activeLoudness(take.analysis, test::liveRender(b, take.samples, take.sampleRate, r, unlimited).left,
                                  take.sampleRate);
    };
    const float on = heard(measured, panel, false), onQuiet = heard(measured, panel, true);
    const std::int32_t switches[3][2] = {{0, 1}, {1, 0}, {0, 0}};
    const char* names[3] = {"eq off", "fx off", "both off"};
    std::printf(" style %d: on %.2f LUFS (unlimited %.2f)\n", style, on, onQuiet);
    for (int k = 0; k < 3; ++k) {
        qm::DesignRequest off = panel;
        off.eqOn = switches[k][0];
        off.fxOn = switches[k][1];
        const float offset = measured[cs::kOffsetEqOffDb + k];
        std::printf("  %-8s offset %+5.2f  heard %+5.2f  unlimited %+5.2f\n", names[k], offset,
                    heard(measured, off, false) - on, heard(measured, off, true) - onQuiet);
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
    bool agreeing = false;
    bool peaking = false;
    bool offsetting = false;
    const char* second = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stages") == 0) stages = true;
        else if (std::strcmp(argv[i], "--agree") == 0) agreeing = true;
        else if (std::strcmp(argv[i], "--peaks") == 0) peaking = true;
        else if (std::strcmp(argv[i], "--offsets") == 0) offsetting = true;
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
    if (offsetting) {
        for (const int style : list) offsets(take, style);
        return 0;
    }
    if (agreeing) {
        for (const int style : list) agree(take, style);
        return 0;
    }
    const std::vector<qm::ChainSettings> blocks = test::designStyles(take, list, true);
    const qm::DesignRequest designed{};
    for (std::size_t s = 0; s < list.size(); ++s) {
        const qm::ChainSettings& block = blocks[s];
        std::printf(" style %d: landed %.2f LUFS, output %.2f dB, trim %.2f dB\n", list[s], block[cs::kActiveLufs],
                    block[cs::kOutputGainDb], block[cs::kLandingTrimDb]);
        if (peaking) {
            peakProbe(take, list[s], block);
            continue;
        }
        if (stages) {
            // The designed EQ: type, corner, gain, Q, slope, dynamic depth and threshold per band.
            static const char* kBandNames[8] = {"low cut", "low", "body", "mud", "box", "presence", "air", "high cut"};
            for (int b = 0; b < 8; ++b) {
                const qm::EqBandSpec e = block.eqBand(cs::kBandLowCut + b * cs::kEqBandStride);
                if (e.on > 0.5f)
                    std::printf("    %-8s type %.0f %7.1f Hz %+5.2f dB q %.2f slope %.0f dyn %.1f @ %.1f\n", kBandNames[b],
                                e.type, e.frequencyHz, e.gainDb, e.q, e.slopeDbPerOct, e.dynamicDepthDb, e.dynamicThresholdDb);
            }
            // The dynamics as designed: both compressors, the plosive guard and the saturation.
            const float* c1 = block.v + cs::kComp1;
            const float* c2 = block.v + cs::kComp2;
            std::printf("    comp 1   thr %6.1f ratio %.1f knee %.1f att %.2f rel %.0f makeup %+5.2f gr %.2f mix %.2f\n", c1[0],
                        c1[1], c1[2], c1[3], c1[4], c1[5], c1[6], c1[7]);
            std::printf("    comp 2   thr %6.1f ratio %.1f knee %.1f att %.2f rel %.0f/%.0f makeup %+5.2f gr %.2f\n", c2[0],
                        c2[1], c2[2], c2[3], c2[4], c2[5], c2[6], c2[7]);
            std::printf("    plosive  split %.0f Hz thr %.1f range %.1f | saturation type %.0f drive %.2f mix %.2f\n",
                        block[cs::kPlosiveSplitHz], block[cs::kPlosiveThresholdDb], block[cs::kPlosiveRangeDb],
                        block[cs::kSaturation], block[cs::kSaturation + 1], block[cs::kSaturation + 2]);
            std::printf("    spectral on %.0f, de-click %.1f dB, clicks %.0f\n", block[cs::kSpectralOn], block[cs::kDeClickDepthDb],
                        block[cs::kClickCount]);
            for (int b = 0; b < cs::kToneBandCount; ++b) {
                const qm::EqBandSpec e = block.eqBand(cs::kToneBands + b * cs::kEqBandStride);
                if (e.on > 0.5f)
                    std::printf("    tone %d   type %.0f %7.1f Hz %+5.2f dB q %.2f\n", b, e.type, e.frequencyHz, e.gainDb, e.q);
            }
            // Each stage heard 20 dB under the landed output and brought back up: the safety limiter,
            // which the early stages at the landed gain reach often, does not stand in for the chain.
            qm::ChainSettings tap = fixture::transparentBlock();
            tap[cs::kOutputGainDb] = block[cs::kOutputGainDb] - 20.0f;
            tap[cs::kInputTrimDb] = block[cs::kInputTrimDb];
            for (int k = 1; k < fixture::kStageCount - 1; ++k) {
                for (const auto& run : fixture::kStages[k].runs)
                    for (int i = run[0]; i <= run[1]; ++i) tap[i] = block[i];
                tap[cs::kOutputGainDb] = block[cs::kOutputGainDb] - 20.0f;
                test::Render r = test::renderThrough(tap, take.samples, take.sampleRate, designed, false);
                for (float& v : r.out) v *= 10.0f;
                line(fixture::kStages[k].name, take, r);
                if (second) {
                    // The second take through the same stages.
                    test::Render r2 = test::renderThrough(tap, secondTake.samples, secondTake.sampleRate, designed, false);
                    for (float& v : r2.out) v *= 10.0f;
                    line("  second take", secondTake, r2);
                }
                if (const char* dir = std::getenv("FENO_PROBE_DUMP")) {
                    // Each stage's render as a float WAV, to look at by hand.
                    vsthost::Audio audio;
                    audio.sampleRate = static_cast<int>(take.sampleRate);
                    audio.channels.push_back(r.out);
                    std::string error;
                    vsthost::writeWav(std::string(dir) + "/" + std::to_string(list[s]) + "_" + std::to_string(k) + "_" +
                                          fixture::kStages[k].name + ".wav",
                                      audio, false, error);
                }
            }
        }
        const test::Render whole = test::renderThrough(block, take.samples, take.sampleRate, designed, false);
        line("design", take, whole);
        activeWindows(take, whole.out);
        sideEffects(take, block, list[s], whole);
        peaks(take, whole.out);
        line("live unmatched", take,
             test::renderThrough(block, take.samples, take.sampleRate, test::frontPanelDefaults(), true));
        const qm::ChainSettings played = test::playedBlock(take, block, test::frontPanelDefaults());
        std::printf("  matched: output %+.2f dB\n", played[cs::kOutputGainDb] - block[cs::kOutputGainDb]);
        const test::Render live = test::renderThrough(played, take.samples, take.sampleRate, test::frontPanelDefaults(), true);
        line("live default", take, live);
        if (second) {
            const test::Render r2 = test::renderThrough(block, secondTake.samples, secondTake.sampleRate, designed, false);
            line("second take", secondTake, r2);
            activeWindows(secondTake, r2.out);
            // And played as loud as the first take went in (the corpus normalises each clip's peak).
            qm::Take matched = secondTake;
            const float lift = qm::activeLoudness(take.analysis, take.samples, take.sampleRate) -
                               qm::activeLoudness(secondTake.analysis, secondTake.samples, secondTake.sampleRate);
            for (float& v : matched.samples) v *= std::pow(10.0f, lift / 20.0f);
            line("second matched", matched, test::renderThrough(block, matched.samples, matched.sampleRate, designed, false));
        }
    }
    return 0;
}
