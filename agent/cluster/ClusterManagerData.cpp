#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/ClusterSerialization.h"
#include "agent/cluster/LoadHostList.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/cluster/persistence/OVOCompression.h"
#include "agent/common/OvoConfigStore.h"
#include "common/YoxConfig.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema.h"

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

constexpr const char* kClusterConfigName = "clusterconfig";
constexpr const char* kVmMetadataName = "vmmetadata";
constexpr const char* kUnknownHostState = "UNKNOWN";
constexpr const char* kNoSuchVersion = "We don't have the requested version (%1 > %2)";

using DictionaryEntries = Plexo::DataArray<Ivex::DictionaryEntry>;

std::string KvStoreFileName() { return YoxConfig::GetString("ovo.kvstorefilename", "kvstore"); }

Ivex::HostInfo* FindHostInfo(const Plexo::DataArray<Ivex::HostInfo>* hosts, const std::string& hostId)
{
   for (int32_t i = 0; hosts != nullptr && i < hosts->GetLength(); ++i) {
      if (hosts->GetAt(i)->GetHostId() == hostId) {
         return hosts->GetAt(i);
      }
   }
   return nullptr;
}

// "id->name->first address" per host, one line each.
std::string DescribeHosts(const Plexo::DataArray<Ivex::HostInfo>* hosts)
{
   std::string text;
   for (int32_t i = 0; hosts != nullptr && i < hosts->GetLength(); ++i) {
      const Ivex::HostInfo* host = hosts->GetAt(i);
      const Plexo::Array<std::string>* addresses = host->GetIpAddress();
      text += host->GetHostId() + "->" + host->GetHostName() + "->";
      if (addresses != nullptr && addresses->GetLength() > 0) {
         text += addresses->GetAt(0);
      }
      text += "\n";
   }
   return text;
}

// Entries whose state is "UNKNOWN": a host of the current list stands in for
// its entry, marked so; an absent one's entry goes.
void ReplaceUnknownHosts(Plexo::DataArray<Ivex::HostInfo>* hosts, const Plexo::DataArray<Ivex::HostInfo>* current)
{
   int32_t i = 0;
   while (hosts != nullptr && i < hosts->GetLength()) {
      Ivex::HostInfo* entry = hosts->GetAt(i);
      if (!entry->IsSetHostInfoState() || entry->GetHostInfoState() != kUnknownHostState) {
         ++i;
         continue;
      }
      Ivex::HostInfo* known = FindHostInfo(current, entry->GetHostId());
      if (known == nullptr) {
         hosts->EraseAt(i);
         continue;
      }
      known->SetHostInfoState(kUnknownHostState);
      hosts->SetAt(i, known);
      ++i;
   }
}

// An empty entry in the dictionary, the compatibility matrix or an update's
// deletions; every walk of these takes each entry as an object.
bool HoldsEmptyEntry(const Ivex::VirtualMachineMetadata& metadata)
{
   const Ivex::HostVmDictionary* dictionary = metadata.GetDictionary();
   const Ivex::VmCompatMatrix* matrix = metadata.GetCompatMatrix();
   const auto* update = dynamic_cast<const Ivex::VirtualMachineMetadataUpdate*>(&metadata);
   return (dictionary != nullptr && (HasEmptyEntry(dictionary->GetHosts()) || HasEmptyEntry(dictionary->GetVms()))) ||
          (matrix != nullptr &&
           (HasEmptyEntry(matrix->GetRestartCompat()) || HasEmptyEntry(matrix->GetGlissenCompat()))) ||
          (update != nullptr && (HasEmptyEntry(update->GetDeletedHosts()) || HasEmptyEntry(update->GetDeletedVms())));
}

// The other loaded objects' walks do not take their entries as objects.
template <class T>
bool HoldsEmptyEntry(const T&)
{
   return false;
}

// A full metadata from a peer or a file replaces the inventory's matrix, so it
// must carry a dictionary and a matrix; its protection list never travels.
bool LacksFullParts(const Ivex::VirtualMachineMetadata& metadata)
{
   return metadata.GetDictionary() == nullptr || metadata.GetCompatMatrix() == nullptr;
}

template <class T>
bool LacksFullParts(const T&)
{
   return false;
}

