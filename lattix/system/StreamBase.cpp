#include "lattix/system/StreamBase.h"

#include <utility>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/TimeoutTicker.h"

namespace Lattix {
namespace System {

namespace {

int32_t TicksFor(int64_t timeoutMicros)
{
   return static_cast<int32_t>(timeoutMicros / TimeoutTicker::kTickMicros + 1);
}

} // namespace

bool StreamBase::OperationState::CheckNotInProgress(std::shared_ptr<Exception>& exception) const
{
   if (state.load() != InProgress) {
      return true;
   }
   exception = std::make_shared<InProgressException>();
   return false;
}

void StreamBase::OperationState::StartOperation()
{
   state.store(InProgress);
   startTime = GetMonotonicTimeMicros();
}

void StreamBase::OperationState::EndOperation(int32_t operationResult, Exception* exception)
{
   lastException = exception;
   result = operationResult;
   state.store(Completed);
   remaining.store(ticks);
}

StreamBase::StreamBase(int32_t lockRank)
   : WaitableObjectImpl(lockRank), registered_(false), logLevel_(0)
{
}

StreamBase::~StreamBase()
{
}

void StreamBase::SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description)
{
   ArmTimeout(readOp_, timeoutMicros, logLevel, description);
}

void StreamBase::SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description)
{
   ArmTimeout(writeOp_, timeoutMicros, logLevel, description);
}

void StreamBase::ArmTimeout(OperationState& record, int64_t timeoutMicros, int32_t level,
                            const char* text)
{
   Ref<StreamBase> self(this);
   bool mustRegister = false;
   {
      LockGuard guard(*this);
      logLevel_ = level;
      description_ = text != nullptr ? text : "";
      if (timeoutMicros < 0) {
         record.ticks = 0;
         record.remaining.store(0);
      } else {
         mustRegister = readOp_.ticks == 0 && writeOp_.ticks == 0;
         record.ticks = TicksFor(timeoutMicros);
         record.remaining.store(record.ticks);
      }
   }
   if (mustRegister) {
      GetTimeoutTickerChecker()->RegisterStream(this);
      registered_.store(true, std::memory_order_release);
   }
}

void StreamBase::OnLastRef()
{
   if (registered_.load(std::memory_order_acquire)) {
      GetTimeoutTickerChecker()->UnregisterStream(this);
   }
}

void StreamBase::CompleteOperation(bool isRead, int32_t bytes, Exception* exception)
{
   OperationState& record = isRead ? readOp_ : writeOp_;
   int32_t state = record.state.load();
   LATTIX_ASSERT(state == OperationState::InProgress || state == OperationState::TimedOut);
   std::unique_ptr<TimeoutException> timeout;
   if (state == OperationState::TimedOut) {
      timeout.reset(new TimeoutException("Operation timed out: " + DescribeStream(*this, record)));
      exception = timeout.get();
      bytes = 0;
   }
   record.EndOperation(bytes, exception);
   if (isRead) {
      ReadCallback callback = std::move(readFun_);
      readFun_ = nullptr;
      InvokeCallback(callback, "readFun", exception, bytes);
   } else {
      WriteCallback callback = std::move(writeFun_);
      writeFun_ = nullptr;
      InvokeCallback(callback, "writeFun", exception);
   }
}

// Inline in CompleteOperation: what the callback posts takes a backtrace, which walks
// each frame under it.
template <class Callback, class... Arguments>
__attribute__((always_inline)) inline void StreamBase::InvokeCallback(Callback& callback,
                                                                      const char* name,
                                                                      Arguments... arguments)
{
   ScopedUnlock unlocked(*this);
   try {
      callback(this, arguments...);
   } catch (const Exception& error) {
      Service::Logger* logger = Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_PANIC)) {
         std::string format = std::string("Unexpected exception in ") + name + ".Invoke: %1";
         Service::Logger::Log(logger, Service::LOG_PANIC, format.c_str(), error);
      }
   }
   // The callback's captures go before the lock is taken back.
   callback = nullptr;
}

std::string DescribeStream(const Stream& stream, const StreamBase::OperationState& record)
{
   if (record.startTime <= 0) {
      return DescribeStreamAt(stream, record, 0);
   }
   return DescribeStreamAt(stream, record, GetMonotonicTimeMicros());
}

std::string DescribeStreamAt(const Stream& stream, const StreamBase::OperationState& record,
                             int64_t nowMicros)
{
   std::string text = stream.ToString();
   if (record.startTime <= 0) {
      return FormatToString("Stream: %1.", text);
   }
   std::string duration = FormatDuration(nowMicros - record.startTime);
   return FormatToString("Stream: %1, duration: %2 (hh:mm:ss.us)", text, duration);
}

} // namespace System
} // namespace Lattix
