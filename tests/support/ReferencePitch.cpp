/*
 * Measures the pitch of a test signal with the external aubiopitch tool. aubioYin writes the
 * samples to a temporary WAV, runs the tool through the shell with its output sent to a text file,
 * parses that file and deletes both; aubioYinTrack keeps only the pitch column. A missing tool or
 * a failed run gives an empty result rather than an error, so callers have to check for it.
 */
#include "support/ReferencePitch.h"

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

// 32-bit float mono WAV (format 3).
void writeWav(const std::string& path, const std::vector<float>& x, int rate) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(x.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of format chunk and 8
    // of data header make 36. One second at 48000 Hz has 192000 data bytes, so 192036 is written.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);
    u16(1);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace

bool haveAubio() { return std::system("command -v aubiopitch >/dev/null 2>&1") == 0; }

std::vector<AubioFrame> aubioYin(const std::vector<float>& x, double rateHz, int buffer, int hop, double silenceDb) {
    if (!haveAubio()) return {};
    namespace fs = std::filesystem;
    // The process id in the file name separates test processes running at once, and this counter
    // separates calls within one process.
    static std::atomic<int> serial{0};
    const fs::path dir = fs::temp_directory_path() / "feno-test-aubio";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string stem = (dir / ("track-" + std::to_string(::getpid()) + "-" + std::to_string(serial++))).string();
    writeWav(stem + ".wav", x, static_cast<int>(std::lround(rateHz)));
    // Fixed file names under our own temp folder: no test input reaches the shell command.
    const std::string cmd = "aubiopitch -i '" + stem + ".wav' -p yin -B " + std::to_string(buffer) + " -H " +
                            std::to_string(hop) + " -s " + std::to_string(silenceDb) + " -u Hz -T samples > '" + stem +
                            ".txt' 2>/dev/null";
    std::vector<AubioFrame> frames;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(stem + ".txt");
        AubioFrame f;
        while (in >> f.sample >> f.hz) frames.push_back(f);
    }
    // The error code overload keeps a file that was never created from throwing here.
    fs::remove(stem + ".wav", ec);
    fs::remove(stem + ".txt", ec);
    return frames;
}

std::vector<double> aubioYinTrack(const std::vector<float>& x, double rateHz) {
    std::vector<double> track;
    for (const AubioFrame& f : aubioYin(x, rateHz, 2048, 256)) track.push_back(f.hz);
    return track;
}

}  // namespace test