// An update without a matrix changes no compatibility entry; its deletions still apply.
Ref<Ivex::VmCompatMatrix> MatrixOrEmpty(Ivex::VmCompatMatrix* matrix)
{
   if (matrix != nullptr) {
      return Ref<Ivex::VmCompatMatrix>(matrix);
   }
   Ref<Ivex::VmCompatMatrix> empty(Ivex::VmCompatMatrix::Create());
   empty->SetRestartCompat(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   empty->SetGlissenCompat(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   return empty;
}

Ref<DictionaryEntries> EntriesOrEmpty(DictionaryEntries* entries)
{
   return entries != nullptr ? Ref<DictionaryEntries>(entries) : Ref<DictionaryEntries>(DictionaryEntries::Create());
}

// The indexed update of one array of the metadata; a missing array is empty.
template <class Entry>
Ref<Plexo::DataArray<Entry>> Updated(Plexo::DataArray<Entry>* current, Plexo::DataArray<Entry>* insertions,
                                     DictionaryEntries* deletions)
{
   Ref<Plexo::DataArray<Entry>> empty(Plexo::DataArray<Entry>::Create());
   Ref<Plexo::DataArray<Entry>> result;
   ClusterManagerImpl::ApplyArrayUpdate<Entry>(current != nullptr ? current : empty.Get(),
                                               insertions != nullptr ? insertions : empty.Get(),
                                               EntriesOrEmpty(deletions).Get(), result);
   return result;
}

[[noreturn]] void ThrowInvalidArgument(const std::string& invalidProperty)
{
   Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
   fault->SetInvalidProperty(invalidProperty);
   fault->Throw();
}

// The merged protection list: the current indexes, less the deleted VMs, plus the update's.
Ref<Ivex::VmProtectionList> MergeProtectionList(const Ivex::VmProtectionList* current,
                                                 const Ivex::VmProtectionList* update,
                                                 const DictionaryEntries* deletedVms)
{
   std::set<int32_t> indexes;
   const Plexo::Array<int32_t>* vms = current != nullptr ? current->GetVms() : nullptr;
   for (int32_t i = 0; vms != nullptr && i < vms->GetLength(); ++i) {
      indexes.insert(vms->GetAt(i));
   }
   for (int32_t i = 0; deletedVms != nullptr && i < deletedVms->GetLength(); ++i) {
      indexes.erase(deletedVms->GetAt(i)->GetIndex());
   }
   vms = update != nullptr ? update->GetVms() : nullptr;
   for (int32_t i = 0; vms != nullptr && i < vms->GetLength(); ++i) {
      indexes.insert(vms->GetAt(i));
   }
   Ref<Ivex::VmProtectionList> merged(Ivex::VmProtectionList::Create());
   Ref<Plexo::Array<int32_t>> list(Plexo::Array<int32_t>::Create());
   for (int32_t index : indexes) {
      list->Append(index);
   }
   merged->SetVms(list.Get());
   return merged;
}

} // namespace

// Compression

bool ClusterManagerImpl::CompressData(const std::string& text, Ref<OVOData>& out) { return CompressText(text, out); }

bool ClusterManagerImpl::UncompressData(const OVOData& data, std::string& text)
{
   if (!data.IsCompressed() || data.GetUncompressedLength() == 0) {
      ClusterLog(LOG_ERROR, "Refusing to uncompress data (compressed %1, uncompressed length %2)",
                 data.IsCompressed(), data.GetUncompressedLength());
      return false;
   }
   return UncompressText(data, text);
}

// The versioned store

template <class T>
bool ClusterManagerImpl::StoreVersionedObject(const std::string& name, int32_t type, const Ref<T>& object,
                                              const Ref<OVOData>& data, bool force, Ref<T>& currentObject,
                                              Ref<OVOData>& currentData)
{
   LATTIX_ASSERT(object && data);
   std::string faultDomainId;
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      faultDomainId = hostList_->GetFaultDomainId();
   }
   if (faultDomainId.empty() && !force) {
      ClusterLog(LOG_INFO, "ignoring update because faultDomainId is unset");
      return false;
   }
   YoxMutex::ScopedLock holdCluster(clusterLock_.Get());
   const int64_t version = object->GetVersion();
   const int64_t currentVersion = currentObject ? currentObject->GetVersion() : 0;
   ClusterLog(LOG_VERBOSE, "name %1 version (%2 ?> %3) force %4", name, version, currentVersion, force);
   if (!(version > currentVersion || (version == 0 && force))) {
      ClusterLog(LOG_VERBOSE, "New version %1 not higher than %2.", version, currentVersion);
      return false;
   }
   YoxMutex::ScopedLock holdHostList(hostlistLock_.Get());
   if (version != 0 && object->GetFaultDomainId() != hostList_->GetFaultDomainId()) {
      ClusterLog(LOG_WARNING, "Fault domain id '%1' != host list fault domain id '%2' - not persisting object.",
                 object->GetFaultDomainId(), hostList_->GetFaultDomainId());
      return false;
   }
   currentObject = object;
   currentData = data;
   if (election_) {
      election_->SetPendingVersion(type, version);
   }
   Ref<ClusterManagerImpl> self(this);
   persistence_->QueueStore(type, name, version, data,
                            [self](int32_t storedType, int64_t storedVersion, int32_t result) {
                               self->StoreDone(storedType, storedVersion, result);
                            });
   return true;
}

template bool ClusterManagerImpl::StoreVersionedObject<Ivex::ConfigInfoEx>(
   const std::string&, int32_t, const Ref<Ivex::ConfigInfoEx>&, const Ref<OVOData>&, bool, Ref<Ivex::ConfigInfoEx>&,
   Ref<OVOData>&);
