#include "agent/inventory/hal/SkarnSupport.h"

#include <atomic>
#include <mutex>

namespace {

constexpr int64_t kDefaultPollTimeoutMicros = 60 * 1000000LL;

std::atomic<bool> enabled{false};
std::atomic<int64_t> pollTimeoutMicros{kDefaultPollTimeoutMicros};

struct Observers {
   std::mutex lock;
   std::function<void()> init;
   std::function<void()> close;
};

Observers& GetObservers()
{
   static Observers* observers = new Observers;
   return *observers;
}

void Notify(std::function<void()> Observers::*which)
{
   std::function<void()> observer;
   {
      Observers& observers = GetObservers();
      std::lock_guard<std::mutex> hold(observers.lock);
      observer = observers.*which;
   }
   if (observer) {
      observer();
   }
}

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

void SkarnSupport::Init()
{
   Notify(&Observers::init);
}

void SkarnSupport::Close()
{
   Notify(&Observers::close);
}

void SkarnSupport::SetObservers(const std::function<void()>& init, const std::function<void()>& close)
{
   Observers& observers = GetObservers();
   std::lock_guard<std::mutex> hold(observers.lock);
   observers.init = init;
   observers.close = close;
}
