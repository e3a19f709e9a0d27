/*
 * Forwards each query directly to the C modules for product state and host information, keeping no
 * copy, so returned strings belong to them.
 */
#include "lattix/system/ProductInfo.h"

#include "lib/misc/Hostinfo.h"
#include "lib/productState/ProductState.h"

namespace Lattix {
namespace System {

const char* GetProductName()
{
   return ProductState_GetName();
}

const char* GetProductVersion()
{
   return ProductState_GetVersion();
}

uint32_t GetProductBuildNumber()
{
   return ProductState_GetBuildNumber();
}

bool IsHypervisorKernel()
{
   return Hostinfo_IsHypervisorKernel();
}

} // namespace System
} // namespace Lattix
