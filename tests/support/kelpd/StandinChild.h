#pragma once

// A stand-in host agent as a child process of a test: started, waited for,
// driven through its control socket, killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace KelpdTest {

using OvoTest::FreePort;

// Polls until done holds or the time passes; whether it held.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(15000))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

// One stand-in child over its own state and journal directories; ready once
// it printed "ready" (within 30 seconds).
class StandinChild {
public:
   StandinChild(const std::string& program, const std::string& state, const std::string& journal,
                std::vector<std::string> arguments)
      : state_(state), journal_(journal)
   {
      std::filesystem::create_directories(state_);
      std::filesystem::create_directories(journal_);
      arguments.insert(arguments.begin(), {program, "--state-dir", state_, "--journal-dir", journal_});
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
         return;
      }
      // A test that dies (abort, time-out) takes its stand-in with it, so no
      // port, lock or pipe outlives it. The signal follows the thread that
      // started the child.
      pid_ = OvoTest::ChildProgram(arguments).Descriptor(1, out[1]).DieWithParent().Start();
      close(out[1]);
      std::string seen;
      struct pollfd wait = {out[0], POLLIN, 0};
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
         if (poll(&wait, 1, 100) > 0) {
            char buffer[256];
            ssize_t count = read(out[0], buffer, sizeof buffer);
            if (count <= 0) {
               break;
            }
            seen.append(buffer, static_cast<size_t>(count));
         }
      }
      close(out[0]);
      ready = seen.find("ready\n") != std::string::npos;
   }

   StandinChild(const StandinChild&) = delete;
   StandinChild& operator=(const StandinChild&) = delete;

   ~StandinChild() { Stop(SIGKILL); }

   // Sends the signal and reaps the child.
   void Stop(int signal)
   {
      if (pid_ > 0) {
         kill(pid_, signal);
         int status;
         waitpid(pid_, &status, 0);
         pid_ = -1;
      }
   }
   void Kill() { Stop(SIGKILL); }

   // The answer line of one control command.
   std::string Control(const std::string& command)
   {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address;
      std::memset(&address, 0, sizeof address);
      address.sun_family = AF_UNIX;
      std::string path = state_ + "/control";
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
         close(fd);
         return "no control socket";
      }
      std::string line = command + "\n";
      if (write(fd, line.data(), line.size()) < 0) {
         close(fd);
         return "write failed";
      }
      std::string answer;
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') {
         answer += c;
      }
      close(fd);
      return answer;
   }

   // "count OP", -1 when the answer is not "ok N".
   int Count(const std::string& operation)
   {
      std::string answer = Control("count " + operation);
      if (answer.rfind("ok ", 0) != 0) {
         return -1;
      }
      return std::stoi(answer.substr(3));
   }

   std::string Journal() const { return OvoTest::TempDir::Read(journal_ + "/journal"); }
   const std::string& StateDir() const { return state_; }
   const std::string& JournalDir() const { return journal_; }

   bool ready = false;

private:
   std::string state_;
   std::string journal_;
   pid_t pid_ = -1;
};

} // namespace KelpdTest
