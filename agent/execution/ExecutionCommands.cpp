#include "agent/execution/ExecutionCommands.h"

#include <sstream>

#include "agent/common/OvoUtil.h"
#include "agent/execution/ExecutionLog.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/typeSystem/MethodFault.h"

// The text forms of the commands and updates: strings as "<length> <bytes>",
// numbers as "<decimal> ".

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_WARNING;

namespace {

// Whether nothing but white space is left; a list announced longer than the
// text ends there without error.
bool AtEnd(std::istream& in)
{
   in >> std::ws;
   return in.peek() == std::char_traits<char>::eof();
}

void WriteNumber(int64_t value, std::ostream& out)
{
   out << value << ' ';
}

const char* FlagText(bool flag)
{
   return flag ? "1" : "0";
}

} // namespace

Ref<ExecutionCommand> ExecutionCommand::Read(const std::string& text)
{
   ExecLog(LOG_TRIVIA, "Deserializing message: %1", text);
   std::istringstream in(text);
   std::string commandId;
   if (!ReadString(in, commandId)) {
      ExecLog(LOG_ERROR, "Bad message content");
      return Ref<ExecutionCommand>();
   }
   int32_t type = 0;
   in >> type;
   if (in.fail()) {
      ExecLog(LOG_ERROR, "Invalid input stream: type");
      return Ref<ExecutionCommand>();
   }
   ExecLog(LOG_TRIVIA, "CommandId = %1, type = %2", commandId, type);
   Ref<ExecutionCommand> command;
   switch (type) {
   case ACTION_FAILOVER:
      command = new VmFailoverCommand(commandId);
      break;
   case ACTION_START_SECONDARY:
      command = new VmStartSecondaryCommand(commandId);
      break;
   default:
      ExecLog(LOG_ERROR, "Bad message type %1", type);
      return Ref<ExecutionCommand>();
   }
   if (!command->Deserialize(in)) {
      return Ref<ExecutionCommand>();
   }
   FUZZ_REACHED("ExecutionCommand::Read");
   return command;
}

std::string ExecutionCommand::MakeCommandId(const std::string& hostId, int32_t sequence)
{
   return hostId + ":" + std::to_string(sequence) + ":" + Lattix::NextUniqueHexId();
}

void VmFailoverCommand::Serialize(std::string& out)
{
   LATTIX_ASSERT(vmIds.size() == isVmPMemFailoverEnabled.size());
   std::ostringstream text;
   WriteString(commandId, text);
   WriteNumber(ACTION_FAILOVER, text);
   WriteNumber(static_cast<int64_t>(vmIds.size()), text);
   for (size_t index = 0; index < vmIds.size(); ++index) {
      WriteString(vmIds[index], text);
      text << ' ' << FlagText(isVmPMemFailoverEnabled[index]) << ' ';
   }
   out = text.str();
}

bool VmFailoverCommand::Deserialize(std::istream& in)
{
   int64_t count = 0;
   in >> count;
   if (in.fail() || count < 0) {
      ExecLog(LOG_ERROR, "Invalid input stream: numVms(%1)", count);
      return false;
   }
   std::vector<std::string> ids;
   std::vector<bool> flags;
   for (int64_t index = 0; index < count && !AtEnd(in); ++index) {
      std::string vmId;
      if (!ReadString(in, vmId)) {
         ExecLog(LOG_ERROR, "Bad message content");
         return false;
      }
      ExecLog(LOG_TRIVIA, "vmId = %1", vmId);
      bool flag = false;
      in >> flag;
      // The last VM's flag may be left out: the text's end reads as 0.
      if (!in.good() && !in.eof()) {
         ExecLog(LOG_ERROR, "PMem failover enabled information missing from VmFailoverCommand");
         return false;
      }
      if (in.fail()) {
         flag = false;
      }
      ExecLog(LOG_TRIVIA, "isVmPMemFailoverEnabled = %1", flag ? 1 : 0);
      ids.push_back(vmId);
      flags.push_back(flag);
   }
   vmIds.swap(ids);
   isVmPMemFailoverEnabled.swap(flags);
   return true;
}

void VmFailoverCommand::GetVmIds(std::vector<std::string>& out)
{
   out.insert(out.end(), vmIds.begin(), vmIds.end());
}

