#include "lattix/posix/SyncWaitLock.h"

#include "lattix/main/Exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using Lattix::System::InitSyncWaitLock;
using Lattix::System::SyncWaitLock;

TEST(SyncWaitLock, OneReadyRecordPerThread)
{
   SyncWaitLock& mine = InitSyncWaitLock();
   EXPECT_EQ(&mine, &InitSyncWaitLock());
   EXPECT_FALSE(mine.done);
   EXPECT_FALSE(mine.exception);

   SyncWaitLock* other = nullptr;
   bool timedOut = false;
   std::thread([&] {
      SyncWaitLock& record = InitSyncWaitLock();
      other = &record;
      record.exception = std::make_shared<Lattix::TimeoutException>();
      Lattix::System::NativeMutex::ScopedLock guard(record.mutex);
      timedOut = !record.cond.TimedWait(record.mutex, 1000);
   }).join();
   EXPECT_NE(&mine, other);
   EXPECT_TRUE(timedOut);
}

} // namespace
