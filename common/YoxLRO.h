#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ScopedLogContextEntry.h"
#include "common/YoxLroList.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/system/DateTime.h"
#include "plexo/rpc/ScopedContextValue.h"

class TaskInfoListener;
class YoxMoMutexed;
class YoxMutex;
class YoxTask;

namespace Kwl {
class TransparentSpan;
} // namespace Kwl

namespace Lattix {
namespace System {
class Backtrace;
} // namespace System
} // namespace Lattix

namespace Plexo {
class Activation;
class Any;
class LocalizableMessage;
class MethodFault;
class MoRef;
class StubAdapter;
} // namespace Plexo

namespace Yox {
namespace Common {
namespace Lro {
class LroExecutionContext;
class YoxNerlHandler;
} // namespace Lro
} // namespace Common
} // namespace Yox

namespace Zeb {
class TaskInfo;
class TaskReason;
} // namespace Zeb

// The operation's main step and a continuation's run (YoxLroExecution.cpp).
namespace YoxLro {
void LroMain(YoxLRO* lro);
bool LroMainContinuation(YoxLRO* lro, const std::function<bool()>& functor);
} // namespace YoxLro

// A long-running operation: its identifiers, its own statistics builder, its
// result or fault, progress, cancellation and event trace, and the task through
// which API clients follow it. The thread's current one is YoxTls::currentLro.
// Lock order: the process task manager, then an operation's "LroLock", then
// its task's lock; a parent's and a child's locks are never held together.
class YoxLRO : public Lattix::ObjectImpl {
public:
   enum QueueKind : int32_t {
      QUEUE_INTERNAL = 0,
      QUEUE_BLOCKER = 1,
      QUEUE_SHORT_RUNNING = 2,
      QUEUE_LONG_RUNNING = 3,
   };
   enum QueueState : int32_t {
      NOT_QUEUED = 0,
      QUEUED = 1,
      RUNNING = 2,
      FINISHED = 3,
      RESCHEDULED = 4,
   };
   enum CompletionState : int32_t {
      NOT_STARTED = 0,
      STARTED = 1,
      SUCCEEDED = 2,
      FAILED = 3,
   };
   // Task kinds: a system task, a session task, or none.
   enum TaskKind : int32_t {
      TASK_SYSTEM = 0,
      TASK_SESSION = 1,
      TASK_NONE = 2,
   };
   using ScheduleKey = std::pair<std::string, std::string>;
   // What a worker runs for the operation; true when it is finished, false
   // when it waits for a continuation.
   using MainFunction = std::function<bool(YoxLRO*)>;
   // How the BEGIN, FINISH and ERROR lines name the operation.
   struct LogIdentity {
      std::string id;
      std::string object;
      std::string operation;
      std::string session;
      int32_t level;
   };
   // Takes a queued operation off its queue and finishes it as never run; called
   // by Cancel with the task manager's and the operation's locks held.
   using QueuedCancelHandler = void (*)(YoxLRO* lro);

   struct Event {
      std::string name;
      int64_t time;
   };

   // The op id of the calling thread's current operation; empty outside one.
   // Read in place: callers copy it.
   static const std::string& GetCurrentOpId();
   static YoxLRO* GetCurrent();
   static bool HasCurrent();
   // Inside an operation: its op id and its next child number ("%.2x"); outside
   // one: the log context's "opid" or internalName, and a unique hex id. At most
   // 256 characters.
   static std::string MakeOpId(const std::string& internalName);

   // Once, at start-up; a null manager or a second call is fatal.
   static void SetTaskManager(YoxMoMutexed* manager);
   // Null until SetTaskManager.
   static YoxMoMutexed* GetTaskManager();

   // The process-wide event-trace switch, copied by each operation's reset.
   static void SetEventTraceEnabled(bool enabled);
   static bool IsEventTraceEnabled();
   static const char* const kEventTraceSetting;

   // Installed by the operation queues.
   static void SetQueuedCancelHandler(QueuedCancelHandler handler);

