/*
 * Checks a cluster manager's heartbeat work: the file names it builds, the files it writes, locks
 * and removes in temporary directories, and the datastores it asks about a slave.
 * ClusterManagerHeartbeat starts a manager, then drives it with host lists, datastore
 * notifications and queued election changes while the test clock moves. Results are read from the
 * file system, the datastore counts and the log. SlaveHeartbeatChecks works on recorded service
 * calls instead and compares their number across master passes. Effects can lag behind the call
 * that caused them, so most are awaited as conditions.
 */
#include "agent/cluster/ClusterManagerImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Notifications::DsStateChange;
using Lattix::Ref;
using DsNotification = Ivex::Notifications::Notification<DsStateChange>;

// Clock readings and heartbeat stamps are compared in microseconds, which makes a second
// 1,000,000.
constexpr int64_t kSecond = 1000000;

// A failing stat counts as absent whatever the error, so a path below an unreadable directory
// looks the same as a missing file.
bool Exists(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0;
}

// Decodes the heartbeat file as one 64-bit little-endian number.
int64_t ReadStamp(const std::string& path)
{
   const std::string bytes = OvoTest::TempDir::Read(path);
   if (bytes.size() != 8) {
      // An empty or partly written file gives -1. Waiting for a stamp above 0 therefore also waits
      // for a complete write.
      return -1;
   }
   uint64_t value = 0;
   // The last byte is the most significant and is shifted in first: 01 02 followed by six zero
   // bytes gives 0x0201, or 513. The cast to unsigned char keeps bytes from 0x80 up from
   // sign-extending over the bits already collected.
   for (int i = 7; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
   }
   return static_cast<int64_t>(value);
}

