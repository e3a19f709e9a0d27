#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "lattix/main/Exception.h"

namespace Plexo {

class Any;
class ArrayType;
class DataObject;
class Version;

// Kind codes carried by every type and type reference.
enum TypeKind : int32_t {
   KIND_ANY = 0,
   KIND_BOOLEAN = 1,
   KIND_BYTE = 2,
   KIND_SHORT = 3,
   KIND_INT = 4,
   KIND_LONG = 5,
   KIND_FLOAT = 6,
   KIND_DOUBLE = 7,
   KIND_STRING = 8,
   KIND_DATE_TIME = 9,
   KIND_URI = 10,
   KIND_BINARY = 11,
   KIND_TYPE_NAME = 12,
   KIND_METHOD_NAME = 13,
   KIND_PROPERTY_PATH = 14,
   KIND_ENUM = 15,
   KIND_DATA_OBJECT = 16,
   KIND_FAULT = 17,
   KIND_MANAGED_OBJECT = 18,
   KIND_ARRAY = 19,
};

// Kinds 1 to 14.
inline bool IsPrimitiveKind(int32_t kind)
{
   return kind >= KIND_BOOLEAN && kind <= KIND_PROPERTY_PATH;
}

// Kinds 0 and 16 to 19: a field of such a kind holds a reference-counted value.
inline bool IsObjectKind(int32_t kind)
{
   return kind == KIND_ANY || (kind >= KIND_DATA_OBJECT && kind <= KIND_ARRAY);
}

// The constant record through which generated code names a type. The name is
// the key of the type map.
struct TypeRef {
   int32_t kind;
   const char* name;
   const char* wsdlName;
   const char* versionName;
};

// The run-time description of one API type. Types are created once at
// start-up and never deleted while the process runs; they are not counted.
class Type {
public:
   // Looks the version up by the reference's version name (the version map
   // must be finalised).
   explicit Type(const TypeRef* typeRef);
   Type(const std::string& name, const std::string& wsdlName, int32_t kind, Version* version);
   virtual ~Type();

   Type(const Type&) = delete;
   Type& operator=(const Type&) = delete;

   // Null for every type but data-object and managed-object types.
   virtual Type* GetBaseType() const;

   const std::string& GetName() const { return name_; }
   const std::string& GetWsdlName() const { return wsdlName_; }
   int32_t GetKind() const { return kind_; }
   Version* GetVersion() const { return version_; }

   // The array type whose element is this type, created on first use; one
   // element type never gets two array types, also under concurrent first use.
   ArrayType* GetArrayType() const;

   // The nearest type along the base chain that the version knows: the type
   // itself for a null version, null when the chain runs out.
   static Type* GetTypeForVersion(Type* type, Version* version);

private:
   std::string name_;
   std::string wsdlName_;
   int32_t kind_;
   mutable std::atomic<ArrayType*> arrayType_;
   Version* version_;
};

namespace Detail {

// Whether a U* can be static_cast to a T* (no virtual or ambiguous base between them).
template <class T, class U, class = void>
struct StaticallyNarrowable : std::false_type {};
template <class T, class U>
struct StaticallyNarrowable<T, U, std::void_t<decltype(static_cast<T*>(std::declval<U*>()))>> : std::true_type {};

// An object whose class is exactly T, or a value narrowed to a data object:
// the cast needs no search of the class tree.
template <class T, class U>
T* NarrowExact(U* object)
{
   if constexpr (std::is_same_v<std::remove_const_t<T>, DataObject> && std::is_same_v<std::remove_const_t<U>, Any>) {
      return object->AsDataObject();
   } else if constexpr (StaticallyNarrowable<T, U>::value) {
      if (typeid(*object).name() == typeid(T).name()) {
         return static_cast<T*>(object);
      }
   }
   return dynamic_cast<T*>(object);
}

} // namespace Detail

// A down-cast that checks the class: null stays null, an object of another
// class throws "Type Mismatch: expected: ..., found: ...". For types and values.
template <class T, class U>
T* NarrowToType(U* object)
{
   if (object == nullptr) {
      return nullptr;
   }
   T* narrowed = Detail::NarrowExact<T>(object);
   if (narrowed == nullptr) {
      Lattix::ThrowTypeMismatch(typeid(T), typeid(*object));
   }
   return narrowed;
}

template <class T, class U>
const T* NarrowToType(const U* object)
{
   if (object == nullptr) {
      return nullptr;
   }
   const T* narrowed = Detail::NarrowExact<const T>(object);
   if (narrowed == nullptr) {
      Lattix::ThrowTypeMismatch(typeid(T), typeid(*object));
   }
   return narrowed;
}

} // namespace Plexo
