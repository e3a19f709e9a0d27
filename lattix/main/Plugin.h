#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// An extension the application loads in dependency order, initialises and
// starts after its own initialisation, and stops at shutdown.
class Plugin : public virtual Lattix::Object {
public:
   // The plug-in's key in the application's map.
   virtual std::string GetName() = 0;
   virtual void Init() = 0;
   virtual void Start() = 0;
   // True once the plug-in has stopped; called again after each time-out.
   virtual bool Stop(int64_t timeoutMicros) = 0;
};

// The entry point a library or the program exports: called with two null
// arguments; leaves out null when it has no plug-in to offer.
using PluginEntryPoint = void (*)(void* reserved1, void* reserved2, Ref<Plugin>& out);

} // namespace Service
} // namespace Lattix
