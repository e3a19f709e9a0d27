// The connection's login against a scripted host agent: the manager walk and
// its failure paths, the local ticket from real files, the proxy endpoints,
// the credential check's role test and the disconnect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/common/OvoSoapPorts.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubCall.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/agent/inventory/hal/ScriptedHostAdapter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"

namespace {

using HalCnxTest::ScriptedHostAdapter;
using Lattix::Ref;

template <class T>
Ref<Plexo::MoRef> RefOf(const std::string& id)
{
   return Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(T::GetStaticType()), id);
}

Ref<Plexo::DataArray<Plexo::MoRef>> ListOf(const std::vector<Ref<Plexo::MoRef>>& refs)
{
   Ref<Plexo::DataArray<Plexo::MoRef>> list(Plexo::DataArray<Plexo::MoRef>::Create());
   for (const Ref<Plexo::MoRef>& ref : refs) {
      list->Append(ref.Get());
   }
   return list;
}

// What a sound host agent answers, each part replaceable before it is scripted.
struct HostScript {
   Ref<Zeb::ServiceInstanceContent> content{Zeb::ServiceInstanceContent::Create()};
   Ref<Zeb::InternalServiceInstanceContent> internal{Zeb::InternalServiceInstanceContent::Create()};
   Ref<Plexo::DataArray<Plexo::MoRef>> rootChildren = ListOf({RefOf<Zeb::Datacenter>("dc")});
   Ref<Plexo::DataArray<Plexo::MoRef>> hostFolderChildren = ListOf({RefOf<Zeb::ComputeResource>("cr")});
   Ref<Plexo::DataArray<Plexo::MoRef>> hosts = ListOf({RefOf<Zeb::HostSystem>("host-1")});
   Ref<Plexo::MoRef> resourcePool = RefOf<Zeb::ResourcePool>("pool");
   Ref<Zeb::Host::ConfigManager> config{Zeb::Host::ConfigManager::Create()};

   HostScript()
   {
      content->SetSessionManager(RefOf<Zeb::SessionManager>("sessions").Get());
      content->SetPerfManager(RefOf<Zeb::PerformanceManager>("perf").Get());
      content->SetRootFolder(RefOf<Zeb::Folder>("root").Get());
      content->SetPropertyCollector(RefOf<Plexo::Core::PropertyCollector>("collector").Get());
      Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
      about->SetVersion("8.0.0");
      content->SetAbout(about.Get());
      internal->SetProxyService(RefOf<Zeb::ProxyService>("proxy").Get());
      config->SetMemoryManager(RefOf<Zeb::Host::MemoryManagerSystem>("memory").Get());
      config->SetFirewallSystem(RefOf<Zeb::Host::FirewallSystem>("firewall").Get());
   }

   void Install(ScriptedHostAdapter* host) const
   {
      host->Answer("ServiceInstance.retrieveContent", content.Get());
      host->Answer("ServiceInstance.retrieveInternalContent", internal.Get());
      host->Answer("root.GetChildEntity", rootChildren.Get());
      host->Answer("dc.GetVmFolder", RefOf<Zeb::Folder>("vms").Get());
      host->Answer("dc.GetHostFolder", RefOf<Zeb::Folder>("hostFolder").Get());
      host->Answer("hostFolder.GetChildEntity", hostFolderChildren.Get());
      host->Answer("cr.GetResourcePool", resourcePool.Get());
      host->Answer("cr.GetHost", hosts.Get());
      host->Answer("host-1.GetConfigManager", config.Get());
      host->Answer("proxy.GetHttpPort", Plexo::StubCall::Box<int32_t>(8080).Get());
   }
};

class HalCnxLoginTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      trivia_.reset(new OvoTest::RaisedLogLevel(HalCnxState::Logger(), Lattix::Service::LOG_TRIVIA));
      host_ = new ScriptedHostAdapter;
      HalCnx::SetCurrentStubAdapter(host_.Get());
   }

   void TearDown() override
   {
      HalCnx::SetCurrentStubAdapter(nullptr);
      HalCnx::SetManagers(HalCnx::Managers());
   }

   std::string Calls() const
   {
      std::string text;
      for (const std::string& call : host_->Calls()) {
         text += call + "\n";
      }
      return text;
   }

   std::unique_ptr<OvoTest::RaisedLogLevel> trivia_;
   Ref<ScriptedHostAdapter> host_;
};

