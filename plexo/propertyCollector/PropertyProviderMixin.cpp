#include "plexo/propertyCollector/PropertyProviderMixin.h"

#include <exception>
#include <utility>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/posix/Time.h"
#include "lattix/system/DateTime.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyProviderSettings.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Lattix::Service::Logger;

std::string GetPropertyName(const std::string& path)
{
   std::string name;
   return PropertyPath::CopyComponentAt(path, 0, name);
}

// "/PropertyStats/Prop='<declaring type>.<property>'/TotalTime", made on first use.
Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> GetPropertyStats(const ManagedProperty* property)
{
   std::string name = "/PropertyStats/Prop='" + property->GetDeclaringType()->GetName() + "." +
                      property->GetName() + "'/TotalTime";
   return Lattix::PerfCounter::GetPublishedAccumulatorMap()->GetOrCreate(
      name, Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>());
}

// Feeds the milliseconds the scope took into the accumulator, when there is one.
class StatsTimer {
public:
   explicit StatsTimer(Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> accumulator)
      : accumulator_(std::move(accumulator)),
        start_(accumulator_.IsNull() ? 0 : Lattix::System::GetSystemTimerMicros())
   {
   }
   ~StatsTimer()
   {
      if (!accumulator_.IsNull()) {
         accumulator_->Add(static_cast<int64_t>((Lattix::System::GetSystemTimerMicros() - start_) / 1000));
      }
   }
   StatsTimer(const StatsTimer&) = delete;
   StatsTimer& operator=(const StatsTimer&) = delete;

private:
   Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator> accumulator_;
   uint64_t start_;
};

} // namespace

PropertyProviderMixin::PropertyProviderMixin(const std::string& objectId, bool cacheValues)
   : objectId_(objectId), cacheOnRead_(cacheValues), cacheValuesOnWrite_(cacheValues)
{
   IsExtendedPropStatsEnabled();
}

PropertyProviderMixin::~PropertyProviderMixin()
{
   Lattix::ObjectImpl::DecRefIfSet(journal_.load(std::memory_order_acquire));
   MoRef* moRef = moRef_.load(std::memory_order_acquire);
   if (moRef != nullptr) {
      moRef->DecRef();
   }
}

// --- Identity and journal ---

Lattix::Ref<MoRef> PropertyProviderMixin::GetMoRef()
{
   MoRef* installed = moRef_.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return Lattix::Ref<MoRef>(installed);
   }
   ManagedObjectType* type = GetManagedType();
   if (type == nullptr) {
      return Lattix::Ref<MoRef>();
   }
   Lattix::Ref<MoRef> made = MoRef::Create(type, objectId_);
   made->IncRef();
   if (!moRef_.compare_exchange_strong(installed, made.Get(), std::memory_order_acq_rel)) {
      made->DecRef();
      return Lattix::Ref<MoRef>(installed);
   }
   return made;
}

std::string PropertyProviderMixin::GetMoRefText()
{
   Lattix::Ref<MoRef> moRef = GetMoRef();
   return moRef.IsNull() ? std::string("null") : moRef->ToString();
}

PropertyJournal* PropertyProviderMixin::GetJournal()
{
   Lattix::Ref<MoRef> moRef = GetMoRef();
   PropertyJournal* installed = journal_.load(std::memory_order_acquire);
   if (installed == nullptr) {
      LATTIX_ASSERT(!moRef.IsNull());
      Lattix::Ref<PropertyJournal> made;
      CreatePropertyJournal(moRef.Get(), made);
      if (journal_.compare_exchange_strong(installed, made.Get(), std::memory_order_acq_rel)) {
         installed = made.Detach();
      }
   }
   // An object whose reference changed would record under the old one.
   LATTIX_ASSERT(installed->GetMoRef() == moRef.Get());
   return installed;
}

void PropertyProviderMixin::AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths)
{
   GetJournal()->AddListener(listener, watchedPaths);
}

void PropertyProviderMixin::RemoveChangeListener(ChangeListener* listener)
{
   // Without a journal nobody was registered.
   if (FindJournal() != nullptr) {
      GetJournal()->RemoveListener(listener);
   }
}

bool PropertyProviderMixin::HasChangesSince(int64_t version, const PropertyPathSet& paths)
{
   return GetJournal()->MayHaveChanged(version, paths);
}

void PropertyProviderMixin::ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   GetJournal()->CollectStats(builder);
}

void PropertyProviderMixin::ReleaseChangeListeners()
{
   if (FindJournal() != nullptr) {
      GetJournal()->NotifyDestroyed();
   }
}

// --- Recording ---

