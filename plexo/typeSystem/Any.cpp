#include "plexo/typeSystem/Any.h"

#include <cstring>
#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Writer.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {

namespace {

void WriteAnyText(Lattix::Writer* writer, const uint64_t* value, const char*)
{
   const void* pointer;
   std::memcpy(&pointer, value, sizeof(pointer));
   const Any* any = static_cast<const Any*>(pointer);
   std::string text = any != nullptr ? any->ToString() : "(null)";
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

Any::~Any()
{
   LATTIX_ASSERT(refCount_.load(std::memory_order_relaxed) == 0);
}

void Any::DecRef() const
{
   if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
   }
}

std::string Any::ToString() const
{
   try {
      return Lattix::FormatToString("[%1:0x%2]", Lattix::GetTypeName(typeid(*this)), static_cast<const void*>(this));
   } catch (...) {
      return "<Unknown Type>";
   }
}

std::string DataObject::ToString() const
{
   return Any::ToString();
}

bool DataObject::Equals(const Any* other, bool) const
{
   if (other == this) {
      return true;
   }
   if (other == nullptr) {
      return false;
   }
   return GetType() == other->GetType();
}

void DataObject::DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const
{
   if (!DataObject::Equals(other, false)) {
      changes.modified.push_back(path);
   }
}

Type* DataObject::GetStaticType()
{
   return Plexo::GetDataObjectType();
}

Type* DynamicData::GetStaticType()
{
   // Looked up once: types never go away.
   static Type* const type = TypeMap::GetType("pandl.DynamicData");
   return type;
}

Type* DynamicData::GetType() const
{
   return GetStaticType();
}

bool DynamicData::Equals(const Any*, bool) const
{
   return true;
}

void DynamicData::DiffProperties(const Any*, const std::string&, PropertyChanges&) const
{
}

DataObjectType* DynamicData::GetDataObjectType() const
{
   return NarrowToType<DataObjectType>(GetType());
}

Lattix::FormatArg AnyArg(const Any* value)
{
   return Lattix::FormatArg::Custom(WriteAnyText, value);
}

} // namespace Plexo
