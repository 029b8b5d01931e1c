#pragma once
// Downward expander with look-ahead and hold for the noise and room between phrases: a 3 ms power
// detector over the louder channel runs N samples ahead of the gain, which reduces the signal by
// (threshold - level) x (ratio - 1) dB below the threshold, at most the range; it opens in 0.4 ms,
// holds 10 ms after the level falls and then closes with a 45 ms time constant.
#include <cstdint>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/PeakHold.h"
#include "rack/dsp/StereoBlock.h"

namespace qm {

class Expander {
public:
    // Settings, written directly by the settings application.
    float thresholdDb = -60.0f;
    float ratio = 2.0f;      // at least 1
    float rangeDb = 6.0f;    // at least 0

    // Lifecycle: look-ahead N = nearest(rate * lookAheadMs * 0.001) samples.
    void prepare(int channels, double rateHz, float lookAheadMs);
    void clear() noexcept;   // rings, envelope, hold and reduction to rest

    // Processing: in place, delayed by lookAhead() samples; an aliased block is one channel.
    void process(StereoBlock block, int frames) noexcept;
    // a.process(blockA, frames) and b.process(blockB, frames), bit for bit, in one loop: two independent
    // streams (say two trial renders) overlap their serial steps. The blocks must not overlap.
    static void processPair(Expander& a, StereoBlock blockA, Expander& b, StereoBlock blockB, int frames) noexcept;
    int lookAhead() const noexcept { return lookAhead_; }

    // Read-outs: the current reduction (dB, feeds the return send) and the peak since last taken.
    float currentReductionDb() const noexcept { return reductionDb_; }
    float takePeakReductionDb() noexcept { return peakReductionDb_.take(); }

private:
    static constexpr int kChunk = 64;  // samples per pass of the processing loop
    template <int N>
    static void run(Expander* const* expanders, const StereoBlock* blocks, int frames) noexcept;

    // Applies a chunk's reductions (turned into gains in place) to its output channels, delayed.
    void applyGains(StereoBlock block, int outChannels, int start, int n, float* reduction, bool moved,
                    float last) noexcept;

    int channels_ = 2;
    double rateHz_ = 48000.0;
    int lookAhead_ = 0;
    DelayRing rings_[2];
    float detector_ = 0.0f;   // 3 ms
    float opening_ = 0.0f;    // 0.4 ms
    float closing_ = 0.0f;    // 45 ms
    int holdLength_ = 0;      // trunc(0.01 rate)
    int hold_ = 0;
    float envelope_ = 0.0f;   // power
    float reductionDb_ = 0.0f;
    // The reduction gain_ was worked out for, as bits; first a pattern no arithmetic makes (a
    // signalling NaN), so a gain is always worked out before its first use.
    std::uint32_t gainFor_ = 0x7FA00000u;
    float gain_ = 1.0f;       // fastPow2(-reduction * 0.1660964f)
    // The power at and over which the threshold with these bits wants no reduction (openPowerFor).
    std::uint32_t openFor_ = 0x7FA00000u;
    float openPower_ = 0.0f;  // set with openFor_
    PeakHold peakReductionDb_;
};

}  // namespace qm
