#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/LogOutput.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace Service {

// Short records of many threads are delivered under the shared lock; long
// records, flushes and changes to the writers under the exclusive one.
class LogOutputImpl : public LogOutput, public ObjectImpl {
public:
   LogOutputImpl(const std::map<std::string, Ref<LogWriter>>& writers, bool noPrefix);

   void Write(int32_t level, const void* data, int32_t length) override;
   void WriteShared(int32_t level, const void* data, int32_t length) override;
   void Clear() override;
   Ref<TraceHistory> GetTraceHistory() override;
   void AddWriter(const std::string& name, const Ref<LogWriter>& writer) override;
   bool RemoveWriter(const std::string& name, Ref<LogWriter>& out) override;
   std::map<std::string, Ref<LogWriter>> GetWriters() override;
   void LockExclusive() override;
   void UnlockExclusive() override;

   void LockShared();
   void UnlockShared();
   // The caller holds the exclusive lock.
   void FlushWriters();
   // Closes every writer, keeping them in the map.
   void CloseWriters();
   bool HasNoPrefix() const { return noPrefix_; }

protected:
   ~LogOutputImpl() override;

private:
   void Deliver(int32_t level, const void* data, int32_t length);

   std::map<std::string, Ref<LogWriter>> writers_;
   Ref<TraceHistory> traceHistory_;
   const bool noPrefix_;
   int32_t sharedHolders_ = 0;
   int32_t exclusiveHolders_ = 0;
   System::NativeMutex stateMutex_;
   System::NativeCondition sharedWait_;
   System::NativeCondition exclusiveWait_;
};

} // namespace Service
} // namespace Lattix
