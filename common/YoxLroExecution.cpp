// Running operations: the worker loop, the default body runner, the main and
// finish steps, and continuations of operations that wait for a remote task.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxLroTracing.h"
#include "common/YoxMoBase.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "common/lro/LroExecutionContext.h"
#include "common/lro/YoxNerlHandler.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/system/ThreadState.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/CallLogThrottle.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "profiling/YoxProfiler.h"

namespace {

constexpr uint64_t kMainThresholdMillis = 200000;
const char* const kHostSyncOperation = "YoxdInvtHostSyncHostLRO";
const char* const kPropertyCollectorType = "pandl.query.PropertyCollector";
const char* const kDiagnosticManagerType = "zeb.DiagnosticManager";
const char* const kDiagnosticBrowse = "zeb.DiagnosticManager.browse";

Lattix::Service::Logger* LroLogger()
{
   return YoxLog::GetLroLogger();
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = LroLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// A step of the call log of the operation's call, if it serves one: a caller
// without credentials has its calls' lines throttled.
template <typename... Arguments>
void LogCallStep(Plexo::Activation* activation, const char* site, int32_t level, const char* format,
                 const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = LroLogger();
   std::string prefix;
   if (!LATTIX_LOG_ENABLED(logger, level) ||
       (activation != nullptr && !Plexo::ShouldLogCall(activation, site, prefix))) {
      return;
   }
   Lattix::Service::Logger::Log(logger, level, format, prefix, arguments...);
}

template <typename... Arguments>
void LogDefault(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

class ThreadStateMarker {
public:
   explicit ThreadStateMarker(const std::string& name) : slot_(Lattix::System::PushThreadStateMarker(name.c_str())) {}
   ~ThreadStateMarker() { Lattix::System::PopThreadStateMarker(slot_); }
   ThreadStateMarker(const ThreadStateMarker&) = delete;
   ThreadStateMarker& operator=(const ThreadStateMarker&) = delete;

private:
   uint64_t slot_;
};

// Lowers the running-thread count at the end of a worker's iteration.
class RunningThread {
public:
   RunningThread() = default;
   ~RunningThread() { YoxLroList::EndRun(); }
   RunningThread(const RunningThread&) = delete;
   RunningThread& operator=(const RunningThread&) = delete;
};

YoxMoMutexed* RequireManager()
{
   YoxMoMutexed* manager = YoxLRO::GetTaskManager();
   LATTIX_ASSERT(manager != nullptr);
   return manager;
}

// The class name of a fault as the ERROR line and the span show it.
std::string ReadableTypeName(const std::type_info& type)
{
   int status = 0;
   std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
   return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

Lattix::Ref<Plexo::Fault::SystemError> NewSystemError(const std::string& reason)
{
   Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   return fault;
}

} // namespace

// ---- the worker ----

void YoxLroList::ThreadMainEntry()
{
   YoxMoMutexed* manager = RequireManager();
   manager->LockWrite();
   Lattix::Ref<YoxLRO> lro;
   while (TakeNext(lro)) {
      YoxTask* task = lro->GetTask();
      BeginRun(lro.Get());
      bool done = false;
      {
         RunningThread running;
         LATTIX_ASSERT(manager->IsWriteLocked());
         manager->Unlock();
         Log(Lattix::Service::LOG_TRIVIA,
             "[YoxLroList::ThreadMainEntry] Unlocked _propProvider to call into external code");
         if (task != nullptr) {
            RunTaskChangeHook(task, false);
         }
         lro->AddEventFinish("Queued");
         done = YoxLRO::RunMain(lro.Get());
      }
      if (done) {
         lro->ClearCurrentMain();
         FinishRun(lro.Get());
         manager->LockWrite();
      } else {
         manager->LockWrite();
         {
            YoxMutex::ScopedLock hold(lro->GetLock());
            LATTIX_ASSERT(lro->GetTrackingFlag());
            int32_t state = lro->GetQueueStateLocked();
            if (state == YoxLRO::RUNNING) {
               lro->MarkRescheduled();
            } else if (state == YoxLRO::RESCHEDULED) {
               lro->MarkQueued();
            }
            Requeue(lro.Get());
         }
         Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] Task %1 has been requeued", lro->GetId());
      }
      lro = nullptr;
   }
   WorkerExited();
   manager->Unlock();
}

// ---- the body runner and the main step ----

bool YoxLRO::RunMain(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   MainFunction main;
   {
      // A copy: a continuation may replace the function while this one runs.
      YoxMutex::ScopedLock hold(lro->GetLock());
      main = lro->mainFunction_;
   }
   LATTIX_ASSERT(static_cast<bool>(main));
   return main(lro);
}

bool YoxLRO::RunDefaultMain(YoxLRO* lro)
{
   lro->AddEventStart("Running");
   YoxLroScope scope(lro);
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      lro->MarkStarted();
   }
   if (lro->GetTask() != nullptr) {
      YoxLroList::RunTaskChangeHook(lro->GetTask(), false);
   }
   // The call's body may drop the operation's activation; its end still names it.
   Lattix::Ref<Plexo::Activation> activation = lro->GetActivation();
   InvokeGuarded(lro, true);
   Lattix::Ref<Yox::Common::Lro::LroExecutionContext> context;
   bool tracking = false;
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      tracking = lro->trackingFlag_;
      context = lro->executionContext_;
   }
   if (!tracking) {
      return Finish(lro, activation.Get());
   }
   if (context.Get() != nullptr) {
      context->DeactivateAll();
   }
   return false;
}

