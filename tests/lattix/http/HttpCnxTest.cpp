/*
 * Checks how a pooled connection behaves while idle, when claimed, when handed back and when
 * misused, over real loopback streams and real pools. HeldOpenSpec leaves every stream opening
 * pending until the test completes it, so the test decides which stream the pool gets and holds
 * its other end. Results of pool and stream operations land in Outcome objects on which the test
 * waits, while removals and freed slots are noticed through log lines. A case calls MakePools
 * first, obtains a connection with LendNew or LendAndReturn, and may call Request again to claim
 * the idle one.
 */
#include "lattix/http/HttpCnx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/Time.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PanicToStandardError.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::Http::ConnectionSpecImpl;
using Lattix::Http::CustomConnectionSpec;
using Lattix::Http::HttpCnx;
using Lattix::Http::HttpCnxEx;
using Lattix::Http::HttpTransaction;
using Lattix::Http::PendingRequestItem;
using Lattix::Http::PrimaryHttpConnectionPool;
using Lattix::Http::SecondaryHttpConnectionPool;
using Lattix::System::Stream;
using OvoTest::Describe;
using OvoTest::Outcome;
using OvoTest::SeenError;

// Meant not to run out within a case; cases that want the idle time-out to fire pass 0 instead.
constexpr int64_t kLongIdle = 60000000;
constexpr std::chrono::milliseconds kWaitLimit{20000};
// Stops before the part of the record that varies.
const char kIdleTimeoutRecord[] =
   "An idle stream in the pool is being closed. : Read timeout after approximately";

class OpenHandle : public Lattix::System::ScheduledItemMixin, public Lattix::ObjectImpl {
public:
   // Reports that nothing was cancelled: the opening stays pending until the test completes it.
   bool Cancel() override { return false; }
};

// A destination whose streams the test opens: each OpenStream waits until the
// test completes it with a loopback stream or a failure.
class HeldOpenSpec : public CustomConnectionSpec, public ConnectionSpecImpl {
public:
   HeldOpenSpec() : ConnectionSpecImpl(false) {}

   std::string GetHost() const override { return "held"; }
   std::string GetHostAndPort() const override { return "held:0"; }
   std::string ToString() const override { return "<cs p:" + AddressText() + ", HELD>"; }
   Ref<Lattix::System::ScheduledItem> OpenStream(const OpenStreamCompletion& completion) override
   {
      // The completion is only stored, never called here. Openings are numbered in the order they
      // arrive, which OpenWithLoopback relies on.
      opens.Set(completion);
      return new OpenHandle;
   }

   Outcome<OpenStreamCompletion> opens;
};

// What a pool completion delivered.
struct Lent {
   bool completedAsynchronously = false;
   // Counts as a reference: while a Lent or the Outcome holding it lives, so does the connection,
   // and its slot in the pool stays taken.
   Ref<HttpTransaction> transaction;
   SeenError error;
};

// What a read completion delivered, with the bytes it read.
struct ReadSeen {
   // Serves only to compare identities; it keeps nothing alive.
   Stream* stream = nullptr;
   SeenError error;
   int32_t bytes = 0;
   std::string data;
};

using ReadBuffer = std::array<char, 64>;

// Starts an asynchronous read on the connection; its result lands in reads.
void ReadInto(HttpCnx* cnx, const std::shared_ptr<Outcome<ReadSeen>>& reads)
{
   // Shared with the completion, so the memory outlives this function and stays valid until the
   // read has ended.
   auto buffer = std::make_shared<ReadBuffer>();
   cnx->AsyncRead(buffer->data(), static_cast<int32_t>(buffer->size()),
                  [reads, buffer](Stream* stream, Exception* error, int32_t bytes) {
                     ReadSeen seen;
                     seen.stream = stream;
                     seen.error = Describe(error);
                     seen.bytes = bytes;
                     // The end of the stream gives 0 bytes, and data then stays empty.
                     if (bytes > 0) {
                        seen.data.assign(buffer->data(), static_cast<size_t>(bytes));
                     }
                     reads->Set(seen);
                  });
}

// Reads exactly length bytes from a blocking stream.
std::string ReadExactly(Stream* stream, size_t length)
{
   std::string text;
   char buffer[64];
   while (text.size() < length) {
      // Asks for no more than is missing, so bytes of a following message stay in the stream. For
      // 100 bytes the first call asks for 64, and after a full read the second asks for 36.
      int32_t got = stream->Read(buffer, static_cast<int32_t>(std::min(sizeof(buffer), length - text.size())));
      // At the end of the stream the short text is returned, and the caller's comparison fails.
      if (got <= 0) {
         break;
      }
      text.append(buffer, static_cast<size_t>(got));
   }
   return text;
}

