#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace System {

class TimeoutTicker;

// What every stream shares: its ranked lock and condition, one operation record
// per direction, the pending callbacks and the time-out settings that the
// process-wide TimeoutTicker counts down.
class StreamBase : public virtual Stream, public WaitableObjectImpl {
public:
   static const int32_t kLockRank = 2000000006;

   // One direction's current or last operation. state and remaining are read
   // by the ticker without the stream's lock.
   struct OperationState {
      enum State : int32_t {
         Idle = 0,
         InProgress = 1,
         Completed = 2,
         TimedOut = 3,
      };

      std::atomic<int32_t> state{Idle};
      // The count of the last completion (0 after a time-out).
      int32_t result = 0;
      // Ticker periods an operation may run; 0: no time-out.
      int32_t ticks = 0;
      std::atomic<int32_t> remaining{0};
      // Monotonic microseconds at the start of the last operation; 0 before the first.
      int64_t startTime = 0;
      // Borrowed: valid only while the completion is delivered.
      Exception* lastException = nullptr;

      // False, with a new InProgressException in the slot, while an operation runs;
      // the slot is untouched otherwise.
      bool CheckNotInProgress(std::shared_ptr<Exception>& exception) const;
      void StartOperation();
      void EndOperation(int32_t operationResult, Exception* exception);
   };

   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;

   // Closes the channel; the caller holds the stream's lock. The ticker closes a
   // timed-out stream through it.
   virtual void CloseLocked() = 0;

protected:
   explicit StreamBase(int32_t lockRank = kLockRank);
   ~StreamBase() override;

   // Leaves the ticker's set before the stream goes.
   void OnLastRef() override;

   // With the stream's lock held, when an asynchronous operation of that
   // direction ended: substitutes the time-out, records the result and calls
   // the callback with the lock released.
   void CompleteOperation(bool isRead, int32_t bytes, Exception* exception);

   OperationState writeOp_;
   WriteCallback writeFun_;
   OperationState readOp_;
   ReadCallback readFun_;

private:
   friend class TimeoutTicker;

   void ArmTimeout(OperationState& record, int64_t timeoutMicros, int32_t level, const char* text);
   template <class Callback, class... Arguments>
   void InvokeCallback(Callback& callback, const char* name, Arguments... arguments);

   std::atomic<bool> registered_;
   int32_t logLevel_;
   std::string description_;
};

// "Stream: <stream>." before the record's first operation, else
// "Stream: <stream>, duration: <time since its start> (hh:mm:ss.us)".
std::string DescribeStream(const Stream& stream, const StreamBase::OperationState& record);
// The same at the given monotonic time.
std::string DescribeStreamAt(const Stream& stream, const StreamBase::OperationState& record,
                             int64_t nowMicros);

} // namespace System
} // namespace Lattix
