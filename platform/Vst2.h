#pragma once
// Our own declarations of the VST 2.x binary interface: the effect record, the host's time
// information, event lists, pin and parameter properties, and the opcodes and flags we use. Written
// from the published layout of the interface; every size and every offset we rely on is checked below
// for the target's ABI, and the foreign layout (ILP32 on a 64-bit build, LP64 on a 32-bit build) is
// checked through a fixed-width image of the record so both are verified on every build.
#include <cstddef>
#include <cstdint>

namespace oxl::vst {

struct AEffect;

// Callback types. Default C calling convention on every target; `opt` is a float (armhf passes it in
// a VFP register), `value` and the result are pointer-sized (32-bit on armhf).
using HostCallback = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using DispatcherProc = std::intptr_t (*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                         std::intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, std::int32_t frames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   std::int32_t frames);
using SetParameterProc = void (*)(AEffect* effect, std::int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, std::int32_t index);

// 'VstP', first character in the most significant byte.
inline constexpr std::int32_t kEffectMagic = 0x56737450;

// Effect flags (bit numbers of the record's flags word).
inline constexpr std::int32_t kFlagHasEditor = 1 << 0;
inline constexpr std::int32_t kFlagCanReplacing = 1 << 4;
inline constexpr std::int32_t kFlagProgramChunks = 1 << 5;
inline constexpr std::int32_t kFlagIsSynth = 1 << 8;
inline constexpr std::int32_t kFlagNoSoundInStop = 1 << 9;
inline constexpr std::int32_t kFlagCanDoubleReplacing = 1 << 12;

struct AEffect {
    std::int32_t magic;
    DispatcherProc dispatcher;
    ProcessProc process;  // deprecated accumulating call, left null
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    std::int32_t numPrograms;
    std::int32_t numParams;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    std::int32_t flags;
    std::intptr_t resvd1;
    std::intptr_t resvd2;
    std::int32_t initialDelay;
    std::int32_t realQualities;
    std::int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    std::int32_t uniqueID;
    std::int32_t version;
    ProcessProc processReplacing;
    ProcessDoubleProc processDoubleReplacing;
    char future[56];
};

// The record with every pointer-sized field as a fixed-width word: `Word` = std::uint64_t gives the
// LP64 layout, std::uint32_t the ILP32 layout. Only used to check both layouts on any build.
template <class Word>
struct alignas(Word) EffectImage {
    std::int32_t magic;
    Word dispatcher, process, setParameter, getParameter;
    std::int32_t numPrograms, numParams, numInputs, numOutputs, flags;
    Word resvd1, resvd2;
    std::int32_t initialDelay, realQualities, offQualities;
    float ioRatio;
    Word object, user;
    std::int32_t uniqueID, version;
    Word processReplacing, processDoubleReplacing;
    char future[56];
};
using EffectImage64 = EffectImage<std::uint64_t>;
using EffectImage32 = EffectImage<std::uint32_t>;

// LP64 layout: 192 bytes.
static_assert(sizeof(EffectImage64) == 192);
static_assert(offsetof(EffectImage64, dispatcher) == 8 && offsetof(EffectImage64, getParameter) == 32);
static_assert(offsetof(EffectImage64, numPrograms) == 40 && offsetof(EffectImage64, flags) == 56);
static_assert(offsetof(EffectImage64, resvd1) == 64 && offsetof(EffectImage64, initialDelay) == 80);
static_assert(offsetof(EffectImage64, ioRatio) == 92 && offsetof(EffectImage64, object) == 96);
static_assert(offsetof(EffectImage64, uniqueID) == 112 && offsetof(EffectImage64, version) == 116);
static_assert(offsetof(EffectImage64, processReplacing) == 120);
static_assert(offsetof(EffectImage64, processDoubleReplacing) == 128);
static_assert(offsetof(EffectImage64, future) == 136);
// ILP32 layout: 144 bytes.
static_assert(sizeof(EffectImage32) == 144);
static_assert(offsetof(EffectImage32, dispatcher) == 4 && offsetof(EffectImage32, getParameter) == 16);
static_assert(offsetof(EffectImage32, numPrograms) == 20 && offsetof(EffectImage32, flags) == 36);
static_assert(offsetof(EffectImage32, resvd1) == 40 && offsetof(EffectImage32, initialDelay) == 48);
static_assert(offsetof(EffectImage32, ioRatio) == 60 && offsetof(EffectImage32, object) == 64);
static_assert(offsetof(EffectImage32, uniqueID) == 72 && offsetof(EffectImage32, version) == 76);
static_assert(offsetof(EffectImage32, processReplacing) == 80);
static_assert(offsetof(EffectImage32, processDoubleReplacing) == 84);
static_assert(offsetof(EffectImage32, future) == 88);

// The native record must match the image of its own word size, field by field.
#define OXL_VST_SAME_OFFSET(f) static_assert(offsetof(AEffect, f) == offsetof(NativeImage, f), #f)
using NativeImage = EffectImage<std::uintptr_t>;
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
static_assert(sizeof(AEffect) == (sizeof(void*) == 8 ? 192u : 144u));
static_assert(sizeof(AEffect) == sizeof(NativeImage));
OXL_VST_SAME_OFFSET(magic);
OXL_VST_SAME_OFFSET(dispatcher);
OXL_VST_SAME_OFFSET(process);
OXL_VST_SAME_OFFSET(setParameter);
OXL_VST_SAME_OFFSET(getParameter);
OXL_VST_SAME_OFFSET(numPrograms);
OXL_VST_SAME_OFFSET(numParams);
OXL_VST_SAME_OFFSET(numInputs);
OXL_VST_SAME_OFFSET(numOutputs);
OXL_VST_SAME_OFFSET(flags);
OXL_VST_SAME_OFFSET(initialDelay);
OXL_VST_SAME_OFFSET(ioRatio);
OXL_VST_SAME_OFFSET(object);
OXL_VST_SAME_OFFSET(user);
OXL_VST_SAME_OFFSET(uniqueID);
OXL_VST_SAME_OFFSET(version);
OXL_VST_SAME_OFFSET(processReplacing);
OXL_VST_SAME_OFFSET(processDoubleReplacing);
OXL_VST_SAME_OFFSET(future);
#undef OXL_VST_SAME_OFFSET

// Host time information, answered by audioMasterGetTime as a pointer. 88 bytes on both ABIs (AAPCS
// aligns doubles to 8 bytes, so armhf matches LP64).
struct TimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    std::int32_t timeSigNumerator;
    std::int32_t timeSigDenominator;
    std::int32_t smpteOffset;
    std::int32_t smpteFrameRate;
    std::int32_t samplesToNextClock;
    std::int32_t flags;
};
static_assert(sizeof(TimeInfo) == 88);
static_assert(offsetof(TimeInfo, ppqPos) == 24 && offsetof(TimeInfo, tempo) == 32);
static_assert(offsetof(TimeInfo, barStartPos) == 40 && offsetof(TimeInfo, cycleEndPos) == 56);
static_assert(offsetof(TimeInfo, timeSigNumerator) == 64 && offsetof(TimeInfo, timeSigDenominator) == 68);
static_assert(offsetof(TimeInfo, flags) == 84);

