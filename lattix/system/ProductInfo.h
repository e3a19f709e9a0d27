#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

// Identity of the running program as the backtrace texts and crash reports print it.
const char* GetProductName();
const char* GetProductVersion();
uint32_t GetProductBuildNumber();

// True when uname's system name is the hypervisor kernel's ("Zukernel"); cached.
bool IsHypervisorKernel();

} // namespace System
} // namespace Lattix
