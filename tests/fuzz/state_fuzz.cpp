// The input is a state chunk as a host hands it back from a saved session. It is set (as a bank and as
// a program), one block is rendered, and an accepted chunk must reproduce itself: what the plug-in
// writes after reading it, read again, writes the same bytes.
#include <cmath>
#include <vector>

#include "FuzzSupport.h"

namespace {

std::vector<std::uint8_t> currentChunk(oxl::vst::AEffect* e) {
    void* data = nullptr;
    const std::intptr_t size = fuzz::call(e, oxl::vst::kEffGetChunk, 0, 0, &data);
    fuzz::check(size > 0 && data != nullptr, "no chunk to save", size);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    oxl::vst::AEffect* e = fuzz::openPlugin();
    for (std::int32_t index : {0, 1}) {
        // A copy the plug-in may not keep a pointer into beyond the call, as a host's own buffer.
        std::vector<std::uint8_t> chunk(data, data + size);
        const std::intptr_t accepted = fuzz::call(e, oxl::vst::kEffSetChunk, index,
                                                  static_cast<std::intptr_t>(chunk.size()), chunk.data());
        chunk.assign(chunk.size(), 0xA5);
        renderBlock(e);
        if (!accepted) continue;
        const std::vector<std::uint8_t> first = currentChunk(e);
        std::vector<std::uint8_t> again = first;
        fuzz::check(fuzz::call(e, oxl::vst::kEffSetChunk, index, static_cast<std::intptr_t>(again.size()),
                               again.data()) == 1,
                    "the plug-in's own chunk is refused", index);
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
