// A plug-in that does on its audio thread what ours must never do: every processReplacing call
// allocates once, locks a mutex once and tries one once. `vsthost bench` must count exactly that, or a
// zero it reports for our plug-in proves nothing. It exports its entry under the older name "main",
// which the bench must also find.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Vst2.h"

namespace vst = oxl::vst;

namespace {
std::mutex gMutex;
void* volatile gSink = nullptr;

std::intptr_t dispatcher(vst::AEffect* e, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    if (opcode == vst::kEffClose) delete e;
    return 0;
}
void processReplacing(vst::AEffect*, float** in, float** out, std::int32_t frames) {
    gSink = std::malloc(64);  // volatile: the pair is not folded away
    std::free(gSink);
    { std::lock_guard<std::mutex> lock(gMutex); }
    if (gMutex.try_lock()) gMutex.unlock();
    for (int c = 0; c < 2; ++c) std::memmove(out[c], in[c], sizeof(float) * static_cast<std::size_t>(frames));
}
void setParameter(vst::AEffect*, std::int32_t, float) {}
float getParameter(vst::AEffect*, std::int32_t) { return 0.0f; }
}  // namespace

extern "C" __attribute__((visibility("default"))) vst::AEffect* greedyEntry(vst::HostCallback) __asm__("main");
extern "C" vst::AEffect* greedyEntry(vst::HostCallback) {
    auto* e = new vst::AEffect{};
    e->magic = vst::kEffectMagic;
    e->dispatcher = dispatcher;
    e->setParameter = setParameter;
    e->getParameter = getParameter;
    e->numPrograms = 1;
    e->numInputs = e->numOutputs = 2;
    e->flags = vst::kFlagCanReplacing;
    e->ioRatio = 1.0f;
    e->processReplacing = processReplacing;
    return e;
}
