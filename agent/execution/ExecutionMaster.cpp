// The master side: commands from placement recommendations, run here or sent
// to the slaves, and the results the slaves report.
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/RemoteHost.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// ConstructCommands compares a recommendation's types with these by exact text; an entry of
// another type is passed over with no log line and no report.
const char kTypeFailover[] = "VmFailover";
const char kTypeRestartSecondary[] = "FtRestartSecondary";
// Reported when a command does not reach its slave, whether the slave has left the cluster
// manager's list or the send throws.
const char kHostConnectFault[] = "zeb.fault.HostConnectFault";
const char kInvalidState[] = "zeb.fault.InvalidState";

// Empty while there is no cluster manager. This id differs from the inventory's local host key,
// and the methods below translate between the two.
std::string OwnHostId()
{
   std::string hostId;
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   if (manager) {
      manager->GetHostId(hostId);
   }
   return hostId;
}

// vms present, one type and one host index per VM, each index inside hostIndex.
bool IsWellFormed(const Ivex::SimpleHostRecommendation& recommendation)
{
   const Plexo::Array<std::string>* vms = recommendation.GetVms();
   const Plexo::Array<std::string>* types = recommendation.GetTypes();
   const Plexo::Array<int32_t>* recommendedHosts = recommendation.GetRecommendedHosts();
   if (vms == nullptr || types == nullptr || recommendedHosts == nullptr ||
       types->GetLength() != vms->GetLength() || recommendedHosts->GetLength() != vms->GetLength()) {
      return false;
   }
   const Plexo::Array<std::string>* hostIndex = recommendation.GetHostIndex();
   // A missing host index counts as zero hosts, so the range check below refuses whatever index
   // the recommendation holds.
   const int32_t hostCount = hostIndex == nullptr ? 0 : hostIndex->GetLength();
   // With two hosts in hostIndex, 0 and 1 pass while 2 or -1 refuses the whole recommendation,
   // including its valid entries.
   for (int32_t host : recommendedHosts->GetElements()) {
      if (host < 0 || host >= hostCount) {
         return false;
      }
   }
   return true;
}

} // namespace

// False means that nothing was started. True means only that the recommendation was handed on:
// failures of single VMs are reported later to the placement manager, not through this result.
bool ExecutionManagerImpl::ExecuteRecommendation(const Ref<Ivex::SimpleHostRecommendation>& recommendation)
{
   if (clusterState != Notifications::CLUSTER_MASTER) {
      ExecLog(LOG_ERROR, "Recommendations can only be exectued on OVO master");
      return false;
   }
   if (!recommendation) {
      ExecLog(LOG_ERROR, "Empty recommendation recieved by OVO master");
      return false;
   }
   // Placement never builds one; refused here rather than read out of bounds.
   if (!IsWellFormed(*recommendation)) {
      ExecLog(LOG_ERROR, "Recommendation refused: its VM, type and host arrays do not match");
      return false;
   }
   ConstructCommands(recommendation);
   return true;
}

std::string ExecutionManagerImpl::NewCommandId()
{
   // fetch_add returns the value before the increment, so concurrent callers get different
   // numbers, and the host id keeps apart ids made on different hosts.
   return ExecutionCommand::MakeCommandId(OwnHostId(), commandSequence.fetch_add(1));
}

