/*
 * Arms, re-arms and cancels a Boost.Asio deadline timer that reads its time from the monotonic
 * microsecond clock.
 */
#include "lattix/asio/ScheduledTimer.h"

#include <utility>

#include "lattix/posix/Time.h"

namespace Lattix {
namespace System {

ScheduledTimer::time_traits::time_type ScheduledTimer::time_traits::now()
{
   return GetMonotonicTimeMicros();
}

ScheduledTimer::ScheduledTimer(boost::asio::io_context& ioService) : timer_(ioService)
{
}

ScheduledTimer::~ScheduledTimer()
{
   // The error_code overload reports failure without throwing, which a destructor must not do.
   boost::system::error_code ignored;
   timer_.cancel(ignored);
}

void ScheduledTimer::ExpiresFromNow(uint64_t delayMicros, Handler handler)
{
   // Setting the expiry aborts pending waits, so it has to come before async_wait.
   timer_.expires_from_now(Duration{static_cast<int64_t>(delayMicros)});
   timer_.async_wait(std::move(handler));
}

bool ScheduledTimer::Cancel()
{
   return timer_.cancel() != 0;
}

} // namespace System
} // namespace Lattix