   // Told of every cancelled operation, after its children were cancelled and
   // before OnCancel; called under the list's read lock, so a listener must
   // not add or remove listeners. The agent registers none.
   using CancelListener = std::function<void(YoxLRO* lro)>;
   // Returns the id RemoveCancelListener takes.
   static int64_t AddCancelListener(const CancelListener& listener);
   static void RemoveCancelListener(int64_t id);

   // The threads the operations need on top of minThreads and maxThreads; a
   // maximum above threadLimit is capped, and so is the descriptor's maximum of
   // root operations.
   static void ComputeThreadBudget(uint32_t threadLimit, YoxLroList::LroThreadUseDescriptor& descriptor,
                                   uint32_t& minThreads, uint32_t& maxThreads);
   // "task.timeout" and "task.fallbackPollingInterval", read in seconds and
   // kept in milliseconds; the backtrace switch is YoxTask::InitModule's.
   static void ReadTaskTimeouts();
   static int64_t GetTaskTimeoutMillis();
   static int64_t GetFallbackPollingMillis();

   // Queues the operation; refused, throws SystemError "Too many outstanding
   // operations" and the operation stays unqueued, its task unattached.
   void Start();

   const std::string& GetOpId() const { return opId_; }
   // Fed by the operation's own thread while it is that thread's current one.
   Lattix::PerfCounter::LwStatsBuilderImpl& GetStatsBuilder() { return statsBuilder_; }

   // The task's key with a task, else the internal name.
   std::string GetId() const;
   const std::string& GetInternalName() const { return internalName_; }
   const std::string& GetSecondaryName() const { return secondaryName_; }
   int32_t GetQueueKind() const { return queueKind_; }
   const ScheduleKey& GetScheduleKey() const { return scheduleKey_; }
   bool IsChild() const { return childFlag_; }
   YoxTask* GetTask() const { return task_.Get(); }
   std::string GetEventTag() const;
   std::string GetEntityName();
   Lattix::Ref<Plexo::MoRef> GetTaskRef();
   // The task's monotonic creation time, else now.
   int64_t GetCreationTime();
   YoxMutex* GetLock() const { return lock_.Get(); }
   // The served call of an activation operation; null for internal ones and
   // once the operation has dropped it.
   Lattix::Ref<Plexo::Activation> GetActivation();
   // The operation is done with its call (after the call's body ran).
   void ReleaseActivation();

   virtual std::string GetDescription();
   virtual std::string GetName();
   virtual std::string GetUserName();
   virtual int32_t GetResourceUse() { return 0; }

   void SetReason(Zeb::TaskReason* reason);
   void SetDescription(Plexo::LocalizableMessage* message, bool flag);
   // The description a child reports.
   void SetChildDescription(const std::string& description);
   void SetCancelable(bool cancelable, bool failIfCancelled);

   // Attaches child as a sub-operation covering weight percent points of this
   // one's progress; DetachChild counts its weight as finished.
   void AttachChild(YoxLRO* child, float weight);
   void DetachChild(YoxLRO* child);
   void SetReservedWeight(float weight);

   void SetPhasePercentDone(float percent);
   virtual void UpdateProgress();

   // With the lock held; the operation must have begun.
   void SetResult(Plexo::Any* result);
   // Takes the lock.
   void SetError(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace);
   // The same for a caller that holds the lock.
   void SetErrorLocked(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace);
   void Cancel();

   bool IsCompleted();
   // The same for a caller that holds the lock.
   bool IsCompletedLocked() const;
   bool IsCancelable();
   bool IsCancelRequested();
   int32_t GetCompletionState();
   int32_t GetQueueState();
   // The same for a caller that holds the lock.
   int32_t GetQueueStateLocked() const;
   float GetPhasePercent();
   float GetPercentDone();
   Lattix::Ref<Plexo::Any> GetResult();
   Lattix::Ref<Plexo::MethodFault> GetFault();