template bool ClusterManagerImpl::StoreVersionedObject<Ivex::VirtualMachineMetadata>(
   const std::string&, int32_t, const Ref<Ivex::VirtualMachineMetadata>&, const Ref<OVOData>&, bool,
   Ref<Ivex::VirtualMachineMetadata>&, Ref<OVOData>&);
template bool ClusterManagerImpl::StoreVersionedObject<Ivex::KvStore>(const std::string&, int32_t,
                                                                      const Ref<Ivex::KvStore>&, const Ref<OVOData>&,
                                                                      bool, Ref<Ivex::KvStore>&, Ref<OVOData>&);

void ClusterManagerImpl::StoreDone(int32_t type, int64_t version, int32_t result)
{
   RunGated([&]() {
      Ref<ClusterElection> election;
      {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         election = election_;
      }
      if (result != 0) {
         ClusterLog(LOG_ERROR, "Failed writing %1 version %2 ioError %3 - Going to uninitialized",
                    ClusterPersistence::TypeToString(type), version, result);
         if (election) {
            election->RaiseFlag(LocalStoreInaccessible);
         }
         return;
      }
      ClusterLog(LOG_INFO, "StoreDone Wrote %1 version %2", ClusterPersistence::TypeToString(type), version);
      if (election) {
         election->ClearFlag(LocalStoreInaccessible);
      }
      if (type == ClusterPersistence::HOSTLIST) {
         LATTIX_ASSERT(inventory_ != nullptr);
         inventory_->RequestStateBackup();
      }
   });
}

// The host list

void ClusterManagerImpl::SetHostList(const Ref<Ivex::HostList>& list)
{
   if (!list) {
      ClusterLog(LOG_ERROR, "SetHostList: no host list");
      return;
   }
   if (HasEmptyEntry(list->GetHosts())) {
      ClusterLog(LOG_ERROR, "SetHostList: refusing version %1 with an empty host entry", list->GetVersion());
      return;
   }
   std::string text;
   try {
      text = SerializeObject(list.Get());
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "Serialize host list failed with %1", error.what());
      return;
   }
   InstallHostList(list, text, true);
}

void ClusterManagerImpl::NewHostList(int32_t, int64_t version, const char* data, uint32_t length, bool compressed,
                                     uint32_t)
{
   if (compressed) {
      ClusterLog(LOG_ERROR, "NewHostList: refusing a compressed host list (version %1)", version);
      return;
   }
   const std::string text(data, length);
   ClusterLog(LOG_INFO, "NewHostList: %1", EscapePeerText(text));
   Ref<Ivex::HostList> list;
   try {
      list = DeserializeObject<Ivex::HostList>(text);
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "NewHostList: Couldn't deserialize: %1", EscapePeerText(error.what()));
      return;
   }
   if (!list) {
      ClusterLog(LOG_ERROR, "NewHostList: Host list deserialization failed");
      return;
   }
   if (HasEmptyEntry(list->GetHosts())) {
      ClusterLog(LOG_ERROR, "NewHostList: refusing version %1 with an empty host entry", list->GetVersion());
      return;
   }
   if (list->GetVersion() != version) {
      ClusterLog(LOG_ERROR, "NewHostList: version %1 of the list differs from the announced %2", list->GetVersion(),
                 version);
      return;
   }
   InstallHostList(list, text, false);
}

