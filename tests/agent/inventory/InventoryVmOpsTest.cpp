// The inventory's VM operations against the host-layer stand-in: the queued
// asynchronous ones, the direct ones and the protection updates.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/inventory/operations/ZebOperationQueue.h"
#include "common/WorkItem.h"
#include "common/YoxLroList.h"
#include "common/YoxTask.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEvent.h"
#include "tests/support/TestTaskManager.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::OperationQueue;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;

constexpr int64_t kTaskDelay = 1000;

std::mutex workerLock;
std::condition_variable workerChanged;

void Worker()
{
   YoxLroList::ThreadMainEntry();
   std::lock_guard<std::mutex> guard(workerLock);
   workerChanged.notify_all();
}

bool WaitForLroListIdle()
{
   std::unique_lock<std::mutex> guard(workerLock);
   return workerChanged.wait_for(guard, std::chrono::seconds(30), [] {
      return YoxLroList::GetTotalThreads() == 0 && YoxLroList::QueuedCount() == 0;
   });
}

// "failure:<fault type>", or the exception's text when it carries no fault.
std::string DescribeFailure(Lattix::Exception* failure)
{
   auto* carried = dynamic_cast<Plexo::MethodFault::Exception*>(failure);
   if (carried == nullptr) {
      return std::string("failure:") + failure->what();
   }
   std::string text = "failure:" + carried->GetFault()->GetType()->GetName();
   if (auto* invalidKey = dynamic_cast<Zeb::Fault::InvalidKey*>(carried->GetFault())) {
      text += " key=" + invalidKey->GetKey();
   }
   return text;
}

// The dotted type of what the call throws, "ok" when it returns.
std::string Thrown(const std::function<void()>& call)
{
   try {
      call();
   } catch (Lattix::Exception& failure) {
      return DescribeFailure(&failure);
   }
   return "ok";
}

// What the operations' callbacks reported, per operation name.
class Outcomes {
public:
   Ivex::Inventory::InventoryOperationProvider::SuccessCallback Success(const std::string& name)
   {
      return [this, name]() { Add(name, "success"); };
   }
   Ivex::Inventory::InventoryOperationProvider::ScreenshotCallback Screenshot(const std::string& name)
   {
      return [this, name](Plexo::Primitive<std::string>* path) {
         Add(name, path != nullptr ? "success:" + path->GetValue() : std::string("success:null"));
      };
   }
   Ivex::Inventory::InventoryOperationProvider::FailureCallback Failure(const std::string& name)
   {
      return [this, name](Lattix::Exception* failure) { Add(name, DescribeFailure(failure)); };
   }

   bool WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return total_ >= count; });
   }
   std::vector<std::string> Of(const std::string& name)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return reports_[name];
   }
   size_t Total()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return total_;
   }

   // Runs inside a failure callback: what the inventory's set said then.
   std::function<void()> onReport;

private:
   void Add(const std::string& name, const std::string& report)
   {
      if (onReport) {
         onReport();
      }
      std::lock_guard<std::mutex> guard(lock_);
      reports_[name].push_back(report);
      ++total_;
      changed_.notify_all();
   }

   std::mutex lock_;
   std::condition_variable changed_;
   std::map<std::string, std::vector<std::string>> reports_;
   size_t total_ = 0;
};

// The stand-in's VM object, counted: every call is passed on and counted by
// operation, and the runtime can be scripted for the clean-stop answers.
class CountingHalVm : public HalVm {
public:
   explicit CountingHalVm(HalVm& inner) : inner_(inner) { HalVm::SetInstance(this); }
   ~CountingHalVm() override { HalVm::SetInstance(nullptr); }

