#pragma once

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {

// The quick-stats provider. The inventory makes one and tells it when the
// host agent connects and disconnects; the polling itself belongs to the
// host layer.
class StatsProviderImpl : public Lattix::ObjectImpl {
public:
   StatsProviderImpl();

   // Under the provider's lock ("StatsProviderImpl::Stats", rank 1): marked
   // connected or disconnected.
   void OnConnect();
   void OnDisconnect();
   bool IsConnected();

protected:
   ~StatsProviderImpl() override = default;

private:
   Lattix::Ref<YoxMutex> lock_;
   bool connected_ = false;
};

} // namespace Ivex
