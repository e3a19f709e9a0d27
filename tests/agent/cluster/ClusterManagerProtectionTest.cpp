/*
 * These tests follow VM protection data through the cluster manager. An update names VMs by
 * dictionary index. The manager splits it by datastore, hands each part to a datastore in its
 * table and keeps the part for a datastore it does not have yet. Lock changes and slave power-on
 * lists are queued first and take effect in a pass of the master, so those tests call
 * BecomeMaster, run passes and then read the lines the inventory recorded. The remaining tests
 * call static helpers of ClusterManagerImpl directly, without a running manager.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"
#include "tests/agent/cluster/datastore/DatastoreTestSupport.h"
#include "tests/support/TestClusterMasterHost.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::DWProtectList;
using Lattix::Ref;
using Entries = Plexo::DataArray<Ivex::DictionaryEntry>;

// This path is also the beginning of /ulmo/volumes/ds1x, which the tests use as a separate
// datastore. A plain prefix comparison without the following slash would mix up the two.
const std::string kDs1 = "/ulmo/volumes/ds1";
const std::string kDs2 = "/ulmo/volumes/ds2";
const std::string kDs3 = "/ulmo/volumes/ds3";

// Builds the API's array of index and name pairs in the given order, without checking for
// duplicate indexes. It serves for the VM dictionary, for the removals of an update and as input
// of ApplyArrayUpdate.
Ref<Entries> MakeEntries(const std::vector<std::pair<int32_t, std::string>>& entries)
{
   Ref<Entries> array(Entries::Create());
   for (const auto& pair : entries) {
      Ref<Ivex::DictionaryEntry> entry(Ivex::DictionaryEntry::Create());
      entry->SetIndex(pair.first);
      entry->SetName(pair.second);
      array->Append(entry.Get());
   }
   return array;
}

// A test feeds the manager with Update and then looks in two places: Handed shows what reached a
// datastore in the table, Kept what the manager holds back for a datastore that is not there.
class ProtectionLists : public DatastoreManagerFixture {
protected:
   // The dictionary of every VM the tests name, by index.
   ProtectionLists()
   {
      dictionary_ = Ivex::HostVmDictionary::Create();
      dictionary_->SetHosts(Entries::Create());
      // Indexes 1 to 4 are ordinary VMs on ds1 and ds2. The last three are edge cases: 5 is on a
      // datastore whose path merely starts like ds1, 6 is outside the volumes, and 7 lies directly
      // under the volumes with no datastore directory between.
      dictionary_->SetVms(MakeEntries({{1, kDs1 + "/a/a.cfg"},
                                       {2, kDs1 + "/b/b.cfg"},
                                       {3, kDs2 + "/c/c.cfg"},
                                       {4, kDs2 + "/d/d.cfg"},
                                       {5, "/ulmo/volumes/ds1x/e/e.cfg"},
                                       {6, "/elsewhere/f.cfg"},
                                       {7, "/ulmo/volumes/g.cfg"}})
                             .Get());
   }

   // Protected VMs are given by index alone and need the dictionary to become paths, while a
   // removed entry carries its path along with its index. The lookup object is built anew from
   // dictionary_ on each call.
   void Update(const std::vector<int32_t>& indexes, const std::vector<std::pair<int32_t, std::string>>& removed,
               int64_t version, bool full, bool skipUnprotecting = false)
   {
      Ref<Ivex::VmProtectionList> list(Ivex::VmProtectionList::Create());
      list->SetVms(Plexo::Array<int32_t>::Create());
      for (int32_t index : indexes) {
         list->GetVms()->Append(index);
      }
      manager_->UpdateVmProtectionList(
         list, MakeEntries(removed),
         Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>(
            new Ivex::Cluster::VmMetadataUtils::QuickDictionary(dictionary_.Get())),
         version, full, skipUnprotecting);
   }

   // The result is empty both when no list is kept for the path and when the kept list names no
   // VM, so an empty map alone does not tell these apart. The value true stands for a VM to be
   // protected.
   std::map<std::string, bool> Kept(const std::string& path)
   {
      Ref<DWProtectList> kept;
      if (!manager_->GetKeptProtectList(path, kept)) {
         return {};
      }
      return std::map<std::string, bool>(kept->vms.begin(), kept->vms.end());
   }

   // The arguments (version, full, skip) of the calls of SetProtectList on the datastore.
   std::vector<std::vector<std::string>> Handed(const std::string& path)
   {
      std::vector<std::vector<std::string>> arguments;
      for (const auto& call : services_.CallsOf(path, "SetProtectList")) {
         arguments.push_back(call.arguments);
      }
      return arguments;
   }

   Ref<Ivex::HostVmDictionary> dictionary_;
};

TEST_F(ProtectionLists, AFullUpdateGoesToTheTableKeepsTheRestAndDropsWhatItNoLongerNames)
{
   // Each addition hands the datastore an empty list of the current metadata (version 0).
   Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds3", 2, true, ""}}, true));
   // A kept list of a datastore the next full update does not name.
   Update({5}, {}, 1, true);
   // Makes sure the list exists now, so that its absence after the next update means it was
   // dropped.
   ASSERT_EQ(1u, Kept("/ulmo/volumes/ds1x").size());

   // The update's skip flag is set here, yet ds1, which the update names, still gets its list with
   // skip 0. The flag shows up just in the empty list for ds3.
   Update({1, 2, 3}, {}, 2, true, true);
   // The three calls are the empty list at the datastore's addition (version 0), the empty full
   // list of version 1, which named no VM of ds1, and the list of version 2.
   EXPECT_EQ((std::vector<std::vector<std::string>>{{"0", "1", "0"}, {"1", "1", "0"}, {"2", "1", "0"}}),
             Handed(kDs1));
   // Not named: an empty full list, with the update's skip flag.
   EXPECT_EQ((std::vector<std::vector<std::string>>{{"0", "1", "0"}, {"1", "1", "0"}, {"2", "1", "1"}}),
             Handed(kDs3));
   // Index 3 is on ds2, which is not in the table yet, so its part of version 2 waits in the
   // manager.
   EXPECT_EQ((std::map<std::string, bool>{{kDs2 + "/c/c.cfg", true}}), Kept(kDs2));
   EXPECT_TRUE(Kept("/ulmo/volumes/ds1x").empty());
   EXPECT_NE(std::string::npos, log_.Text().find("datastore /ulmo/volumes/ds1x in _protectedVmMap not in full update"));

   // The kept list goes to the datastore when it is added.
   Process(MakeDsNotification({{"ds2", 2, true, ""}}, false));
   // There is a single call: the kept version 2 takes the place of the empty version 0 list that
   // ds1 and ds3 got when they were added. Once handed over, the list is no longer kept.
   EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "1", "0"}}), Handed(kDs2));
   EXPECT_TRUE(Kept(kDs2).empty());
}

TEST_F(ProtectionLists, PartialUpdatesMergeIntoTheKeptListOfADatastoreNotInTheTable)
{
   // The member kept is the state expected after the step. The steps build on each other, so their
   // order matters and none can be run alone.
   struct Step {
      const char* name;
      std::vector<int32_t> indexes;
      std::vector<std::pair<int32_t, std::string>> removed;
      int64_t version;
      bool full;
      std::map<std::string, bool> kept;
   };
   // A removal takes the VM out of the kept map instead of leaving it there with false: after
   // version 6 only d.cfg remains of c.cfg and d.cfg.
   const Step steps[] = {
      {"a full list", {3}, {}, 4, true, {{kDs2 + "/c/c.cfg", true}}},
      {"one more protected", {4}, {}, 5, false, {{kDs2 + "/c/c.cfg", true}, {kDs2 + "/d/d.cfg", true}}},
      {"one unprotected", {}, {{3, kDs2 + "/c/c.cfg"}}, 6, false, {{kDs2 + "/d/d.cfg", true}}},
      {"an empty partial update is ignored", {}, {}, 7, false, {{kDs2 + "/d/d.cfg", true}}},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Update(step.indexes, step.removed, step.version, step.full);
      EXPECT_EQ(step.kept, Kept(kDs2));
   }
   Ref<DWProtectList> kept;
   ASSERT_TRUE(manager_->GetKeptProtectList(kDs2, kept));
   // The ignored update had version 7. The kept list stays at 6, the version of the last update
   // that changed it.
   EXPECT_EQ(6, kept->version);
   EXPECT_NE(std::string::npos,
             log_.Text().find("Empty protection changeset received during a partial update. Ignoring."));

   // An empty full update unprotects everything the table holds.
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, true));
   // With full set, an empty update is a real statement that nothing is protected, unlike the
   // empty partial one above. It reaches ds1 as version 8 and also discards the list kept for ds2.
   Update({}, {}, 8, true);
   EXPECT_EQ((std::vector<std::string>{"8", "1", "0"}), Handed(kDs1).back());
   EXPECT_TRUE(Kept(kDs2).empty());
}

TEST_F(ProtectionLists, ConsecutiveVmsOfOneDatastoreReuseItsList)
{
   // The order of the indexes matters: 1 and 2 are neighbours on ds1, so the second can reuse the
   // list of the first, and 5 then follows directly with the lookalike path ds1x.
   Update({1, 2, 5}, {}, 3, true);
   // The text searched for ds1 also matches the line for ds1x, so two hits mean one new list for
   // each. A second list for ds1 would make it three.
   const std::string log = log_.Text();
   // ds1 and ds1x, each once.
   EXPECT_EQ(2u, Occurrences(log, "new datastore /ulmo/volumes/ds1")) << log;
   EXPECT_NE(std::string::npos, log.find("reusing /ulmo/volumes/ds1 for /ulmo/volumes/ds1/b/b.cfg")) << log;
   // Same first characters, no "/" after them: a datastore of its own.
   EXPECT_NE(std::string::npos, log.find("new datastore /ulmo/volumes/ds1x")) << log;
   EXPECT_EQ(std::string::npos, log.find("reusing /ulmo/volumes/ds1 for /ulmo/volumes/ds1x")) << log;
   // Both VMs of ds1 landed in the same list, and the VM of ds1x in its own.
   EXPECT_EQ(2u, Kept(kDs1).size());
   EXPECT_EQ(1u, Kept("/ulmo/volumes/ds1x").size());
}

// The management server's data and the VM changes are outside input: an
// entry that names no VM on a datastore is logged and skipped, the rest applies.
TEST_F(ProtectionLists, EntriesWithoutAVmOnADatastoreAreLoggedAndSkipped)
{
   struct Case {
      const char* name;
      int32_t index;
      const char* line;
   };
   const Case cases[] = {
      {"an index missing from the dictionary", 99, "no VM id for protection index 99 - skipped"},
      {"a VM outside the datastores", 6, "VM id /elsewhere/f.cfg is not on a datastore - skipped"},
      {"a VM directly under the volumes", 7, "VM id /ulmo/volumes/g.cfg is not on a datastore - skipped"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The bad index comes before the good one, so finding c.cfg in the kept list shows that the
      // manager went on after skipping an entry.
      Update({c.index, 3}, {}, 2, true);
      EXPECT_NE(std::string::npos, log_.Text().find(c.line)) << log_.Text();
      EXPECT_EQ((std::map<std::string, bool>{{kDs2 + "/c/c.cfg", true}}), Kept(kDs2));
   }

   // A VM change on the master with such an id.
   BecomeMaster();
   // Only ds1 enters the table. The change for a VM on ds2 below therefore has a well-formed path
   // but no datastore to go to.
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, false));
   auto attributeChange = [](const std::string& vm) {
      Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(vm));
      change->stmStartTimeUSecs = 5;
      return change;
   };
   // One change for each outcome: a path on no datastore, a VM on a datastore in the table, and a
   // VM on a datastore missing from it. The valid one stands in the middle, so it must survive a
   // failure before it.
   std::vector<Ref<Ivex::Notifications::VmStateChange>> changes{attributeChange("/elsewhere/f.cfg"),
                                                                 attributeChange(kDs1 + "/a/a.cfg"),
                                                                 attributeChange(kDs2 + "/c/c.cfg")};
   Process(Ref<VmNotification>(new VmNotification(changes.begin(), changes.end())));
   const std::string log = log_.Text();
   EXPECT_NE(std::string::npos, log.find("UpdateVmProtectionAttributes: VM id /elsewhere/f.cfg is not on a datastore"));
   EXPECT_NE(std::string::npos, log.find("Couldn't find datastore /ulmo/volumes/ds2 for VM /ulmo/volumes/ds2/c/c.cfg"));
   // Of the three changes just the one for a.cfg is queued on the datastore.
   EXPECT_EQ(1u, Calls("ds1", "QueueVmProtectionChange"));
}

// The master's pass hands the lock changes to the inventory: a release
// unprotects, an acquisition hands over the datastore's protected VMs.
TEST_F(ProtectionLists, TheMastersPassHandsLockChangesToTheInventory)
{
   // Changes queued before a change of role are dropped with it.
   manager_->OnDatastoreLockStateChange(kDs3, Ivex::Cluster::ClusterManager::LOCKED_ELSEWHERE, {}, {});
   // Has to come after the change for ds3 and before the two below, because the change of role
   // empties the queue.
   BecomeMaster();
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, true));
   // The two path sets are reported differently: the first as no longer protected, the second as
   // no longer desired to be protected.
   manager_->OnDatastoreLockStateChange(kDs2, Ivex::Cluster::ClusterManager::UNLOCKED, {kDs2 + "/c/c.cfg"},
                                        {kDs2 + "/d/d.cfg"});
   manager_->OnDatastoreLockStateChange(kDs1, Ivex::Cluster::ClusterManager::LOCKED_HERE, {}, {});
   // An empty queue means the pass has taken the changes. The resulting lines are then waited for,
   // not read at once.
   ASSERT_TRUE(PassUntil([&]() { return manager_->GetPendingLockChangeCount() == 0; }));
   // The count is 0 because ds1 was added with an empty protection list.
   EXPECT_TRUE(inventory_.WaitForLine("protectedVms " + kDs1 + " 0")) << log_.Text();
   EXPECT_TRUE(inventory_.WaitForLine("lockState " + kDs1 + " 1"));
   EXPECT_TRUE(inventory_.WaitForLine("lockState " + kDs2 + " 3"));
   EXPECT_TRUE(inventory_.WaitForLine("protected false " + kDs2 + "/c/c.cfg"));
   EXPECT_TRUE(inventory_.WaitForLine("desireProtected false " + kDs2 + "/d/d.cfg"));
   // Checked last, after the lines of the later changes have arrived, so a line for ds3 queued
   // earlier would already be here.
   for (const std::string& line : inventory_.Lines()) {
      EXPECT_EQ(std::string::npos, line.find(kDs3)) << line;
   }
}

TEST_F(ProtectionLists, VerificationAnswersForNoVmAnUnknownDatastoreAndTheDatastore)
{
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, false));
   const std::set<std::string> vms{kDs1 + "/a/a.cfg", kDs1 + "/b/b.cfg"};
   // The member answer is what the datastore's service is set to reply, asked the number of
   // service calls expected, and verified the manager's result.
   struct Case {
      const char* name;
      std::set<std::string> vms;
      std::string path;
      std::optional<int32_t> answer;
      bool verified;
      size_t asked;
   };
   // No VMs means there is nothing to disprove, so the result is true without a lookup. An unknown
   // datastore gives false although the service is set to answer 1, since it is not asked.
   const Case cases[] = {
      {"no VM, even on an unknown datastore", {}, kDs2, std::nullopt, true, 0},
      {"a datastore not in the table", vms, kDs2, 1, false, 0},
      {"the datastore agrees", vms, kDs1, 1, true, 1},
      {"the datastore disagrees", vms, kDs1, 0, false, 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Resets the recorded calls so that asked counts this round alone. It also leaves exactly
      // the last round's call for the check after the loop.
      services_.Clear();
      if (c.answer) {
         services_.SetAnswer("VerifyVmProtectionAttributes", *c.answer);
      }
      // The log keeps growing over the rounds, so the test compares the count before and after the
      // call. Just the round with VMs on the unknown datastore may add a warning.
      const size_t warnings = Occurrences(log_.Text(), "Couldn't find datastore " + kDs2 +
                                                           " while verifying protection for VMs");
      EXPECT_EQ(c.verified, manager_->VerifyVmProtection(c.vms, c.path, 77, std::string("host-a")));
      EXPECT_EQ(c.asked, services_.Calls().size());
      EXPECT_EQ(c.path == kDs2 && !c.vms.empty() ? warnings + 1 : warnings,
                Occurrences(log_.Text(), "Couldn't find datastore " + kDs2 + " while verifying protection for VMs"));
   }
   // The datastore is asked about the VMs and both expected values.
   const auto asked = services_.CallsOf(kDs1, "VerifyVmProtectionAttributes");
   // The call left over is that of the last case. Its arguments start with the VM paths in the
   // set's order, followed by the expected version and host.
   ASSERT_EQ(1u, asked.size());
   EXPECT_EQ((std::vector<std::string>{kDs1 + "/a/a.cfg", kDs1 + "/b/b.cfg", "77", "host-a"}), asked[0].arguments);
}

// An acquired datastore on the master: only the protected VMs with a
// preferred failover host are placed, grouped by their start time.
TEST_F(ProtectionLists, AnAcquisitionOnTheMasterPlacesTheVmsWithAPreferredHost)
{
   using State = Ivex::Cluster::ClusterDatastore::VmProtectionState;
   BecomeMaster();
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, false));
   Ref<Ivex::Cluster::ClusterDatastore> datastore;
   ASSERT_TRUE(manager_->GetDatastore(kDs1, datastore));
   // Far enough ahead that the clock's moves do not matter: the full delay.
   const int64_t future = clock_.GetUtcTimeMicros() + 3600 * kDatastoreSecond;
   // An absent host or start time leaves the field of the state unset, which is what the placement
   // distinguishes.
   auto vm = [](const std::optional<std::string>& host, const std::optional<int64_t>& start) {
      Ref<State> state(new State);
      state->isProtected = true;
      if (host) {
         state->stmVMFailoverPreferredHostId = *host;
      }
      if (start) {
         state->stmStartTimeUSecs = *start;
      }
      return state;
   };
   Ref<Ivex::Cluster::ClusterDatastore::ProtectedListInfo> list(new Ivex::Cluster::ClusterDatastore::ProtectedListInfo);
   // The position in slots is the index that pathToIndex refers to, so both lists must stay in
   // step. Slots 1 and 4 have no preferred host and must not be placed, even though slot 4 has a
   // start time.
   list->slots = {vm(std::string("host-a"), std::nullopt), vm(std::nullopt, std::nullopt),
                  vm(std::string("host-a"), future), vm(std::string("host-c"), future), vm(std::nullopt, future)};
   list->pathToIndex = {{kDs1 + "/a/a.cfg", 0}, {kDs1 + "/b/b.cfg", 1}, {kDs1 + "/c/c.cfg", 2},
                        {kDs1 + "/d/d.cfg", 3}, {kDs1 + "/e/e.cfg", 4}};
   datastore->InstallProtectedListForTest(list);
   // The inventory has a cluster role of its own besides the manager's, and it must say master
   // before the lock change is handled.
   inventory_.clusterRole = Ivex::Notifications::CLUSTER_MASTER;

   manager_->OnDatastoreLockStateChange(kDs1, Ivex::Cluster::ClusterManager::LOCKED_HERE, {}, {});
   ASSERT_TRUE(PassUntil([&]() { return manager_->GetPendingLockChangeCount() == 0; }));
   // Counts the protected VMs of the whole list, including the two that will not be placed.
   EXPECT_TRUE(inventory_.WaitForLine("protectedVms " + kDs1 + " 5")) << log_.Text();
   EXPECT_TRUE(inventory_.WaitForLine("place 0 " + kDs1 + "/a/a.cfg"));
   // c.cfg and d.cfg prefer different hosts but share a start time, so they go out in one
   // placement. A start in the future gives the full delay of 5400 seconds.
   EXPECT_TRUE(inventory_.WaitForLine("place 5400 " + kDs1 + "/c/c.cfg " + kDs1 + "/d/d.cfg"));
   // Exactly two groups are placed, one without a start time and one for the future start. An
   // extra line would mean that a VM without a preferred host slipped in.
   size_t placements = 0;
   for (const std::string& line : inventory_.Lines()) {
      placements += line.rfind("place ", 0) == 0 ? 1 : 0;
   }
   EXPECT_EQ(2u, placements);
   EXPECT_EQ(1u, Occurrences(log_.Text(), "stmStartTimeUSecs is empty in protection list. Placing Vms with no delay."));
   // Two VMs have this start time but the message appears once, so the delay is worked out per
   // group and not per VM.
   EXPECT_EQ(1u, Occurrences(log_.Text(), "Hosts are not time-synced. Placing VMs with 5400 secs delay"));
}

// The power-on lists the reader queues reach the inventory for a
// Partitioned slave that the registry still holds, and for no other.
TEST_F(ProtectionLists, OnlyAPartitionedSlavesPowerOnListReachesTheInventory)
{
   OvoTest::TestClusterMasterHost slaveHost;
   Ivex::Cluster::SlaveRegistry registry(slaveHost);
   // The registry takes the host in its constructor and the host needs the registry in turn, so
   // the second link can be set only now.
   slaveHost.registry = &registry;
   Ref<Ivex::HostInfo> partitionedInfo = OvoTest::MakeHostInfo("host-a", OvoTest::HostThumbprint(), {"127.0.0.3"});
   partitionedInfo->GetHeartbeatDatastore()->Append(kDs1);
   Ref<Ivex::Cluster::ClusterHostList> hosts = Ivex::Cluster::ClusterHostList::Create(
      OvoTest::MakeHostList("fd-1", 3,
                            {partitionedInfo, OvoTest::MakeHostInfo("host-c", OvoTest::HostThumbprint(), {"127.0.0.4"}),
                             OvoTest::MakeHostInfo("host-d", OvoTest::HostThumbprint(), {"127.0.0.5"}),
                             OvoTest::MakeHostInfo("host-e", OvoTest::HostThumbprint(), {"127.0.0.6"})}),
      "");
   // Each call makes a new record, even for a host that already has one. The host-d case relies on
   // this.
   auto record = [&](const std::string& hostId, MsgConnection* connection) {
      Ref<Ivex::Cluster::ClusterHostInfo> info;
      EXPECT_TRUE(hosts->FindHost(hostId, info));
      return Ref<Ivex::Cluster::ClusterSlave>(
         new Ivex::Cluster::ClusterSlave(registry, 1, connection, info.Get(), 1, 0, std::nullopt));
   };
   // host-a: its heartbeat goes unanswered while its datastore heartbeat is seen.
   Ref<OvoTest::CapturingConnection> connection(new OvoTest::CapturingConnection);
   Ref<Ivex::Cluster::ClusterSlave> partitioned = record("host-a", connection.Get());
   partitioned->Poll();
   partitioned->StartDatastoreHeartbeatChecking();
   partitioned->NoteDiskHeartbeat();
   partitioned->Poll();
   // The forwarding below depends on this state, so the test stops here if the steps above did not
   // lead to it.
   ASSERT_EQ(Ivex::Cluster::SLAVE_PARTITIONED, partitioned->GetState());
   Ref<Ivex::Cluster::ClusterSlave> live = record("host-c", nullptr);
   Ref<Ivex::Cluster::ClusterSlave> replaced = record("host-d", nullptr);
   Ref<Ivex::Cluster::ClusterSlave> missing = record("host-e", nullptr);
   // The lookup by host id finds the same record for host-a and host-c, a different record for
   // host-d and none for host-e. A queued change counts only if the record found is the very one
   // it was queued with.
   masterRole_.SetSlave("host-a", partitioned);
   masterRole_.SetSlave("host-c", live);
   masterRole_.SetSlave("host-d", record("host-d", nullptr));

   BecomeMaster();
   auto change = [](const Ref<Ivex::Cluster::ClusterSlave>& slave, int64_t version) {
      Ref<ClusterManagerImpl::SlavePowerOnListChange> queued(new ClusterManagerImpl::SlavePowerOnListChange);
      queued->slave = slave;
      queued->listVersion = version;
      queued->isolated = true;
      queued->poweredOnVms = {kDs1 + "/a/a.cfg", kDs1 + "/b/b.cfg"};
      return queued;
   };
   manager_->QueueSlavePowerOnListChange(change(partitioned, 7));
   manager_->QueueSlavePowerOnListChange(change(live, 8));
   manager_->QueueSlavePowerOnListChange(change(replaced, 9));
   manager_->QueueSlavePowerOnListChange(change(missing, 10));
   // The list of host-e is queued last, so its message tells that the three before it have been
   // handled as well.
   const std::string last = "ProcessSlavePowerOnListChanges: Slave host-e not found or doesn't match";
   ASSERT_TRUE(PassUntil([&]() { return Occurrences(log_.Text(), last) > 0; })) << log_.Text();

   std::vector<std::string> forwarded;
   for (const std::string& line : inventory_.Lines()) {
      if (line.rfind("partitioned ", 0) == 0) {
         forwarded.push_back(line);
      }
   }
   // Only the Partitioned slave's list arrives, with its version, the isolated flag and the VM
   // paths in order.
   EXPECT_EQ((std::vector<std::string>{"partitioned host-a 7 isolated " + kDs1 + "/a/a.cfg " + kDs1 + "/b/b.cfg"}),
             forwarded);
   const std::string log = log_.Text();
   EXPECT_EQ(1u, Occurrences(log, "ProcessSlavePowerOnListChanges: Slave host-d not found or doesn't match"));
   // Live: dropped without a word.
   EXPECT_EQ(0u, Occurrences(log, "ProcessSlavePowerOnListChanges: Slave host-c"));
   // The list is logged even though it is not forwarded, so the log alone does not prove that the
   // inventory received it.
   EXPECT_EQ(1u,
             Occurrences(log, "ProcessSlavePowerOnListChanges host host-c listVersion=8 isolated=true poweredOnVms=2"))
      << log;
   // One line for each of the four queued lists: their VMs are logged whether or not the list is
   // forwarded.
   EXPECT_EQ(4u, Occurrences(log, "ProcessSlavePowerOnListChanges " + kDs1 + "/b/b.cfg"));
}

// The delay is what remains of the 5400 seconds after the time since the start, kept between 0 and
// the full delay. A start 10 s ago leaves 5390, one 6000 s ago leaves 0 and not -600.
TEST(StmPlacement, TheDelayCountsFromTheSuspendToMemoryStart)
{
   constexpr int64_t kSecond = 1000000;
   const int64_t now = 1700000000LL * kSecond;
   struct Case {
      const char* name;
      int64_t startTime;
      int64_t delay;
   };
   // Only whole elapsed seconds shorten the delay, so half a second still gives 5400. A start
   // after now would give more than 5400 without the upper limit.
   const Case cases[] = {
      {"started 10 s ago", now - 10 * kSecond, 5390},
      {"started 6000 s ago", now - 6000 * kSecond, 0},
      {"started exactly the delay ago", now - 5400 * kSecond, 0},
      {"started 0.5 s ago", now - kSecond / 2, 5400},
      {"starts in the future", now + kSecond, 5400},
   };
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.delay, ClusterManagerImpl::StmPlacementDelay(5400, c.startTime, now));
   }
   // Two cases return 5400, but only the start in the future is reported as a clock difference.
   // The half second is an ordinary result.
   EXPECT_EQ(1u, Occurrences(log.Text(), "Hosts are not time-synced. Placing VMs with 5400 secs delay"));
}

TEST(ProtectListLog, AListAndEachOfItsVmsAreLoggedAtTriviaOnly)
{
   // The constructor takes the version first and then whether the list is a full update, as the
   // expected lines below show.
   DWProtectList partial(9, false);
   partial.vms[kDs1 + "/a/a.cfg"] = true;
   partial.vms[kDs1 + "/b/b.cfg"] = false;
   const DWProtectList empty(4, true);
   struct Case {
      const char* what;
      const DWProtectList& list;
      int32_t level;
      std::vector<std::string> lines;
   };
   const Case cases[] = {
      {"a partial list", partial, Lattix::Service::LOG_TRIVIA,
       {"DWProtectlist: fullUpdate false version 9", "VM " + kDs1 + "/a/a.cfg protected true",
        "VM " + kDs1 + "/b/b.cfg protected false"}},
      {"an empty full list", empty, Lattix::Service::LOG_TRIVIA, {"DWProtectlist: fullUpdate true version 4"}},
      {"trivia off", partial, Lattix::Service::LOG_VERBOSE, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Set anew in each round and restored at its end, so the verbose case is not affected by the
      // trivia level of the cases before it.
      OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), c.level};
      OvoTest::CapturedLog log;
      ClusterManagerImpl::LogDwProtectList(c.list);
      const std::string text = log.Text();
      for (const std::string& line : c.lines) {
         EXPECT_EQ(1u, Occurrences(text, line)) << text;
      }
      // Counting line ends makes sure nothing beyond the expected lines was logged. With trivia
      // off the expected count is 0.
      EXPECT_EQ(c.lines.size(), Occurrences(text, "\n")) << text;
   }
}

// The API types need the process set up.
class IndexedArrayUpdate : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }
};

// Removing 2 and 1 from {1, 2, 3} leaves 3. Inserting 2, 3 and 4 then adds two entries and
// replaces one, which gives three. With the insertions first, the new entry at 2 would be deleted
// again.
TEST_F(IndexedArrayUpdate, DeletionsGoFirstAndInsertionsReplaceByIndex)
{
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log;
   Ref<Entries> result;
   ClusterManagerImpl::ApplyArrayUpdate<Ivex::DictionaryEntry>(
      MakeEntries({{1, "a"}, {2, "b"}, {3, "c"}}).Get(), MakeEntries({{2, "b2"}, {3, "c2"}, {4, "d"}}).Get(),
      MakeEntries({{2, "b"}, {1, "a"}}).Get(), result);
   // Collected by index, so the test does not depend on the order of entries in the resulting
   // array.
   std::map<int32_t, std::string> values;
   for (int32_t i = 0; i < result->GetLength(); ++i) {
      values[result->GetAt(i)->GetIndex()] = result->GetAt(i)->GetName();
   }
   EXPECT_EQ((std::map<int32_t, std::string>{{2, "b2"}, {3, "c2"}, {4, "d"}}), values);
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Updating existing entry at 3 from 'c' to 'c2'."));
   // Index 2 was in the original array, yet it is logged as added, not updated, because its old
   // entry was already deleted.
   EXPECT_NE(std::string::npos, text.find("Adding entry at 2 with value 'b2'."));
   EXPECT_NE(std::string::npos, text.find("Updated array of DictionaryEntry now has size 3."));

   auto compat = [](int32_t index, const Plexo::Binary& mask) {
      Ref<Ivex::VmCompatibility> entry(Ivex::VmCompatibility::Create());
      entry->SetIndex(index);
      entry->SetCompatMask(mask);
      return entry;
   };
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> current(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   // The old mask has two bytes and the new one three, so the entry must be replaced whole and not
   // merged byte by byte.
   current->Append(compat(7, {0x0a, 0xff}).Get());
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> insertions(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   insertions->Append(compat(7, {0x00, 0xbc, 0x01}).Get());
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> matrix;
   ClusterManagerImpl::ApplyArrayUpdate<Ivex::VmCompatibility>(current.Get(), insertions.Get(),
                                                               MakeEntries({}).Get(), matrix);
   ASSERT_EQ(1, matrix->GetLength());
   EXPECT_EQ(insertions->GetAt(0), matrix->GetAt(0));
   // Masks are logged as hexadecimal with two digits a byte, leading zeros included: the bytes
   // 0x00, 0xbc, 0x01 appear as 00bc01.
   EXPECT_NE(std::string::npos, log.Text().find("Updating existing entry at 7 from '0aff' to '00bc01'."));
}

} // namespace
