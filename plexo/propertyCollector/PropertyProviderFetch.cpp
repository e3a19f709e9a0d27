#include <optional>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/propertyCollector/FetchResponder.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyPathResolution.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/propertyCollector/ProviderReadLock.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

// Reading property values: one property, a batch of records for a
// retrieval or a change report, the access checks over them, one path, and
// the contents of the object for a set of paths.

namespace Plexo {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_WARNING;
using Lattix::Service::Logger;
using ObjectContent = Core::PropertyCollector::ObjectContent;
using MissingProperty = Core::PropertyCollector::MissingProperty;

// Room for the usual property names.
constexpr size_t NAME_RESERVE = 54;

Lattix::Ref<MethodFault> MakeSystemError(const char* reason)
{
   Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
   fault->SetReason(reason);
   return Lattix::Ref<MethodFault>(fault.Get());
}

AdapterServer* GetServer()
{
   AdapterServer* server = GetManagedObjectResolver();
   LATTIX_ASSERT(server != nullptr);
   return server;
}

// An activation for the access checks of one property read, on behalf of the
// call being served (fatal without one): its session, request context,
// version and inherited flag, this object as target, the responder.
Lattix::Ref<Activation> MakeCheckActivation(PropertyProviderMixin& object, ManagedMethod* accessor,
                                            FetchResponder* responder, bool attach, Lattix::Object* attached,
                                            uint8_t privilegeMode)
{
   Activation* current = GetCurrentSession();
   LATTIX_ASSERT(current != nullptr);
   Lattix::Ref<Activation> activation(new Activation(object.GetMoRef().Get(), accessor, MethodArguments(),
                                                     current->GetSession(), current->GetRequestContext(), responder,
                                                     current->GetVersion()));
   activation->SetInherited(current->IsInherited());
   activation->SetTargetObject(&object);
   if (attach) {
      activation->SetFurtherObject(1, attached);
      activation->SetAttached(true);
   }
   activation->SetPrivilegeMode(privilegeMode);
   return activation;
}

bool IsSecurityError(const MethodFault* fault)
{
   return dynamic_cast<const Fault::SecurityError*>(fault) != nullptr;
}

const std::string& GetPropertyName(const std::string& path, std::string& name)
{
   return PropertyPath::CopyComponentAt(path, 0, name);
}

} // namespace

