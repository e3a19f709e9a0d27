/*
 * Calls the service's public methods directly and checks what reaches its collaborators, what it
 * logs, which property changes it publishes and which faults it raises. The cluster, placement and
 * inventory managers are process-wide, so recording doubles are installed before a call and put
 * back or cleared afterwards. A typical test builds a test clock, then a ServiceFixture that
 * installs RecordingCluster and runs Init, moves the service into a cluster state, makes the call
 * and reads back the recorded strings. Calls that block on the clock run on a second thread while
 * the test thread moves time forward, so the doubles used there guard their records with a lock.
 */
#include "agent/service/OvoServiceImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/MasterConnection.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/placement/PlacementServiceImpl.h"
#include "agent/service/OvoMoTaskManager.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "tests/agent/service/OvoServiceTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/IdleClusterManager.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/execution/RecordingPlacement.h"

namespace {

using Lattix::Ref;
using OvoTest::AgentService::Contains;
using OvoTest::AgentService::Given;
using OvoTest::AgentService::kAbsent;
using OvoTest::AgentService::One;
using OvoTest::AgentService::RecordedService;
using OvoTest::AgentService::ServicesStarted;
using OvoTest::AgentService::StartServices;
using OvoTest::AgentService::StopListening;
namespace Notifications = Ivex::Notifications;

// Microseconds, the unit of the test clock, so expected waits in seconds are multiplied by this
// before they are compared.
constexpr int64_t kSecond = 1000000;
// The two VMs sit on different volumes, ds1 and ds2, so the datastore passed to the protection
// check shows which VM it was derived from.
const char kVmA[] = "/ulmo/volumes/ds1/a/a.cfg";
const char kVmB[] = "/ulmo/volumes/ds2/b/b.cfg";

// The cluster manager as the service asks it, with what it was handed.
class RecordingCluster : public OvoTest::IdleClusterManager {
public:
   // The arguments of one VerifyVmProtection call, kept whole so a test can count the polls and
   // inspect what the first one asked for.
   struct Verification {
      std::set<std::string> vms;
      std::string datastore;
      std::optional<int64_t> startTime;
      std::optional<std::string> preferredHost;
   };

   void GetHostId(std::string& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      out = hostId;
   }
   // Stores the id besides recording the call, so a GetHostId made later, even within the same
   // service call, returns the new one.
   void SetHostId(const std::string& id) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      hostId = id;
      calls.push_back("SetHostId " + id);
   }
   std::string GetFaultDomainId() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      return faultDomainId;
   }
   // A fixed number that differs from the configuration version 7 below, so a cluster info that
   // mixed the two up would fail its test.
   int64_t GetHostListVersion() override { return 11; }
   void GetMaster(Ref<Ivex::Cluster::MasterConnection>& out) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // With no master set, the caller's reference is left as it was instead of being overwritten
      // with null.
      if (master) {
         out = master;
      }
   }
   void GetClusterConfig(Ref<Ivex::ConfigInfoEx>& out) override
   {
      // Builds a new object on each call and touches no shared member, which is why no lock is
      // taken here.
      Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
      config->SetVersion(7);
      out = config;
   }
   void SetHostList(const Ref<Ivex::HostList>& list) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      calls.push_back("SetHostList " + std::to_string(list->GetVersion()));
   }
   void SetVmMetadata(const Ref<Ivex::VirtualMachineMetadata>& metadata, bool skip) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // The text is compared literally by the tests, for example "SetVmMetadata version=4 domain=
      // skip=false", so a change of wording or spacing here must be made in their expected strings
      // too.
      calls.push_back("SetVmMetadata version=" + std::to_string(metadata->GetVersion()) +
                      " domain=" + metadata->GetFaultDomainId() + " skip=" + (skip ? "true" : "false"));
   }
   void SetClusterConfig(const Ref<Ivex::ConfigInfoEx>& config) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Records only whether each sub-configuration is present, not its content: "new" means that
      // the pointer was not null.
      calls.push_back("SetClusterConfig version=" + std::to_string(config->GetVersion()) +
                      " qav=" + (config->GetQavConfig() != nullptr ? "new" : "none") +
                      " brx=" + (config->GetBrxConfig() != nullptr ? "new" : "none"));
   }
   bool VerifyVmProtection(const std::set<std::string>& vms, const std::string& datastore,
                           const std::optional<int64_t>& startTime,
                           const std::optional<std::string>& preferredHost) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Every poll is recorded before the fixed answer is returned. With verified left false the
      // service keeps asking until its time limit, which is how the timeout cases are produced.
      verifications.push_back({vms, datastore, startTime, preferredHost});
      return verified;
   }

   std::vector<std::string> Calls()
   {
      // Returns a copy made under the lock, because the service may be adding records from the
      // thread that RunSuspend starts.
      std::lock_guard<std::mutex> guard(lock_);
      return calls;
   }
   std::vector<Verification> Verifications()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return verifications;
   }

   // Tests write these four fields directly, without the lock, so they have to be set before a
   // call that runs on another thread is started.
   std::string hostId;
   std::string faultDomainId;
   Ref<Ivex::Cluster::MasterConnection> master;
   bool verified = false;

private:
   std::mutex lock_;
   std::vector<std::string> calls;
   std::vector<Verification> verifications;
};

