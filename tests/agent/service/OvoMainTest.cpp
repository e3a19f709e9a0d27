#include "agent/service/OvoMain.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/OvoModules.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolFairMainThreadQueue.h"
#include "common/YoxOs.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/http/ClientRequest.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/service/PandlNsImpl.h"
#include "plexo/soap/SoapCall.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/support/AgentHome.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThrottledLines.h"

namespace {

using Ivex::Service::OvoRegisterStep;
using Ivex::Service::OvoStep;
using Ivex::Service::OvoStepName;
using OvoTest::AgentHome;
using OvoTest::AgentProcess;
using OvoTest::TempDir;

const std::string kProgram = OVO_AGENT_PROGRAM;

bool InChild()
{
   return ::testing::internal::InDeathTestChild();
}

bool Exists(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0;
}

bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

bool EndsWith(const std::string& text, const std::string& end)
{
   return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The names of the entries below the directory, recursively, sorted.
std::string Listing(const std::string& directory)
{
   return OvoTest::RunCommand("cd " + directory + " && find . | sort");
}

void AppendLine(const std::string& path, const std::string& line)
{
   FILE* file = fopen(path.c_str(), "a");
   if (file != nullptr) {
      fputs((line + "\n").c_str(), file);
      fclose(file);
   }
}

// A case's own directory below the base, made by the parent.
std::string CaseRoot(const OvoTest::DeathTestDirectory& base, const std::string& name)
{
   std::string root = base.File(name);
   if (!InChild()) {
      mkdir(root.c_str(), 0700);
   }
   return root;
}

// In a death test's child: the agent's start as the program's entry runs it,
// with the steps the test registers, in the home's environment.
[[noreturn]] void RunAgent(const AgentHome& home, const std::function<void()>& registerSteps)
{
   static OvoTest::AgentPortsLock ports;
   home.Enter();
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::InitTypeSystem();
   Lattix::SetStaticInitCompleted();
   InstallSignalHandlers();
   registerSteps();
   if (!Yoxd_EarlyInit(true)) {
      OvoReportFailure(255);
      YoxQuickExit(255);
   }
   if (Ovo_main() != 0) {
      OvoReportFailure(255);
      YoxQuickExit(255);
   }
   YoxQuickExit(0);
}

// The line that ends a failed start, as a regular expression.
std::string FailedStartLine(const std::string& step)
{
   return "ovo: the start failed in its step " + step + "; exit status 255";
}

// ---- the program's command line ----

TEST(OvoCommandLine, OnlyTheFirstOptionCounts)
{
   struct Case {
      std::vector<std::string> arguments;
      std::string out;
      std::string errPart; // empty: nothing on standard error
      int status;
      bool withLibrary; // the configuration-store library file exists
   };
   const std::string version = std::string("Quandrel Tessellon ") + OvoGetVersionText() + "\n";
   const std::string usage = "Usage: " + kProgram +
                             " [FLAGS]\nFlags:\n      -v             Print the version number to stdout\n";
   const Case cases[] = {
      {{"-v"}, version, "", 0, false},
      {{"-v", "-u"}, version, "", 0, false},
      {{"-u", "-v"}, "", "", 1, false},
      {{"-u"}, "", "", 1, false},
      // A library file that does not load leaves the files where they are.
      {{"-u"}, "", "", 0, true},
      {{"-x"}, usage, "invalid option -- 'x'", 255, false},
      {{"-x", "-v"}, usage, "invalid option -- 'x'", 255, false},
   };
   for (const Case& c : cases) {
      TempDir root;
      AgentHome home(root.Path(), true);
      home.WriteConfig("<ovo><configStoreLibrary>" + home.Dir("cfg") + "/libtorvalc.so</configStoreLibrary></ovo>");
      if (c.withLibrary) {
         TempDir::WriteFile(home.Dir("cfg") + "/libtorvalc.so", "");
      }
      std::string before = Listing(home.Root());
      AgentProcess process(home, kProgram, c.arguments);
      int status = process.Wait();
      std::string what = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
      EXPECT_EQ(c.status, status) << what;
      EXPECT_EQ(c.out, process.Out()) << what;
      if (c.errPart.empty()) {
         EXPECT_EQ("", process.Err()) << what;
      } else {
         EXPECT_TRUE(Contains(process.Err(), c.errPart)) << what << ": " << process.Err();
      }
      // Only the captured output is new: no PID file, no log, no crash log.
      EXPECT_EQ(before, OvoTest::RunCommand("cd " + home.Root() +
                                           " && find . ! -name child.out ! -name child.err | sort"))
         << what;
   }
}

// ---- the daemon's life ----

std::string WaitForPidFile(const AgentHome& home)
{
   std::string text;
   OvoTest::WaitUntil([&] {
      text = TempDir::Read(home.PidFile());
      return !text.empty();
   });
   return text;
}

// The open-file limit the running process has, as /proc shows it.
std::string OpenFileLimit(pid_t pid)
{
   std::string limits = TempDir::Read("/proc/" + std::to_string(pid) + "/limits");
   size_t at = limits.find("Max open files");
   return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
}

TEST(OvoDaemon, WritesItsPidAndLeavesItOnSigterm)
{
   TempDir root;
   AgentHome home(root.Path(), true);
   home.WriteConfig("<ovo><maxFds>777</maxFds><WarnMemInMB>300</WarnMemInMB></ovo>");
   AgentProcess process(home, kProgram, {});
   std::string pid = WaitForPidFile(home);
   EXPECT_EQ(std::to_string(process.Pid()), pid);
   // Past the PID file: the start line reached the log.
   EXPECT_TRUE(OvoTest::WaitUntil([&] { return Contains(home.LogText(), "[Ovo_Main] Starting"); }));
   // The resource checkers: "ovo.maxFds" became the open-file limit.
   EXPECT_TRUE(OvoTest::WaitUntil([&] {
      return OpenFileLimit(process.Pid()).find(" 777 ") != std::string::npos;
   })) << OpenFileLimit(process.Pid());
   // Dump requests only set a flag; the agent runs on.
   for (int i = 0; i < 3; ++i) {
      process.Signal(SIGUSR2);
   }
   EXPECT_FALSE(process.WaitFor(std::chrono::milliseconds(200)));
   process.Signal(SIGTERM);
   ASSERT_TRUE(process.WaitFor(std::chrono::milliseconds(2000)));
   EXPECT_EQ(0, process.Wait());
   EXPECT_EQ(pid, TempDir::Read(home.PidFile()));
   // The logs were flushed on the way out.
   std::string log = home.LogText();
   EXPECT_TRUE(Contains(log, "[Ovo_Main] Starting Quandrel Tessellon " + OvoGetVersionText())) << log;
   EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] configFilePath = " + home.ConfigFile())) << log;
   EXPECT_TRUE(Contains(log, "Check resources every 0 secs, soft limit 307200, hard limit 256000.")) << log;
   EXPECT_TRUE(Contains(log, "Setting system limit of 777")) << log;
}

// ---- requests without a session ----

// The SOAP request, head and body, that calls method on target with the
// arguments, as the agent's own client writes it.
std::string RequestBytes(Plexo::Type* targetType, const std::string& targetId, const char* methodName,
                         const std::string& package, const Plexo::MethodArguments& arguments)
{
   auto* type = Plexo::NarrowToType<Plexo::ManagedObjectType>(targetType);
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   Lattix::Ref<Plexo::Version> version =
      namespaces->GetCurrentVersion(namespaces->GetNamespaceIndex(package), false);
   Lattix::Ref<Lattix::Http::ClientRequest> request = Plexo::Soap::CreateSoapRequest(
      "/sdk", Plexo::MoRef::Create(type, targetId).Get(), type->GetMethod(methodName), version.Get(), arguments,
      nullptr, false, nullptr, "measure", nullptr, Lattix::Service::GetDefaultLogger());
   std::string bytes;
   char chunk[4096];
   for (int32_t count = request->Read(chunk, sizeof chunk); count > 0; count = request->Read(chunk, sizeof chunk)) {
      bytes.append(chunk, static_cast<size_t>(count));
   }
   return bytes;
}

size_t BodySize(Plexo::Type* targetType, const std::string& targetId, const char* methodName,
                const std::string& package, const Plexo::MethodArguments& arguments)
{
   std::string bytes = RequestBytes(targetType, targetId, methodName, package, arguments);
   return bytes.size() - (bytes.find("\r\n\r\n") + 4);
}

Lattix::Ref<Plexo::Any> Text(const std::string& text)
{
   return Plexo::BoxValue(text);
}

std::string LoginBytes(const std::string& userName, const std::string& password)
{
   return RequestBytes(Ivex::GetOvoServiceType(), "ovoService", "login", "ivex",
                       {Text(userName), Text(password), Plexo::BoxValue(int32_t(443))});
}

Lattix::Ref<Plexo::Array<std::string>> WireIds(const Plexo::VersionList& versions)
{
   std::vector<std::string> ids;
   for (const Plexo::Version* version : versions.GetVersions()) {
      ids.push_back(version->GetWireId());
   }
   return Lattix::Ref<Plexo::Array<std::string>>(Plexo::Array<std::string>::FromList(ids));
}

// The calls the agent serves without a login are a login and the version
// negotiation: the largest of each must fit four times into the limit. The
// negotiation offers every version of a namespace the agent knows; the login
// carries a user name of LOGIN_NAME_MAX (256) bytes and a password of PAM's
// longest answer (512 bytes), every byte one the envelope escapes.
TEST(OvoRequestLimits, EveryCallWithoutALoginFitsTheUnauthenticatedLimitWithRoom)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   size_t largest = 0;
   std::string largestName;
   auto measure = [&](const std::string& name, size_t size) {
      if (size > largest) {
         largest = size;
         largestName = name;
      }
   };
   const std::string login = LoginBytes(std::string(256, '&'), std::string(512, '&'));
   measure("login", login.size() - (login.find("\r\n\r\n") + 4));
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   for (int32_t index = 0; index < namespaces->GetEntryCount(); ++index) {
      const Plexo::NamespaceEntry* entry = namespaces->GetEntry(index);
      if (entry->releaseVersions.GetVersions().empty()) {
         continue;
      }
      Lattix::Ref<Plexo::DataArray<Plexo::Infra::PandlNs0::VersionId>> offer(
         Plexo::DataArray<Plexo::Infra::PandlNs0::VersionId>::Create());
      for (Plexo::Version* version : entry->releaseVersions.GetVersions()) {
         for (Plexo::Version* offered : {version, static_cast<Plexo::Version*>(version->GetInternalVersion())}) {
            Lattix::Ref<Plexo::Infra::PandlNs0::VersionId> id(Plexo::Infra::PandlNs0::VersionId::Create());
            id->SetNs(offered->GetWireNamespace());
            id->SetId(offered->GetWireId());
            offer->Append(id.Get());
         }
      }
      measure(entry->packageName + " selectCommonVersions",
              BodySize(Plexo::Infra::GetPandlNs0Type(), Plexo::Infra::PANDL_NS0_OBJECT_ID, "selectCommonVersions",
                       "pandl.infra", {Lattix::Ref<Plexo::Any>(offer.Get())}));
      Lattix::Ref<Plexo::Infra::PandlNs::ApiCapabilities> capabilities(
         Plexo::Infra::PandlNs::ApiCapabilities::Create());
      capabilities->SetPandlNamespace(entry->wireNamespace);
      capabilities->SetReleaseIDs(WireIds(entry->releaseVersions).Get());
      capabilities->SetFeatureIDs(WireIds(entry->featureVersions).Get());
      capabilities->SetInternal(false);
      measure(entry->packageName + " selectCapabilities",
              BodySize(Plexo::Infra::GetPandlNsType(), Plexo::Infra::PANDL_NS_OBJECT_ID, "selectCapabilities",
                       "pandl.infra", {Lattix::Ref<Plexo::Any>(capabilities.Get())}));
   }
   RecordProperty("largest", largestName + ": " + std::to_string(largest));
   EXPECT_LE(static_cast<int64_t>(4 * largest), OVO_MAX_UNAUTHENTICATED_DOC_SIZE) << largestName;
}

