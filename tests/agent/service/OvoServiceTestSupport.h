#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/notifications/NotificationSupport.h"
#include "agent/service/OvoServiceImpl.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"

namespace OvoTest {
namespace AgentService {

using Strings = std::vector<std::string>;

// The application, the API types and the notification bus, once per process.
inline void StartServices()
{
   static const bool started = [] {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      return Ivex::Notifications::InitModule();
   }();
   ASSERT_TRUE(started);
}

// Started before any member of a fixture is made: a served object reads the
// configuration when it is built.
struct ServicesStarted {
   ServicesStarted() { StartServices(); }
};

// The agent's configuration with the body; the dump log stays off the system log.
inline void WriteServiceConfig(const std::string& body)
{
   OvoTest::WriteOvoConfig(OvoTest::CommonTestApp::Get().Path(), body, "<outputToSyslog>false</outputToSyslog>");
   Lattix::Service::GetApp()->GetConfig()->Load();
}

inline Plexo::Schema::OptionalValue<std::string> Given(const std::string& value)
{
   Plexo::Schema::OptionalValue<std::string> optional;
   optional.value = value;
   optional.set = true;
   return optional;
}

const Plexo::Schema::OptionalValue<std::string> kAbsent;

template <class T>
Lattix::Ref<Ivex::Notifications::Notification<T>> One(T* change)
{
   return Lattix::Ref<Ivex::Notifications::Notification<T>>(
      new Ivex::Notifications::Notification<T>(Lattix::Ref<T>(change)));
}

template <class T>
Lattix::Ref<Ivex::Notifications::Notification<T>> Batch(const std::vector<Lattix::Ref<T>>& changes)
{
   return Lattix::Ref<Ivex::Notifications::Notification<T>>(
      new Ivex::Notifications::Notification<T>(changes.begin(), changes.end()));
}

inline Lattix::Ref<Zeb::Event::Event> MakeEvent(const std::string& tag, int32_t key)
{
   Lattix::Ref<Zeb::Event::EventEx> event(Zeb::Event::EventEx::Create());
   event->SetEventTypeId("com.quandrel.dw.HA.ConnectedToMaster");
   event->SetKey(key);
   event->SetChangeTag(tag);
   return Lattix::Ref<Zeb::Event::Event>(event.Get());
}

inline bool Contains(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

// The service with its recorded property changes and the VM changes it queued.
class RecordedService : public OvoServiceImpl {
public:
   void RecordOp(int32_t op, const std::string& path) override
   {
      const char* name = op == Plexo::PROPERTY_CHANGE_ADD      ? "ADD"
                         : op == Plexo::PROPERTY_CHANGE_REMOVE ? "REMOVE"
                                                               : "ASSIGN";
      {
         std::lock_guard<std::mutex> guard(lock_);
         changes_.push_back(std::string(name) + " " + path);
      }
      OvoServiceImpl::RecordOp(op, path);
   }
   Strings TakeChanges()
   {
      std::lock_guard<std::mutex> guard(lock_);
      Strings taken;
      taken.swap(changes_);
      return taken;
   }
   std::vector<VmChangeList> Batches()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return batches_;
   }

protected:
   void QueueVmChanges(const VmChangeList& changes) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      batches_.push_back(changes);
   }

private:
   std::mutex lock_;
   Strings changes_;
   std::vector<VmChangeList> batches_;
};

// Off the bus: a listener that is not registered is passed over.
inline void StopListening(OvoServiceImpl* service)
{
   namespace Notifications = Ivex::Notifications;
   Notifications::Notification<Notifications::ClusterStateChange>::RemoveListener(service);
   Notifications::Notification<Notifications::HostStateChange>::RemoveListener(service);
   Notifications::Notification<Notifications::VmStateChange>::RemoveListener(service);
   Notifications::Notification<Notifications::DsStateChange>::RemoveListener(service);
   Notifications::Notification<Notifications::DumpStateChange>::RemoveListener(service);
   Notifications::Notification<Zeb::Event::Event>::RemoveListener(service);
   Notifications::Notification<Notifications::InitialProtectedList>::RemoveListener(service);
   Notifications::Notification<Notifications::ClusterConfigChange>::RemoveListener(service);
}

// The handlers called directly, as the bus would.
inline void BecomeState(OvoServiceImpl& service, int32_t state)
{
   service.OnClusterStateChange(One(new Ivex::Notifications::ClusterStateChange(state)).Get());
}

inline void AddEvent(OvoServiceImpl& service, const std::string& tag, int32_t key)
{
   service.OnEvent(One<Zeb::Event::Event>(MakeEvent(tag, key).Get()).Get());
}

// The stored events' tags, oldest first.
inline Strings EventTags(OvoServiceImpl& service)
{
   Strings tags;
   Lattix::Ref<Plexo::DataArray<Zeb::Event::Event>> events = service.GetEvent();
   for (int32_t i = 0; i < events->GetLength(); ++i) {
      tags.push_back(events->GetAt(i)->GetChangeTag());
   }
   return tags;
}

} // namespace AgentService
} // namespace OvoTest
