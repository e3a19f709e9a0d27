#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Config.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace PandlTest {

// An initialised application without configuration whose scheduled work
// (the reference reaper) never runs, so that references can be made.
class InertApp : public Plexo::AppAccess {
public:
   bool IsAppInitialized() override { return true; }
   void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) override { out = nullptr; }
   void SetStaticInitHook(std::function<void()>) override {}
   void ScheduleOnce(int64_t, std::function<void()>) override {}
};

// The API packages and the type system's own register before main; the type
// system starts once per process, with the product's feature-state answers.
inline void StartApi()
{
   static bool started = [] {
      static InertApp app;
      Plexo::InitTypeSystem();
      Plexo::SetAppAccess(&app);
      if (!Plexo::IsMoRefTableInitialised()) {
         Plexo::InitMoRefTable(false);
      }
      return true;
   }();
   (void)started;
}

// The registrations: the five of the type system's own packages, then the
// host API's in registration order.
inline const std::vector<std::string>& CoreRegistrations()
{
   static const std::vector<std::string> names = {"pandl", "pandl.fault", "pandl.infra", "pandl.query",
                                                  "pandl.reflect"};
   return names;
}

inline const std::vector<std::string>& ZebRegistrations()
{
   static const std::vector<std::string> names = {
      "zeb",
      "zeb.fault",
      "zeb.vm",
      "zeb.vm.device",
      "zeb.vm.guest",
      "zeb.vm.replication",
      "zeb.host",
      "zeb.cluster",
      "zeb.event",
      "zeb.option",
      "zeb.alarm",
      "zeb.scheduler",
      "zeb.view",
      "zeb.dvs",
      "zeb.vm.customization",
      "zeb.vm.check",
      "zeb.vApp",
      "zeb.profile",
      "zeb.profile.host",
      "zeb.profile.host.profileEngine",
      "zeb.profile.cluster",
      "zeb.ext",
      "zeb.storageBrx",
      "zeb.pomr",
      "zeb.lodex.cluster",
      "zeb.lodex.host",
      "zeb.ilmr",
      "zeb.ilmr.host",
      "zeb.encryption",
      "zeb.kirv",
      "zeb.deployment",
      "zeb.cdc",
      "zeb.recovery",
      "zeb.tenant",
      "zeb.net",
      "zeb.action",
   };
   return names;
}

// The secondary disk package, the management server's packages and the
// agent's own, in registration order.
inline const std::vector<std::string>& OtherRegistrations()
{
   static const std::vector<std::string> names = {
      "ryx",
      "yox",
      "yox.profiler",
      "yox.faultInjector",
      "yox.hostPicker",
      "yox.fault",
      "yox.alarmTester",
      "yox.bench",
      "yox.dvsTester",
      "yox.brx",
      "yox.inMemLogBufferManager",
      "yox.methodCounter",
      "yoxapi",
      "ivex",
      "ivex.fault",
   };
   return names;
}

inline std::vector<std::string> AllRegistrations()
{
   std::vector<std::string> names = CoreRegistrations();
   for (const std::vector<std::string>* more : {&ZebRegistrations(), &OtherRegistrations()}) {
      names.insert(names.end(), more->begin(), more->end());
   }
   return names;
}

// The twenty types the type system makes itself.
inline bool IsBuiltin(const Plexo::Type* type)
{
   static const std::vector<const Plexo::Type*> builtins = {
      Plexo::GetBoolType(),       Plexo::GetByteType(),           Plexo::GetShortType(),
      Plexo::GetIntType(),        Plexo::GetLongType(),           Plexo::GetFloatType(),
      Plexo::GetDoubleType(),     Plexo::GetStringType(),         Plexo::GetDateTimeType(),
      Plexo::GetUriType(),        Plexo::GetBinaryType(),         Plexo::GetTypeNameType(),
      Plexo::GetMethodNameType(), Plexo::GetPropertyPathType(),   Plexo::GetAnyType(),
      Plexo::GetMoRefType(),      Plexo::GetManagedObjectType(),  Plexo::GetDataObjectType(),
      Plexo::GetMethodFaultType(), Plexo::GetRuntimeFaultType(),
   };
   return std::find(builtins.begin(), builtins.end(), type) != builtins.end();
}

// A type belongs to the longest registration name that prefixes its name
// (up to a dot); empty for a built-in or a name no registration prefixes.
inline std::string RegistrationOf(const Plexo::Type* type)
{
   if (IsBuiltin(type)) {
      return "";
   }
   const std::string& name = type->GetName();
   std::string best;
   for (const std::string& registration : AllRegistrations()) {
      if (name.size() > registration.size() && name.compare(0, registration.size(), registration) == 0 &&
          name[registration.size()] == '.' && registration.size() > best.size()) {
         best = registration;
      }
   }
   return best;
}

// The types of one registration, by name.
inline std::vector<Plexo::Type*> TypesOf(const std::string& registration)
{
   std::vector<Plexo::Type*> types;
   Plexo::TypeMap::GetInstance()->ForEachType([&](Plexo::Type* type) {
      if (RegistrationOf(type) == registration) {
         types.push_back(type);
      }
   });
   std::sort(types.begin(), types.end(),
             [](const Plexo::Type* a, const Plexo::Type* b) { return a->GetName() < b->GetName(); });
   return types;
}

inline Plexo::Version* FindVersion(const std::string& name)
{
   Plexo::VersionMap* map = Plexo::VersionMap::GetInstance();
   map->Lock();
   Plexo::Version* version = map->FindVersion(name);
   map->Unlock();
   return version;
}

inline Plexo::DataObjectType* DataType(const std::string& name)
{
   return Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(name));
}

inline Plexo::ManagedObjectType* ManagedType(const std::string& name)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(name));
}

inline Plexo::EnumType* EnumTypeNamed(const std::string& name)
{
   return Plexo::NarrowToType<Plexo::EnumType>(Plexo::TypeMap::GetType(name));
}

// The properties a data type declares itself: its field records, the
// leading restated record included.
inline std::vector<Plexo::DataPropertyImpl*> OwnRecords(const Plexo::DataObjectType* type)
{
   std::vector<Plexo::DataPropertyImpl*> own;
   for (Plexo::DataPropertyImpl* property : type->GetPropertyList()) {
      if (property->GetDescriptor() == type->GetDescriptor()) {
         own.push_back(property);
      }
   }
   return own;
}

inline std::vector<Plexo::ManagedPropertyImpl*> OwnProperties(const Plexo::ManagedObjectType* type)
{
   std::vector<Plexo::ManagedPropertyImpl*> own;
   for (Plexo::ManagedPropertyImpl* property : type->GetPropertyList()) {
      if (property->GetDeclaringType() == type) {
         own.push_back(property);
      }
   }
   return own;
}

inline std::vector<Plexo::ManagedMethodImpl*> OwnMethods(const Plexo::ManagedObjectType* type)
{
   std::vector<Plexo::ManagedMethodImpl*> own;
   type->GetMethods(own, false);
   return own;
}

inline bool IsDataKind(int32_t kind)
{
   return kind == Plexo::KIND_DATA_OBJECT || kind == Plexo::KIND_FAULT;
}

} // namespace PandlTest
