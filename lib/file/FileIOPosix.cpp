#include "lib/file/FileIO.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/err/Err.h"
#include "lib/file/File.h"
#include "lib/file/FileIOInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Hostinfo.h"
#include "lib/misc/Id.h"
#include "lib/misc/Posix.h"
#include "lib/user/Util.h"

namespace {

// The hypervisor kernel's own open flags.
constexpr int kKernelShareMultiwriter = 0x200000;
constexpr int kKernelShareReadOnly = 0x8000000;
constexpr int kKernelLock = 0x10000000;
constexpr int kKernelPassThrough = 0x400000;

constexpr size_t kMaxTransfer = INT32_MAX;

int ActionFlags(int action)
{
   switch (action) {
   case FILEIO_OPEN:
      return 0;
   case FILEIO_OPEN_EMPTY:
      return O_TRUNC;
   case FILEIO_OPEN_CREATE:
      return O_CREAT;
   case FILEIO_OPEN_CREATE_SAFE:
      return O_CREAT | O_EXCL;
   case FILEIO_OPEN_CREATE_EMPTY:
      return O_CREAT | O_TRUNC;
   default:
      NOT_REACHED();
   }
}

int HypervisorKernelFlags(uint32_t access)
{
   if ((access & FILEIO_OPEN_SHARE_MULTIWRITER) != 0) {
      return kKernelShareMultiwriter;
   }
   if ((access & FILEIO_OPEN_SHARE_READ_ONLY) != 0) {
      return kKernelShareReadOnly;
   }
   if ((access & FILEIO_OPEN_LOCK_KERNEL_RESOLVED) != 0) {
      return kKernelLock;
   }
   if ((access & FILEIO_OPEN_KERNEL_FLAG) != 0) {
      return kKernelPassThrough;
   }
   return 0;
}

int OpenDescriptor(const char* path, uint32_t access, int flags, mode_t mode)
{
   if ((access & FILEIO_OPEN_PRIVILEGED) == 0) {
      return Posix_Open(path, flags, mode);
   }
   uid_t saved = Id_RaiseToRoot();
   int descriptor = Posix_Open(path, flags, mode);
   int savedErrno = errno;
   Id_DropFromRoot(saved);
   errno = savedErrno;
   return descriptor;
}

// 0 or the failing call's result code, logging generic failures.
int OpenAndMaybeDelete(FileIOHandle* handle, const char* path, uint32_t access, int flags,
                       mode_t mode)
{
   handle->access = access;
   handle->descriptor = OpenDescriptor(path, access, flags, mode);
   if (handle->descriptor == -1) {
      int result = FileIOErrnoToResult(errno);
      if (result == FILEIO_ERROR) {
         LogFacility_Log("FILE:open error on %s: %s\n", path, Err_CurrentErrnoText());
      }
      return result;
   }
   if ((access & FILEIO_OPEN_DELETE_ASAP) != 0 && Posix_Unlink(path) == -1) {
      int result = FileIOErrnoToResult(errno);
      if (result == FILEIO_ERROR) {
         LogFacility_Log("FILE:unlink error on %s: %s\n", path, Err_CurrentErrnoText());
      }
      return result;
   }
   return FILEIO_SUCCESS;
}

} // namespace

