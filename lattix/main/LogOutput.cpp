/*
 * Wraps a plain writer with a level and a lock, then builds a root logger around a one-entry
 * writer map; the Logger constructor makes the output that the logger's children will share.
 */
#include "lattix/main/LogOutput.h"

#include "lattix/main/LogWriterImpl.h"
#include "lattix/main/Logger.h"

namespace Lattix {
namespace Service {

Ref<LogWriter> CreateFileLogWriter(const Ref<Writer>& writer, int32_t level)
{
   return Ref<LogWriter>(new LogWriterImpl<Writer, LogWriteNoLevel>(writer, level));
}

Ref<Logger> CreateFileLogOutput(const Ref<Writer>& writer, const std::string& writerName,
                                const std::string& loggerName, bool noPrefix)
{
   LogWriterMap writers;
   writers[writerName] = CreateFileLogWriter(writer, LOG_TRIVIA);
   return Ref<Logger>(new Logger(loggerName, writers, noPrefix));
}

} // namespace Service
} // namespace Lattix
