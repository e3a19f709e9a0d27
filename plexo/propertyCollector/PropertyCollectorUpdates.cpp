#include <algorithm>
#include <cstdio>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/ThreadState.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {
namespace PropertyCollectorInt {

namespace {

using Lattix::Service::Logger;
using Lattix::System::LockGuard;

thread_local bool hasMarker = false;
thread_local bool marked = false;

bool Admits(int32_t level)
{
   Logger* logger = GetPropertyCollectorLogger();
   return LATTIX_LOG_ENABLED(logger, static_cast<Lattix::Service::LogLevel>(level));
}

[[noreturn]] void ThrowInvalidVersion()
{
   Lattix::Ref<Core::InvalidCollectorVersion> fault(Core::InvalidCollectorVersion::Create());
   fault->Throw();
}

[[noreturn]] void ThrowInvalidArgument(const char* property)
{
   Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
   fault->SetInvalidProperty(property);
   fault->Throw();
}

int64_t ParseNumber(const std::string& text)
{
   try {
      return Lattix::ParseInt64(text);
   } catch (const Lattix::Exception&) {
      ThrowInvalidVersion();
   }
}

Lattix::System::ThreadPool* GetPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

// Sets "opID" in the thread's log context for the scope, then puts back the
// value it displaced.
class ScopedOpId {
public:
   explicit ScopedOpId(const std::string& opId) : previous_(Lattix::Service::SetLogContextValue("opID", opId)) {}
   ~ScopedOpId() { Lattix::Service::SetLogContextValue("opID", previous_); }
   ScopedOpId(const ScopedOpId&) = delete;
   ScopedOpId& operator=(const ScopedOpId&) = delete;

private:
   std::string previous_;
};

// Pops the thread state marker at the end of the scope.
class StateMarker {
public:
   explicit StateMarker(std::string text)
      : text_(std::move(text)), slot_(Lattix::System::PushThreadStateMarker(text_.c_str()))
   {
   }
   ~StateMarker() { Lattix::System::PopThreadStateMarker(slot_); }
   StateMarker(const StateMarker&) = delete;
   StateMarker& operator=(const StateMarker&) = delete;

private:
   std::string text_;
   uint64_t slot_;
};

} // namespace

namespace GUThreadMarker {

void Mark()
{
   if (hasMarker) {
      LATTIX_ASSERT(!marked);
   }
   hasMarker = true;
   marked = true;
}

void Unmark()
{
   LATTIX_ASSERT(hasMarker);
   marked = false;
}

bool IsMarked()
{
   return hasMarker && marked;
}

} // namespace GUThreadMarker

void ParseVersion(const std::string& version, int64_t& base, int64_t& truncated)
{
   base = 0;
   truncated = -1;
   if (version.empty()) {
      return;
   }
   size_t separator = version.find('_');
   if (separator == std::string::npos) {
      base = ParseNumber(version);
      if (base <= 0) {
         ThrowInvalidVersion();
      }
      return;
   }
   std::string head = version.substr(0, separator);
   base = ParseNumber(head);
   if (base <= 0 && head != "0") {
      ThrowInvalidVersion();
   }
   truncated = ParseNumber(version.substr(separator + 1));
   if (truncated <= 0) {
      ThrowInvalidVersion();
   }
}

int32_t PickLimit(int32_t requested, int32_t limit)
{
   if (limit == -1) {
      return requested;
   }
   if (requested == -1) {
      return limit;
   }
   return std::min(requested, limit);
}

ScopedOpTimer::ScopedOpTimer(const char* name, Lattix::PerfCounter::PublishedAccumulator* accumulator)
   : name_(name), accumulator_(accumulator), start_(static_cast<int64_t>(Lattix::System::GetSystemTimerMicros()))
{
}

ScopedOpTimer::~ScopedOpTimer()
{
   int64_t elapsed = static_cast<int64_t>(Lattix::System::GetSystemTimerMicros()) - start_;
   int32_t level = elapsed > 1000000 ? Lattix::Service::LOG_WARNING : Lattix::Service::LOG_TRIVIA;
   if (Admits(level)) {
      char text[64];
      std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(elapsed / 3600000000),
                    static_cast<long long>(elapsed / 60000000 % 60), static_cast<long long>(elapsed / 1000000 % 60),
                    static_cast<long long>(elapsed % 1000000));
      Logger::Log(GetPropertyCollectorLogger(), static_cast<Lattix::Service::LogLevel>(level),
                  "%1 took %2 microSec, %3 (hh:mm:ss.us)", name_, elapsed, std::string(text));
   }
   if (accumulator_) {
      accumulator_->Add(elapsed);
   }
}