// Groups the failover VMs by target host, so that each host gets one command however many VMs it
// takes. With VMs a, b, c, recommended hosts 0, 1, 0 and hostIndex h1, h2, the command for h1
// holds a and c and the one for h2 holds b. Secondary restarts are not grouped; they run one by
// one as the loop meets them.
void ExecutionManagerImpl::ConstructCommands(const Ref<Ivex::SimpleHostRecommendation>& recommendation)
{
   // Checked again because mastership can be lost after the caller looked; only the master may
   // place VMs.
   if (clusterState != Notifications::CLUSTER_MASTER) {
      return;
   }
   const std::string ownHostId = OwnHostId();
   ExecLog(LOG_TRIVIA, "Construct commands from a SimpleHostRecommendation");
   // The loop reads types and recommendedHosts at the VM's position and hostIndex at the
   // recommended number, all without further bounds checks.
   LATTIX_ASSERT(IsWellFormed(*recommendation));
   const std::vector<std::string>& vms = recommendation->GetVms()->GetElements();
   const std::vector<std::string>& types = recommendation->GetTypes()->GetElements();
   const std::vector<int32_t>& recommendedHosts = recommendation->GetRecommendedHosts()->GetElements();
   const std::vector<std::string>& hostIndex = recommendation->GetHostIndex()->GetElements();
   const std::string localHostKey = inventory->GetLocalHostKey();

   std::unordered_map<std::string, Ref<VmFailoverCommand>> commands;
   for (size_t index = 0; index < vms.size(); ++index) {
      const std::string& vmId = vms[index];
      std::string hostKey = hostIndex[static_cast<size_t>(recommendedHosts[index])];
      // The recommendation may name this host by its cluster id, while RunCommand recognises it by
      // the local key. Without the swap the command would be looked up among the slaves and fail
      // as undeliverable.
      if (hostKey == ownHostId) {
         hostKey = localHostKey;
      }
      // For this type the VM is the primary and the recommended host is where the secondary should
      // start. The command itself runs on the primary's host, so it cannot join the per-host
      // commands below.
      if (types[index] == kTypeRestartSecondary) {
         RestartFtSecondary(hostKey, vmId);
         continue;
      }
      if (types[index] != kTypeFailover) {
         continue;
      }
      // operator[] inserts a null reference on the first VM for a host, which is how the need for
      // a new command is seen.
      Ref<VmFailoverCommand>& command = commands[hostKey];
      if (!command) {
         command = new VmFailoverCommand(NewCommandId());
      }
      // The execution host must be recorded before the VM joins a command; a VM whose record
      // cannot be updated is left out, so it is not started under an outdated placement.
      if (!placement->SetVmExecutionHost(vmId, hostKey)) {
         ExecLog(LOG_WARNING,
                 "Skip VM %1 when pending execution cannot be updated. The VM is either removed or a new placement "
                 "will be generated for it",
                 vmId);
         continue;
      }
      // vmIds and isVmPMemFailoverEnabled are parallel: entry n of one belongs to entry n of the
      // other, so both must grow together.
      command->vmIds.push_back(vmId);
      command->isVmPMemFailoverEnabled.push_back(inventory->IsPmemFailoverEnabled(vmId));
      ExecLog(LOG_VERBOSE, "Place %1 on %2 (cmd ID %3)", vmId, hostKey, command->commandId);
   }
   // Commands run only after the loop has collected them in full. The map is unordered, so nothing
   // may depend on which host comes first.
   for (const auto& entry : commands) {
      RunCommand(entry.first, entry.second);
   }
}

