#pragma once

namespace Lattix {
namespace System {

// Starts the process-wide reaper of child processes on the calling thread's
// pool (once per process); false when it could not be started.
bool StartChildReaper();

} // namespace System
} // namespace Lattix