void ClusterManagerImpl::InstallHostList(const Ref<Ivex::HostList>& list, const std::string& text, bool force)
{
   LATTIX_ASSERT(list);
   Ref<ClusterElection> election;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      election = election_;
   }
   if (!election) {
      ClusterLog(LOG_WARNING, "Host list version %1 not installed: the cluster manager is not running",
                 list->GetVersion());
      return;
   }
   Ref<ClusterHostList> previous;
   bool faultDomainChanged = false;
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      ReplaceUnknownHosts(list->GetHosts(), hostList_->GetHostList()->GetHosts());
      const std::string currentFaultDomainId = hostList_->GetFaultDomainId();
      if (list->GetFaultDomainId() != currentFaultDomainId) {
         ClusterLog(LOG_VERBOSE, "Fault domain id changed from %1 to %2", currentFaultDomainId,
                    list->GetFaultDomainId());
         if (!force) {
            ClusterLog(LOG_INFO, "ignoring update because new faultDomainId %1 does not match mine(%2)",
                       list->GetFaultDomainId(), currentFaultDomainId);
            return;
         }
         // Whatever its version, the list of the new fault domain goes in.
         hostList_->GetHostList()->SetVersion(0);
         faultDomainChanged = true;
      }
      const int64_t version = list->GetVersion();
      const int64_t currentVersion = hostList_->GetVersion();
      ClusterLog(LOG_INFO, "Old host version (%1 >? %2)", version, currentVersion);
      if (version == 0 && list->GetFaultDomainId().empty()) {
         ClusterLog(LOG_INFO, "HA is being unconfigured. Cluster host list is %1",
                    DescribeHosts(hostList_->GetHostList()->GetHosts()));
      }
      if (currentVersion < version || (currentVersion == 0 && version == 0)) {
         previous = hostList_;
         hostList_ = ClusterHostList::Create(list, text);
         Listen();
         const std::string toWrite = hostId_ + "\n" + text;
         Ref<OVOData> data(new OVOData(toWrite.data(), static_cast<uint32_t>(toWrite.size()), false, 0));
         ClusterLog(LOG_VERBOSE, "Update Membership list toWrite.length %1 data.length %2",
                    static_cast<uint64_t>(toWrite.size()), data->GetLength());
         Ref<ClusterManagerImpl> self(this);
         persistence_->QueueStore(ClusterPersistence::HOSTLIST, kHostListName, version, data,
                                  [self](int32_t storedType, int64_t storedVersion, int32_t result) {
                                     self->StoreDone(storedType, storedVersion, result);
                                  });
         ClusterLog(LOG_INFO, "Updating election state");
         std::vector<std::string> zuknics;
         GetLocalZukNicsLocked(zuknics);
         ClusterLog(LOG_VERBOSE, "Refreshing local Lodex zuknics of size:%1", static_cast<uint64_t>(zuknics.size()));
         SetLocalLodexZuknics(zuknics);
         election->SetHostList(hostList_);
         Ref<ClusterHostList> oldList = previous;
         Ref<ClusterHostList> newList = hostList_;
         membershipChangeQueue_->Enqueue(Gated([this, oldList, newList]() { OnHostListChanged(oldList, newList); }));
      }
   }
   if (faultDomainChanged) {
      YoxMutex::ScopedLock holdCluster(clusterLock_.Get());
      YoxMutex::ScopedLock holdHostList(hostlistLock_.Get());
      const std::string faultDomainId = hostList_->GetFaultDomainId();
      if (clusterConfig_ && clusterConfig_->GetVersion() != 0 && clusterConfig_->GetFaultDomainId() != faultDomainId) {
         ClusterLog(LOG_VERBOSE,
                    "Cluster config fault domain id %1 (version %2) != host list fault domain id %3 - replacing "
                    "with empty cluster config and resetting election msg version to 0",
                    clusterConfig_->GetFaultDomainId(), clusterConfig_->GetVersion(), faultDomainId);
         clusterConfig_ = Ivex::ConfigInfoEx::Create();
         election->SetPendingVersion(ClusterPersistence::CLUSTER_CONFIG, 0);
      }
      if (vmMetadata_ && vmMetadata_->GetVersion() != 0 && vmMetadata_->GetFaultDomainId() != faultDomainId) {
         ClusterLog(LOG_VERBOSE,
                    "Virtual machine metadata fault domain id %1 (version %2) != host list fault domain id %3 - "
                    "replacing with empty vm metadata object and resetting election msg version to 0",
                    vmMetadata_->GetFaultDomainId(), vmMetadata_->GetVersion(), faultDomainId);
         Ivex::MakeEmptyVmMetadata(vmMetadata_);
         election->SetPendingVersion(ClusterPersistence::VM_METADATA, 0);
      }
   }
}

void ClusterManagerImpl::GetHostMap(ClusterHostList::HostMap& out)
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   LATTIX_ASSERT(hostList_);
   out = hostList_->GetHosts();
}

bool ClusterManagerImpl::GetHostInfo(const std::string& hostId, Ref<Ivex::HostInfo>& out)
{
   YoxMutex::ScopedLock hold(hostlistLock_.Get());
   LATTIX_ASSERT(hostList_);
   const Ivex::HostInfo* host = FindHostInfo(hostList_->GetHostList()->GetHosts(), hostId);
   if (host == nullptr) {
      return false;
   }
   out = static_cast<Ivex::HostInfo*>(host->Clone());
   return true;
}

// The cluster configuration

void ClusterManagerImpl::SetClusterConfig(const Ref<Ivex::ConfigInfoEx>& config)
{
   if (!config) {
      ClusterLog(LOG_ERROR, "SetClusterConfig: no configuration");
      return;
   }
   ClusterLog(LOG_VERBOSE, "SetClusterConfig version %1", config->GetVersion());
   std::string text;
   try {
      text = SerializeObject(config.Get());
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "Serialize failed with %1", error.what());
      return;
   }
   Ref<OVOData> data;
   if (!CompressData(text, data)) {
      return;
   }
   if (StoreVersionedObject(kClusterConfigName, ClusterPersistence::CLUSTER_CONFIG, config, data, true,
                            clusterConfig_, clusterConfigData_)) {
      ApplyClusterConfig(config);
   }
}