// Whether another process finds the file's lock taken.
bool LockedForAnotherProcess(const std::string& path)
{
   // An flock lock belongs to the open file description. The child opens the path itself, because
   // a descriptor inherited through fork would share the holder's lock and see no conflict.
   pid_t child = fork();
   if (child == 0) {
      int descriptor = open(path.c_str(), O_RDONLY);
      // Exit code 0 means the file opened and its lock was refused as taken; a missing file gives
      // 1 and so reads as not locked. LOCK_NB keeps the child from blocking, and a lock it does
      // obtain ends with the process. _exit skips the exit handlers and static destructors copied
      // from the test process.
      _exit(descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
   }
   int status = 0;
   waitpid(child, &status, 0);
   // A child ended by a signal has no exit code to trust and counts as "not locked".
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs both path builders over the same host ids. An accepted id becomes one entry of the
// directory, as "host-1" becomes "/ds/.Palisor-HA/OVO-fd/host-1-hb"; a refused one yields no path
// and a log line.
TEST(ClusterManagerHeartbeatPaths, AHostIdThatNamesNoSingleEntryOfTheDirectoryGetsNoFile)
{
   OvoTest::CommonTestApp::Get();
   struct Case {
      std::string hostId;
      bool accepted;
   };
   // The id with an embedded null is built with its length, since a plain literal would end at "a"
   // and be accepted. "..x" shows that only the exact names "." and ".." are refused, not a
   // leading pair of dots.
   const Case cases[] = {
      {"host-1", true},   {"", false},         {".", false},  {"..", false},
      {"a/../../x", false}, {"/x", false},     {std::string("a\0b", 3), false},
      {"..x", true},      {"host.1", true},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      for (bool heartbeat : {true, false}) {
         // The marker shows that a refused id leaves the output argument as it was.
         std::string path = "unchanged";
         const bool made = heartbeat ? ClusterManagerImpl::MakeHeartbeatFilePath("/ds/.Palisor-HA/OVO-fd", c.hostId,
                                                                                 path)
                                     : ClusterManagerImpl::MakePowerOnFilePath("/ds/.Palisor-HA/OVO-fd", c.hostId,
                                                                               path);
         EXPECT_EQ(c.accepted, made) << c.hostId;
         EXPECT_EQ(c.accepted ? "/ds/.Palisor-HA/OVO-fd/" + c.hostId + (heartbeat ? "-hb" : "-poweron")
                              : std::string("unchanged"),
                   path);
      }
      // The log is captured anew for each host id, so a warning from an earlier case cannot
      // satisfy this check, and an accepted id must leave none.
      EXPECT_EQ(!c.accepted, log.Text().find("Invalid host id") != std::string::npos) << c.hostId << log.Text();
   }
}

// Reports support so that the host's answer does not keep the heartbeat tests from running.
class VrekInventory : public FakeInventory {
public:
   bool IsVrekSupportedHost() override { return true; }
};

// A started cluster manager of host-b (fault domain "fd-1") whose election
// never runs on its own: the test moves its state and its clock.
class ClusterManagerHeartbeat : public ManagerFixture<VrekInventory> {
protected:
   ClusterManagerHeartbeat()
   {
      // The datastores' own lock steps stay out: with no process-wide manager their I/O
      // has no queue here.
      services_.SetAnswer("UpdateLockState", 0);
      // Both answers are set before the manager exists, so that its first pass already finds them.
      services_.SetAnswer("CheckLockAsSlave", 0);
      CreateManager();
      manager_->Start();
   }
   // Before the recorder goes.
   ~ClusterManagerHeartbeat() override { StopManager(); }

   std::string HeartbeatFile(const OvoTest::TempDir& datastore)
   {
      return datastore.Path() + "/.Palisor-HA/OVO-fd-1/host-b-hb";
   }

   // Moves the clock a second at a time while the manager waits, until the condition holds.
   bool Eventually(const std::function<bool()>& condition)
   {
      // The clock moves only while a thread waits on it, so a step is not spent while the manager
      // is still busy. Waiting thus consumes test time: a condition that needs ten seconds on the
      // test clock takes at least ten steps.
      return WaitUntil([&]() {
         if (clock_.WaitingCount() > 0) {
            clock_.Advance(kSecond);
         }
         return condition();
      });
   }

   // Hands the manager a list for "fd-1" that contains host-a and, unless listed is false, this
   // host with its own heartbeat datastores. The tests raise the version with each list they send.
   void SetHostList(int64_t version, const std::vector<std::string>& ownHeartbeatDatastores, bool listed = true)
   {
      std::vector<Ref<Ivex::HostInfo>> hosts;
      hosts.push_back(OvoTest::MakeHostInfo("host-a", OvoTest::HostThumbprint(), {"127.0.0.3"}));
      if (listed) {
         Ref<Ivex::HostInfo> own = OvoTest::MakeHostInfo("host-b", OvoTest::HostThumbprint(), {"127.0.0.2"});
         for (const std::string& path : ownHeartbeatDatastores) {
            own->GetHeartbeatDatastore()->Append(path);
         }
         hosts.push_back(own);
      }
      manager_->SetHostList(OvoTest::MakeHostList("fd-1", version, hosts));
   }

   // Sends a single change straight to the manager's handler on the test thread. An empty optional
   // leaves the accessibility unstated, which differs from false.
   void Notify(const std::string& path, int32_t changeType, std::optional<bool> accessible)
   {
      std::vector<Ref<DsStateChange>> changes{Ref<DsStateChange>(new DsStateChange(path, changeType, 1))};
      changes[0]->accessible = accessible;
      Ref<DsNotification> notification(new DsNotification(changes.begin(), changes.end()));
      manager_->Handle(notification.Get());
   }

   // Returns the listed heartbeat datastores first and the usable ones second; {2, 1} is two
   // listed with one of them in use.
   std::pair<int32_t, int32_t> Counts()
   {
      int32_t total = 0;
      int32_t usable = 0;
      manager_->GetHeartbeatDatastoreCounts(total, usable);
      return {total, usable};
   }

   // Awaits the pair rather than reading it once, because the counts follow a notification or host
   // list with a delay. The clock may have moved on by the time this returns.
   bool CountsAre(int32_t total, int32_t usable)
   {
      return Eventually([&]() { return Counts() == std::make_pair(total, usable); });
   }

   OvoTest::RaisedLogLevel electionLevel_{Ivex::Cluster::GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::RecordingDatastoreServices services_;
};

// Follows one manager through a chain of states, each step building on the files and counts the
// previous one left. The counts go (0,0), (1,0), (1,1), (2,1), (2,2), (2,1), (1,0), (1,1), (0,0).
TEST_F(ClusterManagerHeartbeat, TheHostListAndTheDatastoresAccessibilityDriveTheHeartbeatFiles)
{
   OvoTest::TempDir ds1;
   OvoTest::TempDir ds2;
   EXPECT_EQ(std::make_pair(0, 0), Counts());
   Notify(ds1.Path(), 2, true);
   manager_->QueueElectionChange(0, Ivex::Cluster::ELECTION_STARTUP, nullptr);
   SetHostList(4, {ds1.Path()});
   // ds1 is listed and accessible, yet it is not usable while the host has no role and nothing has
   // been written.
   ASSERT_TRUE(CountsAre(1, 0)) << log_.Text();

   // In Startup without powered-on VMs nothing is written.
   const int64_t start = clock_.GetMonotonicTimeMicros();
   // Twelve seconds of test time give the manager repeated chances to write, so the missing file
   // below is a decision and not a matter of timing.
   ASSERT_TRUE(Eventually([&]() { return clock_.GetMonotonicTimeMicros() - start >= 12 * kSecond; }));
   EXPECT_FALSE(Exists(HeartbeatFile(ds1)));
   EXPECT_NE(std::string::npos, log_.Text().find("Skipping local heartbeat writes until become master or slave  or "
                                                 "have powered-on vms"));

   // The first pass with a role starts the writes; losing the role does not stop them.
   // The first master pass also cleans the agent directory of a host no longer listed.
   mkdir((ds1.Path() + "/.Palisor-HA").c_str(), 0700);
   // Both levels are made by hand because the file of the unlisted host has to be there before the
   // first master pass.
   mkdir((ds1.Path() + "/.Palisor-HA/OVO-fd-1").c_str(), 0700);
   const std::string gone = ds1.Write(".Palisor-HA/OVO-fd-1/gone-hb", "x");
   manager_->QueueElectionChange(1, Ivex::Cluster::ELECTION_MASTER, nullptr);
   // A positive stamp needs all eight bytes, so this waits for a finished write and not merely for
   // the file to appear.
   ASSERT_TRUE(Eventually([&]() { return ReadStamp(HeartbeatFile(ds1)) > 0; })) << log_.Text();
   EXPECT_TRUE(Eventually([&]() { return !Exists(gone); })) << log_.Text();
   ASSERT_TRUE(CountsAre(1, 1));
   EXPECT_TRUE(LockedForAnotherProcess(HeartbeatFile(ds1)));
   manager_->QueueElectionChange(0, Ivex::Cluster::ELECTION_STARTUP, nullptr);
   const int64_t stamp = ReadStamp(HeartbeatFile(ds1));
   // The stamp has to grow by more than 5,000,000, which takes writes well after the role was
   // given up.
   ASSERT_TRUE(Eventually([&]() { return ReadStamp(HeartbeatFile(ds1)) > stamp + 5 * kSecond; }));

   // A datastore not mounted yet: disabled until it is accessible.
   SetHostList(5, {ds1.Path(), ds2.Path()});
   // ds2 is counted as soon as the list names it, but without an accessibility notification it
   // does not become usable.
   ASSERT_TRUE(CountsAre(2, 1));
   EXPECT_FALSE(Exists(HeartbeatFile(ds2)));
   Notify(ds2.Path(), 2, true);
   ASSERT_TRUE(CountsAre(2, 2)) << log_.Text();
   EXPECT_TRUE(LockedForAnotherProcess(HeartbeatFile(ds2)));

   // Inaccessible: the file is closed, not removed.
   Notify(ds2.Path(), 9, false);
   ASSERT_TRUE(CountsAre(2, 1));
   // The lock is polled separately, since the count can drop before the file is closed.
   EXPECT_TRUE(Eventually([&]() { return !LockedForAnotherProcess(HeartbeatFile(ds2)); }));
   // A removed file would also read as unlocked, so this check tells closing from removal.
   EXPECT_TRUE(Exists(HeartbeatFile(ds2)));

   // Dropped from the list: disabled with its files removed.
   SetHostList(6, {ds2.Path()});
   // ds1 has left the list and ds2 is still inaccessible, which leaves one listed and none usable.
   ASSERT_TRUE(CountsAre(1, 0));
   EXPECT_TRUE(Eventually([&]() { return !Exists(HeartbeatFile(ds1)); })) << log_.Text();
   EXPECT_NE(std::string::npos, log_.Text().find("UpdateLocalHeartbeatInfo: Removing hb datastore " + ds1.Path()));

   // A list without this host empties the table.
   Notify(ds2.Path(), 9, true);
   ASSERT_TRUE(CountsAre(1, 1));
   // Only host-a is in this list. The manager has to drop its datastores and remove the file on
   // ds2 as well.
   SetHostList(7, {}, false);
   ASSERT_TRUE(CountsAre(0, 0));
   EXPECT_TRUE(Eventually([&]() { return !Exists(HeartbeatFile(ds2)); })) << log_.Text();
   EXPECT_NE(std::string::npos,
             log_.Text().find("UpdateLocalHeartbeatInfo: local host host-b not in cluster list"));
}

// Each case starts from a fresh root with the parent, the directory, both or neither in place,
// then compares the result code, the cached path and what exists afterwards.
TEST_F(ClusterManagerHeartbeat, TheAgentDirectoryIsCheckedCreatedOrRefusedAsTheDatastoreAllows)
{
   struct Case {
      const char* what;
      bool parentPresent;
      bool directoryPresent;
      bool createParents;
      int32_t lodexType;
      int32_t result;
      bool directoryAfter;
      const char* line;
   };
   // With createParents false a missing directory stays ENOENT, even for type 3. With it true,
   // type 3 turns a missing parent into EIO and creates nothing, while types 0 and 2 create both
   // levels.
   const Case cases[] = {
      {"present", true, true, false, 0, 0, true, nullptr},
      {"missing, not created", false, false, false, 0, ENOENT, false, nullptr},
      {"missing, created with its parent", false, false, true, 0, 0, true, nullptr},
      {"parent present, created", true, false, true, 0, 0, true, nullptr},
      {"a local Lodex datastore is created", false, false, true, 2, 0, true, nullptr},
      {"a remote Lodex datastore's missing parent", false, false, true, 3, EIO, false,
       "/.Palisor-HA) failed: Converting ENOENT to EIO"},
      {"a remote Lodex datastore, not created", false, false, false, 3, ENOENT, false,
       "/.Palisor-HA/OVO-fd-1) failed with ENOENT"},
   };
   for (const Case& c : cases) {
      OvoTest::TempDir root;
      if (c.parentPresent) {
         mkdir((root.Path() + "/.Palisor-HA").c_str(), 0700);
      }
      if (c.directoryPresent) {
         mkdir((root.Path() + "/.Palisor-HA/OVO-fd-1").c_str(), 0700);
      }
      // The log runs on through the cases; searching from this offset keeps a line of an earlier
      // case from matching.
      const size_t before = log_.Text().size();
      std::string cached;
      EXPECT_EQ(c.result, manager_->EnsureDatastoreDirectory(root.Path(), c.createParents, cached, c.lodexType))
         << c.what;
      const std::string directory = root.Path() + "/.Palisor-HA/OVO-fd-1";
      // The cached path is filled in on success alone, so a caller can take a non-empty value as a
      // directory already checked.
      EXPECT_EQ(c.result == 0 ? directory : std::string(), cached) << c.what;
      EXPECT_EQ(c.directoryAfter, Exists(directory)) << c.what;
      // A refused case must not leave a half-made tree behind: the parent exists only if it was
      // there before or the directory was created.
      EXPECT_EQ(c.parentPresent || c.directoryAfter, Exists(root.Path() + "/.Palisor-HA")) << c.what;
      struct stat status;
      // The mode is checked just where the manager made the directory; one made by the test would
      // prove nothing. The mask 0777 drops the file type bits.
      if (c.directoryAfter && !c.directoryPresent) {
         ASSERT_EQ(0, stat(directory.c_str(), &status));
         EXPECT_EQ(0700u, status.st_mode & 0777) << c.what;
      }
      if (c.line != nullptr) {
         EXPECT_NE(std::string::npos, log_.Text().find(c.line, before)) << c.what << log_.Text().substr(before);
      }
   }
}

// The first half passes a cached value that already matches the datastore's directory and expects
// success without a look at the disk. The second half fails and then fails again.
TEST_F(ClusterManagerHeartbeat, ACachedDirectoryIsTrustedAndAFailureIsNotCached)
{
   OvoTest::TempDir root;
   // Never created: a stat would fail.
   const std::string absent = root.Path() + "/absent";
   std::string cached = absent + "/.Palisor-HA/OVO-fd-1";
   EXPECT_EQ(0, manager_->EnsureDatastoreDirectory(absent, true, cached, 0));
   EXPECT_FALSE(Exists(absent));
   EXPECT_NE(std::string::npos, log_.Text().find("Match for " + cached));

   const std::string file = root.Write("plain", "x");
   std::string none;
   // The root is a plain file, so a path below it fails with ENOTDIR, and asking for the parents
   // to be created does not help.
   EXPECT_EQ(ENOTDIR, manager_->EnsureDatastoreDirectory(file, true, none, 0));
   EXPECT_EQ("", none);
   EXPECT_NE(std::string::npos, log_.Text().find("stat(" + file + "/.Palisor-HA/OVO-fd-1) failed with Not a directory"))
      << log_.Text();
   EXPECT_EQ(ENOTDIR, manager_->EnsureDatastoreDirectory(file, true, none, 0)) << "looked at again";
}

// This host master over ds1 and ds2, and host-a's slave record, whose
// heartbeats a datastore may take to read.
class SlaveHeartbeatChecks : public DatastoreManagerFixture {
protected:
   void SetUp() override
   {
      // The base fixture comes first, and both datastores are made known before the host becomes
      // master, so its passes start with ds1 and ds2 in the table.
      DatastoreManagerFixture::SetUp();
      Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, true, ""}}, true));
      BecomeMaster();
   }

   // The datastores whose slave heartbeats the next two master passes read.
   std::set<std::string> Checked()
   {
      // Takes the number of calls per datastore, lets passes go by and reports those whose number
      // rose. It compares differences because the recorded calls accumulate over the whole test.
      const std::vector<std::string> names = {"ds1", "ds2"};
      std::vector<size_t> before;
      for (const std::string& name : names) {
         before.push_back(Calls(name, "CheckSlaveHeartbeats"));
      }
      const int scans = masterRole_.Scans();
      // The pass under way when the counts were taken can be the first to finish. A second one
      // ensures a pass that began after them.
      EXPECT_TRUE(PassUntil([&]() { return masterRole_.Scans() >= scans + 2; }));
      std::set<std::string> checked;
      for (size_t index = 0; index < names.size(); ++index) {
         if (Calls(names[index], "CheckSlaveHeartbeats") > before[index]) {
            checked.insert(names[index]);
         }
      }
      return checked;
   }

   SlaveRecords records_;
   // The initializer uses records_, so this member has to stay declared after it.
   Ref<Ivex::Cluster::ClusterSlave> slave_ = records_.Make("host-a", "127.0.0.3");
};

