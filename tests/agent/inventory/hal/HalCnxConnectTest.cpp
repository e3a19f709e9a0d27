// The connect state and the reconnect monitor: whole attempts of the real
// connection against a scripted host agent, with ticket files on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/SkarnSupport.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/StubCall.h"
#include "tests/agent/inventory/hal/ConnectStateRecorder.h"
#include "tests/agent/inventory/hal/ScriptedHostAdapter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/ChildWithControlSocket.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"
#include "common/YoxConfig.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxdCert.h"
#include "lattix/ssl/SSLInit.h"

namespace {

using HalCnxTest::ScriptedHostAdapter;
using Lattix::Ref;
using PropertyCollector = Plexo::Core::PropertyCollector;

template <class T>
Ref<Plexo::MoRef> RefOf(const std::string& id)
{
   return Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(T::GetStaticType()), id);
}

Ref<Plexo::DataArray<Plexo::MoRef>> ListOf(const Ref<Plexo::MoRef>& ref)
{
   Ref<Plexo::DataArray<Plexo::MoRef>> list(Plexo::DataArray<Plexo::MoRef>::Create());
   list->Append(ref.Get());
   return list;
}

class QuietListener : public OvoHalPropertyListener, public Lattix::ObjectImpl {
public:
   void ProcessUpdates(ObjectUpdates*) override {}
   void GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec) override
   {
      spec = PropertyCollector::FilterSpec::Create();
   }
   bool WantsPartialUpdates() override { return false; }

protected:
   ~QuietListener() override = default;
};

class HalCnxConnectTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoInvtHost::CreateConnectLock();
      installed_ = !HalCnx::IsInstanceInstalled();
      if (!installed_) {
         GTEST_SKIP() << "another connection is installed";
      }
      HalCnx::CreateRealConnection();
      HalCnx::ClearListenersForTest();
      HalCnx::KelpdMonitor::ResetForTest();
      host_ = new ScriptedHostAdapter;
      ScriptSoundHost();
      // The monitor reuses an adapter built for the current host and port.
      HalCnx::SetHostAndPortForTest("127.0.0.1", 1);
      Ref<Plexo::StubAdapter> none;
      HalCnx::ConnectStubAdapter(nullptr, none);
      HalCnx::SetCurrentStubAdapter(host_.Get());
   }

   void TearDown() override
   {
      if (!installed_) {
         return;
      }
      HalCnx::ClearListenersForTest();
      HalCnx::Disconnect();
      OvoInvtHost::SetConnectState(OvoInvtHost::NotConnected);
      // The callback goes with the fixture; clearing it makes one attempt,
      // which finds no host agent on a closed port.
      OvoInvtHost::SetConnectStateCallback(nullptr);
      HalCnx::Disconnect();
      HalCnx::SetHostAndPortForTest("localhost", 443);
      HalCnx::KelpdMonitor::ResetForTest();
      HalCnx::SetInstance(nullptr);
   }

   void WriteTicket(const std::string& bytes)
   {
      ticketPath_ = directory_.Path() + "/ticket";
      int fd = ::open(ticketPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
      ::close(fd);
      Ref<Zeb::SessionManager::LocalTicket> ticket(Zeb::SessionManager::LocalTicket::Create());
      ticket->SetUserName("yoxuser");
      ticket->SetPasswordFilePath(ticketPath_);
      host_->Answer("sessions.acquireLocalTicket", ticket.Get());
   }

   void ScriptSoundHost()
   {
      Ref<Zeb::ServiceInstanceContent> content(Zeb::ServiceInstanceContent::Create());
      content->SetSessionManager(RefOf<Zeb::SessionManager>("sessions").Get());
      content->SetPerfManager(RefOf<Zeb::PerformanceManager>("perf").Get());
      content->SetRootFolder(RefOf<Zeb::Folder>("root").Get());
      content->SetPropertyCollector(RefOf<PropertyCollector>("collector").Get());
      content->SetTaskManager(RefOf<Zeb::TaskManager>("tasks").Get());
      Ref<Zeb::Host::ConfigManager> config(Zeb::Host::ConfigManager::Create());
      config->SetMemoryManager(RefOf<Zeb::Host::MemoryManagerSystem>("memory").Get());
      Ref<Zeb::UserSession> session(Zeb::UserSession::Create());
      session->SetUserName("yoxuser");
      host_->Answer("ServiceInstance.retrieveContent", content.Get());
      host_->Answer("ServiceInstance.retrieveInternalContent", Zeb::InternalServiceInstanceContent::Create());
      host_->Answer("sessions.login", session.Get());
      host_->Answer("root.GetChildEntity", ListOf(RefOf<Zeb::Datacenter>("dc")).Get());
      host_->Answer("dc.GetVmFolder", RefOf<Zeb::Folder>("vms").Get());
      host_->Answer("dc.GetHostFolder", RefOf<Zeb::Folder>("hostFolder").Get());
      host_->Answer("hostFolder.GetChildEntity", ListOf(RefOf<Zeb::ComputeResource>("cr")).Get());
      host_->Answer("cr.GetResourcePool", RefOf<Zeb::ResourcePool>("pool").Get());
      host_->Answer("cr.GetHost", ListOf(RefOf<Zeb::HostSystem>("host-1")).Get());
      host_->Answer("host-1.GetConfigManager", config.Get());
      host_->Answer("collector.createFilter", RefOf<PropertyCollector::Filter>("filter-1").Get());
   }

   void Listen() { recorder_.Listen(); }
   std::vector<OvoInvtHost::ConnectState> Heard() { return recorder_.Heard(); }

   bool installed_ = false;
   OvoTest::TempDir directory_;
   std::string ticketPath_;
   Ref<ScriptedHostAdapter> host_;
   OvoTest::ConnectStateRecorder recorder_;
};

