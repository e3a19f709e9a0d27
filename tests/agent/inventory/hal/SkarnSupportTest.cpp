// The VM control channel against the test libraries (real shared libraries
// loaded by the agent), with a real inventory behind it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/SkarnSupport.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/SkarnStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"

namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Notifications::SkarnStateChange;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;

constexpr int64_t kSecond = 1000000;

class SkarnSupportTest : public OvoTest::Inventory::InventoryFixture {
protected:
   SkarnSupportTest()
   {
      setenv("SKARN_TEST_SCRIPT", dir_.File("script").c_str(), 1);
      setenv("SKARN_TEST_CALLS", dir_.File("calls").c_str(), 1);
      dir_.Write("script", "");
      SkarnSupport::SetLibraryDirectory(OVO_SKARN_FULL_DIR);
      SkarnSupport::SetReachableProbe([this]() { return reachable_.load(); });
      SkarnSupport::SetPollTimeoutMicros(kSecond);
      // An earlier test of the process may have left a library loaded.
      SkarnSupport::Close();
      manager_->updateQueue->Start(true);
   }
   ~SkarnSupportTest() override
   {
      SkarnSupport::Close();
      SkarnSupport::SetReachableProbe(nullptr);
      SkarnSupport::SetLibraryDirectory("");
      SkarnSupport::SetPollTimeoutMicros(60 * kSecond);
      unsetenv("SKARN_TEST_SCRIPT");
      unsetenv("SKARN_TEST_CALLS");
   }

   void Script(const std::string& text) { dir_.Write("script", text); }

