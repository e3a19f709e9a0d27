#pragma once

#include <cstdint>

#include "lib/misc/Hostinfo.h"

// The uncached steps behind the cached host answers.

// "%d.%d.%d%s", the fourth number the first decimal number of the remainder; false when not even
// the first number parses.
bool HostinfoParseOSVersion(const char* release, int32_t version[4]);
uint32_t HostinfoHostNameHash(const char* hostName);
// Interfaces "eth0" to "eth7" in turn; the first answer gives the id, 0 after the eighth.
// False (id 0, with warnings) on an error other than ENODEV.
bool HostinfoObtainHardwareID(HostinfoHardwareAddressQuery query, uint64_t* hardwareId);
