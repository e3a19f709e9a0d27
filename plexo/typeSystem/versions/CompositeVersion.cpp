#include "plexo/typeSystem/versions/CompositeVersion.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace Plexo {

namespace {

const char* const INTERNAL_PREFIX = "internal";
const size_t URI_PREFIX_LENGTH = 4;

std::atomic<CompositeVersion::Resolver*> resolverInstance{nullptr};

// The official versions the parts include, sorted by address, without duplicates.
std::vector<Version*> CollectAncestors(const std::vector<Version*>& parts)
{
   std::vector<Version*> ancestors;
   ancestors.reserve(parts.size() * 4);
   for (const Version* part : parts) {
      for (Version* ancestor : part->GetAncestors()) {
         ancestors.push_back(ancestor->GetOfficialVersion());
      }
   }
   std::sort(ancestors.begin(), ancestors.end(), std::less<Version*>());
   ancestors.erase(std::unique(ancestors.begin(), ancestors.end()), ancestors.end());
   LATTIX_ASSERT(!ancestors.empty());
   return ancestors;
}

const Version* FirstPart(const std::vector<Version*>& parts)
{
   LATTIX_ASSERT(!parts.empty());
   return parts.front();
}

} // namespace

CompositeVersion::CompositeVersion(const std::string& wireNamespace, const std::string& wireId,
                                   const std::vector<Version*>& parts)
   : VersionBackend(FirstPart(parts)->GetNamespaceIndex(), VERSION_COMPOSITE,
                    static_cast<uint8_t>((FirstPart(parts)->GetFlags() & VERSION_FLAG_TASK_ALIAS) |
                                         VERSION_FLAG_INTERNAL),
                    wireId, CollectAncestors(parts))
{
   wireNamespace_ = wireNamespace;
   ComputeKey(wireId_);
}

Type* CompositeVersion::GetTaskType() const
{
   return ancestors_.front()->GetTaskType();
}

OfficialVersion* CompositeVersion::GetOfficialVersion() const
{
   Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
}

InternalVersion* CompositeVersion::GetInternalVersion() const
{
   Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
}

Type* CompositeVersion::FindLateType(const std::string& name) const
{
   for (const Version* ancestor : ancestors_) {
      Type* type = ancestor->FindLateType(name);
      if (type != nullptr) {
         return type;
      }
   }
   return nullptr;
}

ManagedMethod* CompositeVersion::FindLateMethod(const std::string& name) const
{
   for (const Version* ancestor : ancestors_) {
      ManagedMethod* method = ancestor->FindLateMethod(name);
      if (method != nullptr) {
         return method;
      }
   }
   return nullptr;
}

MicroCache::MicroCache() : count_(0)
{
   hashes_.fill(0);
}

void MicroCache::MoveToFront(int32_t slot)
{
   std::rotate(hashes_.begin(), hashes_.begin() + slot, hashes_.begin() + slot + 1);
   std::rotate(keys_.begin(), keys_.begin() + slot, keys_.begin() + slot + 1);
   std::rotate(versions_.begin(), versions_.begin() + slot, versions_.begin() + slot + 1);
}

Lattix::Ref<CompositeVersion> MicroCache::Find(const std::string& key)
{
   size_t hash = std::hash<std::string>()(key);
   for (int32_t slot = 0; slot < count_; ++slot) {
      if (hashes_[static_cast<size_t>(slot)] == hash && keys_[static_cast<size_t>(slot)] == key) {
         MoveToFront(slot);
         LATTIX_ASSERT(keys_[0] == key);
         return versions_[0];
      }
   }
   return nullptr;
}

Lattix::Ref<CompositeVersion> MicroCache::Insert(const std::string& key, CompositeVersion* version)
{
   Lattix::Ref<CompositeVersion> evicted;
   int32_t slot;
   if (count_ < CAPACITY) {
      slot = count_++;
   } else {
      slot = CAPACITY - 1;
      evicted = std::move(versions_[static_cast<size_t>(slot)]);
   }
   hashes_[static_cast<size_t>(slot)] = std::hash<std::string>()(key);
   keys_[static_cast<size_t>(slot)] = key;
   versions_[static_cast<size_t>(slot)] = version;
   MoveToFront(slot);
   return evicted;
}

CompositeVersion::Resolver::Resolver() = default;

CompositeVersion::Resolver::~Resolver() = default;

void CompositeVersion::Resolver::CreateInstance()
{
   LATTIX_ASSERT(resolverInstance.load(std::memory_order_acquire) == nullptr);
   Resolver* resolver = new Resolver();
   // Held for the life of the process.
   resolver->IncRef();
   resolverInstance.store(resolver, std::memory_order_release);
}

CompositeVersion::Resolver* CompositeVersion::Resolver::GetInstance()
{
   return resolverInstance.load(std::memory_order_acquire);
}

Lattix::Ref<CompositeVersion> CompositeVersion::Resolver::GetOrCreate(const std::string& wireNamespace,
                                                                      const std::string& wireId,
                                                                      const std::vector<Version*>& parts)
{
   std::string key = wireNamespace + wireId;
   {
      Lattix::System::LockGuard guard(*this);
      Lattix::Ref<CompositeVersion> cached = cache_.Find(key);
      if (cached) {
         return cached;
      }
   }
   // Built without the lock; two threads missing at once both keep their own.
   Lattix::Ref<CompositeVersion> created(new CompositeVersion(wireNamespace, wireId, parts));
   Lattix::Ref<CompositeVersion> evicted;
   {
      Lattix::System::LockGuard guard(*this);
      evicted = cache_.Insert(key, created.Get());
   }
   return created;
}

Lattix::Ref<CompositeVersion> CompositeVersion::Resolver::ResolveInNamespace(const NamespaceEntry* entry,
                                                                             const std::string& wireNamespace,
                                                                             const std::string& wireId)
{
   LATTIX_ASSERT(wireNamespace == entry->wireNamespace || wireNamespace == INTERNAL_PREFIX + entry->wireNamespace);
   LATTIX_ASSERT(entry->codec);
   std::vector<Version*> parts;
   try {
      parts = entry->codec->Decode(wireId);
   } catch (const std::exception&) {
      parts.clear();
   }
   if (parts.empty()) {
      return nullptr;
   }
   return GetOrCreate(wireNamespace, wireId, parts);
}

Lattix::Ref<CompositeVersion> CompositeVersion::Resolver::ResolveUri(const std::string& uri)
{
   size_t slash = uri.find('/');
   if (slash == std::string::npos || slash < URI_PREFIX_LENGTH) {
      return nullptr;
   }
   std::string wireNamespace = uri.substr(URI_PREFIX_LENGTH, slash - URI_PREFIX_LENGTH);
   std::string wireId = uri.substr(slash + 1);
   if (VersionMap::GetInstance()->FindByNamespaceAndId(wireNamespace, wireId) != nullptr) {
      return nullptr;
   }
   NamespaceEntry* entry = NamespaceMap::GetInstance()->FindByWireNamespace(wireNamespace);
   if (entry == nullptr) {
      return nullptr;
   }
   LATTIX_ASSERT(entry->codec);
   const std::string& prefix = entry->codec->GetPrefix();
   if (wireId.compare(0, prefix.size(), prefix) != 0) {
      return nullptr;
   }
   return ResolveInNamespace(entry, wireNamespace, wireId);
}

} // namespace Plexo
