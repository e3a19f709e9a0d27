/*
 * Runs one property filter for its collector, turning change notices into filter updates.
 * NotifyChange and NotifyMultiChange note objects under intakeMutex_ and post a pool task, whose
 * RunTrigger tells the collector under lock_. ComputeUpdate later hands the noted objects to the
 * update checker and appends what it finds to the result. lock_ comes from the collector and,
 * where both are held, is taken before intakeMutex_. Detach must come before Release, which
 * asserts it.
 */
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {
namespace PropertyCollectorInt {

namespace {

using Lattix::Service::Logger;
using Lattix::System::LockGuard;

// Runs while the constructor initialises its base class, so a filter can be made only on a thread
// with a current session; elsewhere the exception leaves before any member is set.
std::string NewFilterId()
{
   Activation* activation = GetCurrentSession();
   if (activation == nullptr || activation->GetSession() == nullptr) {
      throw Lattix::WrongThreadException();
   }
   return GetSessionLogKey(activation->GetSession());
}

// The constructor compiles the rules once, under the version of the activation that creates the
// filter. ComputeUpdate later passes the same rules to the checker.
Lattix::Ref<PropertyProviderGraph::Rules> CompileFilterSpec(FilterSpec* spec)
{
   Lattix::Ref<FilterSpecArray> specs(FilterSpecArray::Create());
   specs->Append(spec);
   Activation* activation = GetCurrentSession();
   Version* version = activation != nullptr ? activation->GetVersion() : nullptr;
   return Lattix::Ref<PropertyProviderGraph::Rules>(new PropertyProviderGraph::Rules(version, specs.Get()));
}

bool Admits(Lattix::Service::LogLevel level)
{
   Logger* logger = GetPropertyCollectorLogger();
   return LATTIX_LOG_ENABLED(logger, level);
}

// The application's pool serves when the system has none of its own.
Lattix::System::ThreadPool* GetPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

} // namespace

FilterImpl::FilterImpl(PropertyCollectorImpl* collector, FilterSpec* spec, bool partialUpdates, int32_t historySize)
   : PropertyProviderMixin(NewFilterId(), false),
     collector_(collector),
     resolver_(collector->GetAdapterServer()),
     spec_(spec),
     partialUpdates_(partialUpdates),
     historySize_(historySize),
     rules_(CompileFilterSpec(spec)),
     lock_(collector->GetLock()),
     sessionKey_(collector->GetSessionKey())
{
}

FilterImpl::~FilterImpl()
{
}

// Returns null once Release has run. A reference handed out earlier keeps its spec alive.
Lattix::Ref<FilterSpec> FilterImpl::GetSpec()
{
   LockGuard guard(*lock_);
   return spec_;
}

bool FilterImpl::IsPartialUpdates()
{
   return partialUpdates_;
}

void FilterImpl::Invoke(const ManagedMethod* method, const MethodArguments& arguments, Lattix::Ref<Any>& result)
{
   method->InvokeLocal(this, arguments, result);
}

// Gives "(session key, reference)", with "null" in place of the key after Detach and the object id
// when there is no reference.
std::string FilterImpl::ToString() const
{
   Lattix::Ref<MoRef> moRef = const_cast<FilterImpl*>(this)->GetMoRef();
   std::string self = moRef ? moRef->ToString() : GetObjectId();
   return "(" + (attached_.load() ? sessionKey_ : std::string("null")) + ", " + self + ")";
}

// Release takes lock_ itself and tears down the checker, so it runs after the guarded block, and
// only if DestroyFilterLocked asks for it. keep holds the filter alive in case the collector gives
// up its reference during that call. After Detach collector_ is null, so calling again does
// nothing.
void FilterImpl::Destroy()
{
   Lattix::Ref<FilterImpl> keep(this);
   bool release = false;
   {
      LockGuard guard(*lock_);
      if (collector_) {
         release = collector_->DestroyFilterLocked(this);
      }
   }
   if (release) {
      Release();
   }
}

// Takes no lock itself, yet Destroy and RunTrigger read collector_ under lock_, so the caller must
// hold it. attached_ is atomic because the notify methods read it without that lock.
void FilterImpl::Detach()
{
   attached_.store(false);
   collector_ = nullptr;
}

void FilterImpl::Release()
{
   LATTIX_ASSERT(!attached_.load());
   Lattix::Ref<PropertyProviderGraph::UpdateChecker> checker;
   {
      LockGuard guard(*lock_);
      // Moved out under lock_ but destroyed after the block. Taking listeners off while holding
      // intakeMutex_ could deadlock with a journal that holds its own mutex and waits in
      // NotifyChange, so the intake is cleared only at the end.
      checker = std::move(checker_);
      checker_ = nullptr;
   }
   // Takes the listeners off the providers.
   checker = nullptr;
   objectCount_.store(0);
   resolver_->UnregisterObject(this);
   Lattix::Ref<FilterSpec> spec;
   {
      LockGuard guard(*lock_);
      spec = std::move(spec_);
      spec_ = nullptr;
   }
   std::lock_guard<std::mutex> intake(intakeMutex_);
   triggered_.clear();
   destroyed_.clear();
}

// Runs with the journal's mutex held, so it takes only intakeMutex_, never lock_, and leaves the
// real work to the pool. Notices are keyed by object id: five changes to one object before the
// next computation leave one entry.
void FilterImpl::NotifyChange(MoRef* object, bool destroyed)
{
   if (!attached_.load()) {
      if (Admits(Lattix::Service::LOG_INFO)) {
         Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_INFO,
                     "NotifyChange for %1: ignoring filter '%2' as it has been marked as destroyed and will be "
                     "freed later.",
                     object->GetId(), ToString());
      }
      return;
   }
   const bool traced = IsTracedObject(object);
   if (traced && Admits(Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                  "NotifyChange called on %1 for MoID %2 with destroyed = %3", ToString(), object->GetId(),
                  destroyed ? "true" : "false");
   }
   std::lock_guard<std::mutex> intake(intakeMutex_);
   if (destroyed) {
      // Kept apart from triggered_, so an object may be in both maps; ComputeUpdate then marks the
      // destruction last.
      destroyed_[object->GetId()] = object;
   } else {
      bool added = triggered_.emplace(object->GetId(), Lattix::Ref<MoRef>(object)).second;
      if (traced) {
         if (added) {
            ++traceCount_;
         }
         if (Admits(Lattix::Service::LOG_VERBOSE)) {
            Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                        added ? "Added %1 to FilterImpl::_triggered" : "%1 is already in FilterImpl::_triggered",
                        object->GetId());
         }
      }
   }
   PostTrigger();
}