// Sets only the version and the fault domain, the two values the host list tests vary; no hosts
// are added.
Ref<Ivex::HostList> MakeHostList(int64_t version, const std::string& faultDomainId)
{
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetVersion(version);
   list->SetFaultDomainId(faultDomainId);
   return list;
}

Ref<Plexo::Array<std::string>> Paths(const std::vector<std::string>& paths)
{
   return Ref<Plexo::Array<std::string>>(Plexo::Array<std::string>::FromList(paths));
}

// An initialised service over the recording cluster manager.
class ServiceFixture : private ServicesStarted {
public:
   // The base class and all members are built before this body runs, so the log capture and the
   // raised level are in place when Init is called. The cluster manager is installed first so that
   // Init already finds the recording one.
   ServiceFixture()
   {
      Ivex::Cluster::SetClusterManager(cluster);
      EXPECT_TRUE(service->Init());
   }
   // The body runs while the members still exist, so listening stops on a live service, and only
   // then is the process-wide cluster manager cleared.
   ~ServiceFixture()
   {
      StopListening(service.Get());
      Ivex::Cluster::SetClusterManager(nullptr);
   }

   void BecomeState(int32_t state) { OvoTest::AgentService::BecomeState(*service, state); }
   void AddEvent(const std::string& tag, int32_t key) { OvoTest::AgentService::AddEvent(*service, tag, key); }
   // Reports the VM as protected through the same state change path the service listens on. The
   // suspend-to-memory call skips VMs for which this was not done.
   void Protect(const std::string& vmId)
   {
      Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId));
      change->isProtected = true;
      service->OnVmStateChange(One(change.Get()).Get());
   }
   std::vector<std::string> EventTags() { return OvoTest::AgentService::EventTags(*service); }

   // The order of these members matters: they are destroyed in reverse, so the log level and the
   // capture go before the service, and the service releases its reference before the cluster
   // manager does.
   Ref<RecordingCluster> cluster{new RecordingCluster};
   Ref<RecordedService> service{new RecordedService};
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel verbose{OvoServiceImpl::GetLogger(), Lattix::Service::LOG_TRIVIA};
};

class OvoServiceApiTest : public ::testing::Test {
protected:
   // Runs before each test body, and so before the test replaces the clock. One process runs many
   // of these tests, so StartServices is called repeatedly.
   void SetUp() override { StartServices(); }
};

// --- Host list ---

TEST_F(OvoServiceApiTest, OnlyAChangedFaultDomainEmptiesTheEventList)
{
   struct Case {
      std::string current;
      std::string next;
      bool emptied;
   };
   // Going from fd-1 to fd-2 drops both events, and staying on fd-1 keeps them. A difference alone
   // is not enough: the last two rows keep both events as well.
   const Case cases[] = {
      {"fd-1", "fd-1", false},
      {"fd-1", "fd-2", true},
      {"", "fd-2", false},
      {"fd-1", "", false},
   };
   for (const Case& c : cases) {
      // Declared before the fixture so that it is destroyed after it; the service is torn down
      // while the test clock is still installed. The other tests keep the same order.
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      fixture.cluster->faultDomainId = c.current;
      fixture.AddEvent("h1:5:0", 0);
      fixture.AddEvent("h1:5:1", 1);
      // Discards the changes caused by adding the two events, so the later TakeChanges shows only
      // what SetHostList published.
      fixture.service->TakeChanges();
      fixture.service->SetHostList(MakeHostList(5, c.next).Get(), kAbsent);
      const std::string where = c.current + " -> " + c.next;
      EXPECT_EQ(c.emptied ? 0 : 2, fixture.service->GetEvent()->GetLength()) << where;
      // Emptying is published as one assignment of the whole event property, not as one removal
      // per event.
      EXPECT_EQ(c.emptied ? std::vector<std::string>{"ASSIGN event"} : std::vector<std::string>{},
                fixture.service->TakeChanges())
         << where;
      EXPECT_EQ(c.emptied, Contains(fixture.log.Text(), "Removing 2 events")) << where;
      // The list is forwarded whether or not the events were dropped. Its version is 5, so the
      // unconfiguration calls tested below do not follow.
      EXPECT_EQ(std::vector<std::string>{"SetHostList 5"}, fixture.cluster->Calls()) << where;
   }
}

TEST_F(OvoServiceApiTest, UnconfigurationHandsEmptyMetadataAndConfiguration)
{
   // Left open at the end because the skip flag is what differs between the rows; each row appends
   // "true" or "false".
   const std::string metadata = "SetVmMetadata version=0 domain= skip=";
   const std::string config = "SetClusterConfig version=0 qav=new brx=new";
   struct Case {
      const char* what;
      int64_t version;
      std::string faultDomainId;
      Plexo::Schema::OptionalValue<std::string> hostId;
      std::vector<std::string> calls;
   };
   // Unconfiguring needs version 0 and no fault domain together: version 3 alone, or fd-1 alone,
   // leaves just the SetHostList call. The host id then picks the variant. A real id such as h9 is
   // stored before anything else, an absent one changes nothing, and one given but empty turns the
   // skip flag on.
   const Case cases[] = {
      {"no host id", 0, "", kAbsent, {"SetHostList 0", metadata + "false", config}},
      {"empty host id", 0, "", Given(""), {"SetHostList 0", metadata + "true", config}},
      {"a host id", 0, "", Given("h9"), {"SetHostId h9", "SetHostList 0", metadata + "false", config}},
      {"a version", 3, "", kAbsent, {"SetHostList 3"}},
      {"a fault domain", 0, "fd-1", kAbsent, {"SetHostList 0"}},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      fixture.service->SetHostList(MakeHostList(c.version, c.faultDomainId).Get(), c.hostId);
      EXPECT_EQ(c.calls, fixture.cluster->Calls()) << c.what;
   }
}

