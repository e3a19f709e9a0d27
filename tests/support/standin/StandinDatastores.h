#pragma once

#include <cstdint>
#include <map>
#include <string>

// The stand-in inventory's datastores, reported on the notification bus as
// the cluster manager reads them: the directories below "/ulmo/volumes" (type
// 1), each accessible while it can be read and searched, less those the
// harness's word removes or makes inaccessible (StandinReports.h). One
// complete list of additions first, then, looked at each second, an addition,
// removal or accessibility change for each datastore that changed. Each
// notification is journalled as "DsStateChange complete=<0|1>" followed by
// " <root path>:<change type>:<accessible 0|1>" per record.
namespace OvoStandin {

// Network file datastores.
constexpr int32_t kStandinDatastoreType = 1;

// Root path to accessibility, as the directories are now.
std::map<std::string, bool> ReadDatastores();

// Publishes the complete list and starts following the directories; later
// calls do nothing.
void StartDatastoreReports();

} // namespace OvoStandin
