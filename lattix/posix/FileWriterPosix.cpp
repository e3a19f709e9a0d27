#include "lattix/posix/FileWriterPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lattix/main/Exception.h"
#include "lattix/posix/SystemErrors.h"

namespace Lattix {
namespace System {

namespace {

int ParseMode(const std::string& modeText)
{
   if (modeText.empty()) {
      return FileWriterPosix::DEFAULT_MODE;
   }
   char* end = nullptr;
   long mode = strtol(modeText.c_str(), &end, 8);
   if (end == modeText.c_str()) {
      throw InvalidArgumentException("Failed to parse log file mode '" + modeText +
                                     "' (must contain only octal digits)");
   }
   return static_cast<int>(mode);
}

} // namespace

void FileWriterPosix::Open(const std::string& path, const std::string& modeText, bool append)
{
   int mode = ParseMode(modeText);
   path_ = path;
   int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
   int descriptor;
   do {
      descriptor = open(path.c_str(), flags, mode);
   } while (descriptor < 0 && errno == EINTR);
   if (descriptor < 0) {
      ThrowFileErrnoException(path, errno);
   }
   descriptor_ = descriptor;
}

void FileWriterPosix::Write(const void* data, int32_t length)
{
   const char* bytes = static_cast<const char*>(data);
   while (length > 0) {
      ssize_t written = write(descriptor_, bytes, length);
      if (written < 0) {
         if (errno == EINTR) {
            continue;
         }
         ThrowFileErrnoException(path_, errno);
      }
      bytes += written;
      length -= static_cast<int32_t>(written);
   }
}

void FileWriterPosix::Flush()
{
   if (descriptor_ < 0) {
      return;
   }
   while (fsync(descriptor_) != 0) {
      if (errno == EINTR) {
         continue;
      }
      // Pipes, sockets and read-only file systems cannot be synced.
      if (errno == EINVAL || errno == EROFS) {
         return;
      }
      ThrowFileErrnoException(path_, errno);
   }
}

void FileWriterPosix::Close()
{
   if (descriptor_ >= 0) {
      close(descriptor_);
      descriptor_ = -1;
   }
}

FileWriterPosix::~FileWriterPosix()
{
   Close();
}

void ConsoleWriterPosix::Write(const void* data, int32_t length)
{
   const char* bytes = static_cast<const char*>(data);
   while (length > 0) {
      ssize_t written = write(Descriptor(), bytes, length);
      if (written < 0) {
         throw SystemException();
      }
      bytes += written;
      length -= static_cast<int32_t>(written);
   }
}

} // namespace System
} // namespace Lattix
