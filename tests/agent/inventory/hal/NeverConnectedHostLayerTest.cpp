// The host layer the agent holds until it has a host agent: every call fails
// as it does without a connection, and nothing applies.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalPerfManager.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMetadataManager.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/inventory/hal/Simulator.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/NotificationSupport.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestEvent.h"
#include "tests/support/TestTaskInfoPublisher.h"

namespace {

using Lattix::Ref;

// Prepares the application and the API types but makes no connection. The singletons that the
// tests reach belong to the process, so whatever a test installs or registers in them it also has
// to take back.
class NeverConnectedHostLayerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      verbose_.reset(new OvoTest::RaisedLogLevel(OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_VERBOSE));
   }

   // Held as a member so that the raised level lasts through the whole test body and ends with the
   // fixture. It has to be created in SetUp, after the application is there.
   std::unique_ptr<OvoTest::RaisedLogLevel> verbose_;
};

// A call that is expected to return has "none" here, the same word that FaultOf gives back, so
// both outcomes fit in one table.
struct FailingCall {
   const char* name;
   std::function<void()> call;
   // The dotted type of the fault the call throws.
   const char* fault;
};

// The fault's type name, or "none" when the call returned.
std::string FaultOf(const std::function<void()>& call, std::string* message = nullptr)
{
   // Only method faults are turned into a name. Any other exception passes through and fails the
   // test, so an unexpected error cannot be mistaken for a fault. The message is written only when
   // a fault was caught; otherwise the caller's string stays as it was.
   try {
      call();
   } catch (const Plexo::MethodFault::Exception& error) {
      if (message != nullptr) {
         *message = error.GetFault()->GetMessage();
      }
      return error.GetFault()->GetType()->GetName();
   }
   return "none";
}

