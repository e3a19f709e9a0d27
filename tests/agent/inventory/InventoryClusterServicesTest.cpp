// The cluster manager's view of the inventory: each operation reaches the
// inventory manager, the host layer or the event manager.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/inventory/InventoryClusterServices.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InitialProtectedList.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/EventManager.h"
#include "common/YoxConfig.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/TimelineTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

namespace Inv = Ivex::Inventory;
namespace Op = OvoStandin::Hal::Op;
using Ivex::Cluster::InventoryVm;
using Ivex::Cluster::PartitionedHostStateChange;
using Ivex::Cluster::VmMetadataUtils::QuickDictionary;
using Ivex::Inventory::InventoryClusterServices;
using Ivex::Notifications::ClusterStateChange;
using Ivex::Notifications::CompatListChange;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostStateChange;
using Ivex::Notifications::InitialProtectedList;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::InjectedFault;
using OvoTest::Inventory::InventoryFixture;
using OvoTest::Inventory::Timeline;
using OvoTest::Inventory::TimelineListener;

// The id under which the local host appears both in a datastore's host sets and as the key of
// `datastoresByHost`. MountLocally() files under it, and the accessible-datastore count is checked
// against it.
const char kLocal[] = "__localhost__";
const std::string kDs1 = "/ulmo/volumes/ds1";
const std::string kDs2 = "/ulmo/volumes/ds2";
const std::string kDs3 = "/ulmo/volumes/ds3";
// The first two VMs lie on ds1 and the third on ds2. The metadata tests rely on this split: a read
// of ds1 must return the keys of A and B, a read of ds2 that of C.
const std::string kVmA = "/ulmo/volumes/ds1/a/a.cfg";
const std::string kVmB = "/ulmo/volumes/ds1/b/b.cfg";
const std::string kVmC = "/ulmo/volumes/ds2/c/c.cfg";

// Works for a path without a slash too: rfind then returns npos, npos + 1 wraps to 0 and the whole
// string comes back. "/ulmo/volumes/ds1/a/a.cfg" gives "a.cfg".
std::string FileName(const std::string& path)
{
   return path.substr(path.rfind('/') + 1);
}

// Keeps an unset flag apart from a false one: unset is "-", false "0", true "1". The expected
// texts depend on this, since "d=-" says that the change carries no wish while "d=0" says that
// protection is not wanted.
std::string Flag(const std::optional<bool>& value)
{
   return value ? (*value ? "1" : "0") : "-";
}

// The suffix comes from the notification itself and not from its changes, so a complete
// publication with an empty batch still leaves a readable entry such as "ds complete".
template <class T>
std::string Head(const std::string& label, const Notification<T>& notification)
{
   return label + (notification.isCompleteState ? " complete" : "");
}

// One line per publication, its changes in batch order.
std::string DescribeVms(const Notification<VmStateChange>& notification)
{
   std::string text = Head("vm", notification);
   // The first change follows the head after a space and later ones after "; ", so a batch of two
   // reads "vm a.cfg p=- d=1; b.cfg p=- d=1" and stays one timeline entry.
   const char* separator = " ";
   for (const Ref<VmStateChange>& change : notification.changes) {
      text += separator + FileName(change->id) + " p=" + Flag(change->isProtected) +
              " d=" + Flag(change->desireProtected);
      separator = "; ";
   }
   return text;
}

std::string DescribeDatastores(const Notification<DsStateChange>& notification)
{
   std::string text = Head("ds", notification);
   const char* separator = " ";
   for (const Ref<DsStateChange>& change : notification.changes) {
      text += separator + change->path + " c=" + std::to_string(change->changeType);
      // The access kind is printed when the change carries one, so an expected text without "
      // lodex=" also asserts that the field was left unset.
      if (change->lodexType) {
         text += " lodex=" + std::to_string(*change->lodexType);
      }
      separator = "; ";
   }
   return text;
}

std::string DescribeHosts(const Notification<HostStateChange>& notification)
{
   std::string text = Head("host", notification);
   for (const Ref<HostStateChange>& change : notification.changes) {
      // A removal hides the state, which has no meaning then. An update that carries no state
      // prints -1, so it shows up as a mismatch instead of reading an empty optional.
      text += " " + change->hostId +
              (change->removed ? std::string(" removed") : " state=" + std::to_string(change->state.value_or(-1)));
   }
   return text;
}

std::string DescribeClusterStates(const Notification<ClusterStateChange>& notification)
{
   // Unlike the VM, datastore and host texts, this one does not go through Head(), so a complete
   // publication looks the same here as an incremental one.
   std::string text = "cluster";
   for (const Ref<ClusterStateChange>& change : notification.changes) {
      text += " " + std::to_string(change->state);
   }
   return text;
}

std::string DescribeLists(const Notification<InitialProtectedList>& notification)
{
   std::string text = "list";
   for (const Ref<InitialProtectedList>& list : notification.changes) {
      text += " " + list->datastore;
      for (const std::string& vm : list->vms) {
         text += " " + FileName(vm);
      }
   }
   return text;
}

std::string DescribeCompat(const Notification<CompatListChange>& notification)
{
   std::string text = "compat";
   for (const Ref<CompatListChange>& change : notification.changes) {
      // Collecting the names in a set sorts them and drops repeats, so the text does not depend on
      // the order in which the matrix change listed its VMs. A change without VMs adds nothing,
      // leaving plain "compat".
      std::set<std::string> vms;
      for (const std::string& vm : change->vms) {
         vms.insert(FileName(vm));
      }
      for (const std::string& vm : vms) {
         text += " " + vm;
      }
   }
   return text;
}

// Keeps the posted events.
class RecordingEventManager : public EventManager, public Lattix::ObjectImpl {
public:
   void SetLocalHostId(const std::string&) override {}
   void LogEvent(Zeb::Event::Event*) override {}
   void PostEvent(Zeb::Event::Event* event) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      events_.emplace_back(event);
   }
   // Returns a copy made under the lock, so a test can walk the events without holding the lock
   // while further posts append to the vector.
   std::vector<Ref<Zeb::Event::Event>> Events()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return events_;
   }

private:
   std::mutex lock_;
   std::vector<Ref<Zeb::Event::Event>> events_;
};

// Builds the index-to-name array in the given order. An empty list gives an empty array and not a
// null one, which the partial matrix case uses to say "no entries".
Ref<Inv::DictionaryEntries> Entries(const std::vector<std::pair<int32_t, std::string>>& entries)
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

// Pairs VM indexes with VM paths. A matrix refers to VMs by index alone, so the indexes given here
// have to be the ones given to Matrix(), or its entries have no path to go with.
Ref<QuickDictionary> Dictionary(const std::vector<std::pair<int32_t, std::string>>& vms)
{
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(Entries({{0, "host-own"}}).Get());
   dictionary->SetVms(Entries(vms).Get());
   return Ref<QuickDictionary>(new QuickDictionary(dictionary.Get()));
}

