#include "common/YoxEarlyInit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "common/InstallPaths.h"
#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "common/YoxTls.h"
#include "common/YoxdCert.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPClientSocket.h"
#include "lattix/system/TCPServerSocket.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Service::GetDefaultLogger;

// In a child, in place of CommonTestApp: the application as the agent's early
// start leaves it for the TLS set-up, its ovo.cfg in directory holding body and
// its logging set up. InitSsl then adds the profiler and the named mutexes.
void StartBeforeSsl(const std::string& directory, const std::string& body = "")
{
   OvoTest::StartOvoApp(OvoTest::WriteOvoConfig(directory, body));
   YoxEarlyInit::SetupLogging("ovo");
}

// In a child: an application whose ovo.cfg names the level, logging set up twice.
void SetUpLoggingTwice(const std::string& directory, const std::string& level)
{
   std::string path = OvoTest::WriteOvoConfig(directory, "", "<level>" + level + "</level>");
   OvoTest::StartOvoApp(path);
   bool fallback = YoxLog::GetUtilLogger() == GetDefaultLogger();
   bool first = YoxEarlyInit::SetupLogging("ovo");
   const char* levelName = Lattix::Service::GetLogLevelName(GetDefaultLogger()->level);
   Lattix::Service::Logger* util = YoxLog::GetUtilLogger();
   std::string component = util->GetComponentName();
   int32_t childLevel = util->level;
   GetDefaultLogger()->level = Lattix::Service::LOG_ERROR;
   bool second = YoxEarlyInit::SetupLogging("other");
   int32_t after = GetDefaultLogger()->level;
   fprintf(stderr, "fallback=%d first=%d second=%d level=%s util=%s childLevel=%d after=%d same=%d\n", fallback,
           first, second, levelName, component.c_str(), childLevel, after, util == YoxLog::GetUtilLogger());
   exit(0);
}

TEST(YoxEarlyInit, LoggingSetUpSettlesTheLevelOnce)
{
   struct Case {
      std::string level;
      std::string expectedLevel;
      int expectedNumber;
      std::string inFile;
   };
   const Case cases[] = {
      {"loud", "verbose", 6, "<level>verbose</level>"},
      {"info", "info", 5, "<level>info</level>"},
      {"trivia", "trivia", 7, "<level>trivia</level>"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.level);
      mkdir(directory.c_str(), 0700);
      std::string expected = "fallback=1 first=1 second=1 level=" + c.expectedLevel +
                             " util=yoxUtil childLevel=" + std::to_string(c.expectedNumber) + " after=3 same=1";
      EXPECT_EXIT(SetUpLoggingTwice(directory, c.level), ::testing::ExitedWithCode(0), expected) << c.level;
      std::string file = OvoTest::TempDir::Read(directory + "/ovo.cfg");
      EXPECT_NE(std::string::npos, file.find(c.inFile)) << file;
      EXPECT_EQ(std::string::npos, file.find("<level>loud")) << file;
   }
}

// The configuration file a child loads, in a directory it works in.
struct LoadCase {
   const char* name;
   const char* contents;  // null: a directory in place of the file
   std::string message;   // the crash-log text begins with it, %1 the path
   const char* exception; // and names the exception after it
};

// In a child: works in directory, loads directory/ovo.cfg and leaves its pid
// in directory/pid; prints "loaded=<0|1>".
void LoadInChild(const std::string& directory)
{
   if (chdir(directory.c_str()) != 0) {
      exit(2);
   }
   Lattix::Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   bool loaded = YoxEarlyInit::LoadConfigFile(defaults.Get(), directory + "/ovo.cfg");
   OvoTest::TempDir::WriteFile(directory + "/pid", std::to_string(getpid()));
   fprintf(stderr, "loaded=%d\n", loaded);
   exit(0);
}

TEST(YoxEarlyInit, ConfigurationFileThatDoesNotLoadIsWrittenToTheEarlyCrashLog)
{
   const LoadCase cases[] = {
      {"xmlError", "<ConfigRoot>\n<log><name>ovo</name></log>\n<ovo></log>\n</ConfigRoot>\n",
       "Failed reading config file %1; Line 3; ", "XMLParseException"},
      // Not readable as a file: a directory of that name.
      {"directory", nullptr, "Failed reading %1; ", "Exception"},
   };
   OvoTest::DeathTestDirectory base;
   for (const LoadCase& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      std::string path = directory + "/ovo.cfg";
      if (c.contents != nullptr) {
         OvoTest::TempDir::WriteFile(path, c.contents);
      } else {
         mkdir(path.c_str(), 0700);
      }
      std::string message = c.message;
      message.replace(message.find("%1"), 2, path);
      EXPECT_EXIT(LoadInChild(directory), ::testing::ExitedWithCode(0), message + "(.|\n)*loaded=0") << c.name;
      std::string log = OvoTest::TempDir::Read(directory + "/early-crash-log-" +
                                               OvoTest::TempDir::Read(directory + "/pid"));
      EXPECT_EQ(0u, log.find(message)) << c.name << ": " << log;
      EXPECT_NE(std::string::npos, log.find(c.exception, message.size())) << c.name << ": " << log;
      ASSERT_FALSE(log.empty()) << c.name;
      EXPECT_EQ('\n', log.back()) << c.name;
   }
}