TEST_F(HalCnxConnectTest, TheFirstAttemptLogsInWithTwoTicketsAndListens)
{
   WriteTicket(std::string(600, 'p'));
   Ref<QuietListener> listener(new QuietListener);
   HalCnx::RegisterListener(listener.Get());
   host_->ClearCalls();
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard()) << log.Text();
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_TRUE(HalCnx::IsHostAgentReachable());
   EXPECT_TRUE(HalCnx::IsListening());
   EXPECT_EQ(0, HalCnx::KelpdMonitor::GetFailureCount());

   // The ticket road: a login over the proxied endpoint, a logout, a fresh ticket and the login that stays.
   std::vector<std::string> road;
   for (const std::string& call : host_->Calls()) {
      if (call.rfind("sessions.", 0) == 0) {
         road.push_back(call);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"sessions.acquireLocalTicket", "sessions.login", "sessions.logout",
                                       "sessions.acquireLocalTicket", "sessions.login"}),
             road);
   Plexo::MethodArguments login = host_->ArgumentsOf("sessions.login");
   ASSERT_EQ(3u, login.size());
   EXPECT_EQ(512u, static_cast<Plexo::Primitive<std::string>*>(login[1].Get())->GetValue().size());
   EXPECT_EQ(1u, host_->PendingCount());

   // Connected again: "Already connected", nothing sent.
   host_->ClearCalls();
   EXPECT_TRUE(OvoInvtHost::Connect());
   EXPECT_TRUE(host_->Calls().empty());

   // A failed wait: NotConnected, and the next attempt one period later.
   ScriptedHostAdapter::Pending wait = host_->TakePending();
   Lattix::TimeoutException failure("killed");
   wait.completion(nullptr, &failure, nullptr);
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected}), Heard());
   EXPECT_FALSE(HalCnx::IsHostAgentReachable());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Lost the connection to kelpd"));
   EXPECT_NE(std::string::npos,
             text.find("Scheduling a reconnection to kelpd in " +
                       std::to_string(HalCnx::KelpdMonitor::GetPeriodMicros() / 1000000) + " seconds"));
}

TEST_F(HalCnxConnectTest, AnEmptyTicketFailsTheAttemptAndSchedulesTheNext)
{
   WriteTicket("");
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_TRUE(Heard().empty());
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   EXPECT_EQ(1, HalCnx::KelpdMonitor::GetFailureCount());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Empty ticket file: " + ticketPath_)) << text;
   EXPECT_NE(std::string::npos, text.find("Scheduling a reconnection to kelpd in ")) << text;
   EXPECT_EQ(0u, host_->Count("sessions.login"));
   HalCnx::TriggerConnect();
   EXPECT_EQ(2, HalCnx::KelpdMonitor::GetFailureCount());
}

