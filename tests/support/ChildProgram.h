#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace OvoTest {

// A program started with all it needs made before the fork: its arguments,
// its environment, the files and descriptors it gets. A test process has
// threads (the framework's pools, a sanitizer's), and one of them may hold a
// lock at the fork (the allocator's among them) that nobody releases in the
// child: until its exec the child calls only async-signal-safe functions.
class ChildProgram {
public:
   // arguments[0] is the program's path.
   explicit ChildProgram(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

   // In the child's environment, beside (or in place of) this process's own;
   // the last value set for a name holds.
   ChildProgram& Set(const std::string& name, const std::string& value)
   {
      settings_.emplace_back(name, value);
      return *this;
   }
   ChildProgram& Directory(const std::string& path)
   {
      directory_ = path;
      return *this;
   }
   // The child's descriptor target is this process's source.
   ChildProgram& Descriptor(int target, int source)
   {
      descriptors_.emplace_back(target, source);
      return *this;
   }
   // The child's descriptor target writes to the file, made anew.
   ChildProgram& OutputFile(int target, const std::string& path)
   {
      files_.emplace_back(target, path);
      return *this;
   }
   // The child is killed when the thread that started it ends, and never
   // runs when that happened before it could say so.
   ChildProgram& DieWithParent()
   {
      dieWithParent_ = true;
      return *this;
   }

   // The child's pid; -1 when a file could not be opened or the fork failed.
   // The child exits 126 when it could not set itself up, 127 when the exec failed.
   pid_t Start()
   {
      std::vector<std::string> environment = EnvironmentText();
      std::vector<char*> envp = Pointers(environment);
      std::vector<char*> argv = Pointers(arguments_);
      std::vector<std::pair<int, int>> descriptors = descriptors_;
      std::vector<int> opened;
      for (const auto& file : files_) {
         int fd = open(file.second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
         if (fd < 0) {
            CloseAll(opened);
            return -1;
         }
         opened.push_back(fd);
         descriptors.emplace_back(file.first, fd);
      }
      // Room for the child's moved descriptors, so that it allocates nothing.
      std::vector<int> moved(descriptors.size(), -1);
      const char* directory = directory_.empty() ? nullptr : directory_.c_str();
      const bool dieWithParent = dieWithParent_;
      sigset_t none;
      sigemptyset(&none);
      pid_t parent = getpid();
      pid_t pid = fork();
      if (pid == 0) {
         if (dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
            _exit(126);
         }
         sigprocmask(SIG_SETMASK, &none, nullptr);
         // Out of the way first: a source may be another entry's target.
         for (size_t i = 0; i < descriptors.size(); ++i) {
            moved[i] = fcntl(descriptors[i].second, F_DUPFD_CLOEXEC, 100);
            if (moved[i] < 0) {
               _exit(126);
            }
         }
         for (size_t i = 0; i < descriptors.size(); ++i) {
            if (dup2(moved[i], descriptors[i].first) < 0) {
               _exit(126);
            }
         }
         if (directory != nullptr && chdir(directory) != 0) {
            _exit(126);
         }
         execve(argv[0], argv.data(), envp.data());
         _exit(127);
      }
      CloseAll(opened);
      return pid;
   }

private:
   static std::vector<char*> Pointers(std::vector<std::string>& texts)
   {
      std::vector<char*> pointers;
      for (std::string& text : texts) {
         pointers.push_back(text.data());
      }
      pointers.push_back(nullptr);
      return pointers;
   }

   static void CloseAll(const std::vector<int>& descriptors)
   {
      for (int fd : descriptors) {
         close(fd);
      }
   }

   // Whether a setting after the index names the same variable.
   bool SetAgain(const std::string& name, size_t index) const
   {
      for (size_t later = index; later < settings_.size(); ++later) {
         if (settings_[later].first == name) {
            return true;
         }
      }
      return false;
   }

   // This process's environment with the settings in place.
   std::vector<std::string> EnvironmentText() const
   {
      std::vector<std::string> text;
      for (char** entry = environ; *entry != nullptr; ++entry) {
         const char* equals = std::strchr(*entry, '=');
         std::string name = equals == nullptr ? *entry : std::string(*entry, equals - *entry);
         if (!SetAgain(name, 0)) {
            text.emplace_back(*entry);
         }
      }
      for (size_t index = 0; index < settings_.size(); ++index) {
         if (!SetAgain(settings_[index].first, index + 1)) {
            text.push_back(settings_[index].first + "=" + settings_[index].second);
         }
      }
      return text;
   }

   std::vector<std::string> arguments_;
   std::vector<std::pair<std::string, std::string>> settings_;
   std::string directory_;
   std::vector<std::pair<int, int>> descriptors_;
   std::vector<std::pair<int, std::string>> files_;
   bool dieWithParent_ = false;
};

// This test program again, running only the (disabled) case that plays a
// child's part: a fresh process, never a copy of this one.
inline ChildProgram ThisProgramRunning(const std::string& testName)
{
   char self[PATH_MAX] = {};
   ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
   std::string path = length > 0 ? std::string(self, static_cast<size_t>(length)) : "/proc/self/exe";
   return ChildProgram({path, "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"});
}

} // namespace OvoTest