TEST_F(HalCnxLoginTest, TheWalkFindsEveryManagerOfASoundHost)
{
   HostScript script;
   script.Install(host_.Get());
   OvoTest::CapturedLog log;
   ASSERT_TRUE(HalCnx::FetchManagers()) << log.Text() << Calls();

   HalCnx::Managers managers = HalCnx::GetManagers();
   EXPECT_TRUE(managers.sessionManager);
   EXPECT_TRUE(managers.perfManager);
   EXPECT_TRUE(managers.datacenter);
   EXPECT_TRUE(managers.vmFolder);
   EXPECT_TRUE(managers.resourcePool);
   EXPECT_TRUE(managers.hostSystem);
   EXPECT_TRUE(managers.memoryManager);
   EXPECT_TRUE(managers.firewallSystem);
   EXPECT_TRUE(managers.proxyService);
   // Absent from the answers, so left null.
   EXPECT_FALSE(managers.firmwareSystem);
   EXPECT_FALSE(managers.serviceManager);
   EXPECT_FALSE(managers.ftManager);
   EXPECT_FALSE(managers.vmMetadataManager);
   EXPECT_FALSE(managers.systemDebugManager);
   EXPECT_EQ(8080, HalCnx::GetHttpProxyPort());
   Ref<Zeb::AboutInfo> about;
   HalCnx::GetAboutInfo(about);
   ASSERT_TRUE(about);
   EXPECT_EQ("8.0.0", about->GetVersion());

   const std::string text = log.Text();
   for (const char* line :
        {"Found service instance", "Retrieved service content", "Retrieved internal service content",
         "Found session manager", "Found perf manager", "Found root folder", "Found data center",
         "Found vm folder", "Found host folder", "Found compute resource", "Found resource pool",
         "Found host system", "Retrieved config manager", "Found firewall system", "Found memory manager system",
         "Failed to retrieve internal config manager", "No system debug manager found.",
         "No service manager found.", "No fault tolerant manager found.", "No Host Dvs manager found.",
         "Retrieved proxy service", "Http proxy port: 8080"}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
   EXPECT_EQ(std::string::npos, text.find("No product information found."));
}

TEST_F(HalCnxLoginTest, AMissingHostObjectFailsTheLoginInsteadOfTheAgent)
{
   struct Case {
      const char* name;
      std::function<void(HostScript&)> change;
   };
   const Case cases[] = {
      {"no session manager", [](HostScript& s) { s.content->SetSessionManager(nullptr); }},
      {"no perf manager", [](HostScript& s) { s.content->SetPerfManager(nullptr); }},
      {"no root folder", [](HostScript& s) { s.content->SetRootFolder(nullptr); }},
      {"no datacenter", [](HostScript& s) { s.rootChildren = ListOf({}); }},
      {"no compute resource", [](HostScript& s) { s.hostFolderChildren = ListOf({}); }},
      {"no host system", [](HostScript& s) { s.hosts = ListOf({}); }},
      {"no resource pool", [](HostScript& s) { s.resourcePool = nullptr; }},
      {"no memory manager", [](HostScript& s) { s.config->SetMemoryManager(nullptr); }},
   };
   for (const Case& entry : cases) {
      host_ = new ScriptedHostAdapter;
      HalCnx::SetCurrentStubAdapter(host_.Get());
      HostScript script;
      entry.change(script);
      script.Install(host_.Get());
      OvoTest::CapturedLog log;
      EXPECT_FALSE(HalCnx::FetchManagers()) << entry.name;
      EXPECT_NE(std::string::npos, log.Text().find("Ovo unable to communicate with this host: ")) << entry.name;
   }
   // Sound answers again: the next attempt logs in.
   host_ = new ScriptedHostAdapter;
   HalCnx::SetCurrentStubAdapter(host_.Get());
   HostScript().Install(host_.Get());
   EXPECT_TRUE(HalCnx::FetchManagers());
}

TEST_F(HalCnxLoginTest, ASecurityErrorIsReportedAsMissingRights)
{
   HostScript script;
   script.Install(host_.Get());
   host_->Fault("cr.GetHost", Plexo::Fault::SecurityError::Create());
   OvoTest::CapturedLog log;
   EXPECT_FALSE(HalCnx::FetchManagers());
   EXPECT_NE(std::string::npos, log.Text().find("Ovo credentials are insufficient to control this host"));
   EXPECT_EQ(std::string::npos, log.Text().find("Ovo unable to communicate"));
}

TEST_F(HalCnxLoginTest, WithoutProductInformationTheLoginStillSucceeds)
{
   HostScript script;
   script.content->SetAbout(nullptr);
   script.Install(host_.Get());
   OvoTest::CapturedLog log;
   EXPECT_TRUE(HalCnx::FetchManagers());
   EXPECT_NE(std::string::npos, log.Text().find("No product information found."));
   Ref<Zeb::AboutInfo> about;
   HalCnx::GetAboutInfo(about);
   EXPECT_FALSE(about);
}

TEST_F(HalCnxLoginTest, AStubWithoutAdapterIsHostNotReachableBeforeAnyTraffic)
{
   HalCnx::SetCurrentStubAdapter(nullptr);
   EXPECT_THROW(HalCnx::GetStub<Zeb::HostSystem>("host-1"), Plexo::Fault::HostNotReachable::Exception);
   EXPECT_THROW(HalCnx::GetPropertyCollectorStub(), Plexo::Fault::HostCommunication::Exception);
   EXPECT_TRUE(host_->Calls().empty());
}

// The ticket file as the host agent leaves it, read once, at most 512 bytes.
TEST_F(HalCnxLoginTest, TheTicketIsTheFirst512BytesOfItsFile)
{
   OvoTest::TempDir directory;
   struct Case {
      const char* name;
      int size;  // -1: no file
      bool result;
      size_t passwordLength;
      const char* logged;
   };
   const Case cases[] = {
      {"empty", 0, false, 0, "Empty ticket file: "},
      {"short", 40, true, 40, nullptr},
      {"exact", 512, true, 512, nullptr},
      {"long", 600, true, 512, nullptr},
      {"missing", -1, false, 0, "Failed to get a local ticket for yoxuser: "},
   };
   Ref<Zeb::SessionManager> sessions = HalCnx::GetStub<Zeb::SessionManager>("sessions");
   for (const Case& entry : cases) {
      const std::string path = directory.Path() + "/" + entry.name;
      if (entry.size >= 0) {
         std::string bytes;
         for (int i = 0; i < entry.size; ++i) {
            bytes += static_cast<char>('a' + i % 26);
         }
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
         ::close(fd);
      }
      Ref<Zeb::SessionManager::LocalTicket> ticket(Zeb::SessionManager::LocalTicket::Create());
      ticket->SetUserName("ticket-user");
      ticket->SetPasswordFilePath(path);
      host_->Answer("sessions.acquireLocalTicket", ticket.Get());
      std::string userName = "yoxuser";
      std::string password;
      OvoTest::CapturedLog log;
      EXPECT_EQ(entry.result, HalCnx::GetLocalTicket(sessions.Get(), userName, password)) << entry.name;
      EXPECT_EQ(entry.passwordLength, password.size()) << entry.name;
      EXPECT_EQ(entry.result ? "ticket-user" : "yoxuser", userName) << entry.name;
      if (entry.passwordLength > 0) {
         EXPECT_EQ('a', password[0]);
         EXPECT_EQ(static_cast<char>('a' + (entry.passwordLength - 1) % 26), password.back()) << entry.name;
      }
      if (entry.logged != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(entry.logged)) << entry.name << log.Text();
      }
   }
}

