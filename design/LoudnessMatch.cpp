#include "design/LoudnessMatch.h"

#include <atomic>

namespace qm {

namespace {
std::atomic<LoudnessMatchSeam> matchSeam{nullptr};
}

void setLoudnessMatchSeam(LoudnessMatchSeam seam) noexcept { matchSeam.store(seam, std::memory_order_release); }

bool matchLoudness(oxl::Life& life, std::unique_lock<std::mutex>& lock, LoudnessMatchJob& job) {
    (void)lock;
    if (LoudnessMatchSeam seam = matchSeam.load(std::memory_order_acquire)) seam(job);
    // Interim until the match is built: the live copy goes back untouched.
    return life.isAlive();
}

}  // namespace qm
