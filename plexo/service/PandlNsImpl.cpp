/*
 * Answers the server side of version negotiation in two forms. SelectRelease and
 * SelectCapabilities look up the client's namespace and take the first release, in the client's
 * order, that the namespace can offer. SelectCommonVersions instead matches namespace and id
 * pairs, keeps at most one "Lts" version among them, and encodes the selection as one composite
 * id. Finding nothing in common gives an unset or null result, not a fault. The classes add no
 * state of their own: the answers come from NamespaceMap and the version objects, and the text
 * forms are built here only for verbose logging.
 */
#include "plexo/service/PandlNsImpl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/service/ServiceConstants.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/TypeSystemLogger.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Infra {

namespace {

using Lattix::Service::Logger;

constexpr int32_t NAMESPACE_OBJECT_LOCK_RANK = 1000000000;

// Callers test this before they build log arguments, because the texts would otherwise be
// formatted even when the message is dropped.
bool Admits()
{
   return LATTIX_LOG_ENABLED(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE);
}

// "'a', 'b'" for the texts of the array; nothing for an absent or empty one.
std::string QuotedList(const Array<std::string>* texts)
{
   std::string out;
   if (texts == nullptr) {
      return out;
   }
   for (const std::string& text : texts->GetElements()) {
      // Testing the output is enough to place the separators: even an empty text adds its two
      // quotes, so out is non-empty after the first item.
      if (!out.empty()) {
         out += ", ";
      }
      out += "'" + text + "'";
   }
   return out;
}

// Treats an absent array and one of length zero alike, so the text forms don't tell them apart.
bool IsEmpty(const Array<std::string>* texts)
{
   return texts == nullptr || texts->GetLength() == 0;
}

// "\n[<title>: 'a', 'b']".
std::string TitledList(const char* title, const Array<std::string>* texts)
{
   return std::string("\n[") + title + ": " + QuotedList(texts) + "]";
}

// Returns null for a null list as well as for an unknown namespace. A non-null result therefore
// proves that releaseList is non-null, which FindCommonRelease relies on when it reads the list
// without a test.
NamespaceEntry* FindNamespace(const char* label, const PandlNs::ReleaseList* releaseList)
{
   // Gives the log message an empty name to refer to when there is no list.
   static const std::string noName;
   const std::string& name = releaseList != nullptr ? releaseList->GetPandlNamespace() : noName;
   NamespaceEntry* entry = releaseList != nullptr ? NamespaceMap::GetInstance()->FindByWireNamespace(name) : nullptr;
   if (entry == nullptr && Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE, "%1: unknown namespace; %2", label, name);
   }
   return entry;
}

// The first release of the client's list that the namespace has; a "Dev"
// release only while the namespace serves more than its current release.
const std::string* FindCommonRelease(const char* label, const PandlNs::ReleaseList* releaseList,
                                     const NamespaceEntry* entry)
{
   const Array<std::string>* releaseIds = releaseList->GetReleaseIDs();
   if (releaseIds != nullptr) {
      // The client's order decides, not the age of the release: if the client sends 'b', 'a' and
      // the namespace has both, 'b' is chosen.
      for (const std::string& releaseId : releaseIds->GetElements()) {
         Version* version = entry->releaseVersions.FindByWireId(releaseId);
         if (version == nullptr) {
            continue;
         }
         // Equal indexes mean that a single slot is served. With current 2 and oldest 2 a "Dev"
         // release is passed over and the search goes on; with current 2 and oldest 3 it can be
         // chosen.
         if (version->GetKind() == VERSION_DEV && entry->oldestIndex == entry->currentIndex) {
            continue;
         }
         // Points at the client's own element, so the result must not outlive releaseList.
         return &releaseId;
      }
   }
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE, "%1: no common releases", label);
   }
   return nullptr;
}

// A known version together with the client's entry that named it.
struct KnownVersion {
   Version* version;
   // Borrowed from the client's list and put into the reply as it is, so a KnownVersion is good
   // only while that list lives.
   PandlNs0::VersionId* entry;
};