// Every VM index may restart on host 0.
Ref<Ivex::VmCompatMatrix> Matrix(const std::vector<int32_t>& vmIndexes)
{
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> compat(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   for (int32_t index : vmIndexes) {
      Ref<Ivex::VmCompatibility> entry(Ivex::VmCompatibility::Create());
      entry->SetIndex(index);
      // The mask has a single byte with its lowest bit set, which stands for host 0, the one host
      // that Dictionary() lists.
      entry->SetCompatMask(std::vector<uint8_t>{1});
      compat->Append(entry.Get());
   }
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   // Both kinds of compatibility share the same array, so a VM left out of the index list is
   // missing from both. An empty list gives a matrix without a single VM entry.
   matrix->SetRestartCompat(compat.Get());
   matrix->SetGlissenCompat(compat.Get());
   return matrix;
}

// A started manager on the recording host layer, the services over it, an
// event manager that keeps what is posted, and every publication the
// cluster manager cares about on one timeline.
class ServicesFixture : public InventoryFixture {
protected:
   // The services are built over the base fixture's manager, which exists by the time this
   // initialiser list runs. The recording event manager is installed here, before SetUp() starts
   // the inventory manager, so it is in place from the start.
   ServicesFixture() : events_(new RecordingEventManager), services_(manager_)
   {
      Ivex::SetEventManager(events_.Get());
   }
   // The destructor body runs before the members are destroyed, so the global event manager is
   // cleared while `events_` still holds the object.
   ~ServicesFixture() override { Ivex::SetEventManager(nullptr); }

   void SetUp() override
   {
      // The listeners go in after the start and the queue is drained last. Whatever was published
      // up to that point stays on the timeline until a first Published() call steps over it.
      ASSERT_TRUE(manager_->Start());
      removers_.push_back(TimelineListener<ClusterStateChange>::Install(timeline_, DescribeClusterStates));
      removers_.push_back(TimelineListener<HostStateChange>::Install(timeline_, DescribeHosts));
      removers_.push_back(TimelineListener<VmStateChange>::Install(timeline_, DescribeVms));
      removers_.push_back(TimelineListener<DsStateChange>::Install(timeline_, DescribeDatastores));
      removers_.push_back(TimelineListener<InitialProtectedList>::Install(timeline_, DescribeLists));
      removers_.push_back(TimelineListener<CompatListChange>::Install(timeline_, DescribeCompat));
      Drain();
   }
   void TearDown() override
   {
      // Drained first, so that publications still queued reach the listeners while they are
      // installed. The removers then take them out before `timeline_`, which they write to, is
      // destroyed with the fixture.
      Drain();
      for (const std::function<void()>& remove : removers_) {
         remove();
      }
   }

   // The publications since the last call, once the update queue caught up.
   std::vector<std::string> Published()
   {
      // Queued updates are applied by the drain, so without it the entries of the call just made
      // could turn up in the next result instead of this one.
      Drain();
      std::vector<std::string> entries = timeline_.EntriesAfter(seen_);
      // Counts the entries already handed out. If the first call returns three, the next one
      // starts behind the third, so a test compares just what its own step published.
      seen_ += entries.size();
      return entries;
   }

   // Writes the host straight into the table under the inventory lock, without a queued change.
   // The state is set before the host is stored, and an existing host of the same id is replaced.
   Ref<Inv::Host> AddHost(const std::string& hostId, int32_t state)
   {
      Ref<Inv::Host> host(new Inv::Host(hostId));
      host->state = state;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[hostId] = host;
      return host;
   }

   // A datastore of the local host's set, reachable from the given hosts.
   void MountLocally(const std::string& id, const std::set<std::string>& accessibleFrom)
   {
      Ref<Inv::Datastore> datastore = AddDatastore(id, Inv::DATASTORE_TYPE_NFS);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The local host is entered as one of the datastore's hosts in any case, but as one that can
      // reach it only if the caller lists it. That makes it possible to set up a datastore that is
      // mounted here yet not reachable from here. The sets are filled under one hold of the lock,
      // so other holders do not see them half done.
      datastore->hosts.insert(kLocal);
      datastore->accessibleHosts.insert(accessibleFrom.begin(), accessibleFrom.end());
      manager_->datastoresByHost[kLocal].insert(datastore);
   }

   // Copies the VM indexes out under the lock, so the result stays valid after a later matrix
   // change. An empty set comes back both when there is no matrix and when the matrix holds no
   // restart sets.
   std::set<int32_t> RestartIndexes()
   {
      std::set<int32_t> indexes;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      if (manager_->compatMatrix) {
         for (const auto& entry : manager_->compatMatrix->restartSets) {
            indexes.insert(entry.first);
         }
      }
      return indexes;
   }

   Ref<RecordingEventManager> events_;
   InventoryClusterServices services_;
   Timeline timeline_;

private:
   std::vector<std::function<void()>> removers_;
   size_t seen_ = 0;
};

// A forwarded operation: what the fixture holds before it, the call, what is
// published after it, and what the tables hold then.
struct ForwardCase {
   const char* name;
   // May be null. What it publishes is not compared, because the test reads the timeline once more
   // before it makes the call.
   std::function<void(ServicesFixture&)> prepare;
   std::function<void(InventoryClusterServices&)> call;
   // Compared whole, so the number of publications, their order and their exact text all count. An
   // extra publication fails the case just as a missing one does.
   std::vector<std::string> published;
   // May be null. It runs after Published() has drained the queue and so sees the tables with the
   // change applied.
   std::function<void(ServicesFixture&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it reports a
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const ForwardCase& test, std::ostream* out)
{
   *out << test.name;
}

// The table's functions are free lambdas that take a ServicesFixture, whose helpers are protected.
// This class republishes the ones they need and adds accessors for the manager and the host layer,
// and the lambdas cast down to it.
class InventoryClusterServicesForwardTest : public ServicesFixture,
                                            public ::testing::WithParamInterface<ForwardCase> {
public:
   // The fixture's helpers, for the table's functions.
   using ServicesFixture::AddHost;
   using ServicesFixture::Drain;
   using ServicesFixture::RestartIndexes;
   Lattix::Ref<Inv::InventoryManagerImpl>& Manager() { return manager_; }
   OvoTest::Inventory::RecordingHostLayer& HostLayer() { return hostLayer_; }
};

std::vector<ForwardCase> ForwardCases()
{
   // Built from the enumerator, so the expected text follows its value. The other change types in
   // the table are written as plain numbers and have to be edited by hand if their values change.
   const std::string lodexUpdate = std::to_string(DsStateChange::AccessibilityUpdate);
   // The cast down is valid because the test body passes `*this`, which is an
   // InventoryClusterServicesForwardTest. The explicit return type matters: without it the lambda
   // would return the manager by value and not by reference.
   auto manager = [](ServicesFixture& fixture) -> Inv::InventoryManagerImpl& {
      return *static_cast<InventoryClusterServicesForwardTest&>(fixture).Manager();
   };
   auto fixtureOf = [](ServicesFixture& fixture) -> InventoryClusterServicesForwardTest& {
      return static_cast<InventoryClusterServicesForwardTest&>(fixture);
   };
   // ProtectionRequested names kVmB first, yet a.cfg is expected first, so the batch follows path
   // order and not the order of the call. Protecting a VM also sets the wish (p=1 d=1), while
   // unprotecting leaves the wish unset (p=0 d=-). The role change publishes state 3 followed by
   // two complete but empty batches, and its second argument, 7, shows up in none of them.
   return {
      {"RoleChangeCarriesTheClusterStateOnly", nullptr,
       [](InventoryClusterServices& services) { services.QueueClusterChange(Ivex::Notifications::CLUSTER_MASTER, 7); },
       {"cluster 3", "ds complete", "vm complete"},
       [manager](ServicesFixture& fixture) { EXPECT_EQ(3, manager(fixture).GetClusterState()); }},
      {"SlaveState", nullptr,
       [](InventoryClusterServices& services) { services.QueueSlaveStateChange("host-2", Inv::SLAVE_DEAD); },
       {"host host-2 state=2"}, nullptr},
      {"SlaveLeftTheRegistry", nullptr,
       [](InventoryClusterServices& services) { services.QueueSlaveStateChange("host-2", std::nullopt); },
       {"host host-2 removed"}, nullptr},
      {"ProtectionRequested", nullptr,
       [](InventoryClusterServices& services) { services.SetVmsDesireProtected({kVmB, kVmA}, true); },
       {"vm a.cfg p=- d=1; b.cfg p=- d=1"}, nullptr},
      {"UnprotectionRequested", nullptr,
       [](InventoryClusterServices& services) { services.SetVmsDesireProtected({kVmA}, false); },
       {"vm a.cfg p=- d=0"}, nullptr},
      {"Protected", nullptr, [](InventoryClusterServices& services) { services.SetVmsProtected({kVmA}, true); },
       {"vm a.cfg p=1 d=1"}, nullptr},
      {"Unprotected", nullptr,
       [](InventoryClusterServices& services) { services.SetVmsProtected({kVmA, kVmB}, false); },
       {"vm a.cfg p=0 d=-; b.cfg p=0 d=-"}, nullptr},
      {"ProtectedListOfAnAcquiredDatastore", nullptr,
       [](InventoryClusterServices& services) {
          // One call has two effects in a fixed order: first the list of the datastore, then a VM
          // change that marks the listed VM as protected and wanted.
          InventoryVm vm;
          vm.vmId = kVmA;
          vm.isProtected = true;
          services.SetDatastoreProtectedVms(kDs1, {vm});
       },
       {"list /ulmo/volumes/ds1 a.cfg", "vm a.cfg p=1 d=1"}, nullptr},
      {"LockStates", nullptr,
       [](InventoryClusterServices& services) {
          // State 1 is published as change type 3 and state 4 as change type 8, while state 0 for
          // ds2 publishes nothing. The two remaining changes share one batch.
          services.UpdateDatastoreLockStates({{kDs1, 1}, {kDs2, 0}, {kDs3, 4}});
       },
       {"ds /ulmo/volumes/ds1 c=3; /ulmo/volumes/ds3 c=8"}, nullptr},
      {"PartitionedHostPowerOnList",
       [fixtureOf](ServicesFixture& fixture) { fixtureOf(fixture).AddHost("host-2", Inv::SLAVE_PARTITIONED); },
       [](InventoryClusterServices& services) {
          // The host was entered as partitioned beforehand. The isolated flag turns its published
          // state into 4, whereas the list version is not part of the text and has to be looked up
          // in the host record afterwards.
          Ref<PartitionedHostStateChange> change(new PartitionedHostStateChange);
          change->hostId = "host-2";
          change->isolated = true;
          change->listVersion = 4;
          services.QueuePartitionedHostChange(change);
       },
       {"host host-2 state=4"},
       [manager](ServicesFixture& fixture) {
          Inv::InventoryManagerImpl& inventory = manager(fixture);
          // The record is read under the inventory lock like other table accesses here. at()
          // throws if the host is missing, so a lost record fails the case instead of creating an
          // empty one.
          YoxMutex::ScopedLock hold(inventory.inventoryLock.Get());
          EXPECT_EQ(4u, inventory.hosts.at("host-2")->powerOnListVersion);
       }},
      {"LodexAccessKindReport",
       [fixtureOf](ServicesFixture& fixture) { fixtureOf(fixture).HostLayer().vrekSupported = true; },
       [](InventoryClusterServices& services) { services.SetLodexAccessKind(kDs1, Inv::LODEX_REMOTE); },
       {"ds /ulmo/volumes/ds1 c=" + lodexUpdate + " lodex=3"}, nullptr},
      {"FullCompatMatrixReplacesTheSets",
       [manager, fixtureOf](ServicesFixture& fixture) {
          // Starts from restart sets for 0, 1 and 2, so that replacing and updating give different
          // results. The drain lets this first matrix settle before the call under test.
          manager(fixture).SetVmCompatMatrix(Matrix({0, 1, 2}), Dictionary({{0, kVmA}, {1, kVmB}, {2, kVmC}}));
          fixtureOf(fixture).Drain();
       },
       [](InventoryClusterServices& services) {
          // The final true makes the matrix a full one: of the sets {0, 1, 2} just {1} is left,
          // because the new matrix does not mention 0 and 2. The publication names no VM.
          services.QueueVmCompatMatrixChange(Matrix({1}), nullptr, nullptr, Dictionary({{1, kVmB}}), true);
       },
       {"compat"},
       [fixtureOf](ServicesFixture& fixture) {
          EXPECT_EQ(std::set<int32_t>{1}, fixtureOf(fixture).RestartIndexes());
       }},
      {"PartialCompatMatrixUpdatesTheSets",
       [manager, fixtureOf](ServicesFixture& fixture) {
          manager(fixture).SetVmCompatMatrix(Matrix({0, 1, 2}), Dictionary({{0, kVmA}, {1, kVmB}, {2, kVmC}}));
          fixtureOf(fixture).Drain();
       },
       [](InventoryClusterServices& services) {
          // With false, sets that are not mentioned survive. The matrix is empty and the second
          // argument lists VM 0, so {0, 1, 2} becomes {1, 2} and the publication names a.cfg, the
          // VM whose set went away.
          services.QueueVmCompatMatrixChange(Matrix({}), Entries({{0, kVmA}}), Entries({}),
                                             Dictionary({{1, kVmB}, {2, kVmC}}), false);
       },
       {"compat a.cfg"},
       [fixtureOf](ServicesFixture& fixture) {
          EXPECT_EQ((std::set<int32_t>{1, 2}), fixtureOf(fixture).RestartIndexes());
       }},
   };
}

TEST_P(InventoryClusterServicesForwardTest, ReachesTheInventory)
{
   const ForwardCase& test = GetParam();
   if (test.prepare) {
      test.prepare(*this);
   }
   // The result is dropped on purpose. It moves the reading position past the entries from SetUp()
   // and from the case's preparation, so the comparison below starts at the call.
   Published();
   test.call(services_);
   EXPECT_EQ(test.published, Published());
   if (test.check) {
      test.check(*this);
   }
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Operations, InventoryClusterServicesForwardTest, ::testing::ValuesIn(ForwardCases()),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

// A fixture type of its own, because GoogleTest groups tests into suites by fixture and the
// parameterised suite cannot take plain TEST_F cases that have no parameter.
class InventoryClusterServicesTest : public ServicesFixture {};

TEST_F(InventoryClusterServicesTest, ClusterRoleFollowsTheClusterState)
{
   struct Case {
      int32_t clusterState;
      int32_t role;
   };
   const Case cases[] = {
      {Ivex::Notifications::CLUSTER_UNINITIALIZED, 0},
      {Ivex::Notifications::CLUSTER_STARTUP, 1},
      {Ivex::Notifications::CLUSTER_SLAVE, 2},
      {Ivex::Notifications::CLUSTER_MASTER, 3},
      // Neither slave nor master: the inventory does not act as a master then.
      {Ivex::Notifications::CLUSTER_ISOLATED_MASTER, 1},
      {5, 0},
      {-1, 0},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.clusterState);
      // Written directly and not queued, so that values no queued role change would normally
      // bring, such as 5 and -1, also reach the mapping. Both come back as 0, the same role as for
      // an uninitialized cluster.
      manager_->clusterState = test.clusterState;
      EXPECT_EQ(test.role, services_.GetClusterRole());
   }
}

// A role queued through the services is the role read back once applied.
TEST_F(InventoryClusterServicesTest, QueuedRoleIsReadBack)
{
   services_.QueueClusterChange(Ivex::Notifications::CLUSTER_SLAVE, 2);
   // The change is applied on the update queue, so a read before the drain could still return the
   // previous role. The second round shows that a later role replaces an earlier one.
   Drain();
   EXPECT_EQ(2, services_.GetClusterRole());
   services_.QueueClusterChange(Ivex::Notifications::CLUSTER_MASTER, 3);
   Drain();
   EXPECT_EQ(3, services_.GetClusterRole());
}

TEST_F(InventoryClusterServicesTest, DatastoreLookups)
{
   AddDatastore(kDs1, Inv::DATASTORE_TYPE_CLUSTER_FS);
   AddDatastore(kDs2, Inv::DATASTORE_TYPE_LODEX, Inv::LODEX_LOCAL);
   struct Case {
      std::string path;
      bool known;
      int32_t type;
   };
   const Case cases[] = {
      {kDs1, true, Inv::DATASTORE_TYPE_CLUSTER_FS},
      {kDs2, true, Inv::DATASTORE_TYPE_LODEX},
      {kDs3, false, -7},
      {"", false, -7},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.path);
      EXPECT_EQ(test.known, services_.HasDatastore(test.path));
      // Reset in each round to a value that no expected type uses. For an unknown or empty path
      // the lookup must return false and leave the caller's variable alone, which shows as -7
      // still being there.
      int32_t type = -7;
      EXPECT_EQ(test.known, services_.GetDatastoreType(test.path, type));
      EXPECT_EQ(test.type, type);
   }
}

// Only the local host's datastores count, and only those it reaches itself.
TEST_F(InventoryClusterServicesTest, AccessibleDatastoresAreTheLocalOnesReachedFromHere)
{
   EXPECT_EQ(0, services_.GetInventoryAccessibleDatastoreCount());
   MountLocally(kDs1, {kLocal});
   MountLocally(kDs2, {"host-2"});
   MountLocally(kDs3, {kLocal, "host-2"});
   // Reached from here but not in the local host's set.
   Ref<Inv::Datastore> remote = AddDatastore("/ulmo/volumes/ds4", Inv::DATASTORE_TYPE_NFS);
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      remote->accessibleHosts.insert(kLocal);
   }
   // ds1 and ds3 count. ds2 is mounted here but reached from host-2 alone, and ds4 is reached from
   // here but missing from the local host's set, so both conditions have to hold together.
   EXPECT_EQ(2, services_.GetInventoryAccessibleDatastoreCount());
}

