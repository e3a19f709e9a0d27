#pragma once

#include <cstdint>

// The identity of the running product: set once at start-up, read by messages, backtraces and
// crash reports. Strings belong to the registry.

// Only the first call has an effect; it is meant for the start-up thread.
void ProductState_Set(uint32_t product, const char* name, const char* version,
                      uint32_t buildNumber);

// 1 when unset (a stored 0 also reads as 1).
uint32_t ProductState_GetProduct();
const char* ProductState_GetName();
// "e.x.p" when unset.
const char* ProductState_GetVersion();
uint32_t ProductState_GetBuildNumber();
// "build-%u", or "build-00000" for build 0; formed from the build number known at the first
// request and kept.
const char* ProductState_GetBuildNumberString();
// Always "BETA".
const char* BuildInfo_GetReleaseType();