void FilterImpl::NotifyMultiChange(const std::vector<Lattix::Ref<MoRef>>& objects)
{
   if (!attached_.load()) {
      return;
   }
   bool anyTraced = false;
   for (const Lattix::Ref<MoRef>& object : objects) {
      if (IsTracedObject(object.Get())) {
         anyTraced = true;
         if (Admits(Lattix::Service::LOG_VERBOSE)) {
            Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                        "NotifyMultiChange called on %1 with %2 in the set", ToString(), object->GetId());
         }
      }
   }
   if (anyTraced) {
      ++traceCount_;
   }
   std::lock_guard<std::mutex> intake(intakeMutex_);
   for (const Lattix::Ref<MoRef>& object : objects) {
      triggered_[object->GetId()] = object;
   }
   PostTrigger();
}

// At most one task waits at a time, so a burst of notices costs one trigger. The captured
// reference keeps the filter alive until the task has run.
void FilterImpl::PostTrigger()
{
   // Intake mutex held.
   if (triggerPosted_) {
      return;
   }
   triggerPosted_ = true;
   Lattix::Ref<FilterImpl> self(this);
   GetPool()->Post([self] { self->RunTrigger(); });
}

void FilterImpl::RunTrigger()
{
   LockGuard guard(*lock_);
   {
      std::lock_guard<std::mutex> intake(intakeMutex_);
      // Cleared before the collector is told: a notice that arrives from here on posts a new task
      // instead of relying on this one.
      triggerPosted_ = false;
   }
   if (collector_) {
      collector_->TriggerFilter(this);
   }
}