// Higher ranks first: within the served range (current to oldest slot) the
// newer slot ranks higher; a version outside it ranks below every one inside.
// An internal twin sits in the slot of its official version.
int64_t RankOf(const Version* version, const NamespaceEntry* entry)
{
   Version* const* slots = version->IsInternal() ? entry->internalByOrdinal : entry->officialByOrdinal;
   for (int32_t ordinal = entry->currentIndex; ordinal <= entry->oldestIndex; ++ordinal) {
      if (slots[ordinal] == version) {
         // Lower ordinals are newer. With current 0 and oldest 3, slot 0 ranks 4 and slot 3 ranks
         // 1, which leaves 0 free for versions outside the range.
         return static_cast<int64_t>(entry->oldestIndex) - ordinal + 1;
      }
   }
   return 0;
}

bool IsInCodec(const Version* version, const VersionSetCodec* codec)
{
   const std::vector<Lattix::Ref<Version>>& known = codec->GetVersions();
   // Compares object identity, not names: the codec must hold this very Version object.
   return std::any_of(known.begin(), known.end(),
                      [version](const Lattix::Ref<Version>& candidate) { return candidate.Get() == version; });
}

[[noreturn]] void ThrowDifferentNamespaces()
{
   Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
   fault->SetMessage("Versions from different namespaces");
   throw Fault::InvalidArgument::Exception(fault.Get());
}

// Step 2: the versions the server knows, in the client's order, all of one namespace.
std::vector<KnownVersion> FindKnownVersions(const DataArray<PandlNs0::VersionId>* versionList,
                                            NamespaceEntry*& entry)
{
   std::vector<KnownVersion> known;
   // Stays null until a known version turns up. A non-empty result always comes with a non-null
   // entry; an empty one may come with either, since a version can set the entry and then be
   // skipped for the codec.
   entry = nullptr;
   int32_t length = versionList != nullptr ? versionList->GetLength() : 0;
   for (int32_t i = 0; i < length; ++i) {
      PandlNs0::VersionId* versionId = versionList->GetAt(i);
      if (versionId == nullptr) {
         continue;
      }
      Version* version = Version::FindByNamespaceAndId(versionId->GetNs(), versionId->GetId());
      // Versions the server doesn't know are passed over in silence, so a client may offer newer
      // ones than the server has.
      if (version == nullptr) {
         continue;
      }
      LATTIX_ASSERT(version->GetNamespaceIndex() >= 0);
      // The first known version fixes the namespace for the rest of the list.
      if (entry == nullptr) {
         entry = NamespaceMap::GetInstance()->GetEntry(version->GetNamespaceIndex());
         LATTIX_ASSERT(entry->codec);
      } else if (version->GetNamespaceIndex() != entry->index) {
         // This test runs before the codec test, so a version that would be skipped below still
         // raises the fault if its namespace differs.
         ThrowDifferentNamespaces();
      }
      // Encoding a version the codec does not hold is fatal, and the
      // namespace codecs hold releases and their twins only: skip the others.
      if (!IsInCodec(version, entry->codec.Get())) {
         if (Admits()) {
            Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE,
                        "Version negotiation: no version set can name %1, skipped", VersionIdToString(versionId));
         }
         continue;
      }
      // Duplicates are not merged: a version the client lists twice appears here twice.
      known.push_back(KnownVersion{version, versionId});
   }
   return known;
}

// Steps 4 and 5: the versions of other kinds first, then the highest-ranked
// "Lts" version; without one, every known version. Returns the count selected.
size_t SelectVersions(std::vector<KnownVersion>& known, const NamespaceEntry* entry)
{
   auto isLts = [](const KnownVersion& item) { return item.version->GetKind() == VERSION_LTS; };
   size_t front = 0;
   size_t back = known.size();
   // Partitions in place with two indexes closing in from both ends. With L for "Lts", the list
   // L1, A, L2, B swaps L1 with B and becomes B, A, L2, L1. The client's order is not kept.
   while (true) {
      while (front < back && !isLts(known[front])) {
         ++front;
      }
      while (front < back && isLts(known[back - 1])) {
         --back;
      }
      if (front >= back) {
         break;
      }
      // Neither index moves here; the next round steps past both swapped items, as each now stands
      // on its proper side.
      std::swap(known[front], known[back - 1]);
   }
   size_t others = static_cast<size_t>(std::count_if(known.begin(), known.end(),
                                                     [&isLts](const KnownVersion& item) { return !isLts(item); }));
   // Without an "Lts" version there is nothing to reduce, and later code must not read
   // known[others], which would be past the end.
   if (others == known.size()) {
      return known.size();
   }
   size_t picked = others;
   int64_t pickedRank = RankOf(known[picked].version, entry);
   for (size_t i = others + 1; i < known.size(); ++i) {
      int64_t rank = RankOf(known[i].version, entry);
      // Strictly greater, so on a tie the earlier item of the partitioned list stays, for example
      // when several versions lie outside the served range and all rank 0.
      if (rank > pickedRank) {
         picked = i;
         pickedRank = rank;
      }
   }
   // Moves the pick right behind the others so that the selection is a prefix. If L1 outranks L2
   // in B, A, L2, L1, the list becomes B, A, L1, L2 and the count is 3; L2 stays in the vector,
   // unselected.
   std::swap(known[others], known[picked]);
   return others + 1;
}

} // namespace

