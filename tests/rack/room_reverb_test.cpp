// Room reverb: decay times measured by backward integration in octave bands, damping and bass decay,
// stability of the longest tails, mix, ducking and width, the reflection pattern, the same bits in any
// block size, glides without clicks, hostile sends and the shared module checks. The tests write the
// room send themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rack/RoomReverb.h"
#include "rack/dsp/BiquadDesign.h"
#include "support/KeepSubnormals.h"
#include "support/ModuleChecks.h"
#include "support/RackModuleRun.h"
#include "support/Signals.h"

namespace {

using qm::SuiteSettings;
using R = qm::suite::RoomReverb;

// Room on, late tail only, flat, no ducking or modulation, fully wet; `rows` change it.
SuiteSettings roomSettings(std::initializer_list<std::pair<int, float>> rows) {
    // Low cut and high cut sit at 20 Hz and 20 kHz and damping at zero, so that a measured decay
    // comes from the decay row alone and not from the tone rows.
    SuiteSettings s = test::suiteSettings({{R::kRowOn, 1.0f}, {R::kRowEarly, 0.0f}, {R::kRowMix, 100.0f},
                                           {R::kRowDucking, 0.0f}, {R::kRowLowCut, 20.0f}, {R::kRowHighCut, 20000.0f},
                                           {R::kRowDamping, 0.0f}, {R::kRowBass, 1.0f}, {R::kRowModulation, 0.0f}});
    // The caller's rows are written after the base ones and therefore win; a row given twice keeps
    // its last value.
    for (const auto& [row, value] : rows) s[row] = value;
    return s;
}

// Every call builds a new room, so two rooms started with the same settings can be compared bit
// for bit. The rate is prepared before the settings are switched on.
std::unique_ptr<R> startedRoom(double rate, const SuiteSettings& s) {
    auto room = std::make_unique<R>();
    room->prepare(rate);
    test::switchOnSettled(*room, s);
    return room;
}

using test::Stereo;

// The block after the room: `dry` (silence when empty) on both channels plus the room of the mono
// `send`, in 256-frame blocks.
Stereo run(R& room, std::vector<float> send, const std::vector<float>& dry = {}) {
    // The room works in place on a copy of the dry block, so the result holds dry plus wet, or the
    // wet alone when no dry is given. A dry vector must be at least as long as the send. The room
    // keeps its state between calls: a second run continues the tail of the first.
    Stereo out{dry.empty() ? std::vector<float>(send.size()) : dry, {}};
    out.right = out.left;
    for (std::size_t pos = 0; pos < send.size(); pos += 256) {
        // The last block takes what is left: 24000 frames make 93 blocks of 256 and one of 192.
        const int n = static_cast<int>(std::min<std::size_t>(256, send.size() - pos));
        room.process(qm::StereoBlock{send.data() + pos, send.data() + pos},
                     qm::StereoBlock{out.left.data() + pos, out.right.data() + pos}, n);
    }
    return out;
}

// The first sample is written unconditionally, so the length must be at least one frame.
std::vector<float> impulse(std::size_t frames) {
    std::vector<float> x(frames);
    x[0] = 1.0f;
    return x;
}

// The product is cut to a whole number, not rounded, so a fraction of a frame is dropped.
std::size_t frames(double seconds, double rate) { return static_cast<std::size_t>(seconds * rate); }

// Reverberation time in the octave around centreHz: both channels through two band-pass sections of
// Q sqrt 2, Schroeder's backward integral of their summed energy, and a least-squares line through
// the decay curve from -5 to -25 dB, extended to 60 dB.
double reverbTimeSeconds(const Stereo& response, double rate, double centreHz) {
    // One set of coefficients serves both sections; only the filter states are separate.
    const qm::BiquadCoeffs band = qm::designCookbookBiquad(qm::kBiquadBandPass, rate, centreHz, std::sqrt(2.0), 0.0);
    std::vector<double> curve(response.left.size());
    for (const std::vector<float>* channel : {&response.left, &response.right}) {
        // The states are made anew for each channel, so the ringing of the left does not run into
        // the right.
        qm::BiquadState first, second;
        for (std::size_t i = 0; i < curve.size(); ++i) {
            const double y = second.step(band, first.step(band, (*channel)[i]));
            // Squares are added, not samples, so that opposite signs in the two channels cannot
            // cancel.
            curve[i] += y * y;
        }
    }
    double sum = 0.0;
    // Summed in place from the end: the old energy is read into the sum before the sum replaces
    // it. Energies 1, 2, 3 become 6, 5, 3, so curve[0] holds the total and the curve never rises.
    for (std::size_t i = curve.size(); i-- > 0;) curve[i] = sum += curve[i];
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        // The level starts at 0 dB and can only fall, which is why the first value under -25 dB
        // may end the loop. A silent response gives 0/0, a NaN that fails both comparisons, enters
        // the sums and makes the result NaN, so the expectations on it fail.
        const double db = 10.0 * std::log10(curve[i] / curve[0]);
        if (db > -5.0) continue;
        if (db < -25.0) break;
        const double t = double(i) / rate;
        n += 1.0, sx += t, sy += db, sxx += t * t, sxy += t * db;
    }
    // Only the slope of the fitted line matters, so the delay before the tail begins does not
    // change the result. A slope of -30 dB per second gives -60 / -30 = 2 seconds.
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);  // dB per second
    return -60.0 / slope;
}

