/*
 * Turns batches of host-agent property updates into one state-change record per datastore and
 * hands them to the inventory manager, while keeping tables between datastore names, paths and
 * object ids. Notify looks up the object id: a known id has its changes applied, an unknown one
 * must pass the host reads and the support check before it enters the tables, and a leave takes it
 * out again. The name tables also learn from VM URL pairs and serve the resolving of "[name] path"
 * strings. One lock guards all four maps, and the host reads are made without holding it.
 */
#include "agent/inventory/hal/HalDsMonitor.h"

#include <map>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/interfaces/SimulatedHost.h"
#include "lattix/main/Format.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"

namespace Ivex {

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::DsStateChange;
using Notifications::NullableOptional;
using OvoInvtHost::HalLog;
using Plexo::Core::PropertyCollector;

// The dump reason for which DumpState writes all three string maps instead of the name table
// alone.
constexpr int32_t kUserDump = 0;
constexpr const char* kBlanks = " \r\n\t";
constexpr const char* kUlmoDisks = "/ulmo/devices/disks/";

// These values leave the monitor as plain int32_t in the change records. kUnsupported also fills
// the type of a Removed record, where no type is looked up.
enum DatastoreType : int32_t {
   kUnsupported = 0,
   kNfs = 1,
   kObol = 2,
   kUlmo = 3,
   kLodex = 4,
   kPmem = 5,
};

// Text of blanks alone gives an empty string. For "  a b \r\n" first is 2 and last is 4, so
// substr(2, 3) gives "a b" with the inner blank kept.
std::string Trim(const std::string& text)
{
   size_t first = text.find_first_not_of(kBlanks);
   if (first == std::string::npos) {
      return std::string();
   }
   size_t last = text.find_last_not_of(kBlanks);
   return text.substr(first, last - first + 1);
}

[[noreturn]] void ThrowInvalidDatastorePath()
{
   Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
   fault->SetMessage("Invalid datastore path.");
   throw Plexo::Fault::InvalidArgument::Exception(fault.Get());
}

// A value the host agent left out where it always sends one: that change is
// dropped with an error log.
class MissingValue {
public:
   explicit MissingValue(std::string text) : text(std::move(text)) {}
   std::string text;
};

// Keeps three states apart in the log: "unset" when the mount could not be read, "null" when it
// was read but carries no reason, otherwise the reason itself.
std::string ReasonText(const NullableOptional<std::string>& reason)
{
   if (!reason) {
      return "unset";
   }
   return *reason ? **reason : "null";
}

// The outer optional is set on both paths, so a receiver can tell "read, no reason given" from a
// record whose reason was never filled in. Callers may therefore dereference the result once
// without a check.
NullableOptional<std::string> ReasonOf(const Zeb::Host::MountInfo* mount)
{
   if (mount == nullptr || !mount->IsSetInaccessibleReason()) {
      return std::optional<std::string>();
   }
   return std::optional<std::string>(mount->GetInaccessibleReason());
}

// The datastore's record of the batch, made on first use.
Ref<DsStateChange>& RecordFor(std::map<std::string, Ref<DsStateChange>>& records, const std::string& moId,
                              const std::string& path)
{
   // operator[] inserts a null Ref for a new id, which the next lines fill. An id that already has
   // a record, such as an Added one from earlier in the batch, gets the later changes merged into
   // that record.
   Ref<DsStateChange>& record = records[moId];
   if (!record) {
      record = Ref<DsStateChange>(new DsStateChange(path));
      record->kelpdMoId = moId;
   }
   return record;
}

// The title is a format string whose %1 takes the number of entries. The caller holds the
// monitor's lock while the map is walked.
void WriteMap(Lattix::Writer* writer, const char* title, const std::unordered_map<std::string, std::string>& map)
{
   Lattix::FormatToWriter(writer, title, map.size());
   for (const auto& entry : map) {
      Lattix::FormatToWriter(writer, "\t%1 -> %2\n", entry.first, entry.second);
   }
}

OvoInvtHost::Detail::InstanceSlot<HalDsMonitor, HalDsMonitorImpl>& Slot()
{
   // Built on the first call; the language makes concurrent first callers wait for that one
   // construction.
   static OvoInvtHost::Detail::InstanceSlot<HalDsMonitor, HalDsMonitorImpl> slot;
   return slot;
}

} // namespace

