#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

class NamespaceEntry;

// A version that a peer assembles on the wire from a set of versions.
class CompositeVersion : public VersionBackend {
public:
   // Fatal when the parts yield no ancestors.
   CompositeVersion(const std::string& wireNamespace, const std::string& wireId, const std::vector<Version*>& parts);

   const std::string& GetName() const override { return key_; }
   Type* GetTaskType() const override;
   // Not implemented for composites: fatal.
   OfficialVersion* GetOfficialVersion() const override;
   InternalVersion* GetInternalVersion() const override;
   Type* FindLateType(const std::string& name) const override;
   ManagedMethod* FindLateMethod(const std::string& name) const override;

   class Resolver;
};

// A 64-entry most-recently-used cache from a key to a composite version;
// slot 0 is the most recent.
class MicroCache {
public:
   static constexpr int32_t CAPACITY = 64;

   MicroCache();

   // Moves a hit to slot 0.
   Lattix::Ref<CompositeVersion> Find(const std::string& key);
   // Returns the evicted entry, if any, for the caller to release outside its lock.
   Lattix::Ref<CompositeVersion> Insert(const std::string& key, CompositeVersion* version);
   int32_t GetCount() const { return count_; }
   const std::string& GetKeyAt(int32_t slot) const { return keys_[static_cast<size_t>(slot)]; }

private:
   void MoveToFront(int32_t slot);

   int32_t count_;
   std::array<size_t, CAPACITY> hashes_;
   std::array<std::string, CAPACITY> keys_;
   std::array<Lattix::Ref<CompositeVersion>, CAPACITY> versions_;
};

// The process-wide resolver of composite versions.
class CompositeVersion::Resolver : private Lattix::System::LockableObjectImpl {
public:
   Resolver();

   // The cached composite for namespace + id, or a new one built from parts.
   Lattix::Ref<CompositeVersion> GetOrCreate(const std::string& wireNamespace, const std::string& wireId,
                                             const std::vector<Version*>& parts);
   // Null when the id does not decode.
   Lattix::Ref<CompositeVersion> ResolveInNamespace(const NamespaceEntry* entry, const std::string& wireNamespace,
                                                    const std::string& wireId);
   // For "urn:<namespace>/<id>"; null when the URI names no composite.
   Lattix::Ref<CompositeVersion> ResolveUri(const std::string& uri);

   // Test access to the cache.
   MicroCache& GetCache() { return cache_; }

   // Set once by start-up.
   static void CreateInstance();
   static Resolver* GetInstance();

   // Only a counted reference may destroy it; the instance lives for the process.
   using Lattix::System::LockableObjectImpl::IncRef;
   using Lattix::System::LockableObjectImpl::DecRef;

protected:
   ~Resolver() override;

private:
   MicroCache cache_;
};

} // namespace Plexo
