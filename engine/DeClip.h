#pragma once
// De-clip: redraws flat tops (runs of one sign at or above the clip level) as smooth humps that
// continue the slopes before and after the run. The first stage of the chain; while it runs it
// delays the signal by a fixed window W of about 3 ms, which is the look-back the repair needs.
//
// Per channel a ring of W + 8 samples holds the input; a run is repaired 3 samples after it ends
// (when the slope after it is known), which is still W - L - 3 >= 7 samples ahead of the output.
#include <cstdint>
#include <vector>

namespace qm {

class DeClip {
public:
    // Settings: linear clip level (full scale 1); 0 or less (or NaN) switches the stage off, and
    // then process leaves the audio untouched and undelayed. Written by the owner between blocks.
    float clipLevel = 0.0f;

    // Lifecycle. prepare computes W, sizes the rings and clears; clear (the engine's switch-in)
    // clears rings, per-channel state and the repaired-run count without resizing.
    void prepare(int channels, double sampleRate);
    void clear() noexcept;

    // Processing: up to 2 channels in place, delayed by window() samples while clipLevel > 0.
    void process(float* const* channels, int frames) noexcept;
    int window() const noexcept { return window_; }  // W = max(16, nearest(0.003 * rate)); the latency
    // Runs redrawn since the last call; reading restarts the count.
    int takeRepairCount() noexcept;

private:
    static constexpr int kMaxChannels = 2;
    static constexpr int kRingExtra = 8;  // ring of W + 8: repair reads back to write - 8 - L, L <= W - 10

    struct Channel {
        std::vector<float> ring;
        int write = 0;          // next position to write, 0..R-1
        int runLength = 0;      // 0 = no run open
        std::uint8_t runSign = 0;  // 1 for a run of samples >= 0
        int countdown = -1;     // samples until the pending repair, -1 = none pending
        int pendingLength = 0;  // length of the run waiting for repair
    };

    // Ring position of write + offset for any (also negative) offset: R = W + 8 is not a power of two.
    int wrap(int position) const noexcept {
        const int r = position % ringSize_;
        return r < 0 ? r + ringSize_ : r;
    }
    void processChannel(Channel& ch, float* x, int frames, float clip) noexcept;
    void repair(Channel& ch, int length, float clip) noexcept;

    int channels_ = 0;
    int window_ = 0;
    int ringSize_ = 0;  // R = W + 8
    int repairCount_ = 0;
    Channel state_[kMaxChannels];
};

}  // namespace qm
