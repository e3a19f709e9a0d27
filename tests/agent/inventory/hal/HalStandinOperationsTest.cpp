// The VM and host operations of the agent's host-agent connection against
// the stand-in: each call, the request the stand-in journalled and the result.
#include "tests/agent/inventory/hal/HalStandinFixture.h"

#include "common/YoxConfig.h"

#include <fcntl.h>
#include <sys/file.h>

#include <functional>
#include <optional>

namespace {

using HalStandin::HalStandinTest;
using HalStandin::Standin;
using KelpdTest::Eventually;
using Lattix::Ref;

// The journal written after the given length.
std::string JournalSince(Standin& standin, size_t length)
{
   // The length is a Journal().size() taken before a call, so what comes back is the text that
   // call added.
   const std::string journal = standin.Journal();
   // A length equal to the journal's gives an empty string, and so does a longer one, for which
   // substr would throw. With 120 characters before and after a call, the caller searches empty
   // text and its check fails with nothing to show.
   return length < journal.size() ? journal.substr(length) : std::string();
}

// Turns a task's last information into text, so a failed comparison prints what the task did.
// FollowTask may hand back null, which becomes "none" and is not dereferenced.
std::string StateOf(const Ref<Zeb::TaskInfo>& info)
{
   if (!info) {
      return "none";
   }
   switch (info->GetState()) {
   case Zeb::TaskInfo::State::success:
      return "success";
   case Zeb::TaskInfo::State::error:
      // The fault's type name is part of the text, as in "error zeb.fault.FileLocked", so a test
      // tells one failure from another. An error without a fault reads "error ?".
      return std::string("error ") + (info->GetError() ? info->GetError()->GetType()->GetName() : "?");
   // Reached when FollowTask gave up early: its eight updates ran out, or a wait failed after
   // information of a task still under way.
   default:
      return "unfinished";
   }
}

// Every VM operation on a running stand-in: the one request it journalled for
// the VM and, for a task, the task's end at its listener.
TEST_F(HalStandinTest, EveryVmOperationMakesItsOneRequest)
{
   Standin& standin = Start(Vms(2));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(2, log));
   // The ids come out of a std::set, so they are in string order, and ConnectAndSee has made sure
   // there are two. The reads further down expect the second to be the VM of "[ds1] vm2/vm2.cfg".
   const std::vector<std::string> vms = SeenVms();
   const std::string vm = vms[0];
   const std::string other = vms[1];

