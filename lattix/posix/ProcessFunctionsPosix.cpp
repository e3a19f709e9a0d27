#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/system/System.h"

namespace Lattix {
namespace System {

namespace {

constexpr size_t CURRENT_DIRECTORY_SIZE = 4096;

} // namespace

void ChangeDirectory(const std::string& path)
{
   if (chdir(path.c_str()) != 0) {
      ThrowLastSystemError();
   }
}

std::string GetCurrentDirectory()
{
   char buffer[CURRENT_DIRECTORY_SIZE];
   if (getcwd(buffer, sizeof buffer) == nullptr) {
      ThrowLastSystemError();
   }
   return buffer;
}

bool IsStdoutDevNull()
{
   struct stat output;
   struct stat null;
   if (fstat(STDOUT_FILENO, &output) != 0 || stat("/dev/null", &null) != 0) {
      return false;
   }
   // An inode number alone can belong to a file on another device.
   return output.st_dev == null.st_dev && output.st_ino == null.st_ino;
}

int GetProcessId()
{
   return static_cast<int>(getpid());
}

} // namespace System
} // namespace Lattix
