#pragma once

#include <mutex>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// The "pathtest" package's machine and its configuration, for the property
// path, resolution and cache tests.
namespace PathTestSupport {

// The type system with the "pathtest" package and the core query package
// (update sets and the InvalidProperty fault); once per process (run each
// suite by itself, as ctest does).
inline void EnsureTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Plexo::Schema::RegisterPandlQueryPackage();
      Plexo::Schema::RegisterPathtestPackage();
      TypeOpsTest::EnsureTypeSystem();
   });
}

inline Plexo::ManagedObjectType* MachineType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(PathTest::GetMachineType());
}

inline Plexo::ManagedProperty* MachineProperty(const std::string& name)
{
   return MachineType()->FindProperty(name);
}

inline Plexo::Version* PathVersion(const char* id)
{
   return Plexo::Version::FindByNamespaceAndId("pathtest", id);
}

inline Lattix::Ref<Plexo::MoRef> MachineRef(const std::string& id)
{
   return Plexo::MoRef::Create(MachineType(), id);
}

inline Lattix::Ref<PathTest::Disk> MakeDisk(const std::string& key, int32_t capacity)
{
   Lattix::Ref<PathTest::Disk> disk(PathTest::Disk::Create());
   disk->SetKey(key);
   disk->SetCapacity(capacity);
   return disk;
}

inline Lattix::Ref<PathTest::Port> MakePort(int32_t key, int32_t speed)
{
   Lattix::Ref<PathTest::Port> port(PathTest::Port::Create());
   port->SetKey(key);
   port->SetSpeed(speed);
   return port;
}

inline Lattix::Ref<PathTest::Switch> MakeSwitch(const std::string& key, const std::string& label)
{
   Lattix::Ref<PathTest::Switch> value(PathTest::Switch::Create());
   value->SetKey(key);
   value->SetLabel(label);
   return value;
}

// A short text for a value: its kind and what tells it apart; an array shows
// its type's name and length.
inline std::string Describe(const Plexo::Any* value)
{
   if (value == nullptr) {
      return "null";
   }
   if (auto* number = dynamic_cast<const Plexo::Primitive<int32_t>*>(value)) {
      return "int:" + std::to_string(number->GetValue());
   }
   if (auto* text = dynamic_cast<const Plexo::Primitive<std::string>*>(value)) {
      return "string:" + text->GetValue();
   }
   if (auto* moRef = dynamic_cast<const Plexo::MoRef*>(value)) {
      return "moref:" + moRef->GetId();
   }
   if (auto* disk = dynamic_cast<const PathTest::Disk*>(value)) {
      return "disk:" + disk->GetKey();
   }
   if (auto* port = dynamic_cast<const PathTest::Port*>(value)) {
      return "port:" + std::to_string(port->GetKey());
   }
   if (auto* owner = dynamic_cast<const PathTest::Owner*>(value)) {
      return "owner:" + owner->GetKey()->GetId();
   }
   if (auto* config = dynamic_cast<const PathTest::Config*>(value)) {
      return "config:" + config->GetName();
   }
   if (auto* array = dynamic_cast<const Plexo::Collection*>(value)) {
      return value->GetType()->GetName() + ":" + std::to_string(array->GetLength());
   }
   return value->GetType()->GetName();
}

// A configuration with every kind of array filled: disks d1 (10), d2 (20),
// d3 (30); ports 7 and 5; owners keyed by the machines m-1 and m-2; plain
// elements; tags "red", "blue"; numbers 4, 5; hosts m-1, m-2; switches s1
// and s2 with the uplink s2 and the trunk s1, s2; hardware 2048 MB.
inline Lattix::Ref<PathTest::Config> MakeConfig()
{
   Lattix::Ref<PathTest::Config> config(PathTest::Config::Create());
   config->SetName("vm-a");
   Lattix::Ref<PathTest::Hardware> hardware(PathTest::Hardware::Create());
   hardware->SetMemoryMB(2048);
   config->SetHardware(hardware.Get());
   for (auto [key, capacity] : {std::pair<const char*, int32_t>{"d1", 10}, {"d2", 20}, {"d3", 30}}) {
      config->GetDisks()->Append(MakeDisk(key, capacity).Get());
   }
   config->GetPorts()->Append(MakePort(7, 100).Get());
   config->GetPorts()->Append(MakePort(5, 1000).Get());
   for (const char* id : {"m-1", "m-2"}) {
      Lattix::Ref<PathTest::Owner> owner(PathTest::Owner::Create());
      owner->SetKey(MachineRef(id).Get());
      owner->SetRole(std::string("role-") + id);
      config->GetOwners()->Append(owner.Get());
      config->GetHosts()->Append(MachineRef(id).Get());
   }
   Lattix::Ref<PathTest::Plain> plain(PathTest::Plain::Create());
   plain->SetSize(1);
   config->GetPlains()->Append(plain.Get());
   config->GetTags()->Append("red");
   config->GetTags()->Append("blue");
   config->GetNumbers()->Append(4);
   config->GetNumbers()->Append(5);
   config->GetSwitches()->Append(MakeSwitch("s1", "first").Get());
   config->GetSwitches()->Append(MakeSwitch("s2", "second").Get());
   config->SetUplink("s2");
   config->GetTrunk()->Append("s1");
   config->GetTrunk()->Append("s2");
   return config;
}

} // namespace PathTestSupport