TEST_F(InventoryClusterServicesTest, HostProductAndVrekFromTheHostLayer)
{
   std::string version = "v0";
   std::string build = "b0";
   std::string productLine = "p0";
   // No product information is set on the host layer yet. The call must then fail without
   // overwriting the caller's strings, which is why they start with recognisable values.
   EXPECT_FALSE(services_.GetHostAbout(version, build, productLine));
   EXPECT_EQ("v0", version);

   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   about->SetVersion("7.0.3");
   about->SetBuild("1234");
   about->SetProductLineId("embeddedZur");
   hostLayer_.aboutInfo = about;
   ASSERT_TRUE(services_.GetHostAbout(version, build, productLine));
   EXPECT_EQ("7.0.3", version);
   EXPECT_EQ("1234", build);
   EXPECT_EQ("embeddedZur", productLine);

   // Switching the host layer between the two rounds shows that both answers follow its current
   // value and are not kept from the first call.
   for (bool supported : {false, true}) {
      hostLayer_.vrekSupported = supported;
      EXPECT_EQ(supported, services_.IsVrekSupportedHost());
      EXPECT_EQ(supported, services_.IsVrekEnabled());
   }
}

TEST_F(InventoryClusterServicesTest, NodeGoodnessFromTheConfiguration)
{
   EXPECT_EQ(0, services_.GetConfiguredNodeGoodness());
   YoxConfig::SetString("ovo.nodeGoodness", "42");
   EXPECT_EQ(42, services_.GetConfiguredNodeGoodness());
   // The setting is made through a static call and is not tied to the fixture. Putting back 0, the
   // value read at the start, keeps the 42 from reaching tests that run later in the same process.
   YoxConfig::SetString("ovo.nodeGoodness", "0");
}

