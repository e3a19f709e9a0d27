// Bounded stress of the TCP sockets on loopback: concurrent directions, closes
// racing blocked calls, streams outliving their users, and accepts under load.
// Lock ranks are checked on every lock; a violation ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "tests/lattix/asio/TcpLoopbackEcho.h"
#include "tests/lattix/asio/TcpTestSupport.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using Lattix::System::TCPClientSocket;
using Lattix::System::TCPServerSocket;
using OvoTest::MakeClient;
using OvoTest::Outcome;
using OvoTest::SeenError;

// The server is already listening on return, so a client can connect to the port at once.
Ref<TCPServerSocket> MakeServer(uint16_t& port)
{
   Ref<TCPServerSocket> server = OvoTest::MakeServer();
   port = OvoTest::ListenOnLoopback(server.Get());
   return server;
}

// A thread of its own, enlisted in the pool for the synchronous calls it makes.
std::thread PoolThread(Lattix::System::ThreadPoolFair* pool, const std::function<void()>& body)
{
   // The pool pointer and the function are copied into the thread, but whatever the body captured
   // by reference still belongs to the caller, who must join before those locals go.
   return std::thread([pool, body]() {
      pool->EnlistThread();
      body();
      pool->DelistThread();
   });
}

struct Pair {
   Ref<TCPServerSocket> server;
   Ref<TCPClientSocket> client;
   Ref<Stream> accepted;
};

Pair Connect()
{
   Pair pair;
   uint16_t port = 0;
   pair.server = MakeServer(port);
   pair.client = MakeClient();
   // One thread can do both steps in this order because the kernel completes the handshake for a
   // listening socket and queues the connection until Accept takes it.
   pair.client->Connect("127.0.0.1", port);
   pair.server->Accept(pair.accepted);
   return pair;
}

TEST(TCPSocketStress, ReadAndWriteRunTogetherOnOneStream)
{
   // Declared first so that it is destroyed last, after the pair has released its sockets and
   // streams.
   OvoTest::EnlistedPool pool("XA");
   Pair pair = Connect();
   std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(pair.accepted.Get());
   const std::string chunk = OvoTest::PatternMessage(65536);
   // 48 chunks of 65536 bytes make 3145728 bytes in each direction.
   const int chunks = 48;
   std::string received;
   // Reading has to run beside the writing. The echo starts no new read while its own write is
   // pending, so with nobody reading here the socket buffers could fill up and block the writer
   // for good.
   std::thread reader = PoolThread(pool.Get(), [&]() {
      std::vector<char> buffer(32768);
      while (received.size() < chunk.size() * chunks) {
         int32_t bytes = pair.client->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
         if (bytes <= 0) {
            break;
         }
         received.append(buffer.data(), static_cast<size_t>(bytes));
      }
   });
   std::thread writer = PoolThread(pool.Get(), [&]() {
      for (int i = 0; i < chunks; ++i) {
         pair.client->Write(chunk.data(), static_cast<int32_t>(chunk.size()));
      }
   });
   writer.join();
   reader.join();
   // Both threads are joined, so the string can be read without a lock. A stream that ended early
   // shows up here as a short size.
   ASSERT_EQ(chunk.size() * chunks, received.size());
   for (int i = 0; i < chunks; ++i) {
      ASSERT_EQ(0, received.compare(chunk.size() * i, chunk.size(), chunk)) << "chunk " << i;
   }
   // The echo ends when it sees the peer close, so this has to come before waiting for its end.
   pair.client->Close();
   int64_t echoed = 0;
   EXPECT_TRUE(echo->WaitForEnd(echoed));
   pair.accepted->Close();
   pair.server->Close();
}

TEST(TCPSocketStress, CloseEndsABlockedSynchronousRead)
{
   OvoTest::EnlistedPool pool("XB");
   for (int round = 0; round < 30; ++round) {
      Pair pair = Connect();
      Outcome<std::string> ended;
      std::thread reader = PoolThread(pool.Get(), [&]() {
         char buffer[64];
         try {
            int32_t bytes = pair.client->Read(buffer, sizeof(buffer));
            ended.Set("returned " + std::to_string(bytes));
         } catch (const Lattix::CanceledException&) {
            ended.Set("canceled");
         } catch (const Lattix::TimeoutException&) {
            // The close came before the read started.
            ended.Set("closed before");
         } catch (const Exception& error) {
            ended.Set(std::string("other: ") + error.what());
         }
      });
      // Odd rounds give the reader a chance to get into its read first; even rounds close at once.
      // This varies which side wins the race.
      if (round % 2 == 1) {
         std::this_thread::yield();
      }
      pair.client->Close();
      std::string how;
      ASSERT_TRUE(ended.Wait(how)) << "round " << round << ": the read stays blocked";
      reader.join();
      // Each of the three accepted results is a valid end of the race. Received bytes or another
      // exception fail the round.
      EXPECT_TRUE(how == "canceled" || how == "closed before" || how == "returned 0") << how;
      pair.accepted->Close();
      pair.server->Close();
   }
}