// In a child: loads a good file, then checks what the load set up.
void LoadGoodFileInChild(const std::string& directory)
{
   if (chdir(directory.c_str()) != 0) {
      exit(2);
   }
   std::string path = OvoTest::WriteOvoConfig(directory, "<ovo><tcpPort>9000</tcpPort></ovo>");
   Lattix::Ref<Lattix::Service::Config> defaults;
   Lattix::Service::CreateScratchConfig(defaults);
   OvoTest::ChildChecks checks;
   checks.True("loaded", YoxEarlyInit::LoadConfigFile(defaults.Get(), path));
   const Lattix::Service::ProductInfo& product = Lattix::Service::GetApp()->GetProductInfo();
   checks.Equal("product", "Quandrel Tessellon", product.name);
   checks.Equal("version", "8.0.0", product.version);
   // The configuration lock exists and the main thread, enlisted by the pool, has its record.
   checks.Equal("setting", "9000", YoxConfig::GetString("ovo.tcpPort"));
   checks.True("thread record", YoxTls::Get() != nullptr);
   checks.True("no crash log", access(("early-crash-log-" + std::to_string(getpid())).c_str(), F_OK) != 0);
   checks.Exit();
}

// The texts of the files in directory, joined.
std::string ReadFilesIn(const std::string& directory)
{
   std::string all;
   DIR* listing = opendir(directory.c_str());
   if (listing == nullptr) {
      return all;
   }
   while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
         all += OvoTest::TempDir::Read(directory + "/" + name);
      }
   }
   closedir(listing);
   return all;
}

TEST(YoxEarlyInit, GoodConfigurationFileStartsTheApplicationAndLogsTheLogPath)
{
   OvoTest::DeathTestDirectory directory;
   EXPECT_EXIT(LoadGoodFileInChild(directory.Path()), ::testing::ExitedWithCode(0), "");
   EXPECT_NE(std::string::npos, ReadFilesIn(directory.Path()).find("Log path: " + directory.Path()));
}

// In a child: three messages, the last with a working directory that is gone.
void WriteCrashLogsInChild(const std::string& directory)
{
   if (chdir(directory.c_str()) != 0) {
      exit(2);
   }
   OvoTest::TempDir::WriteFile(directory + "/pid", std::to_string(getpid()));
   YoxEarlyInit::WriteEarlyCrashLog("first");
   YoxEarlyInit::WriteEarlyCrashLog("second");
   std::string gone = directory + "/gone";
   mkdir(gone.c_str(), 0700);
   if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) {
      exit(2);
   }
   YoxEarlyInit::WriteEarlyCrashLog("third");
   exit(0);
}

TEST(YoxEarlyInit, EarlyCrashLogAppendsEachMessageAsALine)
{
   OvoTest::DeathTestDirectory directory;
   EXPECT_EXIT(WriteCrashLogsInChild(directory.Path()), ::testing::ExitedWithCode(0),
               "first\n(.|\n)*second\n(.|\n)*third\n");
   std::string pid = OvoTest::TempDir::Read(directory.File("pid"));
   EXPECT_EQ("first\nsecond\n", OvoTest::TempDir::Read(directory.File("early-crash-log-" + pid)));
}

// What a TLS server socket accepted.
struct TlsAccepted {
   std::string error;
   Lattix::Ref<Lattix::System::Stream> stream;
};

// The certificate the other end presented; null when it sent none.
Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl> PeerBinding(Lattix::System::Stream* stream)
{
   Lattix::Ref<Lattix::System::BindingInfo> local;
   Lattix::Ref<Lattix::System::BindingInfo> remote;
   stream->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), local, remote);
   return Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>(dynamic_cast<Lattix::Ssl::SSLBindingInfoImpl*>(remote.Get()));
}

