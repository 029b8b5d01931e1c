/*
 * Turns numbers and literal strings into text by appending them to a caller's character buffer.
 * The public appenders end in put, the one place that copies bytes, and return the writer so that
 * calls can be chained. The two free functions run such a chain on a stack buffer and return the
 * result as a string.
 */
#include "shell/TextFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace oxl {

TextWriter::TextWriter(char* buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
}

// Keeps length_ at most size_ - 1, so the subtraction can't wrap and the terminator fits. With
// size 4 and "ab" stored, "xyz" adds only "x".
void TextWriter::put(const char* s, std::size_t n) noexcept {
    if (size_ == 0) return;
    const std::size_t room = size_ - 1 - length_;
    if (n > room) n = room;
    std::memcpy(buffer_ + length_, s, n);
    length_ += n;
    buffer_[length_] = '\0';
}

TextWriter& TextWriter::text(const char* s) noexcept {
    if (s) put(s, std::strlen(s));
    return *this;
}

TextWriter& TextWriter::fixed(double x, int decimals) noexcept {
    if (decimals < 0) decimals = 0;
    if (decimals > 40) decimals = 40;
    // Worst case: 309 integer digits, point, 40 decimals, sign.
    char tmp[360];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::fixed, decimals);
    put(tmp, r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - tmp) : 0);
    return *this;
}

// The sign bit decides, not a comparison, so -0.04 at one decimal gives "-0.0" without a plus.
TextWriter& TextWriter::signedFixed(double x, int decimals) noexcept {
    // printf's '+' flag: a sign on every value that does not already carry a minus.
    if (!std::signbit(x)) put("+", 1);
    return fixed(x, decimals);
}

TextWriter& TextWriter::integer(std::int64_t v) noexcept {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(tmp, static_cast<std::size_t>(r.ptr - tmp));
    return *this;
}

TextWriter& TextWriter::signedInteger(std::int64_t v) noexcept {
    if (v >= 0) put("+", 1);
    return integer(v);
}

std::string formatFixed(double x, int decimals) {
    char buf[400];
    return TextWriter(buf, sizeof buf).fixed(x, decimals).c_str();
}

std::string formatSignedFixed(double x, int decimals) {
    char buf[400];
    return TextWriter(buf, sizeof buf).signedFixed(x, decimals).c_str();
}

}  // namespace oxl
