#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/execution/CommandAction.h"
#include "agent/interfaces/ExecutionMessageTypes.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class MethodFault;
} // namespace Plexo

namespace Ivex {
namespace Execution {

class FailoverAction;
class StartSecondaryAction;

// What the master asks one host to run.
class ExecutionCommand : public Lattix::ObjectImpl {
public:
   explicit ExecutionCommand(const std::string& commandId) : commandId(commandId) {}

   virtual void Serialize(std::string& out) = 0;
   // The text after the command id (and type); false, logged, when it does not decode.
   virtual bool Deserialize(std::istream& in) = 0;
   virtual void Execute() = 0;
   virtual void GetActions(std::vector<Lattix::Ref<CommandAction>>& out) = 0;
   // Appends the command's VM ids.
   virtual void GetVmIds(std::vector<std::string>& out) = 0;
   virtual std::optional<int32_t> GetType() = 0;
   virtual void SetFault(const Lattix::Ref<Plexo::MethodFault>& fault) = 0;

   // A type-12 text: a failover or start-secondary command; null, logged, when
   // it does not decode.
   static Lattix::Ref<ExecutionCommand> Read(const std::string& text);
   // "<host id>:<sequence>:<next unique hex id>".
   static std::string MakeCommandId(const std::string& hostId, int32_t sequence);

   std::string commandId;

protected:
   ~ExecutionCommand() override = default;
};

// Type 0: register, reconfigure and power on each VM.
class VmFailoverCommand : public ExecutionCommand {
public:
   using ExecutionCommand::ExecutionCommand;

   void Serialize(std::string& out) override;
   bool Deserialize(std::istream& in) override;
   void Execute() override;
   // The first call creates the actions; every call assigns them to out.
   void GetActions(std::vector<Lattix::Ref<CommandAction>>& out) override;
   void GetVmIds(std::vector<std::string>& out) override;
   std::optional<int32_t> GetType() override { return ACTION_FAILOVER; }
   void SetFault(const Lattix::Ref<Plexo::MethodFault>& fault) override;

   // The VMs' configuration paths, and one flag per VM.
   std::vector<std::string> vmIds;
   std::vector<bool> isVmPMemFailoverEnabled;
   std::vector<Lattix::Ref<CommandAction>> actions;

protected:
   ~VmFailoverCommand() override = default;

private:
   bool actionsCreated = false;
};

// Type 1: start a fault-tolerance primary's secondary on another host.
class VmStartSecondaryCommand : public ExecutionCommand {
public:
   using ExecutionCommand::ExecutionCommand;

   void Serialize(std::string& out) override;
   bool Deserialize(std::istream& in) override;
   void Execute() override;
   // The first call creates the one action; every call appends it to out.
   void GetActions(std::vector<Lattix::Ref<CommandAction>>& out) override;
   void GetVmIds(std::vector<std::string>& out) override;
   std::optional<int32_t> GetType() override { return ACTION_START_SECONDARY; }
   void SetFault(const Lattix::Ref<Plexo::MethodFault>& fault) override;

   std::string targetVm;
   std::string targetHost;
   int32_t kelpdHttpPort = 0;
   Lattix::Ref<CommandAction> action;

protected:
   ~VmStartSecondaryCommand() override = default;
};

// Terminate one VM on the host that receives it (type 33), with or without
// checking that its file lock still belongs to lockOwner.
class RemediationCommand : public ExecutionCommand {
public:
   using ExecutionCommand::ExecutionCommand;

   void Serialize(std::string& out) override;
   bool Deserialize(std::istream& in) override;
   void Execute() override;
   void GetActions(std::vector<Lattix::Ref<CommandAction>>& out) override;
   void GetVmIds(std::vector<std::string>& out) override;
   std::optional<int32_t> GetType() override { return std::nullopt; }
   void SetFault(const Lattix::Ref<Plexo::MethodFault>& fault) override;

   // A type-33 text; null, logged, when it does not decode.
   static Lattix::Ref<RemediationCommand> Read(const std::string& text);

   std::string vmId;
   std::string lockOwner;
   bool skipLockOwnerCheck = false;

protected:
   ~RemediationCommand() override = default;
};

// The outcome of commands a host ran (type 13).
class ExecutionCommandUpdate : public Lattix::ObjectImpl {
public:
   using VmIdSet = std::unordered_set<std::string>;
   // VM id to the dotted type name of its fault ("zeb.fault.HostConnectFault").
   using FailedVms = std::unordered_map<std::string, std::string>;

   virtual void Serialize(std::string& out);

   // A type-13 text; null, logged, when it does not decode.
   static Lattix::Ref<ExecutionCommandUpdate> Read(const std::string& text);

   int32_t type = ACTION_FAILOVER;
   std::string reportingHost;
   VmIdSet completedVms;
   FailedVms failedVms;
   // The op id of the first action whose result went in.
   std::string opId;

protected:
   ~ExecutionCommandUpdate() override = default;
   void WriteVms(std::ostream& out);
   bool ReadVms(std::istream& in);
};

// The outcome of remediations a host ran (type 34); opId stays empty.
class RemediationCommandUpdate : public ExecutionCommandUpdate {
public:
   void Serialize(std::string& out) override;

   // A type-34 text; null, logged, when it does not decode.
   static Lattix::Ref<RemediationCommandUpdate> Read(const std::string& text);

   bool skipLockOwnerCheck = false;

protected:
   ~RemediationCommandUpdate() override = default;
};

} // namespace Execution
} // namespace Ivex
