#pragma once
// Seeded mutation of host chunks for robustness runs: the shell's tests feed the mutants to setChunk
// under the sanitizers, and `vsthost chunk-fuzz` does a shorter run on every target (qemu-user for
// ARM). Header-only and free of the plug-in's code, so the offline host can use it on a loaded
// library. A fixed xorshift generator keeps a seed's mutants the same on every processor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace chunkfuzz {

struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 16);
    }
    std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
};

inline std::uint32_t getU32(const std::vector<std::uint8_t>& c, std::size_t at) {
    return std::uint32_t{c[at]} | (std::uint32_t{c[at + 1]} << 8) | (std::uint32_t{c[at + 2]} << 16) |
           (std::uint32_t{c[at + 3]} << 24);
}
inline void setU32(std::vector<std::uint8_t>& c, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) c[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
}
inline void putU32(std::vector<std::uint8_t>& c, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) c.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}
inline void putF32(std::vector<std::uint8_t>& c, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(c, bits);
}

// Where a well-formed chunk keeps its counts and lengths, found by walking it.
struct Layout {
    std::vector<std::size_t> fields;  // offsets of 32-bit counts, lengths, flags and tags
    std::size_t extraStart = 0;       // first byte of the extra state (after its length)
    bool ok = false;
};

inline Layout findFields(const std::vector<std::uint8_t>& c) {
    Layout l;
    if (c.size() < 12 || std::memcmp(c.data(), "OXLP", 4) != 0) return l;
    l.fields = {4, 8};
    const std::uint32_t version = getU32(c, 4), count = getU32(c, 8);
    std::size_t pos = 12;
    for (std::uint32_t r = 0; r < count; ++r) {
        if (pos >= c.size()) return l;
        pos += 1 + c[pos] + (version >= 2 ? 8 : 4);
    }
    if (c.size() - pos < 4) return l;
    l.fields.push_back(pos);
    l.extraStart = pos + 4;
    pos = l.extraStart;
    auto field = [&]() -> std::uint32_t {
        if (c.size() - pos < 4) return 0;
        l.fields.push_back(pos);
        pos += 4;
        return getU32(c, pos - 4);
    };
    const bool version2 = c.size() - pos >= 4 && std::memcmp(c.data() + pos, "2POF", 4) == 0;
    field();
    const std::uint32_t blockFloats = field();
    const std::uint32_t mask = field();
    for (int k = 0; k < 5; ++k)
        if ((mask >> k) & 1u) pos += 4u * blockFloats;
    if (version2) {
        pos += 4u * field();
        if (field() != 0) {
            pos += 4u * blockFloats;
            for (int k = 0; k < 4; ++k) field();
        }
        pos += 4u * field();
    }
    field();  // "3TOF"
    l.ok = pos <= c.size();
    return l;
}

// The extra state of a well-filled instance: slots 0, 2 and 4 and a live block stored (valid, the
// other floats 0.25), a tone profile, keys, a learned profile and the design section.
inline std::vector<std::uint8_t> richExtraState() {
    std::vector<std::uint8_t> e;
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) e.push_back(static_cast<std::uint8_t>(t[i]));
    };
    auto block = [&] {
        putF32(e, 1.0f);
        for (int i = 1; i < 685; ++i) putF32(e, 0.25f);
    };
    tag("2POF");
    putU32(e, 685);
    putU32(e, 0x15);
    for (int k = 0; k < 3; ++k) block();
    putU32(e, 112);
    for (int i = 0; i < 112; ++i) putF32(e, i == 0 ? 1.0f : 100.0f + static_cast<float>(i));
    putU32(e, 1);
    block();
    for (const std::uint32_t key : {2u, 7u, 9u, 4060301u}) putU32(e, key);
    putU32(e, 213);
    for (int i = 0; i < 213; ++i) putF32(e, -10.0f);
    tag("3TOF");
    putF32(e, 0.75f);
    putF32(e, 1.0f);
    return e;
}

// `chunk` with its extra state replaced by `extra`. False when the chunk's record list is damaged.
inline bool withExtraState(std::vector<std::uint8_t>& chunk, const std::vector<std::uint8_t>& extra) {
    const Layout l = findFields(chunk);
    if (l.extraStart < 4) return false;
    chunk.resize(l.extraStart - 4);
    putU32(chunk, static_cast<std::uint32_t>(extra.size()));
    chunk.insert(chunk.end(), extra.begin(), extra.end());
    return true;
}