   Ref<Zeb::Vm::ConfigSpec> rename(Zeb::Vm::ConfigSpec::Create());
   rename->SetName("renamed");
   // The table's lambdas capture this one variable by reference; each call writes it, and the loop
   // and the "after" checks read it.
   Ref<Plexo::MoRef> task;
   struct Case {
      const char* name;
      std::function<void()> call;
      const char* wire;     // the journalled operation
      bool tasked;          // a task follows, to success
      std::function<bool()> after;
   };
   auto none = [] { return true; };
   // The shutdown call returns before the guest is down, so the journal is polled for the line
   // that marks its end. The next case powers the same VM on and must not start earlier.
   auto poweredOff = [&] {
      return Eventually([&] { return standin.Journal().find("moId=" + vm + " op=GuestShutdownDone") !=
                                     std::string::npos; });
   };
   // The cases are a sequence on one VM, not independent rows: each finds the power state the one
   // before it left. Power-ons stand before the power-off and the terminate for that reason, and
   // Unregister comes last because no case can use the VM after it.
   const std::vector<Case> cases = {
      {"PowerOn", [&] { vm_->PowerOn(vm, task); }, "PowerOnVM_Task", true, none},
      {"Reset", [&] { vm_->Reset(vm, task); }, "ResetVM_Task", true, none},
      {"Reconfigure", [&] { vm_->Reconfigure(vm, rename.Get(), task); }, "ReconfigVM_Task", true,
       [&] {
          // The spec reached the host: the name changed there.
          Ref<Plexo::Any> config;
          // The cast gives null both for a missing configuration and for one of another type, and
          // either makes the check false.
          vm_->GetConfig(vm, config);
          auto* info = dynamic_cast<Zeb::Vm::ConfigInfo*>(config.Get());
          return info != nullptr && info->GetName() == "renamed";
       }},
      {"AnswerQuestion",
       [&] {
          // A failing ASSERT in a lambda leaves just the lambda: AnswerQuestion is then skipped,
          // and the loop goes on to its own checks of the journal.
          ASSERT_EQ("ok", standin.Control("question " + vm + " q1 Continue?"));
          vm_->AnswerQuestion(vm, "q1", "0");
       },
       "AnswerVM", false,
       [&] {
          // Having sent the answer is not enough: the host must no longer report a question. A
          // missing runtime counts as a failure, not as "no question".
          Ref<Zeb::Vm::RuntimeInfo> runtime;
          vm_->GetRuntime(vm, runtime);
          return runtime && !runtime->GetQuestion();
       }},
      {"Reload", [&] { vm_->Reload(vm); }, "Reload", false, none},
      {"ReportFailoverCompleted", [&] { vm_->ReportFailoverCompleted(vm); }, "ReportFailoverCompleted", false, none},
      // A task given in comes back null: the guest shutdown makes none.
      {"ShutdownGuest",
       [&] {
          // The loop has just set the task to null, so without this made-up reference the "!task"
          // check would pass even if ShutdownGuest never touched its argument.
          task = Plexo::MoRef::Create(static_cast<Plexo::ManagedObjectType*>(Zeb::Task::GetStaticType()), "task-0");
          vm_->ShutdownGuest(vm, task);
       },
       "ShutdownGuest", false, [&] { return !task && poweredOff(); }},
      {"PowerOn again", [&] { vm_->PowerOn(vm, task); }, "PowerOnVM_Task", true, none},
      {"PowerOff", [&] { vm_->PowerOff(vm, task); }, "PowerOffVM_Task", true, none},
      {"PowerOn to terminate", [&] { vm_->PowerOn(vm, task); }, "PowerOnVM_Task", true, none},
      {"Terminate", [&] { vm_->Terminate(vm); }, "TerminateVM", false, none},
      {"Unregister", [&] { vm_->Unregister(vm); }, "UnregisterVM", false, none},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // PowerOn occurs three times in the table, so each case searches just the text after this
      // mark; an earlier power-on's line cannot satisfy a later one.
      const size_t length = standin.Journal().size();
      // Drops the previous case's task, so a call that sets none is caught below instead of being
      // judged by an old, successful task.
      task = nullptr;
      c.call();
      const std::string seen = JournalSince(standin, length);
      // The space after the operation ends the name, so a longer operation that begins with the
      // same letters does not match.
      EXPECT_NE(std::string::npos, seen.find("moId=" + vm + " op=" + c.wire + " ")) << seen;
      if (c.tasked) {
         ASSERT_TRUE(task);
         EXPECT_EQ("success", StateOf(FollowTask(task.Get()))) << standin.Journal();
         // The journal is read afresh here, since "seen" was taken before the task was followed to
         // its end. The task's id ties the outcome to this very call.
         EXPECT_NE(std::string::npos,
                   standin.Journal().find("op=" + std::string(c.wire) + " task=" + task->GetId() + " outcome=success"));
      }
      // Runs after the task has ended, so that Reconfigure's check reads the configuration with
      // the new name already in it.
      EXPECT_TRUE(c.after()) << standin.Journal();
   }

   // A screenshot: one request each; of a powered-off VM its task ends in
   // InvalidPowerState, of a running one in success.
   for (bool running : {false, true}) {
      SCOPED_TRACE(running ? "running" : "powered off");
      // The order of the two passes matters: this VM has not been powered on so far, so the first
      // pass meets it off and the second turns it on.
      if (running) {
         vm_->PowerOn(other, task);
         ASSERT_TRUE(task);
         ASSERT_EQ("success", StateOf(FollowTask(task.Get())));
      }
      // Marked after the power-on, so the search below covers the screenshot's traffic alone.
      const size_t length = standin.Journal().size();
      task = nullptr;
      vm_->CreateScreenshot(other, task);
      // A task is expected even for the powered-off VM: the refusal arrives as the task's error,
      // not as an exception from the call.
      ASSERT_TRUE(task);
      EXPECT_EQ(running ? "success" : "error zeb.fault.InvalidPowerState", StateOf(FollowTask(task.Get())));
      EXPECT_NE(std::string::npos, JournalSince(standin, length).find("moId=" + other + " op=CreateScreenshot_Task "));
   }
   // The second screenshot pass left the VM running; GetRuntime below expects it powered off.
   vm_->PowerOff(other, task);
   ASSERT_TRUE(task);
   ASSERT_EQ("success", StateOf(FollowTask(task.Get())));

