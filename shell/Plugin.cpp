/*
 * Keeps the parameter list and its values, and drives one audio block from host buffers and events
 * to the derived plugin's process call. Values live in atomic cells in normalized form, and
 * parameterChanged reports each change as a plain value. Changing the sample rate or block size
 * only clears prepared_; resume or the next processBlock then runs prepare. MIDI input collects in
 * midiIn_ through queueEvents and is sorted, handed to process and emptied within processBlock.
 */
#include "shell/Plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/FloatMode.h"
#include "rack/dsp/FloatRange.h"

namespace oxl {

namespace {
std::string_view idOf(const HostParameter& p) noexcept { return p.id; }
}  // namespace

Plugin::Plugin() : midiOut_(std::make_unique<MidiOut>()) {}

Plugin::~Plugin() = default;

void Plugin::prepare(double, std::int32_t) {}
void Plugin::reset() {}
void Plugin::parameterChanged(std::int32_t, float) {}
void Plugin::getExtraState(std::vector<std::uint8_t>&) {}
void Plugin::setExtraState(const std::uint8_t*, std::size_t) {}
// False makes parameterDisplay use the parameter's defaultText.
bool Plugin::formatParameter(std::int32_t, std::string&, float) { return false; }

// The parameter is stored before its index goes into idOrder_, because the search reads ids
// through parameter(i). Each value cell is allocated separately since an atomic cannot be moved
// when the vector grows.
std::int32_t Plugin::addParameter(const HostParameter& parameter) {
    parameters_.push_back(parameter);
    valueCells_.push_back(std::make_unique<std::atomic<float>>(parameter.toNormalized(parameter.defaultValue)));
    const std::int32_t index = parameterCount() - 1;
    // After the equal ids already there, so the first parameter with an id is the one found.
    const auto at = std::upper_bound(idOrder_.begin(), idOrder_.end(), std::string_view(parameter.id),
                                     [this](std::string_view id, std::int32_t i) { return id < idOf(this->parameter(i)); });
    idOrder_.insert(at, index);
    return index;
}

// Binary search over idOrder_, which addParameter keeps sorted by id. The length is passed in, so
// id needs no terminator. With equal ids the first one added is returned; an unknown id gives -1.
std::int32_t Plugin::findParameter(const char* id, std::size_t length) const noexcept {
    const std::string_view wanted(id, length);
    const auto at = std::lower_bound(idOrder_.begin(), idOrder_.end(), wanted,
                                     [this](std::int32_t i, std::string_view v) { return idOf(parameter(i)) < v; });
    return at != idOrder_.end() && idOf(parameter(*at)) == wanted ? *at : -1;
}

void Plugin::setParameterNormalized(std::int32_t index, float normalized) {
    if (!validParameter(index)) return;
    const HostParameter& p = parameter(index);
    // A NaN or infinity from the host would reach every reader of the cell: take the default.
    const float v = std::isfinite(normalized) ? qm::unitClamp(normalized) : qm::unitClamp(p.toNormalized(p.defaultValue));
    // The cell is written before the callback, so parameterChanged already finds the new value
    // there. It receives the plain form of the clamped value, not what the host sent.
    storeNormalized(index, v);
    parameterChanged(index, p.toPlain(v));
}

void Plugin::setParameterPlain(std::int32_t index, float plain) {
    if (!validParameter(index)) return;
    const HostParameter& p = parameter(index);
    if (!std::isfinite(plain)) plain = p.defaultValue;
    // Limits are applied in normalized form, so a plain value outside the range ends at 0 or 1.
    const float v = qm::unitClamp(p.toNormalized(plain));
    storeNormalized(index, v);
    parameterChanged(index, p.toPlain(v));
}

std::string Plugin::parameterDisplay(std::int32_t index) {
    if (!validParameter(index)) return {};
    const float plain = plainValue(index);
    std::string text;
    if (formatParameter(index, text, plain)) return text;
    return parameter(index).defaultText(plain);
}

void Plugin::setProgram(std::int32_t index) {
    if (index < 0 || programs_.empty() || index >= static_cast<std::int32_t>(programs_.size())) return;
    currentProgram_ = index;
    const Program& program = programs_[static_cast<std::size_t>(index)];
    // A program with fewer values than there are parameters leaves the rest as they are; surplus
    // values are ignored. Values are stored in plain units and normalized here.
    const std::int32_t n = std::min(parameterCount(), static_cast<std::int32_t>(program.values.size()));
    for (std::int32_t i = 0; i < n; ++i) {
        const HostParameter& p = parameter(i);
        const float v = qm::unitClamp(p.toNormalized(program.values[static_cast<std::size_t>(i)]));
        storeNormalized(i, v);
        parameterChanged(i, p.toPlain(v));
    }
    requestReload();
}

void Plugin::setSampleRate(double rate) {
    // Nothing is prepared yet: clearing prepared_ lets several setting changes share a single
    // prepare.
    sampleRate_ = rate;
    prepared_ = 0;
}

void Plugin::setBlockSize(std::int32_t frames) {
    maxBlockSize_ = frames;
    prepared_ = 0;
}

void Plugin::resume() {
    if (!prepared_) {
        prepare(sampleRate_, maxBlockSize_);
        prepared_ = 1;
    }
    // Runs on every resume, after any prepare, so state starts fresh even when the settings are
    // unchanged. Events queued before the resume are dropped with it.
    reset();
    midiInCount_ = 0;
}

namespace {
// Data bytes of a MIDI message from its status byte.
std::uint8_t midiMessageSize(std::uint8_t status) noexcept {
    // The returned size counts the status byte too, so a note-on (0x90) gives 3.
    if (status == 0xF2) return 3;                    // song position
    if (status == 0xF1 || status == 0xF3) return 2;  // time code quarter frame, song select
    if (status >= 0xF0) return 1;                    // other system messages
    // The mask joins 0xC0-0xCF and 0xD0-0xDF: 0xD3 & 0xE0 is 0xC0, giving 2 bytes.
    if ((status & 0xE0) == 0xC0) return 2;           // program change, channel pressure
    return 3;
}
}  // namespace

// Appends to what is already queued, so several calls before one block add up. Null entries and
// events other than MIDI are skipped, and events beyond kMaxMidiEvents are dropped.
void Plugin::queueEvents(const vst::Events* events) {
    if (!events || events->numEvents < 1) return;
    // The host allocates the list longer than its declared two entries.
    const vst::Event* const* list = events->events;
    for (std::int32_t i = 0; i < events->numEvents; ++i) {
        const vst::Event* e = list[i];
        if (!e || e->type != vst::kEventTypeMidi) continue;
        if (midiInCount_ >= kMaxMidiEvents) break;
        const auto* m = reinterpret_cast<const vst::MidiEvent*>(e);
        MidiEvent& q = midiIn_[static_cast<std::size_t>(midiInCount_++)];
        q.deltaFrames = m->deltaFrames > 0 ? m->deltaFrames : 0;
        // midiData holds plain chars, which may be signed; the cast restores byte values such as
        // 0x90 before midiMessageSize compares them.
        for (int b = 0; b < 3; ++b) q.data[b] = static_cast<std::uint8_t>(m->midiData[b]);
        q.size = midiMessageSize(q.data[0]);
    }
}

void Plugin::sortMidiInput(std::int32_t frames) noexcept {
    // Stable insertion sort: an event moves before another only when that one's delta is greater.
    for (std::int32_t i = 1; i < midiInCount_; ++i) {
        const MidiEvent e = midiIn_[static_cast<std::size_t>(i)];
        std::int32_t j = i;
        // Using strictly greater keeps events with equal deltas in arrival order, so a note-off
        // queued before a note-on at the same frame stays before it.
        while (j > 0 && midiIn_[static_cast<std::size_t>(j - 1)].deltaFrames > e.deltaFrames) {
            midiIn_[static_cast<std::size_t>(j)] = midiIn_[static_cast<std::size_t>(j - 1)];
            --j;
        }
        midiIn_[static_cast<std::size_t>(j)] = e;
    }
    // Late events are pulled to the last frame only after sorting, which keeps their order. With
    // 64 frames, deltas 10, 70, 5 become 5, 10, 63.
    for (std::int32_t i = 0; i < midiInCount_; ++i) {
        MidiEvent& e = midiIn_[static_cast<std::size_t>(i)];
        if (e.deltaFrames >= frames) e.deltaFrames = frames - 1;
    }
}

// Without a host, an effect or an answer, the context keeps its initial values and hasTimeInfo is
// not set. Position, cycle and time signature are copied only when their flag says they are valid.
void Plugin::readTransport(ProcessContext& c) noexcept {
    const vst::HostCallback host = hostCallback();
    vst::AEffect* const e = effect();
    if (!host || !e) return;
    const std::intptr_t answer = host(e, vst::kHostGetTime, 0, vst::kTimeRequest, nullptr, 0.0f);
    if (answer == 0) return;
    const auto* t = reinterpret_cast<const vst::TimeInfo*>(answer);
    const std::int32_t f = t->flags;
    c.hasTimeInfo = 1;
    c.playing = (f & vst::kTimePlaying) ? 1 : 0;
    c.recording = (f & vst::kTimeRecording) ? 1 : 0;
    c.cycleActive = (f & vst::kTimeCycleActive) ? 1 : 0;
    c.tempoValid = (f & vst::kTimeTempoValid) ? 1 : 0;
    c.ppqValid = (f & vst::kTimePpqValid) ? 1 : 0;
    // Falls back to 120 so that tempo-based code has a usable number; tempoValid still tells the
    // two cases apart.
    c.tempo = c.tempoValid ? t->tempo : 120.0;
    if (c.ppqValid) c.ppqPosition = t->ppqPos;
    if (f & vst::kTimeBarsValid) c.barStartPosition = t->barStartPos;
    if (f & vst::kTimeCyclePosValid) {
        c.cycleStart = t->cycleStartPos;
        c.cycleEnd = t->cycleEndPos;
    }
    if (f & vst::kTimeSigValid) {
        c.timeSigNumerator = t->timeSigNumerator;
        c.timeSigDenominator = t->timeSigDenominator;
    }
    c.samplePosition = t->samplePos;
}

void Plugin::sendMidiOutput() noexcept {
    const vst::HostCallback host = hostCallback();
    vst::AEffect* const e = effect();
    if (midiOutCount_ <= 0 || !midiOutput_ || !host || !e) return;
    MidiOut& out = *midiOut_;
    for (std::int32_t i = 0; i < midiOutCount_; ++i) {
        const MidiEvent& e = out.events[static_cast<std::size_t>(i)];
        vst::MidiEvent& r = out.records[static_cast<std::size_t>(i)];
        // Cleared first so that fields not filled below are zero and nothing remains from an
        // earlier block.
        r = vst::MidiEvent{};
        r.type = vst::kEventTypeMidi;
        r.byteSize = static_cast<std::int32_t>(sizeof(vst::MidiEvent));
        r.deltaFrames = e.deltaFrames;
        for (int b = 0; b < 3; ++b) r.midiData[b] = static_cast<char>(e.data[b]);
        // The list holds pointers, so the records stay in midiOut_ instead of on the stack and
        // remain valid for the host call.
        out.list.events[i] = reinterpret_cast<vst::Event*>(&r);
    }
    out.list.numEvents = midiOutCount_;
    host(e, vst::kHostProcessEvents, 0, 0, &out.list, 0.0f);
}

void Plugin::processBlock(float** inputs, float** outputs, std::int32_t frames) {
    ScopedFlushToZero ftz;

    if (!prepared_) {
        // Raised only around this call, so that prepare can tell it is running inside an audio
        // block. Without a known block size, the current frame count is used.
        preparingInBlock_ = 1;
        prepare(sampleRate_, maxBlockSize_ > 0 ? maxBlockSize_ : frames);
        preparingInBlock_ = 0;
        prepared_ = 1;
    }
    // The exchange reads and clears the request in one step, so one arriving later stays pending
    // for the next block. It follows prepare, so reset works on prepared state.
    if (reloadPending_.exchange(0, std::memory_order_acq_rel) != 0) reset();
    if (frames > maxBlockSize_) maxBlockSize_ = frames;  // used by the next prepare

    sortMidiInput(frames);

    ProcessContext context;
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = numInputs_;
    context.numOutputs = numOutputs_;
    context.frames = frames;
    context.events = midiIn_.data();
    context.eventCount = midiInCount_;
    context.sampleRate = sampleRate_;
    readTransport(context);

    // Outputs that are not also inputs start silent; in-place buffers keep the input.
    if (outputs) {
        for (std::int32_t o = 0; o < numOutputs_; ++o) {
            float* out = outputs[o];
            if (!out) continue;
            bool aliased = false;
            // A host may pass one buffer as both input and output; clearing it would erase the
            // input before process reads it.
            if (inputs)
                for (std::int32_t i = 0; i < numInputs_ && !aliased; ++i) aliased = (inputs[i] == out);
            if (!aliased) std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(frames));
        }
    }

    // Emptied before process so that sendMidiOutput, which runs after it, sends only this block's
    // events.
    midiOutCount_ = 0;
    process(context);
    midiInCount_ = 0;
    sendMidiOutput();
}

}  // namespace oxl