// The default lies under the file, which may set another value (0: no bound
// of its own), and is never saved with it; with the access checks off every
// call may come without a login, and there is none.
TEST(OvoRequestLimits, TheDefaultLiesUnderTheFileAndIsNotSetWithTheChecksOff)
{
   struct Case {
      const char* file;
      bool securityEnabled;
      int64_t limit;  // -1: no value
   };
   const Case cases[] = {
      {"<ConfigRoot/>", true, OVO_MAX_UNAUTHENTICATED_DOC_SIZE},
      {"<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>0</maxUnauthenticatedDocSize></soapRequest>"
       "</plexo></ConfigRoot>",
       true, 0},
      {"<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>1048576</maxUnauthenticatedDocSize>"
       "</soapRequest></plexo></ConfigRoot>",
       true, 1048576},
      {"<ConfigRoot/>", false, -1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      std::string text = c.file;
      Lattix::Ref<Lattix::Service::Config> config;
      Lattix::Service::CreateXmlConfigFromString(text, config);
      config->Load();
      OvoSetRequestLimitDefaults(config.Get(), c.securityEnabled);
      Lattix::Ref<Lattix::Service::Config::View> root;
      config->GetRootView(root);
      int64_t limit = -1;
      root->Get("plexo/soapRequest/maxUnauthenticatedDocSize", limit);
      EXPECT_EQ(c.limit, limit);
      config->Save();
      EXPECT_EQ(std::string::npos, text.find(std::to_string(OVO_MAX_UNAUTHENTICATED_DOC_SIZE))) << text;
   }
}

// A "kB" line of /proc/PID/status, in kilobytes; -1 without it.
int64_t StatusKilobytes(pid_t pid, const std::string& field)
{
   std::string status = TempDir::Read("/proc/" + std::to_string(pid) + "/status");
   size_t at = status.find("\n" + field + ":");
   return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + field.size() + 2);
}

