#include "lattix/system/TimeoutTicker.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
   int32_t RemainingReadTicks() const { return readOp_.remaining.load(); }

protected:
   ~ProbedStream() override = default;
};

// The streams read an idle pipe over one real tick of the process's ticker
// (pipe streams). The one armed with 0 is closed at the first tick, while the
// one armed for two ticks has counted one; the one armed and then disarmed
// keeps reading; releasing the last registered stream stops the ticker.
TEST(TimeoutTicker, AHangingReadIsClosedAtTheFirstTickUnlessDisarmed)
{
   OvoTest::CapturedLog log;
   Pool pool;
   int timedPipe[2];
   int laterPipe[2];
   int disarmedPipe[2];
   ASSERT_EQ(0, pipe(timedPipe));
   ASSERT_EQ(0, pipe(laterPipe));
   ASSERT_EQ(0, pipe(disarmedPipe));
   Ref<ProbedStream> timed;
   Ref<ProbedStream> later;
   Ref<ProbedStream> disarmed;
   Outcome timedRead;
   Outcome laterRead;
   Outcome disarmedRead;
   char timedBuffer[8];
   char laterBuffer[8];
   char disarmedBuffer[8];
   pool.Run([&]() {
      timed = new ProbedStream(timedPipe[0]);
      later = new ProbedStream(laterPipe[0]);
      disarmed = new ProbedStream(disarmedPipe[0]);
      timed->SetReadTimeout(0, 4, "d");
      later->SetReadTimeout(Lattix::System::TimeoutTicker::kTickMicros, 4, "later");
      disarmed->SetReadTimeout(0, 4, "other");
      disarmed->SetReadTimeout(-1, 4, "other");
      timed->AsyncRead(timedBuffer, sizeof(timedBuffer), timedRead.ReadCallback(pool.Get()));
      later->AsyncRead(laterBuffer, sizeof(laterBuffer), laterRead.ReadCallback(pool.Get()));
      disarmed->AsyncRead(disarmedBuffer, sizeof(disarmedBuffer), disarmedRead.ReadCallback(pool.Get()));
   });
   std::string openDescription = timed->ToString();
   EXPECT_EQ(1, timed->ReadTicks());
   EXPECT_EQ(2, later->ReadTicks());
   EXPECT_EQ(0, disarmed->ReadTicks());

   ASSERT_TRUE(timedRead.Wait(std::chrono::milliseconds(60000)));
   // The ticker's lock is held for the whole tick: once it is free again, the tick
   // that closed the stream has counted down every other stream too.
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsRegistered(timed.Get()));
   EXPECT_EQ(1, later->RemainingReadTicks()) << "the stream was closed at a later tick than its first";
   EXPECT_FALSE(laterRead.Called());
   EXPECT_TRUE(dynamic_cast<Lattix::TimeoutException*>(timedRead.seenException.get()) != nullptr);
   EXPECT_EQ(0u, MessageOf(timedRead).rfind("Operation timed out: Stream: " + timed->ToString() + ", duration: 00:", 0))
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
   pool.Run([&]() {
      later->Close();
      disarmed->Close();
   });
   ASSERT_TRUE(laterRead.Wait());
   ASSERT_TRUE(disarmedRead.Wait());
   EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(disarmedRead.seenException.get()) != nullptr);
   timed.Release();
   later.Release();
   disarmed.Release();
   // The completions drop their references to the streams after the callbacks returned.
   EXPECT_TRUE(OvoTest::WaitUntil([]() { return !GetTimeoutTickerChecker()->IsTickPending(); }));
   close(timedPipe[1]);
   close(laterPipe[1]);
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

// A write that cannot finish (nobody reads the pipe) times out like a read; without a
// description the line begins with the direction.
TEST(TimeoutTicker, AHangingWriteWithoutADescriptionIsClosedAtTheFirstTick)
{
   OvoTest::CapturedLog log;
   Pool pool;
   int ends[2];
   ASSERT_EQ(0, pipe(ends));
   Ref<ProbedStream> stream;
   Outcome written;
   std::vector<char> data(1 << 20, 'w');
   pool.Run([&]() {
      stream = new ProbedStream(ends[1]);
      stream->SetWriteTimeout(0, 4, nullptr);
      stream->AsyncWrite(data.data(), static_cast<int32_t>(data.size()), written.WriteCallback(pool.Get()));
   });
   std::string openDescription = stream->ToString();
   ASSERT_TRUE(written.Wait(std::chrono::milliseconds(8000)));
   EXPECT_TRUE(dynamic_cast<Lattix::TimeoutException*>(written.seenException.get()) != nullptr);
   EXPECT_EQ(0u, MessageOf(written).rfind("Operation timed out: Stream: " + stream->ToString() + ", duration: 00:00:0", 0))
      << MessageOf(written);
   std::string text = log.Text();
   const std::string line = "Write timeout after approximately 5000ms. Closing stream " + openDescription;
   size_t found = text.find(line);
   ASSERT_NE(std::string::npos, found) << text;
   EXPECT_NE(" : ", text.substr(found - 3, 3)) << text;
   EXPECT_EQ(std::string::npos, text.find("Read timeout")) << text;
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsRegistered(stream.Get()));
   stream.Release();
   close(ends[0]);
}

// Both directions hang, armed with 12 s: three ticks each, reached at the same tick. The
// write is checked first, so it alone times out; the close ends the read as canceled.
TEST(TimeoutTicker, BothDirectionsRunOutAtTheThirdTickAndTheWriteIsReported)
{
   OvoTest::CapturedLog log;
   Pool pool;
   int ends[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
   Ref<ProbedStream> stream;
   Outcome written;
   Outcome read;
   std::vector<char> data(8 << 20, 'w');
   char buffer[8];
   int64_t start = Lattix::System::GetMonotonicTimeMicros();
   pool.Run([&]() {
      stream = new ProbedStream(ends[0]);
      stream->SetReadTimeout(12000000, 4, "both");
      stream->SetWriteTimeout(12000000, 4, "both");
      stream->AsyncWrite(data.data(), static_cast<int32_t>(data.size()), written.WriteCallback(pool.Get()));
      stream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
   });
   std::string openDescription = stream->ToString();
   EXPECT_EQ(3, stream->ReadTicks());
   ASSERT_TRUE(written.Wait(std::chrono::milliseconds(20000)));
   int64_t elapsed = Lattix::System::GetMonotonicTimeMicros() - start;
   // Not before the third tick; in a fresh process the fourth would come near 20 s.
   EXPECT_GE(elapsed, 10000000);
   EXPECT_LE(elapsed, 17000000);
   EXPECT_TRUE(dynamic_cast<Lattix::TimeoutException*>(written.seenException.get()) != nullptr);
   EXPECT_EQ(0u, MessageOf(written).rfind("Operation timed out: Stream: " + stream->ToString() + ", duration: 00:00:1", 0))
      << MessageOf(written);
   ASSERT_TRUE(read.Wait());
   EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(read.seenException.get()) != nullptr) << MessageOf(read);
   std::string text = log.Text();
   size_t line = text.find("both : Write timeout after approximately 15000ms. Closing stream " + openDescription);
   ASSERT_NE(std::string::npos, line) << text;
   EXPECT_NE(std::string::npos, text.rfind("warning", line));
   EXPECT_EQ(std::string::npos, text.find("Read timeout")) << text;
   EXPECT_FALSE(GetTimeoutTickerChecker()->IsRegistered(stream.Get()));
   stream.Release();
   close(ends[1]);
}

} // namespace
