#include "plexo/schema/SchemaRuntime.h"

#include <cstring>
#include <typeinfo>

#include "lattix/main/Panic.h"
#include "plexo/misc/Validator.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace Schema {

namespace {

bool IsTypeOrBase(const Type* type, const std::string& name)
{
   for (; type != nullptr; type = type->GetBaseType()) {
      if (type->GetName() == name) {
         return true;
      }
   }
   return false;
}

void CheckAccepted(const Any* value, bool (*accept)(const Any*, const char*), const char* expected)
{
   if (value != nullptr && accept != nullptr && !accept(value, expected)) {
      ThrowFieldMismatch(expected, value);
   }
}

} // namespace

void ThrowFieldMismatch(const char* expected, const Any* found)
{
   throw Lattix::TypeMismatchException(std::string("Type Mismatch: expected: ") + expected +
                                       ", found: " + found->GetType()->GetName());
}

void ValidateFieldText(const std::string& text, const DataObject* owner, const Type* declaring, int32_t index)
{
   // The validator's record names the property by its place in the owner's list.
   int32_t position = owner->GetDataObjectType()->GetPropertyPosition(declaring, index);
   Validator::ValidateString(text, owner, position);
}

void ObjectOps::Set(ObjectSlot& field, const void* value, bool (*accept)(const Any*, const char*),
                    const char* expected)
{
   Any* incoming = *static_cast<Any* const*>(value);
   CheckAccepted(incoming, accept, expected);
   field.Reset(incoming);
}

void ObjectOps::Swap(ObjectSlot& field, void* value, bool (*accept)(const Any*, const char*), const char* expected)
{
   Lattix::Ref<Any>& other = *static_cast<Lattix::Ref<Any>*>(value);
   CheckAccepted(other.Get(), accept, expected);
   field.Swap(other);
}

bool AcceptDataNamed(const Any* value, const char* typeName)
{
   return dynamic_cast<const DataObject*>(value) != nullptr && IsTypeOrBase(value->GetType(), typeName);
}

bool AcceptArrayNamed(const Any* value, const char* typeName)
{
   Type* type = value->GetType();
   if (type->GetName() == typeName) {
      return true;
   }
   // An array of a derived data type fits an array of its base.
   const DataArrayBase* array = dynamic_cast<const DataArrayBase*>(value);
   if (array == nullptr) {
      return false;
   }
   std::string element(typeName);
   element.resize(element.size() - 2);
   return IsTypeOrBase(array->GetElementType(), element);
}

bool AcceptMoRef(const Any* value, const char*)
{
   return value->GetType() == GetMoRefType();
}

// ---- generic store ----

GenericStore::GenericStore(const GenericTypeInfo* info) : info_(info)
{
   std::vector<const GenericTypeInfo*> chain;
   for (const GenericTypeInfo* level = info; level != nullptr; level = level->base) {
      chain.push_back(level);
   }
   for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
      levels_.emplace_back(*level, std::vector<GenericValue>(static_cast<size_t>((*level)->fieldCount)));
   }
}

std::vector<GenericValue>& GenericStore::Level(const GenericTypeInfo* info)
{
   for (auto& level : levels_) {
      if (level.first == info) {
         return level.second;
      }
   }
   LATTIX_NOT_REACHED();
}

const std::vector<GenericValue>& GenericStore::Level(const GenericTypeInfo* info) const
{
   return const_cast<GenericStore*>(this)->Level(info);
}