// A loopback connection to the agent's SOAP port; -1 when it refuses.
int ConnectToSoapPort()
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(9089);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
   }
   timeval limit = {30, 0};
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   return fd;
}

// Sends a login whose user name has nameBytes bytes until the agent stops
// reading; then the answer's bytes, as far as they came.
std::string SendLogin(size_t nameBytes)
{
   const std::string mark = "@name@";
   std::string request = LoginBytes(mark, "p");
   size_t at = request.find(mark);
   std::string end = request.substr(at + mark.size());
   std::string start = request.substr(0, at);
   const std::string lengthField = "Content-Length: ";
   size_t length = start.find(lengthField) + lengthField.size();
   size_t lengthEnd = start.find("\r\n", length);
   size_t body = std::stoul(start.substr(length, lengthEnd - length)) - mark.size() + nameBytes;
   start.replace(length, lengthEnd - length, std::to_string(body));
   // One request a connection: the answer ends with the connection.
   start.insert(start.find("\r\n") + 2, "Connection: close\r\n");
   int fd = ConnectToSoapPort();
   if (fd < 0) {
      return "no connection";
   }
   bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size());
   const std::string filler(65536, 'a');
   for (size_t sent = 0; open && sent < nameBytes; sent += filler.size()) {
      size_t piece = std::min(filler.size(), nameBytes - sent);
      open = send(fd, filler.data(), piece, MSG_NOSIGNAL) == static_cast<ssize_t>(piece);
   }
   if (open) {
      send(fd, end.data(), end.size(), MSG_NOSIGNAL);
   }
   std::string answer;
   char buffer[4096];
   for (ssize_t count = recv(fd, buffer, sizeof buffer, 0); count > 0; count = recv(fd, buffer, sizeof buffer, 0)) {
      answer.append(buffer, static_cast<size_t>(count));
   }
   close(fd);
   return answer;
}