TEST_F(NeverConnectedHostLayerTest, EveryHostCallFailsAsWithoutAConnection)
{
   HalVm& vm = HalVm::GetInstance();
   HalHost& host = HalHost::GetInstance();
   HalVmMetadataManager& metadata = HalVmMetadataManager::GetInstance();
   Ref<Plexo::MoRef> task;
   Ref<Plexo::Any> config;
   Ref<Plexo::MoRef> pool;
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   Ref<Plexo::DynamicData> hostConfig;
   Ref<Zeb::Host::SystemResourceInfo> resources;
   Ref<Zeb::Host::SslThumbprintInfo> thumbprints(Zeb::Host::SslThumbprintInfo::Create());
   Ref<HalVmMetadataManager::Inputs> inputs(HalVmMetadataManager::Inputs::Create());
   // GetStaticType gives the general type, which is narrowed to a managed object type to build a
   // reference by hand. The datastore need not exist, as the call using it fails first.
   Ref<Plexo::MoRef> datastore = Plexo::MoRef::Create(
      Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Datastore::GetStaticType()), "datastore-1");
   Ref<HalPerfManager::MetricIds> metricIds(HalPerfManager::MetricIds::Create());
   Ref<Zeb::PerformanceManager::EntityMetric> metric;
   const Lattix::System::DateTime now = Lattix::System::DateTime::GetUtcNow();
   const char* notReachable = "pandl.fault.HostNotReachable";
   // The fault depends on the area and not only on the missing connection. VM, host and
   // certificate calls give HostNotReachable, metadata and performance calls give
   // HostCommunication, and loading a port gives DvsFault. SyncConfiguration simply returns. Some
   // arguments are null, such as the spec for Reconfigure and the resources for
   // UpdateSystemResources, which are still empty at that point, and they do not change the
   // outcome.
   const std::vector<FailingCall> cases = {
      {"PowerOn", [&]() { vm.PowerOn("vm-1", task); }, notReachable},
      {"PowerOff", [&]() { vm.PowerOff("vm-1", task); }, notReachable},
      {"Reset", [&]() { vm.Reset("vm-1", task); }, notReachable},
      {"CreateScreenshot", [&]() { vm.CreateScreenshot("vm-1", task); }, notReachable},
      {"Reconfigure", [&]() { vm.Reconfigure("vm-1", nullptr, task); }, notReachable},
      {"Terminate", [&]() { vm.Terminate("vm-1"); }, notReachable},
      {"ShutdownGuest", [&]() { vm.ShutdownGuest("vm-1"); }, notReachable},
      {"ReportFailoverCompleted", [&]() { vm.ReportFailoverCompleted("vm-1"); }, notReachable},
      {"Unregister", [&]() { vm.Unregister("vm-1"); }, notReachable},
      {"Reload", [&]() { vm.Reload("vm-1"); }, notReachable},
      {"AnswerQuestion", [&]() { vm.AnswerQuestion("vm-1", "q", "0"); }, notReachable},
      {"VM GetConfig", [&]() { vm.GetConfig("vm-1", config); }, notReachable},
      {"GetResourcePool", [&]() { vm.GetResourcePool("vm-1", pool); }, notReachable},
      {"GetRuntime", [&]() { vm.GetRuntime("vm-1", runtime); }, notReachable},
      {"host GetConfig", [&]() { host.GetConfig(hostConfig); }, notReachable},
      {"RegisterVm", [&]() { host.RegisterVm("/ulmo/volumes/ds1/vm/vm.cfg", std::nullopt, nullptr, task); },
       notReachable},
      {"StartSecondaryOnRemoteHost",
       [&]() { host.StartSecondaryOnRemoteHost("vm-1", "/ulmo/volumes/ds1/s/s.cfg", "10.0.0.2", 8100, "", task); },
       notReachable},
      {"UpdateSslThumbprintInfo", [&]() { host.UpdateSslThumbprintInfo(thumbprints.Get(), "add"); }, notReachable},
      {"GetSystemResources", [&]() { host.GetSystemResources(resources); }, notReachable},
      {"UpdateSystemResources", [&]() { host.UpdateSystemResources(resources.Get()); }, notReachable},
      {"LoadDvPort", [&]() { host.LoadDvPort("uuid-1", "17", "/ulmo/volumes/ds1/.dvsData/uuid-1/17"); },
       "zeb.fault.DvsFault"},
      {"SyncConfiguration", [&]() { host.SyncConfiguration(); }, "none"},
      {"UpdateMetadata", [&]() { metadata.UpdateMetadata(inputs.Get()); }, "pandl.fault.HostCommunication"},
      {"RetrieveAllMetadata", [&]() { metadata.RetrieveAllMetadata(datastore.Get()); },
       "pandl.fault.HostCommunication"},
      {"LoadVerifyLocations", [&]() { HalCnx::GetInstance().LoadVerifyLocations("/etc/ca.pem", ""); },
       notReachable},
      {"QueryPerf", [&]() { HalPerfManager::GetInstance().QueryPerf("vm-1", now, now, 10, *metricIds, metric); },
       "pandl.fault.HostCommunication"},
   };
   for (const FailingCall& entry : cases) {
      // A fresh string per case, so that a call without a fault cannot show the message of the one
      // before.
      std::string message;
      EXPECT_EQ(entry.fault, FaultOf(entry.call, &message)) << entry.name;
      // The text is checked for this one fault type only. Making a string compares the characters;
      // two plain pointers would be compared by address.
      if (std::string(entry.fault) == notReachable) {
         EXPECT_EQ("Not connected to kelpd", message) << entry.name;
      }
      // One task ref is shared by all the cases that return a task, so it must still be empty
      // after each of them.
      EXPECT_FALSE(task) << entry.name;
   }
}

