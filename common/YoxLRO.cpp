/*
 * Implements a long-running operation: its task, its place in a tree of operations, progress,
 * cancellation, outcome and an optional event trace. The Mark methods and the outcome setters move
 * two separate states, one for the queue and one for completion, both guarded by the operation's
 * lock. Progress travels up from child to parent, while cancellation and the cancelable flag
 * travel down. These walks copy references under a lock and go on after releasing it, so parent
 * and child locks are not held together. YoxLroScope makes an operation current on its thread, and
 * operations created there take their identifier and parent task from it.
 */
#include "common/YoxLRO.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxMoBase.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "common/YoxTls.h"
#include "common/lro/LroExecutionContext.h"
#include "common/lro/YoxNerlHandler.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/main/StringUtils.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "profiling/YoxProfiler.h"

namespace {

constexpr size_t kMaxOpIdLength = 256;
// Progress has to rise by more than this to count, so float rounding does not set off an update.
constexpr float kProgressEpsilon = 0.0001f;

std::atomic<int32_t> lroCounter{0};
// Set once through SetTaskManager and needed by Cancel, which locks it before the operation.
std::atomic<YoxMoMutexed*> taskManager{nullptr};
std::atomic<bool> eventTraceEnabled{false};
// Cancel calls this with the task manager's write lock and the operation's lock held.
std::atomic<YoxLRO::QueuedCancelHandler> queuedCancelHandler{nullptr};
// 2,400,000 milliseconds, which is 40 minutes, until ReadTaskTimeouts replaces it.
std::atomic<int64_t> taskTimeoutMillis{2400 * 1000};
std::atomic<int64_t> fallbackPollingMillis{300 * 1000};

// The cancel listeners; the count lets Cancel pass an empty list by without its lock.
struct CancelListeners {
   std::shared_mutex lock;
   std::map<int64_t, YoxLRO::CancelListener> listeners;
   int64_t nextId = 1;
   std::atomic<size_t> count{0};
};

CancelListeners& GetCancelListeners()
{
   static CancelListeners* listeners = new CancelListeners;
   return *listeners;
}

void TellCancelListeners(YoxLRO* lro)
{
   // Listeners run under the shared lock, so a listener must not add or remove listeners: both
   // take the same mutex exclusively and would block on their own thread.
   CancelListeners& list = GetCancelListeners();
   if (list.count.load() == 0) {
      return;
   }
   std::shared_lock<std::shared_mutex> hold(list.lock);
   for (const auto& entry : list.listeners) {
      entry.second(lro);
   }
}

std::string NextInternalName()
{
   // fetch_add returns the old value, so the first name is "lro-1".
   return Lattix::FormatToString("lro-%1", lroCounter.fetch_add(1) + 1);
}

std::string Cut(std::string opId)
{
   if (opId.size() > kMaxOpIdLength) {
      opId.resize(kMaxOpIdLength);
   }
   return opId;
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = YoxLog::GetLroLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

int64_t MonotonicNow()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

[[noreturn]] void ThrowInvalidState()
{
   Lattix::Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
   fault->Throw();
}

const char* const kAnonymousUser = "_auth_anon_";

Lattix::Session* RequireSession(Plexo::Activation* activation)
{
   LATTIX_ASSERT(activation != nullptr);
   Lattix::Session* session = activation->GetSession();
   LATTIX_ASSERT(session != nullptr);
   return session;
}

// The calls of one session share one schedule context.
YoxLRO::ScheduleKey SessionScheduleKey(Plexo::Activation* activation)
{
   return YoxLRO::ScheduleKey("session", RequireSession(activation)->ToString());
}

// The type system gives methods no cancelable flag of their own: a call that
// runs as an API task is the one its client can cancel.
bool IsCancelableMethod(Plexo::ManagedMethod* method)
{
   return method != nullptr && method->IsTask();
}

} // namespace

const char* const YoxLRO::kEventTraceSetting = "trace.lroEvents.enable";

// MakeOpId reads internalName_, so that member has to be initialised before opId_; the order of
// declaration in the class decides this, not the order of this list. Building an identifier inside
// a running operation also advances that operation's child counter.
YoxLRO::YoxLRO(const std::string& changeTag, bool flag, const std::string& name, const std::string& opId,
               const ScheduleKey& scheduleKey, int32_t taskKind, bool childFlag, Plexo::MoRef* entity,
               int32_t queueKind)
   : queueKind_(queueKind),
     scheduleKey_(scheduleKey),
     lock_(new YoxMutex("LroLock", 2)),
     internalName_(NextInternalName()),
     name_(name),
     opId_(Cut(opId.empty() ? MakeOpId(internalName_) : opId)),
     childFlag_(childFlag)
{
   // Has to follow the initialisers, since it uses name_. The task stays null for TASK_NONE, which
   // is why its users test for null.
   task_ = CreateTask(taskKind, changeTag, name_, flag, entity);
   Reset();
}

// The schedule key comes from the activation's session, and SessionScheduleKey asserts that
// activation and session are present. The activation's target becomes the task's entity.
YoxLRO::YoxLRO(const std::string& changeTag, bool flag, const std::string& name, const std::string& opId,
               Plexo::Activation* activation, int32_t taskKind, bool childFlag, int32_t queueKind)
   : queueKind_(queueKind),
     scheduleKey_(SessionScheduleKey(activation)),
     activation_(activation),
     lock_(new YoxMutex("LroLock", 2)),
     internalName_(NextInternalName()),
     name_(name),
     opId_(Cut(opId.empty() ? MakeOpId(internalName_) : opId)),
     childFlag_(childFlag)
{
   task_ = CreateTask(taskKind, changeTag, name_, flag, activation->GetTarget());
   Reset();
}

// An internal operation without task or name. Its identifier is taken as given, even when empty;
// none is made up.
YoxLRO::YoxLRO(const std::string& opId)
   : queueKind_(QUEUE_LONG_RUNNING),
     scheduleKey_("internal", "yox"),
     lock_(new YoxMutex("LroLock", 2)),
     internalName_(NextInternalName()),
     opId_(Cut(opId))
{
   Reset();
}

YoxLRO::~YoxLRO()
{
   // An attached child refers back to its parent, so every child has to be detached before the
   // parent goes away.
   LATTIX_ASSERT(firstChild_.Get() == nullptr);
}

const std::string& YoxLRO::GetCurrentOpId()
{
   // The caller gets a reference, so the empty answer needs an object that outlives every call; it
   // is never deleted.
   static const std::string* const none = new std::string;
   YoxLRO* current = YoxTls::Get()->currentLro;
   return current != nullptr ? current->opId_ : *none;
}

YoxLRO* YoxLRO::GetCurrent()
{
   return YoxTls::Get()->currentLro;
}

bool YoxLRO::HasCurrent()
{
   return GetCurrent() != nullptr;
}

// Inside an operation "ab" the children become "ab-01", "ab-02" and so on. Elsewhere the base is
// the "opid" of the log context, or the internal name when that is empty, with a unique suffix.
std::string YoxLRO::MakeOpId(const std::string& internalName)
{
   YoxLRO* current = GetCurrent();
   if (current != nullptr) {
      // Only the thread that runs the current operation numbers its children.
      char number[16];
      // Hexadecimal with at least two digits: the tenth child gets "0a", the 256th "100". A 32-bit
      // number takes eight digits and the terminator, well within the buffer.
      snprintf(number, sizeof number, "%.2x", static_cast<unsigned>(++current->childCounter_));
      return Cut(Lattix::FormatToString("%1-%2", current->opId_, std::string(number)));
   }
   std::string base = Lattix::Service::GetLogContextValue("opid");
   if (base.empty()) {
      base = internalName;
   }
   return Cut(Lattix::FormatToString("%1-%2", base, Lattix::NextUniqueHexId()));
}

void YoxLRO::SetTaskManager(YoxMoMutexed* manager)
{
   LATTIX_ASSERT(manager != nullptr);
   YoxMoMutexed* expected = nullptr;
   // Only an exchange from null succeeds, so the manager can be set once. The release half pairs
   // with the acquire load in GetTaskManager, so a reader of the pointer also sees the manager's
   // contents.
   LATTIX_ASSERT(taskManager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel));
}