// The proxy list as found → what the registration removes and adds.
TEST_F(HalCnxLoginTest, TheProxyGetsEachAgentEndpointOnce)
{
   OvoSoapPortsInit();
   Ref<Zeb::ProxyService::LocalServiceSpec> api;
   Ref<Zeb::ProxyService::LocalServiceSpec> browser;
   OvoGetSoapServiceSpec(api);
   OvoGetMobServiceSpec(browser);
   EXPECT_EQ("/ovo", api->GetServerNamespace());
   EXPECT_EQ(9089, api->GetPort());
   EXPECT_EQ("httpsOnly", api->GetAccessMode());
   EXPECT_EQ("/mobovo", browser->GetServerNamespace());
   EXPECT_EQ(9090, browser->GetPort());
   EXPECT_EQ("httpsWithRedirect", browser->GetAccessMode());

   Ref<Zeb::ProxyService::LocalServiceSpec> stale(static_cast<Zeb::ProxyService::LocalServiceSpec*>(api->Clone()));
   stale->SetPort(1234);
   Ref<Zeb::ProxyService::LocalServiceSpec> other(Zeb::ProxyService::LocalServiceSpec::Create());
   other->SetServerNamespace("/sdk");
   other->SetPort(8307);
   other->SetAccessMode("httpsOnly");
   struct Case {
      const char* name;
      std::vector<Zeb::ProxyService::EndpointSpec*> found;
      std::vector<std::string> calls;
   };
   const Case cases[] = {
      {"empty", {}, {"proxy.GetEndpointList", "proxy.addEndpoint", "proxy.addEndpoint"}},
      {"both unchanged", {other.Get(), api.Get(), browser.Get()}, {"proxy.GetEndpointList"}},
      {"browser missing", {api.Get()}, {"proxy.GetEndpointList", "proxy.addEndpoint"}},
      {"api differs",
       {stale.Get(), browser.Get()},
       {"proxy.GetEndpointList", "proxy.removeEndpoint", "proxy.addEndpoint"}},
   };
   Ref<Zeb::ProxyService> proxy = HalCnx::GetStub<Zeb::ProxyService>("proxy");
   for (const Case& entry : cases) {
      Ref<Plexo::DataArray<Zeb::ProxyService::EndpointSpec>> list(
         Plexo::DataArray<Zeb::ProxyService::EndpointSpec>::Create());
      for (Zeb::ProxyService::EndpointSpec* spec : entry.found) {
         list->Append(spec);
      }
      host_->Answer("proxy.GetEndpointList", list.Get());
      host_->ClearCalls();
      HalCnx::ConfigureProxyEndpoints(proxy.Get());
      EXPECT_EQ(entry.calls, host_->Calls()) << entry.name;
   }
   // The last case: a differing entry is removed as found, then the agent's spec added.
   Plexo::MethodArguments removed = host_->ArgumentsOf("proxy.removeEndpoint");
   ASSERT_EQ(1u, removed.size());
   EXPECT_TRUE(removed[0]->Equals(stale.Get(), false));
}

