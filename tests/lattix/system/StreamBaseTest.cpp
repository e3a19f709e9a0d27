#include "lattix/system/StreamBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/TimeoutTicker.h"
#include "lattix/system/LockGuard.h"
#include "tests/lattix/asio/StreamTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::DescribeStream;
using Lattix::System::DescribeStreamAt;
using Lattix::System::GetTimeoutTickerChecker;
using Lattix::System::LockGuard;
using Lattix::System::Stream;
using Lattix::System::StreamBase;
using Record = Lattix::System::StreamBase::OperationState;

// The base with no channel: the tests drive its records directly.
class BareStream : public StreamBase {
public:
   void Write(const char*, int32_t) override {}
   void WriteV(const struct iovec*, uint64_t) override {}
   void AsyncWrite(const char*, int32_t, const WriteCallback&) override {}
   void AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&) override {}
   int32_t Read(char*, int32_t) override { return 0; }
   void AsyncRead(char*, int32_t, const ReadCallback&) override {}
   void Close() override {}
   bool GetBindingInfo(const std::type_info&, Ref<Lattix::System::BindingInfo>&,
                       Ref<Lattix::System::BindingInfo>&) override
   {
      return false;
   }
   void CloseLocked() override { ++closes; }
   std::string ToString() const override { return "<bare>"; }

   Record& ReadRecord() { return readOp_; }
   Record& WriteRecord() { return writeOp_; }
   void StartRead(const ReadCallback& callback)
   {
      LockGuard guard(*this);
      readOp_.StartOperation();
      readFun_ = callback;
   }
   void Complete(bool isRead, int32_t bytes, Lattix::Exception* exception)
   {
      LockGuard guard(*this);
      CompleteOperation(isRead, bytes, exception);
   }

   int closes = 0;

protected:
   ~BareStream() override = default;
};

TEST(StreamBase, DescribeStreamShowsTheTimeSinceTheOperationBegan)
{
   Lattix::SetStaticInitCompleted();
   Ref<BareStream> stream(new BareStream);
   EXPECT_EQ("Stream: <bare>.", DescribeStream(*stream, stream->ReadRecord()));
   const int64_t start = 1000000;
   struct Case {
      int64_t elapsed;
      std::string duration;
   };
   const Case cases[] = {
      {1500000, "00:00:01.500000"},
      {2000000, "00:00:02"},
      {100LL * 3600 * 1000000, "100:00:00"},
   };
   stream->ReadRecord().startTime = start;
   for (const Case& c : cases) {
      EXPECT_EQ("Stream: <bare>, duration: " + c.duration + " (hh:mm:ss.us)",
                DescribeStreamAt(*stream, stream->ReadRecord(), start + c.elapsed));
   }
   stream->ReadRecord().StartOperation();
   EXPECT_EQ(0u, DescribeStream(*stream, stream->ReadRecord()).rfind("Stream: <bare>, duration: 00:00:0", 0));
}

TEST(StreamBase, OnlyARunningOperationRefusesTheNextOne)
{
   Lattix::SetStaticInitCompleted();
   struct Case {
      int32_t state;
      bool free;
   };
   const Case cases[] = {
      {Record::Idle, true},
      {Record::InProgress, false},
      {Record::Completed, true},
      {Record::TimedOut, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      Record record;
      record.state.store(c.state);
      std::shared_ptr<Lattix::Exception> slot = std::make_shared<Lattix::CanceledException>();
      EXPECT_EQ(c.free, record.CheckNotInProgress(slot));
      if (c.free) {
         EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(slot.get()) != nullptr);
      } else {
         EXPECT_TRUE(dynamic_cast<Lattix::InProgressException*>(slot.get()) != nullptr);
         EXPECT_STREQ("Operation is already in progress", slot->what());
      }
   }
}