   // The reads of the other VM: one property read each, as the host has it.
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   Ref<Zeb::Vm::StorageInfo> storage;
   Ref<Zeb::Vm::Summary> summary;
   Ref<Plexo::Any> config;
   Ref<Plexo::MoRef> pool;
   Ref<Zeb::Vm::Summary::ConfigSummary> configSummary;
   Zeb::ManagedEntity::Status status = Zeb::ManagedEntity::Status::gray;
   std::optional<std::string> heartbeat;
   std::optional<int32_t> tools;
   std::optional<std::string> appState;
   std::optional<bool> crashed;
   struct Read {
      const char* name;
      std::function<void()> call;
      std::vector<const char*> properties;
      std::function<bool()> result;
   };
   // The properties are listed in the order they must be fetched. GetVmConfigSummary has no
   // property of its own: it fetches the whole "summary" and hands out the configuration part.
   const std::vector<Read> reads = {
      {"GetRuntime", [&] { vm_->GetRuntime(other, runtime); }, {"runtime"},
       [&] { return runtime && runtime->GetPowerState() == Zeb::VirtualMachine::PowerState::poweredOff; }},
      {"GetStorage", [&] { vm_->GetStorage(other, storage); }, {"storage"}, [&] { return bool(storage); }},
      {"GetSummary", [&] { vm_->GetSummary(other, summary); }, {"summary"}, [&] { return bool(summary); }},
      {"GetConfig", [&] { vm_->GetConfig(other, config); }, {"config"},
       [&] { return dynamic_cast<Zeb::Vm::ConfigInfo*>(config.Get()) != nullptr; }},
      {"GetResourcePool", [&] { vm_->GetResourcePool(other, pool); }, {"resourcePool"},
       [&] { return pool && pool->GetId() == OvoInvtHost::ReferenceOf(HalCnx::GetManagers().resourcePool.Get())->GetId(); }},
      {"GetVmConfigSummary", [&] { vm_->GetVmConfigSummary(other, configSummary); }, {"summary"},
       [&] { return configSummary && configSummary->GetVmPathName() == "[ds1] vm2/vm2.cfg"; }},
      {"GetGuestHeartbeatInfo",
       [&] { vm_->GetGuestHeartbeatInfo(other, status, heartbeat, tools, appState, crashed); },
       {"guestHeartbeatStatus", "guest"}, none},
   };
   for (const Read& r : reads) {
      SCOPED_TRACE(r.name);
      const size_t length = standin.Journal().size();
      r.call();
      const std::string seen = JournalSince(standin, length);
      // Carried from one property to the next, so each must appear after the one before it. If the
      // first is missing, the position is npos and the second search fails too.
      size_t at = 0;
      for (const char* property : r.properties) {
         // The closing space keeps "Fetch:guest " from matching inside "Fetch:guestHeartbeatStatus
         // ", which would let one fetch pass for two.
         at = seen.find("moId=" + other + " op=Fetch:" + property + " ", at);
         EXPECT_NE(std::string::npos, at) << property << "\n" << seen;
      }
      EXPECT_TRUE(r.result());
   }
}

// The registration the host's version chooses, with the path "[]" and the
// caller's path; each version on a stand-in of its own.
TEST_F(HalStandinTest, TheHostVersionChoosesTheRegistration)
{
   struct Case {
      const char* version;
      const char* wire;
   };
   // The rows sit on both sides of the boundary: 7.0.1 still gets the plain registration and 7.0.2
   // the failover one. Versions that are not numbers get the plain one as well.
   const Case cases[] = {
      {"7.0.2", "RegisterVmForFailover_Task"}, {"8.0.0", "RegisterVmForFailover_Task"},
      {"7.0.1", "RegisterVM_Task"},            {"6.7.0", "RegisterVM_Task"},
      {"e.x.p", "RegisterVM_Task"},            {"x.y", "RegisterVM_Task"},
   };
   Vms(1);
   const std::string path = volumes_ + "/ds1/vm1/vm1.cfg";
   for (const Case& c : cases) {
      SCOPED_TRACE(c.version);
      Standin& standin = Start({"--version", c.version});
      ASSERT_TRUE(standin.ready);
      OvoTest::CapturedLog log;
      // Zero VMs are seen from the outset, so this waits for the connection and nothing more.
      ASSERT_TRUE(ConnectAndSee(0, log));
      Ref<Plexo::MoRef> task;
      HalHost::GetInstance().RegisterVm(path, std::nullopt, nullptr, task);
      ASSERT_TRUE(task);
      EXPECT_EQ(1, standin.Count(c.wire));
      // Together with the count above this shows that the other registration was not tried as
      // well: one of the expected kind and one in total leave none of the other.
      EXPECT_EQ(1, standin.Count("RegisterVM_Task") + standin.Count("RegisterVmForFailover_Task"));
      const std::string journal = standin.Journal();
      // The agent puts "[]" before the absolute path and sends the request to the VM folder, not
      // to a VM; the line must also carry the id of the task it returned.
      EXPECT_NE(std::string::npos, journal.find("vm=[]" + path + " moId=" + OvoInvtHost::ReferenceOf(HalCnx::GetManagers().vmFolder.Get())->GetId() +
                                                " op=" + c.wire + " task=" + task->GetId()))
         << journal;
      // The task ends at its listener: the stand-in resolves "[]" and the path.
      EXPECT_EQ("success", StateOf(FollowTask(task.Get())));
      // The next round needs this: ConnectAndSee accepts exactly one recorded state, Connected, so
      // states left over from this version's round would fail it.
      Drop(log);
   }
}

