#pragma once

#include <cstdint>
#include <unordered_set>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/system/StreamBase.h"

namespace Lattix {
namespace System {

// The one periodic check of the process's stream time-outs: every tick it
// counts down the running operations of the registered streams and closes a
// stream whose count ran out. It ticks only while a stream is registered.
class TimeoutTicker : public LockableObjectImpl {
public:
   static const int32_t kLockRank = 2000000005;
   static const int64_t kTickMicros = 5000000;

   TimeoutTicker();

   void RegisterStream(StreamBase* stream);
   void UnregisterStream(StreamBase* stream);
   // The scheduled check; a tick that is no longer the pending one does nothing.
   void Tick(ScheduledItem* firedTick);

   bool IsRegistered(StreamBase* stream);
   bool IsTickPending();

protected:
   ~TimeoutTicker() override;

private:
   void ScheduleTick();
   bool CheckStream(StreamBase* stream);
   bool CheckDirection(StreamBase* stream, StreamBase::OperationState& record, const char* name);

   // Not counted: a stream leaves in its last-reference hook or when it timed out.
   std::unordered_set<StreamBase*> streams_;
   Ref<ScheduledItem> timer_;
};

// The process-wide ticker, created on first use and never destroyed; the
// caller takes no reference.
TimeoutTicker* GetTimeoutTickerChecker();

} // namespace System
} // namespace Lattix