// Time-info flag bits.
inline constexpr std::int32_t kTimeChanged = 1 << 0;
inline constexpr std::int32_t kTimePlaying = 1 << 1;
inline constexpr std::int32_t kTimeCycleActive = 1 << 2;
inline constexpr std::int32_t kTimeRecording = 1 << 3;
inline constexpr std::int32_t kTimeAutomationWriting = 1 << 6;
inline constexpr std::int32_t kTimeAutomationReading = 1 << 7;
inline constexpr std::int32_t kTimeNanosValid = 1 << 8;
inline constexpr std::int32_t kTimePpqValid = 1 << 9;
inline constexpr std::int32_t kTimeTempoValid = 1 << 10;
inline constexpr std::int32_t kTimeBarsValid = 1 << 11;
inline constexpr std::int32_t kTimeCyclePosValid = 1 << 12;
inline constexpr std::int32_t kTimeSigValid = 1 << 13;
inline constexpr std::int32_t kTimeSmpteValid = 1 << 14;
inline constexpr std::int32_t kTimeClockValid = 1 << 15;
// What we ask for with each block: ppq, tempo, bars, cycle and time signature = 0x3E00.
inline constexpr std::int32_t kTimeRequest =
    kTimePpqValid | kTimeTempoValid | kTimeBarsValid | kTimeCyclePosValid | kTimeSigValid;