void ClusterManagerImpl::NewClusterConfig(int32_t, int64_t version, const char* data, uint32_t length,
                                          bool compressed, uint32_t uncompressedLength)
{
   ClusterLog(LOG_INFO, "NewClusterConfig version %1", version);
   if (!compressed) {
      ClusterLog(LOG_ERROR, "NewClusterConfig: refusing an uncompressed cluster config");
      return;
   }
   Ref<OVOData> stored(new OVOData(data, length, true, uncompressedLength));
   std::string text;
   if (!UncompressData(*stored, text)) {
      ClusterLog(LOG_ERROR, "Failed to uncompress cluster config");
      return;
   }
   Ref<Ivex::ConfigInfoEx> config;
   try {
      config = DeserializeObject<Ivex::ConfigInfoEx>(text);
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize: %1", EscapePeerText(error.what()));
      return;
   }
   if (!config) {
      ClusterLog(LOG_ERROR, "NewClusterConfig: nothing deserialized");
      return;
   }
   if (StoreVersionedObject(kClusterConfigName, ClusterPersistence::CLUSTER_CONFIG, config, stored, false,
                            clusterConfig_, clusterConfigData_)) {
      ApplyClusterConfig(config);
   }
}

void ClusterManagerImpl::GetClusterConfig(Ref<Ivex::ConfigInfoEx>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   out = clusterConfig_ ? static_cast<Ivex::ConfigInfoEx*>(clusterConfig_->Clone()) : nullptr;
}

// The VM metadata

Ref<Ivex::VirtualMachineMetadata> ClusterManagerImpl::MergeVmMetadataUpdate(
   const Ivex::VirtualMachineMetadata& current, const Ivex::VirtualMachineMetadataUpdate& update)
{
   if (current.GetVersion() == 0) {
      ThrowInvalidArgument("The first update of the VM metadata must be a full update.");
   }
   const Ivex::HostVmDictionary* currentDictionary = current.GetDictionary();
   const Ivex::HostVmDictionary* updateDictionary = update.GetDictionary();
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(Updated(currentDictionary != nullptr ? currentDictionary->GetHosts() : nullptr,
                                updateDictionary != nullptr ? updateDictionary->GetHosts() : nullptr,
                                update.GetDeletedHosts())
                           .Get());
   dictionary->SetVms(Updated(currentDictionary != nullptr ? currentDictionary->GetVms() : nullptr,
                              updateDictionary != nullptr ? updateDictionary->GetVms() : nullptr,
                              update.GetDeletedVms())
                         .Get());

   const Ivex::VmCompatMatrix* currentMatrix = current.GetCompatMatrix();
   const Ivex::VmCompatMatrix* updateMatrix = update.GetCompatMatrix();
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   matrix->SetRestartCompat(Updated(currentMatrix != nullptr ? currentMatrix->GetRestartCompat() : nullptr,
                                    updateMatrix != nullptr ? updateMatrix->GetRestartCompat() : nullptr,
                                    update.GetDeletedVms())
                               .Get());
   matrix->SetGlissenCompat(Updated(currentMatrix != nullptr ? currentMatrix->GetGlissenCompat() : nullptr,
                                    updateMatrix != nullptr ? updateMatrix->GetGlissenCompat() : nullptr,
                                    update.GetDeletedVms())
                               .Get());

   Ref<Ivex::VirtualMachineMetadata> merged(Ivex::VirtualMachineMetadata::Create());
   merged->SetFaultDomainId(update.GetFaultDomainId());
   merged->SetVersion(update.GetVersion());
   merged->SetDictionary(dictionary.Get());
   merged->SetCompatMatrix(matrix.Get());
   merged->SetProtectionList(
      MergeProtectionList(current.GetProtectionList(), update.GetProtectionList(), update.GetDeletedVms()).Get());
   return merged;
}

