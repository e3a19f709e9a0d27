/*
 * Fakes the surroundings of a datastore in tests: the manager it calls back into, a peer
 * connection, and a file lock held by another process. FakeDatastoreManager answers from fields
 * the test sets beforehand and records calls in other fields for the test to check. Queued I/O and
 * work items pile up until RunIo or RunWorkItems drains them, so the test chooses when deferred
 * steps happen. Hooks such as onFaultDomainRead and onMetadataRetrieve let a test change state in
 * the middle of a call. ForeignLockHolder forks a real child, because the lock conflict has to
 * come from a separate open of the file.
 */
#pragma once

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "lattix/main/Exception.h"

namespace OvoTest {

// The cluster manager and inventory as a datastore sees them: queued work is
// held until the test runs it, directories are real ones under a root.
class FakeDatastoreManager final : public Ivex::Cluster::DatastoreManager {
public:
   struct QueuedIo {
      bool retry;
      std::string description;
      std::function<void()> item;
   };
   struct LockReport {
      std::string path;
      int32_t state;
      std::set<std::string> protect;
      std::set<std::string> unprotect;
   };
   // Holds a reference to the slave, so the record can still be inspected after the caller drops
   // its own.
   struct PowerOnListChange {
      Lattix::Ref<Ivex::Cluster::ClusterSlave> slave;
      bool isolated;
      int64_t listVersion;
      std::set<std::string> poweredOnVms;
   };
   // A reply the slave side sent: its type (20, 22 or 25), connection, the
   // codes in order (result and detail; success, error and good count;
   // success and error) and its text (the path for 20; the whole payload
   // text for 22 and 25).
   struct Reply {
      int32_t type;
      // A plain pointer with no ownership; keep the connection alive elsewhere if the test goes on
      // to use it.
      MsgConnection* connection;
      std::vector<int32_t> codes;
      std::string text;
   };

   // Registers this object's address with the datastore code, which is why copying is disabled.
   // Construct it before a datastore needs its manager, and let it outlive that use, since the
   // destructor sets the manager back to null.
   FakeDatastoreManager() { Ivex::Cluster::ClusterDatastore::SetManager(this); }
   ~FakeDatastoreManager() override { Ivex::Cluster::ClusterDatastore::SetManager(nullptr); }
   FakeDatastoreManager(const FakeDatastoreManager&) = delete;
   FakeDatastoreManager& operator=(const FakeDatastoreManager&) = delete;