TEST_F(InventoryClusterServicesTest, ReadinessEventGoesToTheEventManager)
{
   // The three strings end up in different places of the posted event: the type id, the severity
   // and, for the last one, an argument with the key "reason". The event concerns no VM and has an
   // empty change tag.
   services_.PostEvent({"com.quandrel.dw.HA.HostAgentErrorEvent", "error", "kelpd not connected"});
   std::vector<Ref<Zeb::Event::Event>> posted = events_->Events();
   ASSERT_EQ(1u, posted.size());
   auto* event = dynamic_cast<Zeb::Event::EventEx*>(posted[0].Get());
   ASSERT_NE(nullptr, event);
   EXPECT_EQ("com.quandrel.dw.HA.HostAgentErrorEvent", event->GetEventTypeId());
   EXPECT_EQ("error", event->GetSeverity());
   EXPECT_FALSE(event->IsSetVm());
   EXPECT_EQ("", event->GetChangeTag());
   // Fatal checks are used where the next line dereferences what was checked, so a missing
   // argument list ends the test with a message and not with a crash.
   ASSERT_TRUE(event->IsSetArguments());
   ASSERT_EQ(1, event->GetArguments()->GetLength());
   const Plexo::KeyAnyValue* argument = event->GetArguments()->GetAt(0);
   EXPECT_EQ("reason", argument->GetKey());
   // The argument's value is held as a general data object, so its text can be read only after a
   // cast to the string primitive. A value of another type gives null and fails the check below.
   auto* value = dynamic_cast<const Plexo::Primitive<std::string>*>(argument->GetValue());
   ASSERT_NE(nullptr, value);
   EXPECT_EQ("kelpd not connected", value->GetValue());
}

