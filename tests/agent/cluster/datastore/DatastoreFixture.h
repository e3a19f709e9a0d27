#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterMaster.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "agent/notifications/NotificationSupport.h"
#include "tests/agent/cluster/datastore/DatastoreTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestClusterMasterHost.h"

namespace OvoTest {

// Slave records on a registry of their own, as the master keeps them, each
// with the connection the test gives (null: a host that never connected);
// their pingers run on recorded sockets. The type system must be started
// (DatastoreFixture does it).
class DatastoreSlaves {
public:
   DatastoreSlaves() : registry_(host_)
   {
      Ivex::Cluster::ClusterPing::Create({}, ping_);
      host_.registry = &registry_;
   }
   DatastoreSlaves(const DatastoreSlaves&) = delete;
   DatastoreSlaves& operator=(const DatastoreSlaves&) = delete;

   Lattix::Ref<Ivex::Cluster::ClusterSlave> Make(const std::string& hostId, MsgConnection* connection = nullptr,
                                                 int64_t connectTime = 0, const std::vector<std::string>& macs = {},
                                                 const std::optional<Ivex::Cluster::SlaveUuid>& uuid = std::nullopt)
   {
      Lattix::Ref<Ivex::Cluster::ClusterHostList> list = Ivex::Cluster::ClusterHostList::Create(
         MakeHostList("fd-1", 3, {MakeHostInfo(hostId, HostThumbprint(), {"127.0.0.1"}, macs)}), "");
      lists_.push_back(list);
      Lattix::Ref<Ivex::Cluster::ClusterHostInfo> info;
      EXPECT_TRUE(list->FindHost(hostId, info));
      return Lattix::Ref<Ivex::Cluster::ClusterSlave>(new Ivex::Cluster::ClusterSlave(
         registry_, static_cast<int64_t>(lists_.size()), connection, info.Get(), 1, connectTime, uuid));
   }

   // Out of Live as the master's loop takes a slave whose network stage
   // failed (Dead, or OVOUnreachable while ICMP pings are on).
   void MarkDown(const Lattix::Ref<Ivex::Cluster::ClusterSlave>& slave)
   {
      YoxMutex::ScopedLock hold(host_.GetClusterLock());
      slave->MarkDead();
   }

private:
   FakePingSockets sockets_;
   Lattix::Ref<Ivex::Cluster::ClusterPing> ping_;
   TestClusterMasterHost host_;
   Ivex::Cluster::SlaveRegistry registry_;
   std::vector<Lattix::Ref<Ivex::Cluster::ClusterHostList>> lists_;
};

// A datastore over a temporary directory, with the fake cluster manager, the
// test clock and the cluster log at trivia. The agent directory is
// root/.Palisor-HA/OVO-fd-1, created by the fake manager when asked.
class DatastoreFixture : public ::testing::Test {
protected:
   using ClusterDatastore = Ivex::Cluster::ClusterDatastore;
   using ProtectedListInfo = ClusterDatastore::ProtectedListInfo;
   using VmProtectionState = ClusterDatastore::VmProtectionState;
   using VmProtectionChange = ClusterDatastore::VmProtectionChange;

   static void SetUpTestSuite()
   {
      CommonTestApp::Get();
      StartApiTypes();
      Ivex::Notifications::InitModule();
   }
   void SetUp() override { Ivex::Cluster::ClusterFileIO::Create(); }

   // dsType 1 (network file system) unless told otherwise.
   Lattix::Ref<ClusterDatastore> Make(int32_t dsType = 1, int32_t lodexDsType = 0)
   {
      return new ClusterDatastore(root.Path(), dsType, "datastore-7", lodexDsType);
   }

   std::string AgentDirectory() const { return root.Path() + "/.Palisor-HA/OVO-" + manager.faultDomainId; }
   std::string MakeAgentDirectory() const
   {
      mkdir((root.Path() + "/.Palisor-HA").c_str(), 0700);
      mkdir(AgentDirectory().c_str(), 0700);
      return AgentDirectory();
   }
   // A VM's configuration path on the datastore.
   std::string VmPath(const std::string& name) const { return root.Path() + "/" + name + "/" + name + ".cfg"; }

   static Lattix::Ref<VmProtectionState> ProtectedState(uint64_t version)
   {
      Lattix::Ref<VmProtectionState> state(new VmProtectionState);
      state->version = version;
      state->isProtected = true;
      return state;
   }

   // A list without a file holding the VMs in slots 0, 1, ... (an empty name
   // leaves its slot free), each protected with the list's version.
   static Lattix::Ref<ProtectedListInfo> MakeList(const std::vector<std::string>& vmPaths, int64_t version)
   {
      Lattix::Ref<ProtectedListInfo> list(new ProtectedListInfo);
      list->protectionListVersion = version;
      list->slots.resize(vmPaths.size());
      for (size_t slot = 0; slot < vmPaths.size(); ++slot) {
         if (vmPaths[slot].empty()) {
            continue;
         }
         list->slots[slot] = ProtectedState(static_cast<uint64_t>(version));
         list->pathToIndex[vmPaths[slot]] = static_cast<int32_t>(slot);
      }
      return list;
   }

   // Declared first: everything below reads the clock.
   TestClock clock;
   RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   FakeDatastoreManager manager;
   TempDir root;
};

} // namespace OvoTest
