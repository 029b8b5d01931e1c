#pragma once
// Running maximum of a module read-out (a gain reduction in dB) that the engine takes and clears
// after every piece for its meters.
namespace qm {

struct PeakHold {
    float value = 0.0f;

    void note(float x) noexcept {
        if (x > value) value = x;
    }
    float take() noexcept {
        const float v = value;
        value = 0.0f;
        return v;
    }
};

}  // namespace qm
