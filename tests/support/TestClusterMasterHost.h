/*
 * Runs a slave registry against a recording host, a clock the test moves and real loopback
 * connections, so a test can drive the master's side step by step. A slave end sends its slave
 * message, process-wide listeners pass it to the registry's queue, and the fixture's pass then
 * admits, scans and reports. What the registry asks of its host is recorded for the test to read.
 * Messages and deaths arrive in their own time, so counters give the test something to wait on.
 * The link must go before the registry and host that its callbacks use.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterMaster.h"
#include "agent/cluster/ClusterMasterHost.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/election/ElectionMsg.h"
#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "common/YoxClock.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "agent/cluster/ClusterLog.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TestClock.h"

// The cluster manager as the slave records and the registry see it, and the two ends of a
// slave's peer connection on loopback TLS: the master's accepted end read by the registry's
// listeners, the slave's end answering heartbeats while told to.

namespace OvoTest {

class TestClusterMasterHost : public Ivex::Cluster::ClusterMasterHost {
public:
   struct Report {
      std::string hostId;
      std::optional<int32_t> state;
   };

   // The constructing thread counts as the main loop, so the host has to be built on the thread
   // that later runs the registry's passes.
   TestClusterMasterHost() : mainLoop_(std::this_thread::get_id()) {}

   YoxMutex* GetClusterLock() override { return clusterLock_.Get(); }
   YoxMutex* GetChangeListLock() override { return changeListLock_.Get(); }
   bool IsMainLoopThread() override { return std::this_thread::get_id() == mainLoop_; }
   int64_t GetElectionId() override { return electionId.load(); }
   int32_t GetElectionState() override { return electionState.load(); }

   void GetHostList(Lattix::Ref<Ivex::Cluster::ClusterHostList>& out) override
   {
      // The list has a lock of its own, held just long enough to copy or replace the reference. A
      // caller keeps the list it got even when SetHostList installs another one meanwhile.
      YoxMutex::ScopedLock lock(hostlistLock_.Get());
      out = hostList_;
   }
   void SetHostList(const Lattix::Ref<Ivex::Cluster::ClusterHostList>& list)
   {
      YoxMutex::ScopedLock lock(hostlistLock_.Get());
      hostList_ = list;
   }
   Ivex::Cluster::SlaveLivenessSettings GetLivenessSettings() override { return settings; }

   void CreateSlavePinger(const Ivex::Cluster::ClusterHostInfo& host,
                          Lattix::Ref<Ivex::Cluster::HostPinger>& out) override
   {
      // The reply callback captures this host by plain pointer, so the host has to outlive the
      // pingers it creates. Of the reply only the name is passed on.
      Ivex::Cluster::ClusterPing::GetInstance()->CreatePinger(
         host.GetAddresses(), host.GetHostInfo()->GetHostId(),
         [this](Ivex::Cluster::HostPinger*, const std::string& name, const std::string&, int64_t) { PingReply(name); },
         out);
   }

   bool StartHBDatastoreChecking(Ivex::Cluster::ClusterSlave*, const std::string& datastore) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // The call is recorded before the answer is chosen, so a refused start also shows up as
      // "start " and the datastore's name.
      datastoreCalls.push_back("start " + datastore);
      return !refuseDatastores;
   }
   void StopHBDatastoreChecking(Ivex::Cluster::ClusterSlave*, const std::string& datastore) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      datastoreCalls.push_back("stop " + datastore);
   }
   void StopProxyingThrough(Ivex::Cluster::ClusterSlave* slave) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      proxyStops.push_back(slave->GetHostId());
   }
   void ReportSlaveState(const std::string& hostId, const std::optional<int32_t>& state) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      reports.push_back(Report{hostId, state});
   }
   void QueuePublishCompleteClusterState() override { ++publishCount; }

   // The cluster manager's ping-reply handler, as far as slaves go.
   void PingReply(const std::string& name)
   {
      // Replies are dropped until an owner sets the registry, which the fixture does in its
      // constructor.
      if (registry == nullptr) {
         return;
      }
      // NotePingReplyLocked expects the cluster lock to be held by its caller, and the ping
      // callback arrives without it.
      YoxMutex::ScopedLock lock(clusterLock_.Get());
      registry->NotePingReplyLocked(name);
   }

   std::vector<Report> TakeReports()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Report> taken;
      // The swap empties the record under the same lock that adds to it, so each report is handed
      // out once and none is lost between reading and clearing.
      taken.swap(reports);
      return taken;
   }
   std::vector<std::string> TakeDatastoreCalls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<std::string> taken;
      taken.swap(datastoreCalls);
      return taken;
   }

   // Not owned. The registry in turn refers to this host, so the pointer can be set only after
   // both exist.
   Ivex::Cluster::SlaveRegistry* registry = nullptr;
   std::atomic<int64_t> electionId{42};
   std::atomic<int32_t> electionState{Ivex::Cluster::ELECTION_MASTER};
   Ivex::Cluster::SlaveLivenessSettings settings;
   bool refuseDatastores = false;
   std::atomic<int> publishCount{0};
   std::vector<std::string> proxyStops;

private:
   std::thread::id mainLoop_;
   Lattix::Ref<YoxMutex> clusterLock_{new YoxMutex("clusterLock", 6)};
   Lattix::Ref<YoxMutex> hostlistLock_{new YoxMutex("hostlistLock", 5)};
   Lattix::Ref<YoxMutex> changeListLock_{new YoxMutex("changeListLock", 1)};
   Lattix::Ref<Ivex::Cluster::ClusterHostList> hostList_;
   std::mutex lock_;
   std::vector<Report> reports;
   std::vector<std::string> datastoreCalls;
};

// The payload of an OVO_SM_SLAVE_MSG for hostId, with or without a UUID.
inline Lattix::Ref<MsgLib::Msg> SlaveMsg(const std::string& hostId, int64_t electionId = 0, bool withUuid = false)
{
   // Layout: election id in bytes 0 to 7, UUID flag in byte 8, UUID in bytes 9 to 24, id length in
   // bytes 28 to 31, then the id without a terminating zero. For "host-a" the length is 6 and the
   // payload 38 bytes. QueueNewSlave reads the same offsets, so change both together.
   Lattix::Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(32 + hostId.size()), 0));
   char* payload = message->GetData();
   // Clears the fixed part alone, which leaves the flag, the UUID and the gap in bytes 25 to 27 at
   // zero unless set below. The id overwrites everything from byte 32 on.
   std::memset(payload, 0, 32);
   std::memcpy(payload, &electionId, sizeof(electionId));
   if (withUuid) {
      payload[8] = 1;
      for (int i = 0; i < 16; ++i) {
         payload[9 + i] = static_cast<char>(i + 1);
      }
   }
   int32_t length = static_cast<int32_t>(hostId.size());
   std::memcpy(payload + 28, &length, sizeof(length));
   std::memcpy(payload + 32, hostId.data(), hostId.size());
   return message;
}

// The slave's end of one connection to the master.
class SlaveEnd {
public:
   std::atomic<bool> answerHeartbeats{true};

   // What arrived from the master, by type.
   int Count(int32_t type)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Indexing adds a zero entry for a type that has not arrived yet, so the answer is then 0.
      // The count covers the whole life of this end.
      return counts_[type];
   }
   std::vector<std::string> Payloads(int32_t type)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return payloads_[type];
   }
   bool WaitForCount(int32_t type, int count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // Waits up to ten seconds of real time, whatever the test clock shows. The count is a total:
      // after two messages of a type, waiting for the next one means asking for 3.
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return counts_[type] >= count; });
   }
   bool WaitForDead()
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return dead_; });
   }
   MsgConnection* Connection() { return connection_.Get(); }

   void OnMessage(MsgConnection* connection, MsgLib::Msg* message)
   {
      if (message->GetType() == 3 && answerHeartbeats.load()) {
         // The empty type 2 reply is sent before the heartbeat is counted, so a test that has seen
         // the type 3 count rise knows the reply was already passed to Send. The lock is not held
         // during Send.
         connection->Send(Lattix::Ref<MsgLib::Msg>(new MsgLib::Msg(0, 2)));
      }
      std::lock_guard<std::mutex> guard(lock_);
      ++counts_[message->GetType()];
      payloads_[message->GetType()].push_back(std::string(message->GetData(), message->GetDataLength()));
      changed_.notify_all();
   }
   void OnDead()
   {
      std::lock_guard<std::mutex> guard(lock_);
      dead_ = true;
      changed_.notify_all();
   }

   // Filled by SlaveLink::Connect before reading starts. EndOf compares it to find the end a
   // message belongs to.
   Lattix::Ref<MsgConnection> connection_;

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::map<int32_t, int> counts_;
   std::map<int32_t, std::vector<std::string>> payloads_;
   bool dead_ = false;
};

// A count that tests wait on.
class Counter {
public:
   void Add()
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++count_;
      changed_.notify_all();
   }
   int Get()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return count_;
   }
   bool WaitFor(int count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // Compares with the running total, which never goes back. Read Get before causing the event
      // and wait for one more: if Get gave 3, wait for 4, and an event that comes before the wait
      // still counts.
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return count_ >= count; });
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int count_ = 0;
};

// An acceptor whose connections reach the registry (type 0 as the cluster manager admits
// them, type 2, deaths), and slave ends that connect to it (types 1, 3 and 4). One per
// process at a time: the message listeners are process-wide.
class SlaveLink {
public:
   explicit SlaveLink(Ivex::Cluster::SlaveRegistry& registry) : registry_(registry)
   {
      StartPeerTransportApp();
      MsgLib::Initialize(true);
      MsgLib::Start();
      // Set before the listeners are registered, since they capture nothing and reach the link
      // only through this pointer.
      current_ = this;
      RegisterMsgTypeListener(0, [](MsgConnection* connection, MsgLib::Msg* message) {
         current_->QueueNewSlave(connection, message);
         // Counted after the message was handled, so whoever waits on the counter finds the slave
         // already queued, or its connection closed if the host is unlisted.
         current_->slaveMsgs_.Add();
      });
      RegisterMsgTypeListener(2, [](MsgConnection* connection, MsgLib::Msg*) {
         current_->registry_.HandleHeartbeatReply(connection);
         current_->replies_.Add();
      });
      for (uint32_t type : {1u, 3u, 4u}) {
         RegisterMsgTypeListener(type, [](MsgConnection* connection, MsgLib::Msg* message) {
            // The shared pointer keeps the end alive while it handles the message, even if the
            // test drops its own. A message on a connection that is not in the list is ignored.
            std::shared_ptr<SlaveEnd> end = current_->EndOf(connection);
            if (end) {
               end->OnMessage(connection, message);
            }
         });
      }
      MsgLib::CreateAcceptor("127.0.0.1", port_,
                             [this](MsgLib::Acceptor*, MsgConnection* connection, DeadCnxCallback& dead) {
                                {
                                   std::lock_guard<std::mutex> guard(lock_);
                                   // Stored before the count goes up, because WaitForAccepted uses
                                   // the count as proof that the entry exists.
                                   accepted_.push_back(connection);
                                }
                                acceptedCount_.Add();
                                dead = [this](MsgConnection* dying) {
                                   // The registry hears of the death first and the counter second,
                                   // so a test that waited on MasterDeaths sees the registry after
                                   // its handling.
                                   registry_.DeadSlaveCnx(dying);
                                   masterDeaths_.Add();
                                };
                             },
                             acceptor_);
   }
   // Every connection closed and its callbacks over before the listeners lose their target.
   ~SlaveLink()
   {
      // Closing the acceptor first keeps new connections from joining after the list below has
      // been copied.
      acceptor_->Close();
      std::vector<Lattix::Ref<MsgConnection>> connections;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // Works on a copy so that the lock is free during CloseAndWait: a listener still running
         // may need it in EndOf, and waiting for that listener with the lock held would never end.
         connections = accepted_;
         for (const std::shared_ptr<SlaveEnd>& end : ends_) {
            connections.push_back(end->connection_);
         }
      }
      for (const Lattix::Ref<MsgConnection>& connection : connections) {
         connection->CloseAndWait();
      }
      current_ = nullptr;
   }
   SlaveLink(const SlaveLink&) = delete;
   SlaveLink& operator=(const SlaveLink&) = delete;

   // A connected slave end, reading.
   std::shared_ptr<SlaveEnd> Connect()
   {
      auto end = std::make_shared<SlaveEnd>();
      // The callback holds a weak pointer, so it does not keep the end alive and does nothing once
      // the end is gone.
      std::weak_ptr<SlaveEnd> weak = end;
      MsgLib::Connect("", HostThumbprint(), "127.0.0.1", static_cast<uint32_t>(port_), 10000,
                      [weak](MsgConnection*) {
                         if (auto alive = weak.lock()) {
                            alive->OnDead();
                         }
                      },
                      end->connection_);
      {
         std::lock_guard<std::mutex> guard(lock_);
         // Listed before reading starts, since otherwise the first message could arrive while
         // EndOf does not know the connection yet and would be dropped.
         ends_.push_back(end);
      }
      end->connection_->AsyncRead();
      return end;
   }

   // Sends the message on the slave end and waits until the registry handled it.
   bool Introduce(SlaveEnd& end, const Lattix::Ref<MsgLib::Msg>& message)
   {
      // Read before sending, as the listener may count the message before Send returns. A true
      // result means handled, not admitted: a message from an unlisted host is counted too.
      int before = slaveMsgs_.Get();
      end.Connection()->Send(message);
      return slaveMsgs_.WaitFor(before + 1);
   }

   // The master's end of the count-th connection accepted, once it was.
   Lattix::Ref<MsgConnection> WaitForAccepted(int count)
   {
      // The count starts at 1, so 2 gives the entry at index 1. After ten seconds without enough
      // connections the result is an empty reference.
      if (!acceptedCount_.WaitFor(count)) {
         return Lattix::Ref<MsgConnection>();
      }
      std::lock_guard<std::mutex> guard(lock_);
      return accepted_[static_cast<size_t>(count - 1)];
   }
   // The master's end of the connection accepted last.
   Lattix::Ref<MsgConnection> LastAccepted()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return accepted_.empty() ? Lattix::Ref<MsgConnection>() : accepted_.back();
   }

   int Port() const { return port_; }
   Counter& SlaveMsgs() { return slaveMsgs_; }
   Counter& Replies() { return replies_; }
   Counter& MasterDeaths() { return masterDeaths_; }

private:
   // The cluster manager's admission as far as the registry sees it: the
   // listed host the well-formed slave message names, with the current
   // election id; an unlisted one is closed.
   void QueueNewSlave(MsgConnection* connection, MsgLib::Msg* message)
   {
      const char* payload = message->GetData();
      int32_t length = 0;
      std::memcpy(&length, payload + 28, sizeof(length));
      std::string hostId(payload + 32, static_cast<size_t>(length));
      connection->SetPeerName(hostId);
      Ivex::Cluster::ClusterMasterHost& host = registry_.GetHost();
      Lattix::Ref<Ivex::Cluster::ClusterHostList> list;
      host.GetHostList(list);
      Lattix::Ref<Ivex::Cluster::ClusterHostInfo> entry;
      // A host list must have been set by now, which is why the fixture calls SetHosts before it
      // creates the link.
      if (!list->FindHost(hostId, entry)) {
         connection->Close();
         return;
      }
      Ivex::Cluster::SlaveUuid uuid;
      std::memcpy(uuid.data(), payload + 9, uuid.size());
      YoxMutex::ScopedLock lock(host.GetClusterLock());
      // The election id comes from the host and not from the payload. The fixture's Introduce
      // sends 7, yet the registry is given 42 unless the test changes electionId. The time is read
      // from the installed clock, so under the fixture it is the test's time.
      registry_.QueueNewSlaveLocked(connection, entry, host.GetElectionId(), GetYoxClock()->GetMonotonicTimeMicros(),
                                    payload[8] == 1, uuid);
   }

   std::shared_ptr<SlaveEnd> EndOf(MsgConnection* connection)
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const std::shared_ptr<SlaveEnd>& end : ends_) {
         if (end->Connection() == connection) {
            return end;
         }
      }
      return nullptr;
   }

   static inline SlaveLink* current_ = nullptr;
   Ivex::Cluster::SlaveRegistry& registry_;
   int port_ = 0;
   Lattix::Ref<MsgLib::Acceptor> acceptor_;
   std::mutex lock_;
   std::vector<std::shared_ptr<SlaveEnd>> ends_;
   std::vector<Lattix::Ref<MsgConnection>> accepted_;
   Counter acceptedCount_;
   Counter slaveMsgs_;
   Counter replies_;
   Counter masterDeaths_;
};

// The master's registry over the test host, the ping service on recorded sockets, the clock
// the test moves and the loopback link. Hosts: "host-m" (this one), "host-a" (presents the
// process certificate) and "host-b" (another certificate's thumbprint), one address each.
class RegistryFixture : public ::testing::Test {
protected:
   using ClusterSlaveRef = const Lattix::Ref<Ivex::Cluster::ClusterSlave>&;

   static constexpr int64_t kSecond = 1000000;
   static constexpr int kPingSocket = 100;

   RegistryFixture()
   {
      Ivex::Cluster::ClusterPing::Create({}, ping_);
      host_.registry = &registry_;
      // Mastership begins now: hosts that never connect join "ovo.hostTimeout" later.
      registry_.RestartNotPresentCheck(GetYoxClock()->GetMonotonicTimeMicros());
      SetHosts({"host-m", "host-a", "host-b"});
      link_.reset(new SlaveLink(registry_));
   }
   // The link goes first, while the registry, the host and the log capture still exist, because
   // closing its connections runs callbacks into the registry.
   ~RegistryFixture() override { link_.reset(); }

   // The listed hosts of the three, host-a with the given heartbeat datastores.
   void SetHosts(const std::vector<std::string>& ids, const std::vector<std::string>& datastores = {})
   {
      std::vector<Lattix::Ref<Ivex::HostInfo>> hosts;
      for (const std::string& id : ids) {
         hosts.push_back(MakeHost(id, datastores));
      }
      // Each call raises the version, so the constructor's list has version 1 and the next one 2.
      // The new list replaces the old one entirely: hosts left out of ids are no longer listed.
      Lattix::Ref<Ivex::HostList> list = MakeHostList("fd-1", ++hostListVersion_, hosts);
      host_.SetHostList(Ivex::Cluster::ClusterHostList::Create(list, ""));
   }
   Lattix::Ref<Ivex::Cluster::ClusterHostList> HostList()
   {
      Lattix::Ref<Ivex::Cluster::ClusterHostList> list;
      host_.GetHostList(list);
      return list;
   }

   // A connected slave end whose slave message for hostId the registry has read.
   std::shared_ptr<SlaveEnd> Introduce(const std::string& hostId, bool withUuid = false)
   {
      std::shared_ptr<SlaveEnd> end = link_->Connect();
      EXPECT_TRUE(link_->Introduce(*end, SlaveMsg(hostId, 7, withUuid)));
      return end;
   }
   // One main-loop pass of the master's steps these tests cover.
   int32_t Pass()
   {
      // Queued slaves are admitted before the scan so that the same pass covers them, and
      // reporting comes last so that it includes the changes of both steps.
      registry_.ProcessNewSlaves("host-m", *HostList());
      int32_t reachable = 0;
      registry_.ScanSlaves(reachable);
      registry_.ReportSlaveStateChanges();
      return reachable;
   }
   // A pass, then the wait for the reply to the heartbeat the record sent, if any.
   void AnsweredPass(ClusterSlaveRef slave)
   {
      // Taken before the pass, because the reply can arrive before Pass returns and would
      // otherwise be waited for a second time.
      int replies = link_->Replies().Get();
      Pass();
      if (slave->IsHeartbeatPending()) {
         std::string text = log_.Text();
         // On failure it prints the last 6000 characters of the log: with 7500 captured, the text
         // starts at 1500. The assertion leaves this helper only, so the calling test goes on.
         ASSERT_TRUE(link_->Replies().WaitFor(replies + 1)) << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
      }
   }
   // Introduced, admitted and confirmed.
   std::shared_ptr<SlaveEnd> Admit(const std::string& hostId)
   {
      std::shared_ptr<SlaveEnd> end = Introduce(hostId);
      // Admits and reports without a scan. The wait for the first type 1 message makes sure the
      // slave end has its confirmation before the test continues.
      registry_.ProcessNewSlaves("host-m", *HostList());
      registry_.ReportSlaveStateChanges();
      EXPECT_TRUE(end->WaitForCount(1, 1));
      return end;
   }
   Lattix::Ref<Ivex::Cluster::ClusterSlave> Slave(const std::string& hostId)
   {
      Lattix::Ref<Ivex::Cluster::ClusterSlave> slave;
      // The reference stays empty when the registry has no slave of that id.
      registry_.FindSlave(hostId, slave);
      return slave;
   }
   // The states reported for hostId since the last call, "removed" for none.
   std::vector<std::string> Reported(const std::string& hostId)
   {
      for (const TestClusterMasterHost::Report& report : host_.TakeReports()) {
         // TakeReports empties the host's record for every host at once, so the reports are kept
         // here; asking about host-a does not lose those of host-b.
         reports_.push_back(report);
      }
      std::vector<std::string> states;
      for (const TestClusterMasterHost::Report& report : reports_) {
         if (report.hostId == hostId) {
            states.push_back(report.state ? Ivex::Cluster::SlaveStateToString(*report.state) : "removed");
         }
      }
      return states;
   }
   size_t CountOf(const std::string& part)
   {
      std::string text = log_.Text();
      size_t count = 0;
      // The search resumes one character after each match, so overlapping matches count: "aa" is
      // found twice in "aaa".
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
         ++count;
      }
      return count;
   }
   // The echo requests sent since the last call.
   size_t PingsSent() { return sockets_.TakeSent().size(); }

   // Declared first because members are built in this order: the application and the API types are
   // started before anything below uses them. The comma expression just yields true for the
   // member.
   bool started_ = (StartPeerTransportApp(), StartApiTypes(), true);
   // Stands above the host, registry and link so that it is installed before they are built and
   // removed after they are gone.
   TestClock clock_;
   FakePingSockets sockets_;
   Lattix::Ref<Ivex::Cluster::ClusterPing> ping_;
   TestClusterMasterHost host_;
   // Has to follow host_, to which it is given a reference, and precede link_, which refers to the
   // registry.
   Ivex::Cluster::SlaveRegistry registry_{host_};
   std::unique_ptr<SlaveLink> link_;
   CapturedLog log_;
   RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), 7};

private:
   Lattix::Ref<Ivex::HostInfo> MakeHost(const std::string& id, const std::vector<std::string>& datastores)
   {
      static const std::map<std::string, std::string> addresses = {
         {"host-m", "10.0.0.1"}, {"host-a", "10.0.0.2"}, {"host-b", "10.0.0.3"}};
      std::string thumbprint = id == "host-b" ? SslTest::Certificates::Get().Thumbprint("client") : HostThumbprint();
      // The last character of the id ends the hardware address, so "host-a" gets
      // "00:50:56:00:00:0a". An id outside the three in the table makes addresses.at throw.
      Lattix::Ref<Ivex::HostInfo> host =
         MakeHostInfo(id, thumbprint, {addresses.at(id)}, {"00:50:56:00:00:0" + id.substr(5)});
      if (id == "host-a") {
         for (const std::string& datastore : datastores) {
            host->GetHeartbeatDatastore()->Append(datastore);
         }
      }
      return host;
   }

   int64_t hostListVersion_ = 0;
   std::vector<TestClusterMasterHost::Report> reports_;
};

} // namespace OvoTest
