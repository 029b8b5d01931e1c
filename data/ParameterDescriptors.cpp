// Generated from the descriptor rows of each module (see ParameterDescriptors.h); edit with care:
// the row order is the order of SuiteSettings, and hosts and saved states rely on the ids.
#include "data/ParameterDescriptors.h"

namespace qm {
namespace {

// The value of a choice row is the position of its text here, so "FET 76" is 1 and "Distress" is
// 7. Two rows share this table, "comp_model" and "mb_model", both with the range 0..7. The texts
// repeat the names in compressorModels and must stay in the same order, because the same index
// picks the row of constants there: a swap of two texts would still compile, but the user would
// see one name and get the other model's numbers.
constexpr const char* kCompModelChoices[] = {"Clean VCA", "FET 76", "Opto 2A", "Tube Opto 1B", "VCA 160", "Bus Glue", "Vari-Mu", "Distress"};
// Used by "comp_det", range 0..2. The order is the one CompPreset::detector counts in, so a preset
// row holding 2 means "RMS". Position 0, the default, leaves the decision to the compressor model:
// its rmsDetector flag then tells whether the detector is RMS, as for "Opto 2A", or peak, as for
// "Clean VCA".
constexpr const char* kCompDetChoices[] = {"Model", "Peak", "RMS"};
// Used by "cho_mode" alone, range 0..3. The default there is 1, so a fresh chorus starts on
// "Dimension" and not on the first text. A new text put in front of the others would silently move
// that default, and each stored value, to a different mode; adding at the end keeps the old
// meanings.
constexpr const char* kChoModeChoices[] = {"Classic", "Dimension", "Ensemble", "Vintage"};
// Used by "room_type", range 0..5, whose default 2 selects "Studio". The room also has a
// "room_preset" row, but that one is a plain integer without texts, so this table has nothing to
// do with its numbering.
constexpr const char* kRoomTypeChoices[] = {"Vocal Booth", "Small Room", "Studio", "Live Room", "Chamber", "Hall"};
// Used by "vfx_len", range 0..3 with default 1, "1 bar". The value is a position and not a length:
// the four texts stand for half a bar, one, two and four bars, so each step up doubles the length,
// and a reader has to map 0 to a half before it can calculate with it.
constexpr const char* kVfxLenChoices[] = {"1/2 bar", "1 bar", "2 bars", "4 bars"};
// Used by "tape_time", range 0..5. The texts run from short to long, the reverse of
// kAlpRateChoices, so a larger value means a longer stop. The default 3 is "1/2"; in
// kAlpRateChoices the same number would read "1/2 bar" only because the two lists happen to cross
// there, and position 0 is "1/16" here but "4 bars" there.
constexpr const char* kTapeTimeChoices[] = {"1/16", "1/8", "1/4", "1/2", "1 bar", "2 bars"};
// Used by "tape_start", range 0..4, default 0. "Instant" takes the first position and pushes the
// note lengths up by one against kTapeTimeChoices: "1/16" is 1 here and 0 there, "1/2" is 4 here
// and 3 there. A value therefore cannot be passed from one row to the other, nor can one lookup of
// lengths serve both without that offset.
constexpr const char* kTapeStartChoices[] = {"Instant", "1/16", "1/8", "1/4", "1/2"};
// Used by "stut_div", range 0..6, default 3, "1/16". The order is by falling length with the
// triplets in their place: an eighth triplet is a twelfth of a whole note, which lies between 1/8
// and 1/16. Because of these triplets the length does not halve from step to step, so it cannot be
// had by shifting with the index; each position needs its own length.
constexpr const char* kStutDivChoices[] = {"1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32", "1/64"};
// Shared by "alp_shape" and "ahp_shape", the low-pass and the high-pass sweep, both with the range
// 0..6 and the default 0. A text added here needs the maximum of both rows raised to 7, or
// rangesHold stops the build. The fade and the pan have shape tables of their own, so "Sine" is 2
// here but 0 in kPanShapeChoices.
constexpr const char* kAlpShapeChoices[] = {"Sweep", "Sweep Back", "Sine", "Triangle", "Square", "Random", "Envelope"};
constexpr const char* kAlpRateChoices[] = {"4 bars", "2 bars", "1 bar", "1/2 bar", "1/4", "1/8", "1/8T", "1/16"};
// Used by "fade_shape", range 0..5, default 0, "Fade Out". Only the shape has its own list: the
// neighbouring "fade_rate" takes its texts from kAlpRateChoices, so an edit here leaves the fade's
// rates alone, while an edit of the filter rates reaches the fade too.
constexpr const char* kFadeShapeChoices[] = {"Fade Out", "Fade In", "Swell", "Duck", "Chop", "Tremolo"};
// Used by "pan_sig", range 0..8. Position 0, "Song", is the default and names no signature of its
// own; the fixed signatures start at 1, so "4/4" is 3 and "12/8" is 8. The position tells neither
// the number of beats nor the beat's note value: 4 is "5/4" but 5 is "6/8", so both parts have to
// be looked up per entry.
constexpr const char* kPanSigChoices[] = {"Song", "2/4", "3/4", "4/4", "5/4", "6/8", "7/8", "9/8", "12/8"};
// Used by "pan_rate", range 0..6, default 2. The first four texts equal those of kAlpRateChoices,
// but from position 4 on this list counts in beats: 4 is "1 beat" here and "1/4" there. With a
// signature such as "6/8" selectable in "pan_sig", a beat and a quarter note need not be the same,
// which is why the two lists cannot simply be merged.
constexpr const char* kPanRateChoices[] = {"4 bars", "2 bars", "1 bar", "1/2 bar", "1 beat", "1/2 beat", "1/4 beat"};
// Used by "pan_shape", range 0..6, default 0, "Sine". The two ramps are separate entries, 3 for
// left to right and 4 for right to left, so the direction is part of the shape's value. Swapping
// these two texts would pass the compile-time checks, which compare only the number of texts, and
// yet mirror what the user reads.
constexpr const char* kPanShapeChoices[] = {"Sine", "Triangle", "Square", "Ramp L>R", "Ramp R>L", "Random", "Beat Walk"};
// Used by "master_target", range 0..5, default 0. "Custom" is position 4 and not the last one,
// since another target follows it at 5. Code that looks for the custom setting must compare with
// 4; a test against the highest position, or the assumption that all fixed targets lie below
// "Custom", would go wrong here.
constexpr const char* kMasterTargetChoices[] = {"Streaming", "Apple Music", "Loud", "Club", "Custom", "Spotify Loud"};
// Used by "tune_key", range 0..11. The position is the number of semitones above C, so "E" is 4
// and "A" is 9, and the order must stay chromatic for that to hold. Black keys are written as
// sharps only; a flat has to be entered as its equal, B flat as "A#", position 10.
constexpr const char* kTuneKeyChoices[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// Used by "tune_scale", range 0..9. The default 0 is "Chromatic", the scale that holds all twelve
// notes, so with it the value of "tune_key" makes no difference to which notes belong to the
// scale. "Custom" is the last position, 9, and names no fixed set of notes; a scale added behind
// it would leave it in the middle, while one added before it would change its stored value.
constexpr const char* kTuneScaleChoices[] = {"Chromatic", "Major", "Minor", "Harmonic minor", "Major pentatonic", "Minor pentatonic", "Blues", "Dorian", "Mixolydian", "Custom"};
// Used by "mb_bands", range 0..4. The value is not the number of bands: the default 1 means 4
// bands, 2 means 6 and 4 means 16, and no simple formula links them. The largest entry agrees with
// the sixteen "mb_trim" and sixteen "mb_thr" rows in the table, so a text with more bands would
// also need more of those rows.
constexpr const char* kMbBandsChoices[] = {"3 bands", "4 bands", "6 bands", "8 bands", "16 bands"};
// Used by "de_mode", range 0..1. Though it has just two states, the row is a kChoice and not a
// kSwitch, because only a choice row may carry texts: rangesHold refuses a switch with a list. The
// default 0 is "Split band".
constexpr const char* kDeModeChoices[] = {"Split band", "Wide band"};
// Used by "sat_type", range 0..2, default 0, "Tube". The vocal chain's saturation has its own
// list, kChSatTypeChoices, in which the same three names sit one position higher, so the values of
// the two rows are not interchangeable: "Tape" is 1 here and 2 there.
constexpr const char* kSatTypeChoices[] = {"Tube", "Tape", "Grit"};
// Used by "bal_target", range 0..2, default 0, "Style". The position is the value of the row, so a
// new target belongs at the end, with the row's maximum raised from 2 to 3 in the same edit.
constexpr const char* kBalTargetChoices[] = {"Style", "Even", "Reference"};
// Used by "ch_sat_type", range 0..3. "Auto" at position 0 is the default, and a fixed type is its
// position in kSatTypeChoices plus one: "Grit" is 2 there and 3 here. A type added to one list
// should be added to the other in the same order, or that offset of one no longer holds.
constexpr const char* kChSatTypeChoices[] = {"Auto", "Tube", "Tape", "Grit"};
// Used by "bend_shape", range 0..4, default 0, "Drop". The row "bend_depth" runs from 0 to 12
// semitones without negative values, so a falling or rising bend is told by the shape chosen here
// and not by the sign of the depth.
constexpr const char* kBendShapeChoices[] = {"Drop", "Rise", "Dip", "Scoop", "Wobble"};
// Used by "bend_time", range 0..5, default 0. "Run" is not a note length, so the lengths start at
// 1, with "1/16", and grow up to "1 bar" at 5. The list has as many entries as kTapeTimeChoices,
// but each shared length lies one higher: "1/4" is 3 here and 2 there.
constexpr const char* kBendTimeChoices[] = {"Run", "1/16", "1/8", "1/4", "1/2", "1 bar"};
// Used by "spec_delta", range 0..5. Unlike "smooth_delta", which is a plain switch, this row picks
// which part is meant, so every value other than 0 is a form of "on": a test for exactly 1 would
// catch "Whole chain" but miss "Resonance" at 2 to "Clicks" at 5. The row is not automatable.
constexpr const char* kSpecDeltaChoices[] = {"Off", "Whole chain", "Resonance", "Noise / room", "Breath", "Clicks"};

// Builds one table row at compile time from arguments in the order of the column list below. The
// choice list is last and optional: when left out, the span is empty, which rangesHold demands of
// each row that is not a kChoice. The span holds only a pointer and a length, not the texts, so
// the array handed over must live as long as the table; the constant arrays above do. Defaults and
// limits are in the row's own unit, so "gate_thr" passes -50, -90 and 0 dB.
constexpr ParameterDescriptor row(const char* longName, const char* shortName, const char* id,
                                 const char* caption, const char* unit, float defaultValue, float minimum,
                                 float maximum, DescriptorKind kind, bool logScale, bool automatable,
                                 std::span<const char* const> choices = {}) {
    // The braces fill the descriptor's members by position, so this order has to follow their
    // declaration; the compiler would not notice two neighbours of the same type being swapped,
    // such as minimum and maximum. The kind and both flags are stored as single bytes, and
    // descriptorKind() gives the kind back to rangesHold. The constant 0 before the choices is the
    // same for every row and cannot be set through the arguments.
    return {longName, shortName, id, caption, unit, defaultValue, minimum, maximum,
            static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(logScale),
            static_cast<std::uint8_t>(automatable), 0, choices};
}

}  // namespace

// Columns: long name, short name, id, caption, unit, default, minimum, maximum, kind, log scale,
// automatable[, choice texts].
constexpr std::array<ParameterDescriptor, kDescriptorCount> parameterDescriptors = {{
    row("Suite On", "Suite", "suite_on", "SUITE", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 0
    row("Gate On", "Gate", "gate_on", "GATE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 1
    row("Gate Auto", "G Auto", "gate_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 2
    row("Gate Threshold", "G Thr", "gate_thr", "Threshold", "dB", -50.0f, -90.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 3
    row("Gate Auto Margin", "G Margin", "gate_margin", "Margin", "dB", 10.0f, 3.0f, 30.0f, DescriptorKind::kContinuous, false, true),  // 4
    row("Gate Range", "G Range", "gate_range", "Range", "dB", 18.0f, 0.0f, 80.0f, DescriptorKind::kContinuous, false, true),  // 5
    row("Gate Ratio", "G Ratio", "gate_ratio", "Ratio", ":1", 4.0f, 1.2f, 20.0f, DescriptorKind::kContinuous, true, true),  // 6
    row("Gate Attack", "G Att", "gate_att", "Attack", "ms", 0.5f, 0.05f, 50.0f, DescriptorKind::kContinuous, true, true),  // 7
    row("Gate Hold", "G Hold", "gate_hold", "Hold", "ms", 80.0f, 0.0f, 500.0f, DescriptorKind::kContinuous, false, true),  // 8
    row("Gate Release", "G Rel", "gate_rel", "Release", "ms", 180.0f, 5.0f, 2000.0f, DescriptorKind::kContinuous, true, true),  // 9
    row("Gate Hysteresis", "G Hyst", "gate_hyst", "Hysteresis", "dB", 4.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 10
    row("Gate Lookahead", "G Look", "gate_look", "Lookahead", "ms", 2.0f, 0.0f, 3.0f, DescriptorKind::kContinuous, false, true),  // 11
    row("Gate Key Low Cut", "G KeyLC", "gate_schp", "Key Lo Cut", "Hz", 100.0f, 20.0f, 2000.0f, DescriptorKind::kContinuous, true, true),  // 12
    row("Gate Key High Cut", "G KeyHC", "gate_sclp", "Key Hi Cut", "Hz", 8000.0f, 1000.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 13
    row("Mic On", "Mic", "mic_on", "MIC", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 14
    row("Mic Gain", "M Gain", "mic_gain", "Gain", "dB", 0.0f, -12.0f, 36.0f, DescriptorKind::kContinuous, false, true),  // 15
    row("Mic Low Cut", "M LoCut", "mic_hpf", "Low Cut", "Hz", 20.0f, 20.0f, 250.0f, DescriptorKind::kContinuous, true, true),  // 16
    row("Mic Proximity", "M Prox", "mic_prox", "Proximity", "dB", 0.0f, -12.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 17
    row("Mic Low-Mid", "M LoMid", "mic_mud", "Low-Mid", "dB", 0.0f, -9.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 18
    row("Mic Presence", "M Pres", "mic_pres", "Presence", "dB", 0.0f, -6.0f, 9.0f, DescriptorKind::kContinuous, false, true),  // 19
    row("Mic Air", "M Air", "mic_air", "Air", "dB", 0.0f, -6.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 20
    row("Comp On", "Comp", "comp_on", "COMP", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 21
    row("Comp Model", "C Model", "comp_model", "Model", "", 0.0f, 0.0f, 7.0f, DescriptorKind::kChoice, false, true, kCompModelChoices),  // 22
    row("Comp Threshold", "C Thr", "comp_thr", "Threshold", "dB", -20.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 23
    row("Comp Ratio", "C Ratio", "comp_ratio", "Ratio", ":1", 4.0f, 1.0f, 20.0f, DescriptorKind::kContinuous, true, true),  // 24
    row("Comp Attack", "C Att", "comp_att", "Attack", "ms", 5.0f, 0.02f, 200.0f, DescriptorKind::kContinuous, true, true),  // 25
    row("Comp Release", "C Rel", "comp_rel", "Release", "ms", 120.0f, 10.0f, 3000.0f, DescriptorKind::kContinuous, true, true),  // 26
    row("Comp Auto Release", "C AutoR", "comp_autorel", "Auto Rel", "%", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 27
    row("Comp Knee", "C Knee", "comp_knee", "Knee", "dB", 6.0f, 0.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 28
    row("Comp Makeup", "C Makeup", "comp_makeup", "Makeup", "dB", 0.0f, -12.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 29
    row("Comp Auto Makeup", "C AutoM", "comp_automk", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 30
    row("Comp Mix", "C Mix", "comp_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 31
    row("Comp Detector", "C Det", "comp_det", "Detector", "", 0.0f, 0.0f, 2.0f, DescriptorKind::kChoice, false, true, kCompDetChoices),  // 32
    row("Comp Key Low Cut", "C KeyLC", "comp_schp", "Key Lo Cut", "Hz", 80.0f, 20.0f, 500.0f, DescriptorKind::kContinuous, true, true),  // 33
    row("Comp Key Presence", "C KeyPr", "comp_scemph", "Key Pres", "dB", 0.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 34
    row("Comp Range", "C Range", "comp_range", "Range", "dB", 40.0f, 3.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 35
    row("Comp Color", "C Color", "comp_color", "Color", "%", 30.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 36
    row("Comp Preset", "C Preset", "comp_preset", "Preset", "", 0.0f, 0.0f, 300.0f, DescriptorKind::kInteger, false, false),  // 37
    row("Comp Fit Preset", "C Fit", "comp_fit", "FIT", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 38
    row("Smoother On", "Smooth", "smooth_on", "SMOOTH", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 39
    row("Smoother Depth", "S Depth", "smooth_depth", "Depth", "%", 40.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 40
    row("Smoother Sharpness", "S Sharp", "smooth_focus", "Sharpness", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 41
    row("Smoother Speed", "S Speed", "smooth_speed", "Speed", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 42
    row("Smoother From", "S From", "smooth_lo", "From", "Hz", 400.0f, 100.0f, 4000.0f, DescriptorKind::kContinuous, true, true),  // 43
    row("Smoother To", "S To", "smooth_hi", "To", "Hz", 12000.0f, 2000.0f, 18000.0f, DescriptorKind::kContinuous, true, true),  // 44
    row("Smoother Tilt", "S Tilt", "smooth_tilt", "Tilt", "%", 30.0f, -100.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 45
    row("Smoother Mix", "S Mix", "smooth_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 46
    row("Smoother Delta", "S Delta", "smooth_delta", "DELTA", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 47
    row("Softener On", "Soft", "soft_on", "SOFT", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 48
    row("Softener Amount", "F Amount", "soft_amount", "Soften", "%", 40.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 49
    row("Softener Focus", "F Focus", "soft_focus", "Focus", "Hz", 3500.0f, 1500.0f, 10000.0f, DescriptorKind::kContinuous, true, true),  // 50
    row("Softener Attack", "F Attack", "soft_trans", "Attacks", "%", 40.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 51
    row("Softener Warmth", "F Warm", "soft_warm", "Warmth", "%", 20.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 52
    row("Softener Air", "F Air", "soft_air", "Air", "dB", 0.0f, -6.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 53
    row("Softener Mix", "F Mix", "soft_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 54
    row("Doubler On", "Doubler", "dbl_on", "DOUBLER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 55
    row("Doubler Voices", "D Voices", "dbl_voices", "Voices", "", 2.0f, 1.0f, 4.0f, DescriptorKind::kInteger, false, true),  // 56
    row("Doubler Detune", "D Detune", "dbl_detune", "Detune", "ct", 9.0f, 0.0f, 50.0f, DescriptorKind::kContinuous, false, true),  // 57
    row("Doubler Delay", "D Delay", "dbl_delay", "Delay", "ms", 22.0f, 10.0f, 90.0f, DescriptorKind::kContinuous, false, true),  // 58
    row("Doubler Variation", "D Var", "dbl_var", "Variation", "%", 35.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 59
    row("Doubler Width", "D Width", "dbl_width", "Width", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 60
    row("Doubler Low Cut", "D LoCut", "dbl_lo", "Low Cut", "Hz", 120.0f, 20.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 61
    row("Doubler High Cut", "D HiCut", "dbl_hi", "High Cut", "Hz", 12000.0f, 2000.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 62
    row("Doubler Mix", "D Mix", "dbl_mix", "Mix", "%", 35.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 63
    row("Chorus On", "Chorus", "cho_on", "CHORUS", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 64
    row("Chorus Mode", "Ch Mode", "cho_mode", "Mode", "", 1.0f, 0.0f, 3.0f, DescriptorKind::kChoice, false, true, kChoModeChoices),  // 65
    row("Chorus Rate", "Ch Rate", "cho_rate", "Rate", "Hz", 0.6f, 0.05f, 8.0f, DescriptorKind::kContinuous, true, true),  // 66
    row("Chorus Depth", "Ch Depth", "cho_depth", "Depth", "%", 35.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 67
    row("Chorus Delay", "Ch Delay", "cho_delay", "Delay", "ms", 12.0f, 2.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 68
    row("Chorus Feedback", "Ch Fb", "cho_fb", "Feedback", "%", 0.0f, -70.0f, 70.0f, DescriptorKind::kContinuous, false, true),  // 69
    row("Chorus Width", "Ch Width", "cho_width", "Width", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 70
    row("Chorus Low Cut", "Ch LoCut", "cho_lo", "Low Cut", "Hz", 150.0f, 20.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 71
    row("Chorus High Cut", "Ch HiCut", "cho_hi", "High Cut", "Hz", 10000.0f, 2000.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 72
    row("Chorus Mix", "Ch Mix", "cho_mix", "Mix", "%", 30.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 73
    row("Widener On", "Widener", "wid_on", "WIDENER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 74
    row("Widener Detune", "W Detune", "wid_detune", "Detune", "ct", 9.0f, 0.0f, 25.0f, DescriptorKind::kContinuous, false, true),  // 75
    row("Widener Delay", "W Delay", "wid_delay", "Delay", "ms", 12.0f, 5.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 76
    row("Widener L/R Offset", "W Offset", "wid_offset", "L/R Offset", "ms", 6.0f, 0.0f, 20.0f, DescriptorKind::kContinuous, false, true),  // 77
    row("Widener Width", "W Width", "wid_width", "Width", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 78
    row("Widener Mono Safe", "W Mono", "wid_mono", "MONO SAFE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 79
    row("Widener Low Cut", "W LoCut", "wid_lo", "Low Cut", "Hz", 200.0f, 20.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 80
    row("Widener High Cut", "W HiCut", "wid_hi", "High Cut", "Hz", 14000.0f, 2000.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 81
    row("Widener Mix", "W Mix", "wid_mix", "Mix", "%", 30.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 82
    row("Room On", "Room", "room_on", "ROOM", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 83
    row("Room Type", "R Type", "room_type", "Type", "", 2.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, true, kRoomTypeChoices),  // 84
    row("Room Size", "R Size", "room_size", "Size", "%", 45.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 85
    row("Room Decay", "R Decay", "room_decay", "Decay", "s", 0.7f, 0.1f, 8.0f, DescriptorKind::kContinuous, true, true),  // 86
    row("Room Pre-delay", "R Pre", "room_pre", "Pre-delay", "ms", 12.0f, 0.0f, 200.0f, DescriptorKind::kContinuous, false, true),  // 87
    row("Room Early/Late", "R Early", "room_early", "Early/Late", "%", 45.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 88
    row("Room Diffusion", "R Diff", "room_diff", "Diffusion", "%", 75.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 89
    row("Room Damping", "R Damp", "room_damp", "Damping", "%", 45.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 90
    row("Room Damping Freq", "R DampF", "room_dampf", "Damp Freq", "Hz", 6000.0f, 1000.0f, 16000.0f, DescriptorKind::kContinuous, true, true),  // 91
    row("Room Bass Decay", "R Bass", "room_bass", "Bass Decay", "x", 1.0f, 0.3f, 2.0f, DescriptorKind::kContinuous, true, true),  // 92
    row("Room Modulation", "R Mod", "room_mod", "Modulation", "%", 25.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 93
    row("Room Low Cut", "R LoCut", "room_lo", "Low Cut", "Hz", 180.0f, 20.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 94
    row("Room High Cut", "R HiCut", "room_hi", "High Cut", "Hz", 9000.0f, 1000.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 95
    row("Room Width", "R Width", "room_width", "Width", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 96
    row("Room Ducking", "R Duck", "room_duck", "Ducking", "dB", 3.0f, 0.0f, 18.0f, DescriptorKind::kContinuous, false, true),  // 97
    row("Room Mix", "R Mix", "room_mix", "Mix", "%", 22.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 98
    row("Limiter On", "Limiter", "lim_on", "LIMITER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 99
    row("Limiter Auto", "L Auto", "lim_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 100
    row("Limiter Auto Amount", "L Amount", "lim_amount", "Amount", "dB", 3.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 101
    row("Limiter Threshold", "L Thr", "lim_thr", "Threshold", "dB", -6.0f, -30.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 102
    row("Limiter Ceiling", "L Ceil", "lim_ceil", "Ceiling", "dB", -1.0f, -12.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 103
    row("Limiter Release", "L Rel", "lim_rel", "Release", "ms", 80.0f, 1.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 104
    row("Limiter Auto Release", "L AutoR", "lim_autorel", "AUTO REL", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 105
    row("Limiter Makeup", "L Makeup", "lim_makeup", "Makeup", "%", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 106
    row("Limiter Knee", "L Knee", "lim_knee", "Knee", "dB", 1.5f, 0.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 107
    row("Limiter True Peak", "L TP", "lim_tp", "TRUE PEAK", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 108
    row("Vocal FX On", "VFX", "vfx_on", "VOCAL FX", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 109
    row("Vocal FX Lane Length", "VFX Len", "vfx_len", "Lane", "", 1.0f, 0.0f, 3.0f, DescriptorKind::kChoice, false, true, kVfxLenChoices),  // 110
    row("Tape Stop On", "TapeStop", "tape_on", "TAPE STOP", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 111
    row("Tape Stop Time", "TS Time", "tape_time", "Stop Time", "", 3.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, true, kTapeTimeChoices),  // 112
    row("Tape Stop Curve", "TS Curve", "tape_curve", "Curve", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 113
    row("Tape Start Time", "TS Start", "tape_start", "Start", "", 0.0f, 0.0f, 4.0f, DescriptorKind::kChoice, false, true, kTapeStartChoices),  // 114
    row("Tape Stop Steps", "TS Steps", "tape_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 115
    row("Stutter On", "Stutter", "stut_on", "STUTTER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 116
    row("Stutter Length", "St Len", "stut_div", "Length", "", 3.0f, 0.0f, 6.0f, DescriptorKind::kChoice, false, true, kStutDivChoices),  // 117
    row("Stutter Gate", "St Gate", "stut_gate", "Gate", "%", 80.0f, 10.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 118
    row("Stutter Decay", "St Decay", "stut_decay", "Decay", "dB", 0.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 119
    row("Stutter Mix", "St Mix", "stut_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 120
    row("Stutter Steps", "St Steps", "stut_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 121
    row("Auto Low-Pass On", "AutoLP", "alp_on", "AUTO LOW-PASS", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 122
    row("Auto Low-Pass Shape", "LP Shape", "alp_shape", "Shape", "", 0.0f, 0.0f, 6.0f, DescriptorKind::kChoice, false, true, kAlpShapeChoices),  // 123
    row("Auto Low-Pass Rate", "LP Rate", "alp_rate", "Rate", "", 2.0f, 0.0f, 7.0f, DescriptorKind::kChoice, false, true, kAlpRateChoices),  // 124
    row("Auto Low-Pass From", "LP From", "alp_from", "From", "Hz", 18000.0f, 80.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 125
    row("Auto Low-Pass To", "LP To", "alp_to", "To", "Hz", 400.0f, 80.0f, 20000.0f, DescriptorKind::kContinuous, true, true),  // 126
    row("Auto Low-Pass Resonance", "LP Res", "alp_res", "Resonance", "Q", 1.2f, 0.5f, 10.0f, DescriptorKind::kContinuous, true, true),  // 127
    row("Auto Low-Pass Steps", "LP Steps", "alp_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 128
    row("Auto High-Pass On", "AutoHP", "ahp_on", "AUTO HIGH-PASS", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 129
    row("Auto High-Pass Shape", "HP Shape", "ahp_shape", "Shape", "", 0.0f, 0.0f, 6.0f, DescriptorKind::kChoice, false, true, kAlpShapeChoices),  // 130
    row("Auto High-Pass Rate", "HP Rate", "ahp_rate", "Rate", "", 2.0f, 0.0f, 7.0f, DescriptorKind::kChoice, false, true, kAlpRateChoices),  // 131
    row("Auto High-Pass From", "HP From", "ahp_from", "From", "Hz", 30.0f, 20.0f, 8000.0f, DescriptorKind::kContinuous, true, true),  // 132
    row("Auto High-Pass To", "HP To", "ahp_to", "To", "Hz", 2500.0f, 20.0f, 8000.0f, DescriptorKind::kContinuous, true, true),  // 133
    row("Auto High-Pass Resonance", "HP Res", "ahp_res", "Resonance", "Q", 1.2f, 0.5f, 10.0f, DescriptorKind::kContinuous, true, true),  // 134
    row("Auto High-Pass Steps", "HP Steps", "ahp_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 135
    row("Auto Fade On", "AutoFade", "fade_on", "AUTO FADE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 136
    row("Auto Fade Shape", "Fd Shape", "fade_shape", "Shape", "", 0.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, true, kFadeShapeChoices),  // 137
    row("Auto Fade Rate", "Fd Rate", "fade_rate", "Rate", "", 2.0f, 0.0f, 7.0f, DescriptorKind::kChoice, false, true, kAlpRateChoices),  // 138
    row("Auto Fade Depth", "Fd Depth", "fade_depth", "Depth", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 139
    row("Auto Fade Steps", "Fd Steps", "fade_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 140
    row("Auto Pan On", "AutoPan", "pan_on", "AUTO PAN", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 141
    row("Auto Pan Time Signature", "Pan Sig", "pan_sig", "Time Sig", "", 0.0f, 0.0f, 8.0f, DescriptorKind::kChoice, false, true, kPanSigChoices),  // 142
    row("Auto Pan Rate", "Pan Rate", "pan_rate", "Rate", "", 2.0f, 0.0f, 6.0f, DescriptorKind::kChoice, false, true, kPanRateChoices),  // 143
    row("Auto Pan Shape", "Pan Shp", "pan_shape", "Shape", "", 0.0f, 0.0f, 6.0f, DescriptorKind::kChoice, false, true, kPanShapeChoices),  // 144
    row("Auto Pan Depth", "Pan Dpth", "pan_depth", "Depth", "%", 70.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 145
    row("Auto Pan Phase", "Pan Phs", "pan_phase", "Phase", "deg", 0.0f, 0.0f, 360.0f, DescriptorKind::kContinuous, false, true),  // 146
    row("Auto Pan Smooth", "Pan Smth", "pan_smooth", "Smooth", "%", 20.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 147
    row("Auto Pan Steps", "Pan Stps", "pan_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 148
    row("Hiss On", "Hiss", "hiss_on", "HISS", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 149
    row("Hiss Auto", "H Auto", "hiss_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 150
    row("Hiss Depth", "H Depth", "hiss_depth", "Depth", "dB", 12.0f, 0.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 151
    row("Hiss Sensitivity", "H Sens", "hiss_sens", "Sensitivity", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 152
    row("Hiss Release", "H Rel", "hiss_rel", "Release", "ms", 90.0f, 20.0f, 600.0f, DescriptorKind::kContinuous, true, true),  // 153
    row("Hiss Floor", "H Floor", "hiss_floor", "Floor", "dB", -70.0f, -110.0f, -30.0f, DescriptorKind::kContinuous, false, true),  // 154
    row("Hiss From", "H From", "hiss_from", "From", "Hz", 150.0f, 20.0f, 2000.0f, DescriptorKind::kContinuous, true, true),  // 155
    row("Master On", "Master", "master_on", "MASTER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 156
    row("Master Target", "M Target", "master_target", "Target", "", 0.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, true, kMasterTargetChoices),  // 157
    row("Master Loudness", "M LUFS", "master_lufs", "Loudness", "LUFS", -14.0f, -24.0f, -6.0f, DescriptorKind::kContinuous, false, true),  // 158
    row("Master Ceiling", "M Ceil", "master_ceil", "Ceiling", "dBTP", -1.0f, -3.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 159
    row("Master Tone", "M Tone", "master_tone", "TONE", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 160
    row("Master Tone Amount", "M ToneA", "master_tonea", "Tone", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 161
    row("Master Dynamics", "M Dyn", "master_dyn", "DYNAMICS", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 162
    row("Master Dynamics Amount", "M DynA", "master_dyna", "Dynamics", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 163
    row("Master Low Mono", "M Low", "master_low", "LOW", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 164
    row("Master Width", "M Width", "master_width", "WIDTH", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 165
    row("Master De-Harsh", "M Harsh", "master_harsh", "DE-HARSH", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 166
    row("Master Glue", "M Glue", "master_glue", "GLUE", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 167
    row("Master Glue Amount", "M GlueA", "master_gluea", "Glue", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 168
    row("Master Limiter", "M Limit", "master_limit", "LIMITER", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 169
    row("Master Trim", "M Trim", "master_trim", "Trim", "dB", 0.0f, -6.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 170
    row("Room Preset", "R Preset", "room_preset", "Preset", "", 0.0f, 0.0f, 25.0f, DescriptorKind::kInteger, false, false),  // 171
    row("Tune On", "Tune", "tune_on", "TUNE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 172
    row("Tune Key", "T Key", "tune_key", "Key", "", 0.0f, 0.0f, 11.0f, DescriptorKind::kChoice, false, true, kTuneKeyChoices),  // 173
    row("Tune Scale", "T Scale", "tune_scale", "Scale", "", 0.0f, 0.0f, 9.0f, DescriptorKind::kChoice, false, true, kTuneScaleChoices),  // 174
    row("Tune Amount", "T Amount", "tune_amount", "Amount", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 175
    row("Tune Speed", "T Speed", "tune_speed", "Speed", "ms", 40.0f, 0.0f, 400.0f, DescriptorKind::kContinuous, false, true),  // 176
    row("Tune Shift", "T Shift", "tune_shift", "Shift", "st", 0.0f, -12.0f, 12.0f, DescriptorKind::kInteger, false, true),  // 177
    row("Tune Range", "T Range", "tune_range", "Range", "ct", 100.0f, 10.0f, 200.0f, DescriptorKind::kContinuous, false, true),  // 178
    row("Multiband On", "MB", "mb_on", "MULTIBAND", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 179
    row("Multiband Auto", "MB Auto", "mb_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 180
    row("Multiband Bands", "MB Bands", "mb_bands", "Bands", "", 1.0f, 0.0f, 4.0f, DescriptorKind::kChoice, false, true, kMbBandsChoices),  // 181
    row("Multiband Character", "MB Char", "mb_model", "Character", "", 0.0f, 0.0f, 7.0f, DescriptorKind::kChoice, false, true, kCompModelChoices),  // 182
    row("Multiband Amount", "MB Amt", "mb_amount", "Amount", "dB", 6.0f, 0.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 183
    row("Multiband Ratio", "MB Ratio", "mb_ratio", "Ratio", ":", 2.5f, 1.0f, 20.0f, DescriptorKind::kContinuous, true, true),  // 184
    row("Multiband Attack", "MB Att", "mb_attack", "Attack", "ms", 8.0f, 0.1f, 100.0f, DescriptorKind::kContinuous, true, true),  // 185
    row("Multiband Release", "MB Rel", "mb_release", "Release", "ms", 120.0f, 10.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 186
    row("Multiband Knee", "MB Knee", "mb_knee", "Knee", "dB", 6.0f, 0.0f, 18.0f, DescriptorKind::kContinuous, false, true),  // 187
    row("Multiband Makeup", "MB Makeup", "mb_makeup", "Makeup", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 188
    row("Multiband Mix", "MB Mix", "mb_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 189
    row("Multiband Low Crossover", "MB Low", "mb_low", "Low", "Hz", 150.0f, 60.0f, 400.0f, DescriptorKind::kContinuous, true, true),  // 190
    row("Multiband High Crossover", "MB High", "mb_high", "High", "Hz", 8000.0f, 2000.0f, 12000.0f, DescriptorKind::kContinuous, true, true),  // 191
    row("Multiband Range", "MB Range", "mb_range", "Range", "dB", 12.0f, 1.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 192
    row("Multiband Trim 1", "MB Tr1", "mb_trim1", "1", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 193
    row("Multiband Trim 2", "MB Tr2", "mb_trim2", "2", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 194
    row("Multiband Trim 3", "MB Tr3", "mb_trim3", "3", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 195
    row("Multiband Trim 4", "MB Tr4", "mb_trim4", "4", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 196
    row("Multiband Trim 5", "MB Tr5", "mb_trim5", "5", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 197
    row("Multiband Trim 6", "MB Tr6", "mb_trim6", "6", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 198
    row("Multiband Trim 7", "MB Tr7", "mb_trim7", "7", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 199
    row("Multiband Trim 8", "MB Tr8", "mb_trim8", "8", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 200
    row("Multiband Trim 9", "MB Tr9", "mb_trim9", "9", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 201
    row("Multiband Trim 10", "MB Tr10", "mb_trim10", "10", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 202
    row("Multiband Trim 11", "MB Tr11", "mb_trim11", "11", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 203
    row("Multiband Trim 12", "MB Tr12", "mb_trim12", "12", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 204
    row("Multiband Trim 13", "MB Tr13", "mb_trim13", "13", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 205
    row("Multiband Trim 14", "MB Tr14", "mb_trim14", "14", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 206
    row("Multiband Trim 15", "MB Tr15", "mb_trim15", "15", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 207
    row("Multiband Trim 16", "MB Tr16", "mb_trim16", "16", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 208
    row("Multiband Threshold 1", "MB Th1", "mb_thr1", "1", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 209
    row("Multiband Threshold 2", "MB Th2", "mb_thr2", "2", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 210
    row("Multiband Threshold 3", "MB Th3", "mb_thr3", "3", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 211
    row("Multiband Threshold 4", "MB Th4", "mb_thr4", "4", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 212
    row("Multiband Threshold 5", "MB Th5", "mb_thr5", "5", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 213
    row("Multiband Threshold 6", "MB Th6", "mb_thr6", "6", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 214
    row("Multiband Threshold 7", "MB Th7", "mb_thr7", "7", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 215
    row("Multiband Threshold 8", "MB Th8", "mb_thr8", "8", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 216
    row("Multiband Threshold 9", "MB Th9", "mb_thr9", "9", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 217
    row("Multiband Threshold 10", "MB Th10", "mb_thr10", "10", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 218
    row("Multiband Threshold 11", "MB Th11", "mb_thr11", "11", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 219
    row("Multiband Threshold 12", "MB Th12", "mb_thr12", "12", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 220
    row("Multiband Threshold 13", "MB Th13", "mb_thr13", "13", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 221
    row("Multiband Threshold 14", "MB Th14", "mb_thr14", "14", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 222
    row("Multiband Threshold 15", "MB Th15", "mb_thr15", "15", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 223
    row("Multiband Threshold 16", "MB Th16", "mb_thr16", "16", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 224
    row("De-ess On", "DeEss", "de_on", "DE-ESS", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 225
    row("De-ess Auto", "De Auto", "de_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 226
    row("De-ess Frequency", "De Freq", "de_freq", "Frequency", "Hz", 6500.0f, 3000.0f, 12000.0f, DescriptorKind::kContinuous, true, true),  // 227
    row("De-ess Threshold", "De Thr", "de_thr", "Threshold", "dB", -8.0f, -30.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 228
    row("De-ess Sensitivity", "De Sens", "de_sens", "Sensitivity", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 229
    row("De-ess Range", "De Range", "de_range", "Range", "dB", 10.0f, 1.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 230
    row("De-ess Ratio", "De Ratio", "de_ratio", "Ratio", ":", 5.0f, 1.5f, 20.0f, DescriptorKind::kContinuous, true, true),  // 231
    row("De-ess Mode", "De Mode", "de_mode", "Mode", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kChoice, false, true, kDeModeChoices),  // 232
    row("De-ess Listen", "De Lstn", "de_listen", "LISTEN", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 233
    row("Leveler On", "Leveler", "lev_on", "LEVELER", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 234
    row("Leveler Auto", "Lv Auto", "lev_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 235
    row("Leveler Target", "Lv Tgt", "lev_target", "Target", "dB", -20.0f, -40.0f, -6.0f, DescriptorKind::kContinuous, false, true),  // 236
    row("Leveler Range", "Lv Range", "lev_range", "Range", "dB", 6.0f, 1.0f, 18.0f, DescriptorKind::kContinuous, false, true),  // 237
    row("Leveler Speed", "Lv Speed", "lev_speed", "Speed", "ms", 400.0f, 50.0f, 3000.0f, DescriptorKind::kContinuous, true, true),  // 238
    row("Leveler Gate", "Lv Gate", "lev_gate", "Gate", "dB", -45.0f, -70.0f, -20.0f, DescriptorKind::kContinuous, false, true),  // 239
    row("Leveler Amount", "Lv Amt", "lev_amount", "Amount", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 240
    row("Saturate On", "Saturate", "sat_on", "SATURATE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 241
    row("Saturate Auto", "Sat Auto", "sat_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 242
    row("Saturate Type", "Sat Type", "sat_type", "Type", "", 0.0f, 0.0f, 2.0f, DescriptorKind::kChoice, false, true, kSatTypeChoices),  // 243
    row("Saturate Drive", "Sat Drive", "sat_drive", "Drive", "x", 1.0f, 0.2f, 6.0f, DescriptorKind::kContinuous, true, true),  // 244
    row("Saturate Amount", "Sat Amt", "sat_amount", "Amount", "%", 40.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 245
    row("Saturate Mix", "Sat Mix", "sat_mix", "Mix", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 246
    row("Saturate Air", "Sat Air", "sat_air", "Air", "%", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 247
    row("Balance On", "Balance", "bal_on", "BALANCE", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 248
    row("Balance Manual", "Bal Man", "bal_manual", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 249
    row("Balance Target", "Bal Tgt", "bal_target", "Target", "", 0.0f, 0.0f, 2.0f, DescriptorKind::kChoice, false, true, kBalTargetChoices),  // 250
    row("Balance Amount", "Bal Amt", "bal_amount", "Amount", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 251
    row("Balance Speed", "Bal Spd", "bal_speed", "Speed", "s", 3.0f, 0.3f, 20.0f, DescriptorKind::kContinuous, true, true),  // 252
    row("Balance Max", "Bal Max", "bal_max", "Max", "dB", 4.0f, 0.5f, 12.0f, DescriptorKind::kContinuous, false, true),  // 253
    row("Balance Offset 1", "Bal O1", "bal_off1", "80", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 254
    row("Balance Offset 2", "Bal O2", "bal_off2", "113", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 255
    row("Balance Offset 3", "Bal O3", "bal_off3", "160", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 256
    row("Balance Offset 4", "Bal O4", "bal_off4", "226", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 257
    row("Balance Offset 5", "Bal O5", "bal_off5", "320", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 258
    row("Balance Offset 6", "Bal O6", "bal_off6", "453", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 259
    row("Balance Offset 7", "Bal O7", "bal_off7", "640", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 260
    row("Balance Offset 8", "Bal O8", "bal_off8", "905", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 261
    row("Balance Offset 9", "Bal O9", "bal_off9", "1.3k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 262
    row("Balance Offset 10", "Bal O10", "bal_off10", "1.8k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 263
    row("Balance Offset 11", "Bal O11", "bal_off11", "2.6k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 264
    row("Balance Offset 12", "Bal O12", "bal_off12", "3.6k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 265
    row("Balance Offset 13", "Bal O13", "bal_off13", "5.1k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 266
    row("Balance Offset 14", "Bal O14", "bal_off14", "7.2k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 267
    row("Balance Offset 15", "Bal O15", "bal_off15", "10k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 268
    row("Balance Offset 16", "Bal O16", "bal_off16", "14k", "dB", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 269
    row("Chain Input Manual", "Ch InM", "ch_trim_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 270
    row("Chain Input Trim", "Ch Trim", "ch_trim", "Trim", "dB", 0.0f, -30.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 271
    row("Chain Cleanup Manual", "Ch ClM", "ch_clean_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 272
    row("Chain Cleanup Threshold", "Ch ExpT", "ch_exp_thr", "Threshold", "dB", -45.0f, -80.0f, -10.0f, DescriptorKind::kContinuous, false, true),  // 273
    row("Chain Cleanup Range", "Ch ExpR", "ch_exp_range", "Range", "dB", 12.0f, 0.0f, 40.0f, DescriptorKind::kContinuous, false, true),  // 274
    row("Chain Rider Manual", "Ch RdM", "ch_rider_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 275
    row("Chain Rider Range", "Ch RdR", "ch_rider_rng", "Range", "dB", 6.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 276
    row("Chain Rider Speed", "Ch RdS", "ch_rider_spd", "Speed", "ms", 300.0f, 50.0f, 2000.0f, DescriptorKind::kContinuous, true, true),  // 277
    row("Chain Plosive Manual", "Ch PpM", "ch_pop_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 278
    row("Chain Plosive Range", "Ch PopR", "ch_pop_range", "Range", "dB", 10.0f, 0.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 279
    row("Chain Comp 1 Manual", "Ch C1M", "ch_c1_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 280
    row("Chain Comp 1 Threshold", "Ch C1T", "ch_c1_thr", "Threshold", "dB", -24.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 281
    row("Chain Comp 1 Ratio", "Ch C1R", "ch_c1_ratio", "Ratio", ":", 4.0f, 1.0f, 20.0f, DescriptorKind::kContinuous, true, true),  // 282
    row("Chain Comp 1 Attack", "Ch C1A", "ch_c1_att", "Attack", "ms", 1.0f, 0.1f, 50.0f, DescriptorKind::kContinuous, true, true),  // 283
    row("Chain Comp 1 Release", "Ch C1Rl", "ch_c1_rel", "Release", "ms", 60.0f, 10.0f, 1000.0f, DescriptorKind::kContinuous, true, true),  // 284
    row("Chain Comp 1 Makeup", "Ch C1Mk", "ch_c1_mk", "Makeup", "dB", 0.0f, -12.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 285
    row("Chain Comp 2 Manual", "Ch C2M", "ch_c2_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 286
    row("Chain Comp 2 Threshold", "Ch C2T", "ch_c2_thr", "Threshold", "dB", -22.0f, -60.0f, 0.0f, DescriptorKind::kContinuous, false, true),  // 287
    row("Chain Comp 2 Ratio", "Ch C2R", "ch_c2_ratio", "Ratio", ":", 3.0f, 1.0f, 20.0f, DescriptorKind::kContinuous, true, true),  // 288
    row("Chain Comp 2 Attack", "Ch C2A", "ch_c2_att", "Attack", "ms", 10.0f, 0.1f, 100.0f, DescriptorKind::kContinuous, true, true),  // 289
    row("Chain Comp 2 Release", "Ch C2Rl", "ch_c2_rel", "Release", "ms", 200.0f, 10.0f, 2000.0f, DescriptorKind::kContinuous, true, true),  // 290
    row("Chain Comp 2 Mix", "Ch C2Mx", "ch_c2_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 291
    row("Chain De-esser Manual", "Ch DsM", "ch_ds_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 292
    row("Chain De-esser Frequency", "Ch DsF", "ch_ds_freq", "Frequency", "Hz", 6500.0f, 3000.0f, 12000.0f, DescriptorKind::kContinuous, true, true),  // 293
    row("Chain De-esser Threshold", "Ch DsT", "ch_ds_thr", "Threshold", "dB", -14.0f, -30.0f, 6.0f, DescriptorKind::kContinuous, false, true),  // 294
    row("Chain De-esser Range", "Ch DsR", "ch_ds_range", "Range", "dB", 10.0f, 0.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 295
    row("Chain Saturation Manual", "Ch StM", "ch_sat_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 296
    row("Chain Saturation Type", "Ch StT", "ch_sat_type", "Type", "", 0.0f, 0.0f, 3.0f, DescriptorKind::kChoice, false, true, kChSatTypeChoices),  // 297
    row("Chain Saturation Drive", "Ch StD", "ch_sat_drive", "Drive", "x", 1.15f, 0.2f, 6.0f, DescriptorKind::kContinuous, true, true),  // 298
    row("Chain Saturation Mix", "Ch StMx", "ch_sat_mix", "Mix", "%", 35.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 299
    row("Chain Saturation Air", "Ch StA", "ch_sat_air", "Air", "%", 6.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 300
    row("Chain Output Manual", "Ch OutM", "ch_out_man", "MANUAL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 301
    row("Chain Output Gain", "Ch Out", "ch_out_gain", "Gain", "dB", 0.0f, -24.0f, 24.0f, DescriptorKind::kContinuous, false, true),  // 302
    row("Mic Auto Low Cut", "M AutoLC", "mic_autocut", "AUTO CUT", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 303
    // Context rows: nothing reads them and none is a host parameter, so SuiteSettings always holds
    // these defaults; their names, kinds and ranges are placeholders.
    row("Context On", "Ctx", "ctx_on", "CONTEXT", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 304
    row("Context Role", "Ctx Role", "ctx_role", "Role", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 305
    row("Context Level On", "Cx Lev", "ctx_lev_on", "LEVEL", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 306
    row("Context Level Auto", "Cx LAuto", "ctx_lev_auto", "AUTO", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 307
    row("Context Level Target", "Cx LTgt", "ctx_lev_tgt", "Target", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 308
    row("Context Level Range", "Cx LRng", "ctx_lev_rng", "Range", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 309
    row("Context Level Trim", "Cx LTrim", "ctx_lev_trim", "Trim", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 310
    row("Context Clear On", "Cx Clr", "ctx_clr_on", "CLEAR", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 311
    row("Context Clear Amount", "Cx CAmt", "ctx_clr_amt", "Amount", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 312
    row("Context Clear Max", "Cx CMax", "ctx_clr_max", "Max", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 313
    row("Context Clear Speed", "Cx CSpd", "ctx_clr_spd", "Speed", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 314
    row("Context Curve Depth", "Cx VDpth", "ctx_crv_depth", "Depth", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 315
    row("Context Curve Duck", "Cx VDuck", "ctx_crv_duck", "Duck", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 316
    row("Context Curve Speed", "Cx VSpd", "ctx_crv_spd", "Speed", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 317
    row("Context Curve Low", "Cx VLow", "ctx_crv_low", "Low", "", 0.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 318
    row("Output Level", "Out Lvl", "out_level", "Out Level", "dB", 0.0f, -24.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 319
    row("Pitch Bend On", "Bend", "bend_on", "PITCH BEND", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 320
    row("Pitch Bend Shape", "Bnd Shp", "bend_shape", "Shape", "", 0.0f, 0.0f, 4.0f, DescriptorKind::kChoice, false, true, kBendShapeChoices),  // 321
    row("Pitch Bend Depth", "Bnd Dpth", "bend_depth", "Depth", "st", 3.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 322
    row("Pitch Bend Time", "Bnd Time", "bend_time", "Time", "", 0.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, true, kBendTimeChoices),  // 323
    row("Pitch Bend Mix", "Bnd Mix", "bend_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 324
    row("Pitch Bend Steps", "Bnd Stps", "bend_steps", "Steps", "", 0.0f, 0.0f, 65535.0f, DescriptorKind::kStepPattern, false, false),  // 325
    row("De-ess Auto Frequency", "De AFrq", "de_afreq", "AUTO FREQ", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 326
    row("Bottom On", "Bottom", "bot_on", "BOTTOM", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 327
    row("Bottom Auto", "Bt Auto", "bot_auto", "AUTO", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 328
    row("Bottom Low Cut", "Bt Cut", "bot_cut", "Low Cut", "Hz", 70.0f, 20.0f, 200.0f, DescriptorKind::kContinuous, true, true),  // 329
    row("Bottom Boom", "Bt Boom", "bot_boom", "Boom", "dB", 4.0f, 0.0f, 9.0f, DescriptorKind::kContinuous, false, true),  // 330
    row("Bottom Boom Frequency", "Bt BoomF", "bot_boom_hz", "Boom Freq", "Hz", 120.0f, 60.0f, 300.0f, DescriptorKind::kContinuous, true, true),  // 331
    row("Bottom Body", "Bt Body", "bot_body", "Body", "dB", 3.0f, 0.0f, 9.0f, DescriptorKind::kContinuous, false, true),  // 332
    row("Bottom Mud Control", "Bt Mud", "bot_mud", "Mud Control", "dB", 6.0f, 0.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 333
    row("Bottom Mud Frequency", "Bt MudF", "bot_mud_hz", "Mud Freq", "Hz", 350.0f, 200.0f, 800.0f, DescriptorKind::kContinuous, true, true),  // 334
    row("Bottom Even", "Bt Even", "bot_even", "Even", "%", 50.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 335
    row("Bottom Warmth", "Bt Warm", "bot_warmth", "Warmth", "%", 30.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 336
    row("Bottom Mix", "Bt Mix", "bot_mix", "Mix", "%", 100.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 337
    row("Spectral On", "Spectral", "spec_on", "SPECTRAL", "", 1.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, true),  // 338
    row("Spectral Resonance", "Sp Res", "spec_res", "Resonance", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 339
    row("Spectral Noise", "Sp Noise", "spec_noise", "Noise", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 340
    row("Spectral Room", "Sp Room", "spec_room", "Room", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 341
    row("Spectral Breath", "Sp Breath", "spec_breath", "Breath", "%", 100.0f, 0.0f, 150.0f, DescriptorKind::kContinuous, false, true),  // 342
    row("Delta", "Delta", "spec_delta", "DELTA", "", 0.0f, 0.0f, 5.0f, DescriptorKind::kChoice, false, false, kSpecDeltaChoices),  // 343
    row("Intent Tone", "I Tone", "intent_tone", "Tone", "", 0.0f, -100.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 344
    row("Intent Density", "I Dens", "intent_dens", "Density", "", 0.0f, -100.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 345
    row("Intent Distance", "I Dist", "intent_dist", "Distance", "", 0.0f, -100.0f, 100.0f, DescriptorKind::kContinuous, false, false),  // 346
    row("Order 1", "Ord 1", "order_1", "Order 1", "", 1.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 347
    row("Order 2", "Ord 2", "order_2", "Order 2", "", 12.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 348
    row("Order 3", "Ord 3", "order_3", "Order 3", "", 15.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 349
    row("Order 4", "Ord 4", "order_4", "Order 4", "", 2.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 350
    row("Order 5", "Ord 5", "order_5", "Order 5", "", 14.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 351
    row("Order 6", "Ord 6", "order_6", "Order 6", "", 3.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 352
    row("Order 7", "Ord 7", "order_7", "Order 7", "", 13.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 353
    row("Order 8", "Ord 8", "order_8", "Order 8", "", 4.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 354
    row("Order 9", "Ord 9", "order_9", "Order 9", "", 17.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 355
    row("Order 10", "Ord 10", "order_10", "Order 10", "", 18.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 356
    row("Order 11", "Ord 11", "order_11", "Order 11", "", 5.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 357
    row("Order 12", "Ord 12", "order_12", "Order 12", "", 16.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 358
    row("Order 13", "Ord 13", "order_13", "Order 13", "", 6.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 359
    row("Order 14", "Ord 14", "order_14", "Order 14", "", 7.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 360
    row("Order 15", "Ord 15", "order_15", "Order 15", "", 8.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 361
    row("Order 16", "Ord 16", "order_16", "Order 16", "", 9.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 362
    row("Order 17", "Ord 17", "order_17", "Order 17", "", 10.0f, 0.0f, 18.0f, DescriptorKind::kInteger, false, false),  // 363
    row("Tracking", "Tracking", "tracking", "TRACKING", "", 0.0f, 0.0f, 1.0f, DescriptorKind::kSwitch, false, false),  // 364
    row("Tune Sustain", "T Sustain", "tune_sustain", "Sustain", "%", 60.0f, 0.0f, 100.0f, DescriptorKind::kContinuous, false, true),  // 365
    row("Tune Notes", "T Notes", "tune_notes", "Notes", "", 0.0f, 0.0f, 4095.0f, DescriptorKind::kInteger, false, false),  // 366
    row("Tune Formant", "T Formant", "tune_formant", "Formant", "st", 0.0f, -12.0f, 12.0f, DescriptorKind::kContinuous, false, true),  // 367
}};

namespace {

// A short initialiser list would leave trailing rows empty without a compile error.
constexpr bool everyRowFilled() {
    // Elements missing from the end of a std::array's initialiser are value-initialised, which
    // leaves their pointers null. If the table had 367 rows for 368 places, the last descriptor
    // would have a null id and the test below would fail on it. Surplus rows need no test, as the
    // compiler refuses them. A unit of "" is a valid pointer and passes, as in "suite_on", so a
    // row without a unit must pass "" and not nullptr.
    for (const ParameterDescriptor& d : parameterDescriptors)
        if (d.id == nullptr || d.longName == nullptr || d.unit == nullptr) return false;
    // Reached only when no row had one of the three pointers null. This is also what lets
    // findDescriptor hand each id to sameText without testing it first.
    return true;
}
// Evaluated by the compiler, so an incomplete table never gets as far as a running program. It has
// to stand after the table and the function, since both must be defined before they can be used in
// a constant expression. When a row is added, kDescriptorCount must grow with it: a count left too
// small is an error at the initialiser, a count raised without the row is an error here.
static_assert(everyRowFilled());

// Checks each row against itself: the default lies inside the range, and the choice texts fit the
// range exactly. It sees only numbers and list lengths; whether the texts are in the right order,
// or whether two rows carry the same id, has to be watched by whoever edits the table.
constexpr bool rangesHold() {
    // The rows are independent of each other, so their order plays no part here. The first bad row
    // ends the walk with false, and the failed assertion does not name it; after an edit, look
    // first at the rows just changed and at those sharing a changed choice list.
    for (const ParameterDescriptor& d : parameterDescriptors) {
        // Both ends count as inside: "mic_hpf" has its default 20 at the minimum, and "order_10"
        // has its default 18 at the maximum. The condition is written as a negated "in range" so
        // that a NaN fails too, since every ordered comparison with NaN is false. Passing it also
        // proves that minimum is not above maximum, which the conversion to an unsigned count two
        // lines down depends on.
        if (!(d.minimum <= d.defaultValue && d.defaultValue <= d.maximum)) return false;
        // Only kChoice rows own texts. A kInteger row such as "comp_preset", 0..300, also moves in
        // whole steps but must come without a list, so the kind decides and not the look of the
        // range.
        const bool isChoice = d.descriptorKind() == DescriptorKind::kChoice;
        // Both ends of a choice range are values, hence the plus one: "comp_model" runs from 0 to
        // 7, 7 - 0 + 1 = 8, and kCompModelChoices has eight texts. The count is worked out for
        // every row but compared only for choices; for "gate_ratio", 20 - 1.2 is cut down to 18
        // and gives 19, a number nobody uses. The difference cannot be negative after the test
        // above, so the cast to an unsigned type is well defined.
        const auto count = static_cast<std::size_t>(d.maximum - d.minimum) + 1;
        // One test with two meanings. A choice row is bad when its list is longer or shorter than
        // its range: six texts with a maximum of 4 would hide the last one, and with a maximum of
        // 6 the value 6 would have no text. Any other row is bad as soon as it has a list at all,
        // which catches a list given to a switch or a row whose kind was typed wrongly.
        if (isChoice ? d.choices.size() != count : !d.choices.empty()) return false;
    }
    // Reached when each row has passed both tests; from here on, a value within a choice row's
    // range, less the row's minimum, is a valid index into its choices.
    return true;
}
// Ties the choice arrays at the top to the limits in the table. Appending a ninth text to
// kCompModelChoices alone stops the build, as "comp_model" and "mb_model" would still end at 7;
// raising both maxima to 8 satisfies this check. The model table must then grow as well, together
// with the clamp in compressorModel, which would otherwise turn index 8 into 7 without any sign.
static_assert(rangesHold());

// Compares two zero-terminated strings byte by byte, so upper and lower case differ. Neither
// pointer may be null, since both are read at once: findDescriptor tests the caller's id, and
// everyRowFilled vouches for the ids in the table. The loop moves both pointers together and halts
// at the first difference or at the end of a. It cannot run past the end of b, because a zero in b
// differs from any character of a that is still to come.
constexpr bool sameText(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    // The loop has stopped either at a difference or at the end of a, and equal bytes here can
    // only mean that both strings ended together. With "room_pre" as a and "room_preset" as b, the
    // loop passes eight equal characters and stops at the end of a; 0 against 's' gives false. So
    // an id that is the beginning of another, as these two are in the table, is not mistaken for
    // it.
    return *a == *b;
}
}  // namespace

// Returns the position of an id in parameterDescriptors, or -1 when there is none. "bend_on", for
// example, gives 320. It walks the table from the front and compares whole strings, so a late id
// costs several hundred comparisons; a caller that needs a parameter often does better to keep the
// index. Ids have to be unique, because the first match wins and a second row with the same id
// could never be found. It allocates nothing and changes no state.
int findDescriptor(const char* id) noexcept {
    // Must come before the search, as sameText reads through the pointer straight away. A null id
    // gets the same answer as an unknown one, so callers have a single failure value to test.
    if (id == nullptr) return -1;
    // The index is an int because -1 has to fit in the same return type; the subscript needs the
    // unsigned type, hence the cast inside the loop. The table's id goes in as the first string
    // and the caller's as the second, and the result does not depend on that order.
    for (int i = 0; i < kDescriptorCount; ++i)
        if (sameText(parameterDescriptors[static_cast<std::size_t>(i)].id, id)) return i;
    // No id matched. The caller must test for this before using the result as a subscript:
    // converted to an unsigned type, -1 becomes a huge index far behind the last row, 367.
    return -1;
}

}  // namespace qm