int FileIOOpenFlags(uint32_t access, int action, bool hypervisorKernel)
{
   int flags = 0;
   bool read = (access & FILEIO_OPEN_ACCESS_READ) != 0;
   bool write = (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
   if (read && write) {
      flags = O_RDWR;
   } else if (write) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   if ((access & FILEIO_OPEN_SYNC) != 0) {
      flags |= O_SYNC;
   }
   if ((access & FILEIO_OPEN_UNBUFFERED) != 0) {
      flags |= O_DIRECT;
   }
   if ((access & FILEIO_OPEN_NONBLOCK) != 0) {
      flags |= O_NONBLOCK;
   }
   uint32_t exclusive = FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE;
   if ((access & exclusive) == exclusive) {
      flags |= O_EXCL;
   }
   if ((access & FILEIO_OPEN_APPEND) != 0) {
      flags |= O_APPEND;
   }
   if ((access & FILEIO_OPEN_ACCESS_NOFOLLOW) != 0) {
      flags |= O_NOFOLLOW;
   }
   if ((access & FILEIO_OPEN_CLOSE_ON_EXEC) != 0) {
      flags |= O_CLOEXEC;
   }
   if (hypervisorKernel) {
      flags |= HypervisorKernelFlags(access);
   }
   return flags | ActionFlags(action);
}

int FileIO_OpenWithMode(FileIOHandle* handle, const char* path, uint32_t access, int action,
                        mode_t mode)
{
   ASSERT(handle != nullptr);
   if (path == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   ASSERT(!FileIO_IsValid(handle));
   ASSERT(handle->lock == nullptr);
   FileIO_Invalidate(handle);

   access = FileIOResolveLockFlags(access);
   VERIFY((access & FILEIO_OPEN_LOCK_KERNEL_RESOLVED) == 0 || File_HasKernelLocking(path));
   int flags = FileIOOpenFlags(access, action, Hostinfo_IsHypervisorKernel());

   handle->name = Util_MustStrdup(path, -1, __FILE__, __LINE__);
   int result = FILEIO_SUCCESS;
   if ((access & FILEIO_OPEN_LOCK_FILE) != 0) {
      result = FileIO_Lock(handle, access);
   }
   if (result == FILEIO_SUCCESS) {
      result = OpenAndMaybeDelete(handle, path, access, flags, mode);
   }
   if (result == FILEIO_SUCCESS) {
      return FILEIO_SUCCESS;
   }
   int savedErrno = errno;
   if (handle->descriptor != -1) {
      close(handle->descriptor);
   }
   FileIO_Unlock(handle);
   free(handle->name);
   FileIO_Invalidate(handle);
   errno = savedErrno;
   return result;
}

int FileIO_Open(FileIOHandle* handle, const char* path, uint32_t access, int action)
{
   return FileIO_OpenWithMode(handle, path, access, action, 0600);
}

int FileIO_Close(FileIOHandle* handle)
{
   ASSERT(handle != nullptr);
   int closeError = 0;
   if (handle->descriptor != -1 && close(handle->descriptor) == -1) {
      closeError = errno;
   }
   FileIO_Unlock(handle);
   free(handle->name);
   FileIO_Invalidate(handle);
   if (closeError != 0) {
      errno = closeError;
      return FILEIO_ERROR;
   }
   return FILEIO_SUCCESS;
}

int FileIO_Read(FileIOHandle* handle, void* buffer, size_t size, size_t* bytesRead)
{
   ASSERT(handle != nullptr);
   VERIFY(size <= kMaxTransfer);
   char* cursor = static_cast<char*>(buffer);
   size_t done = 0;
   int result = FILEIO_SUCCESS;
   while (done < size) {
      ssize_t count = read(handle->descriptor, cursor + done, size - done);
      if (count == -1) {
         if (errno == EINTR) {
            continue;
         }
         result = FileIOErrnoToResult(errno);
         break;
      }
      if (count == 0) {
         result = FILEIO_READ_ERROR_EOF;
         break;
      }
      done += static_cast<size_t>(count);
   }
   if (bytesRead != nullptr) {
      *bytesRead = done;
   }
   return result;
}

int FileIO_Write(FileIOHandle* handle, const void* buffer, size_t size, size_t* bytesWritten)
{
   ASSERT(handle != nullptr);
   VERIFY(size <= kMaxTransfer);
   const char* cursor = static_cast<const char*>(buffer);
   size_t done = 0;
   int result = FILEIO_SUCCESS;
   while (done < size) {
      ssize_t count = write(handle->descriptor, cursor + done, size - done);
      if (count == -1) {
         if (errno == EINTR) {
            continue;
         }
         result = FileIOErrnoToResult(errno);
         break;
      }
      done += static_cast<size_t>(count);
   }
   if (bytesWritten != nullptr) {
      *bytesWritten = done;
   }
   return result;
}

int64_t FileIO_Seek(const FileIOHandle* handle, int64_t offset, int origin)
{
   ASSERT(handle != nullptr);
   int whence = origin == FILEIO_SEEK_BEGIN     ? SEEK_SET
                : origin == FILEIO_SEEK_CURRENT ? SEEK_CUR
                                                : SEEK_END;
   return lseek(handle->descriptor, offset, whence);
}

bool FileIO_Truncate(FileIOHandle* handle, uint64_t size)
{
   ASSERT(handle != nullptr);
   return ftruncate(handle->descriptor, static_cast<off_t>(size)) == 0;
}

int FileIO_Sync(const FileIOHandle* handle)
{
   ASSERT(handle != nullptr);
   return fsync(handle->descriptor) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

int FileIO_SizeAndAllocated(const FileIOHandle* handle, uint64_t* size, uint64_t* allocated)
{
   ASSERT(handle != nullptr);
   struct stat info;
   if (fstat(handle->descriptor, &info) == -1) {
      return FileIOErrnoToResult(errno);
   }
   if (size != nullptr) {
      *size = static_cast<uint64_t>(info.st_size);
   }
   if (allocated != nullptr) {
      *allocated = static_cast<uint64_t>(info.st_blocks) * 512;
   }
   return FILEIO_SUCCESS;
}

int64_t FileIO_Size(const FileIOHandle* handle)
{
   uint64_t size = 0;
   return FileIO_SizeAndAllocated(handle, &size, nullptr) == FILEIO_SUCCESS
             ? static_cast<int64_t>(size)
             : -1;
}

int File_SizeAndAllocated(const char* path, uint64_t* size, uint64_t* allocated)
{
   struct stat info;
   if (Posix_Stat(path, &info) == -1) {
      return FileIOErrnoToResult(errno);
   }
   if (size != nullptr) {
      *size = static_cast<uint64_t>(info.st_size);
   }
   if (allocated != nullptr) {
      *allocated = static_cast<uint64_t>(info.st_blocks) * 512;
   }
   return FILEIO_SUCCESS;
}

int64_t File_Size(const char* path)
{
   if (path == nullptr) {
      return -1;
   }
   uint64_t size = 0;
   return File_SizeAndAllocated(path, &size, nullptr) == FILEIO_SUCCESS
             ? static_cast<int64_t>(size)
             : -1;
}

int FileIO_CheckAccess(const char* path, int accessBits)
{
   if (path == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   int mode = 0;
   if ((accessBits & FILEIO_ACCESS_READ) != 0) {
      mode |= R_OK;
   }
   if ((accessBits & FILEIO_ACCESS_WRITE) != 0) {
      mode |= W_OK;
   }
   if ((accessBits & FILEIO_ACCESS_EXEC) != 0) {
      mode |= X_OK;
   }
   if ((accessBits & FILEIO_ACCESS_EXISTS) != 0) {
      mode |= F_OK;
   }
   return Posix_Access(path, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}
