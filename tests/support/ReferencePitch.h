#pragma once
// An independent pitch reference for the detectors' tests: aubio's YIN (the aubiopitch tool of the
// aubio-tools package, frame 2048 and hop 256).
#include <vector>

namespace test {

// True when aubiopitch is on the PATH; tests skip with a message otherwise.
bool haveAubio();

// aubio's YIN pitch in Hz of a mono signal, one value per hop of 256 samples (0 where it finds none);
// entry k is the frame that ends at sample (k + 1) x 256. Empty when the tool is missing or fails.
std::vector<double> aubioYinTrack(const std::vector<float>& x, int rateHz);

}  // namespace test
