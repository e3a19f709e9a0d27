/*
 * Adds rank checking to a native mutex: the rank is pushed before blocking, so an ordering mistake
 * ends the process instead of deadlocking.
 */
#include "lattix/system/MutexImpl.h"

#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

MutexImpl::~MutexImpl()
{
   LATTIX_ASSERT(!mutex_.IsLocked());
}

void MutexImpl::Lock()
{
   Ranking::ValidateAndPushRank(rank_);
   LATTIX_ASSERT(!mutex_.IsLocked());
   mutex_.Lock();
}

void MutexImpl::Unlock()
{
   LATTIX_ASSERT(mutex_.IsLocked());
   Ranking::PopRank(rank_);
   mutex_.Unlock();
}

} // namespace System
} // namespace Lattix