void YoxLRO::InvokeGuarded(YoxLRO* lro, bool main)
{
   try {
      if (main) {
         YoxLro::LroMain(lro);
      } else {
         lro->AfterRun();
      }
   } catch (const Plexo::MethodFault::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[YoxLRO] Unexpected Exception: %1", exception.what());
      lro->FailUnlessCompleted(exception.GetFault(), exception.GetBacktrace());
   } catch (const Lattix::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[YoxLRO] Unhandled exception: %1", exception.what());
      Lattix::Ref<Plexo::Fault::SystemError> fault = NewSystemError(exception.GetMessage());
      lro->FailUnlessCompleted(fault.Get(), exception.GetBacktrace());
   }
}

namespace {

bool IsOfType(Plexo::Type* type, const char* name)
{
   for (; type != nullptr; type = type->GetBaseType()) {
      if (type->GetName() == name) {
         return true;
      }
   }
   return false;
}

// Reads of properties, the property collector's calls and the diagnostic
// manager's calls but its browse are frequent: they log at trivia.
int32_t CallLogLevel(Plexo::Activation* activation)
{
   Plexo::ManagedMethod* method = activation->GetMethod();
   if (method != nullptr && method->GetProperty() != nullptr) {
      return Lattix::Service::LOG_TRIVIA;
   }
   if (IsOfType(activation->GetTarget()->GetManagedType(), kPropertyCollectorType)) {
      return Lattix::Service::LOG_TRIVIA;
   }
   if (method != nullptr && IsOfType(method->GetDeclaringType(), kDiagnosticManagerType) &&
       method->GetFullName() != kDiagnosticBrowse) {
      return Lattix::Service::LOG_TRIVIA;
   }
   return Lattix::Service::LOG_INFO;
}

} // namespace

YoxLRO::LogIdentity YoxLRO::GetLogIdentity(Plexo::Activation* activation)
{
   LogIdentity identity;
   identity.id = GetId();
   if (activation != nullptr) {
      LATTIX_ASSERT(activation->GetSession() != nullptr);
      identity.object = activation->GetTarget()->GetId();
      identity.operation = activation->GetMethod() != nullptr ? activation->GetMethod()->GetName() : std::string();
      identity.session = activation->GetSession()->ToString();
      identity.level = CallLogLevel(activation);
      return identity;
   }
   identity.object = GetEntityName();
   identity.operation = secondaryName_.empty() ? GetName() : secondaryName_;
   identity.level =
      identity.operation == kHostSyncOperation ? Lattix::Service::LOG_VERBOSE : Lattix::Service::LOG_INFO;
   return identity;
}

