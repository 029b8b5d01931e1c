#include "platform/LeadingNumber.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace oxl {

bool parseLeadingNumber(const char* text, double& value) noexcept {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // from_chars takes no '+' and would accept a second '-' after ours: the sign is ours alone.
    if (*p == '-' || *p == '+') return false;
    const char* end = p + std::strlen(p);
    double v = 0.0;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    if (r.ptr == p) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // strtod's answer: +-HUGE_VAL on overflow, 0 on underflow. Tell them apart by the exponent.
        const char* e = p;
        while (e < r.ptr && *e != 'e' && *e != 'E') ++e;
        const bool tiny = (e < r.ptr && e + 1 < r.ptr && e[1] == '-');
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    value = negative ? -v : v;
    return true;
}

}  // namespace oxl
