/*
 * Generates the signals the tests run on and measures their level and single frequencies. The
 * generators are pure functions of their arguments, with noise drawn from a fixed-seed Rng, so
 * equal arguments give equal samples. Speech is the exception: it comes from external tools
 * through a file cache in the temp folder, and is empty when it can't be made. speechOverFloor
 * combines speech with pinkNoise, which relies on rms for its scaling.
 */
#include "support/Signals.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace test {

// Correlates the samples with a rotating unit phasor. The factor 2 / n makes a whole-cycle sine of
// amplitude 0.5 read magnitude 0.5; at phase 0 its angle is -90 degrees, because a cosine is the
// zero-angle reference. A constant has no mirrored negative frequency, so at 0 Hz it reads twice
// its value.
std::complex<double> dftAt(const float* x, std::size_t n, double freqHz, double rateHz) {
    std::complex<double> sum = 0.0;
    const double w = 2.0 * M_PI * freqHz / rateHz;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * std::polar(1.0, -w * double(i));
    return sum * (2.0 / double(n));
}

std::vector<float> sine(double freqHz, double rateHz, std::size_t frames, double amplitude, double phase) {
    std::vector<float> out(frames);
    const double w = 2.0 * M_PI * freqHz / rateHz;
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(amplitude * std::sin(w * double(i) + phase));
    return out;
}

// The amplitude is the peak of a uniform distribution, not its RMS, which comes out near amplitude
// / sqrt(3), or 0.577 for amplitude 1.
std::vector<float> whiteNoise(std::size_t frames, double amplitude, std::uint32_t seed) {
    Rng rng(seed);
    std::vector<float> out(frames);
    for (auto& v : out) v = static_cast<float>(amplitude * rng.bipolar());
    return out;
}

std::vector<float> pinkNoise(std::size_t frames, double rmsAmplitude, std::uint32_t seed) {
    // Paul Kellet's refined filter on white noise, then scaled to the requested RMS.
    Rng rng(seed);
    std::vector<float> out(frames);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : out) {
        const double w = rng.bipolar();
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        // Set after the output is formed, so this term reaches the next sample: a one-sample delay
        // that is part of the filter.
        b6 = w * 0.115926;
    }
    // The level is measured over the whole output, so the same seed with another length gives the
    // same noise shape at a slightly different scale. Zero frames measure 0 and skip the division.
    const double r = rms(out.data(), out.size());
    if (r > 0)
        for (auto& v : out) v = static_cast<float>(v * rmsAmplitude / r);
    return out;
}

// The first click sits half a period in, so the signal doesn't open on one: period 100 over 250
// frames gives clicks at 50 and 150. The period must be above 0 or the loop never advances.
std::vector<float> clicks(std::size_t frames, std::size_t period, float amplitude) {
    std::vector<float> out(frames, 0.0f);
    for (std::size_t i = period / 2; i < frames; i += period) out[i] = amplitude;
    return out;
}

// Harmonic h has amplitude / h, and all start at phase 0: amplitude 0.3 with three harmonics gives
// 0.3, 0.15 and 0.1.
std::vector<float> hum(double mainsHz, double rateHz, std::size_t frames, double amplitude, int harmonics) {
    std::vector<float> out(frames, 0.0f);
    for (int h = 1; h <= harmonics; ++h) {
        const double w = 2.0 * M_PI * mainsHz * h / rateHz;
        for (std::size_t i = 0; i < frames; ++i) out[i] += static_cast<float>(amplitude / h * std::sin(w * double(i)));
    }
    return out;
}

std::vector<float> hardClip(std::vector<float> x, float level) {
    // fmin returns its other argument for a NaN, so a NaN sample comes out as +level instead of
    // passing through.
    for (auto& v : x) v = std::fmax(-level, std::fmin(level, v));
    return x;
}

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames, 0.0f); }