std::string GUReq::ToString() const
{
   return "_state = " + std::to_string(state) + ", _baseVersion = " + std::to_string(baseVersion) +
          ", _truncatedVersion = " + std::to_string(truncatedVersion) + ", _wait = " + (wait ? "true" : "false") +
          ", _maxUpdates = " + std::to_string(maxUpdates) + ", len(_triggeredFilters) = " +
          std::to_string(triggeredFilters ? triggeredFilters->size() : 0) +
          "_result.version = " + (result ? result->GetVersion() : std::string("unset")) +
          ", len(_result.filterSet) = " + std::to_string(result ? result->GetFilterSet()->GetLength() : -1);
}

bool GUReq::CanShareResult(const GUReq& other) const
{
   LATTIX_ASSERT(state == GUREQ_DONE);
   if (baseVersion != other.baseVersion || truncatedVersion != other.truncatedVersion) {
      return false;
   }
   if (fault) {
      return true;
   }
   if (maxUpdates != other.maxUpdates) {
      return false;
   }
   if (result) {
      return true;
   }
   return !other.wait;
}

// --- Computation ---

void PropertyCollectorImpl::ResetTruncation()
{
   if (!pendingFilters_.empty()) {
      pendingFilters_.front()->ResetChecker();
      pendingFilters_.clear();
   }
   truncationBase_ = -1;
   truncationNum_ = 0;
}

void PropertyCollectorImpl::ComputeGUReq(GUReq& request)
{
   LATTIX_ASSERT(GUThreadMarker::IsMarked());
   if (verbosePass_ && Admits(Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE, "Processing GUReq %1",
                  request.ToString());
   }
   if (request.state == GUREQ_IDLE) {
      if (!request.wait) {
         ResetTruncation();
         request.state = GUREQ_DONE;
         request.result = nullptr;
      }
      return;
   }
   std::vector<Lattix::Ref<FilterImpl>> consider;
   if (request.state == GUREQ_TRIGGERED) {
      for (const auto& entry : *request.triggeredFilters) {
         consider.push_back(entry.second);
      }
   } else {
      for (const auto& entry : filters_) {
         consider.push_back(entry.second);
      }
   }
   CurrentSessionScope scope(request.activation.Get());
   ManagedMethod* method = request.activation->GetMethod();
   StateMarker marker("PC -- " + (method != nullptr ? method->GetName() : std::string()) + " -- " + sessionKey_ +
                      " -- " + userName_);
   ScopedOpTimer timer("ComputeGUReq", computeTime_.Get());
   struct ResetGuard {
      PropertyCollectorImpl* collector;
      bool armed = true;
      ~ResetGuard()
      {
         if (armed) {
            collector->ResetTruncation();
         }
      }
   } guard{this};
   if (request.truncatedVersion < 1) {
      if (request.baseVersion > lastVersionNum_) {
         ThrowInvalidVersion();
      }
      ResetTruncation();
      pendingFilters_.assign(consider.begin(), consider.end());
      ++lastVersionNum_;
   } else if (request.baseVersion != truncationBase_ || request.truncatedVersion != truncationNum_) {
      ThrowInvalidVersion();
   }
   request.result = UpdateSet::Create();
   request.result->SetFilterSet(DataArray<FilterUpdate>::Create());
   request.result->SetVersion("");
   request.result->SetTruncated(false);
   int32_t budget = request.maxUpdates;
   bool changed = false;
   while (!pendingFilters_.empty()) {
      Lattix::Ref<FilterImpl> filter = pendingFilters_.front();
      if (filter->ComputeUpdate(request.activation.Get(), request.baseVersion, lastVersionNum_, budget,
                                request.result.Get())) {
         changed = true;
      }
      SetCurrentSession(request.activation.Get());
      if (filter->HasLeftoverUpdates()) {
         request.state = GUREQ_DONE;
         request.result->SetTruncated(true);
         truncationBase_ = request.baseVersion;
         ++truncationNum_;
         request.result->SetVersion(std::to_string(truncationBase_) + "_" + std::to_string(truncationNum_));
         guard.armed = false;
         if (Admits(Lattix::Service::LOG_TRIVIA)) {
            Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_TRIVIA, "ComputeGUReq: %1",
                        request.ToString());
         }
         return;
      }
      pendingFilters_.pop_front();
   }
   if (!changed) {
      --lastVersionNum_;
   }
   request.result->SetVersion(lastVersionNum_ >= 1 ? std::to_string(lastVersionNum_) : std::string());
   if (!request.wait) {
      request.state = GUREQ_DONE;
      if (request.result->GetFilterSet()->GetLength() == 0) {
         request.result = nullptr;
      }
   } else if (request.fault || request.result->GetFilterSet()->GetLength() > 0) {
      request.state = GUREQ_DONE;
   } else {
      request.result = nullptr;
   }
   if (Admits(Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_TRIVIA, "ComputeGUReq: %1", request.ToString());
   }
}

