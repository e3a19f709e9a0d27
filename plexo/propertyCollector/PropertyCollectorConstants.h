#pragma once

#include <cstdint>

namespace Lattix {
namespace Service {
class Logger;
}
} // namespace Lattix

namespace Plexo {

// An integer configuration key and the value used when it is absent.
struct IntegerSetting {
   const char* key;
   int32_t defaultValue;
};

// The loggers of the property cache, collector, provider and journal; each
// created on first use and held until exit.
Lattix::Service::Logger* GetPropertyCacheLogger();
Lattix::Service::Logger* GetPropertyCollectorLogger();
Lattix::Service::Logger* GetPropertyProviderLogger();
Lattix::Service::Logger* GetPropertyJournalLogger();

// Where the collectors' statistics are published.
inline constexpr char PROPERTY_COLLECTOR_STATS_PREFIX[] = "/plexo/pcStats/";

// The thread slot of the collector's update-pass marker.
uint32_t GetPropertyCollectorTlsIndex();

// The journal's statistics group and its statistics.
inline constexpr char PROPERTY_JOURNAL_STATS_GROUP[] = "PropertyJournal";
inline constexpr const char* PROPERTY_JOURNAL_STATISTICS[] = {
   "NumJournalEntries", "TotalEntryVersions", "TotalSize", "CacheSize", "Listeners", "Overflows",
};

inline constexpr IntegerSetting JOURNAL_MAX_CHANGE = {"propertyCollector/journalMaxChange", 8192};
inline constexpr IntegerSetting JOURNAL_NUM_PRUNE_THRESHOLD = {"propertyCollector/journalNumPruneThreshold", 1024};
inline constexpr IntegerSetting JOURNAL_CHANGE_ENTRY_LIMIT = {"propertyCollector/journalChangeEntryLimit", 15};

} // namespace Plexo
