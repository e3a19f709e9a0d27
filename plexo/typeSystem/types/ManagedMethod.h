#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/DataField.h"

namespace Plexo {

class Any;
class DataObjectType;
class ManagedObjectType;
class ManagedProperty;
class Type;
class Version;

// The arguments of a managed method call, in parameter order; an absent
// optional argument is null.
using MethodArguments = std::vector<Lattix::Ref<Any>>;

// A pair of a managed type name and the privilege a method needs on objects
// of that type; a list of them ends with a null type name.
struct TypePrivilege {
   const char* typeName;
   const char* privId;
};

// The record of one method; a list of them ends with a record whose name is null.
struct MethodRecord {
   const char* name;
   const char* wsdlName;
   const char* privId;
   const TypePrivilege* privilegesByType;
   // A null type reference: the method returns nothing.
   FieldRecord result;
   const FieldRecord* parameters;
   // Null-terminated.
   const TypeRef* const* faults;
   uint8_t task;
   uint8_t internal;
   const char* versionName;
};

// A method of a managed-object type (also the accessor of a managed property).
class ManagedMethod : public virtual Lattix::Object {
public:
   virtual ManagedObjectType* GetDeclaringType() const = 0;
   virtual const std::string& GetName() const = 0;
   // The declaring type's name, ".", the method name.
   virtual const std::string& GetFullName() const = 0;
   virtual const std::string& GetWsdlName() const = 0;
   // The privilege listed for the type's name, else the method's own.
   virtual const std::string& GetPrivId(const Type* type) const = 0;
   virtual ManagedProperty* GetProperty() const = 0;
   virtual const std::vector<DataField*>& GetParameters() const = 0;
   virtual DataField* GetResult() const = 0;
   virtual void GetFaults(std::vector<DataObjectType*>& out) const = 0;
   virtual bool IsTask() const = 0;
   virtual bool IsInternal() const = 0;
   // Through the target's InvokeMixin when it has one, else InvokeLocal.
   virtual void Invoke(Lattix::Object* target, const MethodArguments& arguments,
                       Lattix::Ref<Any>& result) const = 0;
   virtual Version* GetVersion() const = 0;
   // IsVisibleIn, logging an internal method called through a public version.
   virtual bool IsCallableIn(const Version* version) const = 0;
   virtual bool IsVisibleIn(const Version* version) const = 0;
   virtual Type* GetTaskType() const = 0;
   virtual int32_t GetIndex() const = 0;
   virtual void SetIndex(int32_t index) = 0;
   virtual void InvokeLocal(Lattix::Object* target, const MethodArguments& arguments,
                            Lattix::Ref<Any>& result) const = 0;

protected:
   virtual ~ManagedMethod() = default;
};

// The invoke interface of served managed objects.
class InvokeMixin : public virtual Lattix::Object {
public:
   virtual void Invoke(const ManagedMethod* method, const MethodArguments& arguments,
                       Lattix::Ref<Any>& result) = 0;

protected:
   virtual ~InvokeMixin() = default;
};

} // namespace Plexo
