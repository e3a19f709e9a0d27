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

// A URI held in a value of its own (kind 10), so that it keeps its type in
// an Any; fields and arrays of URIs hold plain strings.
class Uri : public std::string {
public:
   using std::string::string;
   Uri() = default;
   Uri(const std::string& text) : std::string(text) {}
};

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

class MoRef;
class PropertyPathVisitor;

// A property path: a property name, then ".name" fields and "[...]"
// selectors (a quoted key or a decimal integer). The text is also a template
// whose "[]" placeholders AppendKey and AppendIndex fill in order.
class PropertyPath : public std::string {
public:
   using std::string::string;
   PropertyPath() = default;
   PropertyPath(const std::string& text) : std::string(text) {}

   // What kind of component starts at the position; -1 is none.
   static bool IsNameAt(const std::string& path, int64_t position);
   static bool IsKeyAt(const std::string& path, int64_t position);
   static bool IsIndexAt(const std::string& path, int64_t position);
   // The start of the component after the one at the position, -1 after the
   // last one. Malformed text throws the InvalidProperty fault, as do the
   // other operations below that walk components.
   static int64_t FindComponentEnd(const std::string& path, int64_t position);
   static int64_t FindLastComponent(const std::string& path);
   // The name at the position (fatal when no name starts there).
   static std::string GetComponentAt(const std::string& path, int64_t position);
   static std::string& CopyComponentAt(const std::string& path, int64_t position, std::string& out);
   // The path up to and including the component at the position.
   static std::string GetFirstComponent(const std::string& path, int64_t position);
   // The path without its last component; a single component throws.
   static std::string GetParentPath(const std::string& path);
   // The unescaped key at the position (fatal when no key starts there).
   static std::string GetKeyAt(const std::string& path, int64_t position);
   // The integer at the position (fatal when no integer selector starts there).
   static int32_t GetIndexAt(const std::string& path, int64_t position);
   // The prefix is the path itself or ends where one of its components does.
   static bool HasPrefix(const std::string& path, const std::string& prefix);
   // The order of every sorted container of paths: bytes by their weight.
   static int32_t Compare(const std::string& a, const std::string& b);
   static int32_t Compare(const std::string& a, const char* b);
   // Sorts above every path of the property and below the next name.
   static std::string PropertyRangeEnd(const std::string& propertyName);
   // Calls the visitor once per component, first to last.
   static void Visit(const std::string& path, PropertyPathVisitor& visitor);
   // The InvalidProperty fault naming the path.
   [[noreturn]] static void ThrowInvalidProperty(const std::string& path);

   // Fill the next placeholder; InvalidArgumentException when none is left.
   static PropertyPath& AppendKey(PropertyPath& path, const std::string& key);
   static PropertyPath& AppendKey(PropertyPath& path, const MoRef* moRef);
   static PropertyPath& AppendIndex(PropertyPath& path, int32_t index);
   // The filled path, or the template when it has no placeholder; fatal
   // while placeholders are open.
   static const std::string& GetPropertyName(const PropertyPath& path);

private:
   // Appends the selector text in place of the next placeholder.
   static PropertyPath& Fill(PropertyPath& path, const std::string& selector);

   // 0 before the first fill, then the next placeholder's '[', -1 when none is left.
   int64_t position_ = 0;
   std::string built_;
};

// Receives the components of a path (keys unescaped).
class PropertyPathVisitor {
public:
   virtual void OnName(const std::string& name) = 0;
   virtual void OnKey(const std::string& key) = 0;
   virtual void OnIndex(int32_t index) = 0;

protected:
   ~PropertyPathVisitor() = default;
};

// Orders paths by PropertyPath::Compare.
struct PropertyPathLess {
   bool operator()(const std::string& a, const std::string& b) const { return PropertyPath::Compare(a, b) < 0; }
};

// The built-in type of each representation.
template <> struct StaticType<bool> { static Type* Get() { return GetBoolType(); } };
template <> struct StaticType<int8_t> { static Type* Get() { return GetByteType(); } };
template <> struct StaticType<int16_t> { static Type* Get() { return GetShortType(); } };
template <> struct StaticType<int32_t> { static Type* Get() { return GetIntType(); } };
template <> struct StaticType<int64_t> { static Type* Get() { return GetLongType(); } };
template <> struct StaticType<float> { static Type* Get() { return GetFloatType(); } };
template <> struct StaticType<double> { static Type* Get() { return GetDoubleType(); } };
template <> struct StaticType<std::string> { static Type* Get() { return GetStringType(); } };
template <> struct StaticType<Lattix::System::DateTime> { static Type* Get() { return GetDateTimeType(); } };
template <> struct StaticType<Uri> { static Type* Get() { return GetUriType(); } };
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
