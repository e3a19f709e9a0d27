// The compatibility matrix as the inventory keeps it and the host lists it
// hands to placement.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/VmMetadataUtils.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/InventoryLog.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

namespace Inv = Ivex::Inventory;
using Ivex::Cluster::VmMetadataUtils::QuickDictionary;
using Ivex::Notifications::CompatListChange;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;

using Mask = std::vector<uint8_t>;
using HostLists = std::map<std::string, std::vector<std::string>>;

const char kLocal[] = "__localhost__";
// The fixture's cluster host id of this agent.
const char kOwnHostId[] = "host-own";
constexpr int32_t kHostCount = 16;

std::string VmPath(const std::string& datastore, const std::string& name)
{
   return "/ulmo/volumes/" + datastore + "/" + name + "/" + name + ".cfg";
}

const std::string kVm1 = VmPath("ds1", "vm1");
const std::string kVm2 = VmPath("ds1", "vm2");
const std::string kVm3 = VmPath("ds2", "vm3");

// Host index 0 is this agent's host, index i the host "host-i".
std::string HostName(int32_t index)
{
   return index == 0 ? std::string(kOwnHostId) : "host-" + std::to_string(index);
}

// What the inventory calls the host of that index.
std::string HostKey(int32_t index)
{
   return index == 0 ? std::string(kLocal) : HostName(index);
}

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

// Every host of the cluster and the given VMs.
Ref<QuickDictionary> Dictionary(const std::vector<std::pair<int32_t, std::string>>& vms)
{
   std::vector<std::pair<int32_t, std::string>> hosts;
   for (int32_t index = 0; index < kHostCount; ++index) {
      hosts.emplace_back(index, HostName(index));
   }
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(Entries(hosts).Get());
   dictionary->SetVms(Entries(vms).Get());
   return Ref<QuickDictionary>(new QuickDictionary(dictionary.Get()));
}

Ref<Plexo::DataArray<Ivex::VmCompatibility>> Compat(const std::vector<std::pair<int32_t, Mask>>& entries)
{
   Ref<Plexo::DataArray<Ivex::VmCompatibility>> array(Plexo::DataArray<Ivex::VmCompatibility>::Create());
   for (const auto& entry : entries) {
      Ref<Ivex::VmCompatibility> compat(Ivex::VmCompatibility::Create());
      compat->SetIndex(entry.first);
      compat->SetCompatMask(entry.second);
      array->Append(compat.Get());
   }
   return array;
}

// The same masks for restarting and for migration unless glissen is given.
Ref<Ivex::VmCompatMatrix> Matrix(const std::vector<std::pair<int32_t, Mask>>& restart,
                                 const std::optional<std::vector<std::pair<int32_t, Mask>>>& glissen = std::nullopt)
{
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   matrix->SetRestartCompat(Compat(restart).Get());
   matrix->SetGlissenCompat(Compat(glissen.value_or(restart)).Get());
   return matrix;
}

HostLists Lists(const Inv::CompatSets& sets)
{
   HostLists lists;
   for (const auto& entry : sets) {
      lists[entry.first] = entry.second ? entry.second->GetElements() : std::vector<std::string>{"<null>"};
   }
   return lists;
}

// A cluster of 16 live hosts (this one included) that all reach "ds1"; "ds2"
// is reached from hosts 1 and 3 only, "ds3" from none.
class CompatSetsTest : public InventoryFixture {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(manager_->Start());
      std::unordered_set<std::string> everyHost;
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         for (int32_t index = 0; index < kHostCount; ++index) {
            const std::string key = HostKey(index);
            everyHost.insert(key);
            if (manager_->hosts.count(key) == 0) {
               manager_->hosts[key] = new Inv::Host(key);
            }
            manager_->hosts[key]->state = Inv::SLAVE_LIVE;
         }
      }
      Reachable(AddDatastore("/ulmo/volumes/ds1", Inv::DATASTORE_TYPE_OTHER), everyHost);
      Reachable(AddDatastore("/ulmo/volumes/ds2", Inv::DATASTORE_TYPE_OTHER), {"host-1", "host-3"});
      Reachable(AddDatastore("/ulmo/volumes/ds3", Inv::DATASTORE_TYPE_OTHER), {});
   }

   void Reachable(const Ref<Inv::Datastore>& datastore, const std::unordered_set<std::string>& hostKeys)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->accessibleHosts = hostKeys;
   }

   // A VM of the inventory with its FT fields.
   Ref<Inv::Vm> AddFtVm(const std::string& vmId, int32_t ftRole, Inv::TriState isCptFt,
                        const std::optional<std::string>& ftPair)
   {
      Ref<Inv::Vm> vm = AddVm(vmId, {kLocal});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->ftRole = ftRole;
      vm->isCptFt = isCptFt;
      vm->ftPair = ftPair;
      return vm;
   }

   void SetMatrix(const Ref<Ivex::VmCompatMatrix>& matrix, const Ref<QuickDictionary>& dictionary)
   {
      manager_->SetVmCompatMatrix(matrix, dictionary);
      Drain();
   }

   HostLists Restart(const Inv::VmIdSet& vmIds)
   {
      Inv::CompatSets sets;
      manager_->GetRestartCompatSets(vmIds, sets);
      return Lists(sets);
   }

   HostLists Glissen(const Inv::VmIdSet& vmIds)
   {
      Inv::CompatSets sets;
      manager_->GetGlissenCompatSets(vmIds, sets);
      return Lists(sets);
   }

   std::string LoggedSince(size_t mark) { return log_.Text().substr(mark); }

   OvoTest::RaisedLogLevel level_{Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log_;
};

