#include "tests/cluster/harness/KeptLogs.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace OvoCluster {

namespace {

// Each file starts with a header like the one before but for its times.
constexpr const char* kHeaderMark = " - time the service was last started ";

// "<name>.log", "<name>-<n>.log" or "<name>-<n>.log.gz"; not another log of
// the directory that starts with the name ("<name>-profiler-1.log").
bool IsKeptName(const std::string& file, const std::string& name)
{
   if (file == name + ".log") {
      return true;
   }
   const std::string prefix = name + "-";
   if (file.rfind(prefix, 0) != 0) {
      return false;
   }
   const size_t dot = file.find('.', prefix.size());
   if (dot == prefix.size() || dot == std::string::npos) {
      return false;
   }
   for (size_t at = prefix.size(); at < dot; ++at) {
      if (file[at] < '0' || file[at] > '9') {
         return false;
      }
   }
   const std::string extension = file.substr(dot);
   return extension == ".log" || extension == ".log.gz";
}

// Each line of the file, plain or compressed, until visit returns false.
void ForEachLine(const std::string& path, const std::function<bool(const std::string&)>& visit)
{
   gzFile file = gzopen(path.c_str(), "rb");
   if (file == nullptr) {
      return;
   }
   std::string line;
   char buffer[8192];
   for (;;) {
      const int got = gzread(file, buffer, sizeof buffer);
      if (got <= 0) {
         break;
      }
      bool more = true;
      for (int at = 0; at < got && more; ++at) {
         if (buffer[at] != '\n') {
            line += buffer[at];
            continue;
         }
         more = visit(line);
         line.clear();
      }
      if (!more) {
         gzclose(file);
         return;
      }
   }
   if (!line.empty()) {
      visit(line);
   }
   gzclose(file);
}

} // namespace

std::vector<std::string> KeptLogFiles(const std::string& directory, const std::string& name)
{
   std::vector<std::pair<std::filesystem::file_time_type, std::string>> files;
   std::error_code error;
   for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      const std::string file = entry.path().filename().string();
      if (!IsKeptName(file, name)) {
         continue;
      }
      std::error_code statError;
      if (entry.is_symlink(statError) || !entry.is_regular_file(statError)) {
         continue;
      }
      files.emplace_back(entry.last_write_time(statError), entry.path().string());
   }
   std::sort(files.begin(), files.end());
   std::vector<std::string> paths;
   for (const auto& file : files) {
      paths.push_back(file.second);
   }
   return paths;
}

bool FirstKeptLogLine(const std::string& directory, const std::string& name, std::string& line)
{
   bool found = false;
   for (const std::string& path : KeptLogFiles(directory, name)) {
      ForEachLine(path, [&](const std::string& text) {
         line = text;
         found = !text.empty() && text.find(kHeaderMark) == std::string::npos;
         return !found;
      });
      if (found) {
         return true;
      }
   }
   return false;
}

bool KeptLogsHold(const std::string& directory, const std::string& name, const std::string& line)
{
   bool held = false;
   for (const std::string& path : KeptLogFiles(directory, name)) {
      ForEachLine(path, [&](const std::string& text) {
         held = text == line;
         return !held;
      });
      if (held) {
         return true;
      }
   }
   return false;
}

} // namespace OvoCluster