bool PropertyProviderMixin::RequiresWriteLock(const std::string&)
{
   return true;
}

void PropertyProviderMixin::RecordOp(int32_t op, const std::string& path)
{
   const char* opName = GetPropertyChangeOpName(op);
   bool writeLocked = IsWriteLocked();
   // Changes of ordinary properties are made under the object's write lock.
   LATTIX_ASSERT(writeLocked || !RequiresWriteLock(GetPropertyName(path)));
   Logger* logger = GetPropertyProviderLogger();
   if (writeLocked && NotifiesBeforeWriteLockRelease()) {
      pendingChanges_.Apply(path, op);
      if (LATTIX_LOG_ENABLED(logger, LOG_VERBOSE)) {
         Logger::Log(logger, LOG_VERBOSE, "RecordOp %1: %2, %3. Applied change to temp map.", opName, path,
                     objectId_);
      }
      return;
   }
   GetJournal()->RecordAndNotifyChange(path, op);
   if (LATTIX_LOG_ENABLED(logger, LOG_VERBOSE)) {
      Logger::Log(logger, LOG_VERBOSE, "RecordOp %1: %2, %3. Sent notification immediately.", opName, path,
                  objectId_);
   }
}

void PropertyProviderMixin::BeforeWriteLockRelease()
{
   Logger* logger = GetPropertyProviderLogger();
   if (LATTIX_LOG_ENABLED(logger, LOG_TRIVIA)) {
      Logger::Log(logger, LOG_TRIVIA, "BeforeWriteLockRelease called on %1 with %2 changes and _cacheValuesOnWrite = %3.",
                  objectId_, pendingChanges_.empty() ? "no" : "some", cacheValuesOnWrite_);
   }
   if (pendingChanges_.empty()) {
      return;
   }
   PropertyChangeMap changes;
   changes.swap(pendingChanges_);
   PropertyJournal::IndexedValues values;
   if (cacheValuesOnWrite_) {
      ReadChangedValues(changes, values);
   }
   GetJournal()->FlushChanges(changes, cacheValuesOnWrite_ ? &values : nullptr);
}

void PropertyProviderMixin::ReadChangedValues(const PropertyChangeMap& changes, PropertyJournal::IndexedValues& values)
{
   ManagedObjectType* type = GetManagedType();
   std::string previous;
   for (const auto& change : changes) {
      std::string name = GetPropertyName(change.first);
      if (name == previous) {
         continue;
      }
      previous = name;
      const ManagedProperty* property = type->FindProperty(name);
      LATTIX_ASSERT(property != nullptr);
      PropertyJournal::StoredValue stored;
      stored.valid = true;
      try {
         ReadPropertyValue(property, stored.value);
      } catch (const MethodFault::Exception& fault) {
         stored.value = fault.GetFault();
         stored.isFault = true;
      } catch (const Lattix::Exception& failure) {
         std::string text = Lattix::FormatToString("Error fetching property %1.%2", GetMoRefText(), name);
         Logger* logger = GetPropertyProviderLogger();
         if (LATTIX_LOG_ENABLED(logger, LOG_ERROR)) {
            Logger::Log(logger, LOG_ERROR, "%1: %2", text, failure);
         }
         Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
         fault->SetReason(text + ": " + failure.GetMessage());
         stored.value = fault.Get();
         stored.isFault = true;
      } catch (...) {
         std::string text = Lattix::FormatToString("Unexpected error fetching property %1.%2", GetMoRefText(), name);
         Lattix::Panic("%s\n", text.c_str());
      }
      values.emplace_back(property->GetIndex(), stored);
   }
}

// --- Reading one property ---

void PropertyProviderMixin::ReadPropertyValue(const ManagedProperty* property, Lattix::Ref<Any>& out)
{
   StatsTimer stats(IsExtendedPropStatsEnabled() ? GetPropertyStats(property)
                                                 : Lattix::Ref<Lattix::PerfCounter::PublishedAccumulator>());
   int64_t start = Lattix::System::GetMonotonicTimeMicros();
   property->GetAccessor()->Invoke(this, MethodArguments(), out);
   int64_t took = Lattix::System::GetMonotonicTimeMicros() - start;
   Logger* logger = GetPropertyProviderLogger();
   if (took > GetPropFetchWarningThresholdMicros() && LATTIX_LOG_ENABLED(logger, LOG_WARNING)) {
      Logger::Log(logger, LOG_WARNING, "It took %1 microseconds, %2 (hh:mm:ss.us), to get property %3 for %4", took,
                  Lattix::System::FormatDuration(took), property->GetName(), GetMoRefText());
   }
}

} // namespace Plexo
