/*
 * Holds the process-wide codec factory in one atomic pointer, null until a factory is installed; a
 * later installation replaces the earlier one.
 */
#include "plexo/typeSystem/versions/VersionSetCodec.h"

#include <atomic>

namespace Plexo {

namespace {
std::atomic<VersionSetCodecFactory> codecFactory{nullptr};
}

void SetVersionSetCodecFactory(VersionSetCodecFactory factory)
{
   codecFactory.store(factory, std::memory_order_release);
}

VersionSetCodecFactory GetVersionSetCodecFactory()
{
   return codecFactory.load(std::memory_order_acquire);
}

} // namespace Plexo
