// The agent's API as the management server meets it: the SOAP listener on
// "localhost", the access check and the host-agent check in front of every
// call, the object browser, and the adapter server's lookup by identifier.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/service/OvoAccessChecker.h"
#include "agent/common/OvoManagedObject.h"
#include "agent/service/OvoPlexo.h"
#include "agent/service/OvoServiceImpl.h"
#include "agent/common/OvoSoapPorts.h"
#include "common/YoxPlexo.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.infra.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/SoapTestChannel.h"
#include "tests/support/ThrottledLines.h"
#include "tests/support/kelpd/StandinChild.h"

namespace {

using Lattix::Ref;

constexpr char kAgentVersion[] = "ivex.version.version1";
constexpr char kInfraVersion[] = "pandl.infra.version.version1";
constexpr int64_t kCallTimeoutMicros = 60000000;

Plexo::ManagedObjectType* ServiceType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Ivex::GetOvoServiceType());
}

// The host-agent connection as the validators and the service's login see
// it: up or down at the test's word.
class TestHostConnection final : public HalCnx {
public:
   const std::string& GetServerName() override { return serverName_; }
   OvoInvtHost::ConnectState GetConnectState() override
   {
      return connected.load() ? OvoInvtHost::Connected : OvoInvtHost::NotConnected;
   }
   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback&) override {}
   KelpdMonitor& GetKelpdMonitor() override { return monitor_; }
   bool Connect() override { return connected.load(); }
   // The host agent takes every password but "bad"; "admin" is an administrator's.
   bool ConnectToHost(const std::string&, const std::string& password, int32_t port, uint8_t& administrator) override
   {
      {
         std::lock_guard<std::mutex> hold(portsLock_);
         ports_.push_back(port);
      }
      administrator = password == "admin" ? 1 : 0;
      return password != "bad";
   }
   int32_t GetHttpPort() override { return 80; }
   Ref<Zeb::AboutInfo> GetAboutInfo() override { return Ref<Zeb::AboutInfo>(); }
   void LoadVerifyLocations(const std::string&, const std::string&) override {}

   // The ports the credential checks went to, in order.
   std::vector<int32_t> Ports()
   {
      std::lock_guard<std::mutex> hold(portsLock_);
      return ports_;
   }

   std::atomic<bool> connected{true};

private:
   class Monitor final : public KelpdMonitor {
   public:
      void Connect() override {}
   };

   std::string serverName_ = "localhost";
   Monitor monitor_;
   std::mutex portsLock_;
   std::vector<int32_t> ports_;
};

// The service object as far as these calls need it: "login" attaches the
// agent's auth data to the session (password "admin": an administrator);
// every other method counts, "retrieveClusterInfo" answers a startup state.
class TestService : public OvoManagedObject, public Plexo::InvokeMixin {
public:
   TestService() : OvoManagedObject("ovoService", kLockRank) {}

   Plexo::ManagedObjectType* GetManagedType() override { return ServiceType(); }

   void Invoke(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Ref<Plexo::Any>& result) override
   {
      if (method->GetName() == "retrieveClusterInfo") {
         Ref<Ivex::ClusterInfo> info(Ivex::ClusterInfo::Create());
         info->SetClusterState("Startup");
         info->SetFaultDomainId("");
         result = info.Get();
      }
      if (method->GetName() != "login") {
         ++calls;
         return;
      }
      const std::string user = Text(arguments.at(0).Get());
      if (Text(arguments.at(1).Get()) == "bad") {
         Ref<Plexo::Fault::HostCommunication> refused(Plexo::Fault::HostCommunication::Create());
         refused->Throw();
      }
      const bool administrator = Text(arguments.at(1).Get()) == "admin";
      Plexo::GetCurrentSession()->GetSession()->SetAuthData(new OvoSessionAuthData(user, administrator));
   }

   std::atomic<int32_t> calls{0};

protected:
   ~TestService() override = default;

private:
   static std::string Text(Plexo::Any* value)
   {
      auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value);
      return text != nullptr ? text->GetValue() : std::string();
   }
};

