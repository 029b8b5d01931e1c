// The host chunk: "OXLP", version, parameter count, then per parameter its id, plain and normalised
// values, then the length and bytes of the extra state. Little-endian, written byte by byte, matched
// by id on reading so chunks survive added, removed or reordered parameters.
#include <cmath>
#include <cstring>

#include "shell/Plugin.h"

namespace oxl {

namespace {
constexpr std::uint32_t kChunkVersion = 2;

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}
void putF32(std::vector<std::uint8_t>& out, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}
std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
float getF32(const std::uint8_t* p) {
    const std::uint32_t bits = getU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
}  // namespace

const std::vector<std::uint8_t>& Plugin::getChunk() {
    chunkBuffer_.clear();
    for (const char c : {'O', 'X', 'L', 'P'}) chunkBuffer_.push_back(static_cast<std::uint8_t>(c));
    putU32(chunkBuffer_, kChunkVersion);
    putU32(chunkBuffer_, static_cast<std::uint32_t>(parameterCount()));
    for (std::int32_t i = 0; i < parameterCount(); ++i) {
        const std::string& id = parameter(i).id;
        const std::size_t length = id.size() < 255 ? id.size() : 255;
        chunkBuffer_.push_back(static_cast<std::uint8_t>(length));
        chunkBuffer_.insert(chunkBuffer_.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(length));
        const float n = normalizedValue(i);
        putF32(chunkBuffer_, parameter(i).toPlain(n));
        putF32(chunkBuffer_, n);
    }
    std::vector<std::uint8_t> extra;
    getExtraState(extra);
    putU32(chunkBuffer_, static_cast<std::uint32_t>(extra.size()));
    chunkBuffer_.insert(chunkBuffer_.end(), extra.begin(), extra.end());
    return chunkBuffer_;
}

std::int32_t Plugin::setChunk(const void* data, std::size_t size) {
    if (!data || size < 12) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (std::memcmp(bytes, "OXLP", 4) != 0) return 0;
    const std::uint32_t version = getU32(bytes + 4);
    const std::uint32_t count = getU32(bytes + 8);
    std::size_t pos = 12;
    for (std::uint32_t r = 0; r < count; ++r) {
        if (pos >= size) return 0;
        const std::size_t length = bytes[pos];
        const std::size_t idAt = pos + 1;
        const std::size_t valuesEnd = idAt + length + 4 + (version >= 2 ? 4 : 0);
        if (valuesEnd > size) return 0;
        const float plain = getF32(bytes + idAt + length);
        const float stored = version >= 2 ? getF32(bytes + idAt + length + 4) : -1.0f;
        pos = valuesEnd;
        const std::int32_t index = findParameter(reinterpret_cast<const char*>(bytes + idAt), length);
        if (index < 0) continue;
        const HostParameter& p = parameter(index);
        float n;
        if (stored >= 0.0f && stored <= 1.0f && std::fabs(p.toPlain(stored) - plain) <= (std::fabs(plain) + 1.0f) * 1e-4f) {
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
    if (size - pos >= 4) {
        const std::uint32_t extraSize = getU32(bytes + pos);
        pos += 4;
        if (extraSize != 0 && extraSize <= size - pos) setExtraState(bytes + pos, extraSize);
    }
    requestReload();
    return 1;
}

}  // namespace oxl
