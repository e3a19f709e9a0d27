#include "agent/service/OvoDebugManager.h"

#include <mutex>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "common/YoxPlexo.h"
#include "lattix/main/Panic.h"
#include "lattix/system/RWLockGuard.h"

using Lattix::Ref;

namespace {

struct Instance {
   std::mutex lock;
   Ref<OvoDebugManager> manager;
};

Instance& GetInstanceRecord()
{
   static Instance* const record = new Instance;
   return *record;
}

// The file layer keeps a plain pointer: this source lives as long as the
// process and asks whichever manager is current.
class CurrentManagerTags final : public Ivex::Cluster::ClusterFileIO::DebugTagSource {
public:
   bool IsTagEnabled(const std::string& tag) override
   {
      Ref<OvoDebugManager> manager = OvoDebugManager::FindInstance();
      return !manager.IsNull() && manager->IsTagEnabled(tag);
   }

   void GetTagData(const std::string& tag, Ref<Ivex::DebugData>& out) override
   {
      Ref<OvoDebugManager> manager = OvoDebugManager::FindInstance();
      out = manager.IsNull() ? Ref<Ivex::DebugData>() : manager->GetTagData(tag);
   }
};

CurrentManagerTags* GetTagSource()
{
   static CurrentManagerTags* const source = new CurrentManagerTags;
   return source;
}

// A replaced manager must leave the registry: the new one takes its id.
void Withdraw(OvoDebugManager* earlier)
{
   if (earlier == nullptr || earlier->GetRegistrationState() != YoxMoBase::REGISTERED) {
      return;
   }
   Lattix::System::WriteLockGuard hold(earlier);
   YoxPlexo::UnregisterManagedObject(earlier);
}

} // namespace

OvoDebugManager::OvoDebugManager(const std::string& objectId)
   : OvoManagedObject(objectId, kLockRank), tagLock(new YoxMutex("ovoDebugManagerMutex", -10))
{
}

OvoDebugManager::~OvoDebugManager() = default;

void OvoDebugManager::EnableTag(const std::string& tag, Ivex::DebugData* additionalData)
{
   YoxMutex::ScopedLock hold(tagLock.Get());
   tags[tag] = additionalData;
}

void OvoDebugManager::DisableTag(const std::string& tag)
{
   YoxMutex::ScopedLock hold(tagLock.Get());
   tags.erase(tag);
}

bool OvoDebugManager::IsTagEnabled(const std::string& tag)
{
   YoxMutex::ScopedLock hold(tagLock.Get());
   return tags.count(tag) != 0;
}

Ref<Ivex::DebugData> OvoDebugManager::GetTagData(const std::string& tag)
{
   YoxMutex::ScopedLock hold(tagLock.Get());
   auto found = tags.find(tag);
   return found == tags.end() ? Ref<Ivex::DebugData>() : found->second;
}

void OvoDebugManager::Reset()
{
   YoxMutex::ScopedLock hold(tagLock.Get());
   tags.clear();
}

Ref<OvoDebugManager> OvoDebugManager::GetInstance()
{
   Ref<OvoDebugManager> manager = FindInstance();
   LATTIX_ASSERT(!manager.IsNull());
   return manager;
}

Ref<OvoDebugManager> OvoDebugManager::FindInstance()
{
   Instance& record = GetInstanceRecord();
   std::lock_guard<std::mutex> guard(record.lock);
   return record.manager;
}

bool InitDebugManager()
{
   Ref<OvoDebugManager> manager(new OvoDebugManager(OvoDebugManager::kObjectId));
   Ref<OvoDebugManager> earlier;
   {
      Instance& record = GetInstanceRecord();
      std::lock_guard<std::mutex> guard(record.lock);
      earlier = record.manager;
      record.manager = manager;
   }
   Withdraw(earlier.Get());
   YoxPlexo::RegisterManagedObjectById(manager.Get());
   Ivex::Cluster::ClusterFileIO::SetDebugTagSource(GetTagSource());
   return true;
}

Ref<Plexo::MoRef> OvoGetDebugManagerRef()
{
   Ref<OvoDebugManager> manager = OvoDebugManager::FindInstance();
   return manager.IsNull() ? Ref<Plexo::MoRef>() : manager->GetMoRef();
}
