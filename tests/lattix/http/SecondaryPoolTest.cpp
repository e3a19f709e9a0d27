#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/HttpCnx.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "tests/lattix/http/PoolTestSupport.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/RefusedPort.h"

using namespace Lattix;
using namespace Lattix::Http;
using namespace PoolTest;

namespace {

using SecondaryPoolSuite = PoolTest::PoolSuite;

std::string RefusedText(ConnectionSpec* spec, int32_t limit)
{
   return "[IncConnectionCount] Cannot increment number of connections to " + spec->ToString() +
          " as max connections (" + std::to_string(limit) + ") already in use";
}

std::string DecText(ConnectionSpec* spec, int32_t count)
{
   return "[DecConnectionCount] Number of connections to " + spec->ToString() + " dec to " + std::to_string(count);
}

enum class Freed { RETURNED, DROPPED };

class SecondaryPoolLimit : public SecondaryPoolSuite, public ::testing::WithParamInterface<Freed> {};

// Limit 2, three requests: the third waits, and is served by the first
// connection handed back (never pooled) or by a new one once a connection goes.
TEST_P(SecondaryPoolLimit, ThirdRequestWaitsForAConnection)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 2);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   HttpTest::LogWatch log;

   Ref<HttpCnx> first = FetchConnection(pool);
   Ref<HttpCnx> second = FetchConnection(pool);
   ASSERT_FALSE(first.IsNull());
   ASSERT_FALSE(second.IsNull());
   EXPECT_NE(first.Get(), second.Get());
   EXPECT_EQ(2, pool->GetOpenConnectionCount());

   Fetch third = StartFetch(pool);
   EXPECT_EQ(1u, pool->GetWaitingCount());
   EXPECT_EQ(0, third.result->Calls());
   EXPECT_TRUE(log.WaitForText(RefusedText(spec.Get(), 2)));

   if (GetParam() == Freed::RETURNED) {
      HttpCnx* returned = first.Get();
      std::string reusing = "[ReturnConnection] Reusing stream " + returned->ToString() + " for pending conn to " +
                            spec->ToString();
      primary_->ReturnConnection(returned);
      ASSERT_TRUE(third.result->Wait());
      EXPECT_TRUE(third.result->Async());
      EXPECT_EQ(returned, third.result->Peek());
      EXPECT_TRUE(log.WaitForText(reusing));
      EXPECT_EQ(0u, primary_->GetSize());
      EXPECT_EQ(0u, pool->GetPooledCount());
      EXPECT_TRUE(server.WaitAccepted(2));
      EXPECT_EQ(2, pool->GetOpenConnectionCount());
   } else {
      // The dropped connection's address may be reused by the new one: its
      // stream, kept here, is what tells them apart.
      Ref<System::Stream> droppedStream(first->GetStream());
      first = nullptr;
      ASSERT_TRUE(third.result->Wait());
      EXPECT_FALSE(third.result->Error().failed) << third.result->Error().message;
      ASSERT_NE(nullptr, third.result->Peek());
      EXPECT_NE(droppedStream.Get(), third.result->Peek()->GetStream());
      EXPECT_TRUE(server.WaitAccepted(3));
      EXPECT_EQ(2, pool->GetOpenConnectionCount());
   }
   EXPECT_EQ(0u, pool->GetWaitingCount());
   EXPECT_EQ(1, third.result->Calls());
}

INSTANTIATE_TEST_SUITE_P(SecondaryPool, SecondaryPoolLimit, ::testing::Values(Freed::RETURNED, Freed::DROPPED),
                         [](const ::testing::TestParamInfo<Freed>& info) {
                            return std::string(info.param == Freed::RETURNED ? "Returned" : "Dropped");
                         });

enum class OpenFailure { REPORTED, THROWN };

class SecondaryPoolOpenFailure : public SecondaryPoolSuite, public ::testing::WithParamInterface<OpenFailure> {};

