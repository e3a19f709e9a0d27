#include "tests/cluster/harness/FailoverCluster.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <chrono>
#include <random>
#include <thread>

#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoCluster {

std::string Seconds(int64_t micros)
{
   char text[32];
   snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
   return text;
}

namespace {

const std::vector<std::string> kDatastores = {"ds1", "ds2"};
constexpr int64_t kSecond = 1000000;
// The span in which exactly one AmMaster sender makes a master: the election
// sends every second.
constexpr int64_t kSenderSpan = 3 * kSecond;
constexpr uint16_t kClusterPort = 8182;
// A host's VMs are named in the set-up's lines up to this many.
constexpr size_t kNamedVms = 20;

std::string VmName(std::mt19937_64& rng, const std::set<std::string>& taken)
{
   static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
   for (;;) {
      std::string name = "vm-";
      for (int i = 0; i < 8; ++i) {
         name += digits[rng() % (sizeof digits - 1)];
      }
      if (taken.count(name) == 0) {
         return name;
      }
   }
}

Lattix::Ref<Ivex::DictionaryEntry> Entry(int32_t index, const std::string& name)
{
   Lattix::Ref<Ivex::DictionaryEntry> made(Ivex::DictionaryEntry::Create());
   made->SetIndex(index);
   made->SetName(name);
   return made;
}

std::string Pids(const std::vector<pid_t>& pids)
{
   std::string text;
   for (pid_t pid : pids) {
      text += (text.empty() ? "" : " ") + std::to_string(pid);
   }
   return text.empty() ? "none" : text;
}

} // namespace

FailoverCluster::FailoverCluster(const FailoverOptions& options) : options_(options), marker_(new OvoTest::TempDir)
{
   OvoTest::TempDir::WriteFile(marker_->File("simulated"), "");
}

FailoverCluster::~FailoverCluster() = default;

RunOptions FailoverCluster::MakeRunOptions() const
{
   RunOptions run;
   run.hosts = options_.hosts + (options_.agentlessHost ? 1 : 0);
   run.failover = true;
   run.heartbeatDatastores = kDatastores;
   run.environment = {{"OVO_SIMULATOR_MARKER", marker_->File("simulated")}};
   run.shippedAgent = options_.realStack;
   return run;
}

int FailoverCluster::LabelOf(int index) const
{
   auto found = std::find(labels_.begin(), labels_.end(), index);
   return found == labels_.end() ? -1 : static_cast<int>(found - labels_.begin());
}

std::vector<std::string> FailoverCluster::HostNames() const
{
   std::vector<std::string> names(labels_.size() + (agentless_ >= 0 ? 1 : 0));
   for (size_t label = 0; label < labels_.size(); ++label) {
      names[static_cast<size_t>(labels_[label])] = LabelName(static_cast<int>(label));
   }
   if (agentless_ >= 0) {
      names[static_cast<size_t>(agentless_)] = LabelName(options_.hosts);
   }
   return names;
}

std::set<std::string> FailoverCluster::ProtectedIds() const
{
   std::set<std::string> ids;
   for (const FailoverVm& vm : vms_) {
      if (vm.isProtected) {
         ids.insert(vm.id);
      }
   }
   return ids;
}

std::vector<std::string> FailoverCluster::VmsOn(int label) const
{
   std::vector<std::string> ids;
   for (const FailoverVm& vm : vms_) {
      if (vm.label == label) {
         ids.push_back(vm.id);
      }
   }
   return ids;
}

std::vector<std::string> FailoverCluster::ProtectedListPaths(const ClusterRun& run) const
{
   std::vector<std::string> paths;
   for (const std::string& datastore : kDatastores) {
      paths.push_back(AgentDirectory(run, datastore) + "/" + OvoTest::ClusterFiles::kProtectedListFileName);
   }
   return paths;
}

std::string FailoverCluster::VmLockPath(const ClusterRun& run, const FailoverVm& vm) const
{
   return run.DatastoreDirectory(vm.datastore) + "/" + vm.name + "/" + vm.name + ".cfg.lck";
}

