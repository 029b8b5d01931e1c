#pragma once
// Voice pitch tracker: the pitch of the mid signal from frames of 512 samples at a decimated rate of
// about 4 kHz (fourth-order low-pass at min(0.4 fsd, 1000) Hz, then every d-th sample), a new frame every
// 256 decimated samples. Where d allows, the low-pass runs on means of groups of g input frames (12 kHz
// at 44.1 / 48 kHz is g = 1 / 4): the group mean's nulls at multiples of fs / g keep what folds below
// 1 kHz 20 dB or more down before the low-pass, and the pitch needs nothing above 1 kHz. Each frame runs a cumulative-mean-normalised difference over lags from fsd/500 to
// fsd/60, takes the first dip below 0.15 and refines it by a parabola. A valid frame lies in (55, 550) Hz.
namespace qm::suite {

class VoicePitchTracker {
public:
    static constexpr int kFrame = 512;
    static constexpr int kHop = 256;
    static constexpr int kMaxLag = 255;

    // --- Lifecycle: decimation, low-pass and lag limits for the rate; empty frame, no pitch.
    // groupMeans false: the low-pass at the full rate (the reference the group means are checked by).
    void prepare(double sampleRateHz, bool groupMeans = true) noexcept;

    // --- Processing: tracks the mid signal; true when a frame analysed during this call gave a valid
    // pitch, which is then lastPitchHz().
    bool process(const float* left, const float* right, int frames) noexcept;
    float lastPitchHz() const noexcept { return lastPitchHz_; }

    int decimation() const noexcept { return decimation_; }
    int groupFrames() const noexcept { return group_; }
    int shortestLag() const noexcept { return shortestLag_; }
    int longestLag() const noexcept { return longestLag_; }

    // Parabolic refinement of a dip at lag tau from the normalised differences around it; the move is
    // kept within one lag (a concave shape at the shortest lag would otherwise throw it far away).
    static double refineLag(int tau, float before, float at, float after) noexcept;

private:
    bool analyzeFrame() noexcept;

    struct Section {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0, s1 = 0.0, s2 = 0.0;
        double step(double x) noexcept {
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    double decimatedRateHz_ = 4000.0;
    int decimation_ = 12;
    int group_ = 1;           // input frames averaged before the low-pass; divides decimation_
    float groupScale_ = 1.0f;
    float groupSum_ = 0.0f;
    int groupFill_ = 0;
    int phase_ = 0;           // low-pass outputs since the last one taken
    int fill_ = 0;
    int shortestLag_ = 8;
    int longestLag_ = 66;
    Section lowPassA_, lowPassB_;
    float frame_[kFrame] = {};
    float lagTable_[kMaxLag + 1] = {};
    float lastPitchHz_ = 0.0f;
};

}  // namespace qm::suite
