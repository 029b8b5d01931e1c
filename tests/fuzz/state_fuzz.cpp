// The input is a state chunk as a host hands it back from a saved session. It is set (as a bank and as
// a program), one block is rendered, and an accepted chunk must reproduce itself: what the plug-in
// writes after reading it, read again, writes the same bytes (but for the plug-in's own displays).
// The housekeeping passes run here, on a clock of their own, after every load: a load finishes in
// them (the live block is composed again), and an input must give the same result on every run.
#include <cmath>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tests/shell/FenoAccess.h"

namespace {

std::uint32_t oxlU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The displays ("status", "heard" and the three meters) are the plug-in's own, written by its
// housekeeping thread whenever what they show changes (a load or a rendered block among them): their
// values are left out of the comparison. The plug-in's chunk is well formed, so the walk trusts it.
void maskDisplays(std::vector<std::uint8_t>& chunk) {
    if (chunk.size() < 12) return;
    const std::uint32_t count = oxlU32(chunk.data() + 8);
    std::size_t pos = 12;
    for (std::uint32_t r = 0; r < count && pos < chunk.size(); ++r) {
        const std::size_t length = chunk[pos];
        const std::size_t values = pos + 1 + length;
        if (values + 8 > chunk.size()) return;
        const std::string id(reinterpret_cast<const char*>(chunk.data() + pos + 1), length);
        if (id == "status" || id == "heard" || id == "meter_in" || id == "meter_out" || id == "meter_gr")
            std::memset(chunk.data() + values, 0, 8);
        pos = values + 8;
    }
}

std::vector<std::uint8_t> currentChunk(oxl::vst::AEffect* e) {
    void* data = nullptr;
    const std::intptr_t size = fuzz::call(e, oxl::vst::kEffGetChunk, 0, 0, &data);
    fuzz::check(size > 0 && data != nullptr, "no chunk to save", size);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> chunk(bytes, bytes + size);
    maskDisplays(chunk);
    return chunk;
}

void renderBlock(oxl::vst::AEffect* e) {
    constexpr int kFrames = 256;
    static float in[2][kFrames], out[2][kFrames];
    for (int i = 0; i < kFrames; ++i) in[0][i] = in[1][i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    float* inputs[2] = {in[0], in[1]};
    float* outputs[2] = {out[0], out[1]};
    e->processReplacing(e, inputs, outputs, kFrames);
    fuzz::check(fuzz::allFinite(out[0], kFrames) && fuzz::allFinite(out[1], kFrames), "output not finite");
}

// Renders a block and runs housekeeping passes a second apart, until a load has settled.
void settle(oxl::vst::AEffect* e, oxl::FenoForOxl& f, std::int64_t& nowMs) {
    for (int k = 0; k < 4; ++k) {
        renderBlock(e);
        oxl::FenoForOxlTestAccess::pass(f, nowMs += 1000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    oxl::vst::AEffect* e = fuzz::openPlugin();
    auto* f = dynamic_cast<oxl::FenoForOxl*>(static_cast<oxl::Plugin*>(e->object));
    fuzz::check(f != nullptr, "the entry built another plug-in");
    oxl::FenoForOxlTestAccess::stopHousekeeping(*f);
    std::int64_t nowMs = 0;
    for (std::int32_t index : {0, 1}) {
        // A copy the plug-in may not keep a pointer into beyond the call, as a host's own buffer.
        std::vector<std::uint8_t> chunk(data, data + size);
        const std::intptr_t accepted = fuzz::call(e, oxl::vst::kEffSetChunk, index,
                                                  static_cast<std::intptr_t>(chunk.size()), chunk.data());
        chunk.assign(chunk.size(), 0xA5);
        settle(e, *f, nowMs);
        if (!accepted) continue;
        void* own = nullptr;
        const std::intptr_t ownSize = fuzz::call(e, oxl::vst::kEffGetChunk, 0, 0, &own);
        fuzz::check(ownSize > 0 && own != nullptr, "no chunk to save", ownSize);
        std::vector<std::uint8_t> again(static_cast<const std::uint8_t*>(own), static_cast<const std::uint8_t*>(own) + ownSize);
        std::vector<std::uint8_t> first = again;
        maskDisplays(first);
        fuzz::check(fuzz::call(e, oxl::vst::kEffSetChunk, index, static_cast<std::intptr_t>(again.size()),
                               again.data()) == 1,
                    "the plug-in's own chunk is refused", index);
        settle(e, *f, nowMs);
        const std::vector<std::uint8_t> second = currentChunk(e);
        if (first != second) {
            std::size_t at = 0;
            while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
            fuzz::fail("a saved chunk read back saves other bytes; first difference at byte", static_cast<long long>(at));
        }
        renderBlock(e);
    }
    fuzz::closePlugin(e);
    return 0;
}
