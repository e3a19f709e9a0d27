#include "tests/support/kelpd/StandinJournalFile.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace KelpdStandin {

namespace {

std::string Field(const std::string& text)
{
   if (text.empty()) {
      return "-";
   }
   std::string clean = text;
   for (char& c : clean) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
         c = '_';
      }
   }
   return clean;
}

} // namespace

int64_t MonotonicMicros()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

JournalFile::JournalFile(const std::string& directory, const std::string& hostName)
   : path_(directory + "/journal"), hostName_(hostName)
{
   fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   if (fd_ < 0) {
      throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
   }
}

JournalFile::~JournalFile()
{
   close(fd_);
}

void JournalFile::Write(const JournalEntry& entry)
{
   std::string line = std::to_string(MonotonicMicros()) + " host=" + Field(hostName_) + " vm=" +
                      Field(entry.vmPath) + " moId=" + Field(entry.moId) + " op=" + Field(entry.operation) +
                      " task=" + Field(entry.task) + " outcome=" + Field(entry.outcome) + "\n";
   std::lock_guard<std::mutex> hold(lock_);
   // One write keeps the line whole beside other writers of the file.
   ssize_t written;
   do {
      written = write(fd_, line.data(), line.size());
   } while (written < 0 && errno == EINTR);
   if (written != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("journal write failed: " + path_);
   }
   fsync(fd_);
}

} // namespace KelpdStandin
