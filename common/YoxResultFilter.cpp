#include "common/YoxResultFilter.h"

#include <exception>
#include <string>

#include "common/InstallPaths.h"
#include "common/YoxLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Reader.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

using Lattix::Service::Logger;

namespace {

const char kTableFileName[] = "yoxResultFilter.xml";

// Written once at start-up, before any reader runs.
Lattix::Ref<YoxResultFilter>& InstalledFilter()
{
   static Lattix::Ref<YoxResultFilter>* installed = new Lattix::Ref<YoxResultFilter>;
   return *installed;
}

// An unknown name and a type of another kind are refused alike, with the entry's key.
Plexo::DataObjectType* FindDataObjectType(const std::string& name, const std::string& key)
{
   try {
      Plexo::DataObjectType* type = dynamic_cast<Plexo::DataObjectType*>(Plexo::TypeMap::GetType(name));
      if (type != nullptr) {
         return type;
      }
   } catch (const Lattix::TypeMismatchException&) {
      // The type map's refusal names only the type; the one below names the entry.
   }
   throw Lattix::InvalidArgumentException("Unknown data object type in result filter entry: " + key);
}

// A type-name property takes its default, written as a string, as a type name.
Lattix::Ref<Plexo::Any> AsPropertyValue(const Plexo::DataField* property, Plexo::Any* value)
{
   if (property->GetType()->GetKind() != Plexo::KIND_TYPE_NAME ||
       dynamic_cast<const Plexo::Primitive<Plexo::TypeName>*>(value) != nullptr) {
      return Lattix::Ref<Plexo::Any>(value);
   }
   const auto* text = Plexo::NarrowToType<Plexo::Primitive<std::string>>(value);
   return Plexo::BoxValue(Plexo::TypeName(text->GetValue()));
}

} // namespace

bool YoxResultFilter::Init()
{
   Lattix::Ref<YoxResultFilter> filter(new YoxResultFilter);
   try {
      filter->Load();
   } catch (const std::exception& error) {
      Logger* logger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
         Logger::Log(logger, Lattix::Service::LOG_ERROR, "YoxResultFilter::Init threw %1", error.what());
      }
      return false;
   }
   InstalledFilter() = filter;
   return true;
}

Lattix::Ref<YoxResultFilter> YoxResultFilter::GetInstalled()
{
   return InstalledFilter();
}

void YoxResultFilter::Load()
{
   Logger* logger = Lattix::Service::GetDefaultLogger();
   const std::string path = GetDefaultInstallRoot() + kTableFileName;
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_INFO)) {
      Logger::Log(logger, Lattix::Service::LOG_INFO, "Looking for yox result filter at %1", path);
   }
   Lattix::Ref<Lattix::Reader> reader;
   Lattix::System::GetSystemFactory()->OpenFileReader(path, reader);
   Lattix::Ref<Plexo::Any> value;
   Plexo::DeserializeFromReader(reader.Get(), value, nullptr, nullptr, nullptr);

   const auto* table = dynamic_cast<const Plexo::DataArray<Plexo::KeyAnyValue>*>(value.Get());
   if (table == nullptr || table->GetLength() == 0) {
      throw Lattix::NotInitializedException("Cannot read table from file");
   }
   for (int32_t i = 0; i < table->GetLength(); ++i) {
      const Plexo::KeyAnyValue* element = table->GetAt(i);
      const std::string& key = element->GetKey();
      const size_t slash = key.find('/');
      const std::string typeName = key.substr(0, slash);
      const std::string propertyName = slash == std::string::npos ? std::string() : key.substr(slash + 1);
      Plexo::DataObjectType* type = FindDataObjectType(typeName, key);
      const Plexo::DataField* property = type->FindProperty(propertyName);
      if (property == nullptr) {
         throw Lattix::InvalidArgumentException("Unknown property in result filter entry: " + key);
      }
      if (element->GetValue() == nullptr) {
         throw Lattix::InvalidArgumentException("No value in result filter entry: " + key);
      }
      defaults_[property] = element->GetValue();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_VERBOSE)) {
         Logger::Log(logger, Lattix::Service::LOG_VERBOSE, "Found default value for property %1/%2", typeName,
                     propertyName);
      }
   }
}

void YoxResultFilter::Patch(const Plexo::ManagedMethod* method, std::list<Plexo::MissingProperty>& missing)
{
   Logger* logger = YoxLog::GetResultFilterLogger();
   if (method != nullptr && LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, "[YoxResultFilter] Patching %1 result", method->GetName());
   }
   for (Plexo::MissingProperty& pending : missing) {
      Plexo::DataObject* object = pending.object.Get();
      Lattix::Ref<Plexo::Any> value = ComputeValue(pending.property, object);
      if (!value) {
         continue;
      }
      const auto* property = dynamic_cast<const Plexo::DataProperty*>(pending.property);
      try {
         if (property == nullptr) {
            throw Lattix::TypeMismatchException("Not a data object property: " + pending.property->GetName());
         }
         property->SetAny(object, AsPropertyValue(property, value.Get()).Get());
      } catch (const Lattix::Exception&) {
         if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
            Logger::Log(logger, Lattix::Service::LOG_ERROR, "[YoxResultFilter] Error when setting property %1 on %2",
                        pending.property->GetName(), object->GetType()->GetName());
         }
      }
   }
}

Lattix::Ref<Plexo::Any> YoxResultFilter::ComputeValue(const Plexo::DataField* property,
                                                      Plexo::DataObject* object) const
{
   Plexo::Type* type = object->GetType();
   const std::string& name = property->GetName();
   if (type == Zeb::Host::DiskBlockInfo::GetStaticType() && name == "mapLength") {
      return Plexo::BoxValue(Plexo::NarrowToType<Zeb::Host::DiskBlockInfo>(object)->GetSize());
   }
   if (type == Zeb::Vm::ConfigOptionDescriptor::GetStaticType() && name == "upgradeSupported") {
      return Plexo::BoxValue(Plexo::NarrowToType<Zeb::Vm::ConfigOptionDescriptor>(object)->GetDefaultConfigOption());
   }
   if (object->GetDataObjectType()->IsSubtypeOf(Zeb::Datastore::Info::GetStaticType()) &&
       name == "maxMemoryFileSize") {
      return Plexo::BoxValue(Plexo::NarrowToType<Zeb::Datastore::Info>(object)->GetMaxFileSize());
   }
   return FindDefault(property, object);
}

Lattix::Ref<Plexo::Any> YoxResultFilter::FindDefault(const Plexo::DataField* property,
                                                     Plexo::DataObject* object) const
{
   const std::string& name = property->GetName();
   const Plexo::DataObjectType* searched = object->GetDataObjectType();
   const Plexo::DataField* candidate = property;
   while (candidate != nullptr) {
      auto found = defaults_.find(candidate);
      if (found != defaults_.end()) {
         return Lattix::Ref<Plexo::Any>(found->second->Clone());
      }
      searched = searched->GetBaseDataObjectType();
      candidate = searched != nullptr ? searched->FindProperty(name) : nullptr;
   }
   Logger* logger = YoxLog::GetResultFilterLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Logger::Log(logger, Lattix::Service::LOG_ERROR, "[YoxResultFilter] Property %1,%2 not found",
                  object->GetType()->GetName(), name);
   }
   return Lattix::Ref<Plexo::Any>();
}