std::vector<float> periodicBandNoise(double loHz, double hiHz, double rateHz, std::size_t period, std::size_t frames,
                                     double rmsAmplitude, std::uint32_t seed) {
    Rng rng(seed);
    const double step = rateHz / double(period);
    std::vector<double> acc(frames, 0.0);
    // Starts at the first multiple of the step at or above loHz. At 48000 Hz with period 4800 the
    // step is 10 Hz, so a band of 95 to 200 Hz uses k = 10 to 20, which is 100 to 200 Hz.
    for (std::size_t k = static_cast<std::size_t>(std::ceil(loHz / step)); double(k) * step <= hiHz; ++k) {
        const double phase = 2.0 * M_PI * rng.uniform();
        for (std::size_t i = 0; i < frames; ++i)
            // k i taken modulo the period keeps the argument exact over long signals.
            acc[i] += std::sin(2.0 * M_PI * double((k * i) % period) / double(period) + phase);
    }
    double sum = 0.0;
    for (double v : acc) sum += v * v;
    // A band too narrow to hold a multiple of the step sums to 0 and gives silence instead of a
    // division by zero.
    const double scale = sum > 0.0 ? rmsAmplitude / std::sqrt(sum / double(frames)) : 0.0;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(acc[i] * scale);
    return out;
}

std::vector<float> speech(const std::string& text, int rateHz, const std::string& voice) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "feno-test-speech";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Text, voice and rate all enter the key, so a change to one of them selects another cache
    // file. The cached file outlives the process, and a hit needs neither tool.
    const std::size_t key = std::hash<std::string>{}(voice.empty() ? text : voice + "|" + text) ^
                            static_cast<std::size_t>(rateHz) * 0x9E3779B97F4A7C15ull;
    const fs::path raw = dir / ("speech-" + std::to_string(key) + ".f32");
    if (!fs::exists(raw)) {
        // Test processes run side by side and may make the same sentence at once: each works on files of
        // its own (named by its process id) and renames the result into place, which is atomic.
        const std::string own = "speech-" + std::to_string(key) + "-" + std::to_string(::getpid());
        const fs::path txt = dir / (own + ".txt");
        const fs::path wav = dir / (own + ".wav");
        const fs::path tmp = dir / (own + ".f32");
        { std::ofstream(txt) << text; }
        // Fixed file names under our own temp folder: no test input reaches the shell command.
        // The voice name is checked to be a plain language tag before it reaches the command.
        const bool plainVoice = std::all_of(voice.begin(), voice.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        // The voice goes into the command without quotes, so a name with other characters gives an
        // empty result before the command is built.
        if (!plainVoice) return {};
        const std::string voiceArg = voice.empty() ? "" : " -v " + voice;
        const std::string cmd = "espeak-ng" + voiceArg + " -f '" + txt.string() + "' -w '" + wav.string() +
                                "' >/dev/null 2>&1 && sox '" + wav.string() + "' -t f32 -e floating-point -c 1 -r " +
                                std::to_string(rateHz) + " '" + tmp.string() + "' >/dev/null 2>&1";
        const bool made = std::system(cmd.c_str()) == 0;
        // The temporary file is in the same folder as the target, which lets the rename replace it
        // in one step. Readers see the complete file or none.
        if (made) fs::rename(tmp, raw, ec);
        fs::remove(txt, ec);
        fs::remove(wav, ec);
        fs::remove(tmp, ec);
        // Tests for the file rather than for this run's success, because another process may have
        // put the same sentence in place meanwhile.
        if (!fs::exists(raw)) return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
    return out;
}

double rms(const float* x, std::size_t n) {
    if (n == 0) return 0.0;
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}
// The tiny offset keeps the logarithm finite: silence, or zero samples, reads -600 dB.
double rmsDb(const float* x, std::size_t n) { return 20.0 * std::log10(rms(x, n) + 1e-30); }
double peakAbs(const float* x, std::size_t n) {
    double p = 0;
    // A plain comparison (NaN-ignoring like fmax): aarch64 g++ 12 crashes vectorising an fmax reduction.
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(double(x[i]));
        if (a > p) p = a;
    }
    return p;
}


std::vector<float> speechOverFloor(const std::string& text, double seconds, int rateHz, double floorRms,
                                   std::uint32_t seed) {
    const std::vector<float> s = speech(text, rateHz, "en-us");
    if (s.empty()) return {};
    std::vector<float> x(static_cast<std::size_t>(seconds * rateHz));
    const std::vector<float> floor = pinkNoise(x.size(), floorRms, seed);
    // The speech keeps its own level and restarts from its first sample when it runs out; the sum
    // isn't clipped, so it can exceed full scale.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = s[i % s.size()] + floor[i];
    return x;
}

}  // namespace test
