// The listener registry, the property filters and the chained wait for updates.
#include <memory>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "common/YoxXml.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/rpc/client/StubCall.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using HalCnxState::ListenerEntry;
using HalCnxState::Log;
using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using PropertyCollector = Plexo::Core::PropertyCollector;

std::string TextOf(const Plexo::MoRef* moRef)
{
   return moRef != nullptr ? moRef->ToString() : std::string("(null)");
}

void CreateFilter(PropertyCollector::FilterSpec* spec, bool partialUpdates, ListenerEntry& entry)
{
   Ref<PropertyCollector> collector = HalCnx::GetPropertyCollectorStub();
   try {
      entry.filter = collector->CreateFilter(spec, partialUpdates);
   } catch (const Plexo::Core::InvalidProperty::Exception& failure) {
      auto* fault = static_cast<Plexo::Core::InvalidProperty*>(failure.GetFault());
      Log(LOG_ERROR, "caught InvalidProperty::Exception for %1 - filter creation failed",
          fault != nullptr ? fault->GetName() : std::string());
      // The host refused a path; the start fails and the next login tries again.
      throw;
   }
}

void CreateListenerFilter(ListenerEntry& entry)
{
   Ref<PropertyCollector::FilterSpec> spec;
   entry.listener->GetFilterSpec(spec);
   LATTIX_ASSERT(!spec.IsNull());
   CreateFilter(spec.Get(), entry.listener->WantsPartialUpdates(), entry);
}

void DispatchNext()
{
   HalCnxState::State& state = HalCnxState::Get();
   LATTIX_ASSERT(state.listenerLock->IsLockedByCurrentThread());
   Ref<PropertyCollector> collector = HalCnx::GetPropertyCollectorStub();
   Plexo::Schema::OptionalValue<std::string> version;
   if (!state.currentVersion.empty()) {
      version.set = true;
      version.value = state.currentVersion;
   }
   Ref<PropertyCollector::WaitOptions> options(PropertyCollector::WaitOptions::Create());
   const int32_t maxObjectUpdates = HalCnx::PropertyUpdateDispatcher::GetMaxObjectUpdates();
   options->SetMaxObjectUpdates(maxObjectUpdates);
   Log(LOG_TRIVIA, "MaxObjectUpdates from WFU = %1", maxObjectUpdates);
   state.sentVersion = state.currentVersion;
   auto* type = static_cast<Plexo::ManagedObjectType*>(PropertyCollector::GetStaticType());
   Plexo::ManagedMethod* method = type->GetMethod("waitForUpdatesEx");
   LATTIX_ASSERT(method != nullptr);
   Plexo::MethodArguments arguments{Plexo::StubCall::Box<std::string>(version), Plexo::StubCall::Pass(options.Get())};
   auto* stub = dynamic_cast<Plexo::Stub*>(collector.Get());
   LATTIX_ASSERT(stub != nullptr);
   Ref<Lattix::System::ScheduledItem> item;
   stub->InvokeAsync(method, arguments,
                          [](Lattix::System::ScheduledItem*, const Lattix::Exception* failure, Plexo::Any* result) {
                             HalCnx::WaitForUpdatesDone(failure, result);
                          },
                          item);
}

void DumpUpdateSet(PropertyCollector::UpdateSet* updateSet)
{
   Ref<Plexo::Version> version = HalCnx::GetNegotiatedVersion();
   LATTIX_ASSERT(!version.IsNull());
   Plexo::DataArray<PropertyCollector::FilterUpdate>* filters = updateSet->GetFilterSet();
   const int32_t filterCount = filters != nullptr ? filters->GetLength() : 0;
   Log(LOG_TRIVIA, "Got %1 filterUpdates from kelpd in update set", filterCount);
   for (int32_t i = 0; i < filterCount; ++i) {
      PropertyCollector::FilterUpdate* filter = filters->GetAt(i);
      Log(LOG_TRIVIA, "Processing filter update %1 ", i);
      Log(LOG_TRIVIA, "======================================== ");
      Log(LOG_TRIVIA, "filter = %1 ", TextOf(filter->GetFilter()));
      Plexo::DataArray<PropertyCollector::ObjectUpdate>* objects = filter->GetObjectSet();
      const int32_t objectCount = objects != nullptr ? objects->GetLength() : 0;
      Log(LOG_TRIVIA, "Got %1 updates from kelpd", objectCount);
      for (int32_t j = 0; j < objectCount; ++j) {
         PropertyCollector::ObjectUpdate* object = objects->GetAt(j);
         Plexo::DataArray<PropertyCollector::Change>* changes = object->GetChangeSet();
         const int32_t changeCount = changes != nullptr ? changes->GetLength() : 0;
         Log(LOG_TRIVIA, "-------------------------------------------");
         Log(LOG_TRIVIA, "Got %1 property change for %2", changeCount, TextOf(object->GetObj()));
         for (int32_t k = 0; k < changeCount; ++k) {
            PropertyCollector::Change* change = changes->GetAt(k);
            auto* value = dynamic_cast<Plexo::DataObject*>(change->GetVal());
            std::string text = value != nullptr ? Yox::SerializeObjectToXml(value, version.Get())
                                                : (change->GetVal() != nullptr ? change->GetVal()->ToString()
                                                                               : std::string("(null)"));
            Log(LOG_TRIVIA, "%1 property %2 changed to %3", TextOf(object->GetObj()), change->GetName(), text);
         }
      }
      if (filter->GetMissingSet() != nullptr && filter->GetMissingSet()->GetLength() > 0) {
         Log(LOG_TRIVIA, "missing set is %1 ", filter->GetMissingSet()->GetLength());
      }
      Log(LOG_TRIVIA, "======================================== ");
   }
}

