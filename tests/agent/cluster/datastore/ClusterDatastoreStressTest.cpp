#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/common/OvoUtil.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/datastore/BoundUlmoUtils.h"
#include "tests/agent/cluster/datastore/LockTestSupport.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

constexpr uint32_t kSeed = 2026;

// Fails reads and writes of the file layer at random, each with its own odds
// out of 1000, from one seeded generator; counts what it decided.
class RandomFileFaults : public ClusterFileIO::DebugTagSource {
public:
   RandomFileFaults(uint32_t seed, int readPerMille, int writePerMille)
      : random_(seed), readPerMille_(readPerMille), writePerMille_(writePerMille)
   {
      data_ = Ivex::ClusterFileIODebugData::Create();
      data_->SetReadErrorCode("EIO");
      data_->SetWriteErrorCode("ENOSPC");
      ClusterFileIO::SetDebugTagSource(this);
   }
   ~RandomFileFaults() { ClusterFileIO::SetDebugTagSource(nullptr); }
   RandomFileFaults(const RandomFileFaults&) = delete;
   RandomFileFaults& operator=(const RandomFileFaults&) = delete;

   bool IsTagEnabled(const std::string& tag) override
   {
      const bool write = tag == "ClusterFileIO_WritesFail";
      std::lock_guard<std::mutex> guard(lock_);
      ++(write ? writes : reads);
      if (!enabled) {
         return false;
      }
      const bool fails = static_cast<int>(random_() % 1000) < (write ? writePerMille_ : readPerMille_);
      if (fails) {
         ++(write ? failedWrites : failedReads);
      }
      return fails;
   }
   void GetTagData(const std::string&, Ref<Ivex::DebugData>& out) override { out = data_.Get(); }

   void Enable(bool on)
   {
      std::lock_guard<std::mutex> guard(lock_);
      enabled = on;
   }
   std::string Counts()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::ostringstream text;
      text << reads << " reads (" << failedReads << " failed), " << writes << " writes (" << failedWrites
           << " failed)";
      return text.str();
   }

   int reads = 0;
   int writes = 0;
   int failedReads = 0;
   int failedWrites = 0;
   bool enabled = true;

private:
   std::mutex lock_;
   std::mt19937 random_;
   const int readPerMille_;
   const int writePerMille_;
   Ref<Ivex::ClusterFileIODebugData> data_;
};

// The list file's VMs as each good sync of it made them durable, taken
// while the sync is held at the kernel's door (no write can run then: one
// pass at a time).
class SyncedImages {
public:
   explicit SyncedImages(const std::string& listPath) : listPath_(listPath) {}

   void Take(int descriptor)
   {
      char target[4096];
      const ssize_t length =
         readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target - 1);
      if (length <= 0 || std::string(target, static_cast<size_t>(length)) != listPath_) {
         return;
      }
      // The sync stays held while a step takes the finished changes.
      std::lock_guard<std::mutex> step(stepFence_);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      std::lock_guard<std::mutex> guard(lock_);
      if (!file.Valid()) {
         problems_.push_back(file.Problems());
      }
      const std::vector<std::string> paths = file.Paths();
      images_.emplace_back(paths.begin(), paths.end());
   }
   // Held around a step: no image is taken meanwhile, so a change the step
   // hands over was finished after a sync counted before it.
   std::mutex& StepFence() { return stepFence_; }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return images_.size();
   }
   // Whether one of the two images before the first 'before' ones holds (or
   // lacks) the VM: a pass finishes after its sync, and the step fence keeps
   // that sync among the ones counted before the step.
   bool RecentlyDurable(size_t before, const std::string& vm, bool isProtected)
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (size_t back = 1; back <= 2 && back <= before; ++back) {
         if ((images_[before - back].count(vm) != 0) == isProtected) {
            return true;
         }
      }
      return false;
   }
   // The VM in the last images around 'before' ('+' held, '-' not), for a failure's message.
   std::string History(size_t before, const std::string& vm)
   {
      std::lock_guard<std::mutex> guard(lock_);
      const size_t first = before > 8 ? before - 8 : 0;
      std::string text = "images " + std::to_string(first) + ".." + std::to_string(images_.size()) + " (" +
                         std::to_string(before) + " before the step): ";
      for (size_t index = first; index < images_.size(); ++index) {
         text += index == before ? "|" : "";
         text += images_[index].count(vm) != 0 ? '+' : '-';
      }
      return text;
   }
   std::vector<std::string> Problems()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return problems_;
   }

private:
   const std::string listPath_;
   std::mutex stepFence_;
   std::mutex lock_;
   std::vector<std::set<std::string>> images_;
   std::vector<std::string> problems_;
};

