// The design driver: the analysis thread's path from the end of a generated take to its stored designs
// (the analysis, the tone profile and the excerpt, then the chosen style with three tone passes and the
// four others with two), stopped after a given step, without the benchmark library. Built for every
// target so bench/design_insn_counts.sh can count its instructions under qemu-user: the difference of
// two runs that stop at successive steps is the work of the steps between. Prints a checksum of the
// stored blocks so the designs cannot be optimised away and two targets' runs can be compared.
//
//   designdriver STEP SECONDS [--light] [--kind speech|sung] [--rate HZ] [--clock]
//     STEP     take (generate only), analysis, chosen (the analysis and the chosen style) or all
//              (the analysis and all five styles)
//     --light  light design mode (no spectral stage), as armhf always designs
//     --clock  also print the design's CPU seconds per stage (chosen style, then the four others)
//
// The speech take needs espeak-ng on the PATH (under qemu-user the host's runs it natively: a child
// process, not counted).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "analysis/AnalysisThread.h"
#include "analysis/SpectralStats.h"
#include "design/DesignJob.h"
#include "support/DesignTakes.h"

namespace {

constexpr int kChosenStyle = 0;
constexpr double kTempoBpm = 100.0;

int usage() {
    std::fprintf(stderr, "usage: designdriver take|analysis|chosen|all SECONDS [--light] [--kind speech|sung] "
                         "[--rate HZ] [--clock]\n");
    return 2;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void printClocks(const qm::DesignClock& chosen, const qm::DesignClock& others) {
    std::printf("%-16s %9s %9s\n", "stage", "chosen s", "others s");
    double a = 0.0, b = 0.0;
    for (int i = 0; i < qm::kClockSlots; ++i) {
        std::printf("%-16s %9.3f %9.3f\n", qm::kDesignClockNames[i], chosen.seconds[i], others.seconds[i]);
        a += chosen.seconds[i];
        b += others.seconds[i];
    }
    std::printf("%-16s %9.3f %9.3f\n", "total", a, b);
}

// FNV-1a over the bytes of the stored blocks.
std::uint64_t digest(const std::vector<qm::ChainSettings>& blocks) {
    std::uint64_t h = 1469598103934665603ull;
    for (const qm::ChainSettings& s : blocks) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.v);
        for (std::size_t i = 0; i < sizeof s.v; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string step = argv[1];
    const double seconds = std::atof(argv[2]);
    bool light = false;
    bool clocks = false;
    double rate = 48000.0;
    auto kind = test::DesignTakeKind::kSpeech;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--light") == 0) {
            light = true;
        } else if (std::strcmp(argv[i], "--clock") == 0) {
            clocks = true;
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc) {
            const std::string k = argv[++i];
            if (k == "speech") kind = test::DesignTakeKind::kSpeech;
            else if (k == "sung") kind = test::DesignTakeKind::kSung;
            else return usage();
        } else {
            return usage();
        }
    }
    if (step != "take" && step != "analysis" && step != "chosen" && step != "all") return usage();
    if (!(seconds > 0.0) || !(rate > 0.0)) return usage();

    qm::Take take;
    take.sampleRate = rate;
    take.samples = test::designTakeSamples(kind, seconds, rate);
    if (take.samples.empty()) {
        std::fprintf(stderr, "designdriver: espeak-ng missing\n");
        return 1;
    }
    if (step == "take") {
        double sum = 0.0;
        for (float x : take.samples) sum += static_cast<double>(x);
        std::printf("take %g s: sum %.9g\n", seconds, sum);
        return 0;
    }

    const auto count = static_cast<std::int64_t>(take.samples.size());
    qm::TakeAnalysis a = qm::analyze(take.samples.data(), count, nullptr, rate);
    take.analysis.moveAssign(a);
    const qm::ToneProfile tone = qm::toneProfile(take.analysis);
    const qm::Excerpt excerpt = qm::chooseExcerpt(take.analysis, count, rate);
    if (step == "analysis") {
        std::printf("analysis %g s: valid %d, excerpt %lld+%lld, tone %.9g\n", seconds, take.analysis.valid ? 1 : 0,
                    static_cast<long long>(excerpt.start), static_cast<long long>(excerpt.length),
                    static_cast<double>(tone[qm::ToneProfile::kPitchMedianHz]));
        return 0;
    }

    qm::spectralSwitch().store(light ? 0 : 1);
    const qm::ProbeRequest record = test::recordingProbe();
    qm::DesignClock chosenClock, othersClock;
    chosenClock.now = othersClock.now = &threadSeconds;
    std::vector<qm::ChainSettings> blocks;
    blocks.push_back(qm::designTakeSlot(take, kChosenStyle, true, nullptr, kTempoBpm, record,
                                        clocks ? &chosenClock : nullptr));
    if (step == "all")
        for (int slot = 0; slot < 5; ++slot)
            if (slot != kChosenStyle)
                blocks.push_back(qm::designTakeSlot(take, slot, false, nullptr, kTempoBpm, record,
                                                    clocks ? &othersClock : nullptr));
    if (clocks) printClocks(chosenClock, othersClock);
    std::printf("%s %g s%s: %zu blocks, digest %016llx\n", step.c_str(), seconds, light ? " light" : "",
                blocks.size(), static_cast<unsigned long long>(digest(blocks)));
    return 0;
}
