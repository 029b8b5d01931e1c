// The input is decoded into a short take (5 to 12 s at a rate from the input, built from segments of
// silence, DC, clipped and clean tones, noise, clicks and NaN patches at levels from the input), which
// is analysed, condensed into a tone profile and designed for one style. Every float of the design
// and of the profile is finite.
#include <algorithm>
#include <cmath>
#include <vector>

#include "FuzzSupport.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignPass.h"
#include "design/ToneLoop.h"

namespace {

constexpr double kRates[] = {8000.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0};
constexpr int kMaxSegments = 24;

struct Noise {
    std::uint32_t s;
    float next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

// One segment: a shape, a level in dB (-120 .. +24 dBFS, or a hostile value) and a pitch.
void fillSegment(float* x, std::int64_t n, double rate, fuzz::Bytes& in) {
    const std::uint8_t shape = in.u8() % 10;
    const std::uint8_t levelByte = in.u8();
    const float amplitude = levelByte >= 250 ? in.hostileFloat()
                                             : std::pow(10.0f, (static_cast<float>(levelByte) * 0.576f - 120.0f) / 20.0f);
    const double hz = 60.0 + 8.0 * in.u8() + 0.03 * in.u8();
    Noise noise{in.u32() | 1u};
    const double step = 2.0 * 3.14159265358979323846 * hz / rate;
    double phase = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(std::sin(phase));
        phase += step;
        if (phase > 6.283185307179586) phase -= 6.283185307179586;
        float v;
        switch (shape) {
            case 0: v = 0.0f; break;
            case 1: v = amplitude; break;                                             // DC
            case 2: v = amplitude * s; break;                                         // a tone
            case 3: v = std::fmax(-0.5f, std::fmin(0.5f, 4.0f * amplitude * s)); break;  // a clipped tone
            case 4: v = amplitude * noise.next(); break;
            case 5: v = amplitude * (0.6f * s + 0.3f * static_cast<float>(std::sin(2.0 * phase)) + 0.1f * noise.next()); break;
            case 6: v = (i % 4800) < 3 ? amplitude : 0.0f; break;                     // clicks
            case 7: v = (i % 1000) < 10 ? std::numeric_limits<float>::quiet_NaN() : amplitude * s; break;
            case 8: v = amplitude * s * static_cast<float>(i) / static_cast<float>(n); break;  // a swell
            default: v = std::fmax(-1.0f, std::fmin(1.0f, amplitude * noise.next() * 8.0f)); break;  // clipped noise
        }
        x[i] = v;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    const double rate = kRates[in.below(std::size(kRates))];
    // Twelve seconds at the highest rate would make every input slow; the highest rate gets five.
    const double seconds = rate > 50000.0 ? 5.0 : 5.0 + 7.0 * in.u8() / 255.0;
    const int style = static_cast<int>(in.below(5));
    const double tempo = 60.0 + in.u8();
    const bool askTheChain = in.u8() & 1;
    const auto count = static_cast<std::int64_t>(seconds * rate);

    std::vector<float> take(static_cast<std::size_t>(count), 0.0f);
    const int segments = 1 + static_cast<int>(in.below(kMaxSegments));
    std::int64_t at = 0;
    for (int k = 0; k < segments && at < count; ++k) {
        const std::int64_t left = count - at;
        const std::int64_t n = k + 1 == segments ? left : std::max<std::int64_t>(1, left * (1 + in.u8()) / 256);
        fillSegment(take.data() + at, n, rate, in);
        at += n;
    }

    const qm::TakeAnalysis analysis = qm::analyze(take.data(), count, nullptr, rate);
    const qm::ToneProfile profile = qm::toneProfile(analysis);
    fuzz::check(fuzz::allFinite(profile.v, qm::ToneProfile::kCount), "tone profile not finite");

    qm::DesignContext context;
    const qm::ProbeRequest record{};
    if (askTheChain) context.probe = qm::ChainProbe{qm::probeDryPeak, &record};
    std::vector<float> out;
    const qm::ChainSettings design =
        qm::designPass(analysis, take.data(), count, style, nullptr, out, nullptr, rate, tempo, 0.0f, context);
    for (int i = 0; i < qm::ChainSettings::kCount; ++i)
        fuzz::check(std::isfinite(design[i]), "design float not finite", i);
    fuzz::check(static_cast<std::int64_t>(out.size()) == count || out.empty(), "processed take of another length",
                static_cast<long long>(out.size()));
    return 0;
}
