#pragma once

#include <sys/types.h>

#include "lattix/main/Logger.h"

namespace Lattix {
namespace System {

// What the child of a command needs between fork and exec, prepared in the
// parent so that the child makes only async-signal-safe calls.
struct ChildLaunch {
   const char* path;
   char* const* argv;
   char* const* envp;
   // Null: the child stays in the parent's directory.
   const char* workingDirectory;
   // The child's ends (0, 1, 2) and the parent's ends it closes.
   int stdinRead;
   int stdinWrite;
   int stdoutRead;
   int stdoutWrite;
   // -1 each with merged output.
   int stderrRead;
   int stderrWrite;
};

// Forks a child that leads a process group of its own and executes the
// program; -1 with errno when the fork failed. Setup failures of the child
// come back over a close-on-exec pipe and are logged here by the parent.
pid_t ForkExecChild(const ChildLaunch& launch, Service::Logger* logger);

} // namespace System
} // namespace Lattix