YoxMoMutexed* YoxLRO::GetTaskManager()
{
   return taskManager.load(std::memory_order_acquire);
}

void YoxLRO::SetEventTraceEnabled(bool enabled)
{
   eventTraceEnabled.store(enabled);
}

bool YoxLRO::IsEventTraceEnabled()
{
   return eventTraceEnabled.load();
}

void YoxLRO::SetQueuedCancelHandler(QueuedCancelHandler handler)
{
   queuedCancelHandler.store(handler);
}

// Adds to minThreads and maxThreads, so the caller chooses their starting values. Starting from
// zero, with reservations 2 and 1 at 1 and 3 threads each and maxRootLros 10, the minimum is 2 + 3
// = 5 and the maximum 5 + 7 * 3 = 26. A limit of 20 then cuts the maximum to 20 and maxRootLros to
// 20 / 3 = 6.
void YoxLRO::ComputeThreadBudget(uint32_t threadLimit, YoxLroList::LroThreadUseDescriptor& descriptor,
                                 uint32_t& minThreads, uint32_t& maxThreads)
{
   uint32_t top = 0;
   uint32_t reservedSum = 0;
   for (int32_t kind = 0; kind < YoxLroList::kQueueCount; ++kind) {
      top = std::max(top, descriptor.threadsPerLro[kind]);
      minThreads += descriptor.reservedThreads[kind] * descriptor.threadsPerLro[kind];
      reservedSum += descriptor.reservedThreads[kind];
   }
   // Unreserved operations are counted at the dearest kind's thread use. The subtraction is
   // unsigned, so maxRootLros must not be below the sum of the reservations.
   maxThreads += minThreads + (descriptor.maxRootLros - reservedSum) * top;
   if (maxThreads > threadLimit) {
      maxThreads = threadLimit;
      // top is zero when no kind uses threads; the test avoids dividing by it.
      descriptor.maxRootLros = top != 0 ? threadLimit / top : 0;
   }
   Log(Lattix::Service::LOG_INFO,
       "[YoxLRO] minThreads: %1, maxThreads: %2, minRootLros: %3, maxRootLros: %4, and threadLimit: %5", minThreads,
       maxThreads, descriptor.minRootLros, descriptor.maxRootLros, threadLimit);
}

