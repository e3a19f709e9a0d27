/*
 * Runs FdStreamAsio over the ends of real pipes. Streams are built inside Pool::Run because the
 * constructor throws on a thread outside the pool. Synchronous results are copied into locals of
 * the test, while asynchronous ones land in an Outcome that the test waits for on its own thread.
 * Once built, a stream owns its descriptor; after a failed construction the descriptor still
 * belongs to the test.
 */
#include "lattix/asio/FdStreamAsio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <boost/system/system_error.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/AnonPipeBindingInfo.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/asio/StreamTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::System::FdStreamAsio;
using OvoTest::StreamTest::IsOpenDescriptor;
using OvoTest::StreamTest::Outcome;
using OvoTest::StreamTest::Pool;

// The destructor closes the write end unless it was set to -1, and it leaves the read end alone. A
// test that does not hand the read end to a stream therefore closes it itself.
struct Pipe {
   int ends[2] = {-1, -1};
   Pipe() { EXPECT_EQ(0, pipe(ends)); }
   int ReadEnd() const { return ends[0]; }
   int WriteEnd() const { return ends[1]; }
   void CloseWriteEnd()
   {
      close(ends[1]);
      // Without the -1 the destructor would close the same number again, which could by then name
      // another open file.
      ends[1] = -1;
   }
   ~Pipe()
   {
      if (ends[1] >= 0) {
         close(ends[1]);
      }
   }
};

TEST(FdStreamAsio, AfterTheWriterClosedReadsEndWithZeroBytes)
{
   Pool pool;
   Pipe syncPipe;
   Pipe asyncPipe;
   Ref<FdStreamAsio> syncStream;
   Ref<FdStreamAsio> asyncStream;
   Outcome read;
   char buffer[8];
   int32_t count = -1;
   // The three bytes stay in the pipe after its writer closes, so the first read returns 3 and the
   // second meets the end of data. The other pipe stays empty and meets it at once.
   EXPECT_EQ(3, write(syncPipe.WriteEnd(), "out", 3));
   syncPipe.CloseWriteEnd();
   asyncPipe.CloseWriteEnd();
   pool.Run([&]() {
      syncStream = new FdStreamAsio(syncPipe.ReadEnd());
      asyncStream = new FdStreamAsio(asyncPipe.ReadEnd());
      EXPECT_EQ(3, syncStream->Read(buffer, sizeof(buffer)));
      count = syncStream->Read(buffer, sizeof(buffer));
      asyncStream->AsyncRead(buffer, sizeof(buffer), read.ReadCallback(pool.Get()));
   });
   EXPECT_EQ(0, count);
   ASSERT_TRUE(read.Wait());
   EXPECT_EQ(nullptr, read.seenException);
   EXPECT_EQ(0, read.seenBytes);
   // The stream owns the descriptor: closing it closes the descriptor.
   pool.Run([&]() { syncStream->Close(); });
   EXPECT_FALSE(IsOpenDescriptor(syncPipe.ReadEnd()));
}

TEST(FdStreamAsio, BindingNamesTheDescriptorOnBothEnds)
{
   Pool pool;
   Pipe pipeEnds;
   Ref<FdStreamAsio> stream;
   pool.Run([&]() { stream = new FdStreamAsio(pipeEnds.WriteEnd()); });
   int writeEnd = pipeEnds.WriteEnd();
   // The stream owns the write end now. Forgetting it here keeps the destructor from closing it a
   // second time, and the number was saved above for the comparison.
   pipeEnds.ends[1] = -1;
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   ASSERT_TRUE(stream->GetBindingInfo(typeid(Lattix::System::AnonPipeBindingInfo), local, remote));
   Ref<Lattix::System::AnonPipeBindingInfo> pipeBinding = Lattix::RefCast<Lattix::System::AnonPipeBindingInfo>(local);
   EXPECT_EQ(writeEnd, pipeBinding->GetFd());
   std::string expected = "<fd " + std::to_string(pipeBinding->GetFd()) + ">";
   EXPECT_EQ(expected, local->ToString());
   EXPECT_EQ(expected, remote->ToString());
   EXPECT_NE(std::string::npos, stream->ToString().find(expected));
   EXPECT_FALSE(stream->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote));
   EXPECT_TRUE(local.IsNull());
   EXPECT_TRUE(remote.IsNull());

   // A zero-length write on a pipe is an empty transfer, not a readiness wait.
   Outcome written;
   pool.Run([&]() { stream->AsyncWrite(nullptr, 0, written.WriteCallback(pool.Get())); });
   ASSERT_TRUE(written.Wait());
   EXPECT_EQ(nullptr, written.seenException);
   close(pipeEnds.ReadEnd());
}

TEST(FdStreamAsio, ADescriptorThatCannotBeTakenStaysTheCallers)
{
   Pool pool;
   Pipe pipeEnds;
   // The test thread is not one of the pool's workers, although a pool exists.
   EXPECT_THROW(Ref<FdStreamAsio>(new FdStreamAsio(pipeEnds.ReadEnd())), Lattix::WrongThreadException);
   EXPECT_TRUE(IsOpenDescriptor(pipeEnds.ReadEnd()));
   std::string what;
   pool.Run([&]() {
      try {
         Ref<FdStreamAsio> stream(new FdStreamAsio(-1));
      } catch (const boost::system::system_error& error) {
         what = error.what();
      }
   });
   // Searching backwards from position 0 can match just at the start, so this checks a prefix.
   EXPECT_EQ(0u, what.rfind("assign", 0)) << what;
   close(pipeEnds.ReadEnd());
}

} // namespace
