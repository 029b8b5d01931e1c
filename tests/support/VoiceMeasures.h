#pragma once
// What a listener's meter says about a rendered voice: loudness as the designer counts it, sample and
// true peak, the 100 ms crest percentiles, and the safety limiter's work; plus a driver that renders a
// take through a designed block the way the plug-in plays it, and a corpus reader for real recorded
// voices (tests/scripts/real_voices.sh). Header-only: the measuring tool (bench/) shares it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analysis/Loudness.h"
#include "analysis/TakeAnalyser.h"
#include "engine/ChainEngine.h"
#include "engine/ChainRequests.h"
#include "engine/ChainSettings.h"

namespace test {

inline float dbOf(double linear) { return linear > 1e-12 ? static_cast<float>(20.0 * std::log10(linear)) : -240.0f; }

inline float samplePeakDb(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return dbOf(p);
}

// True peak by 4x oversampling through a Hann-windowed sinc of 16 taps per phase (within about
// 0.1 dB of a meter's for voice).
inline float truePeakDb(const std::vector<float>& x) {
    constexpr int kOver = 4, kHalf = 8;
    double h[kOver][2 * kHalf];
    for (int p = 0; p < kOver; ++p)
        for (int k = 0; k < 2 * kHalf; ++k) {
            const double t = (k - kHalf + 1) - static_cast<double>(p) / kOver;  // tap offset from the point
            const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
            const double w = 0.5 + 0.5 * std::cos(M_PI * t / (kHalf + 0.5));
            h[p][k] = sinc * w;
        }
    double peak = 0.0;
    const auto n = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; i < n; ++i) {
        peak = std::max(peak, static_cast<double>(std::fabs(x[static_cast<std::size_t>(i)])));
        for (int p = 1; p < kOver; ++p) {
            double acc = 0.0;
            for (int k = 0; k < 2 * kHalf; ++k) {
                const std::int64_t j = i + k - kHalf + 1;
                if (j >= 0 && j < n) acc += h[p][k] * x[static_cast<std::size_t>(j)];
            }
            peak = std::max(peak, std::fabs(acc));
        }
    }
    return dbOf(peak);
}

struct CrestPercentiles {
    float p50 = 0.0f, p90 = 0.0f, p99 = 0.0f;
};

// The voice band of a take: a 12 dB/oct high-pass at 80 Hz run forward and backward, so it takes out
// the rumble and pops under a voice without moving the phase of what it keeps.
inline std::vector<float> voiceBand(const std::vector<float>& x, double rateHz) {
    const double w0 = 2.0 * M_PI * 80.0 / rateHz, alpha = std::sin(w0) / (2.0 * M_SQRT1_2), c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y(x.begin(), x.end());
    const auto run = [&](auto first, auto last) {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (auto it = first; it != last; ++it) {
            const double v = *it, o = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = o;
            *it = o;
        }
    };
    run(y.begin(), y.end());
    run(y.rbegin(), y.rend());
    return std::vector<float>(y.begin(), y.end());
}

