#pragma once
// Pitch-synchronous grain shifter of the pitch corrector. Grains two periods long (Hann window) are
// cut from the input around analysis marks spaced one period d apart and laid down d / ratio apart
// on the output (closer together raises the pitch, the duration stays); overlapping grains are
// normalised by their summed window. A formant ratio other than 1 reads each grain stretched
// (Catmull-Rom), which moves the spectral envelope while the grain spacing keeps the pitch.
//
// Time line: the input is written ahead of the synthesis by the look-ahead W, so a grain around the
// present output can be read from the input without waiting; with W = 0 (tracking) grains are read
// from the past, g = W - f - f max(formant, 1) - 1 samples behind (f = half a grain). Every read stays
// below the write count.
//
// Stereo: both channels share the marks; a mono call (right output null) reads the left ring only.
#include <cstdint>
#include <vector>

namespace qm::suite {

class GrainShifter {
public:
    static constexpr int kMarkCapacity = 16;

    // --- lifecycle ------------------------------------------------------------------------------
    // lookAhead: W in frames (the largest it will be); longestPeriod: P, the longest voiced period in
    // samples. Sizes the five rings (a power of two >= max(1024, 2 (W + 6P) + 576)); allocates; ends
    // in a reset.
    void prepare(int lookAhead, int longestPeriod, double sampleRateHz);
    // Zeroes every ring; write count 0 and the time line restarted at -W.
    void reset() noexcept;
    // Tracking switch: W (0 or up to the prepared look-ahead) and the unvoiced grain period that goes
    // with it (10 ms, or 2.5 ms with no look-ahead); restarts the time line, clearing the output.
    void setLookAhead(int frames) noexcept;
    // Synthesis time and next mark = write count - W, mark queue empty, offsets 0; the output rings
    // are cleared when they hold data.
    void restartTimeLine() noexcept;

    // --- processing -----------------------------------------------------------------------------
    // Appends frames of input (non-finite samples are written as 0).
    void write(const float* left, const float* right, int frames) noexcept;
    // Produces frames of output at the synthesis time, then advances it. periodSamples: the voiced
    // period (0 or beyond P: unvoiced, ratio 1); ratio: pitch ratio (0.5..4 used); formant: formant
    // ratio (0.5..2 used). Output samples are finite and within the float range.
    void process(float* outLeft, float* outRight, int frames, float periodSamples, float ratio, float formant) noexcept;

    // Sum of L^2 + R^2 (or 2 L^2 for mono) of the input at times start .. start + frames - 1.
    double inputEnergy(std::int64_t start, int frames, bool mono) const noexcept;

    // --- read-outs ------------------------------------------------------------------------------
    int lookAhead() const noexcept { return lookAhead_; }
    int longestPeriod() const noexcept { return longestPeriod_; }
    int shortestPeriod() const noexcept { return shortestPeriod_; }
    int unvoicedPeriod() const noexcept { return unvoicedPeriod_; }
    int ringSize() const noexcept { return mask_ + 1; }
    std::int64_t writeCount() const noexcept { return writeCount_; }
    std::int64_t synthesisTime() const noexcept { return synthesisTime_; }
    double analysisOffset() const noexcept { return offset_; }
    // Input reads at or beyond the write count since prepare (must stay 0: such a read returns old
    // ring data instead of the signal).
    std::int64_t futureReads() const noexcept { return futureReads_; }

private:
    double placeMark(double h, double g, double d, bool voiced, double ratio, double formant) noexcept;
    void addGrain(double h, double centre, int length, int half, double formant, bool mono) noexcept;

    double sampleRate_ = 48000.0;
    int preparedLookAhead_ = 0;
    int lookAhead_ = 0;
    int longestPeriod_ = 17;
    int shortestPeriod_ = 8;
    int unvoicedPeriod_ = 16;
    int mask_ = 0;

    std::vector<float> inLeft_, inRight_;
    std::vector<double> outLeft_, outRight_;  // double: overlapping grains of full-scale input sum past the float range
    std::vector<double> weight_;

    std::int64_t writeCount_ = 0;
    std::int64_t synthesisTime_ = 0;
    std::int64_t futureReads_ = 0;
    double nextMark_ = 0.0;
    double offset_ = 0.0;
    double lastVoicedOffset_ = 0.0;
    double marks_[kMarkCapacity] = {};
    int markCount_ = 0, markHead_ = 0;
    bool outputHeld_ = false;
};

}  // namespace qm::suite
