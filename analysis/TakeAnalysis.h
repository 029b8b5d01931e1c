#pragma once
#include <cstdint>
#include <vector>

namespace qm {

enum class FrameClass : std::uint8_t {
    Silent = 0,
    Voiced = 1,
    Sibilant = 2,
    Breath = 3,
    Other = 4,
};

inline bool isVoiceClass(FrameClass c) noexcept {
    return c == FrameClass::Voiced || c == FrameClass::Sibilant || c == FrameClass::Other;
}

struct TakeAnalysis {
    std::int32_t fftSize = 4096;
    std::int32_t hopSize = 2048;
    std::vector<FrameClass> frameClasses;
};

}  // namespace qm
