// The datastore benchmarks on the agent's datastore: real list files on this
// machine's disk, written and read through the cluster file layer, the
// management server's list reconciled and the update pass run as the I/O
// queue runs it (on the calling thread), message 20 built by the slave's
// encoder and read by the master's reader. The cluster manager is the tests'
// fake; the inventory's values come from its map.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DatastoreBench.h"
#include "AgentBenchProcess.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/system/ThreadHooks.h"
#include "profiling/YoxProfiler.h"
#include "tests/agent/cluster/datastore/DatastoreTestSupport.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/TempDir.h"

namespace {

namespace Ds = OvoBench::Datastores;
using Clock = std::chrono::steady_clock;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;
using ProtectedListInfo = ClusterDatastore::ProtectedListInfo;
using VmProtectionChange = ClusterDatastore::VmProtectionChange;

double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// The application with its log in the directory at the default level and
// the named mutexes; then the API types and the notification bus.
void StartProcess(const std::string& directory)
{
   OvoBench::StartAgentProcess(directory);
   // FreshDatastore and ReadOnAcquire fetch this instance through GetInstance, so it has to exist
   // before either of them opens a list file.
   ClusterFileIO::Create();
}

// The target the registered benchmarks run against. Start must succeed first: it creates the
// directories, fills the fake manager's inventory and installs failover_, which ReadOnAcquire,
// FailoverPass and Message20 use without a null check. Each measuring method returns the seconds
// of its timed part alone, or -1 with the reason left in error_.
class AgentDatastores {
public:
   bool Start()
   {
      StartProcess(directory_.Path());
      for (int datastore = 0; datastore < Ds::kDatastoreCount; ++datastore) {
         roots_.push_back(MakeRoot("ds" + std::to_string(datastore)));
      }
      localRoot_ = MakeRoot("local");
      failoverRoot_ = MakeRoot("failover");
      // Each VM enters the inventory once per root that lists it: its own datastore, the local
      // root and, for datastore 0, the failover root. With 1,600 VMs per datastore, VM 1599 is the
      // last one also registered under the failover root.
      for (int vm = 0; vm < Ds::kVmCount; ++vm) {
         const int datastore = vm / Ds::kVmsPerDatastore;
         AddToInventory(Ds::VmPath(roots_[static_cast<size_t>(datastore)], vm), vm);
         AddToInventory(Ds::VmPath(localRoot_, vm), vm);
         if (datastore == 0) {
            AddToInventory(Ds::VmPath(failoverRoot_, vm), vm);
         }
      }
      // The failover pass and message 20 run on a list of 1,600 slots.
      failover_ = FreshDatastore(failoverRoot_);
      // Reconcile both fills the list and checks it. Unlike the datastores of FirstPass and
      // LocalPass, this one is not released afterwards, because the later failover passes need it
      // locked with its 1,600 entries.
      if (!failover_ || Reconcile(*failover_, failoverRoot_, 0, Ds::kVmsPerDatastore) < 0) {
         return false;
      }
      return true;
   }

   double FirstPass()
   {
      // Takes the datastores in rotation. The VM range follows the index: datastore 1 reconciles
      // VMs 1600 to 3199, the same ones Start registered under that root.
      const int datastore = nextDatastore_++ % Ds::kDatastoreCount;
      const std::string& root = roots_[static_cast<size_t>(datastore)];
      Ref<ClusterDatastore> fresh = FreshDatastore(root);
      if (!fresh) {
         return -1;
      }
      const double seconds = Reconcile(*fresh, root, datastore * Ds::kVmsPerDatastore, Ds::kVmsPerDatastore);
      // Releasing happens after the clock has stopped, and also when Reconcile failed, so a -1
      // still passes through to the caller with the datastore let go.
      Release(*fresh);
      return seconds;
   }

   double LocalPass()
   {
      Ref<ClusterDatastore> fresh = FreshDatastore(localRoot_);
      if (!fresh) {
         return -1;
      }
      // One list holds all kVmCount VMs here, where FirstPass writes only one datastore's share.
      const double seconds = Reconcile(*fresh, localRoot_, 0, Ds::kVmCount);
      Release(*fresh);
      return seconds;
   }

