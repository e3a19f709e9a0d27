// The real connection to the host agent and its reconnect monitor.
#include <atomic>
#include <mutex>

#include "agent/common/OvoUtil.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/SkarnSupport.h"
#include "common/WorkItem.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Exception.h"
#include "lattix/ssl/SSLContext.h"
#include "common/YoxdCert.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kDefaultPeriodSeconds = 20;
constexpr int32_t kFailuresBeforeSkarn = 3;

std::atomic<HalCnx*> realConnection{nullptr};

bool IsRealConnectionInstalled()
{
   HalCnx* real = realConnection.load();
   return real != nullptr && &HalCnx::GetInstance() == real;
}

class RealMonitor final : public HalCnx::KelpdMonitor {
public:
   RealMonitor()
      : period_(Ivex::GetSettingInRange("ovo.kelpdMonitorPeriod", kDefaultPeriodSeconds, Ivex::kPositiveSetting) *
                kMicrosPerSecond),
        reconnect_(new YoxScheduledSingleCallback([]() { HalCnx::TriggerConnect(); }))
   {
   }

   void Connect() override
   {
      // Another connection was installed in place of this one: it connects itself.
      if (!IsRealConnectionInstalled()) {
         return;
      }
      Ref<Plexo::StubAdapter> adapter;
      try {
         if (HalCnx::ConnectStubAdapter(nullptr, adapter)) {
            Ref<Zeb::ServiceInstance> instance =
               HalCnx::GetStub<Zeb::ServiceInstance>(adapter.Get(), "ServiceInstance");
            if (!instance) {
               OvoInvtHost::ThrowHostCommunication("No service instance");
            }
            instance->RetrieveContent();
            HalLog(LOG_VERBOSE, "Connecting to kelpd");
            if (OvoInvtHost::Connect()) {
               connected_.store(true);
            }
         }
      } catch (const Lattix::Exception& failure) {
         HalLog(LOG_INFO, "Failed to ping kelpd: %1", failure);
      }
      if (connected_.load()) {
         failures_.store(0);
         SkarnSupport::Close();
         return;
      }
      if (failures_.fetch_add(1) + 1 == kFailuresBeforeSkarn && SkarnSupport::IsEnabled()) {
         ScheduleWorkItem([]() { SkarnSupport::Init(); });
      }
      ScheduleReconnect();
   }

   void ScheduleReconnect()
   {
      HalLog(LOG_VERBOSE, "Scheduling a reconnection to kelpd in %1 seconds", period_ / kMicrosPerSecond);
      Ref<YoxScheduledSingleCallback> reconnect;
      {
         std::lock_guard<std::mutex> hold(reconnectLock_);
         reconnect = reconnect_;
      }
      reconnect->Request(period_, false);
   }

   // A test's scheduled attempt never runs into the next test.
   void Reset()
   {
      std::lock_guard<std::mutex> hold(reconnectLock_);
      reconnect_->Stop();
      reconnect_ = new YoxScheduledSingleCallback([]() { HalCnx::TriggerConnect(); });
      connected_.store(false);
      failures_.store(0);
   }

   std::atomic<bool> connected_{false};
   std::atomic<int32_t> failures_{0};
   const int64_t period_;

private:
   std::mutex reconnectLock_;
   Ref<YoxScheduledSingleCallback> reconnect_;
};

std::atomic<RealMonitor*> monitor{nullptr};
std::once_flag monitorMade;

RealMonitor& Monitor()
{
   HalCnx::KelpdMonitor::Init();
   return *monitor.load();
}

// The connection to the host agent of this host.
class HalHostAgentCnx final : public HalCnx, public Lattix::ObjectImpl {
public:
   HalHostAgentCnx()
   {
      HalCnxState::State& state = HalCnxState::Get();
      {
         std::lock_guard<std::mutex> hold(state.publisherLock);
         state.publisher = HalCnxState::MakePublisher();
      }
      HalCnxState::Logger();
      KelpdMonitor::Init();
   }

   const std::string& GetServerName() override { return serverName_; }