   std::vector<std::string> Calls()
   {
      std::vector<std::string> lines;
      std::istringstream in(OvoTest::TempDir::Read(dir_.File("calls")));
      std::string line;
      while (std::getline(in, line)) {
         lines.push_back(line);
      }
      return lines;
   }
   int CountCalls(const std::string& line)
   {
      int count = 0;
      for (const std::string& seen : Calls()) {
         count += seen == line ? 1 : 0;
      }
      return count;
   }
   // The first poll run is a work item of the pool.
   bool WaitForCall(const std::string& line)
   {
      for (int i = 0; i < 3000; ++i) {
         if (CountCalls(line) > 0) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
   }
   // Waits until the module lock is free again after a run.
   void Settle() { (void)SkarnSupport::IsPolling(); }

   bool Logged(const std::string& text) { return log_.Text().find(text) != std::string::npos; }

   Ref<Ivex::Inventory::Vm> AddLocalVm(const std::string& vmId, const std::string& moId)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {kLocalHostKey});
      vm->moId = moId;
      return vm;
   }

   // Whether the process still has the library mapped.
   static bool IsMapped(const std::string& directory, const std::string& name)
   {
      void* library = dlopen((directory + "/" + name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (library == nullptr) {
         return false;
      }
      dlclose(library);
      return true;
   }

   // The test libraries' own call, reached through the library the agent loaded.
   bool Disconnect(const std::string& vmId, int status)
   {
      std::string path = std::string(OVO_SKARN_FULL_DIR) + "/libskarn.so";
      void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (library == nullptr) {
         ADD_FAILURE() << "the agent has not loaded " << path;
         return false;
      }
      auto disconnect = reinterpret_cast<bool (*)(const char*, int)>(dlsym(library, "FakeSkarn_Disconnect"));
      bool done = disconnect != nullptr && disconnect(vmId.c_str(), status);
      dlclose(library);
      return done;
   }

   OvoTest::TempDir dir_;
   std::atomic<bool> reachable_{false};
   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

TEST_F(SkarnSupportTest, LoadsTheFirstLibraryFoundOrWarns)
{
   OvoTest::TempDir empty;
   struct Case {
      const char* name;
      std::string directory;
      bool loaded;
      const char* firstCall;
   };
   const Case cases[] = {
      {"libskarn.so first", OVO_SKARN_FULL_DIR, true, "poll-alloc skarn"},
      {"libzam.so when libskarn.so is missing", OVO_SKARN_ZAM_ONLY_DIR, true, "poll-alloc zam"},
      {"neither", empty.Path(), false, nullptr},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      dir_.Write("calls", "");
      SkarnSupport::SetLibraryDirectory(test.directory);
      EXPECT_FALSE(SkarnSupport::Init()) << "no VM to connect";
      EXPECT_EQ(test.loaded, SkarnSupport::IsLibraryLoaded());
      if (test.firstCall != nullptr) {
         ASSERT_FALSE(Calls().empty());
         EXPECT_EQ(test.firstCall, Calls().front());
      } else {
         EXPECT_TRUE(Calls().empty());
         EXPECT_TRUE(Logged("dlopen error: "));
         EXPECT_TRUE(Logged(" won't monitor vms via skarn support"));
      }
      SkarnSupport::Close();
      EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
      EXPECT_FALSE(IsMapped(test.directory, "libskarn.so"));
      EXPECT_FALSE(IsMapped(test.directory, "libzam.so"));
   }
}

TEST_F(SkarnSupportTest, HostAgentBackBeforeTheStartLoadsNothing)
{
   AddLocalVm("/ulmo/volumes/ds1/vm1/vm1.cfg", "vm-1");
   reachable_ = true;
   auto starts = Listen<SkarnStateChange>();
   EXPECT_FALSE(SkarnSupport::Init());
   EXPECT_TRUE(Logged("Host reconnected"));
   EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
   EXPECT_TRUE(Calls().empty());
   EXPECT_TRUE(starts->Dispatches().empty());
}

TEST_F(SkarnSupportTest, LibraryWithoutGetStateFailsTheFirstConnectAndCloses)
{
   SkarnSupport::SetLibraryDirectory(OVO_SKARN_NO_STATE_DIR);
   AddLocalVm("/ulmo/volumes/ds1/vm1/vm1.cfg", "vm-1");
   AddLocalVm("/ulmo/volumes/ds1/vm2/vm2.cfg", "vm-2");
   auto starts = Listen<SkarnStateChange>();
   EXPECT_FALSE(SkarnSupport::Init());
   EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
   EXPECT_TRUE(Logged("dlsym error: ")) << log_.Text();
   EXPECT_TRUE(Logged("SkarnOnline_GetState")) << "the loader's error names the entry";
   EXPECT_TRUE(Logged(". Closing library and hyl connections"));
   EXPECT_FALSE(IsMapped(OVO_SKARN_NO_STATE_DIR, "libskarn.so")) << "closed";
   EXPECT_TRUE(starts->Dispatches().empty());
   for (const std::string& call : Calls()) {
      EXPECT_NE(0u, call.rfind("connect ", 0)) << "no VM got as far as connecting: " << call;
   }
   // The library is gone: a later start may load it again.
   SkarnSupport::SetLibraryDirectory(OVO_SKARN_FULL_DIR);
   EXPECT_TRUE(SkarnSupport::Init());
}

TEST_F(SkarnSupportTest, NoVmConnectedPublishesNothingAndKeepsTheLibrary)
{
   struct Case {
      const char* name;
      const char* script;
      const char* logged;
      // An online handle was made, and is released with the connection.
      int released;
   };
   const Case cases[] = {
      {"no VMs", "", nullptr, 0},
      {"connect error", "/vm/a.cfg connect=2\n", "ConnectCallback cannot reach /vm/a.cfg", 1},
      {"connect pending", "/vm/a.cfg connect=1\n", "Skarn not connected", 1},
      {"connect unknown", "/vm/a.cfg connect=7\n", "ConnectCallback unknown result: 7", 1},
      {"offline allocation", "alloc-fail 1\n", "Unable to allocate offline", 0},
      {"offline init", "/vm/a.cfg noinit\n", "Unable to init offline", 0},
      {"online handle", "/vm/a.cfg noonline\n", "Unable init online", 0},
   };
   auto starts = Listen<SkarnStateChange>();
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      Ref<Ivex::Inventory::Vm> vm;
      if (test.logged != nullptr) {
         vm = AddLocalVm("/vm/a.cfg", "vm-a");
      }
      Script(test.script);
      dir_.Write("calls", "");
      EXPECT_FALSE(SkarnSupport::Init());
      EXPECT_TRUE(SkarnSupport::IsLibraryLoaded()) << "stays until the host agent answers";
      EXPECT_FALSE(SkarnSupport::IsPolling());
      if (test.logged != nullptr) {
         EXPECT_TRUE(Logged(test.logged)) << log_.Text();
         EXPECT_TRUE(Logged("Vm /vm/a.cfg not connected to hyl"));
      }
      EXPECT_FALSE(SkarnSupport::Init()) << "a second start is refused";
      EXPECT_TRUE(Logged("Lib zam is already opened"));
      EXPECT_FALSE(vm && vm->skarnSupport) << "the inventory's own record holds no connection";
      SkarnSupport::Close();
      EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
      EXPECT_TRUE(Logged("SkarnSupport got kelpd connected closing handle."));
      EXPECT_EQ(0, CountCalls("poll 1")) << "no poll run";
      EXPECT_EQ(test.released, CountCalls("release /vm/a.cfg")) << "a made handle goes with its connection";
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms.clear();
      manager_->vmsByHost.clear();
   }
   EXPECT_TRUE(starts->Dispatches().empty());
   EXPECT_TRUE(hostLayer_.Applied().empty());
}

TEST_F(SkarnSupportTest, ConnectWithoutDisconnectCallbackStillCounts)
{
   AddLocalVm("/vm/a.cfg", "vm-a");
   Script("/vm/a.cfg nocb\n");
   EXPECT_TRUE(SkarnSupport::Init());
   EXPECT_TRUE(Logged("ConnectCallback Unable to set disconnect callback"));
   EXPECT_TRUE(Logged("Vm /vm/a.cfg connected to hyl"));
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   EXPECT_TRUE(SkarnSupport::IsPolling());
}

TEST_F(SkarnSupportTest, DoneDisconnectOnlyLogsAndPollingGoesOn)
{
   AddLocalVm("/vm/a.cfg", "vm-a");
   auto records = Listen<VmStateChange>();
   EXPECT_TRUE(SkarnSupport::Init());
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   ASSERT_TRUE(Disconnect("/vm/a.cfg", 0));
   EXPECT_TRUE(Logged("DisconnectCallback SKARN_CMD_STATUS_DONE"));
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 2"));
   EXPECT_FALSE(Logged("not skarn connected")) << "an orderly end still counts as connected";
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 3"));
   Drain();
   EXPECT_TRUE(records->Dispatches().empty());
   EXPECT_TRUE(hostLayer_.Applied().empty());
}

TEST_F(SkarnSupportTest, ErrorDisconnectOfTheLastVmReportsItPoweredOff)
{
   AddLocalVm("/vm/a.cfg", "vm-a");
   AddLocalVm("/vm/b.cfg", "vm-b");
   // b never connects; a is the one connection.
   Script("/vm/b.cfg connect=2\n");
   auto starts = Listen<SkarnStateChange>();
   auto records = Listen<VmStateChange>();
   EXPECT_TRUE(SkarnSupport::Init());
   auto dispatches = starts->Dispatches();
   ASSERT_EQ(1u, dispatches.size()) << "published once, before the first poll run";
   EXPECT_EQ(1, dispatches[0].changes[0]->state);
   EXPECT_FALSE(dispatches[0].heldNamedMutex);
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();

   ASSERT_TRUE(Disconnect("/vm/a.cfg", 2));
   EXPECT_TRUE(Logged("DisconnectCallback SKARN_CMD_STATUS_ERROR connection to /vm/a.cfg lost"));
   Drain();
   auto applied = records->Dispatches();
   ASSERT_EQ(1u, applied.size());
   ASSERT_EQ(1u, applied[0].changes.size());
   const VmStateChange& change = *applied[0].changes[0];
   EXPECT_EQ("/vm/a.cfg", change.id);
   EXPECT_EQ("vm-a", change.moId);
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::POWERED_OFF), change.pwrState);
   ASSERT_TRUE(change.cleanPwrOff.has_value());
   EXPECT_EQ(std::optional<bool>(false), *change.cleanPwrOff);
   EXPECT_FALSE(change.pwrStateReason.has_value()) << "every other field unset";
   EXPECT_FALSE(change.type.has_value());
   ASSERT_EQ(1u, hostLayer_.Applied().size());
   EXPECT_EQ("vm", hostLayer_.Applied()[0].kind);
   EXPECT_FALSE(Logged("vm /vm/a.cfg not skarn connected")) << "the next poll run drops it";

   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 2"));
   EXPECT_TRUE(Logged("vm /vm/a.cfg not skarn connected"));
   EXPECT_TRUE(Logged("Not in compromized anymore"));
   EXPECT_EQ(1, CountCalls("release /vm/a.cfg"));
   EXPECT_EQ(1, CountCalls("poll-end"));
   EXPECT_FALSE(SkarnSupport::IsPolling());
   EXPECT_TRUE(SkarnSupport::IsLibraryLoaded());
   clock_.Advance(10 * kSecond);
   EXPECT_EQ(0, CountCalls("poll 3")) << "nothing scheduled further";
   Drain();
   EXPECT_EQ(1u, records->Dispatches().size()) << "reported once";
}