int32_t GetNamespaceObjectLockRank()
{
   // A default rank of 0 is read as ranking being off; any other default gives the fixed rank,
   // whatever its value.
   return Lattix::System::GetSystemFactory()->GetDefaultLockRank() == 0 ? 0 : NAMESPACE_OBJECT_LOCK_RANK;
}

std::string ReleaseListToString(const PandlNs::ReleaseList* releaseList)
{
   if (releaseList == nullptr) {
      return "nullReleaseList";
   }
   std::string out = "['" + releaseList->GetPandlNamespace() + "'";
   const Array<std::string>* releaseIds = releaseList->GetReleaseIDs();
   // Gives ['ns': 'r1', 'r2'] with releases and ['ns': ()] without.
   out += IsEmpty(releaseIds) ? std::string(": ()") : ": " + QuotedList(releaseIds);
   return out + "]";
}

std::string ApiCapabilitiesToString(const PandlNs::ApiCapabilities* capabilities)
{
   if (capabilities == nullptr) {
      return "nullApiCapabilities";
   }
   std::string out = ReleaseListToString(capabilities);
   if (!IsEmpty(capabilities->GetMilestoneIDs())) {
      out += TitledList("Milestones", capabilities->GetMilestoneIDs());
   }
   if (!IsEmpty(capabilities->GetFeatureIDs())) {
      out += TitledList("Features", capabilities->GetFeatureIDs());
   }
   // This line is always present, while the milestone and feature lists above appear only when
   // they have elements.
   return out + (capabilities->GetInternal() ? "\n(internal)" : "\n(official)");
}

std::string CommonCapabilitiesToString(const PandlNs::CommonCapabilities* capabilities)
{
   if (capabilities == nullptr) {
      return "nullCommonCapabilities";
   }
   std::string fields;
   // An unset field's getter is fatal: read each one only when it is set.
   auto add = [&fields](const char* title, const std::string& value) {
      if (!fields.empty()) {
         fields += ", ";
      }
      fields += std::string(title) + "'" + value + "'";
   };
   if (capabilities->IsSetReleaseId()) {
      add("Release: ", capabilities->GetReleaseId());
   }
   if (capabilities->IsSetMilestoneId()) {
      add("Milestone: ", capabilities->GetMilestoneId());
   }
   if (capabilities->IsSetCompositeId()) {
      add("Composite: ", capabilities->GetCompositeId());
   }
   std::string out = "[" + fields + "]";
   // The features are shown only together with a composite id, and then even when there are none,
   // as [Features: ].
   if (capabilities->IsSetCompositeId()) {
      out += TitledList("Features", capabilities->GetFeatureIDs());
   }
   return out;
}

std::string VersionIdToString(const PandlNs0::VersionId* versionId)
{
   if (versionId == nullptr) {
      return "nullVersionId";
   }
   return versionId->GetNs() + "/" + versionId->GetId();
}

std::string VersionIdArrayToString(const DataArray<PandlNs0::VersionId>* versionIds)
{
   if (versionIds == nullptr) {
      return "nullVersionIdArray";
   }
   std::string out = "[";
   for (int32_t i = 0; i < versionIds->GetLength(); ++i) {
      // Each element, the last one too, is followed by a comma and a line break; a null element
      // shows as nullVersionId.
      out += VersionIdToString(versionIds->GetAt(i)) + ",\n";
   }
   return out + "]";
}

std::string SelectedVersionsToString(const PandlNs0::SelectedVersions* selected)
{
   if (selected == nullptr) {
      return "nullSelectedVersions";
   }
   return VersionIdToString(selected->GetCompositeVersionId()) + "\n" +
          VersionIdArrayToString(selected->GetVersionList());
}