// Pooled connections over real loopback streams, lent and taken back by a
// real primary and secondary pool of one (test-opened) server.
class HttpCnxSuite : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      // Tests wait for log lines written by the pools, so the level stays raised for the whole
      // test and not just during set-up.
      raised_.reset(new OvoTest::RaisedLogLevel(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA));
   }

   void TearDown() override
   {
      // The reverse of SetUp: pools go first, while the log level and the base class's services
      // are still there.
      DropPools();
      raised_.reset();
      HttpServiceSuite::TearDown();
   }

   void MakePools(bool detectRemoteClose, int64_t idleTimeout, int32_t maxOpenConnections = 0)
   {
      // Tests call this once per case in a loop, so the pools of the case before are shut down
      // first.
      DropPools();
      spec = new HeldOpenSpec;
      primary = new PrimaryHttpConnectionPool(10, maxOpenConnections, detectRemoteClose,
                                              Lattix::Service::GetDefaultLogger(), idleTimeout);
      secondary = new SecondaryHttpConnectionPool(spec.Get(), primary.Get());
   }

   void DropPools()
   {
      // MakePools sets all three members together, so one check covers them, and a second call
      // does nothing.
      if (!primary.IsNull()) {
         primary->CloseAllIdle();
         secondary->Shutdown();
         primary->CloseRemaining();
      }
      // The secondary pool was built from the other two, so its reference is given up first.
      secondary = nullptr;
      primary = nullptr;
      spec = nullptr;
   }

   // Asks the secondary pool for a connection; the outcome lands in the result.
   std::shared_ptr<Outcome<Lent>> Request(Ref<PendingRequestItem>& pending, bool direct = false)
   {
      // Shared with the completion, which may run only after this function has returned.
      auto lent = std::make_shared<Outcome<Lent>>();
      secondary->AsyncGetConnection(
         direct,
         [lent](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
            // Taking the transaction into a Lent adds a reference, so the connection remains after
            // the completion returns.
            lent->Set(Lent{completedAsynchronously, transaction, Describe(error)});
         },
         pending);
      return lent;
   }

   // Completes the index-th stream opening with a new loopback connection.
   void OpenWithLoopback(size_t index, Ref<Stream>& peer)
   {
      CustomConnectionSpec::OpenStreamCompletion open;
      // A failed ASSERT leaves only this helper, which is why callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(spec->opens.Wait(open, index, kWaitLimit));
      Ref<Stream> client;
      ConnectPlain(client, peer);
      ASSERT_FALSE(client.IsNull());
      open(client.Get(), nullptr);
   }

   // A new connection lent by the pool, and the server's end of its stream.
   void LendNew(Ref<HttpCnx>& cnx, Ref<Stream>& peer)
   {
      // Read before the request, so it is the index of the opening this request causes: with one
      // earlier opening it is 1, the second entry.
      size_t opened = spec->opens.Count();
      Ref<PendingRequestItem> pending;
      std::shared_ptr<Outcome<Lent>> lent = Request(pending);
      ASSERT_NO_FATAL_FAILURE(OpenWithLoopback(opened, peer));
      Lent got;
      ASSERT_TRUE(lent->Wait(got, 0, kWaitLimit));
      ASSERT_FALSE(got.error.failed) << got.error.message;
      // The pool hands out the base type; the cast gives null for any other kind of transaction,
      // which the next check catches.
      cnx = dynamic_cast<HttpCnx*>(got.transaction.Get());
      ASSERT_FALSE(cnx.IsNull());
      ASSERT_NE(nullptr, cnx->GetStream());
   }

   // Lends a new connection and hands it straight back: it lies idle in both lists.
   void LendAndReturn(Ref<HttpCnx>& cnx, Ref<Stream>& peer)
   {
      ASSERT_NO_FATAL_FAILURE(LendNew(cnx, peer));
      // Handing back goes through the primary pool alone, yet the connection must then be in both
      // lists. The exact counts require that no other connection was idle before.
      primary->ReturnConnection(cnx.Get());
      ASSERT_EQ(1u, primary->GetSize());
      ASSERT_EQ(1u, secondary->GetPooledCount());
   }

   // The stream's text may change when it closes: the line is matched up to the connection.
   static std::string RemovedFromPrimary() { return "[RemoveConnection[P]] Connection removed; cnx: "; }
   std::string SlotFreed(int32_t remaining)
   {
      // With 0 remaining the expected line ends in "dec to 0".
      return "[DecConnectionCount] Number of connections to " + spec->ToString() + " dec to " +
             std::to_string(remaining);
   }

   Ref<HeldOpenSpec> spec;
   Ref<PrimaryHttpConnectionPool> primary;
   Ref<SecondaryHttpConnectionPool> secondary;