// Bit i of a mask is bit i mod 8 of byte i/8 and names host i; the mask
// prints with its highest bit first, and this agent's host is "__localhost__".
TEST_F(CompatSetsTest, MaskBitsNameHostsLowestFirstAndPrintHighestFirst)
{
   AddVm(kVm1, {kLocal});
   struct Case {
      Mask mask;
      std::vector<std::string> hosts;
      std::string printed;
   };
   const Case cases[] = {
      {{0x01}, {kLocal}, "00000001"},
      {{0x80}, {"host-7"}, "10000000"},
      {{0x00, 0x01}, {"host-8"}, "0000000100000000"},
      {{0x06, 0x80}, {"host-1", "host-2", "host-15"}, "1000000000000110"},
      {{0x00}, {}, "00000000"},
      {{}, {}, ""},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.printed);
      const size_t mark = log_.Text().size();
      SetMatrix(Matrix({{0, test.mask}}), Dictionary({{0, kVm1}}));
      EXPECT_EQ((HostLists{{kVm1, test.hosts}}), Restart({kVm1}));
      EXPECT_EQ((HostLists{{kVm1, test.hosts}}), Glissen({kVm1}));
      EXPECT_NE(std::string::npos,
                LoggedSince(mark).find("Setting restart compatibility set for VM '" + kVm1 + "' (index 0) to " +
                                       test.printed + "\n"))
         << LoggedSince(mark);
   }
}

// A deleted host's bit is cleared in every set long enough to hold it; a
// set that ends before the index, and an index no set reaches, change nothing.
TEST_F(CompatSetsTest, ADeletedHostLeavesOnlyTheSetsThatReachItsIndex)
{
   AddVm(kVm1, {kLocal});
   AddVm(kVm2, {kLocal});
   const Ref<QuickDictionary> dictionary = Dictionary({{0, kVm1}, {1, kVm2}});
   SetMatrix(Matrix({{0, {0xFF}}, {1, {0xFF, 0x03}}}), dictionary);

   manager_->UpdateVmCompatMatrix(Matrix({}), Ref<Inv::DictionaryEntries>(),
                                  Entries({{9, "host-9"}, {3, "host-3"}, {200, "host-200"}, {-1, "host-x"}}),
                                  dictionary);
   Drain();

   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      ASSERT_TRUE(manager_->compatMatrix);
      for (const auto* sets : {&manager_->compatMatrix->restartSets, &manager_->compatMatrix->glissenSets}) {
         EXPECT_EQ((Mask{0xF7}), sets->at(0));
         EXPECT_EQ((Mask{0xF7, 0x01}), sets->at(1));
      }
   }
   const std::vector<std::string> first = {kLocal, "host-1", "host-2", "host-4", "host-5", "host-6", "host-7"};
   std::vector<std::string> second = first;
   second.push_back("host-8");
   EXPECT_EQ((HostLists{{kVm1, first}, {kVm2, second}}), Restart({kVm1, kVm2}));
}

// The notification of a matrix change names the VMs deleted from it, never
// those whose sets changed.
TEST_F(CompatSetsTest, TheChangeNamesOnlyTheDeletedVms)
{
   Ref<OvoTest::Inventory::RecordingListener<CompatListChange>> listener = Listen<CompatListChange>();
   AddVm(kVm1, {kLocal});
   AddVm(kVm2, {kLocal});
   AddVm(kVm3, {kLocal});
   SetMatrix(Matrix({{0, {0x02}}, {1, {0x02}}, {2, {0x02}}}), Dictionary({{0, kVm1}, {1, kVm2}, {2, kVm3}}));

   const size_t mark = log_.Text().size();
   manager_->UpdateVmCompatMatrix(Matrix({{0, {0x06}}}), Entries({{1, kVm2}}), Ref<Inv::DictionaryEntries>(),
                                  Dictionary({{0, kVm1}, {2, kVm3}}));
   Drain();

   const auto dispatches = listener->Dispatches();
   ASSERT_EQ(2u, dispatches.size());
   for (const auto& dispatch : dispatches) {
      ASSERT_EQ(1u, dispatch.changes.size());
      EXPECT_FALSE(dispatch.heldNamedMutex);
   }
   EXPECT_TRUE(dispatches[0].changes[0]->vms.empty());
   EXPECT_EQ((std::unordered_set<std::string>{kVm2}), dispatches[1].changes[0]->vms);
   EXPECT_NE(std::string::npos, LoggedSince(mark).find("Removed 1 VMs from the compatibility matrix"));

   EXPECT_EQ((HostLists{{kVm1, {"host-1", "host-2"}}, {kVm3, {"host-1"}}}), Restart({kVm1, kVm2, kVm3}));
}

