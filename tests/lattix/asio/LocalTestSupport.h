#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NamedPipeClientStream.h"
#include "lattix/system/NamedPipeServer.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

// A fresh directory with a short name, so that socket paths in it stay below
// the 107-byte limit: under TMPDIR when that is short, else directly under /tmp.
class ShortTempDir : public TempDir {
public:
   ShortTempDir() : TempDir(Pattern()) {}

   // A path in the directory of exactly length bytes.
   std::string PathOfLength(size_t length) const
   {
      std::string path = Path() + "/s";
      path.append(length - path.size(), 'p');
      return path;
   }

private:
   static std::string Pattern()
   {
      std::string base = std::filesystem::temp_directory_path().string();
      return (base.size() <= 32 ? base : std::string("/tmp")) + "/ovl-XXXXXX";
   }
};

inline bool Exists(const std::string& path)
{
   struct stat status;
   return ::lstat(path.c_str(), &status) == 0;
}

// The permission bits of a socket file; -1 when there is no socket there.
inline int SocketFileMode(const std::string& path)
{
   struct stat status;
   if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
      return -1;
   }
   return static_cast<int>(status.st_mode & 07777);
}

// Sets the process umask for its lifetime.
class ScopedUmask {
public:
   explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
   ~ScopedUmask() { ::umask(saved_); }
   ScopedUmask(const ScopedUmask&) = delete;
   ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
   mode_t saved_;
};

// A socket file as a process leaves it that ended without closing its listener.
inline bool LeaveStaleSocketFile(const std::string& path)
{
   int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   path.copy(address.sun_path, sizeof(address.sun_path) - 1);
   bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
   ::close(fd);
   return bound;
}

inline Lattix::Ref<Lattix::System::NamedPipeServer> MakeLocalServer(const std::string& path, int32_t flags = 0)
{
   Lattix::Ref<Lattix::System::NamedPipeServer> server;
   Lattix::System::GetSystemFactory()->CreateLocalServerSocket(path, flags, server);
   return server;
}

inline Lattix::Ref<Lattix::System::NamedPipeClientStream> MakeLocalClient(const std::string& path)
{
   Lattix::Ref<Lattix::System::NamedPipeClientStream> client;
   Lattix::System::GetSystemFactory()->CreateLocalClientSocket(path, 0, client);
   return client;
}

inline void AcceptLocalInto(Lattix::System::ServerSocket* server, Outcome<Accepted>& outcome)
{
   server->AsyncAccept([&outcome](Lattix::System::ServerSocket*, Lattix::Exception* exception,
                                  Lattix::System::Stream* stream) {
      outcome.Set(Accepted{Describe(exception), stream});
   });
}

// An AsyncConnect waited for; a handler that gets another stream counts as a failure.
inline SeenError ConnectLocalAsync(Lattix::System::NamedPipeClientStream* client)
{
   Outcome<SeenError> outcome;
   client->AsyncConnect([&outcome, client](Lattix::System::NamedPipeClientStream* stream,
                                           Lattix::Exception* exception) {
      SeenError seen = Describe(exception);
      if (stream != client) {
         seen.failed = true;
         seen.message = "the handler got another stream";
      }
      outcome.Set(seen);
   });
   SeenError seen;
   if (!outcome.Wait(seen)) {
      seen.failed = true;
      seen.message = "no callback";
   }
   return seen;
}

// The error number of the SystemException a call throws; 0 when it throws none.
template <typename Call>
int32_t SystemErrorOf(const Call& call)
{
   try {
      call();
   } catch (const Lattix::SystemException& error) {
      return error.GetErrorCode();
   }
   return 0;
}

} // namespace OvoTest
