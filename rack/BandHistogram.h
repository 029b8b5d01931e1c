#pragma once
// What the low-end control learns about a voice: how loud its low band, body band and four mud bands
// usually are against the rest of the voice. Each is a weighted histogram of half-decibel bins from
// -45 to +25 dB (weights are seconds of learned voice), read by percentile. A slot holds the six
// histograms learned at one pair of boom and mud frequencies.
namespace qm::suite {

struct BandHistogram {
    static constexpr int kBins = 140;
    static constexpr float kLowestDb = -45.0f;
    static constexpr float kUnreachedDb = 25.0f;  // a percentile the running sum never reaches
    static constexpr float kFractions[5] = {0.1f, 0.5f, 0.8f, 0.9f, 0.95f};  // the profile's five points

    float bins[kBins] = {};  // bin i: [-45 + i/2, -45 + (i + 1)/2); the ends take everything beyond
    float total = 0.0f;

    // floor((x + 45) x 2) within 0..139; limited as a float first, so any float (NaN: bin 0) is safe.
    static int binOf(float levelDb) noexcept;

    void clear() noexcept;
    void add(float levelDb, float weight) noexcept;
    // The level below which `fraction` of the weight lies, interpolated inside its bin; 0 when empty.
    float percentile(float fraction) const noexcept;
    // The levels at 10, 50, 80, 90 and 95 % (all 0 when empty).
    void capturePercentiles(float* out) const noexcept;
    // A histogram of total `weight` whose five points lie at the five levels: masses 0.1, 0.4, 0.3,
    // 0.1, 0.05 and 0.05 spread evenly over l0 - 4, l0, .., l4, l4 + 4. Levels outside -45..25 or not
    // ascending leave it empty.
    void rebuild(const float* levels, float weight) noexcept;
};

struct BandHistogramSlot {
    static constexpr int kHistograms = 6;  // low band, body band, mud bands 0..3
    static constexpr double kMaxSeconds = 100000.0;

    BandHistogram histograms[kHistograms];
    double seconds = 0.0;     // learned voice
    float decaySeconds = 0.0f;
    float lnBoom = 0.0f, lnMud = 0.0f;  // time-weighted means of the frequencies learned at
    bool valid = false;                  // tied to those frequencies

    void clear() noexcept;
    // One tick of voiced, settled sound: the six levels (low, body, mud 0..3) for dt seconds. Beyond
    // `memorySeconds` learned, the histograms forget with that time constant, once per learned second.
    void add(const float* levels, float dt, float lnBoomHz, float lnMudHz, float memorySeconds) noexcept;
};

}  // namespace qm::suite