void YoxLRO::ReadTaskTimeouts()
{
   // The settings are in seconds, the stored values in milliseconds.
   taskTimeoutMillis.store(YoxConfig::GetLong(2400, "task.timeout") * 1000);
   fallbackPollingMillis.store(YoxConfig::GetLong(300, "task.fallbackPollingInterval") * 1000);
}

int64_t YoxLRO::GetTaskTimeoutMillis()
{
   return taskTimeoutMillis.load();
}

int64_t YoxLRO::GetFallbackPollingMillis()
{
   return fallbackPollingMillis.load();
}

void YoxLRO::Start()
{
   // A refusal by the queue reaches the caller as a SystemError fault.
   if (!YoxLroList::Queue(this)) {
      Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
      fault->SetReason("Too many outstanding operations");
      fault->Throw();
   }
}

Lattix::Ref<YoxTask> YoxLRO::CreateTask(int32_t taskKind, const std::string& changeTag, const std::string& name,
                                        bool flag, Plexo::MoRef* entity)
{
   if (taskKind == TASK_NONE) {
      return nullptr;
   }
   // The parent task is that of the operation running on the creating thread. It does not depend
   // on AttachChild, which links the operations themselves.
   YoxLRO* current = GetCurrent();
   YoxTask* parentTask = current != nullptr ? current->task_.Get() : nullptr;
   return Lattix::Ref<YoxTask>(new YoxTask("", name, changeTag, taskKind, entity, "", parentTask, flag));
}

// Puts the run state back to its beginning but keeps identifiers, task, reason, tree links,
// recorded events and times. It takes no lock, so no other thread may be using the operation.
void YoxLRO::Reset()
{
   mainFunction_ = &YoxLRO::RunDefaultMain;
   queueState_ = NOT_QUEUED;
   markerFlag_ = false;
   progressHold_ = false;
   executionContext_ = new Yox::Common::Lro::LroExecutionContext;
   // GetNerlHandlerLocked looks this element up by the same key and casts it to this type.
   executionContext_->Add(Yox::Common::Lro::kNerlHandlerKey, new Yox::Common::Lro::YoxNerlHandler);
   // The trace switch is read here once: changing it later affects only operations that are reset
   // afterwards.
   eventTrace_ = IsEventTraceEnabled();
   queuedTime_ = 0;
   trackingFlag_ = false;
   description_.clear();
   completionState_ = NOT_STARTED;
   result_ = nullptr;
   fault_ = nullptr;
   weight_ = 0;
   phasePercent_ = 0;
   reservedWeight_ = 0;
   finishedWeight_ = 0;
   percentDone_ = 0;
   cancelable_ = true;
   cancelRequested_ = false;
   ResetSpan();
}

std::string YoxLRO::GetId() const
{
   return task_.Get() != nullptr ? task_->GetKey() : internalName_;
}

std::string YoxLRO::GetEventTag() const
{
   return task_.Get() != nullptr ? task_->GetChangeTag() : std::string();
}

std::string YoxLRO::GetEntityName()
{
   return task_.Get() != nullptr ? task_->GetEntityName() : std::string();
}

