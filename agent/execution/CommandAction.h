#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "common/YoxLRO.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class MethodFault;
} // namespace Plexo

namespace Ivex {
namespace Execution {

// Action types: the agent API's placement types.
enum ActionType : int32_t {
   ACTION_FAILOVER = 0,
   ACTION_START_SECONDARY = 1,
};

// The execution manager's retry constants, handed to every ShouldRetry; only
// the batch interval is configurable.
struct RetryPolicy {
   int32_t updateBatchIntervalSeconds = 10;
   int32_t startSecondaryMaxRetries = 5;
   int32_t startSecondaryRetryDelaySecs = 10;
   int32_t failoverMaxRetries = 1;
   int32_t failoverRetryDelaySecs = 10;
};

// One VM's share of an execution command on the host that runs it.
class CommandAction : public Lattix::ObjectImpl {
public:
   enum AbortReason : int32_t {
      ABORT_NONE = 0,
      // Set by the action itself when it fails while running.
      ABORT_FAILED = 1,
      // The VM is disabled in the local configuration; retriable.
      ABORT_DISABLED = 2,
      ABORT_DUPLICATE_SAME_TYPE = 3,
      ABORT_DUPLICATE_OTHER_TYPE = 4,
      // The command could not read its share values.
      ABORT_NO_SHARES = 5,
   };

   CommandAction(const std::string& vmId, const std::string& opId, int32_t type);

   // Begins the work; later steps run as continuations of its host tasks.
   virtual void Start() = 0;
   // Completed successfully.
   virtual bool IsDone() = 0;
   // One line for the dumps.
   virtual void Describe(std::string& text) = 0;
   // Whether the manager hands the action to the scheduler again after
   // delaySeconds. The base answers false and leaves the delay alone.
   virtual bool ShouldRetry(const RetryPolicy& policy, int32_t& delaySeconds);
   // reason must not be ABORT_FAILED; leaves an InvalidState fault.
   virtual void Abort(int32_t reason);
   virtual void ClearAbort();

   // The name of the type ("VmFailover", "FtRestartSecondary"), empty unset.
   std::string GetTypeName() const;
   // The fault is set under the lock the dumps read it with: they run on
   // other threads than the action's.
   void SetFault(const Lattix::Ref<Plexo::MethodFault>& value);
   // The fault's type name, "N/A" without one.
   std::string FaultName() const;

   // The VM id: its configuration file path.
   std::string cfgPath;
   std::string opId;
   // The copy of the VM's inventory record the action fetched last.
   Lattix::Ref<Inventory::Vm> vmRecord;
   std::string initialCfgPath;
   // The host agent's id of the VM, once the action's registration gave one.
   std::string kelpdVmId;
   // Why the action failed; null while it runs and after success. Written
   // through SetFault once the action may run.
   Lattix::Ref<Plexo::MethodFault> fault;
   std::atomic<int32_t> abortReason{ABORT_NONE};
   int32_t priority = 0;
   std::optional<int32_t> type;
   int32_t retryCount = 0;

protected:
   ~CommandAction() override;

   // Guards the fault and whatever else a running action changes that
   // Describe reads; a leaf, held only over those fields.
   mutable std::mutex describedLock;
};

// The long-running operation one started action runs in: "CommandActionLRO"
// under the action's op id, on the long-running queue.
class CommandActionLRO : public YoxLRO {
public:
   explicit CommandActionLRO(const Lattix::Ref<CommandAction>& action);

   const Lattix::Ref<CommandAction>& GetAction() const { return action; }

protected:
   ~CommandActionLRO() override;
   void Run() override;

private:
   Lattix::Ref<CommandAction> action;
};

} // namespace Execution
} // namespace Ivex
