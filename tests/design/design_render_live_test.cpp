// The landing measures the designer's own render of the take and asks the real chain for its peak;
// the user hears the live engine. Rendered on the same take and block, as the plug-in drives its
// engine at its defaults (low latency on, the light design mode, no rack, "tone" at 100 % so that
// both play the designed EQ as designed): the peak probe hears the peak the plug-in plays, and the
// designer's render agrees with the live engine (its safety limiter kept out) within 0.3 LU, 0.5 dB of
// true peak and 0.5 dB of 100 ms crest (figures printed with FENO_PRINT_FIGURES). The level offsets
// and the EQ strength are checked against the live engine too. Speech and a sung take here; every
// style on the recorded voices of FENO_VOICES_DIR (a long test, skipped without it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/AnalysisThread.h"
#include "analysis/Loudness.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignJob.h"
#include "design/DesignPass.h"
#include "design/LoudnessMatch.h"
#include "design/ToneLoop.h"
#include "engine/ChainEngine.h"
#include "support/DesignTakes.h"
#include "support/Signals.h"
#include "support/TruePeakMeter.h"
#include "support/VoiceMeasures.h"

#ifdef FENO_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

namespace cs = qm::cs;
using test::liveRender;
using test::LiveTake;

#ifdef FENO_HAVE_SNDFILE
// A sound file as one channel (the mean of its channels); empty when it cannot be read.
std::vector<float> readMonoWav(const std::string& path, double& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        mono[i] = sum / static_cast<float>(info.channels);
    }
    rate = info.samplerate;
    return mono;
}
#endif

struct Figures {
    double lufs, truePeak;
};

Figures measure(const qm::TakeAnalysis& a, const std::vector<float>& y, double rate) {
#ifdef FENO_HAVE_EBUR128
    const double tp = test::ebur128TruePeakDb(y, y, static_cast<unsigned>(rate));
#else
    const double tp = 20.0 * std::log10(std::max(test::peakAbs(y.data(), y.size()), 1e-9));
#endif
    return {qm::activeLoudness(a, y, rate), tp};
}

// Designs the take in each style as the plug-in's design job does (light mode, the real chain as
// the landing's peak probe) and checks the designer's render against the live engine.
void checkTake(const char* name, const std::vector<float>& take, double rate, const std::vector<int>& styles) {
    const auto n = static_cast<std::int64_t>(take.size());
    const qm::TakeAnalysis a = qm::analyze(take.data(), n, nullptr, rate);
    ASSERT_TRUE(a.valid) << name;
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(0);
    const qm::ProbeRequest probe = test::recordingProbe();
    for (const int style : styles) {
        SCOPED_TRACE(std::string(name) + ", style " + std::to_string(style));
        qm::DesignContext context;
        context.probe = qm::ChainProbe{&qm::probeDryPeak, &probe};
        std::vector<float> designed;
        const qm::ChainSettings block =
            qm::designPass(a, take.data(), n, style, nullptr, designed, nullptr, rate, 100.0, 0.0f, context);
        qm::ChainSettings dry = block;  // the designer's render holds no returns
        dry[cs::kReverbReturnDb] = dry[cs::kDelayReturnDb] = dry[cs::kVoicesReturnDb] = -100.0f;
        qm::DesignRequest panel = probe.design;
        panel.toneAmount = 1.0f;
        const LiveTake live = liveRender(dry, take, rate, panel, true);
        const Figures d = measure(a, designed, rate), l = measure(a, live.left, rate);
        const std::vector<float> aligned(designed.begin() + static_cast<std::ptrdiff_t>(test::renderLag(designed, live.left, rate)),
                                         designed.end());
        // The 100 ms crest of each on the windows that hold voice in both: one render's loudest window
        // may leave a quiet window of the other outside its 30 dB (a click in a pause read 5.8 dB apart).
        const double alignedCrest = test::crest100ms(aligned, rate, &live.left).p99;
        const double liveCrest = test::crest100ms(live.left, rate, &aligned).p99;
        // The probe's peak is the engine's sample peak plus its safety limiter's largest reduction, as
        // the plug-in's own meters read it.
        const float probed = qm::probeDryPeak(dry, take.data(), n, probe, rate);
        const float metered = liveRender(dry, take, rate, panel).peakWithoutLimiterDb;
        if (std::getenv("FENO_PRINT_FIGURES"))
            std::printf("%-22s style %d  design %6.2f LUFS %6.2f dBTP crest %5.2f | live %6.2f LUFS %6.2f dBTP "
                        "crest %5.2f | probe %6.2f live %6.2f dBFS\n",
                        name, style, d.lufs, d.truePeak, alignedCrest, l.lufs, l.truePeak, liveCrest, probed, metered);
        EXPECT_NEAR(probed, metered, 0.05);
        EXPECT_NEAR(l.lufs, d.lufs, 0.3) << "loudness";
        EXPECT_NEAR(l.truePeak, d.truePeak, 0.5) << "true peak";
        EXPECT_NEAR(liveCrest, alignedCrest, 0.5) << "crest";
    }
    qm::spectralSwitch().store(was);
}