   double ReadOnAcquire()
   {
      // The failover datastore's file: 1,600 slots the agent wrote.
      const std::string path = failoverRoot_ + "/protectedlist-copy";
      // The copy is made on the first call and reused. failover_ keeps the original open under the
      // host lock flag, so the read gets a file of its own, and later failover passes do not alter
      // it. The flag is set only after a good copy, so a failed one is tried again.
      if (!copied_) {
         if (!CopyFile(failoverRoot_ + "/protectedlist", path)) {
            return Fail("cannot copy the list file");
         }
         copied_ = true;
      }
      // A new info object per call starts with an empty pathToIndex, so the size check below
      // counts only what this read found.
      Ref<ProtectedListInfo> list(new ProtectedListInfo);
      list->path = path;
      if (ClusterFileIO::GetInstance()->OpenFile(path, O_RDWR | ClusterFileIO::kHostLockFlag, 0, list->file) != 0) {
         return Fail("cannot open " + path);
      }
      int32_t error = 0;
      // Opening and closing the file stay outside the measured span.
      const Clock::time_point start = Clock::now();
      const int32_t result = failover_->ReadProtectedList(*list, error);
      const Clock::time_point end = Clock::now();
      list->file->Close();
      if (result != 0 || list->pathToIndex.size() != static_cast<size_t>(Ds::kVmsPerDatastore)) {
         return Fail("the read found " + std::to_string(list->pathToIndex.size()) + " VMs, result " +
                     std::to_string(result));
      }
      return Seconds(start, end);
   }

   double FailoverPass()
   {
      // The VMs of one host (cycling over the datastore's 16) change their
      // preferred host and start time as their failover places them.
      const int host = failovers_ % (Ds::kVmsPerDatastore / Ds::kVmsPerHost);
      // Incremented before the loop, so the first pass works with 1: VM 0 gets the preferred host
      // of VM 100 and start time 1000000. The seventeenth pass returns to host 0 with start time
      // 17000000, so a repeated VM still receives a new value.
      ++failovers_;
      for (int index = 0; index < Ds::kFailoverChanges; ++index) {
         const int vm = host * Ds::kVmsPerHost + index;
         Ref<VmProtectionChange> change(new VmProtectionChange);
         change->cfgPath = Ds::VmPath(failoverRoot_, vm);
         change->stmVMFailoverPreferredHostId.Carry(
            Lattix::Optional<std::string>(Ds::HostOf((vm + failovers_ * Ds::kVmsPerHost) % Ds::kVmCount)));
         change->stmStartTimeUSecs.Carry(Lattix::Optional<int64_t>(static_cast<int64_t>(failovers_) * 1000000));
         failover_->QueueVmProtectionChange(change);
      }
      // Holds only if the queue was empty before and no two changes merged; the check after the
      // pass keeps the first condition true for the next call.
      if (failover_->GetPendingChangesForTest().size() != static_cast<size_t>(Ds::kFailoverChanges)) {
         return Fail("the failover changes were not queued");
      }
      const Clock::time_point start = Clock::now();
      Pass(*failover_);
      const Clock::time_point end = Clock::now();
      // The lock state matters beyond this pass: Message20 and the next failover pass need the
      // datastore still held.
      if (!failover_->GetPendingChangesForTest().empty() || !failover_->IsLocked()) {
         return Fail("the failover pass left changes pending or released the datastore");
      }
      return Seconds(start, end);
   }

   double Message20()
   {
      Ref<ProtectedListInfo> list = failover_->GetProtectedListForTest();
      if (!list) {
         return Fail("the failover datastore is not locked");
      }
      const Clock::time_point start = Clock::now();
      std::vector<char> payload;
      {
         // The datastore lock covers building the payload only and is dropped before the reply is
         // read. Taking it is part of the measured time.
         YoxMutex::ScopedLock hold(failover_->GetDatastoreLock());
         payload = ClusterDatastore::BuildProtectedListPayload(failoverRoot_, *list);
      }
      Ivex::Cluster::ClusterManagerImpl::AcquireReply reply;
      const bool read = Ivex::Cluster::ClusterManagerImpl::ReadAcquireDatastoreReply(
         payload.data(), static_cast<uint32_t>(payload.size()), reply);
      const Clock::time_point end = Clock::now();
      // Failover passes change existing VMs and add none, so the count stays at 1,600 and the
      // payload must be exactly the header plus 1,600 fixed-size entries.
      if (!read || !reply.list || reply.list->pathToIndex.size() != static_cast<size_t>(Ds::kVmsPerDatastore) ||
          payload.size() != Ds::kReplyHeaderSize + Ds::kEntrySize * Ds::kVmsPerDatastore) {
         return Fail("message 20 did not carry the 1,600 slots back");
      }
      return Seconds(start, end);
   }

   const std::string& Error() const { return error_; }

private:
   std::string MakeRoot(const std::string& name)
   {
      const std::string root = directory_.Path() + "/" + name;
      mkdir(root.c_str(), 0700);
      return root;
   }

   void AddToInventory(const std::string& path, int vm)
   {
      Ivex::Cluster::InventoryVm values;
      values.vmId = path;
      // The reservations vary with the VM number, not the path: VM 10 has 1027 and 500 under each
      // of its roots.
      values.memReservation = 1024 + vm % 7;
      values.cpuReservation = 500 + vm % 5;
      values.memOverhead = 64;
      values.vmFdId = "fd-1";
      values.stmVMFailoverPreferredHostId = Ds::HostOf(vm);
      values.stmStartTimeUSecs = 0;
      values.agentVmType = 0;
      values.pmemFailoverEnabled = 0;
      std::lock_guard<std::mutex> guard(manager_.lock);
      manager_.inventoryVms[path] = values;
   }

