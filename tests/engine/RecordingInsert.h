#pragma once
// A qm::ChainInsert test double: records every call in order (fixed log, no allocation after
// construction), reports a chosen latency and activity, and behaves like a minimal rack: it delays
// its audio by the latency it reports (in processBeforeRoom), optionally scales it, and answers
// processLimiter as told, running the engine's safety limiter itself when asked to.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/SafetyLimiter.h"
#include "rack/ChainInsert.h"
#include "rack/dsp/DelayRing.h"

namespace test {

enum class InsertCall {
    IsActive, AnalyzeInput, Observe, SetEffectsLevel, Latency, BeforeRoom, FromRoom, Limiter, Reset
};

inline const char* name(InsertCall c) {
    switch (c) {
        case InsertCall::IsActive: return "isActive";
        case InsertCall::AnalyzeInput: return "analyzeInput";
        case InsertCall::Observe: return "observe";
        case InsertCall::SetEffectsLevel: return "setEffectsLevel";
        case InsertCall::Latency: return "latency";
        case InsertCall::BeforeRoom: return "processBeforeRoom";
        case InsertCall::FromRoom: return "processFromRoom";
        case InsertCall::Limiter: return "processLimiter";
        case InsertCall::Reset: return "reset";
    }
    return "?";
}

class RecordingInsert final : public qm::ChainInsert {
public:
    int reportedLatency = 0;
    bool active = false;
    bool delayAudio = true;          // delay by reportedLatency like a real rack
    float gain = 1.0f;               // applied in processBeforeRoom
    bool limiterAnswer = false;      // processLimiter's result
    bool runSafetyWhenLimiting = true;
    float lastEffectsLevel = -1.0f;

    RecordingInsert() {
        for (qm::DelayRing& r : rings_) r.resize(1 << 14);
        log_.resize(kLogSize);
    }

    bool isActive() override { return note(InsertCall::IsActive), active; }
    void analyzeInput(const float*, const float*, int) override { note(InsertCall::AnalyzeInput); }
    void observe(const float*, const float*, int) override { note(InsertCall::Observe); }
    void setEffectsLevel(float level) override {
        note(InsertCall::SetEffectsLevel);
        lastEffectsLevel = level;
    }
    int latency() override { return note(InsertCall::Latency), reportedLatency; }
    void processBeforeRoom(qm::StereoBlock block, int frames) override {
        note(InsertCall::BeforeRoom);
        const int delay = delayAudio ? std::min(reportedLatency, rings_[0].length() - 1) : 0;
        for (int c = 0; c < 2; ++c) {
            float* x = block.channel(c);
            for (int i = 0; i < frames; ++i) x[i] = rings_[c].push(x[i], delay) * gain;
        }
    }
    void processFromRoom(qm::StereoBlock, int) override { note(InsertCall::FromRoom); }
    bool processLimiter(qm::StereoBlock block, int frames, qm::SafetyLimiter& safety) override {
        note(InsertCall::Limiter);
        if (limiterAnswer && runSafetyWhenLimiting) safety.process(block, frames);
        return limiterAnswer;
    }
    void reset() override {
        note(InsertCall::Reset);
        for (qm::DelayRing& r : rings_) r.clear();
    }

    void clearLog() { count_ = 0; }
    std::size_t countOf(InsertCall c) const {
        return static_cast<std::size_t>(std::count(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(count_), c));
    }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count_; ++i) out.emplace_back(name(log_[i]));
        return out;
    }

private:
    static constexpr std::size_t kLogSize = 1 << 16;
    void note(InsertCall c) {
        if (count_ < kLogSize) log_[count_++] = c;
    }
    qm::DelayRing rings_[2];
    std::vector<InsertCall> log_;
    std::size_t count_ = 0;
};

}  // namespace test
