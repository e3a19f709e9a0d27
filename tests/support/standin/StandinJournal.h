#pragma once

#include <cstdint>
#include <string>

// The stand-ins' journal: one line per event, "<CLOCK_MONOTONIC µs> <event>[ <fields>]",
// appended to "journal" in the directory OVO_STANDIN_JOURNAL names (the harness's
// own). Without the variable nothing is written. Lines of one process never
// interleave; each start of the program begins with a "start pid=<pid>" line.
// Each line is written before Journal returns, so a killed process loses none,
// and a thread of the journal's makes the lines durable soon after, so that
// no caller waits on the disk.
namespace OvoStandin {

constexpr const char* kJournalDirectoryVariable = "OVO_STANDIN_JOURNAL";
constexpr const char* kJournalFileName = "journal";

int64_t MonotonicMicros();
void Journal(const std::string& event);

// Names the calling thread kStandinThreadPrefix + name (name at most 7
// characters), so that a benchmark can tell the stand-ins' time from the agent's.
constexpr const char* kStandinThreadPrefix = "standin-";
void NameStandinThread(const char* name);

// A journal of a test's own: the same lines, appended to "journal" in the
// directory given (which must exist; std::runtime_error otherwise), without
// the "start" line. Each line is one write, readable when Write returns;
// nothing is synced.
class JournalWriter {
public:
   explicit JournalWriter(const std::string& directory);
   ~JournalWriter();
   JournalWriter(const JournalWriter&) = delete;
   JournalWriter& operator=(const JournalWriter&) = delete;

   void Write(const std::string& event);
   // "<directory>/journal".
   const std::string& GetPath() const { return path_; }

private:
   std::string path_;
   int fd_ = -1;
};

// The directory of the harness's word to the stand-ins (OVO_STANDIN_CONTROL),
// with a "/" at its end; empty without the variable.
constexpr const char* kControlDirectoryVariable = "OVO_STANDIN_CONTROL";
std::string ControlDirectory();
// The first line of a control file, without its line end; empty when absent.
std::string ReadControl(const std::string& name);

} // namespace OvoStandin