// In a child: the host's contexts over the server's files serve a TLS client
// on loopback, one connection per case.
void ServeWithTheHostContextsInChild(const std::string& directory)
{
   struct Case {
      const char* name;
      Lattix::Ref<Lattix::Ssl::SSLContext> (*serverContext)();
      const char* clientCertificate;  // "": the client has none
      bool serverSeesClient;
   };
   const Case cases[] = {
      {"peer", &YoxdCert::GetSslContext, "client", true},
      {"peerAnonymousClient", &YoxdCert::GetSslContext, "", false},
      {"hostAgent", &YoxdCert::GetHostAgentSslContext, "client", false},
   };
   StartBeforeSsl(directory);
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   std::string ssl = directory + "/ssl";
   mkdir(ssl.c_str(), 0700);
   SslTest::WriteHostFiles(ssl, "server");
   OvoTest::ChildChecks checks;
   YoxEarlyInit::InitSsl(ssl);
   checks.Equal("profiler logger", "YoxProfiler", YoxProfiler::GetLogger()->GetComponentName());
   checks.True("load", YoxdCert());
   YoxEarlyInit::CreateSslContexts();
   std::string thumbprint = YoxdCert::GetSha1Thumbprint();
   checks.Equal("thumbprint", files.Thumbprint("server"), thumbprint);
   Lattix::System::SystemFactory* factory = Lattix::System::GetSystemFactory();
   for (const Case& c : cases) {
      std::string name = c.name;
      Lattix::Ref<Lattix::Ssl::SSLContext> context = c.serverContext();
      if (context.IsNull()) {
         checks.True(name + " context", false);
         continue;
      }
      Lattix::Ref<Lattix::System::TCPServerSocket> listener;
      factory->CreateServerSocket(listener);
      listener->Listen("127.0.0.1", 0);
      Lattix::Ref<Lattix::System::TCPBindingInfo> bound;
      listener->GetLocalBinding(bound);
      Lattix::Ref<Lattix::System::ServerSocket> tlsListener;
      context->CreateServerSocket(listener.Get(), tlsListener);
      std::promise<TlsAccepted> accepted;
      tlsListener->AsyncAccept(
         [&accepted](Lattix::System::ServerSocket*, Lattix::Exception* error, Lattix::System::Stream* stream) {
            accepted.set_value(TlsAccepted{error != nullptr ? error->what() : "", stream});
         });

      Lattix::Ref<Lattix::System::TCPClientSocket> plain;
      factory->CreateClientSocket(plain);
      plain->Connect("127.0.0.1", bound->GetPort());
      Lattix::Ref<Lattix::Ssl::SSLContext> clientContext =
         SslTest::MakeContext(SslTest::MakeKeyStore(c.clientCertificate).Get());
      Lattix::Ref<Lattix::Ssl::SSLStream> client;
      clientContext->CreateSSLStream(plain.Get(), client);
      // The client accepts the server on the host's own SHA-1 thumbprint.
      client->ClientHandshake("", thumbprint);
      std::future<TlsAccepted> done = accepted.get_future();
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
         checks.True(name + " accepted", false);
         checks.Exit();
      }
      TlsAccepted server = done.get();
      checks.Equal(name + " accept error", "", server.error);
      if (server.stream.IsNull()) {
         continue;
      }

      Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl> serverSeen = PeerBinding(client.Get());
      checks.Equal(name + " server thumbprint", thumbprint, serverSeen.IsNull() ? "" : serverSeen->GetThumbprint());
      Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl> clientSeen = PeerBinding(server.stream.Get());
      checks.True(name + " client binding", c.serverSeesClient == !clientSeen.IsNull());
      if (!clientSeen.IsNull()) {
         checks.Equal(name + " client thumbprint", files.Thumbprint("client"), clientSeen->GetThumbprint());
      }
      client->Write("ping", 4);
      char buffer[8];
      int32_t count = server.stream->Read(buffer, sizeof buffer);
      checks.Equal(name + " data", "ping", std::string(buffer, count > 0 ? count : 0));

      client->Close();
      server.stream->Close();
      tlsListener->Close();
   }
   checks.Exit();
}

TEST(YoxEarlyInit, PeerContextAsksClientsForTheirCertificateAndTheHostAgentContextDoesNot)
{
   OvoTest::DeathTestDirectory directory;
   EXPECT_EXIT(ServeWithTheHostContextsInChild(directory.Path()), ::testing::ExitedWithCode(0), "");
}