// --- Waiting ---

Lattix::Ref<UpdateSet> PropertyCollectorImpl::CheckForUpdates(const OptionalText& version)
{
   int64_t base = 0;
   int64_t truncated = -1;
   ParseVersion(version.set ? version.value : std::string(), base, truncated);
   return WaitForUpdatesCommon(base, truncated, 0, -1);
}

Lattix::Ref<UpdateSet> PropertyCollectorImpl::WaitForUpdates(const OptionalText& version)
{
   int64_t base = 0;
   int64_t truncated = -1;
   ParseVersion(version.set ? version.value : std::string(), base, truncated);
   return WaitForUpdatesCommon(base, truncated, -1, -1);
}

Lattix::Ref<UpdateSet> PropertyCollectorImpl::WaitForUpdatesEx(const OptionalText& version, WaitOptions* options)
{
   int64_t base = 0;
   int64_t truncated = -1;
   ParseVersion(version.set ? version.value : std::string(), base, truncated);
   int32_t maxWait = -1;
   int32_t maxUpdates = -1;
   if (options != nullptr && options->IsSetMaxWaitSeconds()) {
      maxWait = options->GetMaxWaitSeconds();
      if (maxWait < 0) {
         ThrowInvalidArgument("options.maxWaitSeconds");
      }
   }
   if (options != nullptr && options->IsSetMaxObjectUpdates()) {
      maxUpdates = options->GetMaxObjectUpdates();
      if (maxUpdates < 1) {
         ThrowInvalidArgument("options.maxObjectUpdates");
      }
   }
   const CollectorLimits limits = GetCollectorLimits();
   return WaitForUpdatesCommon(base, truncated, PickLimit(maxWait, limits.maxWaitSecondsLimit),
                               PickLimit(maxUpdates, limits.maxObjectsLimit));
}

Lattix::Ref<UpdateSet> PropertyCollectorImpl::WaitForUpdatesCommon(int64_t base, int64_t truncated,
                                                                   int32_t waitSeconds, int32_t maxUpdates)
{
   Lattix::Ref<Activation> activation(GetCurrentSession());
   if (!activation) {
      throw Lattix::WrongThreadException();
   }
   LockGuard guard(*lock_);
   if (destroyed_) {
      // Reached as the collector was destroyed: answered as its waiting calls were.
      Lattix::Ref<Fault::RequestCanceled> fault(Fault::RequestCanceled::Create());
      fault->Throw();
   }
   activation->SetResponseDeferred(true);
   Lattix::Ref<PropertyCollectorImpl> self(this);
   StartGUReq(base, truncated, waitSeconds, maxUpdates, [self, activation](MethodFault* fault, UpdateSet* result) {
      OnGUReqDone(self.Get(), activation.Get(), fault, result);
   });
   return nullptr;
}

