#include "plexo/typeSystem/TypeSystemInit.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"
#include "plexo/featureStateHelper/FeatureStateHelper.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace Plexo {

namespace {

using Lattix::Service::Logger;

const char* const FILTERING_FEATURE = "PANDL_FSS";
const char* const ROOT_VERSION = "pandl.version.version0";

struct PackageEntry {
   bool versionsDone = false;
   bool typesDone = false;
   const PackageRecord* record = nullptr;
   std::vector<TypeCreationCallback> callbacks;
};

using PackageRegistry = std::unordered_map<std::string, PackageEntry>;

// Created by the first registration, discarded at the end of start-up.
std::unique_ptr<PackageRegistry>& GetRegistry()
{
   static std::unique_ptr<PackageRegistry> registry;
   return registry;
}

std::unique_ptr<std::vector<std::function<void()>>>& GetReadyQueue()
{
   static std::unique_ptr<std::vector<std::function<void()>>> queue;
   return queue;
}

struct Switches {
   std::atomic<bool> typesReady{false};
   std::atomic<bool> featureStateFiltering{false};
   std::atomic<bool> versionNegotiation{false};
   std::atomic<bool> namespaceServiceOff{false};
   std::atomic<FeatureStateQuery> installedQuery{nullptr};
   std::atomic<FeatureStateQuery> defaultQuery{nullptr};
};

Switches& GetSwitches()
{
   static Switches switches;
   return switches;
}

// Names of feature versions that start-up switched off.
std::set<std::string>& GetSwitchedOff()
{
   static std::set<std::string> names;
   return names;
}

std::string FeatureNameOf(const std::string& versionName)
{
   size_t dot = versionName.rfind('.');
   return dot == std::string::npos ? versionName : versionName.substr(dot + 1);
}

class PackageRunner {
public:
   PackageRunner(PackageRegistry& registry, FeatureStateQuery query, bool filtering)
      : registry_(registry), query_(query), filtering_(filtering)
   {
   }

   void RunVersions(PackageEntry& entry)
   {
      if (entry.versionsDone) {
         return;
      }
      // Marked first so that a dependency cycle cannot recurse forever.
      entry.versionsDone = true;
      ForEachDependency(entry, [this](PackageEntry& dependency) { RunVersions(dependency); });
      MakeVersions(*entry.record);
   }

   void RunTypes(PackageEntry& entry)
   {
      if (entry.typesDone) {
         return;
      }
      entry.typesDone = true;
      ForEachDependency(entry, [this](PackageEntry& dependency) { RunTypes(dependency); });
      TypeMap* typeMap = TypeMap::GetInstance();
      LATTIX_ASSERT(typeMap != nullptr);
      for (TypeCreationCallback callback : entry.callbacks) {
         if (callback == nullptr) {
            continue;
         }
         int32_t count = 0;
         Type** types = callback(&count);
         for (int32_t i = 0; i < count; ++i) {
            typeMap->Add(types[i]);
         }
      }
   }

private:
   template <class Function>
   void ForEachDependency(const PackageEntry& entry, Function function)
   {
      const PackageRecord* record = entry.record;
      for (int32_t i = 0; i < record->dependencyCount; ++i) {
         auto found = registry_.find(record->dependencies[i]);
         LATTIX_ASSERT(found != registry_.end());
         function(found->second);
      }
   }

   // The rows at the cursor that name this version; the cursor moves past them.
   std::vector<const VersionParentRecord*> TakeParentRows(const PackageRecord& record, const std::string& name,
                                                          int32_t& cursor)
   {
      std::vector<const VersionParentRecord*> rows;
      if (name == ROOT_VERSION) {
         return rows;
      }
      while (cursor < record.parentCount && name == record.parents[cursor].versionName) {
         rows.push_back(&record.parents[cursor]);
         ++cursor;
      }
      return rows;
   }

   bool IsSwitchedOff(const VersionRecord& version, const std::vector<const VersionParentRecord*>& rows)
   {
      if (version.kind != VERSION_FEATURE || query_ == nullptr) {
         return false;
      }
      bool enabled = query_(FeatureNameOf(version.name));
      if (!filtering_) {
         return false;
      }
      if (!enabled) {
         return true;
      }
      const std::set<std::string>& switchedOff = GetSwitchedOff();
      return std::any_of(rows.begin(), rows.end(), [&switchedOff](const VersionParentRecord* row) {
         return switchedOff.count(row->parentName) != 0;
      });
   }

