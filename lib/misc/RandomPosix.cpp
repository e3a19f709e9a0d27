#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/err/Err.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Random.h"

bool RandomBytesPosix(size_t length, void* buffer)
{
   static const char kDevice[] = "/dev/urandom";
   int fd = open(kDevice, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      LogFacility_Log("%s: failed to open %s: %s\n", __func__, kDevice, Err_ErrnoText(errno));
      return false;
   }
   char* position = static_cast<char*>(buffer);
   size_t missing = length;
   bool ok = true;
   while (missing > 0) {
      ssize_t got = read(fd, position, missing);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         LogFacility_Log("%s: %zu byte read failed while reading from %s: %s\n", __func__,
                         missing, kDevice, Err_ErrnoText(errno));
         ok = false;
         break;
      }
      if (got == 0) {
         LogFacility_Log("%s: zero length read while reading from %s\n", __func__, kDevice);
         ok = false;
         break;
      }
      position += got;
      missing -= static_cast<size_t>(got);
   }
   if (close(fd) != 0) {
      LogFacility_Log("%s: failed to close %s: %s\n", __func__, kDevice, Err_ErrnoText(errno));
   }
   return ok;
}