std::vector<Oracle::WatchedFile> FailoverCluster::WatchedLocks(const ClusterRun& run) const
{
   std::vector<Oracle::WatchedFile> files;
   for (const FailoverVm& vm : vms_) {
      files.push_back({vm.id, VmLockPath(run, vm), true});
   }
   const std::vector<std::string> lists = ProtectedListPaths(run);
   for (size_t number = 0; number < lists.size(); ++number) {
      files.push_back({"protectedlist " + kDatastores[number], lists[number], false});
   }
   return files;
}

std::vector<std::string> FailoverCluster::WatchedDirectories(const ClusterRun& run) const
{
   std::vector<std::string> directories;
   for (const std::string& datastore : kDatastores) {
      directories.push_back(AgentDirectory(run, datastore));
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      directories.push_back(options_.realStack ? run.HostAgentDirectory(index) + "/journal"
                                               : run.Host(index).directory + "/journal");
   }
   return directories;
}

pid_t FailoverCluster::VmRunner(const ClusterRun& run, int index) const
{
   return options_.realStack ? run.Host(index).hostAgent : run.Host(index).agent;
}

void FailoverCluster::Draw(const ClusterRun& run)
{
   // h1 the greatest id, the others in index order; the agentless host last.
   labels_.clear();
   agentless_ = options_.agentlessHost ? options_.hosts : -1;
   int greatest = 0;
   for (int index = 1; index < options_.hosts; ++index) {
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(greatest).id.c_str()) > 0) {
         greatest = index;
      }
   }
   labels_.push_back(greatest);
   for (int index = 0; index < options_.hosts; ++index) {
      if (index != greatest) {
         labels_.push_back(index);
      }
   }

   seed_ = options_.seed != 0 ? options_.seed : run.Seed() * 0x9e3779b97f4a7c15ull + 1;
   std::mt19937_64 rng(seed_);
   std::vector<int> runners;
   for (int label = options_.protectedOnEveryHost ? 0 : 1; label < options_.hosts; ++label) {
      runners.push_back(label);
   }
   std::set<std::string> taken;
   vms_.clear();
   auto add = [&](int label, bool isProtected, const std::string& priority) {
      FailoverVm vm;
      vm.name = VmName(rng, taken);
      taken.insert(vm.name);
      vm.datastore = kDatastores[rng() % kDatastores.size()];
      vm.id = "/ulmo/volumes/" + vm.datastore + "/" + vm.name + "/" + vm.name + ".cfg";
      vm.label = label;
      vm.isProtected = isProtected;
      vm.restartPriority = priority;
      vms_.push_back(vm);
   };
   if (options_.protectedPerHost > 0) {
      for (int label = 0; label < options_.hosts; ++label) {
         for (int number = 0; number < options_.protectedPerHost; ++number) {
            add(label, true, "");
         }
      }
   } else {
      for (int number = 0; number < 12; ++number) {
         add(runners[static_cast<size_t>(number) % runners.size()], true, "");
      }
      for (int number = 0; number < 2; ++number) {
         add(runners[rng() % runners.size()], false, "");
      }
      add(runners[rng() % runners.size()], true, "disabled");
   }
   std::shuffle(vms_.begin(), vms_.end(), rng);
   // The master locks only the protected lists of datastores holding a
   // protected VM, and forming waits for both: a draw that left one datastore
   // without any moves a VM over from the other.
   auto protectedOn = [&](const std::string& datastore) {
      return std::count_if(vms_.begin(), vms_.end(), [&](const FailoverVm& vm) {
         return vm.isProtected && vm.datastore == datastore;
      });
   };
   for (const std::string& datastore : kDatastores) {
      if (protectedOn(datastore) > 0) {
         continue;
      }
      for (FailoverVm& vm : vms_) {
         if (vm.isProtected && protectedOn(vm.datastore) > 1) {
            vm.datastore = datastore;
            vm.id = "/ulmo/volumes/" + datastore + "/" + vm.name + "/" + vm.name + ".cfg";
            break;
         }
      }
   }
}

bool FailoverCluster::WriteVmFiles(const ClusterRun& run, std::string& why) const
{
   for (const FailoverVm& vm : vms_) {
      const std::string directory = run.DatastoreDirectory(vm.datastore) + "/" + vm.name;
      if (mkdir(directory.c_str(), 0755) != 0) {
         why = directory + ": " + strerror(errno);
         return false;
      }
      std::ofstream file(directory + "/" + vm.name + ".cfg");
      file << "displayName = \"" << vm.name << "\"\n";
      if (!file.flush()) {
         why = directory + ": the configuration file was not written";
         return false;
      }
   }
   return true;
}

