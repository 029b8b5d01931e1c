#pragma once
// A 15-tap half-band low-pass that keeps every second sample, for level detectors whose bands lie far
// below the Nyquist frequency: they run at half the rate (or a quarter, two in series) on a signal
// that carries nothing that would fold into them. Least-squares design for a passband up to 0.125 and
// a stopband from 0.375 of the input rate: the stopband stays under -72 dB and the passband within
// 0.002 dB, so a band that ends below an eighth of the input rate keeps its level to well under a
// hundredth of a dB. Float, streaming across calls of any length; nothing allocates.
namespace qm {

class DecimatingHalfband {
public:
    static constexpr int kMaxRun = 64;   // input samples of one run call
    static constexpr int kHistory = 14;  // the taps' span less one
    static constexpr int kDelay = 7;     // input samples of group delay

    void reset() noexcept {
        for (float& h : history_) h = 0.0f;
        odd_ = false;
    }

    // n (0..kMaxRun) input samples; the kept outputs go to out. Returns their count (n / 2 rounded
    // either way, as the phase carried from the previous call falls).
    int run(const float* x, int n, float* out) noexcept {
        float buffer[kHistory + kMaxRun];
        for (int i = 0; i < kHistory; ++i) buffer[i] = history_[i];
        for (int i = 0; i < n; ++i) buffer[kHistory + i] = x[i];
        // Output j reads the window ending at input sample first + 2 j.
        const int first = odd_ ? 1 : 0;
        const int count = n > first ? (n - first + 1) / 2 : 0;
        for (int j = 0; j < count; ++j) {
            const float* w = buffer + first + 2 * j;  // w[0] .. w[14], centre w[7]
            out[j] = kC0 * w[7] + kC1 * (w[6] + w[8]) + kC3 * (w[4] + w[10]) + kC5 * (w[2] + w[12]) +
                     kC7 * (w[0] + w[14]);
        }
        // The next call starts on a kept sample when this one's last input was skipped.
        odd_ = ((n - first) & 1) != 0;
        for (int i = 0; i < kHistory; ++i) history_[i] = buffer[n + i];
        return count;
    }

private:
    static constexpr float kC0 = 0.5f;
    static constexpr float kC1 = 0.30537072f;
    static constexpr float kC3 = -0.072323284f;
    static constexpr float kC5 = 0.020570801f;
    static constexpr float kC7 = -0.0037380504f;

    float history_[kHistory] = {};
    bool odd_ = false;  // the next input sample is one the decimation skips
};

}  // namespace qm
