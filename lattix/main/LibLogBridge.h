#pragma once

#include <cstdint>

#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Service {

// The C library's log facility's custom output: hands each line to a framework logger chosen by
// the line's beginning ("DISKLIB-" lines to "DiskLib", a few noisy lines nowhere, the rest to
// "Libs"). Register it with LogFacility_CreateCustomOutput.
void LibLogCallback(int libLevel, const char* line);

// The framework level of a C library level.
int32_t MapLibLogLevel(int libLevel);

// The logger that receives the line (created on first use); null when such lines are dropped.
Ref<Logger> GetLibLogRouteLogger(const char* line);

// TCP keep-alive defaults of the client and server sockets. Times are in microseconds.
struct KeepAliveSettings {
   bool enabled;
   int64_t idleTime;
   int64_t probeInterval;
   int32_t probeCount;
};

// Reads "isEnabled", "idleTimeSec", "probeTimeSec" and "probeCount"; an absent key leaves its
// field as the caller set it. A malformed value throws Lattix::NumberFormatException.
void ReadKeepAliveSettings(Config::View* view, KeepAliveSettings& settings);

} // namespace Service
} // namespace Lattix
