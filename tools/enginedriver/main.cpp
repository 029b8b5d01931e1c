// The engine driver: runs one stage of the chain (the engine with only that stage in use) or the
// whole engine on the speech-like take for a given number of frames, or renders a WAV through it.
// No benchmark library: it is built for every target (the ARM ones too, where bench/insn_counts.sh
// counts its instructions under qemu-user), and it prints a checksum of the output so nothing of the
// run can be optimised away and two targets' runs can be compared at a glance.
//
//   enginedriver list                                   the stage names
//   enginedriver run STAGE FRAMES [--mode M]            M: full (default), light, low
//   enginedriver op OP COUNT                            OP: clear_modules_192k, apply_settings_moving
//   enginedriver speech OUT.wav                         the speech-like take (3 s, 48 kHz stereo)
//   enginedriver render IN.wav OUT.wav [--stage S] [--without S] [--mode M] [--block N]
//                                                       S defaults to "all", N (1..256) to 256;
//                                                       --without (repeatable) leaves stage S out of
//                                                       "all", to find which stage a difference needs
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/ChainEngine.h"
#include "platform/FloatMode.h"
#include "support/DesignedTake.h"
#include "tools/vsthost/WavFile.h"

namespace {

using Mode = fixture::EngineMode;

int usage() {
    std::fprintf(stderr,
                 "usage: enginedriver list\n"
                 "       enginedriver run STAGE FRAMES [--mode full|light|low]\n"
                 "       enginedriver op clear_modules_192k|apply_settings_moving COUNT\n"
                 "       enginedriver speech OUT.wav\n"
                 "       enginedriver render IN.wav OUT.wav [--stage STAGE] [--without STAGE ...] [--mode full|light|low]"
                 " [--block N]\n");
    return 2;
}

int stageIndex(const char* name) {
    for (int k = 0; k < fixture::kStageCount; ++k)
        if (std::strcmp(fixture::kStages[k].name, name) == 0) return k;
    return -1;
}

bool parseMode(const char* text, Mode& mode) {
    if (std::strcmp(text, "full") == 0) mode = Mode::Full;
    else if (std::strcmp(text, "light") == 0) mode = Mode::Light;
    else if (std::strcmp(text, "low") == 0) mode = Mode::LowLatency;
    else return false;
    return true;
}

std::unique_ptr<qm::ChainEngine> makeEngine(int stage, Mode mode, double rateHz) {
    return fixture::runningEngine(fixture::stageBlock(stage), mode, rateHz);
}

// Every stage but the `left out` ones: their runs as the transparent block has them.
std::unique_ptr<qm::ChainEngine> makeEngineWithout(const std::vector<int>& leftOut, Mode mode, double rateHz) {
    qm::ChainSettings s = fixture::everyStageBlock();
    const qm::ChainSettings rest = fixture::transparentBlock();
    for (int k : leftOut)
        for (const auto& run : fixture::kStages[k].runs)
            for (int i = run[0]; i <= run[1]; ++i) s[i] = rest[i];
    return fixture::runningEngine(s, mode, rateHz);
}

// Runs `frames` frames of the two channels through the engine in place, in pieces of `block`.
void runPieces(qm::ChainEngine& e, float* left, float* right, std::size_t frames, int block) {
    qm::ChainMeters meters;
    for (std::size_t pos = 0; pos < frames;) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - pos));
        e.frameCounter += n;
        e.process({left + pos, right + pos}, n, meters);
        meters = qm::ChainMeters{};
        pos += static_cast<std::size_t>(n);
    }
}

int run(int stage, long frames, Mode mode) {
    auto e = makeEngine(stage, mode, 48000.0);
    const fixture::Take take = fixture::speechLike();
    std::vector<float> l(256), r(256);
    double sum = 0.0;
    std::size_t at = 0;
    for (long done = 0; done < frames;) {
        const std::size_t n = static_cast<std::size_t>(std::min<long>(256, frames - done));
        if (at + n > take.left.size()) at = 0;
        std::copy_n(take.left.begin() + static_cast<std::ptrdiff_t>(at), n, l.begin());
        std::copy_n(take.right.begin() + static_cast<std::ptrdiff_t>(at), n, r.begin());
        runPieces(*e, l.data(), r.data(), n, 256);
        for (std::size_t i = 0; i < n; ++i) sum += std::fabs(double(l[i])) + std::fabs(double(r[i]));
        at += n;
        done += static_cast<long>(n);
    }
    std::printf("%s %ld frames: mean |output| %.9g\n", fixture::kStages[stage].name, frames,
                frames > 0 ? sum / (2.0 * double(frames)) : 0.0);
    return 0;
}

