#pragma once

#include <mutex>
#include <vector>

#include "agent/inventory/hal/OvoInvtHost.h"

namespace OvoTest {

// The connect states the inventory's callback heard, in order.
class ConnectStateRecorder {
public:
   // Installs the callback; setting it makes the first attempt.
   void Listen()
   {
      OvoInvtHost::SetConnectStateCallback([this](OvoInvtHost::ConnectState state) {
         std::lock_guard<std::mutex> hold(lock_);
         heard_.push_back(state);
      });
   }

   std::vector<OvoInvtHost::ConnectState> Heard()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return heard_;
   }

   void Clear()
   {
      std::lock_guard<std::mutex> hold(lock_);
      heard_.clear();
   }

private:
   std::mutex lock_;
   std::vector<OvoInvtHost::ConnectState> heard_;
};

} // namespace OvoTest