   void PowerOn(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      Counted counted(*this, "PowerOn");
      inner_.PowerOn(moId, task);
   }
   void PowerOff(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      Counted counted(*this, "PowerOff");
      inner_.PowerOff(moId, task);
   }
   void Reset(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      Counted counted(*this, "Reset");
      inner_.Reset(moId, task);
   }
   void CreateScreenshot(const std::string& moId, Ref<Plexo::MoRef>& task) override
   {
      Counted counted(*this, "CreateScreenshot");
      inner_.CreateScreenshot(moId, task);
   }
   void Reconfigure(const std::string& moId, Zeb::Vm::ConfigSpec* configSpec, Ref<Plexo::MoRef>& task) override
   {
      Counted counted(*this, "Reconfigure");
      inner_.Reconfigure(moId, configSpec, task);
   }
   void Terminate(const std::string& moId) override
   {
      Counted counted(*this, "Terminate");
      inner_.Terminate(moId);
   }
   void ShutdownGuest(const std::string& moId) override
   {
      Counted counted(*this, "ShutdownGuest");
      inner_.ShutdownGuest(moId);
   }
   void ReportFailoverCompleted(const std::string& moId) override
   {
      Counted counted(*this, "ReportFailoverCompleted");
      inner_.ReportFailoverCompleted(moId);
   }
   void Unregister(const std::string& moId) override
   {
      Counted counted(*this, "Unregister");
      inner_.Unregister(moId);
   }
   void Reload(const std::string& moId) override
   {
      Counted counted(*this, "Reload");
      inner_.Reload(moId);
   }
   void AnswerQuestion(const std::string& moId, const std::string& questionId, const std::string& choiceKey) override
   {
      Counted counted(*this, "AnswerQuestion");
      inner_.AnswerQuestion(moId, questionId, choiceKey);
   }
   void GetConfig(const std::string& moId, Ref<Plexo::Any>& out) override
   {
      Counted counted(*this, "GetConfig");
      inner_.GetConfig(moId, out);
   }
   void GetResourcePool(const std::string& moId, Ref<Plexo::MoRef>& out) override
   {
      Counted counted(*this, "GetResourcePool");
      inner_.GetResourcePool(moId, out);
   }
   void GetRuntime(const std::string& moId, Ref<Zeb::Vm::RuntimeInfo>& out) override
   {
      Counted counted(*this, "GetRuntime");
      if (scriptedRuntime) {
         out = scriptedRuntime;
         return;
      }
      inner_.GetRuntime(moId, out);
   }

   int Calls(const std::string& op)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return calls_[op];
   }
   int AllCalls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      int total = 0;
      for (const auto& entry : calls_) {
         total += entry.second;
      }
      return total;
   }
   bool WaitForCalls(const std::string& op, int count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_[op] >= count; });
   }

   Ref<Zeb::Vm::RuntimeInfo> scriptedRuntime;

private:
   // Counts the call once it has returned or thrown, so that a waiter sees
   // the host's task already scheduled.
   class Counted {
   public:
      Counted(CountingHalVm& owner, const char* op) : owner_(owner), op_(op) {}
      ~Counted() { owner_.Count(op_); }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;

   private:
      CountingHalVm& owner_;
      const char* op_;
   };

   void Count(const std::string& op)
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++calls_[op];
      changed_.notify_all();
   }

   HalVm& inner_;
   std::mutex lock_;
   std::condition_variable changed_;
   std::map<std::string, int> calls_;
};

// The stand-in's host object, its calls counted once they have returned or thrown.
class CountingHalHost : public HalHost {
public:
   explicit CountingHalHost(HalHost& inner) : inner_(inner) { HalHost::SetInstance(this); }
   ~CountingHalHost() override { HalHost::SetInstance(nullptr); }

   void GetConfig(Ref<Plexo::DynamicData>& out) override { Counted([&]() { inner_.GetConfig(out); }); }
   void RegisterVm(const std::string& configPath, const std::optional<std::string>& name, Plexo::MoRef* pool,
                   Ref<Plexo::MoRef>& task) override
   {
      Counted([&]() { inner_.RegisterVm(configPath, name, pool, task); });
   }
   void StartSecondaryOnRemoteHost(const std::string& vmMoId, const std::string& secondaryConfigPath,
                                   const std::string& remoteAddress, int32_t port,
                                   const std::optional<std::string>& extra, Ref<Plexo::MoRef>& task) override
   {
      Counted([&]() {
         inner_.StartSecondaryOnRemoteHost(vmMoId, secondaryConfigPath, remoteAddress, port, extra, task);
      });
   }
   void SyncConfiguration() override { Counted([&]() { inner_.SyncConfiguration(); }); }
   void UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo* info, const std::string& action) override
   {
      Counted([&]() { inner_.UpdateSslThumbprintInfo(info, action); });
   }
   void GetSystemResources(Ref<Zeb::Host::SystemResourceInfo>& out) override
   {
      Counted([&]() { inner_.GetSystemResources(out); });
   }
   void UpdateSystemResources(Zeb::Host::SystemResourceInfo* resources) override
   {
      Counted([&]() { inner_.UpdateSystemResources(resources); });
   }
   void LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath) override
   {
      Counted([&]() { inner_.LoadDvPort(dvsUuid, portKey, dataPath); });
   }

   int Calls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return calls_;
   }
   bool WaitForCalls(int count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_ >= count; });
   }

