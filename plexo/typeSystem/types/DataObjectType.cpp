/*
 * Builds a data-object type's flat property list from its generated descriptor and answers lookups
 * against it. The constructor makes property objects for the type's own records; ResolveBase later
 * splices the base's finished list between the leading property and the own ones, sharing the
 * base's objects rather than copying them. The destructor and the position lookup both rely on
 * that layout, with ownCount_ marking the tail. Listing and name lookup need ResolveBase to have
 * run.
 */
#include "plexo/typeSystem/types/DataObjectType.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/TypeMap.h"

namespace Plexo {

DataObjectType::DataObjectType(const DataObjectDescriptor* descriptor)
   : Type(descriptor->self), descriptor_(descriptor), baseType_(nullptr), ownCount_(0), resolved_(false)
{
   // The index counts the leading record, as the descriptor functions do, while ownCount_ leaves
   // it out.
   int32_t index = 0;
   const FieldRecord* record = descriptor->fields;
   if (descriptor->leadingDynamicProperty != 0) {
      properties_.push_back(new DataPropertyImpl(record, descriptor, index));
      ++record;
      ++index;
   }
   for (; record->name != nullptr; ++record, ++index) {
      properties_.push_back(new DataPropertyImpl(record, descriptor, index));
      ++ownCount_;
   }
}

DataObjectType* DataObjectType::Create(const DataObjectDescriptor* descriptor)
{
   DataObjectType* type = new DataObjectType(descriptor);
   if (AreTypesFinalised()) {
      try {
         type->ResolveBase();
      } catch (...) {
         delete type;
         throw;
      }
   }
   return type;
}

DataObjectType::~DataObjectType()
{
   // Only the leading and own properties belong to this type.
   size_t ownStart = properties_.size() - static_cast<size_t>(ownCount_);
   // Inherited entries are the base type's objects; deleting them here as well would free them
   // twice.
   for (size_t i = 0; i < properties_.size(); ++i) {
      bool isLeading = i == 0 && descriptor_->leadingDynamicProperty != 0;
      if (isLeading || i >= ownStart) {
         delete properties_[i];
      }
   }
}

Type* DataObjectType::GetBaseType() const
{
   return baseType_;
}

void DataObjectType::CreateInstance(Lattix::Ref<Any>& out) const
{
   if (descriptor_->factory == nullptr) {
      throw Lattix::TypeMismatchException(GetName());
   }
   out = descriptor_->factory();
}

void DataObjectType::CreateArrayInstance(Lattix::Ref<Any>& out) const
{
   if (descriptor_->arrayFactory == nullptr) {
      throw Lattix::TypeMismatchException(GetName());
   }
   out = descriptor_->arrayFactory();
}

void DataObjectType::ResolveBase()
{
   // A second splice would duplicate the inherited entries, so repeated calls, such as those from
   // several derived types, stop here.
   if (resolved_) {
      return;
   }
   if (descriptor_->base != nullptr) {
      DataObjectType* base = NarrowToType<DataObjectType>(TypeMap::GetInstance()->FindType(descriptor_->base->name));
      // The base must be complete before its list is copied, or the properties of its own base
      // would be lost.
      base->ResolveBase();
      baseType_ = base;
      // With leading p, own c and the base list [a, b], [p, c] becomes [p, a, b, c].
      properties_.insert(properties_.end() - ownCount_, base->properties_.begin(), base->properties_.end());
   }
   resolved_ = true;
}

void DataObjectType::GetProperties(std::vector<DataPropertyImpl*>& out) const
{
   LATTIX_ASSERT(resolved_);
   out.insert(out.end(), properties_.begin(), properties_.end());
}

int32_t DataObjectType::GetPropertyPosition(const Type* declaring, int32_t index) const
{
   // Each level's list ends with its own properties and sits in every
   // derived list behind that derived type's leading property, if it has one.
   int32_t shift = 0;
   const DataObjectType* level = this;
   for (; level != nullptr && level != declaring; level = level->baseType_) {
      shift += level->descriptor_->leadingDynamicProperty != 0 ? 1 : 0;
   }
   if (level == nullptr) {
      return -1;
   }
   // Example: the base list is [q, a, b] with leading q, and this type's list is [p, q, a, b, c]
   // with leading p. For the base's index 2, shift is 1 and ownStart is 3 - 2 = 1, giving 1 + 1 +
   // 2 - 1 = 3, the place of b.
   int32_t leading = level->descriptor_->leadingDynamicProperty != 0 ? 1 : 0;
   if (index < leading) {
      return shift;
   }
   int32_t ownStart = static_cast<int32_t>(level->properties_.size()) - level->ownCount_;
   return shift + ownStart + index - leading;
}

DataPropertyImpl* DataObjectType::FindProperty(const std::string& name) const
{
   LATTIX_ASSERT(resolved_);
   for (auto property = properties_.rbegin(); property != properties_.rend(); ++property) {
      if ((*property)->GetName() == name) {
         return *property;
      }
   }
   return nullptr;
}

bool DataObjectType::IsSubtypeOf(const Type* other) const
{
   for (const DataObjectType* type = this; type != nullptr; type = type->baseType_) {
      if (type == other) {
         return true;
      }
   }
   return other == nullptr;
}

void GetPropertyObject(const DataProperty* property, const DataObject* object, Lattix::Ref<Any>& out)
{
   // Cleared first so that a getter that throws does not leave the caller holding an earlier
   // object.
   out = nullptr;
   property->GetObject(object, out);
}

} // namespace Plexo
