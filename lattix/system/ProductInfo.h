#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

// Identity of the running program as the backtrace texts and crash reports print it: the C
// library's product state.
const char* GetProductName();
const char* GetProductVersion();
uint32_t GetProductBuildNumber();

// The C library's host answer: true on the hypervisor kernel; cached.
bool IsHypervisorKernel();

} // namespace System
} // namespace Lattix