TEST_F(OvoServiceApiTest, ANewHostIdCompletesTheTagsOfEventsMadeWithoutOne)
{
   struct Case {
      std::string previous;
      std::vector<std::string> tags;
      std::vector<std::string> changes;
   };
   // When h7 is new, ":5:0" becomes "h7:5:0" and ":5:2" becomes "h7:5:2", while "h1:5:1" already
   // names a host and stays. Each repaired event is published by its index, hence event[0] and
   // event[2] but not event[1]. If the service already had h7, the incomplete tags are left alone
   // and nothing is published.
   const Case cases[] = {
      {"", {"h7:5:0", "h1:5:1", "h7:5:2"}, {"ASSIGN event[0]", "ASSIGN event[2]"}},
      {"h7", {":5:0", "h1:5:1", ":5:2"}, {}},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      // Set after Init has run and before the host list arrives, since SetHostList compares the id
      // it is given with this one.
      fixture.cluster->hostId = c.previous;
      fixture.AddEvent(":5:0", 0);
      fixture.AddEvent("h1:5:1", 1);
      fixture.AddEvent(":5:2", 2);
      fixture.service->TakeChanges();
      fixture.service->SetHostList(MakeHostList(4, "fd-1").Get(), Given("h7"));
      EXPECT_EQ(c.tags, fixture.EventTags()) << c.previous;
      EXPECT_EQ(c.changes, fixture.service->TakeChanges()) << c.previous;
      EXPECT_EQ(!c.changes.empty(), Contains(fixture.log.Text(), "Fixed event with tag h7:5:2")) << c.previous;
   }
}

// --- Cluster information ---

TEST_F(OvoServiceApiTest, ClusterInfoNamesTheMasterByState)
{
   // The state and the presence of a master connection vary separately, because the reported
   // master id depends on both.
   struct Case {
      int32_t state;
      bool masterRecord;
      const char* stateName;
      std::optional<std::string> masterId;
   };
   // A master reports its own id and needs no connection. A slave reports the connection's id, or
   // none when there is no connection. During startup a connection exists but is not reported, and
   // an isolated master does not name itself either.
   const Case cases[] = {
      {Notifications::CLUSTER_UNINITIALIZED, false, "Uninitialized", std::nullopt},
      {Notifications::CLUSTER_STARTUP, true, "Startup", std::nullopt},
      {Notifications::CLUSTER_MASTER, false, "Master", std::string("h-own")},
      {Notifications::CLUSTER_SLAVE, true, "Slave", std::string("h-master")},
      {Notifications::CLUSTER_SLAVE, false, "Slave", std::nullopt},
      {Notifications::CLUSTER_ISOLATED_MASTER, false, "IsolatedMaster", std::nullopt},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      fixture.cluster->hostId = "h-own";
      fixture.cluster->faultDomainId = "fd-3";
      if (c.masterRecord) {
         fixture.cluster->master = new Ivex::Cluster::MasterConnection(nullptr, "h-master");
      }
      fixture.BecomeState(c.state);
      Ref<Ivex::ClusterInfo> info = fixture.service->RetrieveClusterInfo();
      EXPECT_EQ(c.stateName, info->GetClusterState());
      // Checks that the field is unset, not merely blank, in the rows without a master.
      EXPECT_EQ(c.masterId.has_value(), info->IsSetMasterId()) << c.stateName;
      if (c.masterId) {
         EXPECT_EQ(*c.masterId, info->GetMasterId());
      }
      // 11 and 7 are the fixed answers of RecordingCluster, and fd-3 was set above, which shows
      // that the info is gathered from the cluster manager at the time of the call.
      EXPECT_EQ(11, info->GetHostListVersion());
      EXPECT_EQ("fd-3", info->GetFaultDomainId());
      EXPECT_EQ(7, info->GetConfigVersion());
      EXPECT_EQ(0, info->GetVmMetadataVersion());
   }
}

// --- Master-only calls ---

TEST_F(OvoServiceApiTest, VmMetadataReachesTheClusterManagerOnlyOnTheMaster)
{
   struct Case {
      int32_t state;
      bool accepted;
   };
   const Case cases[] = {
      {Notifications::CLUSTER_SLAVE, false},
      {Notifications::CLUSTER_STARTUP, false},
      {Notifications::CLUSTER_MASTER, true},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      fixture.BecomeState(c.state);
      Ref<Ivex::VirtualMachineMetadata> metadata;
      Ivex::MakeEmptyVmMetadata(metadata);
      // A version other than zero proves that the caller's metadata object was forwarded, since
      // the unconfiguration path sends version 0.
      metadata->SetVersion(4);
      const std::string name = OvoServiceImpl::GetClusterStateName(c.state);
      if (c.accepted) {
         fixture.service->SetVmMetadata(metadata.Get());
         EXPECT_EQ(std::vector<std::string>{"SetVmMetadata version=4 domain= skip=false"}, fixture.cluster->Calls());
         // The rest of the loop body covers refusal only: a fault for the caller, no call to the
         // cluster manager and a log line naming the current state.
         continue;
      }
      EXPECT_THROW(fixture.service->SetVmMetadata(metadata.Get()), Zeb::Fault::InvalidState::Exception) << name;
      EXPECT_TRUE(fixture.cluster->Calls().empty());
      EXPECT_TRUE(Contains(fixture.log.Text(),
                           "Ignoring virtual machine metadata update since I am not a master (" + name + ")"));
   }
}

