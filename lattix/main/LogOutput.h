#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Service {

class Logger;
class TraceHistory;

// One plain writer with a level, a lock and a failure action.
class LogWriter : public virtual Object {
public:
   enum FailureAction : int32_t {
      FAILURE_CONTINUE = 0,
      FAILURE_BREAK = 1,
      FAILURE_ABORT = 2,
   };

   // Skips records above the writer's level; a failing writer is handled by
   // the failure action.
   virtual void Write(int32_t level, const void* data, int32_t length) = 0;
   virtual void Close() = 0;
   virtual Ref<Writer> GetWriter() = 0;
   virtual bool IsEnabled(int32_t level) = 0;
   // Re-entrant on the owning thread.
   virtual void Lock() = 0;
   virtual void Unlock() = 0;

   int32_t failureAction = FAILURE_CONTINUE;
};

// The end of a logger tree: delivers each record to every enabled writer,
// in name order.
class LogOutput : public virtual Object {
public:
   // The caller holds the exclusive lock.
   virtual void Write(int32_t level, const void* data, int32_t length) = 0;
   virtual void WriteShared(int32_t level, const void* data, int32_t length) = 0;
   // Closes every writer and removes them all.
   virtual void Clear() = 0;
   // Made with the output, 1024 entries; nothing records into it yet.
   virtual Ref<TraceHistory> GetTraceHistory() = 0;
   // Throws AlreadyExistsException for a name already present.
   virtual void AddWriter(const std::string& name, const Ref<LogWriter>& writer) = 0;
   virtual bool RemoveWriter(const std::string& name, Ref<LogWriter>& out) = 0;
   virtual std::map<std::string, Ref<LogWriter>> GetWriters() = 0;
   // Re-entrant per thread; granted at once to a thread holding the shared lock.
   virtual void LockExclusive() = 0;
   virtual void UnlockExclusive() = 0;
};

Ref<LogWriter> CreateFileLogWriter(const Ref<Writer>& writer, int32_t level);

// A new root logger over a new output holding the writer (level 7) under writerName.
Ref<Logger> CreateFileLogOutput(const Ref<Writer>& writer, const std::string& writerName,
                                const std::string& loggerName, bool noPrefix);

} // namespace Service
} // namespace Lattix