namespace {

bool IsObjectField(const GenericField& field)
{
   return (field.flags & 1) != 0 || IsObjectKind(field.kind);
}

bool IsOptionalField(const GenericField& field)
{
   return (field.flags & 2) != 0;
}

// The kind's member of a value.
const void* ScalarAddress(const GenericValue& value, int32_t kind)
{
   switch (kind) {
   case KIND_BOOLEAN:
      return &value.boolean;
   case KIND_BYTE:
      return &value.byte;
   case KIND_SHORT:
      return &value.shortValue;
   case KIND_INT:
   case KIND_ENUM:
      return &value.integer;
   case KIND_LONG:
      return &value.longValue;
   case KIND_FLOAT:
      return &value.floatValue;
   case KIND_DOUBLE:
      return &value.doubleValue;
   case KIND_STRING:
   case KIND_URI:
   case KIND_TYPE_NAME:
   case KIND_METHOD_NAME:
   case KIND_PROPERTY_PATH:
      return &value.text;
   case KIND_DATE_TIME:
      return &value.dateTime;
   case KIND_BINARY:
      return &value.binary;
   default:
      LATTIX_NOT_REACHED();
   }
}

template <class T>
bool ScalarEquals(const GenericValue& a, const GenericValue& b, int32_t kind)
{
   return Detail::ValueEquals(*static_cast<const T*>(ScalarAddress(a, kind)),
                              *static_cast<const T*>(ScalarAddress(b, kind)));
}

bool SameScalar(const GenericValue& a, const GenericValue& b, int32_t kind)
{
   switch (kind) {
   case KIND_BOOLEAN:
      return ScalarEquals<bool>(a, b, kind);
   case KIND_BYTE:
      return ScalarEquals<int8_t>(a, b, kind);
   case KIND_SHORT:
      return ScalarEquals<int16_t>(a, b, kind);
   case KIND_INT:
   case KIND_ENUM:
      return ScalarEquals<int32_t>(a, b, kind);
   case KIND_LONG:
      return ScalarEquals<int64_t>(a, b, kind);
   case KIND_FLOAT:
      return ScalarEquals<float>(a, b, kind);
   case KIND_DOUBLE:
      return ScalarEquals<double>(a, b, kind);
   case KIND_DATE_TIME:
      return ScalarEquals<Lattix::System::DateTime>(a, b, kind);
   case KIND_BINARY:
      return ScalarEquals<Binary>(a, b, kind);
   default:
      return ScalarEquals<std::string>(a, b, kind);
   }
}

bool FieldValueEquals(const GenericField& field, const GenericValue& a, const GenericValue& b, bool partial)
{
   if (IsObjectField(field)) {
      return AnyEquals(a.object.Get(), b.object.Get(), field.flags, partial);
   }
   if (IsOptionalField(field)) {
      if (!b.set) {
         return partial || !a.set;
      }
      if (!a.set) {
         return false;
      }
   }
   return SameScalar(a, b, field.kind);
}

const char* FieldName(const GenericTypeInfo* info, int32_t index)
{
   DataObjectType* type = static_cast<DataObjectType*>(info->getType());
   const FieldRecord* records = type->GetDescriptor()->fields;
   return records[index].name;
}

} // namespace

bool GenericStore::Equals(const GenericStore& other, bool partial) const
{
   if (other.info_ != info_) {
      return false;
   }
   for (size_t level = 0; level < levels_.size(); ++level) {
      const GenericTypeInfo* info = levels_[level].first;
      for (int32_t i = 0; i < info->fieldCount; ++i) {
         if (!FieldValueEquals(info->fields[i], levels_[level].second[static_cast<size_t>(i)],
                               other.levels_[level].second[static_cast<size_t>(i)], partial)) {
            return false;
         }
      }
   }
   return true;
}

void GenericStore::Diff(const GenericStore& other, const std::string& path, PropertyChanges& changes) const
{
   if (other.info_ != info_) {
      return;
   }
   for (size_t level = 0; level < levels_.size(); ++level) {
      const GenericTypeInfo* info = levels_[level].first;
      for (int32_t i = 0; i < info->fieldCount; ++i) {
         const GenericField& field = info->fields[i];
         const GenericValue& a = levels_[level].second[static_cast<size_t>(i)];
         const GenericValue& b = other.levels_[level].second[static_cast<size_t>(i)];
         const std::string dottedName = std::string(".") + FieldName(info, i);
         if (IsObjectField(field)) {
            DiffProperty(a.object.Get(), b.object.Get(), path, dottedName.c_str(), field.flags, changes);
         } else if (!FieldValueEquals(field, a, b, false)) {
            changes.modified.push_back(path + dottedName);
         }
      }
   }
}

