/*
 * Builds directory paths as plain text, the cluster path on top of the HA path: root "/ds" and id
 * "7" give "/ds/.Palisor-HA/OVO-7".
 */
#include "common/YoxQavDirectories.h"

namespace YoxQav {

namespace {

const char kHaDirectoryName[] = ".Palisor-HA";
const char kClusterDirectoryPrefix[] = "OVO-";

} // namespace

std::string GetHaDirectory(const std::string& datastoreRoot)
{
   return datastoreRoot + "/" + kHaDirectoryName;
}

std::string GetClusterDirectory(const std::string& datastoreRoot, const std::string& clusterId)
{
   return GetHaDirectory(datastoreRoot) + "/" + kClusterDirectoryPrefix + clusterId;
}

} // namespace YoxQav