// Asks a live host of the primary to start the secondary on targetHostKey. The checks before the
// command is built end in fail(), which hands the primary VM back to the placement manager and
// returns false.
bool ExecutionManagerImpl::RestartFtSecondary(const std::string& targetHostKey, const std::string& primaryVmId)
{
   // No command exists yet at this point, so the report carries an empty command id and names the
   // local host as the reporter.
   auto fail = [&]() {
      FailedVms failed{{primaryVmId, kInvalidState}};
      placement->HandleFailedPlacement(static_cast<Ivex::PlacementType>(ACTION_START_SECONDARY),
                                       inventory->GetLocalHostKey(), failed, std::string());
      return false;
   };
   Ref<Inventory::Vm> primary;
   if (!inventory->GetVm(primaryVmId, primary) || !primary) {
      ExecLog(LOG_WARNING, "Can not restart secondary for primary vm %1: vm is not in inventory", primaryVmId);
      return fail();
   }
   std::unordered_set<std::string> primaryHosts;
   primary->CollectHostIds(primaryHosts);
   std::string chosenHost;
   if (primaryHosts.empty()) {
      ExecLog(LOG_WARNING, "Primary's host is not known");
   } else {
      // The set may name several hosts; the first live one in its unspecified order is taken.
      for (const std::string& hostId : primaryHosts) {
         Ref<Inventory::Host> host;
         inventory->GetHost(hostId, host);
         if (host && host->state == Inventory::SLAVE_LIVE) {
            chosenHost = hostId;
            break;
         }
      }
      if (chosenHost.empty()) {
         ExecLog(LOG_WARNING, "Primary running on %1 hosts. None of the hosts is live", primaryHosts.size());
      } else {
         ExecLog(LOG_INFO, "Primary running on %1 hosts. Trying host %2", primaryHosts.size(), chosenHost);
      }
   }
   Ref<Inventory::Host> target;
   inventory->GetHost(targetHostKey, target);
   if (chosenHost.empty()) {
      ExecLog(LOG_WARNING,
              "Can not restart secondary for primary vm %1: the primary's host is not known or not live. Fail the "
              "attempt. PM will decide whether to retry.",
              primaryVmId);
      return fail();
   }
   // A secondary on the primary's own host would be lost together with it, so such a target is
   // refused.
   if (chosenHost == targetHostKey) {
      ExecLog(LOG_WARNING,
              "Can not restart secondary for primary vm %1: the target host is the same as primary's host %2",
              primaryVmId, chosenHost);
      return fail();
   }
   if (!target) {
      ExecLog(LOG_WARNING, "Can not restart secondary for primary vm %1: the target host %2 is not in the inventory",
              primaryVmId, targetHostKey);
      return fail();
   }
   // The port travels in the command, so a target whose port is unknown, meaning zero or negative,
   // cannot be used.
   if (target->kelpdHttpPort < 1) {
      ExecLog(LOG_WARNING,
              "Can not restart secondary for primary vm %1: don't know the http port for the target host %2",
              primaryVmId, targetHostKey);
      return fail();
   }

   Ref<VmStartSecondaryCommand> command(new VmStartSecondaryCommand(NewCommandId()));
   command->targetVm = primaryVmId;
   // The local key marks this host only in its own inventory. The command may run on another host,
   // so this host goes into it under its cluster id.
   command->targetHost = targetHostKey == inventory->GetLocalHostKey() ? OwnHostId() : targetHostKey;
   command->kelpdHttpPort = target->kelpdHttpPort;
   // Recorded against the primary's host, where the command executes, not against the host that
   // receives the secondary.
   if (placement->SetVmExecutionHost(primaryVmId, chosenHost)) {
      ExecLog(LOG_VERBOSE, "Place secondary %1 on %2 (cmd ID %3)", primaryVmId, targetHostKey, command->commandId);
      RunCommand(chosenHost, command);
   } else {
      ExecLog(LOG_WARNING,
              "Skip VM %1 when pending execution cannot be updated. Either the VM is removed or a new placement will "
              "be generated",
              primaryVmId);
   }
   return true;
}

// targetHostKey must be an inventory key: only the local key leads to direct execution, and other
// values are looked up among the slaves. There is no result; failures come back through the
// placement manager or the remediator.
void ExecutionManagerImpl::RunCommand(const std::string& targetHostKey, const Ref<ExecutionCommand>& command)
{
   if (targetHostKey == inventory->GetLocalHostKey()) {
      ExecLog(LOG_TRIVIA, "Run command %1 locally", command->commandId);
      command->Execute();
      return;
   }
   ExecLog(LOG_TRIVIA, "Run command %1 remotely on %2", command->commandId, targetHostKey);
   SendCommandToSlave(command, targetHostKey);
}

