#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/FieldImpl.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

class MoRef;
class RequestContext;
class StubAdapter;
struct ManagedObjectDescriptor;

// Runs method number dispatchIndex (methods first, then the property
// accessors) on a local object.
using InvokeFunction = void (*)(Lattix::Object* target, int32_t dispatchIndex, const MethodArguments& arguments,
                                Lattix::Ref<Any>& result, const ManagedMethod* method);
// A new client stub for a reference on a stub adapter, with the stub's own
// request context (may be null).
using StubFactory = Lattix::Object* (*)(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* context,
                                        const ManagedObjectDescriptor* descriptor);
// The index of a property by name, negative when the type has none of that name.
using PropertyIndexFunction = int32_t (*)(const char* name, int32_t length);

// The generated description of one managed-object type.
struct ManagedObjectDescriptor {
   const TypeRef* self;
   // Null only for the root "pandl.ManagedObject".
   const TypeRef* base;
   const FieldRecord* properties;
   const MethodRecord* methods;
   // Null when the type has no properties.
   PropertyIndexFunction propertyIndex;
   InvokeFunction invoke;
   StubFactory stubFactory;
   // Filled by the type with the methods by dispatch index, then the accessors.
   ManagedMethod** methodTable;
};

class ManagedPropertyImpl;

class ManagedMethodImpl : public ManagedMethod, public Lattix::ObjectImpl {
public:
   ManagedMethodImpl(const MethodRecord* record, ManagedObjectType* declaringType, InvokeFunction invoke,
                     int32_t dispatchIndex);
   // The accessor of a managed property: "Get" (or "Is" for a boolean) and
   // the property name with its first character upper-cased.
   ManagedMethodImpl(ManagedPropertyImpl* property, const FieldRecord* record, ManagedObjectType* declaringType,
                     InvokeFunction invoke, int32_t dispatchIndex);

   ManagedObjectType* GetDeclaringType() const override { return declaringType_; }
   const std::string& GetName() const override { return name_; }
   const std::string& GetFullName() const override { return fullName_; }
   const std::string& GetWsdlName() const override { return wsdlName_; }
   const std::string& GetPrivId(const Type* type) const override;
   ManagedProperty* GetProperty() const override;
   const std::vector<DataField*>& GetParameters() const override { return parameterList_; }
   DataField* GetResult() const override { return result_.get(); }
   void GetFaults(std::vector<DataObjectType*>& out) const override;
   bool IsTask() const override { return task_; }
   bool IsInternal() const override { return internal_; }
   void Invoke(Lattix::Object* target, const MethodArguments& arguments, Lattix::Ref<Any>& result) const override;
   Version* GetVersion() const override { return version_; }
   bool IsCallableIn(const Version* version) const override;
   bool IsVisibleIn(const Version* version) const override;
   Type* GetTaskType() const override;
   int32_t GetIndex() const override { return index_; }
   void SetIndex(int32_t index) override { index_ = index; }
   void InvokeLocal(Lattix::Object* target, const MethodArguments& arguments,
                    Lattix::Ref<Any>& result) const override;

   int32_t GetDispatchIndex() const { return dispatchIndex_; }

protected:
   ~ManagedMethodImpl() override;

private:
   ManagedObjectType* declaringType_;
   ManagedPropertyImpl* property_;
   std::string name_;
   std::string wsdlName_;
   std::string privId_;
   bool task_;
   bool internal_;
   int32_t dispatchIndex_;
   int32_t index_;
   std::unique_ptr<std::unordered_map<std::string, std::string>> privilegesByType_;
   const TypeRef* const* faults_;
   std::vector<std::unique_ptr<FieldImpl<DataField>>> parameters_;
   std::vector<DataField*> parameterList_;
   std::unique_ptr<FieldImpl<DataField>> result_;
   mutable std::atomic<std::vector<DataObjectType*>*> faultTypes_;
   InvokeFunction invoke_;
   std::string fullName_;
   Version* version_;
};