// A SOAP client of one API version; one session for all its calls.
class Client {
public:
   explicit Client(int32_t port, const char* versionName = kAgentVersion)
      : channel_(OvoTest::SoapTestChannel::LoopbackSpec(port).Get(), ChannelOptions(versionName))
   {
   }

   Ref<Ivex::OvoServiceStub> Service()
   {
      return channel_.MakeStub<Ivex::OvoServiceStub>(ServiceType(), "ovoService");
   }
   Ref<Plexo::Core::PropertyCollectorStub> Collector()
   {
      return channel_.MakeStub<Plexo::Core::PropertyCollectorStub>(Plexo::Core::GetPropertyCollectorType(),
                                                                   "propertyCollector");
   }
   Ref<Plexo::Infra::PandlNsStub> ReleaseSelector()
   {
      return channel_.MakeStub<Plexo::Infra::PandlNsStub>(Plexo::Infra::GetPandlNsType(), "infra-pandl-ns");
   }

private:
   static OvoTest::SoapTestChannel::Options ChannelOptions(const char* versionName)
   {
      OvoTest::SoapTestChannel::Options options;
      options.loggerName = "ovoPlexoTestClient";
      options.version = OvoTest::FindApiVersion(versionName);
      EXPECT_NE(nullptr, options.version) << versionName;
      options.callTimeoutMicros = kCallTimeoutMicros;
      options.connections = 4;
      return options;
   }

   OvoTest::SoapTestChannel channel_;
};

// The type name of the fault the call raised; "none" without one.
std::string FaultOf(const std::function<void()>& call)
{
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& exception) {
      return exception.GetFault()->GetType()->GetName();
   }
   return "none";
}

std::string TypeName(Plexo::Type* type)
{
   return type->GetName();
}

void SelectRelease(Client& client)
{
   Ref<Plexo::Infra::PandlNs::ReleaseList> releases(Plexo::Infra::PandlNs::ReleaseList::Create());
   releases->SetPandlNamespace("ivex");
   client.ReleaseSelector()->SelectRelease(releases.Get());
}

void SelectCapabilities(Client& client)
{
   Ref<Plexo::Infra::PandlNs::ApiCapabilities> capabilities(Plexo::Infra::PandlNs::ApiCapabilities::Create());
   capabilities->SetPandlNamespace("ivex");
   client.ReleaseSelector()->SelectCapabilities(capabilities.Get());
}

// A port no socket of this host is bound to on any address: one free on
// 127.0.0.1 only may be held on another loopback address or on ::1 by an
// earlier case or another program, which the listening-address checks would
// take for the service; and it lies below the ephemeral range, where no
// parallel test's listener is given it before the service binds it.
int32_t FreeLoopbackPort()
{
   return KelpdTest::FreePort();
}

// A connection to the loopback port that sends nothing; -1 when it failed.
int ConnectIdle(int32_t port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}

bool Connects(int32_t port)
{
   int fd = ConnectIdle(port);
   if (fd < 0) {
      return false;
   }
   ::close(fd);
   return true;
}

// The local addresses (kernel hex form) of every socket listening on the port.
std::vector<std::string> ListeningAddresses(int32_t port)
{
   char portText[8];
   snprintf(portText, sizeof portText, "%04X", static_cast<unsigned>(port));
   std::vector<std::string> addresses;
   for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
         std::istringstream fields(line);
         std::string slot, local, remote, state;
         fields >> slot >> local >> remote >> state;
         size_t colon = local.find(':');
         if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portText) {
            addresses.push_back(local.substr(0, colon));
         }
      }
   }
   return addresses;
}

// Holds the port on both loopback addresses, so that nothing else can listen there.
class PortBlocker {
public:
   explicit PortBlocker(int32_t port)
   {
      int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      blocked = ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(v4, 1) == 0;
      fds_.push_back(v4);
      int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (v6 >= 0) {
         int only = 1;
         ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
         sockaddr_in6 address6{};
         address6.sin6_family = AF_INET6;
         address6.sin6_port = htons(static_cast<uint16_t>(port));
         address6.sin6_addr = in6addr_loopback;
         // Without IPv6 loopback nobody can listen there either.
         if (::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0) {
            ::listen(v6, 1);
         }
         fds_.push_back(v6);
      }
   }
   ~PortBlocker()
   {
      for (int fd : fds_) {
         ::close(fd);
      }
   }
   PortBlocker(const PortBlocker&) = delete;
   PortBlocker& operator=(const PortBlocker&) = delete;

