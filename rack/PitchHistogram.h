#pragma once
// Quarter-octave histogram of voice pitches from 50 Hz up (20 bins); its weighted median is the
// typical pitch of the voice, refreshed on every 16th add.
namespace qm::suite {

class PitchHistogram {
public:
    static constexpr int kBins = 20;

    // Ignored unless 50 < pitch < 1600 Hz and weight > 0. The total is halved with every bin once it
    // passes 4000, so old material fades.
    void add(float pitchHz, float weight) noexcept;
    // Empties the histogram; a pitch strictly inside (50, 1600) Hz becomes the typical pitch at once
    // with a weight of 60.
    void restore(float pitchHz) noexcept;
    // 0 until enough pitches were seen.
    float typicalPitchHz() const noexcept { return typicalHz_; }

private:
    float typical() const noexcept;

    float bins_[kBins] = {};
    float total_ = 0.0f;
    float typicalHz_ = 0.0f;
    int addCount_ = 0;
};

}  // namespace qm::suite
