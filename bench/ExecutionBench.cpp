// The execution benchmarks on the agent's execution module: the master's
// manager makes the recommendation into commands and hands each, written as
// its type-12 message, to a slave record that keeps it; the commands' texts
// written, framed, unframed and read by the module's readers; a slave's
// scheduler starting a command of 100 failover actions, each action's
// long-running operation queued (no worker runs them). The inventory manager
// is a bare one (no host), the cluster manager and placement are the tests'
// doubles.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AgentBenchProcess.h"
#include "ExecutionBench.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/execution/ActionScheduler.h"
#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/Array.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTaskManager.h"
#include "tests/support/execution/RecordingPlacement.h"

namespace {

namespace Ex = OvoBench::Execution;
using Clock = std::chrono::steady_clock;
using Ivex::Execution::ExecutionCommand;
using Ivex::Execution::VmFailoverCommand;
using Lattix::Ref;

double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// A slave's record that keeps what is sent to it.
class KeepingSlave : public Ivex::Cluster::RemoteHost {
public:
   explicit KeepingSlave(const std::string& hostId) : hostId_(hostId) {}

   // Nothing is transmitted; the message is only kept, so Construct can count what each slave was
   // handed. The vector has no lock.
   void Send(const Ref<MsgLib::Msg>& message) override { sent.push_back(message); }
   std::string GetHostId() override { return hostId_; }

   std::vector<Ref<MsgLib::Msg>> sent;

protected:
   ~KeepingSlave() override = default;

private:
   std::string hostId_;
};

// The master "host-00" with its 63 slaves.
class BenchClusterManager : public OvoTest::IdleClusterManager {
public:
   // records and slaves hold the same objects: records with their own type, for the checks on
   // sent, and slaves as the map the execution manager asks for. Host 0, the master, is in
   // neither.
   BenchClusterManager()
   {
      for (int host = 1; host <= Ex::kSlaveCount; ++host) {
         Ref<KeepingSlave> slave(new KeepingSlave(Ex::HostId(host)));
         records.push_back(slave);
         slaves[slave->GetHostId()] = slave;
      }
   }

   void GetHostId(std::string& out) override { out = Ex::HostId(0); }
   void GetSlaves(std::map<std::string, Ref<Ivex::Cluster::RemoteHost>>& out) override { out = slaves; }

   std::vector<Ref<KeepingSlave>> records;
   std::map<std::string, Ref<Ivex::Cluster::RemoteHost>> slaves;

protected:
   ~BenchClusterManager() override = default;
};

class AgentExecution {
public:
   // Must run once before any timed operation: it installs the doubles and the real modules
   // through the setters, then builds the inputs that Construct and Texts reuse in each iteration.
   bool Start()
   {
      OvoBench::StartAgentProcess(directory_.Path());
      OvoTest::TestTaskManager::Install();
      YoxTask::InitModule();
      cluster_ = new BenchClusterManager;
      Ivex::Cluster::SetClusterManager(cluster_);
      placement_ = new OvoTest::RecordingPlacement;
      placement_->SetDefaultPriority(Ex::kRestartPriority);
      Ivex::Placement::SetPlacementManager(placement_);
      Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>(
         new Ivex::Inventory::InventoryManagerImpl()));
      Ivex::Inventory::SetDuplicateVmRemediator(new Ivex::Inventory::DuplicateVmRemediator());
      manager_ = new Ivex::Execution::ExecutionManagerImpl();
      Ivex::Execution::SetExecutionManager(manager_);
      // Recommendations are carried out here in the master's role, so the state is set before the
      // first one.
      manager_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
      BuildRecommendation();
      BuildCommands();
      return true;
   }