   bool blocked = false;

private:
   std::vector<int> fds_;
};

// One plain HTTP exchange on the loopback port: the whole answer.
std::string HttpGet(int32_t port, const std::string& path, const std::string& extraHeaders = "")
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   std::string answer;
   if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string request =
         "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extraHeaders + "\r\n";
      ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      ssize_t got = 0;
      while (sent > 0 && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
         answer.append(buffer, static_cast<size_t>(got));
      }
   }
   ::close(fd);
   return answer;
}

struct Settings {
   bool securityEnabled = true;
   bool debugBrowse = false;
   int32_t mobPort = 0;  // 0: a free port
   int32_t maxFds = 0;   // 0: the default
};

// Waits until at least count of the connections were closed by the server,
// at most 15 s; how many were.
size_t WaitForServerCloses(const std::vector<int>& connections, size_t count)
{
   std::vector<bool> closed(connections.size(), false);
   size_t seen = 0;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
   while (seen < count && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> watched;
      for (size_t at = 0; at < connections.size(); ++at) {
         if (!closed[at]) {
            watched.push_back({connections[at], POLLIN, 0});
         }
      }
      if (::poll(watched.data(), watched.size(), 100) <= 0) {
         continue;
      }
      for (const pollfd& entry : watched) {
         char byte = 0;
         if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(entry.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
            for (size_t at = 0; at < connections.size(); ++at) {
               if (connections[at] == entry.fd && !closed[at]) {
                  closed[at] = true;
                  ++seen;
               }
            }
         }
      }
   }
   return seen;
}

class OvoPlexoTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartTaskModule();
      OvoInvtHost::CreateConnectLock();
      ASSERT_TRUE(OvoAccessCheckerInit());
   }

   void SetUp() override { HalCnx::SetInstance(&host_); }

   void TearDown() override
   {
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      if (service_.Get() != nullptr && service_->GetRegistrationState() == YoxMoBase::REGISTERED) {
         Lattix::System::WriteLockGuard hold(service_.Get());
         YoxPlexo::UnregisterManagedObject(service_.Get());
      }
      if (started_) {
         OvoPlexoStop();
      }
      // The browser's start and login reach the process's service object.
      Ivex::SetOvoService(nullptr);
      HalCnx::SetInstance(nullptr);
   }

   // The API layer over the settings, the test's service object served.
   void Serve(const Settings& settings)
   {
      soapPort_ = FreeLoopbackPort();
      mobPort_ = settings.mobPort != 0 ? settings.mobPort : FreeLoopbackPort();
      const std::string browse = settings.debugBrowse ? "true" : "false";
      const std::string security = settings.securityEnabled ? "true" : "false";
      const std::string maxFds =
         settings.maxFds != 0 ? "<maxFds>" + std::to_string(settings.maxFds) + "</maxFds>" : std::string();
      OvoTest::StartLroPool("<ovo><soapAdapterPort>" + std::to_string(soapPort_) + "</soapAdapterPort><mobPort>" +
                            std::to_string(mobPort_) + "</mobPort><enableDebugBrowse>" + browse +
                            "</enableDebugBrowse>" + maxFds + "</ovo><security><enabled>" + security +
                            "</enabled></security>");
      ASSERT_TRUE(OvoSoapPortsInit());
      service_ = new TestService;
      YoxPlexo::RegisterManagedObjectById(service_.Get());
      ASSERT_TRUE(OvoPlexoInit());
      started_ = true;
      ASSERT_TRUE(OvoPlexoStart());
   }

   TestHostConnection host_;
   Ref<TestService> service_;
   int32_t soapPort_ = 0;
   int32_t mobPort_ = 0;
   bool started_ = false;
};

const std::string kNone = "none";