// A thread of the test's own that runs the datastore's queued I/O until told
// to stop, its fsync calls failed at random through a syscall gate.
class IoRunner {
public:
   IoRunner(OvoTest::FakeDatastoreManager& manager, SyncedImages& images, uint32_t seed, int syncFailPerMille)
      : images_(images), random_(seed), syncFailPerMille_(syncFailPerMille)
   {
      runner_ = std::thread([this, &manager] {
         OvoTest::YoxThreadContext context;
         gate_.TrapThisThread({SYS_fsync});
         while (!stop_.load()) {
            manager.RunIo();
            manager.RunWorkItems();
            std::this_thread::yield();
         }
         done_ = true;
      });
      // The gate's own answer, final once the runner has tried.
      trapped_ = gate_.WaitTrapped();
      if (trapped_) {
         answering_ = std::thread([this] { Answer(); });
      }
   }
   ~IoRunner() { Stop(); }
   IoRunner(const IoRunner&) = delete;
   IoRunner& operator=(const IoRunner&) = delete;

   void Stop()
   {
      stop_ = true;
      if (runner_.joinable()) {
         runner_.join();
      }
      if (answering_.joinable()) {
         answering_.join();
      }
   }
   bool Trapped() const { return trapped_; }
   int TrapError() { return gate_.Error(); }

   std::atomic<int> syncs{0};
   std::atomic<int> failedSyncs{0};
   std::atomic<bool> failSyncs{true};

private:
   void Answer()
   {
      Files::SyscallGate::Call call;
      for (;;) {
         // False once the runner thread is gone (or after a quiet while).
         if (!gate_.Next(call)) {
            if (done_.load()) {
               return;
            }
            continue;
         }
         ++syncs;
         if (failSyncs.load() && static_cast<int>(random_() % 1000) < syncFailPerMille_) {
            ++failedSyncs;
            gate_.Fail(call, EIO);
         } else {
            images_.Take(static_cast<int>(call.args[0]));
            gate_.Let(call);
         }
      }
   }

   Files::SyscallGate gate_;
   SyncedImages& images_;
   std::mt19937 random_;
   const int syncFailPerMille_;
   std::atomic<bool> stop_{false};
   std::atomic<bool> done_{false};
   bool trapped_ = false;
   std::thread runner_;
   std::thread answering_;
};

// A worker that runs until the test's stop flag is set; leaving the scope
// (a fatal assertion's return included) sets the flag and joins it.
class StoppedOnExit {
public:
   template <typename Body>
   StoppedOnExit(std::atomic<bool>& stop, Body body) : stop_(stop), thread_(std::move(body))
   {
   }
   ~StoppedOnExit() { Join(); }
   StoppedOnExit(const StoppedOnExit&) = delete;
   StoppedOnExit& operator=(const StoppedOnExit&) = delete;

   void Join()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   std::atomic<bool>& stop_;
   std::thread thread_;
};

::testing::AssertionResult BothTrapped(IoRunner& a, IoRunner& b)
{
   if (a.Trapped() && b.Trapped()) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "this kernel refuses the seccomp listener: " << std::strerror(a.TrapError())
                                        << " / " << std::strerror(b.TrapError());
}

// The text after the leading path, as the cluster manager hands it on.
std::shared_ptr<std::istream> AfterPath(const std::string& text)
{
   std::shared_ptr<std::istream> stream(new std::istringstream(text));
   std::string path;
   EXPECT_TRUE(Ivex::ReadString(*stream, path)) << text;
   return stream;
}

class ClusterDatastoreStressTest : public OvoTest::LockFixture {
protected:
   static constexpr int kVms = 24;

   std::string Vm(int index) const { return VmPath("vm" + std::to_string(index)); }

   void FillInventory()
   {
      std::lock_guard<std::mutex> guard(manager.lock);
      for (int index = 0; index < kVms; ++index) {
         Ivex::Cluster::InventoryVm vm;
         vm.vmId = Vm(index);
         vm.memReservation = 100 + index;
         vm.cpuReservation = 10 + index;
         manager.inventoryVms[Vm(index)] = vm;
      }
   }

   // The management server's first list: the first half of the VMs protected.
   void SetFirstProtectList(ClusterDatastore& datastore)
   {
      Ref<Ivex::Cluster::DWProtectList> first(new Ivex::Cluster::DWProtectList(1, true));
      for (int index = 0; index < kVms / 2; ++index) {
         first->vms[Vm(index)] = true;
      }
      datastore.SetProtectList(first, false);
   }

