#pragma once

#include <string>

// The agent's directories below a datastore's root. Both only concatenate.
namespace YoxQav {

// root + "/" + ".Palisor-HA"
std::string GetHaDirectory(const std::string& datastoreRoot);
// root + "/" + ".Palisor-HA" + "/" + "OVO-" + clusterId
std::string GetClusterDirectory(const std::string& datastoreRoot, const std::string& clusterId);

} // namespace YoxQav
