#include "lattix/posix/FileHandleImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lattix/main/Exception.h"
#include "lattix/posix/SystemErrors.h"

namespace Lattix {
namespace System {

namespace {

// FileIO result codes.
enum : int {
   RESULT_SUCCESS = 0,
   RESULT_ERROR = 2,
   RESULT_EXISTS = 3,
   RESULT_EOF = 5,
   RESULT_NOT_FOUND = 6,
   RESULT_NO_PERMISSION = 7,
   RESULT_NAME_TOO_LONG = 8,
   RESULT_FILE_TOO_BIG = 9,
   RESULT_NO_SPACE = 10,
   RESULT_QUOTA = 11,
};

constexpr int DEFAULT_MODE = 0600;

int ResultFromErrno(int error)
{
   switch (error) {
   case EEXIST: return RESULT_EXISTS;
   case ENOENT: return RESULT_NOT_FOUND;
   case EACCES: return RESULT_NO_PERMISSION;
   case ENAMETOOLONG: return RESULT_NAME_TOO_LONG;
   case EFBIG: return RESULT_FILE_TOO_BIG;
   case ENOSPC: return RESULT_NO_SPACE;
   case EDQUOT: return RESULT_QUOTA;
   default: return RESULT_ERROR;
   }
}

int OpenFlags(int32_t action, int32_t access)
{
   bool read = (access & FileHandle::ACCESS_READ) != 0;
   bool write = (access & FileHandle::ACCESS_WRITE) != 0;
   int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
   static const struct {
      int32_t bit;
      int flag;
   } bits[] = {
      {0x4, O_SYNC}, {0x10, O_DIRECT}, {0x80, O_NONBLOCK}, {0x20000, O_APPEND},
      {0x40000, O_NOFOLLOW}, {0x800000, O_CLOEXEC},
   };
   for (const auto& bit : bits) {
      if ((access & bit.bit) != 0) {
         flags |= bit.flag;
      }
   }
   if ((access & 0x600) == 0x600) {
      flags |= O_EXCL;
   }
   static const int actions[] = {0, O_TRUNC, O_CREAT, O_CREAT | O_EXCL, O_CREAT | O_TRUNC};
   if (action >= 0 && action < static_cast<int32_t>(sizeof actions / sizeof actions[0])) {
      flags |= actions[action];
   }
   return flags;
}

} // namespace

void FileHandleImpl::Open(int32_t action, int32_t access)
{
   int descriptor = open(path_.c_str(), OpenFlags(action, access), DEFAULT_MODE);
   if (descriptor < 0) {
      ThrowFileIOException(ResultFromErrno(errno), path_);
      return;
   }
   if ((access & 0x8) != 0 && unlink(path_.c_str()) != 0) {
      int error = errno;
      close(descriptor);
      errno = error;
      ThrowFileIOException(ResultFromErrno(error), path_);
      return;
   }
   descriptor_ = descriptor;
}

bool FileHandleImpl::Close()
{
   int result = close(descriptor_);
   descriptor_ = -1;
   return result != 0;
}

uint64_t FileHandleImpl::Read(void* buffer, uint64_t size)
{
   char* bytes = static_cast<char*>(buffer);
   uint64_t done = 0;
   while (done < size) {
      ssize_t count = read(descriptor_, bytes + done, size - done);
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         ThrowFileIOException(ResultFromErrno(errno), path_);
         return done;
      }
      if (count == 0) {
         break;
      }
      done += static_cast<uint64_t>(count);
   }
   return done;
}

uint64_t FileHandleImpl::Write(const void* buffer, uint64_t size)
{
   const char* bytes = static_cast<const char*>(buffer);
   uint64_t done = 0;
   while (done < size) {
      ssize_t count = write(descriptor_, bytes + done, size - done);
      if (count < 0) {
         if (errno == EINTR) {
            continue;
         }
         ThrowFileIOException(ResultFromErrno(errno), path_);
         return done;
      }
      done += static_cast<uint64_t>(count);
   }
   return done;
}

bool FileHandleImpl::Sync()
{
   return fsync(descriptor_) == 0;
}

int64_t FileHandleImpl::Seek(int64_t offset, int32_t origin)
{
   static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
   if (origin < 0 || origin > 2) {
      throw InvalidArgumentException();
   }
   off_t position = lseek(descriptor_, offset, whence[origin]);
   if (position < 0) {
      throw SystemException();
   }
   return position;
}

int64_t FileHandleImpl::GetSize()
{
   struct stat info;
   if (fstat(descriptor_, &info) != 0) {
      throw SystemException();
   }
   return info.st_size;
}

bool FileHandleImpl::Truncate(uint64_t size)
{
   return ftruncate(descriptor_, static_cast<off_t>(size)) == 0;
}

} // namespace System
} // namespace Lattix
