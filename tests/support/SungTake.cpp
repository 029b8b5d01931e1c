/*
 * Synthesises a sung take whose pitch, notes and events are known, and reads pitch from samples
 * through aubio for comparison. sungTake first lays out notes, breaths, sibilants and plosives in
 * samples, then sends a pulse train through vowel formants, scales it, and adds the events and the
 * floor. One Rng runs through both the schedule and the events, so a spec repeats its take
 * exactly, while one more or one fewer draw changes what follows. The ground-truth pitch uses the
 * same instantHz that drives the pulses, so the two can't drift apart.
 */
#include "support/SungTake.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support/ReferencePitch.h"
#include "support/Signals.h"

namespace test {

namespace {


struct Formant {
    double hz;
    double bandwidthHz;
};
// F1..F5 of a tenor's a, e, i, o, u (centre, bandwidth), the classic synthesis table.
constexpr Formant kVowels[5][5] = {
    {{650, 80}, {1080, 90}, {2650, 120}, {2900, 130}, {3250, 140}},
    {{400, 70}, {1700, 80}, {2600, 100}, {3200, 120}, {3580, 120}},
    {{290, 40}, {1870, 90}, {2800, 100}, {3250, 120}, {3540, 120}},
    {{400, 40}, {800, 80}, {2600, 100}, {2800, 120}, {3000, 120}},
    {{350, 40}, {600, 60}, {2700, 100}, {2900, 120}, {3300, 120}},
};

// Two-pole resonator with unity gain at DC: y = g x + 2 r cos(w) y1 - r^2 y2.
struct Resonator {
    // The fields start as a pass-through. set replaces only the coefficients and leaves y1 and y2
    // alone, so a vowel change carries the ringing on instead of restarting from zero.
    double a1 = 0.0, a2 = 0.0, g = 1.0;
    double y1 = 0.0, y2 = 0.0;
    void set(double hz, double bandwidthHz, double rateHz) {
        if (hz >= 0.45 * rateHz) {  // above the band: pass through
            a1 = a2 = 0.0;
            g = 1.0;
            return;
        }
        const double r = std::exp(-kPi * bandwidthHz / rateHz);
        a1 = 2.0 * r * std::cos(2.0 * kPi * hz / rateHz);
        a2 = -r * r;
        // At DC the feedback multiplies by 1 / (1 - a1 - a2), so this gain brings it back to 1.
        // Formants in series therefore leave the low end at its level.
        g = 1.0 - a1 - a2;
    }
    double run(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Cookbook band-pass (0 dB peak), transposed direct form II.
struct BandPass {
    // The middle feed-forward coefficient of this band-pass is zero, so there is no b1 and s1
    // takes no input term.
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    BandPass(double hz, double q, double rateHz) {
        // The centre is held below half the rate, where the design still works: 7000 Hz asked for
        // at an 8000 Hz rate becomes 3600 Hz.
        const double w = 2.0 * kPi * std::min(hz, 0.45 * rateHz) / rateHz;
        const double alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2.0 * std::cos(w) / a0;
        a2 = (1.0 - alpha) / a0;
    }
    double run(double x) {
        const double y = b0 * x + s1;
        s1 = -a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// The range is half-open, and an empty one gives 0 instead of dividing by zero.
double rmsOf(const std::vector<double>& x, std::int64_t first, std::int64_t last) {
    double s = 0.0;
    for (std::int64_t i = first; i < last; ++i) s += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
    return last > first ? std::sqrt(s / static_cast<double>(last - first)) : 0.0;
}

// Scales x[first, last) to an RMS of targetDb and adds it into out at the same place.
double addScaled(std::vector<double>& out, const std::vector<double>& x, std::int64_t first, std::int64_t last,
                 double targetDb) {
    // The level is that of the event alone over its span, measured before it joins whatever out
    // already holds there. A span without energy gets gain 0 and adds nothing.
    const double r = rmsOf(x, first, last);
    const double gain = r > 0.0 ? std::pow(10.0, targetDb / 20.0) / r : 0.0;
    for (std::int64_t i = first; i < last; ++i) out[static_cast<std::size_t>(i)] += gain * x[static_cast<std::size_t>(i)];
    return targetDb;
}

// Raised-cosine fade of length n at both ends of a span of length len: gain at position i.
double fade(std::int64_t i, std::int64_t len, std::int64_t in, std::int64_t out) {
    // Runs from 0 at i = 0 up to 1 at i = in; the other end mirrors it. A zero-length fade never
    // enters its branch, so nothing divides by zero. The two fades must not overlap, since the
    // first branch wins.
    if (i < in) return 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / static_cast<double>(in));
    if (i >= len - out) return 0.5 - 0.5 * std::cos(kPi * static_cast<double>(len - i) / static_cast<double>(out));
    return 1.0;
}

// What the renderer needs beyond the published span: a row of kVowels and the vibrato's starting
// angle.
struct Note {
    NoteSpan span;
    int vowel = 0;
    double vibratoPhase = 0.0;
};

// Time counts from the note's start, so each note's vibrato begins at its own phase. The swing is
// in cents, equal ratios up and down: 50 cents on 220 Hz peaks near 226.4 Hz.
double instantHz(const Note& note, const SungTakeSpec& spec, std::int64_t sample) {
    const double t = static_cast<double>(sample - note.span.start) / spec.rateHz;
    const double cents = spec.vibratoCents * std::sin(2.0 * kPi * spec.vibratoHz * t + note.vibratoPhase);
    return note.span.hz * std::pow(2.0, cents / 1200.0);
}

}  // namespace

// The whole range must lie in a single note. A range across the border of two adjoining notes
// gives false, although both sides are sung.
bool SungTake::insideNote(std::int64_t first, std::int64_t last) const {
    for (const NoteSpan& n : notes)
        if (n.start <= first && last <= n.end) return true;
    return false;
}

// Spans are half-open, so touching isn't overlapping: an event that ends at sample 100 leaves a
// range starting at 100 clear.
bool SungTake::overlaps(const std::vector<EventSpan>& spans, std::int64_t first, std::int64_t last) {
    for (const EventSpan& e : spans)
        if (e.start < last && first < e.end) return true;
    return false;
}

SungTake sungTake(const SungTakeSpec& spec) {
    const double rate = spec.rateHz;
    Rng rng(spec.seed);
    auto samplesOf = [&](double seconds) { return static_cast<std::int64_t>(std::llround(seconds * rate)); };

    // Notes of the key inside the range.
    static constexpr int kMajor[7] = {0, 2, 4, 5, 7, 9, 11};
    static constexpr int kMinor[7] = {0, 2, 3, 5, 7, 8, 10};
    std::vector<int> scaleNotes;
    for (int midi = 12; midi < 128; ++midi) {
        // The second modulo keeps the degree in 0 to 11 when the tonic number is above the note:
        // 57 against tonic 60 gives -3, then 9.
        const int degree = ((midi - spec.tonic) % 12 + 12) % 12;
        const int* steps = spec.minor ? kMinor : kMajor;
        if (std::find(steps, steps + 7, degree) == steps + 7) continue;
        // The tuning offset is applied before the range test, so the limits hold for the pitch
        // that is sung, not for the nominal note.
        const double hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0 + spec.tuningCents / 1200.0);
        if (hz >= spec.lowHz && hz <= spec.highHz) scaleNotes.push_back(midi);
    }
    // The melody code indexes this list, so it must not be empty. Note 57, 220 Hz before tuning,
    // stands in even if it lies outside the key or the range.
    if (scaleNotes.empty()) scaleNotes.push_back(57);
    // Positions in scaleNotes of the tonics, and of the tonics and fifths.
    std::vector<std::size_t> tonics, homeStarts;
    // Stores positions rather than note numbers, because the melody walks through scaleNotes by
    // index. Either list can stay empty in a narrow range, and the code below then falls back to
    // its ordinary choices.
    for (std::size_t i = 0; i < scaleNotes.size(); ++i) {
        const int degree = ((scaleNotes[i] - spec.tonic) % 12 + 12) % 12;
        if (degree == 0) tonics.push_back(i);
        if (degree == 0 || degree == 7) homeStarts.push_back(i);
    }

    // Schedule: lead-in, then phrases of a gap (breath in its middle, "s" at its end) and notes that step
    // through the scale.
    std::vector<Note> notes;
    SungTake take;
    take.rateHz = rate;
    std::int64_t t = samplesOf(0.4);
    std::size_t melody = 0;
    int placedPlosives = 0;
    // Phrases continue until the time is filled and each requested event has its place. A phrase
    // carries at most one of each kind, so a short take with many events runs longer than
    // spec.seconds.
    for (int phrase = 0; t < samplesOf(spec.seconds) - samplesOf(1.0) || phrase < spec.sibilants ||
                         phrase < spec.breaths || placedPlosives < spec.plosives;
         ++phrase) {
        const bool breath = phrase < spec.breaths;
        const bool ess = phrase < spec.sibilants;
        double gap = spec.gapSeconds;
        // Widens the gap so the breath has 0.3 s of rest on both sides and doesn't reach the "s".
        // With a 0.4 s breath and a 0.15 s "s" the gap is at least 1.15 s: breath from 0.3 to 0.7,
        // "s" from 1.0 to 1.15.
        if (breath) gap = std::max(gap, spec.breathSeconds + 0.6 + (ess ? spec.sibilantSeconds : 0.0));
        if (breath) {
            const std::int64_t len = samplesOf(spec.breathSeconds);
            const std::int64_t start = t + samplesOf(0.3);
            take.breaths.push_back({start, start + len, 0.0});
        }
        t += samplesOf(gap);
        // The "s" ends exactly where the phrase's first note starts.
        if (ess) take.sibilants.push_back({t - samplesOf(spec.sibilantSeconds), t, 0.0});
        // Each phrase starts anywhere in the range, so the whole range is sung.
        if (spec.homeNotes && !homeStarts.empty())
            melody = homeStarts[static_cast<std::size_t>(rng.range(0, static_cast<int>(homeStarts.size()) - 1))];
        else
            melody = static_cast<std::size_t>(rng.range(0, static_cast<int>(scaleNotes.size()) - 1));
        for (int k = 0; k < spec.notesPerPhrase; ++k) {
            Note note;
            // Between 0.75 and 1.25 times noteSeconds, so the notes don't fall on a regular grid.
            std::int64_t len = samplesOf(spec.noteSeconds * (0.75 + 0.5 * rng.uniform()));
            const bool last = k + 1 == spec.notesPerPhrase;
            if (spec.homeNotes && k == 0) {
                // The phrase opens on its home note.
            } else if (spec.homeNotes && last && !tonics.empty()) {
                // Finds the tonic closest in scale steps, so the phrase ends at home without a
                // large leap. On a tie the lower one stays, because the comparison is strict and
                // the list ascends.
                std::size_t nearest = tonics.front();
                for (std::size_t i : tonics)
                    if (std::labs(static_cast<long>(i) - static_cast<long>(melody)) <
                        std::labs(static_cast<long>(nearest) - static_cast<long>(melody)))
                        nearest = i;
                melody = nearest;
                len *= 2;
            } else {
                const int step = rng.range(0, 3);  // -2, -1, +1, +2 scale steps, reflected at the range ends
                // Skips 0, so the melody asks for a move each time: draws 0, 1, 2 and 3 give -2,
                // -1, +1 and +2.
                const int delta = step < 2 ? step - 2 : step - 1;
                const long next = static_cast<long>(melody) + delta;
                // A step past an end turns back by the same amount: from position 0, a step of -2
                // lands on 2. In a scale too short for either direction the note repeats.
                if (next >= 0 && next < static_cast<long>(scaleNotes.size())) melody = static_cast<std::size_t>(next);
                else if (next - 2 * delta >= 0 && next - 2 * delta < static_cast<long>(scaleNotes.size()))
                    melody = static_cast<std::size_t>(next - 2 * delta);
            }
            note.span.midi = scaleNotes[melody];
            note.span.hz = 440.0 * std::pow(2.0, (note.span.midi - 69) / 12.0 + spec.tuningCents / 1200.0);
            note.span.start = t;
            note.span.end = t + len;
            note.vowel = rng.range(0, 4);
            note.vibratoPhase = 2.0 * kPi * rng.uniform();
            if (k == 0 && placedPlosives < spec.plosives) {
                // Starts 10 ms before the phrase's first note and runs 50 ms into it, so it
                // overlaps the voice. Its level still describes the burst alone.
                take.plosives.push_back({t - samplesOf(0.01), t + samplesOf(0.05), 0.0});
                ++placedPlosives;
            }
            notes.push_back(note);
            take.notes.push_back(note.span);
            t += len;
        }
    }
    // Leaves 0.6 s after the last note, in which the formants can ring out.
    const std::int64_t total = t + samplesOf(0.6);

    // Voice: band-limited pulse train (Dirichlet kernel, harmonics up to 45 % of the rate), integrated
    // twice for the -12 dB/octave fall, the integrators' 1/w^2 undone per note so each note's
    // fundamental has the same size; the vowel's formants switch at the note start.
    std::vector<double> source(static_cast<std::size_t>(total), 0.0);
    // -1 marks samples outside the notes.
    std::vector<int> vowelAt(static_cast<std::size_t>(total), -1);
    {
        const double leak = 1.0 - 2.0 * kPi * 20.0 / rate;  // leaky integrators, corner 20 Hz
        double i1 = 0.0, i2 = 0.0, phase = 0.0;
        for (const Note& note : notes) {
            const std::int64_t len = note.span.end - note.span.start;
            // Limiting both fades to a third of the note keeps them apart however short it is.
            const std::int64_t attack = std::min(samplesOf(0.04), len / 3);
            const std::int64_t release = std::min(samplesOf(0.06), len / 3);
            for (std::int64_t s = note.span.start; s < note.span.end; ++s) {
                const double hz = instantHz(note, spec, s);
                const double w = 2.0 * kPi * hz / rate;
                phase += w;
                // One subtraction is enough because a step is far below a full turn. The phase and
                // both integrators carry over from note to note; they pause during gaps, where
                // source stays at zero.
                if (phase >= 2.0 * kPi) phase -= 2.0 * kPi;
                // The count follows the momentary pitch, which keeps the top harmonic below half
                // the rate: 220 Hz at 48000 Hz gives 98 harmonics, the highest at 21560 Hz.
                const double harmonics = std::floor(0.45 * rate / hz);
                const double den = 2.0 * std::sin(0.5 * phase);
                // The closed form equals the sum of cos(h phase) for h = 1 to harmonics. Near
                // phase 0 it becomes 0 / 0, so its limit, the harmonic count, is used. Subtracting
                // 0.5 removes the constant term, which the integrators would otherwise build up.
                const double pulses = std::fabs(den) < 1e-9 ? harmonics
                                                             : std::sin((harmonics + 0.5) * phase) / den - 0.5;
                i1 = leak * i1 + pulses;
                i2 = leak * i2 + i1;
                source[static_cast<std::size_t>(s)] = i2 * w * w * fade(s - note.span.start, len, attack, release);
                vowelAt[static_cast<std::size_t>(s)] = note.vowel;
            }
        }
    }
    std::vector<double> voice(static_cast<std::size_t>(total), 0.0);
    {
        Resonator formants[5];
        int current = -1;
        // Runs over the gaps too, with zero input, so a note's resonance decays naturally after
        // its end.
        for (std::int64_t s = 0; s < total; ++s) {
            const int v = vowelAt[static_cast<std::size_t>(s)];
            // Gaps keep the last vowel's coefficients, so a tail rings in the vowel it was sung
            // in.
            if (v >= 0 && v != current) {
                current = v;
                for (int f = 0; f < 5; ++f) formants[f].set(kVowels[v][f].hz, kVowels[v][f].bandwidthHz, rate);
            }
            double y = source[static_cast<std::size_t>(s)];
            for (Resonator& r : formants) y = r.run(y);
            voice[static_cast<std::size_t>(s)] = y;
        }
    }
    // Measures the level over the notes only. Counting the gaps would make the voice louder as the
    // rests grew longer.
    double noteSquares = 0.0;
    std::int64_t noteSamples = 0;
    for (const NoteSpan& n : take.notes) {
        for (std::int64_t s = n.start; s < n.end; ++s) noteSquares += voice[static_cast<std::size_t>(s)] * voice[static_cast<std::size_t>(s)];
        noteSamples += n.end - n.start;
    }
    const double voiceGain = noteSamples > 0 && noteSquares > 0.0
                                 ? std::pow(10.0, spec.voiceRmsDb / 20.0) / std::sqrt(noteSquares / static_cast<double>(noteSamples))
                                 : 0.0;
    std::vector<double> mix(static_cast<std::size_t>(total));
    for (std::int64_t s = 0; s < total; ++s) mix[static_cast<std::size_t>(s)] = voice[static_cast<std::size_t>(s)] * voiceGain;
    take.voiceRmsDb = spec.voiceRmsDb;

    // Events, each scaled to its RMS over its own span.
    std::vector<double> burst(static_cast<std::size_t>(total), 0.0);
    // One scratch buffer serves all events: each fills its whole span before addScaled reads that
    // span, so remains of earlier events don't matter. Two band-passes in series give steeper
    // skirts than one.
    for (EventSpan& e : take.sibilants) {
        BandPass a(spec.sibilantHz, 2.0, rate);
        BandPass b(spec.sibilantHz, 2.0, rate);
        const std::int64_t len = e.end - e.start;
        const std::int64_t edge = std::min(samplesOf(0.025), len / 2);
        for (std::int64_t i = 0; i < len; ++i)
            burst[static_cast<std::size_t>(e.start + i)] = b.run(a.run(rng.bipolar())) * fade(i, len, edge, edge);
        e.rmsDb = addScaled(mix, burst, e.start, e.end, spec.voiceRmsDb + spec.sibilantDb);
    }
    for (EventSpan& e : take.breaths) {
        const std::int64_t len = e.end - e.start;
        // A fresh seed from the shared generator gives each breath its own noise. The RMS of 1 is
        // provisional, since addScaled sets the final level after the swell.
        const std::vector<float> pink = pinkNoise(static_cast<std::size_t>(len), 1.0, rng.next());
        for (std::int64_t i = 0; i < len; ++i) {
            // Its fourth power is used below, which keeps the edges very quiet: a quarter of the
            // way in, the gain is 0.25, and it reaches 1 in the middle.
            const double swell = std::sin(kPi * static_cast<double>(i) / static_cast<double>(len));
            burst[static_cast<std::size_t>(e.start + i)] = pink[static_cast<std::size_t>(i)] * swell * swell * swell * swell;
        }
        e.rmsDb = addScaled(mix, burst, e.start, e.end, spec.voiceRmsDb + spec.breathDb);
    }
    for (EventSpan& e : take.plosives) {
        const double c = std::exp(-2.0 * kPi * 150.0 / rate);  // two one-pole low-passes at 150 Hz
        double l1 = 0.0, l2 = 0.0;
        const std::int64_t len = e.end - e.start;
        for (std::int64_t i = 0; i < len; ++i) {
            const double tSec = static_cast<double>(i) / rate;
            // A 3 ms linear rise on a 15 ms decay. After the full 60 ms the envelope is down to
            // about 0.018, so the burst ends without an audible step.
            const double env = std::min(tSec / 0.003, 1.0) * std::exp(-tSec / 0.015);
            l1 = c * l1 + (1.0 - c) * rng.bipolar();
            l2 = c * l2 + (1.0 - c) * l1;
            burst[static_cast<std::size_t>(e.start + i)] = l2 * env;
        }
        e.rmsDb = addScaled(mix, burst, e.start, e.end, spec.voiceRmsDb + spec.plosiveDb);
    }

    // Floor.
    if (spec.floorDb > -200.0) {
        // The seed comes from the spec and not from rng, so the number of draws made above doesn't
        // change the noise sequence.
        const std::vector<float> floor = pinkNoise(static_cast<std::size_t>(total), std::pow(10.0, spec.floorDb / 20.0),
                                                   spec.seed * 2654435761u + 17u);
        for (std::int64_t s = 0; s < total; ++s) mix[static_cast<std::size_t>(s)] += floor[static_cast<std::size_t>(s)];
        // Records the measured level of the floor alone. With floorDb at -200 or below no floor is
        // added and this field is left as it was.
        take.floorRmsDb = rmsDb(floor.data(), floor.size());
    }

    take.samples.assign(mix.begin(), mix.end());
    // Ground truth pitch every 10 ms.
    const std::size_t steps = static_cast<std::size_t>(static_cast<double>(total) / rate / SungTake::kF0StepSeconds) + 1;
    take.f0Hz.assign(steps, 0.0f);
    for (std::size_t k = 0; k < steps; ++k) {
        // Each point is computed from its index, so rounding errors don't add up along the take.
        // Points outside the notes keep the value 0, meaning unvoiced.
        const std::int64_t s = samplesOf(static_cast<double>(k) * SungTake::kF0StepSeconds);
        for (const Note& n : notes)
            if (n.span.start <= s && s < n.span.end) take.f0Hz[k] = static_cast<float>(instantHz(n, spec, s));
    }
    return take;
}

std::vector<PitchPoint> aubioPitch(const std::vector<float>& samples, double rateHz) {
    // The shorter buffer at low rates keeps the window from growing too long in time: 2048 samples
    // last 43 ms at 48000 Hz, and 1024 last 64 ms at 16000 Hz.
    const int buffer = rateHz >= 32000.0 ? 2048 : 1024;
    const int hop = static_cast<int>(std::lround(0.01 * rateHz));
    std::vector<PitchPoint> points;
    for (const AubioFrame& f : aubioYin(samples, rateHz, buffer, hop, -60.0)) {
        // The estimate belongs to the middle of YIN's window: the first half of the buffer, which ends
        // one hop after t, shifted by half a lag. Fitted on a swept sine.
        const double t = f.sample / rateHz;
        const double lag = f.hz > 0.0 ? 0.5 / f.hz : 0.0;
        // At 48000 Hz the hop is 480 and the fixed shift is (480 - 1536) / 48000 = -22 ms; a 200
        // Hz frame adds 2.5 ms of lag. The first points can therefore have negative times.
        points.push_back({t + (hop - 0.75 * buffer) / rateHz + lag, static_cast<float>(f.hz)});
    }
    return points;
}

// The list keeps its three entries even without the speech tools: the two speech takes are then
// empty and callers must skip them, while the sung take needs no tool.
std::vector<NamedTake> speechAndSungTakes(const std::string& text) {
    SungTakeSpec sungSpec;
    sungSpec.rateHz = kRate;
    sungSpec.seconds = 20.0;
    sungSpec.sibilants = 4;
    sungSpec.breaths = 4;
    sungSpec.floorDb = -62.0;
    std::vector<NamedTake> takes;
    takes.push_back({"speech", speech(text, int(kRate))});
    takes.push_back({"speech en-us", speech(text, int(kRate), "en-us")});
    takes.push_back({"sung", sungTake(sungSpec).samples});
    return takes;
}

}  // namespace test
