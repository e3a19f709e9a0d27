#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plexo/misc/ValueText.h"
#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"

// The shipped agent on one host, driven as the management server drives it:
// through the stand-in host agent's reverse proxy at "/ovo" on the host's
// 443, over the agent's own management service. Read from the API, the
// stand-in's journal and the host's files, never from the agent's logs.
namespace {

using Lattix::Ref;
using OvoCluster::ApiClient;
using OvoCluster::ApiFaultOf;
using OvoCluster::ClusterRun;
using OvoCluster::LoginWithin;
using OvoCluster::RunOptions;
using PropertyCollector = Plexo::Core::PropertyCollector;

class ManagementServiceScenario : public OvoCluster::ClusterScenario {
protected:
   // A run of one host with the shipped agent started; null after a failure.
   ClusterRun* StartOneHost(const std::string& name)
   {
      OvoCluster::StartApiClientFramework();
      RunOptions options;
      options.hosts = 1;
      options.shippedAgent = true;
      ClusterRun& run = NewRun(name, options);
      if (!run.Ready()) {
         ADD_FAILURE() << run.Error();
         return nullptr;
      }
      if (!run.StartAgent(0)) {
         ADD_FAILURE() << "the agent did not start";
         return nullptr;
      }
      return &run;
   }
};

std::string ClusterStateWithin(ApiClient& client, const std::string& wanted, int timeoutMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   std::string state;
   do {
      state = OvoCluster::ClusterStateOf(client);
      if (state == wanted) {
         return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
   } while (std::chrono::steady_clock::now() < deadline);
   return state;
}

// A partial-updates filter on the service's properties and the waits after
// it, chained by version; each change's whole-property value as text.
class ServiceWatch {
public:
   explicit ServiceWatch(ApiClient& client) : client_(client)
   {
      Ref<Plexo::Array<Plexo::PropertyPath>> paths(Plexo::Array<Plexo::PropertyPath>::Create());
      for (const char* name : {"clusterState", "protectedVm", "event"}) {
         paths->Append(Plexo::PropertyPath(name));
      }
      Ref<PropertyCollector::PropertySpec> property(PropertyCollector::PropertySpec::Create());
      property->SetTypeField(Ivex::OvoService::GetStaticType()->GetName());
      property->SetPathSet(paths.Get());
      Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
      object->SetObj(client.ServiceRef().Get());
      Ref<PropertyCollector::FilterSpec> filter(PropertyCollector::FilterSpec::Create());
      filter->SetPropSet(Plexo::DataArray<PropertyCollector::PropertySpec>::Create());
      filter->GetPropSet()->Append(property.Get());
      filter->SetObjectSet(Plexo::DataArray<PropertyCollector::ObjectSpec>::Create());
      filter->GetObjectSet()->Append(object.Get());
      client.Collector()->CreateFilter(filter.Get(), true);
   }

   // Waits until the check holds over the changes seen so far (name -> last
   // value text, element changes under "<name>[<key>]" with "-" for a
   // removal); false after the time.
   bool WaitFor(const std::function<bool(const std::map<std::string, std::string>&)>& check, int timeoutMs)
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!check(seen_)) {
         if (std::chrono::steady_clock::now() >= deadline) {
            return false;
         }
         Ref<PropertyCollector::WaitOptions> options(PropertyCollector::WaitOptions::Create());
         options->SetMaxWaitSeconds(2);
         Plexo::Schema::OptionalValue<std::string> from{version_, !version_.empty()};
         Ref<PropertyCollector::UpdateSet> set = client_.Collector()->WaitForUpdatesEx(from, options.Get());
         if (!set) {
            continue;
         }
         version_ = set->GetVersion();
         for (int32_t f = 0; f < set->GetFilterSet()->GetLength(); ++f) {
            auto* objects = set->GetFilterSet()->GetAt(f)->GetObjectSet();
            for (int32_t i = 0; objects != nullptr && i < objects->GetLength(); ++i) {
               auto* update = objects->GetAt(i);
               for (int32_t c = 0; update->IsSetChangeSet() && c < update->GetChangeSet()->GetLength(); ++c) {
                  auto* change = update->GetChangeSet()->GetAt(c);
                  const bool removed = change->GetOp() == PropertyCollector::Change::Op::remove;
                  seen_[change->GetName()] =
                     removed ? "-" : change->IsSetVal() ? Plexo::SerializeAsText(change->GetVal(), 0) : "";
               }
            }
         }
      }
      return true;
   }

private:
   ApiClient& client_;
   std::string version_;
   std::map<std::string, std::string> seen_;
};

