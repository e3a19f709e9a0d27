#pragma once

#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// A shared object loaded with the dynamic loader; created unloaded.
class SharedLibrary : public virtual Object {
public:
   virtual std::string GetPath() = 0;
   virtual void Load() = 0;
   virtual void Unload() = 0;
   virtual void* GetEntryPoint(const std::string& name) = 0;
};

} // namespace System
} // namespace Lattix