// A statistics query returns at once and waits for the provider's poll;
// without the host connection's objects the poll's error reaches the
// callback, once.
TEST_F(NeverConnectedHostLayerTest, AStatisticsQueryHandsTheFaultToItsCallback)
{
   // Time moves only when the test advances it, so the poll cannot run behind the test's back and
   // the counts below are exact.
   OvoTest::TestClock clock;
   Ref<Ivex::StatsProviderImpl> provider(new Ivex::StatsProviderImpl());
   int32_t calls = 0;
   std::string entity;
   std::string fault;
   // Starts as true so that the null answer in the callback is visible; if the callback never ran,
   // the check for false would fail.
   bool answered = true;
   const Lattix::System::DateTime now = Lattix::System::DateTime::GetUtcNow();
   provider->QueryStats("/ulmo/volumes/ds1/vm/vm.cfg", now, now, 10, HalPerfManager::MetricIds::Create(),
                        [&](const std::string& entityId, Zeb::PerformanceManager::EntityMetric* answer,
                            const Lattix::Exception* error) {
                           ++calls;
                           entity = entityId;
                           answered = answer != nullptr;
                           fault = error != nullptr ? error->what() : "none";
                        });
   EXPECT_TRUE(clock.PendingDueTimes().empty()) << "a poll before the first connection";
   // The query made before this call has been waiting without a timer. OnConnect is what gets the
   // poll going, and the next advance is long enough for it to run.
   provider->OnConnect();
   clock.Advance(20 * 1000000LL);
   EXPECT_EQ(1, calls);
   EXPECT_EQ("/ulmo/volumes/ds1/vm/vm.cfg", entity);
   EXPECT_FALSE(answered);
   EXPECT_EQ("Stats provider is not connected", fault);
   // The query was finished by its one error. Neither disconnecting nor more time may call the
   // callback again, so the count stays at 1.
   provider->OnDisconnect();
   clock.Advance(20 * 1000000LL);
   EXPECT_EQ(1, calls);
}

TEST_F(NeverConnectedHostLayerTest, HostCallsLogWhatTheyMiss)
{
   struct Case {
      const char* name;
      std::function<void()> call;
      std::vector<const char*> lines;
   };
   Ref<Plexo::MoRef> task;
   // Each case lists pieces of the log in the order they must appear: first what was attempted,
   // then what was missing. The firewall case differs in that the call reports success, so a host
   // without a firewall system is not an error.
   const std::vector<Case> cases = {
      {"register",
       [&]() { HalHost::GetInstance().RegisterVm("/ulmo/volumes/ds1/vm/vm.cfg", "vm", nullptr, task); },
       {"Invoking registerVm on kelpd", "Not connected to kelpd"}},
      {"dv port",
       [&]() { HalHost::GetInstance().LoadDvPort("uuid-1", "17", "/ulmo/volumes/ds1/p"); },
       {"Loading port [17] on dvs [uuid-1] at location [/ulmo/volumes/ds1/p]", "Cannot find DvsManager on host"}},
      {"firewall", [&]() { EXPECT_TRUE(Ivex::Hal::ConfigureFirewall(true, 8182, 8182)); }, {"No firewall system"}},
   };
   for (const Case& entry : cases) {
      OvoTest::CapturedLog log;
      // Used here only to take in the fault, since the log is what matters; the returned name is
      // ignored.
      FaultOf(entry.call);
      std::string text = log.Text();
      size_t position = 0;
      for (const char* line : entry.lines) {
         size_t found = text.find(line, position);
         EXPECT_NE(std::string::npos, found) << entry.name << ": " << line << "\n" << text;
         // The next piece is searched from where this one began, which enforces the order. If a
         // piece is not found the old position stays, so one failure does not make the remaining
         // searches start past the end.
         position = found == std::string::npos ? position : found;
      }
   }
}

