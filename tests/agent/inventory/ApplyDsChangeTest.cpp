/*
 * Applies datastore changes to an inventory and checks what Apply returns, how it rewrites the
 * change, and what it leaves in the datastore's entry. True means that the change goes on to be
 * published; false holds it back, although the inventory may have been updated all the same. A
 * change without a mount host speaks for the local host, one with a host for that peer. The tests
 * reach a state mostly by applying earlier changes to the same path, so the order of the steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/InventoryStatic.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "tests/agent/inventory/ApplyTestSupport.h"

namespace OvoTest {
namespace Inventory {
namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Notifications::DsStateChange;
using Lattix::Ref;

const char kPath[] = "/ulmo/volumes/ds1";

class ApplyDsChange : public ApplyFixture {
protected:
   // The lock is held for the whole of Apply, so tests must not hold it when they call this.
   bool ApplyLocked(DsStateChange& change)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return change.Apply();
   }
   // Null when the path has no entry. The lock covers the lookup only; the reference returned
   // stays usable after the entry has left the inventory.
   Ref<Datastore> DatastoreEntry()
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->LookupDatastore(kPath);
   }
   // The disabled mark alone, without the disabling's waits.
   void MarkDisabled(bool disabled)
   {
      YoxMutex::ScopedLock hold(manager_->disabledDsLock.Get());
      if (disabled) {
         // Being in the map is what marks the datastore; taking the entry out lifts the mark.
         manager_->disabledDatastores[kPath] = new YoxMutex("DisabledDsLock#test", 2);
      } else {
         manager_->disabledDatastores.erase(kPath);
      }
   }
   // Carries the type and the MoId without which an add is refused. An empty host makes it the
   // local host's report.
   static Ref<DsStateChange> Add(const std::string& host = std::string())
   {
      Ref<DsStateChange> change(new DsStateChange(kPath, DsStateChange::Added, Ivex::Inventory::DATASTORE_TYPE_NFS));
      change->kelpdMoId = "datastore-1";
      change->mountHost = host;
      return change;
   }
   static Ref<DsStateChange> Remove(const std::string& host = std::string())
   {
      // A removal is accepted with type 0, since only an add has to bring the datastore's type.
      Ref<DsStateChange> change(new DsStateChange(kPath, DsStateChange::Removed, 0));
      change->mountHost = host;
      return change;
   }
};

TEST_F(ApplyDsChange, AnAddPutsTheDatastoreOnTheReporter)
{
   EXPECT_TRUE(ApplyLocked(*Add()));
   EXPECT_TRUE(ApplyLocked(*Add("host-2")));
   Ref<Datastore> datastore = DatastoreEntry();
   ASSERT_TRUE(datastore);
   // The local report is filed under kLocalHostKey and not under the empty host it came with.
   EXPECT_EQ((std::unordered_set<std::string>{kLocalHostKey, "host-2"}), datastore->hosts);
   EXPECT_EQ("datastore-1", datastore->moId);
   EXPECT_TRUE(datastore->localAddNotified);
}

TEST_F(ApplyDsChange, ASuppressedAddSuppressesItsRemove)
{
   MarkDisabled(true);
   // False only holds back the publishing: the entry is made all the same, as the next check
   // shows.
   EXPECT_FALSE(ApplyLocked(*Add()));
   MarkDisabled(false);
   ASSERT_TRUE(DatastoreEntry());
   EXPECT_FALSE(DatastoreEntry()->localAddNotified);
   // The add was not published: neither is the remove, which still takes effect.
   EXPECT_FALSE(ApplyLocked(*Remove()));
   // The local host was the only one mounting it, so the entry goes with it.
   EXPECT_FALSE(DatastoreEntry());

   // After a published add the remove goes through and clears the flag.
   EXPECT_TRUE(ApplyLocked(*Add()));
   // The second host keeps the entry alive through the local removal, so that its flag can still
   // be looked at.
   EXPECT_TRUE(ApplyLocked(*Add("host-2")));
   EXPECT_TRUE(ApplyLocked(*Remove()));
   Ref<Datastore> datastore = DatastoreEntry();
   ASSERT_TRUE(datastore);
   EXPECT_FALSE(datastore->localAddNotified);

   // Disabled after a published add: the next add is suppressed and clears the flag.
   EXPECT_TRUE(ApplyLocked(*Add()));
   EXPECT_TRUE(datastore->localAddNotified);
   MarkDisabled(true);
   // The local host is already in the entry here, so a repeated add also rewrites the flag.
   EXPECT_FALSE(ApplyLocked(*Add()));
   MarkDisabled(false);
   EXPECT_FALSE(datastore->localAddNotified);
   // The flag was cleared by the suppressed add, so this removal is held back although an earlier
   // add had been published.
   EXPECT_FALSE(ApplyLocked(*Remove()));
}

TEST_F(ApplyDsChange, TheMastersRemovalAtTheLastHostBecomesTypeZero)
{
   struct Case {
      const char* name;
      int32_t clusterState;
      bool secondHost;
      int32_t typeAfter;
   };
   // Only the first case rewrites the change: host-2 leaves, no host remains, and the master turns
   // Removed into 0. With host-3 still there, or on a slave, it stays Removed.
   const std::vector<Case> cases = {
      {"master, last host", Ivex::Notifications::CLUSTER_MASTER, false, 0},
      {"master, one of two", Ivex::Notifications::CLUSTER_MASTER, true, DsStateChange::Removed},
      {"slave, last host", Ivex::Notifications::CLUSTER_SLAVE, false, DsStateChange::Removed},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      manager_->clusterState = entry.clusterState;
      ASSERT_TRUE(ApplyLocked(*Add("host-2")));
      if (entry.secondHost) {
         ASSERT_TRUE(ApplyLocked(*Add("host-3")));
      }
      Ref<DsStateChange> change = Remove("host-2");
      EXPECT_TRUE(ApplyLocked(*change));
      EXPECT_EQ(entry.typeAfter, change->changeType);
      if (entry.secondHost) {
         // Takes out the remaining host, so that each case starts without an entry.
         ASSERT_TRUE(ApplyLocked(*Remove("host-3")));
      }
      EXPECT_FALSE(DatastoreEntry());
   }
}

TEST_F(ApplyDsChange, ARemovalOfADatastoreTheReporterDoesNotMountChangesNothing)
{
   // Tried first with no entry at all and then with one that only another host mounts. Both are
   // passed on as true, without any effect on the inventory.
   EXPECT_TRUE(ApplyLocked(*Remove("host-2")));
   ASSERT_TRUE(ApplyLocked(*Add("host-3")));
   EXPECT_TRUE(ApplyLocked(*Remove("host-2")));
   ASSERT_TRUE(DatastoreEntry());
   EXPECT_EQ(std::unordered_set<std::string>{"host-3"}, DatastoreEntry()->hosts);
}

TEST_F(ApplyDsChange, AnEnableOfALocallyMountedDatastoreIsPublishedAsAnAdd)
{
   ASSERT_TRUE(ApplyLocked(*Add()));
   // Marked by hand, as the add says nothing about access; the enable then reports it as
   // accessible.
   DatastoreEntry()->accessibleHosts.insert(kLocalHostKey);
   Ref<DsStateChange> enable(new DsStateChange(kPath, DsStateChange::Enabled, 0));
   EXPECT_TRUE(ApplyLocked(*enable));
   // The change leaves as a complete add, with its MoId and access filled in from the entry.
   EXPECT_EQ(DsStateChange::Added, enable->changeType);
   EXPECT_EQ(std::optional<std::string>("datastore-1"), enable->kelpdMoId);
   EXPECT_EQ(std::optional<bool>(true), enable->accessible);

   Ref<DsStateChange> elsewhere(new DsStateChange("/ulmo/volumes/ds9", DsStateChange::Enabled, 0));
   // The path has no entry, so there is nothing to fill in; the change is held back and keeps its
   // type.
   EXPECT_FALSE(ApplyLocked(*elsewhere));
   EXPECT_EQ(DsStateChange::Enabled, elsewhere->changeType);
}

// A change made from the path alone updates properties: only the fields set on it are compared
// with the entry and applied.
TEST_F(ApplyDsChange, PropertyUpdates)
{
   ASSERT_TRUE(ApplyLocked(*Add()));
   Ref<Datastore> datastore = DatastoreEntry();
   datastore->accessibleHosts.insert(kLocalHostKey);
   datastore->auxText = "gone";

   // The same accessibility and reason: published without either.
   Ref<DsStateChange> repeat(new DsStateChange(kPath));
   repeat->accessible = true;
   repeat->inaccessibleReason = std::optional<std::string>("gone");
   EXPECT_TRUE(ApplyLocked(*repeat));
   // On an optional this checks presence and not the value: the repeated field was taken out of
   // the change, not set to false.
   EXPECT_FALSE(repeat->accessible);
   EXPECT_FALSE(repeat->inaccessibleReason);

   Ref<DsStateChange> lost(new DsStateChange(kPath));
   lost->accessible = false;
   EXPECT_TRUE(ApplyLocked(*lost));
   EXPECT_EQ(std::optional<bool>(false), lost->accessible);
   EXPECT_EQ(0u, datastore->accessibleHosts.count(kLocalHostKey));

   Ref<DsStateChange> reason(new DsStateChange(kPath));
   // The outer optional says that the reason changes, the inner one is empty and so clears it.
   // That is why the change still has a value afterwards while the entry's text is gone.
   reason->inaccessibleReason = std::optional<std::string>();
   EXPECT_TRUE(ApplyLocked(*reason));
   EXPECT_FALSE(datastore->auxText);
   EXPECT_TRUE(reason->inaccessibleReason);
}

TEST_F(ApplyDsChange, ARemoteLodexMembershipGoingToTheNullUuidIsAllPathsDown)
{
   hostLayer_.vrekSupported = true;
   Ref<DsStateChange> add = Add();
   add->datastoreType = Ivex::Inventory::DATASTORE_TYPE_LODEX;
   add->lodexType = Ivex::Inventory::LODEX_REMOTE;
   ASSERT_TRUE(ApplyLocked(*add));
   Ref<Datastore> datastore = DatastoreEntry();
   // The entry keeps the last membership here. A real one is put in by hand, so that the null UUID
   // below counts as a change.
   datastore->transientText = "52a1-real";

   Ref<DsStateChange> down(new DsStateChange(kPath));
   down->membershipUuid = Ivex::Inventory::kZeroUuid;
   EXPECT_TRUE(ApplyLocked(*down));
   EXPECT_EQ(std::optional<bool>(true), down->recheckLodexProtection);
   // The change brought no reason; this one is written because the membership was lost.
   EXPECT_EQ(std::optional<std::string>("AllPathsDown_Timeout"), *datastore->auxText);
   EXPECT_EQ(std::optional<std::string>(Ivex::Inventory::kZeroUuid), datastore->transientText);

   Ref<DsStateChange> back(new DsStateChange(kPath));
   back->membershipUuid = "52a1-real";
   EXPECT_TRUE(ApplyLocked(*back));
   // Nor did this change say anything about access: the return of a real membership sets it, on
   // the change and in the entry.
   EXPECT_EQ(std::optional<bool>(true), back->accessible);
   EXPECT_EQ(1u, datastore->accessibleHosts.count(kLocalHostKey));
}

TEST_F(ApplyDsChange, LocksCountOnlyOnTheMaster)
{
   ASSERT_TRUE(ApplyLocked(*Add()));
   // The slave comes first, while the entry is not yet owned, so a lock that wrongly counted there
   // would show. It is still passed on as true.
   for (int32_t state : {Ivex::Notifications::CLUSTER_SLAVE, Ivex::Notifications::CLUSTER_MASTER}) {
      manager_->clusterState = state;
      Ref<DsStateChange> locked(new DsStateChange(kPath, DsStateChange::Locked, 0));
      EXPECT_TRUE(ApplyLocked(*locked));
      EXPECT_EQ(state == Ivex::Notifications::CLUSTER_MASTER, DatastoreEntry()->masterOwned);
   }
   // The state is still that of the loop's last round, the master's, and the entry is owned.
   Ref<DsStateChange> unlocked(new DsStateChange(kPath, DsStateChange::Unlocked, 0));
   EXPECT_TRUE(ApplyLocked(*unlocked));
   EXPECT_FALSE(DatastoreEntry()->masterOwned);
}

TEST_F(ApplyDsChange, RecordsThePeersCannotHaveMeant)
{
   // Neither 10 nor -1 is accepted as a change type, whether the record names a peer or not.
   Ref<DsStateChange> unknownType(new DsStateChange(kPath, 10, 0));
   unknownType->mountHost = "host-2";
   EXPECT_FALSE(ApplyLocked(*unknownType));
   Ref<DsStateChange> negative(new DsStateChange(kPath, -1, 0));
   EXPECT_FALSE(ApplyLocked(*negative));
   Ref<DsStateChange> untyped = Add("host-2");
   untyped->datastoreType.reset();
   EXPECT_FALSE(ApplyLocked(*untyped));
   // Neither a datastore without its MoId, local or a peer's.
   for (const std::string& host : {std::string(), std::string("host-2")}) {
      Ref<DsStateChange> unnamed = Add(host);
      unnamed->kelpdMoId.reset();
      EXPECT_FALSE(ApplyLocked(*unnamed));
      // An empty MoId is refused just like an absent one.
      unnamed->kelpdMoId = std::string();
      EXPECT_FALSE(ApplyLocked(*unnamed));
   }
   // Checked once for all records above: a refused one leaves no entry behind.
   EXPECT_FALSE(DatastoreEntry());
}

} // namespace
} // namespace Inventory
} // namespace OvoTest