// One to four mutations: bit flips, odd bytes, boundary values in the counts and lengths, damaged
// floats in the extra state, truncation, insertion and deletion, the older tag.
inline void mutate(std::vector<std::uint8_t>& c, const Layout& l, Rng& rng) {
    static const std::uint32_t kCounts[] = {0,       1,          2,          3,          4,          7,
                                            8,       0x7F,       0x80,       0xFF,       0x100,      0xFFFF,
                                            0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFF8,
                                            112,     113,        200,        213,        214,        221,
                                            222,     300,        312,        313,        684,        685,
                                            686,     4096,       4097,       65535,      65536,      1048576,
                                            1048577, 0x1F,       0x20,       0x40000000};
    static const float kFloats[] = {2e12f, -2e12f, 1e12f, 0.0f, -0.0f, 1.0f, 0.5f, -1.0f, 1e-40f, 3.4e38f};
    const int mutations = 1 + static_cast<int>(rng.below(4));
    for (int m = 0; m < mutations && !c.empty(); ++m) {
        const auto size = static_cast<std::uint32_t>(c.size());
        switch (rng.below(9)) {
            case 0:
                c[rng.below(size)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1: {
                static const std::uint8_t kBytes[] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF};
                c[rng.below(size)] = kBytes[rng.below(6)];
                break;
            }
            case 2:
            case 3: {  // a count or length at a boundary, or relative to the bytes that remain
                if (l.fields.empty()) break;
                const std::size_t at = l.fields[rng.below(static_cast<std::uint32_t>(l.fields.size()))];
                if (at + 4 > c.size()) break;
                const auto left = static_cast<std::uint32_t>(c.size() - at - 4);
                std::uint32_t v = kCounts[rng.below(sizeof kCounts / sizeof kCounts[0])];
                switch (rng.below(4)) {
                    case 0: v = left + rng.below(9) - 4; break;
                    case 1: v = left / 4 + rng.below(3) - 1; break;
                    case 2: v = getU32(c, at) + rng.below(5) - 2; break;
                    default: break;
                }
                setU32(c, at, v);
                break;
            }
            case 4: {  // a damaged float somewhere in the extra state
                if (l.extraStart == 0 || l.extraStart + 4 > c.size()) break;
                const std::size_t at = l.extraStart + 4 * rng.below(static_cast<std::uint32_t>((c.size() - l.extraStart) / 4));
                if (at + 4 > c.size()) break;
                std::uint32_t bits;
                if (rng.below(3) == 0) {
                    bits = 0x7F800000u | (rng.below(2) << 31) | rng.below(3);  // infinities, NaNs
                } else {
                    const float f = kFloats[rng.below(sizeof kFloats / sizeof kFloats[0])];
                    std::memcpy(&bits, &f, 4);
                }
                setU32(c, at, bits);
                break;
            }
            case 5:
            case 6: {  // cut short: anywhere, or just around a field
                std::size_t to = rng.below(size);
                if (rng.below(2) && !l.fields.empty())
                    to = l.fields[rng.below(static_cast<std::uint32_t>(l.fields.size()))] + rng.below(9);
                if (to < c.size()) c.resize(to);
                break;
            }
            case 7: {  // bytes inserted or removed
                const std::size_t at = rng.below(size);
                const std::size_t n = 1 + rng.below(rng.below(2) ? 4 : 3000);
                if (rng.below(2)) {
                    c.insert(c.begin() + static_cast<std::ptrdiff_t>(at), n, static_cast<std::uint8_t>(rng.next()));
                } else {
                    c.erase(c.begin() + static_cast<std::ptrdiff_t>(at),
                            c.begin() + static_cast<std::ptrdiff_t>(at + (n < c.size() - at ? n : c.size() - at)));
                }
                break;
            }
            default:  // the older extra-state writer's tag
                if (l.extraStart + 4 <= c.size()) std::memcpy(c.data() + l.extraStart, "1POF", 4);
                break;
        }
    }
}

}  // namespace chunkfuzz