// A connection that cannot be opened, whether the opening reports the failure
// or throws as it starts, fails its request on a pool thread, frees its slot,
// and the request that waited behind it is served by a new attempt.
TEST_P(SecondaryPoolOpenFailure, UnopenableConnectionFreesItsSlotForTheNextWaiter)
{
   const bool thrown = GetParam() == OpenFailure::THROWN;
   AcceptLoop server;
   Openings openings;
   OvoTest::TestCustomSpec::Opener record = openings.Opener();
   Ref<ConnectionSpec> spec(new OvoTest::TestCustomSpec(
      "custom-host", false, [&openings, record, thrown](OvoTest::TestOpening* opening) {
         bool first = openings.Count() == 0;
         record(opening);
         if (thrown && first) {
            throw IOException("connection refused by test");
         }
      }));
   MakePrimary(10, 1);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   HttpTest::LogWatch log;

   Fetch first = StartFetch(pool, true);
   Fetch second = StartFetch(pool);
   if (!thrown) {
      ASSERT_EQ(1u, openings.Count());
      EXPECT_EQ(1u, pool->GetWaitingCount());
      IOException refused("connection refused by test");
      ASSERT_TRUE(openings.Wait(0)->Complete(nullptr, &refused));
   }
   ASSERT_TRUE(first.result->Wait());
   EXPECT_EQ("connection refused by test", first.result->Error().message);
   EXPECT_TRUE(OvoTest::IsType<IOException>(first.result->Error()));
   EXPECT_TRUE(first.result->Async());
   if (thrown) {
      EXPECT_NE(std::this_thread::get_id(), first.result->Thread());
   }
   EXPECT_EQ(nullptr, first.result->Peek());
   ASSERT_TRUE(log.WaitForText("Failed to get pooled connection; " + spec->ToString() + ", "));
   std::string failed = log.LineWith("Failed to get pooled connection; " + spec->ToString() + ", ");
   EXPECT_NE(std::string::npos, failed.find("msec, ")) << failed;
   EXPECT_NE(std::string::npos, failed.find("connection refused by test")) << failed;

   Ref<OvoTest::TestOpening> retry = openings.Wait(1);
   ASSERT_FALSE(retry.IsNull());
   Ref<System::Stream> stream = ConnectedStream(server.Port());
   ASSERT_TRUE(retry->Complete(stream.Get(), nullptr));
   ASSERT_TRUE(second.result->Wait());
   EXPECT_FALSE(second.result->Error().failed) << second.result->Error().message;
   ASSERT_NE(nullptr, second.result->Peek());
   EXPECT_EQ(stream.Get(), second.result->Peek()->GetStream());
   EXPECT_EQ(1, pool->GetOpenConnectionCount());
   EXPECT_EQ(2u, openings.Count());
}

INSTANTIATE_TEST_SUITE_P(SecondaryPool, SecondaryPoolOpenFailure,
                         ::testing::Values(OpenFailure::REPORTED, OpenFailure::THROWN),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) {
                            return std::string(info.param == OpenFailure::REPORTED ? "Reported" : "Thrown");
                         });

// A refused port: the connect error reaches the request, logged with the
// duration, and the slot is given back.
TEST_F(SecondaryPoolSuite, RefusedPortFailsWithTheConnectError)
{
   Ref<ConnectionSpec> spec = TcpSpec(OvoTest::RefusedPort());
   MakePrimary(10, 1);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   HttpTest::LogWatch log;

   Fetch fetch = StartFetch(pool);
   ASSERT_TRUE(fetch.result->Wait());
   EXPECT_TRUE(fetch.result->Error().failed);
   EXPECT_EQ(nullptr, fetch.result->Peek());
   EXPECT_TRUE(log.WaitForText(DecText(spec.Get(), 0)));
   ASSERT_TRUE(log.WaitForText("Failed to get pooled connection; " + spec->ToString() + ", "));
   std::string failed = log.LineWith("Failed to get pooled connection; " + spec->ToString() + ", ");
   EXPECT_NE(std::string::npos, failed.find(fetch.result->Error().message)) << failed;
   EXPECT_NE(std::string::npos, failed.find("duration: ")) << failed;
   EXPECT_EQ(0, pool->GetOpenConnectionCount());
}