size_t CountOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// Forty connections at once, each with a login of 19 MB and no session: each
// is refused at the limit, the agent's memory stays near where it was and
// the agent serves on; a login of a usual size is read whole.
TEST(OvoDaemon, LargeRequestsWithoutASessionAreRefusedAtTheLimit)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   TempDir root;
   AgentHome home(root.Path(), true);
   AgentProcess process(home, kProgram, {});
   ASSERT_TRUE(OvoTest::WaitUntil(
      [] {
         int fd = ConnectToSoapPort();
         if (fd >= 0) {
            close(fd);
         }
         return fd >= 0;
      },
      std::chrono::milliseconds(60000)))
      << home.LogText();
   const int64_t peakBefore = StatusKilobytes(process.Pid(), "VmHWM");
   ASSERT_GT(peakBefore, 0);

   const int connections = 40;
   const auto start = std::chrono::steady_clock::now();
   std::vector<std::thread> senders;
   for (int i = 0; i < connections; ++i) {
      senders.emplace_back([] { SendLogin(19 * 1024 * 1024); });
   }
   for (std::thread& sender : senders) {
      sender.join();
   }
   // Each refusal is a line of one reason, through its throttle however many
   // callers meet it; the memory below shows that each was refused.
   const std::string refusal = "Length of HTTP request body exceeds configured maximum; ";
   EXPECT_TRUE(OvoTest::WaitUntil([&] { return CountOf(home.LogText(), refusal) >= 1; }));
   EXPECT_LE(CountOf(home.LogText(), refusal), OvoTest::ThrottledLinesSince(start));
   EXPECT_EQ(CountOf(home.LogText(), refusal), CountOf(home.LogText(), "> 65536\n"));
   // Forty requests read whole would have taken well over 700 MB.
   const int64_t growth = StatusKilobytes(process.Pid(), "VmHWM") - peakBefore;
   EXPECT_LT(growth, 100 * 1024) << growth << " kB";

   EXPECT_FALSE(process.WaitFor(std::chrono::milliseconds(0)));
   std::string usual = SendLogin(256);
   EXPECT_EQ(0u, usual.find("HTTP/1.1 500 ")) << usual;
   EXPECT_TRUE(Contains(usual, "<soapenv:Fault>")) << usual;
   EXPECT_FALSE(Contains(usual, "exceeds configured maximum")) << usual;
   process.Signal(SIGTERM);
   ASSERT_TRUE(process.WaitFor(std::chrono::milliseconds(5000)));
   EXPECT_EQ(0, process.Wait());
}

TEST(OvoDaemon, UnwritablePidFileOnlyWarns)
{
   TempDir root;
   AgentHome home(root.Path(), true);
   std::string missing = home.Dir("absent") + "/quandrel-ovo.PID";
   AgentProcess process(home, kProgram, {}, {{"OVO_PID_FILE", missing}});
   bool warned = OvoTest::WaitUntil(
      [&] { return Contains(home.LogText(), "Failed to write PID file " + missing + ": "); });
   EXPECT_FALSE(process.WaitFor(std::chrono::milliseconds(200)));
   process.Signal(SIGTERM);
   ASSERT_TRUE(process.WaitFor(std::chrono::milliseconds(2000)));
   EXPECT_EQ(0, process.Wait());
   EXPECT_TRUE(warned) << home.LogText();
   EXPECT_TRUE(Contains(home.LogText(), "[Ovo_Main] Starting")) << home.LogText();
   EXPECT_FALSE(Exists(missing));
}

