#include "agent/inventory/hal/SkarnSupport.h"

#include <atomic>

namespace {

constexpr int64_t kDefaultPollTimeoutMicros = 60 * 1000000LL;

std::atomic<bool> enabled{false};
std::atomic<int64_t> pollTimeoutMicros{kDefaultPollTimeoutMicros};

} // namespace

bool SkarnSupport::IsEnabled()
{
   return enabled.load();
}

void SkarnSupport::SetEnabled(bool value)
{
   enabled.store(value);
}

int64_t SkarnSupport::GetPollTimeoutMicros()
{
   return pollTimeoutMicros.load();
}

void SkarnSupport::SetPollTimeoutMicros(int64_t micros)
{
   pollTimeoutMicros.store(micros);
}
