#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace KelpdStandin {

// One request or task end as the journal keeps it.
struct JournalEntry {
   std::string vmPath;
   std::string moId;
   std::string operation;
   std::string task;
   std::string outcome;
};

// "<dir>/journal", one line per entry, each one write (O_APPEND) and synced
// before Write returns:
// "<monotonic µs> host=<h> vm=<path> moId=<id> op=<op> task=<id> outcome=<o>"
// with "-" for an empty field; blanks and line ends in a field become "_".
class JournalFile {
public:
   JournalFile(const std::string& directory, const std::string& hostName);
   ~JournalFile();
   JournalFile(const JournalFile&) = delete;
   JournalFile& operator=(const JournalFile&) = delete;

   void Write(const JournalEntry& entry);
   const std::string& GetPath() const { return path_; }

private:
   std::string path_;
   std::string hostName_;
   std::mutex lock_;
   int fd_ = -1;
};

int64_t MonotonicMicros();

} // namespace KelpdStandin
