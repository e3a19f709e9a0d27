#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/InstallPaths.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxLroList.h"
#include "common/YoxPlexo.h"
#include "common/YoxSoapAdapters.h"
#include "common/YoxdCert.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLInit.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/ServerSocket.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "tests/common/ServingTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

// The SOAP endpoints of the agent's API: which adapters start for which
// arguments, their loggers and log lines, "localhost" only, the document
// root, failures, the stop, and what the start means for change recording.

namespace {

using Lattix::Ref;
using ServingTest::Client;

const char* const kStopped = "[YoxPlexo] stopped";

// The served side without the adapters: the operation layer, the adapter
// server and the counter; the test starts and stops the adapters itself.
class Served {
public:
   explicit Served(const std::string& settings = "")
   {
      OvoTest::StartTaskModule();
      OvoTest::CommonTestApp::Get().Rewrite(settings);
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLRO::ReadTaskTimeouts();
      YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
      server = new ServingTest::TestAdapterServer;
      YoxPlexo::Init(server.Get());
      counter = new ServingTest::ServedCounter;
      YoxPlexo::RegisterManagedObjectById(counter.Get());
   }
   ~Served()
   {
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxPlexo::StopSoapAdapters();
      ServingTest::Unregister(counter.Get());
   }
   Served(const Served&) = delete;
   Served& operator=(const Served&) = delete;

   // Each adapter gets the test package's namespace and is kept here.
   YoxPlexo::AdapterConfigure Configure()
   {
      return [this](Plexo::Soap::Adapter* adapter) {
         adapter->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(ServingTest::kPackage), nullptr);
         adapters.push_back(Ref<Plexo::Soap::Adapter>(adapter));
         ++ServingTest::adaptersStarted;
      };
   }

   std::string LoggerName(size_t index) const
   {
      return adapters.at(index)->GetRequestHandler()->GetLogger()->GetComponentName();
   }

   Ref<ServingTest::TestAdapterServer> server;
   Ref<ServingTest::ServedCounter> counter;
   std::vector<Ref<Plexo::Soap::Adapter>> adapters;
};

// Everything the peer sends until it closes (at most ten seconds).
std::string ReadAll(int fd)
{
   timeval limit{10, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   std::string received;
   char piece[4096];
   ssize_t count;
   while ((count = ::recv(fd, piece, sizeof piece, 0)) > 0) {
      received.append(piece, static_cast<size_t>(count));
   }
   return received;
}

std::string Get(int fd, const std::string& path)
{
   std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
   if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return std::string();
   }
   std::string answer = ReadAll(fd);
   ::close(fd);
   return answer;
}

// A GET on loopback TCP; "" when nothing answered.
std::string GetTcp(int32_t port, const std::string& path)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::string();
   }
   return Get(fd, path);
}

std::string GetUnix(const std::string& socketPath, const std::string& path)
{
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
   if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::string();
   }
   return Get(fd, path);
}

// The log's line that holds the part, or "".
std::string LineWith(const std::string& text, const std::string& part)
{
   size_t at = text.find(part);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t begin = text.rfind('\n', at);
   begin = begin == std::string::npos ? 0 : begin + 1;
   return text.substr(begin, text.find('\n', at) - begin);
}

class YoxSoapAdaptersTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }
};

// A plain port alone: one adapter, its logger, its line, the server started,
// calls served; the stop closes it, clears the resolver and drops the service
// instance, and the server stays started.
TEST_F(YoxSoapAdaptersTest, APlainPortStartsOneAdapterAndTheStopTakesItDown)
{
   OvoTest::CapturedLog log;
   Served served;
   const int32_t port = ServingTest::FreeLoopbackPort();
   const int32_t number = ServingTest::adaptersStarted.load();
   Ref<ServingTest::ServedValve> instance(new ServingTest::ServedValve("service-instance"));
   YoxPlexo::SetServiceInstance(instance.Get());
   YoxPlexo::StartAgentSoapAdapters(port, -1, "", "", served.Configure());

   ASSERT_EQ(1u, served.adapters.size());
   EXPECT_EQ("SoapAdapter[" + std::to_string(number) + "]", served.LoggerName(0));
   EXPECT_NE(std::string::npos, log.Text().find("[YoxPlexo] SOAP adapter started on port " + std::to_string(port)))
      << log.Text();
   EXPECT_TRUE(YoxPlexo::IsServerStarted());
   EXPECT_EQ(served.server.Get(), Plexo::GetManagedObjectResolver());
   {
      Client client(port);
      EXPECT_EQ(3, client.Counter()->Add("name", "pw", "tok", 2));
   }
   EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());

   YoxPlexo::StopSoapAdapters();
   EXPECT_NE(std::string::npos, log.Text().find(kStopped));
   EXPECT_FALSE(ServingTest::Connects("127.0.0.1", port));
   EXPECT_EQ(nullptr, Plexo::GetManagedObjectResolver());
   EXPECT_TRUE(YoxPlexo::GetServiceInstance().IsNull());
   EXPECT_TRUE(YoxPlexo::IsServerStarted());
   // The stopped adapter's instance stays registered until its owner ends it.
   ServingTest::Unregister(instance.Get());
   // A second stop finds nothing to close.
   YoxPlexo::StopSoapAdapters();
}

