/*
 * Drives a datastore through mounts, unmounts, access changes and I/O results, and checks which
 * host it picks to reach its files and whom it tells when that host is lost. The fixture supplies
 * a settable clock, a recording manager and loopback links to slaves; a test prepares hosts, makes
 * one change, then reads lock state, manager reports, sent messages and log text. This host has an
 * entry beside those of the slaves, under kLocalHostKey. Clock and log run on through a whole
 * test, while each Case gets a new datastore. Hosts are added before I/O results are recorded for
 * them, and recorders are cleared just before the change under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "tests/agent/cluster/datastore/ProxyTestSupport.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Inventory::kLocalHostKey;
using Lattix::Ref;
using OvoTest::ClusterFiles::CodeAndPath;

// The compatibility-list changes published while it lives.
class CompatListChanges final : public Ivex::Notifications::NotificationHandler<Ivex::Notifications::CompatListChange>,
                                public Lattix::ObjectImpl {
public:
   using Changes = Ivex::Notifications::Notification<Ivex::Notifications::CompatListChange>;

   // Keeps just the number of VMs in each change: an empty change leaves a 0, while no change
   // leaves nothing, so the two can be told apart. The lock is shared with Take, so a notification
   // may arrive on another thread.
   void Handle(const Changes* notification) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& change : notification->changes) {
         sizes_.push_back(change->vms.size());
      }
   }
   // The swap empties sizes_ under the lock, so the next call returns just what was published
   // after this one.
   std::vector<size_t> Take()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<size_t> taken;
      taken.swap(sizes_);
      return taken;
   }

private:
   std::mutex lock_;
   std::vector<size_t> sizes_;
};

class MountHosts : public OvoTest::ProxyFixture {
protected:
   // The listener is registered for the whole test, so changes published while a test prepares its
   // hosts are gathered too. A test that counts changes has to Take those first.
   void SetUp() override
   {
      ProxyFixture::SetUp();
      compat = new CompatListChanges;
      CompatListChanges::Changes::AddListener(compat.Get());
   }
   // Unregisters while compat still holds the listener; the reference goes later, with the fixture
   // object.
   void TearDown() override { CompatListChanges::Changes::RemoveListener(compat.Get()); }

   // The host the choice took: a slave's id, the local key, or "" for none.
   static std::string Chosen(ClusterDatastore& datastore, bool avoidBusy)
   {
      // The choice is made with the datastore lock held, and the lock stays until the host's id
      // has been copied into the returned string.
      YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
      Ref<RemoteMountHost> host;
      const bool found = datastore.ChooseMountHost(host, avoidBusy);
      // The result and the reference have to agree: true comes with a host, false with a null
      // reference.
      EXPECT_EQ(found, !host.IsNull());
      if (!found) {
         return "";
      }
      // An entry without a slave stands for this host, so it is reported by the local key.
      return host->slave ? host->slave->GetHostId() : std::string(kLocalHostKey);
   }

   Ref<CompatListChanges> compat;
};

// Each case rebuilds a history of I/O results on the test clock and then asks for one choice. The
// history matters because the age of a failure decides both whether a local error still counts and
// which failed slave is preferred.
TEST_F(MountHosts, TheChoiceTakesAHealthyLocalHostThenTheLastGoodSlaveThenTheOldestFailure)
{
   // A real age is zero or more, so -1 cannot be mistaken for one.
   constexpr int64_t kNone = -1;
   struct Host {
      std::string id;
      // Given to AddMountHost, so it holds from the start, before any I/O result is recorded.
      bool accessible;
      // Seconds before the choice; kNone: no failure.
      int64_t failedAgo;
      // Becomes hbCheckInProgress on the mount entry; it matters to the choice just when avoidBusy
      // is set.
      bool busy;
      // When false, the slave is marked down after the I/O history, though its mount entry was
      // added like the others.
      bool live;
      // Partitioned (its mount entry kept) instead of Live.
      bool partitioned = false;
   };
   struct Case {
      const char* what;
      int32_t dsType;
      // Unset: not mounted here; else its accessibility.
      std::optional<bool> local;
      // Seconds before the choice, as with failedAgo, for an error of this host's own.
      int64_t localFailedAgo;
      std::vector<Host> slaves;
      // The slave whose I/O last succeeded ("" none).
      std::string lastGood;
      bool avoidBusy;
      std::string expected;
      // Text the log must hold after the choice; empty means that the log is not looked at.
      std::string line;
   };
   const std::string path = root.Path();
   // The pair at 600 and 601 seconds pins the time-out of a local error: exactly 600 s still bars
   // this host, one second more does not. The pairs marked (a) and (b) swap the roles of the two
   // slaves, so a choice made by name or by order of adding would fail one of each pair.
   const Case cases[] = {
      {"a clean local host beats every slave", 1, true, kNone,
       {{"host-a", true, kNone, false, true}}, "host-a", false, kLocalHostKey, ""},
      {"a local error 601 s old is forgotten", 1, true, 601, {{"host-a", true, kNone, false, true}}, "", false,
       kLocalHostKey, "Timing out I/O error on local datastore " + path},
      {"a local error 600 s old still bars it", 1, true, 600, {{"host-a", true, kNone, false, true}}, "", false,
       "host-a", ""},
      {"an inaccessible local host is passed over", 1, false, kNone, {{"host-a", true, 30, false, true}}, "", false,
       "host-a", ""},
      {"the last good slave first (a)", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, false, true}, {"host-b", true, kNone, false, true}}, "host-a", false, "host-a", ""},
      {"the last good slave first (b)", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, false, true}, {"host-b", true, kNone, false, true}}, "host-b", false, "host-b", ""},
      {"an inaccessible last good slave is forgotten", 1, std::nullopt, kNone,
       {{"host-a", true, 5, false, true}, {"host-b", false, kNone, false, true}}, "host-b", false, "host-a", ""},
      {"the older failure of two (a)", 1, std::nullopt, kNone,
       {{"host-a", true, 100, false, true}, {"host-b", true, 50, false, true}}, "", false, "host-a", ""},
      {"the older failure of two (b)", 1, std::nullopt, kNone,
       {{"host-a", true, 50, false, true}, {"host-b", true, 100, false, true}}, "", false, "host-b", ""},
      {"a busy host is skipped when busy hosts are avoided", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, true, true}, {"host-b", true, 20, false, true}}, "", true, "host-b",
       "Skipping host host-a for remote slave proxy"},
      {"a busy host serves when busy hosts are not avoided", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, true, true}, {"host-b", true, 20, false, true}}, "", false, "host-a", ""},
      {"a busy last good slave gives way", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, true, true}, {"host-b", true, kNone, false, true}}, "host-a", true, "host-b", ""},
      // The last good slave is taken without a look at its state: a request
      // to a Partitioned one waits until its entry goes.
      {"a Partitioned last good slave is still chosen", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, false, true, true}, {"host-b", true, kNone, false, true}}, "host-a", false, "host-a",
       ""},
      {"a slave that is not live is passed over", 1, std::nullopt, kNone,
       {{"host-a", true, kNone, false, false}, {"host-b", true, 20, false, true}}, "", false, "host-b", ""},
      {"a failed local host serves when nothing else is left", 1, true, 10, {{"host-a", false, kNone, false, true}},
       "", false, kLocalHostKey, ""},
      {"no accessible host, no choice", 1, false, kNone, {{"host-a", false, kNone, false, true}}, "", false, "", ""},
      {"a Lodex datastore not mounted here has no proxy", 4, std::nullopt, kNone,
       {{"host-a", true, kNone, false, true}}, "", false, "",
       "Lodex datastore not mounted - no proxy. Awaiting remount"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(c.dsType, c.dsType == 4 ? 2 : 0);
      // With local unset, SetMountedLocally is not called at all, which differs from a mount that
      // exists but is inaccessible.
      if (c.local) {
         datastore->SetMountedLocally(true, *c.local);
      }
      // Holds the slaves in the order of c.slaves, so that one index later serves both lists.
      std::vector<Slave> made;
      for (const Host& host : c.slaves) {
         made.push_back(MakeSlave(host.id));
         datastore->AddMountHost(made.back().record, host.accessible);
      }
      // The good result comes before the failures, at the starting time.
      if (!c.lastGood.empty()) {
         RecordIo(*datastore, c.lastGood, 0);
      }
      // Failures in the order they happened, then the clock at the choice.
      std::multimap<int64_t, std::string> failures;
      // Ages go in as negative keys, so the map runs from the oldest failure to the newest. A
      // multimap is used because two hosts may fail at the same age.
      if (c.localFailedAgo != kNone) {
         failures.emplace(-c.localFailedAgo, "");
      }
      for (const Host& host : c.slaves) {
         if (host.failedAgo != kNone) {
            failures.emplace(-host.failedAgo, host.id);
         }
      }
      const int64_t start = clock.GetMonotonicTimeMicros();
      // The largest age sets the length of the replay. With ages 100 and 50 the keys are -100 and
      // -50 and oldest is 100: the failures fall at start + 0 s and start + 50 s, and the choice
      // at start + 100 s, which gives back both ages.
      const int64_t oldest = failures.empty() ? 0 : -failures.begin()->first;
      for (const auto& failure : failures) {
         // Advance takes a distance, so the current time is subtracted from the wanted one.
         clock.Advance(start + (oldest + failure.first) * kSecond - clock.GetMonotonicTimeMicros());
         // The empty id is this host: its error is recorded with a null slave, under the datastore
         // lock taken here.
         if (failure.second.empty()) {
            YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
            datastore->RecordIoResult(EIO, nullptr);
         } else {
            RecordIo(*datastore, failure.second, EIO);
         }
      }
      // Moves on to the moment of the choice; without failures the target is the starting time
      // itself.
      clock.Advance(start + oldest * kSecond - clock.GetMonotonicTimeMicros());
      // Busy flags and slave states are set last, so the I/O results above were recorded while the
      // slaves were still as MakeSlave left them.
      for (size_t index = 0; index < c.slaves.size(); ++index) {
         Entry(*datastore, c.slaves[index].id)->hbCheckInProgress = c.slaves[index].busy;
         if (!c.slaves[index].live) {
            slaves.MarkDown(made[index].record);
         }
         if (c.slaves[index].partitioned) {
            made[index].record->SetStateForTest(Ivex::Cluster::SLAVE_PARTITIONED);
         }
      }

      EXPECT_EQ(c.expected, Chosen(*datastore, c.avoidBusy));
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      }
      // GetAccessHostId takes no busy flag, so its answer is compared just where the choice
      // ignored busy hosts too. When there is no host it must return false and leave the string
      // empty.
      if (!c.avoidBusy) {
         std::string access;
         EXPECT_EQ(!c.expected.empty(), datastore->GetAccessHostId(access));
         EXPECT_EQ(c.expected, access);
      }
   }
}

// Looks at what a choice leaves behind rather than at its result: a remembered host that no longer
// applies has to be gone afterwards, or a later choice would start from it.
TEST_F(MountHosts, AnInaccessibleLastGoodSlaveIsForgottenAndALocalErrorsTimeOutClearsTheFailedHost)
{
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   datastore->AddMountHost(a.record, true);
   RecordIo(*datastore, "host-a", 0);
   // host-a is the one mount host and was the last good one, so after this there is nothing to
   // choose and its name must not be kept.
   datastore->SetAccessibility("host-a", false);
   EXPECT_EQ("", Chosen(*datastore, false));
   EXPECT_EQ("", datastore->GetIoSuccessSlave());

   datastore->SetMountedLocally(true, true);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->RecordIoResult(EIO, nullptr);
   }
   // For a local failure the failed host is reported by this host's own id, host-1, whereas its
   // mount entry is found under kLocalHostKey.
   EXPECT_EQ("host-1", datastore->GetIoFailSlave());
   EXPECT_EQ(EIO, Entry(*datastore, kLocalHostKey)->ioError);
   // One second past the 600 s for which a local error counts. The choice has to come before the
   // two checks after it, as they read the state it leaves.
   clock.Advance(601 * kSecond);
   EXPECT_EQ(kLocalHostKey, Chosen(*datastore, false));
   EXPECT_EQ("", datastore->GetIoFailSlave());
   EXPECT_EQ(0, Entry(*datastore, kLocalHostKey)->ioError);
}

// The proxy's loss ends the lock at once and tells the slave; another
// slave's loss only changes its entry.
TEST_F(MountHosts, LosingTheProxySlaveOrItsAccessReleasesAndAnotherSlaveIsOnlyDropped)
{
   struct Case {
      const char* what;
      bool proxy;
      bool byRemoval;
   };
   const Case cases[] = {
      {"the proxy removed", true, true},
      {"the proxy inaccessible", true, false},
      {"another slave removed", false, true},
      {"another slave inaccessible", false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      Slave b = MakeSlave("host-b");
      datastore->AddMountHost(a.record, true);
      datastore->AddMountHost(b.record, true);
      RecordIo(*datastore, "host-a", 0);
      LockThrough(*datastore, a, {VmPath("vm1")});
      // Cleared after locking, so the counts below cover just what the loss itself causes.
      manager.lockReports.clear();
      manager.unlockedLocally.clear();

      // host-a holds the lock for this host in all four cases; the case decides whether it or the
      // uninvolved host-b is lost.
      Slave& lost = c.proxy ? a : b;
      if (c.byRemoval) {
         // Removal takes the entry away, while lost access keeps it and turns its flag off, so
         // that the slave can become accessible again.
         EXPECT_TRUE(datastore->RemoveMountHost(lost.record));
         EXPECT_FALSE(Entry(*datastore, lost.record->GetHostId()));
      } else {
         datastore->SetAccessibility(lost.record->GetHostId(), false);
         EXPECT_FALSE(Entry(*datastore, lost.record->GetHostId())->accessible);
      }
      EXPECT_EQ(!c.proxy, datastore->IsLocked());
      // Both links are drained before the cases part: host-b is sent nothing, whether it is the
      // lost slave or not.
      std::vector<OvoTest::LoopbackLink::Message> toProxy = a.link->Drain();
      EXPECT_TRUE(b.link->Drain().empty());
      if (!c.proxy) {
         EXPECT_TRUE(toProxy.empty());
         EXPECT_TRUE(manager.lockReports.empty());
         continue;
      }
      ASSERT_EQ(1u, toProxy.size());
      EXPECT_EQ(OvoTest::ClusterFiles::kReleasedType, toProxy[0].type);
      // The payload is decoded as well, since the slave learns from its path which datastore was
      // released.
      CodeAndPath released;
      std::string problem;
      ASSERT_TRUE(OvoTest::ClusterFiles::DecodeCodeAndPath(toProxy[0].payload, released, problem)) << problem;
      EXPECT_EQ((CodeAndPath{1, root.Path()}), released);
      // The manager hears of the loss twice over: one UNLOCKED report and one local unlock for the
      // path. Exactly one of each shows that the release ran once.
      ASSERT_EQ(1u, manager.lockReports.size());
      EXPECT_EQ(Ivex::Cluster::ClusterManager::UNLOCKED, manager.lockReports[0].state);
      EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
      if (c.byRemoval) {
         EXPECT_NE(std::string::npos,
                   log.Text().find("No longer proxying through host-a for " + root.Path()));
      }
   }
}

// The entry of a proxy whose release waits behind outstanding I/O is gone
// already; losing the slave then repeats the release instead of ending the agent.
TEST_F(MountHosts, AProxyLostWhileItsReleaseIsDeferredIsReleasedOnce)
{
   // Two releases are asked for while a protected list update is still outstanding, first by the
   // removal and then by the loss of the slave. Neither may drop the lock early, and together they
   // may send just one message.
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   datastore->AddMountHost(a.record, true);
   datastore->SetProtectList(ProtectList({VmPath("vm1")}), false);
   RequestThrough(*datastore, a);
   ASSERT_EQ(0, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, root.Path(),
                                                         MakeList({VmPath("vm1")}, 4)));
   // The update pass is outstanding: the removal's release waits for it.
   datastore->ReleaseForRemoval();
   EXPECT_TRUE(datastore->IsLocked());
   EXPECT_NE(std::string::npos, log.Text().find("Deferring datastore release (ioCount 1) (remoteIOCount 0)"));
   // The removal still succeeds, and the lock outlives it because the update has not ended.
   EXPECT_TRUE(datastore->RemoveMountHost(a.record));
   EXPECT_TRUE(datastore->IsLocked());
   {
      // The test ends the update by hand below, so the work gathered in manager.io is dropped
      // first, under the manager's own lock.
      std::lock_guard<std::mutex> guard(manager.lock);
      manager.io.clear();
   }
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      // Ends the outstanding update with the datastore lock held; this is what lets the waiting
      // release go through.
      datastore->EndProtectedListUpdate(true);
   }
   EXPECT_FALSE(datastore->IsLocked());
   const std::vector<OvoTest::LoopbackLink::Message> sent = a.link->Drain();
   ASSERT_EQ(1u, sent.size()) << "one released message for the one lock";
   EXPECT_EQ(OvoTest::ClusterFiles::kReleasedType, sent[0].type);
}

// The steps share one datastore and build on each other, so their order is part of the test. For
// example, the second step publishes nothing because the first has already made this host
// accessible.
TEST_F(MountHosts, OnlyAHostBecomingAccessiblePublishesOneEmptyCompatibilityChange)
{
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   struct Step {
      const char* what;
      std::string host;
      bool accessible;
      // The number of changes expected, each without VMs: 1 is compared as the list {0}, 0 as an
      // empty list.
      size_t published;
      std::string line;
   };
   const Step steps[] = {
      {"this host, not yet mounted", "", true, 1, "No local mount record for datastore " + root.Path()},
      {"this host again, no change", "", true, 0, ""},
      {"this host inaccessible", "", false, 0, "Local datastore " + root.Path() + " accessibility change: "},
      {"a slave that mounts nothing here", "host-a", true, 0, ""},
      {"this host, mounted", "", true, 1, ""},
      {"a slave inaccessible", "host-a", false, 0, "Datastore " + root.Path() + " accessibility on host host-a"},
      {"the slave accessible", "host-a", true, 1, ""},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      // The mount is added just before this step because the earlier ones need this host to have
      // no mount record. It starts inaccessible, so that the step is a real change.
      if (std::string(step.what) == "this host, mounted") {
         datastore->SetMountedLocally(true, false);
      }
      if (std::string(step.what) == "a slave inaccessible") {
         datastore->AddMountHost(a.record, true);
      }
      // Drops what the preparation above may have published, so that just SetAccessibility is
      // counted.
      compat->Take();
      datastore->SetAccessibility(step.host, step.accessible);
      EXPECT_EQ(std::vector<size_t>(step.published, 0u), compat->Take());
      // Local access is tracked even without a mount record: the first step already expects it to
      // follow the call.
      if (step.host.empty()) {
         EXPECT_EQ(step.accessible, datastore->IsAccessibleLocally());
      }
      if (!step.line.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(step.line)) << log.Text();
      }
   }
   // The slave's later loss and return of access must leave this host's entry as the fifth step
   // set it.
   EXPECT_TRUE(Entry(*datastore, kLocalHostKey)->accessible);
}

// A lock held through a slave does not depend on the local mount, so it survives the unmount; a
// lock held here goes with it.
TEST_F(MountHosts, UnmountingHereReleasesOnlyALockThisHostHolds)
{
   struct Case {
      const char* what;
      // "none", "local" or "proxy".
      std::string lock;
      bool released;
   };
   const Case cases[] = {
      {"not locked", "none", false},
      {"locked here", "local", true},
      {"locked through a slave", "proxy", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      datastore->AddMountHost(a.record, true);
      datastore->SetMountedLocally(true, false);
      if (c.lock == "local") {
         // Installs a protected list directly, which makes the datastore count as locked by this
         // host without an acquire.
         datastore->InstallProtectedListForTest(MakeList({VmPath("vm1")}, 3));
      } else if (c.lock == "proxy") {
         LockThrough(*datastore, a, {VmPath("vm1")});
      }
      manager.lockReports.clear();
      manager.unlockedLocally.clear();
      // The log still holds lines of earlier cases, so the search below starts at the length it
      // has now.
      const std::string before = log.Text();

      datastore->SetMountedLocally(false, false);
      EXPECT_FALSE(datastore->IsMountedLocally());
      EXPECT_FALSE(Entry(*datastore, kLocalHostKey));
      // The manager is told of the local unlock once in all three cases, locked or not.
      EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
      EXPECT_EQ(c.lock != "none" && !c.released, datastore->IsLocked());
      EXPECT_EQ(c.released ? 1u : 0u, manager.lockReports.size());
      const bool told = log.Text().find("Invoke DatastoreUnlockedLocally for unmounted local datastore path=" +
                                        root.Path(), before.size()) != std::string::npos;
      // When a lock is released, the release brings that notice itself; otherwise the unmount
      // sends it directly and logs this line. The two ways exclude each other, which keeps the
      // notice from being sent twice.
      EXPECT_EQ(!c.released, told);
   }
}

TEST_F(MountHosts, RemovalForgetsTheSlavesKeepsThisHostCleanAndReleases)
{
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   datastore->AddMountHost(a.record, true);
   datastore->SetMountedLocally(true, true);
   // Given a value other than zero, so that the reset checked at the end can be seen.
   datastore->SetLastAcquireTryTime(clock.GetMonotonicTimeMicros());
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->RecordIoResult(EIO, nullptr);
   }
   datastore->InstallProtectedListForTest(MakeList({VmPath("vm1")}, 3));
   manager.lockReports.clear();

   datastore->ReleaseForRemoval();
   // The count covers slaves: it is 0 although this host can still be chosen below.
   EXPECT_EQ(0, datastore->GetMountHostCount());
   EXPECT_FALSE(Entry(*datastore, "host-a"));
   EXPECT_EQ(kLocalHostKey, Chosen(*datastore, false)) << "its error went with the removal";
   EXPECT_FALSE(datastore->IsLocked());
   ASSERT_EQ(1u, manager.lockReports.size());
   EXPECT_EQ(Ivex::Cluster::ClusterManager::UNLOCKED, manager.lockReports[0].state);
   EXPECT_EQ(0, datastore->GetLastAcquireTryTime());
   EXPECT_EQ(0, datastore->GetIOError());
   // The lock was held here and not through host-a, so the slave has no release to hear of.
   EXPECT_TRUE(a.link->Drain().empty());
}

// An inaccessible slave opens no new way to the datastore and asks for nothing. A mount on this
// host asks for another reading even while it is inaccessible.
TEST_F(MountHosts, MountsThatMayChangeLodexAccessAskForAnotherReading)
{
   struct Case {
      const char* what;
      // Run on a new datastore for each case, so a flag set by one change cannot hide the lack of
      // it in the next.
      std::function<void(ClusterDatastore&, Slave&)> change;
      bool recheck;
   };
   const Case cases[] = {
      {"an inaccessible mount host", [](ClusterDatastore& ds, Slave& a) { ds.AddMountHost(a.record, false); }, false},
      {"an accessible mount host", [](ClusterDatastore& ds, Slave& a) { ds.AddMountHost(a.record, true); }, true},
      {"a mount here", [](ClusterDatastore& ds, Slave&) { ds.SetMountedLocally(true, false); }, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(4, 2);
      Slave a = MakeSlave("host-a");
      c.change(*datastore, a);
      EXPECT_EQ(c.recheck, datastore->IsRecheckProtectionSet());
   }
   EXPECT_NE(std::string::npos, log.Text().find("AddMountHost: host-a " + root.Path()));
}

TEST_F(MountHosts, LodexHostStatesDecideWhenProtectionIsReadAgain)
{
   using Change = Ivex::Notifications::HostStateChange;
   using Changes = Ivex::Notifications::Notification<Change>;
   // State and membership are optional because a change may carry one without the other, and a
   // removal carries neither.
   auto make = [](const std::string& host, std::optional<int32_t> state, bool removed = false,
                  std::optional<bool> membership = std::nullopt) {
      Ref<Change> change(new Change(host, state));
      change->removed = removed;
      change->lodexVmAccessibility = membership;
      return change;
   };
   {
      // A change without a state, for a host never seen, asks for nothing.
      Ref<ClusterDatastore> datastore = Make(4, 2);
      // Nothing is called on the datastore itself: the change reaches it through Dispatch, so it
      // has to be listening from the time it is made.
      Ref<Changes>(new Changes(make("host-a", std::nullopt)))->Dispatch();
      EXPECT_FALSE(datastore->IsRecheckProtectionSet());
      EXPECT_NE(std::string::npos,
                log.Text().find("HostStateChange has no relevant state for host host-a. Ignoring change"));
      // The same host with a state is news, and the flag goes up.
      Ref<Changes>(new Changes(make("host-a", 0)))->Dispatch();
      EXPECT_TRUE(datastore->IsRecheckProtectionSet());
   }
   Ref<ClusterDatastore> datastore = Make(4, 2);
   struct Step {
      Ref<Change> change;
      // Empty: no line of its own.
      std::string line;
   };
   // The datastore remembers each host's last state, and some lines name it: state 3 reads "was
   // Live but is now Partitioned" because state 0 came before. The second removal of host-a finds
   // no remembered host and is ignored, so reordering the steps changes the expected texts.
   const Step steps[] = {
      {make("host-a", 0), "host host-a, state 0 has joined"},
      {make("host-a", 3), "host host-a was Live but is now Partitioned"},
      {make("host-a", 1), "host host-a is now OVOUnreachable"},
      {make("host-a", 4), "host host-a was OVOUnreachable but is now Isolated"},
      {make("host-a", 2), "host host-a is now Dead"},
      {make("host-a", 0), "host host-a is now Live"},
      {make("host-b", std::nullopt, false, true),
       "HostStateChange due to Lodex cluster membership change. Re-check protection states"},
      {make("host-a", std::nullopt, true), "HostStateChange for departing host host-a. Re-check protection states. "},
      {make("host-a", std::nullopt, true), "Host host-a not present for Lodex datastore. Ignoring host removal."},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.line);
      // Limits the search to text logged by this step.
      const size_t before = log.Text().size();
      Ref<Changes>(new Changes(step.change))->Dispatch();
      EXPECT_NE(std::string::npos, log.Text().find(step.line, before)) << log.Text().substr(before);
   }
   EXPECT_TRUE(datastore->IsRecheckProtectionSet());
}

} // namespace
