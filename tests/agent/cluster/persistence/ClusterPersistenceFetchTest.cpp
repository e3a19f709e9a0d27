/*
 * Drives ClusterPersistence from both ends of the wire: tests advertise versions through
 * VersionChange, play the peer that gets the resulting fetch request, and also act as a client
 * asking this host for its data. Byte strings built by small helpers are compared with or written
 * to the sockets, so the message layout is spelled out here and not borrowed from the code under
 * test. A shared fixture registers handlers that record what was fetched and serve one held value.
 * Since transport threads run those handlers, tests poll for an outcome before asserting and read
 * the records through a lock. Outcomes are observed in three places: the recorded values, the text
 * of Dump, and the log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/common/LogErrorThrottle.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/msg/MsgLog.h"
#include "agent/cluster/persistence/ClusterPersistence.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/persistence/PersistenceTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TestClock.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Cluster::ClusterPersistence;
using Ivex::Cluster::MasterConnection;
using Ivex::Cluster::OVOData;
using Lattix::Ref;
using OvoTest::LittleEndian;

// The length counts the whole frame, these eight header bytes included. A message with a 16-byte
// payload therefore says 24, not 16.
std::string Header(int32_t length, int32_t type) { return LittleEndian(length) + LittleEndian(type); }

// Layout after the header: type (4 bytes), a zero word (4), version (8). With the 8 header bytes
// this makes the 24 that the tests read back with ReadExactly(24).
std::string RequestBytes(int32_t type, int64_t version)
{
   return Header(24, 5) + LittleEndian(type) + LittleEndian<int32_t>(0) + LittleEndian(version);
}

// The fixed part is 4 + 4 + 8 + 8 + 4 + 4 = 32 bytes, followed by the data. The two lengths are
// taken as given and not computed from the data, so that a test can state lengths that contradict
// it. An actual version of 0 is how a reply says that it carries no value.
std::string ReplyPayload(int32_t type, int64_t requested, int64_t actual, int32_t dataLength,
                         int32_t uncompressedLength, const std::string& data)
{
   return LittleEndian(type) + LittleEndian<int32_t>(0) + LittleEndian(requested) + LittleEndian(actual) +
          LittleEndian(dataLength) + LittleEndian(uncompressedLength) + data;
}

// The well-formed reply: the data length always matches the data, and the frame length is 8 + 32 +
// data, so 12 bytes of data give 52. An uncompressed length of 0 marks the data as not compressed.
std::string ReplyBytes(int32_t type, int64_t requested, int64_t actual, const std::string& data,
                       int32_t uncompressedLength)
{
   return Header(static_cast<int32_t>(40 + data.size()), 6) +
          ReplyPayload(type, requested, actual, static_cast<int32_t>(data.size()), uncompressedLength, data);
}

// Builds a message in memory for handing straight to ReadComplete. The payload carries no frame
// header, because the type goes to the constructor instead.
Ref<MsgLib::Msg> Message(int32_t type, const std::string& payload)
{
   Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), type));
   // An empty payload has nothing to copy, so the message's data pointer is not touched.
   if (!payload.empty()) {
      std::memcpy(message->GetData(), payload.data(), payload.size());
   }
   return message;
}

std::string DumpText(ClusterPersistence& persistence)
{
   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   persistence.Dump(writer.Get(), "");
   return writer->GetString();
}

// Relies on Dump printing "type=" for a pending fetch and nowhere else. If the wording of Dump
// changes, this returns false for good and every wait for a fetch to end succeeds at once.
bool HasFetch(ClusterPersistence& persistence) { return DumpText(persistence).find("type=") != std::string::npos; }

// What the fetched handlers received.
struct Fetched {
   // The fields are filled by brace initialisation in the fetched handlers, so their order must
   // stay that of the handler's parameters, with pointer and length joined into data.
   int32_t type;
   int64_t version;
   std::string data;
   bool compressed;
   uint32_t uncompressedLength;
};

// Each test gets a fresh persistence with handlers for every type. A test that needs this host to
// be reachable calls Listen, and one that needs a master calls ConnectMaster and passes the result
// to the manager. Tests that count throttled lines build a manager and persistence of their own
// instead, which leaves them the manager's default throttle level.
class ClusterPersistenceFetchTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      MsgLib::Initialize(true);
      MsgLib::Start();
      // Compressed once here, so the reply handler can serve the same bytes for every type and a
      // test can compute the exact reply it expects from held_.
      Ivex::Cluster::CompressText(heldText_, held_);
      // These cases read each of a fetch's lines; the flood's case reads the throttle's.
      manager_.SetErrorLogThrottleLevel(1000);
      // The second argument is the fetch time-out in seconds: the time-out test sees no time-out
      // at 2,000,000 microseconds and one at 2,000,001.
      persistence_ = new ClusterPersistence(&manager_, 2);
      persistence_->RegisterListeners();
      // The valid types run from 0 up to kTypeCount - 1. Type 4 is refused in the tests below, and
      // so is a negative one.
      for (int32_t type = 0; type < ClusterPersistence::kTypeCount; ++type) {
         persistence_->RegisterType(
            type,
            [this](int32_t fetchedType, int64_t version, const char* data, uint32_t length, bool compressed,
                   uint32_t uncompressedLength) {
               // Called from transport threads while the test thread may be reading, hence the
               // lock. The data is copied into a string, so the record does not depend on the
               // message's buffer afterwards.
               std::lock_guard<std::mutex> guard(lock_);
               fetched_.push_back({fetchedType, version, std::string(data, length), compressed, uncompressedLength});
            },
            [this](int32_t requestType, int64_t requested, const ClusterPersistence::ReplyBuilder& builder,
                   Ref<MsgLib::Msg>& reply) {
               // Version 9 of every type is held.
               if (requested > 9) {
                  // A version newer than the held one is answered with actual version 0 and no
                  // data. An older one gets version 9, not the version asked for: a request for 2
                  // is answered with 9.
                  builder(requestType, requested, 0, nullptr, reply);
               } else {
                  builder(requestType, requested, 9, held_.Get(), reply);
               }
            });
      }
      // VersionChange refuses a host that is not in the list, so host-b has to be known before a
      // test can advertise a version in its name.
      manager_.AddHost("host-b", OvoTest::MakeHostInfo("host-b", OvoTest::HostThumbprint(), {"127.0.0.1"}));
   }

   // The acceptor is null unless the test called Listen. Replacing the listeners of types 5 and 6,
   // the fetch request and its reply, drops the references that RegisterListeners left behind.
   // Without that the persistence would outlive the manager whose address it was given.
   void TearDown() override
   {
      if (!acceptor_.IsNull()) {
         acceptor_->Close();
      }
      // The listener table lets the persistence go.
      for (uint32_t type : {5u, 6u}) {
         RegisterMsgTypeListener(type, [](MsgConnection*, MsgLib::Msg*) {});
      }
   }

   void Listen()
   {
      // port_ is passed in as 0 and used by the tests to connect afterwards, so Listen must come
      // before any RawPeer on port_.
      MsgLib::CreateAcceptor("127.0.0.1", port_,
                             [](MsgLib::Acceptor*, MsgConnection*, DeadCnxCallback& dead) {
                                dead = [](MsgConnection*) {};
                             },
                             acceptor_);
   }

   // A master connection of this host to the listener's peer, read by the transport.
   Ref<MasterConnection> ConnectMaster(OvoTest::PeerListener& listener, std::unique_ptr<OvoTest::AcceptedPeer>& peer)
   {
      // The transport connects from a pool thread only.
      auto result = std::make_shared<std::promise<Ref<MsgConnection>>>();
      // The promise is shared between this thread and the posted task, so it stays valid whichever
      // of the two finishes with it last.
      std::future<Ref<MsgConnection>> connecting = result->get_future();
      const uint32_t port = static_cast<uint32_t>(listener.Port());
      Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([result, port]() {
         Ref<MsgConnection> connection;
         try {
            MsgLib::Connect("host-m", OvoTest::HostThumbprint(), "127.0.0.1", port, 10000, [](MsgConnection*) {},
                            connection);
         } catch (const std::exception& failure) {
            ADD_FAILURE() << "connect: " << failure.what();
         }
         // Reached after a caught exception too. This function keeps its own reference to the
         // promise, so a promise left unset would block get() below for ever instead of failing.
         result->set_value(connection);
      });
      // Accepting comes before waiting on the future. The connect on the pool thread needs this
      // end to take part, so waiting first could leave both sides waiting for each other.
      peer = listener.Accept("server");
      Ref<MsgConnection> connection = connecting.get();
      // Starts the reading of this connection. Without it a reply written by the peer would never
      // reach the persistence.
      connection->AsyncRead();
      manager_.AddHost("host-m", OvoTest::MakeHostInfo("host-m", OvoTest::HostThumbprint(), {"127.0.0.1"}));
      return new MasterConnection(connection.Get(), "host-m");
   }

   // Returns a copy taken under the lock, so a test can inspect it while handlers go on adding to
   // the original.
   std::vector<Fetched> FetchedValues()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return fetched_;
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   const std::string heldText_ = "<ConfigInfoEx><version>9</version></ConfigInfoEx>";
   Ref<OVOData> held_;
   // Declared before persistence_, which holds its address: members are destroyed in reverse
   // order, so the fixture lets go of the persistence first.
   OvoTest::StandinManager manager_;
   Ref<ClusterPersistence> persistence_;
   Ref<MsgLib::Acceptor> acceptor_;
   int port_ = 0;
   std::mutex lock_;
   std::vector<Fetched> fetched_;
};

TEST_F(ClusterPersistenceFetchTest, ARequestIsAnsweredOrClosesTheConnection)
{
   Listen();
   const std::string heldData(held_->GetBuffer(), held_->GetLength());
   const int32_t heldLength = static_cast<int32_t>(held_->GetUncompressedLength());
   struct Case {
      const char* name;
      std::string request;
      std::string reply;  // empty: the connection is closed
      const char* line;
   };
   // An empty reply means that the request must close the connection and log its line. A good
   // request gets its exact bytes back, where the requested version is echoed and the actual
   // version tells what was really sent.
   const std::vector<Case> cases = {
      {"held version", RequestBytes(1, 9), ReplyBytes(1, 9, 9, heldData, heldLength), nullptr},
      {"older version", RequestBytes(3, 2), ReplyBytes(3, 2, 9, heldData, heldLength), nullptr},
      {"newer version than held", RequestBytes(2, 10), ReplyBytes(2, 10, 0, "", 0), nullptr},
      {"25 bytes", RequestBytes(1, 9) + "x", "", "Bad size for OVO_FETCH_PERSISTENT_DATA_MSG"},
      {"16 bytes", Header(16, 5) + LittleEndian<int64_t>(1), "", "Bad size for OVO_FETCH_PERSISTENT_DATA_MSG"},
      {"type 4", RequestBytes(4, 9), "", "Bad persistent type 4 for OVO_FETCH_PERSISTENT_DATA_MSG"},
      {"negative type", RequestBytes(-1, 9), "", "Bad persistent type -1 for OVO_FETCH_PERSISTENT_DATA_MSG"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::WatchedLog log;
      // The frame's own length word says 25 for the 25-byte case.
      std::string request = c.request;
      // The length word is rewritten from the real size, so that the frame itself is consistent
      // and only the message's size is wrong. Otherwise the extra "x" would be read as the start
      // of a next frame and the size check would not be reached.
      int32_t length = static_cast<int32_t>(request.size());
      std::memcpy(&request[0], &length, 4);
      OvoTest::RawPeer peer(port_, true);
      peer.Write(request);
      if (c.reply.empty()) {
         // ReadExactly comes back short when the peer closes, so an empty result to a request for
         // one byte shows that the connection ended without an answer.
         EXPECT_EQ("", peer.ReadExactly(1)) << "the connection stays open";
         EXPECT_TRUE(log.WaitForText(c.line)) << log.Text();
      } else {
         EXPECT_EQ(c.reply, peer.ReadExactly(c.reply.size()));
      }
   }
}

TEST_F(ClusterPersistenceFetchTest, AFetchOnItsOwnConnectionEndsWithTheReply)
{
   struct Case {
      const char* name;
      int64_t actualVersion;
      std::string data;
      int32_t uncompressedLength;
      bool handedOn;
   };
   // Both replies end the fetch, but only the one with a nonzero actual version reaches the
   // handler.
   const std::vector<Case> cases = {
      {"the version sent", 12, "stream-bytes", 40, true},
      {"no data: actual version 0", 0, "", 0, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fetched_.clear();
      OvoTest::PeerListener listener;
      OvoTest::WatchedLog log;
      // host-b is not the master, so the fetch opens a connection of its own to the advertised
      // address and port, which is where the listener waits.
      persistence_->VersionChange(1, 12, "host-b", "127.0.0.1", listener.Port());
      std::unique_ptr<OvoTest::AcceptedPeer> peer = listener.Accept("server");
      ASSERT_TRUE(peer);
      EXPECT_EQ(RequestBytes(1, 12), peer->ReadExactly(24));
      // Read while the request is unanswered, since the entry is gone from the dump once the fetch
      // ends. Type 1 is printed there as "cluster-config".
      EXPECT_NE(std::string::npos, DumpText(*persistence_).find("type=cluster-config version=12 elapsedTime="));
      EXPECT_NE(std::string::npos, DumpText(*persistence_).find(" ipAddr=127.0.0.1 fromMaster=false\n"));

      peer->Write(ReplyBytes(1, 12, c.actualVersion, c.data, c.uncompressedLength));
      // The ended fetch closes its connection.
      EXPECT_EQ("", peer->ReadExactly(1));
      // The reply is handled on another thread, so the end of the fetch is waited for. Once the
      // fetch has left the dump, the handler's record is expected to be there.
      EXPECT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence_); })) << DumpText(*persistence_);
      std::vector<Fetched> fetched = FetchedValues();
      if (c.handedOn) {
         ASSERT_EQ(1u, fetched.size());
         EXPECT_EQ(1, fetched[0].type);
         EXPECT_EQ(12, fetched[0].version);
         EXPECT_EQ(c.data, fetched[0].data);
         EXPECT_TRUE(fetched[0].compressed);
         EXPECT_EQ(40u, fetched[0].uncompressedLength);
      } else {
         EXPECT_TRUE(fetched.empty());
      }
      EXPECT_NE(std::string::npos, log.Text().find("Fetching version[1] 12 from host-b,127.0.0.1"))
         << log.Text();
   }
}

TEST_F(ClusterPersistenceFetchTest, AFetchFromTheMasterGoesOverTheMasterConnection)
{
   OvoTest::PeerListener listener;
   std::unique_ptr<OvoTest::AcceptedPeer> peer;
   manager_.SetMaster(ConnectMaster(listener, peer));
   ASSERT_TRUE(peer);
   OvoTest::WatchedLog log;

   // The advertised port 1 plays no part: host-m is the master, so the request travels over the
   // connection that already exists and arrives at its peer.
   persistence_->VersionChange(0, 3, "host-m", "127.0.0.1", 1);
   EXPECT_EQ(RequestBytes(0, 3), peer->ReadExactly(24));
   EXPECT_NE(std::string::npos, DumpText(*persistence_).find("type=hostlist version=3 "));
   EXPECT_NE(std::string::npos, DumpText(*persistence_).find(" fromMaster=true\n"));
   EXPECT_NE(std::string::npos, log.Text().find("VersionChange: Using master connection")) << log.Text();

   peer->Write(ReplyBytes(0, 3, 3, "host-m\n<HostList/>", 0));
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence_); }));
   std::vector<Fetched> fetched = FetchedValues();
   ASSERT_EQ(1u, fetched.size());
   EXPECT_EQ(0, fetched[0].type);
   EXPECT_EQ("host-m\n<HostList/>", fetched[0].data);
   // The reply's uncompressed length was 0, so the handler is told that the data is plain. The 40
   // in the test above makes the same flag true.
   EXPECT_FALSE(fetched[0].compressed);

   // Another host's advertisement does not use the master connection.
   persistence_->VersionChange(0, 4, "host-x", "127.0.0.1", 1);
   EXPECT_NE(std::string::npos, log.Text().find("Fetching from non-master: master host id host-m != host-x"))
      << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Host host-x not in host list - aborting fetch for 0"))
      << log.Text();
   EXPECT_FALSE(HasFetch(*persistence_));
}

TEST_F(ClusterPersistenceFetchTest, AConnectThatThrowsEndsTheFetchThatReplacedTheOlderOne)
{
   OvoTest::PeerListener listener;
   OvoTest::WatchedLog log;
   // Leaves a fetch of version 5 pending, with its request sent and unanswered, so that the next
   // advertisement has something to replace.
   persistence_->VersionChange(2, 5, "host-b", "127.0.0.1", listener.Port());
   std::unique_ptr<OvoTest::AcceptedPeer> peer = listener.Accept("server");
   ASSERT_TRUE(peer);
   EXPECT_EQ(RequestBytes(2, 5), peer->ReadExactly(24));

   manager_.SetConnectsThrow(true);
   // Version 6 is newer than the pending 5, so the older fetch is dropped first and only then does
   // the new connect fail. The failure surfaces inside this call, which is why the log is read
   // right after without waiting.
   persistence_->VersionChange(2, 6, "host-b", "127.0.0.1", listener.Port());

   EXPECT_NE(std::string::npos, log.Text().find("AsyncConnect failed no connection can start")) << log.Text();
   // Neither the replaced fetch nor the failed one is pending; the replaced one's connection is closed.
   ASSERT_FALSE(HasFetch(*persistence_)) << DumpText(*persistence_);
   EXPECT_EQ("", peer->ReadExactly(1));
   // So the older version is fetched again when it is advertised.
   manager_.SetConnectsThrow(false);
   // If the failed fetch of version 6 were still recorded, version 5 would be turned away as
   // older. Getting a second request for 5 proves that no trace of either fetch is left.
   persistence_->VersionChange(2, 5, "host-b", "127.0.0.1", listener.Port());
   std::unique_ptr<OvoTest::AcceptedPeer> again = listener.Accept("server");
   ASSERT_TRUE(again);
   EXPECT_EQ(RequestBytes(2, 5), again->ReadExactly(24));
   EXPECT_EQ(std::string::npos, log.Text().find("Already fetching newer version")) << log.Text();
}

TEST_F(ClusterPersistenceFetchTest, AnAdvertisementNotNewerWaitsForTheTimeOut)
{
   OvoTest::PeerListener listener;
   std::unique_ptr<OvoTest::AcceptedPeer> peer;
   manager_.SetMaster(ConnectMaster(listener, peer));
   ASSERT_TRUE(peer);
   // Must exist before the first VersionChange, so that the start of the fetch and the later
   // checks are measured on the same clock.
   OvoTest::TestClock clock;
   OvoTest::WatchedLog log;

   // The requests go over the master connection, so the 10.0.0.x addresses are never connected to.
   // They serve to tell in the log and the dump which advertisement took effect.
   persistence_->VersionChange(1, 5, "host-m", "10.0.0.1", 1);
   EXPECT_EQ(RequestBytes(1, 5), peer->ReadExactly(24));
   persistence_->VersionChange(1, 5, "host-m", "10.0.0.2", 1);
   persistence_->VersionChange(1, 4, "host-m", "10.0.0.2", 1);
   // An equal version counts as not newer, so the second advertisement of 5 is refused just as 4
   // is, and the text reads "5 > 5".
   EXPECT_NE(std::string::npos, log.Text().find("Already fetching newer version 5 > 5")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Already fetching newer version 5 > 4")) << log.Text();
   // At the time-out exactly, the fetch is still waited for.
   clock.Advance(2000000);
   persistence_->VersionChange(1, 4, "host-m", "10.0.0.2", 1);
   EXPECT_EQ(std::string::npos, log.Text().find("Fetch timeout")) << log.Text();

   // One microsecond past the limit. Now even version 4, older than the pending 5, may take over,
   // because the pending fetch is treated as failed.
   clock.Advance(1);
   persistence_->VersionChange(1, 4, "host-m", "10.0.0.2", 1);
   EXPECT_NE(std::string::npos,
             log.Text().find("Fetch timeout of 2 seconds from host host-m,10.0.0.2 for version [1] 4"))
      << log.Text();
   // The ignored advertisements sent nothing.
   EXPECT_EQ(RequestBytes(1, 4), peer->ReadExactly(24));
   // The elapsed time is 0 because the clock has not moved since the replacement, which shows that
   // the new fetch has its own start time.
   EXPECT_NE(std::string::npos, DumpText(*persistence_).find("version=4 elapsedTime=0 ipAddr=10.0.0.2"));

   // A newer version replaces a pending fetch at once.
   persistence_->VersionChange(1, 6, "host-m", "10.0.0.3", 1);
   EXPECT_EQ(RequestBytes(1, 6), peer->ReadExactly(24));
   // The reply to the replaced request leaves the newer fetch pending.
   peer->Write(ReplyBytes(1, 4, 0, "", 0));
   peer->Write(ReplyBytes(1, 6, 0, "", 0));
   EXPECT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence_); }));
   EXPECT_TRUE(FetchedValues().empty());
}

// Anyone can send a reply: only the connection the request went on answers it.
TEST_F(ClusterPersistenceFetchTest, AReplyCountsOnlyOnTheConnectionTheFetchWentOn)
{
   Listen();
   // The two rounds differ in how the request left: on a connection opened for it, or on the
   // long-lived one to the master. The rule about who may answer is the same for both.
   for (bool overMaster : {false, true}) {
      SCOPED_TRACE(overMaster ? "a fetch over the master connection" : "a fetch on its own connection");
      {
         std::lock_guard<std::mutex> guard(lock_);
         fetched_.clear();
      }
      OvoTest::PeerListener listener;
      std::unique_ptr<OvoTest::AcceptedPeer> peer;
      if (overMaster) {
         manager_.SetMaster(ConnectMaster(listener, peer));
         persistence_->VersionChange(1, 12, "host-m", "127.0.0.1", 1);
      } else {
         persistence_->VersionChange(1, 12, "host-b", "127.0.0.1", listener.Port());
         peer = listener.Accept("server");
      }
      ASSERT_TRUE(peer);
      EXPECT_EQ(RequestBytes(1, 12), peer->ReadExactly(24));
      OvoTest::WatchedLog log;

      // Another connection from the same address answers first.
      OvoTest::RawPeer forger(port_, true);
      forger.Write(ReplyBytes(1, 12, 12, "forged", 40));
      // Waits for any of three outcomes, not just the expected line. If the forged reply were
      // accepted, the wait would end at once and the checks below would say what went wrong,
      // instead of running into the time limit.
      ASSERT_TRUE(OvoTest::WaitUntil([&]() {
         return log.Text().find("answers no fetch on its connection - dropped") != std::string::npos ||
                !FetchedValues().empty() || !HasFetch(*persistence_);
      }));
      EXPECT_TRUE(FetchedValues().empty());
      EXPECT_TRUE(HasFetch(*persistence_));
      EXPECT_NE(std::string::npos,
                log.Text().find("OVO_FETCH_PERSISTENT_DATA_REPLY: type 1 from 127.0.0.1 answers no fetch on its "
                                "connection - dropped"))
         << log.Text();

      // The asked peer's reply ends the fetch.
      peer->Write(ReplyBytes(1, 12, 12, "genuine", 40));
      ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence_); })) << DumpText(*persistence_);
      std::vector<Fetched> fetched = FetchedValues();
      ASSERT_EQ(1u, fetched.size());
      // With one record in total, this value shows that the earlier "forged" data was neither
      // handed on nor stored in place of the real answer.
      EXPECT_EQ("genuine", fetched[0].data);
      manager_.SetMaster(nullptr);
   }
}

// A peer may send replies nobody asked for, or malformed ones, as fast as its connection
// carries them: the line of each kind of dropped reply goes through the peer-error
// throttle, its five lines and no more.
TEST_F(ClusterPersistenceFetchTest, AFloodOfDroppedRepliesLogsTheThrottlesLinesOnly)
{
   const std::string data(10, 'd');
   struct Case {
      const char* name;
      std::string reply;
      const char* line;
   };
   // The first reply is well formed but answers nothing. The others fail a check on the message
   // itself: 31 bytes is one short of the fixed part, and a data length of 15 makes the expected
   // total 32 + 15 = 47 where 32 + 10 = 42 arrived.
   const Case cases[] = {
      {"unasked", ReplyBytes(1, 12, 12, "forged", 40),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: type 1 from 127.0.0.1 answers no fetch on its connection"},
      {"31 bytes", Header(39, 6) + std::string(31, '\0'), "Short OVOMsgHostListReply"},
      {"data length above the payload", Header(50, 6) + ReplyPayload(1, 9, 9, 15, 40, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Expected length 42 got 47"},
      {"type 4", Header(50, 6) + ReplyPayload(4, 9, 9, 10, 40, data), "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad type 4"},
      {"an impossible uncompressed length", Header(50, 6) + ReplyPayload(1, 9, 9, 10, -1, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length -1 for data length 10"},
   };
   Listen();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::WatchedLog log;
      OvoTest::RawPeer forger(port_, true);
      std::string flood;
      for (int i = 0; i < 200; ++i) {
         flood += c.reply;
      }
      forger.Write(flood);
      // One connection's messages are handled in order: the answer to this follows every reply.
      forger.Write(RequestBytes(1, 9));
      // Eight bytes are the header of the answer, which is enough to know that the request was
      // reached and the 200 replies before it were handled. Only then is the log complete for
      // counting.
      ASSERT_EQ(8u, forger.ReadExactly(8).size());
      EXPECT_TRUE(FetchedValues().empty());
      const std::string text = log.Text();
      size_t lines = 0;
      for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) {
         ++lines;
      }
      // The fixture's throttle level of 1000 would let all 200 lines through, so this count also
      // shows that dropped replies are limited separately from it.
      EXPECT_EQ(5u, lines) << text;
   }
}

// A fetch replaced by one of a newer version closes its own connection, so
// that its reply, however late, is never taken for the newer fetch's.
TEST_F(ClusterPersistenceFetchTest, AFetchReplacedByANewerVersionClosesItsConnection)
{
   OvoTest::PeerListener listener;
   persistence_->VersionChange(1, 5, "host-b", "127.0.0.1", listener.Port());
   std::unique_ptr<OvoTest::AcceptedPeer> older = listener.Accept("server");
   ASSERT_TRUE(older);
   EXPECT_EQ(RequestBytes(1, 5), older->ReadExactly(24));
   // Held by reference so that its state can still be asked for after the persistence has let the
   // connection go.
   Ref<MsgConnection> olderConnection = manager_.LastConnection();
   ASSERT_FALSE(olderConnection.IsNull());

   persistence_->VersionChange(1, 6, "host-b", "127.0.0.1", listener.Port());
   // At once, not when its read times out.
   EXPECT_TRUE(olderConnection->IsClosed());
   std::unique_ptr<OvoTest::AcceptedPeer> newer = listener.Accept("server");
   ASSERT_TRUE(newer);
   EXPECT_EQ(RequestBytes(1, 6), newer->ReadExactly(24));
   // The closing is checked from the peer's side as well, since a connection marked closed here
   // might still look open at the other end.
   EXPECT_EQ("", older->ReadExactly(1)) << "the replaced fetch's connection stays open";
   EXPECT_NE(std::string::npos, DumpText(*persistence_).find("type=cluster-config version=6 "));

   newer->Write(ReplyBytes(1, 6, 6, "newer", 40));
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence_); })) << DumpText(*persistence_);
   std::vector<Fetched> fetched = FetchedValues();
   ASSERT_EQ(1u, fetched.size());
   EXPECT_EQ("newer", fetched[0].data);
}

// 10,000 datagrams of each kind that a stranger can send in a member's name
// from the member's own address, each version starting or refusing a fetch
// that ends a way a stranger can bring about. Each source writes at most the
// throttle's level of lines, and a line a period that counts the rest, on every
// logger a fetch writes to at the agent's default level; no replaced fetch keeps
// its connection; another member's fetch meanwhile writes its lines and hands
// its value on.
TEST_F(ClusterPersistenceFetchTest, TenThousandForgedVersionsOfEachKindWriteAFewLinesPerSource)
{
   // Overrides the fixture's trivia level for this test, because the limits below are about what
   // is written at the default level.
   OvoTest::RaisedLogLevel agentDefault{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_VERBOSE};
   OvoTest::RaisedLogLevel messageDefault{MsgLib::GetLogger(), Lattix::Service::LOG_VERBOSE};
   enum Kind { MemberDown, SilentMember, ConnectCannotStart, HostNotListed, NotNewer, TimedOut, MasterGone };
   struct Case {
      const char* name;
      Kind kind;
      int64_t stepMicros;
      const char* line;  // the kind's own, written at least once
   };
   // The step decides how much time 10,000 versions span. A step of 10,000 microseconds gives 100
   // seconds, more than one throttle period. A step of 100 gives 1 second, so the pending fetch
   // never reaches its 2 second time-out. A step of 2,000,001 puts each version just past the
   // time-out of the one before.
   const Case cases[] = {
      {"the member is down, and each fetch is replaced by the next before its connect ends", MemberDown, 10000,
       "Attempting AsyncConnect to fetch version from host-b @ 127.0.0.1:"},
      {"the member's agent takes connections and never answers", SilentMember, 10000,
       "Attempting AsyncConnect to fetch version from host-b @ 127.0.0.1:"},
      {"no connect can start", ConnectCannotStart, 10000, "AsyncConnect failed no connection can start"},
      {"a host the list does not hold", HostNotListed, 10000, "Host host-q not in host list - aborting fetch for 1"},
      {"versions not newer than the pending fetch's", NotNewer, 100, "Already fetching newer version 1000000 > 0"},
      {"each version finds the fetch before it timed out", TimedOut, 2000001,
       "Fetch timeout of 2 seconds from host host-m,127.0.0.1 for version [1] 1001"},
      {"the master's connection has closed", MasterGone, 10000,
       "VersionChange: Error sending to 127.0.0.1: connection closed"},
   };
   // The member's agents' port refuses.
   const int downPort = OvoTest::RefusedPort();
   // Listened on, never accepted from.
   OvoTest::PeerListener silent;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
         std::lock_guard<std::mutex> guard(lock_);
         fetched_.clear();
      }
      OvoTest::TestClock clock;
      OvoTest::StandinManager manager;
      manager.AddHost("host-b", OvoTest::MakeHostInfo("host-b", OvoTest::HostThumbprint(), {"127.0.0.1"}));
      manager.AddHost("host-c", OvoTest::MakeHostInfo("host-c", OvoTest::HostThumbprint(), {"127.0.0.2"}));
      // The master never answers.
      OvoTest::PeerListener masterListener;
      std::unique_ptr<OvoTest::AcceptedPeer> masterPeer;
      Ref<MasterConnection> master;
      // These kinds need requests to go over a master connection. For the others no master is set,
      // so each fetch tries a connection of its own.
      if (c.kind == NotNewer || c.kind == TimedOut || c.kind == MasterGone) {
         master = ConnectMaster(masterListener, masterPeer);
         ASSERT_TRUE(masterPeer);
         manager.AddHost("host-m", OvoTest::MakeHostInfo("host-m", OvoTest::HostThumbprint(), {"127.0.0.1"}));
         manager.SetMaster(master);
         // Closed but still set as master, so every fetch chooses this connection and then fails
         // in sending.
         if (c.kind == MasterGone) {
            master->GetConnection()->Close();
         }
      }
      // A fresh persistence for each kind, so that neither throttle counts nor pending fetches
      // carry over from the kind before.
      Ref<ClusterPersistence> persistence(new ClusterPersistence(&manager, 2));
      persistence->RegisterListeners();
      // Type 1 is what the forged versions name and type 2 is kept for host-c, so the pending
      // fetch of one cannot replace or refuse that of the other.
      for (int32_t type : {1, 2}) {
         persistence->RegisterType(
            type,
            [this](int32_t fetchedType, int64_t version, const char* data, uint32_t length, bool compressed,
                   uint32_t uncompressedLength) {
               std::lock_guard<std::mutex> guard(lock_);
               fetched_.push_back({fetchedType, version, std::string(data, length), compressed, uncompressedLength});
            },
            [](int32_t, int64_t, const ClusterPersistence::ReplyBuilder&, Ref<MsgLib::Msg>&) {});
      }
      OvoTest::PeerListener memberC;
      OvoTest::CapturedLog log;
      // Higher than any serial in the loop, which ends at 9,999, so each later version is refused
      // as not newer.
      if (c.kind == NotNewer) {
         persistence->VersionChange(1, 1000000, "host-m", "127.0.0.1", 1);
      }
      for (int64_t serial = 0; serial < 10000; ++serial) {
         clock.Advance(c.stepMicros);
         // Taken before the advertisement, so that it names the connection of an earlier fetch and
         // not the one that this version is about to open.
         Ref<MsgConnection> before = manager.LastConnection();
         switch (c.kind) {
         // Throwing is switched on just around the call. Left on, it would also stop host-c's
         // fetch halfway through the loop.
         case ConnectCannotStart:
            manager.SetConnectsThrow(true);
            persistence->VersionChange(1, 1000 + serial, "host-b", "127.0.0.1", downPort);
            manager.SetConnectsThrow(false);
            break;
         case HostNotListed:
            persistence->VersionChange(1, 1000 + serial, "host-q", "127.0.0.1", downPort);
            break;
         case NotNewer:
            persistence->VersionChange(1, serial, "host-m", "127.0.0.1", 1);
            break;
         case TimedOut:
         case MasterGone:
            persistence->VersionChange(1, 1000 + serial, "host-m", "127.0.0.1", 1);
            break;
         case MemberDown:
            persistence->VersionChange(1, 1000 + serial, "host-b", "127.0.0.1", downPort);
            break;
         case SilentMember:
            persistence->VersionChange(1, 1000 + serial, "host-b", "127.0.0.1", silent.Port());
            break;
         }
         // The fetch the version replaced, or one that had ended, holds no connection.
         if (!before.IsNull()) {
            ASSERT_TRUE(before->IsClosed()) << serial;
         }
         // Done in the middle, when the forged source has long passed its level, so the member's
         // fetch is tested while the throttle is holding lines back.
         if (serial == 5000) {
            // host-c's own version, fetched from host-c while the stranger goes on.
            persistence->VersionChange(2, 7, "host-c", "127.0.0.2", memberC.Port());
            std::unique_ptr<OvoTest::AcceptedPeer> peer = memberC.Accept("server");
            ASSERT_TRUE(peer);
            EXPECT_EQ(RequestBytes(2, 7), peer->ReadExactly(24));
            peer->Write(ReplyBytes(2, 7, 7, "host-c's", 40));
            ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !FetchedValues().empty(); }));
         }
      }
      // The last connect ends on another thread and may still write lines, which would otherwise
      // be missing from the text taken below.
      if (c.kind == MemberDown) {
         // The last connect's lines come before the count.
         ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !HasFetch(*persistence); })) << DumpText(*persistence);
      }
      const std::string flood = log.Text();

      std::map<std::string, size_t> bySource;
      std::vector<std::string> unnamed;
      std::istringstream lines(flood);
      for (std::string line; std::getline(lines, line);) {
         const bool fetchLogger = line.find("sub=Cluster]") != std::string::npos ||
                                  line.find("sub=Message]") != std::string::npos ||
                                  line.find("sub=IO") != std::string::npos;
         // Leaves out loggers that a fetch does not write to, and trivia lines, which the default
         // level would not show.
         if (!fetchLogger || line.find(" trivia ") != std::string::npos) {
            continue;
         }
         // host-c is looked for first so that its lines are set apart and do not use up the
         // allowance of the forged source.
         if (line.find("127.0.0.2") != std::string::npos || line.find("host-c") != std::string::npos) {
            bySource["host-c"] += 1;
         } else if (line.find("127.0.0.1") != std::string::npos) {
            bySource["127.0.0.1"] += 1;
         } else {
            // Lines that name neither address are kept and limited too. Otherwise a flood could go
            // unnoticed just because its lines leave out the source.
            unnamed.push_back(line);
         }
      }
      // The level, then one line a period, for the persistence and for each
      // kind of line of the socket's connect.
      const int64_t periods = 10000 * c.stepMicros / 60000000 + 1;
      // For 100 seconds, periods is 100,000,000 / 60,000,000 + 1 = 2, so 7 lines a counter and 21
      // in all. The timed-out kind spans 20,000 seconds: 333 + 1 = 334 periods, so 339 and 1,017.
      // The not-newer kind stays within one period: 6 and 18.
      const size_t perSource = static_cast<size_t>(5 + periods);
      EXPECT_LE(bySource["127.0.0.1"], 3 * perSource) << flood;
      EXPECT_LE(unnamed.size(), 3 * perSource) << ::testing::PrintToString(unnamed);
      EXPECT_NE(std::string::npos, flood.find(c.line)) << flood;
      // The line that counts the held-back ones is due when a later period begins, so a kind that
      // fits into one period is not expected to show it.
      if (periods > 1) {
         EXPECT_NE(std::string::npos, flood.find(" times] ")) << flood;
      }
      EXPECT_NE(std::string::npos, flood.find("Fetching version[2] 7 from host-c,127.0.0.2")) << flood;
      std::vector<Fetched> fetched = FetchedValues();
      // Exactly one value, host-c's: none of the forged versions led to anything being handed on.
      ASSERT_EQ(1u, fetched.size());
      EXPECT_EQ("host-c's", fetched[0].data);
      manager.SetMaster(nullptr);
   }
}

// A stranger forging datagrams from more sources than the throttle has keys
// finds them full, and the rest share one count; a member's fetch from its
// listed address keeps a count of its own, so its lines still come, and the
// keys stay within the throttle's bound.
TEST_F(ClusterPersistenceFetchTest, ForgedSourcesFillingTheThrottleLeaveAMembersLines)
{
   OvoTest::TestClock clock;
   OvoTest::StandinManager manager;
   manager.AddHost("host-c", OvoTest::MakeHostInfo("host-c", OvoTest::HostThumbprint(), {"127.0.0.2"}));
   Ref<ClusterPersistence> persistence(new ClusterPersistence(&manager, 2));
   persistence->RegisterListeners();
   persistence->RegisterType(
      2,
      [this](int32_t fetchedType, int64_t version, const char* data, uint32_t length, bool compressed,
             uint32_t uncompressedLength) {
         std::lock_guard<std::mutex> guard(lock_);
         fetched_.push_back({fetchedType, version, std::string(data, length), compressed, uncompressedLength});
      },
      [](int32_t, int64_t, const ClusterPersistence::ReplyBuilder&, Ref<MsgLib::Msg>&) {});
   OvoTest::PeerListener memberC;
   OvoTest::CapturedLog log;

   // Three times the keys, each source ten times, all within one period; the
   // host is unknown, so nothing is connected to.
   const size_t keys = LogErrorThrottle::kDefaultMaxKeys;
   // Two thirds of the sources find no free key, so the shared count is sure to be used.
   const int sources = static_cast<int>(3 * keys);
   for (int round = 0; round < 10; ++round) {
      for (int source = 0; source < sources; ++source) {
         clock.Advance(1);
         // Spreads the number over the last two parts of the address, so every source is distinct:
         // source 300 becomes 127.1.1.44.
         const std::string address = "127.1." + std::to_string(source / 256) + "." + std::to_string(source % 256);
         persistence->VersionChange(1, round * sources + source, "host-q", address, 1);
      }
   }
   EXPECT_EQ(keys, persistence->ThrottledSourceCount());

   persistence->VersionChange(2, 7, "host-c", "127.0.0.2", memberC.Port());
   std::unique_ptr<OvoTest::AcceptedPeer> peer = memberC.Accept("server");
   ASSERT_TRUE(peer);
   EXPECT_EQ(RequestBytes(2, 7), peer->ReadExactly(24));
   peer->Write(ReplyBytes(2, 7, 7, "host-c's", 40));
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return !FetchedValues().empty(); }));
   // The member's count comes on top of the full set of keys. It neither pushes out a forged
   // source nor falls into the shared count.
   EXPECT_EQ(keys + 1, persistence->ThrottledSourceCount());

   const std::string text = log.Text();
   size_t forged = 0;
   bool memberLine = false;
   std::istringstream lines(text);
   for (std::string line; std::getline(lines, line);) {
      if (line.find("host-q") != std::string::npos) {
         ++forged;
      }
      if (line.find("Fetching version[2] 7 from host-c,127.0.0.2") != std::string::npos) {
         memberLine = true;
         // "among others" marks a line written for the shared count. Its absence shows that the
         // member's line was counted under its own address.
         EXPECT_EQ(std::string::npos, line.find("among others")) << line;
      }
   }
   EXPECT_TRUE(memberLine) << text;
   // Each key's level, and the level of the count the rest share.
   EXPECT_LE(forged, (keys + 1) * 5);
   // More lines than keys means that sources were not cut to one line each, so the upper limit
   // above is not met merely because almost nothing was logged.
   EXPECT_GT(forged, keys);
   EXPECT_NE(std::string::npos, text.find(" times among others] ")) << text.substr(0, 4000);
}

TEST_F(ClusterPersistenceFetchTest, ARepliedLengthThatCannotBeTrueIsDroppedBeforeTheHandler)
{
   // A fetch that stays pending over the master connection: the master never answers.
   OvoTest::PeerListener listener;
   std::unique_ptr<OvoTest::AcceptedPeer> peer;
   Ref<MasterConnection> master = ConnectMaster(listener, peer);
   ASSERT_TRUE(peer);
   manager_.SetMaster(master);
   persistence_->VersionChange(1, 9, "host-m", "127.0.0.1", 1);
   EXPECT_EQ(RequestBytes(1, 9), peer->ReadExactly(24));
   ASSERT_TRUE(HasFetch(*persistence_));
   // A plain pointer, kept valid by master, which lives to the end of the test. It has to be the
   // connection the fetch went on, because a reply on another one would be dropped for that reason
   // before its lengths mattered.
   MsgConnection* connection = master->GetConnection();
   const std::string data(10, 'd');
   struct Case {
      const char* name;
      int32_t messageType;
      std::string payload;
      const char* line;  // null: handed on
   };
   // The limit on the uncompressed length is 1032 times the data length: for 10 bytes 10,320 is
   // accepted and 10,321 is not. With no data the limit is 0, so even a claim of 1 is refused.
   // Negative values are refused as well and appear in the log with their sign.
   const std::vector<Case> cases = {
      {"31 bytes", 6, std::string(31, '\0'), "Short OVOMsgHostListReply"},
      {"data length above the payload", 6, ReplyPayload(1, 9, 9, 15, 40, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Expected length 42 got 47"},
      {"negative data length", 6, ReplyPayload(1, 9, 9, -1, 40, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Expected length 42 got 31"},
      {"type 4", 6, ReplyPayload(4, 9, 9, 10, 40, data), "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad type 4"},
      {"negative type", 6, ReplyPayload(-3, 9, 9, 10, 40, data), "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad type -3"},
      {"uncompressed length 4 GB - 1 (-1)", 6, ReplyPayload(1, 9, 9, 10, -1, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length -1 for data length 10"},
      {"most negative uncompressed length", 6,
       ReplyPayload(1, 9, 9, 10, std::numeric_limits<int32_t>::min(), data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length -2147483648 for data length 10"},
      {"more than 1032 times the data", 6, ReplyPayload(1, 9, 9, 10, 10321, data),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length 10321 for data length 10"},
      {"a length claimed without data", 6, ReplyPayload(1, 9, 9, 0, 1, ""),
       "OVO_FETCH_PERSISTENT_DATA_REPLY: Bad uncompressed length 1 for data length 0"},
      {"another message type", 7, std::string(40, '\0'),
       "ClusterPersistence::ReadComplete: Unexpected message of type 7"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::WatchedLog log;
      // Called directly and not through the socket, so everything it does has happened when it
      // returns and the checks below need no waiting.
      persistence_->ReadComplete(connection, Message(c.messageType, c.payload).Get());
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      EXPECT_TRUE(FetchedValues().empty());
      // A dropped reply must not end the fetch, or one malformed message would cancel the wait for
      // the real answer.
      EXPECT_TRUE(HasFetch(*persistence_));
   }
   // 1032 times the data is possible; for a version not pending it leaves the fetch.
   persistence_->ReadComplete(connection, Message(6, ReplyPayload(1, 8, 9, 10, 10320, data)).Get());
   // The reply names requested version 8 while 9 is pending. Its value is still handed on, since
   // it came over the right connection, but the pending fetch is matched by requested version and
   // stays.
   ASSERT_EQ(1u, FetchedValues().size());
   EXPECT_EQ(10320u, FetchedValues()[0].uncompressedLength);
   EXPECT_TRUE(HasFetch(*persistence_));
   // Requested version 9 matches the pending fetch and ends it. The actual version 0 carries no
   // value, so the number of records stays at one.
   persistence_->ReadComplete(connection, Message(6, ReplyPayload(1, 9, 0, 0, 0, "")).Get());
   EXPECT_FALSE(HasFetch(*persistence_));
   EXPECT_EQ(1u, FetchedValues().size());
}

} // namespace