HalDsMonitor& HalDsMonitor::GetInstance()
{
   return Slot().Get();
}

void HalDsMonitor::SetInstance(HalDsMonitor* monitor)
{
   Slot().Set(monitor);
}

HalDsMonitorImpl::HalDsMonitorImpl() : lock_(new YoxMutex("HalDsMonitor", 6))
{
   supportedCache_.max_load_factor(1.0);
   dsNameToPath_.max_load_factor(1.0);
   dsPathToName_.max_load_factor(1.0);
   moIdToPath_.max_load_factor(1.0);
}

// Collects the whole batch before anything is queued, so several updates of one datastore reach
// the inventory as one record. Runs without the lock except for short table accesses.
void HalDsMonitorImpl::Notify(ObjectUpdates* updates)
{
   if (updates == nullptr) {
      return;
   }
   // Keyed by object id, not path; a later enter or leave in the same batch replaces the record
   // collected so far.
   std::map<std::string, Ref<DsStateChange>> records;
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
      Plexo::MoRef* object = update->GetObj();
      if (object == nullptr) {
         HalLog(LOG_ERROR, "Datastore update without an object - ignoring");
         continue;
      }
      const std::string moId = object->GetId();
      // Handled before the path lookup, because OnDatastoreRemoved does its own lookup and erases
      // the entries under one hold of the lock.
      if (update->GetKind() == PropertyCollector::ObjectUpdate::Kind::leave) {
         Ref<DsStateChange> removed = OnDatastoreRemoved(moId);
         if (removed) {
            records[moId] = removed;
         }
         continue;
      }
      std::string path;
      {
         // Held for the lookup alone: OnDatastoreEntering below calls the host and takes the same
         // lock itself.
         YoxMutex::ScopedLock hold(lock_.Get());
         auto known = moIdToPath_.find(moId);
         if (known != moIdToPath_.end()) {
            path = known->second;
         }
      }
      // Anything but a leave for an unknown id counts as entering, whatever its kind. A datastore
      // whose reads failed earlier thus gets another try with its next update. Its change set is
      // not applied, since the entering path reads the current state from the host.
      if (path.empty()) {
         Ref<DsStateChange> added = OnDatastoreEntering(object);
         if (added) {
            records[moId] = added;
         }
         continue;
      }
      if (!update->IsSetChangeSet()) {
         continue;
      }
      Plexo::DataArray<PropertyCollector::Change>* changes = update->GetChangeSet();
      for (int32_t j = 0; j < changes->GetLength(); ++j) {
         PropertyCollector::Change* change = changes->GetAt(j);
         const std::string& name = change->GetName();
         Plexo::Any* value = change->GetVal();
         // The try block surrounds a single change, so a missing value drops that change and the
         // rest of the set is still applied.
         try {
            if (name == "summary.name") {
               auto* text = Plexo::NarrowToType<Plexo::Primitive<std::string>>(value);
               if (text == nullptr) {
                  throw MissingValue("no name");
               }
               const std::string& newName = text->GetValue();
               YoxMutex::ScopedLock hold(lock_.Get());
               // A repeated name leaves the tables alone; the continue releases the lock and moves
               // on to the next change.
               auto current = dsPathToName_.find(path);
               if (current != dsPathToName_.end() && current->second == newName) {
                  continue;
               }
               HalLog(LOG_VERBOSE, "Datastore %1 changed name to %2", path, newName);
               if (current != dsPathToName_.end()) {
                  auto byName = dsNameToPath_.find(current->second);
                  // The old name is erased only while it still points to this path. Say /p1 is
                  // named x and /p2 is named y, and they swap: once /p2 has become x, the name x
                  // maps to /p2, so renaming /p1 to y must not erase it.
                  if (byName != dsNameToPath_.end() && byName->second == path) {
                     dsNameToPath_.erase(byName);
                  }
               }
               // A rename touches only the tables; no record is made for it, so it does not reach
               // the inventory from here.
               dsPathToName_[path] = newName;
               dsNameToPath_[newName] = path;
            } else if (name == "summary.accessible") {
               auto* flag = Plexo::NarrowToType<Plexo::Primitive<bool>>(value);
               if (flag == nullptr) {
                  throw MissingValue("no accessible flag");
               }
               HalLog(LOG_TRIVIA, "Update on datastore %1 accessible=%2", path, flag->GetValue());
               RecordFor(records, moId, path)->accessible = flag->GetValue();
            } else if (name == "host") {
               auto* mounts = Plexo::NarrowToType<Plexo::DataArray<Zeb::Datastore::HostMount>>(value);
               // The reason is taken from the first mount, which is unambiguous only when there is
               // exactly one; an empty or longer list is rejected.
               if (mounts == nullptr || mounts->GetLength() != 1) {
                  throw MissingValue("not exactly one host mount");
               }
               NullableOptional<std::string> reason = ReasonOf(mounts->GetAt(0)->GetMountInfo());
               HalLog(LOG_TRIVIA, "Update on datastore %1 inAccessibleReason=%2", path,
                      *reason ? **reason : std::string("<unset>"));
               RecordFor(records, moId, path)->inaccessibleReason = reason;
            } else if (name == "info") {
               // Other kinds of info, and a null value, make the cast give null and are skipped
               // without an error. Both the uuid and the generation number must be set, so the
               // record gets them as a pair.
               auto* lodex = dynamic_cast<Zeb::Host::LodexDatastoreInfo*>(value);
               if (lodex != nullptr && lodex->IsSetMembershipUuid() && lodex->IsSetAccessGenNo()) {
                  HalLog(LOG_VERBOSE, "Update on datastore %1: membershipUuid = %2 accessGenNo = %3", path,
                         lodex->GetMembershipUuid(), lodex->GetAccessGenNo());
                  Ref<DsStateChange>& record = RecordFor(records, moId, path);
                  record->accessGenNo = lodex->GetAccessGenNo();
                  record->membershipUuid = lodex->GetMembershipUuid();
               }
            }
         } catch (const MissingValue& missing) {
            HalLog(LOG_ERROR, "Ignoring update of %1 on datastore %2: %3", name, path, missing.text);
         }
      }
   }
   // Reached with no records when, for example, the batch held only renames or unsupported
   // datastores.
   if (records.empty()) {
      return;
   }
   // Without an inventory the records are dropped, while the tables keep what the batch taught
   // them.
   Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl();
   if (!manager) {
      HalLog(LOG_ERROR, "No inventory for %1 datastore changes", records.size());
      return;
   }
   Inventory::DsChangeList batch;
   // The map's order makes the batch sorted by object id, not by arrival.
   for (const auto& entry : records) {
      batch.push_back(entry.second);
   }
   manager->QueueDsChanges(batch);
}

