#include "lattix/posix/SharedLibraryPosix.h"

#include <dlfcn.h>
#include <unistd.h>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/ProductInfo.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

constexpr size_t READLINK_BUFFER_SIZE = 4095;

} // namespace

SharedLibraryPosix::SharedLibraryPosix(const std::string& path) : isSelf_(path.empty())
{
   if (!isSelf_) {
      GetSystemFactory()->CreateFile(path, file_);
      return;
   }
   if (IsHypervisorKernel()) {
      return;
   }
   char buffer[READLINK_BUFFER_SIZE];
   ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
   if (length < 0) {
      throw SystemException("Readlink on /proc/self/exe failed", 0);
   }
   GetSystemFactory()->CreateFile(std::string(buffer, length), file_);
}

std::string SharedLibraryPosix::GetPath()
{
   if (isSelf_ && IsHypervisorKernel()) {
      return "exe";
   }
   LATTIX_ASSERT(file_ != nullptr);
   return file_->GetPath();
}

void SharedLibraryPosix::Load()
{
   std::string path = GetPath();
   void* handle = dlopen(isSelf_ ? nullptr : path.c_str(), RTLD_NOW | RTLD_GLOBAL);
   if (handle == nullptr) {
      const char* error = dlerror();
      throw SystemException("Failed to load " + path + ": " + (error != nullptr ? error : ""), 0);
   }
   handle_ = handle;
}

void SharedLibraryPosix::Unload()
{
   LATTIX_ASSERT(handle_ != nullptr);
   if (dlclose(handle_) != 0) {
      throw SystemException("dlclose failed", 0);
   }
   handle_ = nullptr;
}

void* SharedLibraryPosix::GetEntryPoint(const std::string& name)
{
   void* entryPoint = dlsym(handle_, name.c_str());
   if (entryPoint == nullptr) {
      throw NotFoundException(std::string("GetEntryPoint") + ": " + "entryPointName = " + name);
   }
   return entryPoint;
}

} // namespace System
} // namespace Lattix
