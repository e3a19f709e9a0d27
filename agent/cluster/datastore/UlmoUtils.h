#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Cluster {

class ClusterInventory;

// What the agent asks of the hypervisor's cluster file system and kernel: this
// host's UUID and the MAC inside it, the heartbeat region of a cluster
// file-system volume, the proof that a file lock is still held and the owner
// of a VM file's lock. The two platform libraries are bound at run time; until
// the kernel's library is bound (at the first host-agent connection of an
// "embeddedZur" host) every kernel question is answered 2. All state is
// process-wide; the operations take no lock and touch only their own buffers
// and the caller's maps.
class UlmoUtils : public Lattix::ObjectImpl {
public:
   using HostUuid = uint8_t[16];
   // MAC text -> heartbeat value.
   using HeartbeatMap = std::map<std::string, uint64_t>;
   // The cluster's current host list; null when there is none.
   using HostListSource = std::function<Lattix::Ref<ClusterHostList>()>;

   // Where the platform libraries are: "ovo.zukuserLibrary" and
   // "ovo.zukfsLibrary" of the agent's configuration.
   struct Settings {
      std::string userLibraryPath = "/lib64/libzukuser.so";
      std::string fsLibraryPath = "/lib64/libzukfslib.so";

      static Settings Read();
   };

   // Creates the process-wide instance: binds the file-system library. The
   // inventory gives the host's product and the datastores' kinds and must
   // outlive the instance's use; an empty host-list source reads the process-wide
   // cluster manager's list. A later Create replaces the state (for the tests).
   static void Create(ClusterInventory& inventory, const Settings& settings = Settings::Read(),
                      const HostListSource& hostList = HostListSource());

   // Each time the host agent's connection comes up; binds the kernel's library
   // the first time the host is known to be an "embeddedZur" host.
   static void OnHostAgentConnected();
   // 0 with this host's UUID; 2 when not bound; else the platform's errno.
   static int32_t GetHostUuid(HostUuid& uuid);
   // 0 with the MAC address inside the UUID ("aa:bb:..."); codes as GetHostUuid.
   static int32_t GetMacAddress(const HostUuid& uuid, std::string& mac);
   // "<prefix>HostUUID: timestamp <a>.<b> rand <r> mac <mac>\n".
   static void DumpHostUuid(const HostUuid& uuid, Lattix::Writer* writer, const std::string& prefix);

   // 0 while this host still holds the lock of the open file: its first byte is
   // read and written back and synced, and the file still has a name (ENOENT
   // once it has none). 2 when not bound. writeCheck must be true.
   static int32_t VerifyFileLock(ClusterFileIO::File& file, bool writeCheck);

   // The heartbeat scan of one cluster file-system volume: changes gets every
   // known MAC whose newest heartbeat differs from its known value. 0, 2 when not
   // bound, else an errno.
   static int32_t GetActiveHostHeartbeats(const std::string& volumeId, const std::string& volumePath,
                                          const HeartbeatMap& knownHosts, HeartbeatMap& changes);
   // The same scan read straight from the volume file (its header at 1 MiB and
   // the heartbeat region behind the data offset). A header that cannot be read
   // or carries a bad magic number answers EIO.
   static int32_t ReadHeartbeatRegion(const std::string& volumePath, const HeartbeatMap& knownHosts,
                                      HeartbeatMap& changes);

   // The host that holds the lock of a VM file: true when the owner could be
   // read; owner stays empty when no host of the host list has its MAC.
   static bool GetDuplicateVmLockOwner(const std::string& vmPath, std::string& owner);
   // The same once the lock file is known to exist, with the datastore's kind
   // given: an NFS owner record, else the file system's lock dump.
   static bool ReadDuplicateVmLockOwner(const std::string& vmPath, bool onNfs, std::string& owner);

   // ".lck-" and the inode's eight bytes, little-endian, in lower-case hex.
   static std::string MakeNfsOwnerRecordName(uint64_t inode);
   static std::string FormatMac(const uint8_t* mac);

protected:
   ~UlmoUtils() override = default;

private:
   explicit UlmoUtils(const Settings& settings);
};

} // namespace Cluster
} // namespace Ivex
