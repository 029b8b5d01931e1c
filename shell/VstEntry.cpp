/*
 * Answers a VST 2 host through plain C callbacks. createEffect builds the plug-in and bindEffect
 * stores it in the object field of a new effect record, beside the callback pointers. Each
 * callback gets the plug-in back from that field through pluginOf and does nothing when there is
 * none. dispatch handles the opcodes, leaving longer answers to the helpers above it, while
 * parameter and audio calls have callbacks of their own. The close opcode ends the life of both
 * plug-in and record, so it has to be the host's last call.
 */
#include "shell/VstEntry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "shell/FenoForOxl.h"
#include "shell/TextFormat.h"

namespace oxl {

namespace {

constexpr std::size_t kProgramNameChars = 24;
constexpr std::size_t kParameterTextChars = 31;
constexpr std::size_t kEffectNameChars = 32;
constexpr std::size_t kVendorChars = 64;
// These two fill fixed arrays in the properties record: with the terminator they need 64 and 8
// bytes.
constexpr std::size_t kPropertiesLabelChars = 63;
constexpr std::size_t kPropertiesShortChars = 7;

Plugin* pluginOf(vst::AEffect* e) noexcept { return e ? static_cast<Plugin*>(e->object) : nullptr; }

// Copies at most `maxChars` characters and always writes the terminator after the last one, so at
// most maxChars + 1 bytes are written.
void copyBounded(void* dst, const char* src, std::size_t maxChars) noexcept {
    auto* d = static_cast<char*>(dst);
    std::size_t n = 0;
    while (n < maxChars && src[n] != '\0') {
        d[n] = src[n];
        ++n;
    }
    d[n] = '\0';
}
void copyBounded(void* dst, const std::string& src, std::size_t maxChars) noexcept {
    copyBounded(dst, src.c_str(), maxChars);
}

// Answers 1 for yes, -1 for no and 0 for a question it doesn't know, including a null one. Strings
// are compared whole and case-sensitively. A synth accepts events even when midiInput() is false,
// which matches the 16 input channels dispatch reports for it.
std::intptr_t canDo(const Plugin& p, const char* text) noexcept {
    if (!text) return 0;
    const auto is = [text](const char* s) { return std::strcmp(text, s) == 0; };
    if (is("receiveVstEvents") || is("receiveVstMidiEvent")) return (p.isSynth() || p.midiInput()) ? 1 : -1;
    if (is("sendVstEvents") || is("sendVstMidiEvent")) return p.midiOutput() ? 1 : -1;
    if (is("receiveVstTimeInfo")) return 1;
    if (is("bypass") || is("offline")) return -1;
    return 0;
}

// Returns 0 and leaves the record alone when the pin doesn't exist or there is nowhere to write.
// Pins count from 0 but are labelled from 1: index 0 with prefix "In" gives "In 1" and the short
// form "In1".
std::intptr_t pinProperties(std::int32_t index, std::int32_t count, const char* prefix, void* ptr) noexcept {
    if (index < 0 || !ptr || index >= count) return 0;
    auto* props = static_cast<vst::PinProperties*>(ptr);
    std::memset(props, 0, sizeof *props);
    TextWriter(props->label, sizeof props->label).text(prefix).text(" ").integer(index + 1);
    TextWriter(props->shortLabel, sizeof props->shortLabel).text(prefix).integer(index + 1);
    // Pins pair up as 0-1, 2-3 and so on, and only the first of a pair carries the stereo flag.
    // With three pins, index 0 gets it; index 2 is even but has no partner, so it stays mono.
    const bool stereoPair = (index % 2 == 0) && (index + 1 < count);
    props->flags = vst::kPinIsActive | (stereoPair ? vst::kPinIsStereo : 0);
    return 1;
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so those values are
// settled before the cast: NaN gives 0 and the rest clamp to the nearest limit.
std::int32_t truncateToInt(float x) noexcept {
    if (!(x == x)) return 0;
    // 2147483520 is the largest float below 2^31; the next one up no longer fits an int32.
    if (x >= 2147483520.0f) return 2147483647;
    if (x <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(x);
}

// Integer and choice parameters report their range with a step of 1, and switches only a flag.
// Other kinds return 1 with both labels filled and the flags left at zero from the memset.
std::intptr_t parameterProperties(const Plugin& p, std::int32_t index, void* ptr) noexcept {
    if (!p.validParameter(index) || !ptr) return 0;
    auto* props = static_cast<vst::ParameterProperties*>(ptr);
    std::memset(props, 0, sizeof *props);
    const HostParameter& hp = p.parameter(index);
    copyBounded(props->label, hp.name, kPropertiesLabelChars);
    copyBounded(props->shortLabel, hp.name, kPropertiesShortChars);
    if (hp.kind == HostParameter::kInteger || hp.kind == HostParameter::kChoice) {
        props->flags |= vst::kParamUsesIntegerMinMax | vst::kParamUsesIntStep;
        props->minInteger = truncateToInt(hp.minimum);
        props->maxInteger = truncateToInt(hp.maximum);
        props->stepInteger = 1;
        props->largeStepInteger = 1;
    } else if (hp.kind == HostParameter::kSwitch) {
        props->flags |= vst::kParamIsSwitch;
    }
    return 1;
}

// Sets a parameter from text in its plain units, not the 0 to 1 scale. A choice must match one of
// its names exactly, and its position becomes the value: the third name sets 2. Other kinds take
// the number at the start of the text. Text that fits neither returns 0 and leaves the parameter
// unchanged.
std::intptr_t stringToParameter(Plugin& p, std::int32_t index, const char* text) {
    if (!p.validParameter(index) || !text) return 0;
    const HostParameter& hp = p.parameter(index);
    float value = 0.0f;
    if (hp.kind == HostParameter::kChoice) {
        std::int32_t found = -1;
        for (std::size_t c = 0; c < hp.choices.size() && found < 0; ++c)
            if (hp.choices[c] == text) found = static_cast<std::int32_t>(c);
        if (found < 0) return 0;
        value = static_cast<float>(found);
    } else {
        double number = 0.0;
        if (!parseLeadingNumber(text, number)) return 0;
        value = static_cast<float>(number);
    }
    p.setParameterPlain(index, value);
    return 1;
}

// The plug-in goes first because its pointer is read from the record. The record came from calloc,
// so it needs free, not delete.
void destroy(vst::AEffect* e) noexcept {
    delete pluginOf(e);
    std::free(e);
}

std::intptr_t dispatch(vst::AEffect* e, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                       void* ptr, float opt) {
    Plugin* plugin = pluginOf(e);
    if (!plugin) return 0;
    Plugin& p = *plugin;
    // A plug-in without programs is presented as having one, called "Default". This must agree
    // with the numPrograms of 1 that bindEffect reports.
    const bool noPrograms = p.programs().empty();
    switch (opcode) {
        case vst::kEffClose:
            // Plug-in and record are both gone after this, so the case returns at once without
            // touching p or e again.
            destroy(e);
            return 0;
        case vst::kEffSetProgram:
            p.setProgram(static_cast<std::int32_t>(value));
            return 0;
        case vst::kEffGetProgram:
            return p.currentProgram();
        case vst::kEffGetProgramName: {
            if (!ptr) return 0;
            if (noPrograms) {
                copyBounded(ptr, "Default", kProgramNameChars);
            } else {
                const auto cur = static_cast<std::size_t>(p.currentProgram());
                // A negative current program becomes a huge unsigned number, so this one
                // comparison covers both ends and gives an empty name.
                copyBounded(ptr, cur < p.programs().size() ? p.programs()[cur].name.c_str() : "", kProgramNameChars);
            }
            return 0;
        }
        case vst::kEffGetParamLabel:
            if (p.validParameter(index) && ptr) copyBounded(ptr, p.parameter(index).label, kParameterTextChars);
            return 0;
        case vst::kEffGetParamDisplay:
            if (p.validParameter(index) && ptr) copyBounded(ptr, p.parameterDisplay(index), kParameterTextChars);
            return 0;
        case vst::kEffGetParamName:
            if (p.validParameter(index) && ptr) copyBounded(ptr, p.parameter(index).name, kParameterTextChars);
            return 0;
        case vst::kEffSetSampleRate:
            p.setSampleRate(static_cast<double>(opt));
            return 0;
        case vst::kEffSetBlockSize:
            p.setBlockSize(static_cast<std::int32_t>(value));
            return 0;
        case vst::kEffMainsChanged:
            // Only switching on is passed to the plug-in; switching off has no effect here.
            if (value != 0) p.resume();
            return 0;
        case vst::kEffGetChunk: {
            if (!ptr) return 0;
            // The host receives the address of these bytes, not a copy, so they must stay alive
            // after this call returns. The result is their count.
            const std::vector<std::uint8_t>& chunk = p.getChunk();
            *static_cast<void**>(ptr) = const_cast<std::uint8_t*>(chunk.data());
            return static_cast<std::intptr_t>(chunk.size());
        }
        case vst::kEffSetChunk:
            // A negative size would turn into a huge one in the cast, so it's passed on as 0.
            return p.setChunk(ptr, value > 0 ? static_cast<std::size_t>(value) : 0);
        case vst::kEffProcessEvents:
            p.queueEvents(static_cast<const vst::Events*>(ptr));
            return 1;
        case vst::kEffCanBeAutomated:
            return (p.validParameter(index) && p.parameter(index).automatable) ? 1 : 0;
        case vst::kEffString2Parameter:
            return stringToParameter(p, index, static_cast<const char*>(ptr));
        // The return value tells whether the program exists. A null ptr is allowed and just skips
        // copying the name.
        case vst::kEffGetProgramNameIndexed: {
            if (index < 0) return 0;
            if (noPrograms) {
                if (index != 0) return 0;
                if (ptr) copyBounded(ptr, "Default", kProgramNameChars);
                return 1;
            }
            if (index >= static_cast<std::int32_t>(p.programs().size())) return 0;
            if (ptr) copyBounded(ptr, p.programs()[static_cast<std::size_t>(index)].name, kProgramNameChars);
            return 1;
        }
        case vst::kEffGetInputProperties:
            return pinProperties(index, p.numInputs(), "In", ptr);
        case vst::kEffGetOutputProperties:
            return pinProperties(index, p.numOutputs(), "Out", ptr);
        case vst::kEffGetPlugCategory:
            return p.isSynth() ? vst::kCategorySynth : vst::kCategoryEffect;
        case vst::kEffGetEffectName:
            if (ptr) copyBounded(ptr, p.effectName(), kEffectNameChars);
            return 1;
        case vst::kEffGetVendorString:
            if (ptr) copyBounded(ptr, p.vendorName(), kVendorChars);
            return 1;
        case vst::kEffGetProductString:
            if (ptr) copyBounded(ptr, p.effectName(), kVendorChars);
            return 1;
        case vst::kEffGetVendorVersion:
            return p.version();
        case vst::kEffCanDo:
            return canDo(p, static_cast<const char*>(ptr));
        case vst::kEffGetTailSize:
            return p.tailSize();
        case vst::kEffGetParameterProperties:
            return parameterProperties(p, index, ptr);
        case vst::kEffGetVstVersion:
            return vst::kVstVersion;
        case vst::kEffSetProcessPrecision:
            // Only 32-bit processing is accepted, in line with the null processDoubleReplacing in
            // bindEffect.
            return value == vst::kPrecision32 ? 1 : 0;
        case vst::kEffGetNumMidiInputChannels:
            return p.isSynth() ? 16 : (p.midiInput() ? 16 : 0);
        case vst::kEffGetNumMidiOutputChannels:
            return p.midiOutput() ? 16 : 0;
        default:
            return 0;
    }
}

std::intptr_t vstDispatcher(vst::AEffect* e, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                            void* ptr, float opt) {
    return dispatch(e, opcode, index, value, ptr, opt);
}

void vstSetParameter(vst::AEffect* e, std::int32_t index, float value) {
    if (Plugin* p = pluginOf(e)) p->setParameterNormalized(index, value);
}

// An unknown index reads as 0 rather than reaching normalizedValue.
float vstGetParameter(vst::AEffect* e, std::int32_t index) {
    Plugin* p = pluginOf(e);
    return (p && p->validParameter(index)) ? p->normalizedValue(index) : 0.0f;
}

void vstProcessReplacing(vst::AEffect* e, float** inputs, float** outputs, std::int32_t frames) {
    Plugin* p = pluginOf(e);
    // A block without frames is dropped before the plug-in sees it, and the output buffers stay as
    // they were.
    if (p && frames >= 1) p->processBlock(inputs, outputs, frames);
}

}  // namespace

vst::AEffect* bindEffect(std::unique_ptr<Plugin> plugin, vst::HostCallback host) {
    if (!plugin) return nullptr;
    // Zero-filled memory leaves each field not set below at null or 0.
    auto* e = static_cast<vst::AEffect*>(std::calloc(1, sizeof(vst::AEffect)));
    if (!e) return nullptr;  // the unique_ptr destroys the plug-in
    Plugin& p = *plugin;
    e->magic = vst::kEffectMagic;
    e->dispatcher = vstDispatcher;
    e->process = nullptr;
    e->setParameter = vstSetParameter;
    e->getParameter = vstGetParameter;
    e->numPrograms = p.programs().empty() ? 1 : static_cast<std::int32_t>(p.programs().size());
    e->numParams = p.parameterCount();
    e->numInputs = p.numInputs();
    e->numOutputs = p.numOutputs();
    e->flags = vst::kFlagCanReplacing | vst::kFlagProgramChunks | (p.isSynth() ? vst::kFlagIsSynth : 0);
    e->initialDelay = p.initialDelay();
    e->ioRatio = 1.0f;
    e->uniqueID = p.uniqueId();
    e->version = p.version();
    e->processReplacing = vstProcessReplacing;
    e->processDoubleReplacing = nullptr;
    // Ownership moves to the record here, after the last early return. From now on only the close
    // opcode deletes the plug-in. The host is attached last, when the record is complete.
    e->object = plugin.release();
    p.attachHost(e, host);
    return e;
}

// An exception must never unwind into the host's C code (that kills the host), so this is the one
// place in the program that catches. Whatever was built has been released by then (unique_ptr).
vst::AEffect* createEffect(vst::HostCallback host, PluginFactory make) noexcept {
    try {
        // A null host skips the version question, and the plug-in is still built.
        if (host && host(nullptr, vst::kHostVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        return bindEffect(make(), host);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace oxl

// C linkage and default visibility let the host find this entry point by its plain name. The
// lambda captures nothing and names unique_ptr<Plugin> as its result, since it must convert to the
// PluginFactory function pointer, whose return type has to match exactly.
extern "C" __attribute__((visibility("default"))) oxl::vst::AEffect* VSTPluginMain(oxl::vst::HostCallback host) {
    return oxl::createEffect(host, [] { return std::unique_ptr<oxl::Plugin>(std::make_unique<oxl::FenoForOxl>()); });
}
