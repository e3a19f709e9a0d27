#include "lattix/system/IoctlFionbioCompat.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace Lattix {
namespace System {

namespace {

std::atomic<NextIoctl> testIoctl{nullptr};

NextIoctl SystemIoctl()
{
   static const NextIoctl next = reinterpret_cast<NextIoctl>(dlsym(RTLD_NEXT, "ioctl"));
   return next;
}

NextIoctl ForwardTarget()
{
   NextIoctl next = testIoctl.load();
   return next != nullptr ? next : SystemIoctl();
}

int EmulateFionbio(int fd, const void* argument)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags >= 0) {
      bool nonBlocking = *static_cast<const int*>(argument) != 0;
      int updated = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
      int result = fcntl(fd, F_SETFL, updated);
      if (result >= 0) {
         return result;
      }
   }
   // The caller sees the system call's failure, not the emulation's.
   errno = ENOTTY;
   return -1;
}

} // namespace

extern "C" int IoctlFionbioCompat(int fd, unsigned long request, void* argument)
{
   NextIoctl next = ForwardTarget();
   if (next == nullptr) {
      errno = ENOSYS;
      return -1;
   }
   int result = next(fd, request, argument);
   if (result != -1) {
      return result;
   }
   if (errno != ENOTTY || request != FIONBIO) {
      return -1;
   }
   return EmulateFionbio(fd, argument);
}

void SetNextIoctlForTesting(NextIoctl next)
{
   testIoctl.store(next);
}

} // namespace System
} // namespace Lattix

// Every ioctl of the program comes here; the argument, when the request has one, is a pointer.
extern "C" int ioctl(int fd, unsigned long int request, ...) __THROW
{
   va_list arguments;
   va_start(arguments, request);
   void* argument = va_arg(arguments, void*);
   va_end(arguments);
   return Lattix::System::IoctlFionbioCompat(fd, request, argument);
}