   // A complete list protecting each VM or not at random.
   Ref<Ivex::Cluster::DWProtectList> RandomCompleteList(std::mt19937& random, int64_t version)
   {
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(version, true));
      for (int index = 0; index < kVms; ++index) {
         if (random() % 2 == 0) {
            list->vms[Vm(index)] = true;
         }
      }
      return list;
   }

   // One step under the step fence: a change it finishes must have been made
   // durable by a good sync counted before it.
   void StepFinishingOnlyDurableChanges(ClusterDatastore& datastore, SyncedImages& images, int& finishedChanges)
   {
      size_t synced = 0;
      HandedOver finished;
      {
         std::lock_guard<std::mutex> fence(images.StepFence());
         synced = images.Count();
         finished = Step(datastore);
      }
      for (const auto& vms : {std::make_pair(&finished.protectedChanges, true),
                              std::make_pair(&finished.unprotectedChanges, false)}) {
         for (const std::string& vm : *vms.first) {
            ++finishedChanges;
            ASSERT_TRUE(images.RecentlyDurable(synced, vm, vms.second))
               << vm << (vms.second ? " finished protected" : " finished unprotected") << " before a good sync; "
               << images.History(synced, vm);
         }
      }
   }

   // Until no I/O is queued or outstanding on the datastore, or the bound passed.
   void WaitForIdle(ClusterDatastore& datastore, std::chrono::milliseconds bound)
   {
      const auto until = std::chrono::steady_clock::now() + bound;
      while (std::chrono::steady_clock::now() < until) {
         if (manager.QueuedIoCount() == 0) {
            YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
            if (!datastore.HasIoInProgress()) {
               return;
            }
         }
         std::this_thread::yield();
      }
   }

   // Every VM the list holds as protected (its path index and slot agreeing)
   // must be on disk in that slot with the same values, and the file must
   // decode; called only while no pass can write the file.
   void CheckFileHoldsFinishedState(const std::string& path,
                                    const std::vector<std::pair<std::string, Ref<VmProtectionState>>>& bySlot,
                                    int& checks)
   {
      const Files::ListFile file = Files::ReadListFile(path);
      ASSERT_TRUE(file.Valid()) << file.Problems();
      ++checks;
      for (size_t slot = 0; slot < bySlot.size(); ++slot) {
         const Ref<VmProtectionState>& state = bySlot[slot].second;
         if (!state) {
            continue;
         }
         ASSERT_LT(slot, file.slots.size()) << bySlot[slot].first << " finished beyond the file's count";
         ASSERT_TRUE(file.slots[slot]) << bySlot[slot].first << " finished in slot " << slot << " but not on disk";
         EXPECT_EQ(bySlot[slot].first, file.slots[slot]->cfgPath) << "slot " << slot;
         const std::optional<int64_t> memory =
            state->memReservation.IsSet() ? std::optional<int64_t>(state->memReservation.GetValue()) : std::nullopt;
         EXPECT_EQ(memory, file.slots[slot]->memReservation) << bySlot[slot].first << " finished with values never synced";
      }
   }

   OvoTest::DatastoreSlaves slaves;
};

