#pragma once
// Whole takes for the design benchmark and the cache checks: looped espeak-ng speech over a pink
// floor, a sung take with esses, breaths and plosives, and that sung take driven into a hard clip
// with mouth clicks on top.
// Each is cut or looped to the length asked for and analysed as the analysis thread does it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <cstring>

#include "analysis/AnalysisThread.h"
#include "analysis/AnalysisWorkerState.h"
#include "analysis/TakeAnalyser.h"
#include "design/DesignJob.h"
#include "design/LoudnessMatch.h"
#include "platform/Life.h"
#include "support/Signals.h"
#include "support/SungTake.h"

namespace test {

enum class DesignTakeKind : int { kSpeech = 0, kSung = 1, kClippedSung = 2 };

inline const char* designTakeName(DesignTakeKind kind) {
    switch (kind) {
        case DesignTakeKind::kSpeech: return "speech";
        case DesignTakeKind::kSung: return "sung";
        case DesignTakeKind::kClippedSung: return "clipped sung";
    }
    return "?";
}

// The take's samples; empty when espeak-ng or sox are missing for the speech.
inline std::vector<float> designTakeSamples(DesignTakeKind kind, double seconds, double rateHz) {
    const std::size_t n = static_cast<std::size_t>(seconds * rateHz);
    std::vector<float> x;
    if (kind == DesignTakeKind::kSpeech) {
        return speechOverFloor(
            "Sing it again, a little softer this time. The quick brown fox jumps over the lazy dog. "
            "We hold the note and let it ring before the chorus comes back around.",
            seconds, static_cast<int>(rateHz), std::pow(10.0, -70.0 / 20.0), 17);
    }
    SungTakeSpec spec;
    spec.rateHz = rateHz;
    spec.seconds = seconds;
    spec.sibilants = 6;
    spec.breaths = 4;
    spec.plosives = 3;
    x = sungTake(spec).samples;
    x.resize(n, 0.0f);
    if (kind == DesignTakeKind::kClippedSung) {
        // Mouth clicks every 0.37 s, then everything 12 dB up into the clip.
        const std::vector<float> c = clicks(n, static_cast<std::size_t>(0.37 * rateHz), 0.05f);
        for (std::size_t i = 0; i < n; ++i) x[i] = 4.0f * (x[i] + c[i]);
        x = hardClip(std::move(x), 0.4f);
    }
    return x;
}

// The excerpt the analysis thread chooses for an analysed take (the loudness match renders it).
inline void setExcerpt(qm::Take& take) {
    const auto n = static_cast<std::int64_t>(take.samples.size());
    const qm::Excerpt e = qm::chooseExcerpt(take.analysis, n, take.sampleRate);
    take.excerptStart = e.start;
    take.excerptLength = e.length;
}

// A held take as the analysis thread makes it (samples, analysis and excerpt); no samples without
// espeak-ng.
inline qm::Take designTake(DesignTakeKind kind, double seconds, double rateHz) {
    qm::Take take;
    take.sampleRate = rateHz;
    take.samples = designTakeSamples(kind, seconds, rateHz);
    if (!take.samples.empty()) {
        qm::TakeAnalysis a =
            qm::analyze(take.samples.data(), static_cast<std::int64_t>(take.samples.size()), nullptr, rateHz);
        take.analysis.moveAssign(a);
        setExcerpt(take);
    }
    return take;
}

// The block the plug-in plays from a designed slot at a front panel: the slot as composed without
// presets, then matched on the take's excerpt by the analysis thread (its output gain moved toward
// the slot's designed loudness, its level offsets measured). The take's excerpt must be set.
inline qm::ChainSettings playedBlock(const qm::Take& take, const qm::ChainSettings& slot,
                                    const qm::DesignRequest& panel, bool spectral = true) {
    qm::LoudnessMatchJob job;
    job.take = std::shared_ptr<const qm::Take>(std::shared_ptr<const qm::Take>{}, &take);  // not owned
    job.slot = slot;
    job.live = slot;
    job.design = panel;
    job.hostRateHz = take.sampleRate;
    job.spectral = spectral;
    job.lowLatency = true;
    oxl::Life life;
    std::unique_lock<std::mutex> lock(life.mutex);
    qm::matchLoudness(life, lock, job);
    return job.live;
}

// The stored blocks of `styles`, designed one after another on the one take as the analysis thread
// designs them: the chosen style first with three tone passes, the others with two; full or light
// design mode. The spectral switch is restored.
inline std::vector<qm::ChainSettings> designStyles(const qm::Take& take, const std::vector<int>& styles, bool full,
                                                   const qm::DesignIntents* intents = nullptr) {
    const std::uint8_t was = qm::spectralSwitch().load();
    qm::spectralSwitch().store(full ? 1 : 0);
    qm::ProbeRequest probe;
    std::vector<qm::ChainSettings> out;
    for (std::size_t i = 0; i < styles.size(); ++i)
        out.push_back(qm::designTakeSlot(take, styles[i], i == 0, intents, 100.0, probe));
    qm::spectralSwitch().store(was);
    return out;
}

// The probe the analysis thread records a design with: output at 0 dB, EQ and FX on, design factor 0.5.
inline qm::ProbeRequest recordingProbe() {
    qm::ProbeRequest p;
    p.design.outputDb = 0.0f;
    p.design.eqOn = 1;
    p.design.fxOn = 1;
    p.design.designFactor = 0.5f;
    return p;
}

// The first float whose bytes differ, or -1 when the blocks are byte for byte the same.
inline int firstByteDifference(const qm::ChainSettings& a, const qm::ChainSettings& b) {
    for (int i = 0; i < qm::ChainSettings::kCount; ++i)
        if (std::memcmp(&a.v[i], &b.v[i], sizeof(float)) != 0) return i;
    return -1;
}

}  // namespace test