// A TLS port without the host's TLS context is skipped without a word; with
// it, the secure adapter's logger and line, and a handshake shows the host
// certificate.
TEST_F(YoxSoapAdaptersTest, ATlsPortServesTheHostCertificateWhenTheContextExists)
{
   Served served;
   Lattix::InitSSL("");
   if (YoxdCert::GetSslContext().IsNull()) {
      OvoTest::CapturedLog log;
      YoxPlexo::StartAgentSoapAdapters(0, ServingTest::FreeLoopbackPort(), "", "", served.Configure());
      EXPECT_TRUE(served.adapters.empty());
      EXPECT_EQ(std::string::npos, log.Text().find("SOAP adapter started")) << log.Text();
      EXPECT_EQ(std::string::npos, log.Text().find("Failed to create")) << log.Text();
   }

   OvoTest::TempDir certificates;
   SslTest::WriteHostFiles(certificates.Path(), "server");
   YoxdCert::SetCertDirectory(certificates.Path());
   ASSERT_TRUE(YoxdCert());
   YoxEarlyInit::CreateSslContexts();
   const std::string thumbprint = YoxdCert::GetSha1Thumbprint();
   ASSERT_EQ(SslTest::Certificates::Get().Thumbprint("server"), thumbprint);

   OvoTest::CapturedLog log;
   const int32_t port = ServingTest::FreeLoopbackPort();
   const int32_t number = ServingTest::adaptersStarted.load();
   const size_t before = served.adapters.size();
   YoxPlexo::StartAgentSoapAdapters(0, port, "", "", served.Configure());
   ASSERT_EQ(before + 1, served.adapters.size());
   EXPECT_EQ("SSL SoapAdapter[" + std::to_string(number) + "]", served.LoggerName(before));
   EXPECT_NE(std::string::npos,
             log.Text().find("[YoxPlexo] Secure SOAP adapter started on port " + std::to_string(port)))
      << log.Text();

   Lattix::System::SystemFactory* factory = Lattix::System::GetSystemFactory();
   Ref<Lattix::System::TCPClientSocket> plain;
   factory->CreateClientSocket(plain);
   plain->Connect("127.0.0.1", port);
   Ref<Lattix::Ssl::SSLContext> clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
   Ref<Lattix::Ssl::SSLStream> client;
   clientContext->CreateSSLStream(plain.Get(), client);
   client->ClientHandshake("", thumbprint);
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   client->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
   auto* seen = dynamic_cast<Lattix::Ssl::SSLBindingInfoImpl*>(remote.Get());
   ASSERT_NE(nullptr, seen);
   EXPECT_EQ(thumbprint, seen->GetThumbprint());
   client->Close();
}

// A socket path whose file exists: the file is removed with a warning and the
// adapter listens there.
TEST_F(YoxSoapAdaptersTest, AStaleSocketFileIsRemovedAndTheAdapterListensThere)
{
   Served served;
   OvoTest::TempDir directory;
   const std::string path = directory.Write("api.sock", "left over");
   OvoTest::CapturedLog log;
   YoxPlexo::StartAgentSoapAdapters(0, -1, path, "", served.Configure());
   ASSERT_EQ(1u, served.adapters.size());
   const std::string text = log.Text();
   const std::string found = LineWith(text, "[YoxPlexo] Found previous domain socket " + path + ". Removing...");
   EXPECT_NE(std::string::npos, found.find(" warning ")) << text;
   EXPECT_NE(std::string::npos, text.find("[YoxPlexo] SOAP adapter started on named pipe " + path)) << text;
   struct stat status;
   ASSERT_EQ(0, ::stat(path.c_str(), &status));
   EXPECT_TRUE(S_ISSOCK(status.st_mode));
   EXPECT_EQ(0u, GetUnix(path, "/nothing-here").find("HTTP/1.1 "));
   YoxPlexo::StopSoapAdapters();
   EXPECT_EQ("", GetUnix(path, "/nothing-here"));
}

// A port that is taken: the failure is logged and the start fails.
TEST_F(YoxSoapAdaptersTest, APortInUseFailsTheStart)
{
   Served served;
   Ref<Lattix::System::ServerSocket> taken;
   const int32_t port = ServingTest::FreeLoopbackPort();
   YoxPlexo::CreateServerListener(false, port, taken);
   OvoTest::CapturedLog log;
   EXPECT_THROW(YoxPlexo::StartAgentSoapAdapters(port, -1, "", "", served.Configure()), Lattix::Exception);
   EXPECT_TRUE(served.adapters.empty());
   EXPECT_NE(std::string::npos, log.Text().find("[YoxPlexo] Failed to create WebService socket: ")) << log.Text();
   taken->Close();
}

