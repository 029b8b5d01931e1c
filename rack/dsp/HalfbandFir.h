#pragma once
// Kaiser-windowed half-band low-pass designs (beta 8, about -80 dB stopband) behind the saturator's
// oversampling and the take recorder's decimator. Only the non-zero taps are stored:
//  - 63 taps: h[0], h[2], ..., h[62]; the centre h[31] is used as exactly 0.5;
//  - 25 taps: h[1], h[3], ..., h[23], then the centre h[12];
//  - 17 taps: h[1], h[3], ..., h[15], then the centre h[8].
namespace qm {

struct HalfbandTables {
    double c63[32];
    double c25[13];
    double c17[9];
    // The same taps rounded to float, for the 8x pair's single-precision sums.
    float f63[32];
    float f25[13];
    float f17[9];
};

// Built once per process on first call (function-local static: thread-safe one-time initialisation,
// no allocation), read-only afterwards. Call it from prepare so the audio thread never builds it.
const HalfbandTables& halfbandTables() noexcept;

void designHalfbandFir(double (&table)[32]) noexcept;
void designHalfbandFir25(double (&table)[13], double beta) noexcept;
void designHalfbandFir17(double (&table)[9], double beta) noexcept;

}  // namespace qm
