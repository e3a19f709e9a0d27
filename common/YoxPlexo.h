#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"

// The registry of the objects the agent serves: registered under their MoRef
// id, looked up again from the MoRefs of requests, counted per class for the
// profiler's report. Every broken registration rule is fatal.
namespace YoxPlexo {

// Registers object under name, or under its MoRef id when name is empty. The
// id must be non-empty without "/", the MoRef this process's own; a key that
// is already registered is fatal.
void RegisterManagedObject(Plexo::ManagedObject* object, const std::string& name);
void RegisterManagedObjectById(Plexo::ManagedObject* object);
// True when the registry held the object. A served-object base must be held
// under its write lock; the object is told it is destroyed.
bool UnregisterManagedObject(Plexo::ManagedObject* object);
// Once: stores and registers the service-instance object.
void SetServiceInstance(Plexo::ManagedObject* object);
// Null before SetServiceInstance and once the SOAP adapters have stopped.
Lattix::Ref<Plexo::ManagedObject> GetServiceInstance();
// Drops the stored object (it stays registered); the SOAP adapters' stop.
void ClearServiceInstance();

// The registered object of the MoRef, whatever its type.
bool ResolveMoRef(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out);
// The registered object when its managed type is the MoRef's or derives from it.
bool LookupMoRef(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out);
bool TryGetObject(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out);
// Throws Plexo::Fault::ManagedObjectNotFound carrying the MoRef.
void GetObjectOrThrow(const Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out);

// The user of the session object "realUser", "<no user>" without one.
std::string GetSessionUserName(Lattix::Session* session);

// Counts the registered objects per class and publishes the counts with
// their providers' journal values into builder.
void ReportManagedObjectStats(Lattix::PerfCounter::LwStatsBuilder& builder);

// Whether the API server has started; until then served objects neither
// record nor count their changes.
bool IsServerStarted();
void SetServerStarted(bool started);

// The registry's logger: the one installed at initialisation, else the default.
Lattix::Service::Logger* GetLogger();
void SetLogger(Lattix::Service::Logger* logger);

} // namespace YoxPlexo

// Visits the registered objects, counting them per class and collecting the
// property providers whose values the statistics report adds up.
class ManagedObjectMapper : public Plexo::MoRefRegistry::Visitor {
public:
   // Collects the values one class's providers report.
   class Stats : public Lattix::PerfCounter::LwStatsBuilder {
   public:
      void PushName(const std::string&) override {}
      void PushName(const std::string&, const std::string&) override {}
      void PopName() override {}
      void PushScope() override {}
      void PopScope() override {}
      std::string GetCurrentPath() override { return std::string(); }
      Lattix::PerfCounter::LwAccumulator* GetAccumulator(const std::string& name, int64_t value,
                                                         const Lattix::PerfCounter::FactoryBase& factory) override;
      // Adds up the values of the known names; "#<property>" is a property's cache size.
      void AddCounter(const std::string& name, int64_t value) override { Add(name, value); }
      Lattix::PerfCounter::LwAccumulator* MergeAccumulator(const std::string& name,
                                                           const Lattix::PerfCounter::LwAccumulator& other,
                                                           const Lattix::PerfCounter::FactoryBase& factory) override;
      void Add(const std::string& name, int64_t value);

      int64_t instanceCount = 0;
      int64_t numJournalEntries = 0;
      int64_t totalEntryVersions = 0;
      int64_t totalSize = 0;
      int64_t overflows = 0;
      int64_t erpVersionMappingCount = 0;
      int64_t erpVersionsSize = 0;
      int64_t erpOverflows = 0;
      std::unordered_map<std::string, int64_t> propertyCacheSizes;
   };

   ManagedObjectMapper();

   void Visit(Lattix::Object* object) override;
   // Asks every collected provider for its values, then publishes into builder.
   void Publish(Lattix::PerfCounter::LwStatsBuilder& builder);

private:
   void CollectProviderStats();
   void PublishClass(Lattix::PerfCounter::LwStatsBuilder& builder, const std::string& className, const Stats& stats);

   std::unordered_map<std::string, Stats> classes_;
   std::deque<std::pair<Lattix::Ref<Plexo::PropertyProviderMixin>, Stats*>> providers_;
   int64_t classCount_ = 0;
   int64_t journalEntries_ = 0;
   int64_t journalEntryVersions_ = 0;
   int64_t journalSize_ = 0;
   int64_t journalOverflows_ = 0;
   int64_t versionMappingCount_ = 0;
   int64_t versionsSize_ = 0;
   int64_t versionMapOverflows_ = 0;
};