TEST_F(SkarnSupportTest, DisconnectStatusesWhileAnotherVmStaysConnected)
{
   struct Case {
      const char* name;
      int status;
      const char* logged;
      size_t records;
      bool dropped;
   };
   const Case cases[] = {
      {"done", 0, "DisconnectCallback SKARN_CMD_STATUS_DONE", 0, false},
      {"pending", 1, nullptr, 0, false},
      {"unknown", 5, "DisconnectCallback unknown result 5", 0, false},
      {"error", 2, "DisconnectCallback SKARN_CMD_STATUS_ERROR connection to /vm/a.cfg lost", 1, true},
   };
   AddLocalVm("/vm/a.cfg", "vm-a");
   AddLocalVm("/vm/b.cfg", "vm-b");
   auto records = Listen<VmStateChange>();
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      size_t recordsBefore = records->Dispatches().size();
      dir_.Write("calls", "");
      ASSERT_TRUE(SkarnSupport::Init());
      ASSERT_TRUE(WaitForCall("poll 1"));
      Settle();
      ASSERT_TRUE(Disconnect("/vm/a.cfg", test.status));
      if (test.logged != nullptr) {
         EXPECT_TRUE(Logged(test.logged)) << log_.Text();
      }
      clock_.Advance(kSecond);
      EXPECT_EQ(1, CountCalls("poll 2"));
      EXPECT_EQ(test.dropped ? 1 : 0, CountCalls("release /vm/a.cfg"));
      EXPECT_EQ(0, CountCalls("release /vm/b.cfg"));
      EXPECT_TRUE(SkarnSupport::IsPolling()) << "b is still connected";
      Drain();
      EXPECT_EQ(recordsBefore + test.records, records->Dispatches().size());
      reachable_ = true;
      SkarnSupport::Close();
      reachable_ = false;
      EXPECT_EQ(1, CountCalls("release /vm/b.cfg"));
   }
}

