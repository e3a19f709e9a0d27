// The inventory benchmarks on the agent's inventory manager: a master on the
// host-layer stand-in (its own host agent, 100 VMs and 8 datastores), fed by 64
// slaves' connections through its state-message handler. The slaves' messages
// are the records' own text form, framed as SendToMaster frames them; the
// connections stand for the transport's, whose reader threads call the
// handler (--threads of them). Operations on the update queue are timed to
// the notification that ends them.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "InventoryBench.h"
#include "AgentBenchProcess.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/cluster/VmMetadataUtils.h"
#include "agent/interfaces/MsgConnection.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxMutex.h"
#include "common/YoxTls.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/system/ThreadHooks.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"
#include "profiling/YoxProfiler.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

namespace Fleet = OvoBench::Fleet;
namespace Inv = Ivex::Inventory;
using Clock = std::chrono::steady_clock;
using Fleet::VmMessageKind;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;

// SlaveVmMessage writes Fleet::PowerOf(kind) straight into a record's pwrState, so Fleet's numbers
// must equal the inventory's. A change on either side stops the build here instead of altering
// what the messages mean.
static_assert(Fleet::kPoweredOn == Inv::POWERED_ON && Fleet::kPoweredOff == Inv::POWERED_OFF &&
                 Fleet::kPowerUnknown == Inv::POWER_STATE_UNKNOWN,
              "the shared power states");
static_assert(Fleet::kSlaveLive == Inv::SLAVE_LIVE && Fleet::kSlaveDead == Inv::SLAVE_DEAD, "the shared slave states");

// Bounds each single wait, not a whole run: a wait that reaches it makes its operation or setup
// step fail instead of hanging the process.
constexpr std::chrono::seconds kWaitLimit(60);

// The application with its log in the directory at the default level, the
// named mutexes and the profiler; then the API types and the notification bus.
void StartProcess(const std::string& directory)
{
   OvoBench::StartAgentProcess(directory);
}

// The cluster manager as the inventory asks it: the master's own host id, and
// every connection a slave's.
class BenchClusterManager : public OvoTest::IdleClusterManager {
public:
   // Must be the id StartOwnHost gives the host agent in options.hostId. The slaves are numbered
   // from 1, so none of them shares it.
   void GetHostId(std::string& out) override { out = Fleet::HostId(0); }
   bool HasLiveSlaves() override { return true; }

protected:
   // Protected, so an instance can be neither put on the stack nor deleted directly; it lives
   // behind a Ref.
   ~BenchClusterManager() override = default;
};

// A slave's connection to the master as the message handler reads it: the
// peer's address and the host id it was admitted under; nothing goes out.
class SlaveConnection : public MsgConnection, public Lattix::ObjectImpl {
public:
   // The host number becomes the last octet of the address, so it must not pass 255; the 64 slaves
   // use 1 to 64.
   explicit SlaveConnection(int host) : name_(Fleet::HostId(host)), address_("10.0.0." + std::to_string(host)) {}

   void Send(const Ref<MsgLib::Msg>&) override {}
   // Nothing is ever read from a socket: JoinSlaves and Deliver pass the messages to
   // OnStateUpdateMsg themselves, with this object as the sender.
   void AsyncRead() override {}
   void CloseAndWait() override {}
   void Close() override {}
   // Stays open even while its slave counts as dead; a slave's death is told to the manager only
   // through QueueSlaveStateChange.
   bool IsClosed() override { return false; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string& address, int& port) override
   {
      address = address_;
      port = 8182;
   }
   void SetPeerName(const std::string& name) override { name_ = name; }
   const std::string& GetPeerName() override { return name_; }
   void GetSslBindingInfo(Ref<Lattix::Ssl::SSLBindingInfoImpl>& out) override { out = nullptr; }

protected:
   ~SlaveConnection() override = default;

private:
   std::string name_;
   const std::string address_;
};