Lattix::Ref<Ivex::ConfigInfoEx> MakeFailoverConfig(const ClusterRun& run, const std::vector<FailoverVm>& vms,
                                                   const std::string& isolationResponse, int64_t version)
{
   Lattix::Ref<Ivex::ConfigInfoEx> config = MakeClusterConfig(
      RunFaultDomain(run), version,
      {{"qav.isolationAddress0", run.Gateway()}, {"qav.useDefaultIsolationAddress", "false"}});
   Lattix::Ref<Zeb::Cluster::QavVmSettings> defaults(Zeb::Cluster::QavVmSettings::Create());
   defaults->SetRestartPriority("medium");
   defaults->SetIsolationResponse(isolationResponse);
   config->GetQavConfig()->SetDefaultVmSettings(defaults.Get());
   // Without it an isolated host applies no isolation response.
   config->GetQavConfig()->SetHostMonitoring("enabled");
   Lattix::Ref<Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>> entries(Zeb::Cluster::QavVmConfigInfo::CreateArray());
   for (const FailoverVm& vm : vms) {
      if (vm.restartPriority.empty()) {
         continue;
      }
      Lattix::Ref<Zeb::Cluster::QavVmSettings> settings(Zeb::Cluster::QavVmSettings::Create());
      settings->SetRestartPriority(vm.restartPriority);
      Lattix::Ref<Ivex::QavVmConfigInfo> entry(Ivex::QavVmConfigInfo::Create());
      // The key the type requires; the agent goes by the path.
      Plexo::ManagedObjectType* vmType =
         Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::VirtualMachine::GetStaticType());
      entry->SetKey(Plexo::MoRef::Create(vmType, vm.id).Get());
      entry->SetCfgFilePath(vm.id);
      entry->SetQavSettings(settings.Get());
      entries->Append(entry.Get());
   }
   config->SetQavVmConfig(entries.Get());
   return config;
}

Lattix::Ref<Ivex::VirtualMachineMetadata> MakeFailoverMetadata(const ClusterRun& run,
                                                               const std::vector<FailoverVm>& vms, int64_t version)
{
   Lattix::Ref<Ivex::VirtualMachineMetadata> metadata = MakeVmMetadata(RunFaultDomain(run), version);
   Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>> hosts(Ivex::DictionaryEntry::CreateArray());
   for (int index = 0; index < run.HostCount(); ++index) {
      hosts->Append(Entry(index, run.Host(index).id).Get());
   }
   // Bit i of the mask stands for the host of dictionary index i.
   Plexo::Binary everyHost(static_cast<size_t>((run.HostCount() + 7) / 8), 0);
   for (int index = 0; index < run.HostCount(); ++index) {
      everyHost[static_cast<size_t>(index / 8)] =
         static_cast<uint8_t>(everyHost[static_cast<size_t>(index / 8)] | (1u << (index % 8)));
   }
   Lattix::Ref<Plexo::DataArray<Ivex::DictionaryEntry>> entries(Ivex::DictionaryEntry::CreateArray());
   Lattix::Ref<Plexo::DataArray<Ivex::VmCompatibility>> restart(Ivex::VmCompatibility::CreateArray());
   Lattix::Ref<Plexo::Array<int32_t>> protectedIndexes(Plexo::Array<int32_t>::Create());
   for (size_t number = 0; number < vms.size(); ++number) {
      const int32_t index = run.HostCount() + static_cast<int32_t>(number);
      entries->Append(Entry(index, vms[number].id).Get());
      Lattix::Ref<Ivex::VmCompatibility> compatibility(Ivex::VmCompatibility::Create());
      compatibility->SetIndex(index);
      compatibility->SetCompatMask(everyHost);
      restart->Append(compatibility.Get());
      if (vms[number].isProtected) {
         protectedIndexes->Append(index);
      }
   }
   metadata->GetDictionary()->SetHosts(hosts.Get());
   metadata->GetDictionary()->SetVms(entries.Get());
   metadata->GetCompatMatrix()->SetRestartCompat(restart.Get());
   metadata->GetProtectionList()->SetVms(protectedIndexes.Get());
   return metadata;
}