// The steps are cumulative: each expected set includes what earlier starts added and stops took
// away. ds1 joins when it answers 1, stays after a stop answered 1 and leaves after a stop
// answered 0.
TEST_F(SlaveHeartbeatChecks, EveryMasterPassReadsTheDatastoresThatTookASlavesCheck)
{
   struct Step {
      const char* what;
      bool start;
      const char* datastore;
      // The datastore's answer to the start (1: it reads the slave there) or
      // to the stop (non-zero: slaves are left to read there).
      int32_t answer;
      // The expected return of a start, which is true for a known datastore even when it answers 0
      // and does not take the slave. Stop steps return nothing and keep the initial true.
      bool started;
      std::set<std::string> checked;
      const char* line;
   };
   const Step steps[] = {
      {"a start on a datastore not in the table", true, "ds9", 0, false, {},
       "StartHBDatastoreChecking: Couldn't find datastore /ulmo/volumes/ds9"},
      {"a start the datastore does not take", true, "ds2", 0, true, {}, nullptr},
      {"a start it takes", true, "ds1", 1, true, {"ds1"}, nullptr},
      {"a start on a second datastore", true, "ds2", 1, true, {"ds1", "ds2"}, nullptr},
      {"an unknown datastore changes nothing", true, "ds9", 0, false, {"ds1", "ds2"}, nullptr},
      {"a stop with slaves left", false, "ds1", 1, true, {"ds1", "ds2"},
       "StopHBDatastoreChecking datastore /ulmo/volumes/ds1 slave host-a"},
      {"a stop with none left", false, "ds1", 0, true, {"ds2"}, nullptr},
      {"a stop on a datastore no longer known", false, "ds9", 0, true, {"ds2"},
       "StopHBDatastoreChecking: datastore /ulmo/volumes/ds9 is no longer known"},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      const std::string path = std::string("/ulmo/volumes/") + step.datastore;
      const char* service = step.start ? "StartSlaveHeartbeatCheck" : "StopSlaveHeartbeatCheck";
      services_.SetAnswer(service, step.answer, path);
      const size_t before = log_.Text().size();
      bool started = true;
      OnMainLoop([&]() {
         if (step.start) {
            started = manager_->StartHBDatastoreChecking(path, slave_.Get());
         } else {
            manager_->StopHBDatastoreChecking(path, slave_.Get());
         }
      });
      EXPECT_EQ(step.started, started);
      // The datastore is asked about the slave's record.
      const std::vector<OvoTest::RecordingDatastoreServices::Call> asked = services_.CallsOf(path, service);
      // A known datastore must have been asked, with the slave's host id; the last call is the
      // current step's, as earlier ones remain in the record. An unknown one must not have been
      // asked at all.
      if (Holds(step.datastore)) {
         ASSERT_FALSE(asked.empty());
         EXPECT_EQ(std::vector<std::string>{"host-a"}, asked.back().arguments);
      } else {
         EXPECT_TRUE(asked.empty());
      }
      EXPECT_EQ(step.checked, Checked());
      if (step.line != nullptr) {
         EXPECT_NE(std::string::npos, log_.Text().find(step.line, before)) << log_.Text().substr(before);
      }
   }
}

} // namespace
