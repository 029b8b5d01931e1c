// Checks every offline measuring function passes: repeated calls are bit-identical, huge finite samples
// give finite results, and NaN or Inf samples never crash, hang or read out of bounds (run under ASan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "analysis/AnalysisFft.h"
#include "analysis/KeyDetection.h"
#include "analysis/LearningPass.h"
#include "analysis/Loudness.h"
#include "analysis/Percentile.h"
#include "analysis/RingNotches.h"
#include "analysis/SincDecimate.h"
#include "analysis/SpectralStats.h"
#include "analysis/TakeAnalyser.h"
#include "analysis/TakeMeasurements.h"
#include "analysis/YinPitch.h"
#include "design/BreathDesign.h"
#include "design/CompDesign.h"
#include "design/SpaceDesign.h"
#include "design/GenreProfile.h"
#include "design/LimProfile.h"
#include "design/Scorecard.h"
#include "design/BlockRender.h"
#include "design/BlockRenders.h"
#include "design/StaticStages.h"
#include "design/ToneFit.h"
#include "design/ToneLoop.h"
#include "design/SpectralDesign.h"
#include "support/Signals.h"

namespace {

using test::kRate;

// Builds the smallest analysis that the class-driven measures accept: a frame size, a hop and one
// class per frame, with the other fields left as constructed. Frames overlap by half, so the
// 192000 samples of the test take give (192000 - 4096) / 2048 + 1 = 92 frames. The subtraction is
// unsigned, so count must be at least 4096.
qm::TakeAnalysis voicedClasses(std::size_t count) {
    qm::TakeAnalysis a;
    a.fftSize = 4096;
    a.hopSize = 2048;
    a.frameClasses.assign((count - 4096) / 2048 + 1, qm::FrameClass::Voiced);
    return a;
}

// Voiced frames of 2048 samples, silent over the material's pause (samples 100000..130000).
std::vector<qm::FrameClass> pauseClasses(std::size_t count) {
    // These frames do not overlap, unlike those of voicedClasses: 192000 samples give 93 of them,
    // and the partial frame at the end is dropped.
    std::vector<qm::FrameClass> classes(count / 2048, qm::FrameClass::Voiced);
    // Both bounds round inwards, so only frames lying wholly in the pause turn silent: 49 to 62,
    // which cover samples 100352 to 129023. The loop writes without a bounds check, so the take
    // needs at least 63 frames.
    for (std::size_t f = 100000 / 2048 + 1; f < 130000 / 2048; ++f) classes[f] = qm::FrameClass::Silent;
    return classes;
}

// Every field of an analysis, in order.
std::vector<double> flatten(const qm::TakeAnalysis& a) {
    // Turns the analysis into one flat list so that results can be compared bit for bit and tested
    // value by value. The 24 scalars come first, which keeps the list non-empty even when the
    // vectors are empty; a field added to the analysis is checked only once it is added here as
    // well.
    std::vector<double> out{double(a.valid), a.sampleRate, double(a.sampleCount), a.durationSeconds,
                            a.activeSeconds, a.voicedSeconds, a.voicedLoudness, a.voiceLevel, a.noiseLevel,
                            a.breathLevel, a.breathLevelHigh, double(a.breathEvents), a.pitchMedian, a.pitchP5,
                            a.pitchP10, a.pitchP90, a.topFrequency, a.sibilanceFrequency, a.essGap,
                            double(a.sibilantFrames), a.crest, a.levelSpread, double(a.fftSize), double(a.hopSize)};
    // The spectra are appended without their lengths, so a change in length shows up as a
    // different total size, which the repeat test compares first.
    for (const auto* v : {&a.bandCentres, &a.voiceSpectrum, &a.harmonicSpectrum, &a.toneSpectrum,
                          &a.silenceSpectrum, &a.sibilanceEnergy})
        out.insert(out.end(), v->begin(), v->end());
    for (const std::uint8_t m : a.breathMarks) out.push_back(m);
    for (const qm::FrameClass c : a.frameClasses) out.push_back(static_cast<double>(c));
    // Each peak adds four values, so a failing index near the end of the list maps back to a peak
    // and one of its fields.
    for (const qm::ResonancePeak& r : a.resonances) out.insert(out.end(), {r.hz, r.depth, r.q, r.excess});
    return out;
}

// One entry of the table that the tests loop over. The name appears in failure messages; run takes
// a whole take and must return at least one value, because the NaN test rejects an empty result.
struct Measure {
    const char* name;
    std::function<std::vector<double>(const std::vector<float>&)> run;
};

// The table of measuring calls shared by the three tests; a function added here is covered by all
// of them. Each entry captures nothing and builds its own state, so a second run starts from the
// same point as the first. Several entries cut frames at set offsets, so the take has to be long:
// "band tools" alone reads up to sample 9095.
std::vector<Measure> measures() {
    return {
        {"powerSpectrum", [](const std::vector<float>& x) {
             qm::AnalysisFft fft;
             fft.plan(4096);
             const std::vector<double> frame(x.begin() + 1000, x.begin() + 1000 + 4096);
             // A real transform of 4096 points has 4096 / 2 + 1 = 2049 distinct bins, from zero up
             // to half the sample rate.
             std::vector<double> out(2049);
             fft.powerSpectrum(frame.data(), out.data());
             return out;
         }},
        {"sincDecimate", [](const std::vector<float>& x) {
             std::vector<float> out;
             qm::sincDecimate(x.data(), static_cast<std::int64_t>(x.size()), 4, out);
             return std::vector<double>(out.begin(), out.end());
         }},
        {"yinPitch", [](const std::vector<float>& x) {
             std::vector<float> pitchSignal;
             qm::sincDecimate(x.data(), static_cast<std::int64_t>(x.size()), 4, pitchSignal);
             // One buffer serves all the starts, so a call that relied on what the last one left
             // behind would make its result depend on the order of calls.
             std::vector<float> lags(220);
             std::vector<double> out;
             // Starts run from 0 to 19500, which makes 14 calls and 28 values. Decimation by 4 is
             // also why the rate passed below is 12000, a quarter of 48000.
             for (std::int64_t start = 0; start < 20000; start += 1500) {
                 // Zeroed for each start so that the values pushed are defined even if the call
                 // leaves one of them unwritten.
                 float f0 = 0.0f, ap = 0.0f;
                 qm::yinPitch(pitchSignal, start, 420, 10, 218, lags, f0, ap, 12000.0);
                 out.push_back(f0);
                 out.push_back(ap);
             }
             return out;
         }},
        {"kWeightTake", [](const std::vector<float>& x) {
             const std::vector<float> k = qm::kWeightTake(x, kRate);
             return std::vector<double>(k.begin(), k.end());
         }},
        {"integratedLoudness", [](const std::vector<float>& x) {
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             // Covers one channel and then two. The second channel is the same take shifted by one
             // sample, so the length drops to n - 1 to keep its last read at x[n - 1].
             return std::vector<double>{qm::integratedLoudness(x.data(), nullptr, n, kRate),
                                        qm::integratedLoudness(x.data(), x.data() + 1, n - 1, kRate)};
         }},
        {"active measures", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = voicedClasses(x.size());
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             // The windows are given a pointer to this buffer and addWeighted below receives only
             // a length, so the buffer has to outlive w.
             std::vector<float> k = qm::kWeightTake(x, kRate);
             qm::ActiveWindows w(a, n, kRate, k.data());
             // The windows have to be fed before loose() and spread() are read.
             w.addWeighted(n);
             std::vector<double> out(w.loose().begin(), w.loose().end());
             out.push_back(qm::activeLoudness(a, x, kRate));
             out.push_back(w.spread());
             return out;
         }},
        {"analyze (own classes)", [](const std::vector<float>& x) {
             // A null class pointer leaves the analysis to classify the frames itself; the next
             // entry hands it ready-made classes instead.
             return flatten(qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate));
         }},
        {"analyze (given classes)", [](const std::vector<float>& x) {
             // Held in a named local because analyze receives its address, which must stay valid
             // through the call.
             const std::vector<qm::FrameClass> given = voicedClasses(x.size()).frameClasses;
             return flatten(qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), &given, kRate));
         }},
        {"band tools", [](const std::vector<float>& x) {
             qm::AnalysisFft fft;
             fft.plan(4096);
             const std::vector<double> frame(x.begin() + 5000, x.begin() + 5000 + 4096);
             std::vector<double> power(2049);
             fft.powerSpectrum(frame.data(), power.data());
             std::vector<float> centres;
             // Centres a semitone apart: the factor is the twelfth root of two. Starting at 50 Hz,
             // this gives 104 centres, the last near 19.2 kHz.
             for (double f = 50.0; f <= 20000.0; f *= 1.0594630943592953) centres.push_back(static_cast<float>(f));
             const std::vector<float> levels = qm::bandEnergies(power, centres, kRate / 4096);
             std::vector<double> out(levels.begin(), levels.end());
             // 20 Hz lies below the first centre and 30000 Hz above the last, so the lookup is
             // tried past both ends of the table as well as between centres.
             for (const float f : {20.0f, 999.0f, 6500.0f, 30000.0f}) out.push_back(qm::bandLevelAt(centres, levels, f));
             return out;
         }},
        {"toneProfile", [](const std::vector<float>& x) {
             const qm::ToneProfile p = qm::toneProfile(qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate));
             return std::vector<double>(std::begin(p.v), std::end(p.v));
         }},
        {"resonancePeaks", [](const std::vector<float>& x) {
             // Mean power spectra of the frames of each half of the take, as the two pitch halves.
             qm::AnalysisFft fft;
             fft.plan(4096);
             std::vector<double> low(2049, 0.0), high(2049, 0.0), all(2049, 0.0), power(2049);
             // 92 frames for the test take; the last starts at 91 * 2048 = 186368 and ends at
             // 190464, inside the 192000 samples.
             const std::size_t frames = (x.size() - 4096) / 2048 + 1;
             for (std::size_t m = 0; m < frames; ++m) {
                 const std::vector<double> frame(x.begin() + m * 2048, x.begin() + m * 2048 + 4096);
                 fft.powerSpectrum(frame.data(), power.data());
                 // With 92 frames, 0 to 45 go to low and 46 to 91 to high. Each spectrum is added
                 // to its half and to all, so all stays the sum of the two apart from rounding.
                 std::vector<double>& half = 2 * m < frames ? low : high;
                 for (std::size_t k = 0; k < power.size(); ++k) {
                     half[k] += power[k];
                     all[k] += power[k];
                 }
             }
             std::vector<qm::ResonancePeak> peaks;
             qm::resonancePeaks(all, low, high, 20, 20, peaks, kRate / 4096, 9000.0);
             // The count comes first so that a take without peaks still returns a value.
             std::vector<double> out{static_cast<double>(peaks.size())};
             for (const qm::ResonancePeak& r : peaks) out.insert(out.end(), {r.hz, r.depth, r.q, r.excess});
             return out;
         }},
        {"essVoiceGap", [](const std::vector<float>& x) {
             // Frame energies of the take, every third frame called sibilant and the others voiced.
             std::vector<qm::FrameClass> classes;
             std::vector<float> energies;
             for (std::size_t first = 0; first + 2048 <= x.size(); first += 2048) {
                 double e = 0.0;
                 // The sum is kept in double, where squares of samples near 1e6 keep their
                 // precision; a full frame of them reaches about 2e15, which still fits the float
                 // it is stored in.
                 for (std::size_t i = first; i < first + 2048; ++i) e += double(x[i]) * x[i];
                 energies.push_back(static_cast<float>(e));
                 // The size before the push is the index of the current frame, so frames 0, 3, 6
                 // and so on become sibilant. Both vectors grow once per pass and so stay aligned.
                 classes.push_back(classes.size() % 3 == 0 ? qm::FrameClass::Sibilant : qm::FrameClass::Voiced);
             }
             return std::vector<double>{qm::essVoiceGap(classes, energies)};
         }},
        {"medianCrest", [](const std::vector<float>& x) {
             return std::vector<double>{
                 qm::medianCrest(x.data(), static_cast<std::int64_t>(x.size()), voicedClasses(x.size()), kRate)};
         }},
        {"phraseStats", [](const std::vector<float>& x) {
             const qm::PhraseStats p = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate).phraseStats();
             return std::vector<double>{p.runsPerSecond, p.sustainSeconds, double(p.runs)};
         }},
        {"designSpace", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
             qm::ChainSettings block;
             // Defaults go in before the design runs, so both runs start from the same settings
             // and fields the design leaves alone still compare equal.
             qm::ChainSettings::setDefaults(block);
             float reverbDb = -20.0f, delayDb = -25.0f;
             qm::designSpace(a, qm::styleProfile(1), block, reverbDb, delayDb, 70.0);
             // The end pointer is exclusive, so this copies slots 129 to 146, 18 values, and the
             // two levels are added after them.
             std::vector<double> out(block.v + 129, block.v + 147);
             out.insert(out.end(), {reverbDb, delayDb});
             return out;
         }},
        {"renderWet", [](const std::vector<float>& x) {
             qm::ChainSettings block;
             qm::ChainSettings::setDefaults(block);
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             // Both settings of the flag are rendered on one block, in this order, because a
             // braced list is evaluated from left to right.
             return std::vector<double>{block.renderWet(x.data(), n, true, kRate, 120.0),
                                        block.renderWet(x.data(), n, false, kRate, 120.0)};
         }},
        {"fitTone", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             // Kept in step with the style profile passed to the fit below, which is also number
             // 1.
             s[qm::cs::kStyleIndex] = 1.0f;
             // A fresh cache in each run means the repeat has to rebuild its grids and cannot pass
             // merely by reading back stored ones.
             qm::FitGridCache grids;
             qm::fitTone(a, qm::styleProfile(1), nullptr, s, nullptr, grids);
             // Copies the slots from kBandLow up to but not including kComp1; the five slots added
             // below are picked one by one.
             std::vector<double> out(s.v + qm::cs::kBandLow, s.v + qm::cs::kComp1);
             for (const int i : {qm::cs::kToneFitTopHz, qm::cs::kRingNotchCount, qm::cs::kToneFitResults,
                                 qm::cs::kToneFitResults + 1, qm::cs::kToneFitResults + 2})
                 out.push_back(s[i]);
             return out;
         }},
        {"solveGains", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             // The plan supplies the bands and the data that the solver and the cost both work on,
             // so it has to be made first. It is not const because its band gains are read back
             // after the solve.
             qm::ToneFitPlan plan = qm::planToneFit(a, qm::styleProfile(0), nullptr, s, nullptr);
             qm::FitGridCache grids;
             qm::solveGains(plan.bands, plan.data, plan.sampleRate, grids);
             // The cost is taken after solveGains, with the same bands and cache, and being the
             // first value it keeps the result non-empty when the plan has no bands.
             std::vector<double> out{qm::fitCost(plan.bands, plan.data, plan.sampleRate, grids)};
             for (const qm::ToneFitBand& b : plan.bands) out.push_back(b.gainDb);
             return out;
         }},
        {"learn", [](const std::vector<float>& x) {
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             const qm::LearnStats st =
                 qm::learn(x.data(), static_cast<std::int64_t>(x.size()), voicedClasses(x.size()), s, kRate);
             // The whole settings block is compared, not just some slots, so a stray write by the
             // learning pass to any setting would show up. The 16 statistics follow it.
             std::vector<double> out(s.v, s.v + qm::ChainSettings::kCount);
             out.insert(out.end(), {double(st.voicedFrames), double(st.pauseFrames), double(st.breathFrames),
                                    double(st.clicks), st.quietLevel, st.noiseSpread, st.snr, st.voicedMedianLevel,
                                    st.mapMax, st.mapMaxFrequency, st.mapMedian, st.vowelFlatnessP50,
                                    st.vowelFlatnessP90, st.vowelFlatnessP98, st.breathFlatnessP10,
                                    st.breathFlatnessP50});
             return out;
         }},
        {"fitRoom", [](const std::vector<float>& x) {
             // The classes mark each frame as voiced, so the room fit is asked to work without a
             // single frame labelled silent.
             const qm::RoomFit f = qm::fitRoom(x.data(), static_cast<std::int64_t>(x.size()), voicedClasses(x.size()), kRate);
             return std::vector<double>{f.t60, f.tailLevel, f.offsets, f.spread};
         }},
        {"findMouthClicks", [](const std::vector<float>& x) {
             return std::vector<double>{
                 double(qm::findMouthClicks(x.data(), static_cast<std::int64_t>(x.size()), kRate, -20.0f)),
                 double(qm::findMouthClicks(x.data(), static_cast<std::int64_t>(x.size()), kRate, 200.0f))};
         }},
        {"designSpectral", [](const std::vector<float>& x) {
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             qm::TakeAnalysis a = voicedClasses(x.size());
             // voicedClasses leaves the pitch unset, so it is filled in here with the 180 Hz of
             // the test tone.
             a.pitchMedian = 180.0f;
             qm::designSpectral(a, x.data(), static_cast<std::int64_t>(x.size()), 1, s, kRate);
             return std::vector<double>(s.v, s.v + qm::ChainSettings::kCount);
         }},
        {"active windows of a take", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = voicedClasses(x.size());
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             qm::ActiveWindows w(a, n, kRate);
             // The raw take is added here, whereas "active measures" gives the constructor a
             // weighted buffer and calls addWeighted; the two entries cover both ways of feeding
             // the windows.
             w.add(x.data(), n);
             return std::vector<double>{w.loudness(), w.spread()};
         }},
        {"findFlatTops", [](const std::vector<float>& x) {
             qm::TakeAnalysis a = voicedClasses(x.size());
             // voicedClasses does not fill this in. With each frame voiced the whole take counts
             // as active: 192000 / 48000 = 4 seconds.
             a.activeSeconds = static_cast<float>(static_cast<double>(x.size()) / kRate);
             std::vector<double> out;
             // The take as it is and hard-clipped at half its peak.
             std::vector<float> clipped(x);
             const float half = 0.5f * static_cast<float>(test::peakAbs(x.data(), x.size()));
             // A peak that is NaN or infinite gives no usable limits, and a NaN limit would break
             // what std::clamp requires of its bounds, so the samples then stay as they are. With
             // huge samples the peak is 1e6 and the limits are -5e5 and 5e5.
             for (float& v : clipped) v = std::isfinite(half) ? std::clamp(v, -half, half) : v;
             // The cast makes both list elements pointers to const; without it their types would
             // differ and the list type could not be deduced.
             for (const std::vector<float>* take : {&x, static_cast<const std::vector<float>*>(&clipped)}) {
                 float level = 0.0f, percent = 0.0f;
                 std::int32_t tops = 0;
                 const bool found = qm::findFlatTops(a, take->data(), static_cast<std::int64_t>(take->size()), level,
                                                     percent, &tops, kRate);
                 out.insert(out.end(), {double(found), level, percent, double(tops)});
             }
             return out;
         }},
        {"limProfile / limitedLoudness", [](const std::vector<float>& x) {
             const qm::LimProfile p = qm::limProfile(x, kRate);
             std::vector<double> out(p.peaks.begin(), p.peaks.end());
             out.insert(out.end(), p.meanSquares.begin(), p.meanSquares.end());
             // Three gains against two ceilings give six loudness values from one profile, so the
             // profile is also queried repeatedly after it is built.
             for (const float gain : {-24.0f, 0.0f, 24.0f})
                 for (const float ceiling : {-1.0f, 40.0f}) out.push_back(p.limitedLoudness(gain, ceiling));
             return out;
         }},
        {"toneResidual", [](const std::vector<float>& x) {
             // The take measured against itself as its own render: misses, ring records and their count.
             const qm::TakeAnalysis take = qm::analyze(x.data(), static_cast<std::int64_t>(x.size()), nullptr, kRate);
             qm::ChainSettings design;
             qm::ChainSettings::setDefaults(design);
             // Left uninitialised and then copied out in full, so toneResidual has to write each
             // element, or the repeat test would compare leftover stack contents.
             float misses[qm::kToneBandsPerCurve];
             std::vector<double> out{qm::toneResidual(take, x, 0, design, misses, nullptr, kRate)};
             out.insert(out.end(), std::begin(misses), std::end(misses));
             // Read only after the call, because toneResidual records its results in the design it
             // is given; the notch count below is read back for the same reason.
             out.insert(out.end(), design.v + qm::cs::kToneBands, design.v + qm::cs::kComp1);
             out.push_back(design[qm::cs::kRingNotchCount]);
             return out;
         }},
        {"score", [](const std::vector<float>& x) {
             // The take as its own input and as a render measured on its classes.
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             const qm::TakeAnalysis take = qm::analyze(x.data(), n, nullptr, kRate);
             std::vector<double> out;
             // Scores the same samples in both roles, nine values each, 18 in all.
             for (const bool input : {true, false}) {
                 const qm::ScoreCard c = qm::score(take, x.data(), n, 3, input, kRate);
                 out.insert(out.end(), {c.tone, c.mud, c.pres, c.ess, c.ring, c.spread, c.floor, c.pop, c.loud});
             }
             return out;
         }},
        {"longTermSpectrum", [](const std::vector<float>& x) {
             std::int32_t size = 0;
             std::vector<double> spectrum;
             // The 2048 has to match the frame length pauseClasses uses, otherwise the classes
             // would point at the wrong samples.
             const int windows = qm::longTermSpectrum(x.data(), static_cast<std::int64_t>(x.size()),
                                                      pauseClasses(x.size()), 2048, size, spectrum, kRate);
             std::vector<double> out{double(windows), double(size)};
             out.insert(out.end(), spectrum.begin(), spectrum.end());
             return out;
         }},
        {"findRingNotches", [](const std::vector<float>& x) {
             qm::NotchSpec notches[8];
             float hum = 0.0f;
             const int k = qm::findRingNotches(x.data(), static_cast<std::int64_t>(x.size()), pauseClasses(x.size()),
                                               2048, notches, 8, hum, kRate);
             std::vector<double> out{double(k), hum};
             // Only the first k entries are read, since the array starts uninitialised and the
             // search may fill fewer than the 8 it has room for.
             for (int i = 0; i < k; ++i) out.insert(out.end(), {notches[i].frequencyHz, notches[i].depthDb, notches[i].q});
             return out;
         }},
        {"detectKey", [](const std::vector<float>& x) {
             const qm::KeyResult k = qm::detectKey(x.data(), static_cast<std::int64_t>(x.size()), kRate);
             const qm::PitchTrack t = qm::pitchTrack(x.data(), static_cast<std::int64_t>(x.size()), kRate);
             // The key and tuning values come before the notes, so the result is non-empty even
             // when no notes were tracked.
             std::vector<double> out{double(k.tonic), double(k.mode), k.pitchedSeconds, double(k.found),
                                     qm::tuningOffset(t.notes.data(), t.notes.size())};
             out.insert(out.end(), t.notes.begin(), t.notes.end());
             return out;
         }},
        {"compressor measures", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = voicedClasses(x.size());
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             // One flag per block of 480 samples, all switched on: 192000 / 480 + 1 = 401. The
             // extra one leaves room for a partial last block.
             std::vector<std::uint8_t> mask(static_cast<std::size_t>(n / 480 + 1), 1);
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             // Starts uninitialised; the call below has to fill every bin because the whole array
             // is copied into the result.
             float histogram[qm::kDetectorBins];
             std::vector<double> out{qm::bandDetectorLevel(a, x.data(), n, 480, mask, histogram, kRate, 3500.0, 1.4,
                                                           80.0f, -16.5f)};
             out.insert(out.end(), std::begin(histogram), std::end(histogram));
             const std::vector<float> k = qm::kWeightTake(x, kRate);
             qm::CompEnvelopes e;
             // Has to run before the compressors are prepared, because the reduced rate e.rate is
             // set here.
             qm::decimateEnvelopes(e, x, &k, kRate);
             for (const int mode : {0, 1}) {
                 // Two compressors with the same configuration: c runs on the envelopes at their
                 // own rate, full on the raw samples at the take's rate. Both are new for each
                 // mode, so no gain state carries over from one mode to the next.
                 qm::ChainCompressor c, full;
                 c.prepare(1, e.rate, mode);
                 full.prepare(1, kRate, mode);
                 c.configure(-30.0f, 4.0f, 3.0f, 2.0f, 80.0f, 800.0f, 0.0f, 1.0f, true);
                 full.configure(-30.0f, 4.0f, 3.0f, 2.0f, 80.0f, 800.0f, 0.0f, 1.0f, true);
                 float p95 = 0, mean = 0, p95Full = 0, meanFull = 0;
                 qm::blockGainReduction(e, 480, mask, c, p95, mean);
                 qm::blockGainReductionFullRate(x.data(), n, 480, mask, full, p95Full, meanFull);
                 out.insert(out.end(), {p95, mean, p95Full, meanFull});
             }
             for (const float t : {-40.0f, 100.0f}) {
                 float reduction = 0, spread = 0;
                 // The argument bundle holds addresses of locals, which must stay alive until the
                 // call returns. The thresholds tried are one low value and one far higher.
                 qm::spreadAtThreshold({&a, &e, &s, 480, &mask, kRate}, reduction, spread, t);
                 out.insert(out.end(), {reduction, spread});
             }
             // Measured once on the untouched take and passed to both trials, so they share one
             // reference loudness.
             const float before = qm::activeLoudness(a, x, kRate);
             for (const qm::CompTrialKind kind : {qm::CompTrialKind::Comp1Lighter, qm::CompTrialKind::Comp2Heavier})
                 out.push_back(qm::compTrialDrop(a, x, 480, {kind, &s, 4.0f, 0.5f, -30.0f}, kRate, before));
             return out;
         }},
        {"breathStats / BreathTrial", [](const std::vector<float>& x) {
             qm::TakeAnalysis a;
             a.fftSize = 4096;
             a.hopSize = 2048;
             a.frameClasses = pauseClasses(x.size());
             for (std::size_t f = 50; f < 61; ++f)
                 if (f % 4 != 3) a.frameClasses[f] = qm::FrameClass::Breath;
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             std::vector<std::uint8_t> marks;
             qm::BreathLevels levels;
             // A braced list is evaluated from left to right, so breathStats has filled levels
             // before its fields are read in the same list.
             std::vector<double> out{qm::breathStats(a, x.data(), n, levels, marks), levels.voiceDb, levels.louderDb,
                                     double(levels.frames)};
             out.insert(out.end(), marks.begin(), marks.end());
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             qm::BreathTrial trial;
             trial.stream = x.data();
             trial.count = n;
             trial.analysis = &a;
             trial.settings = &s;
             // The marks come from breathStats above, so the trial has to be set up after that
             // call. It stores plain pointers, and the take, analysis, settings and marks must
             // outlive it.
             trial.marks = &marks;
             trial.rate = kRate;
             trial.expanderRangeDb = 12.0f;
             // Renders the same trial twice, first with a cut of zero and then with 6, so the
             // second call also shows whether state left by the first is tolerated.
             for (const float cut : {0.0f, 6.0f}) out.push_back(trial.render(cut));
             return out;
         }},
        {"designPlosiveGuard", [](const std::vector<float>& x) {
             // The take as its own key, and without one.
             std::vector<double> out;
             for (const bool keyed : {true, false}) {
                 qm::ChainSettings s;
                 qm::ChainSettings::setDefaults(s);
                 // An empty vector stands for having no key. The conditional yields a temporary
                 // copy in either case, and that copy lives until the call has returned.
                 qm::designPlosiveGuard(voicedClasses(x.size()), x, keyed ? x : std::vector<float>{}, s, kRate, 150.0f);
                 out.insert(out.end(), s.v, s.v + qm::ChainSettings::kCount);
             }
             return out;
         }},
        {"calibrateDynamic", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = voicedClasses(x.size());
             const std::int64_t n = static_cast<std::int64_t>(x.size());
             // Built with the same 480-sample block that is passed to the calibration, so that
             // flags and blocks line up.
             const std::vector<std::uint8_t> mask = qm::voicedBlockMask(a, n, 480);
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             for (const int kind : {qm::kDynamicLow, qm::kDynamicMud, qm::kDynamicPresence})
                 qm::calibrateDynamic(a, x.data(), n, 480, mask, kind, s, kRate, 0.8f);
             return std::vector<double>(s.v, s.v + qm::ChainSettings::kCount);
         }},
        {"designToneHold / levelHistogram", [](const std::vector<float>& x) {
             const qm::TakeAnalysis a = voicedClasses(x.size());
             qm::ChainSettings s;
             qm::ChainSettings::setDefaults(s);
             qm::designToneHold(a, x, s, kRate);
             // Works on the settings that designToneHold has just changed, and the block is copied
             // out only after both calls.
             qm::levelHistogram(a, x, s);
             return std::vector<double>(s.v, s.v + qm::ChainSettings::kCount);
         }},
        {"percentiles", [](const std::vector<float>& x) {
             // A copy, because the take is const and shared with the other entries; the quantile
             // below reads the original.
             std::vector<float> copy(x);
             return std::vector<double>{qm::vectorPercentile(copy, 10.0f), qm::vectorPercentile(copy, 90.0f),
                                        qm::pct::quantile(x, 0.5)};
         }},
    };
}