void YoxLro::LroMain(YoxLRO* lro)
{
   Lattix::Ref<Plexo::Activation> activation = lro->GetActivation();
   YoxLRO::LogIdentity identity = lro->GetLogIdentity(activation.Get());
   // A served call is timed by its responder; only an internal operation here.
   YoxProfiler profile("YoxLro::LroMain", "TotalTime", &lro->GetStatsBuilder(), kMainThresholdMillis,
                       YoxProfiler::GetLogger(), activation.Get() == nullptr);
   ThreadStateMarker marker(Lattix::FormatToString("Task::%1::%2::%3::%4", identity.id, identity.object,
                                                   identity.operation, identity.session));
   LogCallStep(activation.Get(), "begin", identity.level, "%1[YoxLRO] -- BEGIN %2 -- %3 -- %4 -- %5", identity.id,
               identity.object, identity.operation, identity.session);
   YoxLroSpanScope span(lro, identity.operation, identity.id, identity.object, identity.session);
   lro->PrepareRun();
   lro->Run();
}

// ---- the finish step ----

bool YoxLRO::Finish(YoxLRO* lro, Plexo::Activation* activation)
{
   LogIdentity identity = lro->GetLogIdentity(activation);
   InvokeGuarded(lro, false);
   LogCallStep(activation, "finish", identity.level, "%1[YoxLRO] -- FINISH %2", identity.id);
   Lattix::Ref<Plexo::MethodFault> fault;
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      LATTIX_ASSERT(lro->firstChild_.Get() == nullptr);
      // An internal operation whose body set nothing succeeds without a result;
      // a served call must have answered itself.
      if (activation == nullptr && lro->completionState_ == STARTED) {
         lro->SetResult(nullptr);
      }
      LATTIX_ASSERT(lro->completionState_ == SUCCEEDED || lro->completionState_ == FAILED);
      fault = lro->fault_;
   }
   if (fault.Get() != nullptr) {
      // A caller without credentials may have its calls fail as often as it likes.
      std::string prefix;
      const bool logged = activation == nullptr || Plexo::ShouldLogCall(activation, "error", prefix);
      const Plexo::MethodFault& raised = *fault.Get();
      const std::string typeName = ReadableTypeName(typeid(raised));
      // The fault and arguments of a caller without credentials are its own doing: its line alone.
      const bool dumped = activation == nullptr || Plexo::CallHasCredentials(activation);
      if (logged && !dumped) {
         LogDefault(Lattix::Service::LOG_ERROR, "%1[YoxLRO] -- ERROR %2 -- %3 -- %4 -- %5: :%6", prefix, identity.id,
                    identity.session, identity.object, identity.operation, typeName);
      }
      try {
         const std::string text = Plexo::SerializeAsText(fault.Get(), Plexo::TEXT_HIDE_SECRETS);
         if (logged && dumped) {
            LogDefault(Lattix::Service::LOG_ERROR,
                       "%1[YoxLRO] -- ERROR %2 -- %3 -- %4 -- %5: :%6\nResult:\n%7\nArgs:\n%8", prefix, identity.id,
                       identity.session, identity.object, identity.operation, typeName, text,
                       FormatArguments(activation));
         }
         lro->TagSpanFailed(typeid(raised).name(), text);
      } catch (const std::exception& exception) {
         if (logged && dumped) {
            LogDefault(Lattix::Service::LOG_ERROR,
                       "%1[YoxLRO] -- ERROR %2 -- %3 -- %4 -- %5: %6\n<error serializing fault: %7>", prefix,
                       identity.id, identity.session, identity.object, identity.operation, typeName,
                       exception.what());
         }
         lro->TagSpanFailed(typeid(exception).name(), exception.what());
      }
   }
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      if (fault.Get() == nullptr) {
         if (Yox::Common::Lro::YoxNerlHandler* handler = lro->GetNerlHandlerLocked()) {
            handler->ClearMessages();
         }
      }
      lro->GetLock()->Broadcast();
      lro->executionContext_ = nullptr;
   }
   lro->AddEventFinish("Running");
   Lattix::PerfCounter::GetPublishedAccumulatorMap()->Merge(lro->GetStatsBuilder());
   if (lro->GetSpan() != nullptr) {
      lro->FinishSpan();
   }
   lro->GetStatsBuilder().Reset();
   return true;
}