// Sums one channel over [from, to) in double, so that the many small squares of a long tail are
// not lost in float rounding; `to` must not pass the end.
double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
    return e;
}

// With the dry block as `b` this leaves the wet part of an output. `b` must be at least as long as
// `a`.
std::vector<float> minusReverb(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

// Largest sample-to-sample step of both channels in [from, to).
float largestStep(const Stereo& x, std::size_t from, std::size_t to) {
    // The first difference is between samples from and from + 1, so a step into `from` from the
    // sample before it is not counted.
    float step = 0.0f;
    for (std::size_t i = from + 1; i < to; ++i)
        step = std::max({step, std::fabs(x.left[i] - x.left[i - 1]), std::fabs(x.right[i] - x.right[i - 1])});
    return step;
}

// Earliest reflection of each type in milliseconds, indexed by type, for a size factor of 1 and
// without the pre-delay. The last entry, the hall's 18 ms, is used again as a number in the ring
// test below.
constexpr double kEarliestMs[R::kTypeCount] = {1.5, 3.0, 5.0, 8.0, 12.0, 18.0};

// ---------------------------------------------------------------------------------------------------
// Decay

TEST(RoomReverbDecay, LateTailMeetsTheDecayTimeInTheMidOctaves) {
    for (double rate : {44100.0, 48000.0}) {
        for (float decay : {0.5f, 1.0f, 2.0f, 4.0f}) {
            auto room = startedRoom(rate, roomSettings({{R::kRowDecay, decay}}));
            // The fit needs the curve only down to -25 dB, reached after 25/60 of the decay time.
            // Recording 1.4 decay times puts the cut about 84 dB down, so the missing rest of the
            // tail does not bend the fitted part.
            const Stereo ir = run(*room, impulse(frames(1.4 * decay + 0.3, rate)));
            for (double band : {500.0, 1000.0, 2000.0}) {
                // The ratio makes the tolerance relative: 10 percent is 0.05 s at a decay of 0.5 s
                // and 0.4 s at 4 s.
                EXPECT_NEAR(reverbTimeSeconds(ir, rate, band) / decay, 1.0, 0.1)
                    << rate << " Hz, decay " << decay << " s, octave " << band << " Hz";
            }
        }
    }
    // With no damping and no bass change the three bands of each line decay alike.
    auto room = startedRoom(48000.0, roomSettings({{R::kRowDecay, 0.1f}}));
    // The comparison is exact: neutral damping and bass must yield the very same gain in each
    // band, not just a close one.
    for (int k = 0; k < R::kLines; ++k) {
        const R::DecayGains g = room->decayGains(k);
        EXPECT_EQ(g.high, g.mid) << k;
        EXPECT_EQ(g.low, g.mid) << k;
    }
}

TEST(RoomReverbDecay, DampingShortensTheHighsAndBassDecayLengthensTheLows) {
    const double rate = 48000.0;
    auto damped = startedRoom(rate, roomSettings({{R::kRowDecay, 2.0f}, {R::kRowDamping, 100.0f},
                                                  {R::kRowDampingFreq, 2000.0f}}));
    // The octave at 8 kHz lies two octaves above the damping frequency. The result is a fraction
    // of the 2 s decay, so the bounds 0.1 and 0.2 stand for 0.2 to 0.4 s, and a 2 s recording is
    // ample.
    const double high = reverbTimeSeconds(run(*damped, impulse(frames(2.0, rate))), rate, 8000.0) / 2.0;
    EXPECT_GT(high, 0.1);
    EXPECT_LT(high, 0.2);

    auto bassy = startedRoom(rate, roomSettings({{R::kRowDecay, 2.0f}, {R::kRowBass, 2.0f}}));
    // A bass factor of 2 aims at about 4 s in the lows, so this recording is longer than the one
    // for the highs. The same response serves both the low and the mid measurement.
    const Stereo ir = run(*bassy, impulse(frames(7.0, rate)));
    const double low = reverbTimeSeconds(ir, rate, 125.0) / 2.0;
    // As a fraction of the 2 s decay, 1.5 to 2.5 means 3 to 5 s.
    EXPECT_GT(low, 1.5);
    EXPECT_LT(low, 2.5);
    EXPECT_NEAR(reverbTimeSeconds(ir, rate, 2000.0) / 2.0, 1.0, 0.1) << "the mids keep their decay";
}

TEST(RoomReverbStability, LongestBassHeavyModulatedTailsDieAwayInEveryRoom) {
    struct Case {
        double rate;
        int type;
        float size;
    };
    std::vector<Case> cases;
    for (int type = 0; type < R::kTypeCount; ++type)
        for (float size : {0.0f, 100.0f}) cases.push_back({48000.0, type, size});
    // The low rate is tried at both ends of the range: the hall at full size and the booth at size
    // 0, where the line lengths in samples come closest to the lower limit checked below.
    cases.push_back({22050.0, R::kHall, 100.0f});
    cases.push_back({22050.0, R::kVocalBooth, 0.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, type " << c.type << ", size " << c.size);
        auto room = startedRoom(c.rate, roomSettings({{R::kRowType, float(c.type)}, {R::kRowSize, c.size},
                                                      {R::kRowDecay, 8.0f}, {R::kRowBass, 2.0f},
                                                      {R::kRowModulation, 100.0f}, {R::kRowEarly, 45.0f}}));
        for (int k = 0; k < R::kLines; ++k) {
            // Lengths are in samples. The lower limit is the same at every rate, while the upper
            // one is 185 ms: 8880 samples at 48 kHz, 4079.25 at 22050 Hz.
            EXPECT_GE(room->lineLengthTarget(k), 8.0);
            EXPECT_LE(room->lineLengthTarget(k), 0.185 * c.rate);
        }
        const std::size_t second = frames(1.0, c.rate);
        const Stereo ir = run(*room, impulse(6 * second));
        double previous = std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < 6; ++s) {
            // Energy is compared over whole seconds, since single samples of a modulated tail rise
            // and fall. With the bass decaying over about 8 * 2 = 16 s, a second loses only some
            // 3.75 dB, yet each must still be weaker than the one before.
            const double e = energy(ir.left, s * second, (s + 1) * second) + energy(ir.right, s * second, (s + 1) * second);
            ASSERT_TRUE(std::isfinite(e)) << "second " << s;
            // The build-up falls in the early seconds, so the first comparison is second 2 against
            // second 1.
            if (s >= 2) {
                EXPECT_LT(e, previous) << "second " << s;
            }
            // Stored for every second, also those not compared, so that second 2 finds the energy
            // of second 1.
            previous = e;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Mix, ducking, width

TEST(RoomReverbOutput, MixZeroPassesTheBlockUntouched) {
    // Reflections and ducking are turned on so that anything they leaked into the block would
    // show; the send is a different noise from the dry, and the comparison is exact.
    auto room = startedRoom(48000.0, roomSettings({{R::kRowMix, 0.0f}, {R::kRowEarly, 45.0f}, {R::kRowDucking, 6.0f}}));
    const auto dry = test::pinkNoise(24000, 0.3, 3);
    const Stereo out = run(*room, test::pinkNoise(24000, 0.3, 4), dry);
    EXPECT_EQ(out.left, dry);
    EXPECT_EQ(out.right, dry);
}

TEST(RoomReverbOutput, DuckingLowersTheWetUnderALoudDryVoiceOnly) {
    const double rate = 48000.0;
    const std::size_t n = frames(2.0, rate);
    const auto send = test::pinkNoise(n, 0.2, 5);
    // Returns the wet alone by taking the dry out of the output again, which relies on the dry
    // staying in the block at unit gain. The send is the same in every call, so the results differ
    // only through ducking and the rounding of the subtraction.
    auto wetUnder = [&](float duckDb, double dryAmplitude, float* lastDuckGain = nullptr) {
        auto room = startedRoom(rate, roomSettings({{R::kRowDucking, duckDb}, {R::kRowDecay, 1.0f}}));
        const auto dry = test::sine(440.0, rate, n, dryAmplitude);
        const Stereo out = run(*room, send, dry);
        if (lastDuckGain != nullptr) *lastDuckGain = room->duckGain();
        return Stereo{minusReverb(out.left, dry), minusReverb(out.right, dry)};
    };
    float gain = 0.0f;
    // Without ducking depth the wet does not depend on the dry level, so this run under a loud
    // voice can serve as the reference for the ducked one.
    const Stereo open = wetUnder(0.0f, 0.5, &gain);
    EXPECT_EQ(gain, 1.0f) << "no depth, no ducking, however loud the voice";

    const Stereo ducked = wetUnder(18.0f, 0.1);  // -20 dBFS
    // The first half second is left out, while the ducking takes hold and the tail builds up.
    const std::size_t from = frames(0.5, rate);
    // A drop of 18 dB leaves about 0.016 of the energy. Being a ratio of energies, it takes 10
    // times the logarithm, not 20.
    const double db = 10.0 * std::log10(energy(ducked.left, from, n) / energy(open.left, from, n));
    EXPECT_NEAR(db, -18.0, 0.5);

    const Stereo quiet = wetUnder(18.0f, 0.001, &gain);  // -60 dBFS
    EXPECT_EQ(gain, 1.0f);
    // A second reference under the same quiet dry is needed for the exact comparison: adding and
    // subtracting another dry would round differently.
    const Stereo quietOpen = wetUnder(0.0f, 0.001);
    EXPECT_EQ(quiet.left, quietOpen.left);
    EXPECT_EQ(quiet.right, quietOpen.right);
}

TEST(RoomReverbOutput, WidthScalesTheSideOfTheWet) {
    const auto send = test::pinkNoise(24000, 0.3, 6);
    // No dry is passed, so the output is the wet itself and its channels can be compared directly.
    auto wetAt = [&](float width) {
        auto room = startedRoom(48000.0, roomSettings({{R::kRowWidth, width}, {R::kRowEarly, 50.0f}}));
        return run(*room, send);
    };
    const Stereo mono = wetAt(0.0f);
    // Width 0 removes the side altogether, so the channels must be equal to the bit.
    EXPECT_EQ(mono.left, mono.right);

    // The sum of the channels must stay and their difference grow by half: 0.3 and 0.1 become 0.35
    // and 0.05, with the sum still 0.4 and the difference going from 0.2 to 0.3.
    const Stereo normal = wetAt(100.0f), wide = wetAt(150.0f);
    double sideEnergy = 0.0;
    for (std::size_t i = 0; i < send.size(); ++i) {
        const double side = double(normal.left[i]) - normal.right[i];
        ASSERT_NEAR(double(wide.left[i]) + wide.right[i], double(normal.left[i]) + normal.right[i], 1e-6) << i;
        ASSERT_NEAR(double(wide.left[i]) - wide.right[i], 1.5 * side, 1e-6) << i;
        sideEnergy += side * side;
    }
    // Without this check a mono or silent room would pass the loop above, since 1.5 times zero is
    // zero.
    EXPECT_GT(sideEnergy, 1.0) << "the room is stereo at all";
}

// ---------------------------------------------------------------------------------------------------
// Reflections

TEST(RoomReverbReflections, EachRoomKeepsItsNormalisedPatternAndArrivesAfterThePreDelay) {
    const double rate = 48000.0;
    for (int type = 0; type < R::kTypeCount; ++type) {
        for (float size : {0.0f, 100.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", size " << size);
            const float preMs = 12.0f;
            auto room = startedRoom(rate, roomSettings({{R::kRowType, float(type)}, {R::kRowSize, size},
                                                        {R::kRowEarly, 100.0f}, {R::kRowPreDelay, preMs}}));
            double gains = 0.0;
            for (int i = 0; i < R::kReflections; ++i)
                gains += double(room->reflectionLeftGain(i)) * room->reflectionLeftGain(i) +
                         double(room->reflectionRightGain(i)) * room->reflectionRightGain(i);
            // The squared gains of both channels together make 2 for every type and size, so
            // neither changes the total energy of the pattern.
            EXPECT_NEAR(gains, 2.0, 1e-5);

            const Stereo ir = run(*room, impulse(frames(0.3, rate)));
            // Counts the frames that are exactly zero in both channels. In a silent response it
            // ends at the length of the recording, far past the upper bound below.
            std::size_t first = 0;
            while (first < ir.left.size() && ir.left[first] == 0.0f && ir.right[first] == 0.0f) ++first;
            // The pre-delay is not scaled by the size, the reflection time is. For 18 ms at a size
            // factor of 1.6 and 48 kHz this is (12 + 28.8) * 48 = 1958.4 frames.
            const double earliest = (preMs + room->sizeFactor() * kEarliestMs[type]) * rate / 1000.0;
            EXPECT_GE(double(first), earliest - 0.5);
            // The pattern may start up to 3 ms times the size factor late: 230.4 frames at a
            // factor of 1.6.
            EXPECT_LE(double(first), earliest + 0.03 * room->sizeFactor() * 100.0 * rate / 1000.0);
        }
    }
}

TEST(RoomReverbReflections, TheSameRoomSoundsTheSameAfterEveryPrepare) {
    // Modulation is on so that the start of the LFOs matters too: they must begin alike after each
    // prepare, or the two responses would differ.
    const SuiteSettings hall = roomSettings({{R::kRowType, float(R::kHall)}, {R::kRowSize, 70.0f},
                                             {R::kRowEarly, 45.0f}, {R::kRowModulation, 60.0f}});
    R room;
    room.prepare(48000.0);
    test::switchOnSettled(room, hall);
    const Stereo first = run(room, impulse(24000));

    // Another type and size with noise leaves foreign lengths, gains and samples in the room,
    // which the next prepare has to remove entirely.
    test::switchOnSettled(room, roomSettings({{R::kRowType, float(R::kChamber)}, {R::kRowSize, 10.0f}}));
    run(room, test::pinkNoise(12000, 0.3, 7));
    room.prepare(48000.0);
    test::switchOnSettled(room, hall);
    const Stereo again = run(room, impulse(24000));
    EXPECT_EQ(first.left, again.left);
    EXPECT_EQ(first.right, again.right);
}

TEST(RoomReverbReflections, TypeIndexIsClampedBeforeItBecomesAnInteger) {
    R room;
    room.prepare(48000.0);
    // Converting a NaN or a float beyond the int range to an integer is undefined in C++, so the
    // limit has to be applied to the float. Values too large end at the hall, values too small and
    // NaN at the booth.
    const std::pair<float, int> cases[] = {{1e10f, R::kHall}, {5.4f, R::kHall}, {-1e10f, R::kVocalBooth},
                                           {std::numeric_limits<float>::quiet_NaN(), R::kVocalBooth},
                                           {2.5f, R::kLiveRoom}};
    for (const auto& [value, type] : cases) {
        room.applySettings(roomSettings({{R::kRowType, value}}), true);
        EXPECT_EQ(room.type(), type) << value;
    }
}

// ---------------------------------------------------------------------------------------------------
// Glides

TEST(RoomReverbGlide, SizeAndPreDelayChangesGlideWithoutClicks) {
    const double rate = 48000.0;
    const struct Case {
        const char* what;
        float sizeFrom, sizeTo, preFrom, preTo;
    } cases[] = {{"size up", 0, 100, 12, 12},          {"size down", 100, 0, 12, 12},
                 {"pre-delay up", 45, 45, 0, 50},     {"pre-delay down", 45, 45, 50, 0},
                 {"size at pre-delay 0", 0, 100, 0, 0}};
    // A signal of low frequencies changes little from sample to sample, so a break in it stands
    // out in largestStep.
    const auto send = test::periodicBandNoise(60.0, 1000.0, rate, 4800, frames(3.0, rate), 0.2, 8);
    const std::size_t change = frames(1.0, rate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = [&](float size, float pre) {
            return roomSettings({{R::kRowSize, size}, {R::kRowPreDelay, pre}, {R::kRowEarly, 45.0f},
                                 {R::kRowDecay, 1.0f}});
        };
        // jump: every value takes its target at once, the click the glides avoid.
        auto render = [&](bool jump) {
            auto room = startedRoom(rate, settings(c.sizeFrom, c.preFrom));
            // The send is split at the change, so the new settings apply from exactly that frame.
            // The change at frame 48000 is no multiple of 256, so the first part ends with a block
            // of 128.
            std::vector<float> before(send.begin(), send.begin() + std::ptrdiff_t(change));
            std::vector<float> after(send.begin() + std::ptrdiff_t(change), send.end());
            Stereo out = run(*room, before);
            room->applySettings(settings(c.sizeTo, c.preTo), true);
            // Must follow applySettings, so that the rebuild finds the new targets to jump to.
            if (jump) room->rebuild();
            const Stereo rest = run(*room, after);
            // The parts are joined into one output, so that frame numbers still count from the
            // start of the send and the step across the change stays visible.
            out.left.insert(out.left.end(), rest.left.begin(), rest.left.end());
            out.right.insert(out.right.end(), rest.right.begin(), rest.right.end());
            return out;
        };
        const Stereo glided = render(false);
        const std::size_t window = frames(0.4, rate);
        // Steady steps are taken from the last 0.4 s before the change and the last 0.4 s of the
        // run, when the glide is over. The larger one counts, because the two settings may differ
        // in level.
        const float steady = std::max(largestStep(glided, change - window, change),
                                      largestStep(glided, send.size() - window, send.size()));
        EXPECT_LE(largestStep(glided, change, change + window), 1.5f * steady);
        if (c.sizeFrom != c.sizeTo) {
            // Jumping line lengths click on this material; pre-delay jumps are smeared by the pattern.
            const Stereo jumped = render(true);
            // The counter-check: the same limit that the glide must keep has to be exceeded by a
            // jump, or the test could not tell one from the other.
            EXPECT_GT(largestStep(jumped, change, change + window), 1.5f * steady) << "the measure hears a jump";
        }
    }
}

// A glide that starts or ends at pre-delay 0 reads the late send where the steady room does.
TEST(RoomReverbGlide, PreDelayGlideFromZeroLeavesTheLateSendInPlace) {
    const auto send = test::pinkNoise(24000, 0.3, 9);
    auto steady = startedRoom(48000.0, roomSettings({{R::kRowPreDelay, 0.0f}}));
    auto glide = startedRoom(48000.0, roomSettings({{R::kRowPreDelay, 0.0f}}));
    const std::vector<float> head(send.begin(), send.begin() + 4800), tail(send.begin() + 4800, send.end());
    // Besides comparing, this line advances both rooms by the same 4800 frames, so any later
    // difference comes from the glide alone.
    EXPECT_EQ(run(*steady, head).left, run(*glide, head).left);
    // A twentieth of a sample: the reflections glide, the late send stays two samples back.
    glide->applySettings(roomSettings({{R::kRowPreDelay, 0.001f}}), true);
    // Early is at 0 here, so only the late tail is heard and the gliding reflections cannot
    // disturb the exact comparison.
    const Stereo a = run(*steady, tail), b = run(*glide, tail);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST(RoomReverbGlide, LargestHallFitsItsRingsAtEveryRate) {
    for (double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const SuiteSettings largest = roomSettings({{R::kRowType, float(R::kHall)}, {R::kRowSize, 100.0f},
                                                    {R::kRowPreDelay, 200.0f}, {R::kRowModulation, 100.0f},
                                                    {R::kRowEarly, 45.0f}});
        // Gliding out from the smallest hall into the largest, then the largest settled.
        auto room = startedRoom(rate, roomSettings({{R::kRowType, float(R::kHall)}, {R::kRowSize, 0.0f}}));
        // The output is not needed; the run fills the rings so that the following glide moves over
        // real signal.
        run(*room, test::pinkNoise(frames(0.1, rate), 0.3, 10));
        room->applySettings(largest, true);
        const Stereo glided = run(*room, test::pinkNoise(frames(1.5, rate), 0.3, 11));
        for (float v : glided.left) ASSERT_TRUE(std::isfinite(v));

        // The deepest reads stay inside the rings (a cubic read reaches two samples beyond its delay).
        double deepestReflection = 0.0, longestLine = 0.0;
        for (int i = 0; i < R::kReflections; ++i) deepestReflection = std::max(deepestReflection, double(room->reflectionMs(i)));
        for (int k = 0; k < R::kLines; ++k) longestLine = std::max(longestLine, room->lineLength(k));
        // Deepest input read in frames: the full pre-delay plus the latest reflection, with three
        // frames for the reach of the cubic read.
        EXPECT_LT((200.0 + deepestReflection) * rate / 1000.0 + 3.0, double(room->inputRingLength()));
        // On top of the line's current length come 0.6 ms, 28.8 frames at 48 kHz, and the same
        // three frames.
        EXPECT_LT(longestLine + 0.0006 * rate + 3.0, double(room->lineRingLength()));

        // A read past the end of a ring would wrap round and arrive early.
        auto fresh = startedRoom(rate, largest);
        // A new room is needed, since the one above still holds noise and would show no clear
        // first arrival.
        const Stereo ir = run(*fresh, impulse(frames(0.5, rate)));
        std::size_t first = 0;
        while (first < ir.left.size() && ir.left[first] == 0.0f) ++first;
        // Pre-delay plus the hall's 18 ms at a size factor of 1.6: 228.8 ms, or 10982.4 frames at
        // 48 kHz. The half frame allows for rounding to whole samples.
        EXPECT_GE(double(first), (200.0 + 1.6 * 18.0) * rate / 1000.0 - 0.5);
    }
}

// ---------------------------------------------------------------------------------------------------
// Hostile send, aliased blocks, shared checks

TEST(RoomReverbHostile, NonFiniteSendSamplesCountAsSilence) {
    const auto send = test::pinkNoise(12000, 0.3, 12);
    auto clean = send;
    // The reference has a zero exactly where the other sends carry the bad value, so all the rest
    // of the input is the same.
    clean[3000] = 0.0f;
    auto reference = startedRoom(48000.0, roomSettings({{R::kRowEarly, 45.0f}}));
    const Stereo want = run(*reference, clean);
    for (float poison : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()}) {
        // Each bad value gets its own room, as the tail of an earlier case would otherwise still
        // be sounding.
        auto room = startedRoom(48000.0, roomSettings({{R::kRowEarly, 45.0f}}));
        auto hostile = send;
        hostile[3000] = poison;
        const Stereo got = run(*room, hostile);
        // A NaN equals nothing, not even itself, so a single one reaching the output fails the
        // comparison. The bad sample must be replaced before it enters the feedback of the lines,
        // where it would go on circulating.
        EXPECT_EQ(got.left, want.left) << poison;
        EXPECT_EQ(got.right, want.right) << poison;
    }
}

// The modulated lines read a stretch's cubic taps as one run when the read stays between the same
// samples and frame by frame when it crosses one; where a block starts moves which stretches cross,
// so a settled room gives the same bits whatever the block size.
TEST(RoomReverbChannels, SettledRoomGivesTheSameBitsWhateverTheBlockSize) {
    const double rate = 48000.0;
    const SuiteSettings s = roomSettings({{R::kRowModulation, 100.0f}, {R::kRowEarly, 45.0f}, {R::kRowDecay, 2.0f},
                                          {R::kRowDucking, 6.0f}, {R::kRowMix, 40.0f}, {R::kRowSize, 0.0f}});
    const std::vector<float> send = test::pinkNoise(frames(1.5, rate), 0.1, 7u);
    // A burst, a pause long enough for the ducking's level to fall under its range, and a burst: the
    // stretches' levels cross both ends of the range, where a stretch wholly past one end takes that
    // end's gain whatever its length.
    std::vector<float> dry = test::sine(220.0, rate, send.size(), 0.05);
    // The silence lasts from 0.3 to 1.0 s, between two stretches of a tone at about -26 dBFS.
    std::fill(dry.begin() + static_cast<std::ptrdiff_t>(frames(0.3, rate)), dry.begin() + static_cast<std::ptrdiff_t>(frames(1.0, rate)),
              0.0f);
    std::vector<Stereo> outs;
    // The last case keeps subnormals: 32-bit ARM's ducking envelope then takes its scalar loop.
    for (const int block : {256, 7, 32, 1, -37}) {
        // Lives for one pass of the loop, so the mode covers the start of the room and all its
        // blocks and ends before the next case.
        std::optional<test::KeepSubnormals> mode;
        if (block < 0) mode.emplace();
        auto room = startedRoom(rate, s);
        Stereo out{dry, dry};
        std::vector<float> in = send;
        // The sign of a case only selects the mode; its size is the absolute value, so -37 means
        // blocks of 37 frames. The helper run() is not used because its blocks are fixed at 256.
        for (std::size_t pos = 0; pos < in.size(); pos += std::size_t(std::abs(block))) {
            const int n = static_cast<int>(std::min<std::size_t>(std::size_t(std::abs(block)), in.size() - pos));
            room->process(qm::StereoBlock{in.data() + pos, in.data() + pos},
                          qm::StereoBlock{out.left.data() + pos, out.right.data() + pos}, n);
        }
        outs.push_back(std::move(out));
    }
    // If the room added nothing, every case would return the dry and the comparisons below would
    // pass without testing anything.
    ASSERT_GT(energy(minusReverb(outs[0].left, dry), 0, dry.size()), 1.0);  // the room is there
    for (std::size_t b = 1; b < outs.size(); ++b) {
        ASSERT_EQ(outs[b].left, outs[0].left) << "block size case " << b;
        ASSERT_EQ(outs[b].right, outs[0].right) << "block size case " << b;
    }
}

TEST(RoomReverbChannels, AliasedBlockGetsTheLeftOfTwoEqualChannels) {
    const SuiteSettings s = roomSettings({{R::kRowEarly, 45.0f}, {R::kRowDucking, 6.0f}, {R::kRowMix, 40.0f}});
    auto stereo = startedRoom(48000.0, s), mono = startedRoom(48000.0, s);
    const auto x = test::pinkNoise(12000, 0.3, 13);
    const Stereo two = run(*stereo, x, x);
    // The send gets its own copy, because the block is overwritten while the room works.
    auto one = x, sendCopy = x;
    for (std::size_t pos = 0; pos < one.size(); pos += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, one.size() - pos));
        // Both channel pointers name the same buffer. Adding the wet once for each channel would
        // double it, so the result must match the left of the run with two separate channels.
        mono->process(qm::StereoBlock{sendCopy.data() + pos, sendCopy.data() + pos},
                      qm::StereoBlock{one.data() + pos, one.data() + pos}, n);
    }
    EXPECT_EQ(one, two.left);
}

// The rack's way of feeding the room: the block itself, copied into the send buffers.
struct RoomUnderTest {
    R room;
    // Holds 256 frames per channel, which has to be at least the maxBlock given to the hooks, as
    // the copy does not check the length.
    float send[2][256] = {};
};

TEST(RoomReverbChecks, PassesTheSharedModuleChecks) {
    test::ModuleHooks<RoomUnderTest> hooks;
    hooks.prepare = [](RoomUnderTest& m) {
        m.room.prepare(48000.0);
        // The LFOs run on through a reset by design: no modulation, so that a reset room equals a fresh one.
        test::switchOnSettled(m.room, test::suiteSettings({{R::kRowOn, 1.0f}, {R::kRowModulation, 0.0f},
                                                           {R::kRowMix, 60.0f}}));
    };
    hooks.process = [](RoomUnderTest& m, float* const* ch, int n) {
        // The send must be copied before process, which then writes its output over the block.
        std::copy(ch[0], ch[0] + n, m.send[0]);
        std::copy(ch[1], ch[1] + n, m.send[1]);
        m.room.process(qm::StereoBlock{m.send[0], m.send[1]}, qm::StereoBlock{ch[0], ch[1]}, n);
    };
    hooks.clear = [](RoomUnderTest& m) { m.room.reset(); };
    hooks.switchOff = [](RoomUnderTest& m) {
        // Applying the settings processes no audio by itself. The eight silent blocks, 2048 frames
        // or about 43 ms at 48 kHz, give the room time to carry out the change.
        m.room.applySettings(SuiteSettings::defaults(), false);
        std::vector<float> l(256), r(256);
        for (int block = 0; block < 8; ++block) m.room.process(qm::StereoBlock{l.data(), r.data()},
                                                               qm::StereoBlock{l.data(), r.data()}, 256);
    };
    hooks.maxBlock = 256;
    hooks.blockGranule = 32;  // the settings glide in stretches counted from each block's first frame
    test::runModuleChecks(hooks, test::moduleInput(2, 48000.0, 21, 12000));
}

}  // namespace
