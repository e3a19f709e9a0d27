/*
 * Swaps a log context value in through Set and, only if Set completed, swaps the earlier value
 * back on destruction.
 */
#include "common/ScopedLogContextEntry.h"

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

ScopedLogContextEntry::~ScopedLogContextEntry()
{
   if (set_) {
      Lattix::Service::SetLogContextValue(key_, previous_);
   }
}

void ScopedLogContextEntry::Set(const std::string& key, const std::string& value)
{
   LATTIX_ASSERT(!set_);
   key_ = key;
   previous_ = Lattix::Service::SetLogContextValue(key, value);
   // Raised last, so an exception above leaves nothing to restore.
   set_ = true;
}