   std::vector<Version*> CollectParents(const VersionRecord& version, const NamespaceEntry& entry,
                                        const std::vector<const VersionParentRecord*>& rows)
   {
      std::vector<Version*> parents;
      if (version.kind == VERSION_FEATURE || version.kind == VERSION_DISABLED) {
         return parents;
      }
      if (version.kind == VERSION_DEV) {
         parents = entry.featureVersions.GetVersions();
      }
      VersionMap* versionMap = VersionMap::GetInstance();
      for (const VersionParentRecord* row : rows) {
         Version* parent = versionMap->FindVersion(row->parentName);
         if (parent == nullptr) {
            LATTIX_ASSERT(GetSwitchedOff().count(row->parentName) != 0);
            continue;
         }
         if (parent->GetKind() == VERSION_FEATURE) {
            continue;
         }
         parents.push_back(parent);
         std::vector<Version*> ancestors = parent->GetAncestors();
         parents.insert(parents.end(), ancestors.begin(), ancestors.end());
      }
      std::sort(parents.begin(), parents.end());
      parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
      return parents;
   }

   void MakeVersions(const PackageRecord& record)
   {
      NamespaceMap* namespaceMap = NamespaceMap::GetInstance();
      NamespaceEntry* entry = namespaceMap->AppendEntry();
      int32_t namespaceIndex = entry->index;
      entry->officialByOrdinal = record.officialByOrdinal;
      entry->internalByOrdinal = record.internalByOrdinal;
      entry->ordinalCount = record.ordinalCount;
      entry->currentIndex = record.currentIndex;
      entry->defaultIndex = record.defaultIndex;
      entry->oldestIndex = record.oldestIndex;
      entry->extraIndex = record.extraIndex;

      std::vector<std::string> switchedOffHere;
      int32_t cursor = 0;
      int32_t ordinalSlot = record.ordinalCount - 1;
      for (int32_t i = record.versionCount - 1; i >= 0; --i) {
         const VersionRecord& version = record.versions[i];
         std::vector<const VersionParentRecord*> rows = TakeParentRows(record, version.name, cursor);
         if (IsSwitchedOff(version, rows)) {
            GetSwitchedOff().insert(version.name);
            switchedOffHere.push_back(version.name);
            continue;
         }
         AddVersion(*entry, version, CollectParents(version, *entry, rows), switchedOffHere, ordinalSlot);
      }

      entry->packageName = record.name;
      entry->SetAttributesFromPackageName();
      if (record.ordinalCount > 0 && record.officialByOrdinal[0] != nullptr) {
         entry->wireNamespace = record.officialByOrdinal[0]->GetWireNamespace();
      }
      Logger* logger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "PANDL namespace[%1]=%2", namespaceIndex, record.name);
      }
      if (namespaceMap->HasMovedEntries()) {
         namespaceMap->RebuildIndex();
      } else {
         namespaceMap->AddEntry(entry);
      }
      if (record.namespaceIndexSlot != nullptr) {
         *record.namespaceIndexSlot = namespaceIndex;
      }
   }

   void AddVersion(NamespaceEntry& entry, const VersionRecord& record, std::vector<Version*> parents,
                   const std::vector<std::string>& switchedOffHere, int32_t& ordinalSlot)
   {
      VersionMap* versionMap = VersionMap::GetInstance();
      OfficialVersion* version = new OfficialVersion(entry.index, record, std::move(parents));
      versionMap->AddOfficial(version);
      switch (record.kind) {
      case VERSION_LTS:
      case VERSION_DEV:
         entry.releaseVersions.Add(version);
         entry.internalReleaseVersions.Add(version->GetInternalVersion());
         LATTIX_ASSERT(ordinalSlot >= 0);
         entry.officialByOrdinal[ordinalSlot] = version;
         entry.internalByOrdinal[ordinalSlot] = version->GetInternalVersion();
         --ordinalSlot;
         break;
      case VERSION_FEATURE:
         entry.featureVersions.Add(version);
         entry.internalFeatureVersions.Add(version->GetInternalVersion());
         break;
      case VERSION_DISABLED:
         for (const std::string& name : switchedOffHere) {
            versionMap->AddAlias(version, name);
         }
         break;
      default:
         LATTIX_NOT_REACHED();
      }
   }

   PackageRegistry& registry_;
   FeatureStateQuery query_;
   bool filtering_;
};

void RunPackages(FeatureStateQuery query, bool filtering)
{
   std::unique_ptr<PackageRegistry>& registry = GetRegistry();
   if (!registry || registry->empty()) {
      registry.reset();
      VersionMap::GetInstance()->Finalise();
      SetVersionsFinalised();
      return;
   }
   PackageRunner runner(*registry, query, filtering);
   for (auto& item : *registry) {
      runner.RunVersions(item.second);
   }
   VersionMap::GetInstance()->Finalise();
   if (filtering) {
      NamespaceMap::GetInstance()->BuildCodecs();
   }
   SetVersionsFinalised();
   for (auto& item : *registry) {
      runner.RunTypes(item.second);
   }
   registry.reset();
}

