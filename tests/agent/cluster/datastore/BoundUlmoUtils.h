#pragma once

#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/datastore/UlmoUtils.h"
#include "tests/support/LockOwnerRecord.h"

namespace OvoTest {

// The cluster file-system utilities bound as on an "embeddedZur" host, to the
// tests' stand-in for the kernel's library (fakeulmo): a lock proof then reads,
// writes back and syncs the held file for real. Leaving the scope unbinds
// them again, as the other datastore tests expect.
class BoundUlmoUtils {
public:
   BoundUlmoUtils()
   {
      Create();
      Ivex::Cluster::UlmoUtils::OnHostAgentConnected();
   }
   ~BoundUlmoUtils() { Create(); }
   BoundUlmoUtils(const BoundUlmoUtils&) = delete;
   BoundUlmoUtils& operator=(const BoundUlmoUtils&) = delete;

   // Whether the kernel's library answers (this host's UUID).
   bool Bound() const
   {
      Ivex::Cluster::UlmoUtils::HostUuid uuid;
      return Ivex::Cluster::UlmoUtils::GetHostUuid(uuid) == 0;
   }

private:
   class EmbeddedHost : public NoClusterInventory {
   public:
      bool GetHostAbout(std::string& version, std::string& build, std::string& productLineId) override
      {
         version = "8.0.2";
         build = "4711";
         productLineId = "embeddedZur";
         return true;
      }
   };

   // The utilities keep the inventory for good: one that is never destroyed.
   static void Create()
   {
      static EmbeddedHost* host = new EmbeddedHost;
      Ivex::Cluster::UlmoUtils::Settings settings;
      settings.userLibraryPath = OVO_FAKE_ZUKUSER_LIBRARY;
      settings.fsLibraryPath = OVO_FAKE_ZUKFSLIB_LIBRARY;
      Ivex::Cluster::UlmoUtils::Create(*host, settings,
                                       [] { return Lattix::Ref<Ivex::Cluster::ClusterHostList>(); });
   }
};

} // namespace OvoTest