TEST_F(OvoServiceApiTest, PlacementCallsOffTheMasterChangeNothing)
{
   OvoTest::TestClock clock;
   ServiceFixture fixture;
   OvoServiceImpl* service = fixture.service.Get();
   Ref<Ivex::Placement::PlacementServiceImpl> placement(new Ivex::Placement::PlacementServiceImpl);
   // Installed for the whole process, so the test clears it again at its end; otherwise later
   // tests would reach this placement service.
   Ivex::Placement::SetPlacementService(placement);
   // The management server counts as gone until a heartbeat reaches the service.
   clock.Advance(Ivex::Placement::GetManagementServerAvailabilityTimeoutMicros() + kSecond);
   // Confirms the starting point. If the server still counted as available here, the checks in the
   // loop could not tell an ignored heartbeat from an accepted one.
   ASSERT_FALSE(placement->IsManagementServerAvailable());
   for (int32_t state : {Notifications::CLUSTER_STARTUP, Notifications::CLUSTER_SLAVE}) {
      fixture.BecomeState(state);
      // Off the master these three calls return quietly, unlike SetVmMetadata, which raises
      // InvalidState. That is why the test looks for missing effects instead of exceptions.
      service->SetHeartBeat();
      Ref<Ivex::PlacementUpdate> update(Ivex::PlacementUpdate::Create());
      update->SetRequestId(5);
      service->SetPlacementUpdate(update.Get());
      service->SetFallbackToSPE("server asked");
      EXPECT_FALSE(placement->IsManagementServerAvailable()) << state;
   }
   // The captured log spans both passes of the loop, so one check after it covers startup and
   // slave alike.
   EXPECT_FALSE(Contains(fixture.log.Text(), "Receiving the placement update - 5"));
   EXPECT_FALSE(Contains(fixture.log.Text(), "Set the fallback to SPE flag"));
   // The same heartbeat on a master does take effect, which shows that the earlier ones were
   // ignored because of the state and not because the placement service was unreachable.
   fixture.BecomeState(Notifications::CLUSTER_MASTER);
   service->SetHeartBeat();
   EXPECT_TRUE(placement->IsManagementServerAvailable());
   Ivex::Placement::SetPlacementService(nullptr);
}

// --- Suspend to memory ---

TEST_F(OvoServiceApiTest, SuspendToMemoryMarksOffTheMasterOrWithoutVmsAreRefused)
{
   OvoTest::TestClock clock;
   ServiceFixture fixture;
   RecordedService* service = fixture.service.Get();
   fixture.BecomeState(Notifications::CLUSTER_SLAVE);
   EXPECT_THROW(service->UpdateSuspendToMemoryVMsHAAttributes(Paths({kVmA}).Get(), "host-9", 5, false),
                Zeb::Fault::InvalidState::Exception);
   EXPECT_TRUE(Contains(fixture.log.Text(),
                        "Ignoring UpdateSuspendToMemoryVMsHAAttributes since this host (Slave) is not a master"));
   fixture.BecomeState(Notifications::CLUSTER_MASTER);
   // A null list on a master is accepted without a fault. The service logs it and returns before
   // publishing a change or asking the cluster manager to verify anything.
   service->UpdateSuspendToMemoryVMsHAAttributes(nullptr, "host-9", 5, false);
   EXPECT_TRUE(Contains(fixture.log.Text(), "About-to-be-suspended VM list is empty. No action is required from OVO"));
   EXPECT_TRUE(service->Batches().empty());
   EXPECT_TRUE(fixture.cluster->Verifications().empty());
}

// One call on its own thread, the clock moved one pause at a time until it returns.
struct SuspendOutcome {
   // Measured on the test clock, not in real time, so a two-minute wait gives exactly 120000000
   // here. The two strings stay empty when the call returns normally.
   int64_t waitedMicros = 0;
   std::string fault;
   std::string message;
};

// The service call blocks in timed waits on the test clock, and nothing moves that clock by
// itself. The call therefore runs on its own thread while this one advances time, 1200 steps of
// 100 ms for a full 120 seconds.
SuspendOutcome RunSuspend(OvoTest::TestClock& clock, ServiceFixture& fixture, int64_t timeoutSecs, bool clear)
{
   SuspendOutcome outcome;
   const int64_t start = clock.GetMonotonicTimeMicros();
   std::atomic<bool> done{false};
   std::thread call([&] {
      // The context belongs to the calling thread, so it is created inside the lambda and lasts
      // for the whole service call.
      OvoTest::YoxThreadContext context;
      try {
         fixture.service->UpdateSuspendToMemoryVMsHAAttributes(Paths({kVmA, kVmB}).Get(), "host-9", timeoutSecs,
                                                               clear);
      } catch (const Zeb::Fault::Timedout::Exception& error) {
         outcome.fault = "Timedout";
         outcome.message = error.GetFault()->GetMessage();
      } catch (const Plexo::RuntimeFault::Exception& error) {
         // The zero-timeout rows end up here. An exception of another type would leave the thread
         // function and terminate the test process.
         outcome.fault = "RuntimeFault";
         outcome.message = error.GetFault()->GetMessage();
      }
      // Written before done is set, because the loop below may leave as soon as it sees the flag.
      outcome.waitedMicros = clock.GetMonotonicTimeMicros() - start;
      done = true;
   });
   while (!done) {
      // A wait that has not ended, in one reading: two counts read apart can
      // take a waiter that has just left for one still waiting.
      if (clock.NextWaitDeadline() >= 0) {
         // The step equals the service's pause between two polls, so one advance lets one poll
         // happen and the measured wait lands exactly on the limit.
         clock.Advance(100000);
      } else {
         // The call is between waits here. Advancing now would add time that it did not wait for,
         // so the loop only gives up its time slice.
         std::this_thread::yield();
      }
   }
   // The lambda writes to outcome and done by reference, so the thread must have ended before
   // either goes out of scope.
   call.join();
   return outcome;
}