// The host operations: each one request of the stand-in and its result.
TEST_F(HalStandinTest, EveryHostOperationMakesItsOneRequest)
{
   std::vector<std::string> vms = Vms(1);
   Standin& standin = Start(vms);
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms()[0];
   HalHost& host = HalHost::GetInstance();
   Ref<Zeb::Host::SystemResourceInfo> resources(Zeb::Host::SystemResourceInfo::Create());
   resources->SetKey("host/ovo");
   Ref<Zeb::Host::SslThumbprintInfo> thumbprints(Zeb::Host::SslThumbprintInfo::Create());
   // A whole configuration, as the host has it: the writer refuses one without its required fields.
   Ref<Plexo::Any> held;
   vm_->GetConfig(vm, held);
   Ref<Zeb::Vm::ConfigInfo> config(dynamic_cast<Zeb::Vm::ConfigInfo*>(held.Get()));
   ASSERT_TRUE(config);
   Ref<Zeb::Host::SystemResourceInfo> resourcesOut;
   Ref<Plexo::MoRef> task;
   // Starts at zero, so the table's check for 64 MiB, 67108864 bytes, can hold only if the call
   // delivered the value.
   int64_t overhead = 0;
   struct Case {
      const char* name;
      std::function<void()> call;
      const char* wire;
      bool tasked;
      std::function<bool()> result;
   };
   auto none = [] { return true; };
   // The name the agent's method has and the one on the wire can differ: SyncConfiguration is
   // journalled as "SyncFirmwareConfiguration", and GetSystemResources is a property fetch, not a
   // method call.
   const std::vector<Case> cases = {
      {"StartSecondaryOnRemoteHost",
       [&] { host.StartSecondaryOnRemoteHost(vm, volumes_ + "/ds1/s/s.cfg", "10.0.0.2", 8100, std::string("AB:CD"), task); },
       "FTManagerStartSecondaryOnRemoteHost_Task", true, none},
      {"LoadDvPort", [&] { host.LoadDvPort("uuid-1", "17", volumes_ + "/ds1/p"); }, "LoadDVPort", false, none},
      {"SyncConfiguration", [&] { host.SyncConfiguration(); }, "SyncFirmwareConfiguration", false, none},
      {"UpdateSystemResources", [&] { host.UpdateSystemResources(resources.Get()); }, "UpdateSystemResources", false,
       none},
      {"UpdateSslThumbprintInfo", [&] { host.UpdateSslThumbprintInfo(thumbprints.Get(), "add"); },
       "UpdateSslThumbprintInfo", false, none},
      {"GetSystemResources", [&] { host.GetSystemResources(resourcesOut); }, "Fetch:systemResources", false, none},
      {"QueryMemoryOverheadEx", [&] { overhead = host.QueryMemoryOverheadEx(config.Get()); }, "QueryMemoryOverheadEx",
       false, [&] { return overhead == 64 * 1024 * 1024; }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t length = standin.Journal().size();
      task = nullptr;
      c.call();
      const std::string seen = JournalSince(standin, length);
      // No moId is given in the search, unlike for the VM operations; the spaces on both sides
      // make the whole operation name match.
      EXPECT_NE(std::string::npos, seen.find(" op=" + std::string(c.wire) + " ")) << seen;
      if (c.tasked) {
         ASSERT_TRUE(task);
         EXPECT_EQ("success", StateOf(FollowTask(task.Get()))) << standin.Journal();
      }
      EXPECT_TRUE(c.result());
   }
}

// Every VM operation while not connected: HostNotReachable, and not one
// request reaches the host agent.
TEST_F(HalStandinTest, WhileNotConnectedEveryVmOperationFailsWithoutTraffic)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   const std::string before = standin.Journal();
   Ref<Plexo::MoRef> task;
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   Ref<Zeb::Vm::StorageInfo> storage;
   Ref<Zeb::Vm::Summary> summary;
   Ref<Plexo::Any> config;
   Ref<Plexo::MoRef> pool;
   Ref<Zeb::Vm::Summary::ConfigSummary> configSummary;
   Zeb::ManagedEntity::Status status = Zeb::ManagedEntity::Status::gray;
   // Passed for both text outputs of GetGuestHeartbeatInfo; no value is looked at in this test, so
   // sharing it does no harm.
   std::optional<std::string> text;
   std::optional<int32_t> number;
   std::optional<bool> flag;
   const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"PowerOn", [&] { vm_->PowerOn("vm-1", task); }},
      {"PowerOff", [&] { vm_->PowerOff("vm-1", task); }},
      {"Reset", [&] { vm_->Reset("vm-1", task); }},
      {"CreateScreenshot", [&] { vm_->CreateScreenshot("vm-1", task); }},
      {"Reconfigure", [&] { vm_->Reconfigure("vm-1", nullptr, task); }},
      {"ShutdownGuest", [&] { vm_->ShutdownGuest("vm-1", task); }},
      {"ShutdownGuest without task", [&] { vm_->ShutdownGuest("vm-1"); }},
      {"Terminate", [&] { vm_->Terminate("vm-1"); }},
      {"Unregister", [&] { vm_->Unregister("vm-1"); }},
      {"ReportFailoverCompleted", [&] { vm_->ReportFailoverCompleted("vm-1"); }},
      {"AnswerQuestion", [&] { vm_->AnswerQuestion("vm-1", "q", "0"); }},
      {"Reload", [&] { vm_->Reload("vm-1"); }},
      {"GetRuntime", [&] { vm_->GetRuntime("vm-1", runtime); }},
      {"GetStorage", [&] { vm_->GetStorage("vm-1", storage); }},
      {"GetSummary", [&] { vm_->GetSummary("vm-1", summary); }},
      {"GetConfig", [&] { vm_->GetConfig("vm-1", config); }},
      {"GetResourcePool", [&] { vm_->GetResourcePool("vm-1", pool); }},
      {"GetVmConfigSummary", [&] { vm_->GetVmConfigSummary("vm-1", configSummary); }},
      {"GetGuestHeartbeatInfo", [&] { vm_->GetGuestHeartbeatInfo("vm-1", status, text, number, text, flag); }},
      {"GetVmStub", [&] { HalVm::GetVmStub("vm-1"); }},
   };
   for (const auto& entry : cases) {
      // Needs this exception type: another one, or none, fails the entry, and the loop still tries
      // the rest.
      EXPECT_THROW(entry.second(), Plexo::Fault::HostNotReachable::Exception) << entry.first;
   }
   EXPECT_EQ(before, standin.Journal());
}