// Served from the idle list: a direct fetch completes inside the call with
// completedAsynchronously false, an ordinary one on a pool thread with true;
// the newest idle connection goes first.
TEST_F(SecondaryPoolSuite, IdleConnectionsAreLentNewestFirst)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 0);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> older = FetchConnection(pool);
   Ref<HttpCnx> newer = FetchConnection(pool);
   primary_->ReturnConnection(older.Get());
   primary_->ReturnConnection(newer.Get());
   EXPECT_EQ(2u, pool->GetPooledCount());
   EXPECT_EQ(2u, primary_->GetSize());

   Fetch direct = StartFetch(pool, true);
   EXPECT_EQ(1, direct.result->Calls());
   EXPECT_FALSE(direct.result->Async());
   EXPECT_EQ(std::this_thread::get_id(), direct.result->Thread());
   EXPECT_EQ(newer.Get(), direct.result->Peek());

   Fetch queued = StartFetch(pool, false);
   ASSERT_TRUE(queued.result->Wait());
   EXPECT_TRUE(queued.result->Async());
   EXPECT_NE(std::this_thread::get_id(), queued.result->Thread());
   EXPECT_EQ(older.Get(), queued.result->Peek());

   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_TRUE(server.WaitAccepted(2));
   EXPECT_EQ(2, pool->GetOpenConnectionCount());
   EXPECT_EQ(2, primary_->GetHits());
}

// A direct fetch that finds an idle connection while an older request waits
// serves the older one, inside the call and with completedAsynchronously
// true, and waits itself.
TEST_F(SecondaryPoolSuite, DirectFetchServesAnOlderWaiterFirst)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 1, true);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> cnx = FetchConnection(pool);
   ASSERT_FALSE(cnx.IsNull());
   primary_->ReturnConnection(cnx.Get());
   ASSERT_EQ(1u, pool->GetPooledCount());
   // Claimed while it lies in the lists (as a return to a waiter does): the
   // next request cannot have it, and the limit keeps it waiting.
   ASSERT_TRUE(cnx->TryClaim());
   Fetch older = StartFetch(pool);
   ASSERT_EQ(1u, pool->GetWaitingCount());
   ASSERT_TRUE(cnx->PrepareIdle());

   Fetch direct = StartFetch(pool, true);
   EXPECT_EQ(1, older.result->Calls());
   EXPECT_TRUE(older.result->Async());
   EXPECT_EQ(std::this_thread::get_id(), older.result->Thread());
   EXPECT_EQ(cnx.Get(), older.result->Peek());
   EXPECT_EQ(0, direct.result->Calls());
   EXPECT_EQ(1u, pool->GetWaitingCount());
   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_EQ(1, pool->GetOpenConnectionCount());
   cnx->Close();
}

// A direct completion that hands the connection straight back: it lies in
// both idle lists afterwards, so the pool's limits still see it.
TEST_F(SecondaryPoolSuite, ConnectionHandedBackInsideTheCompletionStaysInBothLists)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   PrimaryHttpConnectionPool* primary = MakePrimary(1, 0);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> cnx = FetchConnection(pool);
   primary->ReturnConnection(cnx.Get());
   ASSERT_EQ(1u, primary->GetSize());

   int calls = 0;
   Ref<PendingRequestItem> pending;
   pool->AsyncGetConnection(
      true,
      [&](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
         ++calls;
         EXPECT_FALSE(completedAsynchronously);
         EXPECT_EQ(nullptr, error);
         primary->ReturnConnection(dynamic_cast<HttpCnx*>(transaction));
      },
      pending);
   ASSERT_EQ(1, calls);
   EXPECT_EQ(1u, pool->GetPooledCount());
   EXPECT_EQ(1u, primary->GetSize());

   // The number limit still applies to it: a second server's return evicts it.
   AcceptLoop otherServer;
   Ref<ConnectionSpec> otherSpec = TcpSpec(otherServer.Port());
   SecondaryHttpConnectionPool* other = MakeSecondary(otherSpec.Get());
   Ref<HttpCnx> second = FetchConnection(other);
   primary->ReturnConnection(second.Get());
   EXPECT_TRUE(cnx->IsClosed());
   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_EQ(1u, primary->GetSize());
}

