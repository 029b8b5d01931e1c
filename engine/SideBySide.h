#pragma once
// Two independent per-sample loops over one chunk run as one: step(k) for k < n and beside(k) for
// k < besideCount, in the same iteration where both run, so that their serial latencies overlap.
namespace qm {

template <class Step, class Beside>
[[gnu::always_inline]] inline void sideBySide(int n, Step&& step, int besideCount, Beside&& beside) noexcept {
    const int both = n < besideCount ? n : besideCount;
    int k = 0;
    for (; k < both; ++k) {
        step(k);
        beside(k);
    }
    for (; k < n; ++k) step(k);
    for (k = both; k < besideCount; ++k) beside(k);
}

}  // namespace qm