// Who calls what -> the fault; the service's method runs exactly when there is none.
TEST_F(OvoPlexoTest, TheAccessCheckAdmitsTheOpenCallsTheHostAccountAndAdministrators)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   OvoTest::RaisedLogLevel verbose(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
   const std::string notAuthenticated = TypeName(Ivex::Fault::NotAuthenticated::GetStaticType());
   const std::string noPermission = TypeName(Zeb::Fault::NoPermission::GetStaticType());
   struct Case {
      const char* name;
      const char* user;  // null: no login
      const char* password;
      std::string fault;
      const char* logged;  // null: nothing to look for
   };
   const Case cases[] = {
      {"no login", nullptr, nullptr, notAuthenticated,
       "No auth data found for privileged operation setHeartBeat (session=sid:"},
      {"host account", "yoxuser", "user", kNone, nullptr},
      {"host account in other letter case", "YoxUser", "user", noPermission,
       "Disallowing method setHeartBeat for user YoxUser"},
      {"administrator", "alice", "admin", kNone, nullptr},
      {"other user", "alice", "user", noPermission, "Disallowing method setHeartBeat for user alice"},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      OvoTest::CapturedLog log;
      Client client(soapPort_);
      if (entry.user != nullptr) {
         EXPECT_EQ(kNone, FaultOf([&] { client.Service()->Login(entry.user, entry.password, 0); }));
      }
      const int32_t before = service_->calls.load();
      EXPECT_EQ(entry.fault, FaultOf([&] { client.Service()->SetHeartBeat(); }));
      EXPECT_EQ(entry.fault == kNone ? before + 1 : before, service_->calls.load());
      if (entry.logged != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(entry.logged)) << log.Text();
      }
   }
}

// A caller without credentials calls as fast as it is answered (a call
// refused for want of a login, a login refused), and every call writes its
// call log: of such calls only a burst's lines pass, step by step, while every
// call of a signed-in session is logged.
TEST_F(OvoPlexoTest, TheCallLogOfCallsWithoutCredentialsIsThrottled)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   OvoTest::RaisedLogLevel verbose(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
   const std::string notAuthenticated = TypeName(Ivex::Fault::NotAuthenticated::GetStaticType());
   const std::string step = "required privilege: (setHeartBeat)";
   constexpr int kCalls = 30;
   const auto start = std::chrono::steady_clock::now();
   OvoTest::CapturedLog log;
   Client stranger(soapPort_);
   for (int call = 0; call < kCalls; ++call) {
      EXPECT_EQ(notAuthenticated, FaultOf([&] { stranger.Service()->SetHeartBeat(); }));
   }
   const std::string hostCommunication = TypeName(Plexo::Fault::HostCommunication::GetStaticType());
   for (int call = 0; call < kCalls; ++call) {
      EXPECT_EQ(hostCommunication, FaultOf([&] { stranger.Service()->Login("alice", "bad", 0); }));
   }
   const std::string strangers = log.Text();
   for (const char* line : {"required privilege: (setHeartBeat)", "login -- <sid:", "PLEXO activation LRO failed",
                            "[YoxLRO] -- ERROR", "Invoke error; "}) {
      EXPECT_LE(1u, OvoTest::OccurrencesOf(strangers, line)) << line;
      EXPECT_LE(OvoTest::OccurrencesOf(strangers, line), OvoTest::ThrottledLinesSince(start)) << line;
   }
   EXPECT_GT(static_cast<size_t>(kCalls), OvoTest::ThrottledLinesSince(start)) << "a machine too slow for the case";

   Client client(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { client.Service()->Login("alice", "admin", 0); }));
   for (int call = 0; call < kCalls; ++call) {
      EXPECT_EQ(kNone, FaultOf([&] { client.Service()->SetHeartBeat(); }));
   }
   const std::string signedIn = log.Text().substr(strangers.size());
   EXPECT_EQ(static_cast<size_t>(kCalls), OvoTest::OccurrencesOf(signedIn, step)) << signedIn;
   EXPECT_EQ(static_cast<size_t>(kCalls), OvoTest::OccurrencesOf(signedIn, "setHeartBeat -- <sid:")) << signedIn;
}