// A failed wait, or a listener that let an error out: the connection is lost.
// A wait that fails after a disconnect dropped it finds nothing pending: the
// connection is down already and its reconnect is scheduled.
void LoseConnection()
{
   HalCnxState::State& state = HalCnxState::Get();
   {
      YoxMutex::ScopedLock hold(state.listenerLock.Get());
      if (!state.waitPending) {
         Log(LOG_VERBOSE, "No wait outstanding: the connection was dropped already");
         return;
      }
      state.waitPending = false;
   }
   HalCnx::KelpdMonitor::SetConnected(false);
   OvoInvtHost::Disconnect();
   HalCnx::KelpdMonitor::ScheduleReconnect();
}

} // namespace

void HalCnx::RegisterListener(OvoHalPropertyListener* listener)
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   state.registry.push_back(ListenerEntry{Ref<Plexo::MoRef>(), Ref<OvoHalPropertyListener>(listener)});
   if (state.waitPending) {
      CreateListenerFilter(state.registry.back());
   } else {
      StartListening(false);
   }
}

void HalCnx::UnregisterListener(OvoHalPropertyListener* listener)
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   for (auto entry = state.registry.begin(); entry != state.registry.end();) {
      if (entry->listener.Get() != listener) {
         ++entry;
         continue;
      }
      if (IsHostAgentReachable() && !entry->filter.IsNull()) {
         try {
            DestroyFilter(entry->filter.Get());
         } catch (const Lattix::Exception&) {
            Log(LOG_ERROR, "Failed to destroy filter %1 on unregistering listener", TextOf(entry->filter.Get()));
         }
      }
      entry = state.registry.erase(entry);
   }
}

void HalCnx::ClearListenersForTest()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   state.registry.clear();
   state.waitPending = false;
   state.listening.store(false);
   state.currentVersion.clear();
   state.sentVersion.clear();
}

bool HalCnx::StartPropertyCollectorListener()
{
   HalCnxState::State& state = HalCnxState::Get();
   if (state.listening.load()) {
      return true;
   }
   Managers managers = GetManagers();
   if (managers.proxyService) {
      ConfigureProxyEndpoints(managers.proxyService.Get());
   }
   Ref<OvoTaskInfoPublisher> publisher = GetTaskInfoPublisher();
   if (!publisher) {
      Log(LOG_ERROR, "Unexpected nullptr value for _publisher");
      return false;
   }
   Ref<Plexo::StubAdapter> adapter;
   if (!GetStubAdapter(adapter)) {
      Log(LOG_ERROR, "Unexpected nullptr value for clientAdapter");
      return false;
   }
   HalCnxState::SetPublisherAdapter(publisher.Get(), adapter.Get());
   RegisterListener(publisher.Get());
   if (managers.serviceSystem) {
      managers.serviceSystem->Refresh();
   }
   try {
      YoxMutex::ScopedLock hold(state.listenerLock.Get());
      StartListening(true);
      state.listening.store(true);
      return true;
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Error starting property collector listener: %1", failure);
      return false;
   }
}

void HalCnx::StartListening(bool forced)
{
   HalCnxState::State& state = HalCnxState::Get();
   LATTIX_ASSERT(state.listenerLock->IsLockedByCurrentThread());
   if (state.waitPending) {
      return;
   }
   if (state.registry.empty() || (!state.listening.load() && !forced)) {
      return;
   }
   for (ListenerEntry& entry : state.registry) {
      CreateListenerFilter(entry);
   }
   state.waitPending = true;
   try {
      DispatchNext();
   } catch (...) {
      // No wait went out, so none will complete.
      state.waitPending = false;
      throw;
   }
}

