#pragma once
// A scripted VST 2.x host for the shell tests: records every callback and answers the version and
// time requests from settings the test controls. One host at a time per test (static state).
// The plug-in's worker threads call it too: the log is guarded; read it with snapshot() or count()
// while a plug-in is open.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Vst2.h"

namespace testhost {

struct Call {
    std::int32_t opcode;
    std::int32_t index;
    std::intptr_t value;
    void* ptr;
    float opt;
    std::thread::id thread;
};

struct Host {
    std::intptr_t versionAnswer = oxl::vst::kVstVersion;
    bool answerTime = false;
    oxl::vst::TimeInfo time{};
    std::vector<Call> calls;
    mutable std::mutex mutex;

    // The plug-ins' worker threads call back at any moment, also while a second test host is being
    // torn down: the pointer is atomic and a host clears it only while it is still the current one.
    static std::atomic<Host*>& current() {
        static std::atomic<Host*> host{nullptr};
        return host;
    }
    Host() {
        calls.reserve(4096);  // so that logging during a block never allocates
        current() = this;
    }
    ~Host() {
        Host* self = this;
        current().compare_exchange_strong(self, nullptr);
    }

    static std::intptr_t callback(oxl::vst::AEffect*, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt) {
        Host* h = current();
        if (!h) return 0;
        {
            std::lock_guard<std::mutex> lock(h->mutex);
            if (h->calls.size() < h->calls.capacity())
                h->calls.push_back({opcode, index, value, ptr, opt, std::this_thread::get_id()});
        }
        switch (opcode) {
            case oxl::vst::kHostVersion:
                return h->versionAnswer;
            case oxl::vst::kHostGetTime:
                return h->answerTime ? reinterpret_cast<std::intptr_t>(&h->time) : 0;
            default:
                return 0;
        }
    }

    std::vector<Call> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    std::size_t count(std::int32_t opcode) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const Call& c : calls) n += (c.opcode == opcode) ? 1 : 0;
        return n;
    }
};

inline std::intptr_t dispatch(oxl::vst::AEffect* e, std::int32_t opcode, std::int32_t index = 0,
                              std::intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

}  // namespace testhost
