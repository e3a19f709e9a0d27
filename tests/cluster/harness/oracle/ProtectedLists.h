#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A datastore's protected-list file ("<datastore>/.Palisor-HA/OVO-<fault
// domain>/protectedlist"), read with the tests' own layout decoder: header
// and record checksums, magic numbers, zero padding, one entry per slot.
namespace OvoCluster {
namespace Oracle {

struct ProtectedList {
   bool exists = false;
   // No problem found: every checksum matches and every byte is where the layout wants it.
   bool valid = false;
   std::vector<std::string> problems;
   uint64_t version = 0;
   // The configuration paths of the slots in use, in slot order.
   std::vector<std::string> vms;
};

std::string ProtectedListPath(const std::string& datastoreDirectory, const std::string& faultDomainId);

ProtectedList DecodeProtectedList(const std::string& bytes);
// exists false when there is no file.
ProtectedList ReadProtectedList(const std::string& path);

// Together the lists hold exactly the expected VMs: an absent or invalid list,
// a VM missing, one not expected and one listed twice are each named.
std::vector<std::string> ProtectedListViolations(const std::vector<std::string>& paths,
                                                 const std::set<std::string>& expected);

} // namespace Oracle
} // namespace OvoCluster