void ClusterManagerImpl::SetVmMetadata(const Ref<Ivex::VirtualMachineMetadata>& metadata, bool skipUnprotectingVMs)
{
   if (!metadata) {
      ClusterLog(LOG_ERROR, "SetVmMetadata: no metadata");
      return;
   }
   const Ivex::VirtualMachineMetadataUpdate* update =
      dynamic_cast<const Ivex::VirtualMachineMetadataUpdate*>(metadata.Get());
   const int64_t version = metadata->GetVersion();
   ClusterLog(LOG_VERBOSE, "SetVmMetadata version: %1 isUpdate: %2 skipUnprotectingVMs: %3", version,
              update != nullptr, skipUnprotectingVMs);
   if (HoldsEmptyEntry(*metadata)) {
      ClusterLog(LOG_ERROR, "SetVmMetadata: refusing version %1 with an empty dictionary, compatibility or deletion "
                            "entry", version);
      return;
   }
   Ref<Ivex::VirtualMachineMetadata> merged;
   if (update != nullptr) {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      merged = MergeVmMetadataUpdate(*vmMetadata_, *update);
   } else {
      if (metadata->GetDictionary() == nullptr || metadata->GetCompatMatrix() == nullptr ||
          metadata->GetProtectionList() == nullptr) {
         ClusterLog(LOG_ERROR, "SetVmMetadata: refusing version %1 without dictionary, compatibility matrix or "
                               "protection list", version);
         return;
      }
      merged = Ivex::VirtualMachineMetadata::Create();
      merged->SetFaultDomainId(metadata->GetFaultDomainId());
      merged->SetVersion(version);
      merged->SetDictionary(metadata->GetDictionary());
      merged->SetCompatMatrix(metadata->GetCompatMatrix());
      merged->SetProtectionList(metadata->GetProtectionList());
   }

   // Protection lists travel through the datastores, never in the stored metadata.
   std::string text;
   {
      Ref<Ivex::VmProtectionList> protectionList(merged->GetProtectionList());
      merged->UnsetProtectionList();
      try {
         text = SerializeObject(merged.Get());
      } catch (const std::exception& error) {
         merged->SetProtectionList(protectionList.Get());
         ClusterLog(LOG_ERROR, "SetVmMetadata serialize failed with %1", error.what());
         return;
      }
      merged->SetProtectionList(protectionList.Get());
   }
   Ref<OVOData> data;
   if (!CompressData(text, data)) {
      return;
   }
   if (!StoreVersionedObject(kVmMetadataName, ClusterPersistence::VM_METADATA, merged, data, true, vmMetadata_,
                             vmMetadataData_)) {
      ClusterLog(LOG_ERROR, "persisting vm metadata failed");
      return;
   }

   Ref<Ivex::HostVmDictionary> dictionary;
   Ref<Ivex::VmCompatMatrix> matrix;
   Ref<Ivex::VmProtectionList> protectionList;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      dictionary = vmMetadata_->GetDictionary();
      matrix = vmMetadata_->GetCompatMatrix();
      protectionList = vmMetadata_->GetProtectionList();
   }
   Ref<VmMetadataUtils::QuickDictionary> quick(new VmMetadataUtils::QuickDictionary(dictionary.Get()));
   if (update != nullptr) {
      Ref<DictionaryEntries> deletedVms = EntriesOrEmpty(update->GetDeletedVms());
      inventory_->QueueVmCompatMatrixChange(MatrixOrEmpty(update->GetCompatMatrix()), deletedVms,
                                            EntriesOrEmpty(update->GetDeletedHosts()), quick, false);
      Ref<Ivex::VmProtectionList> updateList(update->GetProtectionList());
      if (!updateList) {
         updateList = Ivex::VmProtectionList::Create();
         updateList->SetVms(Plexo::Array<int32_t>::Create());
      }
      UpdateVmProtectionList(updateList, deletedVms, quick, version, false, false);
      return;
   }
   inventory_->QueueVmCompatMatrixChange(matrix, nullptr, nullptr, quick, true);
   UpdateVmProtectionList(protectionList, Ref<DictionaryEntries>(DictionaryEntries::Create()), quick, version, true,
                          skipUnprotectingVMs);
}

void ClusterManagerImpl::NewVmMetadata(int32_t, int64_t version, const char* data, uint32_t length, bool compressed,
                                       uint32_t uncompressedLength)
{
   ClusterLog(LOG_VERBOSE, "version %1", version);
   if (!compressed) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: refusing uncompressed vm metadata");
      return;
   }
   Ref<OVOData> stored(new OVOData(data, length, true, uncompressedLength));
   std::string text;
   if (!UncompressData(*stored, text)) {
      ClusterLog(LOG_ERROR, "Failed to uncompress vm metadata");
      return;
   }
   Ref<Ivex::VirtualMachineMetadata> metadata;
   try {
      metadata = DeserializeObject<Ivex::VirtualMachineMetadata>(text);
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: Couldn't deserialize: %1", EscapePeerText(error.what()));
      return;
   }
   if (!metadata) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: nothing deserialized");
      return;
   }
   if (HoldsEmptyEntry(*metadata)) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: refusing version %1 with an empty dictionary or compatibility entry",
                 version);
      return;
   }
   if (LacksFullParts(*metadata)) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: refusing version %1 without dictionary or compatibility matrix", version);
      return;
   }
   if (metadata->GetVersion() != version) {
      ClusterLog(LOG_ERROR, "NewVmMetadata: version %1 of the metadata differs from the announced %2",
                 metadata->GetVersion(), version);
      return;
   }
   if (StoreVersionedObject(kVmMetadataName, ClusterPersistence::VM_METADATA, metadata, stored, false, vmMetadata_,
                            vmMetadataData_)) {
      QueueFullVmCompatMatrixChange();
   }
}

void ClusterManagerImpl::QueueFullVmCompatMatrixChange()
{
   Ref<Ivex::HostVmDictionary> dictionary;
   Ref<Ivex::VmCompatMatrix> matrix;
   int64_t version = 0;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      if (!vmMetadata_) {
         return;
      }
      dictionary = vmMetadata_->GetDictionary();
      matrix = vmMetadata_->GetCompatMatrix();
      version = vmMetadata_->GetVersion();
   }
   if (!dictionary || !matrix) {
      ClusterLog(LOG_ERROR, "VM metadata version %1 lacks a dictionary or a compatibility matrix", version);
      return;
   }
   Ref<VmMetadataUtils::QuickDictionary> quick(new VmMetadataUtils::QuickDictionary(dictionary.Get()));
   inventory_->QueueVmCompatMatrixChange(matrix, nullptr, nullptr, quick, true);
}

