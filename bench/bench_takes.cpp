// Writes the three takes that bench/insn_count_product.sh makes its states from, as 48 kHz stereo
// float WAV files of 40 s (LISTEN waits for 30 s of voice): speech (espeak-ng), a sung take (the
// tests' sung-take generator) and noisy speech (the speech over a pink floor 20 dB under it).
//   feno_bench_takes DIR        writes DIR/speech.wav, DIR/sung.wav, DIR/noisy.wav; exit 1 without espeak-ng
#include <cstdio>
#include <string>
#include <vector>

#include "support/Signals.h"
#include "support/SungTake.h"
#include "vsthost/WavFile.h"

namespace {

constexpr int kRate = 48000;

bool write(const std::string& path, const std::vector<float>& mono) {
    vsthost::Audio a;
    a.sampleRate = kRate;
    a.channels = {mono, mono};
    std::string error;
    if (!vsthost::writeWav(path, a, false, error)) {
        std::fprintf(stderr, "feno_bench_takes: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: feno_bench_takes DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string text =
        "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
        "We hold the note and let it ring before the chorus comes back around. ";
    const std::vector<float> speech = test::speechOverFloor(text + text, 40.0, kRate, 1e-4, 3);
    if (speech.empty()) {
        std::fprintf(stderr, "feno_bench_takes: espeak-ng or sox missing\n");
        return 1;
    }
    test::SungTakeSpec spec;
    spec.seconds = 40.0;
    spec.sibilants = 3;
    spec.breaths = 3;
    spec.plosives = 3;
    const test::SungTake sung = test::sungTake(spec);
    std::vector<float> noisy = test::speechOverFloor(text + text, 40.0, kRate, 0.0, 3);
    const double voice = test::rms(noisy.data(), noisy.size());
    const std::vector<float> floor = test::pinkNoise(noisy.size(), 0.1 * voice, 9);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += floor[i];
    return write(dir + "/speech.wav", speech) && write(dir + "/sung.wav", sung.samples) &&
                   write(dir + "/noisy.wav", noisy)
               ? 0
               : 1;
}
