#pragma once

#include <string>
#include <vector>

namespace Lattix {
namespace System {

// Words of a command line: blanks and tabs separate them, single and double
// quotes group, a backslash escapes outside quotes and inside double quotes,
// and an unescaped line feed ends a word. words is cleared first.
void SplitCommandLine(const std::string& line, std::vector<std::string>& words);

} // namespace System
} // namespace Lattix