void HalCnx::DestroyFilter(Plexo::MoRef* filter)
{
   GetStub<PropertyCollector::Filter>(filter->GetId())->Destroy();
}

Ref<PropertyCollector> HalCnx::GetPropertyCollectorStub()
{
   Managers managers = GetManagers();
   if (managers.content.IsNull() || managers.content->GetPropertyCollector() == nullptr) {
      OvoInvtHost::ThrowHostCommunication("No service content for the property collector");
   }
   return GetStub<PropertyCollector>(managers.content->GetPropertyCollector()->GetId());
}

void HalCnx::WaitForUpdatesDone(const Lattix::Exception* failure, Plexo::Any* result)
{
   Log(LOG_TRIVIA, "Received callback in WaitForUpdatesDone");
   if (failure != nullptr) {
      Log(LOG_ERROR, "Error calling WaitForUpdates: %1", *failure);
      LoseConnection();
      return;
   }
   Ref<PropertyCollector::UpdateSet> updateSet;
   if (result != nullptr) {
      updateSet = dynamic_cast<PropertyCollector::UpdateSet*>(result);
      if (updateSet.IsNull()) {
         Lattix::ThrowTypeMismatch(typeid(PropertyCollector::UpdateSet), typeid(*result));
      }
   }
   Log(LOG_TRIVIA, "About to process update");
   HalCnxState::State& state = HalCnxState::Get();
   std::unique_ptr<Lattix::Exception> escaped;
   {
      YoxMutex::ScopedLock hold(state.listenerLock.Get());
      try {
         if (!updateSet.IsNull()) {
            ProcessUpdate(updateSet.Get(), state.sentVersion);
         }
         if (state.waitPending && !state.registry.empty()) {
            DispatchNext();
         } else {
            state.waitPending = false;
         }
      } catch (const Lattix::Exception& error) {
         // A listener or the next wait failed: nothing is outstanding any more.
         escaped.reset(error.Clone());
         state.waitPending = true;
      }
   }
   if (escaped) {
      Log(LOG_ERROR, "Error calling WaitForUpdates: %1", *escaped);
      LoseConnection();
   }
}

void HalCnx::ProcessUpdate(PropertyCollector::UpdateSet* updateSet, const std::string& sentVersion)
{
   HalCnxState::State& state = HalCnxState::Get();
   LATTIX_ASSERT(state.listenerLock->IsLockedByCurrentThread());
   Log(LOG_TRIVIA, "Applying updates from %1 to %2 (at %3)", state.currentVersion, updateSet->GetVersion(),
       sentVersion);
   state.currentVersion = updateSet->GetVersion();
   Log(LOG_TRIVIA, "[HalCnx::ProcessUpdate] _propVersion = %1", state.currentVersion);
   if (LATTIX_LOG_ENABLED(HalCnxState::Logger(), LOG_TRIVIA)) {
      DumpUpdateSet(updateSet);
   }
   std::vector<Ref<PropertyCollector::FilterUpdate>> left;
   if (updateSet->GetFilterSet() != nullptr) {
      for (int32_t i = 0; i < updateSet->GetFilterSet()->GetLength(); ++i) {
         left.emplace_back(updateSet->GetFilterSet()->GetAt(i));
      }
   }
   for (ListenerEntry& entry : state.registry) {
      for (auto update = left.begin(); update != left.end(); ++update) {
         if (!Plexo::MoRefEquals((*update)->GetFilter(), entry.filter.Get())) {
            continue;
         }
         Plexo::DataArray<PropertyCollector::ObjectUpdate>* objects = (*update)->GetObjectSet();
         if (objects != nullptr && objects->GetLength() > 0) {
            entry.listener->ProcessUpdates(objects);
         }
         left.erase(update);
         break;
      }
   }
   Ref<OvoTaskInfoPublisher> publisher = GetTaskInfoPublisher();
   OvoHalPropertyListener* publisherListener = publisher.Get();
   for (const Ref<PropertyCollector::FilterUpdate>& update : left) {
      Ref<Plexo::DataArray<PropertyCollector::ObjectUpdate>> objects(update->GetObjectSet());
      if (objects.IsNull()) {
         objects = PropertyCollector::ObjectUpdate::CreateArray();
      }
      if (publisherListener != nullptr) {
         publisherListener->ProcessUpdates(objects.Get());
      }
   }
}

std::string HalCnx::GetCurrentVersion()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   return state.currentVersion;
}

std::string HalCnx::GetSentVersion()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   return state.sentVersion;
}

bool HalCnx::IsWaitPending()
{
   HalCnxState::State& state = HalCnxState::Get();
   YoxMutex::ScopedLock hold(state.listenerLock.Get());
   return state.waitPending;
}
