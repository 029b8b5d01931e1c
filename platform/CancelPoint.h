#pragma once
// Cancellation points for a long job on a worker thread. The job registers how to ask whether it
// should stop; the long loops anywhere below it (renders, analyses) call cancelPoint(), which asks
// every few calls and unwinds the job to its boundary by throwing JobCancelled. Calls from any other
// thread, or with no job registered, do nothing. One job at a time in the process (the designs are
// serialised by their own mutex); a second registration is ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxl {

// Not a std::exception: no allocation-failure handler on the way takes it for one.
struct JobCancelled {};

using CancelPoll = bool (*)(const void* token);

class CancelPointScope {
public:
    CancelPointScope(CancelPoll poll, const void* token) noexcept;
    ~CancelPointScope();
    CancelPointScope(const CancelPointScope&) = delete;
    CancelPointScope& operator=(const CancelPointScope&) = delete;

    // Asked at every stride-th cancel point: each is a block or a frame of work, so the job asks
    // many times per millisecond of it without paying for a look at each.
    static constexpr std::uint32_t kStride = 16;

private:
    friend void cancelPoint();
    CancelPoll poll_;
    const void* token_;
    std::uint32_t calls_ = 0;
    bool registered_ = false;
};

// Throws JobCancelled when the calling thread's registered job asks to stop.
void cancelPoint();

// A take-long buffer's first touch faults in fresh pages, which on some hosts costs as much as a pass
// of filtering: these fill it in pieces, each a cancel point, instead of in one sweep.
inline constexpr std::size_t kFillPiece = 16384;

template <class T>
void assignInPieces(std::vector<T>& out, std::size_t count, const T& value) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; i += kFillPiece) {
        cancelPoint();
        out.insert(out.end(), std::min(kFillPiece, count - i), value);
    }
}

template <class T>
void copyInPieces(std::vector<T>& out, const T* from, std::size_t count) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; i += kFillPiece) {
        cancelPoint();
        out.insert(out.end(), from + i, from + i + std::min(kFillPiece, count - i));
    }
}

}  // namespace oxl
