/*
 * Answers the queries on a field, either from a generated field record or from values given at run
 * time. The record-based template copies names and flags and looks up its version on construction,
 * but finds its type in the type map only when first asked, then caches it atomically so that
 * threads can share the field. Link fields report the string type as their type and their declared
 * type as the link type.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace Detail {
// The type named by a reference (its array type when asked), from the type map.
Type* ResolveFieldType(const TypeRef* typeRef, bool isArray);
// The string type, or its array type: the type of every link field.
Type* GetLinkFieldType(bool isArray);
Version* GetVersionByName(const char* versionName);
// A null version sees everything.
bool IsVersionCompatible(const Version* version, const Version* fieldVersion);
} // namespace Detail

// The twenty field queries from one field record, over DataField,
// DataProperty or ManagedProperty.
template <class Base>
class FieldImpl : public Base {
public:
   // Only the version is looked up here; the type waits for first use, so a field can be built
   // before its type is registered. A null privId becomes an empty string because std::string
   // cannot be built from a null pointer.
   explicit FieldImpl(const FieldRecord* record)
      : typeRef_(record->type),
        name_(record->name),
        privId_(record->privId != nullptr ? record->privId : ""),
        version_(Detail::GetVersionByName(record->versionName)),
        resolvedType_(nullptr),
        flags_(record->flags),
        isArray_((record->flags & FIELD_ARRAY) != 0),
        isPrimitive_(!IsObjectKind(record->type->kind))
   {
   }

   Type* GetType() const override
   {
      // A link is held as text, so the declared type must not be returned here; GetLinkType gives
      // that one.
      if (IsLink()) {
         return Detail::GetLinkFieldType(isArray_);
      }
      return ResolveType();
   }
   const std::string& GetName() const override { return name_; }
   const std::string& GetWsdlName() const override { return name_; }
   const std::string& GetPrivId() const override { return privId_; }
   bool IsOptional() const override { return (flags_ & FIELD_OPTIONAL) != 0; }
   bool IsPrimitive() const override { return isPrimitive_; }
   bool IsReadOnly() const override { return (flags_ & FIELD_READ_ONLY) != 0; }
   bool IsLink() const override { return (flags_ & FIELD_LINK) != 0; }
   Type* GetLinkType() const override
   {
      LATTIX_ASSERT(IsLink());
      return ResolveType();
   }
   bool IsLinkable() const override { return (flags_ & FIELD_LINKABLE) != 0; }
   bool IsArray() const override { return isArray_; }
   bool HasFlag6() const override { return (flags_ & FIELD_FLAG6) != 0; }
   bool HasFlag7() const override { return (flags_ & FIELD_FLAG7) != 0; }
   bool HasFlag8() const override { return (flags_ & FIELD_FLAG8) != 0; }
   Version* GetVersion() const override { return version_; }
   bool IsVisibleIn(const Version* version) const override
   {
      return Detail::IsVersionCompatible(version, version_);
   }
   bool IsSecret() const override { return (flags_ & FIELD_SECRET) != 0; }
   bool HasFlag10() const override { return (flags_ & FIELD_FLAG10) != 0; }
   int32_t GetFlags() const override { return flags_; }

   const TypeRef* GetTypeRef() const { return typeRef_; }

protected:
   // The declared type (or its array type), installed once by compare-and-swap.
   Type* ResolveType() const
   {
      Type* type = resolvedType_.load(std::memory_order_acquire);
      if (type != nullptr) {
         return type;
      }
      Type* resolved = Detail::ResolveFieldType(typeRef_, isArray_);
      // If two threads both find the cache empty, the first exchange stores its pointer and the
      // second fails. The failed call loads the stored pointer into type, so both threads return
      // the same one. On success type remains null, which is why resolved is returned instead.
      if (resolvedType_.compare_exchange_strong(type, resolved, std::memory_order_acq_rel)) {
         return resolved;
      }
      return type;
   }

   const TypeRef* typeRef_;
   std::string name_;
   std::string privId_;
   Version* version_;
   // Null until first resolved; mutable because the const queries fill it.
   mutable std::atomic<Type*> resolvedType_;
   int32_t flags_;
   bool isArray_;
   // Taken from the kind of the type the record names, before array or link is considered: an
   // array of integers still answers true.
   bool isPrimitive_;
};

// A field descriptor made at run time: its type from GetType and
// GetLinkType, true from HasFlag7 only.
class CustomDataFieldImpl : public DataField {
public:
   // The type and version pointers are kept but not deleted by this class, so they must outlive
   // the field.
   CustomDataFieldImpl(const std::string& name, Type* type, Version* version);

   Type* GetType() const override { return type_; }
   const std::string& GetName() const override { return name_; }
   const std::string& GetWsdlName() const override { return name_; }
   const std::string& GetPrivId() const override { return privId_; }
   bool IsOptional() const override { return false; }
   bool IsPrimitive() const override { return false; }
   bool IsReadOnly() const override { return false; }
   bool IsLink() const override { return false; }
   // Answers without the link assertion that the record-based fields make, although IsLink is
   // false here.
   Type* GetLinkType() const override { return type_; }
   bool IsLinkable() const override { return false; }
   bool IsArray() const override { return false; }
   bool HasFlag6() const override { return false; }
   bool HasFlag7() const override { return true; }
   bool HasFlag8() const override { return false; }
   Version* GetVersion() const override { return version_; }
   bool IsVisibleIn(const Version* version) const override
   {
      return Detail::IsVersionCompatible(version, version_);
   }
   bool IsSecret() const override { return false; }
   bool HasFlag10() const override { return false; }
   // The flag word stays 0 even though HasFlag7 answers true, so callers should use the queries
   // rather than test bits.
   int32_t GetFlags() const override { return 0; }

private:
   std::string name_;
   std::string privId_;
   Type* type_;
   Version* version_;
};

} // namespace Plexo
