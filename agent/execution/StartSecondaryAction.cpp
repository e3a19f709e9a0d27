/*
 * Starts the secondary of a fault-tolerant primary VM on a given host by submitting a host task
 * and following it to its end. Start collects the inputs from the inventory and the cluster
 * manager, then StartSecondaryAndTrack makes one attempt on one address of that host. Thrown
 * errors and failed tasks meet in HandleStartFailure, which goes back for the next address after a
 * connection fault and otherwise ends the run. Both endings post an event and set the result
 * before they call ActionCompleted, and ShouldRetry reads that result to decide on another run. An
 * attempt needs a current YoxLRO operation on the calling thread.
 */
#include "agent/execution/StartSecondaryAction.h"

#include <exception>
#include <memory>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "common/YoxLRO.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

const char kStartFailedEvent[] = "com.quandrel.dw.HA.StartFTSecondaryFailedEvent";
const char kStartSucceededEvent[] = "com.quandrel.dw.HA.StartFTSecondarySucceededEvent";

// Compares type identity, so a fault of a type derived from the given one does not match. A null
// fault gives false.
bool IsExactly(const Ref<Plexo::MethodFault>& fault, Plexo::Type* type)
{
   return fault.Get() != nullptr && fault->GetType() == type;
}

// The fault's message for log lines, its type name when it has none.
std::string FaultText(const Ref<Plexo::MethodFault>& fault)
{
   if (!fault->GetMessage().empty()) {
      return fault->GetMessage();
   }
   return fault->GetType() != nullptr ? fault->GetType()->GetName() : std::string("MethodFault");
}

// Stands for a missing prerequisite or a host with no address left to try. After ABORT_FAILED,
// ShouldRetry accepts only TaskInProgress, so this fault rules out another run.
Ref<Plexo::MethodFault> NewInvalidState()
{
   return Ref<Plexo::MethodFault>(Zeb::Fault::InvalidState::Create());
}

// Gives errors that carry no fault a fault object, since HandleStartFailure asserts that it
// receives one.
Ref<Plexo::MethodFault> NewSystemError(const std::string& reason)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   return Ref<Plexo::MethodFault>(fault.Get());
}

void AppendStringArgument(Plexo::DataArray<Plexo::KeyAnyValue>& arguments, const std::string& key,
                          const std::string& value)
{
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey(key);
   argument->SetValue(Plexo::Primitive<std::string>::Create(value));
   arguments.Append(argument.Get());
}

} // namespace

StartSecondaryAction::StartSecondaryAction(const std::string& vmId, const std::string& opId,
                                           const std::string& secondaryHost, int32_t port)
   : CommandAction(vmId, opId, ACTION_START_SECONDARY), secondaryHost(secondaryHost), secondaryHostPort(port)
{
   // The parameter hides the member of the same name, hence this->. The port is not checked here
   // but before each attempt, in StartSecondaryAndTrack.
   LATTIX_ASSERT(!this->secondaryHost.empty());
}

// Looks up the primary's record, its secondary's path, the target host and that host's addresses,
// in this order. Whatever is missing ends the run with InvalidState before a host task is
// requested. A retried action comes through here again, so each run works with freshly read
// values.
void StartSecondaryAction::Start()
{
   ExecLog(LOG_INFO, "Starting secondary for primary vm %1", cfgPath);
   // Drops the record of an earlier run, so a failed lookup cannot leave the action working with
   // it.
   vmRecord = nullptr;
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   if (!inventory || !inventory->GetRegisteredVm(cfgPath, vmRecord) || !vmRecord) {
      ExecLog(LOG_ERROR, "Failed to execute starting FT secondary command: primary vm %1 is not in inventory",
              cfgPath);
      HandleStartFailure(NewInvalidState());
      return;
   }
   if (!vmRecord->ftPair.has_value()) {
      ExecLog(LOG_ERROR,
              "Failed to execute starting FT secondary command: primary vm %1 does not have secondary config file "
              "path",
              cfgPath);
      HandleStartFailure(NewInvalidState());
      return;
   }
   {
      // Describe reads this string under the same lock, so it cannot see a half-assigned path. The
      // block releases the lock before the remaining lookups.
      std::lock_guard<std::mutex> hold(describedLock);
      secondaryCfgPath = *vmRecord->ftPair;
   }
   Ref<Ivex::HostInfo> hostInfo;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (!cluster || !cluster->GetHostInfo(secondaryHost, hostInfo) || !hostInfo) {
      ExecLog(LOG_ERROR,
              "Failed to execute starting FT secondary command: can not find information for secondary host %1",
              secondaryHost);
      HandleStartFailure(NewInvalidState());
      return;
   }
   secondaryHostAddresses = hostInfo->GetIpAddress();
   // Guarantees at least one address, which StartSecondaryAndTrack asserts before it indexes the
   // array.
   if (!secondaryHostAddresses || secondaryHostAddresses->GetLength() == 0) {
      ExecLog(LOG_ERROR,
              "Failed to execute starting FT secondary command: secondary host %1 has no management network "
              "addresses",
              secondaryHost);
      HandleStartFailure(NewInvalidState());
      return;
   }
   // Every run starts with the first address again, also after an earlier run has used up the
   // list.
   nextAddressIndex = 0;
   secondaryHostThumbprint = hostInfo->GetSslThumbprint();
   StartSecondaryAndTrack();
}