void ClusterManagerImpl::GetVmMetadata(Ref<Ivex::VirtualMachineMetadata>& out)
{
   YoxMutex::ScopedLock hold(clusterLock_.Get());
   out = vmMetadata_;
}

// Answers to the peers' fetches

namespace {

// The stored bytes and version when the current version is at least the one asked for.
template <class T>
void PickAnswer(const Ref<T>& object, const Ref<OVOData>& data, int64_t requestedVersion, const char* refusal,
                int64_t& actualVersion, Ref<OVOData>& answer)
{
   const int64_t currentVersion = object ? object->GetVersion() : 0;
   if (currentVersion < requestedVersion) {
      ClusterLog(LOG_VERBOSE, refusal, requestedVersion, currentVersion);
      return;
   }
   actualVersion = currentVersion;
   answer = data;
}

} // namespace

void ClusterManagerImpl::FetchHostList(int32_t type, int64_t requestedVersion,
                                       const ClusterPersistence::ReplyBuilder& builder, Ref<MsgLib::Msg>& reply)
{
   ClusterLog(LOG_INFO, "ClusterManagerImpl::FetchHostList");
   int64_t actualVersion = 0;
   Ref<OVOData> answer;
   {
      YoxMutex::ScopedLock hold(hostlistLock_.Get());
      PickAnswer(Ref<Ivex::HostList>(hostList_->GetHostList()), hostList_->GetData(), requestedVersion,
                 "FetchHostList: We don't have the requested version (%1 > %2)", actualVersion, answer);
   }
   builder(type, requestedVersion, actualVersion, answer.Get(), reply);
}

void ClusterManagerImpl::FetchClusterConfig(int32_t type, int64_t requestedVersion,
                                            const ClusterPersistence::ReplyBuilder& builder, Ref<MsgLib::Msg>& reply)
{
   int64_t actualVersion = 0;
   Ref<OVOData> answer;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      PickAnswer(clusterConfig_, clusterConfigData_, requestedVersion, kNoSuchVersion, actualVersion, answer);
   }
   builder(type, requestedVersion, actualVersion, answer.Get(), reply);
}

void ClusterManagerImpl::FetchVmMetadata(int32_t type, int64_t requestedVersion,
                                         const ClusterPersistence::ReplyBuilder& builder, Ref<MsgLib::Msg>& reply)
{
   int64_t actualVersion = 0;
   Ref<OVOData> answer;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      PickAnswer(vmMetadata_, vmMetadataData_, requestedVersion, kNoSuchVersion, actualVersion, answer);
   }
   builder(type, requestedVersion, actualVersion, answer.Get(), reply);
}

void ClusterManagerImpl::FetchKvStore(int32_t type, int64_t requestedVersion,
                                      const ClusterPersistence::ReplyBuilder& builder, Ref<MsgLib::Msg>& reply)
{
   int64_t actualVersion = 0;
   Ref<OVOData> answer;
   {
      YoxMutex::ScopedLock hold(clusterLock_.Get());
      PickAnswer(kvStore_, kvStoreData_, requestedVersion, kNoSuchVersion, actualVersion, answer);
   }
   builder(type, requestedVersion, actualVersion, answer.Get(), reply);
}

// Loading at start-up

template <class T>
void ClusterManagerImpl::LoadVersionedObject(const std::string& name, int32_t type, bool& found, int32_t& ioError,
                                             Ref<T>& object, Ref<OVOData>& data)
{
   found = false;
   ioError = 0;
   Ref<OVOData> stored;
   if (OvoConfigStore::GetInstance()->IsEnabled()) {
      persistence_->ReadFromConfigStore(type, true, found, stored);
   } else {
      persistence_->ReadFromFile(name, true, found, ioError, stored);
   }
   if (!found) {
      ClusterLog(LOG_WARNING, "Couldn't open %1", name);
      return;
   }
   std::string text;
   if (!UncompressData(*stored, text)) {
      ClusterLog(LOG_ERROR, "failed to uncompress %1", name);
      found = false;
      return;
   }
   try {
      object = DeserializeObject<T>(text);
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize %1: %2", name, error.what());
      object = nullptr;
   }
   if (!object) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize");
      found = false;
      return;
   }
   if (HoldsEmptyEntry(*object)) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize %1: an empty entry", name);
      object = nullptr;
      found = false;
      return;
   }
   if (LacksFullParts(*object)) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize %1: no dictionary or compatibility matrix", name);
      object = nullptr;
      found = false;
      return;
   }
   data = stored;
   const bool sameDomain = object->GetFaultDomainId() == GetFaultDomainId();
   election_->SetPendingVersion(type, sameDomain ? object->GetVersion() : 0);
}

namespace {

// The texts of one loaded type.
struct LoadTexts {
   const char* mismatch;
   const char* ioError;
};

} // namespace

