// The requests about a take-long buffer's pages, read back from the kernel on mappings of the test's
// own: huge pages asked for on exactly the whole huge pages inside a buffer (never on a byte of its
// neighbours), pages faulted in on exactly its whole pages, contents left as they were.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/CancelPoint.h"
#include "platform/HugePages.h"

namespace {

constexpr std::size_t kHuge = oxl::kHugePageBytes;
constexpr std::size_t kMiB = std::size_t{1} << 20;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A fresh private anonymous mapping with a huge-page-aligned base and `span` bytes after it.
class Mapping {
public:
    explicit Mapping(std::size_t span) : size_(span + kHuge) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        raw_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        const auto at = reinterpret_cast<std::uintptr_t>(raw_);
        base_ = raw_ + (((at + kHuge - 1) & ~(kHuge - 1)) - at);
    }
    ~Mapping() {
        if (raw_) munmap(raw_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return raw_ != nullptr; }
    unsigned char* base() const { return base_; }
    std::uintptr_t lo() const { return reinterpret_cast<std::uintptr_t>(raw_); }
    std::uintptr_t hi() const { return lo() + size_; }

private:
    std::size_t size_;
    unsigned char* raw_ = nullptr;
    unsigned char* base_ = nullptr;
};

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The parts of [lo, hi) in mappings whose VmFlags carry `flag`, adjacent ones joined.
std::vector<Range> flaggedRanges(std::uintptr_t lo, std::uintptr_t hi, const std::string& flag) {
    std::vector<Range> out;
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return out;
    char line[512];
    std::uintptr_t from = 0, to = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long a = 0, b = 0;
        if (std::sscanf(line, "%lx-%lx ", &a, &b) == 2) {
            from = a;
            to = b;
            continue;
        }
        if (std::strncmp(line, "VmFlags:", 8) != 0 || to <= lo || from >= hi) continue;
        if ((std::string(line + 8) + " ").find(" " + flag + " ") == std::string::npos) continue;
        const Range r{std::max(from, lo), std::min(to, hi)};
        if (!out.empty() && out.back().second == r.first) out.back().second = r.second;
        else out.push_back(r);
    }
    std::fclose(f);
    return out;
}

// Resident pages of [p, p + pages * kPage), one flag each.
std::vector<bool> residentPages(const unsigned char* p, std::size_t pages) {
    std::vector<unsigned char> v(pages);
    std::vector<bool> out(pages, false);
    if (mincore(const_cast<unsigned char*>(p), pages * kPage, v.data()) != 0) return out;
    for (std::size_t i = 0; i < pages; ++i) out[i] = (v[i] & 1) != 0;
    return out;
}

// Whether this kernel takes huge page advice and shows it ("hg"): not where THP is not built, nor
// under an emulator that answers for the kernel.
bool hugeAdviceShows() {
#if defined(MADV_HUGEPAGE)
    Mapping m(kHuge);
    if (!m.ok() || madvise(m.base(), kHuge, MADV_HUGEPAGE) != 0) return false;
    return !flaggedRanges(m.lo(), m.hi(), "hg").empty();
#else
    return false;
#endif
}

// Whether this kernel faults in by the range (Linux 5.14 on) and mincore shows it.
bool faultInShows() {
#if defined(MADV_POPULATE_WRITE)
    Mapping m(kPage);
    if (!m.ok() || madvise(m.base(), kPage, MADV_POPULATE_WRITE) != 0) return false;
    return residentPages(m.base(), 1)[0];
#else
    return false;
#endif
}