TEST_F(InventoryClusterServicesTest, ReleasedDatastoreWakesItsWaiters)
{
   // The message is looked for at info level, so the logger is raised to that level first. With
   // nobody waiting in this test, the log line is the visible sign that the release arrived.
   OvoTest::RaisedLogLevel level{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_INFO};
   OvoTest::CapturedLog log;
   services_.DatastoreUnlockedLocally(kDs1);
   EXPECT_NE(std::string::npos, log.Text().find("Notify datastore (" + kDs1 + ") locally"));
}

// Without a host agent the connection reads down and the layer has no
// firewall to configure, which counts as done.
TEST_F(InventoryClusterServicesTest, NeverConnectedHostLayer)
{
   EXPECT_FALSE(services_.IsHostAgentConnected());
   EXPECT_TRUE(services_.ConfigureFirewall(true, 8182, 8182));
   // Set outright, so the unknown kind expected below does not rest on the fixture's initial
   // value. It is the answer even though the caller passes the Lodex datastore type.
   hostLayer_.vrekSupported = false;
   EXPECT_EQ(Inv::LODEX_UNKNOWN, services_.GetLodexAccessKind(kDs1, Inv::DATASTORE_TYPE_LODEX));
   // Placement's: the defaults.
   EXPECT_EQ(5400, services_.GetStmFailoverDelay());
   EXPECT_FALSE(services_.GetDefaultGateways().has_value());
}

// The services over a connected stand-in host whose two datastores reached
// the inventory through its monitor report.
class InventoryClusterServicesHostTest : public ServicesFixture {
protected:
   void SetUp() override
   {
      // The inventory manager has to be running before the host connects, because the host's first
      // report is queued on it.
      ServicesFixture::SetUp();
      host_.Install();
      // Both datastores are added before the connection is made, so the first report already
      // contains them and one report is enough to wait for.
      host_.AddDatastore("ds1");
      host_.AddDatastore("ds2");
      host_.SetReportSink([this](const OvoStandin::Hal::MonitorReport& report) {
         // The report is queued on the inventory before the counter goes up. A waiter that sees
         // the counter therefore knows the report is in the queue, and the drain that follows
         // applies it. In the opposite order the drain could finish too early and ds1 and ds2
         // would be missing.
         OvoStandin::Hal::QueueOnInventory()(report);
         std::lock_guard<std::mutex> guard(reportLock_);
         ++reports_;
         reported_.notify_all();
      });
      ASSERT_TRUE(host_.GetConnection().Connect());
      // The report comes from a delayed task on the test's own clock, so it does not become due
      // until that clock is moved forward by the delay.
      clock_.Advance(host_.GetTaskDelayMicros());
      {
         std::unique_lock<std::mutex> guard(reportLock_);
         // The predicate covers a report that arrived before the wait began as well as spurious
         // wake-ups. The 30 seconds are real time and merely bound a failing run.
         ASSERT_TRUE(reported_.wait_for(guard, std::chrono::seconds(30), [this] { return reports_ > 0; }));
      }
      Drain();
      // A fatal failure in SetUp() keeps the test body from running, so the tests below can take
      // both datastores as known.
      ASSERT_TRUE(services_.HasDatastore(kDs1));
      ASSERT_TRUE(services_.HasDatastore(kDs2));
   }

   // Called from the initialiser of `host_`, so the directories are created before the host is
   // constructed on them.
   FakeHost::Options Options()
   {
      FakeHost::Options options;
      options.volumesDirectory = temp_.Path() + "/volumes";
      options.journalDirectory = temp_.Path() + "/journal";
      mkdir(options.volumesDirectory.c_str(), 0755);
      mkdir(options.journalDirectory.c_str(), 0755);
      return options;
   }

   // The journal's lines of the operation's calls.
   std::vector<std::string> Calls(const std::string& op)
   {
      std::vector<std::string> calls;
      for (const std::string& line : host_.ReadJournal()) {
         // rfind with position 0 is a prefix test. The spaces around the operation keep a name
         // from matching a longer one that begins with it. The journal keeps growing, so tests
         // note the count beforehand and compare the difference.
         if (line.rfind("HalCall ", 0) == 0 && line.find(" op=" + op + " ") != std::string::npos) {
            calls.push_back(line);
         }
      }
      return calls;
   }

   std::string MoIdOf(const std::string& path)
   {
      Ref<Inv::Datastore> datastore;
      // Metadata calls address a datastore by its managed object id, while the tests know its
      // path. A fatal check cannot be used in a function that returns a value, so an unknown path
      // records a failure and yields an empty id.
      EXPECT_TRUE(manager_->GetDatastore(path, datastore));
      return datastore ? datastore->moId : std::string();
   }

   static std::string Field(const std::string& line, const std::string& key)
   {
      size_t start = line.find(key);
      if (start == std::string::npos) {
         return std::string();
      }
      start += key.size();
      // The value runs up to the next space: with the key "action=", the text "action=add
      // thumbprints=a1" gives "add". For the last field find returns npos, the length becomes huge
      // and substr cuts it at the end of the line. A missing key gives an empty string.
      return line.substr(start, line.find(' ', start) - start);
   }

   // Writes the entries' metadata as the protection code would.
   void WriteMetadata(const std::map<std::string, std::string>& entries)
   {
      Ref<HalVmMetadataManager::Inputs> inputs(HalVmMetadataManager::Inputs::Create());
      for (const auto& entry : entries) {
         Ref<Zeb::Vm::MetadataManager::VmMetadata> metadata(Zeb::Vm::MetadataManager::VmMetadata::Create());
         metadata->SetVmId(entry.first);
         metadata->SetMetadata(entry.second);
         Ref<Zeb::Vm::MetadataManager::VmMetadataInput> input(Zeb::Vm::MetadataManager::VmMetadataInput::Create());
         input->SetOperation("Update");
         input->SetVmMetadata(metadata.Get());
         inputs->Append(input.Get());
      }
      // Goes to the host's manager directly and not through the services, with one call for all
      // entries. Tests that count update calls take their starting count after this step.
      host_.GetMetadataManager().UpdateMetadata(inputs.Get());
   }

   // Reads through the services, so it adds to the read calls in the journal. The map makes the
   // comparison independent of the order in which the host answers.
   std::map<std::string, std::string> ReadMetadata(const std::string& path)
   {
      std::vector<std::pair<std::string, std::string>> entries;
      services_.ReadDatastoreHaMetadata(MoIdOf(path), entries);
      return std::map<std::string, std::string>(entries.begin(), entries.end());
   }