   // The queue-state steps, each with the lock held.
   void MarkQueued();
   void MarkRunning();
   void MarkRescheduled();
   void MarkFinished();
   // The body runner's start: completion state 1, the task running.
   void MarkStarted();
   // With the lock held: from now on the body may end without finishing.
   void SetTrackingFlag();
   bool GetTrackingFlag() const { return trackingFlag_; }

   // Monotonic now when the trace is on, else 0.
   int64_t AddEvent(const std::string& name);
   int64_t AddEventStart(const std::string& name);
   int64_t AddEventFinish(const std::string& name);
   void AddInterval(const std::string& name, int64_t durationMicros);
   void SetQueuedTime(int64_t micros) { queuedTime_ = micros; }
   void DumpEvents();

   // Running, on the operation's worker (YoxLroExecution.cpp). RunMain calls
   // the main function (empty is fatal); RunDefaultMain is the body runner
   // Reset installs; InvokeGuarded runs the main step (main) or AfterRun and
   // turns framework exceptions into the operation's fault; Finish writes
   // FINISH or ERROR and completes an internal operation left unfinished.
   static bool RunMain(YoxLRO* lro);
   static bool RunDefaultMain(YoxLRO* lro);
   static void InvokeGuarded(YoxLRO* lro, bool main);
   static bool Finish(YoxLRO* lro, Plexo::Activation* activation);
   // The BEGIN, FINISH and ERROR lines' names: with a served call its target,
   // method and session, else the task's entity and the operation's name.
   LogIdentity GetLogIdentity(Plexo::Activation* activation);
   // A tracking operation's next step: with open tracking requests throws
   // Lattix::InvalidStateException; otherwise the functor becomes the main
   // function and the operation is rescheduled.
   void ScheduleContinuation(const std::function<bool()>& functor);
   // A waiting tracking operation becomes runnable again; one whose body still
   // runs is requeued runnable when the body returns.
   void Reschedule();
   bool FinishContinuation();
   // With no YoxMutex held: the operation is done with its main function.
   void ClearCurrentMain();
   // The open remote-task tracking requests, by key; each takes the lock.
   void AddTrackingRequest(const std::string& key, Lattix::ObjectImpl* request);
   bool RemoveTrackingRequest(const std::string& key);
   bool HasTrackingRequests();

   // Following a host's task (YoxLroTracking.cpp). What to do when the wait
   // for an update runs out: give up, poll and wait again, or poll and
   // deliver a seen change at once.
   enum FallbackPolling : int32_t {
      FALLBACK_NONE = 0,
      FALLBACK_POLL = 1,
      FALLBACK_POLL_DELIVER = 2,
   };
   // The functors' result is the continuation's: true when finished.
   using TrackingSuccessFunctor = std::function<bool(Zeb::TaskInfo*)>;
   using TrackingErrorFunctor = std::function<bool(Plexo::MethodFault*)>;
   using TrackingProgressFunctor = std::function<void(int32_t)>;
   struct AsyncArgs;
   // Sets the tracking flag and follows the remote task; the remote task's end
   // comes back as a continuation calling onSuccess or onError. A timeout or
   // polling interval of -2 takes the configured one.
   void TrackRemoteTask(const std::shared_ptr<TaskInfoListener>& listener, Plexo::MoRef* task,
                        const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError, int32_t share,
                        int32_t timeoutMillis, const TrackingProgressFunctor& progress, int32_t fallback,
                        int32_t pollingMillis);
   // Synchronous: the functors run on the listener's thread, not as continuations.
   void RequestTrackingInt(const std::shared_ptr<TaskInfoListener>& listener, Plexo::MoRef* task, bool synchronous,
                           const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError,
                           int32_t share, int32_t timeoutMillis, int32_t pollingMillis,
                           const TrackingProgressFunctor& progress, int32_t fallback);
   // Stores the request (a second one under the key is fatal) and waits for
   // the remote task's next information.
   void AddTrackingRequest(Plexo::MoRef* task, const std::string& key, const Lattix::Ref<AsyncArgs>& request);
   Lattix::Ref<AsyncArgs> TakeTrackingRequest(const std::string& key);
   // The listener's callbacks: new information, and a failed or timed-out wait.
   void HandleTrackingUpdate(Plexo::MoRef* task, const std::string& key, bool synchronous,
                             const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError);
   void HandleTrackingTimeout(Plexo::MoRef* task, const std::string& key, bool synchronous,
                              const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError,
                              Plexo::MethodFault* fault);