private:
   std::unique_ptr<OvoTest::RaisedLogLevel> raised_;
};

// Both ways of losing an idle connection must end alike: closed, out of both lists and without
// membership in either. They differ only in the time-out record in the log.
TEST_F(HttpCnxSuite, IdleConnectionClosedByServerOrTimeoutLeavesBothLists)
{
   struct Case {
      const char* name;
      int64_t idleTimeout;
      bool serverCloses;
      bool timeoutRecord;
   };
   const Case cases[] = {
      {"server closes its end", kLongIdle, true, false},
      {"idle time-out fires", 0, false, true},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      MakePools(true, item.idleTimeout);
      // Starts before the connection is handed back, since with a time-out of 0 the removal may
      // come at any moment after that.
      HttpTest::LogWatch log;
      Ref<HttpCnx> cnx;
      Ref<Stream> peer;
      ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));
      if (item.serverCloses) {
         peer->Close();
      }

      // The close is noticed on another thread, so the lists are looked at only after this line
      // has appeared.
      ASSERT_TRUE(log.WaitForText(RemovedFromPrimary(), kWaitLimit));
      EXPECT_TRUE(cnx->IsClosed());
      EXPECT_EQ(0u, primary->GetSize());
      EXPECT_EQ(0u, secondary->GetPooledCount());
      EXPECT_FALSE(cnx->primaryMembership.has_value());
      EXPECT_FALSE(cnx->secondaryMembership.has_value());
      // The connection was never lent out of the idle list, so no hit is counted.
      EXPECT_EQ(0, primary->GetHits());
      EXPECT_EQ(item.timeoutRecord, log.Text().find(kIdleTimeoutRecord) != std::string::npos);

      // Closing does not free the slot; it is freed when the last reference goes, which is the one
      // dropped here.
      cnx = nullptr;
      EXPECT_TRUE(log.WaitForText(SlotFreed(0), kWaitLimit));
      EXPECT_EQ(0, secondary->GetOpenConnectionCount());
   }
}

// The idle read is still running when the new user starts its own. The user's completion must get
// the outcome exactly once, whether that is data, the end of the stream or an error.
TEST_F(HttpCnxSuite, ReadOfAConnectionClaimedDuringItsIdleReadWaitsForIt)
{
   enum class Then { SERVER_WRITES, SERVER_CLOSES, LOCAL_CLOSE };
   struct Case {
      const char* name;
      Then then;
      bool failed;
      int32_t bytes;
      const char* data;
   };
   const Case cases[] = {
      {"server sends data", Then::SERVER_WRITES, false, 5, "hello"},
      {"server closes", Then::SERVER_CLOSES, false, 0, ""},
      {"connection closed by its user", Then::LOCAL_CLOSE, true, 0, ""},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      MakePools(true, kLongIdle);
      Ref<HttpCnx> cnx;
      Ref<Stream> peer;
      ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));

      // Served from the idle lists inside the call, with its idle read still outstanding.
      Ref<PendingRequestItem> pending;
      std::shared_ptr<Outcome<Lent>> lent = Request(pending, true);
      // Checked without waiting: the completion must have run inside the call, because an idle
      // connection was at hand.
      ASSERT_EQ(1u, lent->Count());
      Lent got;
      ASSERT_TRUE(lent->Wait(got));
      EXPECT_FALSE(got.completedAsynchronously);
      // HttpCnx is both an HttpTransaction and a Stream, so the pointer is converted to the same
      // base before comparing.
      ASSERT_EQ(static_cast<HttpTransaction*>(cnx.Get()), got.transaction.Get());
      EXPECT_EQ(1, primary->GetHits());

      auto reads = std::make_shared<Outcome<ReadSeen>>();
      // The result must be whole: for "hello" all 5 bytes reach this completion and none is lost
      // to the idle read.
      ReadInto(cnx.Get(), reads);
      switch (item.then) {
      case Then::SERVER_WRITES:
         peer->Write("hello", 5);
         break;
      // A close by the server is a normal end, 0 bytes without error, whereas a close by the
      // connection's own user makes the pending read fail.
      case Then::SERVER_CLOSES:
         peer->Close();
         break;
      case Then::LOCAL_CLOSE:
         cnx->Close();
         break;
      }
      ReadSeen seen;
      ASSERT_TRUE(reads->Wait(seen, 0, kWaitLimit));
      EXPECT_EQ(static_cast<Stream*>(cnx.Get()), seen.stream);
      EXPECT_EQ(item.failed, seen.error.failed) << seen.error.message;
      EXPECT_EQ(item.bytes, seen.bytes);
      EXPECT_EQ(item.data, seen.data);

      if (item.then == Then::SERVER_WRITES) {
         // The next read goes to the stream; the first completion was called once.
         peer->Write("world", 5);
         ReadInto(cnx.Get(), reads);
         ASSERT_TRUE(reads->Wait(seen, 1, kWaitLimit));
         EXPECT_EQ("world", seen.data);
         EXPECT_EQ(2u, reads->Count());
         cnx->Close();
      }
      // A claimed connection is not the idle read's to remove.
      EXPECT_EQ(0u, primary->GetSize());
      // For two of the three cases this is a repeated Close.
      cnx->Close();
   }
}