// A power-on of a VM whose configuration another host holds locked: the
// task ends in FileLocked at its listener; once the lock goes, it succeeds.
TEST_F(HalStandinTest, APowerOnOfALockedVmEndsInFileLocked)
{
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms()[0];
   // The other host's lock: a host-exclusive lock on the configuration's lock file.
   const std::string lockFile = volumes_ + "/ds1/vm1/vm1.cfg.lck";
   // O_CREAT, because the lock file need not exist yet. O_CLOEXEC, because a program started from
   // this process would otherwise inherit the descriptor and keep the lock alive after the close
   // below.
   int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   ASSERT_LE(0, fd);
   // LOCK_NB makes the test fail at once, instead of hanging, if something already holds the lock.
   ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
   Ref<Plexo::MoRef> task;
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   EXPECT_EQ("error zeb.fault.FileLocked", StateOf(FollowTask(task.Get()))) << standin.Journal();
   // Closing the only descriptor releases the lock. The file itself may stay: it is the lock on it
   // that counts, not its presence.
   close(fd);
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   EXPECT_EQ("success", StateOf(FollowTask(task.Get()))) << standin.Journal();
}

// Two hosts over one volumes directory: the VM runs on the other host, so
// its power-on here ends in FileLocked at its listener; once the other host
// dies its lock goes and the power-on succeeds.
TEST_F(HalStandinTest, APowerOnOfAVmRunningOnTheOtherHostEndsInFileLocked)
{
   std::vector<std::string> vms = Vms(1);
   const int32_t otherPort = KelpdTest::FreePort();
   Standin& other = StartOn(otherPort, KelpdTest::FreePort(), vms);
   ASSERT_TRUE(other.ready);
   OvoTest::CapturedLog log;
   // The agent first runs the VM on the other host.
   HalCnx::SetHostAndPortForTest("localhost", otherPort);
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms()[0];
   Ref<Plexo::MoRef> task;
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   // The rest of the test rests on this success: the running VM is what makes the other host hold
   // the lock.
   ASSERT_EQ("success", StateOf(FollowTask(task.Get()))) << other.Journal();
   // Then loses the other host, which stays up: its next wait fails.
   ASSERT_EQ("ok", other.Control("fail-wait"));
   ASSERT_EQ("ok", other.Control("question " + vm + " q1 Continue?"));
   // Must be over before the new connection is asked for, or the IsConnected check further down
   // could be met by the old one.
   ASSERT_TRUE(Eventually([] { return !OvoInvtHost::IsConnected(); })) << log.Text();
   Standin& here = Start(vms);
   ASSERT_TRUE(here.ready);
   // Forgets the VM seen on the other host, so that a count of 1 below can come only from the new
   // connection.
   batches_->Clear();
   HalCnx::SetHostAndPortForTest("localhost", port_);
   // Asks for an attempt now, with the port already changed, instead of waiting for a scheduled
   // one.
   HalCnx::TriggerConnect();
   ASSERT_TRUE(Eventually([&] { return OvoInvtHost::IsConnected() && batches_->SeenCount() == 1; })) << log.Text();
   ASSERT_LT(0, here.Count("CreateFilter@sdk"));

   // The id was learned from the other host; the test relies on it naming the same VM here.
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   EXPECT_EQ("error zeb.fault.FileLocked", StateOf(FollowTask(task.Get()))) << here.Journal();
   // The fault stands in this host's journal under the task's id, so it is the host's own answer
   // and not something the agent made up.
   EXPECT_NE(std::string::npos, here.Journal().find("op=PowerOnVM_Task task=" + task->GetId() +
                                                    " outcome=zeb.fault.FileLocked"));
   // The kernel releases a process's file locks when it dies, so no orderly power-off is needed on
   // that side.
   other.Kill();
   vm_->PowerOn(vm, task);
   ASSERT_TRUE(task);
   EXPECT_EQ("success", StateOf(FollowTask(task.Get()))) << here.Journal();
}