   // Tracing, on the operation's worker (YoxLroTracing.cpp). StartSpan replaces
   // the operation's span by a new "<operation>.lro" span when a tracer is
   // installed, else by none, and returns it.
   Kwl::TransparentSpan* StartSpan(const std::string& operation);
   Kwl::TransparentSpan* GetSpan() const { return span_.get(); }
   // Marks the span failed with the type name (a leading '*' dropped) and text.
   void TagSpanFailed(const char* typeName, const std::string& text);
   // Finishes the span now; it stays the operation's until replaced.
   void FinishSpan();

   // Adds the message "backtrace" with the argument "opId" and the backtrace's
   // text to the fault's messages; nothing without a backtrace.
   static void AttachBacktrace(Plexo::MethodFault* fault, const std::string& opId,
                               Lattix::System::Backtrace* backtrace);
   // With the backtrace switch on: the given backtrace, or one of the calling
   // thread, attached to the fault.
   static void AnnotateFault(Plexo::MethodFault* fault, const std::string& opId,
                             Lattix::System::Backtrace* backtrace);
   // Masks the "oe:value" of every Property of the document's PropertySection
   // whose "oe:key" contains "pass"; true with the rewritten document in out
   // when one was masked.
   static bool HideOvfEnvPasswords(const std::string& text, std::string& out);
   // The ERROR line's argument text of the served call; "" without one.
   static std::string FormatArguments(Plexo::Activation* activation);

   // The operation's message handler: the fault messages it was given. Null
   // once the operation has finished and released its execution context.
   Lattix::Ref<Yox::Common::Lro::YoxNerlHandler> GetNerlHandler();

protected:
   YoxLRO(const std::string& changeTag, bool flag, const std::string& name, const std::string& opId,
          const ScheduleKey& scheduleKey, int32_t taskKind, bool childFlag, Plexo::MoRef* entity, int32_t queueKind);
   // A served call's operation: its schedule key ("session", the session's
   // text) and its task's entity (the call's target) come from the activation,
   // which must carry a session.
   YoxLRO(const std::string& changeTag, bool flag, const std::string& name, const std::string& opId,
          Plexo::Activation* activation, int32_t taskKind, bool childFlag, int32_t queueKind);
   // An operation without a task under the given op id.
   explicit YoxLRO(const std::string& opId);
   // Fatal while children are attached.
   ~YoxLRO() override;
   YoxLRO(const YoxLRO&) = delete;
   YoxLRO& operator=(const YoxLRO&) = delete;

   Lattix::Ref<YoxTask> CreateTask(int32_t taskKind, const std::string& changeTag, const std::string& name, bool flag,
                                   Plexo::MoRef* entity);
   void Reset();

   friend bool YoxLroList::Queue(YoxLRO* lro);
   friend void YoxLro::LroMain(YoxLRO* lro);
   friend bool YoxLro::LroMainContinuation(YoxLRO* lro, const std::function<bool()>& functor);
   virtual void OnQueued() {}
   // Before the body; the body itself.
   virtual void PrepareRun() {}
   virtual void Run() {}
   virtual void AfterRun() {}
   virtual void Mark() { markerFlag_ = true; }
   // Called at the end of Cancel.
   virtual void OnCancel() {}