// The master's loop, protection changes, stray handlers and two I/O threads
// on one datastore, with reads, writes and syncs failing at random.
TEST_F(ClusterDatastoreStressTest, OneDatastoreKeepsItsInvariantsUnderConcurrentWorkAndFaults)
{
   SCOPED_TRACE("seed " + std::to_string(kSeed));
   FillInventory();
   MakeAgentDirectory();
   Ref<ClusterDatastore> datastore = Make(1);
   datastore->SetMountedLocally(true, true);
   SetFirstProtectList(*datastore);

   RandomFileFaults faults(kSeed, 15, 30);
   SyncedImages images(ListPath());
   IoRunner ioA(manager, images, kSeed + 1, 40);
   IoRunner ioB(manager, images, kSeed + 2, 40);
   ASSERT_TRUE(BothTrapped(ioA, ioB));

   std::atomic<bool> stop{false};
   std::atomic<int> protectionActions{0};
   std::atomic<int> handlerCalls{0};

   // The management server's lists and the inventory's attribute changes.
   StoppedOnExit protection(stop, [&] {
      OvoTest::YoxThreadContext context;
      std::mt19937 random(kSeed + 3);
      int64_t version = 1;
      while (!stop.load()) {
         const uint32_t action = random() % 10;
         if (action < 3) {
            datastore->SetProtectList(RandomCompleteList(random, ++version), false);
         } else if (action < 5) {
            Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(++version, false));
            list->vms[Vm(static_cast<int>(random() % kVms))] = random() % 3 != 0;
            datastore->SetProtectList(list, false);
         } else {
            Ref<VmProtectionChange> change(new VmProtectionChange);
            change->cfgPath = Vm(static_cast<int>(random() % kVms));
            change->memReservation.Carry(Lattix::Optional<int64_t>(static_cast<int64_t>(random() % 5000)));
            datastore->QueueVmProtectionChange(change);
         }
         ++protectionActions;
         std::this_thread::yield();
      }
   });

   // Messages from a peer that is neither proxy slave nor master: replies,
   // requests and releases that must change nothing.
   Ref<OvoTest::CapturingConnection> stranger(new OvoTest::CapturingConnection);
   StoppedOnExit handlers(stop, [&] {
      OvoTest::YoxThreadContext context;
      std::mt19937 random(kSeed + 4);
      while (!stop.load()) {
         switch (random() % 3) {
         case 0: {
            std::istringstream reply(" 1");
            datastore->ProcessProtectionChangeReply(stranger.Get(), reply);
            break;
         }
         case 1: {
            auto request = std::make_shared<std::istringstream>(" 0 1 4 1 6 /x/a/b 2 0 7");
            EXPECT_FALSE(datastore->BeginRemoteProtectionChange(stranger.Get(), request));
            break;
         }
         default:
            datastore->ProcessDatastoreReleased(static_cast<int32_t>(random() % 4), stranger.Get());
            break;
         }
         ++handlerCalls;
         std::this_thread::yield();
      }
   });

   // The master's loop on this thread: one step per second of agent time,
   // for three seconds once the run has seen enough (fifteen at most).
   const auto start = std::chrono::steady_clock::now();
   int steps = 0;
   int fileChecks = 0;
   int acquisitions = 0;
   int maxIoCount = 0;
   int finishedChanges = 0;
   Ref<ProtectedListInfo> seen;
   std::mt19937 pace(kSeed + 5);
   for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (HasFatalFailure() || elapsed > std::chrono::seconds(15) ||
          (elapsed > std::chrono::seconds(3) && acquisitions > 1 && fileChecks > 10 && finishedChanges > 10)) {
         break;
      }
      clock.Advance(1000000);
      ASSERT_NO_FATAL_FAILURE(StepFinishingOnlyDurableChanges(*datastore, images, finishedChanges));
      ++steps;
      // Mostly the step's work is done before the next second; now and then
      // the loop runs ahead, so that I/O outlives its time-out.
      if (pace() % 8 != 0) {
         WaitForIdle(*datastore, std::chrono::milliseconds(100));
      }
      Ref<ProtectedListInfo> list = datastore->GetProtectedListForTest();
      if (!list) {
         continue;
      }
      if (list != seen) {
         // The cluster manager takes the protected VMs of each new lock.
         seen = list;
         ++acquisitions;
         std::vector<Ivex::Cluster::InventoryVm> vms;
         std::set<std::string> protect;
         std::set<std::string> unprotect;
         datastore->GetProtectedVms(vms, protect, unprotect);
      }
      std::vector<std::pair<std::string, Ref<VmProtectionState>>> bySlot;
      int32_t ioCount = 0;
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         ioCount = list->ioCount;
         // A released list has lost its file; a deferred release keeps its I/O count.
         if (ioCount == 0 && list->file) {
            bySlot.resize(list->slots.size());
            for (const auto& entry : list->pathToIndex) {
               const Ref<VmProtectionState>& state = list->slots[entry.second];
               if (state && state->isProtected) {
                  bySlot[entry.second] = {entry.first, state};
               }
            }
         }
      }
      ASSERT_GE(ioCount, 0);
      // A local master runs one pass or check at a time.
      ASSERT_LE(ioCount, 1);
      maxIoCount = std::max(maxIoCount, static_cast<int>(ioCount));
      if (!bySlot.empty()) {
         // Only this thread's steps start a pass: the file stays as it is.
         CheckFileHoldsFinishedState(list->path, bySlot, fileChecks);
      }
   }
   protection.Join();
   handlers.Join();

   // Quiet down without faults: the last passes settle and the file decodes.
   faults.Enable(false);
   ioA.failSyncs = false;
   ioB.failSyncs = false;
   ioA.Stop();
   ioB.Stop();
   for (int settle = 0; settle < 200; ++settle) {
      clock.Advance(1000000);
      Step(*datastore);
      manager.RunIo();
      Ref<ProtectedListInfo> list = datastore->GetProtectedListForTest();
      if (!list || !datastore->GetPendingChangesForTest().empty()) {
         continue;
      }
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      if (list->ioCount == 0) {
         break;
      }
   }
   Ref<ProtectedListInfo> last = datastore->GetProtectedListForTest();
   if (last && last->file) {
      const Files::ListFile file = Files::ReadListFile(last->path);
      EXPECT_TRUE(file.Valid()) << file.Problems();
   }
   EXPECT_TRUE(stranger->sent.empty()) << "nothing answers a stranger";
   EXPECT_EQ(std::vector<std::string>{}, images.Problems()) << "every synced file decodes";

   const std::string summary = std::to_string(steps) + " steps, " + std::to_string(acquisitions) +
                               " acquisitions, " + std::to_string(fileChecks) + " file checks, " +
                               std::to_string(finishedChanges) + " finished changes, " +
                               std::to_string(protectionActions.load()) + " protection actions, " +
                               std::to_string(handlerCalls.load()) + " stray messages, " + faults.Counts() + ", " +
                               std::to_string(ioA.syncs + ioB.syncs) + " syncs (" +
                               std::to_string(ioA.failedSyncs + ioB.failedSyncs) + " failed)";
   std::cout << "[ stress   ] seed " << kSeed << ": " << summary << std::endl;
   // The run must have reached the states it is about.
   EXPECT_GT(acquisitions, 1) << summary;
   EXPECT_GT(fileChecks, 10) << summary;
   EXPECT_GT(finishedChanges, 10) << summary;
   EXPECT_GT(faults.failedWrites + ioA.failedSyncs + ioB.failedSyncs, 0) << summary;
   EXPECT_EQ(1, maxIoCount) << summary;
}

// The two cluster managers' message handling between a master that reaches
// the datastore only through a slave and that slave's datastore: the test's
// pump hands each message on as the receiving manager does.
class MessagePump {
public:
   // The slave's replies (20 in its failure form, 22) take their place on
   // the connection among its other messages, as the transport keeps them.
   static constexpr int32_t kFailedAcquireType = 1020;