   // Returns -1 so that callers can report and leave in one statement; a steady clock never yields
   // a negative span, so the value cannot be mistaken for a time.
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   // A datastore holding a fresh, empty list file open and locked, as an
   // acquisition that found none leaves it.
   Ref<ClusterDatastore> FreshDatastore(const std::string& root)
   {
      const std::string path = root + "/protectedlist";
      // The result is ignored because the first call for a root finds no file. Removing the old
      // one makes each pass start from an empty list.
      unlink(path.c_str());
      if (Ivex::Cluster::ProtectedList::CreateProtectedListFile(path) != 0) {
         Fail("cannot create " + path);
         return nullptr;
      }
      Ref<ProtectedListInfo> list(new ProtectedListInfo);
      list->path = path;
      if (ClusterFileIO::GetInstance()->OpenFile(path, O_RDWR | ClusterFileIO::kHostLockFlag, 0, list->file) != 0) {
         Fail("cannot open " + path);
         return nullptr;
      }
      Ref<ClusterDatastore> datastore(new ClusterDatastore(root, 1, "datastore-1", 0));
      datastore->SetMountedLocally(true, true);
      datastore->InstallProtectedListForTest(list);
      return datastore;
   }

   // One update pass as the lock life cycle queues it.
   static void Pass(ClusterDatastore& datastore)
   {
      {
         // The lock is held for BeginIo alone and released before the update runs on this thread.
         YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
         datastore.BeginIo();
      }
      datastore.UpdateProtectedList();
   }

   // The management server's full list of count VMs from first, reconciled
   // and written by one pass; the seconds of both.
   double Reconcile(ClusterDatastore& datastore, const std::string& root, int first, int count)
   {
      // The list is built before the clock starts, so only the reconciliation and the pass are
      // timed.
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(1, true));
      for (int vm = first; vm < first + count; ++vm) {
         list->vms[Ds::VmPath(root, vm)] = true;
      }
      const Clock::time_point start = Clock::now();
      datastore.SetProtectList(list, false);
      Pass(datastore);
      const Clock::time_point end = Clock::now();
      // The datastore must come in fresh: its list starts empty, so a size equal to count shows
      // that every VM was added.
      Ref<ProtectedListInfo> info = datastore.GetProtectedListForTest();
      if (!info || info->pathToIndex.size() != static_cast<size_t>(count) ||
          !datastore.GetPendingChangesForTest().empty()) {
         return Fail("the first pass on " + root + " did not protect its " + std::to_string(count) + " VMs");
      }
      return Seconds(start, end);
   }

   void Release(ClusterDatastore& datastore)
   {
      {
         YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
         datastore.Release(false);
      }
      // Runs after the block above has dropped the datastore lock. The manager's records are
      // cleared last, so they do not pile up over the iterations.
      manager_.RunIo();
      std::lock_guard<std::mutex> guard(manager_.lock);
      manager_.lockReports.clear();
      manager_.unlockedLocally.clear();
   }

   static bool CopyFile(const std::string& from, const std::string& to)
   {
      const std::string bytes = OvoTest::TempDir::Read(from);
      OvoTest::TempDir::WriteFile(to, bytes);
      // An empty source counts as a failure, and the copy is read back and compared byte for byte.
      return !bytes.empty() && OvoTest::TempDir::Read(to) == bytes;
   }

   // Members are destroyed in reverse order, so failover_ lets go of its datastore before manager_
   // and directory_ go away.
   OvoTest::TempDir directory_;
   OvoTest::FakeDatastoreManager manager_;
   std::vector<std::string> roots_;
   std::string localRoot_;
   std::string failoverRoot_;
   Ref<ClusterDatastore> failover_;
   int nextDatastore_ = 0;
   int failovers_ = 0;
   bool copied_ = false;
   std::string error_;
};

} // namespace

int main(int argc, char** argv)
{
   // A zero result ends the program before any directory or agent state is set up.
   if (OvoBench::StartBenchmarks(argc, argv) == 0) {
      return 1;
   }
   // Lives in main's scope, so it outlasts the run of the benchmarks registered with it.
   AgentDatastores target;
   if (!target.Start()) {
      std::fprintf(stderr, "datastore bench: %s\n", target.Error().c_str());
      return 1;
   }
   OvoBench::RegisterDatastoreBenchmarks(target);
   OvoBench::RunBenchmarks("agent datastore, list files through the cluster file layer");
   return 0;
}