void FilterImpl::ResetChecker()
{
   if (checker_) {
      checker_->Reset();
   }
}

// Must run on a thread marked by GUThreadMarker. The first call creates the checker; later ones
// feed it the noted objects first. A negative budget means no limit; otherwise the object updates
// added are taken off, so 100 with 30 added leaves 70. A fault or Lattix exception is logged, adds
// nothing to the result, leaves the budget alone and returns false.
bool FilterImpl::ComputeUpdate(Activation* activation, int64_t base, int64_t newVersion, int32_t& budget,
                               UpdateSet* result)
{
   LATTIX_ASSERT(GUThreadMarker::IsMarked());
   SetCurrentSession(activation);
   Lattix::Ref<FilterUpdate> update(FilterUpdate::Create());
   update->SetFilter(GetMoRef().Get());
   update->SetObjectSet(DataArray<Core::PropertyCollector::ObjectUpdate>::Create());
   update->SetMissingSet(DataArray<Core::PropertyCollector::MissingObject>::Create());
   Lattix::Ref<MethodFault> error;
   bool changed = false;
   try {
      if (!checker_) {
         Lattix::Ref<AdapterServerLookup> lookup(new AdapterServerLookup(resolver_.Get()));
         Lattix::Ref<PropertyProviderGraph::UpdateChecker> checker(new PropertyProviderGraph::UpdateChecker(
            lookup.Get(), this, partialUpdates_, static_cast<uint32_t>(historySize_), newVersion, rules_.Get()));
         // Release and the statistics read the reference under the lock.
         LockGuard guard(*lock_);
         checker_ = checker;
      } else if (!checker_->HasLeftoverUpdates()) {
         // Reached only when the checker has no leftover updates; until then the notices stay in
         // the maps for a later computation. Swapping them out keeps intakeMutex_ short, so
         // notifying threads do not wait while objects are marked.
         ObjectMap triggered;
         ObjectMap destroyed;
         {
            std::lock_guard<std::mutex> intake(intakeMutex_);
            triggered.swap(triggered_);
            destroyed.swap(destroyed_);
         }
         for (const auto& entry : triggered) {
            checker_->MarkChanged(entry.second.Get(), false);
         }
         for (const auto& entry : destroyed) {
            checker_->MarkChanged(entry.second.Get(), true);
         }
      }
      if (traceCount_.load() > 0 && Admits(Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                     "Computing update for filter %1, version %2 -> %3.", ToString(), base, newVersion);
      }
      changed = checker_->ComputeUpdate(base, newVersion, budget, update.Get());
      objectCount_.store(checker_->GetObjectCount());
   } catch (const MethodFault::Exception& exception) {
      error = exception.GetFault();
   } catch (const Lattix::Exception& exception) {
      Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
      fault->SetReason(exception.GetMessage());
      error = fault.Get();
   }
   // Reached after either catch clause too, so the pool thread does not keep this activation as
   // its current session.
   SetCurrentSession(nullptr);
   if (error) {
      changed = false;
      if (Admits(Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                     "Computing filter %1 failed: %2", ToString(), error->GetType()->GetName());
      }
   } else {
      // An update with neither objects nor missing entries is left out of the result.
      const int32_t added = update->GetObjectSet()->GetLength();
      if (added > 0 || update->GetMissingSet()->GetLength() > 0) {
         result->GetFilterSet()->Append(update.Get());
      }
      if (budget >= 0) {
         LATTIX_ASSERT(budget >= added);
         budget -= added;
      }
   }
   // One count is used up per computation, so a count of three keeps these messages on for three
   // computations.
   if (traceCount_.load() > 0) {
      --traceCount_;
      if (Admits(Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE,
                     "Calculated update on filter %1, newVersion: %2", ToString(), changed ? "true" : "false");
      }
   }
   return changed;
}

} // namespace PropertyCollectorInt
} // namespace Plexo
