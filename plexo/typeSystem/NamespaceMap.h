#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/service/VersionSetCodec.h"

namespace Plexo {

class Version;

// Versions of one namespace in the order added, and by wire id.
class VersionList {
public:
   // An official version is keyed by its wire id, an internal one by GetWireId.
   void Add(Version* version);
   const std::vector<Version*>& GetVersions() const { return versions_; }
   Version* FindByWireId(const std::string& wireId) const;

private:
   std::vector<Version*> versions_;
   std::unordered_map<std::string, Version*> byWireId_;
};

// One API package's namespace.
class NamespaceEntry {
public:
   VersionList releaseVersions;
   // The package's slots, indexed by ordinal (newest first).
   Version** officialByOrdinal = nullptr;
   VersionList internalReleaseVersions;
   Version** internalByOrdinal = nullptr;
   VersionList featureVersions;
   VersionList internalFeatureVersions;
   int32_t ordinalCount = 0;
   int32_t currentIndex = 0;
   int32_t defaultIndex = 0;
   int32_t oldestIndex = 0;
   int32_t extraIndex = -1;
   std::string packageName;
   std::string wireNamespace;
   Lattix::Ref<VersionSetCodec> codec;
   std::string versionsDocumentPath;
   int32_t namespaceFlags = 0;
   int32_t index = -1;

   // From currentIndex through oldestIndex, the flag true at defaultIndex;
   // then extraIndex, when set, with the flag false.
   void ForEachSupportedVersion(const std::function<void(Version* version, bool isDefault)>& callback) const;
   // The versions document path and namespace flags of the built-in table.
   void SetAttributesFromPackageName();
};

// The namespace entries of every package.
class NamespaceMap {
public:
   // Room for count entries without moving them.
   explicit NamespaceMap(int32_t count);

   // Appends a new entry; its position is its index.
   NamespaceEntry* AppendEntry();
   // Whether the last append moved the entries (the indexes must be rebuilt).
   bool HasMovedEntries() const;
   // Registers the entry by package name and wire namespace (and its
   // "internal" form); duplicates are fatal.
   void AddEntry(NamespaceEntry* entry);
   void RebuildIndex();
   // A codec per entry over its release versions, each followed by its twin.
   void BuildCodecs();

   // Fatal for an index outside the entries.
   NamespaceEntry* GetEntry(int32_t index);
   int32_t GetEntryCount() const { return static_cast<int32_t>(entries_.size()); }
   NamespaceEntry* FindByPackageName(const std::string& name);
   // -1 for an unknown package.
   int32_t GetNamespaceIndex(const std::string& packageName);
   NamespaceEntry* FindByWireNamespace(const std::string& name);
   // A new reference to the version in slot currentIndex.
   Lattix::Ref<Version> GetCurrentVersion(int32_t namespaceIndex, bool internal);

   // The process-wide map, set once by start-up (CreateInstance asserts that it is unset).
   static void CreateInstance(int32_t count);
   static NamespaceMap* GetInstance();

private:
   std::vector<NamespaceEntry> entries_;
   const NamespaceEntry* storage_;
   std::unordered_map<std::string, NamespaceEntry*> byPackageName_;
   std::unordered_map<std::string, NamespaceEntry*> byWireNamespace_;
};

} // namespace Plexo