TEST(TCPSocketStress, PendingReadKeepsItsStreamAlive)
{
   OvoTest::EnlistedPool pool("XC");
   for (int round = 0; round < 20; ++round) {
      Pair pair = Connect();
      Outcome<std::pair<std::string, int32_t>> read;
      // The callback shares ownership of the buffer, so the memory stays valid for as long as the
      // read may write to it.
      auto buffer = std::make_shared<std::vector<char>>(16);
      pair.client->AsyncRead(buffer->data(), 16, [&read, buffer](Stream* stream, Exception* exception, int32_t bytes) {
         std::string text = exception != nullptr ? exception->what() : std::string(buffer->data(), bytes);
         // The stream is still usable here although nobody else holds it.
         stream->Close();
         read.Set({text, bytes});
      });
      // Gives up the test's only reference while the read is pending; from here the operation
      // itself has to keep the stream alive.
      pair.client = nullptr;
      bool peerCloses = round % 2 == 1;
      if (peerCloses) {
         pair.accepted->Close();
      } else {
         pair.accepted->Write("hello", 5);
      }
      std::pair<std::string, int32_t> seen;
      ASSERT_TRUE(read.Wait(seen)) << "round " << round;
      // Odd rounds end the read with 0 bytes because the peer closed, even rounds with the 5 bytes
      // of "hello".
      EXPECT_EQ(peerCloses ? 0 : 5, seen.second) << seen.first;
      if (!peerCloses) {
         EXPECT_EQ("hello", seen.first);
      }
      pair.accepted->Close();
      pair.server->Close();
   }
}

TEST(TCPSocketStress, ManyConnectsAgainstOnePendingAcceptWithCloseMidway)
{
   OvoTest::EnlistedPool pool("XD");
   uint16_t port = 0;
   Ref<TCPServerSocket> server = MakeServer(port);
   std::mutex mutex;
   std::vector<Ref<Stream>> accepted;
   std::atomic<int> acceptEnds{0};
   Outcome<int> acceptedCount;
   std::function<void()> acceptNext;
   // Each successful accept starts the next one from its own callback, so one accept at a time is
   // pending. The first exception ends the chain.
   acceptNext = [&]() {
      server->AsyncAccept([&](ServerSocket*, Exception* exception, Stream* stream) {
         if (exception != nullptr) {
            acceptEnds.fetch_add(1);
            if (stream != nullptr) {
               stream->Close();
            }
            acceptedCount.Set(-1);
            return;
         }
         size_t count = 0;
         {
            std::lock_guard<std::mutex> guard(mutex);
            accepted.push_back(stream);
            count = accepted.size();
         }
         // Set is called after the guard's block, so the list's mutex is not held while the
         // Outcome takes its own.
         acceptedCount.Set(static_cast<int>(count));
         acceptNext();
      });
   };
   acceptNext();

   const int clients = 60;
   std::vector<Ref<TCPClientSocket>> sockets;
   Outcome<SeenError> connects;
   for (int i = 0; i < clients; ++i) {
      Ref<TCPClientSocket> client = MakeClient();
      client->AsyncConnect("127.0.0.1", port, [&connects](TCPClientSocket*, Exception* exception) {
         connects.Set(OvoTest::Describe(exception));
      });
      sockets.push_back(client);
   }
   // Close once some connections went through, while the others are still arriving.
   int count = 0;
   // Index 9 waits for the tenth delivered value, well before all 60 clients are through.
   ASSERT_TRUE(acceptedCount.Wait(count, 9));
   server->Close();
   SeenError seen;
   // Index 59 is the sixtieth result. Only its arrival is checked, not its content, because
   // connects that meet the closed server may fail.
   ASSERT_TRUE(connects.Wait(seen, clients - 1)) << "every connect ends";
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return acceptEnds.load() >= 1; })) << "the pending accept ends";
   Outcome<SeenError> afterClose;
   // An accept on a closed server still reports through its callback, with an exception, instead
   // of throwing from the call.
   server->AsyncAccept([&](ServerSocket*, Exception* exception, Stream*) { afterClose.Set(OvoTest::Describe(exception)); });
   ASSERT_TRUE(afterClose.Wait(seen));
   EXPECT_EQ("Invalid state", seen.message);
   {
      std::lock_guard<std::mutex> guard(mutex);
      EXPECT_GE(accepted.size(), 10u);
      for (const Ref<Stream>& stream : accepted) {
         stream->Close();
      }
      // Drops the stream references here, while the pool still runs.
      accepted.clear();
   }
   for (const Ref<TCPClientSocket>& client : sockets) {
      client->Close();
   }
   acceptNext = nullptr;
}

} // namespace
