#include "common/YoxPlexo.h"

#include <atomic>
#include <mutex>
#include <typeinfo>

#include "common/YoxMoBase.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace YoxPlexo {

namespace {

const char* const kNoUser = "<no user>";
const char* const kRealUser = "realUser";

std::atomic<bool> serverStarted{false};
std::atomic<Lattix::Service::Logger*> plexoLogger{nullptr};

struct ServiceInstance {
   std::mutex lock;
   Lattix::Ref<Plexo::ManagedObject> object;
};

ServiceInstance& GetServiceInstanceRecord()
{
   static ServiceInstance* const record = new ServiceInstance;
   return *record;
}

Lattix::Ref<Plexo::MoRef> RequireMoRef(Plexo::ManagedObject* object)
{
   LATTIX_ASSERT(object != nullptr);
   Lattix::Ref<Plexo::MoRef> moRef = object->GetMoRef();
   LATTIX_ASSERT(moRef.Get() != nullptr);
   return moRef;
}

// The registered object of a MoRef of this process's own server, or null.
Lattix::Ref<Plexo::ManagedObject> FindRegistered(const Plexo::MoRef* moRef)
{
   if (moRef == nullptr || !moRef->GetKey()->IsLocal()) {
      return Lattix::Ref<Plexo::ManagedObject>();
   }
   Lattix::Ref<Lattix::Object> found = Plexo::MoRefRegistry::Lookup(moRef->GetId());
   return Lattix::Ref<Plexo::ManagedObject>(dynamic_cast<Plexo::ManagedObject*>(found.Get()));
}

} // namespace

void RegisterManagedObject(Plexo::ManagedObject* object, const std::string& name)
{
   Lattix::Ref<Plexo::MoRef> moRef = RequireMoRef(object);
   const std::string& id = moRef->GetId();
   LATTIX_ASSERT(!id.empty() && id.find('/') == std::string::npos);
   LATTIX_ASSERT(moRef->GetKey()->IsLocal());
   try {
      Plexo::MoRefRegistry::Register(moRef.Get(), object, name.empty() ? id : name);
   } catch (const Lattix::AlreadyExistsException&) {
      Lattix::Service::Logger* logger = GetLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR,
                                      "[YoxPlexo] Double register of key: '%1' and name: '%2'", id, name);
      }
      LATTIX_NOT_REACHED();
   }
   YoxMoBase* base = dynamic_cast<YoxMoBase*>(object);
   if (base != nullptr) {
      base->MarkRegistered();
   }
}

void RegisterManagedObjectById(Plexo::ManagedObject* object)
{
   RegisterManagedObject(object, std::string());
}

bool UnregisterManagedObject(Plexo::ManagedObject* object)
{
   Lattix::Ref<Plexo::MoRef> moRef = RequireMoRef(object);
   YoxMoBase* base = dynamic_cast<YoxMoBase*>(object);
   if (base != nullptr) {
      LATTIX_ASSERT(base->IsWriteLocked());
      LATTIX_ASSERT(base->GetRegistrationState() == YoxMoBase::REGISTERED);
   }
   // Only this server's own keys ever hold a registration.
   bool removed = moRef->GetKey()->IsLocal() && Plexo::MoRefRegistry::Unregister(moRef.Get());
   object->ReleaseChangeListeners();
   return removed;
}

void SetServiceInstance(Plexo::ManagedObject* object)
{
   ServiceInstance& record = GetServiceInstanceRecord();
   {
      std::lock_guard<std::mutex> guard(record.lock);
      LATTIX_ASSERT(record.object.Get() == nullptr);
      record.object = object;
   }
   RegisterManagedObjectById(object);
}

Lattix::Ref<Plexo::ManagedObject> GetServiceInstance()
{
   ServiceInstance& record = GetServiceInstanceRecord();
   std::lock_guard<std::mutex> guard(record.lock);
   return record.object;
}

void ClearServiceInstance()
{
   Lattix::Ref<Plexo::ManagedObject> dropped;
   ServiceInstance& record = GetServiceInstanceRecord();
   std::lock_guard<std::mutex> guard(record.lock);
   dropped.Swap(record.object);
}

bool ResolveMoRef(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out)
{
   out = FindRegistered(moRef);
   return out.Get() != nullptr;
}

bool LookupMoRef(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out)
{
   out = nullptr;
   Lattix::Ref<Plexo::ManagedObject> found = FindRegistered(moRef);
   if (found.Get() == nullptr) {
      return false;
   }
   Plexo::ManagedObjectType* type = found->GetManagedType();
   if (type == nullptr || !type->IsSubtypeOf(moRef->GetManagedType())) {
      return false;
   }
   out = found;
   return true;
}

bool TryGetObject(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out)
{
   return LookupMoRef(moRef, out);
}

void GetObjectOrThrow(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out)
{
   if (LookupMoRef(moRef, out)) {
      return;
   }
   Lattix::Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
   fault->SetObj(const_cast<Plexo::MoRef*>(moRef));
   fault->Throw();
}

std::string GetSessionUserName(Lattix::Session* session)
{
   if (session == nullptr) {
      return kNoUser;
   }
   Lattix::Ref<Lattix::SessionObject> attribute;
   session->GetSessionObject(kRealUser, attribute);
   Lattix::SessionAuthData* user = dynamic_cast<Lattix::SessionAuthData*>(attribute.Get());
   return user != nullptr ? user->GetUserName() : kNoUser;
}

void ReportManagedObjectStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   ManagedObjectMapper mapper;
   Plexo::MoRefRegistry::ForEachRegistered(mapper);
   mapper.Publish(builder);
}

bool IsServerStarted()
{
   return serverStarted.load(std::memory_order_acquire);
}

void SetServerStarted(bool started)
{
   serverStarted.store(started, std::memory_order_release);
}

Lattix::Service::Logger* GetLogger()
{
   Lattix::Service::Logger* logger = plexoLogger.load(std::memory_order_acquire);
   if (logger != nullptr) {
      return logger;
   }
   LATTIX_ASSERT(Lattix::IsStaticInitCompleted());
   return Lattix::Service::GetDefaultLogger();
}

void SetLogger(Lattix::Service::Logger* logger)
{
   plexoLogger.store(logger, std::memory_order_release);
}

} // namespace YoxPlexo

Lattix::PerfCounter::LwAccumulator* ManagedObjectMapper::Stats::GetAccumulator(
   const std::string&, int64_t, const Lattix::PerfCounter::FactoryBase&)
{
   LATTIX_NOT_REACHED();
}

Lattix::PerfCounter::LwAccumulator* ManagedObjectMapper::Stats::MergeAccumulator(
   const std::string&, const Lattix::PerfCounter::LwAccumulator&, const Lattix::PerfCounter::FactoryBase&)
{
   LATTIX_NOT_REACHED();
}

void ManagedObjectMapper::Stats::Add(const std::string& name, int64_t value)
{
   if (!name.empty() && name[0] == '#') {
      propertyCacheSizes[name.substr(1)] += value;
      return;
   }
   static const std::pair<const char*, int64_t Stats::*> fields[] = {
      {"NumJournalEntries", &Stats::numJournalEntries},
      {"TotalEntryVersions", &Stats::totalEntryVersions},
      {"TotalSize", &Stats::totalSize},
      {"Overflows", &Stats::overflows},
      {"ERPVersionMappingCount", &Stats::erpVersionMappingCount},
      {"ERPVersionsSize", &Stats::erpVersionsSize},
      {"ERPOverflows", &Stats::erpOverflows},
   };
   for (const auto& field : fields) {
      if (name == field.first) {
         this->*field.second += value;
         return;
      }
   }
}

ManagedObjectMapper::ManagedObjectMapper() : classes_(1)
{
   classes_.max_load_factor(1.0f);
}

void ManagedObjectMapper::Visit(Lattix::Object* object)
{
   // The registry's lock is held: only count and keep references here.
   Stats& stats = classes_[Lattix::GetTypeName(typeid(*object))];
   ++stats.instanceCount;
   Plexo::PropertyProviderMixin* provider = dynamic_cast<Plexo::PropertyProviderMixin*>(object);
   if (provider != nullptr) {
      providers_.emplace_back(Lattix::Ref<Plexo::PropertyProviderMixin>(provider), &stats);
   }
}

void ManagedObjectMapper::CollectProviderStats()
{
   for (auto& entry : providers_) {
      entry.first->ReportStats(*entry.second);
   }
}

void ManagedObjectMapper::Publish(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   CollectProviderStats();
   for (const auto& entry : classes_) {
      PublishClass(builder, entry.first, entry.second);
   }
   builder.AddCounter("EntryCount", classCount_);
   builder.PushName("PropJournalStats");
   builder.AddCounter("TotalCount", classCount_);
   builder.AddCounter("TotalJournalEntriesCount", journalEntries_);
   builder.AddCounter("TotalOverflows", journalOverflows_);
   builder.AddCounter("TotalJournalEntryVersionsCount", journalEntryVersions_);
   builder.AddCounter("TotalJournalSize", journalSize_);
   builder.PopName();
   builder.PushName("ERProviderMixin");
   builder.AddCounter("TotalVersionMappingCount", versionMappingCount_);
   builder.AddCounter("TotalVersionsSize", versionsSize_);
   builder.AddCounter("TotalOverflows", versionMapOverflows_);
   builder.PopName();
}

void ManagedObjectMapper::PublishClass(Lattix::PerfCounter::LwStatsBuilder& builder, const std::string& className,
                                       const Stats& stats)
{
   std::string shownName = className;
   size_t prefix = shownName.find("class ");
   if (prefix != std::string::npos) {
      shownName.erase(prefix, 6);
   }
   builder.PushName("Class", shownName);
   builder.AddCounter("InstanceCount", stats.instanceCount);
   builder.PushName("PropJournalStats");
   builder.AddCounter("JournalEntriesCount", stats.numJournalEntries);
   builder.AddCounter("JournalEntryVersionsCount", stats.totalEntryVersions);
   builder.AddCounter("JournalSize", stats.totalSize);
   builder.PopName();
   builder.PushName("ERProviderMixin");
   builder.AddCounter("VersionMappingCount", stats.erpVersionMappingCount);
   builder.AddCounter("VersionsSize", stats.erpVersionsSize);
   builder.PopName();
   for (const auto& property : stats.propertyCacheSizes) {
      builder.PushName("Property", property.first);
      builder.AddCounter("TotalCacheSize", property.second);
      builder.PopName();
   }
   builder.PopName();

   ++classCount_;
   journalEntries_ += stats.numJournalEntries;
   journalEntryVersions_ += stats.totalEntryVersions;
   journalSize_ += stats.totalSize;
   journalOverflows_ += stats.overflows;
   versionMappingCount_ += stats.erpVersionMappingCount;
   versionsSize_ += stats.erpVersionsSize;
   versionMapOverflows_ += stats.erpOverflows;
}
