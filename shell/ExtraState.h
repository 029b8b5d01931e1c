#pragma once
// The saved state beyond the host parameters: the five design slots, the tone profile, the live
// block with its keys, the rack's learned profile and the two design-state floats.
//
//   "2POF" | L | presence mask | slots (4L each) | T | tone (4T) | live flag | [live block (4L), four
//   keys] | P | learned profile (4P) | "3TOF" | design factor | designed flag
//
// Integers unsigned 32-bit little-endian, floats as little-endian IEEE-754 single bit patterns. "1POF"
// (an older writer) stops after the slots and goes straight to the design section.
//
// A chunk is outside input: every read compares the wanted length with what remains (never
// position + length with the size, which a huge stored length wraps on a 32-bit build), and the
// reader parses into local copies that are committed only when complete.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/ToneProfile.h"
#include "engine/ChainSettings.h"
#include "rack/LearnedProfile.h"

namespace oxl {

// Little-endian fields, byte by byte, so the format is the same on every processor.
namespace le {
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void putF32(std::vector<std::uint8_t>& out, float f);
void putTag(std::vector<std::uint8_t>& out, const char* fourBytes);
std::uint32_t getU32(const std::uint8_t* p) noexcept;
float getF32(const std::uint8_t* p) noexcept;
}  // namespace le

namespace extra {
inline constexpr char kTag[] = "2POF";
inline constexpr char kTagVersion1[] = "1POF";
inline constexpr char kDesignTag[] = "3TOF";
inline constexpr std::uint32_t kMaxBlockFloats = 1048576;
inline constexpr std::uint32_t kMaxToneFloats = 4096;
inline constexpr std::uint32_t kMaxProfileFloats = 65535;
// Stored values beyond this magnitude (or not numbers) mark a damaged record.
inline constexpr float kMaxMagnitude = 1e12f;
inline constexpr int kSlots = qm::DesignSlots::kStyles;

// Everything a complete record holds, parsed before anything is committed.
struct Parsed {
    bool version1 = false;
    qm::ChainSettings slots[kSlots];
    qm::ToneProfile tone;
    qm::ChainSettings live;
    std::int32_t styleSlot = -1;
    std::int32_t eqPreset = -1;
    std::int32_t fxPreset = -1;
    std::int32_t intentCode = 0;
    bool hasProfile = false;
    qm::LearnedProfile profile;
    float designFactor = 1.0f;
    float designedFlag = 0.0f;
};

// Parses an extra-state record. False when it is not one or ends before its live block is complete
// (nothing may be committed then); blocks are upgraded at `sampleRateHz`.
bool parse(const std::uint8_t* data, std::size_t size, double sampleRateHz, Parsed& out) noexcept;
}  // namespace extra

// Reads stored fields front to back over a byte range.
class ExtraStateReader {
public:
    ExtraStateReader(const std::uint8_t* data, std::size_t size, double sampleRateHz) noexcept
        : data_(data), size_(data ? size : 0), sampleRateHz_(sampleRateHz) {}

    std::size_t remaining() const noexcept { return size_ - position_; }
    // True when the next four bytes are `tag`; does not move.
    bool at(const char* tag) const noexcept;
    bool readU32(std::uint32_t& v) noexcept;
    bool readI32(std::int32_t& v) noexcept;
    bool readF32(float& v) noexcept;
    // True when `count` floats remain; then `out` (when not null) takes the first min(count, capacity)
    // and the position moves past all of them.
    bool readFloats(std::uint32_t count, float* out, std::size_t capacity) noexcept;
    bool fits(std::uint32_t floats) const noexcept { return floats <= remaining() / 4; }

    // Floats per stored block (1..1048576), read from the record's header.
    void setBlockFloats(std::uint32_t floats) noexcept { blockFloats_ = floats; }
    // One stored block into `block`, which first takes the defaults; a block holding a value beyond
    // +-1e12 or not a number stays the default block. False (position unchanged) when the block runs
    // past the end.
    bool readChainSettings(qm::ChainSettings& block) noexcept;

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint32_t blockFloats_ = qm::ChainSettings::kCount;
    double sampleRateHz_;
};

// True when every one of the n floats is a number within +-1e12.
bool allWithinRange(const float* x, std::size_t n) noexcept;

}  // namespace oxl