static_assert(kTimeRequest == 0x3E00);

// Events: a host-owned list of pointers to event records; we only read MIDI events (type 1).
inline constexpr std::int32_t kEventTypeMidi = 1;

struct Event {
    std::int32_t type;
    std::int32_t byteSize;
    std::int32_t deltaFrames;
    std::int32_t flags;
    char data[16];
};
static_assert(sizeof(Event) == 32);

struct MidiEvent {
    std::int32_t type;
    std::int32_t byteSize;
    std::int32_t deltaFrames;
    std::int32_t flags;
    std::int32_t noteLength;
    std::int32_t noteOffset;
    char midiData[4];
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};
static_assert(sizeof(MidiEvent) == 32);
static_assert(offsetof(MidiEvent, deltaFrames) == 8 && offsetof(MidiEvent, midiData) == 24);
static_assert(offsetof(MidiEvent, detune) == 28 && offsetof(MidiEvent, reserved2) == 31);

// The list's declared array has two entries; hosts allocate it longer.
struct Events {
    std::int32_t numEvents;
    std::intptr_t reserved;
    Event* events[2];
};
static_assert(offsetof(Events, reserved) == sizeof(void*));
static_assert(offsetof(Events, events) == 2 * sizeof(void*));

// Pin properties (opcodes 33 and 34): 128 bytes.
inline constexpr std::int32_t kPinIsActive = 1 << 0;
inline constexpr std::int32_t kPinIsStereo = 1 << 1;
inline constexpr std::int32_t kPinUseSpeaker = 1 << 2;

struct PinProperties {
    char label[64];
    std::int32_t flags;
    std::int32_t arrangementType;
    char shortLabel[8];
    char future[48];
};
static_assert(sizeof(PinProperties) == 128);
static_assert(offsetof(PinProperties, flags) == 64 && offsetof(PinProperties, arrangementType) == 68);
static_assert(offsetof(PinProperties, shortLabel) == 72 && offsetof(PinProperties, future) == 80);

// Parameter properties (opcode 56): 152 bytes.
inline constexpr std::int32_t kParamIsSwitch = 1 << 0;
inline constexpr std::int32_t kParamUsesIntegerMinMax = 1 << 1;
inline constexpr std::int32_t kParamUsesFloatStep = 1 << 2;
inline constexpr std::int32_t kParamUsesIntStep = 1 << 3;

struct ParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    std::int32_t flags;
    std::int32_t minInteger;
    std::int32_t maxInteger;
    std::int32_t stepInteger;
    std::int32_t largeStepInteger;
    char shortLabel[8];
    std::int16_t displayIndex;
    std::int16_t category;
    std::int16_t numParametersInCategory;
    std::int16_t reserved;
    char categoryLabel[24];
    char future[16];
};
static_assert(sizeof(ParameterProperties) == 152);
static_assert(offsetof(ParameterProperties, label) == 12 && offsetof(ParameterProperties, flags) == 76);
static_assert(offsetof(ParameterProperties, minInteger) == 80);
static_assert(offsetof(ParameterProperties, largeStepInteger) == 92);
static_assert(offsetof(ParameterProperties, shortLabel) == 96);
static_assert(offsetof(ParameterProperties, displayIndex) == 104);
static_assert(offsetof(ParameterProperties, categoryLabel) == 112);
static_assert(offsetof(ParameterProperties, future) == 136);