enum class CancelAt { WAITING, WAITING_WITH_ERROR, WAITING_BY_ITEM, CONNECTING, COMPLETED };

std::string CancelAtName(const ::testing::TestParamInfo<CancelAt>& info)
{
   static const char* const names[] = {"Waiting", "WaitingWithError", "WaitingByItem", "Connecting", "Completed"};
   return names[static_cast<int>(info.param)];
}

class SecondaryPoolCancel : public SecondaryPoolSuite, public ::testing::WithParamInterface<CancelAt> {};

TEST_P(SecondaryPoolCancel, CancelByState)
{
   AcceptLoop server;
   Openings openings;
   Ref<ConnectionSpec> spec(new OvoTest::TestCustomSpec("custom-host", false, openings.Opener()));
   MakePrimary(10, 1);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   HttpTest::LogWatch log;

   Fetch first = StartFetch(pool);
   Ref<OvoTest::TestOpening> opening = openings.Wait(0);
   ASSERT_FALSE(opening.IsNull());

   switch (GetParam()) {
   case CancelAt::WAITING:
   case CancelAt::WAITING_WITH_ERROR:
   case CancelAt::WAITING_BY_ITEM: {
      Fetch waiting = StartFetch(pool);
      ASSERT_EQ(1u, pool->GetWaitingCount());
      IOException gone("caller gave up");
      bool canceled = GetParam() == CancelAt::WAITING_BY_ITEM
                         ? static_cast<System::ScheduledItem*>(waiting.pending.Get())->Cancel()
                         : waiting.pending->Cancel(GetParam() == CancelAt::WAITING_WITH_ERROR ? &gone : nullptr);
      EXPECT_TRUE(canceled);
      ASSERT_TRUE(waiting.result->Wait());
      EXPECT_TRUE(waiting.result->Async());
      EXPECT_EQ(nullptr, waiting.result->Peek());
      if (GetParam() == CancelAt::WAITING_WITH_ERROR) {
         EXPECT_EQ("caller gave up", waiting.result->Error().message);
         EXPECT_TRUE(OvoTest::IsType<IOException>(waiting.result->Error()));
      } else {
         EXPECT_EQ("Operation was canceled", waiting.result->Error().message);
         EXPECT_TRUE(OvoTest::IsType<CanceledException>(waiting.result->Error()));
      }
      EXPECT_EQ(0u, pool->GetWaitingCount());
      // The connect of the first request goes on.
      EXPECT_EQ(0, first.result->Calls());
      EXPECT_FALSE(waiting.pending->Cancel(nullptr));
      EXPECT_EQ(1, waiting.result->Calls());
      opening->Cancel();
      break;
   }
   case CancelAt::CONNECTING:
      EXPECT_FALSE(first.pending->Cancel(nullptr));
      ASSERT_TRUE(first.result->Wait());
      EXPECT_EQ("Operation was canceled", first.result->Error().message);
      EXPECT_EQ(nullptr, first.result->Peek());
      EXPECT_TRUE(log.WaitForText(DecText(spec.Get(), 0)));
      EXPECT_EQ(0, pool->GetOpenConnectionCount());
      // The opening was aborted: it can no longer complete.
      EXPECT_FALSE(opening->Complete(nullptr, nullptr));
      break;
   case CancelAt::COMPLETED: {
      Ref<System::Stream> stream = ConnectedStream(server.Port());
      ASSERT_TRUE(opening->Complete(stream.Get(), nullptr));
      ASSERT_TRUE(first.result->Wait());
      ASSERT_NE(nullptr, first.result->Peek());
      EXPECT_FALSE(first.pending->Cancel(nullptr));
      EXPECT_EQ(1, first.result->Calls());
      EXPECT_FALSE(first.result->Peek()->IsClosed());
      EXPECT_EQ(1, pool->GetOpenConnectionCount());
      EXPECT_TRUE(server.WaitAccepted(1));
      EXPECT_TRUE(server.IsOpenNow(0));
      break;
   }
   }
}