// Builds the Added record from several host reads and enters the datastore into the tables only at
// the end. Returns a null Ref when the datastore is unsupported, has no path, or its info or
// summary cannot be read.
Ref<DsStateChange> HalDsMonitorImpl::OnDatastoreEntering(Plexo::MoRef* datastore)
{
   const std::string moId = datastore->GetId();
   Ref<Zeb::Datastore::Info> info;
   // The read can succeed and still deliver a null object, so both are checked.
   if (!Hal::GetDatastoreInfo(datastore, info) || !info) {
      HalLog(LOG_WARNING, "Can not retrieve info for entering datastore %1", moId);
      return Ref<DsStateChange>();
   }
   const std::string path = info->GetUrl();
   if (path.empty()) {
      HalLog(LOG_WARNING, "Datastore %1 has empty path - ignoring", moId);
      HalLog(LOG_WARNING, "Can not retrieve info for entering datastore %1", moId);
      return Ref<DsStateChange>();
   }
   Ref<Zeb::Datastore::Summary> summary;
   if (!Hal::GetDatastoreSummary(datastore, summary) || !summary) {
      HalLog(LOG_WARNING, "Can not retrieve summary for entering datastore %1", moId);
      return Ref<DsStateChange>();
   }
   // IsSupported writes these two only for a supported datastore, so they need defaults here.
   int32_t datastoreType = kUnsupported;
   std::optional<std::string> headPartitionPath;
   if (!IsSupported(info.Get(), summary.Get(), datastoreType, headPartitionPath)) {
      return Ref<DsStateChange>();
   }
   const std::string name = summary->GetName();
   Ref<DsStateChange> record(new DsStateChange(path, DsStateChange::Added, datastoreType, headPartitionPath));
   // The manager is optional at this point: without one, or with the feature off, lodexType stays
   // unset and the log below shows 0.
   Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl();
   if (manager && manager->IsVrekEnabled()) {
      record->lodexType = manager->DetermineLodexDsType(info, datastoreType);
   }
   record->kelpdMoId = moId;

   // The summary is read a second time so that the accessible flag is taken after the support
   // check rather than before it. A failure here drops the add, and as nothing has entered the
   // tables yet, the next update starts over.
   Ref<Zeb::Datastore::Summary> again;
   if (!Hal::GetDatastoreSummary(datastore, again) || !again) {
      HalLog(LOG_INFO, "Hal GetSummary failed, Datastore %1 add being dropped (dsPath %2 since removed?)", name,
             path);
      return Ref<DsStateChange>();
   }
   record->accessible = again->GetAccessible();

   Ref<Zeb::Host::MountInfo> mount;
   // Unlike the summary, a failed mount read does not drop the datastore; the record just goes out
   // with its reason unset.
   if (!Hal::GetDatastoreHostMount(datastore, mount)) {
      HalLog(LOG_INFO, "Hal GetHostMount failed, Datastore %1 has inaccessibleReason unset", path);
   } else {
      record->inaccessibleReason = ReasonOf(mount.Get());
   }
   HalLog(LOG_VERBOSE, "Datastore %1 added: name=%2, path=%3, lodexDsType: %4 accessible=%5 inaccessibleReason=%6",
          moId, name, path, record->lodexType.value_or(0),
          record->accessible ? (*record->accessible ? "true" : "false") : "<unset>",
          ReasonText(record->inaccessibleReason));

   // Taken only now that the host calls are over. The three tables are filled under one hold, so
   // no reader sees the id without its name.
   YoxMutex::ScopedLock hold(lock_.Get());
   // emplace keeps a path already stored for this id, while the two name tables below are
   // overwritten.
   moIdToPath_.emplace(moId, path);
   dsPathToName_[path] = name;
   dsNameToPath_[name] = path;
   return record;
}

