#include "lib/file/FileIO.h"

#include <cerrno>
#include <cstdlib>

#include "lib/err/Err.h"
#include "lib/file/File.h"
#include "lib/file/FileLock.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/Hostinfo.h"
#include "lib/user/Util.h"

namespace {

constexpr uint32_t kLockWaitMilliseconds = 3500;

const char* const kResultTexts[] = {
   "@&!*@*@(msg.fileio.success)Success",
   "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user",
   "@&!*@*@(msg.fileio.generic)Error",
   "@&!*@*@(msg.fileio.exists)The file already exists",
   "@&!*@*@(msg.fileio.lock)Failed to lock the file",
   "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
   "@&!*@*@(msg.fileio.notfound)Could not find the file",
   "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file",
   "@&!*@*@(msg.fileio.namelong)The file name is too long",
   "@&!*@*@(msg.fileio.fBig)The file is too large",
   "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
   "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};

int LockErrorToResult(int error)
{
   switch (error) {
   case EROFS:
      return FILEIO_LOCK_FAILED;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   default:
      return FILEIO_ERROR;
   }
}

} // namespace

int FileIOErrnoToResult(int error)
{
   switch (error) {
   case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
   case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
   case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
   default:
      return FILEIO_ERROR;
   }
}

uint32_t FileIOResolveLockFlags(uint32_t access)
{
   if ((access & FILEIO_OPEN_LOCK_KERNEL) != 0) {
      access &= ~FILEIO_OPEN_LOCK_KERNEL;
      access |= FILEIO_OPEN_LOCK_KERNEL_RESOLVED;
   }
   if ((access & FILEIO_OPEN_LOCK_BEST) != 0) {
      access &= ~FILEIO_OPEN_LOCK_BEST;
      access |= Hostinfo_IsHypervisorKernel() ? FILEIO_OPEN_LOCK_KERNEL_RESOLVED
                                              : FILEIO_OPEN_LOCK_FILE;
   }
   VERIFY((access & FILEIO_OPEN_LOCK_FILE) == 0 ||
          (access & FILEIO_OPEN_LOCK_KERNEL_RESOLVED) == 0);
   return access;
}

const char* FileIO_MsgError(int result)
{
   if (result < 0 || result >= static_cast<int>(sizeof kResultTexts / sizeof kResultTexts[0])) {
      LogFacility_Warning("%s: bad code %d\n", "FileIO_MsgError", result);
      NOT_REACHED();
   }
   return kResultTexts[result];
}

bool FileIO_IsValid(const FileIOHandle* handle)
{
   ASSERT(handle != nullptr);
   return handle->descriptor != -1;
}

void FileIO_Invalidate(FileIOHandle* handle)
{
   ASSERT(handle != nullptr);
   handle->descriptor = -1;
   handle->access = 0;
   handle->name = nullptr;
   handle->lock = nullptr;
}

int FileIO_Lock(FileIOHandle* handle, uint32_t access)
{
   ASSERT(handle != nullptr);
   ASSERT(handle->lock == nullptr);
   access = FileIOResolveLockFlags(access);
   ASSERT((access & FILEIO_OPEN_LOCK_BEST) == 0);
   if ((access & FILEIO_OPEN_LOCK_KERNEL_RESOLVED) != 0) {
      return FILEIO_LOCK_FAILED;  // kernel locks exist only at open time
   }
   if ((access & FILEIO_OPEN_LOCK_FILE) == 0) {
      return FILEIO_SUCCESS;
   }
   int error = 0;
   handle->lock = FileLock_Acquire(handle->name, (access & FILEIO_OPEN_ACCESS_WRITE) == 0,
                                   kLockWaitMilliseconds, &error, nullptr);
   if (handle->lock != nullptr) {
      return FILEIO_SUCCESS;
   }
   LogFacility_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", handle->name,
                       Err_ErrnoText(error));
   return LockErrorToResult(error);
}

int FileIO_Unlock(FileIOHandle* handle)
{
   ASSERT(handle != nullptr);
   if (handle->lock == nullptr) {
      return FILEIO_SUCCESS;
   }
   int error = 0;
   bool released = FileLock_Release(handle->lock, &error, nullptr);
   handle->lock = nullptr;
   if (!released) {
      LogFacility_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", handle->name,
                          Err_ErrnoText(error));
      return FILEIO_ERROR;
   }
   return FILEIO_SUCCESS;
}

int FileIO_CloseAndRemove(FileIOHandle* handle)
{
   ASSERT(handle != nullptr && FileIO_IsValid(handle));
   char* name = Util_MustStrdup(handle->name, -1, __FILE__, __LINE__);
   int result = FileIO_Close(handle);
   int removeError = File_UnlinkIfExists(name);
   free(name);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   return removeError == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}
