#pragma once
// Locale-independent number texts. Hosts call setlocale, and printf/strtod would then write and read
// "0,5" in some locales; std::to_chars/std::from_chars never look at the locale and give the same
// correctly rounded digits as printf("%.*f") in the C locale.
#include <cstddef>
#include <cstdint>
#include <string>

namespace oxl {

// Appends to a fixed character buffer, always zero-terminated, silently truncating at its end.
// Covers the printf forms the display texts need: "%.*f", "%+.*f", "%d", "%+d" and literal text.
class TextWriter {
public:
    TextWriter(char* buffer, std::size_t size) noexcept;

    TextWriter& text(const char* s) noexcept;
    TextWriter& fixed(double x, int decimals) noexcept;        // "%.*f"
    TextWriter& signedFixed(double x, int decimals) noexcept;  // "%+.*f"
    TextWriter& integer(std::int64_t v) noexcept;              // "%d"
    TextWriter& signedInteger(std::int64_t v) noexcept;        // "%+d"

    std::size_t length() const noexcept { return length_; }
    const char* c_str() const noexcept { return buffer_; }

private:
    void put(const char* s, std::size_t n) noexcept;

    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// One-shot helpers returning std::string (host-thread use only).
std::string formatFixed(double x, int decimals);
std::string formatSignedFixed(double x, int decimals);

// Reads a decimal number the way strtod does in the C locale: leading white space, an optional sign,
// digits with an optional fraction and exponent ("  -6.5dB" reads -6.5; trailing text is ignored).
// Answers false when no number could be read. A number beyond the double range reads as +-infinity.
bool parseLeadingNumber(const char* text, double& value) noexcept;

}  // namespace oxl