   // Times one ExecuteRecommendation call. What the last iteration left in the slaves and in
   // placement is cleared before the clock starts, so the checks afterwards see this iteration
   // alone and the clearing costs nothing in the figure.
   double Construct()
   {
      for (const Ref<KeepingSlave>& slave : cluster_->records) {
         slave->sent.clear();
      }
      placement_->WithLock([this]() { placement_->executionHosts.clear(); });
      const Clock::time_point start = Clock::now();
      const bool accepted = manager_->ExecuteRecommendation(recommendation_);
      const Clock::time_point end = Clock::now();
      if (!accepted) {
         return Fail("the recommendation was refused");
      }
      // Each slave must get exactly one message, however many VMs it takes: of the 100 VMs, slaves
      // 1 to 37 get two and slaves 38 to 63 get one (37 x 2 + 26 = 100).
      for (const Ref<KeepingSlave>& slave : cluster_->records) {
         if (slave->sent.size() != 1) {
            return Fail(slave->GetHostId() + " got " + std::to_string(slave->sent.size()) + " messages");
         }
      }
      // Placement must have one entry for each VM, so 100 and not 63.
      if (placement_->ExecutionHosts().size() != static_cast<size_t>(Ex::kVmCount)) {
         return Fail("placement was not told every execution host");
      }
      return Seconds(start, end);
   }

   // Takes each prepared command through the whole way of its text: serialized, wrapped in a
   // type-12 message, unwrapped and parsed. The VMs read back are counted inside the span, so the
   // parsed result is used, and compared with 100 after it.
   double Texts()
   {
      size_t vms = 0;
      const Clock::time_point start = Clock::now();
      for (const Ref<VmFailoverCommand>& command : commands_) {
         std::string text;
         command->Serialize(text);
         Ref<MsgLib::Msg> message = Ivex::Notifications::MakeStateChangeMsg(Ex::kMessageType, text);
         Ivex::Notifications::StateChangeMsgText framed = Ivex::Notifications::ReadStateChangeMsgText(message.Get());
         Ref<ExecutionCommand> read = ExecutionCommand::Read(framed.text);
         // Read returns the base type. A text read as another kind of command adds 0, which leaves
         // the total short and fails the operation.
         auto* failover = dynamic_cast<VmFailoverCommand*>(read.Get());
         vms += failover != nullptr ? failover->vmIds.size() : 0;
      }
      const Clock::time_point end = Clock::now();
      if (vms != static_cast<size_t>(Ex::kVmCount)) {
         return Fail("the texts read back name " + std::to_string(vms) + " VMs");
      }
      return Seconds(start, end);
   }

   // Times only the scheduler's StartCommand. The fresh scheduler, its limit and the command of
   // 100 VMs are made before the clock starts, so no iteration finds slots taken by an earlier
   // one.
   double StartCommand()
   {
      Ref<Ivex::Execution::VmPlacementActionScheduler> scheduler(
         new Ivex::Execution::VmPlacementActionScheduler(Ref<YoxMutex>(new YoxMutex("OvoExecution", 6))));
      scheduler->SetMaxConcurrency(Ivex::Execution::ACTION_FAILOVER, Ex::kFailoverLimit);
      Ref<VmFailoverCommand> command(
         new VmFailoverCommand(ExecutionCommand::MakeCommandId(Ex::HostId(0), sequence_++)));
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         // The two lists go in step: entry i of the flags belongs to entry i of vmIds, so both are
         // appended for every VM.
         command->vmIds.push_back(Ex::VmId(vm));
         command->isVmPMemFailoverEnabled.push_back(false);
      }
      const Clock::time_point start = Clock::now();
      scheduler->StartCommand(command);
      const Clock::time_point end = Clock::now();
      // The limit's first actions run, the rest wait in their bucket.
      if (!scheduler->IsActionRunning(Ex::VmId(0)) || !scheduler->IsActionRunning(Ex::VmId(Ex::kFailoverLimit - 1)) ||
          scheduler->IsActionRunning(Ex::VmId(Ex::kFailoverLimit))) {
         // With a limit of 32, VMs 0 and 31 must be running and VM 32 must not. The check looks at
         // these edges, not at each action.
         return Fail("the scheduler did not start the first " + std::to_string(Ex::kFailoverLimit) + " actions");
      }
      // An action may go only once it ended, and these never run: the
      // schedulers, holding them, live as long as the process.
      keptSchedulers_->push_back(scheduler);
      return Seconds(start, end);
   }

   const std::string& Error() const { return error_; }