TEST_F(HalCnxLoginTest, DisconnectDropsTheSessionAndEveryManagerInLockOrder)
{
   HostScript script;
   script.Install(host_.Get());
   ASSERT_TRUE(HalCnx::FetchManagers());
   // Ranks are checked on every lock: the listener lock (8) before the connect lock (7).
   HalCnx::Disconnect();
   EXPECT_EQ(1, host_->ResetCount());
   Ref<Plexo::StubAdapter> adapter;
   EXPECT_FALSE(HalCnx::GetStubAdapter(adapter));
   HalCnx::Managers managers = HalCnx::GetManagers();
   EXPECT_FALSE(managers.hostSystem);
   EXPECT_FALSE(managers.content);
   Ref<Zeb::AboutInfo> about;
   HalCnx::GetAboutInfo(about);
   EXPECT_FALSE(about);
   EXPECT_FALSE(HalCnx::IsListening());
   EXPECT_FALSE(HalCnx::GetNegotiatedVersion());
   EXPECT_EQ("HalCnx::Connect", HalCnx::GetConnectLock()->GetName());
   EXPECT_EQ(7, HalCnx::GetConnectLock()->GetRank());
   EXPECT_EQ("HalCnx:Listener", HalCnx::GetListenerLock()->GetName());
   EXPECT_EQ(8, HalCnx::GetListenerLock()->GetRank());
}

TEST_F(HalCnxLoginTest, TakingTheConnectLockAfterItsListenerLockIsTheOnlyOrder)
{
   // Holding the connection lock (9) of OvoInvtHost, both lower ranks may follow.
   OvoInvtHost::CreateConnectLock();
   YoxMutex::ScopedLock outer(OvoInvtHost::GetConnectLock());
   // The wrong order first, in the death test's child: a child that had seen
   // the right one too would hold both orders, which the thread sanitizer
   // reports as a lock-order inversion.
   OVO_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock connect(HalCnx::GetConnectLock());
         YoxMutex::ScopedLock listener(HalCnx::GetListenerLock());
      },
      "ASSERT common/YoxMutex\\.cpp:");
   {
      YoxMutex::ScopedLock listener(HalCnx::GetListenerLock());
      YoxMutex::ScopedLock connect(HalCnx::GetConnectLock());
      EXPECT_TRUE(HalCnx::GetConnectLock()->IsLockedByCurrentThread());
   }
}

} // namespace