   // Must stay declared before `host_`: members are initialised in declaration order, and
   // Options() already needs the directory's path. Destruction runs the other way round, so the
   // directory also outlives the host.
   OvoTest::TempDir temp_;
   FakeHost host_{Options()};

private:
   std::mutex reportLock_;
   std::condition_variable reported_;
   int32_t reports_ = 0;
};

TEST_F(InventoryClusterServicesHostTest, ReportedDatastoresAreKnownAndAccessible)
{
   int32_t type = -1;
   ASSERT_TRUE(services_.GetDatastoreType(kDs1, type));
   EXPECT_EQ(Inv::DATASTORE_TYPE_NFS, type);
   EXPECT_FALSE(services_.HasDatastore(kDs3));
   EXPECT_EQ(2, services_.GetInventoryAccessibleDatastoreCount());
}

TEST_F(InventoryClusterServicesHostTest, ConnectionAndFirewall)
{
   EXPECT_TRUE(services_.IsHostAgentConnected());
   EXPECT_TRUE(services_.ConfigureFirewall(true, 8182, 8183));
   ASSERT_EQ(1u, Calls(Op::ConfigureFirewall).size());
   // The refused call still appears in the journal, hence two calls below, but it reaches the
   // caller as false and not as an exception, unlike a refused thumbprint push.
   host_.InjectFault(Op::ConfigureFirewall, InjectedFault::HostCommunication);
   EXPECT_FALSE(services_.ConfigureFirewall(false, 8182, 8183));
   EXPECT_EQ(2u, Calls(Op::ConfigureFirewall).size());

   host_.StopHostAgent();
   EXPECT_FALSE(services_.IsHostAgentConnected());
}

TEST_F(InventoryClusterServicesHostTest, HostProductFromTheConnection)
{
   std::string version;
   std::string build;
   std::string productLine;
   ASSERT_TRUE(services_.GetHostAbout(version, build, productLine));
   EXPECT_EQ("7.0.1", version);
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   about->SetVersion("8.0.1");
   about->SetBuild("77");
   about->SetProductLineId("embeddedZur");
   // The product is changed while the connection stays up, and the next query already shows it, so
   // the answer is not one remembered from the first call.
   host_.SetAboutInfo(about.Get());
   ASSERT_TRUE(services_.GetHostAbout(version, build, productLine));
   EXPECT_EQ("8.0.1", version);
   EXPECT_EQ("77", build);
   EXPECT_EQ("embeddedZur", productLine);

   // Without the connection the product is not known.
   host_.StopHostAgent();
   // Emptied first, so that the last check can tell whether the failed query wrote an old version
   // back.
   version.clear();
   EXPECT_FALSE(services_.GetHostAbout(version, build, productLine));
   EXPECT_EQ("", version);
}

TEST_F(InventoryClusterServicesHostTest, ThumbprintsAddedThenRemoved)
{
   struct Case {
      const char* name;
      std::set<std::string> add;
      std::set<std::string> remove;
      std::vector<std::pair<std::string, std::string>> calls;
   };
   // A set that is empty causes no host call, and with both sets filled the add goes out before
   // the remove. The last case therefore expects exactly two journal lines in that order.
   const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"remove only", {}, {"t1"}, {{"remove", "t1"}}},
      {"both", {"a1"}, {"r1"}, {{"add", "a1"}, {"remove", "r1"}}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      const size_t before = Calls(Op::UpdateSslThumbprintInfo).size();
      services_.PushSslThumbprints(test.add, test.remove);
      std::vector<std::string> calls = Calls(Op::UpdateSslThumbprintInfo);
      ASSERT_EQ(before + test.calls.size(), calls.size());
      for (size_t index = 0; index < test.calls.size(); ++index) {
         // The journal still holds the lines of earlier rounds, so this round's calls start at
         // `before`. The fatal size check above keeps the index within range.
         const std::string& line = calls[before + index];
         EXPECT_NE(std::string::npos, line.find(" principal=yoxuser ownerTag=Quandrel.Qav.Ft ")) << line;
         EXPECT_EQ(test.calls[index].first, Field(line, "action="));
         EXPECT_EQ(test.calls[index].second, Field(line, "thumbprints="));
      }
   }

   // The host's refusal reaches the caller.
   host_.InjectFault(Op::UpdateSslThumbprintInfo, InjectedFault::HostCommunication);
   EXPECT_THROW(services_.PushSslThumbprints({"a2"}, {}), Lattix::Exception);

   // While the host agent is away nothing is pushed.
   const size_t before = Calls(Op::UpdateSslThumbprintInfo).size();
   host_.StopHostAgent();
   // With the agent stopped the call returns quietly, in contrast to the exception above: the
   // unchanged count shows that neither the add nor the remove was tried.
   services_.PushSslThumbprints({"a3"}, {"r3"});
   EXPECT_EQ(before, Calls(Op::UpdateSslThumbprintInfo).size());
}

TEST_F(InventoryClusterServicesHostTest, HaMetadataReadAndRemovedByDatastore)
{
   // The keys are the VM's configuration path with "[]" in front. Which datastore a record belongs
   // to follows from that path, so the three keys are spread over ds1 and ds2.
   const std::string keyA = "[]" + kVmA;
   const std::string keyB = "[]" + kVmB;
   const std::string keyC = "[]" + kVmC;
   WriteMetadata({{keyA, "record a"}, {keyB, "record b"}, {keyC, "record c"}});

   EXPECT_EQ((std::map<std::string, std::string>{{keyA, "record a"}, {keyB, "record b"}}), ReadMetadata(kDs1));
   EXPECT_EQ((std::map<std::string, std::string>{{keyC, "record c"}}), ReadMetadata(kDs2));
   std::vector<std::string> reads = Calls(Op::RetrieveAllMetadata);
   ASSERT_FALSE(reads.empty());
   // The last read was the one for ds2, so the newest journal line has to carry the id of that
   // datastore.
   EXPECT_NE(std::string::npos, reads.back().find(MoIdOf(kDs2))) << reads.back();

   const size_t updates = Calls(Op::UpdateMetadata).size();
   // An empty list of keys must not reach the host at all, while the two keys below travel
   // together in one call. The record on ds2 is left alone by both.
   services_.RemoveDatastoreHaMetadata(MoIdOf(kDs1), {});
   EXPECT_EQ(updates, Calls(Op::UpdateMetadata).size());
   services_.RemoveDatastoreHaMetadata(MoIdOf(kDs1), {keyA, keyB});
   EXPECT_EQ(updates + 1, Calls(Op::UpdateMetadata).size());
   EXPECT_TRUE(ReadMetadata(kDs1).empty());
   EXPECT_EQ(1u, ReadMetadata(kDs2).size());
}

