#pragma once
// Peak envelope with separate attack and release, the level detector of every split-band and bank
// stage: e = c e + (1 - c) v, with c the attack pole while v is above e, else the release pole. Poles
// are exp(-1 / (T rate)) (onePolePole).
namespace qm {

struct AttackReleasePoles {
    float attack = 0.0f;
    float release = 0.0f;
};

// One step of the envelope from e towards v, returned.
inline float envelopeStep(float e, float v, float attackPole, float releasePole) noexcept {
    const float c = v > e ? attackPole : releasePole;
    return c * e + (1.0f - c) * v;
}

inline float followEnvelope(float& envelope, float v, AttackReleasePoles poles) noexcept {
    envelope = envelopeStep(envelope, v, poles.attack, poles.release);
    return envelope;
}

}  // namespace qm