TEST_F(NeverConnectedHostLayerTest, TheConnectionNeverComesUp)
{
   OvoInvtHost::CreateConnectLock();
   YoxMutex* lock = OvoInvtHost::GetConnectLock();
   ASSERT_NE(nullptr, lock);
   EXPECT_EQ("OvoInvtHost::connectLock", lock->GetName());
   EXPECT_EQ(9, lock->GetRank());
   // The second call must keep the existing lock. If it made a new one, code holding the old
   // pointer and code asking again would no longer exclude each other.
   OvoInvtHost::CreateConnectLock();
   EXPECT_EQ(lock, OvoInvtHost::GetConnectLock());

   HalCnx& connection = HalCnx::GetInstance();
   std::vector<OvoInvtHost::ConnectState> heard;
   // The callback refers to the local heard, so it must be removed before this function returns.
   // The checks until then are EXPECT and not ASSERT, because an early return would leave the
   // connection with a reference to a dead variable.
   connection.SetConnectStateCallback([&heard](OvoInvtHost::ConnectState state) { heard.push_back(state); });
   connection.GetKelpdMonitor().Connect();
   EXPECT_FALSE(OvoInvtHost::Connect());
   uint8_t loginResult = 0;
   EXPECT_FALSE(connection.ConnectToHost("root", "secret", 0, loginResult));
   EXPECT_FALSE(OvoInvtHost::IsConnected());
   // Three ways to connect have been tried by now, through the monitor, the static function and a
   // login. None may report a state, not even NotConnected.
   EXPECT_TRUE(heard.empty());
   // Server name and port have values before any connection, while the information about the host
   // is still empty.
   EXPECT_EQ("localhost", connection.GetServerName());
   EXPECT_EQ(80, connection.GetHttpPort());
   EXPECT_FALSE(connection.GetAboutInfo());
   // Nothing to load is no step that could fail.
   connection.LoadVerifyLocations("", "");
   connection.SetConnectStateCallback(nullptr);

   EXPECT_STREQ("NotConnected", OvoInvtHost::ConnectStateToString(OvoInvtHost::NotConnected));
   EXPECT_STREQ("Connected", OvoInvtHost::ConnectStateToString(OvoInvtHost::Connected));
}

TEST_F(NeverConnectedHostLayerTest, LayerFunctionsFindNothing)
{
   EXPECT_FALSE(Ivex::Hal::IsVrekSupportedHost());

   // Values other than zero, to prove that the function writes zeros when there is no pool and
   // does not leave the caller's numbers in place.
   int64_t cpuShares = 7;
   int64_t memoryShares = 9;
   {
      OvoTest::CapturedLog log;
      Ivex::Hal::GetRootResourcePoolInfo(cpuShares, memoryShares);
      EXPECT_NE(std::string::npos, log.Text().find("Could not find the root resource pool."));
   }
   EXPECT_EQ(0, cpuShares);
   EXPECT_EQ(0, memoryShares);

   Ref<Plexo::MoRef> datastore = Plexo::MoRef::Create(
      Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Datastore::GetStaticType()), "datastore-4");
   Ref<Zeb::Datastore::Info> info;
   OvoTest::CapturedLog log;
   // A missing connection is reported by the return value and a log line; the fault does not reach
   // the caller, and info stays empty.
   EXPECT_FALSE(Ivex::Hal::GetDatastoreInfo(datastore.Get(), info));
   EXPECT_FALSE(info);
   EXPECT_NE(std::string::npos, log.Text().find("Failed to get datastore info for datastore-4: "));
}

TEST_F(NeverConnectedHostLayerTest, NoRecordApplies)
{
   Ivex::Hal::ChangeApplier& applier = Ivex::Hal::GetChangeApplier();
   Ref<Ivex::Notifications::VmStateChange> vm(new Ivex::Notifications::VmStateChange("/ulmo/volumes/ds1/vm/vm.cfg"));
   vm->pwrState = 0;
   // Passed by reference and true at the start, so the check after the call shows that it is
   // cleared although the change was not applied.
   bool vnicResvDec = true;
   EXPECT_FALSE(applier.ApplyVmChange(*vm, vnicResvDec));
   EXPECT_FALSE(vnicResvDec);
   Ref<Ivex::Notifications::DsStateChange> datastore(
      new Ivex::Notifications::DsStateChange("/ulmo/volumes/ds1", Ivex::Notifications::DsStateChange::Added, 1));
   Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange("host-9"));
   EXPECT_FALSE(applier.ApplyDsChange(*datastore));
   EXPECT_FALSE(applier.ApplyHostChange(*host));
   // The records reach the rules through their own Apply.
   EXPECT_FALSE(datastore->Apply());
}

