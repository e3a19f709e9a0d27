/*
 * Tests how a datastore turns heartbeat file times into signs of life for the slaves it watches,
 * on the master's side and on that of the slave that reads for it. StartSlaveHeartbeatCheck enters
 * a slave's keys, and CheckSlaveHeartbeats decides whether a read is due and either queues a local
 * read on the fake manager or sends a request to a mount host. RunIo or a hand-made reply then
 * completes the read. Time passes when a test advances the clock, and results are read from the
 * log, the captured requests and the manager's records. The last test joins this to the slave
 * registry, with a second process touching the file.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/agent/cluster/datastore/HeartbeatTestSupport.h"

namespace {

namespace Files = OvoTest::ClusterFiles;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterSlave;
using Lattix::Ref;
using OvoTest::Occurrences;

// The clock counts in microseconds, so 10 * kSecond is the 10 s check interval.
constexpr int64_t kSecond = 1000000;

class DatastoreHeartbeatTest : public OvoTest::HeartbeatFixture {};

// The master reads the files itself: a first reading only records, a changed
// time is a heartbeat; a slave without a file leaves the others' readings alone.
TEST_F(DatastoreHeartbeatTest, LocalReadingsCountOnlyAChangedFileTime)
{
   Ref<ClusterDatastore> datastore = MakeMounted();
   // Both slaves are watched from the start, but host-b has no file until the fourth step. That
   // missing file must neither count as an I/O error nor stop host-a from being read.
   datastore->StartSlaveHeartbeatCheck(Slave("host-a"));
   datastore->StartSlaveHeartbeatCheck(Slave("host-b"));
   // The alive numbers are totals since the start of the test, because the log is not cleared
   // between steps. For host-a the times 100, 100, 200, 200, 300 hold two changes, so its total
   // ends at 2; for host-b 50 and 60 hold one.
   struct Step {
      const char* what;
      // A missing value leaves the file as it is, which for host-b means not there at all.
      std::optional<int64_t> a;
      std::optional<int64_t> b;
      size_t aliveA;
      size_t aliveB;
   };
   const Step steps[] = {
      {"first reading of a, none for b", 100, std::nullopt, 0, 0},
      {"unchanged", 100, std::nullopt, 0, 0},
      {"a changed", 200, std::nullopt, 1, 0},
      {"b's first reading", 200, 50, 1, 0},
      {"both changed", 300, 60, 2, 1},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.a) {
         // Runs even when the time is the same as before: writing the file again with an equal
         // time is no heartbeat, since the time is what gets compared.
         TouchHeartbeat("host-a", *step.a);
      }
      if (step.b) {
         TouchHeartbeat("host-b", *step.b);
      }
      datastore->DoCheckHeartbeats();
      const std::string text = log.Text();
      EXPECT_EQ(step.aliveA, Occurrences(text, "(NFS) host-a @ host-a is ALIVE"));
      EXPECT_EQ(step.aliveB, Occurrences(text, "(NFS) host-b @ host-b is ALIVE"));
      EXPECT_EQ(0, datastore->GetIOError());
   }
}

TEST_F(DatastoreHeartbeatTest, AStatErrorEndsTheLocalReadAndIsRecorded)
{
   Ref<ClusterDatastore> datastore = MakeMounted();
   datastore->StartSlaveHeartbeatCheck(Slave("host-a"));
   datastore->StartSlaveHeartbeatCheck(Slave("host-b"));
   TouchHeartbeat("host-a", 100);
   datastore->DoCheckHeartbeats();
   // A changed time that would count as a heartbeat if the read went through. It makes the later
   // check for zero ALIVE lines mean something: one bad file holds back the good reading of the
   // same pass.
   TouchHeartbeat("host-a", 200);
   // A link to itself: stat fails with ELOOP, for root as for anyone.
   const std::string loop = AgentDirectory() + "/" + Files::HeartbeatFileName("host-b");
   ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
   datastore->DoCheckHeartbeats();
   const std::string text = log.Text();
   // ELOOP is 40 on Linux, and the log shows the plain number.
   EXPECT_NE(std::string::npos, text.find("Failed to read heartbeat for host-b, error 40")) << text;
   EXPECT_NE(std::string::npos, text.find("Failed to read heartbeats for " + root.Path()));
   EXPECT_EQ(0u, Occurrences(text, "is ALIVE")) << "a failed read applies nothing";
   EXPECT_EQ(ELOOP, datastore->GetIOError());

   // The next local read waits "ovo.ioRetryTime" and goes to the retry queue.
   clock.Advance(50 * kSecond);
   // After 50 s the usual 10 s interval is long over, so it is the retry wait that still holds the
   // read back. It ends with the next 10 s, at 60 s after the failure.
   datastore->CheckSlaveHeartbeats(Now());
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(10 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_TRUE(manager.io[0].retry);
}

// When the main loop asks: every 10 s, at once after a slave that connected
// long ago (or never) joined, one local read at a time.
TEST_F(DatastoreHeartbeatTest, ChecksRunAtTheirIntervalAndAnOldConnectionForcesOne)
{
   struct Case {
      const char* what;
      // Seconds before now that the joining slave connected; nullopt: never.
      std::optional<int64_t> connectedAgo;
      // Whether the check right after the join must queue a read although the normal interval is
      // not over.
      bool forced;
   };
   const Case cases[] = {
      {"connected 60 s ago", 60, true},
      {"never connected", std::nullopt, true},
      {"connected 10 s ago", 10, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The clock runs on from case to case, but each new datastore has no check behind it, so its
      // first one is due at once.
      Ref<ClusterDatastore> datastore = MakeMounted();
      datastore->StartSlaveHeartbeatCheck(Slave("host-a"));
      datastore->CheckSlaveHeartbeats(Now());
      ASSERT_EQ(1u, manager.QueuedIoCount()) << "the first check runs at once";
      EXPECT_FALSE(manager.io.back().retry);
      // Traced from the first check at 0 s: at 10 s a check is due but the queued read has not
      // run, so nothing is added. At 15 s host-b joins, and an old connection forces a read. At 20
      // s a read is due only if none was forced at 15 s. The interval thus counts from 10 s and
      // not from 0 s, or the 15 s check would be due in every case.
      clock.Advance(10 * kSecond);
      datastore->CheckSlaveHeartbeats(Now());
      EXPECT_EQ(1u, manager.QueuedIoCount()) << "one local read at a time";
      // Runs the queued read and empties the queue, so the counts after it start again from zero.
      manager.RunIo();

      clock.Advance(5 * kSecond);
      // A connect time of 0 stands for a slave that never connected.
      const int64_t connectTime = c.connectedAgo ? Now() - *c.connectedAgo * kSecond : 0;
      datastore->StartSlaveHeartbeatCheck(slaves.Make("host-b", nullptr, connectTime));
      datastore->CheckSlaveHeartbeats(Now());
      EXPECT_EQ(c.forced ? 1u : 0u, manager.QueuedIoCount());
      manager.RunIo();
      clock.Advance(5 * kSecond);
      datastore->CheckSlaveHeartbeats(Now());
      EXPECT_EQ(c.forced ? 0u : 1u, manager.QueuedIoCount()) << "the normal interval";
      manager.RunIo();
   }
}

// Through a slave that mounts the datastore: the request carries the keys and
// the due power-on lists, a busy host is not asked again, and only the asked
// host's reply counts.
TEST_F(DatastoreHeartbeatTest, AMountHostReadsForTheMasterAndOnlyItsAnswerCounts)
{
   // Not mounted locally, so reads have to go through host-m. The connection only captures what is
   // sent; the test plays the mount host by handing replies back.
   Ref<ClusterDatastore> datastore = Make();
   Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
   link->SetPeerName("host-m");
   Ref<ClusterSlave> mountHost = Slave("host-m", link.Get());
   datastore->AddMountHost(mountHost, true);
   Ref<ClusterSlave> watched = Slave("host-a");
   // Set by hand, as no registry runs here. In this state the slave's power-on list is asked for
   // along with its heartbeat.
   watched->SetStateForTest(Ivex::Cluster::SLAVE_PARTITIONED);
   datastore->StartSlaveHeartbeatCheck(watched);

   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(1u, link->sent.size());
   Files::ReadHeartbeats request = Requests(*link)[0];
   EXPECT_EQ(root.Path(), request.path);
   EXPECT_FALSE(request.useRetryQueue);
   // The 0 says that no reading is known yet. host-m is a mount host but is not watched, so it has
   // no key here.
   EXPECT_EQ((Files::Timestamps{{"host-a", 0}}), request.timestamps);
   // Slave id, its current sequence and the time of the last list taken, which is 0 as none has
   // been. The sequence lets an answer about an earlier incarnation be told from a current one.
   EXPECT_EQ((std::vector<Files::PowerOnListQuery>{{"host-a", watched->GetSequence(), 0}}), request.powerOnLists);

   // The interval is over, but host-m has not answered the first request, and that alone keeps it
   // busy.
   clock.Advance(10 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   EXPECT_EQ(1u, link->sent.size()) << "the only mount host is still busy";
   EXPECT_NE(std::string::npos, log.Text().find("Skipping host host-m for remote slave proxy"));

   // Answers from elsewhere change nothing.
   Ref<OvoTest::CapturingConnection> stranger(new OvoTest::CapturingConnection);
   // The same name on another connection: the reply must be turned away because hosts are matched
   // by connection, not by peer name.
   stranger->SetPeerName("host-m");
   Files::ReadHeartbeatsReply reply;
   reply.ok = 1;
   reply.path = root.Path();
   reply.changed = {{"host-a", 100}};
   // The sequence is deliberately one off the slave's own, so the list must be dropped even when
   // the reply comes from the right host. The 70 is the list's file time and the 7 its version,
   // both looked for further down.
   reply.powerOnLists = {{"host-a", watched->GetSequence() + 1, true, 70, 7, {"/v/a.cfg"}}};
   Reply(*datastore, stranger.Get(), reply);
   EXPECT_NE(std::string::npos, log.Text().find("Host host-m not found in mountHosts"));

   // The asked host's answer: the first reading, a list of an old incarnation.
   Reply(*datastore, link.Get(), reply);
   EXPECT_NE(std::string::npos,
             log.Text().find("Slave host-a has old instance id for " + root.Path()));
   EXPECT_TRUE(manager.powerOnListChanges.empty());
   // The first reply ended the read, so the same answer sent twice finds none in progress and is
   // ignored. Otherwise a repeated reply could be applied again.
   Reply(*datastore, link.Get(), reply);
   EXPECT_NE(std::string::npos, log.Text().find("No heartbeat read in progress for host-m"));

   // The next request knows the reading and no list time; the answer is a heartbeat.
   clock.Advance(15 * kSecond);
   // The heartbeat time 100 was kept from the accepted reply, while the list time stays 0: the
   // refused list's 70 must not be remembered, or the mount host would call that list unchanged
   // and leave it out.
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(2u, link->sent.size());
   request = Requests(*link)[1];
   EXPECT_EQ((Files::Timestamps{{"host-a", 100}}), request.timestamps);
   EXPECT_EQ((std::vector<Files::PowerOnListQuery>{{"host-a", watched->GetSequence(), 0}}), request.powerOnLists);
   // Going from 100 to 101 is the first change after a recorded reading, hence exactly one ALIVE
   // line. With the sequence now right, the same list is passed on to the manager.
   reply.changed = {{"host-a", 101}};
   reply.powerOnLists[0].instanceId = watched->GetSequence();
   Reply(*datastore, link.Get(), reply);
   EXPECT_EQ(1u, Occurrences(log.Text(), "(NFS) host-a @ host-a is ALIVE"));
   ASSERT_EQ(1u, manager.powerOnListChanges.size());
   EXPECT_EQ(watched, manager.powerOnListChanges[0].slave);
   EXPECT_TRUE(manager.powerOnListChanges[0].isolated);
   EXPECT_EQ(7, manager.powerOnListChanges[0].listVersion);
   EXPECT_EQ((std::set<std::string>{"/v/a.cfg"}), manager.powerOnListChanges[0].poweredOnVms);

   // A failed read is only retried later; the list time was kept.
   clock.Advance(15 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(3u, link->sent.size());
   // The 70 is now known, because the list was accepted this time.
   EXPECT_EQ((std::vector<Files::PowerOnListQuery>{{"host-a", watched->GetSequence(), 70}}),
             Requests(*link)[2].powerOnLists);
   // An answer with an error and no results. It must still end the read, or host-m would stay busy
   // for good.
   Files::ReadHeartbeatsReply failed;
   failed.path = root.Path();
   failed.error = EIO;
   Reply(*datastore, link.Get(), failed);
   EXPECT_NE(std::string::npos,
             log.Text().find("Failure for " + root.Path() + " from slave host-m. Retry later."));
   EXPECT_EQ("host-m", datastore->GetIoFailSlave());
   // After a failed remote read the normal 10 s is enough, unlike a failed local read, which waits
   // longer. The recorded I/O error shows in the request's retry flag instead.
   clock.Advance(10 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(4u, link->sent.size()) << "the host is free again";
   EXPECT_TRUE(Requests(*link)[3].useRetryQueue) << "the datastore has an I/O error";
}

// A request that could not be sent leaves the host free: the next check asks it again.
TEST_F(DatastoreHeartbeatTest, AFailedSendLeavesTheMountHostFree)
{
   Ref<ClusterDatastore> datastore = Make();
   Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
   link->SetPeerName("host-m");
   datastore->AddMountHost(Slave("host-m", link.Get()), true);
   datastore->StartSlaveHeartbeatCheck(Slave("host-a"));

   // The send fails inside the check itself, so no reply will ever come to clear a busy mark.
   link->sendFails = true;
   datastore->CheckSlaveHeartbeats(Now());
   EXPECT_TRUE(link->sent.empty());
   EXPECT_NE(std::string::npos, log.Text().find("Error sending message to slave host-m: connection lost"))
      << log.Text();

   link->sendFails = false;
   // Only the interval has to pass. The request still has time 0 for host-a, since nothing was
   // read, and the log must not say that the host was skipped.
   clock.Advance(10 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(1u, link->sent.size()) << "the host was not left busy";
   EXPECT_EQ((Files::Timestamps{{"host-a", 0}}), Requests(*link)[0].timestamps);
   EXPECT_EQ(std::string::npos, log.Text().find("Skipping host host-m"));
}


// The slave's side: the request read, the files read, the reply decoded by the tests' codec.
TEST_F(DatastoreHeartbeatTest, AMountHostAnswersFromTheFilesItReads)
{
   // Each row is one request with the files it meets. After the path and retry flag come a key
   // count with key and known time pairs, then a host count with id, sequence and known list time.
   // So "1 host-a 99 0" asks for one key last seen at 99 and for no list.
   struct Case {
      const char* what;
      // The request behind the path and retry flag.
      std::string request;
      // Files before the read: the heartbeat of host-a at 100, power-on lists
      // (none: a directory in the list's place).
      std::vector<std::pair<std::string, std::optional<std::string>>> lists;
      // False for requests that cannot be parsed: these get no answer and their connection is
      // closed.
      bool replied;
      // The result flag in the reply. It is 0 when some file could not be read or parsed, even if
      // the reply still carries heartbeats.
      int32_t ok;
      // The exact reply text behind the path; none: not checked.
      std::optional<std::string> text;
      std::vector<Files::PowerOnListReport> reported;
      int32_t error = 0;
      // Logged while answering.
      std::string line = "";
   };
   // host-a's file has time 100, so a known 99 yields " 1 host-a 100 0" and a known 100 yields " 0
   // 0". A list file holds a version, an isolated flag, a count, and then each path behind its
   // length: "9 0 2" with two "4 /v/..." entries is version 9, not isolated, two paths of four
   // characters. In the row with two lists, host-d's good file goes unreported because host-c's
   // failure ended the section. The zero-byte row passes its length of 13, or the string would
   // stop at the first zero byte.
   const Case cases[] = {
      {"no keys, no lists", "0 0", {}, true, 1, " 0 0", {}},
      {"a changed key", "1 host-a 99 0", {}, true, 1, " 1 host-a 100 0", {}},
      {"an unchanged key", "1 host-a 100 0", {}, true, 1, " 0 0", {}},
      {"a key without a file", "1 host-z 5 0", {}, true, 1, " 0 0", {}},
      {"a key that names no file", "1 .. 5 0", {}, true, 0, "", {}},
      {"a list written with line feeds", "0 1 host-c 4 0", {{"host-c", "7\n1\n0\n"}}, true, 1, std::nullopt,
       {{"host-c", 4, true, 1000, 7, {}}}},
      {"a list written with blanks", "0 1 host-c 4 0", {{"host-c", "7 1 0 "}}, true, 1, std::nullopt,
       {{"host-c", 4, true, 1000, 7, {}}}},
      {"a list of two", "0 1 host-c 4 0", {{"host-c", "9\n0\n2\n4 /v/a\n4 /v/b\n"}}, true, 1, std::nullopt,
       {{"host-c", 4, false, 1000, 9, {"/v/a", "/v/b"}}}},
      {"an unchanged list", "0 1 host-c 4 1000", {{"host-c", "7\n1\n0\n"}}, true, 1, " 0 0", {}},
      {"a missing list", "0 1 host-c 4 0", {}, true, 0, " 0 0", {}},
      {"a list id that names no file", "0 1 . 4 0", {}, true, 0, " 0 0", {}},
      {"a list that cannot be read ends the section", "0 2 host-c 4 0 host-d 5 0",
       {{"host-c", std::nullopt}, {"host-d", "7\n1\n0\n"}}, true, 0, " 0 0", {}, EISDIR,
       "Failed to read file "},
      {"a list with a bad path length", "0 1 host-c 4 0", {{"host-c", "9\n0\n2\n40 /v/a\n"}}, true, 0, " 0 0", {},
       0, "Error reading vm config path"},
      // A list a torn write left: not taken for a shorter one; the heartbeats read still go.
      {"a list with fewer paths than its count", "1 host-a 99 1 host-c 4 0", {{"host-c", "9\n0\n3\n4 /v/a\n"}}, true,
       0, " 1 host-a 100 0", {}, 0, "holds 1 of its 3 VMs"},
      {"a list with a zero byte in a path", "0 1 host-c 4 0", {{"host-c", std::string("9\n0\n1\n4 /v\0\0\n", 13)}},
       true, 0, " 0 0", {}, 0, "Error reading vm config path"},
      {"a negative key count", "-1 0", {}, false, 0, "", {}},
      {"a negative host count", "0 -2", {}, false, 0, "", {}},
      {"no number", "x", {}, false, 0, "", {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A directory of its own for each row, so that no file of an earlier row is found by a later
      // one.
      OvoTest::TempDir datastoreRoot;
      Ref<ClusterDatastore> datastore = new ClusterDatastore(datastoreRoot.Path(), 1, "datastore-8", 0);
      const std::string directory = datastoreRoot.Path() + "/.Palisor-HA/OVO-fd-1";
      // mkdir makes one level at a time, so the parent has to come first.
      mkdir((datastoreRoot.Path() + "/.Palisor-HA").c_str(), 0700);
      mkdir(directory.c_str(), 0700);
      auto place = [&](const std::string& name, const std::optional<std::string>& content) {
         const std::string file = directory + "/" + name;
         if (content) {
            OvoTest::TempDir::WriteFile(file, *content);
         } else {
            mkdir(file.c_str(), 0700);
         }
         // The times the rows rely on: 100 for host-a's heartbeat and 1000 for every list. They
         // are set after the content, because writing a file moves its modification time.
         struct timeval times[2] = {{name == "host-a-hb" ? 100 : 1000, 0}, {name == "host-a-hb" ? 100 : 1000, 0}};
         utimes(file.c_str(), times);
      };
      place("host-a-hb", "");
      for (const auto& list : c.lists) {
         place(Files::PowerOnListFileName(list.first), list.second);
      }
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      // The manager is shared by all rows, and the check for exactly one reply needs an empty
      // record.
      manager.replies.clear();
      // Marks where this row's log begins, so a message from an earlier row cannot satisfy the
      // search below.
      const size_t logged = log.Text().size();
      // The 0 in front of the row's text is the retry flag.
      auto stream = Behind(Files::LongForm(datastoreRoot.Path()) + " 0 " + c.request);
      datastore->ProcessHeartbeatRead(master.Get(), *stream);
      if (!c.replied) {
         EXPECT_TRUE(manager.replies.empty());
         EXPECT_TRUE(master->closed) << "the master's connection is closed";
         continue;
      }
      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(master.Get(), manager.replies[0].connection);
      EXPECT_FALSE(master->closed);
      Files::ReadHeartbeatsReply reply;
      std::string problem;
      // A reply with ok 0 must decode too: a failed read still gets a well-formed answer that
      // names the path.
      ASSERT_TRUE(Files::DecodeReadHeartbeatsReply(Payload(manager.replies[0]), reply, problem)) << problem;
      EXPECT_EQ(datastoreRoot.Path(), reply.path);
      EXPECT_EQ(c.ok, reply.ok);
      EXPECT_EQ(c.error, reply.error);
      EXPECT_NE(std::string::npos, log.Text().find(c.line, logged)) << c.line;
      // The exact text also catches a wrong count or a stray field that decoding might let pass.
      if (c.text) {
         EXPECT_EQ(Files::LongForm(datastoreRoot.Path()) + *c.text, manager.replies[0].text);
      }
      // Lists are compared for successful reads; the failing rows with lists pin the whole reply
      // text instead, which shows that no list was sent.
      if (c.ok == 1) {
         EXPECT_EQ(c.reported, reply.powerOnLists);
      }
   }
}

// A reply that a power-on list failed still carries the heartbeats the mount
// host read: the master counts them, and reads the lists again later.
TEST_F(DatastoreHeartbeatTest, AReplyFailedByAPowerOnListStillCountsItsHeartbeats)
{
   Ref<ClusterDatastore> datastore = Make();
   Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
   link->SetPeerName("host-m");
   datastore->AddMountHost(Slave("host-m", link.Get()), true);
   Ref<ClusterSlave> watched = Slave("host-a");
   watched->SetStateForTest(Ivex::Cluster::SLAVE_PARTITIONED);
   datastore->StartSlaveHeartbeatCheck(watched);
   Files::ReadHeartbeatsReply reply;
   reply.path = root.Path();
   // Sets this reply apart from a plain failure: ok is not set, yet the results in it are to be
   // used.
   reply.hasResults = true;
   // Two rounds are needed because the first time, 100, is only recorded; 101 is the change that
   // counts. Both replies are logged as failures, which gives two failure lines but one ALIVE
   // line.
   for (int64_t timestamp : {100, 101}) {
      clock.Advance(15 * kSecond);
      datastore->CheckSlaveHeartbeats(Now());
      reply.changed = {{"host-a", timestamp}};
      Reply(*datastore, link.Get(), reply);
   }
   ASSERT_EQ(2u, link->sent.size());
   EXPECT_EQ(1u, Occurrences(log.Text(), "(NFS) host-a @ host-a is ALIVE")) << log.Text();
   EXPECT_EQ(2u, Occurrences(log.Text(), "Failure for " + root.Path() + " from slave host-m. Retry later."));
   EXPECT_TRUE(manager.powerOnListChanges.empty());
   clock.Advance(15 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(3u, link->sent.size());
   // The list time is still 0 after two failed replies, so the mount host will send the list
   // whatever its file time is.
   EXPECT_EQ((std::vector<Files::PowerOnListQuery>{{"host-a", watched->GetSequence(), 0}}),
             Requests(*link)[2].powerOnLists)
      << "the list is asked for again";
}

// On a cluster file system the heartbeats are keyed by MAC: those of the host
// list, or none when the host UUID's MAC cannot be had (library unbound).
TEST_F(DatastoreHeartbeatTest, ClusterFileSystemHeartbeatsAreKeyedByMac)
{
   // With this type the log names the datastore ULMO instead of NFS, and the keys are MACs instead
   // of host ids.
   Ref<ClusterDatastore> datastore = Make(3);
   Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
   link->SetPeerName("host-m");
   datastore->AddMountHost(Slave("host-m", link.Get()), true);
   Ref<ClusterSlave> listed = slaves.Make("host-a", nullptr, Now(), {"00:50:56:00:00:01", "00:50:56:00:00:02"});
   Ivex::Cluster::SlaveUuid uuid{};
   // A slave that has a host UUID does not fall back to its listed MACs: the address ending in 09
   // must be missing from the request below.
   Ref<ClusterSlave> withUuid = slaves.Make("host-u", nullptr, Now(), {"00:50:56:00:00:09"}, uuid);
   // The return value is the number of slaves now watched, including one without usable keys: 1,
   // then 2, and still 2 when host-a is entered again.
   EXPECT_EQ(1, datastore->StartSlaveHeartbeatCheck(listed));
   EXPECT_EQ(2, datastore->StartSlaveHeartbeatCheck(withUuid));
   EXPECT_EQ(2, datastore->StartSlaveHeartbeatCheck(listed)) << "a second start replaces the record";

   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(1u, link->sent.size());
   EXPECT_EQ((Files::Timestamps{{"00:50:56:00:00:01", 0}, {"00:50:56:00:00:02", 0}}), Requests(*link)[0].timestamps);

   Files::ReadHeartbeatsReply reply;
   reply.ok = 1;
   reply.path = root.Path();
   // One known and one unknown key. The unknown one is logged and passed over, and the other still
   // gets its first reading, since 6 after 5 counts as a heartbeat in the next round.
   reply.changed = {{"00:50:56:00:00:02", 5}, {"00:50:56:00:00:07", 5}};
   Reply(*datastore, link.Get(), reply);
   EXPECT_NE(std::string::npos, log.Text().find("Didn't find 00:50:56:00:00:07"));
   clock.Advance(10 * kSecond);
   datastore->CheckSlaveHeartbeats(Now());
   ASSERT_EQ(2u, link->sent.size());
   reply.changed = {{"00:50:56:00:00:02", 6}};
   Reply(*datastore, link.Get(), reply);
   EXPECT_EQ(1u, Occurrences(log.Text(), "(ULMO) host-a @ 00:50:56:00:00:02 is ALIVE"));

   // The return value says whether other slaves are still watched: true while host-u remains,
   // false once it is gone too.
   EXPECT_TRUE(datastore->StopSlaveHeartbeatCheck(listed));
   EXPECT_FALSE(datastore->StopSlaveHeartbeatCheck(withUuid));

   // Read here, the unbound library answers 2.
   datastore->SetMountedLocally(true, true);
   datastore->StartSlaveHeartbeatCheck(listed);
   datastore->DoCheckHeartbeats();
   EXPECT_EQ(2, datastore->GetIOError());
   EXPECT_NE(std::string::npos, log.Text().find("Reading ULMO heartbeats from "));
}

// The heartbeat region reads MACs in lower case: a slave listed in upper case
// is asked for, and found, under its lower-case key; two spellings of one MAC
// are one key.
TEST_F(DatastoreHeartbeatTest, HostListMacsAreKeyedInLowerCase)
{
   Ref<ClusterDatastore> datastore = Make(3);
   Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
   link->SetPeerName("host-m");
   datastore->AddMountHost(Slave("host-m", link.Get()), true);
   // Mixed spellings on purpose. Its first MAC equals the one host-b lists once both are in lower
   // case, so without folding the request would hold three keys and the clash would go unseen.
   Ref<ClusterSlave> upper = slaves.Make("host-a", nullptr, Now(), {"00:50:56:AA:BB:01", "00:50:56:Aa:bB:02"});
   Ref<ClusterSlave> lower = slaves.Make("host-b", nullptr, Now(), {"00:50:56:aa:bb:01"});
   datastore->StartSlaveHeartbeatCheck(upper);
   datastore->StartSlaveHeartbeatCheck(lower);
   EXPECT_NE(std::string::npos, log.Text().find("MAC 00:50:56:aa:bb:01 of slave host-b is already used by slave host-a"));

   Files::ReadHeartbeatsReply reply;
   reply.ok = 1;
   reply.path = root.Path();
   // First reading, then a change. The replies use lower-case keys, and the missing "Didn't find"
   // line shows that they match the stored ones.
   for (int64_t timestamp : {5, 6}) {
      clock.Advance(10 * kSecond);
      datastore->CheckSlaveHeartbeats(Now());
      reply.changed = {{"00:50:56:aa:bb:01", timestamp}};
      Reply(*datastore, link.Get(), reply);
   }
   ASSERT_EQ(2u, link->sent.size());
   // Two keys for three listed addresses, as the shared one is entered once, for host-a.
   EXPECT_EQ((Files::Timestamps{{"00:50:56:aa:bb:01", 0}, {"00:50:56:aa:bb:02", 0}}), Requests(*link)[0].timestamps);
   EXPECT_EQ(1u, Occurrences(log.Text(), "(ULMO) host-a @ 00:50:56:aa:bb:01 is ALIVE")) << log.Text();
   EXPECT_EQ(0u, Occurrences(log.Text(), "Didn't find"));

   EXPECT_TRUE(datastore->StopSlaveHeartbeatCheck(upper));
   // host-b entered no key of its own but was still counted as watched, so false comes only after
   // it has been stopped as well.
   EXPECT_FALSE(datastore->StopSlaveHeartbeatCheck(lower));
}

// A MAC the host list gives two slaves stays with the slave that entered it
// first; stopping them in either order leaves the other's keys alone.
TEST_F(DatastoreHeartbeatTest, AMacListedForTwoSlavesStaysWithTheFirst)
{
   // Each slave also has a MAC of its own, which shows that a clash on one key does not cost a
   // slave its other keys.
   const std::string shared = "00:50:56:00:00:01";
   const std::string firstOwn = "00:50:56:00:00:02";
   const std::string secondOwn = "00:50:56:00:00:03";
   struct Case {
      const char* what;
      bool firstStopsFirst;
      // The keys of the request after the first stop.
      Files::Timestamps left;
   };
   const Case cases[] = {
      {"the first stops first", true, {{secondOwn, 0}}},
      {"the second stops first", false, {{shared, 6}, {firstOwn, 0}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The log covers both cases, so each one looks only at what was added after this point.
      const size_t logged = log.Text().size();
      Ref<ClusterDatastore> datastore = Make(3);
      Ref<OvoTest::CapturingConnection> link(new OvoTest::CapturingConnection);
      link->SetPeerName("host-m");
      datastore->AddMountHost(Slave("host-m", link.Get()), true);
      Ref<ClusterSlave> first = slaves.Make("host-a", nullptr, Now(), {shared, firstOwn});
      Ref<ClusterSlave> second = slaves.Make("host-b", nullptr, Now(), {shared, secondOwn});
      // The order of these two calls decides who owns the shared key.
      datastore->StartSlaveHeartbeatCheck(first);
      datastore->StartSlaveHeartbeatCheck(second);

      // Two readings of the shared key, then one after the first stop.
      Files::ReadHeartbeatsReply reply;
      reply.ok = 1;
      reply.path = root.Path();
      // One full round: let the interval pass, have the request sent, then answer it. The request
      // leaves before the answer arrives, so it carries the time from the round before.
      auto read = [&](int64_t timestamp) {
         clock.Advance(10 * kSecond);
         datastore->CheckSlaveHeartbeats(Now());
         reply.changed = {{shared, timestamp}};
         Reply(*datastore, link.Get(), reply);
      };
      read(5);
      read(6);
      const std::string text = log.Text().substr(logged);
      EXPECT_NE(std::string::npos,
                text.find("MAC " + shared + " of slave host-b is already used by slave host-a on " + root.Path()))
         << text;
      EXPECT_EQ(1u, Occurrences(text, "(ULMO) host-a @ " + shared + " is ALIVE"));
      EXPECT_EQ(0u, Occurrences(text, "host-b @ " + shared));

      EXPECT_TRUE(datastore->StopSlaveHeartbeatCheck(c.firstStopsFirst ? first : second));
      // The third request still shows 6 for the shared key where that key is left, because the 7
      // arrives only in the answer to it.
      read(7);
      ASSERT_EQ(3u, link->sent.size());
      // Three keys for four listed addresses. The shared key appears once, and every time is 0 as
      // nothing has been read yet.
      EXPECT_EQ((Files::Timestamps{{shared, 0}, {firstOwn, 0}, {secondOwn, 0}}), Requests(*link)[0].timestamps);
      EXPECT_EQ(c.left, Requests(*link)[2].timestamps);
      EXPECT_FALSE(datastore->StopSlaveHeartbeatCheck(c.firstStopsFirst ? second : first));
   }
}


// A process of its own that gives a file a new modification time each time it
// is asked, as a host's agent rewrites its heartbeat file.
class Toucher {
public:
   // Sets up two pipes, one for requests and one for answers, and forks. The child waits in a
   // blocking read, handles one byte at a time and leaves when the request pipe reaches its end.
   explicit Toucher(const std::string& path)
   {
      int ask[2];
      int done[2];
      if (pipe(ask) != 0 || pipe(done) != 0) {
         throw std::runtime_error("pipe failed");
      }
      pid_ = fork();
      if (pid_ == 0) {
         // The child must give up its own copy of the write end. With that still open, its read
         // would never see the end of the pipe, and the destructor would wait forever.
         close(ask[1]);
         close(done[0]);
         int64_t seconds = 1000000;
         char byte;
         while (read(ask[0], &byte, 1) == 1) {
            // Each touch sets a time one second later than the last, starting at 1000001. Two
            // touches in quick succession therefore still differ, however coarse the file system's
            // times are.
            ++seconds;
            struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
            const char status = utimes(path.c_str(), times) == 0 ? 'y' : 'n';
            if (write(done[1], &status, 1) != 1) {
               _exit(1);
            }
         }
         // _exit skips the exit handlers and the flushing of output buffers copied from the
         // parent, so the child does not print the test's pending output a second time.
         _exit(0);
      }
      // The parent keeps one end of each pipe. With the child's answer end closed here, a read in
      // Touch returns instead of hanging if the child has died.
      close(ask[0]);
      close(done[1]);
      ask_ = ask[1];
      done_ = done[0];
   }
   ~Toucher()
   {
      // Closing the request pipe is what ends the child's loop, so it has to come before waitpid;
      // the other way round, both would wait for each other.
      close(ask_);
      close(done_);
      int status = 0;
      waitpid(pid_, &status, 0);
   }
   // A copy would close the same descriptors and wait for the same child a second time.
   Toucher(const Toucher&) = delete;
   Toucher& operator=(const Toucher&) = delete;

   // Blocks until the child has reported, so on true the new time is already on the file and a
   // read that follows will see it.
   bool Touch()
   {
      const char byte = 't';
      char status = 'n';
      return write(ask_, &byte, 1) == 1 && read(done_, &status, 1) == 1 && status == 'y';
   }

private:
   pid_t pid_ = -1;
   int ask_ = -1;
   int done_ = -1;
};

// A slave whose network went silent, watched on a datastore this master reads
// itself: Partitioned while its heartbeat file keeps changing, else Dead.
class SilentSlaveOnDatastore : public OvoTest::RegistryFixture, public ::testing::WithParamInterface<bool> {
protected:
   // Runs once for the suite, before its first test, while the file I/O object is created anew for
   // each test.
   static void SetUpTestSuite() { Ivex::Notifications::InitModule(); }
   void SetUp() override { Ivex::Cluster::ClusterFileIO::Create(); }

   // The cluster manager's share: the slave's datastore checks reach the datastore.
   void ForwardChecks(ClusterDatastore& datastore, const Ref<ClusterSlave>& slave)
   {
      // The registry reports its wishes as text, "start" or "stop" and a path. Calls for other
      // paths or of another kind are passed over.
      for (const std::string& call : host_.TakeDatastoreCalls()) {
         if (call == "start " + root.Path()) {
            datastore.StartSlaveHeartbeatCheck(slave);
         } else if (call == "stop " + root.Path()) {
            datastore.StopSlaveHeartbeatCheck(slave);
         }
      }
   }

   OvoTest::FakeDatastoreManager manager;
   OvoTest::TempDir root;
};

TEST_P(SilentSlaveOnDatastore, IsPartitionedOnlyWhileItsHeartbeatFileChanges)
{
   // The two runs differ in this flag alone, so the different end state must come from the
   // heartbeat file.
   const bool touched = GetParam();
   SetHosts({"host-m", "host-a"}, {root.Path()});
   std::shared_ptr<OvoTest::SlaveEnd> end = Admit("host-a");
   Ref<ClusterSlave> slave = Slave("host-a");
   ASSERT_FALSE(slave.IsNull());
   Ref<ClusterDatastore> datastore = new ClusterDatastore(root.Path(), 1, "datastore-9", 0);
   datastore->SetMountedLocally(true, true);
   // Runs what is already queued, so the loop below begins with an empty queue.
   manager.RunIo();
   const std::string directory = root.Path() + "/.Palisor-HA/OVO-" + manager.faultDomainId;
   mkdir((root.Path() + "/.Palisor-HA").c_str(), 0700);
   mkdir(directory.c_str(), 0700);
   // The name and directory have to match what the datastore looks for. A wrong path would look
   // like a file that never changes, and the touched run would end in Dead.
   const std::string heartbeat = directory + "/" + Files::HeartbeatFileName("host-a");
   OvoTest::TempDir::WriteFile(heartbeat, std::string(8, '\0'));
   // Started once the file exists, because utimes changes a file's times but does not create it.
   Toucher toucher(heartbeat);

   // The connection end stays alive in this variable but stops answering, so the slave falls
   // silent without a disconnect by the test.
   end->answerHeartbeats = false;
   // One pass a second for a minute. The registry goes first, so that a check it starts is in
   // force in the same second, and the touch comes before the check, so that every read that runs
   // finds a time it has not seen.
   for (int second = 1; second <= 60; ++second) {
      clock_.Advance(kSecond);
      Pass();
      ForwardChecks(*datastore, slave);
      if (touched) {
         ASSERT_TRUE(toucher.Touch());
      }
      datastore->CheckSlaveHeartbeats(GetYoxClock()->GetMonotonicTimeMicros());
      manager.RunIo();
   }
   // The whole sequence of reported states is compared, not just the last. A touched slave that
   // was called Dead for a moment on its way to Partitioned would fail here.
   std::vector<std::string> expected = {"Live", "OVOUnreachable", touched ? "Partitioned" : "Dead"};
   EXPECT_EQ(expected, Reported("host-a"));
   EXPECT_EQ(touched ? Ivex::Cluster::SLAVE_PARTITIONED : Ivex::Cluster::SLAVE_DEAD, slave->GetState());
   // An unchanged file is an ordinary reading and not an error, so the Dead verdict must not come
   // with a failed read.
   EXPECT_EQ(0, datastore->GetIOError());
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, SilentSlaveOnDatastore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                            // Gives the two runs readable names in the test output in place of the
                            // default parameter suffix.
                            return info.param ? std::string("Touched") : std::string("Untouched");
                         });

} // namespace
