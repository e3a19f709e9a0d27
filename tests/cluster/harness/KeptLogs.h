#pragma once

#include <string>
#include <vector>

// The agent's rolling log as its directory keeps it: "<name>.log" (a link to
// the file in use), "<name>-<n>.log" and, rolled and compressed,
// "<name>-<n>.log.gz". The one place the harness reads an agent's log: to see
// that a flood did not roll the lines of before it out of the kept files.
namespace OvoCluster {

// The kept files of the log (no links), oldest first by their last change.
std::vector<std::string> KeptLogFiles(const std::string& directory, const std::string& name);

// The first line of the oldest kept file but the file's header (which every
// file starts with, but for its times); false when there is none.
bool FirstKeptLogLine(const std::string& directory, const std::string& name, std::string& line);

// Whether a kept file holds the line (whole).
bool KeptLogsHold(const std::string& directory, const std::string& name, const std::string& line);

} // namespace OvoCluster
