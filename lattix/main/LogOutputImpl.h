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

   // What the panic path took before its fork.
   struct ForkHold {
      bool state = false;
      bool exclusive = false;
   };
   // Just before the panic path forks: the exclusive lock and the state mutex,
   // each waited for at most micros, so that the forked copy finds no record
   // half delivered. Other threads take neither while the panicking one waits.
   ForkHold HoldForFork(int64_t micros);
   // In the forked copy, whose only thread is the panicking one: lets go of
   // what HoldForFork took.
   void ReleaseInForkedCopy(const ForkHold& hold);
   // When the fork failed: lets go of it in the process itself.
   void ReleaseForkHold(const ForkHold& hold);
   // When the panic logs in place of a fork: lets go of the state mutex only, so
   // that the panicking thread writes its record ahead of the others.
   void KeepExclusiveOfForkHold(ForkHold& hold);
   // The caller holds the exclusive lock.
   void FlushWriters();
   // Closes every writer, keeping them in the map.
   void CloseWriters();
   bool HasNoPrefix() const { return noPrefix_; }

protected:
   ~LogOutputImpl() override;

private:
   void Deliver(int32_t level, const void* data, int32_t length);
   // With stateMutex_ held, after a holder let go.
   void WakeExclusiveWaiter();

   std::map<std::string, Ref<LogWriter>> writers_;
   Ref<TraceHistory> traceHistory_;
   const bool noPrefix_;
   int32_t sharedHolders_ = 0;
   int32_t exclusiveHolders_ = 0;
   // The panic path waits for the exclusive lock: nobody else may take a lock.
   bool forkHoldPending_ = false;
   System::NativeMutex stateMutex_;
   System::NativeCondition sharedWait_;
   System::NativeCondition exclusiveWait_;
};

} // namespace Service
} // namespace Lattix