void PropertyProviderMixin::FetchProperty(const ManagedProperty* property, Lattix::Ref<Any>& out)
{
   if (IsCaching()) {
      PropertyJournal::StoredValue stored = GetJournal()->GetStoredValue(property);
      if (stored.valid) {
         if (stored.isFault) {
            static_cast<MethodFault*>(stored.value.Get())->Throw();
         }
         out = stored.value;
         return;
      }
   }
   ProviderReadLock lock(*this, "Fetching property: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
   ReadPropertyValue(property, out);
   if (cacheOnRead_) {
      PropertyJournal::StoredValue stored;
      stored.value = out;
      stored.valid = true;
      GetJournal()->SetStoredValue(property, stored);
   }
}

void PropertyProviderMixin::FetchPropertyValues(PropertyProviderMixin& object, PropertyRecords& records, bool locked,
                                                PropertyJournal::IndexedValues& out)
{
   out.reserve(out.size() + records.size());
   Logger* logger = GetPropertyProviderLogger();
   const PropertyRecord* previous = nullptr;
   for (PropertyRecord& record : records) {
      if (!record.resolved && previous != nullptr && previous->property == record.property) {
         record.value = previous->value;
         record.fault = previous->fault;
         record.resolved = true;
      }
      if (record.resolved) {
         previous = &record;
         continue;
      }
      LATTIX_ASSERT(locked && record.property != nullptr);
      ManagedMethod* accessor = record.property->GetAccessor();
      if (LATTIX_LOG_ENABLED(logger, LOG_TRIVIA)) {
         Logger::Log(logger, LOG_TRIVIA, "FetchPropertyValues: %1, %2", object.GetMoRefText(), accessor->GetName());
      }
      PropertyJournal::StoredValue stored;
      stored.valid = true;
      try {
         object.ReadPropertyValue(record.property, record.value);
         stored.value = record.value;
      } catch (const MethodFault::Exception& failure) {
         record.fault = failure.GetFault();
         if (!IsSecurityError(record.fault.Get())) {
            if (LATTIX_LOG_ENABLED(logger, LOG_ERROR)) {
               Logger::Log(logger, LOG_ERROR, "Unexpected fault reading property: %1, %2: %3",
                           record.property->GetDeclaringType()->GetName(), accessor->GetName(), failure);
            }
            record.fault = MakeSystemError("unexpected error reading property");
         }
      } catch (const Lattix::Exception& failure) {
         if (LATTIX_LOG_ENABLED(logger, LOG_ERROR)) {
            Logger::Log(logger, LOG_ERROR, "Unexpected exception reading property: %1, %2: %3",
                        record.property->GetDeclaringType()->GetName(), accessor->GetName(), failure);
         }
         record.fault = MakeSystemError("unexpected error reading property");
      }
      if (!record.fault.IsNull()) {
         record.value = nullptr;
         stored.value = record.fault.Get();
         stored.isFault = true;
      }
      record.resolved = true;
      out.emplace_back(record.property->GetIndex(), stored);
      previous = &record;
   }
}

void PropertyProviderMixin::ValidateAndFilterValues(PropertyProviderMixin& object, AdapterServer* server, bool attach,
                                                    Lattix::Object* attached, bool bypassRead,
                                                    PropertyRecords& records)
{
   LATTIX_ASSERT(GetCurrentSession() != nullptr);
   Lattix::Ref<FetchResponder> responder(new FetchResponder());
   uint8_t mode = bypassRead ? PRIVILEGE_READ_HELD : PRIVILEGE_CHECK;
   const PropertyRecord* previous = nullptr;
   for (PropertyRecord& record : records) {
      if (record.property == nullptr) {
         LATTIX_ASSERT(!record.fault.IsNull());
      } else if (previous != nullptr && previous->property == record.property) {
         record.value = previous->value;
         record.fault = previous->fault;
      } else {
         try {
            Lattix::Ref<Activation> activation = MakeCheckActivation(object, record.property->GetAccessor(),
                                                                     responder.Get(), attach, attached, mode);
            if (server->RunValidators(activation.Get())) {
               // A read that failed has no value to filter.
               if (record.fault.IsNull()) {
                  Lattix::Ref<Any> filtered;
                  server->ApplyResultFilters(activation.Get(), record.value.Get(), filtered);
                  record.value = filtered;
               }
            } else {
               LATTIX_ASSERT(responder->GetFault() != nullptr);
               record.value = nullptr;
               record.fault = responder->GetFault();
               responder->ClearFault();
            }
         } catch (const Lattix::Exception& failure) {
            Logger* logger = GetPropertyProviderLogger();
            if (LATTIX_LOG_ENABLED(logger, LOG_ERROR)) {
               Logger::Log(logger, LOG_ERROR, "Unexpected fault validating or filtering property: %1::%2: %3",
                           record.property->GetDeclaringType()->GetName(), record.property->GetName(), failure);
            }
            record.value = nullptr;
            record.fault = MakeSystemError("unexpected error validating or filtering property");
            responder->ClearFault();
         }
      }
      previous = &record;
   }
}

bool PropertyProviderMixin::_FetchPropertyPath(const std::string& path, bool attach, Lattix::Object* attached,
                                               bool bypassAll, Lattix::Ref<Any>& out)
{
   if (path.empty()) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   std::string name;
   GetPropertyName(path, name);
   const ManagedProperty* property = GetManagedType()->FindProperty(name);
   if (property == nullptr) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   Lattix::Ref<Any> value;
   FetchProperty(property, value);
   Lattix::Ref<FetchResponder> responder(new FetchResponder());
   Lattix::Ref<Activation> activation = MakeCheckActivation(*this, property->GetAccessor(), responder.Get(), attach,
                                                            attached, bypassAll ? PRIVILEGE_BYPASS : PRIVILEGE_CHECK);
   AdapterServer* server = GetServer();
   if (!server->RunValidators(activation.Get())) {
      MethodFault* refusal = responder->GetFault();
      LATTIX_ASSERT(refusal != nullptr);
      refusal->Throw();
   }
   Lattix::Ref<Any> filtered;
   server->ApplyResultFilters(activation.Get(), value.Get(), filtered);
   if (path == name) {
      out = filtered;
      return true;
   }
   return ResolvePathValue(filtered.Get(), property, path, out);
}

bool PropertyProviderMixin::FillRetrievalRecords(const PropertyPathSet& paths, bool allowMissing, bool locked,
                                                 const PropertyJournal::StoredValues& stored,
                                                 PropertyRecords& records)
{
   ManagedObjectType* type = GetManagedType();
   std::string name;
   name.reserve(NAME_RESERVE);
   for (const std::string& path : paths) {
      records.emplace_back();
      PropertyRecord& record = records.back();
      record.path = &path;
      record.property = type->FindProperty(GetPropertyName(path, name));
      if (record.property == nullptr) {
         // The caller asked for properties it knows the type has.
         LATTIX_ASSERT(allowMissing);
         Lattix::Ref<Core::InvalidProperty> fault(Core::InvalidProperty::Create());
         fault->SetName(path);
         record.fault = fault.Get();
         record.resolved = true;
         continue;
      }
      const PropertyJournal::StoredValue& cached = stored[static_cast<size_t>(record.property->GetIndex())];
      if (cached.valid) {
         record.Resolve(cached);
      } else if (!locked) {
         return false;
      }
   }
   return true;
}

void PropertyProviderMixin::_RetrieveContents(const PropertyPathSet& paths, bool allowMissing, bool attach,
                                              Lattix::Object* attached, bool bypassRead,
                                              Lattix::Ref<ObjectContent>& out)
{
   Lattix::Ref<MoRef> moRef = GetMoRef();
   size_t propertyCount = GetManagedType()->GetPropertyList().size();
   PropertyRecords records;
   records.reserve(paths.size());
   PropertyJournal::StoredValues stored(propertyCount);
   // With values cached, a first pass without the lock may find them all.
   bool locked = !IsCaching();
   std::optional<ProviderReadLock> lock;
   for (;;) {
      if (locked) {
         lock.emplace(*this, "_RetrieveContents took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
      }
      GetJournal()->CopyStoredValues(paths, stored);
      if (FillRetrievalRecords(paths, allowMissing, locked, stored, records)) {
         break;
      }
      records.clear();
      stored.assign(propertyCount, PropertyJournal::StoredValue());
      locked = true;
   }
   PropertyJournal::IndexedValues values;
   FetchPropertyValues(*this, records, locked, values);
   if (cacheOnRead_ && !values.empty()) {
      GetJournal()->UpdateValues(values);
   }
   lock.reset();
   ValidateAndFilterValues(*this, GetServer(), attach, attached, bypassRead, records);
   out = BuildContents(moRef.Get(), records, allowMissing);
}

Lattix::Ref<PropertyProvider::ObjectContent> PropertyProviderMixin::BuildContents(MoRef* moRef,
                                                                                 const PropertyRecords& records,
                                                                                 bool allowMissing)
{
   Lattix::Ref<DataArray<DynamicProperty>> found(DynamicProperty::CreateArray());
   Lattix::Ref<DataArray<MissingProperty>> missing(MissingProperty::CreateArray());
   for (const PropertyRecord& record : records) {
      if (!record.fault.IsNull()) {
         Lattix::Ref<MissingProperty> entry(MissingProperty::Create());
         entry->SetPath(*record.path);
         entry->SetFault(record.fault.Get());
         missing->Append(entry.Get());
         continue;
      }
      Lattix::Ref<Any> value;
      try {
         if (!ResolvePathValue(record.value.Get(), record.property, *record.path, value) || value.IsNull()) {
            continue;
         }
      } catch (const Core::InvalidProperty::Exception&) {
         // The caller's paths fit the schema unless it allows missing ones.
         LATTIX_ASSERT(allowMissing);
         Logger* logger = GetPropertyProviderLogger();
         if (LATTIX_LOG_ENABLED(logger, LOG_WARNING)) {
            Logger::Log(logger, LOG_WARNING, "InvalidProperty: %1.%2", record.property->GetDeclaringType()->GetName(),
                        *record.path);
         }
         continue;
      }
      Lattix::Ref<DynamicProperty> entry(DynamicProperty::Create());
      entry->SetName(*record.path);
      entry->SetVal(value.Get());
      found->Append(entry.Get());
   }
   Lattix::Ref<ObjectContent> content(ObjectContent::Create());
   content->SetObj(moRef);
   content->SetPropSet(found.Get());
   content->SetMissingSet(missing.Get());
   return content;
}

} // namespace Plexo
