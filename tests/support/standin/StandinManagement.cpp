/*
 * Answers framed requests on a UNIX-domain socket, with one thread accepting and a detached thread
 * for each connection. StartStandinManagement binds the socket and starts Accept, which hands an
 * admitted connection to Serve; Serve passes each body to AnswerManagementRequest and writes the
 * answer back. Two operations are answered here, and the rest go to the function set through
 * SetManagementCall. The threads share one Service, whose lock is held only to read or change its
 * fields, not while an operation runs.
 */
#include "tests/support/standin/StandinManagement.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/cluster/ClusterNotifications.h"
#include "agent/notifications/Notification.h"
#include "common/YoxClock.h"
#include "common/YoxTls.h"
#include "lattix/main/StackStringWriter.h"
#include "tests/support/standin/ManagementFrame.h"
#include "tests/support/standin/StandinJournal.h"

namespace OvoStandin {

namespace {

// Connections served at once; more wait in the listen queue.
constexpr int kMaxConnections = 8;

struct Service {
   std::mutex lock;
   ManagementCall call;
   std::string runDirectory;
   int connections = 0;
   bool started = false;
};

// Built on first use and not destroyed: SetManagementCall may run during static initialisation,
// and detached threads may still take the lock while the process exits.
Service& Instance()
{
   static Service* service = new Service;
   return *service;
}

// The operation's name and argument lines, then the rest.
void Split(const std::string& body, size_t argumentLines, std::string& operation,
           std::vector<std::string>& arguments, std::string& rest)
{
   size_t position = 0;
   // A body of the lines "SetVmMetadata", "1" and some XML, split with argumentLines 1, gives the
   // operation, one argument "1" and the XML as the rest. A body that ends early leaves fewer
   // arguments and an empty rest, so the caller has to check their number.
   for (size_t line = 0; line <= argumentLines; ++line) {
      size_t end = body.find('\n', position);
      std::string text = body.substr(position, end == std::string::npos ? std::string::npos : end - position);
      if (line == 0) {
         operation = text;
      } else {
         arguments.push_back(text);
      }
      if (end == std::string::npos) {
         position = body.size();
         break;
      }
      position = end + 1;
   }
   rest = body.substr(position);
}

// A plain file name: no directory, nothing hidden, printable.
bool IsPlainFileName(const std::string& name)
{
   // A slash fails the character test below, so the name stays within the run directory; 128
   // characters pass and 129 do not.
   if (name.empty() || name.size() > 128 || name[0] == '.') {
      return false;
   }
   for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
         return false;
      }
   }
   return true;
}

bool WriteFileBytes(int fd, const std::string& text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t written = write(fd, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) {
         continue;
      }
      if (written <= 0) {
         return false;
      }
      done += static_cast<size_t>(written);
   }
   return fsync(fd) == 0;
}

// The modules' dump, as a user's request makes it, written whole or not at all.
std::string DumpDebugInfo(const std::string& fileName)
{
   std::string directory;
   {
      std::lock_guard<std::mutex> guard(Instance().lock);
      directory = Instance().runDirectory;
   }
   if (!IsPlainFileName(fileName)) {
      return "fault not a plain file name";
   }
   std::string text;
   {
      // The change carries the address of this local writer, so a handler may use it only during
      // Dispatch.
      Lattix::StackStringWriter writer(text);
      Lattix::Ref<Ivex::Notifications::DumpStateChange> change(new Ivex::Notifications::DumpStateChange);
      change->writer = &writer;
      change->reason = 0;
      Lattix::Ref<Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>> notification(
         new Ivex::Notifications::Notification<Ivex::Notifications::DumpStateChange>(change));
      notification->Dispatch();
   }
   const std::string path = directory + "/" + fileName;
   const std::string partial = path + "_";
   // Written beside the target, as "dump.txt_" for "dump.txt", since rename replaces a file in one
   // step only within one file system. O_TRUNC drops what an interrupted dump left, and O_NOFOLLOW
   // refuses a symbolic link at that name.
   int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
   if (fd < 0) {
      return std::string("fault ") + strerror(errno);
   }
   bool written = WriteFileBytes(fd, text);
   written = close(fd) == 0 && written;
   if (!written || rename(partial.c_str(), path.c_str()) != 0) {
      unlink(partial.c_str());
      return "fault cannot write " + fileName;
   }
   return "ok";
}