const GenericStore* FindGenericStore(const Any* value)
{
   const GenericHolder* holder = dynamic_cast<const GenericHolder*>(value);
   return holder != nullptr ? &holder->GetStore() : nullptr;
}

namespace {

GenericValue& FieldValue(const GenericTypeInfo* info, const DataObject* object, int32_t index)
{
   const GenericStore* store = FindGenericStore(object);
   LATTIX_ASSERT(store != nullptr);
   LATTIX_ASSERT(index >= 0 && index < info->fieldCount);
   return const_cast<GenericStore*>(store)->Level(info)[static_cast<size_t>(index)];
}

template <class T>
void CopyOut(const GenericValue& value, int32_t kind, void* out)
{
   *static_cast<T*>(out) = *static_cast<const T*>(ScalarAddress(value, kind));
}

template <class T>
void CopyIn(GenericValue& value, int32_t kind, const void* in)
{
   *static_cast<T*>(const_cast<void*>(ScalarAddress(value, kind))) = *static_cast<const T*>(in);
}

template <class T>
void SwapIn(GenericValue& value, int32_t kind, void* in)
{
   std::swap(*static_cast<T*>(const_cast<void*>(ScalarAddress(value, kind))), *static_cast<T*>(in));
}

template <template <class> class Op, class... Args>
void ByKind(int32_t kind, Args&&... args)
{
   switch (kind) {
   case KIND_BOOLEAN:
      return Op<bool>::Run(args...);
   case KIND_BYTE:
      return Op<int8_t>::Run(args...);
   case KIND_SHORT:
      return Op<int16_t>::Run(args...);
   case KIND_INT:
   case KIND_ENUM:
      return Op<int32_t>::Run(args...);
   case KIND_LONG:
      return Op<int64_t>::Run(args...);
   case KIND_FLOAT:
      return Op<float>::Run(args...);
   case KIND_DOUBLE:
      return Op<double>::Run(args...);
   case KIND_DATE_TIME:
      return Op<Lattix::System::DateTime>::Run(args...);
   case KIND_BINARY:
      return Op<Binary>::Run(args...);
   default:
      return Op<std::string>::Run(args...);
   }
}

template <class T>
struct CopyOutOp {
   static void Run(const GenericValue& value, int32_t kind, void* out) { CopyOut<T>(value, kind, out); }
};

template <class T>
struct CopyInOp {
   static void Run(GenericValue& value, int32_t kind, const void* in) { CopyIn<T>(value, kind, in); }
};

template <class T>
struct SwapInOp {
   static void Run(GenericValue& value, int32_t kind, void* in) { SwapIn<T>(value, kind, in); }
};

template <class T>
struct ResetOp {
   static void Run(GenericValue& value, int32_t kind)
   {
      *static_cast<T*>(const_cast<void*>(ScalarAddress(value, kind))) = T();
   }
};

bool IsTextKind(int32_t kind)
{
   return kind == KIND_STRING || kind == KIND_URI || (kind >= KIND_TYPE_NAME && kind <= KIND_PROPERTY_PATH);
}

} // namespace

void GenericGet(const GenericTypeInfo* info, const DataObject* object, int32_t index, void* out)
{
   const GenericField& field = info->fields[index];
   GenericValue& value = FieldValue(info, object, index);
   if ((field.flags & 1) != 0) {
      ArrayOps::Get(value.object, out, field.createArray);
   } else if (IsObjectKind(field.kind)) {
      ObjectOps::Get(value.object, out);
   } else {
      LATTIX_ASSERT(!IsOptionalField(field) || value.set);
      ByKind<CopyOutOp>(field.kind, value, field.kind, out);
   }
}

