#pragma once

#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Zeb {
namespace Vm {
class QuestionInfo;
} // namespace Vm
} // namespace Zeb

namespace Ivex {
namespace Execution {

class CommandAction;
class ExecutionCommand;

// The agent's failover-execution module as the other modules reach it.
class ExecutionManager : public virtual Lattix::Object {
public:
   // Master only: one command per target host, run here or sent.
   virtual bool ExecuteRecommendation(const Lattix::Ref<Ivex::SimpleHostRecommendation>& recommendation) = 0;
   // Terminates the VM on the targets after checking its lock owner there.
   virtual bool RemediateVm(const std::string& vmId, const std::string& lockOwner,
                            const std::vector<std::string>& targetHosts) = 0;
   // Terminates a pre-emptible VM on one host, without the lock-owner check.
   virtual bool TerminateVmOnHost(const std::string& vmId, const std::string& hostId) = 0;
   // An action finished, succeeded or failed, or the scheduler aborted it.
   virtual void ActionCompleted(const Lattix::Ref<CommandAction>& action) = 0;
   // Runs a failover or start-secondary command on this host.
   virtual void ExecuteCommand(const Lattix::Ref<ExecutionCommand>& command) = 0;
   virtual void AnswerVmQuestion(const std::string& vmId, const Lattix::Ref<Zeb::Vm::QuestionInfo>& question) = 0;
   // Watches (monitor true) or stops watching a VM the host agent registered.
   virtual void MonitorVm(const std::string& kelpdVmId, bool monitor) = 0;
   // False once the host agent reported the watched VM unregistered.
   virtual bool IsMonitoredVmRegistered(const std::string& kelpdVmId) = 0;

protected:
   virtual ~ExecutionManager() = default;
};

// The process-wide manager; null before InitModule. Tests install their own;
// null clears it.
Lattix::Ref<ExecutionManager> GetExecutionManager();
void SetExecutionManager(const Lattix::Ref<ExecutionManager>& manager);

// Creates the logger "Execution" and the manager, sets the process-wide
// reference and starts it. Without a placement manager (none exists in the
// shipped program yet) it logs an error and returns false, nothing created.
bool InitModule();

} // namespace Execution
} // namespace Ivex
