#pragma once
// On/off fade carried by every rack module and the gate: output = dry + (wet - dry) x weight.
// A module is live while current > 0 or target > 0; a module that is not live leaves the audio
// unchanged and keeps its state.
namespace qm {

struct ActivityRamp {
    float current = 0.0f;  // present weight of the module's output, 0..1
    float target = 0.0f;   // 1 while switched on, 0 while off
    float step = 0.0f;     // change per frame, e.g. 1 / (0.02 fs) for a 20 ms fade

    // Per-frame weights of one advanced block: weight(i) = start + (i + 1) x increment, so the last
    // frame reaches the new current.
    struct Span {
        float start = 0.0f;
        float increment = 0.0f;
        float weight(int i) const noexcept { return start + static_cast<float>(i + 1) * increment; }
    };

    bool live() const noexcept { return current > 0.0f || target > 0.0f; }

    void setFadeSeconds(double seconds, double sampleRate) noexcept {
        step = static_cast<float>(1.0 / (seconds * sampleRate));
    }

    // Moves current toward target by step x frames without passing it; 0 frames change nothing.
    Span advance(int frames) noexcept {
        Span span{current, 0.0f};
        if (frames <= 0) return span;
        const float delta = step * static_cast<float>(frames);
        float next = current;
        if (current < target) next = current + delta > target ? target : current + delta;
        else if (current > target) next = current - delta < target ? target : current - delta;
        span.increment = (next - current) / static_cast<float>(frames);
        current = next;
        return span;
    }

    static float mix(float dry, float wet, float weight) noexcept { return dry + (wet - dry) * weight; }
};

}  // namespace qm