private:
   void Counted(const std::function<void()>& call)
   {
      struct Count {
         CountingHalHost& owner;
         ~Count()
         {
            std::lock_guard<std::mutex> guard(owner.lock_);
            ++owner.calls_;
            owner.changed_.notify_all();
         }
      } count{*this};
      call();
   }

   HalHost& inner_;
   std::mutex lock_;
   std::condition_variable changed_;
   int calls_ = 0;
};

// Waits until the pool has taken up everything posted before this call.
void DrainPool()
{
   OvoTest::TestEvent drained;
   ScheduleWorkItem([&drained]() { drained.Raise(); });
   ASSERT_TRUE(drained.WaitFor());
}

// A manager of its own over one fake host whose VMs' files lie in a
// temporary directory; the local host is live and connected to the host.
class InventoryVmOpsTest : public OvoTest::Inventory::InventoryFixture {
protected:
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      OvoTest::TestTaskManager::Install();
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
   }

   void SetUp() override
   {
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLroList::SetWorkerEntry(&Worker);
      const std::string volumes = temp_.Path() + "/volumes";
      const std::string journal = temp_.Path() + "/journal";
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
      FakeHost::Options options;
      options.volumesDirectory = volumes;
      options.journalDirectory = journal;
      options.taskDelayMicros = kTaskDelay;
      host_.reset(new FakeHost(options));
      host_->Install();
      vm_.reset(new CountingHalVm(host_->GetVm()));
      hostCalls_.reset(new CountingHalHost(host_->GetHost()));
      ASSERT_TRUE(host_->GetConnection().Connect());
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
   }

   void TearDown() override
   {
      EXPECT_TRUE(WaitForLroListIdle());
      YoxLroList::SetWorkerEntry(nullptr);
      hostCalls_.reset();
      vm_.reset();
      host_.reset();
   }

   // A datastore of the host, known to the inventory and reachable from this
   // host unless said otherwise.
   std::string AddHostDatastore(const std::string& name, bool reachable = true)
   {
      const std::string root = host_->AddDatastore(name);
      Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(root, Ivex::Inventory::DATASTORE_TYPE_OTHER);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      if (reachable) {
         datastore->accessibleHosts.insert(kLocalHostKey);
      }
      return root;
   }

   // A VM registered on the host and in the inventory on the local host; with
   // registered false the inventory knows it without its MoId.
   std::string AddLocalVm(const std::string& datastore, const std::string& name, bool registered = true)
   {
      const std::string vmId = host_->CreateVmFiles(datastore, name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->hostMoIds[kLocalHostKey] = registered ? moId : std::string();
      vm->moId = registered ? moId : std::string();
      return vmId;
   }

   bool IsPoweringOff(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->IsPoweringOff(vmId);
   }

   // Ends the host's tasks that are due.
   void RunHostTasks() { clock_.Advance(kTaskDelay); }

   // Powers the VM on through the inventory, to its end.
   void PowerOn(const std::string& vmId)
   {
      const size_t before = outcomes_.Total();
      const int calls = vm_->Calls("PowerOn");
      manager_->PowerOnAsync(vmId, outcomes_.Success("setup " + vmId), outcomes_.Failure("setup " + vmId));
      ASSERT_TRUE(vm_->WaitForCalls("PowerOn", calls + 1));
      RunHostTasks();
      ASSERT_TRUE(outcomes_.WaitFor(before + 1));
      ASSERT_TRUE(host_->IsPoweredOn(vmId));
   }

   // Replaces the manager's queue with one of a single place, held by an item
   // that the returned function releases.
   std::function<void()> HoldTheOnlyPlace()
   {
      manager_->operationQueue = new OperationQueue(1, 16);
      struct Holder {
         std::mutex lock;
         OperationQueue::ResultFunction release;
         OvoTest::TestEvent started;
      };
      auto holder = std::make_shared<Holder>();
      manager_->operationQueue->Enqueue(
         [holder](const OperationQueue::ResultFunction& onResult, const OperationQueue::FailureFunction&) {
            {
               std::lock_guard<std::mutex> guard(holder->lock);
               holder->release = onResult;
            }
            holder->started.Raise();
         },
         OperationQueue::ResultFunction(), OperationQueue::FailureFunction());
      EXPECT_TRUE(holder->started.WaitFor());
      return [holder]() {
         OperationQueue::ResultFunction release;
         {
            std::lock_guard<std::mutex> guard(holder->lock);
            release = std::move(holder->release);
         }
         release(nullptr);
      };
   }

   // Waits until an item queued now has started: on a queue of one place,
   // once everything queued before it has completed.
   void DrainOperationQueue()
   {
      OvoTest::TestEvent reached;
      manager_->operationQueue->Enqueue(
         [&reached](const OperationQueue::ResultFunction& onResult, const OperationQueue::FailureFunction&) {
            reached.Raise();
            onResult(nullptr);
         },
         OperationQueue::ResultFunction(), OperationQueue::FailureFunction());
      ASSERT_TRUE(reached.WaitFor());
   }

   OvoTest::TempDir temp_;
   std::unique_ptr<FakeHost> host_;
   std::unique_ptr<CountingHalVm> vm_;
   std::unique_ptr<CountingHalHost> hostCalls_;
   Outcomes outcomes_;
};