// Four seconds of a voice-like signal: a 180 Hz pulse-rich tone in noise, with a pause.
std::vector<float> material(float scale) {
    std::vector<float> x = test::sine(180.0, kRate, 4 * 48000, 0.3);
    const std::vector<float> n = test::whiteNoise(x.size(), 0.05, 11);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Both comparisons are strict, so the pause covers samples 100001 to 129999.
        const bool pause = i > 100000 && i < 130000;
        // In the pause the noise drops to a hundredth but does not vanish, so silent frames still
        // hold non-zero samples. The squared term adds a harmonic at 360 Hz and a small constant
        // offset to the pure tone. Scaling comes last, so it changes the level but not the shape.
        x[i] = scale * (pause ? 0.01f * n[i] : x[i] + n[i] + 0.2f * x[i] * x[i]);
    }
    return x;
}

// Runs each entry twice in a row on one take, which exposes results that depend on uninitialised
// memory or on state kept between calls.
TEST(OfflineChecks, RepeatedCallsAreBitIdentical) {
    const std::vector<float> x = material(1.0f);
    for (const Measure& m : measures()) {
        const std::vector<double> a = m.run(x);
        const std::vector<double> b = m.run(x);
        // Must stop the test on a mismatch, because the memcmp below reads a.size() values from
        // both vectors.
        ASSERT_EQ(a.size(), b.size()) << m.name;
        // Compares bytes rather than values: two NaNs with the same bits count as equal, while 0.0
        // and -0.0 count as different.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << m.name;
    }
}

