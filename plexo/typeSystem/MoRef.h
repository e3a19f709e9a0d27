#pragma once

#include <cstdint>
#include <memory>
#include <cstddef>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {

class ManagedObjectType;

// The interned identity of a referenced object: its id and, for an object
// of another server, that server's GUID. A local key also carries the
// managed object registered under it. Owned by the reference table.
class MoRefKey {
public:
   MoRefKey(const std::string& id, const std::string* serverGuid, uint32_t stripe);

   const std::string& GetId() const { return id_; }
   // Null for a local key.
   const std::string* GetServerGuid() const { return serverGuid_.get(); }
   bool IsLocal() const { return serverGuid_ == nullptr; }
   uint32_t GetStripe() const { return stripe_; }

private:
   friend class MoRefRegistry;
   friend class MoRefTable;

   std::string id_;
   std::unique_ptr<std::string> serverGuid_;
   uint32_t stripe_;
   Lattix::Ref<Lattix::Object> registeredObject_;
   std::string registrationName_;
};

// A reference to a managed object; immutable and interned, so one object
// exists per (key, managed type). Creating one before InitMoRefTable is fatal.
class MoRef : public Any {
public:
   static Lattix::Ref<MoRef> Create(ManagedObjectType* type, const std::string& id);
   // For the agent's own managed objects; the same as Create.
   static Lattix::Ref<MoRef> CreateForType(ManagedObjectType* type, const std::string& id);
   // An empty GUID gives the local reference.
   static Lattix::Ref<MoRef> CreateWithServerGuid(ManagedObjectType* type, const std::string& id,
                                                  const std::string& serverGuid);

   ManagedObjectType* GetManagedType() const { return type_; }
   const MoRefKey* GetKey() const { return key_; }
   const std::string& GetId() const { return key_->GetId(); }
   // Null for a local reference.
   const std::string* GetServerGuid() const { return key_->GetServerGuid(); }
   // "type:guid:id" for a foreign reference, else ToString.
   std::string ToStringWithServerGuid() const;

   // "type:id"; the type is "NO_TYPE" when null.
   std::string ToString() const override;
   // The built-in "ManagedObjectReference" type, not the managed type.
   Type* GetType() const override;
   // References are shared, never copied.
   Any* Clone() const override { return const_cast<MoRef*>(this); }
   bool Equals(const Any* other, bool partial) const override;
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override;

   // For the generic arrays and boxes.
   static Type* GetStaticType();

private:
   friend class MoRefRegistry;
   friend class MoRefTable;

   // Validates the key's strings; throws when one is refused.
   MoRef(ManagedObjectType* type, MoRefKey* key);

   ManagedObjectType* type_;
   MoRefKey* key_;
};

// Same object, same key, or equal ids; type and server GUID play no part.
bool MoRefEquals(const MoRef* a, const MoRef* b);

// Arms the reaper; the application must be initialised and the table not yet.
void InitMoRefTable(bool useFakeServerGuid);
// The start-up step: InitMoRefTable with "plexo/MoRef/useFakeServerGuid" (absent: false).
void InitMoRefMap();
bool IsMoRefTableInitialised();
// Asserts that the table is initialised.
bool UseFakeServerGuid();

// The made-up GUIDs of adapters under that switch ("_" and 14 hexadecimal
// digits): never a server's, so never stored with a reference or written.
const size_t FAKE_SERVER_GUID_LENGTH = 15;
bool IsFakeServerGuid(const std::string& guid);

// The managed objects served under local references.
class MoRefRegistry {
public:
   class Visitor {
   public:
      // Runs with a stripe of the table locked: it must not touch references.
      virtual void Visit(Lattix::Object* object) = 0;

   protected:
      ~Visitor() = default;
   };

   // AlreadyExistsException "Already Exists" when the key has an object.
   static void Register(const MoRef* reference, Lattix::Object* object, const std::string& name);
   // True when something was registered and is now released.
   static bool Unregister(const MoRef* reference);
   // The object registered under the local key with that id, or null.
   static Lattix::Ref<Lattix::Object> Lookup(const std::string& id);
   static void ForEachRegistered(Visitor& visitor);
};

namespace Detail {
// For tests: one run of the reaper (three stripes), without re-arming it.
void RunMoRefReaperOnce();
// The number of keys in the table.
size_t GetMoRefKeyCount();
} // namespace Detail

} // namespace Plexo
