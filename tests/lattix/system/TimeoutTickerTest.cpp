#include "lattix/system/TimeoutTicker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "lattix/asio/FdStreamAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/Time.h"
#include "tests/lattix/asio/StreamTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::FdStreamAsio;
using Lattix::System::GetTimeoutTickerChecker;
using OvoTest::StreamTest::MessageOf;
using OvoTest::StreamTest::Outcome;
using OvoTest::StreamTest::Pool;

// A pipe stream whose read record the test can look at.
class ProbedStream : public FdStreamAsio {
public:
   explicit ProbedStream(int fd) : FdStreamAsio(fd) {}
   int32_t ReadTicks() const { return readOp_.ticks; }

protected:
   ~ProbedStream() override = default;
};

// Both streams read an idle pipe over one real tick of the process's ticker
// (pipe streams). The one armed with 0 is closed at the first tick; the one
// armed and then disarmed keeps reading; releasing the last registered stream
// stops the ticker.
TEST(TimeoutTicker, AHangingReadIsClosedAtTheFirstTickUnlessDisarmed)
{
   OvoTest::CapturedLog log;
   Pool pool;
   int timedPipe[2];
   int disarmedPipe[2];
   ASSERT_EQ(0, pipe(timedPipe));
   ASSERT_EQ(0, pipe(disarmedPipe));
   Ref<ProbedStream> timed;
   Ref<ProbedStream> disarmed;
   Outcome timedRead;
   Outcome disarmedRead;
   char timedBuffer[8];
   char disarmedBuffer[8];
   int64_t start = Lattix::System::GetMonotonicTimeMicros();
   pool.Run([&]() {
      timed = new ProbedStream(timedPipe[0]);
      disarmed = new ProbedStream(disarmedPipe[0]);
      timed->SetReadTimeout(0, 4, "d");
      disarmed->SetReadTimeout(0, 4, "other");
      disarmed->SetReadTimeout(-1, 4, "other");
      timed->AsyncRead(timedBuffer, sizeof(timedBuffer), timedRead.ReadCallback(pool.Get()));
      disarmed->AsyncRead(disarmedBuffer, sizeof(disarmedBuffer), disarmedRead.ReadCallback(pool.Get()));
   });
   std::string openDescription = timed->ToString();
   EXPECT_EQ(1, timed->ReadTicks());
   EXPECT_EQ(0, disarmed->ReadTicks());

   ASSERT_TRUE(timedRead.Wait(std::chrono::milliseconds(8000)));
   int64_t elapsed = Lattix::System::GetMonotonicTimeMicros() - start;
   EXPECT_LE(elapsed, 5500000);
   EXPECT_TRUE(dynamic_cast<Lattix::TimeoutException*>(timedRead.seenException.get()) != nullptr);
   EXPECT_EQ(0u, MessageOf(timedRead).rfind("Operation timed out: Stream: " + timed->ToString() + ", duration: 00:00:0", 0))
      << MessageOf(timedRead);
   EXPECT_EQ(0, timedRead.seenBytes);
   std::string text = log.Text();
   size_t line = text.find("d : Read timeout after approximately 5000ms. Closing stream " + openDescription);
   ASSERT_NE(std::string::npos, line) << text;
   EXPECT_NE(std::string::npos, text.rfind("warning", line));
   EXPECT_EQ(std::string::npos, text.find("other : Read timeout"));

   // The same tick saw the disarmed read running and left it alone.
   EXPECT_FALSE(disarmedRead.Called());
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsRegistered(timed.Get()));
   EXPECT_TRUE(GetTimeoutTickerChecker()->IsRegistered(disarmed.Get()));
   EXPECT_TRUE(GetTimeoutTickerChecker()->IsTickPending());
   pool.Run([&]() { disarmed->Close(); });
   ASSERT_TRUE(disarmedRead.Wait());
   EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(disarmedRead.seenException.get()) != nullptr);
   timed.Release();
   disarmed.Release();
   // The completions drop their references to the streams after the callbacks returned.
   EXPECT_TRUE(OvoTest::WaitUntil([]() { return !GetTimeoutTickerChecker()->IsTickPending(); }));
   close(timedPipe[1]);
   close(disarmedPipe[1]);
}

// A blocked synchronous read (pipe stream) ends with the time-out, not with
// the cancellation that the ticker's close caused.
TEST(TimeoutTicker, ABlockedSynchronousReadEndsWithTheTimeout)
{
   Pool pool;
   int ends[2];
   ASSERT_EQ(0, pipe(ends));
   Ref<ProbedStream> stream;
   std::string message;
   pool.Run([&]() {
      stream = new ProbedStream(ends[0]);
      stream->SetReadTimeout(0, 4, nullptr);
      char buffer[4];
      try {
         stream->Read(buffer, sizeof(buffer));
      } catch (const Lattix::TimeoutException& timedOut) {
         message = timedOut.what();
      }
   });
   EXPECT_EQ(0u, message.rfind("Operation timed out: Stream: ", 0)) << message;
   stream.Release();
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsTickPending());
   close(ends[1]);
}

} // namespace
