#include "lattix/main/StaticInit.h"

#include <atomic>

namespace Lattix {

namespace {

std::atomic<bool> staticInitCompleted{false};
std::atomic<bool> pluginInitCompleted{false};

} // namespace

void SetStaticInitCompleted()
{
   staticInitCompleted.store(true, std::memory_order_release);
}

bool IsStaticInitCompleted()
{
   return staticInitCompleted.load(std::memory_order_acquire);
}

void SetPluginInitCompleted()
{
   pluginInitCompleted.store(true, std::memory_order_release);
}

bool IsPluginInitCompleted()
{
   return pluginInitCompleted.load(std::memory_order_acquire);
}

} // namespace Lattix