// The document root: "yoxd/webServerRoot" when set, else the install path's "docRoot".
TEST_F(YoxSoapAdaptersTest, TheDocumentRootIsTheConfiguredOneElseTheInstallPaths)
{
   OvoTest::TempDir configured;
   configured.Write("probe.txt", "configured root");
   OvoTest::TempDir install;
   ::mkdir(install.File("docRoot").c_str(), 0700);
   install.Write("docRoot/probe.txt", "install root");
   const std::string savedRoot = GetInstallPath("");
   SetInstallRoot(install.Path());
   struct Case {
      std::string settings;
      const char* body;
   };
   const Case cases[] = {
      {"<yoxd><webServerRoot>" + configured.Path() + "</webServerRoot></yoxd>", "configured root"},
      {"", "install root"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      Served served(c.settings);
      const int32_t port = ServingTest::FreeLoopbackPort();
      YoxPlexo::StartAgentSoapAdapters(port, -1, "", "", served.Configure());
      std::string answer = GetTcp(port, "/probe.txt");
      EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
      EXPECT_NE(std::string::npos, answer.find(c.body)) << answer;
   }
   SetInstallRoot(savedRoot);
}

// Broken calls of the start end the process.
TEST_F(YoxSoapAdaptersTest, ASocketWithoutAPathOrASecondPlainAdapterIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   OVO_EXPECT_PANIC(
      {
         Served served;
         YoxPlexo::StartSoapAdapter(false, -1, "", "", served.Configure());
      },
      "ASSERT common/YoxSoapAdapters.cpp");
   OVO_EXPECT_PANIC(
      {
         Served served;
         YoxPlexo::StartAgentSoapAdapters(ServingTest::FreeLoopbackPort(), -1, "", "", served.Configure());
         YoxPlexo::StartSoapAdapter(false, ServingTest::FreeLoopbackPort(), "", "", served.Configure());
      },
      "ASSERT common/YoxSoapAdapters.cpp");
}

// Until the server has started, served objects record no change; afterwards a
// task's state changes are recorded as it goes queued, running, succeeded.
TEST_F(YoxSoapAdaptersTest, ChangesAreRecordedOnlyOnceTheServerHasStarted)
{
   if (YoxPlexo::IsServerStarted()) {
      GTEST_SKIP() << "an earlier test of this process started the server";
   }
   Served served;
   const std::string counted =
      "/InventoryStats/PropertyStats/RecordAssign/Class='zeb.Task'/PropertyPath='info.state'/Count";
   auto recorded = [&counted] {
      Ref<Lattix::PerfCounter::PublishedAccumulator> published =
         Lattix::PerfCounter::GetPublishedAccumulatorMap()->Find(counted);
      if (published.IsNull()) {
         return int64_t{0};
      }
      return static_cast<Lattix::PerfCounter::LwCounter*>(published->GetInner())->GetTotal();
   };
   auto runTask = [] {
      Ref<ServingTest::KindLro> lro(new ServingTest::KindLro(YoxLRO::TASK_SYSTEM));
      lro->Start();
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      EXPECT_EQ(Zeb::TaskInfo::State::success, lro->GetTask()->GetState());
   };
   const int64_t before = recorded();
   runTask();
   EXPECT_EQ(before, recorded());

   const int32_t port = ServingTest::FreeLoopbackPort();
   YoxPlexo::StartAgentSoapAdapters(port, -1, "", "", served.Configure());
   {
      // A call makes no task of its own: it adds nothing to the count.
      Client client(port);
      EXPECT_EQ(2, client.Counter()->Add("name", "pw", "tok", 1));
   }
   EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
   EXPECT_EQ(before, recorded());
   runTask();
   // Running, then succeeded.
   EXPECT_EQ(before + 2, recorded());
}

// In a network namespace with a second address on its loopback device: the
// SOAP listener and the object browser's listener answer on 127.0.0.1 only.
void ListenOnlyOnLocalhostInNamespace()
{
   if (::unshare(CLONE_NEWNET) != 0) {
      std::_Exit(10);
   }
   if (std::system("ip link set lo up && ip addr add 10.254.0.1/32 dev lo") != 0) {
      std::_Exit(11);
   }
   Served served;
   const int32_t soapPort = ServingTest::FreeLoopbackPort();
   YoxPlexo::StartAgentSoapAdapters(soapPort, -1, "", "", served.Configure());
   const int32_t browserPort = ServingTest::FreeLoopbackPort();
   Ref<Lattix::System::ServerSocket> browser;
   YoxPlexo::CreateServerListener(false, browserPort, browser);
   int32_t code = 0;
   for (int32_t port : {soapPort, browserPort}) {
      code = code * 10;
      if (!ServingTest::Connects("127.0.0.1", port)) {
         code += 1;
      }
      if (ServingTest::Connects("10.254.0.1", port)) {
         code += 2;
      }
   }
   browser->Close();
   std::_Exit(code);
}

TEST(YoxSoapAdaptersNamespaceTest, TheListenersAnswerOnLocalhostOnly)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(ListenOnlyOnLocalhostInNamespace(), ::testing::ExitedWithCode(0), "");
}

} // namespace
