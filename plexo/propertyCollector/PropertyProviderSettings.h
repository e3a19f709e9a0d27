#pragma once

#include <cstdint>

namespace Plexo {

// "lattix/extendedPropStats" (default false): every property read is timed
// into a published accumulator of its own. Read on the first call.
bool IsExtendedPropStatsEnabled();

// "propertyProvider/lockWaitWarningThresholdUS" (default 10000000): a wait
// for an object's lock that takes longer is logged as a warning.
int64_t GetLockWaitWarningThresholdMicros();
// "propertyProvider/propFetchWarningThresholdUS" (default 1000000): reading
// one property that takes longer is logged as a warning.
int64_t GetPropFetchWarningThresholdMicros();

} // namespace Plexo
