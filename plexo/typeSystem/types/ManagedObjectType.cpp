#include "plexo/typeSystem/types/ManagedObjectType.h"

#include "lattix/main/Panic.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/versions/Version.h"

// A numbering invariant of the generated code.
#define PLEXO_VERIFY(condition)                                           \
   do {                                                                   \
      if (!(condition)) {                                                 \
         ::Lattix::Panic("VERIFY %s:%d\n", LATTIX_SOURCE_PATH, __LINE__); \
      }                                                                   \
   } while (0)

namespace Plexo {

namespace {

const char* const TASK_SUFFIX = "_Task";
const size_t TASK_SUFFIX_LENGTH = 5;

bool IsTaskAliasOf(const std::string& wsdlName, const std::string& name)
{
   return wsdlName.size() == name.size() + TASK_SUFFIX_LENGTH &&
          wsdlName.compare(name.size(), TASK_SUFFIX_LENGTH, TASK_SUFFIX) == 0 &&
          wsdlName.compare(0, name.size(), name) == 0;
}

} // namespace

ManagedObjectType::ManagedObjectType(const ManagedObjectDescriptor* descriptor)
   : Type(descriptor->self),
     descriptor_(descriptor),
     propertyIndex_(descriptor->propertyIndex),
     baseType_(nullptr),
     resolved_(false)
{
   int32_t dispatchIndex = 0;
   for (const MethodRecord* record = descriptor->methods; record != nullptr && record->name != nullptr;
        ++record, ++dispatchIndex) {
      Lattix::Ref<ManagedMethodImpl> method(new ManagedMethodImpl(record, this, descriptor->invoke, dispatchIndex));
      method->SetIndex(dispatchIndex);
      methods_.emplace(method->GetName(), method);
      if (descriptor->methodTable != nullptr) {
         descriptor->methodTable[dispatchIndex] = method.Get();
      }
   }
   for (const FieldRecord* record = descriptor->properties; record != nullptr && record->name != nullptr;
        ++record, ++dispatchIndex) {
      ownProperties_.emplace_back(new ManagedPropertyImpl(record, this, descriptor->invoke, dispatchIndex));
      ManagedPropertyImpl* property = ownProperties_.back().get();
      properties_.push_back(property);
      methods_.emplace(property->GetAccessorImpl()->GetName(), property->GetAccessorImpl());
      if (descriptor->methodTable != nullptr) {
         descriptor->methodTable[dispatchIndex] = property->GetAccessor();
      }
   }
}

ManagedObjectType* ManagedObjectType::Create(const ManagedObjectDescriptor* descriptor)
{
   return new ManagedObjectType(descriptor);
}

ManagedObjectType::~ManagedObjectType() = default;

Type* ManagedObjectType::GetBaseType() const
{
   return baseType_;
}

int32_t ManagedObjectType::GetMethodCount() const
{
   return static_cast<int32_t>(methods_.size() - properties_.size());
}

void ManagedObjectType::ResolveBase()
{
   if (resolved_) {
      return;
   }
   ManagedObjectType* base = nullptr;
   if (descriptor_->base != nullptr) {
      base = NarrowToType<ManagedObjectType>(TypeMap::GetInstance()->FindType(descriptor_->base->name));
      base->ResolveBase();
      baseType_ = base;

      int32_t baseMethodCount = base->GetMethodCount();
      for (auto& entry : methods_) {
         if (entry.second->GetProperty() == nullptr) {
            entry.second->SetIndex(entry.second->GetIndex() + baseMethodCount);
         }
      }
      for (const auto& entry : base->methods_) {
         methods_.emplace(entry.first, entry.second);
      }

      if (ownProperties_.empty()) {
         LATTIX_ASSERT(propertyIndex_ == nullptr);
         if (!base->properties_.empty()) {
            LATTIX_ASSERT(base->propertyIndex_ != nullptr);
            properties_ = base->properties_;
            propertyIndex_ = base->propertyIndex_;
         }
      } else if (!base->properties_.empty()) {
         std::vector<ManagedPropertyImpl*> merged = base->properties_;
         for (const auto& own : ownProperties_) {
            ManagedPropertyImpl* inherited = base->FindProperty(own->GetName());
            if (inherited != nullptr) {
               own->SetIndex(inherited->GetIndex());
               merged[static_cast<size_t>(inherited->GetIndex())] = own.get();
            } else {
               own->SetIndex(static_cast<int32_t>(merged.size()));
               merged.push_back(own.get());
            }
         }
         properties_ = merged;
      }
   }
   if (base == nullptr || base->properties_.empty()) {
      NumberProperties();
   }
   VerifyNumbering();
   resolved_ = true;
}

void ManagedObjectType::NumberProperties()
{
   for (size_t i = 0; i < properties_.size(); ++i) {
      properties_[i]->SetIndex(static_cast<int32_t>(i));
   }
}

void ManagedObjectType::VerifyNumbering() const
{
   if (baseType_ != nullptr && baseType_->propertyIndex_ != nullptr && propertyIndex_ != nullptr &&
       baseType_->propertyIndex_ != propertyIndex_) {
      for (const ManagedPropertyImpl* property : baseType_->properties_) {
         const std::string& name = property->GetName();
         PLEXO_VERIFY(property->GetIndex() == propertyIndex_(name.c_str(), static_cast<int32_t>(name.size())));
      }
   }
   for (size_t i = 0; i < properties_.size(); ++i) {
      const ManagedPropertyImpl* property = properties_[i];
      PLEXO_VERIFY(property->GetIndex() == static_cast<int32_t>(i));
      if (propertyIndex_ != nullptr) {
         const std::string& name = property->GetName();
         PLEXO_VERIFY(propertyIndex_(name.c_str(), static_cast<int32_t>(name.size())) == property->GetIndex());
      }
   }
}

ManagedMethodImpl* ManagedObjectType::GetMethod(const std::string& name) const
{
   auto found = methods_.find(name);
   return found != methods_.end() ? found->second.Get() : nullptr;
}

ManagedMethodImpl* ManagedObjectType::FindMethod(const std::string& wsdlName) const
{
   bool taskAlias = GetVersion() != nullptr && (GetVersion()->GetFlags() & VERSION_FLAG_TASK_ALIAS) != 0;
   for (const auto& entry : methods_) {
      ManagedMethodImpl* method = entry.second.Get();
      if (method->GetProperty() != nullptr) {
         continue;
      }
      if (method->GetWsdlName() == wsdlName || (taskAlias && IsTaskAliasOf(method->GetWsdlName(), wsdlName))) {
         return method;
      }
   }
   return nullptr;
}

void ManagedObjectType::GetMethods(std::vector<ManagedMethodImpl*>& out, bool all) const
{
   int32_t count = GetMethodCount();
   int32_t first = all || baseType_ == nullptr ? 0 : baseType_->GetMethodCount();
   out.assign(static_cast<size_t>(count - first), nullptr);
   for (const auto& entry : methods_) {
      ManagedMethodImpl* method = entry.second.Get();
      if (method->GetProperty() != nullptr || (!all && method->GetDeclaringType() != this)) {
         continue;
      }
      int32_t slot = method->GetIndex() - first;
      LATTIX_ASSERT(slot >= 0 && slot < count - first);
      out[static_cast<size_t>(slot)] = method;
   }
}

ManagedPropertyImpl* ManagedObjectType::FindProperty(const std::string& name) const
{
   if (propertyIndex_ != nullptr) {
      int32_t index = propertyIndex_(name.c_str(), static_cast<int32_t>(name.size()));
      LATTIX_ASSERT(index < static_cast<int32_t>(properties_.size()));
      return index < 0 ? nullptr : properties_[static_cast<size_t>(index)];
   }
   for (ManagedPropertyImpl* property : properties_) {
      if (property->GetName() == name) {
         return property;
      }
   }
   return nullptr;
}

bool ManagedObjectType::IsSubtypeOf(const Type* other) const
{
   for (const ManagedObjectType* type = this; type != nullptr; type = type->baseType_) {
      if (type == other) {
         return true;
      }
   }
   return other == nullptr;
}

void ManagedObjectType::CreateStub(MoRef* moRef, StubAdapter* stubAdapter, RequestContext* context,
                                   Lattix::Ref<Lattix::Object>& out) const
{
   LATTIX_ASSERT(descriptor_->stubFactory != nullptr);
   out = nullptr;
   out = descriptor_->stubFactory(moRef, stubAdapter, context, descriptor_);
}

void ManagedObjectType::CreateStubForId(const std::string& id, StubAdapter* stubAdapter,
                                        Lattix::Ref<Lattix::Object>& out)
{
   CreateStubForIdWithContext(id, stubAdapter, nullptr, out);
}

void ManagedObjectType::CreateStubForIdWithContext(const std::string& id, StubAdapter* stubAdapter,
                                                   RequestContext* context, Lattix::Ref<Lattix::Object>& out)
{
   LATTIX_ASSERT(stubAdapter != nullptr);
   Lattix::Ref<MoRef> moRef = MoRef::CreateWithServerGuid(this, id, stubAdapter->GetServerGuid());
   CreateStub(moRef.Get(), stubAdapter, context, out);
}

} // namespace Plexo
