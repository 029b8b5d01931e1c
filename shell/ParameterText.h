#pragma once
// Display texts of suite settings: the value of a descriptor row, worded by the row's kind and unit
// ("+1.5 dB", "4.9:1", "6.5 kHz", "120 ms", "+0 st"). Locale-free; safe from any thread.
#include <cstddef>

namespace oxl {

// Writes the text for `value` of descriptor row `descriptorIndex` (clamped to the table) into `text`
// (always zero-terminated, truncated at `size`).
void formatSuiteValue(int descriptorIndex, char* text, std::size_t size, float value) noexcept;

}  // namespace oxl
