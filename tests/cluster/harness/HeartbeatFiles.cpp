/*
 * Builds the paths of an agent's files on a shared datastore, reads those files back, and finds
 * which processes hold a flock on a path by matching its device and inode against the lock table.
 * The readers take nothing but a path and return plain values, so a missing or malformed file
 * shows in the result's flags and not as an exception. Power-on lists go through one strict parser
 * that moves a single position through the text, whether they come from a file or from a string.
 */
#include "tests/cluster/harness/HeartbeatFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/AgreeingRead.h"

namespace OvoCluster {

namespace {

// A decimal number ending at the line feed at or after position; moves position past it.
bool ReadNumberLine(const std::string& text, size_t& position, int64_t& value)
{
   // At most 18 characters pass, sign included, so std::stoll below cannot overflow an int64_t. An
   // empty line fails too, and on every failure position stays where it was.
   size_t end = text.find('\n', position);
   if (end == std::string::npos || end == position || end - position > 18) {
      return false;
   }
   std::string digits = text.substr(position, end - position);
   size_t start = digits[0] == '-' ? 1 : 0;
   // A lone "-" has start equal to its size and is refused here; without this test all_of over no
   // characters would accept it and std::stoll would throw.
   if (start == digits.size() ||
       !std::all_of(digits.begin() + static_cast<long>(start), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
   }
   value = std::stoll(digits);
   position = end + 1;
   return true;
}

} // namespace

std::string AgentDirectory(const ClusterRun& run, const std::string& datastore)
{
   return run.DatastoreDirectory(datastore) + "/.Palisor-HA/OVO-" + RunFaultDomain(run);
}

std::string HeartbeatFilePath(const ClusterRun& run, const std::string& datastore, const std::string& hostId)
{
   return AgentDirectory(run, datastore) + "/" + hostId + "-hb";
}

std::string PowerOnFilePath(const ClusterRun& run, const std::string& datastore, const std::string& hostId)
{
   return AgentDirectory(run, datastore) + "/" + hostId + "-poweron";
}

HeartbeatFile ReadHeartbeatFile(const std::string& path)
{
   HeartbeatFile file;
   std::ifstream in(path, std::ios::binary);
   struct stat status;
   if (!in || stat(path.c_str(), &status) != 0) {
      return file;
   }
   file.exists = true;
   file.inode = status.st_ino;
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   file.wellFormed = bytes.size() == 8;
   if (file.wellFormed) {
      uint64_t value = 0;
      // The last byte is the most significant, so the loop runs from 7 down to 0: a file beginning
      // 01 02 with six zero bytes after it gives 0x0201, which is 513.
      for (int i = 7; i >= 0; --i) {
         value = value << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
      }
      file.stamp = static_cast<int64_t>(value);
   }
   return file;
}

namespace {

std::vector<pid_t> LockHoldersOnce(const std::string& path)
{
   std::vector<pid_t> holders;
   struct stat status;
   if (stat(path.c_str(), &status) != 0) {
      return holders;
   }
   // The kernel prints the device as "%02x:%02x".
   char device[32];
   // The entry's device is compared as text, so the padding and the hexadecimal must match the
   // kernel's: major 8, minor 17 becomes "08:11".
   snprintf(device, sizeof device, "%02x:%02x", major(status.st_dev), minor(status.st_dev));
   for (const LockEntry& entry : ReadLocks()) {
      // An inode number is unique only within one file system, hence the device in the test as
      // well.
      if (entry.kind == "FLOCK" && entry.inode == status.st_ino && entry.device == device) {
         holders.push_back(entry.pid);
      }
   }
   // A lock taken elsewhere between two pages shifts the entries on, so one can be read twice.
   std::sort(holders.begin(), holders.end());
   // std::unique drops neighbouring duplicates only, which is why the sort comes first.
   holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
   return holders;
}

} // namespace

// The locks of the whole machine come and go meanwhile: read until two passes agree.
std::vector<pid_t> LockHolders(const std::string& path)
{
   return OvoTest::AgreeingRead([&] { return LockHoldersOnce(path); });
}

// Walks the text "7\n0\n1\n3 abc\n" like this: the three number lines leave position at 6, the
// blank is at 7, the id takes bytes 8 to 10, the line feed is at 11, and position ends at 12, the
// text's size. On a failure, the fields read so far stay in the list, with error set and parsed
// false.
PowerOnList ParsePowerOnList(const std::string& text)
{
   PowerOnList list;
   list.exists = true;
   size_t position = 0;
   int64_t isolated = 0;
   int64_t count = 0;
   if (!ReadNumberLine(text, position, list.version)) {
      list.error = "no version line";
      return list;
   }
   if (!ReadNumberLine(text, position, isolated) || (isolated != 0 && isolated != 1)) {
      list.error = "no isolated line of 0 or 1";
      return list;
   }
   list.isolated = isolated == 1;
   if (!ReadNumberLine(text, position, count) || count < 0) {
      list.error = "no count line";
      return list;
   }
   for (int64_t index = 0; index < count; ++index) {
      size_t blank = text.find(' ', position);
      // Nine digits at most keep std::stoul in range and the sum of blank, 1 and length far from
      // wrapping.
      if (blank == std::string::npos || blank == position || blank - position > 9) {
         list.error = "VM " + std::to_string(index) + " has no length";
         return list;
      }
      const std::string digits = text.substr(position, blank - position);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
         list.error = "VM " + std::to_string(index) + " has no length";
         return list;
      }
      const size_t length = std::stoul(digits);
      // The length decides where the id ends, so an id may itself hold blanks or line feeds. The
      // size is tested first, so that the index is valid when the line feed is looked up.
      if (blank + 1 + length >= text.size() || text[blank + 1 + length] != '\n') {
         list.error = "VM " + std::to_string(index) + " is not " + digits + " bytes and a line feed";
         return list;
      }
      list.vms.push_back(text.substr(blank + 1, length));
      position = blank + 1 + length + 1;
   }
   // A count smaller than the number of VMs written ends up here; one that is too large fails in
   // the loop at the first VM without a length.
   if (position != text.size()) {
      list.error = "more after the last VM";
      return list;
   }
   list.parsed = true;
   return list;
}

PowerOnList ReadPowerOnList(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      // The default list has exists false, which tells a file that cannot be opened from one that
      // is there but does not parse.
      return PowerOnList();
   }
   return ParsePowerOnList(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

} // namespace OvoCluster