// Undoes what entering stored and returns a Removed record, or a null Ref for an id the tables do
// not hold. Unsupported datastores never enter the tables, so their leave ends at the warning.
Ref<DsStateChange> HalDsMonitorImpl::OnDatastoreRemoved(const std::string& moId)
{
   std::string path;
   std::string name;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      auto known = moIdToPath_.find(moId);
      if (known == moIdToPath_.end()) {
         HalLog(LOG_WARNING, "Could not find path for datastore %1", moId);
         return Ref<DsStateChange>();
      }
      // Copied out because the entry is erased below, while the path is still needed for the
      // record and the log.
      path = known->second;
      // Forgets the support decision too, so a datastore that later appears under the same path is
      // judged afresh.
      supportedCache_.erase(path);
      // The path may have no name left, since a VM's URL pairs can replace its entry; the log then
      // shows an empty name.
      auto named = dsPathToName_.find(path);
      if (named != dsPathToName_.end()) {
         name = named->second;
         // The name may by now belong to another path (a VM's URL pairs).
         auto byName = dsNameToPath_.find(name);
         if (byName != dsNameToPath_.end() && byName->second == path) {
            dsNameToPath_.erase(byName);
         }
         dsPathToName_.erase(named);
      }
      moIdToPath_.erase(known);
   }
   Ref<DsStateChange> record(new DsStateChange(path, DsStateChange::Removed, kUnsupported));
   record->kelpdMoId = moId;
   HalLog(LOG_VERBOSE, "Datastore removed: name=%1, path=%2", name, path);
   return record;
}

