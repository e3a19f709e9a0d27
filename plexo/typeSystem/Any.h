#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/PropertyChanges.h"

namespace Plexo {

class DataObject;
class DataObjectType;
class Type;

// The root of every value of the type system. Values are counted (a new
// value starts at 0; the first Lattix::Ref takes the first reference) and are
// not Lattix objects.
class Any {
public:
   void IncRef() const { refCount_.fetch_add(1, std::memory_order_relaxed); }
   // The last release destroys the value.
   void DecRef() const;
   int32_t GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

   // "[<class>:0x<address>]"; "<Unknown Type>" when formatting fails. Never throws.
   virtual std::string ToString() const;
   virtual Type* GetType() const = 0;
   // A new value equal to this one (count 0), or, for immutable values, this
   // very value. The caller takes the first reference.
   virtual Any* Clone() const = 0;
   virtual bool Equals(const Any* other, bool partial) const = 0;
   // Appends path to changes.modified when the values differ.
   virtual void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const = 0;
   // This value as a data object, or null: the down-cast without a search of the class tree.
   virtual DataObject* AsDataObject() { return nullptr; }
   virtual const DataObject* AsDataObject() const { return nullptr; }

protected:
   Any() : refCount_(0) {}
   Any(const Any&) : refCount_(0) {}
   Any& operator=(const Any&) { return *this; }
   // Fatal when references remain.
   virtual ~Any();

private:
   mutable std::atomic<int32_t> refCount_;
};

// The abstract base of structured values.
class DataObject : public Any {
public:
   std::string ToString() const override;
   // True for the same object, false for null, otherwise whether both answer the same type.
   bool Equals(const Any* other, bool partial) const override;
   // Appends path when Equals (partial false) fails.
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override;
   // The same type as GetType, as a data-object type.
   virtual DataObjectType* GetDataObjectType() const = 0;
   DataObject* AsDataObject() override { return this; }
   const DataObject* AsDataObject() const override { return this; }

   // "pandl.DataObject", the element type of arrays of any data object.
   static Type* GetStaticType();
};

// The concrete base of every generated data type and of the faults. Its own
// type is "pandl.DynamicData" from the type map.
class DynamicData : public DataObject {
public:
   static DynamicData* Create() { return new DynamicData(); }
   static Type* GetStaticType();

   Type* GetType() const override;
   Any* Clone() const override { return new DynamicData(*this); }
   bool Equals(const Any* other, bool partial) const override;
   void DiffProperties(const Any* other, const std::string& path, PropertyChanges& changes) const override;
   DataObjectType* GetDataObjectType() const override;

protected:
   DynamicData() = default;
   DynamicData(const DynamicData&) = default;
};

// The abstract base of the arrays.
class Collection : public Any {
public:
   virtual int32_t GetLength() const = 0;
};

// A formatter argument that prints a value's ToString, or "(null)" for null.
Lattix::FormatArg AnyArg(const Any* value);

// Deep equality of two values under a field's flag word (bit 0 array, bit 1
// optional, bit 5 link); defined with the value equality of the library.
bool AnyEquals(const Any* a, const Any* b, int32_t flags, bool partial);

} // namespace Plexo
