#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/YoxXml.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

namespace OvoTest {

// The result-filter table the agent ships with (agent/service/yoxResultFilter.xml).
inline std::string ResultFilterTable()
{
   return TempDir::Read(OVO_RESULT_FILTER_TABLE);
}

// The directories an agent starts from, below one directory: "cfg" (ovo.cfg),
// "ssl" (the host certificate and key), "run" (the PID file), "log" and
// "install" (the result-filter table), with the environment variables that
// point the agent at them.
class AgentHome {
public:
   // With create, makes the tree: the certificate of SslTest::Certificates'
   // "server", the result-filter table (ResultFilterTable) and an ovo.cfg. A
   // death test's child names its parent's tree without making it again.
   AgentHome(const std::string& root, bool create)
      : root_(root)
   {
      if (!create) {
         return;
      }
      for (const char* name : {"cfg", "ssl", "run", "log", "install"}) {
         mkdir(Dir(name).c_str(), 0700);
      }
      const SslTest::Certificates& certificates = SslTest::Certificates::Get();
      TempDir::WriteFile(Dir("ssl") + "/rui.crt", TempDir::Read(certificates.Pem("server")));
      TempDir::WriteFile(Dir("ssl") + "/rui.key", TempDir::Read(certificates.Key("server")));
      TempDir::WriteFile(Dir("install") + "/yoxResultFilter.xml", ResultFilterTable());
      WriteConfig("");
   }

   std::string Dir(const std::string& name) const { return root_ + "/" + name; }
   std::string Root() const { return root_; }
   std::string PidFile() const { return Dir("run") + "/quandrel-ovo.PID"; }
   std::string ConfigFile() const { return Dir("cfg") + "/ovo.cfg"; }

   // ovo.cfg with its log settings and body inside the root element.
   void WriteConfig(const std::string& body) const
   {
      TempDir::WriteFile(ConfigFile(), "<ConfigRoot><log><directory>" + Dir("log") +
                                          "</directory><name>ovo</name><outputToConsole>false</outputToConsole>"
                                          "</log>" +
                                          body + "</ConfigRoot>");
   }

   std::vector<std::pair<std::string, std::string>> Environment() const
   {
      return {{"OVO_CONFIG_DIRECTORY", Dir("cfg")},
              {"OVO_SSL_DIRECTORY", Dir("ssl")},
              {"OVO_PID_FILE", PidFile()},
              {"OVO_INSTALL_ROOT", Dir("install") + "/"},
              {"OVO_SIMULATOR_MARKER", Dir("cfg") + "/mockupZurHost.txt"}};
   }

   // In a child: the agent's environment and the root as working directory.
   void Enter() const
   {
      for (const auto& entry : Environment()) {
         setenv(entry.first.c_str(), entry.second.c_str(), 1);
      }
      if (chdir(root_.c_str()) != 0) {
         _exit(3);
      }
   }

   // The text of the rolling log files, oldest first ("ovo.log" only links the current one).
   std::string LogText() const
   {
      std::string text;
      for (int number = 1; number <= 9; ++number) {
         text += TempDir::Read(Dir("log") + "/ovo-" + std::to_string(number) + ".log");
      }
      return text;
   }

private:
   std::string root_;
};

// A whole agent binds fixed ports (9089 on localhost, 8182 on every address): the
// tests that run one outside a network namespace take turns on this lock, held
// until the object goes (or, in a death test's child, until the child ends).
class AgentPortsLock {
public:
   AgentPortsLock()
      : fd_(open("/tmp/ovo-test-agent-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
   {
      while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
   }
   ~AgentPortsLock()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   AgentPortsLock(const AgentPortsLock&) = delete;
   AgentPortsLock& operator=(const AgentPortsLock&) = delete;

private:
   int fd_;
};

// A child process running program with arguments in the home's environment and
// working directory, its standard output and error captured in files.
// It holds the AgentPortsLock while it lives.
class AgentProcess {
public:
   // extra: variables set after the home's own.
   AgentProcess(const AgentHome& home, const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& extra = {})
      : out_(home.Root() + "/child.out"), err_(home.Root() + "/child.err")
   {
      std::vector<std::string> words = {program};
      words.insert(words.end(), arguments.begin(), arguments.end());
      ChildProgram child(words);
      for (const auto& entry : home.Environment()) {
         child.Set(entry.first, entry.second);
      }
      for (const auto& entry : extra) {
         child.Set(entry.first, entry.second);
      }
      pid_ = child.Directory(home.Root()).OutputFile(1, out_).OutputFile(2, err_).Start();
   }
   ~AgentProcess()
   {
      if (pid_ > 0 && !reaped_) {
         kill(pid_, SIGKILL);
         Wait();
      }
   }

   pid_t Pid() const { return pid_; }
   void Signal(int number) const { kill(pid_, number); }

   // The exit status, or 1000 + the signal number that ended it.
   int Wait()
   {
      if (!reaped_) {
         int raw = 0;
         while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
         }
         reaped_ = true;
         status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
      }
      return status_;
   }

   // Whether the process ended within the time, reaping it then.
   bool WaitFor(std::chrono::milliseconds limit)
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
         int raw = 0;
         pid_t done = waitpid(pid_, &raw, WNOHANG);
         if (done == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
   }

   std::string Out() const { return TempDir::Read(out_); }
   std::string Err() const { return TempDir::Read(err_); }

private:
   AgentPortsLock ports_;
   std::string out_;
   std::string err_;
   pid_t pid_ = -1;
   bool reaped_ = false;
   int status_ = -1;
};

// Polls until the condition holds or the time is up; true when it held.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

} // namespace OvoTest
