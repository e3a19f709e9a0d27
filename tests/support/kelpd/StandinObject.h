#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace KelpdStandin {

// A served object of any managed type: its properties are values kept by
// name (an absent one reads as unset), its methods go to the handler. A
// change of a property reaches the collector's filters through the journal
// of the object's write lock.
class StandinObject : public Plexo::ManagedObjectImpl {
public:
   // Runs a non-accessor method: result or a thrown fault.
   using Handler = std::function<void(StandinObject& object, const Plexo::ManagedMethod* method,
                                      const Plexo::MethodArguments& arguments, Lattix::Ref<Plexo::Any>& result)>;
   // Answers a property read instead of the kept value when it returns true.
   using Reader = std::function<bool(const std::string& name, Lattix::Ref<Plexo::Any>& out)>;

   StandinObject(Plexo::Type* type, const std::string& id, Handler handler);

   Plexo::ManagedObjectType* GetManagedType() override { return type_; }
   void Invoke(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
               Lattix::Ref<Plexo::Any>& result) override;

   Lattix::Ref<Plexo::MoRef> Reference() { return Plexo::MoRef::Create(type_, GetObjectId()); }
   const std::string& Id() const { return GetObjectId(); }

   Lattix::Ref<Plexo::Any> Get(const std::string& name);
   // Replaces the property's value (null unsets it) and records the change.
   void Set(const std::string& name, Plexo::Any* value);
   // The change recorded at the path below the property (a partial update).
   void Set(const std::string& name, Plexo::Any* value, const std::string& changedPath);
   // The value at a dotted path below a property; the property's type
   // decides the field types (std::invalid_argument for a wrong path).
   void SetPath(const std::string& path, Plexo::Any* value);
   // As SetPath, the value read from text after the declared type.
   void SetText(const std::string& path, const std::string& text);
   void SetReader(Reader reader) { reader_ = std::move(reader); }

protected:
   ~StandinObject() override = default;

private:
   Plexo::ManagedObjectType* type_;
   Handler handler_;
   Reader reader_;
   std::mutex valuesLock_;
   std::map<std::string, Lattix::Ref<Plexo::Any>> values_;
};

} // namespace KelpdStandin
