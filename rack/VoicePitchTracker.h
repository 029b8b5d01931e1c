#pragma once
// Placeholder for the voice pitch tracker: finds no pitch yet.
namespace qm::suite {

class VoicePitchTracker {
public:
    void prepare(double /*sampleRateHz*/) noexcept {}
    // Tracks the mid signal; true when a frame analysed during this call gave a valid pitch, which is
    // then lastPitchHz().
    bool process(const float* /*left*/, const float* /*right*/, int /*frames*/) noexcept { return false; }
    float lastPitchHz() const noexcept { return lastPitchHz_; }

private:
    float lastPitchHz_ = 0.0f;
};

}  // namespace qm::suite
