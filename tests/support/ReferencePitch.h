#pragma once
// An independent pitch reference for the detectors' tests and the sung-take checks: aubio's YIN (the
// aubiopitch tool of the aubio-tools package).
#include <vector>

namespace test {

// True when aubiopitch is on the PATH; tests skip with a message otherwise.
bool haveAubio();

// One line of aubiopitch's output: the time in samples it prints for a frame and the pitch in Hz (0
// where it finds none or the frame is below the silence threshold).
struct AubioFrame {
    double sample = 0.0;
    double hz = 0.0;
};

// aubiopitch -p yin on a mono signal with the given buffer, hop and silence threshold (dBFS). Frame k
// is printed at sample k x hop and covers the buffer that ends at (k + 1) x hop. Empty when the tool
// is missing or fails.
std::vector<AubioFrame> aubioYin(const std::vector<float>& x, double rateHz, int buffer, int hop,
                                 double silenceDb = -90.0);

// The pitch column alone at aubio's defaults for pitch (buffer 2048, hop 256, silence -90 dBFS).
std::vector<double> aubioYinTrack(const std::vector<float>& x, double rateHz);

}  // namespace test
