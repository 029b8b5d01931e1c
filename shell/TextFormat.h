#pragma once
// Locale-independent number texts. Hosts call setlocale, and printf/strtod would then write and read
// "0,5" in some locales; std::to_chars/std::from_chars never look at the locale and give the same
// correctly rounded digits as printf("%.*f") in the C locale.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/LeadingNumber.h"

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

}  // namespace oxl
