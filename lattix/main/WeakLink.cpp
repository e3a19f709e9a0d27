#include "lattix/main/WeakLink.h"

#include "lattix/main/Panic.h"

namespace Lattix {

bool WeakLinkImpl::GetStrongRef(Ref<Object>& out)
{
   ObjectImpl* pinned = nullptr;
   mutex_.Lock();
   if (target_ != nullptr) {
      // A count of 0 means the object is in its last release: it must not come back.
      if (target_->refCount_.fetch_add(1, std::memory_order_acquire) == 0) {
         target_->refCount_.fetch_sub(1, std::memory_order_relaxed);
      } else {
         pinned = target_;
      }
   }
   mutex_.Unlock();
   if (pinned == nullptr) {
      out = nullptr;
      return false;
   }
   // The pin keeps the count above 1, so no first-reference hook runs here.
   out = static_cast<Object*>(pinned);
   pinned->refCount_.fetch_sub(1, std::memory_order_release);
   return true;
}

bool WeakLinkImpl::IsExpired()
{
   mutex_.Lock();
   bool expired = target_ == nullptr;
   mutex_.Unlock();
   return expired;
}

void WeakLinkImpl::Detach()
{
   mutex_.Lock();
   LATTIX_ASSERT(target_ != nullptr);
   target_ = nullptr;
   mutex_.Unlock();
}

} // namespace Lattix
