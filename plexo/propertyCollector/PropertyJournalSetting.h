#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/main/Object.h"

namespace Plexo {

// The bounds of every property journal of the process, read once from the
// application's configuration; an unset key keeps its default.
class PropertyJournalSetting : public Lattix::ObjectImpl {
public:
   // The process's settings, made on first use.
   static PropertyJournalSetting* Get();
   // Makes settings from the configuration and installs them in the slot
   // unless another thread got there first; every caller gets the one
   // installed. The slot keeps a reference for good.
   static PropertyJournalSetting* GetOrInstall(std::atomic<PropertyJournalSetting*>& slot);

   // Read from the application's configuration; a value that is malformed
   // or below 1 is logged and the default kept.
   PropertyJournalSetting();
   PropertyJournalSetting(int32_t maxChange, int32_t numPruneThreshold, int32_t changeEntryLimit);

   // A change recorded while the journal holds this many paths clears it.
   int32_t GetMaxChange() const { return maxChange_; }
   // After a change the journal is pruned while it holds more paths.
   int32_t GetNumPruneThreshold() const { return numPruneThreshold_; }
   // The most entries one path's history keeps.
   int32_t GetChangeEntryLimit() const { return changeEntryLimit_; }

private:
   int32_t maxChange_;
   int32_t numPruneThreshold_;
   int32_t changeEntryLimit_;
};

} // namespace Plexo
