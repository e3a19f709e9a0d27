#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/YoxLroList.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/TestTaskManager.h"
#include "tests/support/execution/ExecutionMessages.h"
#include "tests/support/execution/PeerLink.h"
#include "tests/support/execution/RecordingPlacement.h"

// What the execution manager's tests share: a cluster manager that answers
// the host id, the master and the slaves; peers on loopback TLS whose raw end
// reads what the agent sent; actions that finish when the test says so; and
// a fixture with the manager over a real inventory, a recording placement
// and the test clock.

namespace OvoTest {
namespace Execution {

constexpr int64_t kSecond = 1000000;

// The host id, master and slaves the test sets.
class ExecClusterManager : public IdleClusterManager {
public:
   void SetHostId(const std::string& id) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId_ = id;
   }
   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId_;
   }
   void GetMaster(Lattix::Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = master_;
   }
   void GetSlaves(std::map<std::string, Lattix::Ref<Ivex::Cluster::RemoteHost>>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = slaves_;
   }
   void SetMaster(const Lattix::Ref<Ivex::Cluster::MasterConnection>& master)
   {
      std::lock_guard<std::mutex> guard(lock_);
      master_ = master;
   }
   void AddSlave(const Lattix::Ref<Ivex::Cluster::RemoteHost>& slave)
   {
      std::lock_guard<std::mutex> guard(lock_);
      slaves_[slave->GetHostId()] = slave;
   }

private:
   std::mutex lock_;
   std::string hostId_;
   Lattix::Ref<Ivex::Cluster::MasterConnection> master_;
   std::map<std::string, Lattix::Ref<Ivex::Cluster::RemoteHost>> slaves_;
};

// A peer connection on loopback TLS: the transport's end, on which the agent
// sends, and the test's raw end, which reads whole messages.
class LoopbackPeer : public PeerLink {
public:
   using PeerLink::PeerLink;

   // Sends a marker behind whatever the agent sent and returns what arrived
   // ahead of it, so "nothing sent" needs no time-out.
   std::vector<DecodedMessage> ReadUntilMarker()
   {
      Connection()->Send(Ivex::Notifications::MakeStateChangeMsg(kMarkerType, "marker"));
      std::vector<DecodedMessage> messages;
      for (;;) {
         DecodedMessage message = Read();
         if (!message.framed) {
            ADD_FAILURE() << "the stream ended before the marker";
            return messages;
         }
         if (message.type == kMarkerType) {
            return messages;
         }
         messages.push_back(message);
      }
   }

private:
   static constexpr int32_t kMarkerType = 99;
};

// A slave record on a loopback peer's connection; with failing set its Send
// throws as a slave's failed write does.
class TestSlave : public Ivex::Cluster::RemoteHost {
public:
   TestSlave(const std::string& hostId, MsgConnection* connection, bool failing = false)
      : hostId_(hostId), connection_(connection), failing_(failing)
   {
   }
   void Send(const Lattix::Ref<MsgLib::Msg>& message) override
   {
      if (failing_ || !connection_) {
         throw Lattix::NotInitializedException("Not initialized");
      }
      connection_->Send(message);
   }
   std::string GetHostId() override { return hostId_; }

protected:
   ~TestSlave() override = default;

private:
   std::string hostId_;
   Lattix::Ref<MsgConnection> connection_;
   bool failing_;
};

// An action that records its starts and finishes when the test says so;
// retries left: how often ShouldRetry grants a retry after retryDelay.
class TestAction : public Ivex::Execution::CommandAction {
public:
   TestAction(const std::string& vmId, const std::string& opId, int32_t type)
      : CommandAction(vmId, opId, type)
   {
   }

   void Start() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++starts_;
      changed_.notify_all();
   }
   bool IsDone() override { return done; }
   void Describe(std::string& text) override { text = "test action " + cfgPath; }
   bool ShouldRetry(const Ivex::Execution::RetryPolicy&, int32_t& delaySeconds) override
   {
      if (retriesLeft <= 0) {
         return false;
      }
      --retriesLeft;
      delaySeconds = retryDelay;
      return true;
   }

   bool WaitForStarts(int32_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(20), [&]() { return starts_ >= count; });
   }
   int32_t Starts()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return starts_;
   }

   bool done = false;
   int32_t retriesLeft = 0;
   int32_t retryDelay = 10;