void Serve(int fd)
{
   NameStandinThread("serve");
   YoxTls::OnThreadStart();
   std::string body;
   while (ReadFrame(fd, body)) {
      std::string answer = AnswerManagementRequest(body);
      if (!WriteFrame(fd, answer)) {
         break;
      }
   }
   // Closed before the count drops, so the place is not given free while this descriptor is open.
   close(fd);
   std::lock_guard<std::mutex> guard(Instance().lock);
   --Instance().connections;
}

void Accept(int listener)
{
   NameStandinThread("accept");
   for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
            // With EMFILE or ENFILE the connection stays queued and accept4 would fail again at
            // once, so the pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
         }
         Journal(std::string("Management accept failed: ") + strerror(errno));
         return;
      }
      // The peer must be this host's root, like the directory's owner.
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
         close(fd);
         continue;
      }
      {
         std::lock_guard<std::mutex> guard(Instance().lock);
         if (Instance().connections >= kMaxConnections) {
            close(fd);
            continue;
         }
         ++Instance().connections;
      }
      std::thread(Serve, fd).detach();
   }
}

} // namespace

void SetManagementCall(ManagementCall call)
{
   std::lock_guard<std::mutex> guard(Instance().lock);
   Instance().call = std::move(call);
}

std::string AnswerManagementRequest(const std::string& body)
{
   std::string operation;
   std::vector<std::string> arguments;
   std::string rest;
   Split(body, 0, operation, arguments, rest);
   std::string answer;
   if (operation == "DumpDebugInfo") {
      answer = DumpDebugInfo(rest);
   } else if (operation == "ReadClock") {
      answer = "ok monotonic=" + std::to_string(GetYoxClock()->GetMonotonicTimeMicros()) +
               " utc=" + std::to_string(GetYoxClock()->GetUtcTimeMicros());
   } else {
      // The first Split left the flag's line in the rest, so the body is split again with one
      // argument line; arguments was still empty, so nothing is doubled.
      if (operation == "SetVmMetadata") {
         Split(body, 1, operation, arguments, rest);
      }
      ManagementCall call;
      {
         std::lock_guard<std::mutex> guard(Instance().lock);
         // Copied so that the call runs without the lock: it may wait long, and Accept and Serve
         // need the lock for their count.
         call = Instance().call;
      }
      if (!call || !call(operation, arguments, rest, answer)) {
         answer = "fault unknown operation";
      }
   }
   Journal("Management op=" + (operation.size() <= 32 ? operation : operation.substr(0, 32)) + " answer=" + answer);
   return answer;
}

bool StartStandinManagement(const std::string& runDirectory)
{
   Service& service = Instance();
   {
      std::lock_guard<std::mutex> guard(service.lock);
      if (service.started) {
         return true;
      }
      service.started = true;
      service.runDirectory = runDirectory;
   }
   // Bound in a directory of its own and made private before it is renamed
   // into place, so it is never reachable with a wider mode.
   const std::string path = runDirectory + "/" + kManagementSocketName;
   const std::string staging = runDirectory + "/.management-" + std::to_string(getpid());
   const std::string staged = staging + "/socket";
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   // The path needs room for its closing zero too: with the 108 bytes of sun_path on Linux, 107
   // characters fit.
   if (staged.size() >= sizeof address.sun_path) {
      Journal("Management socket path too long");
      return false;
   }
   std::memcpy(address.sun_path, staged.c_str(), staged.size() + 1);
   int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (listener < 0) {
      Journal(std::string("Management socket failed: ") + strerror(errno));
      return false;
   }
   // What an earlier process with the same pid left behind would make mkdir fail.
   unlink(staged.c_str());
   rmdir(staging.c_str());
   // Each step runs only if the one before succeeded, and rename comes last, so a client that
   // finds the socket under its final name finds it listening. The rename also replaces a socket
   // file left there by an earlier run.
   bool ready = mkdir(staging.c_str(), 0700) == 0 &&
                bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                chmod(staged.c_str(), 0600) == 0 && listen(listener, kMaxConnections) == 0 &&
                rename(staged.c_str(), path.c_str()) == 0;
   // Saved now because the clean-up calls may overwrite errno; after a successful rename the
   // unlink finds nothing to remove.
   int error = errno;
   unlink(staged.c_str());
   rmdir(staging.c_str());
   if (!ready) {
      Journal(std::string("Management listen failed: ") + strerror(error));
      close(listener);
      return false;
   }
   Journal("Management listening");
   std::thread(Accept, listener).detach();
   return true;
}

} // namespace OvoStandin