// The VM notifications: counts the changes towards an expected number and
// notes when the last arrived; any notification wakes a waiter.
class VmNotifications : public Ivex::Notifications::NotificationHandler<VmStateChange>, public Lattix::ObjectImpl {
public:
   // Counts only complete-state notifications when completeOnly.
   void Expect(size_t changes, bool completeOnly = false)
   {
      // Call it before starting the operation to be measured, because it discards whatever was
      // counted so far. Expecting 0 changes never counts as reached, so WaitExpected would then
      // run to its limit.
      std::lock_guard<std::mutex> guard(lock_);
      expected_ = changes;
      completeOnly_ = completeOnly;
      counted_ = 0;
      reached_ = false;
   }

   // When the expected change arrived; false after the limit.
   bool WaitExpected(Clock::time_point& at)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // The predicate looks at reached_ first, so a change that arrived before this call is not
      // missed.
      if (!changed_.wait_for(guard, kWaitLimit, [this]() { return reached_; })) {
         return false;
      }
      // This is the moment noted by Handle, not the moment this thread woke, so the wake-up delay
      // stays out of the measured time. On a timeout the argument is left as it was.
      at = reachedAt_;
      return true;
   }

   // Rechecks the condition after every notification; false after the limit.
   bool WaitUntil(const std::function<bool()>& condition)
   {
      // One deadline covers all rounds of the loop, so a stream of notifications that do not meet
      // the condition cannot prolong the wait.
      const Clock::time_point deadline = Clock::now() + kWaitLimit;
      for (;;) {
         uint64_t seen = 0;
         {
            std::lock_guard<std::mutex> guard(lock_);
            // The generation is read before the condition is evaluated. A notification that
            // arrives during the evaluation then makes the wait below return at once; read
            // afterwards, it would be taken as already seen and the wake-up lost.
            seen = generation_;
         }
         // Runs without lock_: the condition takes the manager's inventory lock, and Handle needs
         // lock_ to take in a notification.
         if (condition()) {
            return true;
         }
         std::unique_lock<std::mutex> guard(lock_);
         if (!changed_.wait_until(guard, deadline, [&]() { return generation_ != seen; })) {
            // The condition gets a last look at the deadline, since the state may have changed
            // without a notification, and again without lock_ held.
            guard.unlock();
            return condition();
         }
      }
   }

   void Handle(const Notification<VmStateChange>* notification) override
   {
      // Taken before the lock, so that waiting for lock_ does not lengthen the measured time.
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> guard(lock_);
      // Counts every notification, also those the filter below ignores, because WaitUntil waits
      // for any change of this number.
      ++generation_;
      if (!reached_ && expected_ > 0 && (!completeOnly_ || notification->isCompleteState)) {
         // Adds changes, not notifications or distinct VMs: with 100 expected, two notifications
         // of 60 changes reach it at 120, and a VM that changed twice counts twice. Once reached,
         // later notifications no longer move reachedAt_.
         counted_ += notification->changes.size();
         if (counted_ >= expected_) {
            reached_ = true;
            reachedAt_ = now;
         }
      }
      changed_.notify_all();
   }

protected:
   ~VmNotifications() override = default;

private:
   // Guards all the counters below; Handle runs on the notifying thread while the benchmark thread
   // waits.
   std::mutex lock_;
   std::condition_variable changed_;
   uint64_t generation_ = 0;
   size_t expected_ = 0;
   bool completeOnly_ = false;
   size_t counted_ = 0;
   bool reached_ = false;
   Clock::time_point reachedAt_;
};

// Fractional seconds. On the steady clock an end taken after the start gives no negative result,
// which leaves -1 free to mean failure.
double Seconds(Clock::time_point start, Clock::time_point end)
{
   return std::chrono::duration<double>(end - start).count();
}

// The inventory under measurement. Each timed operation first brings the fleet into the state it
// needs through the Ensure methods, outside the timed part, so it does not depend on which
// operation ran before. It returns seconds, or -1 with the reason in Error(). The flags at the end
// of the class record the fleet's state and are used by the calling thread alone.
class AgentInventory {
public:
   explicit AgentInventory(int readers) : readers_(readers) {}