Lattix::Ref<Plexo::MoRef> YoxLRO::GetTaskRef()
{
   return task_.Get() != nullptr ? task_->GetMoRef() : nullptr;
}

int64_t YoxLRO::GetCreationTime()
{
   // Without a task the answer is the present time, so it differs from call to call.
   return task_.Get() != nullptr ? task_->GetCreationMicros() : MonotonicNow();
}

std::string YoxLRO::GetDescription()
{
   std::string description;
   // A child answers with the text from SetChildDescription, which has to be set first because
   // Reset leaves it empty and the assertion refuses that. Other operations build theirs from the
   // dynamic type's name.
   if (childFlag_) {
      YoxMutex::ScopedLock hold(lock_.Get());
      description = description_;
   } else {
      description = Lattix::FormatToString("%1/Type='%2'", kLroStats, Lattix::GetTypeName(typeid(*this)));
   }
   LATTIX_ASSERT(!description.empty());
   return description;
}

std::string YoxLRO::GetName()
{
   return name_;
}

Lattix::Ref<Plexo::Activation> YoxLRO::GetActivation()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return activation_;
}

void YoxLRO::ReleaseActivation()
{
   // Declared before the lock holder and so destroyed after it: if this was the last reference,
   // the activation is torn down with the lock already free.
   Lattix::Ref<Plexo::Activation> released;
   YoxMutex::ScopedLock hold(lock_.Get());
   released.Swap(activation_);
}

std::string YoxLRO::GetUserName()
{
   Lattix::Ref<Zeb::TaskReason> reason;
   Lattix::Ref<Plexo::Activation> activation;
   // With a task, its reason alone decides and the activation is not consulted. Otherwise both
   // references are copied under the lock, and the session is asked without it.
   if (task_.Get() != nullptr) {
      reason = task_->GetReason();
   } else {
      YoxMutex::ScopedLock hold(lock_.Get());
      reason = reason_;
      activation = activation_;
   }
   if (reason.Get() == nullptr && activation.Get() != nullptr) {
      // A served call without a reason acts for its session's user.
      Lattix::Ref<Lattix::SessionAuthData> auth;
      RequireSession(activation.Get())->GetAuthData(auth);
      std::string userName = auth.Get() != nullptr ? auth->GetUserName() : std::string();
      Lattix::Ref<Zeb::TaskReasonUser> sessionUser(Zeb::TaskReasonUser::Create());
      sessionUser->SetUserName(userName.empty() ? std::string(kAnonymousUser) : userName);
      reason = sessionUser.Get();
   }
   // A missing reason, or one that is not a user's, gives an empty name.
   Zeb::TaskReasonUser* user = dynamic_cast<Zeb::TaskReasonUser*>(reason.Get());
   return user != nullptr ? user->GetUserName() : std::string();
}

void YoxLRO::SetReason(Zeb::TaskReason* reason)
{
   // Stored in one place only, the same one that GetUserName reads.
   if (task_.Get() != nullptr) {
      task_->SetReason(reason);
      return;
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   reason_ = reason;
}

void YoxLRO::SetDescription(Plexo::LocalizableMessage* message, bool flag)
{
   // A child hands the message up, so it reaches each task on the way to the root as well as its
   // own. The parent's method runs after this lock is released.
   if (childFlag_) {
      Lattix::Ref<YoxLRO> parent;
      {
         YoxMutex::ScopedLock hold(lock_.Get());
         parent = parent_;
      }
      if (parent.Get() != nullptr) {
         parent->SetDescription(message, flag);
      }
   }
   if (task_.Get() != nullptr) {
      task_->SetDescription(message);
   }
}

void YoxLRO::SetChildDescription(const std::string& description)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   description_ = description;
}

void YoxLRO::SetCancelable(bool cancelable, bool failIfCancelled)
{
   // Climbs to the root and applies the flag from there, so a call on one child changes the whole
   // tree. The reference keeps each operation alive while its parent is looked up.
   Lattix::Ref<YoxLRO> root(this);
   for (;;) {
      Lattix::Ref<YoxLRO> parent;
      {
         YoxMutex::ScopedLock hold(root->lock_.Get());
         parent = root->parent_;
      }
      if (parent.Get() == nullptr) {
         break;
      }
      root = parent;
   }
   root->SetCancelableTree(cancelable, failIfCancelled);
}

