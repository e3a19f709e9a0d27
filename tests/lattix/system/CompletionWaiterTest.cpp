/*
 * Passes a completion from one thread to another through a SyncWaitLock record: Complete() marks
 * it done, with or without an exception, and Wait() blocks until then, resets it and rethrows. The
 * threads use the test thread's record by reference.
 */
#include "lattix/system/CompletionWaiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "lattix/main/Exception.h"
#include "lattix/posix/SyncWaitLock.h"

namespace {

using Lattix::System::CompletionWaiter;
using Lattix::System::InitSyncWaitLock;
using Lattix::System::SyncWaitLock;

TEST(CompletionWaiter, WaitReturnsOnceAnotherThreadCompleted)
{
   SyncWaitLock& record = InitSyncWaitLock();
   std::thread completer([&record]() { CompletionWaiter::Complete(record, nullptr); });
   CompletionWaiter::Wait(record);
   completer.join();
   EXPECT_FALSE(record.done);
}

TEST(CompletionWaiter, ACompletionBeforeTheWaitLetsItReturnAtOnce)
{
   SyncWaitLock& record = InitSyncWaitLock();
   // Joining before the wait makes sure that the completion comes first; it must stay recorded
   // until Wait() takes it.
   std::thread([&record]() { CompletionWaiter::Complete(record, nullptr); }).join();
   EXPECT_TRUE(record.done);
   CompletionWaiter::Wait(record);
   EXPECT_FALSE(record.done);
}

TEST(CompletionWaiter, TheWaitThrowsACopyOfTheExceptionAndTheNextCallStartsClean)
{
   SyncWaitLock& record = InitSyncWaitLock();
   Lattix::SystemException refused(111);
   std::thread([&]() { CompletionWaiter::Complete(record, &refused); }).join();
   try {
      CompletionWaiter::Wait(record);
      ADD_FAILURE() << "no exception";
   } catch (const Lattix::SystemException& thrown) {
      EXPECT_EQ(111, thrown.GetErrorCode());
      EXPECT_STREQ(refused.what(), thrown.what());
      // A different address shows that the waiter doesn't throw the completer's own object, which
      // may be gone by then.
      EXPECT_NE(&refused, &thrown);
   }
   // An exception left in the record would make the next, successful wait throw again.
   EXPECT_FALSE(record.exception);
   std::thread([&]() { CompletionWaiter::Complete(record, nullptr); }).join();
   EXPECT_NO_THROW(CompletionWaiter::Wait(record));
}

} // namespace