// Audio-thread operations outside process, COUNT times: clearModules on an engine prepared at
// 192 kHz, or applySettings with every macro moving each call.
int op(const std::string& name, long count) {
    if (name == "clear_modules_192k") {
        auto e = makeEngine(fixture::kStageCount - 1, Mode::Full, 192000.0);
        for (long k = 0; k < count; ++k) e->clearModules();
    } else if (name == "apply_settings_moving") {
        auto e = makeEngine(fixture::kStageCount - 1, Mode::Full, 48000.0);
        for (long k = 0; k < count; ++k) {
            fixture::moveEveryMacro(*e, static_cast<float>(k % 64) / 64.0f);
            e->applySettings(false);
        }
    } else {
        return usage();
    }
    std::printf("%s x %ld\n", name.c_str(), count);
    return 0;
}

int writeSpeech(const char* path) {
    fixture::Take take = fixture::speechLike();
    vsthost::Audio audio;
    audio.sampleRate = 48000;
    audio.channels = {std::move(take.left), std::move(take.right)};
    std::string error;
    if (!vsthost::writeWav(path, audio, false, error)) {
        std::fprintf(stderr, "enginedriver: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int render(const char* in, const char* out, int stage, const std::vector<int>& leftOut, Mode mode, int block) {
    vsthost::Audio audio;
    std::string error;
    if (!vsthost::readWav(in, audio, error)) {
        std::fprintf(stderr, "enginedriver: %s\n", error.c_str());
        return 1;
    }
    if (audio.channels.empty() || audio.channels.size() > 2) {
        std::fprintf(stderr, "enginedriver: %s: one or two channels expected\n", in);
        return 1;
    }
    if (audio.channels.size() == 1) audio.channels.push_back(audio.channels[0]);
    auto e = leftOut.empty() ? makeEngine(stage, mode, static_cast<double>(audio.sampleRate))
                             : makeEngineWithout(leftOut, mode, static_cast<double>(audio.sampleRate));
    runPieces(*e, audio.channels[0].data(), audio.channels[1].data(), audio.frames(), block);
    if (!vsthost::writeWav(out, audio, false, error)) {
        std::fprintf(stderr, "enginedriver: %s\n", error.c_str());
        return 1;
    }
    std::printf("rendered %zu frames at %d Hz through \"%s\" (latency %d frames)\n", audio.frames(),
                audio.sampleRate, fixture::kStages[stage].name, e->latency());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    oxl::enableFlushToZero();  // as the audio thread runs
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "list") {
        for (const auto& s : fixture::kStages) std::printf("%s\n", s.name);
        return 0;
    }
    Mode mode = Mode::Full;
    int stage = fixture::kStageCount - 1;
    int block = 256;
    std::vector<int> leftOut;
    std::vector<const char*> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc) {
            if (!parseMode(argv[++i], mode)) return usage();
        } else if (a == "--stage" && i + 1 < argc) {
            stage = stageIndex(argv[++i]);
            if (stage < 0) return usage();
        } else if (a == "--without" && i + 1 < argc) {
            leftOut.push_back(stageIndex(argv[++i]));
            if (leftOut.back() < 0) return usage();
        } else if (a == "--block" && i + 1 < argc) {
            block = std::atoi(argv[++i]);
            if (block < 1 || block > qm::ChainEngine::kMaxFrames) return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (command == "run" && positional.size() == 2) {
        const int k = stageIndex(positional[0]);
        const long frames = std::atol(positional[1]);
        if (k < 0 || frames < 0) return usage();
        return run(k, frames, mode);
    }
    if (command == "op" && positional.size() == 2) return op(positional[0], std::atol(positional[1]));
    if (command == "speech" && positional.size() == 1) return writeSpeech(positional[0]);
    if (command == "render" && positional.size() == 2) return render(positional[0], positional[1], stage, leftOut, mode, block);
    return usage();
}