TEST_F(NeverConnectedHostLayerTest, TaskWaitsOnTheDefaultPublisherFail)
{
   // Once a real connection exists (another test made one) its publisher is
   // the default; an unfed one stands for the connection-less default then.
   Ref<OvoTaskInfoPublisher> unfed;
   // The test must hold in any order, also in a whole run where some earlier test has left a
   // publisher on the connection.
   if (HalCnx::GetTaskInfoPublisher()) {
      unfed = new OvoTaskInfoPublisher(false);
      OvoTaskInfoPublisher::SetInstance(unfed.Get());
   }
   // Puts the default back from its destructor, so that this also happens when the assertion near
   // the end returns early. It does nothing if no publisher was installed here. As it is declared
   // after unfed it is destroyed first, which takes the publisher out of the slot while unfed
   // still holds it.
   struct Restore {
      bool installed;
      ~Restore()
      {
         if (installed) {
            OvoTaskInfoPublisher::SetInstance(nullptr);
         }
      }
   } restore{static_cast<bool>(unfed)};
   Ref<TaskInfoPublisher> publisher = OvoTaskInfoPublisher::GetInstance();
   // The listener takes its publisher when it is built, so the replacement above has to be in
   // place by now. With this publisher its generation is -1, against 0 for the installed one in
   // the next test.
   auto listener = std::make_shared<OvoTaskInfoListener>();
   EXPECT_EQ(publisher.Get(), listener->GetPublisher());
   EXPECT_EQ(-1, listener->GetGeneration());
   Ref<TaskInfoChannel> channel;
   OvoTest::TaskInfoWaiter waiter;
   listener->WaitForTaskInfo(OvoTest::HostTaskRef("task-1").Get(), 0, true, channel, &waiter.out, waiter.OnUpdate(),
                             waiter.OnError());
   // The error may arrive on another thread, so the test waits for it. It is an assertion because
   // the fault is read right after.
   ASSERT_TRUE(waiter.failed.WaitFor());
   EXPECT_EQ("pandl.fault.HostCommunication", waiter.Fault()->GetType()->GetName());
   EXPECT_EQ(0, waiter.updated.Count());
}

TEST_F(NeverConnectedHostLayerTest, InstalledPublisherServesNewListeners)
{
   Ref<OvoTest::TestTaskInfoPublisher> installed(new OvoTest::TestTaskInfoPublisher("localhost"));
   OvoTaskInfoPublisher::SetInstance(installed.Get());
   auto listener = std::make_shared<OvoTaskInfoListener>();
   // The slot is emptied while the listener lives on. The listener must keep the publisher it was
   // built with, and only later requests get the default one again.
   OvoTaskInfoPublisher::SetInstance(nullptr);
   EXPECT_EQ(installed.Get(), listener->GetPublisher());
   EXPECT_EQ(0, listener->GetGeneration());
   EXPECT_NE(installed.Get(), OvoTaskInfoPublisher::GetInstance().Get());
}

// The cases from here read what a process makes once (the monitors' tables, the
// simulator): each runs in a process of its own, where the host layer never
// connected and no earlier case of a whole run filled or made them.
void MonitorsDumpEmptyTables()
{
   // Reason 0 writes all tables of both monitors. Reason 3 writes only dsNameToPath, and the VM
   // monitor then adds nothing, not even its heading.
   struct Case {
      int32_t reason;
      const char* expected;
   };
   const Case cases[] = {
      {0, "\nHalDsMonitor state\ndsNameToPath (0)\ndsPathToName (0)\nmoIdToPath (0)\n"
          "\nHalVmMonitor state\nmoIdToPath (0)\n"},
      {3, "\nHalDsMonitor state\ndsNameToPath (0)\n"},
   };
   for (const Case& entry : cases) {
      // Both monitors write into one writer, so the expected text is their output joined in this
      // order. A new writer per case keeps the dumps apart.
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      Ivex::HalDsMonitor::GetInstance().DumpState(writer.Get(), entry.reason);
      Ivex::HalVmMonitor::GetInstance().DumpState(writer.Get(), entry.reason);
      EXPECT_EQ(entry.expected, writer->GetString()) << entry.reason;
   }
}