protected:
   ~TestAction() override = default;

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int32_t starts_ = 0;
};

// A command whose actions the test made.
class TestCommand : public Ivex::Execution::ExecutionCommand {
public:
   TestCommand(const std::string& commandId, int32_t type, const std::vector<Lattix::Ref<TestAction>>& actions)
      : ExecutionCommand(commandId), type_(type), actions_(actions)
   {
   }
   void Serialize(std::string& out) override { out = commandId; }
   bool Deserialize(std::istream&) override { return false; }
   void Execute() override {}
   void GetActions(std::vector<Lattix::Ref<Ivex::Execution::CommandAction>>& out) override
   {
      for (const Lattix::Ref<TestAction>& action : actions_) {
         out.push_back(action);
      }
   }
   void GetVmIds(std::vector<std::string>& out) override
   {
      for (const Lattix::Ref<TestAction>& action : actions_) {
         out.push_back(action->cfgPath);
      }
   }
   std::optional<int32_t> GetType() override { return type_; }
   void SetFault(const Lattix::Ref<Plexo::MethodFault>&) override {}

protected:
   ~TestCommand() override = default;

private:
   int32_t type_;
   std::vector<Lattix::Ref<TestAction>> actions_;
};

// The manager over the inventory fixture's real inventory and test clock, a
// recording placement, a remediator and the cluster manager above (host id
// "host-m"); the actions' long-running operations on the LRO pool.
class ExecutionFixture : public Inventory::InventoryFixture {
protected:
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      StartTaskModule();
   }

   ExecutionFixture() : cluster_(new ExecClusterManager()), placement_(new RecordingPlacement())
   {
      cluster_->SetHostId("host-m");
      Ivex::Cluster::SetClusterManager(cluster_);
      Ivex::Placement::SetPlacementManager(placement_);
      remediator_ = new Ivex::Inventory::DuplicateVmRemediator();
      Ivex::Inventory::SetDuplicateVmRemediator(remediator_);
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLroList::SetWorkerEntry(&LroWorker);
      execution_ = new Ivex::Execution::ExecutionManagerImpl();
      execution_->ReadOptions();
   }

   void TearDown() override
   {
      EXPECT_TRUE(WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
   }

   ~ExecutionFixture() override
   {
      Ivex::Execution::SetExecutionManager(Lattix::Ref<Ivex::Execution::ExecutionManager>());
      execution_ = nullptr;
      Ivex::Inventory::SetDuplicateVmRemediator(Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator>());
      Ivex::Placement::SetPlacementManager(Lattix::Ref<Ivex::Placement::PlacementManager>());
   }

   // Actions of one type, started through the manager's scheduler.
   std::vector<Lattix::Ref<TestAction>> StartActions(int32_t type, const std::vector<std::string>& vmIds,
                                                     const std::string& commandId = "host-m:0:a")
   {
      std::vector<Lattix::Ref<TestAction>> actions;
      for (size_t index = 0; index < vmIds.size(); ++index) {
         actions.emplace_back(new TestAction(vmIds[index], commandId + "-" + std::to_string(index), type));
      }
      execution_->ExecuteCommand(Lattix::Ref<Ivex::Execution::ExecutionCommand>(
         new TestCommand(commandId, type, actions)));
      for (const Lattix::Ref<TestAction>& action : actions) {
         EXPECT_TRUE(action->WaitForStarts(1)) << action->cfgPath;
      }
      return actions;
   }

   // Ends the action as it would end itself: done, or failed with the fault.
   void Finish(const Lattix::Ref<TestAction>& action, const Lattix::Ref<Plexo::MethodFault>& fault)
   {
      action->done = !fault;
      action->fault = fault;
      execution_->ActionCompleted(action);
   }

   Lattix::Ref<ExecClusterManager> cluster_;
   Lattix::Ref<RecordingPlacement> placement_;
   Lattix::Ref<Ivex::Inventory::DuplicateVmRemediator> remediator_;
   Lattix::Ref<Ivex::Execution::ExecutionManagerImpl> execution_;
};

} // namespace Execution
} // namespace OvoTest
