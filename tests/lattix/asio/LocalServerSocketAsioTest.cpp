#include "lattix/asio/LocalServerSocketAsio.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lattix/asio/LocalBindingInfoAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/asio/LocalTestSupport.h"
#include "tests/lattix/asio/TcpLoopbackEcho.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::System::BindingInfo;
using Lattix::System::LocalBindingInfoAsio;
using Lattix::System::NamedPipeBindingInfo;
using Lattix::System::NamedPipeClientStream;
using Lattix::System::NamedPipeServer;
using Lattix::System::ServerSocket;
using Lattix::System::Stream;
using OvoTest::Accepted;
using OvoTest::MakeLocalClient;
using OvoTest::MakeLocalServer;
using OvoTest::Outcome;

TEST(LocalServerSocketAsio, PathsUpTo107BytesListenAndLongerOnesFail)
{
   OvoTest::EnlistedPool pool("SP");
   OvoTest::ShortTempDir directory;
   const std::string fits = directory.PathOfLength(107);
   Ref<NamedPipeServer> server = MakeLocalServer(fits);
   Outcome<Accepted> accept;
   OvoTest::AcceptLocalInto(server.Get(), accept);
   Ref<NamedPipeClientStream> client = MakeLocalClient(fits);
   client->Connect();
   Accepted seen;
   ASSERT_TRUE(accept.Wait(seen));
   ASSERT_FALSE(seen.error.failed) << seen.error.message;
   std::shared_ptr<OvoTest::AsyncEcho> echo = OvoTest::AsyncEcho::Start(seen.stream.Get());
   EXPECT_EQ("107", OvoTest::WriteAndReadBack(client.Get(), "107"));
   client->Close();
   int64_t echoed = 0;
   EXPECT_TRUE(echo->WaitForEnd(echoed));
   seen.stream->Close();
   server->Close();

   const std::string tooLong = directory.PathOfLength(108);
   EXPECT_EQ(ENAMETOOLONG, OvoTest::SystemErrorOf([&]() { MakeLocalServer(tooLong); }));
   EXPECT_FALSE(OvoTest::Exists(tooLong));
   Ref<NamedPipeClientStream> longClient = MakeLocalClient(tooLong);
   EXPECT_EQ(ENAMETOOLONG, OvoTest::SystemErrorOf([&]() { longClient->Connect(); }));
}

TEST(LocalServerSocketAsio, FlagBit3GivesEverybodyTheFile)
{
   OvoTest::EnlistedPool pool("SF");
   OvoTest::ShortTempDir directory;
   OvoTest::ScopedUmask mask(077);
   struct Case {
      const char* name;
      int32_t flags;
      int mode;
   };
   const Case cases[] = {
      {"no flags", 0, 0700},
      {"flags 8", 8, 0777},
      {"every other bit", ~8, 0700},
      {"8 among others", 8 | 1 | 0x100, 0777},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = directory.File("f");
      Ref<NamedPipeServer> server = MakeLocalServer(path, c.flags);
      EXPECT_EQ(c.mode, OvoTest::SocketFileMode(path));
      server->Close();
   }
}

TEST(LocalServerSocketAsio, CloseRemovesTheFileOnceAndTheDestructorClosesToo)
{
   OvoTest::EnlistedPool pool("SC");
   OvoTest::ShortTempDir directory;
   const std::string path = directory.File("c");
   Ref<NamedPipeServer> first = MakeLocalServer(path);
   Outcome<Accepted> pending;
   OvoTest::AcceptLocalInto(first.Get(), pending);
   first->Close();
   EXPECT_FALSE(OvoTest::Exists(path));
   Accepted seen;
   ASSERT_TRUE(pending.Wait(seen));
   EXPECT_TRUE(OvoTest::IsType<Lattix::CanceledException>(seen.error)) << seen.error.type;
   EXPECT_EQ("Operation was canceled", seen.error.message);

   // A successor's file outlives the closed server's second close and its destruction.
   Ref<NamedPipeServer> second = MakeLocalServer(path);
   first->Close();
   first = nullptr;
   EXPECT_NE(-1, OvoTest::SocketFileMode(path));
   Ref<NamedPipeClientStream> client = MakeLocalClient(path);
   EXPECT_FALSE(OvoTest::ConnectLocalAsync(client.Get()).failed);
   client->Close();
   // Destroyed without Close: removed all the same.
   second = nullptr;
   EXPECT_FALSE(OvoTest::Exists(path));
}

TEST(LocalServerSocketAsio, ASecondServerOnThePathIsResourceInUse)
{
   OvoTest::EnlistedPool pool("SR");
   OvoTest::ShortTempDir directory;
   const std::string listening = directory.File("a");
   const std::string stale = directory.File("b");
   Ref<NamedPipeServer> first = MakeLocalServer(listening);
   ASSERT_TRUE(OvoTest::LeaveStaleSocketFile(stale));
   struct Case {
      const char* name;
      std::string path;
   };
   const Case cases[] = {{"while the first listens", listening}, {"file left by an ended process", stale}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<NamedPipeServer> out;
      try {
         Lattix::System::GetSystemFactory()->CreateLocalServerSocket(c.path, 8, out);
         ADD_FAILURE() << "no error";
      } catch (const Lattix::ResourceInUseException& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find("<acceptor p:0x")) << error.what();
         EXPECT_NE(std::string::npos, std::string(error.what()).find("<UNIX '" + c.path + "'>")) << error.what();
      }
      EXPECT_TRUE(out.IsNull());
      // The failed server removed nothing.
      EXPECT_NE(-1, OvoTest::SocketFileMode(c.path));
   }
   Ref<NamedPipeClientStream> client = MakeLocalClient(listening);
   EXPECT_FALSE(OvoTest::ConnectLocalAsync(client.Get()).failed);
   client->Close();
   first->Close();
}

