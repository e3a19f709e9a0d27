#include "plexo/service/ServiceConstants.h"

#include <atomic>

#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace Plexo {

namespace {

const char* const HOST_API_PACKAGE = "zeb";

std::atomic<int32_t> hostApiNamespaceIndex{-1};

const RunWhenTypesReady findHostApiNamespace([] {
   hostApiNamespaceIndex.store(NamespaceMap::GetInstance()->GetNamespaceIndex(HOST_API_PACKAGE),
                               std::memory_order_release);
});

} // namespace

int32_t GetHostApiNamespaceIndex()
{
   return hostApiNamespaceIndex.load(std::memory_order_acquire);
}

} // namespace Plexo