void YoxLRO::SetCancelableTree(bool cancelable, bool failIfCancelled)
{
   // The child list is stable only under this lock. Collecting references first lets the recursion
   // take each child's lock without holding this one.
   std::vector<Lattix::Ref<YoxLRO>> children;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      cancelable_ = cancelable;
      for (YoxLRO* child = firstChild_.Get(); child != nullptr; child = child->nextSibling_.Get()) {
         children.emplace_back(child);
      }
   }
   if (task_.Get() != nullptr) {
      task_->SetCancelable(cancelable, failIfCancelled);
   }
   for (auto& child : children) {
      child->SetCancelableTree(cancelable, failIfCancelled);
   }
}

void YoxLRO::AttachChild(YoxLRO* child, float weight)
{
   // The child must have been created with its child flag set and must not have a parent yet.
   LATTIX_ASSERT(child != nullptr && child != this && child->childFlag_);
   {
      YoxMutex::ScopedLock hold(child->lock_.Get());
      LATTIX_ASSERT(child->parent_.Get() == nullptr);
      child->parent_ = this;
      // A share of the parent's 100 percent, as UpdateProgress counts it.
      child->weight_ = weight;
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   // Siblings are linked under the parent's lock.
   child->nextSibling_ = firstChild_;
   // New children go to the front, so the list runs from newest to oldest.
   firstChild_ = child;
}

void YoxLRO::DetachChild(YoxLRO* child)
{
   LATTIX_ASSERT(child != nullptr);
   float weight = 0;
   {
      YoxMutex::ScopedLock hold(child->lock_.Get());
      LATTIX_ASSERT(child->parent_.Get() == this);
      weight = child->weight_;
   }
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Walks the links rather than the nodes, so removing the first child needs no case of its
      // own.
      Lattix::Ref<YoxLRO>* link = &firstChild_;
      while (link->Get() != nullptr && link->Get() != child) {
         link = &(*link)->nextSibling_;
      }
      LATTIX_ASSERT(link->Get() == child);
      // Keeps the child alive while the link that referred to it is overwritten.
      Lattix::Ref<YoxLRO> detached = *link;
      *link = detached->nextSibling_;
      detached->nextSibling_ = nullptr;
      // A detached child counts as done in full, however far it got. The new sum shows at the next
      // UpdateProgress.
      finishedWeight_ += weight;
   }
   YoxMutex::ScopedLock hold(child->lock_.Get());
   child->parent_ = nullptr;
}

void YoxLRO::SetReservedWeight(float weight)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // Keeps a share out of the operation's own progress for children still to come. AttachChild
   // does not lower it, so the caller has to do that when such a child arrives.
   reservedWeight_ = weight;
}

void YoxLRO::SetPhasePercentDone(float percent)
{
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   int32_t state;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      state = completionState_;
   }
   // Outside the started state a report is only logged, whereas SetPercentInternal throws
   // InvalidState. That method checks again because the operation may complete between the two
   // locks.
   if (state == STARTED) {
      SetPercentInternal(percent);
   } else {
      Log(Lattix::Service::LOG_ERROR, "Ignoring SetPhasePercentDone for a completed task");
   }
}

void YoxLRO::SetPercentInternal(float percent)
{
   bool raised = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (completionState_ != STARTED) {
         hold.Release();
         ThrowInvalidState();
      }
      // Out-of-range values are clamped rather than refused: 130 becomes 100 and -5 becomes 0.
      if (percent < 0 || percent > 100) {
         Log(Lattix::Service::LOG_VERBOSE, "percentDone out of bounds (0 <= percentDone <= 100).Value = %1",
             percent);
         percent = percent < 0 ? 0.0f : 100.0f;
      }
      // The phase percentage only rises. A repeated or lower value changes nothing and goes to the
      // task as a sign of life.
      if (percent > phasePercent_ + kProgressEpsilon) {
         phasePercent_ = percent;
         raised = true;
      }
   }
   if (raised) {
      UpdateProgress();
      return;
   }
   Lattix::Ref<YoxTask> task = GetProgressTask();
   if (task.Get() != nullptr) {
      task->SendKeepAlive();
   }
}

Lattix::Ref<YoxTask> YoxLRO::GetProgressTask()
{
   // A child looks only at its direct parent's task, so the answer is null when that parent has
   // none.
   if (!childFlag_) {
      return task_;
   }
   Lattix::Ref<YoxLRO> parent;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      parent = parent_;
   }
   return parent.Get() != nullptr ? parent->task_ : nullptr;
}

std::vector<Lattix::Ref<YoxLRO>> YoxLRO::CollectChildren()
{
   // The caller must hold lock_, which guards the sibling links. The references keep the children
   // alive after it is released.
   std::vector<Lattix::Ref<YoxLRO>> children;
   for (YoxLRO* child = firstChild_.Get(); child != nullptr; child = child->nextSibling_.Get()) {
      children.emplace_back(child);
   }
   return children;
}