// Started by hand without a file it needs, the agent says which file and
// ends the start with a line naming the step and the exit status; without its
// key or certificate it still ends through the panic path (and its core).
TEST(OvoDaemon, AStartWithoutItsFilesNamesThem)
{
   struct Case {
      const char* name;
      const char* removed;  // below the home
      int status;           // 1000 + a signal
      std::string errEnd;   // the last line on standard error; empty: not checked
      std::string logPart;  // found in the log or on standard error
   };
   const Case cases[] = {
      {"result filter", "install/yoxResultFilter.xml", 255, "ResultFilter", "YoxResultFilter::Init threw"},
      {"host key", "ssl/rui.key", 1000 + SIGABRT, "", "(key file {ssl}/rui.key, certificate file {ssl}/rui.crt)"},
      {"host certificate", "ssl/rui.crt", 1000 + SIGABRT, "",
       "(key file {ssl}/rui.key, certificate file {ssl}/rui.crt)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir root;
      AgentHome home(root.Path(), true);
      ASSERT_EQ(0, unlink(home.Dir(c.removed).c_str()));
      AgentProcess process(home, kProgram, {});
      EXPECT_EQ(c.status, process.Wait());
      const std::string err = process.Err();
      if (!std::string(c.errEnd).empty()) {
         EXPECT_TRUE(EndsWith(err, FailedStartLine(c.errEnd) + " (the log in " + home.Dir("log") + " says why)\n"))
            << err;
      }
      std::string part = c.logPart;
      for (size_t at = part.find("{ssl}"); at != std::string::npos; at = part.find("{ssl}")) {
         part.replace(at, 5, home.Dir("ssl"));
      }
      EXPECT_TRUE(Contains(home.LogText() + err, "Failed to initialize the SSL context") == (c.status != 255));
      EXPECT_TRUE(Contains(home.LogText() + err, part)) << home.LogText() << err;
      EXPECT_FALSE(Exists(home.PidFile()));
   }
}

TEST(OvoDaemon, ConfigurationThatDoesNotLoadEndsTheStart)
{
   std::string deep = "<ConfigRoot>";
   for (int i = 0; i < 1000000; ++i) {
      deep += "<a>";
   }
   for (int i = 0; i < 1000000; ++i) {
      deep += "</a>";
   }
   deep += "</ConfigRoot>";
   const std::string bodies[] = {
      "<ConfigRoot><log><name>ovo</log></ConfigRoot>",
      "not xml at all",
      deep,
   };
   for (const std::string& body : bodies) {
      SCOPED_TRACE(body.substr(0, 40));
      TempDir root;
      AgentHome home(root.Path(), true);
      TempDir::WriteFile(home.ConfigFile(), body);
      AgentProcess process(home, kProgram, {});
      EXPECT_EQ(255, process.Wait());
      EXPECT_TRUE(Contains(process.Err(), "[Yoxd_EarlyInit] Failed to init lattix")) << process.Err();
      EXPECT_TRUE(EndsWith(process.Err(), FailedStartLine("ConfigFile") + "\n")) << process.Err();
      EXPECT_FALSE(Exists(home.PidFile()));
      if (body == deep) {
         EXPECT_TRUE(Contains(process.Err(), "document nested deeper than 64 elements")) << process.Err();
      }
   }
}

// In a death test's child: early initialisation alone, then the logs flushed.
[[noreturn]] void EarlyInitOnly(const AgentHome& home)
{
   home.Enter();
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::InitTypeSystem();
   Lattix::SetStaticInitCompleted();
   bool done = Yoxd_EarlyInit(true);
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                "early done=%1 simulated=%2", done, OvoIsSimulatedHost());
   YoxQuickExit(0);
}