void VmFailoverCommand::SetFault(const Ref<Plexo::MethodFault>& fault)
{
   for (const Ref<CommandAction>& action : actions) {
      action->SetFault(fault);
   }
}

void VmStartSecondaryCommand::Serialize(std::string& out)
{
   std::ostringstream text;
   WriteString(commandId, text);
   WriteNumber(ACTION_START_SECONDARY, text);
   WriteString(targetVm, text);
   WriteString(targetHost, text);
   text << kelpdHttpPort;
   out = text.str();
}

bool VmStartSecondaryCommand::Deserialize(std::istream& in)
{
   std::string vm;
   if (!ReadString(in, vm)) {
      ExecLog(LOG_ERROR, "Bad message content");
      return false;
   }
   ExecLog(LOG_TRIVIA, "_targetVm = %1", vm);
   if (AtEnd(in)) {
      ExecLog(LOG_ERROR, "Bad message content");
      return false;
   }
   std::string host;
   if (!ReadString(in, host)) {
      ExecLog(LOG_ERROR, "Bad message content");
      return false;
   }
   ExecLog(LOG_TRIVIA, "_targetHost = %1", host);
   int32_t port = 0;
   in >> port;
   if (in.fail()) {
      port = 0;
   }
   ExecLog(LOG_TRIVIA, "_kelpdHttpPort = %1", port);
   // No action can reach a host agent on a port below 1: refused as content.
   if (in.bad() || port < 1) {
      ExecLog(LOG_ERROR, "Bad message content");
      return false;
   }
   targetVm = vm;
   targetHost = host;
   kelpdHttpPort = port;
   return true;
}

void VmStartSecondaryCommand::GetVmIds(std::vector<std::string>& out)
{
   out.push_back(targetVm);
}

void VmStartSecondaryCommand::SetFault(const Ref<Plexo::MethodFault>& fault)
{
   if (action) {
      action->SetFault(fault);
   }
}

void RemediationCommand::Serialize(std::string& out)
{
   std::ostringstream text;
   WriteString(commandId, text);
   WriteString(vmId, text);
   WriteString(lockOwner, text);
   WriteString(FlagText(skipLockOwnerCheck), text);
   out = text.str();
}

bool RemediationCommand::Deserialize(std::istream& in)
{
   std::string vm;
   if (!ReadString(in, vm)) {
      ExecLog(LOG_ERROR, "RemediationCommand vmId deserialization failed");
      return false;
   }
   std::string owner;
   if (!ReadString(in, owner)) {
      ExecLog(LOG_ERROR, "RemediationCommand lockOwner deserialization failed");
      return false;
   }
   std::string flag;
   if (!ReadString(in, flag)) {
      ExecLog(LOG_ERROR, "RemediationCommand skipLockOwnerCheck deserialization failed");
      return false;
   }
   vmId = vm;
   lockOwner = owner;
   skipLockOwnerCheck = flag == "1";
   return true;
}

void RemediationCommand::GetActions(std::vector<Ref<CommandAction>>&) {}

void RemediationCommand::GetVmIds(std::vector<std::string>& out)
{
   out.push_back(vmId);
}

void RemediationCommand::SetFault(const Ref<Plexo::MethodFault>&) {}

Ref<RemediationCommand> RemediationCommand::Read(const std::string& text)
{
   std::istringstream in(text);
   std::string id;
   if (!ReadString(in, id)) {
      ExecLog(LOG_ERROR, "RemediationCommand opId deserialization failed");
      return Ref<RemediationCommand>();
   }
   Ref<RemediationCommand> command(new RemediationCommand(id));
   if (!command->Deserialize(in)) {
      return Ref<RemediationCommand>();
   }
   FUZZ_REACHED("RemediationCommand::Read");
   return command;
}

void ExecutionCommandUpdate::Serialize(std::string& out)
{
   std::ostringstream text;
   WriteNumber(type, text);
   WriteString(opId, text);
   WriteVms(text);
   out = text.str();
}