// 33 power-ons at once: the host sees 32 calls, and the 33rd only once the
// first tasks have ended; every VM ends powered on, each reported once.
TEST_F(InventoryVmOpsTest, ThirtyThreePowerOnsReachTheHostThirtyTwoAtATime)
{
   AddHostDatastore("ds1");
   std::vector<std::string> vmIds;
   for (int index = 0; index < 33; ++index) {
      vmIds.push_back(AddLocalVm("ds1", "vm" + std::to_string(index)));
   }
   for (const std::string& vmId : vmIds) {
      manager_->PowerOnAsync(vmId, outcomes_.Success(vmId), outcomes_.Failure(vmId));
   }
   ASSERT_TRUE(vm_->WaitForCalls("PowerOn", 32));
   DrainPool();
   EXPECT_EQ(32, vm_->Calls("PowerOn"));
   EXPECT_EQ(0u, outcomes_.Total());

   RunHostTasks();
   ASSERT_TRUE(vm_->WaitForCalls("PowerOn", 33));
   ASSERT_TRUE(outcomes_.WaitFor(32));
   RunHostTasks();
   ASSERT_TRUE(outcomes_.WaitFor(33));
   for (const std::string& vmId : vmIds) {
      EXPECT_EQ(std::vector<std::string>{"success"}, outcomes_.Of(vmId)) << vmId;
      EXPECT_TRUE(host_->IsPoweredOn(vmId)) << vmId;
      EXPECT_FALSE(IsPoweringOff(vmId)) << vmId;
   }
   EXPECT_EQ(33, vm_->Calls("PowerOn"));
}

