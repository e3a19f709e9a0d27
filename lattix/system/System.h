#pragma once

#include <string>

namespace Lattix {
namespace System {

// The directory of the setting "defaultLogPath" followed by name.
std::string GetDefaultLogPath(const std::string& name);

// The canonical absolute path, symbolic links resolved; throws SystemException.
std::string GetRealPath(const std::string& path);

bool IsValidUtf8(const std::string& text);

// Makes the path the process's working directory; throws SystemException.
void ChangeDirectory(const std::string& path);

// The process's working directory; throws SystemException.
std::string GetCurrentDirectory();

// Standard output is the null device: the same device and inode as /dev/null.
// False when either cannot be examined.
bool IsStdoutDevNull();

int GetProcessId();

} // namespace System
} // namespace Lattix
