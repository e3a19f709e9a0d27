#pragma once

// The ground of the failover action's tests: a real inventory fed by one fake
// host's monitor reports, the long-running-operation pool the action runs in,
// the test clock, a recording execution manager and event manager, and a
// cluster manager that answers the power-off file check as the test says.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/execution/FailoverAction.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "common/WorkItem.h"
#include "common/YoxConfig.h"
#include "common/YoxLroList.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/agent/execution/LroInventoryFixture.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/AgentHome.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingExecutionManager.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace OvoTest {
namespace Failover {

constexpr int64_t kTaskDelay = 1000;
constexpr int64_t kSecond = 1000000;

// No operation's step runs now: each waits for a host task or a continuation.
inline bool NoStepRuns()
{
   return YoxLroList::GetTotalThreads() == 0;
}

// The execution manager as the action sees it; with unregisteredByHost set,
// every watched VM counts as unregistered by the host agent.
class ActionRecorder : public RecordingExecutionManager {
public:
   bool IsMonitoredVmRegistered(const std::string& kelpdVmId) override
   {
      return !unregisteredByHost.load() && RecordingExecutionManager::IsMonitoredVmRegistered(kelpdVmId);
   }
   std::atomic<bool> unregisteredByHost{false};

protected:
   ~ActionRecorder() override = default;
};

// Answers the power-off file check with `powerOffStatus` from a work item,
// as the datastore layer answers later. The test mode is the test's.
class PowerOffCheckClusterManager : public OvoTest::Inventory::FakeClusterManager {
public:
   bool CheckPowerOffFile(const std::string& vmPath, const PowerOffFileCallback& callback) override
   {
      if (!checkStarts.load()) {
         return false;
      }
      const int32_t status = powerOffStatus.load();
      ScheduleWorkItem([callback, vmPath, status]() { callback(vmPath, status); });
      return true;
   }
   int32_t GetFailoverTestMode() override { return testMode.load(); }

   std::atomic<int32_t> powerOffStatus{POWER_OFF_OP_EXISTS};
   std::atomic<bool> checkStarts{true};
   std::atomic<int32_t> testMode{0};

protected:
   ~PowerOffCheckClusterManager() override = default;
};

// The dotted type of a fault, or "done" for none.
inline std::string Outcome(const Lattix::Ref<Ivex::Execution::CommandAction>& action)
{
   return action->fault.Get() != nullptr ? action->fault->GetType()->GetName() : std::string("done");
}

class FailoverFixture : public OvoTest::LroInventoryFixture {
protected:
   void SetUp() override
   {
      LroInventoryFixture::SetUp();
      volumes_ = temp_.Path() + "/volumes";
      ASSERT_EQ(0, mkdir(volumes_.c_str(), 0755));
      ASSERT_EQ(0, mkdir((temp_.Path() + "/journal").c_str(), 0755));
      host_ = MakeHost("host-1", "journal");
      host_->Install();
      cluster_ = new PowerOffCheckClusterManager();
      Ivex::Cluster::SetClusterManager(cluster_);
      recorder_ = new ActionRecorder();
      Ivex::Execution::SetExecutionManager(recorder_);
      events_ = new OvoTest::RecordingEventManager();
      events_->Install();
      Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->hosts[Ivex::Inventory::kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      }
      datastore_ = host_->AddDatastore("ds1");
      YoxConfig::SetString("ovo.reportFailoverFailEvent", "1");
   }

   void TearDown() override
   {
      LroInventoryFixture::TearDown();
      Ivex::Execution::SetExecutionManager(Lattix::Ref<Ivex::Execution::ExecutionManager>());
      events_->Uninstall();
      Ivex::Hal::SetChangeApplier(&hostLayer_);
      YoxConfig::SetString("ovo.reportFailoverFailEvent", "0");
      others_.clear();
      host_.reset();
   }

   // A fake host on the same volumes directory.
   std::unique_ptr<OvoStandin::Hal::FakeHost> MakeHost(const std::string& hostId, const std::string& journal)
   {
      OvoStandin::Hal::FakeHost::Options options;
      options.hostId = hostId;
      options.volumesDirectory = volumes_;
      options.journalDirectory = temp_.Path() + "/" + journal;
      options.taskDelayMicros = kTaskDelay;
      return std::unique_ptr<OvoStandin::Hal::FakeHost>(new OvoStandin::Hal::FakeHost(options));
   }

   // The host's state reaches the inventory: connects and applies the
   // complete report.
   void Connect()
   {
      host_->SetReportSink(OvoStandin::Hal::QueueOnInventory());
      manager_->updateQueue->Start(true);
      ASSERT_TRUE(host_->GetConnection().Connect());
      Settle();
   }

   // Ends the host's due tasks and reports and applies them.
   void Settle()
   {
      clock_.Advance(kTaskDelay);
      Drain();
      clock_.Advance(kTaskDelay);
      Drain();
   }