INSTANTIATE_TEST_SUITE_P(SecondaryPool, SecondaryPoolCancel,
                         ::testing::Values(CancelAt::WAITING, CancelAt::WAITING_WITH_ERROR,
                                           CancelAt::WAITING_BY_ITEM, CancelAt::CONNECTING,
                                           CancelAt::COMPLETED),
                         CancelAtName);

class SecondaryPoolClosedReturn : public SecondaryPoolSuite, public ::testing::WithParamInterface<bool> {};

// A connection closed by its user and handed back is neither pooled nor
// given to the waiting request; when it goes, the waiter gets a new one.
TEST_P(SecondaryPoolClosedReturn, ClosedConnectionIsNeitherPooledNorLent)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 1, GetParam());
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> used = FetchConnection(pool);
   ASSERT_FALSE(used.IsNull());
   Fetch waiting = StartFetch(pool);
   ASSERT_EQ(1u, pool->GetWaitingCount());

   used->Close();
   primary_->ReturnConnection(used.Get());
   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_EQ(0u, primary_->GetSize());
   EXPECT_EQ(1u, pool->GetWaitingCount());
   EXPECT_EQ(0, waiting.result->Calls());

   // The closed connection's address may be reused by the new one: its
   // stream, kept here, is what tells them apart.
   Ref<System::Stream> closedStream(used->GetStream());
   used = nullptr;
   ASSERT_TRUE(waiting.result->Wait());
   EXPECT_FALSE(waiting.result->Error().failed) << waiting.result->Error().message;
   ASSERT_NE(nullptr, waiting.result->Peek());
   EXPECT_NE(closedStream.Get(), waiting.result->Peek()->GetStream());
   EXPECT_FALSE(waiting.result->Peek()->IsClosed());
   EXPECT_TRUE(server.WaitAccepted(2));
   EXPECT_TRUE(server.WaitClosedByClient(0));
}

INSTANTIATE_TEST_SUITE_P(SecondaryPool, SecondaryPoolClosedReturn, ::testing::Bool());

// Hits count connections lent from the idle lists; every look into an empty
// idle list is a miss, even when a new connection follows, so a request that
// waits counts more than one.
TEST_F(SecondaryPoolSuite, HitsAndMisses)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 1);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   HttpTest::LogWatch log;

   Ref<HttpCnx> cnx = FetchConnection(pool);
   EXPECT_EQ(0, primary_->GetHits());
   EXPECT_EQ(1, primary_->GetMisses());

   primary_->ReturnConnection(cnx.Get());
   cnx = FetchConnection(pool);
   EXPECT_EQ(1, primary_->GetHits());
   EXPECT_EQ(1, primary_->GetMisses());

   // Waits: a miss; handed the returned connection: no count.
   Fetch waiting = StartFetch(pool);
   EXPECT_EQ(2, primary_->GetMisses());
   primary_->ReturnConnection(cnx.Get());
   ASSERT_TRUE(waiting.result->Wait());
   EXPECT_EQ(1, primary_->GetHits());
   EXPECT_EQ(2, primary_->GetMisses());

   // Waits again; the connection goes, the retry looks into the idle list once more.
   cnx = waiting.result->Take();
   Fetch again = StartFetch(pool);
   EXPECT_EQ(3, primary_->GetMisses());
   cnx = nullptr;
   ASSERT_TRUE(again.result->Wait());
   EXPECT_FALSE(again.result->Error().failed) << again.result->Error().message;
   EXPECT_EQ(1, primary_->GetHits());
   EXPECT_EQ(4, primary_->GetMisses());
}

// A negative per-server limit never refuses a connection; 0 neither.
TEST_F(SecondaryPoolSuite, NonPositiveLimitNeverRefuses)
{
   AcceptLoop server;
   for (int32_t limit : {-1, 0}) {
      SCOPED_TRACE(limit);
      Ref<ConnectionSpec> spec = TcpSpec(server.Port());
      MakePrimary(10, limit);
      SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
      std::vector<Ref<HttpCnx>> held;
      for (int i = 0; i < 5; ++i) {
         held.push_back(FetchConnection(pool));
         ASSERT_FALSE(held.back().IsNull());
      }
      EXPECT_EQ(5, pool->GetOpenConnectionCount());
      EXPECT_EQ(0u, pool->GetWaitingCount());
   }
}