TEST_F(HalCnxConnectTest, AListenerStartFailingAfterLoginIsConnectedThenNotConnected)
{
   WriteTicket("secret");
   Ref<Plexo::Core::InvalidProperty> fault(Plexo::Core::InvalidProperty::Create());
   fault->SetName("summary.nonesuch");
   host_->Fault("collector.createFilter", fault.Get());
   Ref<QuietListener> listener(new QuietListener);
   HalCnx::RegisterListener(listener.Get());
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected}), Heard());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Error starting property collector listener: ")) << text;
   EXPECT_NE(std::string::npos, text.find("Could not load data from kelpd")) << text;
   EXPECT_NE(std::string::npos, text.find("Lost the connection to kelpd")) << text;
   EXPECT_EQ(1, HalCnx::KelpdMonitor::GetFailureCount());
   EXPECT_FALSE(HalCnx::IsHostAgentReachable());
}

TEST_F(HalCnxConnectTest, AMissingManagerIsRetriedAndTheSoundAnswerConnects)
{
   WriteTicket("secret");
   host_->Answer("cr.GetHost", Plexo::DataArray<Plexo::MoRef>::Create());
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_TRUE(Heard().empty());
   EXPECT_NE(std::string::npos, log.Text().find("Ovo unable to communicate with this host: "));
   EXPECT_EQ(1, HalCnx::KelpdMonitor::GetFailureCount());
   host_->Answer("cr.GetHost", ListOf(RefOf<Zeb::HostSystem>("host-1")).Get());
   HalCnx::TriggerConnect();
   EXPECT_EQ(std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected}, Heard());
   EXPECT_EQ(0, HalCnx::KelpdMonitor::GetFailureCount());
}

// The host's own certificate and the TLS contexts made over it.
void UseHostCertificate(OvoTest::TempDir& certificates)
{
   Lattix::InitSSL("");
   SslTest::WriteHostFiles(certificates.Path(), "server");
   YoxdCert::SetCertDirectory(certificates.Path());
   ASSERT_TRUE(YoxdCert());
   YoxEarlyInit::CreateSslContexts();
   ASSERT_TRUE(YoxdCert::GetHostAgentSslContext());
   ASSERT_EQ(SslTest::Certificates::Get().Thumbprint("server"), YoxdCert::GetSha1Thumbprint());
}

// A child that completes TLS handshakes with the named certificate, one
// connection at a time; its port, or -1.
int32_t StartTlsChild(std::unique_ptr<OvoTest::ChildWithControlSocket>& child, const std::string& name)
{
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   const char* script =
      "import socket, ssl, sys\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "server = socket.socket()\n"
      "server.bind(('127.0.0.1', 0))\n"
      "server.listen(8)\n"
      "print('port %d' % server.getsockname()[1], flush=True)\n"
      "while True:\n"
      "    connection, _ = server.accept()\n"
      "    try:\n"
      "        context.wrap_socket(connection, server_side=True).close()\n"
      "    except Exception:\n"
      "        connection.close()\n";
   child.reset(
      new OvoTest::ChildWithControlSocket({"/usr/bin/python3", "-c", script, files.Pem(name), files.Key(name)}));
   std::string announced;
   if (!child->ReadLine(announced, std::chrono::milliseconds(15000)) || announced.rfind("port ", 0) != 0) {
      return -1;
   }
   return std::stoi(announced.substr(5));
}