   ~AgentInventory()
   {
      // Empty when Start never ran. The listener is registered by plain pointer, so it has to be
      // removed before the Ref lets go of it.
      if (listener_) {
         Notification<VmStateChange>::RemoveListener(listener_.Get());
      }
      // Members are destroyed in reverse order of declaration, which would end the host agent
      // after the manager and the listener; the reset ends it while both are still held.
      host_.reset();
   }

   // The master up on its host agent with its own VMs powered on, the slaves
   // joined with their datastores, the compatibility matrix set.
   bool Start()
   {
      StartProcess(directory_.Path());
      Ivex::Cluster::SetClusterManager(Ref<Ivex::Cluster::ClusterManager>(new BenchClusterManager));
      manager_ = new Inv::InventoryManagerImpl();
      Inv::SetInventoryManager(manager_);
      listener_ = new VmNotifications;
      // Registered before StartOwnHost, whose waits are woken by these notifications.
      Notification<VmStateChange>::AddListener(listener_.Get());
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         connections_.emplace_back(new SlaveConnection(host));
      }
      // The chain stops at the first step that fails, and that step has already printed its reason
      // through Failed. The slaves can join only once the manager is Master, and the manager
      // itself is started within StartOwnHost.
      return StartOwnHost() && BuildMessages() && Become(Ivex::Notifications::CLUSTER_STARTUP) &&
             Become(Ivex::Notifications::CLUSTER_MASTER) && JoinSlaves() && SetCompatMatrix();
   }

   // Time from the first registration handed over to the publication of the last one expected: 64
   // slaves with 100 VMs each make 6400 changes.
   double ApplyRegistrations()
   {
      if (!EnsureCluster() || !EnsureDeadSlaveLive()) {
         return -1;
      }
      // A repeated run removes the slaves' VMs first, so that it again measures VMs the inventory
      // does not know rather than repeats.
      if (registered_) {
         ForgetSlaveVms();
      }
      // Set before the delivery, because changes may be published while Deliver is still handing
      // over messages.
      listener_->Expect(Fleet::kSlaveVmCount);
      const Clock::time_point start = Clock::now();
      Deliver(AllSlaves(), VmMessageKind::Registration);
      Clock::time_point last;
      if (!listener_->WaitExpected(last)) {
         return Fail("the registrations were not all published");
      }
      registered_ = true;
      power_ = VmMessageKind::Registration;
      deadSlaveVmsUnknown_ = false;
      // The listener counts changes and not distinct VMs, so the size of the inventory is checked
      // as well: 6400 slave VMs and the master's 100 make 6500.
      if (VmCount() != Fleet::kSlaveVmCount + Fleet::kVmsPerHost) {
         return Fail("the inventory lacks VMs after the registrations");
      }
      return Seconds(start, last);
   }

   // Time until one power change for each slave VM has been published. Successive runs alternate
   // between off and on.
   double ApplyPowerChanges()
   {
      // The order matters: EnsureRegistered may set the flags the next two read, and bringing the
      // dead slave back to life leaves its VMs unknown, which the third call then mends.
      if (!EnsureRegistered() || !EnsureDeadSlaveLive() || !EnsureDeadSlaveVmsKnown()) {
         return -1;
      }
      // Picks a kind other than the one delivered last: after Registration or PowerOn comes
      // PowerOff, after PowerOff comes PowerOn.
      const VmMessageKind next = power_ == VmMessageKind::PowerOff ? VmMessageKind::PowerOn : VmMessageKind::PowerOff;
      listener_->Expect(Fleet::kSlaveVmCount);
      const Clock::time_point start = Clock::now();
      Deliver(AllSlaves(), next);
      Clock::time_point last;
      if (!listener_->WaitExpected(last)) {
         return Fail("the power changes were not all published");
      }
      power_ = next;
      return Seconds(start, last);
   }

   // Time from queueing the slave's death to the publication of a change for each of its 100 VMs.
   // The next run revives the slave and reports its VMs again before its clock starts.
   double MarkSlaveDead()
   {
      if (!EnsureRegistered() || !EnsureDeadSlaveLive() || !EnsureDeadSlaveVmsKnown()) {
         return -1;
      }
      listener_->Expect(Fleet::kVmsPerHost);
      const Clock::time_point start = Clock::now();
      manager_->QueueSlaveStateChange(Fleet::HostId(Fleet::kDeadSlave), Inv::SLAVE_DEAD);
      Clock::time_point last;
      if (!listener_->WaitExpected(last)) {
         return Fail("the dead slave's VMs were not published as unknown");
      }
      deadSlaveDead_ = true;
      deadSlaveVmsUnknown_ = true;
      return Seconds(start, last);
   }

   // Times one direct call for the 100 VMs of the dead slave. The answer comes back in the call
   // itself, so no notification is awaited.
   double GetRestartCompatSets()
   {
      if (!EnsureRegistered() || !EnsureDeadSlaveDead()) {
         return -1;
      }
      Inv::VmIdSet vmIds;
      for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
         vmIds.insert(Fleet::VmId(Fleet::kDeadSlave, vm));
      }
      Inv::CompatSets sets;
      const Clock::time_point start = Clock::now();
      manager_->GetRestartCompatSets(vmIds, sets);
      const Clock::time_point end = Clock::now();
      if (sets.size() != vmIds.size()) {
         return Fail("a dead slave's VM has no restart set");
      }
      for (const auto& entry : sets) {
         // The matrix allows every host but the VM's own: 65 hosts less the dead slave leave 64,
         // which equals kSlaveCount.
         if (!entry.second || entry.second->GetLength() != Fleet::kSlaveCount) {
            return Fail("a restart set does not list the 64 other hosts");
         }
      }
      return Seconds(start, end);
   }

   // Times one direct call that fills three empty maps; counting the answer, 65 hosts and 6500
   // VMs, happens after the clock has stopped.
   double GetHostsAndVms()
   {
      if (!EnsureRegistered()) {
         return -1;
      }
      std::unordered_map<std::string, Ref<Inv::Host>> hosts;
      std::unordered_map<std::string, Inv::VmList> vmsByHost;
      std::unordered_map<std::string, std::string> agentVms;
      const Clock::time_point start = Clock::now();
      manager_->GetHostsAndVms(hosts, vmsByHost, agentVms);
      const Clock::time_point end = Clock::now();
      size_t vms = 0;
      for (const auto& entry : vmsByHost) {
         vms += entry.second.size();
      }
      if (hosts.size() != static_cast<size_t>(Fleet::kHostCount) ||
          vms != static_cast<size_t>(Fleet::kSlaveVmCount + Fleet::kVmsPerHost)) {
         return Fail("GetHostsAndVms did not answer every host and VM");
      }
      return Seconds(start, end);
   }

   // From Startup, where only the own host is kept, to Master: the complete
   // state republished.
   double ChangeRole()
   {
      // Going back to Startup is preparation and is drained before the clock starts, so only the
      // step to Master is measured.
      if (manager_->clusterState != Ivex::Notifications::CLUSTER_STARTUP) {
         if (!Become(Ivex::Notifications::CLUSTER_STARTUP)) {
            return -1;
         }
         // The slaves are gone after Startup, so the next operation that needs them joins them
         // anew. deadSlaveVmsUnknown_ may keep its old value: EnsureRegistered or
         // ApplyRegistrations sets it before it is read again.
         clusterJoined_ = false;
         registered_ = false;
         deadSlaveDead_ = false;
      }
      // Only complete-state notifications count here, and only the own host's 100 VMs are
      // expected, as no slave has joined yet.
      listener_->Expect(Fleet::kVmsPerHost, true);
      const Clock::time_point start = Clock::now();
      manager_->QueueClusterChange(Ivex::Notifications::CLUSTER_MASTER);
      Clock::time_point last;
      if (!listener_->WaitExpected(last)) {
         return Fail("the master's complete state was not republished");
      }
      return Seconds(start, last);
   }

   // The reason for the latest failure; a later success does not clear it, so it means something
   // only after an operation returned -1.
   const std::string& Error() const { return error_; }

