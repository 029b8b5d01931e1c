#pragma once
// Shared machinery of the designer's trial renders: a take walked block by block through a processor,
// the simplest processor (a smoothed gain), and which blocks lie in voice.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "platform/CancelPoint.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class Saturator;

// The renders' front end as the chain sets it up: the expander's look-ahead and the 30 ms input trim
// glide, stepped once per ramp chunk.
inline constexpr float kExpanderLookAheadMs = 1.5f;
inline constexpr double kTrimGlideSeconds = 0.03;
// Blocks a front-end call takes in a render. Its modules give the same output however a run is split
// (they do so on the audio thread), and a long call spends less of its time starting and ending its passes.
inline constexpr std::int64_t kFrontBlocks = 10;

// Calls process(StereoBlock, frames) for each block of `blockSize` samples of the mono take, in
// order, both channel pointers on the block's first sample; the last block may be shorter. Nothing
// for an empty take or a block size below 1. Each block is a cancel point of a running design.
template <class Processor>
void forBlocks(std::vector<float>& take, std::int64_t blockSize, Processor&& process) {
    if (blockSize < 1) return;
    const std::int64_t total = static_cast<std::int64_t>(take.size());
    for (std::int64_t start = 0; start < total; start += blockSize) {
        const std::int64_t n = total - start < blockSize ? total - start : blockSize;
        oxl::cancelPoint();
        StereoBlock block{take.data() + start, take.data() + start};
        process(block, static_cast<int>(n));
    }
}

// The chain's saturator as a block's floats set it (type, drive and tone), at the mix and air given
// (held, no glide), run over the mono take block by block.
void saturateTake(std::vector<float>& take, std::int64_t blockSize, const float* saturation, float mix, float air,
                  double rateHz);
// The saturator saturateTake runs, prepared for one channel and set up alike.
void setUpSaturator(Saturator& saturator, const float* saturation, float mix, float air, double rateHz) noexcept;

// A gain that glides toward its target once per 32 samples counted from each block's start:
// current += (target - current) x coefficient, snapping within 1e-6; inside a chunk the gain steps
// linearly from the old to the new value (sample k of L gets old + k (new - old) / L).
class GainRamp {
public:
    static constexpr int kChunk = 32;

    // ---- settings ----
    void setChannels(int channels) noexcept { channels_ = channels < 1 ? 1 : (channels > 2 ? 2 : channels); }
    void setCoefficient(float perChunk) noexcept { coefficient_ = perChunk; }
    void setTargetLinear(float gain) noexcept { target_ = gain; }
    void setGainLinear(float gain) noexcept { current_ = target_ = gain; }  // no glide
    float gainLinear() const noexcept { return current_; }

    // ---- processing ----
    void process(StereoBlock block, int frames) noexcept;

private:
    int channels_ = 1;
    float coefficient_ = 1.0f;
    float current_ = 1.0f;  // linear gain
    float target_ = 1.0f;   // linear gain
};

// One flag per block of `blockSize` samples (plus one for the partial block): 1 when the frame at
// the block's centre is voice (voiced, sibilant or other). A take without classes has no voice.
std::vector<std::uint8_t> voicedBlockMask(const TakeAnalysis& analysis, std::int64_t totalSamples,
                                          std::int64_t blockSize);

}  // namespace qm