// The placement manager as the suspend-to-memory call tells it, with the
// failover delay of its configuration.
class SuspendPlacement : public OvoTest::RecordingPlacement {
public:
   // Handed out through GetConfigValues and expected back in AddDelayedVmsAt. It differs from
   // every timeout in the cases, so the delay cannot be confused with the caller's limit.
   static constexpr int32_t kDelaySecs = 900;

   // One AddDelayedVmsAt call. The time is kept as well, because the test checks that the delay
   // counts from the start of the call and not from the end of the wait.
   struct Delay {
      VmTypes vms;
      int32_t delaySeconds;
      int64_t now;
   };

   void AddDelayedVmsAt(const VmTypes& vms, int32_t delaySeconds, int64_t now) override
   {
      WithLock([&]() { delays.push_back(Delay{vms, delaySeconds, now}); });
   }
   void PlaceVmsNow(const std::set<std::string>& vmIds) override
   {
      WithLock([&]() { placedNow.push_back(vmIds); });
   }
   // Fills in only the suspend-to-memory delay; the other values keep their defaults.
   Ivex::Cluster::ClusterConfigValues GetConfigValues() override
   {
      Ivex::Cluster::ClusterConfigValues values;
      values.failoverDelayForSuspendToMemoryVmsSecs = kDelaySecs;
      return values;
   }

   // Copies under the lock of the base class, the same one the overrides hold while they record.
   std::vector<Delay> Delays()
   {
      std::vector<Delay> copy;
      WithLock([&]() { copy = delays; });
      return copy;
   }
   std::vector<std::set<std::string>> PlacedNow()
   {
      std::vector<std::set<std::string>> copy;
      WithLock([&]() { copy = placedNow; });
      return copy;
   }

private:
   std::vector<Delay> delays;
   std::vector<std::set<std::string>> placedNow;
};

// The process's placement manager for one scope.
class InstalledPlacement {
public:
   // previous_ has its own initializer, which runs before this body, so the earlier manager is
   // saved before it is replaced. Fetching it after SetPlacementManager would save the new one and
   // restore nothing.
   explicit InstalledPlacement(const Ref<Ivex::Placement::PlacementManager>& manager)
   {
      Ivex::Placement::SetPlacementManager(manager);
   }
   ~InstalledPlacement() { Ivex::Placement::SetPlacementManager(previous_); }

private:
   const Ref<Ivex::Placement::PlacementManager> previous_ = Ivex::Placement::GetPlacementManager();
};

