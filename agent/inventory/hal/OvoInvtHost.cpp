#include "agent/inventory/hal/OvoInvtHost.h"

#include <atomic>
#include <mutex>

#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDatastore.h"
#include "agent/inventory/hal/HalResourcePool.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "common/YoxMutex.h"
#include "lattix/main/Panic.h"

namespace OvoInvtHost {

namespace {

constexpr int32_t kConnectLockRank = 9;

// Made once and kept until the process ends.
std::atomic<YoxMutex*> connectLock{nullptr};

std::atomic<int32_t> connectState{NotConnected};
std::mutex callbackLock;
ConnectStateCallback stateCallback;

// The layer's listeners, in registration order.
void RegisterLayerListeners()
{
   for (OvoHalPropertyListener* listener :
        {HalHost::GetListener(), HalDatastore::GetListener(), HalVm::GetListener(), HalResourcePool::GetListener()}) {
      if (listener != nullptr) {
         HalCnx::RegisterListener(listener);
      }
   }
}

} // namespace

const char* ConnectStateToString(int32_t state)
{
   switch (state) {
   case NotConnected:
      return "NotConnected";
   case Connected:
      return "Connected";
   default:
      LATTIX_NOT_REACHED();
   }
}

void CreateConnectLock()
{
   // A module initialised again in the same process keeps the first lock.
   static std::once_flag created;
   std::call_once(created, []() {
      YoxMutex* lock = new YoxMutex("OvoInvtHost::connectLock", kConnectLockRank);
      lock->IncRef();
      connectLock.store(lock);
   });
}

YoxMutex* GetConnectLock()
{
   return connectLock.load();
}

void Init()
{
   static std::once_flag initialised;
   std::call_once(initialised, []() {
      GetHalLogger();
      // The layer's objects, made now rather than on a first call from some
      // thread; an installed connection (a stand-in) is kept.
      if (!HalCnx::IsInstanceInstalled()) {
         HalCnx::CreateRealConnection();
      }
      HalCnx::GetInstance();
      HalHost::GetInstance();
      HalVm::GetInstance();
      HalVmMetadataManager::GetInstance();
      Ivex::HalHostMonitor::GetInstance();
      Ivex::HalDsMonitor::GetInstance();
      Ivex::HalVmMonitor::GetInstance();
      Ivex::Hal::GetHalFunctions();
      Ivex::Hal::GetChangeApplier();
      RegisterLayerListeners();
   });
}

bool Connect()
{
   YoxMutex* lock = GetConnectLock();
   LATTIX_ASSERT(lock != nullptr);
   YoxMutex::ScopedLock hold(lock);
   return HalCnx::GetInstance().Connect();
}

void Disconnect()
{
   HalCnx::Disconnect();
   SetConnectState(NotConnected);
   HalLog(Lattix::Service::LOG_ERROR, "Lost the connection to kelpd");
}

void SetConnectState(ConnectState state)
{
   connectState.store(state);
   ConnectStateCallback callback;
   {
      std::lock_guard<std::mutex> hold(callbackLock);
      callback = stateCallback;
   }
   if (callback) {
      callback(state);
   }
}

ConnectState GetConnectState()
{
   return static_cast<ConnectState>(connectState.load());
}

bool SetConnectStateCallback(const ConnectStateCallback& callback)
{
   {
      std::lock_guard<std::mutex> hold(callbackLock);
      stateCallback = callback;
   }
   HalCnx::TriggerConnect();
   return true;
}

bool IsConnected()
{
   return HalCnx::GetInstance().GetConnectState() == Connected;
}

} // namespace OvoInvtHost