bool HasProtected(const std::map<std::string, std::string>& seen, const std::string& vmId)
{
   auto whole = seen.find("protectedVm");
   if (whole != seen.end() && whole->second.find(vmId) != std::string::npos) {
      return true;
   }
   auto element = seen.find("protectedVm[\"" + vmId + "\"]");
   return element != seen.end() && element->second != "-";
}

// Removed as an element, or absent from the whole value last seen.
bool IsUnprotected(const std::map<std::string, std::string>& seen, const std::string& vmId)
{
   auto element = seen.find("protectedVm[\"" + vmId + "\"]");
   if (element != seen.end()) {
      return element->second == "-";
   }
   auto whole = seen.find("protectedVm");
   return whole != seen.end() && whole->second.find(vmId) == std::string::npos;
}

bool HasEvent(const std::map<std::string, std::string>& seen)
{
   for (const auto& [name, value] : seen) {
      if (name.rfind("event", 0) == 0 && value != "-" && !value.empty()) {
         return true;
      }
   }
   return false;
}

// One host end to end: login through the proxy, the host list and the
// configuration, Master, three protected VMs and the filter's view of them,
// the key-value store, a dump by name in the log directory, log levels,
// profiling, a fault tag on the cluster file I/O, and the shutdown without
// an answer.
TEST_F(ManagementServiceScenario, OneHostIsConfiguredAndWatchedThroughItsOwnApi)
{
   ClusterRun* started = StartOneHost("management-service");
   ASSERT_NE(started, nullptr);
   ClusterRun& run = *started;
   const std::string domain = OvoCluster::RunFaultDomain(run);

   ApiClient client(OvoCluster::HostApiTarget(run, 0));
   ASSERT_EQ(LoginWithin(client, 60000), "none");
   EXPECT_TRUE(run.HostAgentJournal(0).find("op=Proxy:/ovo") != std::string::npos);

   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetHostList(OvoCluster::RunHostList(run, 2).Get(), {run.Host(0).id, true});
   }), "none");
   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetClusterConfig(OvoCluster::MakeClusterConfig(domain, 1, {}).Get());
   }), "none");
   ASSERT_EQ(ClusterStateWithin(client, "Master", 60000), "Master");
   Ref<Ivex::ClusterInfo> info = client.Service()->RetrieveClusterInfo();
   EXPECT_EQ(info->GetMasterId(), run.Host(0).id);

   // Three VMs the host agent runs, then protected by the metadata.
   std::vector<std::string> vms;
   for (int number = 1; number <= 3; ++number) {
      const std::string name = "api-vm" + std::to_string(number);
      const std::string relative = name + "/" + name + ".cfg";
      std::filesystem::create_directories(run.DatastoreDirectory("ds1") + "/" + name);
      OvoTest::TempDir::WriteFile(run.DatastoreDirectory("ds1") + "/" + relative,
                                  "displayName = \"" + name + "\"\n");
      const std::string added = run.HostAgentControl(0, "add-vm [ds1] " + relative);
      ASSERT_EQ(added.rfind("ok ", 0), 0u) << added;
      ASSERT_EQ(run.HostAgentControl(0, "set " + added.substr(3) + " runtime.powerState poweredOn"), "ok");
      vms.push_back("/ulmo/volumes/ds1/" + relative);
   }
   ServiceWatch watch(client);
   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetVmMetadata(OvoCluster::MakeProtectingMetadata(run, vms, 1).Get());
   }), "none");
   EXPECT_TRUE(watch.WaitFor([&](const std::map<std::string, std::string>& seen) {
      auto state = seen.find("clusterState");
      bool all = state != seen.end() && state->second.find("Master") != std::string::npos && HasEvent(seen);
      for (const std::string& vm : vms) {
         all = all && HasProtected(seen, vm);
      }
      return all;
   }, 60000)) << "the filter never showed Master, the three protected VMs and an event";

   // An update that only deletes a VM: no matrix, no dictionary, no protection list.
   Ref<Ivex::VirtualMachineMetadataUpdate> deletion(Ivex::VirtualMachineMetadataUpdate::Create());
   deletion->SetFaultDomainId(domain);
   deletion->SetVersion(2);
   Ref<Ivex::DictionaryEntry> deleted(Ivex::DictionaryEntry::Create());
   deleted->SetIndex(run.HostCount() + 2);
   deleted->SetName(vms[2]);
   deletion->SetDeletedVms(Ivex::DictionaryEntry::CreateArray());
   deletion->GetDeletedVms()->Append(deleted.Get());
   EXPECT_EQ(ApiFaultOf([&] { client.Service()->SetVmMetadata(deletion.Get()); }), "none");
   EXPECT_TRUE(watch.WaitFor([&](const std::map<std::string, std::string>& seen) {
      return IsUnprotected(seen, vms[2]) && HasProtected(seen, vms[0]) && HasProtected(seen, vms[1]);
   }, 60000)) << "the deleted VM stayed in the protected list";
   EXPECT_TRUE(OvoCluster::WaitPersistedVersion(run, 0, "vmmetadata", 2, 10000));
   EXPECT_EQ(OvoCluster::ClusterStateOf(client), "Master");

   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetKvStore(OvoCluster::MakeKvStore(domain, 1, {{"color", "blue"}}).Get(), false);
   }), "none");

   EXPECT_EQ(ApiFaultOf([&] { client.Service()->DumpDebugInfo({"x", true}); }), "none");
   const std::string dump = run.ReadHostFile(0, "/var/log/quandrel/ovo/x");
   EXPECT_EQ(dump.rfind("BEGIN DUMP\n", 0), 0u) << dump.substr(0, 200);
   EXPECT_NE(dump.find("Dump Reason=User\n"), std::string::npos);
   EXPECT_NE(dump.find("\nMODULE=OvoService \n"), std::string::npos);

   // Log levels and profiling through their managers: a logger's level read
   // back, one profile dump written to "ovo-profiler" on the way out.
   EXPECT_EQ(ApiFaultOf([&] { client.LogManager()->SetLogLevel("OVO", "trivia", false); }), "none");
   Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> loggers = client.LogManager()->GetLoggers("OVO");
   std::string ovoLevel;
   for (int32_t i = 0; loggers && i < loggers->GetLength(); ++i) {
      if (loggers->GetAt(i)->GetName() == "OVO") {
         ovoLevel = loggers->GetAt(i)->GetLogLevel();
      }
   }
   EXPECT_EQ(ovoLevel, "trivia");
   client.ProfileManager()->Enable();
   EXPECT_TRUE(client.ProfileManager()->IsEnabled());
   client.ProfileManager()->Disable();
   EXPECT_FALSE(client.ProfileManager()->IsEnabled());
   const std::string profile = run.ReadHostFile(0, "/var/log/quandrel/ovo/ovo-profiler.log");
   EXPECT_NE(profile.find("BEGIN: Profile data\n"), std::string::npos) << profile.substr(0, 300);
   EXPECT_NE(profile.find("END: Profile data\n"), std::string::npos);

   // The cluster file I/O's fault tag set through the API: the configuration
   // the master persists stays as it was until the tag is off again.
   ASSERT_TRUE(OvoCluster::WaitPersistedVersion(run, 0, "clusterconfig", 1, 10000));
   Ref<Ivex::ClusterFileIODebugData> failing(Ivex::ClusterFileIODebugData::Create());
   failing->SetWriteErrorCode("EIO");
   client.DebugManager()->EnableTag("ClusterFileIO_WritesFail", failing.Get());
   EXPECT_TRUE(client.DebugManager()->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetClusterConfig(OvoCluster::MakeClusterConfig(domain, 2, {}).Get());
   }), "none");
   EXPECT_FALSE(OvoCluster::WaitPersistedVersion(run, 0, "clusterconfig", 2, 2000));
   client.DebugManager()->DisableTag("ClusterFileIO_WritesFail");
   EXPECT_FALSE(client.DebugManager()->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_EQ(ApiFaultOf([&] {
      client.Service()->SetClusterConfig(OvoCluster::MakeClusterConfig(domain, 3, {}).Get());
   }), "none");
   EXPECT_TRUE(OvoCluster::WaitPersistedVersion(run, 0, "clusterconfig", 3, 10000));

   // Shutdown: the process ends with status 0 and the call gets no answer.
   const std::string shutdown = ApiFaultOf([&] { client.Service()->Shutdown(); });
   EXPECT_EQ(shutdown.rfind("error: ", 0), 0u) << shutdown;
   int status = -1;
   ASSERT_TRUE(run.WaitAgent(0, 20000, status));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Who may call: the access check and the connected check as the management
// server meets them through the proxy, each row a session of its own.
TEST_F(ManagementServiceScenario, AccessIsCheckedPerSessionAndNeedsTheHostAgent)
{
   ClusterRun* started = StartOneHost("management-access");
   ASSERT_NE(started, nullptr);
   ClusterRun& run = *started;
   // The host account's own password; the host matches account names in any case.
   for (const char* user : {"user yoxuser pw-host 1", "user operator pw-admin -1"}) {
      ASSERT_EQ(run.HostAgentControl(0, user), "ok") << user;
   }
   {
      ApiClient first(OvoCluster::HostApiTarget(run, 0));
      ASSERT_EQ(LoginWithin(first, 60000), "none");
   }

   struct Row {
      const char* name;
      const char* user;
      const char* password;
      const char* login;
      const char* call;
   };
   const std::vector<Row> rows = {
      {"no login", nullptr, nullptr, "none", "ivex.fault.NotAuthenticated"},
      {"the host account", "yoxuser", "pw-host", "none", "none"},
      // The host takes the login as its own account's; the agent keeps the name given.
      {"the host account's name in other case", "YoxUser", "pw-host", "none", "zeb.fault.NoPermission"},
      {"an administrator of another name", "operator", "pw-admin", "none", "none"},
      {"a wrong password", OvoCluster::kHostAdminUser, "wrong", "pandl.fault.HostCommunication",
       "ivex.fault.NotAuthenticated"},
   };
   for (const Row& row : rows) {
      ApiClient client(OvoCluster::HostApiTarget(run, 0));
      if (row.user != nullptr) {
         EXPECT_EQ(ApiFaultOf([&] { client.Service()->Login(row.user, row.password, 443); }), row.login) << row.name;
      }
      EXPECT_EQ(ApiFaultOf([&] { client.Service()->RetrieveClusterInfo(); }), row.call) << row.name;
   }

   // The host agent lost (its next update fails and it refuses the agent's
   // login again): calls fail as not reachable, the collector's and "login" pass
   // the connected check; back once the host agent takes the login again.
   ApiClient admin(OvoCluster::HostApiTarget(run, 0));
   ASSERT_EQ(LoginWithin(admin, 10000), "none");
   ASSERT_EQ(run.HostAgentControl(0, "refuse-login on"), "ok");
   ASSERT_EQ(run.HostAgentControl(0, "fail-wait"), "ok");
   // An update ends the outstanding wait, so the next one fails.
   std::filesystem::create_directories(run.DatastoreDirectory("ds1") + "/access-vm");
   OvoTest::TempDir::WriteFile(run.DatastoreDirectory("ds1") + "/access-vm/access-vm.cfg", "displayName = \"a\"\n");
   const std::string added = run.HostAgentControl(0, "add-vm [ds1] access-vm/access-vm.cfg");
   ASSERT_EQ(added.rfind("ok ", 0), 0u) << added;
   const auto lost = [&] {
      return ApiFaultOf([&] { admin.Service()->RetrieveClusterInfo(); }) == "pandl.fault.HostNotReachable";
   };
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!lost() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
   }
   ASSERT_TRUE(lost()) << "the agent never lost its host agent";
   EXPECT_EQ(ApiFaultOf([&] {
      Ref<PropertyCollector::WaitOptions> noWait(PropertyCollector::WaitOptions::Create());
      noWait->SetMaxWaitSeconds(0);
      admin.Collector()->WaitForUpdatesEx({"", false}, noWait.Get());
   }), "none");
   EXPECT_NE(ApiFaultOf([&] { admin.Service()->Login(OvoCluster::kHostAdminUser, OvoCluster::kHostAdminPassword, 443); }),
             "pandl.fault.HostNotReachable");
   ASSERT_EQ(run.HostAgentControl(0, "refuse-login off"), "ok");
   EXPECT_EQ(ClusterStateWithin(admin, "Master", 60000), "Master");
}

} // namespace