   std::string secondaryName_;

private:
   // The tracking's own steps (YoxLroTracking.cpp).
   enum PollOutcome { POLL_WAIT, POLL_CHANGED, POLL_TIMED_OUT, POLL_FAILED };
   // Asks the host to cancel its task, once per request.
   void SendRemoteCancel(Plexo::MoRef* task, AsyncArgs& request);
   // Reads the host task's "info"; a changed one becomes the latest. fault
   // gets the poll's own fault when it has one.
   PollOutcome PollRemoteTask(Plexo::MoRef* task, AsyncArgs& request, Plexo::StubAdapter* adapter,
                              Lattix::Ref<Plexo::MethodFault>& fault);
   // The latest information through the update handler at once.
   void RedeliverLatest(Plexo::MoRef* task, const std::string& key, const Lattix::Ref<AsyncArgs>& request,
                        bool synchronous, const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError);
   // A seen change while polling: the timeout starts again, the progress is refreshed.
   void KeepAlive(AsyncArgs& request);

   Yox::Common::Lro::YoxNerlHandler* GetNerlHandlerLocked() const;
   // Gives the operation the fault unless it already completed.
   void FailUnlessCompleted(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace);
   void SetPercentInternal(float percent);
   void SetCancelableTree(bool cancelable, bool failIfCancelled);
   Lattix::Ref<YoxTask> GetProgressTask();
   // Reset's share of tracing: a span carrying the context of the thread's
   // current span, when there is one.
   void ResetSpan();
   // A span carrying a copy of the parent operation's span context, or null.
   std::unique_ptr<Kwl::TransparentSpan> CopyParentLroSpan();
   std::vector<Lattix::Ref<YoxLRO>> CollectChildren();

   int32_t queueKind_;
   ScheduleKey scheduleKey_;
   Lattix::PerfCounter::LwStatsBuilderImpl statsBuilder_;
   bool eventTrace_ = false;
   std::vector<Event> events_;
   std::unordered_map<std::string, int64_t> intervals_;
   int64_t queuedTime_ = 0;
   int32_t queueState_ = NOT_QUEUED;
   bool markerFlag_ = false;
   bool progressHold_ = false;
   MainFunction mainFunction_;
   Lattix::Ref<Plexo::Activation> activation_;
   Lattix::Ref<Yox::Common::Lro::LroExecutionContext> executionContext_;
   std::unique_ptr<Kwl::TransparentSpan> span_;
   bool trackingFlag_ = false;
   std::unordered_map<std::string, Lattix::Ref<Lattix::ObjectImpl>> trackingRequests_;
   Lattix::Ref<YoxMutex> lock_;
   std::string internalName_;
   std::string name_;
   std::string opId_;
   bool childFlag_ = false;
   int32_t completionState_ = NOT_STARTED;
   Lattix::Ref<Plexo::Any> result_;
   Lattix::Ref<Plexo::MethodFault> fault_;
   std::string description_;
   Lattix::Ref<YoxLRO> parent_;
   Lattix::Ref<YoxLRO> firstChild_;
   Lattix::Ref<YoxLRO> nextSibling_;
   float weight_ = 0;
   float phasePercent_ = 0;
   float reservedWeight_ = 0;
   float finishedWeight_ = 0;
   float percentDone_ = 0;
   bool hasStartTime_ = false;
   Lattix::System::DateTime startTime_;
   bool hasCompletionTime_ = false;
   Lattix::System::DateTime completionTime_;
   bool cancelable_ = true;
   bool cancelRequested_ = false;
   Lattix::Ref<YoxTask> task_;
   Lattix::Ref<Zeb::TaskReason> reason_;
   int32_t childCounter_ = 0;
};

// The operation's logging scope on the calling thread: current operation,
// "opID" in the log context, "operationID" and "realUser" in the request
// context; all put back at the end.
class YoxLroScope {
public:
   explicit YoxLroScope(YoxLRO* lro);
   ~YoxLroScope();
   YoxLroScope(const YoxLroScope&) = delete;
   YoxLroScope& operator=(const YoxLroScope&) = delete;

private:
   ScopedLogContextEntry opId_;
   Plexo::ScopedContextValue operationId_;
   Plexo::ScopedContextValue realUser_;
};
