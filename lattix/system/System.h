#pragma once

#include <string>

namespace Lattix {
namespace System {

// The directory of the setting "defaultLogPath" followed by name.
std::string GetDefaultLogPath(const std::string& name);

// The canonical absolute path, symbolic links resolved; throws SystemException.
std::string GetRealPath(const std::string& path);

bool IsValidUtf8(const std::string& text);

} // namespace System
} // namespace Lattix
