#pragma once
// Placeholder for the pitch histogram: holds the typical pitch, which a profile restore sets.
namespace qm::suite {

class PitchHistogram {
public:
    void clear() noexcept { typicalPitchHz_ = 0.0f; }
    // Adds one pitch with a weight; the stand-in keeps it as the typical pitch.
    void restore(float pitchHz, float /*weight*/) noexcept { typicalPitchHz_ = pitchHz; }
    float typicalPitchHz() const noexcept { return typicalPitchHz_; }

private:
    float typicalPitchHz_ = 0.0f;
};

}  // namespace qm::suite