// The level offsets against the live engine: with a switch off (and its offset applied) the take
// must play as loud as with both on, and at the default "tone" of 50 % as loud as designed (100 %),
// once the analysis thread has matched the composed block on the take's excerpt. The composer's
// curve estimates are printed beside (FENO_PRINT_FIGURES) for comparison.
void checkOffsets(const char* name, const std::vector<float>& take, double rate, int style) {
    SCOPED_TRACE(std::string(name) + ", style " + std::to_string(style));
    const auto n = static_cast<std::int64_t>(take.size());
    // The take as the analysis thread holds it: samples, analysis and excerpt.
    auto held = std::make_shared<qm::Take>();
    held->samples = take;
    held->sampleRate = rate;
    {
        qm::TakeAnalysis analysed = qm::analyze(take.data(), n, nullptr, rate);
        held->analysis.moveAssign(analysed);
    }
    const qm::TakeAnalysis& a = held->analysis;
    ASSERT_TRUE(a.valid);
    const qm::Excerpt excerpt = qm::chooseExcerpt(a, n, rate);
    held->excerptStart = excerpt.start;
    held->excerptLength = excerpt.length;
    const qm::ToneProfile tone = qm::toneProfile(a);
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(0);
    const qm::ProbeRequest probe = test::recordingProbe();
    qm::DesignContext context;
    context.probe = qm::ChainProbe{&qm::probeDryPeak, &probe};
    std::vector<float> designed;
    qm::ChainSettings block =
        qm::designPass(a, take.data(), n, style, nullptr, designed, nullptr, rate, 100.0, 0.0f, context);
    qm::spectralSwitch().store(was);
    block[cs::kReverbReturnDb] = block[cs::kDelayReturnDb] = block[cs::kVoicesReturnDb] = -100.0f;
    qm::DesignRequest panel = probe.design;
    const float designedLufs = qm::activeLoudness(a, liveRender(block, take, rate, panel).left, rate);
    panel.toneAmount = 0.5f;  // the front panel's default

    // What the user hears: tone at 50 %, then each switch off with its offset.
    const auto heard = [&](const qm::ChainSettings& live, float misses[4]) {
        const float allOn = qm::activeLoudness(a, liveRender(live, take, rate, panel).left, rate);
        misses[0] = allOn - designedLufs;
        const std::int32_t switches[3][2] = {{0, 1}, {1, 0}, {0, 0}};
        for (int k = 0; k < 3; ++k) {
            qm::DesignRequest off = panel;
            off.eqOn = switches[k][0];
            off.fxOn = switches[k][1];
            misses[k + 1] = qm::activeLoudness(a, liveRender(live, take, rate, off).left, rate) - allOn;
        }
    };
    qm::ChainSettings estimated = block;
    estimated.estimateLevelOffsets(panel, probe.eq, tone, rate);

    qm::LoudnessMatchJob job;
    job.take = held;
    job.slot = block;
    job.live = estimated;
    job.tone = tone;
    job.design = panel;
    job.hostRateHz = rate;
    job.spectral = false;
    job.lowLatency = true;
    {
        oxl::Life life;
        std::unique_lock<std::mutex> lock(life.mutex);
        ASSERT_TRUE(qm::matchLoudness(life, lock, job));
    }

    float before[4], after[4];
    heard(job.live, after);
    const bool print = std::getenv("FENO_PRINT_FIGURES") != nullptr;
    if (print) heard(estimated, before);
    if (print)
        std::printf("%-8s style %d  tone 50 %+5.2f -> %+5.2f | eq off %+5.2f -> %+5.2f | fx off %+5.2f -> %+5.2f | "
                    "both off %+5.2f -> %+5.2f\n",
                    name, style, before[0], after[0], before[1], after[1], before[2], after[2], before[3], after[3]);
    const char* what[4] = {"tone 50 %", "eq off", "fx off", "both off"};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(after[k], 0.0f, 1.0f) << what[k];
}

TEST(DesignRenderAgainstLive, TheLevelHeardAtTheDefaultPanelAndWithEachSwitchOff) {
    const qm::Take speech = test::designTake(test::DesignTakeKind::kSpeech, 15.0, 48000.0);
    if (speech.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    const qm::Take sung = test::designTake(test::DesignTakeKind::kSung, 15.0, 44100.0);
    for (const int style : {0, 4}) {
        checkOffsets("speech", speech.samples, 48000.0, style);
        checkOffsets("sung", sung.samples, 44100.0, style);
    }
}

TEST(DesignRenderAgainstLive, SpeechAndASungTakeInTwoStyles) {
    const qm::Take speech = test::designTake(test::DesignTakeKind::kSpeech, 15.0, 48000.0);
    if (speech.samples.empty()) GTEST_SKIP() << "espeak-ng missing";
    const qm::Take sung = test::designTake(test::DesignTakeKind::kSung, 15.0, 44100.0);
    checkTake("speech", speech.samples, 48000.0, {0, 4});
    checkTake("sung", sung.samples, 44100.0, {0, 1});
}

// Every style on each recorded voice's first take (files named *_a.wav, mono or the channels' mean).
TEST(DesignRenderAgainstLive, RecordedVoicesInEveryStyle) {
#ifdef FENO_HAVE_SNDFILE
    const char* dir = std::getenv("FENO_VOICES_DIR");
    if (!dir) GTEST_SKIP() << "FENO_VOICES_DIR not set";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "_a.wav") == 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& path : files) {
        double rate = 0.0;
        const std::vector<float> take = readMonoWav(path.string(), rate);
        ASSERT_FALSE(take.empty()) << path;
        const std::string name = path.stem().string();
        checkTake(name.c_str(), take, rate, {0, 1, 2, 3, 4});
        for (int style = 0; style < 5; ++style) checkOffsets(name.c_str(), take, rate, style);
    }
#else
    GTEST_SKIP() << "built without libsndfile";
#endif
}

}  // namespace