// Makes one attempt, on the address at nextAddressIndex. It ends either with a tracked task, whose
// continuations carry on later, or with a direct call of HandleStartFailure when something was
// thrown.
void StartSecondaryAction::StartSecondaryAndTrack()
{
   LATTIX_ASSERT(!successful);
   LATTIX_ASSERT(!secondaryCfgPath.empty());
   LATTIX_ASSERT(!secondaryHost.empty());
   LATTIX_ASSERT(secondaryHostAddresses && nextAddressIndex < secondaryHostAddresses->GetLength());
   LATTIX_ASSERT(secondaryHostPort > 0);

   const std::string address = secondaryHostAddresses->GetAt(nextAddressIndex);
   // Moves on before the attempt, so the failure path finds the next candidate ready. With two
   // addresses, the first attempt leaves 1, which is below 2 and allows a second; that one leaves
   // 2 and the list is used up.
   ++nextAddressIndex;
   ExecLog(LOG_VERBOSE, "StartSecondary  for vm %1, secondary cfg %2, secondary host %3, secondary host port %4",
           vmRecord->id, secondaryCfgPath, address, secondaryHostPort);

   // The handlers below only store the fault. HandleStartFailure may call this method again, and
   // calling it after the try block keeps that next attempt out of an active exception handler.
   Ref<Plexo::MethodFault> failure;
   try {
      auto listener = std::make_shared<OvoTaskInfoListener>();
      Ref<Plexo::MoRef> task;
      Inventory::GetInventoryManager()->GetOperationProvider()->StartSecondaryVm(
         vmRecord, secondaryCfgPath, address, secondaryHostPort, secondaryHostThumbprint, task);
      LATTIX_ASSERT(task.Get() != nullptr);
      ExecLog(LOG_TRIVIA, "%1", task->GetId());

      YoxLRO* lro = YoxLRO::GetCurrent();
      LATTIX_ASSERT(lro != nullptr);
      // Both continuations hold this reference, so the action stays alive until the task's outcome
      // has been delivered.
      Ref<StartSecondaryAction> self(this);
      YoxLRO::TrackingSuccessFunctor onSuccess = [self](Zeb::TaskInfo* info) {
         self->HandleStartSuccess(info);
         return true;
      };
      YoxLRO::TrackingErrorFunctor onError = [self](Plexo::MethodFault* fault) {
         // A retry through the next address keeps the operation waiting.
         self->trackingStarted = false;
         self->HandleStartFailure(Ref<Plexo::MethodFault>(fault));
         // The flag is true again only if HandleStartFailure got a task started on a further
         // address. The result is then false and the operation stays open for that task; in all
         // other cases it is true and the operation finishes.
         return !self->trackingStarted;
      };
      // Set before the call, because a continuation that ran first would have its own change to
      // the flag overwritten by a later assignment. If the call throws, the handlers clear it
      // again.
      trackingStarted = true;
      lro->TrackRemoteTask(listener, task.Get(), onSuccess, onError, 100, -2, YoxLRO::TrackingProgressFunctor(),
                           YoxLRO::FALLBACK_POLL_DELIVER, -2);
      return;
   } catch (const Plexo::MethodFault::Exception& error) {
      trackingStarted = false;
      ExecLog(LOG_VERBOSE,
              "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3, secondary host port %4: %5",
              vmRecord->id, secondaryCfgPath, address, secondaryHostPort, error);
      // The original fault is kept, so a connection fault thrown right here leads to the next
      // address just as one from a failed task does.
      failure = error.GetFault();
   } catch (const Lattix::Exception& error) {
      trackingStarted = false;
      ExecLog(LOG_VERBOSE,
              "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3, secondary host port %4: %5",
              vmRecord->id, secondaryCfgPath, address, secondaryHostPort, error);
      // A wrapped error is a SystemError and not a connection fault, so it ends the run even if
      // addresses remain.
      failure = NewSystemError(error.GetMessage());
   } catch (const std::exception& error) {
      trackingStarted = false;
      ExecLog(LOG_VERBOSE,
              "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3, secondary host port %4: %5",
              vmRecord->id, secondaryCfgPath, address, secondaryHostPort, error);
      failure = NewSystemError(error.what());
   }
   HandleStartFailure(failure);
}