// Equal masks within one call share a list; when one VM's list is filtered it
// gets a list of its own and the shared one stays whole.
TEST_F(CompatSetsTest, EqualMasksShareAListThatFilteringOneLeavesWhole)
{
   AddVm(kVm1, {kLocal});
   AddVm(kVm2, {kLocal});
   AddVm(kVm3, {kLocal});
   SetMatrix(Matrix({{0, {0x0F}}, {1, {0x0F}}, {2, {0x0F}}}), Dictionary({{0, kVm1}, {1, kVm2}, {2, kVm3}}));

   const size_t mark = log_.Text().size();
   Inv::CompatSets sets;
   manager_->GetRestartCompatSets({kVm1, kVm2, kVm3}, sets);

   const std::vector<std::string> whole = {kLocal, "host-1", "host-2", "host-3"};
   EXPECT_EQ((HostLists{{kVm1, whole}, {kVm2, whole}, {kVm3, {"host-1", "host-3"}}}), Lists(sets));
   EXPECT_EQ(sets[kVm1].Get(), sets[kVm2].Get());
   EXPECT_NE(sets[kVm1].Get(), sets[kVm3].Get());
   const std::string logged = LoggedSince(mark);
   EXPECT_NE(std::string::npos, logged.find("Compat list for " + kVm3 + ": host-1, host-3\n")) << logged;
   EXPECT_NE(std::string::npos, logged.find("2 hosts excluded due to component failures")) << logged;
}

// A VM none of whose hosts passes the checks gets an empty list, unless it
// has an FT pair: then the hosts are tested again without the pair's storage.
TEST_F(CompatSetsTest, AnAllFilteredFtVmIsTestedAgainWithoutItsPeer)
{
   struct Case {
      const char* name;
      std::string vmId;
      std::optional<std::string> ftPair;
      std::vector<std::string> expected;
   };
   const std::string unreachablePeer = VmPath("ds3", "peer");
   const std::string inDs3 = VmPath("ds3", "alone");
   const Case cases[] = {
      {"peer unreachable everywhere", VmPath("ds1", "ft"), unreachablePeer, {kLocal, "host-1", "host-2"}},
      {"own storage unreachable, with a pair", VmPath("ds3", "ft-lost"), VmPath("ds1", "peer"), {}},
      {"own storage unreachable, no pair", inDs3, std::nullopt, {}},
   };
   Inv::VmIdSet vmIds;
   std::vector<std::pair<int32_t, std::string>> dictionaryVms;
   std::vector<std::pair<int32_t, Mask>> masks;
   for (const Case& test : cases) {
      AddFtVm(test.vmId, Inv::FT_PRIMARY, 1, test.ftPair);
      const int32_t index = static_cast<int32_t>(dictionaryVms.size());
      dictionaryVms.emplace_back(index, test.vmId);
      masks.emplace_back(index, Mask{0x07});
      vmIds.insert(test.vmId);
   }
   SetMatrix(Matrix(masks), Dictionary(dictionaryVms));

   const HostLists lists = Restart(vmIds);
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      ASSERT_EQ(1u, lists.count(test.vmId));
      EXPECT_EQ(test.expected, lists.at(test.vmId));
   }
}

