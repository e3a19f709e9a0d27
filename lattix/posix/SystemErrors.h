#pragma once

#include <string>

namespace Lattix {
namespace System {

// Maps a result code of the C utility library's FileIO functions to a file exception;
// returns for 0 (success) and 5 (end of file). Code 2 reads errno: call it right after
// the failing function.
void ThrowFileIOException(int resultCode, const std::string& path);

// Maps an errno to a file exception, or to Lattix::SystemException for other numbers.
[[noreturn]] void ThrowFileErrnoException(const std::string& path, int errorNumber);

} // namespace System
} // namespace Lattix
