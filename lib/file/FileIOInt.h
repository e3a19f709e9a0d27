#pragma once

#include <cstdint>

// The open(2) flags of an access and an open action. The hypervisor kernel's own open flags
// are added only when running on it: elsewhere their bits mean something else (0x200000 is
// O_PATH on Linux).
int FileIOOpenFlags(uint32_t access, int action, bool hypervisorKernel);
