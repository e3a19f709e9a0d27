#include "agent/policies/LocalDaktPolicy.h"

#include <mutex>

namespace Ivex {
namespace Policies {

namespace {

std::mutex& PolicyLock()
{
   static std::mutex* lock = new std::mutex;
   return *lock;
}

Lattix::Ref<LocalDaktPolicy>& Current()
{
   static Lattix::Ref<LocalDaktPolicy>* current = new Lattix::Ref<LocalDaktPolicy>();
   return *current;
}

} // namespace

Lattix::Ref<LocalDaktPolicy> GetLocalDaktPolicy()
{
   std::lock_guard<std::mutex> guard(PolicyLock());
   return Current();
}

void SetLocalDaktPolicy(const Lattix::Ref<LocalDaktPolicy>& policy)
{
   Lattix::Ref<LocalDaktPolicy> previous;
   {
      std::lock_guard<std::mutex> guard(PolicyLock());
      previous = Current();
      Current() = policy;
   }
}

} // namespace Policies
} // namespace Ivex
