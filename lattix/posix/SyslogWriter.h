#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/BufferedWriter.h"
#include "lattix/main/Ref.h"

namespace Lattix {

// Cuts the bytes it receives into lines and sends each complete line as one
// system log message.
class SyslogWriter : public virtual BufferedWriter {
public:
   virtual int32_t GetDefaultPriority() = 0;
   virtual void SetDefaultPriority(int32_t priority) = 0;
   // The priority follows the log level; levels without one use the default.
   virtual void WriteWithLevel(int32_t level, const void* data, int32_t length) = 0;
};

// The signature of the C library's syslog.
using SyslogSendFunction = void (*)(int priority, const char* format, ...);

// Installs the function every writer sends through; the first writer
// constructed installs syslog when none is set.
void SetSyslogSendFunction(SyslogSendFunction function);

namespace Service {

// Only the first call in the process does anything: it opens the system log
// with the identity (null when empty), LOG_PID and the named facility, and
// answers true when the name is known.
bool OpenSyslog(const std::string& identity, const std::string& facilityName);

Ref<SyslogWriter> CreateSyslogWriter();

} // namespace Service
} // namespace Lattix