TEST(LocalServerSocketAsio, AcceptExCallsTheAcceptHandlerFirst)
{
   OvoTest::EnlistedPool pool("SX");
   OvoTest::ShortTempDir directory;
   const std::string path = directory.File("x");
   Ref<NamedPipeServer> server = MakeLocalServer(path);
   Outcome<std::string> calls;
   Ref<Stream> accepted;
   server->AsyncAcceptEx(
      [&, server](ServerSocket* socket, Exception* exception) {
         calls.Set(std::string("accept:") + (socket == server.Get() ? "server" : "other") +
                   (exception == nullptr ? "" : ":failed"));
      },
      [&](Stream* stream, Exception* exception) {
         accepted = stream;
         calls.Set(std::string("stream:") + (stream != nullptr ? "set" : "null") +
                   (exception == nullptr ? "" : ":failed"));
      });
   Ref<NamedPipeClientStream> client = MakeLocalClient(path);
   client->Connect();
   std::string first;
   std::string second;
   ASSERT_TRUE(calls.Wait(first, 0));
   ASSERT_TRUE(calls.Wait(second, 1));
   EXPECT_EQ("accept:server", first);
   EXPECT_EQ("stream:set", second);
   client->Close();
   accepted->Close();
   server->Close();
}

// What the child did; its exit status.
enum ChildStatus { CONNECTED = 0, SWITCH_FAILED = 100, SOCKET_FAILED = 101 };

// In the forked child: become the user, connect, hold the connection until
// the parent closes release. Only async-signal-safe calls.
[[noreturn]] void ConnectAs(uid_t user, gid_t group, const sockaddr_un& address, int release)
{
   if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) {
      _exit(SWITCH_FAILED);
   }
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   if (fd < 0) {
      _exit(SOCKET_FAILED);
   }
   if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(errno);
   }
   char byte;
   while (read(release, &byte, 1) > 0) {
   }
   _exit(CONNECTED);
}

TEST(LocalServerSocketAsio, AProcessOfNobodyConnectsOnlyWithWorldAccess)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "switching to nobody needs root";
   }
   struct passwd* nobody = getpwnam("nobody");
   ASSERT_NE(nullptr, nobody);
   const uid_t nobodyUser = nobody->pw_uid;
   const gid_t nobodyGroup = nobody->pw_gid;
   OvoTest::EnlistedPool pool("SN");
   OvoTest::ShortTempDir directory;
   ASSERT_EQ(0, chmod(directory.Path().c_str(), 0755));
   OvoTest::ScopedUmask mask(022);
   struct Case {
      const char* name;
      int32_t flags;
      int childStatus;
   };
   const Case cases[] = {{"flags 8", 8, CONNECTED}, {"flags 0", 0, EACCES}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = directory.File("n");
      Ref<NamedPipeServer> server = MakeLocalServer(path, c.flags);
      Outcome<Accepted> accept;
      OvoTest::AcceptLocalInto(server.Get(), accept);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof(address.sun_path) - 1);
      int release[2];
      ASSERT_EQ(0, pipe(release));
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         close(release[1]);
         ConnectAs(nobodyUser, nobodyGroup, address, release[0]);
      }
      close(release[0]);
      if (c.childStatus == CONNECTED) {
         Accepted seen;
         EXPECT_TRUE(accept.Wait(seen));
         ASSERT_FALSE(seen.stream.IsNull()) << seen.error.message;
         Ref<BindingInfo> local;
         Ref<BindingInfo> remote;
         ASSERT_TRUE(seen.stream->GetBindingInfo(typeid(NamedPipeBindingInfo), local, remote));
         EXPECT_EQ("nobody", dynamic_cast<NamedPipeBindingInfo&>(*remote).GetUserName());
         EXPECT_EQ(static_cast<int32_t>(nobodyUser), dynamic_cast<LocalBindingInfoAsio&>(*remote).GetUserId());
         EXPECT_EQ(-1, dynamic_cast<LocalBindingInfoAsio&>(*local).GetUserId());
         EXPECT_EQ("", dynamic_cast<NamedPipeBindingInfo&>(*local).GetUserName());
         EXPECT_EQ(path, dynamic_cast<NamedPipeBindingInfo&>(*local).GetPath());
         seen.stream->Close();
      }
      close(release[1]);
      int status = -1;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(c.childStatus, WEXITSTATUS(status));
      server->Close();
      if (c.childStatus != CONNECTED) {
         Accepted canceled;
         EXPECT_TRUE(accept.Wait(canceled));
         EXPECT_TRUE(canceled.stream.IsNull());
      }
   }
}

TEST(LocalServerSocketAsio, FactoryNeedsAPoolThread)
{
   OvoTest::ShortTempDir directory;
   const std::string path = directory.File("w");
   Ref<NamedPipeServer> server;
   EXPECT_THROW(Lattix::System::GetSystemFactory()->CreateLocalServerSocket(path, 0, server),
                Lattix::WrongThreadException);
   EXPECT_TRUE(server.IsNull());
   EXPECT_FALSE(OvoTest::Exists(path));
}

} // namespace
