#pragma once

#include <string>
#include <unordered_map>

#include "agent/common/OvoManagedObject.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MoRef.h"

// The switchboard of debug tags: a tag is on while it is stored, with the data
// object it was enabled with (or none). Modules ask IsTagEnabled, then
// GetTagData; the cluster file I/O uses the tags "ClusterFileIO_ReadsFail" and
// "ClusterFileIO_WritesFail" for fault injection.
class OvoDebugManager : public Ivex::DebugManager, public OvoManagedObject {
public:
   static constexpr const char* kObjectId = "ovoDebugManager";

   explicit OvoDebugManager(const std::string& objectId);

   // Each operation holds tagLock for its whole run; none fails on any tag.
   void EnableTag(const std::string& tag, Ivex::DebugData* additionalData) override;
   void DisableTag(const std::string& tag) override;
   bool IsTagEnabled(const std::string& tag) override;
   // The stored object itself; null when the tag is off or has no data.
   Lattix::Ref<Ivex::DebugData> GetTagData(const std::string& tag) override;
   void Reset() override;

   // The process-wide instance; fatal before InitDebugManager.
   static Lattix::Ref<OvoDebugManager> GetInstance();
   // The process-wide instance, or null.
   static Lattix::Ref<OvoDebugManager> FindInstance();

protected:
   ~OvoDebugManager() override;

private:
   const Lattix::Ref<YoxMutex> tagLock;
   std::unordered_map<std::string, Lattix::Ref<Ivex::DebugData>> tags;
};

// Initialisation chain: makes the process-wide debug manager (an earlier one
// leaves the registry), registers it under its id and makes it the cluster
// file I/O's tag source. Returns true.
bool InitDebugManager();

// The MoRef of the process-wide debug manager; null without one.
Lattix::Ref<Plexo::MoRef> OvoGetDebugManagerRef();
