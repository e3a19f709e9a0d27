#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/YoxClock.h"
#include "lattix/main/App.h"
#include "lattix/posix/Time.h"

namespace {

// Test runs only: OVO_UTC_OFFSET_FILE names a file whose first eight bytes
// hold an offset in µs (native order) added to every UTC reading, which the
// multi-host harness changes while the agent runs to step one host's wall
// clock. Production never sets the variable; a file that cannot be mapped
// leaves the readings as they are.
const int64_t* MapUtcOffset()
{
   const char* path = getenv("OVO_UTC_OFFSET_FILE");
   if (path == nullptr || *path == '\0') {
      return nullptr;
   }
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   struct stat status;
   void* mapped = MAP_FAILED;
   if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= static_cast<off_t>(sizeof(int64_t))) {
      mapped = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
   }
   close(fd);
   return mapped == MAP_FAILED ? nullptr : static_cast<const int64_t*>(mapped);
}

int64_t UtcOffsetMicros()
{
   static const int64_t* const offset = MapUtcOffset();
   return offset != nullptr ? __atomic_load_n(offset, __ATOMIC_RELAXED) : 0;
}

class YoxClockImpl : public YoxClock {
public:
   int64_t GetMonotonicTimeMicros() override { return Lattix::System::GetMonotonicTimeMicros(); }

   int64_t GetUtcTimeMicros() override { return Lattix::System::GetSystemTimeMicros() + UtcOffsetMicros(); }

   bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) override
   {
      return waitable->TimedWait(timeoutMicros);
   }

   void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor, int64_t delayMicros,
                       Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      Lattix::Service::GetApp()->GetThreadPool()->ScheduleIO(functor, delayMicros, out);
   }
};

std::atomic<YoxClock*> installedClock{nullptr};

YoxClock* SystemClock()
{
   static YoxClockImpl clock;
   return &clock;
}

} // namespace

YoxClock* GetYoxClock()
{
   YoxClock* clock = installedClock.load(std::memory_order_acquire);
   return clock != nullptr ? clock : SystemClock();
}

void SetYoxClock(YoxClock* clock)
{
   installedClock.store(clock, std::memory_order_release);
}