// Shutdown closes the idle connections and fails every waiting request with
// "Operation was canceled".
TEST_F(SecondaryPoolSuite, ShutdownFailsWaitersAndClosesIdle)
{
   AcceptLoop server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   MakePrimary(10, 2);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());

   Ref<HttpCnx> idle = FetchConnection(pool);
   Ref<HttpCnx> used = FetchConnection(pool);
   primary_->ReturnConnection(idle.Get());
   ASSERT_EQ(1u, pool->GetPooledCount());
   ASSERT_TRUE(server.WaitAccepted(2));

   pool->Shutdown();
   EXPECT_TRUE(idle->IsClosed());
   EXPECT_FALSE(used->IsClosed());
   EXPECT_EQ(0u, pool->GetPooledCount());
   EXPECT_TRUE(server.WaitClosedByClient(0));

   // Both slots are still taken: the closed one lies in the primary list.
   Fetch waiting = StartFetch(pool);
   ASSERT_EQ(1u, pool->GetWaitingCount());
   pool->Shutdown();
   ASSERT_TRUE(waiting.result->Wait());
   EXPECT_EQ("Operation was canceled", waiting.result->Error().message);
   EXPECT_TRUE(OvoTest::IsType<CanceledException>(waiting.result->Error()));
   EXPECT_EQ(0u, pool->GetWaitingCount());
}

// Calls that need the pool's lock made without it, and membership records
// that disagree with their list, are fatal.
TEST_F(SecondaryPoolSuite, MisuseIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   AcceptLoop server;
   AcceptLoop otherServer;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   Ref<ConnectionSpec> otherSpec = TcpSpec(otherServer.Port());
   PrimaryHttpConnectionPool* primary = MakePrimary(1, 0);
   SecondaryHttpConnectionPool* pool = MakeSecondary(spec.Get());
   SecondaryHttpConnectionPool* other = MakeSecondary(otherSpec.Get());

   struct Case {
      const char* what;
      std::function<void()> misuse;
      const char* panic;
   };
   const Case cases[] = {
      {"idle connection taken without the lock",
       [&] {
          Ref<HttpCnx> cnx;
          pool->TakeIdleConnection(cnx);
       },
       "ASSERT .*lattix/http/SecondaryHttpConnectionPool.cpp"},
      {"count raised without the lock", [&] { pool->IncConnectionCount(); },
       "ASSERT .*lattix/http/SecondaryHttpConnectionPool.cpp"},
      {"waiting request popped without the lock",
       [&] {
          Ref<SecondaryHttpConnectionPool::PendingConnectionRequest> request;
          pool->PopPendingConnection(request);
       },
       "ASSERT .*lattix/http/SecondaryHttpConnectionPool.cpp"},
      {"open connection removed as closed",
       [&] {
          Ref<HttpCnx> cnx = FetchConnection(pool);
          pool->RemoveClosedIdleConnection(cnx.Get());
       },
       "ASSERT .*lattix/http/SecondaryHttpConnectionPool.cpp"},
      {"server record of another generation at lending",
       [&] {
          Ref<HttpCnx> cnx = FetchConnection(pool);
          primary->ReturnConnection(cnx.Get());
          cnx->secondaryMembership->generation += 1;
          StartFetch(pool, true);
       },
       "ASSERT .*lattix/http/SecondaryHttpConnectionPool.cpp"},
      {"primary record of another generation at eviction",
       [&] {
          Ref<HttpCnx> oldest = FetchConnection(pool);
          Ref<HttpCnx> newest = FetchConnection(other);
          primary->ReturnConnection(oldest.Get());
          oldest->primaryMembership->generation += 1;
          primary->ReturnConnection(newest.Get());
       },
       "ASSERT .*lattix/http/PrimaryHttpConnectionPool.cpp"},
   };
   for (const Case& item : cases) {
      EXPECT_DEATH(
         {
            OvoTest::LogPanicsToStandardError();
            item.misuse();
         },
         item.panic)
         << item.what;
   }
}

} // namespace
