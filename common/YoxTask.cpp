#include "common/YoxTask.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "plexo/propertyCollector/StaticPropertyPath.h"
#include "plexo/rpc/Activation.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "profiling/YoxProfiler.h"

namespace {

constexpr int64_t kKeepAliveMicros = 60999999;

const char* const kInfoPaths[] = {
   "info",           "info.state",      "info.progress",  "info.cancelable",   "info.cancelled",
   "info.error",     "info.result",     "info.queueTime", "info.startTime",    "info.completeTime",
   "info.reason",    "info.eventChainId", "info.entity",  "info.entityName",   "info.description",
};

std::atomic<int32_t> taskIdCounter{0};
std::atomic<bool> distributedBacktrace{false};
std::once_flag pathsRegistered;

std::string MakeTaskId(int32_t kind)
{
   if (kind == YoxTask::KIND_SESSION) {
      // Only a thread that serves a call has a session to name the task by.
      Plexo::Activation* served = Plexo::GetCurrentSession();
      LATTIX_ASSERT(served != nullptr);
      return Plexo::GetSessionLogKey(served->GetSession());
   }
   char buffer[40];
   snprintf(buffer, sizeof buffer, "task-%d", taskIdCounter.fetch_add(1));
   return buffer;
}

[[noreturn]] void ThrowInvalidState()
{
   Lattix::Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
   fault->Throw();
}

bool IsFinal(int32_t state)
{
   return state == static_cast<int32_t>(Zeb::TaskInfo::State::success) ||
          state == static_cast<int32_t>(Zeb::TaskInfo::State::error);
}

constexpr int32_t kQueued = static_cast<int32_t>(Zeb::TaskInfo::State::queued);
constexpr int32_t kRunning = static_cast<int32_t>(Zeb::TaskInfo::State::running);
constexpr int32_t kSuccess = static_cast<int32_t>(Zeb::TaskInfo::State::success);
constexpr int32_t kError = static_cast<int32_t>(Zeb::TaskInfo::State::error);

YoxMoMutexed* RequireTaskManager()
{
   YoxMoMutexed* manager = YoxLRO::GetTaskManager();
   LATTIX_ASSERT(manager != nullptr);
   return manager;
}

} // namespace

YoxTask::YoxTask(const std::string& name, const std::string& descriptionId, const std::string& changeTag,
                 int32_t kind, Plexo::MoRef* entity, const std::string& entityName, YoxTask*, bool)
   : YoxMoMutexed(MakeTaskId(kind), 1, false, YoxMoBase::IsPropCacheEnabled()),
     key_(GetObjectId()),
     name_(name),
     descriptionId_(descriptionId),
     queueTime_(GetYoxClock()->GetUtcNow()),
     creationMicros_(GetYoxClock()->GetMonotonicTimeMicros()),
     kind_(kind),
     changeTag_(changeTag)
{
   if (entity != nullptr) {
      entity_ = entity;
      if (!entityName.empty()) {
         entityName_ = entityName;
      } else {
         Lattix::Ref<Plexo::ManagedObject> object;
         if (YoxPlexo::LookupMoRef(entity, object)) {
            Zeb::ManagedEntity* managedEntity = dynamic_cast<Zeb::ManagedEntity*>(object.Get());
            if (managedEntity != nullptr) {
               entityName_ = managedEntity->GetName();
            }
         }
      }
   }
   if (kind_ == KIND_SYSTEM) {
      reason_ = Zeb::TaskReasonSystem::Create();
   }
}

YoxTask::~YoxTask() = default;

void YoxTask::InitModule()
{
   taskIdCounter.store(1);
   distributedBacktrace.store(YoxConfig::GetBool(false, "distributedBacktrace.enabled"));
   std::call_once(pathsRegistered, [] {
      for (const char* path : kInfoPaths) {
         Plexo::RegisterStaticPropertyPath(&Zeb::Task::GetStaticType, path);
      }
   });
}

bool YoxTask::IsDistributedBacktraceEnabled()
{
   return distributedBacktrace.load();
}

void YoxTask::SetDistributedBacktraceEnabled(bool enabled)
{
   distributedBacktrace.store(enabled);
}

Lattix::Ref<Zeb::TaskInfo> YoxTask::GetInfo()
{
   Lattix::Ref<Zeb::TaskInfo> info(Zeb::TaskInfo::Create());
   Lattix::System::ReadLockGuard hold(this);
   info->SetKey(key_);
   info->SetTask(GetMoRef().Get());
   info->SetDescriptionId(descriptionId_);
   if (!name_.empty()) {
      info->SetName(name_);
   }
   info->SetEntity(entity_.Get());
   info->SetEntityName(entityName_);
   int32_t state = state_.load();
   info->SetState(static_cast<Zeb::TaskInfo::State>(state));
   info->SetCancelled(cancelled_);
   info->SetCancelable(cancelable_);
   if (state == kError) {
      info->SetError(error_.Get());
      if (result_.Get() != nullptr) {
         info->SetResult(result_.Get());
      }
   } else if (state == kSuccess) {
      info->SetResult(result_.Get());
   } else if (state == kRunning) {
      info->SetProgress(static_cast<int32_t>(progress_));
   }
   info->SetQueueTime(queueTime_);
   if (hasStartTime_) {
      info->SetStartTime(startTime_);
   }
   if (hasCompleteTime_) {
      info->SetCompleteTime(completeTime_);
   }
   info->SetReason(reason_.Get());
   info->SetEventChainId(eventChainId_.load());
   if (!changeTag_.empty()) {
      info->SetChangeTag(changeTag_);
   }
   info->SetDescription(description_.Get());
   return info;
}

