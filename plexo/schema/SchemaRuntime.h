#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/FieldStorage.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Plexo {
namespace Schema {

// ---- equality and diff of one own field, shared by both bindings ----

template <class T>
bool FieldEquals(const T& a, const T& b, int32_t, bool)
{
   return Detail::ValueEquals(a, b);
}

template <class T>
bool FieldEquals(const OptionalValue<T>& a, const OptionalValue<T>& b, int32_t, bool partial)
{
   if (!b.set) {
      return partial || !a.set;
   }
   return a.set && Detail::ValueEquals(a.value, b.value);
}

inline bool FieldEquals(const ObjectSlot& a, const ObjectSlot& b, int32_t flags, bool partial)
{
   return AnyEquals(a.Get(), b.Get(), flags, partial);
}

// The name comes with its leading "." (".count"), as DiffProperty takes it.
template <class T>
void FieldDiff(const T& a, const T& b, int32_t flags, const std::string& path, const char* name,
               PropertyChanges& changes)
{
   if (!FieldEquals(a, b, flags, false)) {
      changes.modified.push_back(path + name);
   }
}

inline void FieldDiff(const ObjectSlot& a, const ObjectSlot& b, int32_t flags, const std::string& path,
                      const char* name, PropertyChanges& changes)
{
   DiffProperty(a.Get(), b.Get(), path, name, flags, changes);
}

// ---- element checks ----

bool AcceptDataNamed(const Any* value, const char* typeName);
bool AcceptArrayNamed(const Any* value, const char* typeName);
bool AcceptMoRef(const Any* value, const char* typeName);

// ---- the table-driven binding of the types without a class ----

// One own field: its stored kind (links are strings), its flag word, the
// element check of object and array fields and the array factory.
struct GenericField {
   int32_t kind;
   int32_t flags;
   bool (*accept)(const Any* value, const char* typeName);
   const char* expected;
   Any* (*createArray)();
   int32_t (*arrayLength)(const Any* array);
};

// A type without a class: the name its class would have, its accessor, the
// info of its base when that has no class either, and its own fields.
struct GenericTypeInfo {
   const char* className;
   Type* (*getType)();
   const GenericTypeInfo* base;
   int32_t fieldCount;
   const GenericField* fields;
};

// The value of one field of any kind.
struct GenericValue {
   bool set = false;
   bool boolean = false;
   int8_t byte = 0;
   int16_t shortValue = 0;
   int32_t integer = 0;
   int64_t longValue = 0;
   float floatValue = 0;
   double doubleValue = 0;
   std::string text;
   Lattix::System::DateTime dateTime;
   Binary binary;
   ObjectSlot object;
};

// The fields of the class-less levels of one object, leaf first.
class GenericStore {
public:
   explicit GenericStore(const GenericTypeInfo* info);

   const GenericTypeInfo* GetInfo() const { return info_; }
   // The fields of the level of that info; fatal when the object has none.
   std::vector<GenericValue>& Level(const GenericTypeInfo* info);
   const std::vector<GenericValue>& Level(const GenericTypeInfo* info) const;
   bool Equals(const GenericStore& other, bool partial) const;
   void Diff(const GenericStore& other, const std::string& path, PropertyChanges& changes) const;

private:
   const GenericTypeInfo* info_;
   // Root-most level first, as the fields are compared.
   std::vector<std::pair<const GenericTypeInfo*, std::vector<GenericValue>>> levels_;
};

// What every value of a class-less type answers, whatever class holds it.
class GenericHolder {
public:
   virtual const GenericStore& GetStore() const = 0;

protected:
   ~GenericHolder() = default;
};

// The store of a value of a class-less type, null for any other value.
const GenericStore* FindGenericStore(const Any* value);

// A value of a class-less type held as its nearest class (Base).
template <class Base>
class GenericObject : public Base, public GenericHolder {
public:
   static GenericObject* Create(const GenericTypeInfo* info) { return new GenericObject(info); }

   const GenericStore& GetStore() const override { return store_; }

