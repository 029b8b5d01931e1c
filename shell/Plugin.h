#pragma once
// oxl::Plugin: the generic, product-independent base of the shell. It owns the host parameter list
// and the normalised value cells, the (empty) program list, sample rate and block size, the MIDI
// queues and the chunk buffer, and turns each host block call into one call of the virtual process()
// with a ProcessContext. The VST 2.x glue (shell/VstEntry.cpp) binds the host's callbacks to it.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/LockFree.h"
#include "platform/Vst2.h"
#include "shell/HostParameter.h"

namespace oxl {

// One queued MIDI message: delta frames from the block start, up to three data bytes.
struct MidiEvent {
    std::int32_t deltaFrames = 0;
    std::uint8_t data[3] = {0, 0, 0};
    std::uint8_t size = 0;  // meaningful data bytes, 1..3
};
static_assert(sizeof(MidiEvent) == 8);

struct Program {
    std::string name;
    std::vector<float> values;  // plain values in parameter order
};

// Per-block record handed to process(); built on the stack, defaults when the host gives no time.
struct ProcessContext {
    float** inputs = nullptr;
    float** outputs = nullptr;
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    std::int32_t frames = 0;
    const MidiEvent* events = nullptr;
    std::int32_t eventCount = 0;
    double sampleRate = 44100.0;
    std::uint8_t hasTimeInfo = 0;
    std::uint8_t playing = 0;
    std::uint8_t recording = 0;
    std::uint8_t cycleActive = 0;
    std::uint8_t tempoValid = 0;
    std::uint8_t ppqValid = 0;
    double tempo = 120.0;            // BPM
    double ppqPosition = 0.0;        // quarter notes
    double barStartPosition = 0.0;   // quarter notes
    double cycleStart = 0.0;         // quarter notes
    double cycleEnd = 0.0;           // quarter notes
    double samplePosition = 0.0;
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
};

class Plugin {
public:
    static constexpr std::int32_t kMaxMidiEvents = 1024;

    Plugin();
    virtual ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // ---- virtual operations (slot order) ----
    virtual void prepare(double sampleRate, std::int32_t maxBlockSize);
    virtual void reset();
    virtual void process(const ProcessContext& context) = 0;
    virtual void parameterChanged(std::int32_t index, float plain);
    virtual void getExtraState(std::vector<std::uint8_t>& out);
    virtual void setExtraState(const std::uint8_t* data, std::size_t size);
    // Own display text for a parameter value; false lets HostParameter::defaultText speak.
    virtual bool formatParameter(std::int32_t index, std::string& text, float plain);

    // ---- host-facing operations ----
    // One host block: flush-to-zero, lazy prepare, reload, MIDI sort, transport, output clearing,
    // process(). frames >= 1. Never allocates outside the lazy prepare.
    void processBlock(float** inputs, float** outputs, std::int32_t frames);
    void resume();  // mains on
    void setProgram(std::int32_t index);
    std::string parameterDisplay(std::int32_t index);
    void setParameterPlain(std::int32_t index, float plain);
    // The host's set-parameter: clamp to 0..1 (non-finite: the default), store, parameterChanged().
    void setParameterNormalized(std::int32_t index, float normalized);
    void setSampleRate(double rate);
    void setBlockSize(std::int32_t frames);
    // Queues the host's events for the next block; answers 1 as the dispatcher does.
    void queueEvents(const vst::Events* events);
    // Host chunk: every parameter by id, then the extra state.
    const std::vector<std::uint8_t>& getChunk();
    std::int32_t setChunk(const void* data, std::size_t size);

    // ---- parameters ----
    std::int32_t addParameter(const HostParameter& parameter);
    std::int32_t parameterCount() const noexcept { return static_cast<std::int32_t>(parameters_.size()); }
    bool validParameter(std::int32_t index) const noexcept { return index >= 0 && index < parameterCount(); }
    const HostParameter& parameter(std::int32_t index) const { return parameters_[static_cast<std::size_t>(index)]; }
    float normalizedValue(std::int32_t index) const noexcept {
        return valueCells_[static_cast<std::size_t>(index)]->load(std::memory_order_relaxed);
    }
    float plainValue(std::int32_t index) const noexcept { return parameter(index).toPlain(normalizedValue(index)); }
    void storeNormalized(std::int32_t index, float normalized) noexcept {
        valueCells_[static_cast<std::size_t>(index)]->store(normalized, std::memory_order_relaxed);
    }
    std::int32_t findParameter(const char* id, std::size_t length) const noexcept;