void ClusterManagerImpl::LoadReplicatedData()
{
   const std::string faultDomainId = GetFaultDomainId();
   // Keeps the loaded object of the host list's fault domain, else an empty one.
   auto keep = [&](auto& loaded, bool found, int32_t ioError, const Ref<OVOData>& data, const LoadTexts& texts,
                   auto makeEmpty, auto& current, Ref<OVOData>& currentData) {
      if (found && loaded->GetFaultDomainId() == faultDomainId) {
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         current = loaded;
         currentData = data;
      } else {
         if (found) {
            ClusterLog(LOG_WARNING, texts.mismatch, loaded->GetFaultDomainId(), faultDomainId);
         }
         auto empty = makeEmpty();
         YoxMutex::ScopedLock hold(clusterLock_.Get());
         current = empty;
      }
      if (ioError != 0) {
         ClusterLog(LOG_ERROR, texts.ioError, ioError);
         election_->RaiseFlag(LocalStoreInaccessible);
      }
   };

   bool found = false;
   int32_t ioError = 0;
   {
      Ref<Ivex::ConfigInfoEx> config;
      Ref<OVOData> data;
      LoadVersionedObject(kClusterConfigName, ClusterPersistence::CLUSTER_CONFIG, found, ioError, config, data);
      keep(config, found, ioError, data,
           LoadTexts{"Cluster config fault domain id %1 != host list fault domain id %2 - creating empty cluster "
                     "config",
                     "Got IO Error %1 reading cluster config - going to Uninitialized"},
           []() { return Ref<Ivex::ConfigInfoEx>(Ivex::ConfigInfoEx::Create()); }, clusterConfig_,
           clusterConfigData_);
   }
   {
      Ref<Ivex::VirtualMachineMetadata> metadata;
      Ref<OVOData> data;
      LoadVersionedObject(kVmMetadataName, ClusterPersistence::VM_METADATA, found, ioError, metadata, data);
      keep(metadata, found, ioError, data,
           LoadTexts{"Virtual machine metadata fault domain id %1 != host list fault domain id %2 - creating empty "
                     "virtual machine metadata object",
                     "Got IO Error %1 reading virtual machine metadata - going to Uninitialized"},
           []() {
              Ref<Ivex::VirtualMachineMetadata> empty;
              Ivex::MakeEmptyVmMetadata(empty);
              return empty;
           },
           vmMetadata_, vmMetadataData_);
   }
   {
      Ref<Ivex::KvStore> store;
      Ref<OVOData> data;
      LoadVersionedObject(KvStoreFileName(), ClusterPersistence::KV_STORE, found, ioError, store, data);
      keep(store, found, ioError, data,
           LoadTexts{"Key value store fault domain id %1 != host list fault domain id %2 - creating empty key value "
                     "store object",
                     "Got IO Error %1 reading key value store - going to Uninitialized"},
           [&]() {
              Ref<Ivex::KvStore> empty(Ivex::KvStore::Create());
              empty->SetFaultDomainId(faultDomainId);
              return empty;
           },
           kvStore_, kvStoreData_);
   }
}

void ClusterManagerImpl::RegisterPersistenceTypes()
{
   Ref<ClusterManagerImpl> self(this);
   using Fetched = void (ClusterManagerImpl::*)(int32_t, int64_t, const char*, uint32_t, bool, uint32_t);
   using Fetch = void (ClusterManagerImpl::*)(int32_t, int64_t, const ClusterPersistence::ReplyBuilder&,
                                              Ref<MsgLib::Msg>&);
   struct Handlers {
      int32_t type;
      Fetched onFetched;
      Fetch onFetchRequest;
   };
   const Handlers table[] = {
      {ClusterPersistence::HOSTLIST, &ClusterManagerImpl::NewHostList, &ClusterManagerImpl::FetchHostList},
      {ClusterPersistence::CLUSTER_CONFIG, &ClusterManagerImpl::NewClusterConfig,
       &ClusterManagerImpl::FetchClusterConfig},
      {ClusterPersistence::VM_METADATA, &ClusterManagerImpl::NewVmMetadata, &ClusterManagerImpl::FetchVmMetadata},
      {ClusterPersistence::KV_STORE, &ClusterManagerImpl::NewKvStore, &ClusterManagerImpl::FetchKvStore},
   };
   for (const Handlers& handlers : table) {
      Fetched onFetched = handlers.onFetched;
      Fetch onFetchRequest = handlers.onFetchRequest;
      persistence_->RegisterType(
         handlers.type,
         [self, onFetched](int32_t type, int64_t version, const char* data, uint32_t length, bool compressed,
                           uint32_t uncompressedLength) {
            self->RunGated([&]() {
               (self.Get()->*onFetched)(type, version, data, length, compressed, uncompressedLength);
            });
         },
         [self, onFetchRequest](int32_t type, int64_t requestedVersion, const ClusterPersistence::ReplyBuilder& builder,
                                Ref<MsgLib::Msg>& reply) {
            self->RunGated([&]() { (self.Get()->*onFetchRequest)(type, requestedVersion, builder, reply); });
         });
   }
}

} // namespace Cluster
} // namespace Ivex