// Host callback opcodes we call.
inline constexpr std::int32_t kHostAutomate = 0;
inline constexpr std::int32_t kHostVersion = 1;
inline constexpr std::int32_t kHostCurrentId = 2;
inline constexpr std::int32_t kHostIdle = 3;
inline constexpr std::int32_t kHostGetTime = 7;
inline constexpr std::int32_t kHostProcessEvents = 8;
inline constexpr std::int32_t kHostIoChanged = 13;

inline constexpr std::int32_t kVstVersion = 2400;

// Dispatcher opcodes.
inline constexpr std::int32_t kEffOpen = 0;
inline constexpr std::int32_t kEffClose = 1;
inline constexpr std::int32_t kEffSetProgram = 2;
inline constexpr std::int32_t kEffGetProgram = 3;
inline constexpr std::int32_t kEffSetProgramName = 4;
inline constexpr std::int32_t kEffGetProgramName = 5;
inline constexpr std::int32_t kEffGetParamLabel = 6;
inline constexpr std::int32_t kEffGetParamDisplay = 7;
inline constexpr std::int32_t kEffGetParamName = 8;
inline constexpr std::int32_t kEffSetSampleRate = 10;
inline constexpr std::int32_t kEffSetBlockSize = 11;
inline constexpr std::int32_t kEffMainsChanged = 12;
inline constexpr std::int32_t kEffEditGetRect = 13;
inline constexpr std::int32_t kEffEditOpen = 14;
inline constexpr std::int32_t kEffEditClose = 15;
inline constexpr std::int32_t kEffEditIdle = 19;
inline constexpr std::int32_t kEffGetChunk = 23;
inline constexpr std::int32_t kEffSetChunk = 24;
inline constexpr std::int32_t kEffProcessEvents = 25;
inline constexpr std::int32_t kEffCanBeAutomated = 26;
inline constexpr std::int32_t kEffString2Parameter = 27;
inline constexpr std::int32_t kEffGetProgramNameIndexed = 29;
inline constexpr std::int32_t kEffGetInputProperties = 33;
inline constexpr std::int32_t kEffGetOutputProperties = 34;
inline constexpr std::int32_t kEffGetPlugCategory = 35;
inline constexpr std::int32_t kEffOfflineNotify = 38;
inline constexpr std::int32_t kEffSetSpeakerArrangement = 42;
inline constexpr std::int32_t kEffSetBypass = 44;
inline constexpr std::int32_t kEffGetEffectName = 45;
inline constexpr std::int32_t kEffGetVendorString = 47;
inline constexpr std::int32_t kEffGetProductString = 48;
inline constexpr std::int32_t kEffGetVendorVersion = 49;
inline constexpr std::int32_t kEffVendorSpecific = 50;
inline constexpr std::int32_t kEffCanDo = 51;
inline constexpr std::int32_t kEffGetTailSize = 52;
inline constexpr std::int32_t kEffGetParameterProperties = 56;
inline constexpr std::int32_t kEffGetVstVersion = 58;
inline constexpr std::int32_t kEffStartProcess = 71;
inline constexpr std::int32_t kEffStopProcess = 72;
inline constexpr std::int32_t kEffSetProcessPrecision = 77;
inline constexpr std::int32_t kEffGetNumMidiInputChannels = 78;
inline constexpr std::int32_t kEffGetNumMidiOutputChannels = 79;

// Plug-in categories (opcode 35).
inline constexpr std::int32_t kCategoryEffect = 1;
inline constexpr std::int32_t kCategorySynth = 2;

// Process precision (opcode 77).
inline constexpr std::intptr_t kPrecision32 = 0;
inline constexpr std::intptr_t kPrecision64 = 1;

}  // namespace oxl::vst