void PropertyCollectorImpl::StartGUReq(int64_t base, int64_t truncated, int32_t waitSeconds, int32_t maxUpdates,
                                       GUReq::Completion completion)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   Activation* activation = GetCurrentSession();
   LATTIX_ASSERT(activation != nullptr);
   Lattix::Ref<GUReq> request(new GUReq());
   request->collector = this;
   request->activation = activation;
   request->baseVersion = base;
   request->truncatedVersion = truncated;
   request->wait = waitSeconds != 0;
   request->maxUpdates = maxUpdates;
   request->completion = std::move(completion);
   request->opID = Lattix::Service::GetLogContextValue("opID");
   if (waitSeconds >= 1) {
      Lattix::Ref<PropertyCollectorImpl> self(this);
      GetPool()->Schedule([self, request](Lattix::System::ScheduledItem*) { self->OnGUReqTimeout(request.Get()); },
                          static_cast<int64_t>(waitSeconds) * 1000000, request->timer);
   }
   if (readLocked_) {
      queuedOps_.push_back({QUEUED_ADD_GUREQ, nullptr, request, activation});
   } else {
      LATTIX_ASSERT(queuedOps_.empty());
      requests_.push_back(request);
      TriggerProcessGUReqs();
   }
   int32_t count = ++blockingCalls_;
   if (count >= 2 && Admits(Lattix::Service::LOG_WARNING)) {
      Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_WARNING,
                  "Session %1 has issued %2 concurrent blocking calls to the property collector. This is almost "
                  "certainly an error in the logic of the client application.",
                  sessionKey_, count);
   }
}

void PropertyCollectorImpl::TriggerProcessGUReqs()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   if (readLocked_ || passScheduled_ || requests_.empty()) {
      return;
   }
   int32_t level = verbosePass_ ? Lattix::Service::LOG_VERBOSE : Lattix::Service::LOG_TRIVIA;
   if (Admits(level)) {
      Logger::Log(GetPropertyCollectorLogger(), static_cast<Lattix::Service::LogLevel>(level),
                  "TriggerProcessGUReqs: Session %1", sessionKey_);
   }
   passScheduled_ = true;
   Lattix::Ref<PropertyCollectorImpl> self(this);
   GetPool()->Post([self] { self->ProcessGUReqs(); });
}

void PropertyCollectorImpl::ProcessGUReqs()
{
   GUThreadMarker::Mark();
   FilterSetPtr taken;
   bool verbose = false;
   {
      LockGuard guard(*lock_);
      readLocked_ = true;
      verbose = verbosePass_;
      verbosePass_ = false;
      passScheduled_ = false;
      if (!triggeredFilters_->empty()) {
         taken = std::move(triggeredFilters_);
         triggeredFilters_ = std::make_shared<FilterSet>();
      }
   }
   const int32_t passLevel = verbose ? Lattix::Service::LOG_VERBOSE : Lattix::Service::LOG_TRIVIA;
   if (Admits(passLevel)) {
      Logger::Log(GetPropertyCollectorLogger(), static_cast<Lattix::Service::LogLevel>(passLevel),
                  "ProcessGUReqs Start: Session %1", sessionKey_);
   }
   if (taken) {
      if (verbose && Admits(Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE, "Picked up triggered filters");
      }
      for (const Lattix::Ref<GUReq>& request : requests_) {
         if (request->state == GUREQ_IDLE) {
            LATTIX_ASSERT(!request->triggeredFilters);
            request->state = GUREQ_TRIGGERED;
            request->triggeredFilters = taken;
         } else if (request->state == GUREQ_TRIGGERED) {
            LATTIX_ASSERT(request->triggeredFilters);
            if (request->triggeredFilters != taken) {
               request->triggeredFilters->insert(taken->begin(), taken->end());
            }
         }
      }
   }
   std::vector<Lattix::Ref<GUReq>> delivery;
   bool followed = false;
   for (auto it = requests_.begin(); it != requests_.end();) {
      Lattix::Ref<GUReq> request = *it;
      ScopedOpId opId(request->opID);
      LATTIX_ASSERT(request->state != GUREQ_DONE);
      try {
         ComputeGUReq(*request);
      } catch (const Core::InvalidCollectorVersion::Exception& exception) {
         LATTIX_ASSERT(dynamic_cast<Core::InvalidCollectorVersion*>(exception.GetFault()) != nullptr);
         request->fault = exception.GetFault();
         request->result = nullptr;
         request->state = GUREQ_DONE;
      } catch (const std::exception& exception) {
         Logger* logger = Lattix::Service::GetDefaultLogger();
         if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
            Logger::Log(logger, Lattix::Service::LOG_ERROR, "Unexpected exception thrown while processing updates: %1",
                        std::string(exception.what()));
         }
         Lattix::Panic("%s", "Unexpected exception in property collector");
      }
      SetCurrentSession(nullptr);
      if (request->state == GUREQ_DONE) {
         if (verbose && Admits(Lattix::Service::LOG_VERBOSE)) {
            Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE, "GUReq complete: %1",
                        request->ToString());
         }
         it = requests_.erase(it);
         delivery.push_back(request);
         followed = it != requests_.end();
         for (auto later = it; later != requests_.end();) {
            if (!request->CanShareResult(**later)) {
               ++later;
               continue;
            }
            (*later)->result = request->result;
            (*later)->fault = request->fault;
            (*later)->state = GUREQ_DONE;
            if (verbose && Admits(Lattix::Service::LOG_VERBOSE)) {
               Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE, "Reusing result for GUReq: %1",
                           (*later)->ToString());
            }
            delivery.push_back(*later);
            later = requests_.erase(later);
         }
         break;
      }
      request->state = GUREQ_IDLE;
      request->triggeredFilters = nullptr;
      ++it;
   }
   ApplyQueuedOps(delivery, followed);
   size_t updates = Deliver(delivery);
   if (Admits(Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_TRIVIA,
                  "ProcessGUReqs End: Session %1 (%2 filter updates, %3 GUReqs)", sessionKey_,
                  static_cast<int64_t>(updates), static_cast<int64_t>(delivery.size()));
   }
   GUThreadMarker::Unmark();
}

