#include "tests/support/standin/StandinJournal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace OvoStandin {

namespace {

std::string FromEnvironment(const char* variable)
{
   const char* value = getenv(variable);
   return value != nullptr ? std::string(value) : std::string();
}

struct JournalFile {
   std::mutex lock;
   int fd = -1;
   bool opened = false;
};

JournalFile& File()
{
   static JournalFile* file = new JournalFile;
   return *file;
}

void WriteLine(int fd, const std::string& line)
{
   size_t done = 0;
   while (done < line.size()) {
      ssize_t written = write(fd, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) {
         continue;
      }
      if (written <= 0) {
         return;
      }
      done += static_cast<size_t>(written);
   }
}

} // namespace

int64_t MonotonicMicros()
{
   timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void Journal(const std::string& event)
{
   JournalFile& file = File();
   std::lock_guard<std::mutex> guard(file.lock);
   if (!file.opened) {
      file.opened = true;
      std::string directory = FromEnvironment(kJournalDirectoryVariable);
      if (!directory.empty()) {
         file.fd = open((directory + "/" + kJournalFileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
      }
      if (file.fd >= 0) {
         WriteLine(file.fd, std::to_string(MonotonicMicros()) + " start pid=" + std::to_string(getpid()) + "\n");
      }
   }
   if (file.fd >= 0) {
      // One write per line, so a reader never sees half of one.
      WriteLine(file.fd, std::to_string(MonotonicMicros()) + " " + event + "\n");
   }
}

JournalWriter::JournalWriter(const std::string& directory) : path_(directory + "/" + kJournalFileName)
{
   fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd_ < 0) {
      throw std::runtime_error("cannot open the journal " + path_);
   }
}

JournalWriter::~JournalWriter()
{
   if (fd_ >= 0) {
      close(fd_);
   }
}

void JournalWriter::Write(const std::string& event)
{
   WriteLine(fd_, std::to_string(MonotonicMicros()) + " " + event + "\n");
}

std::string ControlDirectory()
{
   std::string directory = FromEnvironment(kControlDirectoryVariable);
   if (!directory.empty() && directory.back() != '/') {
      directory += '/';
   }
   return directory;
}

std::string ReadControl(const std::string& name)
{
   std::string directory = ControlDirectory();
   if (directory.empty()) {
      return std::string();
   }
   std::ifstream in(directory + name);
   std::string line;
   std::getline(in, line);
   while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
   }
   return line;
}

} // namespace OvoStandin