bool FailoverCluster::StartVms(ClusterRun& run, std::string& why) const
{
   for (int index = 0; index < run.HostCount(); ++index) {
      if (!RunsAgent(index)) {
         continue;
      }
      const std::vector<std::string> running = VmsOn(LabelOf(index));
      if (!options_.realStack) {
         run.SetControl(index, "hostagent", "2");
         run.SetControl(index, "product-line", "embeddedZur");
         std::string words;
         for (const std::string& id : running) {
            words += (words.empty() ? "" : " ") + id;
         }
         run.SetControl(index, "vms-powered-on", words);
         continue;
      }
      const std::string name = LabelName(LabelOf(index));
      const std::string product = run.HostAgentControl(index, "product-line embeddedZur");
      if (product != "ok") {
         why = name + "'s host agent: product-line: " + product;
         return false;
      }
      for (const FailoverVm& vm : vms_) {
         if (vm.label != LabelOf(index)) {
            continue;
         }
         const std::string added =
            run.HostAgentControl(index, "add-vm [" + vm.datastore + "] " + vm.name + "/" + vm.name + ".cfg");
         if (added.compare(0, 3, "ok ") != 0) {
            why = name + "'s host agent: add-vm " + vm.name + ": " + added;
            return false;
         }
         const std::string on = run.HostAgentControl(index, "power-on " + added.substr(3));
         if (on != "ok") {
            why = name + "'s host agent: power-on " + vm.name + ": " + on;
            return false;
         }
      }
   }
   return true;
}

bool FailoverCluster::Configure(ClusterRun& run, std::string& why) const
{
   if (!options_.realStack) {
      const ManagementClient client(run.Host(master_).directory);
      const std::string hostList = client.SetHostList(*RunHostList(run, 1), options_.managementTimeoutMs);
      if (hostList.compare(0, 2, "ok") != 0) {
         why = "SetHostList: " + hostList;
         return false;
      }
      const std::string config = client.SetClusterConfig(
         *MakeFailoverConfig(run, vms_, options_.isolationResponse, 1), options_.managementTimeoutMs);
      if (config != "ok") {
         why = "SetClusterConfig: " + config;
         return false;
      }
      const std::string metadata =
         client.SetVmMetadata(*MakeFailoverMetadata(run, vms_, 1), false, options_.managementTimeoutMs);
      if (metadata != "ok") {
         why = "SetVmMetadata: " + metadata;
         return false;
      }
      return true;
   }
   // Through the master's host agent proxy, as the management server does.
   StartApiClientFramework();
   const ClusterHost& master = run.Host(master_);
   ApiTarget target = HostApiTarget(run, master_);
   target.callTimeoutMicros = static_cast<int64_t>(options_.managementTimeoutMs) * 1000;
   ApiClient client(target);
   // The agent's proxy entry may come after its first AmMaster.
   const std::string login = LoginWithin(client, options_.formationTimeoutMs);
   if (login != "none") {
      why = "Login: " + login;
      return false;
   }
   std::string text;
   const std::string hostList = ApiFaultOf([&] {
      client.Service()->SetHostList(RunHostList(run, 1).Get(), {master.id, true});
   }, &text);
   if (hostList != "none") {
      why = "SetHostList: " + hostList + " " + text;
      return false;
   }
   const std::string config = ApiFaultOf([&] {
      client.Service()->SetClusterConfig(MakeFailoverConfig(run, vms_, options_.isolationResponse, 1).Get());
   }, &text);
   if (config != "none") {
      why = "SetClusterConfig: " + config + " " + text;
      return false;
   }
   const std::string metadata =
      ApiFaultOf([&] { client.Service()->SetVmMetadata(MakeFailoverMetadata(run, vms_, 1).Get()); }, &text);
   if (metadata != "none") {
      why = "SetVmMetadata: " + metadata + " " + text;
      return false;
   }
   return true;
}

