#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/YoxExtensibleMo.h"
#include "common/YoxMoBase.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"

class YoxLRO;

namespace Lattix {
namespace System {
class Backtrace;
} // namespace System
} // namespace Lattix

// The API-visible face of a long-running operation: a served zeb.Task whose
// information changes are recorded under "info.*". The LRO layer attaches the
// operation and drives the state; API callers read it, cancel it, and may set
// the state of a task that has no operation.
class YoxTask : public Zeb::Task, public YoxExtensibleMo, public YoxMoMutexed {
public:
   enum Kind : int32_t {
      KIND_SYSTEM = 0,
      KIND_SESSION = 1,
   };

   // State queued, cancelable, queued at now. With an entity and no entity
   // name, the name is asked of the registered entity. The parent task and the
   // flag are not used.
   YoxTask(const std::string& name, const std::string& descriptionId, const std::string& changeTag, int32_t kind,
           Plexo::MoRef* entity, const std::string& entityName, YoxTask* parentTask = nullptr,
           bool parentFlag = false);

   // At start-up: task ids from task-1, the backtrace switch, the "info.*" paths.
   static void InitModule();
   static bool IsDistributedBacktraceEnabled();
   // The backtrace switch InitModule reads from "distributedBacktrace.enabled".
   static void SetDistributedBacktraceEnabled(bool enabled);

   // zeb.Task
   Lattix::Ref<Zeb::TaskInfo> GetInfo() override;
   void Cancel() override;
   void UpdateProgress(int32_t percentDone) override;
   // Refused with InvalidState while an operation is attached: the operation
   // owns the state of its task until it detaches.
   void SetState(Zeb::TaskInfo::State state, Plexo::Any* result, Plexo::MethodFault* fault) override;
   void UpdateDescription(Plexo::LocalizableMessage* description) override;

   // The LRO layer's side. Broken preconditions are fatal.
   void AttachLro(YoxLRO* lro);
   void DetachLro();
   Lattix::Ref<YoxLRO> GetLro();
   void ForceState(Zeb::TaskInfo::State state);
   void SetResult(Plexo::Any* result);
   void SetError(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace, const std::string& opId);
   void SetCancelable(bool cancelable, bool failIfCancelled);
   void SetCancelableQuiet(bool cancelable);
   void SetStartTime(const Lattix::System::DateTime& time);
   void SetCompleteTime(const Lattix::System::DateTime& time);
   void SetDescription(Plexo::LocalizableMessage* description);
   void SetReason(Zeb::TaskReason* reason);
   // Records "info.progress" again once 61 s have passed since it last was.
   void SendKeepAlive();

   const std::string& GetKey() const { return key_; }
   const std::string& GetChangeTag() const { return changeTag_; }
   Zeb::TaskInfo::State GetState() const { return static_cast<Zeb::TaskInfo::State>(state_.load()); }
   int64_t GetCreationMicros() const { return creationMicros_; }
   Lattix::Ref<Plexo::MoRef> GetEntity();
   std::string GetEntityName();
   Lattix::Ref<Zeb::TaskReason> GetReason();
   // Fatal before the complete time is set.
   Lattix::System::DateTime GetCompleteTime();
   bool IsCancelled();

protected:
   ~YoxTask() override;

private:
   // With the task's write lock held.
   void RecordCompletionStats();
   void Broadcast();

   std::string key_;
   std::string name_;
   std::string descriptionId_;
   Lattix::Ref<Plexo::MoRef> entity_;
   std::string entityName_;
   Lattix::System::DateTime queueTime_;
   int64_t creationMicros_;
   bool hasStartTime_ = false;
   Lattix::System::DateTime startTime_;
   bool hasCompleteTime_ = false;
   Lattix::System::DateTime completeTime_;
   bool cancelable_ = true;
   bool cancelled_ = false;
   Lattix::Ref<Plexo::MethodFault> error_;
   Lattix::Ref<Plexo::Any> result_;
   std::atomic<int32_t> state_{0};
   float progress_ = 0;
   std::atomic<int32_t> eventChainId_{0};
   int32_t kind_;
   std::string changeTag_;
   Lattix::Ref<Zeb::TaskReason> reason_;
   Lattix::Ref<Plexo::LocalizableMessage> description_;
   int64_t lastProgressPublication_ = 0;
   Lattix::Ref<YoxLRO> lro_;
};