TEST(OvoEarlyInit, MmapThresholdMarkerAndCaFile)
{
   struct Case {
      const char* name;
      const char* threshold; // null: not configured
      bool marker;           // the simulator marker file exists
      bool caFile;           // "castore.pem" in the TLS directory
      int usedKb;
      size_t warnings;
   };
   // The sanitizers' allocator takes no malloc options and answers 0.
#if defined(__SANITIZE_ADDRESS__)
   const int kMalloptAnswer = 0;
#else
   const int kMalloptAnswer = 1;
#endif
   const Case cases[] = {
      {"default", nullptr, false, false, 32, 0},
      {"zero", "0", true, false, 4, 1},
      {"one", "1", false, true, 4, 1},
      {"three", "3", false, false, 4, 1},
      {"four", "4", false, false, 4, 0},
      {"large", "1024", true, true, 1024, 0},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = CaseRoot(base, c.name);
      AgentHome home(root, !InChild());
      if (!InChild()) {
         if (c.threshold != nullptr) {
            home.WriteConfig(std::string("<ovo><mmapThresholdInKB>") + c.threshold + "</mmapThresholdInKB></ovo>");
         }
         if (c.marker) {
            TempDir::WriteFile(home.Dir("cfg") + "/mockupZurHost.txt", "");
         }
         if (c.caFile) {
            TempDir::WriteFile(home.Dir("ssl") + "/castore.pem",
                               TempDir::Read(SslTest::Certificates::Get().Pem("ca")));
         }
      }
      EXPECT_EXIT(EarlyInitOnly(home), ::testing::ExitedWithCode(0), "") << c.name;
      if (InChild()) {
         continue;
      }
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "early done=true simulated=" + std::string(c.marker ? "true" : "false")))
         << c.name << log;
      EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] Setting malloc mmap threshold to " + std::to_string(c.usedKb) +
                                   " KB (ret=" + std::to_string(kMalloptAnswer) + ")"))
         << c.name;
      EXPECT_EQ(c.warnings, CountOf(log, "[Yoxd_EarlyInit] Ignoring too low mmap threshold: ")) << c.name;
      if (c.warnings > 0) {
         EXPECT_TRUE(Contains(log, std::string("Ignoring too low mmap threshold: ") + c.threshold)) << c.name;
      }
      EXPECT_EQ(c.marker, Contains(log, "[Yoxd_EarlyInit] Running in Zur simulator")) << c.name;
      EXPECT_EQ(c.caFile, Contains(log, "[Yoxd_EarlyInit] Verify client-side CA file.")) << c.name;
      EXPECT_TRUE(Contains(log, "[Yoxd_EarlyInit] configFilePath = " + home.ConfigFile())) << c.name;
      EXPECT_TRUE(Contains(log, "Creating SSL Contexts")) << c.name;
   }
}

// In a death test's child: early initialisation, then threads that hold
// allocations at once; the allocator's arena count goes to the log.
[[noreturn]] void CountArenasAfterEarlyInit(const AgentHome& home)
{
   home.Enter();
   Lattix::Service::GetDefaultLoggerSafe();
   Plexo::InitTypeSystem();
   Lattix::SetStaticInitCompleted();
   Yoxd_EarlyInit(true);
   constexpr int kThreads = 8;
   std::atomic<int> holding{0};
   std::atomic<bool> release{false};
   std::vector<std::thread> threads;
   for (int index = 0; index < kThreads; ++index) {
      threads.emplace_back([&holding, &release] {
         void* block = malloc(1000);
         holding.fetch_add(1);
         while (!release.load()) {
            std::this_thread::yield();
         }
         free(block);
      });
   }
   while (holding.load() < kThreads) {
      std::this_thread::yield();
   }
   char* report = nullptr;
   size_t length = 0;
   FILE* stream = open_memstream(&report, &length);
   malloc_info(0, stream);
   fclose(stream);
   release.store(true);
   for (std::thread& thread : threads) {
      thread.join();
   }
   const std::string text(report, length);
   free(report);
   size_t arenas = 0;
   for (size_t at = text.find("<heap nr="); at != std::string::npos; at = text.find("<heap nr=", at + 1)) {
      ++arenas;
   }
   Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO, "arenas=%1",
                                static_cast<int64_t>(arenas));
   YoxQuickExit(0);
}

// An idle agent's many threads share two arenas, not one each.
TEST(OvoEarlyInit, ThreadsShareTwoMallocArenas)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the sanitizers' allocator has no arenas";
#endif
   if (getenv("MALLOC_ARENA_MAX") != nullptr) {
      GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
   }
   OvoTest::DeathTestDirectory base;
   std::string root = CaseRoot(base, "arenas");
   AgentHome home(root, !InChild());
   EXPECT_EXIT(CountArenasAfterEarlyInit(home), ::testing::ExitedWithCode(0), "");
   if (InChild()) {
      return;
   }
   const std::string log = home.LogText();
   const size_t at = log.find("arenas=");
   ASSERT_NE(std::string::npos, at) << log;
   EXPECT_LE(std::atoi(log.c_str() + at + 7), 2) << log.substr(at, 20);
}

// ---- the start of the modules, with steps of the test's own ----

const OvoStep kAllSteps[] = {
   OvoStep::AccessChecker,    OvoStep::PlexoLayer,        OvoStep::DebugManager,      OvoStep::AgentService,
   OvoStep::LogService,       OvoStep::Profiler,          OvoStep::ProfilerWorkQueue, OvoStep::ProfileManager,
   OvoStep::EventManager,     OvoStep::Inventory,         OvoStep::Cluster,           OvoStep::Placement,
   OvoStep::Execution,        OvoStep::Policies,          OvoStep::Monitors,          OvoStep::SoapPorts,
   OvoStep::InventoryStart,   OvoStep::ClusterStart,      OvoStep::AgentServiceStart, OvoStep::LogServiceRegister,
   OvoStep::SoapStart,
};

