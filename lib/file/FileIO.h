#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// A small handle layer over POSIX descriptors with the library's access flags, open actions and
// result codes, optional locking of the opened file, and whole-buffer reads and writes.

struct FileLockHandle;

struct FileIOHandle {
   int32_t descriptor = -1;
   uint32_t access = 0;
   char* name = nullptr;          // heap copy of the path while open
   FileLockHandle* lock = nullptr;  // while the file is lock-file locked
};

// Result codes.
constexpr int FILEIO_SUCCESS = 0;
constexpr int FILEIO_CANCELLED = 1;
constexpr int FILEIO_ERROR = 2;
constexpr int FILEIO_OPEN_ERROR_EXIST = 3;
constexpr int FILEIO_LOCK_FAILED = 4;
constexpr int FILEIO_READ_ERROR_EOF = 5;
constexpr int FILEIO_FILE_NOT_FOUND = 6;
constexpr int FILEIO_NO_PERMISSION = 7;
constexpr int FILEIO_FILE_NAME_TOO_LONG = 8;
constexpr int FILEIO_WRITE_ERROR_FBIG = 9;
constexpr int FILEIO_WRITE_ERROR_NOSPC = 10;
constexpr int FILEIO_WRITE_ERROR_DQUOT = 11;

// Access flags.
constexpr uint32_t FILEIO_OPEN_ACCESS_READ = 0x1;
constexpr uint32_t FILEIO_OPEN_ACCESS_WRITE = 0x2;
constexpr uint32_t FILEIO_OPEN_SYNC = 0x4;
constexpr uint32_t FILEIO_OPEN_DELETE_ASAP = 0x8;
constexpr uint32_t FILEIO_OPEN_UNBUFFERED = 0x10;
constexpr uint32_t FILEIO_OPEN_LOCK_BEST = 0x20;
constexpr uint32_t FILEIO_OPEN_NONBLOCK = 0x80;
constexpr uint32_t FILEIO_OPEN_PRIVILEGED = 0x100;
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_READ = 0x200;
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400;
constexpr uint32_t FILEIO_OPEN_LOCK_KERNEL = 0x2000;
constexpr uint32_t FILEIO_OPEN_SHARE_READ_ONLY = 0x4000;
constexpr uint32_t FILEIO_OPEN_SHARE_MULTIWRITER = 0x8000;
constexpr uint32_t FILEIO_OPEN_APPEND = 0x20000;
constexpr uint32_t FILEIO_OPEN_ACCESS_NOFOLLOW = 0x40000;
constexpr uint32_t FILEIO_OPEN_LOCK_FILE = 0x100000;        // resolved form
constexpr uint32_t FILEIO_OPEN_LOCK_KERNEL_RESOLVED = 0x200000;
constexpr uint32_t FILEIO_OPEN_KERNEL_FLAG = 0x400000;
constexpr uint32_t FILEIO_OPEN_CLOSE_ON_EXEC = 0x800000;

// Open actions.
constexpr int FILEIO_OPEN = 0;
constexpr int FILEIO_OPEN_EMPTY = 1;
constexpr int FILEIO_OPEN_CREATE = 2;
constexpr int FILEIO_OPEN_CREATE_SAFE = 3;
constexpr int FILEIO_OPEN_CREATE_EMPTY = 4;

// Seek origins.
constexpr int FILEIO_SEEK_BEGIN = 0;
constexpr int FILEIO_SEEK_CURRENT = 1;
constexpr int FILEIO_SEEK_END = 2;

// Access-check bits.
constexpr int FILEIO_ACCESS_READ = 1;
constexpr int FILEIO_ACCESS_WRITE = 2;
constexpr int FILEIO_ACCESS_EXEC = 4;
constexpr int FILEIO_ACCESS_EXISTS = 8;

int FileIO_OpenWithMode(FileIOHandle* handle, const char* path, uint32_t access, int action,
                        mode_t mode);
int FileIO_Open(FileIOHandle* handle, const char* path, uint32_t access, int action);
// 0, or 2 with errno set to the close error.
int FileIO_Close(FileIOHandle* handle);
int FileIO_CloseAndRemove(FileIOHandle* handle);
int FileIO_Read(FileIOHandle* handle, void* buffer, size_t size, size_t* bytesRead);
int FileIO_Write(FileIOHandle* handle, const void* buffer, size_t size, size_t* bytesWritten);
// The new offset or -1.
int64_t FileIO_Seek(const FileIOHandle* handle, int64_t offset, int origin);
bool FileIO_Truncate(FileIOHandle* handle, uint64_t size);
int FileIO_Sync(const FileIOHandle* handle);
int64_t FileIO_Size(const FileIOHandle* handle);
int FileIO_SizeAndAllocated(const FileIOHandle* handle, uint64_t* size, uint64_t* allocated);
int File_SizeAndAllocated(const char* path, uint64_t* size, uint64_t* allocated);
int64_t File_Size(const char* path);
int FileIO_Lock(FileIOHandle* handle, uint32_t access);
int FileIO_Unlock(FileIOHandle* handle);
// 0 or 2; a null path sets errno EFAULT.
int FileIO_CheckAccess(const char* path, int accessBits);
const char* FileIO_MsgError(int result);
bool FileIO_IsValid(const FileIOHandle* handle);
void FileIO_Invalidate(FileIOHandle* handle);

// The result code of a system error number.
int FileIOErrnoToResult(int error);
// The lock bits in their resolved form (0x2000 and 0x20 resolved).
uint32_t FileIOResolveLockFlags(uint32_t access);
