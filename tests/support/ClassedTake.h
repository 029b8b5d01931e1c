#pragma once
// A small take laid out frame by frame on a known analysis grid, for the measures that read the
// analysis's classes: frame k's own content fills hop k (samples [k hop, (k + 1) hop)), so a frame's
// window [k hop, k hop + 2 hop) holds its own hop and the next one. Put a silent frame after each
// content frame and every content frame's window holds just its own tone.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "analysis/TakeAnalysis.h"

namespace test {

struct ClassedFrame {
    qm::FrameClass frameClass = qm::FrameClass::Silent;
    double hz = 0.0;
    double amplitude = 0.0;  // peak of a sine at hz; 0 for silence
};

struct ClassedTake {
    qm::TakeAnalysis analysis;  // valid, with the classes and the grid; the other fields a clean take's
    std::vector<float> samples;
};

// An analysis grid of frames of 1024 with hop 512 over `samples`, every frame of one class (voiced by
// default): for the measures that only read the classes.
inline qm::TakeAnalysis uniformAnalysis(std::size_t samples, qm::FrameClass cls = qm::FrameClass::Voiced) {
    qm::TakeAnalysis a;
    a.fftSize = 1024;
    a.hopSize = 512;
    a.frameClasses.assign(samples / 512 + 1, cls);
    return a;
}

inline constexpr double kVowelHz = 1000.0;
inline constexpr double kEssHz = 6500.0;

// One more hop at the end so the last frame's window is complete.
inline ClassedTake classedTake(const std::vector<ClassedFrame>& frames, double rateHz, int hop = 512) {
    ClassedTake t;
    qm::TakeAnalysis& a = t.analysis;
    a.valid = true;
    a.sampleRate = rateHz;
    a.hopSize = hop;
    a.fftSize = 2 * hop;
    a.sibilanceFrequency = static_cast<float>(kEssHz);
    t.samples.assign((frames.size() + 1) * static_cast<std::size_t>(hop), 0.0f);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const ClassedFrame& f = frames[k];
        a.frameClasses.push_back(f.frameClass);
        if (f.frameClass == qm::FrameClass::Sibilant) ++a.sibilantFrames;
        for (std::size_t i = k * hop; i < (k + 1) * hop; ++i)
            t.samples[i] = static_cast<float>(f.amplitude * std::sin(2.0 * std::numbers::pi * f.hz * double(i) / rateHz));
    }
    a.sampleCount = static_cast<std::int64_t>(t.samples.size());
    a.durationSeconds = static_cast<float>(double(t.samples.size()) / rateHz);
    a.activeSeconds = a.durationSeconds;
    return t;
}

// `vowels` 1 kHz frames at vowelAmplitude, then one ess frame at essHz per entry of essDb (dB against
// the vowels), each followed by a silent frame; silent frames pad the take to at least minFrames.
inline std::vector<ClassedFrame> vowelsAndEsses(int vowels, const std::vector<double>& essDb, int minFrames = 0,
                                                double vowelAmplitude = 0.25, double essHz = kEssHz) {
    std::vector<ClassedFrame> frames;
    for (int i = 0; i < vowels; ++i) {
        frames.push_back({qm::FrameClass::Voiced, kVowelHz, vowelAmplitude});
        frames.push_back({});
    }
    for (double db : essDb) {
        frames.push_back({qm::FrameClass::Sibilant, essHz, vowelAmplitude * std::pow(10.0, db / 20.0)});
        frames.push_back({});
    }
    while (static_cast<int>(frames.size()) < minFrames) frames.push_back({});
    return frames;
}

}  // namespace test
