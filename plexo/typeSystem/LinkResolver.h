#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"

namespace Plexo {

class DataField;
class DataObject;
class Type;

// Receives the problems that link resolution meets; the scope value comes first.
class LinkErrorHandler {
public:
   virtual void OnUnsetKey(const Any* scope, const DataField* field, const DataObject* linkable) = 0;
   virtual void OnEmptyKey(const Any* scope, const DataField* field, const DataObject* linkable) = 0;
   virtual void OnDuplicateKey(const Any* scope, const std::string& key, const DataField* field,
                               const DataObject* linkable, const DataObject* existing) = 0;
   // field may be null, index -1 for a single link.
   virtual void OnEmptyLink(const Any* scope, const DataField* field, int32_t index) = 0;
   virtual void OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index) = 0;
   virtual void OnTypeMismatch(const Any* scope, const Type* expected, const DataObject* linkable,
                               int32_t passThrough) = 0;

protected:
   ~LinkErrorHandler() = default;
};

// Logs every problem at panic level with the scope, then ends the process.
// Only for values the process built itself.
class PanicLinkErrorHandler : public LinkErrorHandler {
public:
   void OnUnsetKey(const Any* scope, const DataField* field, const DataObject* linkable) override;
   void OnEmptyKey(const Any* scope, const DataField* field, const DataObject* linkable) override;
   void OnDuplicateKey(const Any* scope, const std::string& key, const DataField* field,
                       const DataObject* linkable, const DataObject* existing) override;
   void OnEmptyLink(const Any* scope, const DataField* field, int32_t index) override;
   void OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index) override;
   void OnTypeMismatch(const Any* scope, const Type* expected, const DataObject* linkable,
                       int32_t passThrough) override;
};

// Logs every problem at error level and lets resolution go on (a missing
// link resolves to null): the handler for values that came from a peer or
// any other outside source, where one inconsistent update must not end the process.
class LoggingLinkErrorHandler : public LinkErrorHandler {
public:
   void OnUnsetKey(const Any* scope, const DataField* field, const DataObject* linkable) override;
   void OnEmptyKey(const Any* scope, const DataField* field, const DataObject* linkable) override;
   void OnDuplicateKey(const Any* scope, const std::string& key, const DataField* field,
                       const DataObject* linkable, const DataObject* existing) override;
   void OnEmptyLink(const Any* scope, const DataField* field, int32_t index) override;
   void OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index) override;
   void OnTypeMismatch(const Any* scope, const Type* expected, const DataObject* linkable,
                       int32_t passThrough) override;
};

// Indexes every linkable inside a value by its key and turns keys back into objects.
class LinkResolver : public virtual Lattix::Object {
public:
   // The handler is not owned and must outlive the resolver.
   static void Create(const Any* scope, LinkErrorHandler* errorHandler, Lattix::Ref<LinkResolver>& out);

   // The key must be set and not empty, and not held by another object.
   virtual void AddLinkable(DataObject* linkable) = 0;
   // The object must be the one held under its key.
   virtual void RemoveLinkable(DataObject* linkable) = 0;
   // The linkable, or null after reporting.
   virtual DataObject* Resolve(const std::string& key) = 0;
   // One entry per key, in order; null where a key does not resolve.
   virtual void ResolveArray(const std::vector<std::string>& keys, std::vector<DataObject*>& out) = 0;
   virtual void ReportTypeMismatch(const Type* expected, const DataObject* linkable, int32_t passThrough) = 0;
};

class LinkResolverImpl : public virtual LinkResolver, public Lattix::ObjectImpl {
public:
   LinkResolverImpl(const Any* scope, LinkErrorHandler* errorHandler);

   void AddLinkable(DataObject* linkable) override;
   void RemoveLinkable(DataObject* linkable) override;
   DataObject* Resolve(const std::string& key) override;
   void ResolveArray(const std::vector<std::string>& keys, std::vector<DataObject*>& out) override;
   void ReportTypeMismatch(const Type* expected, const DataObject* linkable, int32_t passThrough) override;

private:
   // The linkable's key; asserts that it is set and not empty.
   static std::string KeyOf(const DataObject* linkable);

   Lattix::Ref<Any> scope_;
   std::unordered_map<std::string, Lattix::Ref<DataObject>> linkables_;
   LinkErrorHandler* errorHandler_;
};

} // namespace Plexo