TEST_F(OvoServiceApiTest, SuspendToMemoryWaitsAtMostTwoMinutesForTheProtectedLists)
{
   // The message lists only the protected VM, followed by " : ", although two VMs are passed in.
   // The clearing variant below drops the attribute values because there are none to report.
   const std::string marks = "Can't verify the attributes (stmStartTimeUSecs=1700000000000000, "
                             "stmVMFailoverPreferredHostId=host-9) for VMs " +
                             std::string(kVmA) + " : ";
   const std::string cleared =
      "Can't verify if the attribute 'stmStartTimeUSecs' was cleared for VMs " + std::string(kVmA) + " : ";
   struct Case {
      int64_t timeoutSecs;
      bool clear;
      bool verified;
      int64_t waitedSecs;
      std::string fault;
      std::string message;
   };
   // The wait is the smaller of the given timeout and 120 seconds, so 500 gives 120 and 5 gives 5.
   // A timeout of 0 also waits 120 seconds but ends in RuntimeFault instead of Timedout. Clearing
   // follows the same limits with the other message, and a check that succeeds at once waits 0
   // seconds.
   const Case cases[] = {
      {500, false, false, 120, "Timedout", marks},
      {5, false, false, 5, "Timedout", marks},
      {0, false, false, 120, "RuntimeFault", marks},
      {3, true, false, 3, "Timedout", cleared},
      {0, true, false, 120, "RuntimeFault", cleared},
      {5, false, true, 0, "", ""},
   };
   for (const Case& c : cases) {
      OvoTest::TestClock clock;
      ServiceFixture fixture;
      Ref<SuspendPlacement> placement(new SuspendPlacement);
      // Declared last, so the former placement manager is restored before the fixture and its
      // service are destroyed.
      InstalledPlacement installed(placement);
      fixture.BecomeState(Notifications::CLUSTER_MASTER);
      // Only the first VM is made protected. The second one is passed to every call to show how
      // unprotected VMs are treated.
      fixture.Protect(kVmA);
      fixture.cluster->verified = c.verified;
      // Taken before the call so that it can be compared with the time handed to the placement
      // manager.
      const int64_t calledAt = clock.GetMonotonicTimeMicros();
      const SuspendOutcome outcome = RunSuspend(clock, fixture, c.timeoutSecs, c.clear);
      const std::string where = std::to_string(c.timeoutSecs) + (c.clear ? " clear" : " mark");
      EXPECT_EQ(c.waitedSecs * kSecond, outcome.waitedMicros) << where;
      EXPECT_EQ(c.fault, outcome.fault) << where;
      EXPECT_EQ(c.message, outcome.message) << where;

      // The unprotected VM is not marked, and not waited for.
      EXPECT_TRUE(Contains(fixture.log.Text(), "VM " + std::string(kVmB) +
                                                  " is skipped from updating HA Attributes in protection list as "
                                                  "it is not protected"))
         << where;
      std::vector<OvoServiceImpl::VmChangeList> batches = fixture.service->Batches();
      ASSERT_FALSE(batches.empty()) << where;
      // The first batch is the mark or the clearing itself, with one entry because the unprotected
      // VM was skipped.
      ASSERT_EQ(1u, batches[0].size()) << where;
      const Ref<Notifications::VmStateChange>& mark = batches[0][0];
      EXPECT_EQ(kVmA, mark->id);
      // The attributes are nested optionals. An outer value means that the change touches the
      // attribute; an empty inner value means that it is cleared. Without the outer check a change
      // that ignores the attribute would look like one that clears it.
      ASSERT_TRUE(mark->stmVMFailoverPreferredHostId && mark->stmStartTimeUSecs) << where;
      EXPECT_EQ(c.clear ? std::optional<std::string>() : std::optional<std::string>("host-9"),
                *mark->stmVMFailoverPreferredHostId)
         << where;
      EXPECT_EQ(c.clear ? std::optional<int64_t>() : std::optional<int64_t>(1700000000000000),
                *mark->stmStartTimeUSecs)
         << where;
      std::vector<RecordingCluster::Verification> verifications = fixture.cluster->Verifications();
      ASSERT_FALSE(verifications.empty()) << where;
      // One look per 100 ms pause (other timed waits of the process may move the clock between two).
      const size_t polls = c.verified ? 1u : static_cast<size_t>(c.waitedSecs * 10);
      EXPECT_LE(verifications.size(), polls) << where;
      // Allows a tenth of the polls to be missing: a 5 second wait may show 45 to 50 of them, a
      // 120 second wait 1080 to 1200. For the single poll of the verified row the lower bound
      // rounds down to 0, and the assertion above that the list is not empty covers it.
      EXPECT_GE(verifications.size(), polls * 9 / 10) << where;
      EXPECT_EQ(std::set<std::string>{kVmA}, verifications[0].vms);
      // The datastore is the VM path cut after the volume name: /ulmo/volumes/ds1/a/a.cfg gives
      // /ulmo/volumes/ds1.
      EXPECT_EQ("/ulmo/volumes/ds1", verifications[0].datastore);
      EXPECT_EQ(c.clear ? std::optional<std::string>() : std::optional<std::string>("host-9"),
                verifications[0].preferredHost);

      // A mark that was not confirmed is taken back from every VM given.
      const bool rolledBack = !c.verified && !c.clear;
      // The rollback adds a second batch. A clearing that could not be confirmed has nothing to
      // take back, so it stays at one.
      ASSERT_EQ(rolledBack ? 2u : 1u, batches.size()) << where;
      EXPECT_EQ(rolledBack, Contains(fixture.log.Text(), "Cleaning up the state of 2 suspendToMemory VMs")) << where;
      if (rolledBack) {
         // The rollback takes the caller's list, not the filtered one, so the unprotected VM
         // appears here too, in the order given.
         ASSERT_EQ(2u, batches[1].size());
         EXPECT_EQ(kVmA, batches[1][0]->id);
         EXPECT_EQ(kVmB, batches[1][1]->id);
         for (const Ref<Notifications::VmStateChange>& change : batches[1]) {
            ASSERT_TRUE(change->stmVMFailoverPreferredHostId && change->stmStartTimeUSecs);
            EXPECT_FALSE(change->stmVMFailoverPreferredHostId->has_value());
            EXPECT_FALSE(change->stmStartTimeUSecs->has_value());
         }
      }

      // The marked VM's failover waits out the configured delay from the call;
      // a cleared mark lets it go at once; a rollback drops every VM given.
      const std::vector<SuspendPlacement::Delay> delays = placement->Delays();
      // The delay is registered for a mark whether or not it is confirmed later; on failure it is
      // undone by the cancellation checked below.
      ASSERT_EQ(c.clear ? 0u : 1u, delays.size()) << where;
      if (!c.clear) {
         const SuspendPlacement::VmTypes failover{{kVmA, static_cast<Ivex::PlacementType>(0)}};
         EXPECT_EQ(failover, delays[0].vms) << where;
         EXPECT_EQ(SuspendPlacement::kDelaySecs, delays[0].delaySeconds) << where;
         // The clock may have moved up to 120 seconds by now, so equality shows that the service
         // used the time at which it was called.
         EXPECT_EQ(calledAt, delays[0].now) << where;
      }
      // Both clearing rows time out and still release the VM, so letting the failover go does not
      // depend on the confirmation. Only the protected VM is released.
      EXPECT_EQ(c.clear ? std::vector<std::set<std::string>>{{kVmA}} : std::vector<std::set<std::string>>{},
                placement->PlacedNow())
         << where;
      // The cancellation names both VMs, even though only the first was ever delayed, just as the
      // rollback batch does.
      const SuspendPlacement::VmTypeMultimap given{{kVmA, static_cast<Ivex::PlacementType>(0)},
                                                   {kVmB, static_cast<Ivex::PlacementType>(0)}};
      EXPECT_EQ(rolledBack ? std::vector<SuspendPlacement::VmTypeMultimap>{given}
                           : std::vector<SuspendPlacement::VmTypeMultimap>{},
                placement->Cancelled())
         << where;
   }
}

