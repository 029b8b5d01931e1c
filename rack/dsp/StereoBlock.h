#pragma once
// One block of audio: two channel pointers, left then right; the frame count travels separately.
// One-channel renders pass the same pointer twice.
namespace qm {
struct StereoBlock {
    float* left = nullptr;
    float* right = nullptr;
    float* channel(int c) const noexcept { return c == 0 ? left : right; }
    bool aliased() const noexcept { return left == right; }
};
}  // namespace qm