   // Returns before the item has run. The retry flag is recorded for the test to check and has no
   // effect on how RunIo treats the item.
   void QueueRetryIo(bool retry, const std::string& description, const std::function<void()>& item) override
   {
      std::lock_guard<std::mutex> guard(lock);
      io.push_back({retry, description, item});
   }
   // Despite the name, the item is stored here and runs when the test calls RunWorkItems.
   void RunWorkItem(const std::function<void()>& item) override
   {
      std::lock_guard<std::mutex> guard(lock);
      workItems.push_back(item);
   }
   std::string GetHostId() override { return "host-1"; }
   std::string GetFaultDomainId() override
   {
      // Called before the lock is taken, so the hook may lock it itself or assign a new
      // faultDomainId, which this same call then returns.
      if (onFaultDomainRead) {
         onFaultDomainRead();
      }
      std::lock_guard<std::mutex> guard(lock);
      return faultDomainId;
   }
   // Returns 0 and fills dir on success. On failure it returns an errno-style code and leaves dir
   // as it was. A nonzero directoryError is returned before the file system is touched.
   int32_t EnsureDatastoreDirectory(const std::string& path, bool create, int32_t, std::string& dir) override
   {
      if (directoryError != 0) {
         return directoryError;
      }
      const std::string own = path + "/.Palisor-HA/OVO-" + GetFaultDomainId();
      if (create) {
         // The mkdir results are ignored because the stat below decides: a directory that already
         // exists is fine, and one that could not be made shows up there. With create false and no
         // directory, the caller gets ENOENT.
         mkdir((path + "/.Palisor-HA").c_str(), 0700);
         mkdir(own.c_str(), 0700);
      }
      struct stat status;
      if (stat(own.c_str(), &status) != 0) {
         return errno;
      }
      dir = own;
      return 0;
   }
   void OnDatastoreLockStateChange(const std::string& path, int32_t state, const std::set<std::string>& protect,
                                   const std::set<std::string>& unprotect) override
   {
      std::lock_guard<std::mutex> guard(lock);
      lockReports.push_back({path, state, protect, unprotect});
   }
   bool HasPendingLockStateChange(const std::string& path) override
   {
      std::lock_guard<std::mutex> guard(lock);
      return pendingLockChanges.count(path) != 0;
   }
   void DatastoreUnlockedLocally(const std::string& path) override
   {
      std::lock_guard<std::mutex> guard(lock);
      unlockedLocally.push_back(path);
   }
   // Merges instead of replacing: entries in the update overwrite those with the same key, and the
   // others in current stay. With a and b in current and b and c in the update, the result holds
   // a, the new b and c. The version is taken over even if it is lower.
   void UpdateDwProtectList(Ivex::Cluster::DWProtectList& current,
                            const Ivex::Cluster::DWProtectList& update) override
   {
      current.version = update.version;
      for (const auto& vm : update.vms) {
         current.vms[vm.first] = vm.second;
      }
   }
   void LogDwProtectList(const Ivex::Cluster::DWProtectList&) override {}
   bool IsVrekEnabled() override { return vrekEnabled; }
   int32_t GetLodexAccessKind(const std::string&, int32_t) override
   {
      std::lock_guard<std::mutex> guard(lock);
      // Counts each query, so a test can tell a cached kind from one asked for again.
      ++accessKindQueries;
      return accessKind;
   }
   void SetLodexAccessKind(const std::string& path, int32_t kind) override
   {
      std::lock_guard<std::mutex> guard(lock);
      reportedKinds.emplace_back(path, kind);
   }
   bool HasInventoryDatastore(const std::string&) override { return inventoryKnowsDatastore; }
   // The host layer's own resolution, as the inventory's services give it.
   std::string ResolveDatastorePath(const std::string& datastorePath, bool warnMissing) override
   {
      return Ivex::Inventory::ResolveDatastorePath(datastorePath, warnMissing);
   }
   void ReadLodexMetadata(const std::string&, std::vector<std::pair<std::string, std::string>>& entries) override
   {
      if (metadataReadFails) {
         throw Lattix::Exception("metadata read failed");
      }
      entries = metadata;
   }
   // Records the keys without erasing them from metadata, so a later ReadLodexMetadata still
   // returns those entries.
   void RemoveLodexMetadata(const std::string&, const std::vector<std::string>& keys) override
   {
      removedKeys.insert(removedKeys.end(), keys.begin(), keys.end());
   }
   // Returns false and leaves out untouched when the path is not in inventoryVms. The hook runs
   // before the lookup, so an entry it adds or removes counts in this call.
   bool GetVmProtectionValues(const std::string& vmPath, Ivex::Cluster::InventoryVm& out) override
   {
      if (onVmProtectionValues) {
         onVmProtectionValues();
      }
      std::lock_guard<std::mutex> guard(lock);
      auto found = inventoryVms.find(vmPath);
      if (found == inventoryVms.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
   void RetrieveLodexMetadata(const std::string&, std::vector<Ivex::Cluster::LodexMetadataResult>& results) override
   {
      // Runs before metadataReadFails is tested, so the hook can make this very read fail or swap
      // the results it returns.
      if (onMetadataRetrieve) {
         onMetadataRetrieve();
      }
      if (metadataReadFails) {
         throw Lattix::Exception("metadata read failed");
      }
      results = metadataResults;
   }
   void UpdateLodexMetadata(const std::vector<Ivex::Cluster::LodexMetadataInput>& inputs,
                            std::vector<Ivex::Cluster::LodexMetadataResult>& results) override
   {
      // Recorded ahead of the hook, so the hook already finds its own call at the end of
      // updateCalls.
      updateCalls.push_back(inputs);
      if (onMetadataUpdate) {
         onMetadataUpdate(inputs, results);
      }
   }
   void QueueSlavePowerOnListChange(const Lattix::Ref<Ivex::Cluster::ClusterSlave>& slave, bool isolated,
                                    int64_t listVersion, const std::set<std::string>& poweredOnVms) override
   {
      std::lock_guard<std::mutex> guard(lock);
      powerOnListChanges.push_back({slave, isolated, listVersion, poweredOnVms});
   }
   void SendFailedAcquire(MsgConnection* connection, const std::string& path, int32_t resultCode,
                          int32_t detailCode) override
   {
      Keep({20, connection, {resultCode, detailCode}, path});
   }
   // Appends the outcome to the caller's own stream before keeping the text. Success adds " 1"; a
   // failure with error 5 after 2 good entries adds " 0 5 2". The codes carry all three values in
   // both cases.
   void SendProtectionChangeReply(MsgConnection* connection, bool success, int32_t error, int32_t goodCount,
                                  std::stringstream& reply) override
   {
      // The whole text as the cluster manager finishes it.
      reply << " " << (success ? 1 : 0);
      if (!success) {
         reply << " " << error << " " << goodCount;
      }
      Keep({22, connection, {success ? 1 : 0, error, goodCount}, reply.str()});
   }
   // Unlike the protection change reply, the text is kept exactly as the caller built it; the
   // outcome is found in the codes alone.
   void SendHbMsgReply(MsgConnection* connection, bool success, int32_t error, std::stringstream& reply) override
   {
      Keep({25, connection, {success ? 1 : 0, error}, reply.str()});
   }

   // Runs the I/O items queued so far (and those they queue), in order.
   void RunIo()
   {
      for (;;) {
         QueuedIo next;
         {
            // Held just long enough to take one item off the front. The item runs unlocked because
            // it may queue more work, and QueueRetryIo locks the same non-recursive mutex. Since
            // the item is removed first, one that throws is not run again, and those behind it
            // stay queued.
            std::lock_guard<std::mutex> guard(lock);
            if (io.empty()) {
               return;
            }
            next = io.front();
            io.erase(io.begin());
         }
         next.item();
      }
   }
   // Drains the work items the same way as RunIo, including those added while it runs. The two
   // queues are separate: I/O queued by a work item waits for the next RunIo.
   void RunWorkItems()
   {
      for (;;) {
         std::function<void()> next;
         {
            std::lock_guard<std::mutex> guard(lock);
            if (workItems.empty()) {
               return;
            }
            next = workItems.front();
            workItems.erase(workItems.begin());
         }
         next();
      }
   }
   size_t QueuedIoCount()
   {
      std::lock_guard<std::mutex> guard(lock);
      return io.size();
   }
   size_t WorkItemCount()
   {
      std::lock_guard<std::mutex> guard(lock);
      return workItems.size();
   }

   // Not recursive: a test that holds it while calling a method that locks it would deadlock.
   std::mutex lock;
   std::vector<QueuedIo> io;
   std::vector<std::function<void()>> workItems;
   std::vector<LockReport> lockReports;
   std::string faultDomainId = "fd-1";
   std::function<void()> onFaultDomainRead;
   // Nonzero makes EnsureDatastoreDirectory fail with this value.
   int32_t directoryError = 0;
   bool vrekEnabled = false;
   int32_t accessKind = 0;
   int32_t accessKindQueries = 0;
   std::vector<std::pair<std::string, int32_t>> reportedKinds;
   bool inventoryKnowsDatastore = true;
   // Makes both ReadLodexMetadata and RetrieveLodexMetadata throw.
   bool metadataReadFails = false;
   std::vector<std::pair<std::string, std::string>> metadata;
   std::vector<std::string> removedKeys;
   std::set<std::string> pendingLockChanges;
   std::vector<std::string> unlockedLocally;
   std::map<std::string, Ivex::Cluster::InventoryVm> inventoryVms;
   // Runs before each inventory lookup of a VM, without any lock held.
   std::function<void()> onVmProtectionValues;
   std::vector<Ivex::Cluster::LodexMetadataResult> metadataResults;
   // Runs at the start of each metadata read, without any lock held.
   std::function<void()> onMetadataRetrieve;
   std::vector<std::vector<Ivex::Cluster::LodexMetadataInput>> updateCalls;
   // Fills the results of an update call (none: an empty answer).
   std::function<void(const std::vector<Ivex::Cluster::LodexMetadataInput>&,
                      std::vector<Ivex::Cluster::LodexMetadataResult>&)>
      onMetadataUpdate;
   std::vector<PowerOnListChange> powerOnListChanges;
   std::vector<Reply> replies;
   // Set: takes each reply in place of replies, on the sending thread, in
   // the order of the connection's other messages.
   std::function<void(const Reply&)> onReply;

private:
   // Common end of the three reply methods. With onReply set the reply goes there, without the
   // lock, and is not added to replies.
   void Keep(const Reply& reply)
   {
      if (onReply) {
         onReply(reply);
         return;
      }
      std::lock_guard<std::mutex> guard(lock);
      replies.push_back(reply);
   }
};

// A peer connection that keeps what is sent on it.
class CapturingConnection final : public MsgConnection, public Lattix::ObjectImpl {
public:
   // With sendFails set it throws before storing, so a failed message does not appear in sent. The
   // closed flag is not consulted here.
   void Send(const Lattix::Ref<MsgLib::Msg>& message) override
   {
      if (sendFails) {
         throw Lattix::Exception("connection lost");
      }
      std::lock_guard<std::mutex> guard(lock_);
      sent.push_back(message);
   }
   void AsyncRead() override {}
   void CloseAndWait() override { closed = true; }
   void Close() override { closed = true; }
   bool IsClosed() override { return closed; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string& address, int& port) override
   {
      address.clear();
      port = 0;
   }
   void SetPeerName(const std::string& name) override { name_ = name; }
   const std::string& GetPeerName() override { return name_; }
   void GetSslBindingInfo(Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>&) override {}

   // What was sent since the last call, for a reader on another thread than the senders.
   std::vector<Lattix::Ref<MsgLib::Msg>> TakeSent()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Lattix::Ref<MsgLib::Msg>> taken;
      taken.swap(sent);
      return taken;
   }

   std::vector<Lattix::Ref<MsgLib::Msg>> sent;
   bool sendFails = false;
   bool closed = false;

private:
   std::mutex lock_;
   std::string name_ = "master";
};

// A child process holding an exclusive flock on a file, as an agent on
// another host holds a datastore file; the lock goes with the child.
class ForeignLockHolder {
public:
   // Returns once the child has reported that it holds the lock, so the test can rely on the
   // conflict from the next statement on. Throws if the pipes, the fork or the lock fail.
   explicit ForeignLockHolder(const std::string& path)
   {
      int ready[2];
      int release[2];
      if (pipe(ready) != 0 || pipe(release) != 0) {
         throw std::runtime_error("pipe failed");
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(ready[0]);
         // The child must drop its copy of the write end, or its own read below would never see
         // end of file.
         close(release[1]);
         const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
         // Opened after the fork, so the parent has no descriptor sharing this lock. LOCK_NB turns
         // a file locked elsewhere into an 'n' answer instead of a wait.
         const char status = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
         if (write(ready[1], &status, 1) != 1) {
            _exit(1);
         }
         char ignored;
         // Nothing is written to this pipe; the read blocks until the write end is closed, then
         // returns 0 and the child exits. That also happens if the test process dies.
         while (read(release[0], &ignored, 1) > 0) {
         }
         _exit(0);
      }
      // With the parent's write end closed, a child that dies before answering gives end of file
      // instead of a hang. A failed fork ends the same way, with answered false.
      close(ready[1]);
      close(release[0]);
      releaseFd_ = release[1];
      char status = 'n';
      const bool answered = read(ready[0], &status, 1) == 1;
      close(ready[0]);
      if (!answered || status != 'y') {
         throw std::runtime_error("the child could not lock " + path);
      }
   }
   ~ForeignLockHolder()
   {
      // Has to come before waitpid: closing the pipe is what lets the child exit. After the wait
      // the child is gone and its lock released, so the file can be locked at once.
      close(releaseFd_);
      int status = 0;
      waitpid(pid_, &status, 0);
   }
   ForeignLockHolder(const ForeignLockHolder&) = delete;
   ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

private:
   pid_t pid_ = -1;
   int releaseFd_ = -1;
};

} // namespace OvoTest
