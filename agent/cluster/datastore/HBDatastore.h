#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/IOError.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

class ClusterDatastore;
class ClusterHostList;

// What a heartbeat datastore asks of the cluster manager.
class HBDatastoreHost {
public:
   // Queues a datastore I/O work item, on the retry queue when retry is set.
   virtual void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) = 0;
   // The agent directory of a datastore for the current fault domain.
   virtual std::string MakeAgentDirectoryPath(const std::string& root) = 0;
   // 0 when the agent directory exists (created when createParents); an errno value otherwise.
   virtual int32_t EnsureDatastoreDirectory(const std::string& root, bool createParents, std::string& cachedDir,
                                            int32_t lodexType) = 0;
   // False when nothing newer than since is known; otherwise this host's power-on state.
   virtual bool GetLocallyPoweredOnVms(int64_t since, bool& isolated, std::set<std::string>& vms,
                                       int64_t& version) = 0;
   // Whether the datastore is reached through the remote-sharing feature.
   virtual bool IsRemoteLodexDatastore(const std::string& root) = 0;
   // The directory clean-up has ended.
   virtual void HbCleanupDone() = 0;

protected:
   ~HBDatastoreHost() = default;
};

// One of this host's heartbeat datastores: keeps this host's heartbeat file
// open (and so locked) in the agent directory, rewrites its timestamp or
// verifies its lock, and writes this host's power-on list beside it. All file
// I/O runs as work items queued through the host, never under hbDatastoreLock.
class HBDatastore : public IOError, public virtual Lattix::ObjectImpl {
public:
   // The host must outlive every work item the datastore queues.
   HBDatastore(HBDatastoreHost& host, const std::string& hostId, const std::string& path);
   HBDatastore(const HBDatastore&) = delete;
   HBDatastore& operator=(const HBDatastore&) = delete;

   void Enable(ClusterDatastore& datastore);
   void Disable(bool removeFiles);
   // Enabled and with an open heartbeat file.
   bool IsHeartbeating();
   // Queues the create or write step when one is due.
   void Heartbeat();

   // The power-on list's text: version, isolated flag, count and the
   // length-prefixed VM ids, each ended by a line feed.
   static std::string FormatPowerOnList(bool isolated, const std::set<std::string>& vms, int64_t version);
   // The name a power-on list is written under before it is renamed into
   // place. It ends in neither "-hb" nor "-poweron", so that peers take it
   // for no host's file; the clean-up removes it with its host's files.
   static constexpr const char* kPowerOnListTemporarySuffix = "_";
   static std::string PowerOnListTemporary(const std::string& powerOnListPath);

   // Removes the heartbeat and power-on files of hosts that no longer use the
   // heartbeat datastores of the list, unless a host still holds its heartbeat
   // file. Calls the host's HbCleanupDone at the end.
   static void CleanupDir(HBDatastoreHost& host, const ClusterHostList& hostList);
   // Removes the power-on list (when named) and, unless that failed, the
   // heartbeat file, then closes the open heartbeat file (when given): the
   // file is removed while it is still held.
   static int32_t RemoveFiles(const Lattix::Ref<ClusterFileIO::File>& file, const std::string& heartbeatPath,
                              const std::string& powerOnListPath);
   // The modification time (seconds) of a host's heartbeat file in the agent
   // directory; a missing file is 0 without a time. An errno value otherwise.
   static int32_t StatHeartbeatFile(const std::string& agentDirectory, const std::string& hostId,
                                    std::optional<int64_t>& modified);

   const std::string& GetPath() const { return path_; }
   std::string GetHeartbeatFile();
   std::string GetPowerOnListFile();
   int32_t GetDsType();
   int64_t GetPowerOnListVersion();

protected:
   ~HBDatastore() override = default;

private:
   // Work items.
   void CreateStep();
   void WriteStep();
   void CloseStep(const Lattix::Ref<ClusterFileIO::File>& file);
   void RemoveStep(const Lattix::Ref<ClusterFileIO::File>& file, const std::string& heartbeatFile,
                   const std::string& powerOnListFile);

   int32_t WriteHeartbeat(ClusterFileIO::File& file);
   int32_t WritePowerOnList(bool isolated, const std::set<std::string>& vms, int64_t version);
   // Step 2 of the write step: 0, EBUSY or the error of the write.
   int32_t WritePowerOnListIfDue(int64_t now);
   void IoComplete();
   // hbLock held.
   void CloseOnLastIO();
   void QueueStep(const std::string& what, const std::function<void()>& step);
   int64_t Now() const;

   HBDatastoreHost& host_;
   const std::string hostId_;
   const std::string path_;
   const int64_t writeInterval_;
   const int64_t lockVerifyTime_;
   const int64_t ioRetryTime_;
   const int64_t powerOnListWriteInterval_;

   Lattix::Ref<YoxMutex> hbLock_;
   // hbLock
   std::string heartbeatFile_;
   std::string powerOnListFile_;
   int32_t dsType_ = 0;
   std::string kelpdMoId_;
   bool ioInProgress_ = false;
   bool enabled_ = false;
   bool removeFiles_ = false;
   bool lastIsolated_ = false;
   int32_t iosInProgress_ = 0;
   Lattix::Ref<ClusterFileIO::File> file_;
   int64_t nextDue_ = 0;
   int64_t lastPowerOnListWrite_ = 0;
   int64_t powerOnListVersion_ = 0;
   std::string ovoDirectory_;
};

} // namespace Cluster
} // namespace Ivex
