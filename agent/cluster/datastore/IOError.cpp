/*
 * Keeps an object's current I/O error apart from the one that ended before it: Record moves the
 * code and its time from one pair to the other under ioErrorLock_, where the getters here read
 * them.
 */
#include "agent/cluster/datastore/IOError.h"

#include <errno.h>

#include "agent/cluster/ClusterLog.h"
#include "common/YoxClock.h"

namespace Ivex {
namespace Cluster {

IOError::IOError() : ioErrorLock_(new YoxMutex("ioErrorLock", 1)) {}

void IOError::Record(int32_t err)
{
   YoxMutex::ScopedLock hold(ioErrorLock_.Get());
   if (err != 0 && err != EBUSY) {
      ClusterLog(Lattix::Service::LOG_TRIVIA, "Got IO error %1", err);
      ioError_.store(err);
      ioFailTime_ = GetYoxClock()->GetMonotonicTimeMicros();
      return;
   }
   // Only the last error of a run is kept: EIO, then ENOSPC, then 0 leaves ENOSPC as the previous
   // error.
   if (ioError_.load() != 0) {
      lastIOError_ = ioError_.load();
      lastIOFailTime_ = ioFailTime_;
      ioError_.store(0);
      ioFailTime_ = 0;
   }
}

int64_t IOError::GetIOFailTime()
{
   YoxMutex::ScopedLock hold(ioErrorLock_.Get());
   return ioFailTime_;
}

int32_t IOError::GetLastIOError()
{
   YoxMutex::ScopedLock hold(ioErrorLock_.Get());
   return lastIOError_;
}

int64_t IOError::GetLastIOFailTime()
{
   YoxMutex::ScopedLock hold(ioErrorLock_.Get());
   return lastIOFailTime_;
}

} // namespace Cluster
} // namespace Ivex