// ---- continuations ----

void YoxLRO::ScheduleContinuation(const std::function<bool()>& functor)
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!trackingRequests_.empty()) {
         throw Lattix::InvalidStateException();
      }
      mainFunction_ = [functor](YoxLRO* lro) { return YoxLro::LroMainContinuation(lro, functor); };
   }
   Reschedule();
}

void YoxLRO::Reschedule()
{
   bool post = false;
   {
      // Under the manager's lock, as queueing is: a worker that passed over
      // the waiting operation has either not yet left or is seen gone.
      Lattix::System::WriteLockGuard managerHold(RequireManager());
      YoxMutex::ScopedLock hold(lock_.Get());
      LATTIX_ASSERT(trackingFlag_);
      switch (queueState_) {
      case RUNNING:
         MarkRescheduled();
         break;
      case RESCHEDULED:
         MarkQueued();
         post = true;
         break;
      case QUEUED:
      case FINISHED:
         break;
      case NOT_QUEUED:
         LATTIX_NOT_REACHED();
      default:
         Log(Lattix::Service::LOG_ERROR, "[YoxLRO] Unknown LRO queue state %1", queueState_);
         LATTIX_NOT_REACHED();
      }
   }
   if (post) {
      YoxLroList::ScheduleWorker();
   }
   Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] Task %1 has been rescheduled", GetId());
}

bool YoxLro::LroMainContinuation(YoxLRO* lro, const std::function<bool()>& functor)
{
   YoxLroScope scope(lro);
   Lattix::Ref<Yox::Common::Lro::LroExecutionContext> context;
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      context = lro->executionContext_;
   }
   LATTIX_ASSERT(context.Get() != nullptr);
   context->ActivateAll();
   Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] LRO %1 has been resumed", lro->GetId());
   try {
      if (!functor()) {
         Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] LRO %1 has been descheduled", lro->GetId());
         context->DeactivateAll();
         return false;
      }
   } catch (const Plexo::MethodFault::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[LroMainContinuation] Unexpected Exception: %1", exception.what());
      lro->FailUnlessCompleted(exception.GetFault(), exception.GetBacktrace());
   } catch (const Lattix::Exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[LroMainContinuation] Unhandled exception: %1", exception.what());
      Lattix::Ref<Plexo::Fault::SystemError> fault = NewSystemError(exception.GetMessage());
      lro->FailUnlessCompleted(fault.Get(), exception.GetBacktrace());
   } catch (const std::exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[LroMainContinuation] Unhandled exception: %1", exception.what());
      Lattix::Ref<Plexo::Fault::SystemError> fault = NewSystemError(exception.what());
      lro->FailUnlessCompleted(fault.Get(), nullptr);
      if (YoxConfig::GetBool(true, "debug.crashOnError")) {
         // The process has no rethrow-on-error switch turned on.
         Lattix::Panic("PANIC %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
      }
   }
   return lro->FinishContinuation();
}

void YoxLRO::FailUnlessCompleted(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   if (completionState_ != SUCCEEDED && completionState_ != FAILED) {
      SetErrorLocked(fault, backtrace);
   }
}

bool YoxLRO::FinishContinuation()
{
   Lattix::Ref<Plexo::Activation> activation;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      activation.Swap(activation_);
   }
   return Finish(this, activation.Get());
}

void YoxLRO::ClearCurrentMain()
{
   LATTIX_ASSERT(YoxMutex::NoneHeldByCurrentThread());
   Log(Lattix::Service::LOG_TRIVIA, "[YoxLRO::ClearCurrentMain] Clearing _currentMain");
   MainFunction cleared;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      cleared.swap(mainFunction_);
   }
}

void YoxLRO::AddTrackingRequest(const std::string& key, Lattix::ObjectImpl* request)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   trackingRequests_[key] = request;
}

bool YoxLRO::RemoveTrackingRequest(const std::string& key)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return trackingRequests_.erase(key) != 0;
}

bool YoxLRO::HasTrackingRequests()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return !trackingRequests_.empty();
}