TEST_F(HalCnxConnectTest, TheAdapterIsKeptUntilHostOrPortChange)
{
   OvoTest::TempDir certificates;
   UseHostCertificate(certificates);
   std::unique_ptr<OvoTest::ChildWithControlSocket> first;
   std::unique_ptr<OvoTest::ChildWithControlSocket> second;
   const int32_t firstPort = StartTlsChild(first, "server");
   const int32_t secondPort = StartTlsChild(second, "server");
   ASSERT_GT(firstPort, 0);
   ASSERT_GT(secondPort, 0);
   HalCnx::SetCurrentStubAdapter(nullptr);
   HalCnx::SetHostAndPortForTest("127.0.0.1", firstPort);
   OvoTest::CapturedLog log;
   Ref<Plexo::StubAdapter> made;
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, made)) << log.Text();
   ASSERT_TRUE(made);
   EXPECT_TRUE(HalCnx::GetNegotiatedVersion());
   Ref<Plexo::StubAdapter> again;
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, again));
   EXPECT_EQ(made.Get(), again.Get());
   const std::string spec = "Creating temporary connect spec: 127.0.0.1:" + std::to_string(firstPort);
   const std::string text = log.Text();
   EXPECT_EQ(text.find(spec), text.rfind(spec)) << text;

   // The credential check moved the port: the next call builds a new adapter there.
   HalCnx::SetHostAndPortForTest("127.0.0.1", secondPort);
   Ref<Plexo::StubAdapter> moved;
   ASSERT_TRUE(HalCnx::ConnectStubAdapter(nullptr, moved));
   EXPECT_NE(made.Get(), moved.Get());
   Ref<Plexo::StubAdapter> current;
   ASSERT_TRUE(HalCnx::GetStubAdapter(current));
   EXPECT_EQ(moved.Get(), current.Get());
   EXPECT_NE(std::string::npos,
             log.Text().find("Creating temporary connect spec: 127.0.0.1:" + std::to_string(secondPort)));
}

// A real TLS server on loopback that shows another certificate than the
// host's own: the attempt stops at the thumbprint, before any login.
TEST_F(HalCnxConnectTest, AnotherCertificateStopsTheAttemptBeforeAnyLogin)
{
   OvoTest::TempDir certificates;
   UseHostCertificate(certificates);
   std::unique_ptr<OvoTest::ChildWithControlSocket> impostor;
   const int32_t port = StartTlsChild(impostor, "client");
   ASSERT_GT(port, 0);
   HalCnx::SetCurrentStubAdapter(nullptr);
   HalCnx::SetHostAndPortForTest("127.0.0.1", port);
   OvoTest::CapturedLog log;
   HalCnx::TriggerConnect();
   const std::string text = log.Text();
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   EXPECT_EQ(1, HalCnx::KelpdMonitor::GetFailureCount());
   // No version is negotiated while feature-state filtering is off: the
   // check fails at the first call.
   EXPECT_NE(std::string::npos, text.find("Failed to ping kelpd: ")) << text;
   EXPECT_EQ(std::string::npos, text.find("Failed to negotiate version")) << text;
   EXPECT_EQ(std::string::npos, text.find("Logging in with local ticket")) << text;
   EXPECT_EQ(std::string::npos, text.find("Connecting to kelpd")) << text;
}

} // namespace

// Counts the control channel's starts and closes and lets a test wait for a start.
class SkarnCalls {
public:
   SkarnCalls()
   {
      SkarnSupport::SetObservers(
         [this]() {
            std::lock_guard<std::mutex> hold(lock_);
            ++inits_;
            changed_.notify_all();
         },
         [this]() {
            std::lock_guard<std::mutex> hold(lock_);
            ++closes_;
         });
   }
   ~SkarnCalls()
   {
      SkarnSupport::SetObservers(nullptr, nullptr);
      SkarnSupport::SetEnabled(false);
   }

   bool WaitForInits(int count)
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, std::chrono::seconds(10), [&]() { return inits_ >= count; });
   }
   int Inits()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return inits_;
   }
   int Closes()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return closes_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int inits_ = 0;
   int closes_ = 0;
};

