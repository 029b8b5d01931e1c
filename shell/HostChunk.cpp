// The host chunk: "OXLP", version, parameter count, then per parameter its id, plain and normalised
// values, then the length and bytes of the extra state. Little-endian, written byte by byte, matched
// by id on reading so chunks survive added, removed or reordered parameters.
//
// A chunk comes from a file: every length is compared with what remains (length <= size - offset),
// never offset + length with the size, which a huge length wraps on a 32-bit build.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "shell/ExtraState.h"
#include "shell/Plugin.h"

namespace oxl {

namespace {
constexpr std::uint32_t kChunkVersion = 2;
constexpr std::size_t kHeaderBytes = 12;
// The most records a chunk may state per parameter we have: a later version's added parameters fit
// many times over, while a corrupt count (up to 4e9) is rejected before a record is read, instead of
// walking a chunk of hundreds of MiB record by record.
constexpr std::uint64_t kRecordsPerParameter = 4;
constexpr std::uint64_t kFewestRecordsAllowed = 64;
}  // namespace

const std::vector<std::uint8_t>& Plugin::getChunk() {
    chunkBuffer_.clear();
    le::putTag(chunkBuffer_, "OXLP");
    le::putU32(chunkBuffer_, kChunkVersion);
    le::putU32(chunkBuffer_, static_cast<std::uint32_t>(parameterCount()));
    for (std::int32_t i = 0; i < parameterCount(); ++i) {
        const std::string& id = parameter(i).id;
        const std::size_t length = id.size() < 255 ? id.size() : 255;
        chunkBuffer_.push_back(static_cast<std::uint8_t>(length));
        chunkBuffer_.insert(chunkBuffer_.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(length));
        const float n = normalizedValue(i);
        le::putF32(chunkBuffer_, parameter(i).toPlain(n));
        le::putF32(chunkBuffer_, n);
    }
    std::vector<std::uint8_t> extra;
    getExtraState(extra);
    le::putU32(chunkBuffer_, static_cast<std::uint32_t>(extra.size()));
    chunkBuffer_.insert(chunkBuffer_.end(), extra.begin(), extra.end());
    return chunkBuffer_;
}

std::int32_t Plugin::setChunk(const void* data, std::size_t size) {
    if (!data || size < kHeaderBytes) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (std::memcmp(bytes, "OXLP", 4) != 0) return 0;
    const std::uint32_t version = le::getU32(bytes + 4);
    const std::uint32_t count = le::getU32(bytes + 8);
    const std::size_t valueBytes = version >= 2 ? 8 : 4;
    if (count > std::max(kFewestRecordsAllowed, kRecordsPerParameter * static_cast<std::uint64_t>(parameterCount())))
        return 0;
    std::size_t pos = kHeaderBytes;
    for (std::uint32_t r = 0; r < count; ++r) {
        // A record cut short fails the load; the records before it stay applied, nothing after it
        // (later records, the extra state, the reload) is touched.
        if (pos >= size) return 0;
        const std::size_t length = bytes[pos];
        const std::size_t idAt = pos + 1;  // <= size, as pos < size
        if (length + valueBytes > size - idAt) return 0;
        const float plain = le::getF32(bytes + idAt + length);
        const float stored = version >= 2 ? le::getF32(bytes + idAt + length + 4) : -1.0f;
        pos = idAt + length + valueBytes;
        const std::int32_t index = findParameter(reinterpret_cast<const char*>(bytes + idAt), length);
        if (index < 0) continue;  // a parameter of another version
        const HostParameter& p = parameter(index);
        float n;
        if (stored >= 0.0f && stored <= 1.0f &&
            std::fabs(p.toPlain(stored) - plain) <= (std::fabs(plain) + 1.0f) * 1e-4f) {
            n = stored;
        } else {
            // Non-finite plain values would poison the cell: the parameter's default instead.
            const float x = std::isfinite(plain) ? plain : p.defaultValue;
            const float t = p.toNormalized(x);
            n = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
        }
        storeNormalized(index, n);
        parameterChanged(index, p.toPlain(n));
    }
    // The extra state is read even when missing, empty or overlong (then as no bytes): its first step
    // refreshes the edit baselines and cancels a running take, so that restored buttons and preset
    // choices do not act as the user's.
    const std::uint8_t* extra = nullptr;
    std::size_t extraSize = 0;
    if (size - pos >= 4) {
        const std::uint32_t stated = le::getU32(bytes + pos);
        pos += 4;
        if (stated != 0 && stated <= size - pos) {
            extra = bytes + pos;
            extraSize = stated;
        }
    }
    setExtraState(extra, extraSize);
    requestReload();
    return 1;
}

}  // namespace oxl
