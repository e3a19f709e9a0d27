#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace OvoTest {

// A child process whose standard input and output are one end of a socket
// pair, the other end being the control socket here. Such a child ends when
// its input closes, so a test that dies never leaves it behind; the destructor
// ends that input, kills the child if it lingers, and reaps it.
class ChildWithControlSocket {
public:
   // arguments[0] is the program's path.
   explicit ChildWithControlSocket(const std::vector<std::string>& arguments) { Spawn(arguments); }

   ~ChildWithControlSocket()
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
   ChildWithControlSocket(const ChildWithControlSocket&) = delete;
   ChildWithControlSocket& operator=(const ChildWithControlSocket&) = delete;

   // Why the last start, read or write failed.
   const std::string& Error() const { return error_; }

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
            error_ = "the child's output ended";
            return false;
         }
         pending_.append(buffer, static_cast<size_t>(count));
      }
   }

   // Writes the text whole to the child's input; false when the child has gone.
   bool Write(const std::string& text)
   {
      if (control_ < 0 ||
          ::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
         error_ = "the child's input is closed";
         return false;
      }
      return true;
   }

private:
   static constexpr std::chrono::milliseconds kStopLimit{5000};

   void Spawn(const std::vector<std::string>& arguments)
   {
      // A socket rather than pipes: a write to a child that has gone fails
      // instead of raising SIGPIPE.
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

   int process_ = -1;
   int control_ = -1;
   std::string error_;
   std::string pending_;
};

} // namespace OvoTest
