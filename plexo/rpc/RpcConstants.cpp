/*
 * Hands out process-wide values: one thread slot index for the request context, and a counter and
 * a path set that are made on first call and shared by later callers.
 */
#include "plexo/rpc/RpcConstants.h"

#include "plexo/rpc/ThreadSlotIndex.h"

namespace Plexo {

namespace {

ThreadSlotIndex requestContextSlot;

} // namespace

uint32_t GetRequestContextTlsIndex()
{
   return requestContextSlot.Get();
}

std::atomic<int64_t>& GetRequestCounter()
{
   static std::atomic<int64_t> counter{0};
   return counter;
}

const std::unordered_set<std::string>& GetServicePaths()
{
   static const std::unordered_set<std::string> paths{"/sdk", "/yoxa", "/ovo"};
   return paths;
}

} // namespace Plexo
