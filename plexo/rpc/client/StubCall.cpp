#include "plexo/rpc/client/StubCall.h"

#include <string>
#include <typeinfo>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace StubCall {

namespace {

// Whether a value of type actual may stand where declared is expected.
bool IsOfDeclaredType(const Type* declared, const Type* actual)
{
   int32_t kind = declared->GetKind();
   if (kind == KIND_ARRAY) {
      if (actual->GetKind() != KIND_ARRAY) {
         return false;
      }
      return IsOfDeclaredType(static_cast<const ArrayType*>(declared)->GetElementType(),
                              static_cast<const ArrayType*>(actual)->GetElementType());
   }
   if (kind == KIND_DATA_OBJECT || kind == KIND_FAULT) {
      const DataObjectType* type = dynamic_cast<const DataObjectType*>(actual);
      return type != nullptr && type->IsSubtypeOf(declared);
   }
   // Other kinds are checked by the class of the value.
   return true;
}

} // namespace

ManagedMethod* Method(Type* type, int32_t index)
{
   const ManagedObjectDescriptor* descriptor = NarrowToType<ManagedObjectType>(type)->GetDescriptor();
   LATTIX_ASSERT(descriptor->methodTable != nullptr);
   ManagedMethod* method = descriptor->methodTable[index];
   LATTIX_ASSERT(method != nullptr);
   return method;
}

void CheckResult(const ManagedMethod* method, const Any* value)
{
   if (value == nullptr) {
      return;
   }
   const Type* declared = method->GetResult()->GetType();
   const Type* actual = value->GetType();
   if (!IsOfDeclaredType(declared, actual)) {
      throw Lattix::TypeMismatchException("Type Mismatch: expected: " + declared->GetName() +
                                          ", found: " + actual->GetName());
   }
}

void ThrowNoResult(const ManagedMethod* method)
{
   throw Lattix::NotInitializedException(method->GetFullName(), method->GetResult()->GetName());
}

Lattix::Ref<Any> CreateEmptyResult(const ManagedMethod* method)
{
   Lattix::Ref<Any> out;
   NarrowToType<ArrayType>(method->GetResult()->GetType())->CreateInstance(out);
   return out;
}

void Refuse(const ManagedMethod* method)
{
   throw Lattix::NotSupportedException(method->GetFullName());
}

Lattix::Ref<MoRef> CallTask(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   if (result.IsNull()) {
      throw Lattix::NotInitializedException(method->GetFullName(), "task");
   }
   return Lattix::Ref<MoRef>(NarrowToType<MoRef>(result.Get()));
}

void RefuseTaskResult(const ManagedMethod* method)
{
   throw Lattix::NotSupportedException(method->GetFullName() + " answers a task; its result comes through the task");
}

void ConvertResult(const ManagedMethod* method, bool asTask, Lattix::Ref<Any>& result)
{
   if (asTask && method->IsTask()) {
      NarrowToType<MoRef>(result.Get());
      return;
   }
   const DataField* declared = method->GetResult();
   if (declared == nullptr || declared->GetType() == nullptr) {
      // Stub::InvokeVoidMethod asserts on a result.
      return;
   }
   const Type* type = declared->GetType();
   int32_t kind = type->GetKind();
   if (result.IsNull()) {
      if (kind == KIND_ARRAY) {
         result = CreateEmptyResult(method);
      } else if (kind >= KIND_BOOLEAN && kind <= KIND_ENUM && !declared->IsOptional()) {
         ThrowNoResult(method);
      }
      return;
   }
   CheckResult(method, result.Get());
   const Any* value = result.Get();
   if (kind == KIND_MANAGED_OBJECT) {
      NarrowToType<MoRef>(value);
   } else if (kind >= KIND_BOOLEAN && kind <= KIND_ENUM) {
      if (value->GetType() != type) {
         throw Lattix::TypeMismatchException("Type Mismatch: expected: " + type->GetName() +
                                             ", found: " + value->GetType()->GetName());
      }
   } else if (kind == KIND_ARRAY) {
      int32_t elementKind = static_cast<const ArrayType*>(type)->GetElementType()->GetKind();
      if ((elementKind >= KIND_BOOLEAN && elementKind <= KIND_ENUM) || elementKind == KIND_MANAGED_OBJECT) {
         // One array class per element kind: the declared type's own empty
         // array shows which.
         Lattix::Ref<Any> empty = CreateEmptyResult(method);
         const Any& expected = *empty.Get();
         const Any& found = *value;
         if (typeid(expected) != typeid(found)) {
            Lattix::ThrowTypeMismatch(typeid(expected), typeid(found));
         }
      }
   }
}

} // namespace StubCall
} // namespace Plexo
