#pragma once
// Peak envelope with separate attack and release, the level detector of every split-band and bank
// stage: e = c e + (1 - c) v, with c the attack pole while v is above e, else the release pole. Poles
// are exp(-1 / (T rate)) (onePolePole).
namespace qm {

struct AttackReleasePoles {
    float attack = 0.0f;
    float release = 0.0f;
};

inline float followEnvelope(float& envelope, float v, AttackReleasePoles poles) noexcept {
    const float c = v > envelope ? poles.attack : poles.release;
    envelope = c * envelope + (1.0f - c) * v;
    return envelope;
}

}  // namespace qm
