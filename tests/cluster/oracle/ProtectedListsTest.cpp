/*
 * Checks the decoding of protected list files and the comparison of several lists with the set of
 * protected VMs. List encodes a good file in memory; the tests then damage single bytes or cut it
 * short to see what the decoder still returns and which problems it names. The last test writes
 * such files for two datastores and expects an exact list of violations for each case.
 */
#include "tests/cluster/harness/oracle/ProtectedLists.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoCluster {
namespace Oracle {
namespace {

namespace Files = OvoTest::ClusterFiles;

const std::string kVm1 = "/ulmo/volumes/ds1/vm-1/vm-1.cfg";
const std::string kVm2 = "/ulmo/volumes/ds1/vm-2/vm-2.cfg";
const std::string kVm3 = "/ulmo/volumes/ds2/vm-3/vm-3.cfg";

// The position in vms is the slot number and an empty string leaves that slot free: {kVm1, "",
// kVm2} puts kVm2 in slot 2.
std::string List(uint64_t version, const std::vector<std::string>& vms)
{
   Files::Slots slots;
   for (const std::string& vm : vms) {
      if (vm.empty()) {
         slots.push_back(std::nullopt);
      } else {
         slots.push_back(Files::FullEntry(vm));
      }
   }
   return Files::EncodeListFile(version, slots);
}

TEST(ProtectedList, DecodesTheSlotsInUseAndChecksTheirSums)
{
   std::string good = List(7, {kVm1, "", kVm2});
   // A byte of vm-1's path changed without its record's sum.
   std::string badRecord = good;
   // Overwrites the encoded bytes in place, so the stored sum no longer fits. Only this record is
   // lost: vm-2 must still be returned.
   badRecord[Files::SlotOffset(0) + Files::RecordOffset::kEntry + Files::EntryOffset::kPath + 14] = 'X';
   // The header's count changed without its sum.
   std::string badHeader = good;
   // With a count of 2 only slots 0 and 1 are looked at, so vm-2 in slot 2 drops out although its
   // record is intact. That is why the case expects vm-1 alone.
   Files::Put<uint32_t>(badHeader, Files::HeaderOffset::kCount, 2);

   struct Case {
      const char* name;
      std::string bytes;
      bool valid;
      std::vector<std::string> vms;
      std::string problem;
   } cases[] = {
      {"as a good writer writes it", good, true, {kVm1, kVm2}, ""},
      {"a record whose sum does not match", badRecord, false, {kVm2}, "slot 0: checksum mismatch"},
      {"a header whose sum does not match", badHeader, false, {kVm1}, "header: checksum mismatch"},
      {"cut short", good.substr(0, Files::kBlockSize + 100), false, {}, "needs more than"},
      {"no header block", std::string(10, '\0'), false, {}, "has no header block"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      ProtectedList list = DecodeProtectedList(test.bytes);
      // exists holds even for bytes that do not decode; valid is what tells a damaged list from a
      // good one.
      EXPECT_TRUE(list.exists);
      EXPECT_EQ(list.valid, test.valid) << ::testing::PrintToString(list.problems);
      EXPECT_EQ(list.vms, test.vms);
      if (!test.problem.empty()) {
         // A list can have several problems, so it is enough that one of them contains the
         // expected text.
         EXPECT_TRUE(std::any_of(list.problems.begin(), list.problems.end(), [&](const std::string& problem) {
            return problem.find(test.problem) != std::string::npos;
         })) << ::testing::PrintToString(list.problems);
      }
   }
   EXPECT_EQ(DecodeProtectedList(good).version, 7u);
}

TEST(ProtectedList, ListsTogetherHoldExactlyTheProtectedVms)
{
   OvoTest::TempDir directory;
   for (const char* datastore : {"ds1", "ds2"}) {
      std::filesystem::create_directories(Files::AgentDirectory(directory.File(datastore), "fd-1"));
   }
   const std::string ds1 = ProtectedListPath(directory.File("ds1"), "fd-1");
   const std::string ds2 = ProtectedListPath(directory.File("ds2"), "fd-1");
   EXPECT_EQ(ds1, directory.File("ds1") + "/.Palisor-HA/OVO-fd-1/protectedlist");
   std::string corrupt = List(1, {kVm3});
   // The changed byte is covered by the record's sum, so this one edit gives two problems for slot
   // 0, the sum and the in-use value. Its VM then does not count as listed, which adds a third
   // violation.
   corrupt[Files::SlotOffset(0) + Files::RecordOffset::kInUse] = 2;

   struct Case {
      const char* name;
      std::string ds1;
      std::string ds2;
      std::vector<std::string> violations;
   } cases[] = {
      {"exactly the protected set", List(3, {kVm1, "", kVm2}), List(2, {kVm3}), {}},
      {"one missing", List(3, {kVm1}), List(2, {kVm3}), {kVm2 + " is protected but not listed"}},
      {"one not protected",
       List(3, {kVm1, kVm2, "/ulmo/volumes/ds1/vm-9/vm-9.cfg"}),
       List(2, {kVm3}),
       {"/ulmo/volumes/ds1/vm-9/vm-9.cfg is listed but not protected"}},
      {"one in both lists", List(3, {kVm1, kVm2, kVm3}), List(2, {kVm3}), {kVm3 + " is listed more than once"}},
      {"a list that is not there", List(3, {kVm1, kVm2}), "",
       {"no protected list at " + ds2, kVm3 + " is protected but not listed"}},
      {"a list that does not decode", List(3, {kVm1, kVm2}), corrupt,
       {ds2 + ": slot 0: checksum mismatch", ds2 + ": slot 0: in-use byte 2", kVm3 + " is protected but not listed"}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      OvoTest::TempDir::WriteFile(ds1, test.ds1);
      // Clears the list of the case before; without this, the case with an empty ds2 would find an
      // old file instead of none.
      std::remove(ds2.c_str());
      if (!test.ds2.empty()) {
         OvoTest::TempDir::WriteFile(ds2, test.ds2);
      }
      // Whole vectors are compared, so the order counts too: problems with a list's file come
      // before the VMs that are missing from the lists.
      EXPECT_EQ(ProtectedListViolations({ds1, ds2}, {kVm1, kVm2, kVm3}), test.violations);
   }
   EXPECT_FALSE(ReadProtectedList(directory.File("none")).exists);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