void YoxTask::Cancel()
{
   LATTIX_ASSERT(IsNotLocked());
   RequireTaskManager();
   Lattix::Ref<YoxLRO> lro;
   {
      Lattix::System::WriteLockGuard hold(this);
      if (!cancelable_) {
         Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         fault->Throw();
      }
      cancelled_ = true;
      RecordAssign("info.cancelled");
      lro = lro_;
   }
   if (lro.Get() != nullptr) {
      lro->Cancel();
   }
}

void YoxTask::UpdateProgress(int32_t percentDone)
{
   Lattix::System::WriteLockGuard hold(this);
   if (state_.load() != kRunning) {
      ThrowInvalidState();
   }
   int32_t clamped = std::min(100, std::max(0, percentDone));
   RecordAssign("info.progress");
   lastProgressPublication_ = GetYoxClock()->GetUtcTimeMicros();
   progress_ = static_cast<float>(clamped);
}

void YoxTask::SetState(Zeb::TaskInfo::State newState, Plexo::Any* result, Plexo::MethodFault* fault)
{
   Lattix::System::WriteLockGuard managerHold(RequireTaskManager());
   Lattix::System::WriteLockGuard hold(this);
   // The attached operation keeps the task in the LRO layer's lists and ends it
   // itself; a state set from outside would take it out from under the operation.
   if (lro_.Get() != nullptr) {
      ThrowInvalidState();
   }
   int32_t current = state_.load();
   int32_t state = static_cast<int32_t>(newState);
   if (current != kQueued && current != kRunning) {
      ThrowInvalidState();
   }
   if (fault == nullptr && state == kError) {
      Lattix::Ref<Plexo::Fault::InvalidArgument> invalid(Plexo::Fault::InvalidArgument::Create());
      invalid->SetInvalidProperty("fault");
      invalid->Throw();
   }
   if (result != nullptr) {
      if (state != kSuccess) {
         ThrowInvalidState();
      }
      result_ = result;
      RecordAssign("info.result");
      if (fault != nullptr) {
         ThrowInvalidState();
      }
   } else if (fault != nullptr) {
      if (state != kError) {
         ThrowInvalidState();
      }
      error_ = fault;
      RecordAssign("info.error");
   }
   if (state != current) {
      // Only a set that holds the task gives it up.
      if (current == kQueued && YoxLroList::HasQueuedTask(this)) {
         YoxLroList::RemoveQueuedTask(this);
      } else if (current == kRunning && YoxLroList::HasRunningTask(this)) {
         YoxLroList::RemoveRunningTask(this);
      }
   }
   state_.store(state);
   if (state == kQueued) {
      YoxLroList::AddQueuedTask(this);
   } else if (state == kRunning) {
      if (!hasStartTime_) {
         startTime_ = GetYoxClock()->GetUtcNow();
         hasStartTime_ = true;
         RecordAssign("info.startTime");
         YoxLroList::AddRunningTask(this);
      }
   } else if (!hasCompleteTime_) {
      completeTime_ = GetYoxClock()->GetUtcNow();
      hasCompleteTime_ = true;
      RecordCompletionStats();
      RecordAssign("info.completeTime");
      YoxLroList::AddCompletedTask(this);
   }
   RecordAssign("info.state");
   RecordAssign("info.cancelable");
   Broadcast();
}

void YoxTask::UpdateDescription(Plexo::LocalizableMessage* description)
{
   SetDescription(description);
}

void YoxTask::AttachLro(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   Lattix::System::WriteLockGuard hold(this);
   LATTIX_ASSERT(lro_.Get() == nullptr);
   lro_ = lro;
}

void YoxTask::DetachLro()
{
   Lattix::Ref<YoxLRO> detached;
   Lattix::System::WriteLockGuard hold(this);
   detached = std::move(lro_);
}

Lattix::Ref<YoxLRO> YoxTask::GetLro()
{
   Lattix::System::ReadLockGuard hold(this);
   return lro_;
}

void YoxTask::ForceState(Zeb::TaskInfo::State state)
{
   Lattix::System::WriteLockGuard hold(this);
   state_.store(static_cast<int32_t>(state));
   RecordAssign("info.state");
   RecordAssign("info.cancelable");
}

void YoxTask::SetResult(Plexo::Any* result)
{
   Lattix::System::WriteLockGuard hold(this);
   LATTIX_ASSERT(state_.load() == kRunning);
   result_ = result;
   state_.store(kSuccess);
   RecordAssign("info.state");
   RecordAssign("info.cancelable");
   RecordAssign("info.result");
   Broadcast();
}

