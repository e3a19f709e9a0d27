#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/StaticType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"

namespace Plexo {

// The representation of binary values (kind 11).
using Binary = std::vector<uint8_t>;

// String-like representations with types of their own (kinds 12 to 14).
class TypeName : public std::string {
public:
   using std::string::string;
   TypeName() = default;
   TypeName(const std::string& text) : std::string(text) {}
};

class MethodName : public std::string {
public:
   using std::string::string;
   MethodName() = default;
   MethodName(const std::string& text) : std::string(text) {}
};

class PropertyPath : public std::string {
public:
   using std::string::string;
   PropertyPath() = default;
   PropertyPath(const std::string& text) : std::string(text) {}
};

// The built-in type of each representation. The URI kind has no class of
// its own: URI values are held as plain strings.
template <> struct StaticType<bool> { static Type* Get() { return GetBoolType(); } };
template <> struct StaticType<int8_t> { static Type* Get() { return GetByteType(); } };
template <> struct StaticType<int16_t> { static Type* Get() { return GetShortType(); } };
template <> struct StaticType<int32_t> { static Type* Get() { return GetIntType(); } };
template <> struct StaticType<int64_t> { static Type* Get() { return GetLongType(); } };
template <> struct StaticType<float> { static Type* Get() { return GetFloatType(); } };
template <> struct StaticType<double> { static Type* Get() { return GetDoubleType(); } };
template <> struct StaticType<std::string> { static Type* Get() { return GetStringType(); } };
template <> struct StaticType<Lattix::System::DateTime> { static Type* Get() { return GetDateTimeType(); } };
template <> struct StaticType<Binary> { static Type* Get() { return GetBinaryType(); } };
template <> struct StaticType<TypeName> { static Type* Get() { return GetTypeNameType(); } };
template <> struct StaticType<MethodName> { static Type* Get() { return GetMethodNameType(); } };
template <> struct StaticType<PropertyPath> { static Type* Get() { return GetPropertyPathType(); } };

namespace Detail {

// Element equality by the representation's own rule (numbers by value, so a
// NaN is never equal).
template <class T>
bool ValueEquals(const T& a, const T& b)
{
   return a == b;
}

bool ValueEquals(const Lattix::System::DateTime& a, const Lattix::System::DateTime& b);

} // namespace Detail

// One boxed primitive or enumeration value; never changed after creation,
// so its clone is itself.
template <class T>
class Primitive : public Any {
public:
   static Primitive* Create(const T& value) { return new Primitive(value); }

   const T& GetValue() const { return value_; }

   Type* GetType() const override { return StaticType<T>::Get(); }
   Any* Clone() const override { return const_cast<Primitive*>(this); }
   // The other must be non-null and of the same class (type mismatch otherwise).
   bool Equals(const Any* other, bool) const override
   {
      LATTIX_ASSERT(other != nullptr);
      const Primitive* primitive = dynamic_cast<const Primitive*>(other);
      if (primitive == nullptr) {
         Lattix::ThrowTypeMismatch(typeid(Primitive), typeid(*other));
      }
      return Detail::ValueEquals(value_, primitive->value_);
   }
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override
   {
      if (!Equals(other, false)) {
         changes.modified.push_back(path);
      }
   }

protected:
   explicit Primitive(const T& value) : value_(value) {}

private:
   T value_;
};

// The two shared boolean values, created on first use and held for the
// life of the process.
Primitive<bool>* GetBoolValue(bool value);

// A boxed value as a counted reference: the shared values for booleans, a new
// primitive for any other representation.
template <class T>
Lattix::Ref<Any> BoxValue(const T& value)
{
   return Lattix::Ref<Any>(Primitive<T>::Create(value));
}

template <>
inline Lattix::Ref<Any> BoxValue<bool>(const bool& value)
{
   return Lattix::Ref<Any>(GetBoolValue(value));
}

} // namespace Plexo
