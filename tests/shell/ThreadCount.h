#pragma once
// The process's threads as the kernel lists them (/proc/self/task), for tests that check the plug-in
// starts and ends its workers. A joined thread can stay listed for a moment while the kernel, or an
// emulator such as qemu-user, finishes its exit: counts are waited for, never read once.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace testhost {

inline std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        closedir(d);
    }
    return ids;
}
inline int threadCount() { return static_cast<int>(threadIds().size()); }

// True once threadCount() == expected, polled for up to `limit`.
inline bool threadCountReaches(int expected, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (threadCount() != expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Thread count before a test's plug-ins exist. A first thread created and joined beforehand lets a
// sanitizer runtime start its own helper thread now, not in the middle of the count; the count is
// taken once that thread has left the kernel's list.
inline int baselineThreads() {
    std::atomic<pid_t> helper{0};
    std::thread([&helper] { helper.store(static_cast<pid_t>(syscall(SYS_gettid))); }).join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::vector<pid_t> ids = threadIds();
        if (std::find(ids.begin(), ids.end(), helper.load()) == ids.end()) return static_cast<int>(ids.size());
        if (std::chrono::steady_clock::now() > end) return static_cast<int>(ids.size()) - 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testhost
