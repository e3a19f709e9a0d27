#include "lattix/posix/FileReaderPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lattix/posix/SystemErrors.h"

namespace Lattix {
namespace System {

FileReaderPosix::FileReaderPosix() = default;

ConsoleReaderPosix::ConsoleReaderPosix()
{
   descriptor_ = 0;
}

void FileReaderPosix::Open(const std::string& path)
{
   Close();
   path_ = path;
   int descriptor;
   do {
      descriptor = open(path.c_str(), O_RDONLY);
   } while (descriptor < 0 && errno == EINTR);
   if (descriptor < 0) {
      ThrowFileErrnoException(path, errno);
   }
   descriptor_ = descriptor;
}

int32_t FileReaderPosix::Read(void* buffer, int32_t size)
{
   ssize_t count = read(descriptor_, buffer, size);
   if (count > 0) {
      return static_cast<int32_t>(count);
   }
   if (count == 0) {
      return -1;
   }
   if (errno == EINTR) {
      return 0;
   }
   ThrowFileErrnoException(path_, errno);
}

void FileReaderPosix::Close()
{
   if (descriptor_ >= 0) {
      close(descriptor_);
      descriptor_ = -1;
   }
}

FileReaderPosix::~FileReaderPosix()
{
   if (descriptor_ >= 0) {
      close(descriptor_);
   }
}

} // namespace System
} // namespace Lattix