// The first connection is claimed before its time-out of 0 takes effect. It must stay open and
// usable while a second one, left idle, is closed by the same time-out.
TEST_F(HttpCnxSuite, ClaimDisarmsTheIdleTimeout)
{
   MakePools(true, 0);
   Ref<HttpCnx> claimed;
   Ref<Stream> claimedPeer;
   ASSERT_NO_FATAL_FAILURE(LendAndReturn(claimed, claimedPeer));
   Ref<PendingRequestItem> pending;
   std::shared_ptr<Outcome<Lent>> lent = Request(pending, true);
   ASSERT_EQ(1u, lent->Count());

   // A second idle connection with the same time-out shows when the time-out tick has passed.
   HttpTest::LogWatch log;
   Ref<HttpCnx> witness;
   Ref<Stream> witnessPeer;
   ASSERT_NO_FATAL_FAILURE(LendNew(witness, witnessPeer));
   primary->ReturnConnection(witness.Get());
   ASSERT_TRUE(log.WaitForText(RemovedFromPrimary(), kWaitLimit));
   EXPECT_TRUE(witness->IsClosed());

   // The witness has timed out by now, so a time-out still armed on the claimed connection would
   // have had its chance to fire.
   EXPECT_FALSE(claimed->IsClosed());
   auto reads = std::make_shared<Outcome<ReadSeen>>();
   ReadInto(claimed.Get(), reads);
   claimedPeer->Write("still open", 10);
   ReadSeen seen;
   ASSERT_TRUE(reads->Wait(seen, 0, kWaitLimit));
   EXPECT_FALSE(seen.error.failed) << seen.error.message;
   EXPECT_EQ("still open", seen.data);
   claimed->Close();
}

// Without remote-close detection there is no idle read, so the time-out its former user left
// behind must be cleared when the connection changes hands, or the next user's read would fail.
TEST_F(HttpCnxSuite, PlainConnectionHandedBackLosesItsUsersReadTimeout)
{
   MakePools(false, kLongIdle);
   Ref<HttpCnx> cnx;
   Ref<Stream> peer;
   ASSERT_NO_FATAL_FAILURE(LendNew(cnx, peer));
   // Its user armed a read time-out that would expire at the next tick.
   cnx->SetReadTimeout(0, Lattix::Service::LOG_TRIVIA, "previous user");
   primary->ReturnConnection(cnx.Get());
   Ref<PendingRequestItem> pending;
   std::shared_ptr<Outcome<Lent>> lent = Request(pending, true);
   Lent got;
   ASSERT_TRUE(lent->Wait(got));
   ASSERT_EQ(static_cast<HttpTransaction*>(cnx.Get()), got.transaction.Get());

   // A witness with the same time-out and a read running shows when the tick has passed.
   Ref<HttpCnx> witness;
   Ref<Stream> witnessPeer;
   ASSERT_NO_FATAL_FAILURE(LendNew(witness, witnessPeer));
   witness->SetReadTimeout(0, Lattix::Service::LOG_TRIVIA, "witness");
   auto witnessReads = std::make_shared<Outcome<ReadSeen>>();
   ReadInto(witness.Get(), witnessReads);
   auto reads = std::make_shared<Outcome<ReadSeen>>();
   // Started after the witness's read and without setting a time-out; only one left over from the
   // previous user could end it early.
   ReadInto(cnx.Get(), reads);
   ReadSeen seen;
   ASSERT_TRUE(witnessReads->Wait(seen, 0, kWaitLimit));
   // Proves that time-outs of 0 have been acted on; the read checked below has outlasted that
   // moment.
   EXPECT_TRUE(OvoTest::IsType<Lattix::TimeoutException>(seen.error)) << seen.error.type;

   peer->Write("still open", 10);
   ASSERT_TRUE(reads->Wait(seen, 0, kWaitLimit));
   EXPECT_FALSE(seen.error.failed) << seen.error.message;
   EXPECT_EQ("still open", seen.data);
   witness->Close();
   cnx->Close();
}

