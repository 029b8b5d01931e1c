#pragma once
// Test material generated at test time: sines, noise, clicks, hum, clipping, silence and speech.
#include <complex>
#include <numbers>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

// The rate most tests run at, and pi: one definition that a test file brings in with a
// using-declaration (a file that needs another rate names its own).
inline constexpr double kRate = 48000.0;
inline constexpr double kPi = std::numbers::pi;

// A stereo signal as two channels.
struct Stereo {
    std::vector<float> left, right;
};

std::vector<float> sine(double freqHz, double rateHz, std::size_t frames, double amplitude = 1.0,
                        double phase = 0.0);
std::vector<float> whiteNoise(std::size_t frames, double amplitude, std::uint32_t seed);
std::vector<float> pinkNoise(std::size_t frames, double rmsAmplitude, std::uint32_t seed);
std::vector<float> clicks(std::size_t frames, std::size_t period, float amplitude);
std::vector<float> hum(double mainsHz, double rateHz, std::size_t frames, double amplitude, int harmonics);
std::vector<float> hardClip(std::vector<float> x, float level);
std::vector<float> silence(std::size_t frames);
// Band noise that repeats every `period` frames: a sine at every multiple of rate / period in
// [loHz, hiHz] with random phases, scaled to rmsAmplitude. A window of `period` frames holds whole
// cycles of each, so dftAt reads each component exactly.
std::vector<float> periodicBandNoise(double loHz, double hiHz, double rateHz, std::size_t period, std::size_t frames,
                                     double rmsAmplitude, std::uint32_t seed);

// Speech from espeak-ng resampled with sox to rateHz (mono float), in espeak-ng's default voice or the
// one named (e.g. "en-us"). Cached per (text, rate, voice) in the build's temp folder. Returns an empty
// vector when espeak-ng or sox are missing; callers skip then.
std::vector<float> speech(const std::string& text, int rateHz, const std::string& voice = "");
// `seconds` of that speech (en-us), looped, over a pink-noise floor of rms `floorRms`: a take of any
// length the analysis accepts. Empty when the speech is missing.
std::vector<float> speechOverFloor(const std::string& text, double seconds, int rateHz, double floorRms,
                                   std::uint32_t seed);

double rms(const float* x, std::size_t n);
double rmsDb(const float* x, std::size_t n);
double peakAbs(const float* x, std::size_t n);
// One DFT term of n samples (rectangular window) at freqHz: sum x[i] e^(-j 2 pi f i / rate) * 2 / n,
// so a sine that completes whole cycles in the window reads its amplitude and phase.
std::complex<double> dftAt(const float* x, std::size_t n, double freqHz, double rateHz);

// Fixed-seed xorshift32, so random tests can print and replay their seed.
struct Rng {
    std::uint32_t state;
    explicit Rng(std::uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    double uniform() { return (next() >> 8) * (1.0 / 16777216.0); }          // [0, 1)
    double bipolar() { return uniform() * 2.0 - 1.0; }                        // [-1, 1)
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }
};

}  // namespace test
