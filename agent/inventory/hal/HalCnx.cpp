#include "agent/inventory/hal/HalCnx.h"

#include <atomic>
#include <mutex>

#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "plexo/schema/Pandl/zeb.h"

namespace {

using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;

constexpr int32_t kDefaultHttpPort = 80;
constexpr int32_t kDefaultMaxObjectUpdates = 50;

std::atomic<int32_t> maxObjectUpdates{kDefaultMaxObjectUpdates};

// There is no host agent to reach.
class NeverConnectingMonitor final : public HalCnx::KelpdMonitor {
public:
   void Connect() override { HalLog(LOG_VERBOSE, OvoInvtHost::kNotConnectedText); }
};

// The connection while no host agent exists: it keeps its callback and never connects.
class NeverConnectedCnx final : public HalCnx {
public:
   const std::string& GetServerName() override { return serverName_; }

   OvoInvtHost::ConnectState GetConnectState() override { return OvoInvtHost::NotConnected; }

   void SetConnectStateCallback(const OvoInvtHost::ConnectStateCallback& callback) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      callback_ = callback;
   }

   KelpdMonitor& GetKelpdMonitor() override { return monitor_; }

   bool Connect() override
   {
      HalLog(LOG_VERBOSE, OvoInvtHost::kNotConnectedText);
      return false;
   }

   bool ConnectToHost(const std::string&, const std::string&, int32_t, uint8_t&) override
   {
      HalLog(LOG_VERBOSE, OvoInvtHost::kNotConnectedText);
      return false;
   }

   int32_t GetHttpPort() override { return kDefaultHttpPort; }

   Lattix::Ref<Zeb::AboutInfo> GetAboutInfo() override { return Lattix::Ref<Zeb::AboutInfo>(); }

   // The TLS context is made with the connection, so there is none to load into.
   void LoadVerifyLocations(const std::string& caFile, const std::string& caDirectory) override
   {
      if (!caFile.empty() || !caDirectory.empty()) {
         OvoInvtHost::ThrowHostNotReachable();
      }
   }

private:
   const std::string serverName_ = "localhost";
   NeverConnectingMonitor monitor_;
   std::mutex lock_;
   OvoInvtHost::ConnectStateCallback callback_;
};

OvoInvtHost::Detail::InstanceSlot<HalCnx, NeverConnectedCnx>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalCnx, NeverConnectedCnx> slot;
   return slot;
}

} // namespace

int32_t HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates()
{
   return maxObjectUpdates.load();
}

void HalCnx::PropertyUpdateDispatcher::SetMaxObjectUpdates(int32_t count)
{
   maxObjectUpdates.store(count);
}

HalCnx& HalCnx::GetInstance()
{
   return Slot().Get();
}

void HalCnx::SetInstance(HalCnx* connection)
{
   Slot().Set(connection);
}

bool HalCnx::IsInstanceInstalled()
{
   return Slot().IsInstalled();
}

namespace HalCnxState {

namespace {

constexpr int32_t kConnectLockRank = 7;
constexpr int32_t kListenerLockRank = 8;

} // namespace

State::State()
   : connectLock(new YoxMutex("HalCnx::Connect", kConnectLockRank)),
     listenerLock(new YoxMutex("HalCnx:Listener", kListenerLockRank))
{
}

State& Get()
{
   // Never destroyed: pool threads may complete a wait while the process ends.
   static State* state = new State;
   return *state;
}

Lattix::Service::Logger* Logger()
{
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("HalCnx").Detach();
   return logger;
}

void SetPublisherAdapter(OvoTaskInfoPublisher* publisher, Plexo::StubAdapter* adapter)
{
   publisher->SetStubAdapter(adapter);
}

Lattix::Ref<OvoTaskInfoPublisher> MakePublisher()
{
   return Lattix::Ref<OvoTaskInfoPublisher>(new OvoTaskInfoPublisher);
}

} // namespace HalCnxState

HalCnx::Managers HalCnx::GetManagers()
{
   HalCnxState::State& state = HalCnxState::Get();
   std::lock_guard<std::mutex> hold(state.managersLock);
   return state.managers;
}

void HalCnx::SetManagers(const Managers& managers)
{
   HalCnxState::State& state = HalCnxState::Get();
   std::lock_guard<std::mutex> hold(state.managersLock);
   state.managers = managers;
}

bool HalCnx::GetStubAdapter(Lattix::Ref<Plexo::StubAdapter>& out)
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   if (state.adapter.IsNull()) {
      return false;
   }
   out = state.adapter;
   return true;
}

void HalCnx::SetCurrentStubAdapter(Plexo::StubAdapter* adapter)
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   state.adapter = adapter;
}

bool HalCnx::IsListening()
{
   return HalCnxState::Get().listening.load();
}

void HalCnx::GetAboutInfo(Lattix::Ref<Zeb::AboutInfo>& out)
{
   HalCnxState::State& state = HalCnxState::Get();
   std::lock_guard<std::mutex> hold(state.managersLock);
   out = state.about;
}

Lattix::Ref<OvoTaskInfoPublisher> HalCnx::GetTaskInfoPublisher()
{
   HalCnxState::State& state = HalCnxState::Get();
   std::lock_guard<std::mutex> hold(state.publisherLock);
   return state.publisher;
}

int32_t HalCnx::GetPort()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   return state.port;
}

int32_t HalCnx::GetHttpProxyPort()
{
   return HalCnxState::Get().httpProxyPort.load();
}

Lattix::Ref<Plexo::Version> HalCnx::GetNegotiatedVersion()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   return state.negotiatedVersion;
}

void HalCnx::SetHostAndPortForTest(const std::string& host, int32_t port)
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.connectLock.Get());
   state.host = host;
   state.port = port;
}

YoxMutex* HalCnx::GetConnectLock()
{
   return HalCnxState::Get().connectLock.Get();
}

YoxMutex* HalCnx::GetListenerLock()
{
   return HalCnxState::Get().listenerLock.Get();
}
