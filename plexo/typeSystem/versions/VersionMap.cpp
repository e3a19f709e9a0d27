/*
 * Keeps the registry of versions behind three indexes: name, namespace, and a wire key of the form
 * namespace/id. Start-up creates the instance and adds versions and aliases. Finalise then derives
 * the wire keys from the names gathered so far, and SetVersionsFinalised raises a separate flag
 * that the name lookups check. The adding methods take no lock, whereas GetVersion and the
 * namespace lookups lock the map themselves and FindVersion leaves that to its caller.
 */
#include "plexo/typeSystem/versions/VersionMap.h"

#include <atomic>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "plexo/typeSystem/TypeSystemLogger.h"

namespace Plexo {

namespace {

const char* const INTERNAL_PREFIX = "internal";

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// constructed map behind it.
std::atomic<VersionMap*> instance{nullptr};
std::atomic<bool> versionsFinalised{false};

const char* Visibility(const Version* version)
{
   return version->IsInternal() ? "internal" : "public";
}

} // namespace

void SetVersionsFinalised()
{
   versionsFinalised.store(true, std::memory_order_release);
}

bool AreVersionsFinalised()
{
   return versionsFinalised.load(std::memory_order_acquire);
}

VersionMap::VersionMap() = default;

VersionMap::~VersionMap() = default;

void VersionMap::CreateInstance()
{
   LATTIX_ASSERT(instance.load(std::memory_order_acquire) == nullptr);
   VersionMap* map = new VersionMap();
   // Held for the life of the process.
   map->IncRef();
   instance.store(map, std::memory_order_release);
}

VersionMap* VersionMap::GetInstance()
{
   return instance.load(std::memory_order_acquire);
}

// Name and twin are recorded for each version, but a namespace entry needs an empty wire id or the
// claim flag. An empty wire id takes a namespace only while it is free; a flagged version with a
// wire id also displaces a holder that lacks the flag.
void VersionMap::AddOfficial(OfficialVersion* version)
{
   const std::string& name = version->GetName();
   LATTIX_ASSERT(byName_.count(name) == 0);
   byName_[name] = version;

   InternalVersion* twin = new InternalVersion(version);
   internals_.emplace_back(twin);
   version->SetInternalVersion(twin);

   bool emptyWireId = version->GetWireId().empty();
   bool claims = (version->GetFlags() & VERSION_FLAG_CLAIMS_NAMESPACE) != 0;
   if (!emptyWireId && !claims) {
      return;
   }
   const std::string& effectiveName = version->GetEffectiveName();
   std::string internalName = INTERNAL_PREFIX + effectiveName;
   auto held = byNamespace_.find(effectiveName);
   // The plain and the prefixed entry are written as a pair, so finding one without the other
   // means the index is corrupt.
   bool holdsInternal = byNamespace_.count(internalName) != 0;
   if (held == byNamespace_.end()) {
      LATTIX_ASSERT(!holdsInternal);
      byNamespace_[effectiveName] = version;
      byNamespace_[internalName] = twin;
      return;
   }
   LATTIX_ASSERT(holdsInternal);
   if (emptyWireId || !claims) {
      return;
   }
   // Two flagged versions cannot share a namespace, since neither could take precedence.
   if ((held->second->GetFlags() & VERSION_FLAG_CLAIMS_NAMESPACE) != 0) {
      throw Lattix::AlreadyExistsException();
   }
   byNamespace_[effectiveName] = version;
   byNamespace_[internalName] = twin;
}

void VersionMap::AddAlias(Version* version, const std::string& name)
{
   LATTIX_ASSERT(!AreVersionsFinalised());
   byName_[name] = version;
}

// Any second use of a key is fatal, even by the same version, because the versions are not
// compared.
void VersionMap::AddWireKey(const std::string& key, Version* version)
{
   auto held = byWireId_.find(key);
   if (held == byWireId_.end()) {
      byWireId_.emplace(key, version);
      return;
   }
   Lattix::Service::Logger* logger = GetTypeSystemLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR,
                                   "Versions '%1' (%2) and '%3' (%4) share the same wire id: '%5'",
                                   held->second->GetName(), Visibility(held->second.Get()), version->GetName(),
                                   Visibility(version), key);
   }
   Lattix::Panic("Invalid PANDL version definitions\n");
}

// Walks names, aliases included, so a version that is not disabled and has a wire id must be
// listed under one name; a second would present its key again.
void VersionMap::Finalise()
{
   for (const auto& entry : byName_) {
      Version* version = entry.second.Get();
      if (version->GetKind() == VERSION_DISABLED || version->GetWireId().empty()) {
         continue;
      }
      // Namespace "abc" with id "v1" gives "abc/v1" for the version and "internalabc/v1" for its
      // twin.
      std::string key = version->GetEffectiveName() + "/" + version->GetWireId();
      AddWireKey(key, version);
      AddWireKey(INTERNAL_PREFIX + key, version->GetInternalVersion());
   }
}

Version* VersionMap::GetVersion(const std::string& name)
{
   Lattix::System::LockGuard guard(*this);
   LATTIX_ASSERT(AreVersionsFinalised());
   auto found = byName_.find(name);
   LATTIX_ASSERT(found != byName_.end());
   return found->second.Get();
}

Version* VersionMap::FindVersion(const std::string& name)
{
   // Before finalisation start-up may look names up without the lock.
   if (AreVersionsFinalised()) {
      LATTIX_ASSERT(IsLockedByCurrentThread());
   }
   auto found = byName_.find(name);
   return found != byName_.end() ? found->second.Get() : nullptr;
}

Version* VersionMap::FindByNamespace(const std::string& namespaceName)
{
   Lattix::System::LockGuard guard(*this);
   auto found = byNamespace_.find(namespaceName);
   return found != byNamespace_.end() ? found->second.Get() : nullptr;
}

Version* VersionMap::FindByNamespaceAndId(const std::string& wireNamespace, const std::string& wireId)
{
   Lattix::System::LockGuard guard(*this);
   // Must build the key just as Finalise does; until that has run, the index is empty and the
   // answer is null.
   auto found = byWireId_.find(wireNamespace + "/" + wireId);
   return found != byWireId_.end() ? found->second.Get() : nullptr;
}

} // namespace Plexo