// Looks for a remembered decision and calls Decide only when there is none. Refusals are
// remembered as well, which spares an unsupported datastore the full check on each of its updates.
// The decision stands until the datastore is removed or Clear runs, even if the summary changes
// meanwhile.
bool HalDsMonitorImpl::IsSupported(Zeb::Datastore::Info* info, Zeb::Datastore::Summary* summary,
                                   int32_t& datastoreType, std::optional<std::string>& headPartitionPath)
{
   LATTIX_ASSERT(info != nullptr && summary != nullptr);
   HalLog(LOG_VERBOSE, "Checking datastore %1", info->GetName());
   const std::string path = info->GetUrl();
   if (path.empty()) {
      HalLog(LOG_WARNING, "Url for datastore %1 is empty - reporting as not supported", info->GetName());
      return false;
   }
   Ref<IsSupportedInfo> decision;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      auto remembered = supportedCache_.find(path);
      if (remembered != supportedCache_.end()) {
         decision = remembered->second;
      }
   }
   if (!decision) {
      decision = Ref<IsSupportedInfo>(new IsSupportedInfo);
      // Decide runs outside the lock, so two threads may both judge the same path; the later one's
      // result stays in the cache.
      decision->supported = Decide(info, summary, *decision);
      YoxMutex::ScopedLock hold(lock_.Get());
      // The decision is complete before it is stored and is not altered afterwards, so its fields
      // can be read once the lock is released.
      supportedCache_[path] = decision;
   }
   if (decision->supported) {
      datastoreType = decision->datastoreType;
      // Only a ulmo datastore has a head partition; for the other types the caller's optional is
      // left as it was.
      if (!decision->headPartitionPath.empty()) {
         headPartitionPath = decision->headPartitionPath;
      }
   }
   return decision->supported;
}

// The first match wins: the class of the info object comes before the summary's type text, and the
// ulmo extents are examined last. Fills the type only when it returns true.
bool HalDsMonitorImpl::Decide(Zeb::Datastore::Info* info, Zeb::Datastore::Summary* summary,
                              IsSupportedInfo& decision)
{
   const std::string path = info->GetUrl();
   const bool obol = dynamic_cast<Zeb::Host::ObolDatastoreInfo*>(info) != nullptr;
   // On a simulated host every datastore is accepted here, as NFS unless its info is an OBOL one,
   // so the checks below do not run there.
   if (obol || dynamic_cast<Zeb::Host::NasDatastoreInfo*>(info) != nullptr || OvoIsSimulatedHost()) {
      HalLog(LOG_VERBOSE, "%1 datastore: %2", obol ? "OBOL" : "NFS", info->GetName());
      decision.datastoreType = obol ? kObol : kNfs;
      return true;
   }
   const std::string& type = summary->GetTypeField();
   if (type == "lodex") {
      HalLog(LOG_VERBOSE, "Found a LODEX datastore (path: '%1')", path);
      decision.datastoreType = kLodex;
      return true;
   }
   if (type == "PMEM") {
      HalLog(LOG_VERBOSE, "Found a PMEM datastore (path: '%1')", path);
      decision.datastoreType = kPmem;
      return true;
   }
   if (type == "other") {
      HalLog(LOG_WARNING, "Datastore (path: '%1') of type 'other' is not supported", path);
      return false;
   }
   auto* ulmo = dynamic_cast<Zeb::Host::UlmoDatastoreInfo*>(info);
   // Each step passes a null on to the next, so an info of another class, a missing volume and an
   // empty extent list all end in the same refusal.
   Zeb::Host::UlmoVolume* volume = ulmo != nullptr ? ulmo->GetUlmo() : nullptr;
   Plexo::DataArray<Zeb::Host::ScsiDisk::Partition>* extents = volume != nullptr ? volume->GetExtent() : nullptr;
   if (extents == nullptr || extents->GetLength() == 0) {
      HalLog(LOG_VERBOSE, "%1 not a ulmo datastore", path);
      return false;
   }
   Zeb::Host::ScsiDisk::Partition* first = extents->GetAt(0);
   HalLog(LOG_VERBOSE, "Checking backing of disk %1", first->GetDiskName());
   // The first extent names the head partition: disk "disk0" with partition 1 gives
   // "/ulmo/devices/disks/disk0:1".
   decision.headPartitionPath = kUlmoDisks + first->GetDiskName() + ":" + std::to_string(first->GetPartition());
   HalLog(LOG_VERBOSE, "Head partition = %1", decision.headPartitionPath);
   decision.datastoreType = kUlmo;
   return true;
}

