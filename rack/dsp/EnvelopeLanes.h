#pragma once
// Peak envelopes (Envelope.h) side by side in the lanes of one vector of four floats, for detectors
// that follow several envelopes per sample: each lane repeats envelopeStep's operations in the same
// order on the magnitude of its input, so it holds bit for bit what its scalar envelope would. Only
// where vector lanes exist (QM_VECTOR_LANES); elsewhere the callers keep their scalar envelopes.
#include <cstdint>

#include "rack/dsp/Envelope.h"
#include "rack/dsp/VectorLanes.h"

#if defined(QM_VECTOR_LANES)
namespace qm {

class EnvelopeLanes {
public:
    // Each lane's poles and starting envelope.
    EnvelopeLanes(Float4 attack, Float4 release, Float4 envelope) noexcept
        : attack_(attack), release_(release), attackRest_(kOne - attack), releaseRest_(kOne - release),
          envelope_(envelope) {}

    // One step of every lane toward |v|: followEnvelope(envelope[j], std::fabs(v[j]), poles of j).
    // 1 - c is the same float whether formed after the choice or before it, so both factors are
    // chosen from their precomputed pairs: the compare is then the only step on the envelope's chain
    // before its multiply.
    Float4 follow(Float4 v) noexcept {
        typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
        constexpr std::uint32_t kMagnitude = 0x7FFFFFFFu;  // std::fabs: the sign bit cleared
        const Bits4 magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
        const Float4 m = reinterpret_cast<Float4>(reinterpret_cast<Bits4>(v) & magnitude);
        const auto rising = m > envelope_;
        envelope_ = (rising ? attack_ : release_) * envelope_ + (rising ? attackRest_ : releaseRest_) * m;
        return envelope_;
    }
    Float4 envelope() const noexcept { return envelope_; }

private:
    static constexpr Float4 kOne = {1.0f, 1.0f, 1.0f, 1.0f};
    Float4 attack_, release_, attackRest_, releaseRest_;
    Float4 envelope_;  // linear
};

}  // namespace qm
#endif
