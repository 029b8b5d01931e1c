/*
 * Runs a saturator or a gliding gain over audio in place, and flags the blocks centred on voice.
 * One saturator instance serves a whole take, and GainRamp carries its gain from call to call, so
 * blocks must come in time order.
 */
#include "design/BlockRender.h"

#include <algorithm>
#include <cmath>

#include "rack/dsp/Saturator.h"

namespace qm {

void setUpSaturator(Saturator& saturator, const float* saturation, float mix, float air, double rateHz) noexcept {
    saturator.prepare(1, false, rateHz);
    const float type = saturation[0];
    // The finite test comes first because clamp passes NaN through and casting that to int is
    // undefined; a fraction truncates, so 1.9 selects 1.
    saturator.setType(std::isfinite(type) ? static_cast<int>(std::clamp(type, 0.0f, 2.0f)) : 0);
    saturator.setDrive(saturation[1]);
    saturator.setTone(saturation[4]);
    saturator.mixTarget = saturator.mixCurrent = mix;
    saturator.airTarget = saturator.airCurrent = air;
}

void saturateTake(std::vector<float>& take, std::int64_t blockSize, const float* saturation, float mix, float air,
                  double rateHz) {
    Saturator saturator;
    setUpSaturator(saturator, saturation, mix, air, rateHz);
    forBlocks(take, blockSize, [&](StereoBlock piece, int frames) { saturator.process(piece, frames); });
}

void GainRamp::process(StereoBlock block, int frames) noexcept {
    for (int start = 0; start < frames; start += kChunk) {
        // A short last chunk still takes a full glide step, so block lengths that are not
        // multiples of 32 alter the curve.
        const int length = frames - start < kChunk ? frames - start : kChunk;
        const float old = current_;
        if (std::fabs(target_ - current_) <= 1e-6f) current_ = target_;
        else current_ += (target_ - current_) * coefficient_;
        // From 1.0 toward 0.5 with coefficient 0.5, a 32-sample chunk steps by -0.25 / 32 and ends
        // exactly on 0.75.
        const float step = (current_ - old) / static_cast<float>(length);
        for (int c = 0; c < channels_; ++c) {
            if (c == 1 && block.aliased()) break;  // one buffer: gained once
            float* x = block.channel(c) + start;
            for (int k = 1; k <= length; ++k) x[k - 1] *= old + static_cast<float>(k) * step;
        }
    }
}

std::vector<std::uint8_t> voicedBlockMask(const TakeAnalysis& analysis, std::int64_t totalSamples,
                                          std::int64_t blockSize) {
    // 1000 samples in blocks of 256 give 3 + 1 flags.
    const std::int64_t blocks = (blockSize <= 0 || totalSamples <= 0 ? 0 : totalSamples / blockSize) + 1;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(blocks), 0);
    for (std::int64_t k = 0; k < blocks; ++k) {
        const std::int64_t frame = frameOf(analysis, k * blockSize + blockSize / 2);
        // Blocks from here on keep their 0.
        if (frame == kNoFrame) break;
        mask[static_cast<std::size_t>(k)] = isVoiceClass(analysis.frameClasses[static_cast<std::size_t>(frame)]) ? 1 : 0;
    }
    return mask;
}

}  // namespace qm
