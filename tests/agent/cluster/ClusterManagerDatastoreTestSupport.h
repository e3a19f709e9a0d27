#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterMaster.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/election/ElectionLog.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/agent/cluster/datastore/RecordingDatastoreServices.h"
#include "tests/support/TestClusterMasterHost.h"

// A started cluster manager of host-b whose election never runs (the host
// agent stays away): its main loop passes as the test clock moves. The
// datastores' services are recorded; the inventory records what the
// datastore and protection steps hand it.
namespace ClusterManagerTest {

using DsNotification = Ivex::Notifications::Notification<Ivex::Notifications::DsStateChange>;
using VmNotification = Ivex::Notifications::Notification<Ivex::Notifications::VmStateChange>;

constexpr int64_t kDatastoreSecond = 1000000;

inline size_t Occurrences(const std::string& text, const std::string& what)
{
   size_t count = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
   }
   return count;
}

struct DsRecord {
   std::string path;
   int32_t changeType;
   std::optional<bool> accessible;
   std::string mountHost;
};

inline Ref<DsNotification> MakeDsNotification(const std::vector<DsRecord>& records, bool complete)
{
   std::vector<Ref<Ivex::Notifications::DsStateChange>> changes;
   for (const DsRecord& record : records) {
      Ref<Ivex::Notifications::DsStateChange> change(
         new Ivex::Notifications::DsStateChange("/ulmo/volumes/" + record.path, record.changeType, 1));
      change->accessible = record.accessible;
      change->mountHost = record.mountHost;
      changes.push_back(change);
   }
   Ref<DsNotification> notification(new DsNotification(changes.begin(), changes.end()));
   notification->isCompleteState = complete;
   return notification;
}

// The inventory's datastore and protection operations, as lines.
class DatastoreInventory : public FakeInventory {
public:
   void DatastoreUnlockedLocally(const std::string& path) override
   {
      std::function<void(const std::string&)> hook;
      {
         std::lock_guard<std::mutex> guard(lock_);
         unlocked.push_back(path);
         unlockThreads.push_back(std::this_thread::get_id());
         hook = onUnlocked;
      }
      if (hook) {
         hook(path);
      }
   }
   int32_t GetClusterRole() override { return clusterRole; }
   void UpdateDatastoreLockStates(const std::map<std::string, int32_t>& states) override
   {
      for (const auto& state : states) {
         Note("lockState " + state.first + " " + std::to_string(state.second));
      }
   }
   void SetDatastoreProtectedVms(const std::string& path, const std::vector<Ivex::Cluster::InventoryVm>& vms) override
   {
      Note("protectedVms " + path + " " + std::to_string(vms.size()));
   }
   void SetVmsDesireProtected(const std::set<std::string>& vms, bool value) override
   {
      Note(std::string("desireProtected ") + (value ? "true" : "false") + Joined(vms));
   }
   void SetVmsProtected(const std::set<std::string>& vms, bool value) override
   {
      Note(std::string("protected ") + (value ? "true" : "false") + Joined(vms));
   }
   void QueuePartitionedHostChange(const Ref<Ivex::Cluster::PartitionedHostStateChange>& change) override
   {
      Note("partitioned " + change->hostId + " " + std::to_string(change->listVersion) +
           (change->isolated ? " isolated" : "") + Joined(change->poweredOnVms));
   }
   void PlaceVms(const std::set<std::string>& vms, int64_t delaySeconds, int64_t) override
   {
      Note("place " + std::to_string(delaySeconds) + Joined(vms));
   }

   std::vector<std::string> Lines()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return lines;
   }
   std::vector<std::string> Unlocked()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return unlocked;
   }
   bool WaitForLine(const std::string& line)
   {
      return WaitFor([&]() {
         for (const std::string& entry : lines) {
            if (entry == line) {
               return true;
            }
         }
         return false;
      });
   }

   std::atomic<int32_t> clusterRole{0};
   // Called on the thread that reports the release, without the fake's lock.
   std::function<void(const std::string&)> onUnlocked;
   std::vector<std::string> unlocked;
   std::vector<std::thread::id> unlockThreads;
   std::vector<std::string> lines;

private:
   static std::string Joined(const std::set<std::string>& vms)
   {
      std::string text;
      for (const std::string& vm : vms) {
         text += " " + vm;
      }
      return text;
   }
   void Note(const std::string& line)
   {
      std::lock_guard<std::mutex> guard(lock_);
      lines.push_back(line);
      Changed();
   }
};