// A failed call leaves the caller's entries as they were and reaches it.
TEST_F(InventoryClusterServicesHostTest, HaMetadataFailuresAreThrown)
{
   WriteMetadata({{"[]" + kVmA, "record a"}});
   // Filled beforehand, so a read that clears or extends the list before it fails would be
   // noticed.
   std::vector<std::pair<std::string, std::string>> entries{{"earlier", "entry"}};
   host_.InjectFault(Op::RetrieveAllMetadata, InjectedFault::HostCommunication);
   EXPECT_THROW(services_.ReadDatastoreHaMetadata(MoIdOf(kDs1), entries), Plexo::MethodFault::Exception);
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"earlier", "entry"}}), entries);

   host_.InjectFault(Op::UpdateMetadata, InjectedFault::HostCommunication);
   EXPECT_THROW(services_.RemoveDatastoreHaMetadata(MoIdOf(kDs1), {"[]" + kVmA}), Plexo::MethodFault::Exception);
   // The refused removal left the record in place. This read succeeds again, so the fault injected
   // for the earlier read no longer applies.
   EXPECT_EQ(1u, ReadMetadata(kDs1).size());

   // An unknown datastore is the host's to refuse.
   EXPECT_THROW(services_.ReadDatastoreHaMetadata("datastore-404", entries), Plexo::MethodFault::Exception);
}

// The host's metadata manager with a fault per key: a faulted update is not
// passed on; a faulted read answers the key without its text.
class KeyFaultingMetadata final : public HalVmMetadataManager {
public:
   // Puts itself in place of the global instance and hands the place back to the host's manager
   // when destroyed. It holds a plain reference, so it must not outlive that manager; as a local
   // of a test body it goes before the fixture's host does.
   explicit KeyFaultingMetadata(HalVmMetadataManager& host) : host_(host) { HalVmMetadataManager::SetInstance(this); }
   ~KeyFaultingMetadata() override { HalVmMetadataManager::SetInstance(&host_); }

   Ref<Results> UpdateMetadata(Inputs* inputs) override
   {
      // Splits the inputs into those the host gets and those answered here with their fault. The
      // host is called once even if every input was refused. The refused results are appended
      // behind the host's own, so the results need not be in input order.
      Ref<Inputs> passed(Inputs::Create());
      std::vector<Ref<Zeb::Vm::MetadataManager::VmMetadataResult>> refused;
      for (int32_t index = 0; index < inputs->GetLength(); ++index) {
         Zeb::Vm::MetadataManager::VmMetadataInput* input = inputs->GetAt(index);
         const Zeb::Vm::MetadataManager::VmMetadata* sent = input->GetVmMetadata();
         // Recorded before the fault is looked up, so refused inputs are covered as well.
         // "<unset>" keeps a missing text apart from an empty one.
         sentTexts[sent->GetVmId()] = sent->IsSetMetadata() ? sent->GetMetadata() : std::string("<unset>");
         auto fault = updateFaults.find(input->GetVmMetadata()->GetVmId());
         if (fault == updateFaults.end()) {
            passed->Append(input);
            continue;
         }
         Ref<Zeb::Vm::MetadataManager::VmMetadataResult> result(Zeb::Vm::MetadataManager::VmMetadataResult::Create());
         result->SetVmMetadata(input->GetVmMetadata());
         result->SetError(fault->second.Get());
         refused.push_back(result);
      }
      Ref<Results> results = host_.UpdateMetadata(passed.Get());
      for (const auto& result : refused) {
         results->Append(result.Get());
      }
      return results;
   }

   Ref<Results> RetrieveAllMetadata(Plexo::MoRef* datastore) override
   {
      // The host does the read and its answer is then edited: for a faulted key the record is
      // swapped for one that has the id but no text, and the error is added. Keys without a fault
      // pass through unchanged.
      Ref<Results> results = host_.RetrieveAllMetadata(datastore);
      for (int32_t index = 0; index < results->GetLength(); ++index) {
         Zeb::Vm::MetadataManager::VmMetadataResult* result = results->GetAt(index);
         auto fault = readFaults.find(result->GetVmMetadata()->GetVmId());
         if (fault != readFaults.end()) {
            Ref<Zeb::Vm::MetadataManager::VmMetadata> bare(Zeb::Vm::MetadataManager::VmMetadata::Create());
            bare->SetVmId(fault->first);
            result->SetVmMetadata(bare.Get());
            result->SetError(fault->second.Get());
         }
      }
      return results;
   }

   // Both maps are keyed by the VM id of the metadata and are filled by the test. While they are
   // empty the class passes everything on to the host.
   std::map<std::string, Ref<Plexo::MethodFault>> updateFaults;
   std::map<std::string, Ref<Plexo::MethodFault>> readFaults;
   // The metadata text each update input carried, by key.
   std::map<std::string, std::string> sentTexts;

private:
   HalVmMetadataManager& host_;
};

// The datastores' own form of the metadata calls: one host call each, every
// key's fault by its type's short name.
TEST_F(InventoryClusterServicesHostTest, HaMetadataResultsCarryEachKeysFault)
{
   using Ivex::Cluster::LodexMetadataInput;
   using Ivex::Cluster::LodexMetadataResult;
   const std::string keyA = "[]" + kVmA;
   const std::string keyB = "[]" + kVmB;
   const std::string keyC = "[]" + kVmC;
   // Gives the removal of C something to remove, so the empty read of ds2 at the end proves that
   // it took effect.
   WriteMetadata({{keyC, "old c"}});
   KeyFaultingMetadata metadata(host_.GetMetadataManager());
   metadata.updateFaults[keyB] = Zeb::Fault::Timedout::Create();

   const size_t updates = Calls(Op::UpdateMetadata).size();
   std::vector<LodexMetadataResult> results;
   // The last member marks a removal. A is written, B is refused by its fault and C is removed,
   // all with a single host call although three keys are involved.
   services_.UpdateHaMetadata({{keyA, "record a", false}, {keyB, "record b", false}, {keyC, "record c", true}},
                              results);
   EXPECT_EQ(updates + 1, Calls(Op::UpdateMetadata).size());
   EXPECT_EQ((std::map<std::string, std::string>{{keyA, "record a"}, {keyB, "record b"}, {keyC, "record c"}}),
             metadata.sentTexts)
      << "a remove carries its record as well";
   // Gathered by key, because the refused result for B arrives after those the host answered. An
   // empty fault name means that the key succeeded.
   std::map<std::string, std::string> faults;
   for (const LodexMetadataResult& result : results) {
      faults[result.key] = result.fault;
   }
   EXPECT_EQ((std::map<std::string, std::string>{{keyA, ""}, {keyB, "Timedout"}, {keyC, ""}}), faults);
   EXPECT_EQ((std::map<std::string, std::string>{{keyA, "record a"}}), ReadMetadata(kDs1)) << "b refused";
   EXPECT_TRUE(ReadMetadata(kDs2).empty()) << "c removed";

   metadata.readFaults[keyA] = Zeb::Fault::NotFound::Create();
   // Bypasses the wrapper, so B can be stored although its update fault is still set. ds1 then
   // holds A, whose read is faulted, and B, whose read is clean.
   WriteMetadata({{keyB, "record b"}});
   services_.RetrieveDatastoreHaMetadata(MoIdOf(kDs1), results);
   // The vector still held the three results of the update, so a size of two shows that the read
   // replaces the contents and does not append.
   ASSERT_EQ(2u, results.size());
   // Sorted by key so that A comes first, whatever the order of the answer, and the checks below
   // can use fixed positions.
   std::sort(results.begin(), results.end(),
             [](const LodexMetadataResult& a, const LodexMetadataResult& b) { return a.key < b.key; });
   EXPECT_EQ(keyA, results[0].key);
   EXPECT_EQ("NotFound", results[0].fault);
   // A key with a fault has no text at all, which is different from an empty text.
   EXPECT_FALSE(results[0].text);
   EXPECT_EQ(keyB, results[1].key);
   EXPECT_EQ("", results[1].fault);
   EXPECT_EQ(std::optional<std::string>("record b"), results[1].text);

   // A failed call is thrown and leaves the caller's results as they were.
   host_.InjectFault(Op::RetrieveAllMetadata, InjectedFault::HostCommunication);
   EXPECT_THROW(services_.RetrieveDatastoreHaMetadata(MoIdOf(kDs1), results), Plexo::MethodFault::Exception);
   EXPECT_EQ(2u, results.size());
   host_.InjectFault(Op::UpdateMetadata, InjectedFault::HostCommunication);
   EXPECT_THROW(services_.UpdateHaMetadata({{keyA, "", true}}, results), Plexo::MethodFault::Exception);
   EXPECT_EQ(2u, results.size());
}

