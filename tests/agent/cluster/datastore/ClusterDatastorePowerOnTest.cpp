/*
 * Checks how lists of powered-on VMs reach the manager by two ways: inside a slave's reply, parsed
 * from a stream, and from files that the master reads itself for partitioned slaves during its
 * heartbeat pass. Both end in manager.powerOnListChanges, which the tests read. A slave's list is
 * taken up after StartSlaveHeartbeatCheck has made it a watched one. The damaged lists tried here
 * are refused as a whole, so a shortened list cannot make running VMs look powered off.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

#include "tests/agent/cluster/datastore/HeartbeatTestSupport.h"

namespace {

namespace Files = OvoTest::ClusterFiles;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterSlave;
using Lattix::Ref;
using OvoTest::Occurrences;

// The test clock counts in microseconds.
constexpr int64_t kSecond = 1000000;

class DatastorePowerOnTest : public OvoTest::HeartbeatFixture {};

// The master's side of the power-on section.
TEST_F(DatastorePowerOnTest, ThePowerOnSectionOfAReplyQueuesTheCurrentListsOfWatchedSlaves)
{
   Ref<ClusterDatastore> datastore = Make();
   Ref<ClusterSlave> watched = Slave("host-b");
   datastore->StartSlaveHeartbeatCheck(watched);
   // The section names a slave by id and sequence, so the number is taken from the watched slave
   // instead of being fixed.
   const std::string seq = std::to_string(watched->GetSequence());
   struct Case {
      const char* what;
      std::string section;
      bool result;
      size_t queued;
      const char* line;
   };
   // In the second case the part for host-x has to be read to its end although the host is
   // unknown, or the stream would not stand at host-b. After its sequence, host-b's "1 6 8 2 4
   // /v/b 4 /v/c" gives isolated, list version 8 and two VMs, each path after its length of 4.
   const Case cases[] = {
      {"no lists", "0", true, 0, "No powered on VM lists to process for "},
      {"the first for a host no longer watched", "1 host-x 1 0 5 3 1 4 /v/x host-b " + seq + " 1 6 8 2 4 /v/b 4 /v/c",
       true, 1, "Couldn't find slave host-x for "},
      {"a negative size", "1 host-b " + seq + " 0 6 8 -1", false, 0, "Invalid value for powerOnListSize: -1"},
      {"a path missing", "1 host-b " + seq + " 0 6 8 2 4 /v/b", false, 0, "Missing cfgPath in stream"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.powerOnListChanges.clear();
      std::istringstream section(c.section);
      // A malformed section gives false and queues nothing, while an unknown host is no failure.
      EXPECT_EQ(c.result, datastore->ProcessPowerOnLists(section));
      EXPECT_EQ(c.queued, manager.powerOnListChanges.size());
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
   // The list of the watched host holds its VMs only.
   std::istringstream section(cases[1].section);
   manager.powerOnListChanges.clear();
   ASSERT_TRUE(datastore->ProcessPowerOnLists(section));
   ASSERT_EQ(1u, manager.powerOnListChanges.size());
   EXPECT_EQ((std::set<std::string>{"/v/b", "/v/c"}), manager.powerOnListChanges[0].poweredOnVms);
   EXPECT_EQ(8, manager.powerOnListChanges[0].listVersion);
   EXPECT_TRUE(manager.powerOnListChanges[0].isolated);
}

// A list is read only whole: one a torn write cut short or filled with zeros
// is not taken for a shorter one, and a file longer than its count allows is
// not read at all.
TEST_F(DatastorePowerOnTest, OnlyAWholeListIsRead)
{
   Ref<ClusterDatastore> datastore = Make();
   const std::string path25 = "/v/a-path-of-25-bytes.cfg";
   struct Case {
      const char* what;
      std::string text;
      int32_t status;
      std::set<std::string> vms;
      const char* line;
   };
   // The text holds version, isolated flag, VM count, then a length and a path for each VM. In the
   // torn case "/v/a-path" has 9 bytes and 16 zeros follow, which makes the promised 25, so the
   // length alone would not show the damage. Zeros after the last counted path do no harm.
   const Case cases[] = {
      {"a whole list", "7\n0\n2\n4 /v/a\n4 /v/b\n", 0, {"/v/a", "/v/b"}, "Version 7 isolated 0 numVms 2"},
      {"a whole list and a tail of zeros", "7\n0\n1\n4 /v/a\n" + std::string(300, '\0'), 0, {"/v/a"}, "VM /v/a"},
      {"an isolated host without VMs", "7\n1\n0\n", 0, {}, "Version 7 isolated 1 numVms 0"},
      {"fewer paths than the count", "7\n0\n3\n25 " + path25 + "\n", 2, {}, "holds 1 of its 3 VMs"},
      {"a path torn into zeros", "7\n0\n1\n25 /v/a-path" + std::string(16, '\0'), 2, {},
       "Error reading vm config path"},
      {"an empty file", "", 2, {}, "Invalid power-on list file"},
      {"longer than its count allows", "7\n0\n1\n4 /v/a\n" + std::string(3000, ' '), 2, {},
       "bytes is longer than its 1 VMs allow - not read"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears away the file of the case before; on the first pass there may be none, so the
      // result is not checked.
      unlink((AgentDirectory() + "/" + Files::PowerOnListFileName("host-a")).c_str());
      WritePowerOnList("host-a", c.text, 500);
      const size_t logged = log.Text().size();
      ClusterDatastore::PowerOnListRead read;
      datastore->ReadPowerOnListFile(AgentDirectory(), "host-a", 0, read);
      // Status 0 is a whole list, 2 one that was refused. A refused list hands out no VMs, not
      // even the one path that was read of three.
      EXPECT_EQ(c.status, read.status);
      EXPECT_EQ(0, read.error) << "read again at the next interval, not an I/O error";
      EXPECT_EQ(c.vms, read.vms);
      EXPECT_NE(std::string::npos, log.Text().find(c.line, logged)) << log.Text().substr(logged);
   }
}

// Local power-on lists of partitioned slaves, every 15 s at most.
TEST_F(DatastorePowerOnTest, TheMasterReadsTheListsOfPartitionedSlavesItself)
{
   Ref<ClusterDatastore> datastore = MakeMounted();
   Ref<ClusterSlave> first = Slave("host-a");
   Ref<ClusterSlave> second = Slave("host-b");
   Ref<ClusterSlave> live = Slave("host-c");
   for (const Ref<ClusterSlave>& slave : {first, second, live}) {
      datastore->StartSlaveHeartbeatCheck(slave);
   }
   // host-c stays as it was made, so its list must go unread although the file is there.
   first->SetStateForTest(Ivex::Cluster::SLAVE_PARTITIONED);
   second->SetStateForTest(Ivex::Cluster::SLAVE_PARTITIONED);
   // No list for host-a yet: the next host is read all the same.
   WritePowerOnList("host-b", Files::EncodePowerOnList({3, false, {"/v/b1", "/v/b2"}}), 500);
   WritePowerOnList("host-c", Files::EncodePowerOnList({3, false, {"/v/c"}}), 500);
   // host-a's missing file is not an I/O error and does not stop the pass.
   datastore->DoCheckHeartbeats();
   ASSERT_EQ(1u, manager.powerOnListChanges.size());
   EXPECT_EQ(second, manager.powerOnListChanges[0].slave);
   EXPECT_EQ((std::set<std::string>{"/v/b1", "/v/b2"}), manager.powerOnListChanges[0].poweredOnVms);
   EXPECT_EQ(0, datastore->GetIOError());

   WritePowerOnList("host-a", Files::EncodePowerOnList({1, true, {}}), 600);
   // 14 s is still too early; the one second added below reaches exactly 15 s, which is due.
   clock.Advance(14 * kSecond);
   datastore->DoCheckHeartbeats();
   EXPECT_EQ(1u, manager.powerOnListChanges.size()) << "not due before 15 s";
   clock.Advance(kSecond);
   datastore->DoCheckHeartbeats();
   // host-b's file was not written again, so just host-a adds a change, and its empty list counts
   // as one.
   ASSERT_EQ(2u, manager.powerOnListChanges.size()) << "host-b's list is unchanged";
   EXPECT_EQ(first, manager.powerOnListChanges[1].slave);
   EXPECT_TRUE(manager.powerOnListChanges[1].isolated);
   EXPECT_TRUE(manager.powerOnListChanges[1].poweredOnVms.empty());

   // Both changed: the order they are read in.
   WritePowerOnList("host-a", Files::EncodePowerOnList({2, true, {}}), 700);
   WritePowerOnList("host-b", Files::EncodePowerOnList({4, false, {}}), 700);
   clock.Advance(15 * kSecond);
   datastore->DoCheckHeartbeats();
   ASSERT_EQ(4u, manager.powerOnListChanges.size());
   // The order is learned from this pass rather than assumed, so that the file read first can be
   // broken next.
   const std::string readFirst = manager.powerOnListChanges[2].slave->GetHostId();
   const std::string readSecond = manager.powerOnListChanges[3].slave->GetHostId();

   // A list that cannot be read ends the pass, and its error is the check's.
   const std::string broken = AgentDirectory() + "/" + Files::PowerOnListFileName(readFirst);
   // A directory in place of the file makes reading fail with EISDIR, whatever rights the test
   // runs with.
   ASSERT_EQ(0, unlink(broken.c_str()));
   ASSERT_EQ(0, mkdir(broken.c_str(), 0700));
   // The other list is changed as well, so its absence below can come just from the pass having
   // ended.
   WritePowerOnList(readSecond, Files::EncodePowerOnList({5, false, {"/v/x"}}), 800);
   clock.Advance(15 * kSecond);
   datastore->DoCheckHeartbeats();
   EXPECT_EQ(4u, manager.powerOnListChanges.size()) << readSecond << " is not read after the error";
   EXPECT_EQ(EISDIR, datastore->GetIOError());
   EXPECT_NE(std::string::npos, log.Text().find("Failed to read file " + broken)) << log.Text();
}

} // namespace
