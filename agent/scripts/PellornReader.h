#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace Pellorn {

// Reads up to count bytes of the state file into buffer; the result is as read(2)'s.
using ReadFunction = std::function<long(void* buffer, size_t count)>;

// The whole tool: the command line, then the named file printed. Messages go to out, as
// the tool's callers expect; only notes on a damaged stream go to err. Returns the exit status.
int Run(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

// Prints a state file of fileSize bytes whose contents read hands out from the start.
int PrintState(const std::string& path, int32_t fileSize, const ReadFunction& read,
               bool expandCompatMasks, std::ostream& out, std::ostream& err);

// Prints text with the base64 of each compatMask element replaced by its set bits' numbers.
void PrintExpanded(const char* text, size_t length, std::ostream& out);

} // namespace Pellorn