   void SetDatastoreType(int32_t type)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->datastores.at(datastore_)->datastoreType = type;
   }

   Lattix::Ref<Ivex::Execution::FailoverAction> StartAction(const std::string& vmId, bool pmem = false)
   {
      Lattix::Ref<Ivex::Execution::FailoverAction> action(
         new Ivex::Execution::FailoverAction(vmId, "cmd-1-0", pmem, 1.5, 2.5));
      Lattix::Ref<Ivex::Execution::CommandActionLRO> lro(new Ivex::Execution::CommandActionLRO(action));
      lro->Start();
      return action;
   }

   // Moves the clock until the action reported: to the end of a pause on the
   // clock, at most 5 s at a time (the registration looks, the injected wait),
   // a task delay while no step runs. Counts the 5-s steps it took.
   bool RunUntilReported(size_t reports, int32_t* pauses = nullptr)
   {
      int32_t ended = 0;
      for (int32_t step = 0; step < 5000; ++step) {
         const bool settled = OvoTest::WaitUntil(
            [&]() { return recorder_->Completed().size() >= reports || clock_.WaitingCount() > 0 || NoStepRuns(); },
            std::chrono::seconds(5));
         if (!settled) {
            ADD_FAILURE() << "stuck: waiting=" << clock_.WaitingCount() << " threads=" << YoxLroList::GetTotalThreads()
                          << " queued=" << YoxLroList::QueuedCount() << "\n"
                          << Journal() << "\nlog:\n"
                          << log_.Text();
            return false;
         }
         if (recorder_->Completed().size() >= reports) {
            if (pauses != nullptr) {
               *pauses = ended;
            }
            return true;
         }
         Drain();
         const int64_t deadline = clock_.NextWaitDeadline();
         if (deadline >= 0) {
            // A pause may have begun a little before this look: the step goes
            // to its end, at most 5 s, and what became due meanwhile reaches
            // the inventory before the pause ends.
            const int64_t stride = std::min(deadline - clock_.GetMonotonicTimeMicros(),
                                            Ivex::Execution::FailoverAction::kRegisterPollMicros);
            clock_.Advance(stride - 1);
            Drain();
            clock_.Advance(1);
            ++ended;
            // An ended pause counts as waiting until its thread has woken:
            // looked at before, it would be ended twice.
            if (!OvoTest::WaitUntil([&]() { return clock_.EndedWaitingCount() == 0; }, std::chrono::seconds(5))) {
               ADD_FAILURE() << "a pause did not end";
               return false;
            }
         } else if (NoStepRuns()) {
            clock_.Advance(kTaskDelay);
         }
      }
      return false;
   }

   // The ops of the host's calls in order, from its journal.
   static std::vector<std::string> CallOps(const OvoStandin::Hal::FakeHost& host)
   {
      std::vector<std::string> ops;
      for (const std::string& line : host.ReadJournal()) {
         const size_t call = line.find("HalCall ");
         const size_t op = line.find(" op=");
         if (call == std::string::npos || op == std::string::npos) {
            continue;
         }
         const size_t end = line.find(' ', op + 4);
         const std::string name = line.substr(op + 4, end == std::string::npos ? std::string::npos : end - op - 4);
         if (name != "GetRuntime" && name != "GetVmConfig" && name != "Connect" && name != "GetHostConfig" &&
             name != "RetrieveAllMetadata" && name != "GetSystemResources") {
            ops.push_back(name);
         }
      }
      return ops;
   }

   // The journal's lines that contain the text.
   std::vector<std::string> JournalLines(const std::string& text)
   {
      std::vector<std::string> lines;
      for (const std::string& line : host_->ReadJournal()) {
         if (line.find(text) != std::string::npos) {
            lines.push_back(line);
         }
      }
      return lines;
   }

   std::string Journal()
   {
      std::string text;
      for (const std::string& line : host_->ReadJournal()) {
         text += line + "\n";
      }
      return text;
   }

   size_t FailoverFailedEvents()
   {
      size_t count = 0;
      for (const auto& posted : events_->GetPosted()) {
         count += posted.typeId.find("VmFailoverFailed") != std::string::npos ? 1 : 0;
      }
      return count;
   }

   OvoTest::CapturedLog log_;
   OvoTest::TempDir temp_;
   std::string volumes_;
   std::unique_ptr<OvoStandin::Hal::FakeHost> host_;
   std::vector<std::unique_ptr<OvoStandin::Hal::FakeHost>> others_;
   std::string datastore_;
   Lattix::Ref<PowerOffCheckClusterManager> cluster_;
   Lattix::Ref<ActionRecorder> recorder_;
   Lattix::Ref<OvoTest::RecordingEventManager> events_;
};

} // namespace Failover
} // namespace OvoTest