// A master role whose registry holds the slave records a test gives it.
class SlaveTableRole : public FakeMasterRole {
public:
   bool FindSlaveLocked(const std::string& hostId, Ref<Ivex::Cluster::ClusterSlave>& out) override
   {
      std::lock_guard<std::mutex> guard(slavesLock_);
      auto found = slaves.find(hostId);
      if (found == slaves.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
   void SetSlave(const std::string& hostId, const Ref<Ivex::Cluster::ClusterSlave>& slave)
   {
      std::lock_guard<std::mutex> guard(slavesLock_);
      slaves[hostId] = slave;
   }

private:
   std::mutex slavesLock_;
   std::map<std::string, Ref<Ivex::Cluster::ClusterSlave>> slaves;
};

// Records of slaves on a registry of their own, for the manager's operations
// that take one.
class SlaveRecords {
public:
   SlaveRecords() : registry_(host_) { host_.registry = &registry_; }

   Ref<Ivex::Cluster::ClusterSlave> Make(const std::string& hostId, const std::string& address)
   {
      Ref<Ivex::Cluster::ClusterHostList> list = Ivex::Cluster::ClusterHostList::Create(
         OvoTest::MakeHostList("fd-1", 3, {OvoTest::MakeHostInfo(hostId, OvoTest::HostThumbprint(), {address})}), "");
      lists_.push_back(list);
      Ref<Ivex::Cluster::ClusterHostInfo> info;
      EXPECT_TRUE(list->FindHost(hostId, info));
      return Ref<Ivex::Cluster::ClusterSlave>(
         new Ivex::Cluster::ClusterSlave(registry_, static_cast<int64_t>(lists_.size()), nullptr, info.Get(), 1, 0,
                                         std::nullopt));
   }

private:
   OvoTest::TestClusterMasterHost host_;
   Ivex::Cluster::SlaveRegistry registry_;
   std::vector<Ref<Ivex::Cluster::ClusterHostList>> lists_;
};

class DatastoreManagerFixture : public ManagerFixture<DatastoreInventory, SlaveTableRole> {
protected:
   DatastoreManagerFixture()
   {
      // The datastores' own lock steps stay out: their I/O has no queue here.
      services_.SetAnswer("UpdateLockState", 0);
      services_.SetAnswer("CheckLockAsSlave", 0);
      CreateManager();
   }
   void SetUp() override { manager_->Start(); }
   // Before the recorder goes.
   ~DatastoreManagerFixture() override { StopManager(); }

   // Queues the notification as the bus does and lets the main loop take it.
   // A pass that the clock moved past the budget defers the rest: only a
   // pass that ends without deferring has taken everything queued before it.
   template <class Notification>
   void Process(const Ref<Notification>& notification)
   {
      const size_t before = CompletedPasses();
      manager_->Handle(notification.Get());
      ASSERT_TRUE(PassUntil([&]() { return CompletedPasses() > before; })) << log_.Text();
   }
   size_t CompletedPasses()
   {
      const std::string text = log_.Text();
      return Occurrences(text, kProcessedLine) - Occurrences(text, std::string(kProcessedLine) + " - deferring");
   }
   // Moves the clock a second whenever the main loop waits, until done.
   bool PassUntil(const std::function<bool()>& done)
   {
      return WaitUntil([&]() {
         if (clock_.WaitingCount() > 0) {
            clock_.Advance(kDatastoreSecond);
         }
         return done();
      });
   }
   // Makes this host master and waits for its first master pass.
   void BecomeMaster()
   {
      manager_->QueueElectionChange(1, Ivex::Cluster::ELECTION_MASTER, nullptr);
      ASSERT_TRUE(PassUntil([&]() { return Occurrences(log_.Text(), "Am now master") > 0; })) << log_.Text();
   }

   // Runs the step on the main-loop thread, in the next master pass.
   void OnMainLoop(const std::function<void()>& step)
   {
      auto done = std::make_shared<std::atomic<bool>>(false);
      masterRole_.RunAtNextScan([step, done]() {
         step();
         done->store(true);
      });
      ASSERT_TRUE(PassUntil([&]() { return done->load(); })) << log_.Text();
   }

   bool Holds(const std::string& name)
   {
      Ref<Ivex::Cluster::ClusterDatastore> datastore;
      return manager_->GetDatastore("/ulmo/volumes/" + name, datastore);
   }
   size_t Calls(const std::string& name, const std::string& service)
   {
      return services_.Count("/ulmo/volumes/" + name, service);
   }

   static constexpr const char* kProcessedLine = "microseconds processing DsVm notifications";

   OvoTest::RaisedLogLevel electionLevel_{Ivex::Cluster::GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::RecordingDatastoreServices services_;
};

} // namespace ClusterManagerTest
