#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lattix/http/HttpCnx.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/http/PoolTestSupport.h"

using namespace Lattix;
using namespace Lattix::Http;
using namespace PoolTest;

namespace {

using PrimaryPoolSuite = PoolTest::PoolSuite;

// A real stream that counts how often it is closed.
class CountingStream : public System::Stream, public ObjectImpl {
public:
   explicit CountingStream(System::Stream* inner) : inner_(inner) {}

   void Write(const char* data, int32_t length) override { inner_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { inner_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      Ref<CountingStream> self(this);
      inner_->AsyncWrite(data, length, [self, callback](System::Stream*, Exception* error) {
         callback(self.Get(), error);
      });
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      Ref<CountingStream> self(this);
      inner_->AsyncWriteV(buffers, [self, callback](System::Stream*, Exception* error) {
         callback(self.Get(), error);
      });
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      Ref<CountingStream> self(this);
      inner_->AsyncRead(buffer, size, [self, callback](System::Stream*, Exception* error, int32_t bytes) {
         callback(self.Get(), error, bytes);
      });
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      if (failArming_.load() && timeoutMicros >= 0) {
         throw IOException("read timeout refused by test");
      }
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override
   {
      closes_.fetch_add(1);
      inner_->Close();
   }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }

   int Closes() const { return closes_.load(); }
   // Arming a read timeout throws from now on.
   void FailArming() { failArming_.store(true); }

private:
   ~CountingStream() override = default;

   Ref<System::Stream> inner_;
   std::atomic<int> closes_{0};
   std::atomic<bool> failArming_{false};
};

// A connection over a custom spec whose stream counts its closes.
Ref<HttpCnx> FetchCounted(SecondaryHttpConnectionPool* pool, Openings& openings, uint16_t port,
                          std::vector<Ref<CountingStream>>& streams)
{
   size_t index = openings.Count();
   Fetch fetch = StartFetch(pool);
   Ref<OvoTest::TestOpening> opening = openings.Wait(index);
   EXPECT_FALSE(opening.IsNull());
   if (opening.IsNull()) {
      return nullptr;
   }
   Ref<System::Stream> plain = ConnectedStream(port);
   Ref<CountingStream> counted(new CountingStream(plain.Get()));
   streams.push_back(counted);
   opening->Complete(counted.Get(), nullptr);
   EXPECT_TRUE(fetch.result->Wait());
   return fetch.result->Take();
}

// maxPoolConnections 1 with two servers: returning the second connection
// evicts and closes the first.
TEST_F(PrimaryPoolSuite, SizeLimitEvictsTheOldestOfAnyServer)
{
   AcceptLoop serverA;
   AcceptLoop serverB;
   Ref<ConnectionSpec> specA = TcpSpec(serverA.Port());
   Ref<ConnectionSpec> specB = TcpSpec(serverB.Port());
   MakePrimary(1, 0);
   SecondaryHttpConnectionPool* poolA = MakeSecondary(specA.Get());
   SecondaryHttpConnectionPool* poolB = MakeSecondary(specB.Get());

   Ref<HttpCnx> first = FetchConnection(poolA);
   Ref<HttpCnx> second = FetchConnection(poolB);
   primary_->ReturnConnection(first.Get());
   EXPECT_EQ(1u, primary_->GetSize());
   EXPECT_FALSE(first->IsClosed());

   primary_->ReturnConnection(second.Get());
   EXPECT_TRUE(first->IsClosed());
   EXPECT_FALSE(second->IsClosed());
   EXPECT_EQ(1u, primary_->GetSize());
   EXPECT_EQ(0u, poolA->GetPooledCount());
   EXPECT_EQ(1u, poolB->GetPooledCount());
   EXPECT_TRUE(serverA.WaitClosedByClient(0));
   EXPECT_TRUE(serverB.IsOpenNow(0));

   // The survivor is the one lent next.
   EXPECT_EQ(second.Get(), FetchConnection(poolB).Get());
   EXPECT_EQ(0u, primary_->GetSize());
}

struct IdleRow {
   bool detectRemoteClose;
   int64_t idleTimeout;
   int64_t secondsLater;
   bool evicted;
};

class PrimaryPoolIdleTime : public PrimaryPoolSuite, public ::testing::WithParamInterface<IdleRow> {};

// Idle-time eviction on return, by the pool clock: with remote-close
// detection off, a return idleTimeout or more after the oldest idle
// connection's evicts that one.
TEST_P(PrimaryPoolIdleTime, ReturnEvictsTheOldestWhenItLayIdleTooLong)
{
   const IdleRow row = GetParam();
   std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000000000);
   SetPoolClockForTests([now] { return now->load(); });
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 0, row.detectRemoteClose, row.idleTimeout);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> older = FetchConnection(pool);
   Ref<HttpCnx> newer = FetchConnection(pool);
   primary_->ReturnConnection(older.Get());
   now->fetch_add(row.secondsLater * 1000000);
   primary_->ReturnConnection(newer.Get());