const void* GenericStorage(const GenericTypeInfo* info, const DataObject* object, int32_t index)
{
   const GenericField& field = info->fields[index];
   const GenericValue& value = FieldValue(info, object, index);
   if ((field.flags & 1) != 0) {
      return ArrayOps::Storage(value.object, field.arrayLength);
   }
   if (IsObjectKind(field.kind)) {
      return ObjectOps::Storage(value.object);
   }
   if (IsOptionalField(field) && !value.set) {
      return nullptr;
   }
   return ScalarAddress(value, field.kind);
}

void GenericSet(const GenericTypeInfo* info, DataObject* object, int32_t index, const void* in)
{
   const GenericField& field = info->fields[index];
   GenericValue& value = FieldValue(info, object, index);
   if (IsObjectField(field)) {
      ObjectOps::Set(value.object, in, field.accept, field.expected);
      return;
   }
   if (IsTextKind(field.kind)) {
      ValidateFieldText(*static_cast<const std::string*>(in), object, info->getType(), index);
   }
   ByKind<CopyInOp>(field.kind, value, field.kind, in);
   value.set = true;
}

void GenericSwap(const GenericTypeInfo* info, DataObject* object, int32_t index, void* in)
{
   const GenericField& field = info->fields[index];
   GenericValue& value = FieldValue(info, object, index);
   if (IsObjectField(field)) {
      ObjectOps::Swap(value.object, in, field.accept, field.expected);
      return;
   }
   if (IsTextKind(field.kind)) {
      ValidateFieldText(*static_cast<const std::string*>(in), object, info->getType(), index);
   }
   ByKind<SwapInOp>(field.kind, value, field.kind, in);
   value.set = true;
}

bool GenericIsSet(const GenericTypeInfo* info, const DataObject* object, int32_t index)
{
   const GenericField& field = info->fields[index];
   const GenericValue& value = FieldValue(info, object, index);
   if ((field.flags & 1) != 0) {
      return ArrayOps::IsSet(value.object, field.arrayLength);
   }
   if (IsObjectKind(field.kind)) {
      return ObjectOps::IsSet(value.object);
   }
   return !IsOptionalField(field) || value.set;
}

void GenericUnset(const GenericTypeInfo* info, DataObject* object, int32_t index)
{
   const GenericField& field = info->fields[index];
   if (!IsOptionalField(field)) {
      LATTIX_NOT_REACHED();
   }
   GenericValue& value = FieldValue(info, object, index);
   if (IsObjectField(field)) {
      value.object.Reset(nullptr);
      return;
   }
   ByKind<ResetOp>(field.kind, value, field.kind);
   value.set = false;
}

// ---- arrays and managed types ----

std::string GenericDataArray::ToString() const
{
   try {
      return Lattix::FormatToString("[%1:0x%2]", className_, static_cast<const void*>(this));
   } catch (...) {
      return "<Unknown Type>";
   }
}

bool GenericDataArray::IsElementOfType(const Any* candidate) const
{
   LATTIX_ASSERT(candidate != nullptr);
   return dynamic_cast<const DataObject*>(candidate) != nullptr &&
          IsTypeOrBase(candidate->GetType(), elementType_()->GetName());
}

void GenericInvoke(Lattix::Object*, int32_t, const MethodArguments&, Lattix::Ref<Any>&, const ManagedMethod* method)
{
   throw Lattix::NotSupportedException(method != nullptr ? method->GetFullName() : std::string());
}

int32_t FindName(const char* const* names, int32_t count, const char* name, int32_t length)
{
   for (int32_t i = 0; i < count; ++i) {
      if (std::strlen(names[i]) == static_cast<size_t>(length) && std::memcmp(names[i], name, length) == 0) {
         return i;
      }
   }
   return -1;
}

std::string GetBindingClassName(const Any* value)
{
   const GenericStore* store = FindGenericStore(value);
   if (store != nullptr) {
      return store->GetInfo()->className;
   }
   const GenericDataArray* array = dynamic_cast<const GenericDataArray*>(value);
   if (array != nullptr) {
      return array->GetClassName();
   }
   return Lattix::GetTypeName(typeid(*value));
}

} // namespace Schema
} // namespace Plexo
