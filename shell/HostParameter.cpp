/*
 * Converts one parameter between the host's 0..1 value and its plain value, and turns plain values
 * into display text. The parameter's kind picks the mapping, and both directions branch alike so
 * that one undoes the other, apart from rounding and clamping. Integers, switches and choices snap
 * to whole values on the way to plain.
 */
#include "shell/HostParameter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "rack/dsp/Rounding.h"
#include "shell/TextFormat.h"
#include "rack/dsp/FloatRange.h"

namespace oxl {

namespace {
// NaN-safe clamp: a NaN compares false both ways and must not survive into a value cell.
float clampTo(float v, float lo, float hi) noexcept { return v > lo ? (v < hi ? v : hi) : lo; }
// Plain values go into states and to the host: the product is rounded before the add even where the
// build fuses multiply-adds, so every target gives the same bits (a 0 dB default stays exactly 0).
float roundedProduct(float a, float b) noexcept {
    // The volatile store forces a rounded float into memory, so the compiler can't merge this
    // multiply into the caller's addition.
    volatile float product = a * b;
    return product;
}
}  // namespace

float HostParameter::toPlain(float normalized) const noexcept {
    const float v = qm::unitClamp(normalized);
    switch (kind) {
        case kInteger:
            return static_cast<float>(qm::nearest(std::fma(v, maximum - minimum, minimum)));
        case kChoice: {
            const auto n = static_cast<std::int32_t>(choices.size());
            // Below two choices there is no span to map, and toNormalized would divide by n - 1 =
            // 0. With five choices, 0.3 gives 1.2 and so index 1.
            if (n < 2) return 0.0f;
            return static_cast<float>(qm::nearestIntClamped(v * static_cast<float>(n - 1), 0, n - 1));
        }
        case kSwitch:
            return v >= 0.5f ? 1.0f : 0.0f;
        default:
            break;
    }
    if (logScale && minimum > 0.0f && maximum > 0.0f) return minimum * std::pow(maximum / minimum, v);
    if (skew == 1.0f) return minimum + roundedProduct(v, maximum - minimum);
    // Inverse of the pow in toNormalized: with skew 0.5 over 0..1, 0.25 becomes 0.0625 here and
    // returns as 0.25 there.
    return minimum + roundedProduct(maximum - minimum, std::pow(v, 1.0f / skew));
}

float HostParameter::toNormalized(float plain) const noexcept {
    switch (kind) {
        case kChoice: {
            const auto n = choices.size();
            if (n < 2) return 0.0f;
            return qm::unitClamp(plain / static_cast<float>(n - 1));
        }
        case kSwitch:
            return plain >= 0.5f ? 1.0f : 0.0f;
        default:
            break;
    }
    // Equal limits would make both divisors below zero.
    if (maximum == minimum) return 0.0f;
    // Ordering the limits lets a reversed range work: with minimum 10 and maximum 0, plain 7.5
    // gives 0.25. Clamping first also keeps the logarithm's argument positive.
    const float x = clampTo(plain, std::min(minimum, maximum), std::max(minimum, maximum));
    if (kind == kContinuous && logScale && minimum > 0.0f && maximum > 0.0f)
        return qm::unitClamp(std::log(x / minimum) / std::log(maximum / minimum));
    const float t = (x - minimum) / (maximum - minimum);
    // Integers ignore skew here because toPlain maps them linearly too.
    if (kind == kInteger || skew == 1.0f) return qm::unitClamp(t);
    return qm::unitClamp(std::pow(t, skew));
}

std::string HostParameter::defaultText(float plain) const {
    char buf[64];
    TextWriter w(buf, sizeof buf);
    switch (kind) {
        case kInteger:
            w.integer(qm::nearestInt(plain));
            break;
        case kChoice:
            if (choices.empty()) return {};
            return choices[static_cast<std::size_t>(
                qm::nearestIntClamped(plain, 0, static_cast<std::int32_t>(choices.size()) - 1))];
        case kSwitch:
            w.text(plain >= 0.5f ? "On" : "Off");
            break;
        default: {
            w.fixed(plain, static_cast<int>(std::min<std::uint32_t>(decimals, 40)));
            // A negative value that rounds to zero reads without its minus sign.
            if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1)) return buf + 1;
            break;
        }
    }
    return buf;
}

HostParameter makeChoiceParameter(std::string id, std::string name, std::vector<std::string> choices,
                                  int defaultIndex) {
    HostParameter p;
    p.kind = HostParameter::kChoice;
    p.id = std::move(id);
    p.name = std::move(name);
    p.choices = std::move(choices);
    p.minimum = 0.0f;
    // Reads p.choices because the argument has been moved from; the empty test stops size() - 1
    // from wrapping.
    p.maximum = p.choices.empty() ? 0.0f : static_cast<float>(p.choices.size() - 1);
    p.defaultValue = static_cast<float>(defaultIndex);
    p.skew = 1.0f;
    p.logScale = false;
    p.decimals = 2;
    p.automatable = true;
    return p;
}

}  // namespace oxl
