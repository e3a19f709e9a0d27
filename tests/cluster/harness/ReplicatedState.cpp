#include "tests/cluster/harness/ReplicatedState.h"

#include <algorithm>
#include <cstring>

#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/support/HostListFile.h"

namespace OvoCluster {

namespace {

bool HasLiveReport(const std::vector<JournalLine>& journal, const std::string& hostId)
{
   return Has(journal, LiveReport(hostId));
}

} // namespace

std::string RunFaultDomain(const ClusterRun& run)
{
   return "fd-" + run.RunId();
}

int FormCluster(ClusterRun& run, std::vector<int>& slaves, std::string& why, int timeoutMs)
{
   int master = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(master).id.c_str()) > 0) {
         master = index;
      }
   }
   slaves.clear();
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != master) {
         slaves.push_back(index);
      }
      if (!run.StartAgent(index)) {
         why = run.Error();
         return -1;
      }
   }
   bool formed = run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return Has(journal, kMasterReport) && std::all_of(slaves.begin(), slaves.end(), [&](int index) {
                return HasLiveReport(journal, run.Host(index).id);
             });
   }, timeoutMs);
   if (!formed) {
      why = "no master with every slave Live: " + run.Host(master).id;
      return -1;
   }
   for (int index : slaves) {
      if (!run.WaitJournal(index, [](const std::vector<JournalLine>& journal) { return Has(journal, kSlaveReport); },
                           20000)) {
         why = "no Slave report from " + run.Host(index).id;
         return -1;
      }
   }
   return master;
}

Lattix::Ref<Ivex::HostList> RunHostList(const ClusterRun& run, int64_t version)
{
   std::vector<Lattix::Ref<Ivex::HostInfo>> infos;
   for (int index = 0; index < run.HostCount(); ++index) {
      const ClusterHost& host = run.Host(index);
      infos.push_back(OvoTest::MakeHostInfo(host.id, host.thumbprint, {host.address}));
      for (const std::string& path : run.HeartbeatDatastores()) {
         infos.back()->GetHeartbeatDatastore()->Append(path);
      }
   }
   return OvoTest::MakeHostList(RunFaultDomain(run), version, infos);
}

Lattix::Ref<Ivex::ConfigInfoEx> MakeClusterConfig(const std::string& faultDomainId, int64_t version,
                                                  const std::vector<std::pair<std::string, std::string>>& options)
{
   Lattix::Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Lattix::Ref<Zeb::Cluster::QavConfigInfo> qav(Zeb::Cluster::QavConfigInfo::Create());
   qav->SetEnabled(true);
   Lattix::Ref<Plexo::DataArray<Zeb::Option::OptionValue>> values(Zeb::Option::OptionValue::CreateArray());
   for (const auto& option : options) {
      Lattix::Ref<Zeb::Option::OptionValue> value(Zeb::Option::OptionValue::Create());
      value->SetKey(option.first);
      value->SetValue(Plexo::BoxValue(option.second).Get());
      values->Append(value.Get());
   }
   qav->SetOption(values.Get());
   config->SetQavConfig(qav.Get());
   // The two the type requires.
   Lattix::Ref<Plexo::Any> brx;
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType("zeb.cluster.BrxConfigInfo"))
      ->CreateInstance(brx);
   config->SetBrxConfig(dynamic_cast<Plexo::DynamicData*>(brx.Get()));
   config->SetVmSwapPlacement("vmDirectory");
   config->SetFaultDomainId(faultDomainId);
   config->SetVersion(version);
   return config;
}

Lattix::Ref<Ivex::VirtualMachineMetadata> MakeVmMetadata(const std::string& faultDomainId, int64_t version)
{
   Lattix::Ref<Ivex::VirtualMachineMetadata> metadata(Ivex::VirtualMachineMetadata::Create());
   metadata->SetFaultDomainId(faultDomainId);
   metadata->SetVersion(version);
   Lattix::Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   metadata->SetDictionary(dictionary.Get());
   Lattix::Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   metadata->SetCompatMatrix(matrix.Get());
   Lattix::Ref<Ivex::VmProtectionList> protection(Ivex::VmProtectionList::Create());
   metadata->SetProtectionList(protection.Get());
   return metadata;
}