// With detection the first claim ends the idle state, so a second one fails. A plain connection
// has no such state to lose and can be claimed again.
TEST_F(HttpCnxSuite, TryClaimOfAnIdleConnectionSucceedsOnce)
{
   struct Case {
      const char* name;
      bool detectRemoteClose;
      bool secondClaim;
   };
   const Case cases[] = {
      {"with remote-close detection", true, false},
      {"plain connection, claimed trivially", false, true},
   };
   for (const Case& item : cases) {
      SCOPED_TRACE(item.name);
      MakePools(item.detectRemoteClose, kLongIdle);
      Ref<HttpCnx> cnx;
      Ref<Stream> peer;
      ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));
      EXPECT_TRUE(cnx->TryClaim());
      EXPECT_EQ(item.secondClaim, cnx->TryClaim());
      // Claimed, it stays in the lists until the pool takes it out.
      EXPECT_TRUE(secondary->RemoveConnection(cnx.Get()));
      EXPECT_TRUE(primary->RemoveConnection(cnx.Get()));
      cnx->Close();
   }
}

TEST_F(HttpCnxSuite, ConnectionLentAndHandedBackUnreadKeepsOneIdleRead)
{
   MakePools(true, kLongIdle);
   Ref<HttpCnx> cnx;
   Ref<Stream> peer;
   ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));
   // Claims and returns the connection twice without reading, so the idle read from the first
   // return is still outstanding each time and must go on serving the connection.
   for (int round = 0; round < 2; ++round) {
      Ref<PendingRequestItem> pending;
      std::shared_ptr<Outcome<Lent>> lent = Request(pending, true);
      Lent got;
      ASSERT_TRUE(lent->Wait(got, 0, kWaitLimit));
      ASSERT_EQ(static_cast<HttpTransaction*>(cnx.Get()), got.transaction.Get());
      got.transaction = nullptr;
      primary->ReturnConnection(cnx.Get());
   }
   // Lending logs a primary removal too: watch from here.
   HttpTest::LogWatch log;
   // The surviving idle read must still notice this close and take the connection out of both
   // lists.
   peer->Close();
   ASSERT_TRUE(log.WaitForText(RemovedFromPrimary(), kWaitLimit));
   EXPECT_TRUE(cnx->IsClosed());
   EXPECT_EQ(0u, secondary->GetPooledCount());
   EXPECT_EQ(0u, primary->GetSize());
}

TEST_F(HttpCnxSuite, ConnectionClosedWhileIdleIsNotClaimedAndRemovesItself)
{
   MakePools(true, kLongIdle);
   HttpTest::LogWatch log;
   Ref<HttpCnx> cnx;
   Ref<Stream> peer;
   ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));
   cnx->Close();
   // Refused at once, without waiting for the removal that the next line looks for.
   EXPECT_FALSE(cnx->TryClaim());
   ASSERT_TRUE(log.WaitForText(RemovedFromPrimary(), kWaitLimit));
   EXPECT_EQ(0u, secondary->GetPooledCount());
   EXPECT_EQ(0u, primary->GetSize());

   // Nor is it lent: a request then opens a new connection.
   Ref<PendingRequestItem> pending;
   std::shared_ptr<Outcome<Lent>> lent = Request(pending, true);
   Ref<Stream> secondPeer;
   // Index 1, since opening 0 produced the connection closed above. A second opening shows that
   // the pool did not lend the closed one.
   ASSERT_NO_FATAL_FAILURE(OpenWithLoopback(1, secondPeer));
   Lent got;
   ASSERT_TRUE(lent->Wait(got, 0, kWaitLimit));
   EXPECT_NE(static_cast<HttpTransaction*>(cnx.Get()), got.transaction.Get());
}

