#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/posix/ChildLaunch.h"

namespace Lattix {
namespace System {

// On the hypervisor kernel the child is forked and executed by the kernel's
// user library, bound by name on first use.
bool UsesHypervisorFork();
// Test seams: take the library's path even off the hypervisor kernel, and
// where the library is ("/lib64/libzukuser.so.0" by default).
void SetHypervisorForkForTesting(bool enabled);
void SetHypervisorForkLibraryPath(const std::string& path);

// Runs the program through the library's fork-exec entry point with the
// child's three ends; the child leads a process group of its own. -1 with
// errorText when the entry point failed; throws FileIOException (working
// directory) or InvalidStateException (library).
pid_t HypervisorForkExec(const ChildLaunch& launch, const std::vector<std::string>& arguments,
                         Service::Logger* logger, std::string& errorText);

} // namespace System
} // namespace Lattix