// Uses no test clock, so the waits last real time. It checks that the polling and the limit also
// work without a second thread moving time along.
TEST(OvoServiceRealClockTest, SuspendToMemoryTimesOutAfterOneSecond)
{
   ServiceFixture fixture;
   fixture.BecomeState(Notifications::CLUSTER_MASTER);
   fixture.Protect(kVmA);
   const auto start = std::chrono::steady_clock::now();
   EXPECT_THROW(fixture.service->UpdateSuspendToMemoryVMsHAAttributes(Paths({kVmA}).Get(), "host-9", 1, false),
                Zeb::Fault::Timedout::Exception);
   const auto waited = std::chrono::steady_clock::now() - start;
   EXPECT_GE(waited, std::chrono::seconds(1));
   // The upper bound is loose to tolerate a busy machine, while the lower bound is strict because
   // a limit must not expire early.
   EXPECT_LT(waited, std::chrono::seconds(3));
   // Ten polls a second.
   EXPECT_GE(fixture.cluster->Verifications().size(), 8u);
   // A poll at the start and one after each of ten 100 ms pauses makes 11, the most that fits into
   // one second.
   EXPECT_LE(fixture.cluster->Verifications().size(), 11u);
}

// --- Inventory calls ---

// An inventory that only notes the management server's calls.
class CallInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   // These overrides replace the real bookkeeping, so each call leaves just one string with the
   // method name and the id.
   void MarkFT(const std::string& vmId) override { calls.push_back("MarkFT " + vmId); }
   void UnmarkFT(const std::string& vmId) override { calls.push_back("UnmarkFT " + vmId); }
   void SetDatastoreDisabled(const std::string& id) override { calls.push_back("SetDatastoreDisabled " + id); }
   void UnmarkDatastoreDisabled(const std::string& id) override { calls.push_back("UnmarkDatastoreDisabled " + id); }
   void MarkSGlissen(const std::string& vmId) override { calls.push_back("MarkSGlissen " + vmId); }
   void UnmarkSGlissen(const std::string& vmId) override { calls.push_back("UnmarkSGlissen " + vmId); }

   // Has no lock because the test makes these calls on its own thread.
   std::vector<std::string> calls;

protected:
   // Not public, so an instance cannot live on the stack; it is created with new and released
   // through its Ref.
   ~CallInventory() override = default;
};

TEST_F(OvoServiceApiTest, InventoryCallsGoToTheInventoryManager)
{
   OvoTest::TestClock clock;
   ServiceFixture fixture;
   // Kept so that the process-wide inventory can be put back at the end of the test.
   Ref<Ivex::Inventory::InventoryManager> previous = Ivex::Inventory::GetInventoryManager();
   Ref<CallInventory> inventory(new CallInventory);
   Ivex::Inventory::SetInventoryManager(inventory);
   struct Case {
      std::function<void(OvoServiceImpl&)> call;
      std::string inventoryCall;
      std::string logged;
   };
   // The service and the inventory use different names for the ending calls: MarkFTDone becomes
   // UnmarkFT, UnsetDatastoreDisabled becomes UnmarkDatastoreDisabled and MarkSGlissenDone becomes
   // UnmarkSGlissen. Each row uses its own id, so a call routed to the wrong method or with the
   // wrong argument shows up.
   const Case cases[] = {
      {[](OvoServiceImpl& s) { s.MarkFT("p1"); }, "MarkFT p1", "FT invoked on vm p1"},
      {[](OvoServiceImpl& s) { s.MarkFTDone("p2"); }, "UnmarkFT p2", "Vm has finished FTingp2"},
      {[](OvoServiceImpl& s) { s.SetDatastoreDisabled("d1"); }, "SetDatastoreDisabled d1", "Invoked on datastore d1"},
      {[](OvoServiceImpl& s) { s.UnsetDatastoreDisabled("d2"); }, "UnmarkDatastoreDisabled d2",
       "Invoked on datastore d2"},
      {[](OvoServiceImpl& s) { s.MarkSGlissen("p3"); }, "MarkSGlissen p3", "Invoked on vm: p3"},
      {[](OvoServiceImpl& s) { s.MarkSGlissenDone("p4"); }, "UnmarkSGlissen p4", "Invoked on vm src: p4"},
   };
   for (const Case& c : cases) {
      // Leaves exactly one recorded call per row. The log is not cleared, but every expected text
      // contains an id no other row uses, so an earlier row cannot satisfy a later one.
      inventory->calls.clear();
      c.call(*fixture.service);
      EXPECT_EQ(std::vector<std::string>{c.inventoryCall}, inventory->calls);
      EXPECT_TRUE(Contains(fixture.log.Text(), c.logged)) << c.logged;
   }
   Ivex::Inventory::SetInventoryManager(previous);
}