// Completions must be given the pooled connection and not the stream inside it; otherwise a user
// going on with that pointer would bypass the connection.
TEST_F(HttpCnxSuite, AsyncOperationsHandTheConnectionToTheirCompletion)
{
   for (bool detectRemoteClose : {false, true}) {
      SCOPED_TRACE(detectRemoteClose ? "with remote-close detection" : "plain");
      MakePools(detectRemoteClose, kLongIdle);
      Ref<HttpCnx> cnx;
      Ref<Stream> peer;
      ASSERT_NO_FATAL_FAILURE(LendNew(cnx, peer));
      Stream* inner = cnx->GetStream();
      EXPECT_EQ(inner->ToString(), cnx->ToString());
      EXPECT_EQ(HttpTransaction::HTTP_1_1, cnx->GetHttpVersion());

      auto writes = std::make_shared<Outcome<Stream*>>();
      cnx->AsyncWrite("ping", 4, [writes](Stream* stream, Exception* error) {
         // Mapping a failure to null lets one comparison check both the success and the identity
         // of the stream.
         writes->Set(error == nullptr ? stream : nullptr);
      });
      Stream* written = nullptr;
      ASSERT_TRUE(writes->Wait(written, 0, kWaitLimit));
      EXPECT_EQ(static_cast<Stream*>(cnx.Get()), written);
      EXPECT_EQ("ping", ReadExactly(peer.Get(), 4));

      // Arrays instead of literals, because an iovec takes a pointer to non-const data.
      char first[] = "ab";
      char second[] = "cd";
      std::vector<struct iovec> buffers = {{first, 2}, {second, 2}};
      cnx->AsyncWriteV(buffers, [writes](Stream* stream, Exception* error) {
         writes->Set(error == nullptr ? stream : nullptr);
      });
      // Both writes report to the same Outcome, so the second result has index 1.
      ASSERT_TRUE(writes->Wait(written, 1, kWaitLimit));
      EXPECT_EQ(static_cast<Stream*>(cnx.Get()), written);
      EXPECT_EQ("abcd", ReadExactly(peer.Get(), 4));

      peer->Write("pong", 4);
      auto reads = std::make_shared<Outcome<ReadSeen>>();
      ReadInto(cnx.Get(), reads);
      ReadSeen seen;
      ASSERT_TRUE(reads->Wait(seen, 0, kWaitLimit));
      EXPECT_EQ(static_cast<Stream*>(cnx.Get()), seen.stream);
      EXPECT_NE(inner, seen.stream);
      EXPECT_EQ("pong", seen.data);

      cnx->Write("sync", 4);
      EXPECT_EQ("sync", ReadExactly(peer.Get(), 4));
      peer->Write("back", 4);
      // A blocking read is allowed here even with detection, because this connection was never
      // handed back and has no idle read running.
      EXPECT_EQ("back", ReadExactly(cnx.Get(), 4));
      cnx->Close();
      EXPECT_TRUE(cnx->IsClosed());
   }
}

TEST_F(HttpCnxSuite, LastReferenceOfAConnectionWithoutStreamFreesItsSlot)
{
   // A limit of one connection makes the second request wait for the slot of the first.
   MakePools(true, kLongIdle, 1);
   HttpTest::LogWatch log;
   Ref<PendingRequestItem> firstPending;
   std::shared_ptr<Outcome<Lent>> first = Request(firstPending);
   CustomConnectionSpec::OpenStreamCompletion open;
   ASSERT_TRUE(spec->opens.Wait(open, 0, kWaitLimit));
   Ref<PendingRequestItem> secondPending;
   std::shared_ptr<Outcome<Lent>> second = Request(secondPending);
   // Makes sure the second request is really queued before the first fails; otherwise it might
   // find the slot already free.
   ASSERT_TRUE(log.WaitForText("as max connections (1) already in use", kWaitLimit));

   // The first connection never gets a stream; dropping it lets the second request open one.
   Lattix::IOException refused("refused by the test");
   open(nullptr, &refused);
   Lent got;
   ASSERT_TRUE(first->Wait(got, 0, kWaitLimit));
   EXPECT_TRUE(got.error.failed);
   EXPECT_TRUE(got.transaction.IsNull());
   // The failed connection had no stream to close, so the slot can only come back through the
   // release of its last reference.
   EXPECT_TRUE(log.WaitForText(SlotFreed(0), kWaitLimit));

   Ref<Stream> peer;
   // Opening 1 belongs to the queued request, which went ahead once the slot was free.
   ASSERT_NO_FATAL_FAILURE(OpenWithLoopback(1, peer));
   ASSERT_TRUE(second->Wait(got, 0, kWaitLimit));
   ASSERT_FALSE(got.error.failed) << got.error.message;
   EXPECT_EQ(1, secondary->GetOpenConnectionCount());
   got.transaction->Close();
}