   MessagePump(Ivex::Cluster::ClusterDatastore& master, Ivex::Cluster::ClusterDatastore& slave,
               OvoTest::CapturingConnection& toSlave, OvoTest::CapturingConnection& toMaster,
               OvoTest::FakeDatastoreManager& manager)
      : master_(master), slave_(slave), toSlave_(toSlave), toMaster_(toMaster), manager_(manager)
   {
      manager_.onReply = [this](const OvoTest::FakeDatastoreManager::Reply& reply) {
         std::string text = reply.text;
         int32_t type = reply.type;
         if (reply.type == Files::kAcquireReplyType) {
            type = kFailedAcquireType;
            text = std::to_string(reply.codes[0]) + " " + std::to_string(reply.codes[1]) + " " + reply.text;
         }
         Ref<MsgLib::Msg> message(new MsgLib::Msg(static_cast<uint32_t>(text.size()), static_cast<uint32_t>(type)));
         std::memcpy(message->GetData(), text.data(), text.size());
         reply.connection->Send(message);
      };
   }
   ~MessagePump() { manager_.onReply = nullptr; }
   MessagePump(const MessagePump&) = delete;
   MessagePump& operator=(const MessagePump&) = delete;

   // Everything sent so far; false when a payload did not decode.
   bool Pump(std::string& problem)
   {
      bool moved = true;
      while (moved) {
         moved = false;
         for (const Ref<MsgLib::Msg>& message : toSlave_.TakeSent()) {
            moved = true;
            if (!ToSlave(static_cast<int32_t>(message->GetType()),
                         std::string(message->GetData(), message->GetDataLength()), problem)) {
               return false;
            }
         }
         for (const Ref<MsgLib::Msg>& message : toMaster_.TakeSent()) {
            moved = true;
            if (!ToMaster(static_cast<int32_t>(message->GetType()),
                          std::string(message->GetData(), message->GetDataLength()), problem)) {
               return false;
            }
         }
      }
      return true;
   }

   int messages = 0;

private:
   bool ToSlave(int32_t type, const std::string& payload, std::string& problem)
   {
      ++messages;
      if (type == Files::kAcquireType) {
         Files::Acquire request;
         if (!Files::DecodeAcquire(payload, request, problem)) {
            return false;
         }
         std::string path;
         const int32_t result = slave_.BeginRemoteAcquire(request.instanceId, request.onlyIfProtectedList,
                                                          request.useRetryQueue, &toMaster_, path);
         if (result != 0) {
            master_.SlaveDatastoreAcquireComplete(&toSlave_, result, 0, request.path, nullptr);
         }
         return true;
      }
      if (type == Files::kReleasedType) {
         Files::CodeAndPath released;
         if (!Files::DecodeCodeAndPath(payload, released, problem)) {
            return false;
         }
         slave_.ProcessDatastoreReleased(released.code, &toMaster_);
         return true;
      }
      if (type == Files::kProtectionChangeType) {
         Files::ProtectionChange request;
         if (!Files::DecodeProtectionChange(payload, request, problem)) {
            return false;
         }
         if (!slave_.BeginRemoteProtectionChange(&toMaster_, AfterPath(payload))) {
            // The slave's manager refuses it on the same connection.
            const std::string refused = Files::LongForm(request.path) + " 0 0 0";
            Ref<MsgLib::Msg> reply(new MsgLib::Msg(static_cast<uint32_t>(refused.size()),
                                                   static_cast<uint32_t>(Files::kProtectionChangeReplyType)));
            std::memcpy(reply->GetData(), refused.data(), refused.size());
            toMaster_.Send(reply);
         }
         return true;
      }
      problem = "message " + std::to_string(type) + " to the slave";
      return false;
   }

   bool ToMaster(int32_t type, const std::string& payload, std::string& problem)
   {
      ++messages;
      if (type == Files::kProtectionChangeReplyType) {
         master_.ProcessProtectionChangeReply(&toSlave_, *AfterPath(payload));
         return true;
      }
      if (type == kFailedAcquireType) {
         std::istringstream text(payload);
         int32_t result = 0;
         int32_t detail = 0;
         text >> result >> detail;
         std::string path;
         std::getline(text >> std::ws, path);
         master_.SlaveDatastoreAcquireComplete(&toSlave_, result, detail, path, nullptr);
         return true;
      }
      if (type == Files::kAcquireReplyType) {
         Files::AcquireReply decoded;
         if (!Files::DecodeAcquireReply(payload, decoded, problem)) {
            return false;
         }
         Ivex::Cluster::ClusterManagerImpl::AcquireReply reply;
         if (!Ivex::Cluster::ClusterManagerImpl::ReadAcquireDatastoreReply(
                payload.data(), static_cast<uint32_t>(payload.size()), reply)) {
            problem = "the master's reader refused a type 20 reply";
            return false;
         }
         master_.SlaveDatastoreAcquireComplete(&toSlave_, reply.resultCode, reply.detailCode, reply.path, reply.list);
         return true;
      }
      Files::CodeAndPath message;
      if (!Files::DecodeCodeAndPath(payload, message, problem)) {
         return false;
      }
      if (type == Files::kReleasedType) {
         master_.ProcessDatastoreReleased(message.code, &toSlave_);
      } else if (type == Files::kLostLockType) {
         master_.ProcessLostLockMsg(&toSlave_, message.code);
      } else {
         problem = "message " + std::to_string(type) + " to the master";
         return false;
      }
      return true;
   }