void PropertyCollectorImpl::ApplyQueuedOps(std::vector<Lattix::Ref<GUReq>>& delivery, bool retrigger)
{
   ReleaseList released;
   {
      LockGuard guard(*lock_);
      readLocked_ = false;
      bool sharing = !delivery.empty();
      std::deque<QueuedOp> ops;
      ops.swap(queuedOps_);
      for (QueuedOp& op : ops) {
         if (destroyed_) {
            DropAfterDestroy(op, delivery, released);
            continue;
         }
         SetCurrentSession(op.activation.Get());
         switch (op.kind) {
         case QUEUED_CREATE_FILTER:
            filters_.emplace(op.filter.Get(), op.filter);
            triggeredFilters_->emplace(op.filter.Get(), op.filter);
            sharing = false;
            retrigger = true;
            break;
         case QUEUED_DESTROY_FILTER:
            if (op.filter->GetCollector() != nullptr) {
               RemoveFilter(op.filter.Get());
               released.emplace_back(op.filter, op.activation);
            }
            sharing = false;
            break;
         case QUEUED_ADD_GUREQ:
            if (sharing && delivery.front()->CanShareResult(*op.request)) {
               op.request->result = delivery.front()->result;
               op.request->fault = delivery.front()->fault;
               op.request->state = GUREQ_DONE;
               delivery.push_back(op.request);
            } else {
               requests_.push_back(op.request);
               retrigger = true;
            }
            break;
         case QUEUED_CANCEL_WAIT:
            CancelAllGUReqs(delivery);
            break;
         case QUEUED_GUREQ_TIMEOUT:
            if (ExpireGUReq(op.request.Get())) {
               retrigger = true;
            }
            break;
         case QUEUED_DESTROY_COLLECTOR:
            DestroyLocked(delivery);
            for (auto& entry : filters_) {
               released.emplace_back(entry.second, op.activation);
            }
            filters_.clear();
            retrigger = false;
            break;
         default:
            LATTIX_NOT_REACHED();
         }
         SetCurrentSession(nullptr);
      }
      if (retrigger || !triggeredFilters_->empty()) {
         if (Admits(Lattix::Service::LOG_TRIVIA)) {
            Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_TRIVIA,
                        "ApplyQueuedOps (TriggerProcessGUReqs): Session %1", sessionKey_);
         }
         TriggerProcessGUReqs();
      }
   }
   for (auto& entry : released) {
      SetCurrentSession(entry.second.Get());
      entry.first->Release();
      SetCurrentSession(nullptr);
   }
}

