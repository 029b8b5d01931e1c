// Placeholder entry until the plug-in base lands: a host gets no effect.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*) { return nullptr; }
