#pragma once

#include <functional>
#include <string>
#include <vector>

namespace OvoCluster {

// Waits until the check holds; false after the time. The check runs again at
// every change inotify reports in the directories (writes, creations,
// removals, renames) and at least every 250 ms: a directory made later is
// watched once it exists, an event can come between a check and the wait, and
// a lock change or a process that ends without writing leaves no trace.
bool WaitDirectories(const std::vector<std::string>& directories, const std::function<bool()>& check,
                     int timeoutMs);

} // namespace OvoCluster
