#pragma once

#include "lattix/posix/ThreadPosix.h"

namespace Lattix {
namespace System {

// Makes the object the calling thread's current thread (taking a reference); the
// thread must not have one yet.
void SetCurrentThread(ThreadPosix* thread);

} // namespace System
} // namespace Lattix
