#pragma once
// The VST 2.x glue: builds the effect record around a plug-in object and answers the host's
// dispatcher, parameter and block callbacks by forwarding to oxl::Plugin.
#include <memory>

#include "platform/Vst2.h"
#include "shell/Plugin.h"

namespace oxl {

// Wraps a constructed plug-in in a fresh zero-filled effect record and attaches the host callback.
// Takes ownership: on failure the plug-in is destroyed and null returned. The record is freed by the
// close opcode. Used by VSTPluginMain and by tests that drive a test plug-in through the real glue.
vst::AEffect* bindEffect(std::unique_ptr<Plugin> plugin, vst::HostCallback host);

// The body of VSTPluginMain: asks the host's version (0: null, nothing built), constructs the plug-in
// with `make` and binds it. Never lets an exception out: a throwing construction (out of memory, a
// worker thread that cannot start) answers null with everything built so far released.
using PluginFactory = std::unique_ptr<Plugin> (*)();
vst::AEffect* createEffect(vst::HostCallback host, PluginFactory make) noexcept;

}  // namespace oxl
