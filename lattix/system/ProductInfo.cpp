#include "lattix/system/ProductInfo.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstring>

namespace Lattix {
namespace System {

namespace {

// 0 not yet known, 1 no, 2 yes.
std::atomic<int> hypervisorKernel{0};

} // namespace

const char* GetProductName()
{
   return "ovo";
}

const char* GetProductVersion()
{
   return "e.x.p";
}

uint32_t GetProductBuildNumber()
{
   return 0;
}

bool IsHypervisorKernel()
{
   int known = hypervisorKernel.load(std::memory_order_acquire);
   if (known == 0) {
      struct utsname name;
      bool yes = uname(&name) == 0 && strcmp(name.sysname, "Zukernel") == 0;
      known = yes ? 2 : 1;
      hypervisorKernel.store(known, std::memory_order_release);
   }
   return known == 2;
}

} // namespace System
} // namespace Lattix
