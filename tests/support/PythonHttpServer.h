#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

// tests/support/python/http_test_server.py as a child process: a real HTTP/1.1
// server on loopback TCP, a UNIX socket or TLS. The child reads commands on its
// standard input and ends when that closes, so a test that dies never leaves it
// behind; the destructor ends its input, then kills it if it lingers, and reaps it.

namespace OvoTest {

struct PythonServerCounts {
   int32_t accepted = -1; // connections accepted since the start
   int32_t open = -1;     // connections open now
   int32_t maxOpen = -1;  // most connections open at once
};

class PythonHttpServer {
public:
   enum class Kind { TCP, UNIX, TLS };

   // unixPath for UNIX; certificate and key files (PEM) for TLS.
   explicit PythonHttpServer(Kind kind, const std::string& unixPath = "",
                             const std::string& certificateFile = "", const std::string& keyFile = "")
      : kind_(kind), unixPath_(unixPath)
   {
      std::vector<std::string> arguments{"/usr/bin/python3", std::string(OVO_SOURCE_DIR) +
                                                                "/tests/support/python/http_test_server.py"};
      if (kind == Kind::UNIX) {
         arguments.insert(arguments.end(), {"--unix", unixPath});
      } else if (kind == Kind::TLS) {
         arguments.insert(arguments.end(), {"--cert", certificateFile, "--key", keyFile});
      }
      Spawn(arguments);
      std::string announcement;
      if (!ReadLine(announcement, kStartLimit)) {
         error_ = "the server announced nothing: " + error_;
         return;
      }
      if (kind == Kind::UNIX) {
         started_ = announcement == "ready";
      } else if (announcement.compare(0, 5, "port ") == 0) {
         port_ = static_cast<uint16_t>(std::stoi(announcement.substr(5)));
         started_ = port_ != 0;
      }
      if (!started_) {
         error_ = "unexpected announcement [" + announcement + "]";
      }
   }

   ~PythonHttpServer()
   {
      if (control_ >= 0) {
         ::shutdown(control_, SHUT_WR);
      }
      if (process_ >= 0) {
         // Signals and waits go through the process descriptor, so they reach this child only.
         pollfd watched{process_, POLLIN, 0};
         if (::poll(&watched, 1, static_cast<int>(kStopLimit.count())) != 1) {
            ::syscall(SYS_pidfd_send_signal, process_, SIGKILL, nullptr, 0);
         }
         siginfo_t info{};
         ::waitid(P_PIDFD, static_cast<id_t>(process_), &info, WEXITED);
         ::close(process_);
      }
      if (control_ >= 0) {
         ::close(control_);
      }
   }
   PythonHttpServer(const PythonHttpServer&) = delete;
   PythonHttpServer& operator=(const PythonHttpServer&) = delete;

   bool Started() const { return started_; }
   // Why the start failed.
   const std::string& Error() const { return error_; }
   Kind GetKind() const { return kind_; }
   // TCP and TLS.
   uint16_t Port() const { return port_; }
   const std::string& UnixPath() const { return unixPath_; }

   // The server's counters; -1 each when it does not answer.
   PythonServerCounts Counts() { return Parse(Command("count")); }

   // The counters once the server has accepted that many connections (or
   // after 10 s, with fewer).
   PythonServerCounts AwaitAccepted(int32_t accepted)
   {
      return Parse(Command("await " + std::to_string(accepted)));
   }

   // Resets (TCP RST) every connection that waits for its next request, once
   // each is gone; the number of them, -1 when the server does not answer.
   int32_t DropIdleConnections()
   {
      int dropped = -1;
      std::string reply = Command("drop");
      return std::sscanf(reply.c_str(), "dropped %d", &dropped) == 1 ? dropped : -1;
   }

private:
   static constexpr std::chrono::milliseconds kStartLimit{20000};
   static constexpr std::chrono::milliseconds kCommandLimit{15000};
   static constexpr std::chrono::milliseconds kStopLimit{5000};

   static PythonServerCounts Parse(const std::string& reply)
   {
      PythonServerCounts counts;
      int accepted = 0;
      int open = 0;
      int maxOpen = 0;
      if (std::sscanf(reply.c_str(), "accepted %d open %d max %d", &accepted, &open, &maxOpen) == 3) {
         counts.accepted = accepted;
         counts.open = open;
         counts.maxOpen = maxOpen;
      }
      return counts;
   }

   void Spawn(const std::vector<std::string>& arguments)
   {
      // One socket pair for the child's standard input and output: a write to a
      // child that has gone fails instead of raising SIGPIPE.
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
         error_ = "socketpair failed";
         return;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
      std::vector<char*> argv;
      for (const std::string& argument : arguments) {
         argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      pid_t pid = 0;
      int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(ends[1]);
      control_ = ends[0];
      if (failed != 0) {
         error_ = "posix_spawn failed: " + std::to_string(failed);
         return;
      }
      process_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (process_ < 0) {
         ::kill(pid, SIGKILL);
         int status = 0;
         ::waitpid(pid, &status, 0);
         error_ = "pidfd_open failed";
      }
   }

   // One command, one reply line; serialised, since the replies share one pipe.
   std::string Command(const std::string& command)
   {
      std::lock_guard<std::mutex> hold(commandLock_);
      std::string line = command + "\n";
      if (control_ < 0 ||
          ::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
         return "";
      }
      std::string reply;
      return ReadLine(reply, kCommandLimit) ? reply : "";
   }

   // The next line of the child's output (without its LF), waiting at most limit.
   bool ReadLine(std::string& line, std::chrono::milliseconds limit)
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
         size_t end = pending_.find('\n');
         if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
         }
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                           std::chrono::steady_clock::now());
         if (control_ < 0 || left.count() <= 0) {
            error_ = "no line in time";
            return false;
         }
         pollfd watched{control_, POLLIN, 0};
         if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            continue;
         }
         char buffer[512];
         ssize_t count = ::recv(control_, buffer, sizeof buffer, 0);
         if (count <= 0) {
            error_ = "the server's output ended";
            return false;
         }
         pending_.append(buffer, static_cast<size_t>(count));
      }
   }

   Kind kind_;
   std::string unixPath_;
   int process_ = -1;
   int control_ = -1;
   uint16_t port_ = 0;
   bool started_ = false;
   std::string error_;
   std::string pending_;
   std::mutex commandLock_;
};

} // namespace OvoTest