// Adds finished children, running children and the operation's own phase, which fills whatever
// share is left. With finished 20, reserved 10, one child of weight 30 at 50 percent and a phase
// of 40, covered is 60 and the total is (2000 + 1500 + 40 * 40) / 100 = 51.
void YoxLRO::UpdateProgress()
{
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   std::vector<Lattix::Ref<YoxLRO>> children;
   float finished = 0;
   float reserved = 0;
   float phase = 0;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      children = CollectChildren();
      finished = finishedWeight_;
      reserved = reservedWeight_;
      phase = phasePercent_;
   }
   float covered = finished + reserved;
   float childShare = 0;
   for (auto& child : children) {
      YoxMutex::ScopedLock hold(child->lock_.Get());
      covered += child->weight_;
      childShare += child->weight_ * child->percentDone_;
   }
   float own = (100 - covered) * phase;
   // Negative when the weights add up to more than 100; the operation's own phase then counts for
   // nothing.
   if (own < 0) {
      Log(Lattix::Service::LOG_VERBOSE, "LRO %1: Progress < 0. Value = %2. Setting to 0.", ToString(), own);
      own = 0;
   }
   float total = (finished * 100 + childShare + own) / 100;
   if (total > 100) {
      Log(Lattix::Service::LOG_VERBOSE, "LRO %1: Percent > 100. Value = %2. Capping to 100.", ToString(), total);
      total = 100;
   }
   Lattix::Ref<YoxLRO> passOn;
   bool changed = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Compared and stored under one lock, so of two overlapping updates the lower one cannot set
      // progress back.
      if (total > percentDone_ + kProgressEpsilon) {
         percentDone_ = total;
         changed = true;
         // A child, or an operation without a task, passes the change to its parent; a root's null
         // parent ends the climb. Otherwise the task gets whole percents, rounded down: 51.9 is
         // sent as 51.
         if (childFlag_ || task_.Get() == nullptr) {
            passOn = parent_;
         } else {
            task_->UpdateProgress(static_cast<int32_t>(percentDone_));
         }
      }
   }
   if (passOn.Get() != nullptr) {
      passOn->UpdateProgress();
   }
   // The hook and the parent's update run with the lock released.
   if (changed && task_.Get() != nullptr) {
      YoxLroList::RunTaskChangeHook(task_.Get(), true);
   }
}

// The caller holds the lock and the operation must be started, so an outcome is set only once. The
// broadcast wakes threads waiting on the lock for completion.
void YoxLRO::SetResult(Plexo::Any* result)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(completionState_ == STARTED);
   result_ = result;
   completionState_ = SUCCEEDED;
   lock_->Broadcast();
   if (task_.Get() != nullptr) {
      task_->SetResult(result);
   }
}

Lattix::Ref<Yox::Common::Lro::YoxNerlHandler> YoxLRO::GetNerlHandler()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return Lattix::Ref<Yox::Common::Lro::YoxNerlHandler>(GetNerlHandlerLocked());
}

Yox::Common::Lro::YoxNerlHandler* YoxLRO::GetNerlHandlerLocked() const
{
   // The raw pointer outlives this local reference only because the execution context keeps the
   // element, so the caller must hold the lock while using it.
   Lattix::Ref<Yox::Common::Lro::LroExecutionElement> element;
   if (executionContext_.Get() == nullptr || !executionContext_->Find(Yox::Common::Lro::kNerlHandlerKey, element)) {
      return nullptr;
   }
   return static_cast<Yox::Common::Lro::YoxNerlHandler*>(element.Get());
}

void YoxLRO::SetError(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   SetErrorLocked(fault, backtrace);
}

void YoxLRO::SetErrorLocked(Plexo::MethodFault* fault, Lattix::System::Backtrace* backtrace)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(completionState_ == STARTED && fault_.Get() == nullptr);
   LATTIX_ASSERT(fault != nullptr);
   // Messages and annotations go into a clone, so the caller's fault keeps its contents. The task
   // is handed the caller's fault together with the backtrace and identifier.
   fault_ = static_cast<Plexo::MethodFault*>(fault->Clone());
   if (Yox::Common::Lro::YoxNerlHandler* handler = GetNerlHandlerLocked()) {
      handler->AddMessages(fault_->GetFaultMessage());
   }
   AnnotateFault(fault_.Get(), opId_, backtrace);
   completionState_ = FAILED;
   lock_->Broadcast();
   if (task_.Get() != nullptr) {
      task_->SetError(fault, backtrace, opId_);
   }
}

