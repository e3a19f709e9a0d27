#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Cluster {

// A protect list of the management server for one datastore: the VM metadata
// version it comes from, whether it replaces the datastore's whole protection
// state, and the VMs (configuration file paths) with their protected flag.
// Reached as ClusterDatastore::DWProtectList; the holder's lock guards it.
class DWProtectList : public Lattix::ObjectImpl {
public:
   DWProtectList(int64_t version, bool fullUpdate) : version(version), fullUpdate(fullUpdate) {}

   int64_t version;
   bool fullUpdate;
   std::unordered_map<std::string, bool> vms;
};

} // namespace Cluster
} // namespace Ivex
