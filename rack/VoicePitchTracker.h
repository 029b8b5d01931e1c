#pragma once
// Placeholder for the voice pitch tracker: finds no pitch yet.
namespace qm::suite {

class PitchHistogram;

class VoicePitchTracker {
public:
    void prepare(double /*sampleRateHz*/) noexcept {}
    // Tracks the mid signal and adds valid pitches to the histogram; true when a pitch was found.
    bool process(const float* /*left*/, const float* /*right*/, int /*frames*/, PitchHistogram& /*histogram*/) noexcept {
        return false;
    }
};

}  // namespace qm::suite