// The version negotiation and the login need no session login.
TEST_F(OvoPlexoTest, VersionNegotiationAndLoginPassWithoutLogin)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   Client infra(soapPort_, kInfraVersion);
   EXPECT_EQ(kNone, FaultOf([&] { SelectRelease(infra); }));
   EXPECT_EQ(kNone, FaultOf([&] { SelectCapabilities(infra); }));
   Client agent(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { agent.Service()->Login("nobody", "user", 0); }));
}

TEST_F(OvoPlexoTest, WithSecurityDisabledEveryCallIsAdmitted)
{
   Settings settings;
   settings.securityEnabled = false;
   ASSERT_NO_FATAL_FAILURE(Serve(settings));
   Client anonymous(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { anonymous.Service()->SetHeartBeat(); }));
   Client other(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { other.Service()->Login("YoxUser", "user", 0); }));
   EXPECT_EQ(kNone, FaultOf([&] { other.Service()->SetHeartBeat(); }));
   EXPECT_EQ(2, service_->calls.load());
}

// Host agent down: only the login and the property collector get through.
TEST_F(OvoPlexoTest, WithoutTheHostAgentOnlyLoginAndTheCollectorPass)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   host_.connected = false;
   const std::string hostNotReachable = TypeName(Plexo::Fault::HostNotReachable::GetStaticType());
   Client client(soapPort_);
   Client infra(soapPort_, kInfraVersion);
   struct Case {
      const char* name;
      std::function<void()> call;
      std::string fault;
   };
   const Case cases[] = {
      {"login", [&] { client.Service()->Login("yoxuser", "user", 0); }, kNone},
      {"property collector", [&] { client.Collector()->CancelWaitForUpdates(); }, kNone},
      {"RetrieveClusterInfo", [&] { client.Service()->RetrieveClusterInfo(); }, hostNotReachable},
      {"SetHeartBeat", [&] { client.Service()->SetHeartBeat(); }, hostNotReachable},
      {"version negotiation", [&] { SelectRelease(infra); }, hostNotReachable},
   };
   for (const Case& entry : cases) {
      EXPECT_EQ(entry.fault, FaultOf(entry.call)) << entry.name;
   }
   EXPECT_EQ(0, service_->calls.load());
   host_.connected = true;
   EXPECT_EQ(kNone, FaultOf([&] { client.Service()->RetrieveClusterInfo(); }));
   EXPECT_EQ(1, service_->calls.load());
}

TEST_F(OvoPlexoTest, TheSoapListenerIsBoundToLoopbackOnly)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   const std::vector<std::string> addresses = ListeningAddresses(soapPort_);
   ASSERT_FALSE(addresses.empty());
   for (const std::string& address : addresses) {
      EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
   }
}

TEST_F(OvoPlexoTest, WithoutDebugBrowseNothingListensOnTheBrowserPort)
{
   OvoTest::CapturedLog log;
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   EXPECT_FALSE(Connects(mobPort_));
   const std::vector<std::string> listening = ListeningAddresses(mobPort_);
   EXPECT_TRUE(listening.empty()) << listening.front();
   EXPECT_EQ(std::string::npos, log.Text().find("[OvoPlexo] MOB started")) << log.Text();
   // The host proxy's entry is built all the same.
   Ref<Zeb::ProxyService::LocalServiceSpec> spec;
   OvoGetMobServiceSpec(spec);
   EXPECT_EQ(mobPort_, spec->GetPort());
}