TEST_F(HalCnxConnectTest, TheControlChannelStartsAfterEachThirdFailureInARowOnlyWhenEnabled)
{
   SkarnCalls skarn;
   SkarnSupport::SetEnabled(true);
   WriteTicket("");
   Ref<QuietListener> listener(new QuietListener);
   HalCnx::RegisterListener(listener.Get());
   Listen();
   HalCnx::TriggerConnect();
   HalCnx::TriggerConnect();
   EXPECT_EQ(3, HalCnx::KelpdMonitor::GetFailureCount());
   ASSERT_TRUE(skarn.WaitForInits(1));
   HalCnx::TriggerConnect();
   EXPECT_EQ(0, skarn.Closes());

   // A success closes the channel and starts the count again.
   WriteTicket("secret");
   HalCnx::TriggerConnect();
   ASSERT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_EQ(0, HalCnx::KelpdMonitor::GetFailureCount());
   EXPECT_EQ(1, skarn.Closes());
   EXPECT_EQ(1, skarn.Inits());

   // The connection is lost; the attempts now find no host agent on the test's port.
   ScriptedHostAdapter::Pending wait = host_->TakePending();
   Lattix::TimeoutException failure("killed");
   wait.completion(nullptr, &failure, nullptr);
   ASSERT_FALSE(OvoInvtHost::IsConnected());
   HalCnx::TriggerConnect();
   HalCnx::TriggerConnect();
   EXPECT_EQ(2, HalCnx::KelpdMonitor::GetFailureCount());
   EXPECT_EQ(1, skarn.Inits());
   HalCnx::TriggerConnect();
   ASSERT_TRUE(skarn.WaitForInits(2));

   // Switched off, no number of failures starts it.
   SkarnSupport::SetEnabled(false);
   HalCnx::KelpdMonitor::ResetForTest();
   for (int attempt = 0; attempt < 4; ++attempt) {
      HalCnx::TriggerConnect();
   }
   EXPECT_EQ(4, HalCnx::KelpdMonitor::GetFailureCount());
   EXPECT_EQ(2, skarn.Inits());
}

// The proxy's endpoint list cannot be read while the listener starts: the
// attempt ends NotConnected and the next one logs in again.
TEST_F(HalCnxConnectTest, AListenerStartThatThrowsEndsTheAttemptNotConnected)
{
   WriteTicket("secret");
   Ref<Zeb::InternalServiceInstanceContent> internal(Zeb::InternalServiceInstanceContent::Create());
   internal->SetProxyService(RefOf<Zeb::ProxyService>("proxy").Get());
   host_->Answer("ServiceInstance.retrieveInternalContent", internal.Get());
   host_->Answer("proxy.GetHttpPort", Plexo::StubCall::Box<int32_t>(80).Get());
   host_->Fail("proxy.GetEndpointList", Lattix::TimeoutException("no answer"));
   Ref<QuietListener> listener(new QuietListener);
   HalCnx::RegisterListener(listener.Get());
   OvoTest::CapturedLog log;
   Listen();
   EXPECT_EQ((std::vector<OvoInvtHost::ConnectState>{OvoInvtHost::Connected, OvoInvtHost::NotConnected}), Heard());
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Error starting property collector listener: ")) << text;
   EXPECT_NE(std::string::npos, text.find("Could not load data from kelpd")) << text;
   EXPECT_EQ(1, HalCnx::KelpdMonitor::GetFailureCount());

   host_->Answer("proxy.GetEndpointList", Plexo::DataArray<Zeb::ProxyService::EndpointSpec>::Create());
   const size_t logins = host_->Count("sessions.login");
   // The disconnect dropped the adapter; the scripted host stands in again.
   Ref<Plexo::StubAdapter> none;
   HalCnx::ConnectStubAdapter(nullptr, none);
   HalCnx::SetCurrentStubAdapter(host_.Get());
   HalCnx::TriggerConnect();
   EXPECT_LT(logins, host_->Count("sessions.login"));
   EXPECT_TRUE(OvoInvtHost::IsConnected());
   EXPECT_TRUE(HalCnx::IsListening());
}

// The monitor reads its period once per process, so this test runs in a
// process of its own: a period outside its range, negative or beyond an int32
// of seconds, is logged with its key and read as 20 s.
static void APeriodOutsideItsRangeIsTwentySeconds()
{
   OvoTest::CommonTestApp::Get();
   YoxConfig::SetString("ovo.kelpdMonitorPeriod", "9223372036854775807");
   OvoTest::CapturedLog log;
   const int64_t period = HalCnx::KelpdMonitor::GetPeriodMicros();
   YoxConfig::SetString("ovo.kelpdMonitorPeriod", "20");
   EXPECT_EQ(20000000, period);
   EXPECT_NE(std::string::npos,
             log.Text().find("ovo.kelpdMonitorPeriod out of range: 9223372036854775807, ignoring and using default:20"))
      << log.Text();
}

TEST(KelpdMonitorPeriodTest, APeriodOutsideItsRangeIsTwentySeconds)
{
   OVO_IN_FRESH_PROCESS(APeriodOutsideItsRangeIsTwentySeconds);
}