   EXPECT_EQ(row.evicted, older->IsClosed());
   EXPECT_FALSE(newer->IsClosed());
   EXPECT_EQ(row.evicted ? 1u : 2u, primary_->GetSize());
   EXPECT_EQ(row.evicted ? 1u : 2u, pool->GetPooledCount());
   if (row.evicted) {
      EXPECT_TRUE(server.WaitClosedByClient(0));
   }
}

INSTANTIATE_TEST_SUITE_P(PrimaryPool, PrimaryPoolIdleTime,
                         ::testing::Values(IdleRow{false, 10000000, 11, true},
                                           IdleRow{false, 10000000, 10, true},
                                           IdleRow{false, 10000000, 9, false},
                                           IdleRow{false, -1, 11, false},
                                           IdleRow{true, 10000000, 11, false}),
                         [](const ::testing::TestParamInfo<IdleRow>& info) {
                            const IdleRow& row = info.param;
                            return std::string(row.detectRemoteClose ? "Detecting" : "Plain") +
                                   (row.idleTimeout < 0 ? "NoTimeout" : "Timeout10s") + "After" +
                                   std::to_string(row.secondsLater) + "s";
                         });

// A connection lent out but still the last primary entry is dropped from the
// primary list by eviction and stays open; handed back while its primary
// entry still counts, it moves to the front without being counted twice.
TEST_F(PrimaryPoolSuite, LentConnectionStillLastInTheListIsDroppedNotClosed)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(2, 0);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> lent = FetchConnection(pool);
   Ref<HttpCnx> other = FetchConnection(pool);
   Ref<HttpCnx> third = FetchConnection(pool);
   primary_->ReturnConnection(lent.Get());
   primary_->ReturnConnection(other.Get());
   ASSERT_EQ(2u, primary_->GetSize());

   // The server's list lends it; the primary entry is not yet removed.
   ASSERT_TRUE(pool->RemoveConnection(lent.Get()));
   EXPECT_EQ(1u, pool->GetPooledCount());

   // Handed back again: one entry, now the newest.
   primary_->ReturnConnection(lent.Get());
   EXPECT_EQ(2u, primary_->GetSize());
   EXPECT_EQ(2u, pool->GetPooledCount());

   // "other" is the oldest now; lend it from the server's list only.
   ASSERT_TRUE(pool->RemoveConnection(other.Get()));
   primary_->ReturnConnection(third.Get());
   EXPECT_FALSE(other->IsClosed());
   EXPECT_FALSE(lent->IsClosed());
   EXPECT_FALSE(third->IsClosed());
   EXPECT_EQ(2u, primary_->GetSize());
   EXPECT_FALSE(primary_->RemoveConnection(other.Get()));
   EXPECT_EQ(2u, pool->GetPooledCount());
   EXPECT_TRUE(server.WaitAccepted(3));
   EXPECT_TRUE(server.IsOpenNow(1));
}

// CloseAllIdle closes every idle connection of every server once, though each
// is listed in both idle lists; CloseIdleOf only those of one server.
TEST_F(PrimaryPoolSuite, ClosingIdleConnections)
{
   AcceptLoop serverA;
   AcceptLoop serverB;
   Openings openingsA;
   Openings openingsB;
   Ref<ConnectionSpec> specA(new OvoTest::TestCustomSpec("server-a", false, openingsA.Opener()));
   Ref<ConnectionSpec> specB(new OvoTest::TestCustomSpec("server-b", false, openingsB.Opener()));
   MakePrimary(10, 0);
   SecondaryHttpConnectionPool* poolA = MakeSecondary(specA.Get());
   SecondaryHttpConnectionPool* poolB = MakeSecondary(specB.Get());
   std::vector<Ref<CountingStream>> streams;

   std::vector<Ref<HttpCnx>> connections;
   connections.push_back(FetchCounted(poolA, openingsA, serverA.Port(), streams));
   connections.push_back(FetchCounted(poolA, openingsA, serverA.Port(), streams));
   connections.push_back(FetchCounted(poolB, openingsB, serverB.Port(), streams));
   for (const Ref<HttpCnx>& cnx : connections) {
      ASSERT_FALSE(cnx.IsNull());
      primary_->ReturnConnection(cnx.Get());
   }
   ASSERT_EQ(3u, primary_->GetSize());

   primary_->CloseIdleOf(poolB);
   EXPECT_EQ(2u, primary_->GetSize());
   EXPECT_EQ(0u, poolB->GetPooledCount());
   EXPECT_EQ(2u, poolA->GetPooledCount());
   EXPECT_EQ(0, streams[0]->Closes());
   EXPECT_EQ(0, streams[1]->Closes());
   EXPECT_EQ(1, streams[2]->Closes());

   primary_->CloseAllIdle();
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_EQ(0u, poolA->GetPooledCount());
   for (size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(1, streams[i]->Closes());
      EXPECT_TRUE(connections[i]->IsClosed());
   }
   EXPECT_TRUE(serverA.WaitClosedByClient(0));
   EXPECT_TRUE(serverA.WaitClosedByClient(1));
   EXPECT_TRUE(serverB.WaitClosedByClient(0));

   // Nothing idle is left to lend: the next fetch opens a new connection.
   Fetch fetch = StartFetch(poolA);
   EXPECT_TRUE(openingsA.Wait(2).Get() != nullptr);
   openingsA.Wait(2)->Cancel();
   EXPECT_TRUE(fetch.result->Wait());
}