Ref<ExecutionCommandUpdate> ExecutionCommandUpdate::Read(const std::string& text)
{
   ExecLog(LOG_TRIVIA, "Deserialize %1", text);
   std::istringstream in(text);
   Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate());
   in >> update->type;
   // Placement takes only the two command types; a peer's other value would
   // reach it as a type it cannot handle.
   if (in && update->type != 0 && update->type != 1) {
      ExecLog(LOG_ERROR, "Bad message type %1", update->type);
      return Ref<ExecutionCommandUpdate>();
   }
   if (!ReadString(in, update->opId)) {
      ExecLog(LOG_ERROR, "OpID deserialization failed");
      return Ref<ExecutionCommandUpdate>();
   }
   if (!ReadString(in, update->reportingHost)) {
      ExecLog(LOG_ERROR, "Bad message content");
      return Ref<ExecutionCommandUpdate>();
   }
   if (!update->ReadVms(in)) {
      return Ref<ExecutionCommandUpdate>();
   }
   FUZZ_REACHED("ExecutionCommandUpdate::Read");
   return update;
}

void ExecutionCommandUpdate::WriteVms(std::ostream& out)
{
   WriteString(reportingHost, out);
   WriteNumber(static_cast<int64_t>(completedVms.size()), out);
   for (const std::string& vmId : completedVms) {
      WriteString(vmId, out);
   }
   WriteNumber(static_cast<int64_t>(failedVms.size()), out);
   for (const auto& failed : failedVms) {
      ExecLog(LOG_TRIVIA, "Serializing fault type: %1 for VM: %2", failed.second, failed.first);
      WriteString(failed.first, out);
      WriteString(failed.second, out);
   }
}

bool ExecutionCommandUpdate::ReadVms(std::istream& in)
{
   int64_t completedCount = 0;
   in >> completedCount;
   if (completedCount < 0) {
      ExecLog(LOG_ERROR, "Invalid value for number of completed VMs; num: %1", completedCount);
      return false;
   }
   for (int64_t index = 0; index < completedCount && !AtEnd(in); ++index) {
      std::string vmId;
      if (!ReadString(in, vmId)) {
         ExecLog(LOG_ERROR, "Bad VM id content in update message");
         return false;
      }
      completedVms.insert(vmId);
   }
   int64_t failedCount = 0;
   in >> failedCount;
   if (failedCount < 0) {
      ExecLog(LOG_ERROR, "Invalid value for number of failed VMs; num: %1", failedCount);
      return false;
   }
   for (int64_t index = 0; index < failedCount && !AtEnd(in); ++index) {
      std::string vmId;
      std::string faultType;
      if (!ReadString(in, vmId) || !ReadString(in, faultType)) {
         ExecLog(LOG_ERROR, "Bad VM id or fault type in message");
         return false;
      }
      failedVms[vmId] = faultType;
      ExecLog(LOG_WARNING, "Failed VM details in update message; vm: %1, reportingHost: %2; faultType: %3", vmId,
              reportingHost, faultType);
   }
   // A text that ends early keeps what was read; one that does not read is refused.
   if (in.fail() && !in.eof()) {
      ExecLog(LOG_ERROR, "Bad message content, reportingHost: %1", reportingHost);
      return false;
   }
   return true;
}

void RemediationCommandUpdate::Serialize(std::string& out)
{
   std::ostringstream text;
   WriteString(FlagText(skipLockOwnerCheck), text);
   WriteVms(text);
   out = text.str();
}

Ref<RemediationCommandUpdate> RemediationCommandUpdate::Read(const std::string& text)
{
   std::istringstream in(text);
   std::string flag;
   if (!ReadString(in, flag)) {
      ExecLog(LOG_ERROR, "Bad skipLockOwnerCheck field in message");
      return Ref<RemediationCommandUpdate>();
   }
   Ref<RemediationCommandUpdate> update(new RemediationCommandUpdate());
   if (!ReadString(in, update->reportingHost)) {
      ExecLog(LOG_ERROR, "Bad hostId in message");
      return Ref<RemediationCommandUpdate>();
   }
   if (!update->ReadVms(in)) {
      return Ref<RemediationCommandUpdate>();
   }
   update->skipLockOwnerCheck = flag == "1";
   FUZZ_REACHED("RemediationCommandUpdate::Read");
   return update;
}

} // namespace Execution
} // namespace Ivex