class ManagedPropertyImpl : public FieldImpl<ManagedProperty> {
public:
   // "Managed properties must be read-only" (TypeMismatchException) unless the
   // record has the read-only flag.
   ManagedPropertyImpl(const FieldRecord* record, ManagedObjectType* declaringType, InvokeFunction invoke,
                       int32_t dispatchIndex);
   ~ManagedPropertyImpl() override;

   ManagedObjectType* GetDeclaringType() const override { return declaringType_; }
   ManagedMethod* GetAccessor() const override { return accessor_.Get(); }
   ManagedMethodImpl* GetAccessorImpl() const { return accessor_.Get(); }
   const void* GetExtension() const override { return nullptr; }
   int32_t GetIndex() const override { return index_; }
   void SetIndex(int32_t index) override { index_ = index; }

private:
   ManagedObjectType* declaringType_;
   Lattix::Ref<ManagedMethodImpl> accessor_;
   int32_t index_;
};

// A managed-object type: its methods by name (own, accessors and, once
// resolved, inherited), its properties (inherited first once resolved).
class ManagedObjectType : public Type {
public:
   static ManagedObjectType* Create(const ManagedObjectDescriptor* descriptor);
   ~ManagedObjectType() override;

   Type* GetBaseType() const override;

   // Finds and resolves the base, numbers methods and properties; once.
   void ResolveBase();
   bool IsResolved() const { return resolved_; }

   // By name (the map key), accessors included; null when none.
   ManagedMethodImpl* GetMethod(const std::string& name) const;
   // The non-accessor method a call under that operation name invokes, or null.
   ManagedMethodImpl* FindMethod(const std::string& wsdlName) const;
   // The methods by index: all of them, or only the type's own.
   void GetMethods(std::vector<ManagedMethodImpl*>& out, bool all) const;
   ManagedPropertyImpl* FindProperty(const std::string& name) const;
   void GetProperties(std::vector<ManagedPropertyImpl*>& out) const { out = properties_; }
   const std::vector<ManagedPropertyImpl*>& GetPropertyList() const { return properties_; }
   // A null other type answers true.
   bool IsSubtypeOf(const Type* other) const;

   // The descriptor's stub factory; out's previous content is released.
   void CreateStub(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* context,
                   Lattix::Ref<Lattix::Object>& out) const;
   // CreateStubForIdWithContext without a context.
   virtual void CreateStubForId(const std::string& id, StubAdapter* stubAdapter, Lattix::Ref<Lattix::Object>& out);
   // A stub for the reference of this type with the id on the adapter's
   // server (the adapter's server GUID); the context goes to the stub factory.
   virtual void CreateStubForIdWithContext(const std::string& id, StubAdapter* stubAdapter, RequestContext* context,
                                           Lattix::Ref<Lattix::Object>& out);

   const ManagedObjectDescriptor* GetDescriptor() const { return descriptor_; }
   ManagedObjectType* GetBaseManagedObjectType() const { return baseType_; }
   // Methods that are not property accessors: map entries minus properties.
   int32_t GetMethodCount() const;
   // By name: own methods, accessors and, once resolved, the inherited ones.
   const std::map<std::string, Lattix::Ref<ManagedMethodImpl>>& GetMethodMap() const { return methods_; }

protected:
   explicit ManagedObjectType(const ManagedObjectDescriptor* descriptor);

private:
   void NumberProperties();
   void VerifyNumbering() const;

   const ManagedObjectDescriptor* descriptor_;
   PropertyIndexFunction propertyIndex_;
   ManagedObjectType* baseType_;
   std::map<std::string, Lattix::Ref<ManagedMethodImpl>> methods_;
   std::vector<ManagedPropertyImpl*> properties_;
   // The properties this type made (the vector shares the base's after resolution).
   std::vector<std::unique_ptr<ManagedPropertyImpl>> ownProperties_;
   bool resolved_;
};

} // namespace Plexo