bool FailoverCluster::Form(ClusterRun& run, std::string& why)
{
   const int hosts = options_.hosts + (options_.agentlessHost ? 1 : 0);
   if (run.HostCount() != hosts) {
      why = "the run has " + std::to_string(run.HostCount()) + " hosts, not " + std::to_string(hosts);
      return false;
   }
   if (vms_.empty()) {
      Draw(run);
   }
   std::cout << "[cluster] failover VM seed " << seed_ << " (run seed " << run.Seed() << ")" << std::endl;
   for (int label = 0; label < options_.hosts; ++label) {
      const ClusterHost& host = run.Host(HostOf(label));
      std::cout << "[cluster] " << LabelName(label) << " = " << host.id << " " << host.address << ":";
      const std::vector<std::string> running = VmsOn(label);
      if (running.size() > kNamedVms) {
         std::cout << " " << running.size() << " VMs";
      }
      for (size_t number = 0; running.size() <= kNamedVms && number < running.size(); ++number) {
         std::cout << " " << running[number].substr(running[number].rfind('/') + 1);
      }
      std::cout << std::endl;
   }
   if (agentless_ >= 0) {
      const ClusterHost& host = run.Host(agentless_);
      std::cout << "[cluster] " << LabelName(options_.hosts) << " = " << host.id << " " << host.address << ": no agent"
                << std::endl;
   }
   if (!WriteVmFiles(run, why)) {
      return false;
   }
   if (!StartVms(run, why)) {
      return false;
   }
   // A capture the caller started (with a filter of its own) is kept.
   if (!run.Capturing() && !run.StartCapture()) {
      why = "no capture: " + run.Error();
      return false;
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      if (RunsAgent(index) && !run.StartAgent(index)) {
         why = "agent " + LabelName(LabelOf(index)) + " not started: " + run.Error();
         return false;
      }
   }
   lastStart_ = Oracle::MonotonicMicros();

   // The master: the one AmMaster sender of the last few seconds.
   const bool found = run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      if (datagrams.empty()) {
         return false;
      }
      const int64_t last = datagrams.back().monotonicMicros;
      const std::set<int> senders = Oracle::AmMasterSenders(datagrams, options_.hosts, last - kSenderSpan, last + 1);
      if (senders.size() != 1 || last - lastStart_ < kSenderSpan) {
         return false;
      }
      master_ = *senders.begin();
      masterSeen_ = last;
      return true;
   }, options_.formationTimeoutMs);
   if (!found) {
      why = "no single AmMaster sender";
      return false;
   }
   masterAgent_ = run.Host(master_).agent;
   std::cout << "[cluster] master " << LabelName(LabelOf(master_)) << " (the one host sending AmMaster) "
             << Seconds(masterSeen_ - lastStart_) << " after the last agent started" << std::endl;

   if (!Configure(run, why)) {
      return false;
   }
   metadataAnswered_ = Oracle::MonotonicMicros();

   // Formed: the master alone sends AmMaster, holds both lists, and every
   // other host keeps a connection to its cluster port.
   const std::vector<std::string> lists = ProtectedListPaths(run);
   std::string missing;
   auto formed = [&]() {
      const std::vector<CapturedDatagram> datagrams = run.Datagrams();
      const int64_t now = Oracle::MonotonicMicros();
      const std::set<int> senders = Oracle::AmMasterSenders(datagrams, options_.hosts, now - kSenderSpan, now);
      if (senders != std::set<int>{master_}) {
         missing = "AmMaster senders:";
         for (int sender : senders) {
            missing += " " + LabelName(LabelOf(sender));
         }
         return false;
      }
      for (const std::string& list : lists) {
         const std::vector<pid_t> holders = LockHolders(list);
         if (holders != std::vector<pid_t>{masterAgent_}) {
            missing = list + " held by " + Pids(holders) + ", the master's agent is " + std::to_string(masterAgent_);
            return false;
         }
      }
      for (int index = 0; index < run.HostCount(); ++index) {
         if (index != master_ && RunsAgent(index) &&
             !Oracle::ConnectedTo(Oracle::PeerConnections(run.Host(index).holder), run.Host(master_).address,
                                  kClusterPort)) {
            missing = LabelName(LabelOf(index)) + " has no connection to the master";
            return false;
         }
      }
      return true;
   };
   if (!WaitDirectories(WatchedDirectories(run), formed, options_.formationTimeoutMs)) {
      why = "not formed: " + missing;
      return false;
   }
   formed_ = Oracle::MonotonicMicros();
   std::cout << "[cluster] formed " << Seconds(formed_ - std::max(lastStart_, metadataAnswered_))
             << " after the master took the VM metadata: it alone sends AmMaster and holds both protected"
                " lists, and every other host is connected to it"
             << std::endl;
   return true;
}

} // namespace OvoCluster
