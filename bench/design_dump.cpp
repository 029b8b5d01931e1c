// Writes the stored blocks of every style for the design fixtures (speech, sung, clipped sung; full and
// light design mode) to a file, so that a speed-up can be checked bit for bit against the build before it:
//   feno_design_dump OUT [seconds=6] [rate=48000] [WAV...]
//     (each 16-bit WAV given adds its blocks after the fixtures', as a fourth, fifth, ... take)
//   feno_design_dump --compare A B     (names the first differing float of each block; exit 1 on a difference)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DesignTakes.h"
#include "support/VoiceMeasures.h"

namespace {

constexpr int kKinds = 3;
constexpr int kStyles = 5;
constexpr std::size_t kBlockBytes = sizeof(float) * qm::ChainSettings::kCount;

int compare(const char* pathA, const char* pathB) {
    std::FILE* a = std::fopen(pathA, "rb");
    std::FILE* b = std::fopen(pathB, "rb");
    if (!a || !b) {
        std::fprintf(stderr, "cannot open %s or %s\n", pathA, pathB);
        return 2;
    }
    int differing = 0;
    std::vector<float> x(qm::ChainSettings::kCount), y(qm::ChainSettings::kCount);
    for (int block = 0;; ++block) {
        const std::size_t ra = std::fread(x.data(), 1, kBlockBytes, a);
        const std::size_t rb = std::fread(y.data(), 1, kBlockBytes, b);
        if (ra != rb) {
            std::printf("files differ in length\n");
            return 1;
        }
        if (ra < kBlockBytes) break;
        for (int i = 0; i < qm::ChainSettings::kCount; ++i) {
            if (std::memcmp(&x[i], &y[i], sizeof(float)) != 0) {
                const int kind = block / (2 * kStyles), mode = (block / kStyles) % 2, style = block % kStyles;
                std::printf("%s, %s mode, style %d: float %d differs (%.9g vs %.9g)\n",
                            test::designTakeName(static_cast<test::DesignTakeKind>(kind)), mode ? "light" : "full",
                            style, i, x[i], y[i]);
                ++differing;
                break;
            }
        }
    }
    std::fclose(a);
    std::fclose(b);
    std::printf(differing ? "%d blocks differ\n" : "identical\n", differing);
    return differing ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [seconds] [rate] | --compare A B\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 6.0;
    const double rate = argc > 3 ? std::atof(argv[3]) : 48000.0;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 2;
    const auto dump = [&](const qm::Take& take) {
        for (bool full : {true, false}) {
            const std::vector<qm::ChainSettings> blocks = test::designStyles(take, {0, 1, 2, 3, 4}, full);
            for (const qm::ChainSettings& s : blocks) std::fwrite(s.v, 1, kBlockBytes, out);
        }
    };
    for (int kind = 0; kind < kKinds; ++kind) {
        const qm::Take take = test::designTake(static_cast<test::DesignTakeKind>(kind), seconds, rate);
        if (take.samples.empty()) {
            std::fprintf(stderr, "espeak-ng missing\n");
            return 2;
        }
        dump(take);
    }
    for (int i = 4; i < argc; ++i) {
        qm::Take take;
        take.samples = test::readPcm16Wav(argv[i], take.sampleRate);
        if (take.samples.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        qm::TakeAnalysis a =
            qm::analyze(take.samples.data(), static_cast<std::int64_t>(take.samples.size()), nullptr, take.sampleRate);
        take.analysis.moveAssign(a);
        dump(take);
    }
    return std::fclose(out) == 0 ? 0 : 2;
}