// A connection that cannot be readied for idling (its stream refuses the idle
// time-out) is neither pooled nor lent to the waiting request; when its user
// drops it, the waiter gets a new one.
TEST_F(PrimaryPoolSuite, UnpreparableConnectionIsNotPooled)
{
   AcceptLoop server;
   Openings openings;
   Ref<ConnectionSpec> spec(new OvoTest::TestCustomSpec("server-a", false, openings.Opener()));
   MakePrimary(10, 1, true);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   std::vector<Ref<CountingStream>> streams;

   Ref<HttpCnx> cnx = FetchCounted(pool, openings, server.Port(), streams);
   ASSERT_FALSE(cnx.IsNull());
   Fetch waiting = StartFetch(pool);
   ASSERT_EQ(1u, pool->GetWaitingCount());

   streams[0]->FailArming();
   primary_->ReturnConnection(cnx.Get());
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_EQ(1u, pool->GetWaitingCount());
   EXPECT_EQ(0, waiting.result->Calls());
   EXPECT_EQ(0, streams[0]->Closes());
   EXPECT_FALSE(cnx->IsClosed());

   cnx = nullptr;
   Ref<OvoTest::TestOpening> opening = openings.Wait(1);
   ASSERT_FALSE(opening.IsNull());
   Ref<System::Stream> fresh = ConnectedStream(server.Port());
   ASSERT_TRUE(opening->Complete(fresh.Get(), nullptr));
   ASSERT_TRUE(waiting.result->Wait());
   ASSERT_NE(nullptr, waiting.result->Peek());
   EXPECT_EQ(fresh.Get(), waiting.result->Peek()->GetStream());
}

// CloseRemaining takes the whole list and closes only what is not closed yet.
TEST_F(PrimaryPoolSuite, CloseRemainingClosesWhatIsLeft)
{
   AcceptLoop server;
   Openings openingsA;
   Openings openingsB;
   Ref<ConnectionSpec> specA(new OvoTest::TestCustomSpec("server-a", false, openingsA.Opener()));
   Ref<ConnectionSpec> specB(new OvoTest::TestCustomSpec("server-b", false, openingsB.Opener()));
   MakePrimary(10, 0);
   SecondaryHttpConnectionPool* poolA = MakeSecondary(specA.Get());
   SecondaryHttpConnectionPool* poolB = MakeSecondary(specB.Get());
   std::vector<Ref<CountingStream>> streams;

   Ref<HttpCnx> shutDown = FetchCounted(poolA, openingsA, server.Port(), streams);
   Ref<HttpCnx> open = FetchCounted(poolB, openingsB, server.Port(), streams);
   ASSERT_FALSE(shutDown.IsNull());
   ASSERT_FALSE(open.IsNull());
   primary_->ReturnConnection(shutDown.Get());
   primary_->ReturnConnection(open.Get());
   // A server's shutdown closes its idle connections; they stay in the primary list.
   poolA->Shutdown();
   EXPECT_EQ(1, streams[0]->Closes());
   EXPECT_EQ(0, streams[1]->Closes());
   EXPECT_EQ(2u, primary_->GetSize());

   primary_->CloseRemaining();
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_EQ(1, streams[0]->Closes());
   EXPECT_EQ(1, streams[1]->Closes());
   EXPECT_TRUE(open->IsClosed());
   EXPECT_FALSE(primary_->RemoveConnection(open.Get()));
}

} // namespace