TEST(OfflineChecks, HugeFiniteSamplesGiveFiniteResults) {
    std::vector<float> x = material(1.0f);
    // Of every three samples one is 1e6, one is -1e6 and one is the scaled signal, so the pause
    // fills up with full-size samples too. Squares reach 1e12, which puts strain on sums and on
    // logarithm or ratio steps.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0) ? 1e6f : (i % 3 == 1 ? -1e6f : x[i] * 1e6f);
    for (const Measure& m : measures()) {
        const std::vector<double> out = m.run(x);
        // Stops at the first value that is not finite; the index in the message is the position in
        // the list that the entry returned.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << m.name << " value " << i;
    }
}

TEST(OfflineChecks, NanAndInfSamplesAreSurvived) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    // Each special value gets a take of its own, rebuilt from the plain material, so a failure
    // points to a single kind of value.
    for (const float special : specials) {
        std::vector<float> x = material(1.0f);
        // The first sample is hit too, so filters meet the value straight away. A step of 997
        // places 193 of them in the take, at least two in each 2048-sample frame, so no frame is
        // free of them.
        for (std::size_t i = 0; i < x.size(); i += 997) x[i] = special;
        for (const Measure& m : measures()) {
            const std::vector<double> out = m.run(x);  // must return; values are unspecified
            EXPECT_FALSE(out.empty()) << m.name << " with " << special;
        }
    }
}

}  // namespace