TEST_F(SkarnSupportTest, RepeatedOutagesWhileRunsArePending)
{
   for (int i = 0; i < 4; ++i) {
      AddLocalVm("/vm/" + std::to_string(i) + ".cfg", "vm-" + std::to_string(i));
   }
   for (int cycle = 0; cycle < 20; ++cycle) {
      dir_.Write("calls", "");
      ASSERT_TRUE(SkarnSupport::Init());
      if (cycle % 2 == 0) {
         ASSERT_TRUE(WaitForCall("poll 1"));
         Settle();
         clock_.Advance(kSecond);
      }
      SkarnSupport::Close();
      EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
      for (int i = 0; i < 4; ++i) {
         EXPECT_EQ(1, CountCalls("release /vm/" + std::to_string(i) + ".cfg")) << "cycle " << cycle;
      }
   }
   clock_.Advance(10 * kSecond);
   EXPECT_FALSE(SkarnSupport::IsPolling());
}

TEST_F(SkarnSupportTest, ScheduledRunAfterCloseEndsWithoutTheLibrary)
{
   AddLocalVm("/vm/a.cfg", "vm-a");
   EXPECT_TRUE(SkarnSupport::Init());
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   reachable_ = true;
   SkarnSupport::Close();
   EXPECT_EQ(1, CountCalls("release /vm/a.cfg")) << "released before the library closed";
   EXPECT_FALSE(SkarnSupport::IsLibraryLoaded());
   clock_.Advance(kSecond);
   EXPECT_EQ(0, CountCalls("poll 2")) << "the run scheduled before the close ends at once";

   // Closed and loaded again while a run is pending: one chain of runs, not two.
   reachable_ = false;
   EXPECT_TRUE(SkarnSupport::Init());
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   SkarnSupport::Close();
   dir_.Write("calls", "");
   EXPECT_TRUE(SkarnSupport::Init());
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 2"));
   EXPECT_EQ(0, CountCalls("poll 3")) << "the run of the earlier load ended";
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 3"));
}

TEST_F(SkarnSupportTest, PollIntervalFollowsTheLatestSetting)
{
   AddLocalVm("/vm/a.cfg", "vm-a");
   EXPECT_TRUE(SkarnSupport::Init());
   ASSERT_TRUE(WaitForCall("poll 1"));
   Settle();
   SkarnSupport::SetPollTimeoutMicros(3 * kSecond);
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 2")) << "the run already scheduled keeps its time";
   clock_.Advance(2 * kSecond);
   EXPECT_EQ(0, CountCalls("poll 3"));
   clock_.Advance(kSecond);
   EXPECT_EQ(1, CountCalls("poll 3"));
}

TEST_F(SkarnSupportTest, ConnectSkarnTwiceMakesOneConnection)
{
   EXPECT_FALSE(SkarnSupport::Init()) << "loaded, no VM";
   Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm("/vm/c.cfg"));
   EXPECT_TRUE(vm->ConnectSkarn());
   SkarnSupport* first = vm->skarnSupport.Get();
   EXPECT_TRUE(first->IsConnected());
   EXPECT_FALSE(vm->ConnectSkarn());
   EXPECT_EQ(first, vm->skarnSupport.Get());
   EXPECT_EQ(1, CountCalls("connect /vm/c.cfg"));
   EXPECT_EQ(1, CountCalls("offline-init /vm/c.cfg init connection data"));
   vm->DisconnectSkarn();
   EXPECT_FALSE(vm->skarnSupport);
   EXPECT_EQ(1, CountCalls("release /vm/c.cfg"));
   vm->DisconnectSkarn();
}

TEST_F(SkarnSupportTest, ConnectWithoutLibraryThrows)
{
   Ref<Ivex::Inventory::Vm> vm(new Ivex::Inventory::Vm("/vm/c.cfg"));
   EXPECT_THROW(vm->ConnectSkarn(), Lattix::NotFoundException);
   vm->DisconnectSkarn();
}

} // namespace