// Peak over RMS of each 100 ms window that holds voice (RMS within 30 dB of the loudest windows'
// 95th percentile), in dB; its 50th, 90th and 99th percentiles. The same rule on any level of the same
// take picks the same windows. With `voice` given (the take as it came in, aligned), only the windows
// that hold voice in both count: a chain's compressors lift pauses into the 30 dB and its expander
// pushes the noise of others out, and neither makes a pause's click part of the voice.
// The windows are counted on four grids a quarter window apart, pooled: on one grid the 99th
// percentile is the crest of one or two windows, and where a word's onset falls against the grid moves
// it by more than a decibel on an unchanged take (a sung take read 11.3 dB, and 12.6 dB delayed by 75 ms).
// Both are read on the voice band: rumble and pops under the voice fill a window's RMS before a word,
// and the chain's low cut takes them out (up to 8 dB of one window of a speaker's take).
inline CrestPercentiles crest100ms(const std::vector<float>& xIn, double rateHz,
                                   const std::vector<float>* voiceIn = nullptr) {
    const std::size_t w = static_cast<std::size_t>(0.1 * rateHz);
    if (w < 4) return {};
    const std::vector<float> x = voiceBand(xIn, rateHz);
    const std::vector<float> voiceBandOf = voiceIn ? voiceBand(*voiceIn, rateHz) : std::vector<float>{};
    const std::vector<float>* voice = voiceIn ? &voiceBandOf : nullptr;
    // Each window's RMS and crest from `start` on, and which windows lie within 30 dB of the loudest.
    const auto windows = [w](const std::vector<float>& y, std::size_t start, std::vector<float>& crest,
                             std::vector<bool>& held) {
        std::vector<float> rms;
        for (std::size_t at = start; at + w <= y.size(); at += w) {
            double e = 0.0;
            float p = 0.0f;
            for (std::size_t i = at; i < at + w; ++i) {
                e += double(y[i]) * y[i];
                p = std::max(p, std::fabs(y[i]));
            }
            rms.push_back(dbOf(std::sqrt(e / double(w))));
            crest.push_back(dbOf(p) - rms.back());
        }
        if (rms.empty()) return;
        std::vector<float> sorted(rms);
        std::sort(sorted.begin(), sorted.end());
        const float top = sorted[static_cast<std::size_t>(0.95 * double(sorted.size() - 1))];
        for (const float r : rms) held.push_back(r > top - 30.0f);
    };
    std::vector<float> kept;
    for (std::size_t phase = 0; phase < 4; ++phase) {
        std::vector<float> crest, voiceCrest;
        std::vector<bool> held, voiceHeld;
        windows(x, phase * w / 4, crest, held);
        if (voice) windows(*voice, phase * w / 4, voiceCrest, voiceHeld);
        for (std::size_t i = 0; i < crest.size(); ++i)
            if (held[i] && (!voice || (i < voiceHeld.size() && voiceHeld[i]))) kept.push_back(crest[i]);
    }
    if (kept.empty()) return {};
    std::sort(kept.begin(), kept.end());
    const auto at = [&](double q) { return kept[static_cast<std::size_t>(q * double(kept.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.9), at(0.99)};
}

struct Render {
    std::vector<float> out;     // left channel, aligned with the input
    float limiterOver3 = 0.0f;  // share of samples in 32-sample pieces where the safety limiter took > 3 dB
    float limiterOverHalf = 0.0f;
    float limiterMaxDb = 0.0f;
    float deEsserMeanDb = 0.0f;  // the de-esser's mean reduction over the pieces where it works (> 0.5 dB)
};

// A mono take through a private engine holding `block`, driven as the plug-in drives its own in 512-frame
// host blocks (cut into 32-frame pieces so the safety limiter's reduction is read piece by piece). The
// take is played once before the one measured, so the slow followers have settled. Returns are heard
// when the block has them.
inline Render renderThrough(const qm::ChainSettings& block, const std::vector<float>& x, double rateHz,
                            const qm::DesignRequest& request, bool lowLatency) {
    const auto engine = std::make_unique<qm::ChainEngine>();
    engine->prepare(rateHz);
    engine->designRequest = request;
    engine->applySettings(true);
    engine->setSettings(block, true);
    engine->setLowLatency(lowLatency);
    engine->wetTarget = engine->wetCurrent = 1.0f;
    engine->snap = false;
    const int latency = engine->latency();
    Render r;
    std::vector<float> left(x.size() + static_cast<std::size_t>(latency), 0.0f);
    std::size_t over3 = 0, overHalf = 0, essing = 0;
    double essSum = 0.0;
    constexpr int kPiece = 32;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<float> in(x);
        in.resize(left.size(), 0.0f);
        std::vector<float> right(in);
        for (std::size_t at = 0; at < in.size(); at += kPiece) {
            const int m = static_cast<int>(std::min<std::size_t>(kPiece, in.size() - at));
            qm::ChainMeters meters;
            engine->frameCounter += m;
            engine->process(qm::StereoBlock{&in[at], &right[at]}, m, meters);
            if (pass == 1) {
                std::copy(&in[at], &in[at] + m, &left[at]);
                if (meters.safetyLimiterDb > 3.0f) over3 += static_cast<std::size_t>(m);
                if (meters.safetyLimiterDb > 0.5f) overHalf += static_cast<std::size_t>(m);
                r.limiterMaxDb = std::max(r.limiterMaxDb, meters.safetyLimiterDb);
                if (meters.deEsserDb > 0.5f) essSum += meters.deEsserDb, ++essing;
            }
        }
    }
    r.out.assign(left.begin() + latency, left.end());
    r.deEsserMeanDb = essing > 0 ? static_cast<float>(essSum / static_cast<double>(essing)) : 0.0f;
    r.limiterOver3 = static_cast<float>(over3) / static_cast<float>(std::max<std::size_t>(x.size(), 1));
    r.limiterOverHalf = static_cast<float>(overHalf) / static_cast<float>(std::max<std::size_t>(x.size(), 1));
    return r;
}

// The front panel as a fresh plug-in has it: every macro at its default ("tone" 50 %).
inline qm::DesignRequest frontPanelDefaults() {
    qm::DesignRequest r;
    r.toneAmount = 0.5f;
    return r;
}

// The files of a corpus directory whose names start with `prefix` and end in "_a.wav" (first takes),
// sorted; empty when the directory is missing.
inline std::vector<std::string> corpusTakes(const char* dir, const char* prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!dir || !std::filesystem::is_directory(dir, ec)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > 6 && name.compare(name.size() - 6, 6, "_a.wav") == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A 16-bit PCM WAV as the corpus script writes it: the first channel and the rate; empty when the file
// is missing or of another kind.
inline std::vector<float> readPcm16Wav(const std::string& path, double& rateHz) {
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return {};
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    char head[8];
    while (in.read(head, 8)) {
        std::uint32_t size;
        std::memcpy(&size, head + 4, 4);
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
            std::vector<char> fmt(size);
            in.read(fmt.data(), size);
            std::uint16_t format;
            std::memcpy(&format, fmt.data(), 2);
            std::memcpy(&channels, fmt.data() + 2, 2);
            std::memcpy(&rate, fmt.data() + 4, 4);
            std::memcpy(&bits, fmt.data() + 14, 2);
            if ((format != 1 && format != 0xFFFE) || bits != 16 || channels == 0) return {};
        } else if (std::memcmp(head, "data", 4) == 0 && channels) {
            std::vector<std::int16_t> pcm(size / 2);
            in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
            std::vector<float> out;
            for (std::size_t i = 0; i + channels <= pcm.size(); i += channels) out.push_back(pcm[i] / 32768.0f);
            rateHz = rate;
            return out;
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return {};
}

// The engine cold, as the plug-in plays a published block (low latency on, no spectral stage, the
// given front panel), the mono take on both channels in host blocks of the engine's largest size,
// aligned by its latency. Unlimited: the output gain 20 dB lower and the output raised by as much
// afterwards, so the safety limiter never acts (the output gain is the chain's last stage).
struct LiveTake {
    std::vector<float> left;
    float peakWithoutLimiterDb;  // the output's sample peak plus the safety limiter's largest reduction
};

inline LiveTake liveRender(const qm::ChainSettings& played, const std::vector<float>& x, double rateHz,
                           const qm::DesignRequest& panel, bool unlimited = false) {
    const float under = unlimited ? 20.0f : 0.0f;
    qm::ChainSettings block = played;
    block[qm::cs::kOutputGainDb] -= under;
    auto engine = std::make_unique<qm::ChainEngine>();
    engine->designRequest = panel;
    engine->spectralAllowed = false;
    engine->prepare(rateHz);
    engine->setSettings(block, true);
    engine->setLowLatency(true);
    engine->wetTarget = 1.0f;
    const auto latency = static_cast<std::size_t>(engine->latency());
    std::vector<float> left(x), right(x);
    left.resize(x.size() + latency, 0.0f);
    right.resize(left.size(), 0.0f);
    qm::ChainMeters meters;
    for (std::size_t pos = 0; pos < left.size(); pos += qm::ChainEngine::kMaxFrames) {
        const int frames = static_cast<int>(std::min<std::size_t>(qm::ChainEngine::kMaxFrames, left.size() - pos));
        engine->frameCounter += frames;
        if (engine->snap) {
            engine->wetCurrent = engine->wetTarget;
            engine->snap = false;
        }
        engine->process({left.data() + pos, right.data() + pos}, frames, meters);
    }
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(latency));
    const float raise = std::pow(10.0f, under / 20.0f);
    for (float& v : left) v *= raise;
    const float peak = meters.outputPeak > 1e-9f ? 20.0f * std::log10(meters.outputPeak) + under : -180.0f;
    return {std::move(left), peak + meters.safetyLimiterDb};
}

// The designer's render runs late by the look-aheads it keeps (expander, de-esser, saturation): the
// lag within 10 ms that lines it up with the live output, so that windows on both see the same audio.
inline std::size_t renderLag(const std::vector<float>& design, const std::vector<float>& live, double rateHz) {
    std::size_t lag = 0;
    double best = -1.0;
    const auto most = static_cast<std::size_t>(0.01 * rateHz);
    for (std::size_t k = 0; k <= most && k < design.size(); ++k) {
        double dot = 0.0;
        for (std::size_t i = 0; i + k < design.size() && i < live.size(); i += 2)
            dot += static_cast<double>(design[i + k]) * live[i];
        if (dot > best) best = dot, lag = k;
    }
    return lag;
}

}  // namespace test
