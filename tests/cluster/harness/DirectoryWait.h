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

// Once asked (the soak on SIGINT or SIGTERM), every wait of the harness ends
// at once with false, so that the run in progress goes on to its teardown.
void StopWaits();
bool WaitsStopped();

} // namespace OvoCluster
