#pragma once

namespace Lattix {
namespace System {

// The process's ioctl: the system's, except that FIONBIO on a descriptor whose
// driver answers ENOTTY is done through the O_NONBLOCK status flag.
extern "C" int IoctlFionbioCompat(int fd, unsigned long request, void* argument);

// Test seam: the ioctl the shim forwards to; null restores the system's.
using NextIoctl = int (*)(int fd, unsigned long request, void* argument);
void SetNextIoctlForTesting(NextIoctl next);

} // namespace System
} // namespace Lattix