// Registers every step; each journals its name and answers true, except failing.
void RegisterJournalledSteps(const std::string& journal, OvoStep failing)
{
   for (OvoStep step : kAllSteps) {
      OvoRegisterStep(step, [journal, step, failing] {
         AppendLine(journal, OvoStepName(step));
         return step != failing;
      });
   }
}

std::string JournalUpTo(OvoStep last)
{
   std::string lines;
   for (OvoStep step : kAllSteps) {
      lines += std::string(OvoStepName(step)) + "\n";
      if (step == last) {
         break;
      }
   }
   return lines;
}

TEST(OvoModulesStart, AFailingStepEndsTheStartAndRemovesThePidFile)
{
   struct Case {
      OvoStep failing;
      bool hostLines;    // "[OvoModulesStart] Failed to connect to host"
      bool modulesLine;  // "Failed to start modules"
   };
   const Case cases[] = {
      {OvoStep::AccessChecker, false, false},
      {OvoStep::LogService, false, false},
      {OvoStep::Profiler, false, false},
      {OvoStep::Inventory, false, false},
      {OvoStep::Cluster, false, false},
      {OvoStep::Monitors, false, false},
      {OvoStep::InventoryStart, true, true},
      {OvoStep::SoapStart, false, true},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = CaseRoot(base, OvoStepName(c.failing));
      AgentHome home(root, !InChild());
      std::string journal = root + "/journal";
      EXPECT_EXIT(RunAgent(home, [&] { RegisterJournalledSteps(journal, c.failing); }),
                  ::testing::ExitedWithCode(255), FailedStartLine(OvoStepName(c.failing)) + " \\(the log in ")
         << OvoStepName(c.failing);
      if (InChild()) {
         continue;
      }
      EXPECT_EQ(JournalUpTo(c.failing), TempDir::Read(journal)) << OvoStepName(c.failing);
      EXPECT_FALSE(Exists(home.PidFile())) << OvoStepName(c.failing);
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "[Ovo_Main] Starting")) << log;
      EXPECT_EQ(c.hostLines, Contains(log, "[OvoModulesStart] Failed to connect to host")) << OvoStepName(c.failing);
      EXPECT_EQ(c.modulesLine, Contains(log, "Failed to start modules")) << OvoStepName(c.failing);
   }
}

// Any exception, the framework's or another, from a module's start or from
// the main loop's work.
TEST(OvoModulesStart, AnExceptionInTheStartIsLoggedAndEndsIt)
{
   struct Case {
      const char* name;
      OvoStep step;
      std::function<void()> fail;
      std::string lastLine;  // on standard error
   };
   const Case cases[] = {
      {"framework exception", OvoStep::Cluster, [] { throw Lattix::InvalidArgumentException("no cluster today"); },
       FailedStartLine("Cluster")},
      {"standard exception", OvoStep::Cluster, [] { throw std::runtime_error("no cluster today"); },
       FailedStartLine("Cluster")},
      {"standard exception on the main loop", OvoStep::AgentServiceStart,
       [] {
          Lattix::Service::GetApp()->GetThreadPool()->GetMainThreadQueue()->Post(
             [] { throw std::length_error("no cluster today"); });
       },
       "ovo: the main loop failed; exit status 255"},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = CaseRoot(base, c.name);
      AgentHome home(root, !InChild());
      auto throwing = [&c] {
         OvoRegisterStep(c.step, [&c]() {
            c.fail();
            return true;
         });
      };
      EXPECT_EXIT(RunAgent(home, throwing), ::testing::ExitedWithCode(255), c.lastLine) << c.name;
      if (InChild()) {
         continue;
      }
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "[Ovo_main] Unhandled exception: ")) << c.name << log;
      EXPECT_TRUE(Contains(log, "no cluster today")) << c.name << log;
      EXPECT_FALSE(Exists(home.PidFile())) << c.name;
   }
}

