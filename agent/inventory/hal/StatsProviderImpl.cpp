#include "agent/inventory/hal/StatsProviderImpl.h"

namespace Ivex {

StatsProviderImpl::StatsProviderImpl() : lock_(new YoxMutex("StatsProviderImpl::Stats", 1)) {}

void StatsProviderImpl::OnConnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   connected_ = true;
}

void StatsProviderImpl::OnDisconnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   connected_ = false;
}

bool StatsProviderImpl::IsConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connected_;
}

} // namespace Ivex
