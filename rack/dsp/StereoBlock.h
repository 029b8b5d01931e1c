#pragma once
// One block of audio: two channel pointers, left then right; the frame count travels separately.
// One-channel renders pass the same pointer twice.
namespace qm {
struct StereoBlock {
    float* left = nullptr;
    float* right = nullptr;
    float* channel(int c) const noexcept { return c == 0 ? left : right; }
    bool aliased() const noexcept { return left == right; }
    int channelCount() const noexcept { return aliased() ? 1 : 2; }
    // (left + right) / 2 of frame i, halved first so that full-scale input cannot overflow; the one
    // channel itself when aliased.
    float mid(int i) const noexcept { return aliased() ? left[i] : 0.5f * left[i] + 0.5f * right[i]; }
};
}  // namespace qm