TEST(StreamBase, CompletingATimedOutOperationReportsTheTimeoutWithoutTheLock)
{
   Lattix::SetStaticInitCompleted();
   Ref<BareStream> stream(new BareStream);
   Record& record = stream->ReadRecord();
   record.ticks = 3;
   int calls = 0;
   std::string message;
   int32_t seenBytes = -1;
   bool lockedInCallback = true;
   stream->StartRead([&](Stream*, Lattix::Exception* exception, int32_t bytes) {
      ++calls;
      message = exception != nullptr ? exception->what() : "";
      seenBytes = bytes;
      lockedInCallback = stream->IsLockedByCurrentThread();
   });
   record.remaining.store(0);
   record.state.store(Record::TimedOut);
   Lattix::CanceledException closing;
   stream->Complete(true, 7, &closing);
   EXPECT_EQ(1, calls);
   EXPECT_EQ(0u, message.rfind("Operation timed out: Stream: <bare>, duration: ", 0)) << message;
   EXPECT_EQ(0, seenBytes);
   EXPECT_FALSE(lockedInCallback);
   EXPECT_EQ(Record::Completed, record.state.load());
   EXPECT_EQ(3, record.remaining.load());
   EXPECT_EQ(0, record.result);

   // The callback was taken out: the next completion finds none to call twice.
   stream->StartRead([&](Stream*, Lattix::Exception* exception, int32_t bytes) {
      ++calls;
      message = exception != nullptr ? exception->what() : "";
      seenBytes = bytes;
   });
   stream->Complete(true, 5, nullptr);
   EXPECT_EQ(2, calls);
   EXPECT_EQ("", message);
   EXPECT_EQ(5, seenBytes);
}

TEST(StreamBaseDeathTest, CompletingAnOperationThatNeverBeganIsFatal)
{
   Lattix::SetStaticInitCompleted();
   OVO_EXPECT_PANIC(
      {
         Ref<BareStream> stream(new BareStream);
         stream->Complete(false, 0, nullptr);
      },
      "ASSERT lattix/system/StreamBase.cpp");
}

TEST(StreamBase, ArmingStoresTicksOfFiveSecondsAndANegativeTimeoutDisarms)
{
   OvoTest::StreamTest::Pool pool;
   Ref<BareStream> stream(new BareStream);
   struct Case {
      int64_t timeout;
      int32_t ticks;
   };
   const Case cases[] = {
      {0, 1}, {4999999, 1}, {5000000, 2}, {12000000, 3}, {30000000, 7}, {-1, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.timeout);
      pool.Run([&]() { stream->SetReadTimeout(c.timeout, 4, "d"); });
      EXPECT_EQ(c.ticks, stream->ReadRecord().ticks);
      EXPECT_EQ(c.ticks, stream->ReadRecord().remaining.load());
      EXPECT_EQ(0, stream->WriteRecord().ticks);
   }
   // A disarmed stream stays registered until it goes.
   EXPECT_TRUE(GetTimeoutTickerChecker()->IsRegistered(stream.Get()));
   EXPECT_TRUE(GetTimeoutTickerChecker()->IsTickPending());
   stream.Release();
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsTickPending());
}

// A tick whose cancellation came too late must not count down a second time
// beside the pending one.
TEST(StreamBase, ATickThatIsNoLongerPendingCountsNothingDown)
{
   OvoTest::StreamTest::Pool pool;
   Ref<BareStream> stream(new BareStream);
   pool.Run([&]() { stream->SetReadTimeout(0, 4, "stale"); });
   stream->StartRead([](Stream*, Lattix::Exception*, int32_t) {});
   GetTimeoutTickerChecker()->Tick(nullptr);
   EXPECT_EQ(0, stream->closes);
   EXPECT_EQ(Record::InProgress, stream->ReadRecord().state.load());
   EXPECT_EQ(1, stream->ReadRecord().remaining.load());
   EXPECT_TRUE(GetTimeoutTickerChecker()->IsRegistered(stream.Get()));
   stream->Complete(true, 0, nullptr);
}

TEST(StreamBase, ThreadsRacingForTheFirstTickerGetTheSameOne)
{
   Lattix::SetStaticInitCompleted();
   std::vector<Lattix::System::TimeoutTicker*> seen(8, nullptr);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i]() { seen[i] = GetTimeoutTickerChecker(); });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (Lattix::System::TimeoutTicker* ticker : seen) {
      EXPECT_EQ(seen[0], ticker);
   }
   EXPECT_FALSE(seen[0]->IsTickPending());
}

} // namespace