// Takes the task manager's write lock first and the operation's lock second; code that needs both
// must keep that order. Both are released before a fault is thrown and before children, listeners
// and OnCancel are called. Cancelling twice, or after completion, throws InvalidState.
void YoxLRO::Cancel()
{
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   YoxMoMutexed* manager = GetTaskManager();
   LATTIX_ASSERT(manager != nullptr);
   std::vector<Lattix::Ref<YoxLRO>> children;
   {
      Lattix::System::WriteLockGuard managerHold(manager);
      YoxMutex::ScopedLock hold(lock_.Get());
      if (!cancelable_) {
         hold.Release();
         managerHold.Release();
         Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         fault->Throw();
      }
      if (cancelRequested_ || completionState_ == SUCCEEDED || completionState_ == FAILED) {
         hold.Release();
         managerHold.Release();
         ThrowInvalidState();
      }
      // An operation still in the queue will not run, so its outcome is settled here as
      // RequestCanceled.
      if (queueState_ == QUEUED) {
         QueuedCancelHandler handler = queuedCancelHandler.load();
         LATTIX_ASSERT(handler != nullptr);
         handler(this);
         // Start and completion get the same time, so the operation shows no running time.
         startTime_ = completionTime_;
         hasStartTime_ = hasCompletionTime_;
         // SetErrorLocked accepts only a started operation, so the state passes through STARTED on
         // its way to FAILED.
         completionState_ = STARTED;
         Lattix::Ref<Plexo::Fault::RequestCanceled> canceled(Plexo::Fault::RequestCanceled::Create());
         SetErrorLocked(canceled.Get(), nullptr);
         mainFunction_ = nullptr;
      }
      Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] Cancelling %1:%2", GetId(), secondaryName_);
      // For a running operation this is only a request: its body has to notice it through
      // IsCancelRequested or OnCancel.
      cancelRequested_ = true;
      children = CollectChildren();
   }
   // Each child takes the manager's write lock itself, so this has to wait until the block above
   // has released it.
   for (auto& child : children) {
      child->Cancel();
   }
   TellCancelListeners(this);
   OnCancel();
}

int64_t YoxLRO::AddCancelListener(const CancelListener& listener)
{
   LATTIX_ASSERT(static_cast<bool>(listener));
   CancelListeners& list = GetCancelListeners();
   std::unique_lock<std::shared_mutex> hold(list.lock);
   // Identifiers start at 1 and are not reused, so an old one cannot remove a newer listener.
   int64_t id = list.nextId++;
   list.listeners.emplace(id, listener);
   list.count.store(list.listeners.size());
   return id;
}

void YoxLRO::RemoveCancelListener(int64_t id)
{
   CancelListeners& list = GetCancelListeners();
   // Waits for listeners that are running, so once this returns the removed one is no longer in
   // use. An unknown identifier is ignored.
   std::unique_lock<std::shared_mutex> hold(list.lock);
   list.listeners.erase(id);
   list.count.store(list.listeners.size());
}

bool YoxLRO::IsCompleted()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return completionState_ == SUCCEEDED || completionState_ == FAILED;
}

bool YoxLRO::IsCompletedLocked() const
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   return completionState_ == SUCCEEDED || completionState_ == FAILED;
}

bool YoxLRO::IsCancelable()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   switch (completionState_) {
   case NOT_STARTED:
      // Before the start the answer is true whatever the flag says; the flag counts only while the
      // operation runs.
      return true;
   case STARTED:
      return cancelable_;
   case SUCCEEDED:
   case FAILED:
      return false;
   default:
      LATTIX_NOT_REACHED();
   }
}

bool YoxLRO::IsCancelRequested()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return cancelRequested_;
}

int32_t YoxLRO::GetCompletionState()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return completionState_;
}

int32_t YoxLRO::GetQueueState()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return queueState_;
}

int32_t YoxLRO::GetQueueStateLocked() const
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   return queueState_;
}

float YoxLRO::GetPhasePercent()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return phasePercent_;
}

float YoxLRO::GetPercentDone()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return percentDone_;
}

Lattix::Ref<Plexo::Any> YoxLRO::GetResult()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return result_;
}

Lattix::Ref<Plexo::MethodFault> YoxLRO::GetFault()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return fault_;
}

// The queue state goes from NOT_QUEUED through QUEUED and RUNNING to FINISHED; a rescheduled
// operation returns from RUNNING to QUEUED by way of RESCHEDULED. The Mark methods assert their
// step and need the lock held.
void YoxLRO::MarkQueued()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(queueState_ == NOT_QUEUED || queueState_ == RESCHEDULED);
   queueState_ = QUEUED;
}

