/*
 * Keeps the process-wide list of API namespaces and finds them by position, package name or wire
 * namespace. Start-up creates the instance, appends entries, fills in their names and versions,
 * and then indexes them with AddEntry. The indexes hold plain pointers into the entry vector, so
 * growth beyond the reserved count calls for RebuildIndex before further lookups. BuildCodecs
 * works from the release versions and so comes after they are added.
 */
#include "plexo/typeSystem/NamespaceMap.h"

#include <atomic>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

const char* const INTERNAL_PREFIX = "internal";

// Null until CreateInstance runs; GetInstance passes that null on to its caller.
std::atomic<NamespaceMap*> instance{nullptr};

struct NamespaceAttributes {
   const char* packageName;
   const char* versionsDocumentPath;
   int32_t namespaceFlags;
};

const NamespaceAttributes NAMESPACE_ATTRIBUTES[] = {
   {"ryx", "/sdk/ryxServiceVersions.xml", 2},
   {"zeb", "/sdk/zebServiceVersions.xml", 11},
   {"yox", "/sdk/yoxServiceVersions.xml", 6},
   {"yoxapi", "/sdk/yoxapiServiceVersions.xml", 4},
};

} // namespace

// Versions with the same wire id all stay in the list, while the lookup by wire id finds the one
// added last. The pointers are plain, so the list keeps no version alive.
void VersionList::Add(Version* version)
{
   versions_.push_back(version);
   byWireId_[version->GetWireId()] = version;
}

Version* VersionList::FindByWireId(const std::string& wireId) const
{
   auto found = byWireId_.find(wireId);
   return found != byWireId_.end() ? found->second : nullptr;
}

// With current 1, default 2, oldest 3 and extra 5, the calls are 1 false, 2 true, 3 false, 5
// false. The slot array must be set first, as even the default range of 0 to 0 reads slot 0.
void NamespaceEntry::ForEachSupportedVersion(const std::function<void(Version*, bool)>& callback) const
{
   for (int32_t ordinal = currentIndex; ordinal <= oldestIndex; ++ordinal) {
      callback(officialByOrdinal[ordinal], ordinal == defaultIndex);
   }
   if (extraIndex != -1) {
      callback(officialByOrdinal[extraIndex], false);
   }
}

// Needs packageName set. The result is cleared first, so a package not in the table ends with an
// empty path and flags 0. Whole names are compared, so "yoxapi" does not match "yox".
void NamespaceEntry::SetAttributesFromPackageName()
{
   versionsDocumentPath.clear();
   namespaceFlags = 0;
   for (const NamespaceAttributes& attributes : NAMESPACE_ATTRIBUTES) {
      if (packageName == attributes.packageName) {
         versionsDocumentPath = attributes.versionsDocumentPath;
         namespaceFlags = attributes.namespaceFlags;
         return;
      }
   }
}

NamespaceMap::NamespaceMap(int32_t count)
{
   entries_.reserve(static_cast<size_t>(count));
   storage_ = entries_.data();
}

void NamespaceMap::CreateInstance(int32_t count)
{
   LATTIX_ASSERT(instance.load(std::memory_order_acquire) == nullptr);
   instance.store(new NamespaceMap(count), std::memory_order_release);
}

NamespaceMap* NamespaceMap::GetInstance()
{
   return instance.load(std::memory_order_acquire);
}

// The pointer returned is good only until a later append moves the vector.
NamespaceEntry* NamespaceMap::AppendEntry()
{
   entries_.emplace_back();
   NamespaceEntry* entry = &entries_.back();
   entry->index = static_cast<int32_t>(entries_.size() - 1);
   return entry;
}

// Compares with the address noted by the constructor or the last RebuildIndex, so the answer stays
// true until the index is rebuilt.
bool NamespaceMap::HasMovedEntries() const
{
   return entries_.data() != storage_;
}

void NamespaceMap::AddEntry(NamespaceEntry* entry)
{
   bool added = byPackageName_.emplace(entry->packageName, entry).second;
   LATTIX_ASSERT(added);
   // An entry without a wire namespace is reachable by package name and index only.
   if (entry->wireNamespace.empty()) {
      return;
   }
   added = byWireNamespace_.emplace(entry->wireNamespace, entry).second;
   LATTIX_ASSERT(added);
   // A wire namespace "abc" is thus also found as "internalabc".
   byWireNamespace_.emplace(INTERNAL_PREFIX + entry->wireNamespace, entry);
}

// Adds every entry, the newest included, so its names must be filled in beforehand and AddEntry
// must not be called for it again.
void NamespaceMap::RebuildIndex()
{
   byPackageName_.clear();
   byWireNamespace_.clear();
   storage_ = entries_.data();
   for (NamespaceEntry& entry : entries_) {
      AddEntry(&entry);
   }
}

void NamespaceMap::BuildCodecs()
{
   for (NamespaceEntry& entry : entries_) {
      std::vector<Version*> versions;
      for (Version* version : entry.releaseVersions.GetVersions()) {
         versions.push_back(version);
         // Release versions a and b give the order a, internal a, b, internal b.
         versions.push_back(version->GetInternalVersion());
      }
      entry.codec = new VersionSetCodec(versions);
   }
}

NamespaceEntry* NamespaceMap::GetEntry(int32_t index)
{
   LATTIX_ASSERT(index >= 0 && index < GetEntryCount());
   return &entries_[static_cast<size_t>(index)];
}

NamespaceEntry* NamespaceMap::FindByPackageName(const std::string& name)
{
   auto found = byPackageName_.find(name);
   return found != byPackageName_.end() ? found->second : nullptr;
}

// The -1 for an unknown package must be checked before the result goes to GetEntry, which asserts
// the range.
int32_t NamespaceMap::GetNamespaceIndex(const std::string& packageName)
{
   NamespaceEntry* entry = FindByPackageName(packageName);
   return entry != nullptr ? entry->index : -1;
}

NamespaceEntry* NamespaceMap::FindByWireNamespace(const std::string& name)
{
   auto found = byWireNamespace_.find(name);
   return found != byWireNamespace_.end() ? found->second : nullptr;
}

Lattix::Ref<Version> NamespaceMap::GetCurrentVersion(int32_t namespaceIndex, bool internal)
{
   NamespaceEntry* entry = GetEntry(namespaceIndex);
   // Both slot arrays share one set of ordinals, so currentIndex serves either.
   Version** slots = internal ? entry->internalByOrdinal : entry->officialByOrdinal;
   return Lattix::Ref<Version>(slots[entry->currentIndex]);
}

} // namespace Plexo