// In a child: the directory InitSsl is given names the host files; without one
// they are under the install root.
void InitSslWithCertDirectoryInChild(const std::string& directory, const std::string& certificateDirectory)
{
   StartBeforeSsl(directory);
   SetInstallRoot(directory + "/root");
   YoxEarlyInit::InitSsl(certificateDirectory);
   OvoTest::ChildChecks checks;
   std::string base = certificateDirectory.empty() ? directory + "/root/ssl" : certificateDirectory;
   checks.Equal("certificate", base + "/rui.crt", YoxdCert::GetCertFilePath(false));
   checks.Equal("key", base + "/rui.key", YoxdCert::GetCertFilePath(true));
   checks.Equal("profiler logger", "YoxProfiler", YoxProfiler::GetLogger()->GetComponentName());
   checks.Exit();
}

TEST(YoxEarlyInit, InitSslSetsTheCertificateDirectoryOnlyWhenGivenOne)
{
   OvoTest::DeathTestDirectory directory;
   for (const char* certificateDirectory : {"", "/etc/quandrel/ssl"}) {
      EXPECT_EXIT(InitSslWithCertDirectoryInChild(directory.Path(), certificateDirectory),
                  ::testing::ExitedWithCode(0), "")
         << certificateDirectory;
   }
}

// In a child: the host files exist only under the configured prefix.
void LoadRenamedFilesInChild(const std::string& directory)
{
   StartBeforeSsl(directory, "<yoxd><cert><prefix><ssl>host</ssl></prefix></cert></yoxd>");
   SslTest::WriteHostFiles(directory, "server", "host");
   YoxEarlyInit::InitSsl(directory);
   OvoTest::ChildChecks checks;
   checks.True("load", YoxdCert());
   checks.Equal("sha1", SslTest::Certificates::Get().Thumbprint("server"), YoxdCert::GetSha1Thumbprint());
   YoxEarlyInit::CreateSslContexts();
   checks.True("peer context", !YoxdCert::GetSslContext().IsNull());
   checks.True("host-agent context", !YoxdCert::GetHostAgentSslContext().IsNull());
   checks.Exit();
}

TEST(YoxEarlyInit, PrefixSettingRenamesBothHostFiles)
{
   OvoTest::DeathTestDirectory directory;
   EXPECT_EXIT(LoadRenamedFilesInChild(directory.Path()), ::testing::ExitedWithCode(0), "");
}

// In a child: no contexts before their creation.
void ReadContextsInChild()
{
   OvoTest::CommonTestApp::Get();
   OvoTest::ChildChecks checks;
   checks.True("peer context", YoxdCert::GetSslContext().IsNull());
   checks.True("host-agent context", YoxdCert::GetHostAgentSslContext().IsNull());
   checks.Exit();
}

TEST(YoxEarlyInit, ContextsAreNullBeforeTheyAreCreated)
{
   EXPECT_EXIT(ReadContextsInChild(), ::testing::ExitedWithCode(0), "");
}

// The text as an extended regular expression that matches it alone.
std::string Literal(const std::string& text)
{
   std::string pattern;
   for (char c : text) {
      if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) {
         pattern += '\\';
      }
      pattern += c;
   }
   return pattern;
}

TEST(YoxEarlyInit, HostKeyOrCertificateThatDoesNotLoadEndsTheProcess)
{
   struct Case {
      const char* name;
      const char* certificate;  // null: no file
      const char* key;
   };
   const Case cases[] = {
      {"noKey", "server", nullptr},
      {"noCertificate", nullptr, "server"},
      {"keyOfAnotherCertificate", "server", "client"},
   };
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string directory = base.File(c.name);
      mkdir(directory.c_str(), 0700);
      if (c.certificate != nullptr) {
         OvoTest::TempDir::WriteFile(directory + "/rui.crt", OvoTest::TempDir::Read(files.Pem(c.certificate)));
      }
      if (c.key != nullptr) {
         OvoTest::TempDir::WriteFile(directory + "/rui.key", OvoTest::TempDir::Read(files.Key(c.key)));
      }
      // The error line names both files it read before the library's text, and so does the one
      // line on standard error before the panic.
      const std::string files = "Failed to initialize the SSL context: key file " + Literal(directory + "/rui.key") +
                                ", certificate file " + Literal(directory + "/rui.crt") + ": ";
      OVO_EXPECT_PANIC(
         {
            StartBeforeSsl(directory);
            YoxEarlyInit::InitSsl(directory);
            YoxEarlyInit::CreateSslContexts();
         },
         files + "(.|\n)*\n" + Literal(program_invocation_short_name) + ": " + files +
            "[^\n]*; a panic follows: exit status 134, and a core file where the kernel writes one \\(the log in "
            "[^\n]* says more\\)\n"
            "(.|\n)*Failed to initialize the SSL context\\.")
         << c.name;
   }
}

} // namespace
