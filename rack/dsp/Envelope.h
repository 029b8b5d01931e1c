#pragma once
// Peak envelope with separate attack and release, the level detector of every split-band and bank
// stage: e = c e + (1 - c) v, with c the attack pole while v is above e, else the release pole. Poles
// are exp(-1 / (T rate)) (onePolePole).
namespace qm {

struct AttackReleasePoles {
    float attack = 0.0f;
    float release = 0.0f;
};

// One step of the envelope from e towards v, returned. V is float, or a vector of floats (GCC vector
// extensions) whose lanes each take the scalar step's operations.
template <class V>
inline V envelopeStepOf(V e, V v, V attackPole, V releasePole) noexcept {
    const V c = v > e ? attackPole : releasePole;
    return c * e + (1.0f - c) * v;
}

inline float envelopeStep(float e, float v, float attackPole, float releasePole) noexcept {
    return envelopeStepOf(e, v, attackPole, releasePole);
}

inline float followEnvelope(float& envelope, float v, AttackReleasePoles poles) noexcept {
    envelope = envelopeStep(envelope, v, poles.attack, poles.release);
    return envelope;
}

}  // namespace qm
