#pragma once
// Cancellation points for a long job on a worker thread. The job registers how to ask whether it
// should stop; the long loops anywhere below it (renders, analyses) call cancelPoint(), which asks
// every few calls and unwinds the job to its boundary by throwing JobCancelled. Calls from any other
// thread, or with no job registered, do nothing. One job at a time in the process (the designs are
// serialised by their own mutex); a second registration is ignored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/HugePages.h"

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

    // Asked at every stride-th cancel point: each is a block or a frame of work (a fill piece, a
    // fault-in span, a trace piece), so the job asks about every millisecond without paying for a look
    // at each; sixteen of the heavier ones ran past 30 ms on a loaded machine.
    static constexpr std::uint32_t kStride = 4;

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

// Below this, a buffer's few page faults cost less than asking the kernel about them.
inline constexpr std::size_t kFaultInMinBytes = std::size_t{256} << 10;
// Faulted in per cancel point: a fill piece of floats, so the polls come as often as in the fills (a
// page faulted in by the range costs little less than a faulting write where huge pages are not on
// offer); a divisor of a huge page, so no span straddles two.
inline constexpr std::size_t kFaultInSpan = kFillPiece * sizeof(float);
static_assert(kHugePageBytes % kFaultInSpan == 0);

// Room for n elements that the caller is about to write, all of them. When that takes new storage (as
// a rule fresh pages), a large one gets huge pages asked for and is faulted in by the range, a span at
// a time, each a cancel point, before the elements already held move into it: neither that move nor
// the writes fault any more.
template <class T>
void reserveToFill(std::vector<T>& out, std::size_t n) {
    if (n <= out.capacity()) return;
    std::vector<T> grown;
    grown.reserve(n);
    auto* const p = reinterpret_cast<unsigned char*>(grown.data());
    const std::size_t bytes = grown.capacity() * sizeof(T);
    if (bytes >= kFaultInMinBytes) {
        adviseHugePages(p, bytes);
        for (std::size_t at = 0; at < bytes;) {
            cancelPoint();
            const std::size_t offset = reinterpret_cast<std::uintptr_t>(p + at) & (kFaultInSpan - 1);
            const std::size_t span = std::min(kFaultInSpan - offset, bytes - at);
            faultInPages(p + at, span);
            at += span;
        }
    }
    grown.insert(grown.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    out.swap(grown);
}

// Room for `extra` more elements, grown as the vector grows itself (to twice its size, or to the size
// the append needs if that is more), faulted in as reserveToFill does: the elements held fill half of
// it at once and the appends that follow, as a rule, most of the rest.
template <class T>
void reserveToAppend(std::vector<T>& out, std::size_t extra) {
    if (out.capacity() - out.size() >= extra) return;
    reserveToFill(out, out.size() + std::max(out.size(), extra));
}

template <class T>
void assignInPieces(std::vector<T>& out, std::size_t count, const T& value) {
    out.clear();
    reserveToFill(out, count);
    for (std::size_t i = 0; i < count; i += kFillPiece) {
        cancelPoint();
        out.insert(out.end(), std::min(kFillPiece, count - i), value);
    }
}

template <class T>
void copyInPieces(std::vector<T>& out, const T* from, std::size_t count) {
    out.clear();
    reserveToFill(out, count);
    for (std::size_t i = 0; i < count; i += kFillPiece) {
        cancelPoint();
        out.insert(out.end(), from + i, from + i + std::min(kFillPiece, count - i));
    }
}

}  // namespace oxl