    // ---- descriptive fields read by the glue ----
    const std::string& effectName() const noexcept { return effectName_; }
    const std::string& vendorName() const noexcept { return vendorName_; }
    std::int32_t uniqueId() const noexcept { return uniqueId_; }
    std::int32_t version() const noexcept { return version_; }
    bool isSynth() const noexcept { return isSynth_ != 0; }
    bool midiInput() const noexcept { return midiInput_ != 0; }
    bool midiOutput() const noexcept { return midiOutput_ != 0; }
    std::int32_t numInputs() const noexcept { return numInputs_; }
    std::int32_t numOutputs() const noexcept { return numOutputs_; }
    std::int32_t initialDelay() const noexcept { return initialDelay_.load(std::memory_order_acquire); }
    std::int32_t tailSize() const noexcept { return tailSize_; }
    const std::vector<Program>& programs() const noexcept { return programs_; }
    std::int32_t currentProgram() const noexcept { return currentProgram_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::int32_t maxBlockSize() const noexcept { return maxBlockSize_; }
    bool prepared() const noexcept { return prepared_ != 0; }
    // True only while the lazy prepare inside processBlock runs (on the host's audio thread, where
    // the host must not be called back).
    bool preparingInBlock() const noexcept { return preparingInBlock_ != 0; }
    std::int32_t queuedEventCount() const noexcept { return midiInCount_; }

    vst::AEffect* effect() const noexcept { return effect_.load(std::memory_order_acquire); }
    vst::HostCallback hostCallback() const noexcept { return hostCallback_.load(std::memory_order_acquire); }
    // Set by the entry once the record exists; the constructor never sees the host. Atomic: a derived
    // class may already run worker threads that call the host.
    void attachHost(vst::AEffect* effect, vst::HostCallback callback) noexcept {
        hostCallback_.store(callback, std::memory_order_release);
        effect_.store(effect, std::memory_order_release);
    }

protected:
    // Settings a derived class fills in its constructor.
    std::string effectName_;
    std::string vendorName_;
    std::int32_t uniqueId_ = 0;
    std::int32_t version_ = 0;
    std::uint8_t isSynth_ = 0;
    std::int32_t numInputs_ = 2;
    std::int32_t numOutputs_ = 2;
    std::uint8_t midiInput_ = 0;
    std::uint8_t midiOutput_ = 0;
    // Written by prepare on the host's thread and by a derived class's worker thread reporting a change.
    std::atomic<std::int32_t> initialDelay_{0};
    std::int32_t tailSize_ = 0;
    std::vector<Program> programs_;

    // Raised by a program change or chunk load; the next block resets first.
    void requestReload() noexcept { reloadPending_.store(1, std::memory_order_release); }

private:
    std::atomic<vst::AEffect*> effect_{nullptr};
    std::atomic<vst::HostCallback> hostCallback_{nullptr};
    std::vector<HostParameter> parameters_;
    // Indices into parameters_ ordered by id (the lowest index first among equal ids): a chunk's record
    // is looked up in log time, not against every id.
    std::vector<std::int32_t> idOrder_;
    std::vector<std::unique_ptr<std::atomic<float>>> valueCells_;
    std::int32_t currentProgram_ = 0;
    double sampleRate_ = 44100.0;
    std::int32_t maxBlockSize_ = 128;
    std::uint8_t prepared_ = 0;
    std::uint8_t preparingInBlock_ = 0;
    std::atomic<std::uint8_t> reloadPending_{0};
    std::vector<std::uint8_t> chunkBuffer_;

    std::array<MidiEvent, kMaxMidiEvents> midiIn_{};
    std::int32_t midiInCount_ = 0;

    // Output queue of the generic base (this plug-in never fills it) with room for the VST records.
    struct MidiOut {
        std::array<MidiEvent, kMaxMidiEvents> events{};
        std::array<vst::MidiEvent, kMaxMidiEvents> records{};
        struct {
            std::int32_t numEvents;
            std::intptr_t reserved;
            vst::Event* events[kMaxMidiEvents];
        } list{};
    };
    std::unique_ptr<MidiOut> midiOut_;
    std::int32_t midiOutCount_ = 0;

    void sortMidiInput(std::int32_t frames) noexcept;
    void readTransport(ProcessContext& context) noexcept;
    void sendMidiOutput() noexcept;
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<vst::AEffect*>::is_always_lock_free &&
              std::atomic<vst::HostCallback>::is_always_lock_free);

}  // namespace oxl