private:
   // Returns -1 so that a timed operation can record its reason and leave in one statement.
   double Fail(const std::string& error)
   {
      error_ = error;
      return -1;
   }

   // The form for setup steps, which return bool. It also prints, because main exits without a
   // message of its own when Start fails.
   bool Failed(const std::string& error)
   {
      Fail(error);
      std::fprintf(stderr, "inventory bench: %s\n", error.c_str());
      return false;
   }

   // Waits until everything queued so far has run.
   bool Drain()
   {
      // Shared with the queued update, which may still run after the wait below has timed out and
      // this function has returned; a promise on the stack would be gone by then.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      manager_->EnqueueUpdate([done]() { done->set_value(); });
      return finished.wait_for(kWaitLimit) == std::future_status::ready || Failed("the update queue is stuck");
   }

   // The change has been carried out, not merely queued, when this returns true.
   bool Become(int32_t clusterState)
   {
      manager_->QueueClusterChange(clusterState);
      return Drain();
   }

   // The own host agent: 8 datastores and 100 VMs, reported once the manager
   // connected, then powered on through the host agent.
   bool StartOwnHost()
   {
      const std::string volumes = directory_.Path() + "/volumes";
      const std::string journal = directory_.Path() + "/journal";
      mkdir(volumes.c_str(), 0755);
      mkdir(journal.c_str(), 0755);
      FakeHost::Options options;
      options.hostId = Fleet::HostId(0);
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      host_.reset(new FakeHost(options));
      for (int datastore = 0; datastore < Fleet::kDatastoreCount; ++datastore) {
         host_->AddDatastore(Fleet::DatastoreName(datastore));
      }
      for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
         const std::string name = "vm-" + Fleet::VmName(0, vm);
         const std::string vmId = host_->CreateVmFiles(Fleet::DatastoreName(Fleet::DatastoreOf(0, vm)), name);
         // The messages, the matrix and the PowerOn calls below all use ids computed by Fleet, so
         // the host agent must hand out exactly these. That depends on creating the VMs in
         // ascending order.
         if (vmId != Fleet::VmId(0, vm) || host_->AddRegisteredVm(vmId) != Fleet::LocalVmMoId(vm)) {
            return Failed("the host agent names the own VMs otherwise");
         }
      }
      // The host agent and its report sink are in place before the manager starts and connects, so
      // that the first report has somewhere to go.
      host_->Install();
      host_->SetReportSink(OvoStandin::Hal::QueueOnInventory());
      manager_->Start();
      if (!listener_->WaitUntil([this]() { return OwnHostReported(false); })) {
         return Failed("the own host agent's report did not arrive");
      }
      for (int datastore = 0; datastore < Fleet::kDatastoreCount; ++datastore) {
         // Can be checked only after the report. The slaves' datastore reports and registrations
         // carry these same ids.
         if (manager_->GetDatastoreMoId(Fleet::DatastoreRoot(datastore)) != Fleet::DatastoreMoId(datastore)) {
            return Failed("the host agent names the datastores otherwise");
         }
      }
      for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
         Ref<Plexo::MoRef> task;
         // The task is not followed; the wait below looks at the power states in the inventory
         // instead.
         host_->GetVm().PowerOn(Fleet::LocalVmMoId(vm), task);
      }
      if (!listener_->WaitUntil([this]() { return OwnHostReported(true); })) {
         return Failed("the own VMs did not power on");
      }
      return true;
   }

   // The condition polled by WaitUntil: the agent is connected, all 8 datastores are known and all
   // 100 own VMs are listed, and also powered on if asked.
   bool OwnHostReported(bool poweredOn)
   {
      {
         // The field is read directly and so needs the lock; the block ends before the manager's
         // own methods are called.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         if (manager_->hostAgentCnxState != OvoInvtHost::Connected) {
            return false;
         }
      }
      if (manager_->GetLocalDatastoreCount() != Fleet::kDatastoreCount) {
         return false;
      }
      Inv::VmList vms;
      manager_->GetVmsOfHost(Inv::kLocalHostKey, vms);
      size_t counted = 0;
      for (const Ref<Inv::Vm>& vm : vms) {
         // An empty localPowerState compares unequal to POWERED_ON, so a VM whose state has not
         // been reported yet is not counted.
         if (!poweredOn || vm->localPowerState == std::optional<int32_t>(Inv::POWERED_ON)) {
            ++counted;
         }
      }
      return counted == static_cast<size_t>(Fleet::kVmsPerHost);
   }

   // Every VM message as a slave sends it, checked against the shared form
   // the plain program reads.
   bool BuildMessages()
   {
      // Built once and reused in every run, which keeps serialising out of the measured times.
      for (VmMessageKind kind : {VmMessageKind::Registration, VmMessageKind::PowerOff, VmMessageKind::PowerOn}) {
         std::vector<Ref<MsgLib::Msg>>& messages = messages_[kind];
         for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
            for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
               Ref<MsgLib::Msg> message = SlaveVmMessage(host, vm, kind);
               if (std::string(message->GetBuffer(), static_cast<size_t>(message->GetLength())) !=
                   Fleet::VmMessage(host, vm, kind)) {
                  return Failed("the record's text form differs from the plain program's");
               }
               // The order of appending is what Deliver indexes by, (host - 1) * kVmsPerHost + vm:
               // slave 3, VM 5 is entry 205.
               messages.push_back(message);
            }
         }
      }
      return true;
   }

   // Each message carries the id and the power state; only a registration adds CPUs, memory and
   // the datastore in use.
   static Ref<MsgLib::Msg> SlaveVmMessage(int host, int vm, VmMessageKind kind)
   {
      Ref<VmStateChange> change(new VmStateChange(Fleet::VmId(host, vm)));
      change->moId = Fleet::SlaveVmMoId(vm);
      change->pwrState = Fleet::PowerOf(kind);
      if (kind == VmMessageKind::Registration) {
         change->numCpu = Fleet::kVmCpus;
         change->configuredMemoryMB = Fleet::kVmMemoryMB;
         change->datastoresInUse = std::make_shared<Inv::Vm::DatastoresInUse>();
         (*change->datastoresInUse)[std::make_shared<Ivex::StringKey>(
            Fleet::DatastoreMoId(Fleet::DatastoreOf(host, vm)))] = false;
      }
      std::string text;
      change->Serialize(text);
      return Ivex::Notifications::MakeStateChangeMsg(change->GetMsgType(), text);
   }

   // The slaves live, each reporting the 8 datastores through its connection.
   bool JoinSlaves()
   {
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         // All slaves are declared live before the first of them reports a datastore.
         manager_->QueueSlaveStateChange(Fleet::HostId(host), Inv::SLAVE_LIVE);
      }
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         for (int datastore = 0; datastore < Fleet::kDatastoreCount; ++datastore) {
            Ref<DsStateChange> change(
               new DsStateChange(Fleet::DatastoreRoot(datastore), DsStateChange::Added, Inv::DATASTORE_TYPE_NFS));
            change->kelpdMoId = Fleet::DatastoreMoId(datastore);
            change->accessible = true;
            std::string text;
            change->Serialize(text);
            Ref<MsgLib::Msg> message = Ivex::Notifications::MakeStateChangeMsg(change->GetMsgType(), text);
            // The connection tells the manager which slave is speaking, as the datastore messages
            // are otherwise the same for all slaves.
            manager_->OnStateUpdateMsg(Connection(host), message.Get());
         }
      }
      clusterJoined_ = true;
      registered_ = false;
      deadSlaveDead_ = false;
      return Drain();
   }

   static Ref<Inv::DictionaryEntries> Entries(const std::vector<std::pair<int32_t, std::string>>& entries)
   {
      Ref<Inv::DictionaryEntries> array(Inv::DictionaryEntries::Create());
      for (const auto& entry : entries) {
         Ref<Ivex::DictionaryEntry> element(Ivex::DictionaryEntry::Create());
         element->SetIndex(entry.first);
         element->SetName(entry.second);
         array->Append(element.Get());
      }
      return array;
   }

   // Every VM may restart and migrate anywhere but on its own host.
   bool SetCompatMatrix()
   {
      std::vector<std::pair<int32_t, std::string>> hosts;
      std::vector<std::pair<int32_t, std::string>> vms;
      Ref<Plexo::DataArray<Ivex::VmCompatibility>> masks(Plexo::DataArray<Ivex::VmCompatibility>::Create());
      for (int host = 0; host < Fleet::kHostCount; ++host) {
         hosts.emplace_back(host, Fleet::HostId(host));
         // The mask depends on the host alone, so it is made once and given to all 100 of its VMs.
         const std::vector<uint8_t> mask = Fleet::RestartMask(host);
         for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
            vms.emplace_back(Fleet::VmIndex(host, vm), Fleet::VmId(host, vm));
            Ref<Ivex::VmCompatibility> compat(Ivex::VmCompatibility::Create());
            // Must be the index under which the VM stands in the dictionary, since that is what
            // ties a mask to a VM id.
            compat->SetIndex(Fleet::VmIndex(host, vm));
            compat->SetCompatMask(mask);
            masks->Append(compat.Get());
         }
      }
      Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
      dictionary->SetHosts(Entries(hosts).Get());
      dictionary->SetVms(Entries(vms).Get());
      Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
      matrix->SetRestartCompat(masks.Get());
      matrix->SetGlissenCompat(masks.Get());
      manager_->SetVmCompatMatrix(matrix, Ref<Inv::QuickDictionary>(new Inv::QuickDictionary(dictionary.Get())));
      return Drain();
   }

   // Valid for hosts 1 to kSlaveCount. Host 0 is the master, which has no connection, and its
   // index would wrap round.
   MsgConnection* Connection(int host) { return connections_[static_cast<size_t>(host - 1)].Get(); }

   static std::vector<int> AllSlaves()
   {
      std::vector<int> slaves;
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         slaves.push_back(host);
      }
      return slaves;
   }

   // Each slave's messages in its order, the slaves spread over the reader threads.
   void Deliver(const std::vector<int>& slaves, VmMessageKind kind)
   {
      const std::vector<Ref<MsgLib::Msg>>& messages = messages_[kind];
      // Never more readers than slaves: the redelivery for the one dying slave runs wholly on the
      // calling thread.
      const size_t readers = std::min(static_cast<size_t>(readers_), slaves.size());
      auto read = [&](size_t reader) {
         // Each reader steps over the others' slaves: with 4 readers, reader 1 takes indexes 1, 5,
         // 9, which are slaves 2, 6, 10. A slave belongs to one reader only, which keeps its
         // messages in order.
         for (size_t index = reader; index < slaves.size(); index += readers) {
            const int host = slaves[index];
            for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
               manager_->OnStateUpdateMsg(Connection(host),
                                          messages[static_cast<size_t>((host - 1) * Fleet::kVmsPerHost + vm)].Get());
            }
         }
      };
      std::vector<std::thread> threads;
      for (size_t reader = 1; reader < readers; ++reader) {
         // The reader number is copied because the loop goes on changing it; the lambda read can
         // be referenced because all threads are joined before it goes out of scope.
         threads.emplace_back([&read, reader]() {
            OvoTest::YoxThreadContext context;
            read(reader);
         });
      }
      read(0);
      // Joining shows only that the handler calls have returned. Updates they queued may still be
      // pending, so callers wait for the listener or Drain afterwards.
      for (std::thread& thread : threads) {
         thread.join();
      }
   }

   size_t VmCount()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->vms.size();
   }

   // The slaves' VMs leave the inventory as when each slave's host agent dropped them.
   void ForgetSlaveVms()
   {
      // Held over the whole removal, so that no other holder of the lock sees a fleet with only
      // some of the VMs gone.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      for (int host = 1; host <= Fleet::kSlaveCount; ++host) {
         for (int vm = 0; vm < Fleet::kVmsPerHost; ++vm) {
            manager_->RemoveVmFromHost(Fleet::VmId(host, vm), Fleet::HostId(host), true);
         }
      }
      registered_ = false;
   }

   // Does its work after ChangeRole, which leaves the manager Master but without slaves.
   bool EnsureCluster()
   {
      if (clusterJoined_) {
         return true;
      }
      return Become(Ivex::Notifications::CLUSTER_MASTER) && JoinSlaves();
   }

   // The untimed counterpart of ApplyRegistrations: it drains the queue instead of counting
   // notifications.
   bool EnsureRegistered()
   {
      if (!EnsureCluster()) {
         return false;
      }
      if (registered_) {
         return true;
      }
      Deliver(AllSlaves(), VmMessageKind::Registration);
      registered_ = true;
      power_ = VmMessageKind::Registration;
      // Had the slave been dead at this point, its VMs would still have to be reported again after
      // its return.
      deadSlaveVmsUnknown_ = deadSlaveDead_;
      return Drain();
   }

   // Live marks the slave's VMs unknown until it reports them again.
   bool EnsureDeadSlaveLive()
   {
      if (!deadSlaveDead_) {
         return true;
      }
      manager_->QueueSlaveStateChange(Fleet::HostId(Fleet::kDeadSlave), Inv::SLAVE_LIVE);
      deadSlaveDead_ = false;
      // Without registered VMs there is nothing that could be unknown.
      deadSlaveVmsUnknown_ = registered_;
      return Drain();
   }

   bool EnsureDeadSlaveVmsKnown()
   {
      if (!deadSlaveVmsUnknown_) {
         return true;
      }
      // Repeats the kind last delivered to the whole fleet, so this slave's VMs end in the same
      // state as the others and the next power change applies to all of them.
      Deliver({Fleet::kDeadSlave}, power_);
      deadSlaveVmsUnknown_ = false;
      return Drain();
   }

   // The untimed counterpart of MarkSlaveDead.
   bool EnsureDeadSlaveDead()
   {
      if (deadSlaveDead_) {
         return true;
      }
      manager_->QueueSlaveStateChange(Fleet::HostId(Fleet::kDeadSlave), Inv::SLAVE_DEAD);
      deadSlaveDead_ = true;
      deadSlaveVmsUnknown_ = registered_;
      return Drain();
   }

   // Includes the calling thread, which acts as reader 0; main passes at least what
   // StartBenchmarks returned, and stops when that is 0.
   const int readers_;
   // Declared before host_ and manager_, so the directory with the log, volumes and journal
   // outlives both.
   OvoTest::TempDir directory_;
   std::unique_ptr<FakeHost> host_;
   Ref<Inv::InventoryManagerImpl> manager_;
   Ref<VmNotifications> listener_;
   std::vector<Ref<SlaveConnection>> connections_;
   std::map<VmMessageKind, std::vector<Ref<MsgLib::Msg>>> messages_;
   std::string error_;
   // What the slaves' VMs and the dying slave are at now.
   bool clusterJoined_ = false;
   // These flags are the benchmark's own record and are not read back from the manager, so any
   // method that changes the slaves or their VMs has to update them too.
   bool registered_ = false;
   // The kind of message last delivered to all slaves; it decides the next power change and what a
   // revived slave reports.
   VmMessageKind power_ = VmMessageKind::Registration;
   bool deadSlaveDead_ = false;
   bool deadSlaveVmsUnknown_ = false;
};

} // namespace

int main(int argc, char** argv)
{
   int threads = OvoBench::StartBenchmarks(argc, argv);
   // A thread count of 0 means there is nothing to run, and the process ends with status 1.
   if (threads == 0) {
      return 1;
   }
   AgentInventory target(threads);
   if (!target.Start()) {
      return 1;
   }
   // The benchmarks are given the target itself, which therefore has to live until RunBenchmarks
   // returns.
   OvoBench::RegisterInventoryBenchmarks(target);
   OvoBench::RunBenchmarks("inventory manager on the host-layer stand-in, " + std::to_string(threads) +
                           " reader threads");
   return 0;
}
