#pragma once

#include <cstdint>

#include "lattix/main/LogOutput.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/SyslogWriter.h"

namespace Lattix {
namespace Service {

// A log writer over the syslog writer: each record goes out with its level.
Ref<LogWriter> CreateSyslogLogWriter(const Ref<SyslogWriter>& writer, int32_t level);

} // namespace Service
} // namespace Lattix
