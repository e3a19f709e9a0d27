/*
 * Adapts a syslog writer to the log writer interface: LogWriterImpl is given a static write policy
 * that passes the level to WriteWithLevel along with the data.
 */
#include "lattix/main/SyslogLogWriter.h"

#include "lattix/main/LogWriterImpl.h"

namespace Lattix {
namespace Service {

namespace {

struct SyslogWriteWithLevel {
   static void Write(SyslogWriter& writer, int32_t level, const void* data, int32_t length)
   {
      writer.WriteWithLevel(level, data, length);
   }
};

} // namespace

Ref<LogWriter> CreateSyslogLogWriter(const Ref<SyslogWriter>& writer, int32_t level)
{
   return Ref<LogWriter>(new LogWriterImpl<SyslogWriter, SyslogWriteWithLevel>(writer, level));
}

} // namespace Service
} // namespace Lattix