// Migration of an SMP-FT primary is decided by its secondary's storage; a
// primary without a pair keeps its whole list. Restarting tests the VM itself.
TEST_F(CompatSetsTest, AnSmpFtPrimaryIsMigratedWhereItsSecondaryCanRun)
{
   const std::string paired = VmPath("ds3", "paired");
   const std::string secondary = VmPath("ds2", "secondary");
   const std::string unpaired = VmPath("ds3", "unpaired");
   const std::string notCpt = VmPath("ds3", "legacy");
   AddFtVm(paired, Inv::FT_PRIMARY, 1, secondary);
   AddFtVm(secondary, Inv::FT_SECONDARY, 1, paired);
   AddFtVm(unpaired, Inv::FT_PRIMARY, 1, std::nullopt);
   AddFtVm(notCpt, Inv::FT_PRIMARY, 0, secondary);
   SetMatrix(Matrix({{0, {0x0F}}, {1, {0x0F}}, {2, {0x0F}}}), Dictionary({{0, paired}, {1, unpaired}, {2, notCpt}}));

   const size_t mark = log_.Text().size();
   const std::vector<std::string> whole = {kLocal, "host-1", "host-2", "host-3"};
   EXPECT_EQ((HostLists{{paired, {"host-1", "host-3"}}, {unpaired, whole}, {notCpt, {}}}),
             Glissen({paired, unpaired, notCpt}));
   const std::string logged = LoggedSince(mark);
   EXPECT_NE(std::string::npos,
             logged.find("Get the secondary VM (" + secondary +
                         ") for SMP-FT primary VM which is queried for Glissen compat set"))
      << logged;
   EXPECT_NE(std::string::npos,
             logged.find("SMP-FT primary VM " + unpaired + " has no ftPairConfig. Empty Glissen compat set will be "
                                                           "returned"))
      << logged;

   // Restarting: each VM's own storage, "ds3", is reached from no host; the
   // second test without the peer keeps none either.
   EXPECT_EQ((HostLists{{paired, {}}, {unpaired, {}}, {notCpt, {}}}), Restart({paired, unpaired, notCpt}));
}

// A VM the dictionary does not name, or whose index has no set, gets no
// entry; the other VMs are still served.
TEST_F(CompatSetsTest, VmsWithoutAnIndexOrASetGetNoEntry)
{
   const std::string unnamed = VmPath("ds1", "unnamed");
   const std::string setless = VmPath("ds1", "setless");
   AddVm(kVm1, {kLocal});

   size_t mark = log_.Text().size();
   EXPECT_TRUE(Restart({kVm1}).empty());
   EXPECT_NE(std::string::npos, LoggedSince(mark).find("VM " + kVm1 + " isn't in compat dictionary"));

   SetMatrix(Matrix({{0, {0x02}}}, std::vector<std::pair<int32_t, Mask>>{}),
             Dictionary({{0, kVm1}, {1, setless}}));
   mark = log_.Text().size();
   EXPECT_EQ((HostLists{{kVm1, {"host-1"}}}), Restart({kVm1, unnamed, setless}));
   const std::string logged = LoggedSince(mark);
   EXPECT_NE(std::string::npos,
             logged.find("VM " + unnamed + " isn't in compat dictionary, return empty compat set"))
      << logged;
   EXPECT_NE(std::string::npos, logged.find("VM " + setless + " isn't in compat map, return empty compat set"))
      << logged;
   // The migration sets were sent empty.
   EXPECT_TRUE(Glissen({kVm1}).empty());
}

// The dictionary sent with a matrix names every VM of it; an entry it does
// not name is dropped with an error line and the rest of the matrix applies.
TEST_F(CompatSetsTest, AMatrixEntryOutsideTheDictionaryIsSkipped)
{
   AddVm(kVm1, {kLocal});
   const size_t mark = log_.Text().size();
   SetMatrix(Matrix({{42, {0x01}}, {0, {0x04}}}), Dictionary({{0, kVm1}}));

   EXPECT_NE(std::string::npos,
             LoggedSince(mark).find("VM index 42 isn't in compat dictionary, skipping its restart compatibility set"));
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(0u, manager_->compatMatrix->restartSets.count(42));
      EXPECT_EQ(0u, manager_->compatMatrix->glissenSets.count(42));
   }
   EXPECT_EQ((HostLists{{kVm1, {"host-2"}}}), Restart({kVm1}));
}

TEST_F(CompatSetsTest, TheDictionaryAnswersWhetherItNamesAVm)
{
   size_t mark = log_.Text().size();
   EXPECT_FALSE(manager_->IsVmInCompatDictionary(kVm1));
   EXPECT_NE(std::string::npos, LoggedSince(mark).find("Dictionary is null. Wait for compatInfo to be updated"));

   SetMatrix(Matrix({}), Dictionary({{0, kVm1}, {-1, kVm2}}));
   struct Case {
      std::string vmKey;
      bool expected;
   };
   const Case cases[] = {{kVm1, true}, {kVm2, false}, {kVm3, false}};
   for (const Case& test : cases) {
      SCOPED_TRACE(test.vmKey);
      EXPECT_EQ(test.expected, manager_->IsVmInCompatDictionary(test.vmKey));
   }
}

using CompatSetsDeathTest = CompatSetsTest;

// An update needs a matrix to update.
TEST_F(CompatSetsDeathTest, AnUpdateBeforeAnyMatrixIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   INVENTORY_EXPECT_PANIC(manager_->ProcessVmCompatMatrixChange(Matrix({}), Ref<Inv::DictionaryEntries>(),
                                                                Ref<Inv::DictionaryEntries>(),
                                                                Dictionary({{0, kVm1}}), false),
                          "ASSERT");
}

} // namespace