   Ivex::Cluster::ClusterDatastore& master_;
   Ivex::Cluster::ClusterDatastore& slave_;
   OvoTest::CapturingConnection& toSlave_;
   OvoTest::CapturingConnection& toMaster_;
   OvoTest::FakeDatastoreManager& manager_;
};

// A master acquiring and updating the list through its proxy slave: both
// loops, the protection changes, messages 19 to 23 between them and the
// slave's I/O with random read, write and sync failures.
TEST_F(ClusterDatastoreStressTest, AMasterAndItsProxySlaveKeepTheirInvariantsUnderFaults)
{
   SCOPED_TRACE("seed " + std::to_string(kSeed));
   FillInventory();
   MakeAgentDirectory();
   {
      Files::Slots slots;
      for (int index = 0; index < kVms / 3; ++index) {
         slots.push_back(Files::FullEntry(Vm(index)));
      }
      Files::WriteBytes(ListPath(), Files::EncodeListFile(1, slots));
   }
   Ref<OvoTest::CapturingConnection> toSlave(new OvoTest::CapturingConnection);
   Ref<OvoTest::CapturingConnection> toMaster(new OvoTest::CapturingConnection);
   Ref<Ivex::Cluster::ClusterSlave> proxy = slaves.Make("host-2", toSlave.Get());
   Ref<ClusterDatastore> master = Make(1);
   master->AddMountHost(proxy, true);
   Ref<ClusterDatastore> slave = Make(1);
   slave->SetMountedLocally(true, true);
   SetFirstProtectList(*master);
   MessagePump pump(*master, *slave, *toSlave, *toMaster, manager);

   RandomFileFaults faults(kSeed + 10, 10, 20);
   SyncedImages images(ListPath());
   IoRunner ioA(manager, images, kSeed + 11, 30);
   IoRunner ioB(manager, images, kSeed + 12, 30);
   ASSERT_TRUE(BothTrapped(ioA, ioB));

   std::atomic<bool> stop{false};
   StoppedOnExit protection(stop, [&] {
      OvoTest::YoxThreadContext context;
      std::mt19937 random(kSeed + 13);
      int64_t version = 1;
      while (!stop.load()) {
         if (random() % 3 == 0) {
            master->SetProtectList(RandomCompleteList(random, ++version), false);
         } else {
            Ref<VmProtectionChange> change(new VmProtectionChange);
            change->cfgPath = Vm(static_cast<int>(random() % kVms));
            change->memReservation.Carry(Lattix::Optional<int64_t>(static_cast<int64_t>(random() % 5000)));
            master->QueueVmProtectionChange(change);
         }
         std::this_thread::yield();
      }
   });

   // Both loops on this thread, one step per second of agent time, the pump
   // after each step; three seconds once the run has seen enough (fifteen at most).
   const auto start = std::chrono::steady_clock::now();
   int steps = 0;
   int locks = 0;
   int finishedChanges = 0;
   int requests = 0;
   Ref<ProtectedListInfo> seen;
   std::mt19937 pace(kSeed + 14);
   for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (HasFatalFailure() || elapsed > std::chrono::seconds(15) ||
          (elapsed > std::chrono::seconds(3) && locks > 2 && finishedChanges > 10)) {
         break;
      }
      clock.Advance(1000000);
      // The master's changes become durable through the slave's syncs.
      ASSERT_NO_FATAL_FAILURE(StepFinishingOnlyDurableChanges(*master, images, finishedChanges));
      slave->CheckLockAsSlave();
      ++steps;
      std::string problem;
      const auto pumpUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      do {
         ASSERT_TRUE(pump.Pump(problem)) << problem;
         if (pace() % 8 == 0) {
            break;
         }
         std::this_thread::yield();
      } while (std::chrono::steady_clock::now() < pumpUntil &&
               (manager.QueuedIoCount() != 0 || [&] {
                  YoxMutex::ScopedLock hold(master->GetDatastoreLock());
                  return master->HasIoInProgress();
               }()));
      Ref<ProtectedListInfo> list = master->GetProtectedListForTest();
      Ref<ProtectedListInfo> held = slave->GetProtectedListForTest();
      int32_t masterIo = 0;
      int32_t remoteState = 0;
      int32_t slaveIo = 0;
      if (list) {
         YoxMutex::ScopedLock hold(master->GetDatastoreLock());
         masterIo = list->ioCount;
         remoteState = list->remoteUpdateState;
      }
      if (held) {
         YoxMutex::ScopedLock hold(slave->GetDatastoreLock());
         slaveIo = held->ioCount;
      }
      ASSERT_GE(masterIo, 0);
      ASSERT_LE(masterIo, 1) << "one master pass at a time";
      ASSERT_GE(remoteState, 0);
      ASSERT_LE(remoteState, masterIo) << "a request outstanding is I/O outstanding";
      ASSERT_GE(slaveIo, 0);
      requests += remoteState;
      if (list && list != seen) {
         seen = list;
         ++locks;
         std::vector<Ivex::Cluster::InventoryVm> vms;
         std::set<std::string> protect;
         std::set<std::string> unprotect;
         master->GetProtectedVms(vms, protect, unprotect);
      }
   }
   protection.Join();
   faults.Enable(false);
   ioA.failSyncs = false;
   ioB.failSyncs = false;
   ioA.Stop();
   ioB.Stop();
   std::string problem;
   EXPECT_TRUE(pump.Pump(problem)) << problem;
   manager.RunIo();
   EXPECT_TRUE(pump.Pump(problem)) << problem;
   const Files::ListFile file = Files::ReadListFile(ListPath());
   EXPECT_TRUE(file.Valid()) << file.Problems();
   EXPECT_EQ(std::vector<std::string>{}, images.Problems()) << "every synced file decodes";

   const std::string summary = std::to_string(steps) + " steps, " + std::to_string(locks) + " locks through the slave, " +
                               std::to_string(finishedChanges) + " finished changes, " +
                               std::to_string(pump.messages) + " messages, " + faults.Counts() + ", " +
                               std::to_string(ioA.syncs + ioB.syncs) + " syncs (" +
                               std::to_string(ioA.failedSyncs + ioB.failedSyncs) + " failed)";
   std::cout << "[ stress   ] seed " << kSeed + 10 << ": " << summary << std::endl;
   EXPECT_GT(locks, 2) << summary;
   EXPECT_GT(finishedChanges, 10) << summary;
   EXPECT_GT(requests, 0) << summary;
   // The slave lets go of its own file: nothing left open.
   YoxMutex::ScopedLock hold(slave->GetDatastoreLock());
   slave->Release(false);
}

