#include "support/ReferencePitch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace test {

namespace {

// 16-bit PCM mono WAV, the format every aubio build reads.
void writeWav(const std::filesystem::path& path, const std::vector<float>& x, int rate) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(x.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float v : x) {
        const double s = std::round(std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    }
}

}  // namespace

bool haveAubio() { return std::system("command -v aubiopitch >/dev/null 2>&1") == 0; }

std::vector<double> aubioYinTrack(const std::vector<float>& x, int rateHz) {
    namespace fs = std::filesystem;
    static std::atomic<int> serial{0};
    const fs::path dir = fs::temp_directory_path() /
                         ("feno-test-aubio-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path wav = dir / "in.wav", txt = dir / "out.txt";
    writeWav(wav, x, rateHz);
    // Fixed file names under our own temp folder: no test input reaches the shell command.
    const std::string cmd = "aubiopitch -i '" + wav.string() + "' -p yin -B 2048 -H 256 -u Hz -T samples > '" +
                            txt.string() + "' 2>/dev/null";
    std::vector<double> track;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(txt);
        double time = 0.0, pitch = 0.0;
        while (in >> time >> pitch) track.push_back(pitch);
    }
    fs::remove_all(dir, ec);
    return track;
}

}  // namespace test
