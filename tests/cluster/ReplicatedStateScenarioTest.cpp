/*
 * Runs small clusters of agents, hands the master versioned objects through ManagementClient, and
 * checks what reaches the hosts' files on disk. The cluster scenarios begin alike: NewRun prepares
 * the hosts, FormCluster returns the master's index and fills in the slaves, and the client then
 * talks to the master's directory. From there most checks poll a persisted file until it shows a
 * version or a deadline passes, so a version number is what tells one write from the next. The
 * decoder test needs no cluster and checks the reading code that the other tests rely on.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/YoxXml.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/PersistedFiles.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

// The state the management server gives the master, spread to every agent,
// persisted and kept across restarts, read from the hosts' files with the
// harness's own decoder.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::DecodePersistedFile;
using OvoCluster::HostPersistedVersion;
using OvoCluster::ManagementClient;
using OvoCluster::MonotonicMicros;
using OvoCluster::PersistedFile;
using OvoCluster::RunOptions;
using OvoCluster::WaitPersistedVersion;

using ReplicatedStateScenario = OvoCluster::ClusterScenario;

// The default timers: the master pushes each change to its slaves as it
// takes it, within a main-loop pass (P) and the allowance (S) a loaded
// machine adds.
const OvoCluster::Oracle::Timers kTimers;
// The timers count microseconds and the waits below take milliseconds, hence the division by 1000.
const int kReplicatedMs = static_cast<int>((kTimers.clusterPollInterval + kTimers.allowance) / 1000);

// Declared ahead because the decoder test uses it before its definition at the end.
std::string ZlibOf(const std::string& text);

// The hosts' persisted objects, by host and file name: the decoded text.
using Snapshot = std::map<int, std::map<std::string, std::string>>;

Snapshot TakeSnapshot(const ClusterRun& run)
{
   // Only the decoded text is kept. Existence, mode and decoding errors are not part of a
   // snapshot, so the restart scenario runs ExpectWellFormed on the files before it takes its
   // first one.
   Snapshot snapshot;
   for (int index = 0; index < run.HostCount(); ++index) {
      for (const char* name : {"hostlist", "clusterconfig", "vmmetadata", "kvstore"}) {
         snapshot[index][name] = OvoCluster::ReadHostPersisted(run, index, name).text;
      }
   }
   return snapshot;
}

// One file as the agent writes it: decoded, mode 01600, no "<name>_" left.
void ExpectWellFormed(const ClusterRun& run, int index, const std::string& name)
{
   // Called in loops over hosts and files, so a failure has to name the pair it belongs to.
   SCOPED_TRACE(run.Host(index).id + " " + name);
   PersistedFile file = OvoCluster::ReadHostPersisted(run, index, name);
   // A fatal assertion in a helper leaves only this function: the remaining checks on a missing
   // file are skipped, while the calling test goes on.
   ASSERT_TRUE(file.exists);
   EXPECT_TRUE(file.decoded) << file.error;
   // Octal 01600 is the sticky bit plus read and write for the owner; the comparison is exact, so
   // one extra permission bit fails it.
   EXPECT_EQ(file.mode, 01600u) << std::oct << file.mode;
   EXPECT_FALSE(run.HostFileExists(index, "/etc/opt/quandrel/ovo/" + name + "_"));
   // The host list alone starts with a line naming the host it lies on, so that line must differ
   // from host to host even when the list after it is the same.
   if (name == "hostlist") {
      EXPECT_EQ(file.ownId, run.Host(index).id);
   }
   if (name == "vmmetadata") {
      EXPECT_EQ(file.text.find("protectionList"), std::string::npos) << "the protection list is not persisted";
   }
#ifdef OVO_PELLORN_PROGRAM
   // The agent's own reader prints the length word, then the text.
   if (name != "hostlist" && file.decoded) {
      // The host list is left out above because it has an id line where the other files have a
      // length word.
      EXPECT_EQ(OvoTest::RunCommand(std::string(OVO_PELLORN_PROGRAM) + " " + run.ConfigDirectory(index) + "/" + name),
                std::to_string(file.declaredLength) + "\n" + file.text + "\n");
   }
#endif
}

// The decoder itself, on the layouts the agents' files may have.
TEST(PersistedFileDecoder, ReadsTheLayoutsAndRefusesImpossibleLengths)
{
   // Twenty bytes long, so the correct length word for this text is 20.
   const std::string text = "<obj>version 7</obj>";
   const std::string stream = ZlibOf(text);
   // Builds the four-byte length word, least significant byte first: 20 becomes 14 00 00 00 in
   // hex. The braces make a string of exactly four characters, so zero bytes are kept and do not
   // end it.
   auto word = [](uint32_t length) {
      return std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 24)};
   };
   // The text is the expected result and counts only where decoded is true; what merely labels a
   // failure.
   struct Case {
      const char* what;
      const char* name;
      std::string bytes;
      bool decoded;
      std::string text;
   };
   // The length word must equal the inflated size exactly: for the 20-byte text both 19 and 21 are
   // refused. A zero word with no stream behind it is a valid empty object, whereas a file too
   // short to hold the word, with none or three bytes, is an error.
   const std::vector<Case> cases = {
      {"host list", "hostlist", "host-1\n<list/>", true, "<list/>"},
      {"host list without its line end", "hostlist", "host-1", false, ""},
      {"compressed object", "clusterconfig", word(static_cast<uint32_t>(text.size())) + stream, true, text},
      {"length word only", "clusterconfig", word(0), true, ""},
      {"empty file", "clusterconfig", "", false, ""},
      {"three bytes", "kvstore", "abc", false, ""},
      {"length one short", "vmmetadata", word(static_cast<uint32_t>(text.size() - 1)) + stream, false, ""},
      {"length one long", "vmmetadata", word(static_cast<uint32_t>(text.size() + 1)) + stream, false, ""},
      {"4 GB claimed", "kvstore", word(0xffffffffu) + stream, false, ""},
      {"corrupt stream", "kvstore", word(static_cast<uint32_t>(text.size())) + "not a zlib stream", false, ""},
   };
   for (const Case& c : cases) {
      PersistedFile file = DecodePersistedFile(c.name, c.bytes);
      EXPECT_EQ(file.decoded, c.decoded) << c.what << ": " << file.error;
      if (c.decoded) {
         EXPECT_EQ(file.text, c.text) << c.what;
      }
   }
   // The id line is split off from the text, so it needs its own check beside the table.
   EXPECT_EQ(DecodePersistedFile("hostlist", "host-1\n<list/>").ownId, "host-1");
}

// (a) Each host's list set on each host and, on the master only, the
// configuration, VM metadata and key-value store: every slave's files reach
// the master's versions within 3 s. A slave whose "clusterconfig" was deleted
// fetches it back after a restart; after every agent restarts, every file
// holds what it held.
TEST_F(ReplicatedStateScenario, SlavesFollowTheMastersObjectsAndKeepThemAcrossRestarts)
{
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("replicated-state", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const std::string domain = OvoCluster::RunFaultDomain(run);

   // The host list goes to each host directly, so its version 2 says nothing about replication;
   // the three objects sent to the master below do.
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_EQ(ManagementClient(run.Host(index).directory).SetHostList(*OvoCluster::RunHostList(run, 2)), "ok");
   }
   const ManagementClient client(run.Host(master).directory);
   // Used only for the printed duration. The deadline for the slaves counts from the moment the
   // last answer arrived.
   const int64_t sent = MonotonicMicros();
   EXPECT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 1, {{"qav.config.ovo.testKey", "1"}})),
             "ok");
   EXPECT_EQ(client.SetVmMetadata(*OvoCluster::MakeVmMetadata(domain, 1), false), "ok");
   // This answer has a second word, the outcome of the write among the hosts, where the other
   // setters answer a bare "ok".
   EXPECT_EQ(client.SetKvStore(*OvoCluster::MakeKvStore(domain, 1, {{"color", "blue"}})), "ok true");
   const int64_t answered = MonotonicMicros();
   std::cout << "[cluster] the master's four answers in " << (answered - sent) / 1000 << " ms" << std::endl;

   const std::map<std::string, int64_t> versions = {
      {"hostlist", 2}, {"clusterconfig", 1}, {"vmmetadata", 1}, {"kvstore", 1}};
   for (int index = 0; index < run.HostCount(); ++index) {
      for (const auto& [name, version] : versions) {
         // All hosts and files share one deadline instead of getting a fresh wait each. If the
         // limit were 3000 ms and 1200 ms had gone by since the answers, the next file would get
         // 1800 ms. Once the deadline has passed, the lower bound of 1 ms still lets a file that
         // is already in place be seen.
         const int left = static_cast<int>((answered + kReplicatedMs * 1000 - MonotonicMicros()) / 1000);
         EXPECT_TRUE(WaitPersistedVersion(run, index, name, version, std::max(left, 1)))
            << run.Host(index).id << " " << name << " holds " << HostPersistedVersion(run, index, name);
      }
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      for (const auto& entry : versions) {
         ExpectWellFormed(run, index, entry.first);
      }
   }
   // Taken only after the expected versions were waited for, as a file still on its way would
   // later look like a change made by the restart.
   const Snapshot before = TakeSnapshot(run);

   const int restarted = slaves[0];
   // Removed before the agent is killed and started again, so the new process finds no
   // configuration on its own disk. The client sends nothing in between, which leaves the other
   // hosts as the source of version 1.
   ASSERT_EQ(unlink((run.ConfigDirectory(restarted) + "/clusterconfig").c_str()), 0);
   run.KillAgent(restarted);
   ASSERT_TRUE(run.StartAgent(restarted)) << run.Error();
   EXPECT_TRUE(WaitPersistedVersion(run, restarted, "clusterconfig", 1, 30000))
      << "the restarted slave did not fetch its configuration back";

   // Every agent is down before the first comes back, so no running agent can hand the state to
   // another: what survives must come from the files.
   for (int index = 0; index < run.HostCount(); ++index) {
      run.KillAgent(index);
   }
   ASSERT_GE(OvoCluster::FormCluster(run, slaves, why), 0) << why;
   const Snapshot after = TakeSnapshot(run);
   for (int index = 0; index < run.HostCount(); ++index) {
      for (const auto& entry : versions) {
         EXPECT_EQ(after.at(index).at(entry.first), before.at(index).at(entry.first))
            << run.Host(index).id << " " << entry.first << " changed across the restart";
         // The version is checked beside the text, so two equally empty or unreadable snapshots
         // cannot pass as state that was kept.
         EXPECT_EQ(HostPersistedVersion(run, index, entry.first), entry.second);
      }
   }
}

// (b) Both slaves stopped: the master's write of the key-value store has no
// quorum and answers false after the 10-s wait, yet holds the new version;
// resumed, the slaves' files catch up.
TEST_F(ReplicatedStateScenario, KeyValueStoreWithoutQuorumFailsAfterTenSecondsAndSlavesCatchUp)
{
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("kv-quorum", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const std::string domain = OvoCluster::RunFaultDomain(run);
   const ManagementClient client(run.Host(master).directory);
   // A first write with every slave running shows that the quorum can be reached, so the later "ok
   // false" is down to the stopped slaves.
   ASSERT_EQ(client.SetKvStore(*OvoCluster::MakeKvStore(domain, 1, {{"color", "blue"}})), "ok true");
   // Each slave must hold version 1 on disk before it is stopped, which gives the catch-up to
   // version 2 a known starting point.
   for (int index : slaves) {
      EXPECT_TRUE(WaitPersistedVersion(run, index, "kvstore", 1, kReplicatedMs)) << run.Host(index).id;
   }

   for (int index : slaves) {
      // SIGSTOP freezes the process but leaves its sockets open, so the master meets silence and
      // not a closed connection.
      ASSERT_TRUE(run.SignalAgent(index, SIGSTOP));
   }
   // The client call blocks until the answer comes, so the time around it is the master's wait for
   // its quorum.
   const int64_t start = MonotonicMicros();
   const std::string answer = client.SetKvStore(*OvoCluster::MakeKvStore(domain, 2, {{"color", "green"}}));
   const double seconds = (MonotonicMicros() - start) / 1e6;
   // The slaves are resumed before the answer is judged, and with a non-fatal check, so one failed
   // signal does not keep the other slave frozen.
   for (int index : slaves) {
      EXPECT_TRUE(run.SignalAgent(index, SIGCONT));
   }
   EXPECT_EQ(answer, "ok false");
   // The manager's wait for its quorum; a loaded machine may add its allowance.
   EXPECT_GE(seconds, 9.9);
   EXPECT_LE(seconds, 10.0 + kTimers.allowance / 1e6);
   std::cout << "[cluster] the write without quorum answered after " << seconds << " s" << std::endl;
   EXPECT_TRUE(WaitPersistedVersion(run, master, "kvstore", 2, kReplicatedMs))
      << "the master holds " << HostPersistedVersion(run, master, "kvstore");
   // Nothing is sent again after the resume: version 2 must reach the slaves from the write that
   // was answered false.
   for (int index : slaves) {
      EXPECT_TRUE(WaitPersistedVersion(run, index, "kvstore", 2, 30000))
         << run.Host(index).id << " holds " << HostPersistedVersion(run, index, "kvstore");
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// A failed write of the configuration (the file layer's write fault on the
// harness's word) leaves the old file standing (the "_" file may stay) and
// takes the master's election to Uninitialized; the next good write replaces
// the file and leaves no "_" file.
TEST_F(ReplicatedStateScenario, AFailedWriteLeavesTheOldFileAndTheNextWriteReplacesIt)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   ClusterRun& run = NewRun("write-fault", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const std::string domain = OvoCluster::RunFaultDomain(run);
   const ManagementClient client(run.Host(master).directory);
   ASSERT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 1, {})), "ok");
   ASSERT_TRUE(WaitPersistedVersion(run, master, "clusterconfig", 1, kReplicatedMs));
   // Read once version 1 is known to be on disk; this is the text the failed write must leave
   // untouched.
   const PersistedFile before = OvoCluster::ReadHostPersisted(run, master, "clusterconfig");

   run.SetControl(master, "ClusterFileIO_WritesFail", "EIO");
   // Taken before the request goes out, so that state=0 lines journalled earlier, before the fault
   // could act, are not mistaken for its effect.
   const int64_t faulted = MonotonicMicros();
   // The request is still answered "ok": the answer does not tell whether the file was written, so
   // the failure has to be read from the journal and the file.
   EXPECT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 2, {})), "ok");
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<OvoCluster::JournalLine>& journal) {
      for (const OvoCluster::JournalLine& line : journal) {
         // The space that ends the prefix closes the number, so only state 0 itself matches.
         if (line.monotonicMicros > faulted && OvoCluster::StartsWith(line.Text(), "ClusterState state=0 ")) {
            return true;
         }
      }
      return false;
   }, kReplicatedMs)) << "the failed write did not take the master to Uninitialized";
   // A wait that must time out: the passing case spends the full second here, giving a late write
   // of version 2 the chance to show up.
   EXPECT_FALSE(WaitPersistedVersion(run, master, "clusterconfig", 2, 1000));
   const PersistedFile failed = OvoCluster::ReadHostPersisted(run, master, "clusterconfig");
   EXPECT_EQ(failed.text, before.text);

   run.SetControl(master, "ClusterFileIO_WritesFail", "");
   // Version 3, not 2 again, so that the file proves this write and not a delayed success of the
   // failed one.
   EXPECT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 3, {})), "ok");
   EXPECT_TRUE(WaitPersistedVersion(run, master, "clusterconfig", 3, kReplicatedMs));
   ExpectWellFormed(run, master, "clusterconfig");
   EXPECT_TRUE(run.AgentRunning(master));
}

// The management stand-in's answers to what it cannot take, and the dump.
TEST_F(ReplicatedStateScenario, ManagementRequestsAnswerFaultsAndWriteTheDump)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   ClusterRun& run = NewRun("management", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const ManagementClient client(run.Host(master).directory);
   struct stat status;
   // The mask drops the file type bits that stat reports along with the permissions; what remains
   // must be read and write for the owner alone.
   ASSERT_EQ(stat(client.SocketPath().c_str(), &status), 0);
   EXPECT_EQ(status.st_mode & 0777, 0600u);

   // Only the start of an answer is compared, so a case can settle for "fault " where the wording
   // after it is not pinned down.
   struct Case {
      const char* what;
      std::string body;
      std::string answerStart;
   };
   // Sent as created, with nothing filled in. It is well-formed XML of the right type, so its
   // refusal concerns the content and not the parsing.
   const Lattix::Ref<Ivex::VirtualMachineMetadataUpdate> update(Ivex::VirtualMachineMetadataUpdate::Create());
   // A body is the operation's name on the first line and its argument after it; SetVmMetadata
   // takes one more line, the skip flag, before the XML. The last entry relies on no VM metadata
   // having been accepted in this run.
   const std::vector<Case> cases = {
      {"unknown operation", "Reboot\n", "fault unknown operation"},
      {"not XML", "SetClusterConfig\n<<<", "fault "},
      {"another type", "SetKvStore\n" + Yox::SerializeObjectToXml(OvoCluster::RunHostList(run, 5).Get()),
       "fault "},
      {"skip flag missing", "SetVmMetadata\n", "fault "},
      {"dump into another directory", "DumpDebugInfo\n../etc-ovo/hostlist", "fault not a plain file name"},
      {"first update of the VM metadata",
       "SetVmMetadata\n0\n" + Yox::SerializeObjectToXml(update.Get()),
       "fault Plexo::Fault::InvalidArgument"},
   };
   for (const Case& c : cases) {
      const std::string answer = client.Send(c.body, 5000);
      // Tests for a prefix: an answer shorter than the expected start compares unequal and fails.
      EXPECT_EQ(answer.compare(0, c.answerStart.size(), c.answerStart), 0) << c.what << ": " << answer;
   }
   // Sends the last case once more to check the message text, so the VM metadata case must stay at
   // the end of the list. The same fault is expected again because a refused update does not count
   // as the first one.
   EXPECT_NE(client.Send(cases.back().body, 5000).find("The first update of the VM metadata must be a full update."),
             std::string::npos);
   // A length above the bound ends the connection unanswered; the next one is served.
   EXPECT_EQ(client.SendRaw(std::string("\xff\xff\xff\xff", 4) + "SetKvStore\n", 5000), "error no answer");
   // Also the proof that the agent still serves a new connection after dropping the one before.
   // The plain file name ends up in the host's run directory, where the next line reads it.
   EXPECT_EQ(client.DumpDebugInfo("state.dump"), "ok");
   const std::string dump = OvoTest::TempDir::Read(run.Host(master).directory + "/run/state.dump");
   EXPECT_NE(dump.find("MODULE=ClusterManager"), std::string::npos) << dump.substr(0, 200);
   EXPECT_TRUE(run.AgentRunning(master));
}

std::string ZlibOf(const std::string& text)
{
   // compressBound gives the worst-case size, so the buffer is large enough for the whole stream.
   // The call to compress then overwrites size with the length really used, and the resize cuts
   // off the unused zero bytes, which would otherwise follow the stream in the test files.
   uLongf size = compressBound(static_cast<uLong>(text.size()));
   std::string out(size, '\0');
   compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()));
   out.resize(size);
   return out;
}

} // namespace
