/*
 * Hands settings and audio blocks to the voice modules, runs them in a settable order, and moves
 * what they have learned to and from a profile. For each block analyzeInput measures the input,
 * then processBeforeRoom, processFromRoom and processLimiter change the audio. The room splits the
 * order in two: the first half leaves the room's send and on state in members that the second half
 * reads, so both must see the same block, in that order. observe feeds the learning modules
 * without touching the audio. Learned levels and the voice pitch flow back into the compressor,
 * the mic EQ and the bottom control.
 */
#include "rack/Rack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/SafetyLimiter.h"
#include "rack/dsp/Rounding.h"
#include "rack/dsp/VectorLanes.h"

namespace qm::suite {

using namespace suite_index;

// ---------------------------------------------------------------------------------------------
// Preparation and settings

void Rack::prepare(int chainLatency, int limiterLookAhead, double sampleRateHz, int latencyHeadroom) {
    sampleRateHz_ = sampleRateHz;
    // The compressor is prepared again below, so its offset has to be worked out afresh even when
    // the inputs match the stored key.
    detectorOffsetKeyValid_ = false;
    inputAnalyzer_.prepare(sampleRateHz);
    gate_.prepare(chainLatency, sampleRateHz, latencyHeadroom);
    hiss_.prepare(chainLatency, sampleRateHz, latencyHeadroom);
    micEq_.prepare(sampleRateHz);
    compressor_.prepare(sampleRateHz);
    smoother_.prepare(sampleRateHz);
    softener_.prepare(sampleRateHz);
    doubler_.prepare(sampleRateHz);
    chorus_.prepare(sampleRateHz);
    widener_.prepare(sampleRateHz);
    room_.prepare(sampleRateHz);
    vocalFx_.prepare(sampleRateHz);
    limiter_.prepare(limiterLookAhead, sampleRateHz);
    pitchCorrector_.prepare(sampleRateHz);
    multiband_.prepare(sampleRateHz);
    deEsser_.prepare(sampleRateHz);
    leveler_.prepare(sampleRateHz);
    saturate_.prepare(sampleRateHz);
    tonalBalance_.prepare(sampleRateHz);
    bottom_.prepare(sampleRateHz);
    pitchTracker_.prepare(sampleRateHz);
    // Preparing puts modules back to default settings and off (the limiter and the pitch
    // corrector, for instance), so settings received earlier are applied again here. Before the
    // first applySettings there are none to restore.
    if (settingsApplied_) applySettings(settings_);
}

// Goes to the two stages that analyse in analyzeInput but act on the audio later, in
// processBeforeRoom or at their place in the order.
void Rack::setChainLatency(int frames) noexcept {
    gate_.setChainLatency(frames);
    hiss_.setChainLatency(frames);
}

// Nothing is repaired: one bad place costs the whole custom order. An order starting 5, 5 falls
// back to the default at the second place, however good the rest is. seen has 19 slots so that ids
// 1..18 index it directly.
ModuleOrder Rack::validatedOrder(const SuiteSettings& s) noexcept {
    ModuleOrder order{};
    bool seen[19] = {};
    for (int place = 0; place < kOrderPlaces; ++place) {
        // Rounded half away from zero; anything outside 1..18 (NaN included), the limiter or a repeat
        // makes the whole order the default one.
        const int id = nearestInt(s[kOrder1 + place]);
        if (id < 1 || id > 18) return kDefaultModuleOrder;
        if (id == kLimiterId || seen[id]) return kDefaultModuleOrder;
        seen[id] = true;
        order[static_cast<std::size_t>(place)] = id;
    }
    return order;
}

void Rack::applySettings(const SuiteSettings& s) noexcept {
    // prepare passes settings_ itself, which needs no copy.
    if (&s != &settings_) settings_ = s;
    settingsApplied_ = true;
    order_ = validatedOrder(s);

    const bool suiteOn = s.on(kSuiteOn);
    const auto enabled = [&](int switchIndex) { return suiteOn && s.on(switchIndex); };

    // The order matters: refreshDetectorOffset reads the low cut the mic EQ has in use, so the mic
    // EQ takes its settings first, and the compressor takes its own further down, with the new
    // offset already in place.
    micEq_.applySettings(s, enabled(kMicOn));
    refreshDetectorOffset();  // whatever the suite and mic switches
    // The offset is fresh, so the half-second count in analyzeInput starts over.
    detectorOffsetFrames_ = 0;

    gate_.applySettings(s, enabled(kGateOn));
    hiss_.applySettings(s, enabled(kHissOn));
    compressor_.applySettings(s, enabled(kCompOn));
    smoother_.applySettings(s, enabled(kSmoothOn));
    softener_.applySettings(s, enabled(kSoftOn));
    doubler_.applySettings(s, enabled(kDblOn));
    chorus_.applySettings(s, enabled(kChoOn));
    widener_.applySettings(s, enabled(kWidOn));
    room_.applySettings(s, enabled(kRoomOn));

    // The vocal effects read their rows from their own copy; switching them on from fully off
    // restarts them, switching on again while they still fade out does not.
    const bool vfxWasLive = vocalFx_.ramp.live();
    const bool vfxOn = enabled(kVfxOn);
    vocalFx_.ramp.target = vfxOn ? 1.0f : 0.0f;
    std::copy(s.values.begin() + kVfxOn, s.values.end(), vocalFx_.settings.values.begin() + kVfxOn);
    // This needs the state read before the target moved, since a target of 1 already makes the
    // ramp live. The reset comes after the rows are copied, so the restart finds the new settings.
    if (vfxOn && !vfxWasLive) vocalFx_.reset();

    limiter_.applySettings(s, enabled(kLimOn));
    tuneOn_ = enabled(kTuneOn);
    pitchCorrector_.applySettings(s, tuneOn_);
    saturateOn_ = enabled(kSatOn);

    // A band-count change while the multiband module sounds waits for the module to take it over.
    const bool multibandOn = enabled(kMbOn);
    if (multibandOn && multiband_.ramp.live() &&
        MultibandDynamics::bandsForChoice(s[kMbBands]) != multiband_.bandCount()) {
        // Only the newest settings wait: a further change overwrites them, and switching off or
        // going back to the running band count drops them in the other branch.
        multiband_.pendingSettings = s;
        multiband_.pending = true;
    } else {
        multiband_.pending = false;
        multiband_.applySettings(s, multibandOn);
    }

    deEsser_.applySettings(s, enabled(kDeOn));
    leveler_.applySettings(s, enabled(kLevOn));
    saturate_.applySettings(s, saturateOn_);
    tonalBalance_.applySettings(s, enabled(kBalOn));
    bottom_.applySettings(s, enabled(kBotOn));

    static constexpr int kSwitches[] = {kGateOn, kHissOn, kMicOn,  kCompOn, kSmoothOn, kSoftOn, kDblOn,
                                        kChoOn,  kWidOn,  kRoomOn, kVfxOn,  kLimOn,    kMbOn,   kDeOn,
                                        kLevOn,  kBalOn,  kBotOn};
    // tuneOn_ and saturateOn_ already include the suite switch, the rows in kSwitches do not; the
    // final test with suiteOn covers both. A new module's switch belongs in that list, or isActive
    // sees the module only through its ramp.
    bool any = tuneOn_ || saturateOn_;
    for (int sw : kSwitches) any = any || s.on(sw);
    anyModuleOn_ = suiteOn && any;
}

// The compressor's detector offset follows the mic stage and the voice's band balance, so that its
// level histogram stays referred to the input level.
void Rack::refreshDetectorOffset() noexcept {
    // The key gathers what can change the offset, so that the calculation and the new make-up
    // estimate run only when an input has moved. Settings come from settings_, which applySettings
    // must therefore store before it calls this.
    const InputStats& stats = inputAnalyzer_.stats();
    const float lowCutHz = micEq_.lowCutInUseHz();
    std::array<float, 20> key{};
    std::size_t k = 0;
    for (int row : {kSuiteOn, kMicOn, kMicGain, kMicHpf, kMicProx, kMicMud, kMicPres, kMicAir, kMicAutocut,
                    kCompSchp, kCompScemph})
        key[k++] = settings_[row];
    // The key is filled exactly: 11 settings rows, the active time, 6 band levels, the sample rate
    // and the low cut make 20. One more input needs a larger array.
    key[k++] = stats.activeSeconds;
    for (float level : stats.bandLevelDb) key[k++] = level;
    key[k++] = static_cast<float>(sampleRateHz_);
    key[k++] = lowCutHz;
    // Bitwise, so that an unchanged NaN counts as unchanged and the skip never depends on float compares.
    if (detectorOffsetKeyValid_ && std::memcmp(key.data(), detectorOffsetKey_.data(), sizeof(key)) == 0) return;
    detectorOffsetKey_ = key;
    detectorOffsetKeyValid_ = true;
    const float offsetDb =
        settings_.detectorOffsetDb(stats, sampleRateHz_, lowCutHz);
    // The make-up estimate depends on the offset, so it is renewed only when the offset really
    // differs.
    if (offsetDb != compressor_.detectorOffsetDb) {
        compressor_.detectorOffsetDb = offsetDb;
        compressor_.estimateMakeup();
    }
}

// ---------------------------------------------------------------------------------------------
// The insert interface

bool Rack::isActive() {
    // Otherwise a module that was switched off still counts until its ramp has run out; stopping
    // earlier would cut its fade short.
    if (anyModuleOn_) return true;
    return gate_.ramp.live() || hiss_.ramp.live() || micEq_.ramp.live() || compressor_.ramp.live() ||
           smoother_.ramp.live() || softener_.ramp.live() || doubler_.ramp.live() || chorus_.ramp.live() ||
           widener_.ramp.live() || room_.ramp.live() || vocalFx_.ramp.live() || limiter_.ramp.live() ||
           pitchCorrector_.ramp.live() || multiband_.ramp.live() || deEsser_.ramp.live() ||
           leveler_.ramp.live() || saturate_.ramp.live() || tonalBalance_.ramp.live() || bottom_.ramp.live();
}

void Rack::analyzeInput(const float* left, const float* right, int frames) {
    // The sanitised mid of the call (the engine's piece), formed once by the input analyser for the
    // gate's and the hiss reducer's learning too.
    float mids[HissReducer::kMaxFrames];
    // The array holds kMaxFrames samples. A longer call passes a null pointer instead, so nothing
    // is written past its end. The input analyser has to run first because it fills the array the
    // other two read.
    float* shared = frames <= HissReducer::kMaxFrames ? mids : nullptr;
    inputAnalyzer_.process(left, right, frames, shared);
    gate_.detect(left, right, frames, shared);
    hiss_.analyze(left, right, frames, shared);

    detectorOffsetFrames_ += frames;
    // Half a second of input: at 48 kHz the count must reach 24000 frames, or 50 calls of 480. The
    // band balance moves with the input, so the offset needs renewing even when no setting
    // changes.
    if (!settingsApplied_ || detectorOffsetFrames_ < static_cast<int>(0.5 * sampleRateHz_)) return;
    detectorOffsetFrames_ = 0;
    if (settings_.on(kSuiteOn) && settings_.on(kMicOn)) refreshDetectorOffset();
}

// The bottom control gets the pitch before retune, which would otherwise work from the old one.
// restoreProfile may pass 0 here, the histogram's value when no typical pitch is known.
void Rack::handOverPitch(float pitchHz) noexcept {
    micEq_.setVoicePitch(pitchHz);
    bottom_.setVoicePitch(pitchHz);
    bottom_.retune();
}

// Valid frame pitches feed the histogram; a new typical pitch goes to the mic EQ and the bottom control.
void Rack::trackVoicePitch(const float* left, const float* right, int frames) noexcept {
    if (!pitchTracker_.process(left, right, frames)) return;
    const float before = pitchHistogram_.typicalPitchHz();
    pitchHistogram_.add(pitchTracker_.lastPitchHz(), 1.0f);
    // The histogram refreshes its cached value on every 16th accepted pitch, so the filters are
    // retuned at most that often and not at every pitch frame.
    if (pitchHistogram_.typicalPitchHz() != before) handOverPitch(pitchHistogram_.typicalPitchHz());
}

// Learning without processing: the modules get read-only input and all hear the same signal. In
// runModule, by contrast, each hears the output of the modules before it. The order of the rack
// plays no part here.
void Rack::observe(const float* left, const float* right, int frames) {
    compressor_.detect(left, right, frames);
    pitchCorrector_.analyze(left, right, frames);
    trackVoicePitch(left, right, frames);
    multiband_.analyze(left, right, frames);
    // The mid as the modules form it in their own passes (StereoBlock::mid), so both paths learn alike.
    constexpr int kRun = 256;
    for (int from = 0; from < frames; from += kRun) {
        const int n = std::min(kRun, frames - from);
        float mid[kRun];
        // Each side is halved before the sum, since adding two full-scale floats first could
        // overflow. The 256-frame runs keep the array on the stack small for any block length.
        for (int i = 0; i < n; ++i) mid[i] = 0.5f * left[from + i] + 0.5f * right[from + i];
        deEsser_.detectRun(mid, n);
        leveler_.detectRun(mid, n);
    }
    saturate_.trackRun(left, right, frames);
    tonalBalance_.analyze(left, right, frames);
    bottom_.analysisRun(left, right, frames);
}

void Rack::setEffectsLevel(float level) {
    // 0..1; a level that is not a number counts as 0.
    const float clamped = level > 1.0f ? 1.0f : (level > 0.0f ? level : 0.0f);
    // The doubler, the chorus and the widener take the level themselves. The room gets it through
    // its send, which processBeforeRoom scales, so it is only stored here.
    effectsLevel_ = clamped;
    doubler_.setEffectsLevel(clamped);
    chorus_.setEffectsLevel(clamped);
    widener_.setEffectsLevel(clamped);
}

int Rack::latency() {
    // Follows the switches, not the ramps, so the figure changes at once in applySettings while a
    // module may still be fading. At 48 kHz the pitch corrector adds 0.04 x 48000 = 1920 frames,
    // or 0 in tracking mode. The limiter is left out: its look-ahead is the one it shares with the
    // safety limiter.
    return (tuneOn_ ? pitchCorrector_.lookAhead() : 0) + (saturateOn_ ? kSaturateLatencyFrames : 0);
}

void Rack::processBeforeRoom(StereoBlock block, int frames) {
    // The gain was worked out by detect in analyzeInput, so that call has to come first. The gate
    // stands ahead of the order and has no case in runModule.
    if (gate_.ramp.live()) gate_.applyGain(block, frames);
    for (int id : order_) {
        if (id == kRoomId) break;
        runModule(id, block, frames);
    }

    // Latched for processFromRoom, so that both halves agree on whether a send was written for
    // this block.
    roomActive_ = room_.ramp.live();
    // An empty block must not get in: the step divides by the frame count and the last sample is
    // written at frames - 1.
    if (roomActive_ && frames > 0) {
        // The send glides linearly across the block from the previous level and ends on the new one.
        const float from = previousEffectsLevel_;
        const float to = effectsLevel_;
        // From 0 to 1 over 4 frames the step is 0.25 and the weights are 0.25, 0.5, 0.75 and 1, so
        // the next block carries on without a repeated level.
        const float stepPerFrame = (to - from) / static_cast<float>(frames);
        for (int c = 0; c < 2; ++c) {
            const float* x = block.channel(c);
            float* send = roomInput_[c];
            int i = 0;
#if defined(QM_FLOAT4_LANES)
            // Four frames a vector, each lane the scalar operations (frame numbers are exact floats).
            Float4 frame = {1.0f, 2.0f, 3.0f, 4.0f};
            const Float4 start = splat4(from), step = splat4(stepPerFrame), four = splat4(4.0f);
            for (; i + 4 < frames; i += 4) {
                storeLanes(send + i, loadLanes<Float4>(x + i) * (start + frame * step));
                frame += four;
            }
#endif
            for (; i + 1 < frames; ++i) send[i] = x[i] * (from + static_cast<float>(i + 1) * stepPerFrame);
            // Uses the target itself: the summed steps could miss it by a rounding error and leave
            // a small jump at the next block.
            send[frames - 1] = x[frames - 1] * to;
        }
    }
    // Also while the room is off, so that a room switched on later starts at the current level and
    // does not glide from an old one.
    previousEffectsLevel_ = effectsLevel_;
}

// Needs processBeforeRoom on the same block first, which sets roomActive_ and fills roomInput_. An
// aliased block gets an aliased send, so the room sees one channel on both sides.
void Rack::processFromRoom(StereoBlock block, int frames) {
    if (roomActive_) {
        const StereoBlock send{roomInput_[0], block.aliased() ? roomInput_[0] : roomInput_[1]};
        room_.process(send, block, frames);
        if (trace_ != nullptr) trace_->note(kRoomId);
    }
    int mark = -1;
    // The last place is not searched, as nothing could follow a room there. If the order holds no
    // room, processBeforeRoom has already run every place; both cases leave mark at -1 and end
    // here.
    for (int place = 0; place < kOrderPlaces - 1; ++place) {
        if (order_[static_cast<std::size_t>(place)] == kRoomId) {
            mark = place;
            break;
        }
    }
    if (mark < 0) return;
    for (int place = mark + 1; place < kOrderPlaces; ++place) runModule(order_[static_cast<std::size_t>(place)], block, frames);
}

// False means that neither the block nor the safety limiter was touched, so the caller still has
// to limit the block. True means the block holds the finished output. The block must fit in
// kMaxRackFrames, the size of the dry copy.
bool Rack::processLimiter(StereoBlock block, int frames, SafetyLimiter& safety) {
    if (!limiter_.ramp.live()) return false;

    if (limiter_.warmupFrames <= 0 && limiter_.ramp.current >= 1.0f && limiter_.ramp.target >= 1.0f) {
        // Fully on and resting: the safety limiter's output would go in with a weight of 0, so it
        // only follows the block (its state current for the switch-off fade), and the ramp stays.
        safety.follow(block, frames);
        limiter_.process(block, frames);
        return true;
    }

    // The safety limiter runs on a dry copy in parallel; both share one look-ahead, so the two paths
    // stay sample-aligned and can be crossfaded by the limiter's ramp.
    float dry[2][kMaxRackFrames];
    // An aliased block is one buffer under two names; handling both channels would crossfade the
    // same samples twice.
    const int channels = block.aliased() ? 1 : 2;
    for (int c = 0; c < channels; ++c) std::copy(block.channel(c), block.channel(c) + frames, dry[c]);
    const StereoBlock dryBlock{dry[0], channels == 1 ? dry[0] : dry[1]};
    // Read before process, since the question is whether silence was left when this block began.
    // If the warm-up ends inside the block, the whole block still takes the dry path.
    const int warmup = limiter_.warmupFrames;

    limiter_.process(block, frames);
    safety.process(dryBlock, frames);

    if (warmup > 0) {
        // The limiter's look-ahead line still holds the silence of its reset.
        for (int c = 0; c < channels; ++c) std::copy(dry[c], dry[c] + frames, block.channel(c));
        // The ramp has not advanced, so the fade-in starts only once the look-ahead line is full
        // of real audio.
        return true;
    }
    // Advanced once, ahead of the channel loop, so both channels get the same weights and the
    // stereo image holds still during the fade.
    const ActivityRamp::Span span = limiter_.ramp.advance(frames);
    for (int c = 0; c < channels; ++c) {
        float* x = block.channel(c);
        for (int i = 0; i < frames; ++i) x[i] = ActivityRamp::mix(dry[c][i], x[i], span.weight(i));
    }
    return true;
}

// Modules that are fully off are skipped; the limiter and the vocal effects, for example, reset
// themselves when switched on from there. Settings, the chain state and the pitch histogram are
// kept.
void Rack::reset() {
    inputAnalyzer_.reset();
    if (gate_.ramp.live()) gate_.reset();
    if (hiss_.ramp.live()) hiss_.reset();
    if (micEq_.ramp.live()) micEq_.reset();
    if (compressor_.ramp.live()) compressor_.reset();
    if (smoother_.ramp.live()) smoother_.reset();
    if (softener_.ramp.live()) softener_.reset();
    if (doubler_.ramp.live()) doubler_.reset();
    if (chorus_.ramp.live()) chorus_.reset();
    if (widener_.ramp.live()) widener_.reset();
    if (room_.ramp.live()) room_.reset();
    if (vocalFx_.ramp.live()) vocalFx_.reset();
    if (limiter_.ramp.live()) limiter_.reset();
    if (pitchCorrector_.ramp.live()) pitchCorrector_.reset();
    if (multiband_.ramp.live()) multiband_.reset();
    if (deEsser_.ramp.live()) deEsser_.reset();
    if (leveler_.ramp.live()) leveler_.reset();
    if (saturate_.ramp.live()) saturate_.reset();
    if (tonalBalance_.ramp.live()) tonalBalance_.reset();
    if (bottom_.ramp.live()) bottom_.reset();
    roomActive_ = false;
    effectsLevel_ = 1.0f;
    previousEffectsLevel_ = 1.0f;
}

void Rack::runModule(int id, StereoBlock block, int frames) noexcept {
    // The room is noted in processFromRoom, where it really runs, and the limiter has its own
    // path.
    if (trace_ != nullptr && id != kRoomId && id != kLimiterId) trace_->note(id);
    switch (id) {
        case kHissReducerId: hiss_.process(block, frames); break;
        case kMicEqId: micEq_.process(block, frames); break;
        case kCompressorId: compressor_.process(block, frames); break;
        case kSmootherId: smoother_.process(block, frames); break;
        case kSoftenerId: softener_.process(block, frames); break;
        case kDoublerId: doubler_.process(block, frames); break;
        case kChorusId: chorus_.process(block, frames); break;
        case kWidenerId: widener_.process(block, frames); break;
        case kVocalFxId: vocalFx_.process(block, frames); break;
        case kPitchCorrectorId:
            // process uses up the ratio changes that analyze has just queued, so the two belong
            // together on one block. The voice pitch is tracked in between, because process
            // overwrites the block and the histogram should learn the sung pitch, not the
            // corrected one.
            pitchCorrector_.analyze(block.left, block.right, frames);
            trackVoicePitch(block.left, block.right, frames);
            pitchCorrector_.process(block, frames);
            break;
        case kMultibandId: multiband_.process(block, frames); break;
        case kDeEsserId: deEsser_.process(block, frames); break;
        case kLevelerId: leveler_.process(block, frames); break;
        case kSaturateId: saturate_.process(block, frames); break;
        case kTonalBalanceId: tonalBalance_.process(block, frames); break;
        case kBottomControlId: bottom_.process(block, frames); break;
        default: break;  // the room mark, the limiter and unknown ids
    }
}

// ---------------------------------------------------------------------------------------------
// Learned profile

void Rack::captureProfile(LearnedProfile& out) const noexcept {
    using P = LearnedProfile;
    // Only reads the modules, so a capture disturbs no learning. The slots written here have to
    // match those read in restoreProfile.
    const InputStats& stats = inputAnalyzer_.stats();
    out[0] = stats.activeSeconds;
    out[1] = stats.meanLevelDb;
    out[2] = stats.peakLevelDb;
    out[3] = stats.floorDb;
    for (int b = 0; b < 6; ++b) out[4 + b] = stats.bandLevelDb[b];

    out[P::kGateFloor] = gate_.profileFloorDb();
    out[P::kGateReference] = gate_.profileReferenceDb();
    // -100 stands for no baseline: it lies outside the -90..12 dB that restoreBaseline accepts, so
    // it comes back as none.
    out[P::kLimiterBaseline] = limiter_.baselineValid ? limiter_.baselineDb : -100.0f;
    out[P::kCompMakeup] = compressor_.makeupFactor;
    out[P::kChainOn] = chainOn_ ? 1.0f : 0.0f;
    out[P::kCompTotal] = compressor_.histogramTotal;
    for (int i = 0; i < P::kCompBinCount; ++i) out[P::kCompBins + i] = compressor_.histogram[i];

    for (int b = 0; b < HissReducer::kBands; ++b) out[P::kHissFloors + b] = hiss_.profileFloorDb(b);
    // Without learned levels every band is stored as -200, in place of whatever the module's array
    // holds.
    for (int b = 0; b < MultibandDynamics::kMaxBands; ++b)
        out[P::kMultiband + b] = multiband_.hasLearned ? multiband_.learnedLevelDb[b] : -200.0f;

    out[P::kDeEssFrequency] = deEsser_.sibilanceFrequencyHz;
    out[P::kDeEssLevel] = deEsser_.sibilanceLevelDb;
    out[P::kLevelerLevel] = leveler_.learnedLevelDb;
    out[P::kSaturateLevel] = saturate_.learnedLevelDb;
    for (int b = 0; b < TonalBalance::kBands; ++b) out[P::kBalance + b] = tonalBalance_.longTermDb[b];
    out[P::kBalanceCount] = static_cast<float>(tonalBalance_.acceptedBlocks);
    out[P::kPitch] = pitchHistogram_.typicalPitchHz();
    for (int i = 0; i < 17; ++i) out[P::kReserved + i] = reserved_[i];
    out[P::kReservedCount] = static_cast<float>(reservedCount_);
    bottom_.capturePercentiles(&out.values[P::kBottom]);
}

void Rack::restoreProfile(const LearnedProfile& in) noexcept {
    using P = LearnedProfile;
    // Sanitising changes values, so it works on a copy and leaves the caller's profile as it was.
    LearnedProfile p = in;
    p.sanitize();

    inputAnalyzer_.restore(&p.values[P::kInputStats]);
    gate_.restoreLearned(p[P::kGateFloor], p[P::kGateReference]);
    hiss_.restoreLearned(&p.values[P::kHissFloors]);
    limiter_.restoreBaseline(p[P::kLimiterBaseline]);

    compressor_.restoreLearned(&p.values[P::kCompBins], p[P::kCompMakeup]);
    // The profile's chain state counts as known from here on. If the next noteChainState reports
    // the other state, the compressor statistics just restored are cleared again.
    chainStateKnown_ = true;
    chainOn_ = p[P::kChainOn] > 0.5f;

    multiband_.restoreProfile(&p.values[P::kMultiband]);
    deEsser_.restoreLearned(p[P::kDeEssFrequency], p[P::kDeEssLevel]);
    leveler_.restoreLearned(p[P::kLevelerLevel]);
    saturate_.restoreLearned(p[P::kSaturateLevel]);
    saturate_.refreshDriveTarget();
    tonalBalance_.restoreGains(&p.values[P::kBalance], p[P::kBalanceCount]);
    bottom_.restorePercentiles(&p.values[P::kBottom]);

    pitchHistogram_.restore(p[P::kPitch]);
    // Sent without a comparison, unlike in trackVoicePitch, so that a profile without a pitch also
    // replaces the pitch of the previous voice.
    handOverPitch(pitchHistogram_.typicalPitchHz());

    // An empty count or a first value of 60 or more either way leaves the present values alone.
    // The first value has passed that test and needs no clamp; the other 16 are limited to
    // -60..60.
    if (p[P::kReservedCount] > 0.0f && std::fabs(p[P::kReserved]) < 60.0f) {
        reserved_[0] = p[P::kReserved];
        for (int i = 1; i < 17; ++i) reserved_[i] = std::clamp(p[P::kReserved + i], -60.0f, 60.0f);
        reservedCount_ = static_cast<std::int64_t>(p[P::kReservedCount]);
    }

    if (settingsApplied_) {
        // The restored input statistics are part of the offset's key, so the offset is renewed
        // before the compressor takes its settings again.
        refreshDetectorOffset();
        compressor_.applySettings(settings_, settings_.on(kSuiteOn) && settings_.on(kCompOn));
    }
}

// The pitch histogram has no such flag: trackVoicePitch goes on adding to it during a hold.
void Rack::setLearningHold(bool hold) noexcept {
    compressor_.learningHold = hold;
    limiter_.learningHold = hold;
    multiband_.learningHold = hold;
    deEsser_.learningHold = hold;
    leveler_.learningHold = hold;
    saturate_.learningHold = hold;
    tonalBalance_.learningHold = hold;
    bottom_.learningHold = hold;
}

// The first report has nothing to compare with and is only recorded. Repeating the same state
// clears nothing, so this can be called for every block.
void Rack::noteChainState(bool chainOn) noexcept {
    // Levels learned behind a running chain do not describe the bypassed input, and vice versa.
    if (chainStateKnown_ && chainOn != chainOn_) compressor_.clearLevelStatistics();
    chainOn_ = chainOn;
    chainStateKnown_ = true;
}

// ---------------------------------------------------------------------------------------------
// Meters and the shell's direct writes

void Rack::collectMeters(RackMeters& out) noexcept {
    // take clears each hold as it reads it, so a second reader would see only the peaks since the
    // first one's visit.
    out.gateDb = gate_.reductionMaxDb.take();
    out.compressorDb = compressor_.reductionMaxDb.take();
    out.deEsserDb = deEsser_.reductionMaxDb.take();
    out.limiterDb = limiter_.grMaxDb.take();
}

void Rack::setStyleTarget(const float (&targetDb)[TonalBalance::kBands]) noexcept {
    // The array parameter fixes the length at compile time, so a target with another band count
    // cannot be passed and the copy stays in range.
    std::copy(targetDb, targetDb + TonalBalance::kBands, tonalBalance_.styleTargetDb);
    tonalBalance_.referenceFlag = false;
}

}  // namespace qm::suite