// The browser asks every visitor to log in and logs in through the service:
// a request for an unknown object is answered 404 only past the login.
TEST_F(OvoPlexoTest, TheBrowserStartsOnLoopbackAndLogsInThroughTheService)
{
   OvoTest::CapturedLog log;
   Settings settings;
   settings.debugBrowse = true;
   ASSERT_NO_FATAL_FAILURE(Serve(settings));
   EXPECT_NE(std::string::npos, log.Text().find("[OvoPlexo] MOB started on port " + std::to_string(mobPort_)))
      << log.Text();
   const std::vector<std::string> addresses = ListeningAddresses(mobPort_);
   ASSERT_FALSE(addresses.empty());
   for (const std::string& address : addresses) {
      EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << address;
   }
   struct Case {
      const char* name;
      const char* path;
      const char* credentials;  // base64 of user:password, null: none
      const char* status;
      const char* logged;  // null: nothing to look for
   };
   const Case cases[] = {
      {"no login", "/mobovo?moid=none", nullptr, "HTTP/1.1 401",
       "[OvoAccessChecker] No auth data found for privileged operation"},
      {"refused login", "/mobovo?moid=none", "eW94dXNlcjpiYWQ=" /* yoxuser:bad */, "HTTP/1.1 401",
       "Failed to log into mob: "},
      {"login", "/mobovo?moid=none", "eW94dXNlcjpwdw==" /* yoxuser:pw */, "HTTP/1.1 404", nullptr},
      {"logout", "/mobovo/logout", nullptr, "HTTP/1.1 30", nullptr},
   };
   for (const Case& entry : cases) {
      const size_t logged = log.Text().size();
      std::string headers;
      if (entry.credentials != nullptr) {
         headers = std::string("Authorization: Basic ") + entry.credentials + "\r\n";
      }
      const std::string answer = HttpGet(mobPort_, entry.path, headers);
      EXPECT_EQ(0u, answer.find(entry.status)) << entry.name << "\n" << answer;
      const std::string text = log.Text().substr(logged);
      if (entry.logged != nullptr) {
         EXPECT_NE(std::string::npos, text.find(entry.logged)) << entry.name << "\n" << text;
      }
      EXPECT_EQ(std::string::npos, text.find("Failed to log out of mob")) << entry.name;
   }
   // Before the management server ever logged in, both browser logins check
   // their credentials on the host connection's own port.
   EXPECT_EQ((std::vector<int32_t>{443, 443}), host_.Ports());
}

// The browser's port is one more a local process reaches: its connections
// count in the management port's bound (a quarter of ovo.maxFds, 5 of 20
// here), so idle ones are closed for newcomers on either port, and the
// management server's login is still answered.
TEST_F(OvoPlexoTest, TheBrowserPortHoldsItsConnectionsInTheManagementPortsBound)
{
   Settings settings;
   settings.debugBrowse = true;
   settings.maxFds = 20;
   ASSERT_NO_FATAL_FAILURE(Serve(settings));
   std::vector<int> idle;
   for (int i = 0; i < 12; ++i) {
      int fd = ConnectIdle(mobPort_);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
   }
   EXPECT_GE(WaitForServerCloses(idle, 7), 7u);
   Client client(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { client.Service()->Login("yoxuser", "user", 0); }));
   // The login's connection took the place of one more idle one.
   EXPECT_GE(WaitForServerCloses(idle, 8), 8u);
   for (int fd : idle) {
      ::close(fd);
   }
}

TEST_F(OvoPlexoTest, ABrowserThatCannotListenIsLoggedAndTheApiRunsWithoutIt)
{
   const int32_t taken = FreeLoopbackPort();
   PortBlocker blocker(taken);
   ASSERT_TRUE(blocker.blocked);
   OvoTest::CapturedLog log;
   Settings settings;
   settings.debugBrowse = true;
   settings.mobPort = taken;
   ASSERT_NO_FATAL_FAILURE(Serve(settings));
   EXPECT_NE(std::string::npos, log.Text().find("[OvoPlexo] Failed to start debug browsing service: ")) << log.Text();
   EXPECT_EQ(std::string::npos, log.Text().find("[OvoPlexo] MOB started")) << log.Text();
   Client client(soapPort_);
   EXPECT_EQ(kNone, FaultOf([&] { client.Service()->Login("yoxuser", "user", 0); }));
   EXPECT_EQ(kNone, FaultOf([&] { client.Service()->SetHeartBeat(); }));
}

