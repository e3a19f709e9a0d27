/*
 * Checks how the datastore monitor turns batches of host object updates into state-change records,
 * and how it resolves bracketed datastore paths into host paths. A fake host answers the monitor's
 * reads from a table, so a datastore's entry has to be in place before the monitor handles its
 * enter update. Notify queues the resulting records; the fixture drains that queue and returns
 * what a listener has collected since the previous look. The last tests replace the monitor with a
 * counting one and then pass records through the inventory's own rules, where a record can be
 * suppressed or altered.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/InventoryStatic.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalDatastore.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFunctions.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/agent/inventory/hal/ObjectUpdates.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::HalDsMonitorImpl;
using Ivex::Notifications::DsStateChange;
using HalTest::Batch;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using Updates = OvoHalPropertyListener::ObjectUpdates;

Ref<Plexo::MoRef> DatastoreRef(const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Datastore::GetStaticType()), id);
}

// A null value leaves the change without any val at all, which is how a test builds an update
// whose value is missing.
Ref<PropertyCollector::Change> MakeChange(const std::string& name, Plexo::Any* value)
{
   Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
   change->SetName(name);
   change->SetOp(Op::assign);
   if (value != nullptr) {
      change->SetVal(value);
   }
   return change;
}

// Enter and leave updates are built without changes; modify updates pass theirs in the order the
// monitor should see them.
Ref<PropertyCollector::ObjectUpdate> MakeUpdate(Kind kind, const std::string& moId,
                                                const std::vector<Ref<PropertyCollector::Change>>& changes = {})
{
   return HalTest::MakeObjectUpdate(kind, DatastoreRef(moId).Get(), changes);
}

// Without a reason the mount info keeps that field unset, which the monitor reports as a null
// reason rather than as no statement. Counts other than 1 build the lists that the monitor must
// ignore.
Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> Mounts(const std::optional<std::string>& reason, int count = 1)
{
   Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> mounts(Plexo::DataArray<Zeb::Datastore::HostMount>::Create());
   for (int i = 0; i < count; ++i) {
      Ref<Zeb::Datastore::HostMount> mount(Zeb::Datastore::HostMount::Create());
      Ref<Zeb::Host::MountInfo> info(Zeb::Host::MountInfo::Create());
      info->SetAccessMode("readWrite");
      if (reason) {
         info->SetInaccessibleReason(*reason);
      }
      mount->SetMountInfo(info.Get());
      mounts->Append(mount.Get());
   }
   return mounts;
}

// What the host agent holds for one datastore.
struct FakeDatastore {
   // Must be set before the summary is read, because the fake takes the summary's URL from this
   // object.
   Ref<Zeb::Datastore::Info> info;
   std::string name;
   std::string summaryType = "NFS";
   bool accessible = true;
   std::optional<std::string> inaccessibleReason;
   // Reads of the summary that succeed; the next ones fail.
   int summaryReads = 1000;
   // Each flag makes one read throw, so a test can fail a single step of an enter and leave the
   // others working.
   bool infoFails = false;
   bool mountFails = false;
};

// The host calls over a table of datastores, by managed-object id.
class FakeFunctions : public Ivex::Hal::HalFunctions {
public:
   // The fake registers itself as the process-wide host functions and clears that on destruction,
   // so one instance at a time can be in use and it must outlive the calls made through it.
   FakeFunctions() { Ivex::Hal::SetHalFunctions(this); }
   ~FakeFunctions() override { Ivex::Hal::SetHalFunctions(nullptr); }

   void GetRootResourcePoolInfo(int64_t&, int64_t&) override {}
   bool ConfigureFirewall(bool, int32_t, int32_t) override { return false; }
   void ReadDatastoreInfo(Plexo::MoRef* datastore, Ref<Zeb::Datastore::Info>& out) override
   {
      FakeDatastore& entry = Find(datastore);
      if (entry.infoFails) {
         throw Lattix::Exception("no info");
      }
      // Hands out the table's own object, not a copy, so a test and the monitor look at the same
      // info.
      out = entry.info;
   }
   void ReadDatastoreSummary(Plexo::MoRef* datastore, Ref<Zeb::Datastore::Summary>& out) override
   {
      FakeDatastore& entry = Find(datastore);
      ++summaryCalls;
      // The count is tested before it is lowered: with 1, the first read passes and leaves 0, and
      // the second read throws. With 0 the first read already throws. The call counter above has
      // gone up in either case.
      if (entry.summaryReads-- <= 0) {
         throw Lattix::Exception("gone");
      }
      Ref<Zeb::Datastore::Summary> summary(Zeb::Datastore::Summary::Create());
      summary->SetName(entry.name);
      summary->SetUrl(entry.info->GetUrl());
      summary->SetAccessible(entry.accessible);
      summary->SetTypeField(entry.summaryType);
      out = summary;
   }
   void ReadDatastoreHostMounts(Plexo::MoRef* datastore, Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>& out) override
   {
      FakeDatastore& entry = Find(datastore);
      if (entry.mountFails) {
         throw Lattix::Exception("no mount");
      }
      out = Mounts(entry.inaccessibleReason);
   }

   std::map<std::string, FakeDatastore> datastores;
   int summaryCalls = 0;

private:
   // An unknown id throws like a failing host call instead of adding an empty entry, which
   // indexing the map would do.
   FakeDatastore& Find(Plexo::MoRef* datastore)
   {
      auto found = datastores.find(datastore->GetId());
      if (found == datastores.end()) {
         throw Lattix::Exception("no such datastore");
      }
      return found->second;
   }
};

Ref<Zeb::Datastore::Info> NasInfo(const std::string& name, const std::string& url)
{
   Ref<Zeb::Datastore::Info> info(Zeb::Host::NasDatastoreInfo::Create());
   info->SetName(name);
   info->SetUrl(url);
   return info;
}

// Uses the base info class, so nothing but the summary's type text can tell the monitor what kind
// of datastore this is.
Ref<Zeb::Datastore::Info> PlainInfo(const std::string& name, const std::string& url)
{
   Ref<Zeb::Datastore::Info> info(Zeb::Datastore::Info::Create());
   info->SetName(name);
   info->SetUrl(url);
   return info;
}

// Each extent is a disk name and a partition number; the pair D and 3 appears later as the head
// partition path ending in "D:3". An empty list still sets a volume, but one with no extents, and
// the monitor does not support such a datastore.
Ref<Zeb::Datastore::Info> UlmoInfo(const std::string& name, const std::string& url,
                                   const std::vector<std::pair<std::string, int32_t>>& extents)
{
   Ref<Zeb::Host::UlmoDatastoreInfo> info(Zeb::Host::UlmoDatastoreInfo::Create());
   info->SetName(name);
   info->SetUrl(url);
   Ref<Zeb::Host::UlmoVolume> volume(Zeb::Host::UlmoVolume::Create());
   Ref<Plexo::DataArray<Zeb::Host::ScsiDisk::Partition>> parts(Plexo::DataArray<Zeb::Host::ScsiDisk::Partition>::Create());
   for (const auto& extent : extents) {
      Ref<Zeb::Host::ScsiDisk::Partition> part(Zeb::Host::ScsiDisk::Partition::Create());
      part->SetDiskName(extent.first);
      part->SetPartition(extent.second);
      parts->Append(part.Get());
   }
   volume->SetExtent(parts.Get());
   info->SetUlmo(volume.Get());
   return Ref<Zeb::Datastore::Info>(info.Get());
}

// Keeps three states apart in text: "<unset>" when the record says nothing about the reason,
// "<null>" when it states that there is none, and otherwise the reason itself. The outer optional
// must be tested first, since only then may the inner one be read.
std::string ReasonText(const Ivex::Notifications::NullableOptional<std::string>& reason)
{
   if (!reason) {
      return "<unset>";
   }
   return *reason ? **reason : "<null>";
}

class HalDsMonitorTest : public OvoTest::Inventory::InventoryFixture {
protected:
   // The base fixture has already built the manager at this point, and the test body has not
   // begun, so the queue is started before the first Notify.
   HalDsMonitorTest() { manager_->updateQueue->Start(true); }

   // The records of every publication since the last call.
   std::vector<Ref<DsStateChange>> Records()
   {
      // Notify only queues its records, so without draining first the newest ones could be missing
      // from the result.
      Drain();
      std::vector<Ref<DsStateChange>> records;
      auto dispatches = listener_->Dispatches();
      // The listener keeps its dispatches for the whole test. Starting at the saved index skips
      // those an earlier call returned; the index moves to the end afterwards, so each record is
      // returned once.
      for (size_t i = seen_; i < dispatches.size(); ++i) {
         records.insert(records.end(), dispatches[i].changes.begin(), dispatches[i].changes.end());
      }
      seen_ = dispatches.size();
      return records;
   }

   // Lets the datastore enter through the monitor; its record is dropped.
   void Enter(const std::string& moId, const std::string& name, const Ref<Zeb::Datastore::Info>& info)
   {
      // Indexing creates the entry or reuses the one with this id. Only info and name are
      // replaced, so other settings, such as the summary type, keep their values or defaults.
      FakeDatastore& entry = functions_.datastores[moId];
      entry.info = info;
      entry.name = name;
      monitor_.Notify(Batch({MakeUpdate(Kind::enter, moId)}).Get());
      // Reading the records here is what drops them. The assertion also makes this helper unfit
      // for datastores the monitor refuses, as those give no record; a failure leaves the helper
      // but not the calling test.
      ASSERT_EQ(1u, Records().size()) << moId;
   }

   // Reason 0 prints all three maps and reason 1 only the map from names to paths.
   std::string Dump(int32_t reason)
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      monitor_.DumpState(writer.Get(), reason);
      return writer->GetString();
   }

   // Declared before the monitor, so the fake host is installed when the monitor is built and is
   // still there when the monitor is destroyed.
   FakeFunctions functions_;
   HalDsMonitorImpl monitor_;
   Ref<OvoTest::Inventory::RecordingListener<DsStateChange>> listener_ = Listen<DsStateChange>();

private:
   // Number of dispatches already returned by Records. Code that reads the listener directly does
   // not move it.
   size_t seen_ = 0;
};

TEST_F(HalDsMonitorTest, DatastorePathsResolveAgainstTheKnownNames)
{
   Enter("datastore-1", "ds1", UlmoInfo("ds1", "/ulmo/volumes/ds1", {{"D", 3}}));
   struct Case {
      const char* path;
      bool warnMissing;
      const char* expected;
      std::vector<const char*> logged;
   };
   // Blanks before the bracket, inside it and at the end of the path are trimmed, and one slash
   // joins the datastore's path with the rest. Empty brackets name no datastore, so the rest is
   // returned as it stands. An unknown name gives an empty string and a log line that quotes the
   // untrimmed input, hence the two spaces in the last row.
   const Case cases[] = {
      {"[ds1] vm1/vm1.cfg", false, "/ulmo/volumes/ds1/vm1/vm1.cfg", {}},
      {" \t[ds1] vm1/vm1.cfg", false, "/ulmo/volumes/ds1/vm1/vm1.cfg", {}},
      {"[ ds1 ]vm1/vm1.cfg\r\n", false, "/ulmo/volumes/ds1/vm1/vm1.cfg", {}},
      {"[] /ulmo/volumes/ds2/vm2.cfg", false, "/ulmo/volumes/ds2/vm2.cfg", {}},
      {"[nope] vm1/vm1.cfg", false, "", {"Could not find datastore nope for dsPath [nope] vm1/vm1.cfg"}},
      {" [nope] a", true, "",
       {"Could not find datastore nope for dsPath  [nope] a", "The datastore nope does not exist on the host"}},
   };
   for (const Case& c : cases) {
      // A new capture for each row keeps one row's log text from satisfying the check of another.
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, monitor_.ResolveDatastorePath(c.path, c.warnMissing)) << c.path;
      for (const char* text : c.logged) {
         EXPECT_NE(std::string::npos, log.Text().find(text)) << c.path << ": " << log.Text();
      }
      // The missing name is logged with either flag value; the flag adds the second message, so
      // its absence is checked too.
      if (!c.warnMissing) {
         EXPECT_EQ(std::string::npos, log.Text().find("does not exist on the host")) << c.path;
      }
   }
}

// No datastore is entered here, yet these paths throw instead of giving the empty string of an
// unknown name: the form is judged apart from the names. The bracket pair must be complete and
// come first, apart from blanks, so "x [ds1] y" is refused as well.
TEST_F(HalDsMonitorTest, PathsWithoutBracketsAreRefused)
{
   for (const char* path : {"/ulmo/volumes/ds1/vm1/vm1.cfg", "[ds1 vm1/vm1.cfg", "", "  ", "ds1] x", "x [ds1] y"}) {
      OvoTest::CapturedLog log;
      try {
         monitor_.ResolveDatastorePath(path, true);
         // Reached only if nothing was thrown. An exception of another type is not caught below
         // and fails the test by leaving it.
         ADD_FAILURE() << "resolved: " << path;
      } catch (const Plexo::Fault::InvalidArgument::Exception& error) {
         EXPECT_EQ("Invalid datastore path.", error.GetFault()->GetMessage()) << path;
      }
      EXPECT_NE(std::string::npos, log.Text().find(std::string("Invalid dsPath: ") + path)) << path;
   }
}

// A VM's URL pairs end with "/": the resolved path must not hold "//".
TEST_F(HalDsMonitorTest, UrlPairsAndInfoUrlsJoinWithOneSlash)
{
   // The info's URL has no slash at its end, so resolving has to add one. The pair sent below has
   // the same name with a slash at the end, and there a second one must not appear.
   Enter("datastore-1", "ds1", NasInfo("ds1", "/ulmo/volumes/ds1"));
   EXPECT_EQ("/ulmo/volumes/ds1/vm1/vm1.cfg", monitor_.ResolveDatastorePath("[ds1] vm1/vm1.cfg", false));

   Ref<HalDsMonitorImpl::UrlPairs> pairs(HalDsMonitorImpl::UrlPairs::Create());
   Ref<Zeb::Vm::ConfigInfo::DatastoreUrlPair> pair(Zeb::Vm::ConfigInfo::DatastoreUrlPair::Create());
   pair->SetName("ds1");
   pair->SetUrl("/ulmo/volumes/ds1/");
   pairs->Append(pair.Get());
   monitor_.UpdateDatastoreUrls(pairs.Get());
   EXPECT_EQ("/ulmo/volumes/ds1/vm1/vm1.cfg", monitor_.ResolveDatastorePath("[ds1] vm1/vm1.cfg", false));
}

TEST_F(HalDsMonitorTest, UrlPairsReplaceOldNamesAndPaths)
{
   struct Pair {
      const char* name;
      const char* url;
   };
   struct Case {
      const char* what;
      std::vector<Pair> pairs;
      std::vector<std::pair<const char*, const char*>> resolved;
      const char* logged;
   };
   // The rows share one monitor and depend on their order. Name a starts at /vol/a/, moves to
   // /vol/a2/ in the third row, and is gone in the fourth, where c takes over that path. The URL
   // "/vol/b/sub" is cut to "/vol/b/", while "vol" has no slash and is cut to nothing, which is
   // why the log shows an empty url. Invalid pairs leave the earlier ones alone, so c still
   // resolves in the last row.
   const Case cases[] = {
      {"a new pair", {{"a", "/vol/a/"}}, {{"[a] x", "/vol/a/x"}}, "Adding datastore: a (/vol/a/)"},
      {"the path is the URL up to its last slash", {{"b", "/vol/b/sub"}}, {{"[b] x", "/vol/b/x"}}, nullptr},
      {"a name with a new path", {{"a", "/vol/a2/"}}, {{"[a] x", "/vol/a2/x"}}, "Removing old datastore name: a (/vol/a/)"},
      {"a path under a new name", {{"c", "/vol/a2/"}}, {{"[c] x", "/vol/a2/x"}, {"[a] x", ""}},
       "Removing old datastore url: a (/vol/a2/)"},
      {"a URL without a slash", {{"d", "vol"}}, {{"[d] x", ""}}, "Invalid datastore url pair: name=d, url=. Ignoring"},
      {"an empty name", {{"", "/vol/e/"}}, {{"[c] x", "/vol/a2/x"}}, "Invalid datastore url pair: name=, url=/vol/e/"},
   };
   for (const Case& c : cases) {
      Ref<HalDsMonitorImpl::UrlPairs> pairs(HalDsMonitorImpl::UrlPairs::Create());
      for (const Pair& entry : c.pairs) {
         Ref<Zeb::Vm::ConfigInfo::DatastoreUrlPair> pair(Zeb::Vm::ConfigInfo::DatastoreUrlPair::Create());
         pair->SetName(entry.name);
         pair->SetUrl(entry.url);
         pairs->Append(pair.Get());
      }
      OvoTest::CapturedLog log;
      monitor_.UpdateDatastoreUrls(pairs.Get());
      for (const auto& resolve : c.resolved) {
         EXPECT_EQ(resolve.second, monitor_.ResolveDatastorePath(resolve.first, false)) << c.what;
      }
      if (c.logged != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << c.what << ": " << log.Text();
      }
   }
   // A null list is accepted and changes nothing: c keeps the path it got from the fourth row.
   monitor_.UpdateDatastoreUrls(nullptr);
   EXPECT_EQ("/vol/a2/x", monitor_.ResolveDatastorePath("[c] x", false));
   EXPECT_TRUE(Records().empty()) << "URL pairs make no record";
}

TEST_F(HalDsMonitorTest, EnteringDatastoresAreAddedByTheirKind)
{
   struct Case {
      const char* moId;
      Ref<Zeb::Datastore::Info> info;
      const char* summaryType;
      std::optional<int32_t> datastoreType; // unset: not supported, no record
      std::optional<std::string> head;
   };
   // Built by hand because the helpers above do not make this info class.
   Ref<Zeb::Datastore::Info> obol(Zeb::Host::ObolDatastoreInfo::Create());
   obol->SetName("obol");
   obol->SetUrl("/obol/x");
   // The info class and the summary's type text both count. With a plain info, "lodex" gives 4 and
   // "PMEM" gives 5, but "ULMO" gives no support, because the extents exist only in the special
   // info class. With two extents the head partition is the first one, D:3, and E:1 does not show
   // up. Five of the eight rows give a record.
   const Case cases[] = {
      {"datastore-01", NasInfo("nfs", "/nfs/a"), "NFS", 1, std::nullopt},
      {"datastore-02", obol, "NFS41", 2, std::nullopt},
      {"datastore-03", PlainInfo("lx", "/lodex/a"), "lodex", 4, std::nullopt},
      {"datastore-04", PlainInfo("pm", "/pmem/a"), "PMEM", 5, std::nullopt},
      {"datastore-05", PlainInfo("ot", "/other/a"), "other", std::nullopt, std::nullopt},
      {"datastore-06", UlmoInfo("u", "/ulmo/volumes/u", {{"D", 3}, {"E", 1}}), "ULMO", 3,
       std::string("/ulmo/devices/disks/D:3")},
      {"datastore-07", UlmoInfo("u0", "/ulmo/volumes/u0", {}), "ULMO", std::nullopt, std::nullopt},
      {"datastore-08", PlainInfo("plain", "/plain/a"), "ULMO", std::nullopt, std::nullopt},
   };
   std::vector<Ref<PropertyCollector::ObjectUpdate>> updates;
   for (const Case& c : cases) {
      FakeDatastore& entry = functions_.datastores[c.moId];
      entry.info = c.info;
      entry.name = c.info->GetName();
      entry.summaryType = c.summaryType;
      updates.push_back(MakeUpdate(Kind::enter, c.moId));
   }
   // Sent from the highest id down to the lowest, so the ascending order checked below cannot be
   // just the order of arrival.
   std::reverse(updates.begin(), updates.end());
   monitor_.Notify(Batch(updates).Get());
   Drain();
   // Looks at the listener directly instead of through Records, so the saved index stays put and
   // the call below still returns this dispatch.
   ASSERT_EQ(1u, listener_->Dispatches().size()) << "one batch, one queued list";
   std::vector<Ref<DsStateChange>> records = Records();
   // The rows are written in ascending id order, so one index can walk the records alongside them.
   // Unsupported rows do not advance it, and the final comparison catches surplus records.
   size_t next = 0;
   for (const Case& c : cases) {
      if (!c.datastoreType) {
         continue;
      }
      // Stops the test before the index would run past the end of the records.
      ASSERT_LT(next, records.size()) << c.moId;
      const DsStateChange& record = *records[next++];
      EXPECT_EQ(c.moId, record.kelpdMoId.value_or("")) << "ordered by id";
      EXPECT_EQ(c.info->GetUrl(), record.path);
      EXPECT_EQ(DsStateChange::Added, record.changeType) << c.moId;
      EXPECT_EQ(c.datastoreType, record.datastoreType) << c.moId;
      EXPECT_EQ(c.head, record.headPartitionPath) << c.moId;
      EXPECT_EQ(std::optional<bool>(true), record.accessible) << c.moId;
      // The mount was read and carries no reason, so the record states that there is none; an
      // unset reason would mean the mount was not available.
      EXPECT_EQ("<null>", ReasonText(record.inaccessibleReason)) << c.moId;
      EXPECT_FALSE(record.lodexType) << "no remote Lodex datastores without VREK";
   }
   EXPECT_EQ(next, records.size());
   // The unsupported ones are not known: a later update enters them again.
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "datastore-08", {MakeChange("summary.accessible",
                                                                                Plexo::GetBoolValue(false))})})
                      .Get());
   EXPECT_TRUE(Records().empty());
}

TEST_F(HalDsMonitorTest, EnteringFailuresDropTheAddOrOnlyTheMissingPart)
{
   struct Case {
      const char* what;
      std::function<void(FakeDatastore&)> setUp;
      bool recorded;
      const char* logged;
   };
   // An enter needs the info, a URL that is not empty, and two reads of the summary. With one
   // successful read allowed, the datastore passes the first read and is dropped at the second.
   // The host mount is the one optional part: when it fails, the record is still made and just its
   // reason stays unset.
   const Case cases[] = {
      {"no info", [](FakeDatastore& d) { d.infoFails = true; }, false, "Can not retrieve info for entering datastore"},
      {"an empty URL", [](FakeDatastore& d) { d.info = NasInfo("n", ""); }, false, "has empty path - ignoring"},
      {"no summary", [](FakeDatastore& d) { d.summaryReads = 0; }, false,
       "Can not retrieve summary for entering datastore"},
      {"the summary gone on the second read", [](FakeDatastore& d) { d.summaryReads = 1; }, false,
       "add being dropped (dsPath /nfs/f since removed?)"},
      {"no host mount", [](FakeDatastore& d) { d.mountFails = true; }, true,
       "Hal GetHostMount failed, Datastore /nfs/f has inaccessibleReason unset"},
   };
   int number = 0;
   for (const Case& c : cases) {
      // Every row gets its own id and name, such as datastore-f1 and f1, while the path stays
      // /nfs/f.
      const std::string moId = "datastore-f" + std::to_string(++number);
      FakeDatastore& entry = functions_.datastores[moId];
      entry.info = NasInfo("f" + std::to_string(number), "/nfs/f");
      entry.name = entry.info->GetName();
      // Runs after the defaults are filled in, so a row needs to change just the part that it
      // breaks.
      c.setUp(entry);
      OvoTest::CapturedLog log;
      monitor_.Notify(Batch({MakeUpdate(Kind::enter, moId)}).Get());
      std::vector<Ref<DsStateChange>> records = Records();
      EXPECT_EQ(c.recorded ? 1u : 0u, records.size()) << c.what;
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << c.what << ": " << log.Text();
      // A failed size check above does not end the test, so an empty list has to be kept from
      // being indexed.
      if (c.recorded && !records.empty()) {
         EXPECT_EQ("<unset>", ReasonText(records[0]->inaccessibleReason)) << c.what;
         EXPECT_EQ(std::optional<bool>(true), records[0]->accessible);
      }
      // Removes the row from the fake host only; the monitor is sent no leave for it.
      functions_.datastores.erase(moId);
   }
}

TEST_F(HalDsMonitorTest, PropertiesOfOneDatastoreInOneBatchMakeOneRecord)
{
   Enter("datastore-1", "ds1", NasInfo("ds1", "/nfs/ds1"));
   Enter("datastore-2", "ds2", NasInfo("ds2", "/nfs/ds2"));
   Ref<Zeb::Host::LodexDatastoreInfo> lodex(Zeb::Host::LodexDatastoreInfo::Create());
   lodex->SetMembershipUuid(Ivex::Inventory::kZeroUuid);
   lodex->SetAccessGenNo(7);
   // Has a membership but no generation, so it is incomplete and must leave no trace in the
   // record.
   Ref<Zeb::Host::LodexDatastoreInfo> half(Zeb::Host::LodexDatastoreInfo::Create());
   half->SetMembershipUuid("11111111-2222-3333-4444-555555555555");

   // Two updates for datastore-2 surround the one for datastore-1. They are merged into one record
   // per datastore, ordered by id, so datastore-1 comes first although it arrived second. For
   // datastore-2 the merged record holds accessible false from the first update, and the null
   // reason, the zero membership and generation 7 from the last one. The capacity change adds
   // nothing.
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "datastore-2",
                                     {MakeChange("summary.accessible", Plexo::GetBoolValue(false)),
                                      MakeChange("info", half.Get())}),
                          MakeUpdate(Kind::modify, "datastore-1",
                                     {MakeChange("host", Mounts(std::string("AllPathsDown_Start")).Get())}),
                          MakeUpdate(Kind::modify, "datastore-2",
                                     {MakeChange("host", Mounts(std::nullopt).Get()),
                                      MakeChange("info", lodex.Get()),
                                      MakeChange("capacity", Plexo::BoxValue<int64_t>(5).Get())})})
                      .Get());
   std::vector<Ref<DsStateChange>> records = Records();
   ASSERT_EQ(2u, records.size());
   const DsStateChange& first = *records[0];
   EXPECT_EQ("/nfs/ds1", first.path);
   EXPECT_EQ(DsStateChange::AccessibilityUpdate, first.changeType);
   EXPECT_EQ(std::optional<std::string>("datastore-1"), first.kelpdMoId);
   // Tests that the optional is empty, not that the datastore is inaccessible: no accessibility
   // change was sent for it. The second record below compares with an optional that holds false.
   EXPECT_FALSE(first.accessible);
   EXPECT_EQ("AllPathsDown_Start", ReasonText(first.inaccessibleReason));
   EXPECT_FALSE(first.membershipUuid);

   const DsStateChange& second = *records[1];
   EXPECT_EQ("/nfs/ds2", second.path);
   EXPECT_EQ(DsStateChange::AccessibilityUpdate, second.changeType);
   EXPECT_EQ(std::optional<bool>(false), second.accessible);
   EXPECT_EQ("<null>", ReasonText(second.inaccessibleReason));
   EXPECT_EQ(std::optional<std::string>(Ivex::Inventory::kZeroUuid), second.membershipUuid)
      << "the info with both values set";
   EXPECT_EQ(std::optional<int32_t>(7), second.accessGenNo);
   // An accessibility update leaves the type unset, unlike a remove, which carries a 0.
   EXPECT_FALSE(second.datastoreType);
}

TEST_F(HalDsMonitorTest, UpdatesWithoutTheirValueAreDroppedAlone)
{
   Enter("datastore-1", "ds1", NasInfo("ds1", "/nfs/ds1"));
   OvoTest::CapturedLog log;
   // The first three changes are dropped one by one: no value, two mounts, and no mounts. The last
   // is good and still makes a record, so a bad change spoils neither its neighbours nor the
   // batch.
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "datastore-1",
                                     {MakeChange("summary.accessible", nullptr),
                                      MakeChange("host", Mounts(std::nullopt, 2).Get()),
                                      MakeChange("host", Mounts(std::nullopt, 0).Get()),
                                      MakeChange("summary.accessible", Plexo::GetBoolValue(true))})})
                      .Get());
   std::vector<Ref<DsStateChange>> records = Records();
   ASSERT_EQ(1u, records.size());
   EXPECT_EQ(std::optional<bool>(true), records[0]->accessible);
   // Both host changes were dropped, so the record says nothing about the reason. A single mount
   // without a reason would have given "<null>".
   EXPECT_EQ("<unset>", ReasonText(records[0]->inaccessibleReason));
   EXPECT_NE(std::string::npos, log.Text().find("Ignoring update of summary.accessible on datastore /nfs/ds1"));
   EXPECT_NE(std::string::npos, log.Text().find("Ignoring update of host on datastore /nfs/ds1: not exactly one"));
}

// The path and the object id stay the same under a rename, so only the two maps that hold the name
// change. The old name must go, or it would still resolve to the datastore's path.
TEST_F(HalDsMonitorTest, ARenameMovesBothNameMapsWithoutRecord)
{
   Enter("datastore-1", "old", NasInfo("old", "/nfs/ds1"));
   monitor_.Notify(Batch({MakeUpdate(Kind::modify, "datastore-1",
                                     {MakeChange("summary.name", Plexo::BoxValue<std::string>("new").Get())})})
                      .Get());
   EXPECT_TRUE(Records().empty());
   EXPECT_EQ("/nfs/ds1/x", monitor_.ResolveDatastorePath("[new] x", false));
   EXPECT_EQ("", monitor_.ResolveDatastorePath("[old] x", false));
   EXPECT_EQ("\nHalDsMonitor state\ndsNameToPath (1)\n\tnew -> /nfs/ds1\n"
             "dsPathToName (1)\n\t/nfs/ds1 -> new\nmoIdToPath (1)\n\tdatastore-1 -> /nfs/ds1\n",
             Dump(0));
   EXPECT_EQ("\nHalDsMonitor state\ndsNameToPath (1)\n\tnew -> /nfs/ds1\n", Dump(1)) << "failover start";
}

// A value of the wrong type throws out of Notify, whereas a missing value is logged and skipped.
// No conversion is tried: the text "yes" is not taken as a boolean, nor 42 as a name.
TEST_F(HalDsMonitorTest, ANameOfAnotherTypeLeavesNotify)
{
   Enter("datastore-1", "ds1", NasInfo("ds1", "/nfs/ds1"));
   Ref<Updates> batch = Batch({MakeUpdate(Kind::modify, "datastore-1",
                                          {MakeChange("summary.name", Plexo::BoxValue<int32_t>(42).Get())})});
   EXPECT_THROW(monitor_.Notify(batch.Get()), Lattix::TypeMismatchException);
   Ref<Updates> flag = Batch({MakeUpdate(Kind::modify, "datastore-1",
                                         {MakeChange("summary.accessible", Plexo::BoxValue<std::string>("yes").Get())})});
   EXPECT_THROW(monitor_.Notify(flag.Get()), Lattix::TypeMismatchException);
   EXPECT_EQ("/nfs/ds1/x", monitor_.ResolveDatastorePath("[ds1] x", false)) << "the maps are untouched";
}

TEST_F(HalDsMonitorTest, ALeavingDatastoreIsRemovedAndForgotten)
{
   Enter("datastore-1", "ds1", UlmoInfo("ds1", "/ulmo/volumes/ds1", {{"D", 3}}));
   OvoTest::CapturedLog log;
   // The unknown datastore-9 comes first on purpose: it is logged and skipped, and the leave after
   // it is still handled.
   monitor_.Notify(Batch({MakeUpdate(Kind::leave, "datastore-9"), MakeUpdate(Kind::leave, "datastore-1")}).Get());
   std::vector<Ref<DsStateChange>> records = Records();
   ASSERT_EQ(1u, records.size());
   EXPECT_EQ("/ulmo/volumes/ds1", records[0]->path);
   EXPECT_EQ(DsStateChange::Removed, records[0]->changeType);
   // The type is set to 0 here, not left out, and it does not repeat the 3 that a ulmo datastore
   // has when it is added.
   EXPECT_EQ(std::optional<int32_t>(0), records[0]->datastoreType);
   EXPECT_FALSE(records[0]->headPartitionPath);
   EXPECT_EQ(std::optional<std::string>("datastore-1"), records[0]->kelpdMoId);
   EXPECT_NE(std::string::npos, log.Text().find("Could not find path for datastore datastore-9"));
   EXPECT_EQ("\nHalDsMonitor state\ndsNameToPath (0)\ndsPathToName (0)\nmoIdToPath (0)\n", Dump(0));

   // The supported check is made again for the same path.
   functions_.datastores["datastore-1"].info = PlainInfo("ds1", "/ulmo/volumes/ds1");
   monitor_.Notify(Batch({MakeUpdate(Kind::enter, "datastore-1")}).Get());
   EXPECT_TRUE(Records().empty()) << "no longer a ulmo datastore";
}

// The answer is stored by the URL in the info, so a later call with the same URL ignores a changed
// summary type. Leaving and clearing are the events after which the check is made afresh.
TEST_F(HalDsMonitorTest, TheSupportedCheckIsRememberedPerPath)
{
   Ref<Zeb::Datastore::Info> info = PlainInfo("lx", "/lodex/a");
   Ref<Zeb::Datastore::Summary> summary(Zeb::Datastore::Summary::Create());
   summary->SetTypeField("lodex");
   int32_t type = -1;
   std::optional<std::string> head;
   EXPECT_TRUE(monitor_.IsSupported(info.Get(), summary.Get(), type, head));
   EXPECT_EQ(4, type);
   summary->SetTypeField("other");
   // Reset so that the 4 checked below must have been written by the second call and cannot be
   // left over from the first.
   type = -1;
   EXPECT_TRUE(monitor_.IsSupported(info.Get(), summary.Get(), type, head)) << "remembered";
   EXPECT_EQ(4, type);
   EXPECT_FALSE(head);

   Ref<Zeb::Datastore::Info> other = PlainInfo("ot", "/other/a");
   EXPECT_FALSE(monitor_.IsSupported(other.Get(), summary.Get(), type, head));
   // The type is now one that would be accepted, so a refusal here can come only from the
   // remembered answer for /other/a.
   summary->SetTypeField("lodex");
   EXPECT_FALSE(monitor_.IsSupported(other.Get(), summary.Get(), type, head)) << "a refusal is remembered too";

   OvoTest::CapturedLog log;
   Ref<Zeb::Datastore::Info> empty = PlainInfo("e", "");
   EXPECT_FALSE(monitor_.IsSupported(empty.Get(), summary.Get(), type, head));
   EXPECT_NE(std::string::npos, log.Text().find("Url for datastore e is empty - reporting as not supported"));

   // Clears the remembered answers along with the maps. The URL /other/a, refused twice above, is
   // then judged by its new type "PMEM" and gives 5.
   monitor_.Clear();
   summary->SetTypeField("PMEM");
   EXPECT_TRUE(monitor_.IsSupported(other.Get(), summary.Get(), type, head)) << "cleared";
   EXPECT_EQ(5, type);
}

TEST_F(HalDsMonitorTest, ClearForgetsEveryDatastore)
{
   Enter("datastore-1", "ds1", NasInfo("ds1", "/nfs/ds1"));
   monitor_.Clear();
   EXPECT_EQ("\nHalDsMonitor state\ndsNameToPath (0)\ndsPathToName (0)\nmoIdToPath (0)\n", Dump(0));
   // The check sits inside the helper: it expects exactly one record, so the monitor must treat
   // the datastore as new again.
   Enter("datastore-1", "ds1", NasInfo("ds1", "/nfs/ds1"));
}

// The listener's batches reach the installed monitor.
class CountingDsMonitor : public Ivex::HalDsMonitor {
public:
   // Keeps just the length of each batch, which shows both how many calls came in and how many
   // updates each one held.
   void Notify(ObjectUpdates* updates) override { lengths.push_back(updates->GetLength()); }
   void Clear() override {}
   void DumpState(Lattix::Writer*, int32_t) override {}
   std::string ResolveDatastorePath(const std::string&, bool) override { return std::string(); }
   std::vector<int32_t> lengths;
};

TEST_F(HalDsMonitorTest, TheListenerHandsItsBatchesToTheMonitor)
{
   CountingDsMonitor counting;
   // The instance is set by pointer to a local object, so it has to be reset before this test
   // ends; the null below does that.
   Ivex::HalDsMonitor::SetInstance(&counting);
   Ref<HalDatastore> listener(new HalDatastore);
   listener->ProcessUpdates(Batch({MakeUpdate(Kind::enter, "datastore-1"), MakeUpdate(Kind::leave, "datastore-2")}).Get());
   Ivex::HalDsMonitor::SetInstance(nullptr);
   // The braces make a list with the single element 2: one call that carried both updates, not two
   // calls with one each.
   EXPECT_EQ(std::vector<int32_t>{2}, counting.lengths);
   // After the reset to null, asking for the instance gives a real monitor instead of the counting
   // one.
   EXPECT_NE(&counting, &Ivex::HalDsMonitor::GetInstance());
   EXPECT_NE(nullptr, dynamic_cast<HalDsMonitorImpl*>(&Ivex::HalDsMonitor::GetInstance())) << "the real monitor";
}

// The monitor's records through the inventory's own apply rules.
class HalDsMonitorApplyTest : public HalDsMonitorTest {
protected:
   // The base fixtures are constructed first, so an applier set by them is cleared here before the
   // test body runs.
   HalDsMonitorApplyTest() { Ivex::Hal::SetChangeApplier(nullptr); }

   // Takes all pending records and returns those for one path. The others are lost to later calls,
   // so a test has to ask in the right order.
   std::vector<Ref<DsStateChange>> RecordsOf(const std::string& path)
   {
      std::vector<Ref<DsStateChange>> all = Records();
      std::vector<Ref<DsStateChange>> selected;
      for (const Ref<DsStateChange>& record : all) {
         if (record->path == path) {
            selected.push_back(record);
         }
      }
      return selected;
   }
};

TEST_F(HalDsMonitorApplyTest, ASuppressedAddSuppressesItsRemove)
{
   // Must come before the enter, because the add is suppressed when the datastore is already
   // disabled at that time.
   manager_->SetDatastoreDisabled("/nfs/off");
   for (const char* moId : {"datastore-off", "datastore-on"}) {
      FakeDatastore& entry = functions_.datastores[moId];
      entry.info = NasInfo(moId, std::string(moId) == "datastore-off" ? "/nfs/off" : "/nfs/on");
      entry.name = moId;
   }
   monitor_.Notify(Batch({MakeUpdate(Kind::enter, "datastore-off"), MakeUpdate(Kind::enter, "datastore-on")}).Get());
   Drain();
   // This also consumes the add of /nfs/on, and the next call for /nfs/off consumes its remove.
   // The count of 2 at the end therefore covers just the second enter and leave of /nfs/on.
   EXPECT_TRUE(RecordsOf("/nfs/off").empty()) << "the add of a disabled datastore";
   OvoTest::CapturedLog log;
   monitor_.Notify(Batch({MakeUpdate(Kind::leave, "datastore-off"), MakeUpdate(Kind::leave, "datastore-on")}).Get());
   EXPECT_TRUE(RecordsOf("/nfs/off").empty()) << "its remove";
   EXPECT_NE(std::string::npos,
             log.Text().find("Datastore /nfs/off had a suppressed ADD that was not notified, suppressing remove"))
      << log.Text();
   monitor_.Notify(Batch({MakeUpdate(Kind::enter, "datastore-on")}).Get());
   monitor_.Notify(Batch({MakeUpdate(Kind::leave, "datastore-on")}).Get());
   std::vector<Ref<DsStateChange>> on = RecordsOf("/nfs/on");
   ASSERT_EQ(2u, on.size()) << "an add and a remove of an enabled datastore";
   EXPECT_EQ(DsStateChange::Added, on[0]->changeType);
   EXPECT_EQ(DsStateChange::Removed, on[1]->changeType);
}

TEST_F(HalDsMonitorApplyTest, TheNullMembershipOfARemoteLodexDatastoreIsAllPathsDown)
{
   // Set before the enter, so that the whole test runs on a host with this support; the earlier
   // tests do without it.
   hostLayer_.vrekSupported = true;
   FakeDatastore& entry = functions_.datastores["datastore-lx"];
   entry.info = PlainInfo("lx", "/lodex/lx");
   entry.name = "lx";
   entry.summaryType = "lodex";
   monitor_.Notify(Batch({MakeUpdate(Kind::enter, "datastore-lx")}).Get());
   ASSERT_EQ(1u, RecordsOf("/lodex/lx").size());
   {
      // The inventory is changed directly, so its lock is held, and the inner block releases it
      // before the next Notify. The count is checked first because indexing a missing path would
      // insert an empty entry, which the assignment would then dereference.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      ASSERT_EQ(1u, manager_->datastores.count("/lodex/lx"));
      manager_->datastores["/lodex/lx"]->LodexDsType = Ivex::Inventory::LODEX_REMOTE;
   }
   auto membership = [](const std::string& uuid, int32_t generation) {
      Ref<Zeb::Host::LodexDatastoreInfo> info(Zeb::Host::LodexDatastoreInfo::Create());
      info->SetMembershipUuid(uuid);
      info->SetAccessGenNo(generation);
      return MakeUpdate(Kind::modify, "datastore-lx", {MakeChange("info", info.Get())});
   };
   struct Step {
      const char* uuid;
      int32_t generation;
      std::optional<bool> accessible;
      const char* reason;
   };
   // The steps depend on each other. The first membership is an ordinary one and says nothing
   // about access. The zero membership in step two is turned into accessible false with the reason
   // "AllPathsDown_Timeout". Step three sends the same membership as step one, but now it follows
   // a zero one, so it reports accessible true. The generation rises with each step.
   const Step steps[] = {
      {"11111111-2222-3333-4444-555555555555", 1, std::nullopt, "<unset>"},
      {Ivex::Inventory::kZeroUuid, 2, false, "AllPathsDown_Timeout"},
      {"11111111-2222-3333-4444-555555555555", 3, true, "<unset>"},
   };
   for (const Step& step : steps) {
      monitor_.Notify(Batch({membership(step.uuid, step.generation)}).Get());
      std::vector<Ref<DsStateChange>> records = RecordsOf("/lodex/lx");
      ASSERT_EQ(1u, records.size()) << step.uuid;
      // Compares whole optionals, so the unset value of the first step is kept apart from false.
      EXPECT_EQ(step.accessible, records[0]->accessible) << step.uuid;
      EXPECT_EQ(step.reason, ReasonText(records[0]->inaccessibleReason)) << step.uuid;
   }
}

} // namespace
