#include "tests/support/standin/StandinJournal.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace OvoStandin {

namespace {

std::string FromEnvironment(const char* variable)
{
   const char* value = getenv(variable);
   return value != nullptr ? std::string(value) : std::string();
}

struct JournalFile {
   std::mutex lock;
   // Tells the syncer of each line written.
   std::condition_variable written;
   int fd = -1;
   bool opened = false;
   uint64_t lines = 0;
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

// Makes what was written durable, one sync for every line written while the
// last one ran, so that no writer waits on the disk. The file stays open for
// the process's life.
void SyncLines(JournalFile& file)
{
   NameStandinThread("journal");
   uint64_t synced = 0;
   std::unique_lock<std::mutex> guard(file.lock);
   for (;;) {
      file.written.wait(guard, [&]() { return file.lines != synced; });
      synced = file.lines;
      guard.unlock();
      fdatasync(file.fd);
      guard.lock();
   }
}

} // namespace

void NameStandinThread(const char* name)
{
   pthread_setname_np(pthread_self(), (std::string(kStandinThreadPrefix) + name).substr(0, 15).c_str());
}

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
         try {
            // Detached: it must not hold up the process's exit.
            std::thread(SyncLines, std::ref(file)).detach();
         } catch (const std::system_error&) {
            // Without a thread the lines are still written, only not synced.
         }
         WriteLine(file.fd, std::to_string(MonotonicMicros()) + " start pid=" + std::to_string(getpid()) + "\n");
         ++file.lines;
      }
   }
   if (file.fd >= 0) {
      // One write per line, so a reader never sees half of one, and under the
      // lock, so a killed process has lost none it wrote.
      WriteLine(file.fd, std::to_string(MonotonicMicros()) + " " + event + "\n");
      ++file.lines;
      file.written.notify_one();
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