// An admitted call's operation: the queue of its method key (a filter's destroy
// the blocker queue), the wire name, "<type>.<method>" for its task
// description, and the thread's op id.
TEST_F(OvoPlexoTest, AnAdmittedCallRunsOnItsMethodsQueueUnderTheThreadsOpId)
{
   ASSERT_NO_FATAL_FAILURE(Serve(Settings()));
   auto* server = dynamic_cast<OvoAdapterServer*>(Plexo::GetManagedObjectResolver());
   ASSERT_NE(nullptr, server);
   Ref<Lattix::Session> session;
   Lattix::CreateSession("ovo-plexo-test-operation", 60000000, session);
   struct Case {
      Plexo::Type* type;
      const char* id;
      const char* method;
      int32_t queue;
   };
   const Case cases[] = {
      {Ivex::GetOvoServiceType(), "ovoService", "setHeartBeat", YoxLRO::QUEUE_SHORT_RUNNING},
      {Ivex::GetOvoServiceType(), "ovoService", "login", YoxLRO::QUEUE_SHORT_RUNNING},
      {Plexo::Core::GetFilterType(), "filter-1", "destroy", YoxLRO::QUEUE_BLOCKER},
   };
   const std::string previous = Lattix::Service::SetLogContextValue("opID", "ovoPlexoTest-op");
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.method);
      auto* type = Plexo::NarrowToType<Plexo::ManagedObjectType>(entry.type);
      Plexo::ManagedMethod* method = type->GetMethod(entry.method);
      ASSERT_NE(nullptr, method);
      Plexo::MethodArguments arguments(method->GetParameters().size());
      Ref<Plexo::MoRef> target = Plexo::MoRef::Create(type, entry.id);
      Ref<Plexo::Activation> request(
         new Plexo::Activation(target.Get(), method, arguments, session.Get(), nullptr, nullptr, nullptr));
      Ref<YoxActivationLRO> lro = server->CreateActivationLRO(Plexo::AdapterServer::Step(), request.Get(), false);
      ASSERT_NE(nullptr, lro.Get());
      EXPECT_EQ(entry.queue, lro->GetQueueKind());
      EXPECT_EQ(method->GetWsdlName(), lro->GetName());
      EXPECT_EQ(type->GetName() + "." + entry.method, lro->YoxLRO::GetName());
      EXPECT_EQ("ovoPlexoTest-op", lro->GetOpId());
      EXPECT_EQ(request.Get(), lro->GetActivation().Get());
      // No task for a method that returns none.
      EXPECT_EQ(nullptr, lro->GetTask());
   }
   Lattix::Service::SetLogContextValue("opID", previous);
}

// The application's registry by identifier: a managed object, none, or something else.
TEST_F(OvoPlexoTest, FindObjectByIdAsksTheApplicationRegistry)
{
   OvoTest::StartTaskModule();
   Ref<OvoAdapterServer> server(new OvoAdapterServer);
   Ref<TestService> managed(new TestService);
   Ref<Lattix::Object> plain(new OvoSessionAuthData("someone", false));
   Lattix::Service::App* app = Lattix::Service::GetApp();
   app->RegisterService("ovoPlexoTest-managed", managed.Get());
   app->RegisterService("ovoPlexoTest-plain", plain.Get());
   struct Case {
      const char* id;
      const char* outcome;  // "found", or the exception's text
   };
   const Case cases[] = {
      {"ovoPlexoTest-managed", "found"},
      {"x", "id: x"},
      {"ovoPlexoTest-plain", "Type Mismatch: expected: "},
   };
   for (const Case& entry : cases) {
      Ref<Plexo::ManagedObject> found;
      std::string outcome;
      try {
         server->FindObjectById(entry.id, found);
         outcome = found.Get() == static_cast<Plexo::ManagedObject*>(managed.Get()) ? "found" : "other";
      } catch (const Lattix::NotFoundException& error) {
         outcome = error.GetMessage();
      } catch (const Lattix::TypeMismatchException& error) {
         outcome = error.GetMessage().substr(0, std::string("Type Mismatch: expected: ").size());
      }
      EXPECT_EQ(entry.outcome, outcome) << entry.id;
   }
   app->UnregisterService("ovoPlexoTest-managed");
   app->UnregisterService("ovoPlexoTest-plain");
}

} // namespace
