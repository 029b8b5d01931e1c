#pragma once
// Locale-free number reading, shared by the host face and by the designer's environment overrides
// (hosts set comma locales, where strtod would stop at the decimal point).

namespace oxl {

// Reads a decimal number the way strtod does in the C locale: leading white space, an optional sign,
// digits with an optional fraction and exponent ("  -6.5dB" reads -6.5; trailing text is ignored).
// Answers false when no number could be read. A number beyond the double range reads as +-infinity.
bool parseLeadingNumber(const char* text, double& value) noexcept;

}  // namespace oxl