// A slave missing from the list and a send that throws end alike in HandleSendFailure, so the VMs
// of an undelivered command are reported as failed instead of staying pending.
void ExecutionManagerImpl::SendCommandToSlave(const Ref<ExecutionCommand>& command, const std::string& hostId)
{
   std::map<std::string, Ref<Cluster::RemoteHost>> slaves;
   Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      // Fetched anew for each command, since slaves can leave between placement and sending.
      // Without a cluster manager the map stays empty and the command counts as undeliverable.
      clusterManager->GetSlaves(slaves);
   }
   auto slave = slaves.find(hostId);
   if (slave == slaves.end() || !slave->second) {
      ExecLog(LOG_WARNING, "Slave %1 is no longer present - PM will attempt another placement", hostId);
      HandleSendFailure(command, hostId, kHostConnectFault);
      return;
   }
   std::string text;
   command->Serialize(text);
   // The message type decides which reader the slave uses: OnTerminateVmMsg for a remediation
   // command, OnExecutionMsg for the others. The text alone does not tell them apart here.
   const bool isRemediation = dynamic_cast<RemediationCommand*>(command.Get()) != nullptr;
   Ref<MsgLib::Msg> message =
      Notifications::MakeStateChangeMsg(isRemediation ? OVO_TERMINATE_VM_MSG : OVO_EXECUTION_MSG, text);
   try {
      slave->second->Send(message);
      ExecLog(LOG_TRIVIA, "Sent command %1 to slave %2", command->commandId, hostId);
   } catch (const Lattix::Exception& failure) {
      ExecLog(LOG_ERROR, "Failed to send execution command to slave %1, %2 - PM will attempt another placement",
              hostId, failure.GetMessage());
      HandleSendFailure(command, hostId, kHostConnectFault);
   }
}

// Turns an undelivered command into the kind of failure report a slave would have sent, with the
// same fault for each of its VMs.
void ExecutionManagerImpl::HandleSendFailure(const Ref<ExecutionCommand>& command, const std::string& hostId,
                                             const std::string& faultTypeName)
{
   std::vector<std::string> vmIds;
   command->GetVmIds(vmIds);
   FailedVms failed;
   if (dynamic_cast<RemediationCommand*>(command.Get()) != nullptr) {
      // A remediation command concerns a single VM, so the first id is the whole list.
      LATTIX_ASSERT(!vmIds.empty());
      failed[vmIds.front()] = faultTypeName;
      ExecLog(LOG_ERROR, "Failed to send remediation command to slave; vm: %1, host: %2, fault: %3", vmIds.front(),
              hostId, faultTypeName);
      remediator->HandleRemediationResults(VmIdSet(), failed, hostId);
      return;
   }
   for (const std::string& vmId : vmIds) {
      failed[vmId] = faultTypeName;
   }
   std::optional<int32_t> type = command->GetType();
   // Commands other than remediation must have a type, because the placement manager needs it to
   // match the failure to its kind of placement.
   LATTIX_ASSERT(type.has_value());
   placement->HandleFailedPlacement(static_cast<Ivex::PlacementType>(*type), hostId, failed, command->commandId);
}

// Handles a slave's report on an execution command. Completed VMs are only counted in the log; the
// failed ones go to the placement manager with the command's id.
void ExecutionManagerImpl::ProcessExecutionUpdate(const std::string& senderHostId,
                                                  const Ref<ExecutionCommandUpdate>& update)
{
   ExecLog(LOG_VERBOSE, "Placement completed for %1 vms", update->completedVms.size());
   if (update->failedVms.empty()) {
      return;
   }
   placement->HandleFailedPlacement(static_cast<Ivex::PlacementType>(update->type), senderHostId, update->failedVms,
                                    update->opId);
}

void ExecutionManagerImpl::ProcessTerminateVmUpdate(const std::string& senderHostId,
                                                    const Ref<RemediationCommandUpdate>& update)
{
   // The flag comes back from the slave and tells who asked: terminations without the lock check
   // belong to the placement manager, the checked ones to the remediator.
   if (update->skipLockOwnerCheck) {
      placement->HandleTerminateResults(update->completedVms, update->failedVms, senderHostId);
   } else {
      remediator->HandleRemediationResults(update->completedVms, update->failedVms, senderHostId);
   }
}

} // namespace Execution
} // namespace Ivex
