#pragma once

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"

// Conversion of the host API's performance statistics.
namespace YoxStatsUtil {

// One entity's statistics in the comma-separated form to the structured form:
// sampleInfoCSV holds (interval, ISO 8601 timestamp) pairs, each series' value
// one number per sample. A series without a value is left out. A null source
// leaves out untouched; input that does not convert is logged and gives null.
void ConvertCSVToNormal(const Zeb::PerformanceManager::EntityMetricCSV* source,
                        Lattix::Ref<Zeb::PerformanceManager::EntityMetric>& out);

} // namespace YoxStatsUtil