// Splits at the first "]" and swaps the name for its path. With ds1 stored as /data/ds1, "[ds1]
// vm/a.vmx" has close at 4, name "ds1" and rest "vm/a.vmx", and gives "/data/ds1/vm/a.vmx".
std::string HalDsMonitorImpl::ResolveDatastorePath(const std::string& datastorePath, bool warnMissing)
{
   std::string trimmed = Trim(datastorePath);
   size_t close = trimmed.find(']');
   if (trimmed.empty() || trimmed[0] != '[' || close == std::string::npos) {
      HalLog(LOG_ERROR, "Invalid dsPath: %1", datastorePath);
      ThrowInvalidDatastorePath();
   }
   std::string name = Trim(trimmed.substr(1, close - 1));
   std::string rest = Trim(trimmed.substr(close + 1));
   // Empty brackets mean that the rest is already a full path: "[] /data/x" gives "/data/x"
   // without any lookup.
   if (name.empty()) {
      return rest;
   }
   std::string path;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      auto found = dsNameToPath_.find(name);
      if (found != dsNameToPath_.end()) {
         path = found->second;
      }
   }
   if (path.empty()) {
      HalLog(LOG_ERROR, "Could not find datastore %1 for dsPath %2", name, datastorePath);
      // The flag adds a second log line only; the empty result is the same either way.
      if (warnMissing) {
         HalLog(LOG_WARNING, "The datastore %1 does not exist on the host", name);
      }
      return std::string();
   }
   // A path learnt from a VM's URL pairs already ends with "/".
   if (path.back() != '/') {
      path += '/';
   }
   return path + rest;
}

// Keeps the two name tables exact mirrors for each pair it learns, by removing whatever used the
// name or the path before. The id table is not touched, so a datastore known only from here is
// still treated as entering when its first update arrives.
void HalDsMonitorImpl::UpdateDatastoreUrls(UrlPairs* pairs)
{
   if (pairs == nullptr) {
      return;
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   for (int32_t i = 0; i < pairs->GetLength(); ++i) {
      Zeb::Vm::ConfigInfo::DatastoreUrlPair* pair = pairs->GetAt(i);
      const std::string& name = pair->GetName();
      const std::string& url = pair->GetUrl();
      size_t slash = url.rfind('/');
      // Keeps everything up to and including the last slash: "/data/ds1/vm1" has it at 9, so the
      // path is "/data/ds1/". A url without a slash gives an empty path and is ignored.
      std::string path = slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
      if (name.empty() || path.empty()) {
         HalLog(LOG_ERROR, "Invalid datastore url pair: name=%1, url=%2. Ignoring", name, path);
         continue;
      }
      auto byName = dsNameToPath_.find(name);
      if (byName != dsNameToPath_.end()) {
         if (byName->second == path) {
            continue;
         }
         HalLog(LOG_VERBOSE, "Removing old datastore name: %1 (%2)", name, byName->second);
         // The reverse entry goes first, because its key is read from the entry that the next line
         // erases.
         dsPathToName_.erase(byName->second);
         dsNameToPath_.erase(byName);
      }
      auto byPath = dsPathToName_.find(path);
      if (byPath != dsPathToName_.end()) {
         HalLog(LOG_VERBOSE, "Removing old datastore url: %1 (%2)", byPath->second, path);
         // Same order as above: the name is read from byPath before byPath is erased.
         dsNameToPath_.erase(byPath->second);
         dsPathToName_.erase(byPath);
      }
      HalLog(LOG_VERBOSE, "Adding datastore: %1 (%2)", name, path);
      dsNameToPath_[name] = path;
      dsPathToName_[path] = name;
   }
}

// With the id table empty, the next update of each datastore takes the entering path again, and
// with the cache empty its support is decided anew.
void HalDsMonitorImpl::Clear()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   supportedCache_.clear();
   dsNameToPath_.clear();
   dsPathToName_.clear();
   moIdToPath_.clear();
}

void HalDsMonitorImpl::DumpState(Lattix::Writer* writer, int32_t reason)
{
   // Held for the whole dump, so the maps written belong to one state; updates and lookups wait
   // until the writer is done.
   YoxMutex::ScopedLock hold(lock_.Get());
   Lattix::FormatToWriter(writer, "\nHalDsMonitor state\n");
   WriteMap(writer, "dsNameToPath (%1)\n", dsNameToPath_);
   if (reason != kUserDump) {
      return;
   }
   WriteMap(writer, "dsPathToName (%1)\n", dsPathToName_);
   WriteMap(writer, "moIdToPath (%1)\n", moIdToPath_);
}

namespace Inventory {

std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing)
{
   return HalDsMonitor::GetInstance().ResolveDatastorePath(datastorePath, warnMissing);
}

} // namespace Inventory
} // namespace Ivex