void YoxTask::SetError(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace, const std::string& opId)
{
   Lattix::System::WriteLockGuard hold(this);
   int32_t current = state_.load();
   LATTIX_ASSERT(current == kQueued || current == kRunning);
   LATTIX_ASSERT(fault != nullptr);
   error_ = static_cast<Plexo::MethodFault*>(fault->Clone());
   YoxLRO::AnnotateFault(error_.Get(), opId, backtrace);
   state_.store(kError);
   RecordAssign("info.state");
   RecordAssign("info.cancelable");
   RecordAssign("info.error");
   Broadcast();
}

void YoxTask::SetCancelable(bool cancelable, bool failIfCancelled)
{
   LATTIX_ASSERT(IsNotLocked());
   Lattix::System::WriteLockGuard hold(this);
   if (failIfCancelled && cancelled_) {
      Lattix::Ref<Plexo::Fault::RequestCanceled> fault(Plexo::Fault::RequestCanceled::Create());
      fault->Throw();
   }
   if (cancelable_ != cancelable) {
      cancelable_ = cancelable;
      RecordAssign("info.cancelable");
   }
}

void YoxTask::SetCancelableQuiet(bool cancelable)
{
   Lattix::System::WriteLockGuard hold(this);
   if (cancelable_ != cancelable) {
      cancelable_ = cancelable;
      RecordAssign("info.cancelable");
   }
}

void YoxTask::SetStartTime(const Lattix::System::DateTime& time)
{
   Lattix::System::WriteLockGuard hold(this);
   startTime_ = time;
   hasStartTime_ = true;
   RecordAssign("info.startTime");
}

void YoxTask::SetCompleteTime(const Lattix::System::DateTime& time)
{
   Lattix::System::WriteLockGuard hold(this);
   completeTime_ = time;
   hasCompleteTime_ = true;
   RecordAssign("info.completeTime");
}

void YoxTask::SetDescription(Plexo::LocalizableMessage* description)
{
   if (description != nullptr && description->GetKey().empty()) {
      description = nullptr;
   }
   Lattix::System::WriteLockGuard hold(this);
   description_ = description;
   RecordAssign("info.description");
}

void YoxTask::SetReason(Zeb::TaskReason* reason)
{
   Lattix::System::WriteLockGuard hold(this);
   reason_ = reason;
   RecordAssign("info.reason");
}

void YoxTask::SendKeepAlive()
{
   Lattix::System::WriteLockGuard hold(this);
   int64_t now = GetYoxClock()->GetUtcTimeMicros();
   if (now - lastProgressPublication_ <= kKeepAliveMicros) {
      return;
   }
   lastProgressPublication_ = now;
   RecordAssign("info.progress");
   Lattix::Service::Logger* logger = YoxLog::GetLroLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Keep-alive sent for task: %1", key_);
   }
}

Lattix::Ref<Plexo::MoRef> YoxTask::GetEntity()
{
   Lattix::System::ReadLockGuard hold(this);
   return entity_;
}

std::string YoxTask::GetEntityName()
{
   Lattix::System::ReadLockGuard hold(this);
   return entityName_;
}

Lattix::Ref<Zeb::TaskReason> YoxTask::GetReason()
{
   Lattix::System::ReadLockGuard hold(this);
   return reason_;
}

Lattix::System::DateTime YoxTask::GetCompleteTime()
{
   Lattix::System::ReadLockGuard hold(this);
   LATTIX_ASSERT(hasCompleteTime_);
   return completeTime_;
}

bool YoxTask::IsCancelled()
{
   Lattix::System::ReadLockGuard hold(this);
   return cancelled_;
}

void YoxTask::RecordCompletionStats()
{
   LATTIX_ASSERT(IsWriteLocked());
   LATTIX_ASSERT(IsFinal(state_.load()) && hasCompleteTime_);
   if (entity_.Get() == nullptr || descriptionId_.empty()) {
      return;
   }
   size_t dot = descriptionId_.rfind('.');
   std::string methodName = dot == std::string::npos ? descriptionId_ : descriptionId_.substr(dot + 1);
   Plexo::ManagedObjectType* type = entity_->GetManagedType();
   Plexo::ManagedMethodImpl* method = type != nullptr ? type->GetMethod(methodName) : nullptr;
   if (method == nullptr) {
      return;
   }
   int64_t elapsedMillis = (GetYoxClock()->GetMonotonicTimeMicros() - creationMicros_) / 1000;
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetCurrentStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard stats(*builder, kActivationStats);
   if (method->IsTask()) {
      builder->PushName("Task");
   }
   {
      Lattix::PerfCounter::StatsNameGuard activation(*builder, "Actv", type->GetName() + "." + methodName);
      builder->GetAccumulator("TotalTime", elapsedMillis,
                              Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
   }
   if (method->IsTask()) {
      builder->PopName();
   }
}

void YoxTask::Broadcast()
{
   GetMutex()->Broadcast();
}
