#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Plexo {

class Type;
class Version;
struct VersionRecord;

// One (version, parent version) row of a package's parent table.
struct VersionParentRecord {
   const char* versionName;
   const char* parentName;
};

// The constant description of one schema package, as generated code emits it.
struct PackageRecord {
   const char* name;
   // Start-up writes the package's namespace index here.
   int32_t* namespaceIndexSlot;
   const char* const* dependencies;
   const VersionRecord* versions;
   // Grouped by version, in the order start-up walks the versions (last record first).
   const VersionParentRecord* parents;
   Version** officialByOrdinal;
   Version** internalByOrdinal;
   int32_t versionCount;
   int32_t ordinalCount;
   int32_t parentCount;
   int32_t dependencyCount;
   int32_t currentIndex;
   int32_t defaultIndex;
   int32_t oldestIndex;
   int32_t extraIndex;
};

// Creates a package's types and answers them with their count.
using TypeCreationCallback = Type** (*)(int32_t* count);

// Defined as a static object by each package: queues the callback for start-up.
class RegisterTypePackage {
public:
   RegisterTypePackage(const PackageRecord* record, TypeCreationCallback callback);
};

// Runs the callback once the types are ready: at once when they are,
// otherwise at the end of InitTypeSystem, in queue order.
class RunWhenTypesReady {
public:
   explicit RunWhenTypesReady(std::function<void()> callback);
};

// Builds the type system from the registered packages; a second call does nothing.
void InitTypeSystem();
bool AreTypesReady();

// Asked at start-up for "PANDL_FSS" and for every feature version.
using FeatureStateQuery = bool (*)(const std::string& name);
// The query start-up asks instead of the default; null returns to the default.
void SetFeatureStateQuery(FeatureStateQuery query);
// The default query, installed once at static initialisation; fatal twice.
void InstallDefaultFeatureStateQuery(FeatureStateQuery query);

bool IsFeatureStateFilteringEnabled();
void EnableVersionNegotiation();
bool IsVersionNegotiationEnabled();
// True while its switch is clear, which nothing in the system sets.
bool IsNamespaceServiceEnabled();
// "The remote at %1/%2 does not support version negotiation: %3" at verbose level.
void LogNoVersionNegotiation(const std::string& host, const std::string& path, const std::string& failure);

} // namespace Plexo
