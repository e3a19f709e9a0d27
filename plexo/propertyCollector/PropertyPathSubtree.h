#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Plexo {

// The lengths of the path's proper ancestors, shortest first (none for a
// single component). Malformed text throws the InvalidProperty fault.
void GetAncestorLengths(const std::string& path, std::vector<size_t>& lengths);

// The path lies below the root: a longer path that goes on at a "." or "["
// after it.
bool IsBelowPath(const std::string& path, const std::string& root);

// In property-path order the paths below a root follow it, but not always
// next to each other: a sibling that continues the root's last name with a
// digit ("disks2" beside "disks.length" and "disks[\"a\"]") sorts between
// them. Every path below the root lies in the run of paths that begin with
// the root's text; this answers whether a path that sorts after the root is
// past that run, so that a walk over the root's subtree can stop.
bool IsPastSubtree(const std::string& path, const std::string& root);

} // namespace Plexo