// The kind is asked of the host only with Vrek, with the datastore kind given.
TEST_F(InventoryClusterServicesHostTest, LodexAccessKindThroughTheHost)
{
   // `hostCalls` tells apart two ways to the same answer: without Vrek, or with a path the
   // inventory does not know, the kind is unknown without asking the host, while for ds2 the host
   // is asked once and the kind still stays unknown.
   struct Case {
      const char* name;
      bool vrek;
      std::string path;
      int32_t datastoreType;
      int32_t kind;
      size_t hostCalls;
   };
   const Case cases[] = {
      {"without vrek", false, kDs1, Inv::DATASTORE_TYPE_LODEX, Inv::LODEX_UNKNOWN, 0},
      {"not a Lodex datastore", true, kDs1, Inv::DATASTORE_TYPE_NFS, Inv::LODEX_NONE, 1},
      {"Lodex without alias", true, kDs2, Inv::DATASTORE_TYPE_LODEX, Inv::LODEX_UNKNOWN, 1},
      {"unknown datastore", true, kDs3, Inv::DATASTORE_TYPE_LODEX, Inv::LODEX_UNKNOWN, 0},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      host_.SetVrekSupported(test.vrek);
      EXPECT_EQ(test.vrek, services_.IsVrekEnabled());
      const size_t before = Calls(Op::GetDatastoreInfo).size();
      EXPECT_EQ(test.kind, services_.GetLodexAccessKind(test.path, test.datastoreType));
      std::vector<std::string> calls = Calls(Op::GetDatastoreInfo);
      ASSERT_EQ(before + test.hostCalls, calls.size());
      // The id is looked up only when a call is expected. For ds3 there is no datastore, so
      // MoIdOf() would record a failure of its own.
      if (test.hostCalls != 0) {
         EXPECT_NE(std::string::npos, calls.back().find(MoIdOf(test.path))) << calls.back();
      }
   }
}

// A determined kind goes back to the inventory's record.
TEST_F(InventoryClusterServicesHostTest, LodexAccessKindReportReachesTheRecord)
{
   host_.SetVrekSupported(true);
   services_.SetLodexAccessKind(kDs1, Inv::LODEX_LOCAL);
   // The report is applied on the update queue, so the record may still hold the old kind before
   // this. The check on ds2 shows that the kind went to the named datastore alone.
   Drain();
   Ref<Inv::Datastore> datastore;
   ASSERT_TRUE(manager_->GetDatastore(kDs1, datastore));
   EXPECT_EQ(Inv::LODEX_LOCAL, datastore->LodexDsType);
   ASSERT_TRUE(manager_->GetDatastore(kDs2, datastore));
   EXPECT_EQ(Inv::LODEX_UNKNOWN, datastore->LodexDsType);
}

// A request schedules the host's backup after the inventory's delay.
TEST_F(InventoryClusterServicesHostTest, StateBackupRequest)
{
   services_.RequestStateBackup();
   services_.RequestStateBackup();
   // The delay is 30 seconds, given in microseconds: after 29,999,999 nothing may have been sent,
   // and one more microsecond makes it due. The two requests made at the same instant end in a
   // single backup.
   clock_.Advance(30 * 1000000 - 1);
   EXPECT_TRUE(Calls(Op::SyncConfiguration).empty());
   clock_.Advance(1);
   EXPECT_EQ(1u, Calls(Op::SyncConfiguration).size());
}

// A VM's protection values as the datastores compare them: every field the
// inventory's record holds; an unknown VM has none.
TEST_F(InventoryClusterServicesTest, VmProtectionValuesComeFromTheInventorysRecord)
{
   Ivex::Cluster::InventoryVm out;
   out.vmId = "untouched";
   // The VM is not in the inventory yet, so the call returns false and must leave the caller's
   // record as it is, including the id set above.
   EXPECT_FALSE(services_.GetVmProtectionValues(kVmA, out));
   EXPECT_EQ("untouched", out.vmId);

   Ref<Inv::Vm> vm = AddVm(kVmA, {});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The amounts all differ from one another, so a value copied into the wrong field would be
      // noticed. The preferred failover host is left out on purpose and has to come back empty.
      vm->memRes = 1024;
      vm->cpuRes = 500;
      vm->memOvrd = 64;
      vm->vmFaultDomainId = std::string("fd-a");
      vm->stmStartTimeUSecs = 77;
      vm->agentVmType = 1;
      vm->pmemFailoverEnabled = 1;
   }
   ASSERT_TRUE(services_.GetVmProtectionValues(kVmA, out));
   EXPECT_EQ(kVmA, out.vmId);
   // The fallback of -1 turns a field that was not carried over into an ordinary mismatch in the
   // report.
   EXPECT_EQ(1024, out.memReservation.value_or(-1));
   EXPECT_EQ(500, out.cpuReservation.value_or(-1));
   EXPECT_EQ(64, out.memOverhead.value_or(-1));
   EXPECT_EQ("fd-a", out.vmFdId.value_or(""));
   EXPECT_FALSE(out.stmVMFailoverPreferredHostId.has_value());
   EXPECT_EQ(77, out.stmStartTimeUSecs.value_or(-1));
   EXPECT_EQ(1, out.agentVmType.value_or(-1));
   EXPECT_EQ(1, out.pmemFailoverEnabled);
}

} // namespace