PandlNsImpl::PandlNsImpl() : ManagedObjectImpl(PANDL_NS_OBJECT_ID, GetNamespaceObjectLockRank())
{
}

Schema::OptionalValue<std::string> PandlNsImpl::SelectRelease(PandlNs::ReleaseList* releaseList)
{
   FUZZ_REACHED("PandlNsImpl::SelectRelease");
   Schema::OptionalValue<std::string> result;
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE,
                  "Incoming select release request, client supports: %1", ReleaseListToString(releaseList));
   }
   NamespaceEntry* entry = FindNamespace(SELECT_RELEASE_LABEL, releaseList);
   // A null list, an unknown namespace and the lack of a common release all hand back the result
   // as it was constructed.
   if (entry == nullptr) {
      return result;
   }
   const std::string* release = FindCommonRelease(SELECT_RELEASE_LABEL, releaseList, entry);
   if (release == nullptr) {
      return result;
   }
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE, "%1 result: %2", SELECT_RELEASE_LABEL,
                  *release);
   }
   result.value = *release;
   result.set = true;
   return result;
}

// Chooses exactly as SelectRelease does and fills in only the release id. The client's milestones,
// features and internal flag reach the log but have no influence on the choice.
Lattix::Ref<PandlNs::CommonCapabilities> PandlNsImpl::SelectCapabilities(PandlNs::ApiCapabilities* apiCapabilities)
{
   FUZZ_REACHED("PandlNsImpl::SelectCapabilities");
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE,
                  "Incoming select capabilities request, client supports: %1",
                  ApiCapabilitiesToString(apiCapabilities));
   }
   NamespaceEntry* entry = FindNamespace(SELECT_CAPABILITIES_LABEL, apiCapabilities);
   if (entry == nullptr) {
      return nullptr;
   }
   const std::string* release = FindCommonRelease(SELECT_CAPABILITIES_LABEL, apiCapabilities, entry);
   if (release == nullptr) {
      return nullptr;
   }
   Lattix::Ref<PandlNs::CommonCapabilities> result(PandlNs::CommonCapabilities::Create());
   // The setter passes the text through the string validator.
   result->SetReleaseId(*release);
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE, "%1 result: %2", SELECT_CAPABILITIES_LABEL,
                  CommonCapabilitiesToString(result.Get()));
   }
   return result;
}

PandlNs0Impl::PandlNs0Impl() : ManagedObjectImpl(PANDL_NS0_OBJECT_ID, GetNamespaceObjectLockRank())
{
   LATTIX_ASSERT(IsFeatureStateFilteringEnabled());
}

Lattix::Ref<PandlNs0::SelectedVersions> PandlNs0Impl::SelectCommonVersions(DataArray<PandlNs0::VersionId>* versionList)
{
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE,
                  "Incoming version negotiation, client supports: %1", VersionIdArrayToString(versionList));
   }
   NamespaceEntry* entry = nullptr;
   std::vector<KnownVersion> known = FindKnownVersions(versionList, entry);
   Lattix::Ref<PandlNs0::SelectedVersions> result;
   // With nothing in common the reply stays null, which ExchangeVersions on the client side
   // reports as no version.
   if (!known.empty()) {
      size_t count = SelectVersions(known, entry);
      std::vector<Version*> selected;
      Lattix::Ref<DataArray<PandlNs0::VersionId>> entries(DataArray<PandlNs0::VersionId>::Create());
      // Only the first count items are selected. Both lists are filled in the same order: the
      // versions go to the codec, the client's own entries into the reply.
      for (size_t i = 0; i < count; ++i) {
         selected.push_back(known[i].version);
         entries->Append(known[i].entry);
      }
      Lattix::Ref<PandlNs0::VersionId> composite(PandlNs0::VersionId::Create());
      // Any element would do, since FindKnownVersions admits a single namespace.
      composite->SetNs(selected.front()->GetWireNamespace());
      // Encode needs versions that the codec holds; IsInCodec has already dropped the others.
      composite->SetId(entry->codec->Encode(selected));
      result = PandlNs0::SelectedVersions::Create();
      result->SetCompositeVersionId(composite.Get());
      result->SetVersionList(entries.Get());
   }
   if (Admits()) {
      Logger::Log(GetTypeSystemLogger(), Lattix::Service::LOG_VERBOSE, "Version negotiation result: %1",
                  SelectedVersionsToString(result.Get()));
   }
   return result;
}

} // namespace Infra
} // namespace Plexo