// A VM the inventory does not know: the operation fails with InvalidKey for
// its id without a host call; the power-off kinds put it in the powering-off
// set while they wait and take it out before their failure callback runs.
TEST_F(InventoryVmOpsTest, AnUnknownVmFailsWithInvalidKeyAndLeavesThePoweringOffSet)
{
   using Provider = Ivex::Inventory::InventoryManagerImpl;
   struct Case {
      const char* name;
      std::function<void(Provider&, const std::string&, Outcomes&)> start;
      bool poweringOff;
   };
   const Case cases[] = {
      {"PowerOffAsync",
       [](Provider& manager, const std::string& vmId, Outcomes& outcomes) {
          manager.PowerOffAsync(vmId, outcomes.Success("PowerOffAsync"), outcomes.Failure("PowerOffAsync"));
       },
       true},
      {"TerminateAsync",
       [](Provider& manager, const std::string& vmId, Outcomes& outcomes) {
          manager.TerminateAsync(vmId, outcomes.Success("TerminateAsync"), outcomes.Failure("TerminateAsync"));
       },
       true},
      {"ShutdownGuestAsync",
       [](Provider& manager, const std::string& vmId, Outcomes& outcomes) {
          manager.ShutdownGuestAsync(vmId, outcomes.Success("ShutdownGuestAsync"),
                                     outcomes.Failure("ShutdownGuestAsync"));
       },
       true},
      {"PowerOnAsync",
       [](Provider& manager, const std::string& vmId, Outcomes& outcomes) {
          manager.PowerOnAsync(vmId, outcomes.Success("PowerOnAsync"), outcomes.Failure("PowerOnAsync"));
       },
       false},
   };
   const std::string vmId = "/ulmo/volumes/ds1/ghost/ghost.cfg";
   bool inSetAtFailure = true;
   outcomes_.onReport = [&]() { inSetAtFailure = IsPoweringOff(vmId); };
   size_t reported = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::function<void()> release = HoldTheOnlyPlace();
      c.start(*manager_, vmId, outcomes_);
      EXPECT_EQ(c.poweringOff, IsPoweringOff(vmId));
      release();
      ASSERT_TRUE(outcomes_.WaitFor(++reported));
      EXPECT_EQ(std::vector<std::string>{"failure:zeb.fault.InvalidKey key=" + vmId}, outcomes_.Of(c.name));
      EXPECT_FALSE(inSetAtFailure);
      EXPECT_FALSE(IsPoweringOff(vmId));
   }
   EXPECT_EQ(0, vm_->AllCalls());
}

// A successful power-off leaves the VM in the powering-off set; the host
// layer's power-state handling takes it out later.
TEST_F(InventoryVmOpsTest, ASuccessfulPowerOffLeavesTheVmPoweringOff)
{
   AddHostDatastore("ds1");
   const std::string vmId = AddLocalVm("ds1", "vm1");
   PowerOn(vmId);
   EXPECT_FALSE(IsPoweringOff(vmId));
   manager_->PowerOffAsync(vmId, outcomes_.Success("off"), outcomes_.Failure("off"));
   ASSERT_TRUE(vm_->WaitForCalls("PowerOff", 1));
   RunHostTasks();
   ASSERT_TRUE(outcomes_.WaitFor(2));
   EXPECT_EQ(std::vector<std::string>{"success"}, outcomes_.Of("off"));
   EXPECT_FALSE(host_->IsPoweredOn(vmId));
   EXPECT_TRUE(IsPoweringOff(vmId));
}

// Reset and screenshot need the VM's home datastore reachable from this host:
// otherwise CannotAccessVmComponent reaches the caller at once, nothing is
// queued and no callback runs.
TEST_F(InventoryVmOpsTest, ResetAndScreenshotOfAnInaccessibleVmThrowAndQueueNothing)
{
   struct Case {
      const char* name;
      const char* datastore;
      bool known;
      bool reachable;
      bool screenshot;
      bool reachesHost;
   };
   const Case cases[] = {
      {"reset, reachable", "ds1", true, true, false, true},
      {"reset, home datastore unreachable", "ds2", true, false, false, false},
      {"reset, home datastore unknown", "ds3", false, false, false, false},
      {"screenshot, reachable", "ds4", true, true, true, true},
      {"screenshot, home datastore unreachable", "ds5", true, false, true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.known) {
         AddHostDatastore(c.datastore, c.reachable);
      } else {
         host_->AddDatastore(c.datastore);
      }
      const std::string vmId = AddLocalVm(c.datastore, "vm");
      PowerOn(vmId);
      const std::string op = c.screenshot ? "CreateScreenshot" : "Reset";
      const int calls = vm_->Calls(op);
      const size_t before = outcomes_.Total();
      std::function<void()> release = HoldTheOnlyPlace();
      const std::string thrown = Thrown([&]() {
         if (c.screenshot) {
            manager_->CreateScreenshotAsync(vmId, outcomes_.Screenshot(c.name), outcomes_.Failure(c.name));
         } else {
            manager_->ResetAsync(vmId, outcomes_.Success(c.name), outcomes_.Failure(c.name));
         }
      });
      release();
      if (!c.reachesHost) {
         EXPECT_EQ("failure:zeb.fault.CannotAccessVmComponent", thrown);
         DrainOperationQueue();
         EXPECT_EQ(calls, vm_->Calls(op));
         EXPECT_EQ(before, outcomes_.Total());
         continue;
      }
      EXPECT_EQ("ok", thrown);
      ASSERT_TRUE(vm_->WaitForCalls(op, calls + 1));
      RunHostTasks();
      ASSERT_TRUE(outcomes_.WaitFor(before + 1));
      const std::string expected =
         c.screenshot ? "success:" + vmId.substr(0, vmId.rfind('/')) + "/" + host_->GetMoId(vmId) + "-screenshot.png"
                      : std::string("success");
      EXPECT_EQ(std::vector<std::string>{expected}, outcomes_.Of(c.name));
   }
   // The direct screenshot checks the same way.
   const std::string unreachable = AddLocalVm("ds2", "other");
   Ref<Plexo::MoRef> task;
   EXPECT_EQ("failure:zeb.fault.CannotAccessVmComponent",
             Thrown([&]() { manager_->CreateScreenshot(unreachable, task); }));
   EXPECT_EQ(1, vm_->Calls("CreateScreenshot"));
}

