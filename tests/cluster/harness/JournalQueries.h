#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cluster/harness/Oracle.h"

// Questions the scenarios ask of a stand-in journal; a line is matched by the
// start of its text.
namespace OvoCluster {

inline const std::string kMasterReport = "ClusterState state=3";
inline const std::string kSlaveReport = "ClusterState state=2";

inline bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

// The master's report of the host as a Live slave.
inline std::string LiveReport(const std::string& hostId) { return "SlaveState host=" + hostId + " state=0"; }

inline bool Has(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   return std::any_of(journal.begin(), journal.end(),
                      [&](const JournalLine& line) { return StartsWith(line.Text(), prefix); });
}

// The first line starting with the prefix, or null.
inline const JournalLine* First(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   auto line = std::find_if(journal.begin(), journal.end(),
                            [&](const JournalLine& entry) { return StartsWith(entry.Text(), prefix); });
   return line == journal.end() ? nullptr : &*line;
}

inline size_t Count(const std::vector<JournalLine>& journal, const std::string& prefix)
{
   return static_cast<size_t>(std::count_if(journal.begin(), journal.end(),
                                            [&](const JournalLine& line) { return StartsWith(line.Text(), prefix); }));
}

// The role and slave reports: what any change of the cluster shows.
inline std::vector<JournalLine> ClusterReports(const std::vector<JournalLine>& journal)
{
   std::vector<JournalLine> reports;
   std::copy_if(journal.begin(), journal.end(), std::back_inserter(reports), [](const JournalLine& line) {
      return line.event == "ClusterState" || line.event == "SlaveState";
   });
   return reports;
}

} // namespace OvoCluster
