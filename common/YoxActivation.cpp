// A served call's way through the shared library: logged under its operation
// id, run on the receiving thread or queued as an activation operation, its
// result or failure turned into the answer and the operation's outcome.

#include "common/YoxActivation.h"

#include <algorithm>
#include <string>

#include "common/ScopedLogContextEntry.h"
#include "common/YoxActivationLRO.h"
#include "common/YoxActivationResponder.h"
#include "common/YoxClock.h"
#include "common/YoxCommon.h"
#include "common/YoxConfig.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxPlexoAdapterServer.h"
#include "common/YoxPlexoTrace.h"
#include "common/YoxTask.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Throwable.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "plexo/rpc/CallLogThrottle.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "profiling/YoxProfiler.h"

namespace YoxPlexo {

namespace {

using Lattix::Service::Logger;

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

// A failed call's line; a caller without credentials may fail as often as it likes.
template <typename Failure>
void LogFailure(Plexo::Activation* request, const Failure& failure)
{
   Logger* logger = GetLogger();
   std::string prefix;
   if (!LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING) || !Plexo::ShouldLogCall(request, "failure", prefix)) {
      return;
   }
   if (Plexo::CallHasCredentials(request)) {
      Logger::Log(logger, Lattix::Service::LOG_WARNING, "%1PLEXO activation LRO failed; %2, %3", prefix,
                  static_cast<const Lattix::Object*>(request), failure);
      return;
   }
   // The failure of a caller without credentials is its own doing: its first line, without its context.
   std::string text = Lattix::FormatToString("%1", failure);
   text.erase(std::min(text.find('\n'), text.size()));
   Logger::Log(logger, Lattix::Service::LOG_WARNING, "%1PLEXO activation LRO failed; %2, %3", prefix,
               static_cast<const Lattix::Object*>(request), text);
}

Lattix::Ref<Plexo::MethodFault> NewSystemError(const std::string& reason)
{
   Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   return Lattix::Ref<Plexo::MethodFault>(fault.Get());
}

Lattix::Ref<Plexo::MethodFault> NewInvalidType(const std::string& argument)
{
   Lattix::Ref<Plexo::Fault::InvalidType> fault(Plexo::Fault::InvalidType::Create());
   fault->SetArgument(argument);
   return Lattix::Ref<Plexo::MethodFault>(fault.Get());
}

bool IsTaskMethod(Plexo::Activation* request)
{
   return request->GetMethod() != nullptr && request->GetMethod()->IsTask();
}

// With "debug.crashOnError" set, a failure of no known kind ends the process
// once its fault has been sent.
void CrashOnError()
{
   if (YoxConfig::GetBool(true, "debug.crashOnError")) {
      Lattix::Panic("PANIC %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
}

// The calling thread serves the call's session while the method runs.
class SessionBinding {
public:
   explicit SessionBinding(Plexo::Activation* request) { Plexo::SetCurrentSession(request); }
   ~SessionBinding() { Plexo::SetCurrentSession(nullptr); }
   SessionBinding(const SessionBinding&) = delete;
   SessionBinding& operator=(const SessionBinding&) = delete;
};

void RunMethod(YoxActivationLRO* operation, Plexo::Activation* request, Plexo::ActivationResponse* responder)
{
   Lattix::Ref<Plexo::ManagedObject> object;
   if (!TryGetObject(request->GetTarget(), object)) {
      Lattix::Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
      fault->SetObj(request->GetTarget());
      CompleteWithFault(operation, request, fault.Get());
      return;
   }
   Plexo::ManagedMethod* method = request->GetMethod();
   LATTIX_ASSERT(method != nullptr);
   Plexo::ManagedObjectType* type = object->GetManagedType();
   if (type == nullptr || !type->IsSubtypeOf(method->GetDeclaringType())) {
      // Raised, so that it is logged and mapped as the method's own faults are.
      NewInvalidType(method->GetDeclaringType()->GetName())->Throw();
   }
   Lattix::Ref<Plexo::Any> result;
   {
      SessionBinding session(request);
      method->Invoke(object.Get(), request->GetArguments(), result);
   }
   object = nullptr;
   // An operation that follows a remote task completes from its tracking.
   bool tracking = false;
   {
      YoxMutex::ScopedLock hold(operation->GetLock());
      tracking = operation->GetTrackingFlag();
   }
   if (!tracking) {
      CompleteWithResult(operation, responder, result.Get());
   }
}

} // namespace

bool InvokeWithCallLog(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* server,
                       Plexo::Activation* request, bool flag)
{
   ScopedLogContextEntry opId("opID", GetOperationId(request));
   LogInvocation(request);
   server->RunSteps(continuation, request, flag);
   return true;
}

bool InvokeInCurrentThread(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* server,
                           Plexo::Activation* request, bool flag)
{
   server->RunSteps(continuation, request, flag);
   return true;
}

bool EnqueueActivation(Plexo::AdapterServer::Step continuation, Plexo::AdapterServer* base,
                       Plexo::Activation* request, bool flag)
{
   AdapterServer* server = dynamic_cast<AdapterServer*>(base);
   LATTIX_ASSERT(server != nullptr);
   server->BeforeEnqueue(request);
   Lattix::Ref<Plexo::ActivationResponse> responder(request->GetResponse());
   const bool taskCall = IsTaskMethod(request);
   if (taskCall && flag) {
      // The task answers the call; the request keeps no responder.
      request->SetResponse(nullptr);
   }
   const Lattix::Object* shown = request;
   try {
      Lattix::Ref<YoxActivationLRO> operation = server->CreateActivationLRO(continuation, request, flag);
      operation->Start();
      if (taskCall) {
         ActivationResponder* wrapped = dynamic_cast<ActivationResponder*>(responder.Get());
         if (wrapped != nullptr) {
            wrapped->ClearCountStatistics();
         }
         LATTIX_ASSERT(operation->GetTask() != nullptr);
         responder->SetResult(operation->GetTaskRef().Get());
      }
      return true;
   } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "Managed object not found while enqueueing LRO: %1, %2", shown, exception);
      responder->SetFault(exception.GetFault());
   } catch (const Plexo::Fault::SystemError::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "System error while enqueueing LRO: %1, %2", shown, exception);
      responder->SetFault(exception.GetFault());
   } catch (const std::exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "Exception while enqueueing LRO: %1, %2", shown, exception);
      responder->SetFault(NewSystemError(exception.what()).Get());
   } catch (...) {
      // A cancelled or exiting thread unwinds: let it.
      if (!std::current_exception()) {
         throw;
      }
      Log(Lattix::Service::LOG_ERROR, "Exception while enqueueing LRO: %1", shown);
      responder->SetFault(NewSystemError("internal server error").Get());
   }
   return false;
}