// Registration and the remote secondary start need no inventory lookup; the
// host's answer, task result and all, reaches the callbacks.
TEST_F(InventoryVmOpsTest, RegistrationAndTheRemoteSecondaryStartGoThroughTheQueue)
{
   AddHostDatastore("ds1");
   const std::string fresh = host_->CreateVmFiles("ds1", "fresh");
   const std::string present = AddLocalVm("ds1", "present");
   Ref<Ivex::Inventory::Vm> primary;
   ASSERT_TRUE(manager_->GetRegisteredVm(present, primary));
   Ref<Ivex::Inventory::Vm> stranger(new Ivex::Inventory::Vm("/ulmo/volumes/ds1/stranger/stranger.cfg"));
   stranger->moId = "vm-999";
   struct Case {
      const char* name;
      std::function<void(Outcomes&, const std::string&)> start;
      const char* expected;
   };
   const Case cases[] = {
      {"register new files",
       [&](Outcomes& outcomes, const std::string& name) {
          manager_->RegisterVmAsync(fresh, std::string("fresh"), outcomes.Success(name), outcomes.Failure(name));
       },
       "success"},
      {"register again",
       [&](Outcomes& outcomes, const std::string& name) {
          manager_->RegisterVmAsync(present, std::nullopt, outcomes.Success(name), outcomes.Failure(name));
       },
       "failure:zeb.fault.AlreadyExists"},
      {"secondary of a registered primary",
       [&](Outcomes& outcomes, const std::string& name) {
          manager_->StartSecondaryOnRemoteHost(primary, "/ulmo/volumes/ds1/present/secondary.cfg", "10.0.0.2", 8182,
                                               std::nullopt, outcomes.Success(name), outcomes.Failure(name));
       },
       "success"},
      {"secondary of a primary unknown to the host",
       [&](Outcomes& outcomes, const std::string& name) {
          manager_->StartSecondaryOnRemoteHost(stranger, "/ulmo/volumes/ds1/stranger/secondary.cfg", "10.0.0.2",
                                               8182, std::nullopt, outcomes.Success(name), outcomes.Failure(name));
       },
       "failure:pandl.fault.ManagedObjectNotFound"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = outcomes_.Total();
      const int calls = hostCalls_->Calls();
      c.start(outcomes_, c.name);
      ASSERT_TRUE(hostCalls_->WaitForCalls(calls + 1));
      RunHostTasks();
      ASSERT_TRUE(outcomes_.WaitFor(before + 1));
      EXPECT_EQ(std::vector<std::string>{c.expected}, outcomes_.Of(c.name));
   }
   EXPECT_FALSE(host_->GetMoId(fresh).empty());
}

// The direct operations resolve the VM first: one the inventory holds without
// a MoId gives InvalidKey before any host call; a registered one reaches the
// host, whose answer comes back unchanged.
TEST_F(InventoryVmOpsTest, DirectOperationsNeedAVmRegisteredHere)
{
   AddHostDatastore("ds1");
   const std::string unregistered = AddLocalVm("ds1", "bare", false);
   const std::string registered = AddLocalVm("ds1", "vm1");
   // The host agent takes an answer only to the question the VM asks.
   host_->AskQuestion(registered, {"q1", "", {{"0", "OK"}}, {}});
   Ref<Zeb::Vm::ConfigSpec> configSpec(Zeb::Vm::ConfigSpec::Create());
   struct Case {
      const char* name;
      std::function<void(const std::string&)> call;
      const char* expected;
   };
   const Case cases[] = {
      {"ReportFailoverCompleted", [&](const std::string& id) { manager_->ReportFailoverCompleted(id); }, "ok"},
      {"AnswerVmQuestionOnHost", [&](const std::string& id) { manager_->AnswerVmQuestionOnHost(id, "q1", "0"); },
       "ok"},
      {"ReloadVm", [&](const std::string& id) { manager_->ReloadVm(id); }, "ok"},
      {"GetVmResourcePool",
       [&](const std::string& id) {
          Ref<Plexo::MoRef> pool;
          manager_->GetVmResourcePool(id, pool);
       },
       "ok"},
      {"ReconfigureVm",
       [&](const std::string& id) {
          Ref<Plexo::MoRef> task;
          manager_->ReconfigureVm(id, configSpec, task);
          ASSERT_TRUE(task);
       },
       "ok"},
      {"PowerOnVm",
       [&](const std::string& id) {
          Ref<Plexo::MoRef> task;
          manager_->PowerOnVm(id, task);
          ASSERT_TRUE(task);
       },
       "ok"},
      {"UnregisterVm", [&](const std::string& id) { manager_->UnregisterVm(id); }, "ok"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int calls = vm_->AllCalls();
      EXPECT_EQ("failure:zeb.fault.InvalidKey key=" + unregistered, Thrown([&]() { c.call(unregistered); }));
      EXPECT_EQ(calls, vm_->AllCalls());
      EXPECT_EQ(c.expected, Thrown([&]() { c.call(registered); }));
      EXPECT_EQ(calls + 1, vm_->AllCalls());
   }
   // The host unregistered it: its own answer now is a host fault, passed on.
   EXPECT_TRUE(host_->GetMoId(registered).empty());
   Ref<Plexo::MoRef> pool;
   EXPECT_EQ("failure:pandl.fault.ManagedObjectNotFound",
             Thrown([&]() { manager_->GetVmResourcePool(registered, pool); }));
}

// The VM's configuration as the host gives it; anything but a configuration
// is a type mismatch.
TEST_F(InventoryVmOpsTest, AVmsConfigurationMustBeAConfiguration)
{
   AddHostDatastore("ds1");
   const std::string vmId = AddLocalVm("ds1", "vm1");
   Ref<Zeb::Vm::ConfigInfo> info(Zeb::Vm::ConfigInfo::Create());
   info->SetName("vm1");
   struct Case {
      const char* name;
      Ref<Plexo::Any> answer;
      const char* thrown;
      bool isNull;
   };
   const Case cases[] = {
      {"a configuration", info.Get(), "ok", false},
      {"none", nullptr, "ok", true},
      {"a text", Plexo::Primitive<std::string>::Create("not a configuration"), "failure:Type Mismatch", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_->SetVmConfig(vmId, c.answer.Get());
      Ref<Zeb::Vm::ConfigInfo> config;
      const std::string thrown = Thrown([&]() { manager_->GetVmConfig(vmId, config); });
      EXPECT_EQ(0u, thrown.find(c.thrown)) << thrown;
      EXPECT_EQ(c.isNull, config.IsNull());
      if (!config.IsNull()) {
         EXPECT_EQ("vm1", config->GetName());
      }
   }
}

// Whether a VM stopped cleanly, from the host's runtime record.
TEST_F(InventoryVmOpsTest, ACleanStopIsReadFromTheRuntime)
{
   AddHostDatastore("ds1");
   const std::string vmId = AddLocalVm("ds1", "vm1");
   using Power = Zeb::VirtualMachine::PowerState;
   using Connection = Zeb::VirtualMachine::ConnectionState;
   struct Case {
      const char* name;
      Power power;
      Connection connection;
      std::optional<bool> suspendedToMemory;
      std::optional<bool> cleanPowerOff;
      const char* expected;
   };
   const Case cases[] = {
      {"powered on, even disconnected", Power::poweredOn, Connection::disconnected, std::nullopt, true, "false"},
      {"powered off and disconnected", Power::poweredOff, Connection::disconnected, std::nullopt, true,
       "failure:zeb.fault.InvalidState"},
      {"suspended to disk", Power::suspended, Connection::connected, false, false, "true"},
      {"suspended, no memory flag", Power::suspended, Connection::connected, std::nullopt, std::nullopt, "true"},
      {"suspended to memory, clean", Power::suspended, Connection::connected, true, true, "true"},
      {"suspended to memory, not clean", Power::suspended, Connection::connected, true, false, "false"},
      {"powered off cleanly", Power::poweredOff, Connection::connected, std::nullopt, true, "true"},
      {"powered off, unknown", Power::poweredOff, Connection::connected, std::nullopt, std::nullopt, "false"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Zeb::Vm::RuntimeInfo> runtime(Zeb::Vm::RuntimeInfo::Create());
      runtime->SetPowerState(c.power);
      runtime->SetConnectionState(c.connection);
      if (c.suspendedToMemory) {
         runtime->SetSuspendedToMemory(*c.suspendedToMemory);
      }
      if (c.cleanPowerOff) {
         runtime->SetCleanPowerOff(*c.cleanPowerOff);
      }
      vm_->scriptedRuntime = runtime;
      std::string answer;
      const std::string thrown =
         Thrown([&]() { answer = manager_->IsVmCleanlyStopped(vmId) ? "true" : "false"; });
      EXPECT_EQ(c.expected, thrown == "ok" ? answer : thrown);
   }
}

// The protection updates queue one batch of VM changes each, an empty one
// too, with only their own fields set.
using InventoryProtectionUpdateTest = OvoTest::Inventory::InventoryFixture;

TEST_F(InventoryProtectionUpdateTest, EachUpdateQueuesOneBatchWithItsFields)
{
   using Change = Ivex::Notifications::VmStateChange;
   auto listener = Listen<Change>();
   ASSERT_TRUE(manager_->Start());
   const std::string a = "/ulmo/volumes/ds1/a/a.cfg";
   const std::string b = "/ulmo/volumes/ds1/b/b.cfg";
   // A change's fields as "protected desired unprotect power", "-" for unset.
   auto fields = [](const Change& change) {
      auto flag = [](const std::optional<bool>& value) { return value ? (*value ? "1" : "0") : "-"; };
      return change.id + " " + flag(change.isProtected) + " " + flag(change.desireProtected) + " " +
             flag(change.unProtectReq) + " " + (change.pwrState ? std::to_string(*change.pwrState) : "-");
   };
   struct Case {
      const char* name;
      std::function<void()> update;
      std::vector<std::string> expected;
   };
   const Case cases[] = {
      {"desired", [&]() { manager_->SetDesiredProtection({b, a}, true); }, {a + " - 1 - -", b + " - 1 - -"}},
      {"not desired", [&]() { manager_->SetDesiredProtection({a}, false); }, {a + " - 0 - -"}},
      {"no VMs", [&]() { manager_->SetDesiredProtection({}, true); }, {}},
      {"protected", [&]() { manager_->MarkVmsProtected({a}); }, {a + " 1 1 - 2"}},
      {"unprotected", [&]() { manager_->MarkVmsUnprotected({a, b}); }, {a + " 0 - - -", b + " 0 - - -"}},
      {"unprotect request", [&]() { manager_->RequestUnprotect({b, a}); }, {b + " - - 1 -", a + " - - 1 -"}},
   };
   size_t dispatches = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.update();
      Drain();
      auto seen = listener->Dispatches();
      ASSERT_EQ(++dispatches, seen.size());
      std::vector<std::string> got;
      for (const Ref<Change>& change : seen.back().changes) {
         got.push_back(fields(*change));
      }
      EXPECT_EQ(c.expected, got);
   }
}

} // namespace