void YoxLRO::MarkRunning()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(queueState_ == QUEUED);
   // hasStartTime_ still tells about earlier runs at this point and is set further down. A served
   // call that runs again after a reschedule therefore loses its method's flag.
   queueState_ = RUNNING;
   // A served call takes its method's flag on its first run; anything else
   // cannot be cancelled while it runs unless its body says so.
   cancelable_ = activation_.Get() != nullptr && !hasStartTime_ && IsCancelableMethod(activation_->GetMethod());
   // With the tracking flag set, the start time and the task are left alone; otherwise each run
   // stamps a new start time.
   if (!trackingFlag_) {
      startTime_ = GetYoxClock()->GetUtcNow();
      hasStartTime_ = true;
      if (task_.Get() != nullptr) {
         task_->SetCancelableQuiet(cancelable_);
         task_->SetStartTime(startTime_);
      }
   }
}

void YoxLRO::MarkRescheduled()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   LATTIX_ASSERT(queueState_ == RUNNING);
   queueState_ = RESCHEDULED;
}

void YoxLRO::MarkFinished()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   // QUEUED is allowed because an operation can finish without having run, as when it is cancelled
   // in the queue.
   LATTIX_ASSERT(queueState_ == QUEUED || queueState_ == RUNNING);
   queueState_ = FINISHED;
   completionTime_ = GetYoxClock()->GetUtcNow();
   hasCompletionTime_ = true;
   if (task_.Get() != nullptr) {
      task_->SetCompleteTime(completionTime_);
   }
}

void YoxLRO::MarkStarted()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   // Separate from the queue state: a rescheduled operation is marked running again but started
   // only once between resets.
   LATTIX_ASSERT(completionState_ == NOT_STARTED);
   completionState_ = STARTED;
   if (task_.Get() != nullptr) {
      task_->ForceState(Zeb::TaskInfo::State::running);
   }
}

void YoxLRO::SetTrackingFlag()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   trackingFlag_ = true;
}

int64_t YoxLRO::AddEvent(const std::string& name)
{
   // Answers 0 when the trace is off, otherwise the recorded time in microseconds. The list has no
   // lock of its own, so calls must not overlap.
   if (!eventTrace_) {
      return 0;
   }
   int64_t now = MonotonicNow();
   events_.push_back(Event{name, now});
   return now;
}

int64_t YoxLRO::AddEventStart(const std::string& name)
{
   return AddEvent(name + ":Start");
}

int64_t YoxLRO::AddEventFinish(const std::string& name)
{
   return AddEvent(name + ":Finish");
}

void YoxLRO::AddInterval(const std::string& name, int64_t durationMicros)
{
   if (eventTrace_) {
      // A repeated name replaces the earlier duration.
      intervals_[name] = durationMicros;
   }
}

void YoxLRO::DumpEvents()
{
   if (!eventTrace_) {
      return;
   }
   Log(Lattix::Service::LOG_INFO, "LROEVENTTRACE: opID: %1, Activation: %2", opId_, GetName());
   for (const Event& event : events_) {
      Log(Lattix::Service::LOG_INFO, "LROEVENTTRACE: opID: %1, event: %2, timestamp: %3", opId_, event.name,
          event.time);
   }
   // Intervals hold only a duration, so each is printed as starting at the queued time: queued at
   // 1000 with 250 gives 1000 and 1250.
   for (const auto& interval : intervals_) {
      Log(Lattix::Service::LOG_INFO, "LROEVENTTRACE: opID: %1, event: %2:Start, timestamp: %3", opId_,
          interval.first, queuedTime_);
      Log(Lattix::Service::LOG_INFO, "LROEVENTTRACE: opID: %1, event: %2:Finish, timestamp: %3", opId_,
          interval.first, queuedTime_ + interval.second);
   }
}

YoxLroScope::YoxLroScope(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   // A plain pointer: the operation has to outlive the scope.
   YoxTls::Get()->currentLro = lro;
   const std::string& opId = lro->GetOpId();
   if (!opId.empty()) {
      opId_.Set("opID", opId);
      operationId_.Set("operationID", opId);
   }
   std::string user = lro->GetUserName();
   if (!user.empty()) {
      realUser_.Set("realUser", user);
   }
}

YoxLroScope::~YoxLroScope()
{
   // Clears the slot instead of restoring an earlier operation, so scopes on one thread are not
   // meant to nest.
   YoxTls::Get()->currentLro = nullptr;
}