TEST(HugePages, AdviceCoversExactlyTheWholeHugePagesInside) {
    if (!hugeAdviceShows()) GTEST_SKIP() << "no huge page advice to read back here";
    struct Case {
        std::size_t offset, bytes;  // the buffer, from a huge page boundary
        std::size_t from, to;       // the advised part, from the same boundary (from == to: none)
    };
    const Case cases[] = {
        {0, 4 * kMiB, 0, 4 * kMiB},                          // aligned both ends
        {4096, 4 * kMiB, kHuge, 4 * kMiB},                   // head and tail pages left out
        {1, 6 * kMiB, kHuge, 6 * kMiB},                      // a byte past a boundary
        {kHuge - 1, kHuge + 2, kHuge, 2 * kHuge},            // one whole huge page between two bytes
        {4096, kHuge, 0, 0},                                 // as long as a huge page, none whole inside
        {0, kHuge - 4096, 0, 0},                             // shorter than one
    };
    for (const Case& c : cases) {
        Mapping m(8 * kMiB);
        ASSERT_TRUE(m.ok());
        oxl::adviseHugePages(m.base() + c.offset, c.bytes);
        const auto base = reinterpret_cast<std::uintptr_t>(m.base());
        const std::vector<Range> got = flaggedRanges(m.lo(), m.hi(), "hg");
        const std::vector<Range> want =
            c.from == c.to ? std::vector<Range>{} : std::vector<Range>{{base + c.from, base + c.to}};
        EXPECT_EQ(got, want) << "buffer at +" << c.offset << ", " << c.bytes << " bytes";
    }
}

TEST(HugePages, FaultingInTakesExactlyTheWholePagesInsideAndKeepsTheirContents) {
    if (!faultInShows()) GTEST_SKIP() << "no faulting in by the range here";
    struct Case {
        std::size_t offset, bytes;          // the buffer, from a page boundary
        std::size_t firstPage, pageCount;   // the pages it faults in
    };
    const Case cases[] = {
        {0, 3 * kPage, 0, 3},
        {1, 3 * kPage, 1, 2},           // the partial first and last pages are its neighbours' too
        {kPage / 2, kPage, 0, 0},       // two partial pages
        {0, kPage - 1, 0, 0},
    };
    constexpr std::size_t kPages = 8;
    for (const Case& c : cases) {
        Mapping m(kPages * kPage);
        ASSERT_TRUE(m.ok());
        oxl::faultInPages(m.base() + c.offset, c.bytes);
        const std::vector<bool> resident = residentPages(m.base(), kPages);
        for (std::size_t i = 0; i < kPages; ++i)
            EXPECT_EQ(resident[i], i >= c.firstPage && i < c.firstPage + c.pageCount)
                << "page " << i << ", buffer at +" << c.offset << ", " << c.bytes << " bytes";
    }
    // Written pages keep what they hold.
    Mapping m(4 * kPage);
    ASSERT_TRUE(m.ok());
    std::memset(m.base(), 0x5a, 2 * kPage);
    oxl::faultInPages(m.base(), 4 * kPage);
    for (std::size_t i = 0; i < 4 * kPage; ++i)
        ASSERT_EQ(m.base()[i], i < 2 * kPage ? 0x5a : 0) << "byte " << i;
}

TEST(HugePages, RefusedRequestsLeaveErrnoAlone) {
    Mapping m(8 * kMiB);
    ASSERT_TRUE(m.ok());
    unsigned char* const base = m.base();
    // Unmapped memory: the kernel refuses both.
    ASSERT_EQ(munmap(base, 8 * kMiB), 0);
    errno = 1234;
    oxl::adviseHugePages(base, 8 * kMiB);
    oxl::faultInPages(base, 8 * kMiB);
    EXPECT_EQ(errno, 1234);
}

// A buffer larger than the allocator ever keeps on its heap, so it is always fresh pages: after the
// reserve every whole page of its storage is in, before the first write, and a reserve that fits
// leaves the storage where it is.
TEST(HugePages, ReserveToFillFaultsInTheWholeNewStorage) {
    if (!faultInShows()) GTEST_SKIP() << "no faulting in by the range here";
    std::vector<float> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    constexpr std::size_t kCount = (40 * kMiB + 12345) / sizeof(float);
    oxl::reserveToFill(v, kCount);
    ASSERT_GE(v.capacity(), kCount);
    ASSERT_EQ(v.size(), 1000u);
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<float>(i));
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (at + v.capacity() * sizeof(float)) & ~(kPage - 1);
    const std::vector<bool> resident =
        residentPages(reinterpret_cast<const unsigned char*>(first), (last - first) / kPage);
    std::size_t missing = 0;
    for (bool r : resident) missing += r ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
    const float* storage = v.data();
    oxl::reserveToFill(v, kCount / 2);
    EXPECT_EQ(v.data(), storage);
}

}  // namespace