   OvoInvtHost::ConnectState GetConnectState() override { return OvoInvtHost::GetConnectState(); }

   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) override
   {
      OvoInvtHost::SetConnectStateCallback(callback);
   }

   KelpdMonitor& GetKelpdMonitor() override { return Monitor(); }

   bool Connect() override
   {
      if (OvoInvtHost::GetConnectState() == OvoInvtHost::Connected) {
         HalLog(LOG_TRIVIA, "Already connected");
         return true;
      }
      if (!HalCnx::LoginWithLocalTicket()) {
         return false;
      }
      // The new session reports every datastore and VM again. The monitors
      // forget the old ones here, before the first update can reach them:
      // the inventory's own reset runs later, on its queue.
      Ivex::HalDsMonitor::GetInstance().Clear();
      Ivex::HalVmMonitor::GetInstance().Clear();
      OvoInvtHost::SetConnectState(OvoInvtHost::Connected);
      bool listening = false;
      try {
         listening = HalCnx::StartPropertyCollectorListener();
      } catch (const Lattix::Exception& failure) {
         // Left Connected without a wait, the agent would never hear from its
         // host again: the failure ends the attempt like a false start.
         HalLog(LOG_ERROR, "Error starting property collector listener: %1", failure);
      }
      if (listening) {
         return true;
      }
      HalLog(LOG_ERROR, "Could not load data from kelpd");
      try {
         OvoInvtHost::Disconnect();
      } catch (const Lattix::Exception& failure) {
         HalLog(LOG_ERROR, "Error while disconnect: %1", failure);
      }
      return false;
   }

   bool ConnectToHost(const std::string& userName, const std::string& password, int32_t port,
                      uint8_t& isAdministrator) override
   {
      bool administrator = false;
      const bool result = HalCnx::ConnectToHost(userName, password, port, administrator);
      isAdministrator = administrator ? 1 : 0;
      return result;
   }

   int32_t GetHttpPort() override { return HalCnx::GetHttpProxyPort(); }

   Ref<Zeb::AboutInfo> GetAboutInfo() override
   {
      Ref<Zeb::AboutInfo> about;
      HalCnx::GetAboutInfo(about);
      return about.IsNull() ? about : Ref<Zeb::AboutInfo>(static_cast<Zeb::AboutInfo*>(about->Clone()));
   }

   void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) override
   {
      if (caFile.empty() && caDirectory.empty()) {
         return;
      }
      YoxdCert::GetHostAgentSslContext()->LoadVerifyLocations(caFile, caDirectory);
   }

private:
   ~HalHostAgentCnx() override = default;

   const std::string serverName_ = "localhost";
};

} // namespace

void HalCnx::KelpdMonitor::Init()
{
   std::call_once(monitorMade, []() { monitor.store(new RealMonitor); });
}

HalCnx::KelpdMonitor& HalCnx::KelpdMonitor::GetReal()
{
   return Monitor();
}

void HalCnx::KelpdMonitor::ScheduleReconnect()
{
   Monitor().ScheduleReconnect();
}

void HalCnx::KelpdMonitor::SetConnected(bool connected)
{
   Monitor().connected_.store(connected);
}

int32_t HalCnx::KelpdMonitor::GetFailureCount()
{
   return Monitor().failures_.load();
}

int64_t HalCnx::KelpdMonitor::GetPeriodMicros()
{
   return Monitor().period_;
}

void HalCnx::KelpdMonitor::ResetForTest()
{
   Monitor().Reset();
}

void HalCnx::TriggerConnect()
{
   Monitor().Connect();
}

bool HalCnx::IsHostAgentReachable()
{
   RealMonitor* made = monitor.load();
   return made != nullptr && made->connected_.load();
}

HalCnx& HalCnx::CreateRealConnection()
{
   static HalHostAgentCnx* connection = []() {
      auto* made = new HalHostAgentCnx;
      made->IncRef();
      realConnection.store(made);
      return made;
   }();
   if (!IsInstanceInstalled()) {
      SetInstance(connection);
   }
   return *connection;
}
