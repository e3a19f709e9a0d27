#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Lattix {
namespace System {

// Sets the process's limit of the resource (RLIMIT_*), soft and hard, to
// limit; logs failedFormat at error level (%1 the limit, %2 the system's
// reason) or doneFormat at info level (%1 the limit).
void SetProcessLimit(Service::Logger* logger, int resource, int32_t limit, const char* failedFormat,
                     const char* doneFormat);

} // namespace System
} // namespace Lattix