// Either passes the attempt on to the next address and reports nothing yet, or records the failure
// and completes the action. When attempts fail by throwing, this method and StartSecondaryAndTrack
// call each other, at most once per address, since the index only grows within a run.
void StartSecondaryAction::HandleStartFailure(const Ref<Plexo::MethodFault>& failure)
{
   LATTIX_ASSERT(failure.Get() != nullptr);
   ExecLog(LOG_ERROR, "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3 using port %4: %5",
           cfgPath, secondaryCfgPath, secondaryHost, secondaryHostPort, FaultText(failure));
   Ref<Plexo::MethodFault> reported = failure;
   // A connection fault concerns the address used, so another address of the same host may still
   // work. Other faults are reported without trying the rest.
   if (IsExactly(failure, Zeb::Fault::HostConnectFault::GetStaticType())) {
      if (secondaryHostAddresses && nextAddressIndex < secondaryHostAddresses->GetLength()) {
         ExecLog(LOG_ERROR, "Retrying restart secondary vm %1 on host %2 using ip %3 and port %4", cfgPath,
                 secondaryHost, secondaryHostAddresses->GetAt(nextAddressIndex), secondaryHostPort);
         StartSecondaryAndTrack();
         return;
      }
      ExecLog(LOG_ERROR,
              "Fail to restart secondary vm %1 on host %2: could not find ip address to connect to successfully",
              secondaryCfgPath, secondaryHost);
      // The recorded fault becomes InvalidState in place of the last connection fault, which stays
      // visible only in the log.
      reported = NewInvalidState();
   } else {
      ExecLog(LOG_ERROR, "Fail to restart secondary vm %1 on host %2: %3", secondaryCfgPath, secondaryHost,
              FaultText(failure));
   }
   // Has to come before the event, which is posted with the recorded fault member and not with the
   // parameter.
   SetFault(reported);
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   AppendStringArgument(*arguments, "secondaryCfgPath", secondaryCfgPath);
   AppendStringArgument(*arguments, "secondaryHost", secondaryHost);
   OvoPostEvent(cfgPath, kStartFailedEvent, "error", arguments, fault);
   // Both values must be in place before ActionCompleted, as ShouldRetry and IsDone depend on
   // them.
   abortReason = ABORT_FAILED;
   successful = false;
   GetExecutionManager()->ActionCompleted(Ref<CommandAction>(this));
}

// The task's info is not used; that the success continuation runs is all this method needs to
// know.
void StartSecondaryAction::HandleStartSuccess(Zeb::TaskInfo*)
{
   ExecLog(LOG_VERBOSE, "StartSecondary succeeded for vm %1, secondary cfg %2, secondary host %3 using port %4",
           vmRecord->id, secondaryCfgPath, secondaryHost, secondaryHostPort);
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   AppendStringArgument(*arguments, "secondaryCfgPath", secondaryCfgPath);
   AppendStringArgument(*arguments, "secondaryHost", secondaryHost);
   OvoPostEvent(vmRecord->id, kStartSucceededEvent, "info", arguments, Ref<Plexo::MethodFault>());
   // IsDone returns true from here on, so this is set before the execution manager is told of the
   // completion.
   successful = true;
   SetFault(nullptr);
   GetExecutionManager()->ActionCompleted(Ref<CommandAction>(this));
}

// Decides whether the finished run is repeated and, if so, counts the retry and sets the delay.
// With a maximum of 3, the counts 0, 1 and 2 each allow one more run, and at 3 the answer is no.
bool StartSecondaryAction::ShouldRetry(const RetryPolicy& policy, int32_t& delaySeconds)
{
   if (IsDone()) {
      ExecLog(LOG_VERBOSE, "StartSecondary task %1 succeeded after #%2 retries", opId, retryCount);
      return false;
   }
   LATTIX_ASSERT(fault.Get() != nullptr);
   LATTIX_ASSERT(abortReason != ABORT_DUPLICATE_SAME_TYPE);
   // A refused retry reports a delay of 0. The return above for a successful action leaves the
   // caller's value untouched.
   delaySeconds = 0;
   bool retriable = false;
   switch (abortReason) {
   case ABORT_FAILED:
      // A failed run is repeated only when the host was busy with another task; any other fault is
      // final.
      retriable = IsExactly(fault, Zeb::Fault::TaskInProgress::GetStaticType());
      break;
   case ABORT_DISABLED:
   case ABORT_DUPLICATE_OTHER_TYPE:
      // These two reasons are retried whatever the recorded fault is.
      retriable = true;
      break;
   default:
      break;
   }
   if (!retriable) {
      return false;
   }
   if (retryCount < policy.startSecondaryMaxRetries) {
      ++retryCount;
      delaySeconds = policy.startSecondaryRetryDelaySecs;
      ExecLog(LOG_INFO, "Retry action %1 for the #%2 time after %3 secs", opId, retryCount, delaySeconds);
      ClearAbort();
      return true;
   }
   ExecLog(LOG_WARNING, "Action (%1) reaches max retry count (%2 >= %3)", opId, retryCount,
           policy.startSecondaryMaxRetries);
   return false;
}

void StartSecondaryAction::Describe(std::string& text)
{
   text += "cfgPath = " + cfgPath + ", ";
   text += "successful = ";
   text += successful ? "true," : "false, ";
   text += "opId = " + opId + ", ";
   {
      // Start may be assigning the path in another thread while the text is built, so it is read
      // under the lock, held for this one line only.
      std::lock_guard<std::mutex> hold(describedLock);
      text += "secondaryCfgPath = " + secondaryCfgPath + ", ";
   }
   text += "secondaryHost = " + secondaryHost + ", ";
   text += "Fault = " + FaultName();
   text += "Reason = " + std::to_string(abortReason.load());
}

} // namespace Execution
} // namespace Ivex
