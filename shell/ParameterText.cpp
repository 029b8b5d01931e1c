/*
 * Turns plain parameter values into display text. FenoForOxl::formatParameter looks up the
 * descriptor row of a host index, words front-panel and user-EQ values itself and passes other
 * numeric rows to formatSuiteValue. That function chooses by the row's kind and leaves values with
 * a unit to formatContinuous. A false result means the parameter's own choice or default text is
 * to be shown. The lookups depend on hostToDescriptor_ and eqFieldKinds_, so buildParameters must
 * have run first.
 */
#include "shell/ParameterText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "data/ParameterDescriptors.h"
#include "rack/dsp/Rounding.h"
#include "shell/FenoForOxl.h"
#include "shell/ParameterLayout.h"
#include "shell/TextFormat.h"

namespace oxl {

namespace {

bool startsWith(const char* s, const char* prefix) noexcept {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Magnitudes that would print as a signed zero read as plain zero ("+0.0 dB", never "-0.0 dB").
double snapToZero(double x, double below) noexcept {
    return std::fabs(x) < below ? 0.0 : x;
}

// The unit is matched by prefix and the first match wins, so order matters: "dBT" is tested before
// "dB", or true-peak values would lose their "TP". Plain seconds are compared as a whole string. A
// unit that matches nothing prints two decimals and no suffix.
void formatContinuous(TextWriter& w, const char* unit, double x) noexcept {
    if (startsWith(unit, "st")) {
        w.fixed(x, 1).text(" st");
    } else if (startsWith(unit, "%")) {
        w.fixed(x, 0).text("%");
    } else if (startsWith(unit, ":")) {
        // A ratio from 19.95 up rounds to 20:1 and acts as a limiter.
        if (x >= 19.95)
            w.text("Limit");
        else
            w.fixed(x, 1).text(":1");
    } else if (startsWith(unit, "Hz")) {
        // From 9950 Hz "%.1f kHz" would read 10.0; whole kilohertz from there.
        if (x >= 9950.0)
            w.fixed(x / 1000.0, 0).text(" kHz");
        else if (x >= 1000.0)
            w.fixed(x / 1000.0, 1).text(" kHz");
        else
            w.fixed(x, 0).text(" Hz");
    } else if (startsWith(unit, "LU")) {
        w.fixed(x, 1).text(" LUFS");
    } else if (startsWith(unit, "Q")) {
        w.text("Q ").fixed(x, 1);
    } else if (startsWith(unit, "ct")) {
        w.fixed(x, 1).text(" ct");
    } else if (startsWith(unit, "de")) {
        w.fixed(x, 0).text(" deg");
    } else if (startsWith(unit, "dBT")) {
        w.signedFixed(x, 1).text(" dBTP");
    } else if (startsWith(unit, "dB")) {
        w.signedFixed(x, 1).text(" dB");
    } else if (startsWith(unit, "ms")) {
        // Decimals shrink as the value grows: 4.5 gives "4.50 ms", 12.34 gives "12.3 ms", 120
        // gives "120 ms" and 1500 gives "1.50 s".
        if (x >= 1000.0)
            w.fixed(x / 1000.0, 2).text(" s");
        else if (x >= 100.0)
            w.fixed(x, 0).text(" ms");
        else if (x >= 10.0)
            w.fixed(x, 1).text(" ms");
        else
            w.fixed(x, 2).text(" ms");
    } else if (std::strcmp(unit, "s") == 0) {
        w.fixed(x, 2).text(" s");
    } else if (startsWith(unit, "x")) {
        w.text("x").fixed(x, 2);
    } else {
        w.fixed(x, 2);
    }
}

}  // namespace

void formatSuiteValue(int descriptorIndex, char* text, std::size_t size, float value) noexcept {
    const int index = std::clamp(descriptorIndex, 0, qm::kDescriptorCount - 1);
    const qm::ParameterDescriptor& d = qm::parameterDescriptors[static_cast<std::size_t>(index)];
    TextWriter w(text, size);
    const double x = value;
    switch (d.descriptorKind()) {
        case qm::DescriptorKind::kSwitch:
            w.text(x > 0.5 ? "On" : "Off");
            return;
        // Semitone counts carry a sign because they are shifts, so 3 reads "+3 st"; other integers
        // print bare.
        case qm::DescriptorKind::kInteger:
            if (startsWith(d.unit, "st"))
                w.signedInteger(qm::nearestInt(x)).text(" st");
            else
                w.integer(qm::nearestInt(x));
            return;
        // Choice rows also land here and would print as numbers, which is why formatParameter
        // turns them away before calling.
        default:
            formatContinuous(w, d.unit, x);
            return;
    }
}

// On false, text is left untouched and parameterDisplay falls back to the parameter's defaultText.
bool FenoForOxl::formatParameter(std::int32_t index, std::string& text, float plain) {
    if (!validParameter(index)) return false;
    char buf[48];
    TextWriter w(buf, sizeof buf);
    const double x = plain;
    const std::int32_t descriptor = hostToDescriptor_[static_cast<std::size_t>(index)];
    if (descriptor < 0) {
        // The case labels are positions in the front-panel block of buildParameters and must move
        // with it.
        switch (index) {
            case 0:  // "output"
            case 7:  // "air"
                // The threshold is half of the last printed digit: with one decimal, -0.04 becomes
                // 0 while -0.05 is kept.
                w.signedFixed(snapToZero(x, 0.05), 1).text(" dB");
                break;
            case 4:
            case 5:
            case 6:
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:  // percentage controls
                w.fixed(x, 0).text("%");
                break;
            case 22:  // "heard": fraction of 30 s
                w.fixed(30.0 * x, 0).text(" s");
                break;
            case 23:  // "meter_in", "meter_out": 0..1 spans -60..0 dB
            case 24:
                // 0 gives -60 dB, 0.5 gives -30 dB and 1 gives 0 dB.
                w.fixed(60.0 * x - 60.0, 0).text(" dB");
                break;
            case 25:  // "meter_gr": 0..1 spans 0..24 dB of reduction
                // The stored amount is positive and the minus sign is written as text: 0.25 gives
                // "-6.0 dB".
                w.text("-").fixed(24.0 * x, 1).text(" dB");
                break;
            default: {
                // Front-panel switches and lists, step and tune-note switches and the engine
                // entries leave here with false.
                if (index < kFirstEqHost || index >= kFirstEqHost + kEqParameterCount) return false;
                // The kind table starts at the first EQ parameter, so host index 29 reads entry 3,
                // the on field of the second band.
                switch (static_cast<EqFieldKind>(eqFieldKinds_[static_cast<std::size_t>(index - kFirstEqHost)])) {
                    case EqFieldKind::kFreq:
                    case EqFieldKind::kQ:
                        w.signedFixed(snapToZero(x, 0.005), 2).text(" oct");
                        break;
                    case EqFieldKind::kGain:
                        w.signedFixed(snapToZero(x, 0.05), 1).text(" dB");
                        break;
                    default:
                        return false;  // on, type and dynamics show their choice texts
                }
                break;
            }
        }
        text = buf;
        return true;
    }
    // Choice rows and the two preset lists show their choice text.
    const qm::ParameterDescriptor& d = qm::parameterDescriptors[static_cast<std::size_t>(descriptor)];
    if (d.descriptorKind() == qm::DescriptorKind::kChoice || descriptor == kCompPresetDescriptor ||
        descriptor == kRoomPresetDescriptor)
        return false;
    formatSuiteValue(descriptor, buf, sizeof buf, plain);
    text = buf;
    return true;
}

}  // namespace oxl