// A thread that runs the queued I/O once, each of its writes to the list
// file held at the kernel's door until the test lets it go (its other
// writes run).
class GatedIo {
public:
   GatedIo(OvoTest::FakeDatastoreManager& manager, int listDescriptor) : listDescriptor_(listDescriptor)
   {
      thread_ = std::thread([this, &manager] {
         OvoTest::YoxThreadContext context;
         if (gate_.TrapThisThread({SYS_write, SYS_pwrite64})) {
            manager.RunIo();
         }
      });
      trapped_ = gate_.WaitTrapped();
   }
   ~GatedIo() { Finish(); }
   GatedIo(const GatedIo&) = delete;
   GatedIo& operator=(const GatedIo&) = delete;

   bool Trapped() const { return trapped_; }
   // The next write to the list file, held; false once the thread is done.
   bool NextListWrite(Files::SyscallGate::Call& call)
   {
      while (gate_.Next(call)) {
         if (static_cast<int>(call.args[0]) == listDescriptor_) {
            return true;
         }
         gate_.Let(call);
      }
      return false;
   }
   void Let(const Files::SyscallGate::Call& call) { gate_.Let(call); }
   // Every further call runs; back once the thread is done.
   void Finish()
   {
      if (trapped_) {
         gate_.LetAll();
      }
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   const int listDescriptor_;
   Files::SyscallGate gate_;
   bool trapped_ = false;
   std::thread thread_;
};

// A slave holding the lock for its master proves it with the cluster
// file-system utilities bound (the proof reads, writes back and syncs the
// list file) while the master's protection requests arrive: a request during
// a proof's write, a proof coming due during a request's write, or both at
// once on two threads. Every request is answered only once it is on disk, and
// the file always reads as the requests made it.
TEST_F(ClusterDatastoreStressTest, ASlaveProvingItsLockWhileItsMasterUpdatesTheListKeepsTheFileWhole)
{
   constexpr uint32_t kRoundSeed = kSeed + 20;
   constexpr int kSlots = 6;
   constexpr int kRounds = 60;
   SCOPED_TRACE("seed " + std::to_string(kRoundSeed));
   OvoTest::BoundUlmoUtils ulmo;
   ASSERT_TRUE(ulmo.Bound());
   MakeAgentDirectory();
   Files::Slots model(kSlots);
   model[0] = Files::FullEntry(Vm(0));
   uint64_t version = 3;
   Files::WriteBytes(ListPath(), Files::EncodeListFile(version, model));
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> slave = Make(1);
   slave->SetMountedLocally(true, true);
   std::string path;
   ASSERT_EQ(0, slave->BeginRemoteAcquire(1, false, false, master.Get(), path));
   manager.RunIo();
   Ref<ProtectedListInfo> held = slave->GetProtectedListForTest();
   ASSERT_TRUE(held && held->file);
   const int listDescriptor = held->file->GetDescriptor();
   const std::string verified = "Verified lock for " + root.Path();

   std::mt19937 random(kRoundSeed);
   int overlaps = 0;
   int proofs = 0;
   int kinds[3] = {0, 0, 0};
   for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // One to three slots, each protected with new values or cleared.
      Files::ProtectionChange request;
      request.path = root.Path();
      request.numRecords = kSlots;
      ++version;
      std::set<int> chosen;
      const size_t count = 1 + random() % 3;
      while (chosen.size() < count) {
         chosen.insert(static_cast<int>(random() % kSlots));
      }
      Files::Slots next = model;
      for (int slot : chosen) {
         Files::ProtectionRecord record;
         record.slot = slot;
         record.version = static_cast<int64_t>(version);
         record.protect = random() % 3 != 0;
         record.vm.cfgPath = Vm(slot);
         if (record.protect) {
            record.vm = Files::FullEntry(Vm(slot));
            record.vm.memReservation = static_cast<int64_t>(random() % 5000);
            next[static_cast<size_t>(slot)] = record.vm;
         } else {
            next[static_cast<size_t>(slot)] = std::nullopt;
         }
         request.records.push_back(record);
      }
      const std::string text = Files::EncodeProtectionChange(request);
      const size_t verifiedBefore = Occurrences(log.Text(), verified);
      manager.replies.clear();
      clock.Advance(slave->GetTimes().lockVerifyTime);
      bool proved = false;
      const uint32_t kind = random() % 3;
      ++kinds[kind];
      if (kind == 0) {
         // The request arrives while the proof's write is held.
         slave->CheckLockAsSlave();
         ASSERT_EQ(1u, manager.QueuedIoCount());
         GatedIo proof(manager, listDescriptor);
         if (!proof.Trapped()) {
            GTEST_SKIP() << "this kernel offers no system-call listener";
         }
         Files::SyscallGate::Call proofWrite;
         ASSERT_TRUE(proof.NextListWrite(proofWrite));
         ASSERT_TRUE(slave->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
         GatedIo second(manager, listDescriptor);
         Files::SyscallGate::Call requestWrite;
         const bool overlapped = second.NextListWrite(requestWrite);
         overlaps += overlapped ? 1 : 0;
         // The proof's write lands first, as that of a proof a moment ahead.
         proof.Let(proofWrite);
         proof.Finish();
         if (overlapped) {
            second.Let(requestWrite);
         }
         second.Finish();
         proved = true;
      } else if (kind == 1) {
         // The proof comes due while the request's first write is held: none starts.
         ASSERT_TRUE(slave->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
         GatedIo update(manager, listDescriptor);
         if (!update.Trapped()) {
            GTEST_SKIP() << "this kernel offers no system-call listener";
         }
         Files::SyscallGate::Call write;
         ASSERT_TRUE(update.NextListWrite(write));
         slave->CheckLockAsSlave();
         EXPECT_EQ(0u, manager.QueuedIoCount()) << "a proof started during the request";
         update.Let(write);
         update.Finish();
      } else {
         // Both queued, run by two threads at once.
         slave->CheckLockAsSlave();
         ASSERT_TRUE(slave->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
         ASSERT_EQ(2u, manager.QueuedIoCount());
         auto run = [this] {
            OvoTest::YoxThreadContext context;
            manager.RunIo();
         };
         std::thread first(run);
         std::thread second(run);
         first.join();
         second.join();
         proved = true;
      }
      manager.RunIo();
      model = next;
      proofs += proved ? 1 : 0;

      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(1, manager.replies[0].codes[0]) << manager.replies[0].text;
      const Files::ListFile file = Files::ReadListFile(ListPath());
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(version, file.version);
      ASSERT_EQ(model.size(), file.slots.size());
      for (size_t slot = 0; slot < model.size(); ++slot) {
         EXPECT_EQ(model[slot].has_value(), file.slots[slot].has_value()) << "slot " << slot;
         if (model[slot] && file.slots[slot]) {
            EXPECT_TRUE(*model[slot] == *file.slots[slot]) << "slot " << slot;
         }
      }
      EXPECT_EQ(verifiedBefore + (proved ? 1 : 0), Occurrences(log.Text(), verified));
      ASSERT_TRUE(slave->IsLocked());
      YoxMutex::ScopedLock hold(slave->GetDatastoreLock());
      ASSERT_FALSE(slave->HasIoInProgress());
   }
   EXPECT_EQ(0, overlaps) << "a request wrote the list file while a proof was in the middle of its own";
   std::cout << "[ stress   ] seed " << kRoundSeed << ": " << kRounds << " rounds (" << kinds[0]
             << " requests during a proof, " << kinds[1] << " proofs due during a request, " << kinds[2]
             << " both at once), " << proofs << " proofs" << std::endl;
   YoxMutex::ScopedLock hold(slave->GetDatastoreLock());
   slave->Release(false);
   hold.Release();
   manager.RunIo();
   EXPECT_FALSE(IsHeld(ListPath()));
}

} // namespace