private:
   // Keeps the reason for Error() and returns -1, which no measured span can be, as a steady clock
   // does not run backwards.
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   // The recommendation is made of parallel arrays: entry i of vms, types and hosts describes one
   // VM, and hosts holds positions in hostIndex rather than host names.
   void BuildRecommendation()
   {
      recommendation_ = Ivex::SimpleHostRecommendation::Create();
      Ref<Plexo::Array<std::string>> hostIndex(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<std::string>> types(Plexo::Array<std::string>::Create());
      Ref<Plexo::Array<int32_t>> hosts(Plexo::Array<int32_t>::Create());
      for (int host = 1; host <= Ex::kSlaveCount; ++host) {
         hostIndex->Append(Ex::HostId(host));
      }
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         vms->Append(Ex::VmId(vm));
         types->Append("VmFailover");
         // hostIndex starts with slave 1 at position 0, hence the minus one. VM 64 goes to slave
         // 64 % 63 + 1 = 2, so it gets position 1, which is "host-02".
         hosts->Append(Ex::SlaveOf(vm) - 1);
      }
      recommendation_->SetHostIndex(hostIndex.Get());
      recommendation_->SetVms(vms.Get());
      recommendation_->SetTypes(types.Get());
      recommendation_->SetRecommendedHosts(hosts.Get());
   }

   // The 63 commands as the master makes them.
   void BuildCommands()
   {
      std::map<int, Ref<VmFailoverCommand>> bySlave;
      for (int vm = 0; vm < Ex::kVmCount; ++vm) {
         // The lookup makes an empty reference for a slave seen for the first time, and the
         // command is created then. VM 63 comes back to slave 1 and joins the command made for VM
         // 0.
         Ref<VmFailoverCommand>& command = bySlave[Ex::SlaveOf(vm)];
         if (!command) {
            command = new VmFailoverCommand(ExecutionCommand::MakeCommandId(Ex::HostId(0), sequence_++));
         }
         command->vmIds.push_back(Ex::VmId(vm));
         // Alternating flags put both values into the texts: slave 1's command has true for VM 0
         // and false for VM 63.
         command->isVmPMemFailoverEnabled.push_back(vm % 2 == 0);
      }
      // The map is ordered by slave number, so commands_ runs from slave 1 to slave 63.
      for (const auto& entry : bySlave) {
         commands_.push_back(entry.second);
      }
   }

   // The first member, so destroyed last: the directory given to the agent process outlasts the
   // other members.
   OvoTest::TempDir directory_;
   Ref<BenchClusterManager> cluster_;
   Ref<OvoTest::RecordingPlacement> placement_;
   Ref<Ivex::Execution::ExecutionManagerImpl> manager_;
   Ref<Ivex::SimpleHostRecommendation> recommendation_;
   std::vector<Ref<VmFailoverCommand>> commands_;
   // Shared by both makers of commands, so their ids do not repeat: BuildCommands uses 1000 to
   // 1062 and the first StartCommand 1063.
   int32_t sequence_ = 1000;
   // A plain pointer that is never deleted, so the schedulers stay even when this object is
   // destroyed at the end of main.
   std::vector<Ref<Ivex::Execution::VmPlacementActionScheduler>>* keptSchedulers_ =
      new std::vector<Ref<Ivex::Execution::VmPlacementActionScheduler>>();
   std::string error_;
};

} // namespace

int main(int argc, char** argv)
{
   // Zero means that the benchmarks are not to run, so the agent is not set up at all.
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   AgentExecution target;
   if (!target.Start()) {
      std::fprintf(stderr, "execution bench: %s\n", target.Error().c_str());
      return 1;
   }
   // The registration keeps a reference to target, which therefore has to live until RunBenchmarks
   // returns.
   OvoBench::RegisterExecutionBenchmarks(target);
   OvoBench::RunBenchmarks("agent execution module, master commands and a slave's scheduler");
   return 0;
}