FeatureStateQuery ChooseFeatureStateQuery()
{
   Switches& switches = GetSwitches();
   FeatureStateQuery query = switches.installedQuery.load(std::memory_order_acquire);
   if (query != nullptr) {
      return query;
   }
   if (switches.defaultQuery.load(std::memory_order_acquire) == nullptr) {
      // The feature-state unit installs itself at static initialisation;
      // this only runs where that has not happened yet.
      InstallFeatureStateHelper();
   }
   return switches.defaultQuery.load(std::memory_order_acquire);
}

void RunReadyQueue()
{
   std::unique_ptr<std::vector<std::function<void()>>> queue = std::move(GetReadyQueue());
   if (!queue) {
      return;
   }
   for (const std::function<void()>& callback : *queue) {
      callback();
   }
}

} // namespace

RegisterTypePackage::RegisterTypePackage(const PackageRecord* record, TypeCreationCallback callback)
{
   std::unique_ptr<PackageRegistry>& registry = GetRegistry();
   if (!registry) {
      registry.reset(new PackageRegistry());
      registry->max_load_factor(1.0f);
   }
   PackageEntry& entry = (*registry)[record->name];
   if (entry.record == nullptr) {
      entry.record = record;
   }
   entry.callbacks.push_back(callback);
}

RunWhenTypesReady::RunWhenTypesReady(std::function<void()> callback)
{
   if (AreTypesReady()) {
      callback();
      return;
   }
   std::unique_ptr<std::vector<std::function<void()>>>& queue = GetReadyQueue();
   if (!queue) {
      queue.reset(new std::vector<std::function<void()>>());
   }
   queue->push_back(std::move(callback));
}

void InitTypeSystem()
{
   Switches& switches = GetSwitches();
   if (switches.typesReady.load(std::memory_order_acquire)) {
      return;
   }
   FeatureStateQuery query = ChooseFeatureStateQuery();
   if (query != nullptr && query(FILTERING_FEATURE)) {
      switches.featureStateFiltering.store(true, std::memory_order_release);
   }
   bool filtering = switches.featureStateFiltering.load(std::memory_order_acquire);
   Lattix::SetStaticInitCompleted();

   std::unique_ptr<PackageRegistry>& registry = GetRegistry();
   int32_t packageCount = registry ? static_cast<int32_t>(registry->size()) : 0;
   TypeMap::CreateInstance();
   VersionMap::CreateInstance();
   NamespaceMap::CreateInstance(packageCount + 1);
   CompositeVersion::Resolver::CreateInstance();

   RunPackages(query, filtering);

   std::vector<Type*> builtins;
   Detail::CreateBuiltinTypes(builtins);
   for (Type* type : builtins) {
      TypeMap::GetInstance()->Add(type);
   }
   TypeMap::GetInstance()->Finalise();
   switches.typesReady.store(true, std::memory_order_release);
   RunReadyQueue();

   if (IsAppInitialized()) {
      InitMoRefMap();
   } else {
      SetAppStaticInitHook(InitMoRefMap);
   }
}

bool AreTypesReady()
{
   return GetSwitches().typesReady.load(std::memory_order_acquire);
}

void SetFeatureStateQuery(FeatureStateQuery query)
{
   GetSwitches().installedQuery.store(query, std::memory_order_release);
}

void InstallDefaultFeatureStateQuery(FeatureStateQuery query)
{
   FeatureStateQuery expected = nullptr;
   bool installed = GetSwitches().defaultQuery.compare_exchange_strong(expected, query, std::memory_order_acq_rel);
   LATTIX_ASSERT(installed);
}

bool IsFeatureStateFilteringEnabled()
{
   return GetSwitches().featureStateFiltering.load(std::memory_order_acquire);
}

void EnableVersionNegotiation()
{
   GetSwitches().versionNegotiation.store(true, std::memory_order_release);
}

bool IsVersionNegotiationEnabled()
{
   return GetSwitches().versionNegotiation.load(std::memory_order_acquire);
}

bool IsNamespaceServiceEnabled()
{
   return !GetSwitches().namespaceServiceOff.load(std::memory_order_acquire);
}

void LogNoVersionNegotiation(const std::string& host, const std::string& path, const std::string& failure)
{
   Logger* logger = Lattix::Service::GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger, Lattix::Service::LOG_VERBOSE,
                  "The remote at %1/%2 does not support version negotiation: %3", host, path, failure);
   }
}

} // namespace Plexo