TEST_F(NeverConnectedHostLayerTest, MonitorsDumpEmptyTables)
{
   // The macro takes a function, which is why the checks stand in one of their own above and not
   // in the test body.
   OVO_IN_FRESH_PROCESS(MonitorsDumpEmptyTables);
}

void OnlyUnnamedDatastorePathsResolve()
{
   struct Case {
      const char* path;
      const char* expected;
      const char* logged;
   };
   // With empty brackets the rest is already a full path and is returned without the white space
   // around it. A named datastore has to be looked up; with nothing in the tables the result is an
   // empty string and a log line, not an exception.
   const Case cases[] = {
      {"[] /ulmo/volumes/ds1/vm1/vm1.cfg", "/ulmo/volumes/ds1/vm1/vm1.cfg", nullptr},
      {" \t[]/ulmo/volumes/ds1/vm1/vm1.cfg\r\n", "/ulmo/volumes/ds1/vm1/vm1.cfg", nullptr},
      {"[ds1] vm1/vm1.cfg", "", "Could not find datastore ds1 for dsPath [ds1] vm1/vm1.cfg"},
   };
   for (const Case& entry : cases) {
      OvoTest::CapturedLog log;
      EXPECT_EQ(entry.expected, Ivex::Inventory::ResolveDatastorePath(entry.path, false)) << entry.path;
      if (entry.logged != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(entry.logged)) << entry.path;
      }
   }
   // A path without its bracketed datastore name is refused.
   for (const char* path : {"/ulmo/volumes/ds1/vm1/vm1.cfg", "[ds1 vm1/vm1.cfg", ""}) {
      // Three malformed paths: no brackets, a bracket that is never closed, and nothing at all.
      // The capture is new for each path, so the message of one cannot satisfy the check for the
      // next.
      OvoTest::CapturedLog log;
      EXPECT_THROW(Ivex::Inventory::ResolveDatastorePath(path, false), Plexo::Fault::InvalidArgument::Exception)
         << path;
      EXPECT_NE(std::string::npos, log.Text().find(std::string("Invalid dsPath: ") + path)) << path;
   }
}

TEST_F(NeverConnectedHostLayerTest, OnlyUnnamedDatastorePathsResolve)
{
   OVO_IN_FRESH_PROCESS(OnlyUnnamedDatastorePathsResolve);
}

void TheSimulatorIsMadeOnceAndListens()
{
   using ConfigNotification = Ivex::Notifications::Notification<Ivex::Notifications::ClusterConfigChange>;
   // The notifications have to be set up before the simulator can register for them. If that
   // fails, the assertion ends the function here.
   ASSERT_TRUE(Ivex::Notifications::InitModule());
   EXPECT_FALSE(Ivex::Inventory::Simulator::GetInstance());
   // Other listeners may be registered already, so the count is taken as a base before Init. After
   // two Init calls it may have grown by one only, which shows that the second call neither makes
   // a simulator nor registers again.
   size_t listeners = ConfigNotification::GetListenerCount();
   Ivex::Inventory::Simulator::Init();
   Ref<Ivex::Inventory::Simulator> simulator = Ivex::Inventory::Simulator::GetInstance();
   ASSERT_TRUE(simulator);
   Ivex::Inventory::Simulator::Init();
   EXPECT_EQ(simulator.Get(), Ivex::Inventory::Simulator::GetInstance().Get());
   EXPECT_EQ(listeners + 1, ConfigNotification::GetListenerCount());
   // Nothing is checked after this; the call only has to return without throwing when no host was
   // ever connected.
   simulator->Start();
}

TEST_F(NeverConnectedHostLayerTest, TheSimulatorIsMadeOnceAndListens)
{
   OVO_IN_FRESH_PROCESS(TheSimulatorIsMadeOnceAndListens);
}

} // namespace
