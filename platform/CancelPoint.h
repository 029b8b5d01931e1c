#pragma once
// Cancellation points for a long job on a worker thread. The job registers how to ask whether it
// should stop; the long loops anywhere below it (renders, analyses) call cancelPoint(), which asks
// every few calls and unwinds the job to its boundary by throwing JobCancelled. Calls from any other
// thread, or with no job registered, do nothing. One job at a time in the process (the designs are
// serialised by their own mutex); a second registration is ignored.
#include <cstdint>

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

}  // namespace oxl