void RunActivation(YoxActivationLRO* operation)
{
   Lattix::Ref<Plexo::Activation> request = operation->GetActivation();
   LATTIX_ASSERT(request.Get() != nullptr);
   Lattix::Ref<Plexo::ActivationResponse> responder(request->GetResponse());
   try {
      RunMethod(operation, request.Get(), responder.Get());
   } catch (const std::exception&) {
      HandleActivationFailure(operation, request.Get(), std::current_exception());
   }
   bool tracking = false;
   {
      YoxMutex::ScopedLock hold(operation->GetLock());
      tracking = operation->GetTrackingFlag();
   }
   if (!tracking) {
      operation->ReleaseActivation();
   }
}

void CompleteWithResult(YoxActivationLRO* operation, Plexo::ActivationResponse* responder, Plexo::Any* result)
{
   if (operation->IsTaskCall()) {
      LATTIX_ASSERT(result == nullptr);
      LATTIX_ASSERT(operation->IsCompleted());
      int64_t elapsed = (GetYoxClock()->GetMonotonicTimeMicros() - operation->GetCreationTime()) / 1000;
      Lattix::PerfCounter::LwStatsBuilder& builder = operation->GetStatsBuilder();
      builder.GetAccumulator("TotalTime", elapsed,
                             Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
      Logger* logger = YoxProfiler::GetLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
         Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "Ctr: %1 = %2 ms", builder.GetCurrentPath() + "TotalTime",
                     elapsed);
      }
      return;
   }
   if (responder != nullptr) {
      responder->SetResult(result);
   }
   YoxMutex::ScopedLock hold(operation->GetLock());
   operation->SetResult(nullptr);
}

void CompleteWithFault(YoxActivationLRO* operation, Plexo::Activation* request, Plexo::MethodFault* fault)
{
   LATTIX_ASSERT(fault != nullptr);
   if (operation->IsTaskCall()) {
      operation->GetStatsBuilder().AddCounter("Errors", 1);
   } else if (request->GetResponse() != nullptr) {
      request->GetResponse()->SetFault(fault);
   }
   YoxMutex::ScopedLock hold(operation->GetLock());
   // A task method that completed its operation and then failed keeps its outcome.
   if (!operation->IsCompletedLocked()) {
      operation->SetErrorLocked(fault, nullptr);
   }
}

void HandleActivationFailure(YoxActivationLRO* operation, Plexo::Activation* request,
                             const std::exception_ptr& failure)
{
   bool crash = false;
   Lattix::Ref<Plexo::MethodFault> fault;
   try {
      std::rethrow_exception(failure);
   } catch (const Plexo::Fault::MethodNotFound::Exception& exception) {
      LogFailure(request, exception);
      fault = NewSystemError(exception.GetMessage());
      crash = true;
   } catch (const Plexo::MethodFault::Exception& exception) {
      LogFailure(request, exception);
      fault = exception.GetFault();
   } catch (const Lattix::TypeMismatchException& exception) {
      LogFailure(request, exception);
      fault = NewInvalidType(exception.GetMessage());
   } catch (const Lattix::Exception& exception) {
      LogFailure(request, exception);
      fault = NewSystemError(exception.GetMessage());
   } catch (const VmRootError& error) {
      LogFailure(request, error);
      CompleteWithFault(operation, request, NewSystemError(error.GetMessage()).Get());
      YoxCommon::HandleVmRootError(error);
      return;
   } catch (const std::exception& exception) {
      LogFailure(request, exception);
      fault = NewSystemError(exception.what());
      crash = true;
   }
   CompleteWithFault(operation, request, fault.Get());
   if (crash) {
      CrashOnError();
   }
}

} // namespace YoxPlexo