// Runs in the child process of the death test. It starts the services itself because the test
// below has no fixture, and the parent does not need them.
void ShutDown()
{
   StartServices();
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   service->Shutdown();
}

TEST(OvoServiceShutdownTest, ShutdownEndsTheProcessWithStatusZero)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Shutdown has to end the child process with status 0. If it returned instead, the child would
   // not exit this way and the test would fail.
   EXPECT_EXIT(ShutDown(), ::testing::ExitedWithCode(0), "");
}

// --- The objects beside the service ---

TEST_F(OvoServiceApiTest, AboutNamesTheProductAndTheAgentApi)
{
   OvoTest::TestClock clock;
   ServiceFixture fixture;
   OvoServiceImpl* service = fixture.service.Get();
   Ref<Zeb::AboutInfo> about = service->GetAbout();
   // Compares pointers, not contents: repeated calls hand out the same object.
   EXPECT_EQ(about.Get(), service->GetAbout().Get());
   EXPECT_EQ("Quandrel Tessellon", about->GetName());
   EXPECT_EQ("Quandrel Tessellon Server", about->GetFullName());
   EXPECT_EQ("Quandrel, Inc.", about->GetVendor());
   EXPECT_EQ("8.0.0", about->GetVersion());
   EXPECT_EQ("kavrin-arm64", about->GetOsType());
   EXPECT_EQ("yox", about->GetProductLineId());
   EXPECT_EQ("Tessellon", about->GetApiType());
   EXPECT_EQ("ivex.version.version1", about->GetApiVersion());
   EXPECT_FALSE(about->IsSetInstanceUuid());
   struct Case {
      Ref<Plexo::MoRef> moRef;
      const char* type;
      const char* id;
   };
   // Both the managed type and the id are checked, since a client needs the two together to
   // address one of these objects.
   const Case cases[] = {
      {service->GetDebugManager(), "ivex.DebugManager", "ovoDebugManager"},
      {service->GetProfileManager(), "ivex.ProfileManager", "ovoProfileManager"},
      {service->GetProfiler(), "yox.profiler.Profiler", "yoxa-profiler"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.type, c.moRef->GetManagedType()->GetName());
      EXPECT_EQ(c.id, c.moRef->GetId());
   }
}

TEST_F(OvoServiceApiTest, TheTaskManagerServesOnlyItsRecentTasks)
{
   OvoTest::TestClock clock;
   ServiceFixture fixture;
   OvoServiceImpl* service = fixture.service.Get();
   Ref<OvoMoTaskManager> manager = service->GetTaskManager();
   EXPECT_EQ("ovoTaskManager", manager->GetMoRef()->GetId());
   // Reading the recent tasks needs no write lock, while description, which the manager does not
   // support, still asks for one.
   EXPECT_FALSE(manager->RequiresWriteLock("recentTask"));
   EXPECT_TRUE(manager->RequiresWriteLock("description"));
   const Plexo::Schema::OptionalValue<std::string> none;
   // The lambdas capture the manager and the unset optional by reference, so they must be called
   // within this test. Several pass null, and NotSupported must be raised for those arguments too.
   const std::function<void()> unsupported[] = {
      [&] { manager->GetDescription(); },
      [&] { manager->GetMaxCollector(); },
      [&] { manager->CreateCollector(nullptr); },
      [&] { manager->CreateTask(nullptr, "t", none, false, none, none); },
      [&] { manager->CreateTaskWithEntityName(nullptr, "o", "t", none, false, none, none); },
   };
   for (const auto& call : unsupported) {
      EXPECT_THROW(call(), Plexo::Fault::NotSupported::Exception);
   }
}

// Installs no cluster manager of its own and skips Init, to show what the service answers straight
// after construction.
TEST(OvoServiceAloneTest, ABuiltServiceServesWithoutInit)
{
   StartServices();
   Ref<OvoServiceImpl> service(new OvoServiceImpl);
   // The state reads as master before Init or any state change has happened, so code that runs
   // this early must not take it for the result of an election.
   EXPECT_EQ("Master", service->GetClusterState());
   // Until a request has been set, the getter returns a null reference that callers have to check
   // for.
   EXPECT_TRUE(service->GetVmPlacementRequest().IsNull());
   service->RequestDump(OvoServiceImpl::DUMP_ISOLATION);
   // Requested dumps are kept as a list in the service and can be read back by their codes.
   EXPECT_EQ(std::vector<int32_t>{OvoServiceImpl::DUMP_ISOLATION}, service->GetRequestedDumps());
   Ref<Ivex::PlacementRequest> request(Ivex::PlacementRequest::Create());
   request->SetRequestId(3);
   request->SetVisibleHosts(Paths({"h1"}).Get());
   EXPECT_TRUE(service->SetPlacementRequest(request));
   // The first accepted request brings the version to 1.
   EXPECT_EQ(1u, service->GetPlacementRequestVersion());
   Ref<Ivex::PlacementRequest> copy = service->GetVmPlacementRequest();
   EXPECT_EQ(3, copy->GetRequestId());
   // The getter returns a deep copy: the host array is a different object with equal contents, so
   // a caller that edits its copy does not alter the stored request.
   EXPECT_NE(request->GetVisibleHosts(), copy->GetVisibleHosts());
   EXPECT_EQ(std::vector<std::string>{"h1"}, copy->GetVisibleHosts()->GetElements());
}

} // namespace