// The main loop ends either with the pool, which is then already shutting
// down, so the agent ends at once with 1; or on its own, and the agent shuts
// the pool, the SOAP adapters and the application object down in order,
// ending with the application's exit code. Either way the PID file is gone.
TEST(OvoModulesStart, TheMainLoopEndingEndsTheAgentAtOnceOrInOrder)
{
   struct Case {
      const char* name;
      bool withThePool;
      int status;
      const char* line;
      bool adaptersStopped;
   };
   const Case cases[] = {
      {"with the pool", true, 1, "Shutting down now", false},
      {"on its own", false, 3, "Initiating shutting down", true},
   };
   OvoTest::DeathTestDirectory base;
   for (const Case& c : cases) {
      std::string root = CaseRoot(base, c.name);
      AgentHome home(root, !InChild());
      std::string journal = root + "/journal";
      auto stopping = [&c, journal] {
         OvoRegisterStep(OvoStep::AgentServiceStart, [&c] {
            Lattix::Service::App* app = Lattix::Service::GetApp();
            if (c.withThePool) {
               std::thread([app] { app->ShutdownThreadPool(); }).detach();
               return true;
            }
            app->SetExitCode(3);
            Lattix::System::WorkQueue* queue = app->GetThreadPool()->GetMainThreadQueue();
            queue->Post([queue] { dynamic_cast<Lattix::System::ThreadPoolFair::MainThreadQueue&>(*queue).Stop(); });
            return true;
         });
         OvoRegisterStep(OvoStep::StopSoapAdapters, [journal] {
            AppendLine(journal, OvoStepName(OvoStep::StopSoapAdapters));
            return true;
         });
      };
      EXPECT_EXIT(RunAgent(home, stopping), ::testing::ExitedWithCode(c.status), "") << c.name;
      if (InChild()) {
         continue;
      }
      EXPECT_TRUE(Contains(home.LogText(), c.line)) << c.name << home.LogText();
      EXPECT_EQ(c.adaptersStopped ? "StopSoapAdapters\n" : "", TempDir::Read(journal)) << c.name;
      EXPECT_FALSE(Exists(home.PidFile())) << c.name;
   }
}

constexpr int kStillRunningAfterTerm = 3;

// In the child: once every module started, 8 threads log without pause; when
// each has logged, one last line is logged, its time kept, and SIGTERM sent.
void RegisterLoggersAndTerm(const std::string& root)
{
   OvoRegisterStep(OvoStep::ClusterStart, [root] {
      static std::atomic<int> started{0};
      for (int i = 0; i < 8; ++i) {
         std::thread([i] {
            bool counted = false;
            for (int64_t n = 0;; ++n) {
               Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
               Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_INFO, "logger %1 line %2", i, n);
               if (!counted && n >= 100) {
                  counted = true;
                  started.fetch_add(1);
               }
            }
         }).detach();
      }
      std::thread([root] {
         while (started.load() < 8) {
            std::this_thread::yield();
         }
         Lattix::Service::Logger::Log(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_INFO,
                                      "sending SIGTERM");
         TempDir::WriteFile(root + "/term-sent", std::to_string(MonotonicMicros()));
         kill(getpid(), SIGTERM);
         // The agent ends at once, however busy its loggers: one still running a
         // minute later would never end, and ends with a status of its own.
         std::this_thread::sleep_for(std::chrono::seconds(60));
         _exit(kStillRunningAfterTerm);
      }).detach();
      return true;
   });
}

TEST(OvoSignals, SigtermEndsAWorkingAgentWithZeroAndLeavesThePidFile)
{
   // An agent start takes about 2 s under the thread sanitizer and over 1 s under the
   // address sanitizer on a busy machine: fewer runs keep the case inside its time-out there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
   const int kRuns = 12;
#else
   const int kRuns = 50;
#endif
   OvoTest::DeathTestDirectory base;
   for (int run = 0; run < kRuns; ++run) {
      std::string root = CaseRoot(base, "run" + std::to_string(run));
      AgentHome home(root, !InChild());
      EXPECT_EXIT(RunAgent(home, [&] { RegisterLoggersAndTerm(root); }), ::testing::ExitedWithCode(0), "")
         << run;
      if (InChild()) {
         continue;
      }
      std::string sent = TempDir::Read(root + "/term-sent");
      ASSERT_FALSE(sent.empty()) << run;
      EXPECT_FALSE(TempDir::Read(home.PidFile()).empty()) << run;
      std::string log = home.LogText();
      EXPECT_TRUE(Contains(log, "sending SIGTERM")) << run;
      if (HasFailure()) {
         break;
      }
   }
}

void CheckDumpRequests()
{
   OvoTest::ChildChecks checks;
   InstallSignalHandlers();
   checks.True("no request at start", !OvoTakeDumpRequest());
   for (int i = 0; i < 3; ++i) {
      raise(SIGUSR2);
   }
   checks.True("three signals, one request", OvoTakeDumpRequest());
   checks.True("taken once", !OvoTakeDumpRequest());
   raise(SIGUSR2);
   checks.True("a later signal, a new request", OvoTakeDumpRequest());
   checks.Exit();
}

TEST(OvoSignals, SeveralDumpSignalsBeforeAPollGiveOneRequest)
{
   EXPECT_EXIT(CheckDumpRequests(), ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

void RegisterTwice()
{
   OvoRegisterStep(OvoStep::Placement, [] { return true; });
   OvoRegisterStep(OvoStep::Placement, [] { return true; });
}

TEST(OvoModuleSteps, AStepIsRegisteredOnceAndUnregisteredStepsPass)
{
   OVO_EXPECT_PANIC(RegisterTwice(), "ASSERT agent/service/OvoModules\\.cpp:");
   EXPECT_FALSE(Ivex::Service::OvoIsStepRegistered(OvoStep::Policies));
   EXPECT_TRUE(Ivex::Service::OvoRunStep(OvoStep::Policies));
}

} // namespace
