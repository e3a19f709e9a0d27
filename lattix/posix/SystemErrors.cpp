/*
 * Turns numeric failures into typed file exceptions that carry the path. One function starts from
 * the result codes of the C utility library and may return normally; the other starts from an
 * errno and always throws. Numbers without a case of their own end in a general exception.
 */
#include "lattix/posix/SystemErrors.h"

#include "lattix/main/Exception.h"

#include <cerrno>

namespace Lattix {
namespace System {

namespace {

// The FileIO result codes of the C utility library.
enum FileIOResult {
   // Callers pass these as plain int, so the values must stay equal to the library's numbers.
   // Those not listed, such as 8, reach the default case and become a plain FileIOException.
   FILEIO_SUCCESS = 0,
   FILEIO_ERROR = 2,
   FILEIO_OPEN_ERROR_EXIST = 3,
   FILEIO_LOCK_FAILED = 4,
   FILEIO_READ_ERROR_EOF = 5,
   FILEIO_FILE_NOT_FOUND = 6,
   FILEIO_NO_PERMISSION = 7,
   FILEIO_WRITE_ERROR_NOSPC = 10,
};

} // namespace

void ThrowFileIOException(int resultCode, const std::string& path)
{
   switch (resultCode) {
   case FILEIO_SUCCESS:
   case FILEIO_READ_ERROR_EOF:
      return;
   case FILEIO_ERROR:
      // There is no break here: the switch relies on this call not returning, or control would run
      // on into the next case.
      ThrowLastSystemError();
   case FILEIO_OPEN_ERROR_EXIST:
      throw FileIOAlreadyExistsException(path);
   case FILEIO_LOCK_FAILED:
      throw FileIOLockFailedException(path);
   case FILEIO_FILE_NOT_FOUND:
      throw FileIONotFoundException(path);
   case FILEIO_NO_PERMISSION:
      throw FileIOPermissionDeniedException(path);
   case FILEIO_WRITE_ERROR_NOSPC:
      throw FileIONoSpaceException(path);
   default:
      throw FileIOException(path);
   }
}

void ThrowFileErrnoException(const std::string& path, int errorNumber)
{
   switch (errorNumber) {
   case EPERM:
   case EACCES:
      throw FileIOPermissionDeniedException(path);
   case ENOENT:
      throw FileIONotFoundException(path);
   case EEXIST:
      throw FileIOAlreadyExistsException(path);
   case ENOSPC:
      throw FileIONoSpaceException(path);
   case ENOLCK:
      throw FileIOLockFailedException(path);
   default:
      // Has to throw as well, since the function is declared noreturn. It receives only the
      // number, not the path.
      ThrowSystemError(errorNumber);
   }
}

} // namespace System
} // namespace Lattix
