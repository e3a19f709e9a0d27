#pragma once

#include "lattix/main/Format.h"

namespace Ivex {

// A log argument that prints the demangled form of a mangled type name (as
// typeid gives it). The name must outlive the argument.
Lattix::FormatArg FormatTypeName(const char* mangledName);

} // namespace Ivex
