#include "plexo/propertyCollector/PropertyCollectorSingleton.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Session.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"

namespace Plexo {
namespace PropertyCollectorInt {

namespace {

[[noreturn]] void ThrowRequestCanceled()
{
   Lattix::Ref<Fault::RequestCanceled> fault(Fault::RequestCanceled::Create());
   fault->Throw();
}

} // namespace

PropertyCollectorSingleton::PropertyCollectorSingleton(const std::string& id, AdapterServer* server)
   : ManagedObjectImpl(id, PropertyCollectorImpl::kLockRank), server_(server)
{
}

void CreatePropertyCollectorSingleton(const std::string& id, AdapterServer* server,
                                      Lattix::Ref<PropertyCollectorSingleton>& out)
{
   out = new PropertyCollectorSingleton(id, server);
}

Lattix::Ref<PropertyCollectorImpl> PropertyCollectorSingleton::GetSessionCollector()
{
   Activation* activation = GetCurrentSession();
   if (activation == nullptr || activation->GetSession() == nullptr) {
      throw Lattix::WrongThreadException();
   }
   Lattix::Session* session = activation->GetSession();
   Lattix::Ref<Lattix::SessionObject> stored;
   session->GetSessionObject(kSessionKey, stored);
   if (auto* collector = dynamic_cast<PropertyCollectorImpl*>(stored.Get())) {
      return Lattix::Ref<PropertyCollectorImpl>(collector);
   }
   Lattix::Ref<PropertyCollectorImpl> made = PropertyCollectorImpl::CreateForCurrentSession(server_.Get());
   try {
      session->SetSessionObject(kSessionKey, made.Get());
   } catch (const Lattix::AlreadyExistsException&) {
      session->GetSessionObject(kSessionKey, stored);
      if (auto* collector = dynamic_cast<PropertyCollectorImpl*>(stored.Get())) {
         return Lattix::Ref<PropertyCollectorImpl>(collector);
      }
      throw Lattix::InvalidStateException("Invalid state");
   }
   made->RegisterSessionStats();
   return made;
}

Lattix::Ref<PropertyCollectorImpl> PropertyCollectorSingleton::MakeUnstored()
{
   return PropertyCollectorImpl::CreateForCurrentSession(server_.Get());
}

Lattix::Ref<DataArray<MoRef>> PropertyCollectorSingleton::GetFilter()
{
   try {
      return GetSessionCollector()->GetFilter();
   } catch (const Lattix::InvalidStateException&) {
      return nullptr;
   }
}

Lattix::Ref<MoRef> PropertyCollectorSingleton::CreateFilter(FilterSpec* spec, bool partialUpdates)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      collector = MakeUnstored();
   }
   return collector->CreateFilter(spec, partialUpdates);
}

Lattix::Ref<ObjectContentArray> PropertyCollectorSingleton::RetrieveContents(FilterSpecArray* specSet)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      collector = MakeUnstored();
   }
   return collector->RetrieveContents(specSet);
}

Lattix::Ref<UpdateSet> PropertyCollectorSingleton::CheckForUpdates(const OptionalText& version)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      ThrowRequestCanceled();
   }
   return collector->CheckForUpdates(version);
}

Lattix::Ref<UpdateSet> PropertyCollectorSingleton::WaitForUpdates(const OptionalText& version)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      ThrowRequestCanceled();
   }
   return collector->WaitForUpdates(version);
}

void PropertyCollectorSingleton::CancelWaitForUpdates()
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      return;
   }
   collector->CancelWaitForUpdates();
}

Lattix::Ref<UpdateSet> PropertyCollectorSingleton::WaitForUpdatesEx(const OptionalText& version,
                                                                    WaitOptions* options)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      ThrowRequestCanceled();
   }
   return collector->WaitForUpdatesEx(version, options);
}

Lattix::Ref<RetrieveResult> PropertyCollectorSingleton::RetrievePropertiesEx(FilterSpecArray* specSet,
                                                                             RetrieveOptions* options)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      collector = MakeUnstored();
   }
   return collector->RetrievePropertiesEx(specSet, options);
}

Lattix::Ref<RetrieveResult> PropertyCollectorSingleton::ContinueRetrievePropertiesEx(const std::string& token)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
      fault->SetInvalidProperty("token");
      fault->Throw();
   }
   return collector->ContinueRetrievePropertiesEx(token);
}

void PropertyCollectorSingleton::CancelRetrievePropertiesEx(const std::string& token)
{
   Lattix::Ref<PropertyCollectorImpl> collector;
   try {
      collector = GetSessionCollector();
   } catch (const Lattix::InvalidStateException&) {
      return;
   }
   collector->CancelRetrievePropertiesEx(token);
}

Lattix::Ref<MoRef> PropertyCollectorSingleton::CreatePropertyCollector()
{
   Activation* activation = GetCurrentSession();
   if (activation == nullptr) {
      throw Lattix::WrongThreadException();
   }
   Lattix::Ref<PropertyCollectorImpl> collector = PropertyCollectorImpl::CreateForCurrentSession(server_.Get());
   server_->RegisterObject(collector.Get());
   Lattix::Ref<MoRef> reference = collector->GetMoRef();
   LATTIX_ASSERT(reference && !reference->GetId().empty());
   try {
      activation->GetSession()->SetSessionObject(reference->GetId(), collector.Get());
   } catch (const Lattix::InvalidStateException&) {
      server_->UnregisterObject(collector.Get());
   }
   return reference;
}

void PropertyCollectorSingleton::Destroy()
{
   Lattix::Ref<Fault::NotSupported> fault(Fault::NotSupported::Create());
   fault->Throw();
}

} // namespace PropertyCollectorInt
} // namespace Plexo