Lattix::Ref<Ivex::KvStore> MakeKvStore(const std::string& faultDomainId, int64_t version,
                                       const std::vector<std::pair<std::string, std::string>>& pairs)
{
   Lattix::Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId(faultDomainId);
   store->SetVersion(version);
   Lattix::Ref<Plexo::DataArray<Ivex::KeyValue>> values(Ivex::KeyValue::CreateArray());
   for (const auto& pair : pairs) {
      Lattix::Ref<Ivex::KeyValue> value(Ivex::KeyValue::Create());
      value->SetKey(pair.first);
      value->SetValue(pair.second);
      value->SetVersion(0);
      values->Append(value.Get());
   }
   store->SetKeyValues(values.Get());
   return store;
}

PersistedFile ReadHostPersisted(const ClusterRun& run, int index, const std::string& name)
{
   return ReadPersistedFile(run.ConfigDirectory(index), name);
}

int64_t HostPersistedVersion(const ClusterRun& run, int index, const std::string& name)
{
   return PersistedVersion(ReadHostPersisted(run, index, name));
}

bool WaitPersistedVersion(const ClusterRun& run, int index, const std::string& name, int64_t version, int timeoutMs)
{
   return WaitDirectories({run.ConfigDirectory(index)},
                          [&]() { return HostPersistedVersion(run, index, name) == version; }, timeoutMs);
}

Lattix::Ref<Ivex::VirtualMachineMetadata> MakeProtectingMetadata(const ClusterRun& run, const std::vector<std::string>& vms,
                                                                 int64_t version)
{
   Lattix::Ref<Ivex::VirtualMachineMetadata> metadata =
      MakeVmMetadata(RunFaultDomain(run), version);
   auto entry = [](int32_t index, const std::string& name) {
      Lattix::Ref<Ivex::DictionaryEntry> made(Ivex::DictionaryEntry::Create());
      made->SetIndex(index);
      made->SetName(name);
      return made;
   };
   Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>> hosts(Ivex::DictionaryEntry::CreateArray());
   for (int index = 0; index < run.HostCount(); ++index) {
      hosts->Append(entry(index, run.Host(index).id).Get());
   }
   // Bit i of the mask stands for the host of index i.
   Plexo::Binary everyHost((run.HostCount() + 7) / 8, 0);
   for (int index = 0; index < run.HostCount(); ++index) {
      everyHost[index / 8] = static_cast<uint8_t>(everyHost[index / 8] | (1u << (index % 8)));
   }
   Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>> entries(Ivex::DictionaryEntry::CreateArray());
   Lattix::Ref<Plexo::DataArray<Ivex::VmCompatibility>> restart(Ivex::VmCompatibility::CreateArray());
   Lattix::Ref<Plexo::Array<int32_t>> protectedIndexes(Plexo::Array<int32_t>::Create());
   for (size_t number = 0; number < vms.size(); ++number) {
      const int32_t index = run.HostCount() + static_cast<int32_t>(number);
      entries->Append(entry(index, vms[number]).Get());
      Lattix::Ref<Ivex::VmCompatibility> compatibility(Ivex::VmCompatibility::Create());
      compatibility->SetIndex(index);
      compatibility->SetCompatMask(everyHost);
      restart->Append(compatibility.Get());
      protectedIndexes->Append(index);
   }
   metadata->GetDictionary()->SetHosts(hosts.Get());
   metadata->GetDictionary()->SetVms(entries.Get());
   metadata->GetCompatMatrix()->SetRestartCompat(restart.Get());
   metadata->GetProtectionList()->SetVms(protectedIndexes.Get());
   return metadata;
}

} // namespace OvoCluster