// A call the host agent leaves unanswered past the stub's blocking time-out
// reaches its caller as HostCommunication, logged as converted.
TEST_F(HalStandinTest, AnUnansweredCallTimesOutAsHostCommunication)
{
   // Set before the agent connects, so that the connection is built with the short time-out in
   // force.
   YoxConfig::SetString("plexo.soapStubAdapter.blockingTimeoutSeconds", "1");
   Standin& standin = Start(Vms(1));
   ASSERT_TRUE(standin.ready);
   OvoTest::CapturedLog log;
   ASSERT_TRUE(ConnectAndSee(1, log));
   const std::string vm = SeenVms().front();
   // Holds the answer back for 3000 ms, three times the time-out of one second, so the stub gives
   // up first.
   ASSERT_EQ("ok", standin.Control("stall Reload 3000"));
   const auto start = std::chrono::steady_clock::now();
   EXPECT_THROW(vm_->Reload(vm), Plexo::Fault::HostCommunication::Exception);
   // Below the 3000 ms of the stall: the call ended by its time-out, at about one second, and not
   // because the late answer came. The wide margin allows for a slow machine.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Got error invoking ")) << text;
   EXPECT_NE(std::string::npos, text.find(". Converting to HostCommunication fault")) << text;
   // The request did reach the host, so the fault comes from a missing answer and not from a
   // failed connection.
   EXPECT_NE(std::string::npos, standin.Journal().find("stalled"));
   // The setting is not tied to the fixture, so the one-second value is cleared before other tests
   // run.
   YoxConfig::SetString("plexo.soapStubAdapter.blockingTimeoutSeconds", "");
}

} // namespace
