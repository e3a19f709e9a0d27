#include "plexo/propertyCollector/PropertyCollectorConstants.h"

#include "lattix/main/Logger.h"
#include "plexo/rpc/ThreadSlotIndex.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

ThreadSlotIndex collectorSlot;

// A child of the default logger, made on first use at any stage of the
// process (the collector's first record may come after start-up); the
// reference is kept until exit.
Logger* MakeStaticLogger(const char* name)
{
   Lattix::Ref<Logger> created = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild(name);
   return created.Detach();
}

} // namespace

Logger* GetPropertyCacheLogger()
{
   static Logger* const logger = MakeStaticLogger("PropertyCache");
   return logger;
}

Logger* GetPropertyCollectorLogger()
{
   static Logger* const logger = MakeStaticLogger("PropertyCollector");
   return logger;
}

Logger* GetPropertyProviderLogger()
{
   static Logger* const logger = MakeStaticLogger("PropertyProvider");
   return logger;
}

Logger* GetPropertyJournalLogger()
{
   static Logger* const logger = MakeStaticLogger(PROPERTY_JOURNAL_STATS_GROUP);
   return logger;
}

uint32_t GetPropertyCollectorTlsIndex()
{
   return collectorSlot.Get();
}

} // namespace Plexo