TEST_F(HttpCnxSuite, MisuseIsFatal)
{
   // In this style each child runs the test program anew up to its own death statement, which
   // suits a process that already has threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   MakePools(true, kLongIdle);
   // Bare connections are made in the child only: they hold no slot of the pool.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpCnx> bare(new HttpCnxEx(secondary.Get()));
         if (bare->ToString() == "(null)") {
            bare->Write("x", 1);
         }
      },
      "ASSERT .*lattix/http/HttpCnx.cpp");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpCnx> bare(new HttpCnx(secondary.Get()));
         bare->AsyncRead(nullptr, 0, [](Stream*, Exception*, int32_t) {});
      },
      "ASSERT .*lattix/http/HttpCnx.cpp");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpCnx> bare(new HttpCnx(secondary.Get()));
         bare->ReadBody(nullptr, 0);
      },
      "NOT_IMPLEMENTED lattix/http/HttpCnx.cpp");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpCnx> bare(new HttpCnx(secondary.Get()));
         bare->GetResponseHeaders([](HttpTransaction*, Exception*, const Lattix::Http::HeaderMap*) {});
      },
      "NOT_IMPLEMENTED lattix/http/HttpCnx.cpp");

   // A user read while the idle read is outstanding must be asynchronous.
   Ref<HttpCnx> cnx;
   Ref<Stream> peer;
   ASSERT_NO_FATAL_FAILURE(LendAndReturn(cnx, peer));
   // Claims the connection directly and leaves the idle read outstanding, the state in which the
   // blocking Read below is fatal.
   ASSERT_TRUE(cnx->TryClaim());
   char byte = 0;
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         cnx->Read(&byte, 1);
      },
      "ASSERT .*lattix/http/HttpCnx.cpp");
   // The Read above ran only in the child. In this process the connection is claimed but still
   // listed, so it is taken out by hand.
   EXPECT_TRUE(secondary->RemoveConnection(cnx.Get()));
   EXPECT_TRUE(primary->RemoveConnection(cnx.Get()));
   cnx->Close();
}

// The seam is process-wide: restored at the end of the test.
class PoolClockGuard {
public:
   // Runs on every way out of the test, also when a failed ASSERT returns early, so later tests
   // get the real clock.
   ~PoolClockGuard() { Lattix::Http::SetPoolClockForTests(nullptr); }
};

TEST_F(HttpCnxSuite, PoolClockSeamDrivesTheLastIdleTime)
{
   PoolClockGuard guard;
   int64_t fixed = 4242000000;
   Lattix::Http::SetPoolClockForTests([fixed]() { return fixed; });
   EXPECT_EQ(fixed, Lattix::Http::PoolMonotonicMicros());
   MakePools(false, kLongIdle);
   Ref<HttpCnx> cnx;
   Ref<Stream> peer;
   ASSERT_NO_FATAL_FAILURE(LendNew(cnx, peer));
   // Exact equality is possible because the clock stands still: a new connection takes its last
   // idle time from the replaced clock.
   EXPECT_EQ(fixed, cnx->GetLastIdleTime());
   cnx->Close();

   Lattix::Http::SetPoolClockForTests(nullptr);
   // Without the replacement the pool's clock must lie between two readings of the system's
   // monotonic clock, one taken before it and one after.
   int64_t before = Lattix::System::GetMonotonicTimeMicros();
   int64_t now = Lattix::Http::PoolMonotonicMicros();
   EXPECT_LE(before, now);
   EXPECT_LE(now, Lattix::System::GetMonotonicTimeMicros());
}

} // namespace
