/*
 * Turns protected-list files into problem texts a cluster test can print. The bytes of each path
 * go through the ClusterFiles decoder and the slots in use become VM names.
 * ProtectedListViolations pools the names of all its paths before it holds them against the
 * expected set, so a VM may stand in whichever of the lists.
 */
#include "tests/cluster/harness/oracle/ProtectedLists.h"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoCluster {
namespace Oracle {

namespace Files = OvoTest::ClusterFiles;

std::string ProtectedListPath(const std::string& datastoreDirectory, const std::string& faultDomainId)
{
   return Files::AgentDirectory(datastoreDirectory, faultDomainId) + "/" + Files::kProtectedListFileName;
}

ProtectedList DecodeProtectedList(const std::string& bytes)
{
   ProtectedList list;
   list.exists = true;
   Files::ListFile decoded;
   try {
      decoded = Files::DecodeListFile(bytes);
   } catch (const std::out_of_range& error) {
      // Only the problem is recorded: valid stays false and vms empty, so a VM that stood in this
      // list alone is also reported as not listed.
      list.problems.push_back(error.what());
      return list;
   }
   list.problems = decoded.problems;
   list.version = decoded.version;
   // Slots are taken over even when the decoder found problems, so vms may be filled while valid
   // is false.
   for (const auto& slot : decoded.slots) {
      if (slot) {
         list.vms.push_back(slot->cfgPath);
      }
   }
   list.valid = list.problems.empty();
   return list;
}

ProtectedList ReadProtectedList(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return ProtectedList();
   }
   return DecodeProtectedList(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::vector<std::string> ProtectedListViolations(const std::vector<std::string>& paths,
                                                 const std::set<std::string>& expected)
{
   std::vector<std::string> violations;
   std::map<std::string, int> listed;
   for (const std::string& path : paths) {
      ProtectedList list = ReadProtectedList(path);
      if (!list.exists) {
         violations.push_back("no protected list at " + path);
         continue;
      }
      for (const std::string& problem : list.problems) {
         violations.push_back(path + ": " + problem);
      }
      for (const std::string& vm : list.vms) {
         // The count runs across all paths, and testing for exactly 2 names a VM once: three
         // entries still give one violation.
         if (++listed[vm] == 2) {
            violations.push_back(vm + " is listed more than once");
         }
      }
   }
   for (const std::string& vm : expected) {
      if (listed.count(vm) == 0) {
         violations.push_back(vm + " is protected but not listed");
      }
   }
   for (const auto& entry : listed) {
      if (expected.count(entry.first) == 0) {
         violations.push_back(entry.first + " is listed but not protected");
      }
   }
   return violations;
}

} // namespace Oracle
} // namespace OvoCluster
