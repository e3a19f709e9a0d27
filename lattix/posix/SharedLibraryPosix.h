#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/File.h"
#include "lattix/system/SharedLibrary.h"

namespace Lattix {
namespace System {

class SharedLibraryPosix : public SharedLibrary, public ObjectImpl {
public:
   // An empty path stands for the running program.
   explicit SharedLibraryPosix(const std::string& path);

   std::string GetPath() override;
   void Load() override;
   void Unload() override;
   void* GetEntryPoint(const std::string& name) override;

protected:
   // Releases the file; a loaded library stays loaded.
   ~SharedLibraryPosix() override = default;

private:
   void* handle_ = nullptr;
   Ref<File> file_;
   bool isSelf_;
};

} // namespace System
} // namespace Lattix