void PropertyCollectorImpl::DropAfterDestroy(QueuedOp& op, std::vector<Lattix::Ref<GUReq>>& delivery,
                                             ReleaseList& released)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread() && destroyed_);
   switch (op.kind) {
   case QUEUED_ADD_GUREQ:
      // Its call waits for an answer: it ends as the destroy's own requests did.
      CancelGUReq(op.request.Get());
      delivery.push_back(op.request);
      break;
   case QUEUED_CREATE_FILTER:
      // Registered when it was made; released so that nothing keeps the collector.
      if (op.filter->GetCollector() != nullptr) {
         op.filter->Detach();
         released.emplace_back(op.filter, op.activation);
      }
      break;
   default:
      // Destroyed filters, cancels, expiries and a second destroy: nothing is left to act on.
      break;
   }
}

size_t PropertyCollectorImpl::Deliver(std::vector<Lattix::Ref<GUReq>>& delivery)
{
   size_t updates = 0;
   for (const Lattix::Ref<GUReq>& request : delivery) {
      ScopedOpId opId(request->opID);
      if (request->timer) {
         request->timer->Cancel();
         request->timer = nullptr;
      }
      try {
         if (request->completion) {
            request->completion(request->fault.Get(), request->result.Get());
         }
         if (request->result) {
            updates += static_cast<size_t>(request->result->GetFilterSet()->GetLength());
         }
      } catch (const std::exception& exception) {
         Logger* logger = Lattix::Service::GetDefaultLogger();
         if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
            Logger::Log(logger, Lattix::Service::LOG_WARNING,
                        "PropertyCollectorImpl::ProcessGUReqs: Unhandled exception delivering updates: %1",
                        std::string(exception.what()));
         }
      }
      request->completion = nullptr;
      request->collector = nullptr;
   }
   return updates;
}

void PropertyCollectorImpl::OnGUReqDone(PropertyCollectorImpl* collector, Activation* activation,
                                        MethodFault* fault, UpdateSet* result)
{
   --collector->blockingCalls_;
   if (fault != nullptr) {
      activation->GetResponse()->SetFault(fault);
      return;
   }
   ScopedOpTimer timer("SetDone", collector->setDoneTime_.Get());
   activation->GetResponse()->SetResult(result);
}

void PropertyCollectorImpl::CancelWaitForUpdates()
{
   std::vector<Lattix::Ref<GUReq>> delivery;
   {
      LockGuard guard(*lock_);
      if (readLocked_) {
         queuedOps_.push_back({QUEUED_CANCEL_WAIT, nullptr, nullptr, GetCurrentSession()});
      } else {
         LATTIX_ASSERT(queuedOps_.empty());
         CancelAllGUReqs(delivery);
      }
   }
   Deliver(delivery);
}

void PropertyCollectorImpl::CancelAllGUReqs(std::vector<Lattix::Ref<GUReq>>& delivery)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread() && !readLocked_);
   for (auto it = requests_.begin(); it != requests_.end();) {
      Lattix::Ref<GUReq> request = *it;
      if (request->state == GUREQ_DONE) {
         ++it;
         continue;
      }
      CancelGUReq(request.Get());
      delivery.push_back(request);
      it = requests_.erase(it);
   }
}

void PropertyCollectorImpl::CancelGUReq(GUReq* request)
{
   request->fault = Fault::RequestCanceled::Create();
   if (request->timer) {
      request->timer->Cancel();
      request->timer = nullptr;
   }
   request->state = GUREQ_DONE;
}

void PropertyCollectorImpl::OnGUReqTimeout(GUReq* request)
{
   LockGuard guard(*lock_);
   if (readLocked_) {
      queuedOps_.push_back({QUEUED_GUREQ_TIMEOUT, nullptr, request, nullptr});
      return;
   }
   LATTIX_ASSERT(queuedOps_.empty());
   if (ExpireGUReq(request)) {
      TriggerProcessGUReqs();
   }
}

bool PropertyCollectorImpl::ExpireGUReq(GUReq* request)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread() && !readLocked_);
   if (!request->timer || request->state == GUREQ_DONE) {
      return false;
   }
   request->timer = nullptr;
   request->wait = false;
   return true;
}

} // namespace PropertyCollectorInt
} // namespace Plexo
