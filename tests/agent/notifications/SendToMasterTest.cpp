/*
 * Sends state change records to a master over a real local socket and decodes the bytes that
 * arrive at the other end. ConnectMaster opens the connection and keeps the master's end in peer_,
 * SendToMaster writes a record into it, and ReadMessage takes one framed message off again for the
 * decoder. Further tests cover the ways to find a master: passed in, asked of the global cluster
 * manager, or not there at all. A last one uses a connection that throws, to show that a failed
 * send ends in a log line and not in an exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/statechange/StateChangeDecoder.h"

namespace {

using Ivex::Cluster::MasterConnection;
using Ivex::Notifications::Change;
using Lattix::Ref;
using OvoTest::StateChange::DecodedMessage;

class SendToMaster : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartPeerTransportApp();
      OvoTest::StartApiTypes();
   }

   // Runs for each test, unlike the suite set-up above, which starts the application and the API
   // types once. MsgLib is initialized before it is started.
   void SetUp() override
   {
      MsgLib::Initialize(true);
      MsgLib::Start();
   }

   // This host's connection to the listener, as ConnectToMaster leaves it.
   Ref<MasterConnection> ConnectMaster()
   {
      // The transport connects from a pool thread only.
      auto result = std::make_shared<std::promise<Ref<MsgConnection>>>();
      std::future<Ref<MsgConnection>> connecting = result->get_future();
      const uint32_t port = static_cast<uint32_t>(listener_.Port());
      // The task takes the port and the shared promise by value, so it does not reach into the
      // fixture from the pool thread. The promise sits behind a shared_ptr because std::promise
      // cannot be copied, while both this function and the task need it.
      Lattix::Service::GetApp()->GetThreadPool()->GetDefaultLongTaskQueue()->Post([result, port]() {
         Ref<MsgConnection> connection;
         try {
            MsgLib::Connect("host-m", OvoTest::HostThumbprint(), "127.0.0.1", port, 10000, [](MsgConnection*) {},
                            connection);
         } catch (const std::exception& failure) {
            ADD_FAILURE() << "connect: " << failure.what();
         }
         // Set after a failed connect too, then with a null connection; otherwise the get() below
         // would block forever.
         result->set_value(connection);
      });
      // Accepting happens here while the connect runs on the pool thread. Waiting for the future
      // first could block both sides, because the connect may need its peer to answer.
      peer_ = listener_.Accept("server");
      Ref<MsgConnection> connection = connecting.get();
      // EXPECT and not ASSERT, because a GoogleTest ASSERT cannot be used in a function that
      // returns a value. Callers therefore check peer_ themselves before they read from it.
      EXPECT_TRUE(peer_ && connection);
      return new MasterConnection(connection.Get(), "host-m");
   }

   // One whole message off the master's end of the socket.
   std::string ReadMessage()
   {
      std::string header = peer_->ReadExactly(8);
      // A short header is handed back as it came, so the decoder gets the incomplete message and
      // the caller's check of `framed` fails.
      if (header.size() != 8) {
         return header;
      }
      int32_t length = 0;
      std::memcpy(&length, header.data(), sizeof length);
      // The length in the first four header bytes, taken in this machine's byte order, counts the
      // header as well: a length of 30 leaves 22 bytes to read.
      return header + peer_->ReadExactly(static_cast<size_t>(length) - 8);
   }

   // Members are destroyed in reverse order, so the accepted peer goes before its listener, and
   // the log capture outlasts both.
   OvoTest::CapturedLog log_;
   OvoTest::PeerListener listener_;
   std::unique_ptr<OvoTest::AcceptedPeer> peer_;
};

TEST_F(SendToMaster, EachRecordTravelsAsOneMessageOfItsTypeCarryingItsText)
{
   Ref<Ivex::Notifications::VmStateChange> vm(new Ivex::Notifications::VmStateChange("/ulmo/volumes/ds1/a/a.cfg"));
   vm->moId = "vm-1";
   vm->pwrState = 0;
   Ref<Ivex::Notifications::VmHeartbeatStateChange> heartbeat(
      new Ivex::Notifications::VmHeartbeatStateChange("/ulmo/volumes/ds1/a/a.cfg"));
   heartbeat->guestHB = 2;
   Ref<Ivex::Notifications::VmAppStateChange> app(
      new Ivex::Notifications::VmAppStateChange("/ulmo/volumes/ds1/a/a.cfg", 1));
   Ref<Ivex::Notifications::DsStateChange> datastore(new Ivex::Notifications::DsStateChange("/ulmo/volumes/ds1", 2, 3));
   Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange("host-s"));
   host->kelpdHttpPort = 443;
   Ref<Ivex::Notifications::VmReservationRequest> request(new Ivex::Notifications::VmReservationRequest(
      Ivex::Notifications::VmReservationRequest::PlacementTypes{{"/ulmo/volumes/ds1/a/a.cfg", 2}}, "host-s", 7));

   struct Case {
      const char* name;
      // Not an owner: the Ref variables above keep the records alive while the table is used.
      Change* record;
      int32_t type;
      const char* field;
      std::string value;
   };
   const std::vector<Case> cases = {
      {"vm", vm.Get(), 7, "moId", "vm-1"},
      {"heartbeat", heartbeat.Get(), 8, "guestHB", "2"},
      {"app", app.Get(), 9, "appState", "1"},
      {"datastore", datastore.Get(), 10, "datastoreType", "3"},
      {"host", host.Get(), 11, "kelpdHttpPort", "443"},
      {"reservation", request.Get(), 28, "hostId", "host-s"},
   };
   Ref<MasterConnection> master = ConnectMaster();
   ASSERT_TRUE(peer_);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.record->SendToMaster(master);
      DecodedMessage message = OvoTest::StateChange::DecodeMessage(ReadMessage());
      ASSERT_TRUE(message.framed);
      EXPECT_EQ(c.type, message.type);
      std::string text;
      // Written a second time for comparison, so the message body has to be exactly the record's
      // own text. The single decoded field then shows that the text belongs to the right kind of
      // record.
      c.record->Serialize(text);
      EXPECT_EQ(text, message.text);
      ASSERT_TRUE(message.record.ok) << message.record.failedField << " in " << message.text;
      EXPECT_EQ(c.value, message.record.Get(c.field));
   }
   // Send failures are logged and not thrown, so this checks that none was reported for any of the
   // records.
   EXPECT_EQ(std::string::npos, log_.Text().find("[Change::SendToMaster]")) << log_.Text();
}

TEST_F(SendToMaster, WithoutAConnectionTheClusterManagersCurrentMasterGetsTheRecord)
{
   Ref<OvoTest::Inventory::FakeClusterManager> manager(new OvoTest::Inventory::FakeClusterManager);
   Ivex::Cluster::SetClusterManager(manager);
   manager->SetMaster(ConnectMaster());
   ASSERT_TRUE(peer_);
   Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange("host-s"));
   host->removed = true;
   host->SendToMaster();
   // The manager is global, so it is cleared right after the send, before the assertions on the
   // message can leave the test early.
   Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
   DecodedMessage message = OvoTest::StateChange::DecodeMessage(ReadMessage());
   ASSERT_TRUE(message.framed);
   EXPECT_EQ(11, message.type);
   ASSERT_TRUE(message.record.ok) << message.record.failedField;
   EXPECT_EQ("1", message.record.Get("removed"));
   EXPECT_EQ(1, manager->MasterRequests());
}

TEST_F(SendToMaster, WithoutAMasterNothingIsWrittenAndNothingLogged)
{
   struct Case {
      const char* name;
      bool clusterManager;
   };
   const std::vector<Case> cases = {
      {"a slave not yet connected to a master", true},
      {"before the cluster manager exists", false},
   };
   // Writing a VM change logs its text at this level. Without raising it, the missing "VM state
   // change" line below would prove nothing.
   OvoTest::RaisedLogLevel trivia(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<OvoTest::Inventory::FakeClusterManager> manager(new OvoTest::Inventory::FakeClusterManager);
      if (c.clusterManager) {
         Ivex::Cluster::SetClusterManager(manager);
      }
      Ref<Ivex::Notifications::VmStateChange> vm(new Ivex::Notifications::VmStateChange("/ulmo/volumes/ds1/a/a.cfg"));
      vm->SendToMaster();
      vm->SendToMaster(Ref<MasterConnection>());
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>());
      // Both calls ask the manager, so a null connection counts as none given: two requests. In
      // the other case the fake is not installed and its count stays 0.
      EXPECT_EQ(c.clusterManager ? 2 : 0, manager->MasterRequests());
      // Not even written: no text was made.
      EXPECT_EQ(std::string::npos, log_.Text().find("VM state change")) << log_.Text();
      EXPECT_EQ(std::string::npos, log_.Text().find("SendToMaster")) << log_.Text();
   }
}

// A connection whose writes fail at once, as the transport's do once its stream is gone.
class FailingConnection : public MsgConnection, public Lattix::ObjectImpl {
public:
   void Send(const Ref<MsgLib::Msg>&) override
   {
      // Counted before the throw, so the failed attempt is included.
      ++sends;
      throw Lattix::IOException("connection reset");
   }
   void AsyncRead() override {}
   void CloseAndWait() override {}
   void Close() override {}
   bool IsClosed() override { return false; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string& address, int& port) override
   {
      address = "127.0.0.1";
      port = 0;
   }
   void SetPeerName(const std::string& name) override { name_ = name; }
   const std::string& GetPeerName() override { return name_; }
   void GetSslBindingInfo(Ref<Lattix::Ssl::SSLBindingInfoImpl>& out) override { out = nullptr; }

   int sends = 0;

private:
   std::string name_;
};

TEST_F(SendToMaster, AFailedSendIsLoggedAndTheRecordDropped)
{
   Ref<FailingConnection> connection(new FailingConnection);
   Ref<MasterConnection> master(new MasterConnection(connection.Get(), "host-m"));
   Ref<Ivex::Notifications::DsStateChange> datastore(new Ivex::Notifications::DsStateChange("/ulmo/volumes/ds1", 1, 3));
   datastore->SendToMaster(master);
   // Exactly one attempt: the exception stays inside SendToMaster and the record is not sent
   // again. The log line says "vm state update" although this record is a datastore's, since the
   // wording is the same for other kinds of change.
   EXPECT_EQ(1, connection->sends);
   EXPECT_NE(std::string::npos,
             log_.Text().find("[Change::SendToMaster] Failed to send vm state update to master: "))
      << log_.Text();
   EXPECT_NE(std::string::npos, log_.Text().find("connection reset")) << log_.Text();
}

} // namespace
