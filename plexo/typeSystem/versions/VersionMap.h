#pragma once

#include <map>
#include <string>
#include <vector>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

// Every version by name, by namespace and by wire identity. Filled on the
// start-up thread, finalised once; lookups take the map's lock.
class VersionMap : private Lattix::System::LockableObjectImpl {
public:
   // Registers the version under its name and creates its internal twin;
   // AlreadyExistsException when two versions claim one namespace with flag bit 1.
   void AddOfficial(OfficialVersion* version);
   // Another name of a version (switched-off feature versions); before finalisation only.
   void AddAlias(Version* version, const std::string& name);
   // Registers every version with a wire id by its wire key; two versions
   // with one key log an error and panic with "Invalid PANDL version definitions".
   void Finalise();

   // Asserts that the versions are finalised and that the name is known.
   Version* GetVersion(const std::string& name);
   // Null when unknown; once finalised the caller must hold the map's lock.
   Version* FindVersion(const std::string& name);
   Version* FindByNamespace(const std::string& namespaceName);
   Version* FindByNamespaceAndId(const std::string& wireNamespace, const std::string& wireId);

   using Lattix::System::LockableObjectImpl::IsLockedByCurrentThread;
   using Lattix::System::LockableObjectImpl::Lock;
   using Lattix::System::LockableObjectImpl::Unlock;
   using Lattix::System::LockableObjectImpl::IncRef;
   using Lattix::System::LockableObjectImpl::DecRef;

   // The process-wide map, set once by start-up (CreateInstance asserts that it is unset).
   static void CreateInstance();
   static VersionMap* GetInstance();

protected:
   VersionMap();
   ~VersionMap() override;

private:
   void AddWireKey(const std::string& key, Version* version);

   std::map<std::string, Lattix::Ref<Version>> byName_;
   std::map<std::string, Lattix::Ref<Version>> byNamespace_;
   std::map<std::string, Lattix::Ref<Version>> byWireId_;
   // The internal twins, owned here whether or not they claim anything.
   std::vector<Lattix::Ref<Version>> internals_;
};

// Set by start-up after the version map is finalised.
void SetVersionsFinalised();
bool AreVersionsFinalised();

} // namespace Plexo