   // As the type's class would print it.
   std::string ToString() const override
   {
      try {
         return Lattix::FormatToString("[%1:0x%2]", store_.GetInfo()->className, static_cast<const void*>(this));
      } catch (...) {
         return "<Unknown Type>";
      }
   }
   Type* GetType() const override { return store_.GetInfo()->getType(); }
   DataObjectType* GetDataObjectType() const override { return static_cast<DataObjectType*>(GetType()); }
   Any* Clone() const override { return new GenericObject(*this); }
   bool Equals(const Any* other, bool partial) const override
   {
      if (!Base::Equals(other, partial)) {
         return false;
      }
      const GenericStore* otherStore = FindGenericStore(other);
      return otherStore != nullptr && store_.Equals(*otherStore, partial);
   }
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override
   {
      Base::DiffProperties(other, path, changes);
      const GenericStore* otherStore = FindGenericStore(other);
      if (otherStore != nullptr) {
         store_.Diff(*otherStore, path, changes);
      }
   }

protected:
   explicit GenericObject(const GenericTypeInfo* info) : store_(info) {}
   GenericObject(const GenericObject& other) = default;
   ~GenericObject() override = default;

private:
   GenericStore store_;
};

// The descriptor functions of a class-less type.
void GenericGet(const GenericTypeInfo* info, const DataObject* object, int32_t index, void* out);
const void* GenericStorage(const GenericTypeInfo* info, const DataObject* object, int32_t index);
void GenericSet(const GenericTypeInfo* info, DataObject* object, int32_t index, const void* value);
void GenericSwap(const GenericTypeInfo* info, DataObject* object, int32_t index, void* value);
bool GenericIsSet(const GenericTypeInfo* info, const DataObject* object, int32_t index);
void GenericUnset(const GenericTypeInfo* info, DataObject* object, int32_t index);

// An array of a class-less data type: elements are values of that type or
// of a type derived from it.
class GenericDataArray : public DataArrayBase {
public:
   static GenericDataArray* Create(Type* (*elementType)(), const char* className)
   {
      return new GenericDataArray(elementType, className);
   }

   std::string ToString() const override;
   Type* GetType() const override { return GetArrayTypeOf(elementType_()); }
   Any* Clone() const override { return new GenericDataArray(*this); }
   Type* GetElementType() const override { return elementType_(); }
   bool IsElementOfType(const Any* candidate) const override;
   const char* GetClassName() const { return className_; }

protected:
   GenericDataArray(Type* (*elementType)(), const char* className)
      : elementType_(elementType), className_(className)
   {
   }
   GenericDataArray(const GenericDataArray& other) = default;

private:
   Type* (*elementType_)();
   const char* className_;
};

// ---- managed types ----

// The invoke function of a managed type without an interface class: such a
// type has no local implementation to call.
void GenericInvoke(Lattix::Object* target, int32_t dispatchIndex, const MethodArguments& arguments,
                   Lattix::Ref<Any>& result, const ManagedMethod* method);

// Index of the name among count names, -1 when absent.
int32_t FindName(const char* const* names, int32_t count, const char* name, int32_t length);

template <class T>
T* CastTarget(Lattix::Object* target, const char* className)
{
   T* cast = dynamic_cast<T*>(target);
   if (cast == nullptr) {
      throw Lattix::TypeMismatchException(std::string("Type Mismatch: expected: ") + className + ", found: " +
                                          (target != nullptr ? Lattix::GetTypeName(typeid(*target)) : "null"));
   }
   return cast;
}

inline const Any* ArgAt(const MethodArguments& arguments, int32_t index)
{
   return static_cast<size_t>(index) < arguments.size() ? arguments[static_cast<size_t>(index)].Get() : nullptr;
}

template <class T>
T* ArgObject(const MethodArguments& arguments, int32_t index)
{
   return NarrowToType<T>(const_cast<Any*>(ArgAt(arguments, index)));
}

// A boxed value of representation Box read as T; a missing value is T's default.
template <class T, class Box>
T ArgValue(const MethodArguments& arguments, int32_t index)
{
   const Any* value = ArgAt(arguments, index);
   if (value == nullptr) {
      return T();
   }
   return static_cast<T>(NarrowToType<Primitive<Box>>(value)->GetValue());
}

template <class T, class Box>
OptionalValue<T> ArgOptional(const MethodArguments& arguments, int32_t index)
{
   OptionalValue<T> out;
   const Any* value = ArgAt(arguments, index);
   if (value != nullptr) {
      out.value = static_cast<T>(NarrowToType<Primitive<Box>>(value)->GetValue());
      out.set = true;
   }
   return out;
}

template <class Box, class T>
void BoxOptional(const OptionalValue<T>& value, Lattix::Ref<Any>& result)
{
   result = value.set ? BoxValue<Box>(static_cast<Box>(value.value)) : Lattix::Ref<Any>();
}

// The class name a value's binding has: the class-less types answer the
// name their class would have.
std::string GetBindingClassName(const Any* value);

} // namespace Schema
} // namespace Plexo
