#pragma once

#include <cstdint>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/schema/FieldStorage.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {
namespace StubCall {

// The operations of generated stubs: box the arguments, call InvokeAsTask
// and check the result against the method's declared result.

// The method at an index of a managed type's method table (the methods by
// dispatch index, then the property accessors).
ManagedMethod* Method(Type* type, int32_t index);

// A primitive or enumeration argument boxed as B (booleans as the shared
// values); an unset optional one is null.
template <class B, class T>
Lattix::Ref<Any> Box(const T& value)
{
   return BoxValue<B>(static_cast<B>(value));
}

template <class B, class T>
Lattix::Ref<Any> Box(const Schema::OptionalValue<T>& value)
{
   return value.set ? BoxValue<B>(static_cast<B>(value.value)) : Lattix::Ref<Any>();
}

// Objects, references and arrays travel as they are.
inline Lattix::Ref<Any> Pass(Any* value)
{
   return Lattix::Ref<Any>(value);
}

// Throws the type mismatch naming both types when the value is not of the
// method's declared result type (data and fault types, and the elements of
// arrays of them, may be of a derived type).
void CheckResult(const ManagedMethod* method, const Any* value);
// NotInitializedException naming the method's result.
[[noreturn]] void ThrowNoResult(const ManagedMethod* method);
// An empty array of the method's declared result type.
Lattix::Ref<Any> CreateEmptyResult(const ManagedMethod* method);
// NotSupportedException naming a method of a version no server serves; nothing is sent.
[[noreturn]] void Refuse(const ManagedMethod* method);
// The checks of the operations below for an answer to a call by method
// descriptor: the answer of InvokeAsTask to a task method is its task's
// reference; else an array none sent becomes an empty one, a missing required
// primitive or enumeration is NotInitializedException, and a value of another
// type than the declared one the type mismatch naming both. Without a declared
// result the answer is left as it is.
void ConvertResult(const ManagedMethod* method, bool asTask, Lattix::Ref<Any>& result);

// The reference of the task a task method started; none is
// NotInitializedException, another value a type mismatch.
Lattix::Ref<MoRef> CallTask(Stub* stub, ManagedMethod* method, const MethodArguments& arguments);
// NotSupportedException: the declared result of a task method comes through its task.
[[noreturn]] void RefuseTaskResult(const ManagedMethod* method);

inline void CallVoid(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Stub::InvokeVoidMethod(stub, method, arguments);
}

// A primitive or enumeration result boxed as B; none is NotInitializedException.
template <class T, class B>
T CallValue(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   if (result.IsNull()) {
      ThrowNoResult(method);
   }
   return static_cast<T>(NarrowToType<Primitive<B>>(result.Get())->GetValue());
}

template <class T, class B>
Schema::OptionalValue<T> CallOptional(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   Schema::OptionalValue<T> out;
   if (!result.IsNull()) {
      out.value = static_cast<T>(NarrowToType<Primitive<B>>(result.Get())->GetValue());
      out.set = true;
   }
   return out;
}

// An object or reference result of class C; none stays null.
template <class C>
Lattix::Ref<C> CallObject(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   CheckResult(method, result.Get());
   return Lattix::Ref<C>(NarrowToType<C>(result.Get()));
}

// An array result of class A; none becomes an empty array.
template <class A>
Lattix::Ref<A> CallArray(Stub* stub, ManagedMethod* method, const MethodArguments& arguments)
{
   Lattix::Ref<Any> result;
   stub->InvokeAsTask(method, arguments, result);
   if (result.IsNull()) {
      result = CreateEmptyResult(method);
   }
   CheckResult(method, result.Get());
   return Lattix::Ref<A>(NarrowToType<A>(result.Get()));
}

} // namespace StubCall
} // namespace Plexo
