/*
 * Runs the heartbeat datastore against real files in a temporary directory, with a test clock and
 * a fake host whose work queue is drained by hand. Enable sets a datastore going, a Heartbeat call
 * queues an item when something is due, and running that item does the file I/O, so a test can
 * look at the state in between. Results are read back from the files, from the lock as another
 * process finds it, from the getters and from the captured log. The clean-up tests plant files
 * instead and hand CleanupDir a host list.
 */
#include "agent/cluster/datastore/HBDatastore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/datastore/HeartbeatHost.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::HBDatastore;
using Lattix::Ref;

// Clock values are in microseconds, so 5 * kSecond is 5000000.
constexpr int64_t kSecond = 1000000;
constexpr int kLock = ClusterFileIO::kHostLockFlag;

using FakeHost = OvoTest::FakeHeartbeatHost;

// The debug manager's tags: writes fail with EIO while set.
class FailingWrites : public ClusterFileIO::DebugTagSource {
public:
   // Registration is static, so it reaches the ClusterFileIO the datastore writes through without
   // that object being passed in. The failures last as long as this object's scope.
   FailingWrites() : data_(Ivex::ClusterFileIODebugData::Create())
   {
      data_->SetWriteErrorCode("EIO");
      ClusterFileIO::SetDebugTagSource(this);
   }
   // Sets no source at all rather than the previous one, so two of these must not overlap: the end
   // of the inner one would also end the outer one's failures.
   ~FailingWrites() { ClusterFileIO::SetDebugTagSource(nullptr); }
   bool IsTagEnabled(const std::string& tag) override { return tag == "ClusterFileIO_WritesFail"; }
   void GetTagData(const std::string& tag, Ref<Ivex::DebugData>& out) override
   {
      out = tag == "ClusterFileIO_WritesFail" ? Ref<Ivex::DebugData>(data_.Get()) : Ref<Ivex::DebugData>();
   }

private:
   Ref<Ivex::ClusterFileIODebugData> data_;
};

// Decodes the eight little-endian bytes of a heartbeat file, or gives -1 for any other length, an
// empty file included. The loop starts at the highest byte: for 40 4B 4C 00 00 00 00 00 the value
// grows from 0 to 0x4C, 0x4C4B and 0x4C4B40, which is 5000000, five seconds.
int64_t ReadStamp(const std::string& path)
{
   const std::string bytes = OvoTest::TempDir::Read(path);
   if (bytes.size() != 8) {
      return -1;
   }
   uint64_t value = 0;
   for (int i = 7; i >= 0; --i) {
      // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and
      // would set all the higher bits.
      value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
   }
   return static_cast<int64_t>(value);
}

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path)
{
   struct stat status;
   return stat(path.c_str(), &status) == 0;
}

// Whether another process finds the file's lock taken.
bool LockedForAnotherProcess(const std::string& path)
{
   // A flock belongs to the open file description, so the child has to open the path anew to
   // compete with a lock this process holds. With another thread possibly running, the child
   // should stay limited to plain system calls as here, with no allocation or logging.
   pid_t child = fork();
   if (child == 0) {
      int descriptor = open(path.c_str(), O_RDONLY);
      // Exit code 0 means the file opened and the lock was refused. A missing file exits with 1
      // and so reads as not locked; a false result alone doesn't prove that the file exists. _exit
      // keeps the child from running the test program's exit handlers.
      _exit(descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
   }
   int status = 0;
   // The wait is needed for more than the result: the child inherits copies of this process's
   // descriptors, and a flock lasts until its last copy is closed.
   waitpid(child, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HBDatastoreTest : public ::testing::Test {
protected:
   // The ClusterFileIO instance is made once and then shared by the later tests of the process.
   // Tests that play a second host therefore make their own ClusterFileIO.
   HBDatastoreTest()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      if (!ClusterFileIO::GetInstance()) {
         ClusterFileIO::Create();
      }
   }

   // An enabled heartbeat datastore of the given kind on the temporary directory.
   Ref<HBDatastore> Make(int32_t dsType, const std::string& hostId = "host-1")
   {
      // Only enables the datastore; the heartbeat file comes with the first Pass. The objects made
      // here share the fixture's root and host, so two with the same host id would compete for one
      // file.
      Ref<HBDatastore> heartbeat(new HBDatastore(host, hostId, root.Path()));
      Ref<ClusterDatastore> datastore(new ClusterDatastore(root.Path(), dsType, "datastore-1", 0));
      heartbeat->Enable(*datastore);
      return heartbeat;
   }

   std::string Directory(const std::string& faultDomainId = "fd-1")
   {
      // Must match what the fake host's MakeAgentDirectoryPath builds; the default is also the
      // fake's initial fault domain.
      return root.Path() + "/.Palisor-HA/OVO-" + faultDomainId;
   }

   // One main-loop pass: the heartbeat step and the I/O it queued.
   size_t Pass(HBDatastore& heartbeat)
   {
      // A result of 0 from the whole pass means that no step was due. Items queued by other items
      // are run and counted too.
      heartbeat.Heartbeat();
      return host.RunAll();
   }

   OvoTest::TestClock clock;
   // Several tests search the captured text for messages, so the cluster logger's level is set for
   // the whole fixture.
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::CapturedLog log;
   OvoTest::TempDir root;
   FakeHost host;
};

TEST_F(HBDatastoreTest, TheHeartbeatFileHoldsTheMonotonicTimeIsLockedAndIsRewrittenEveryFiveSeconds)
{
   Ref<HBDatastore> heartbeat = Make(1);
   EXPECT_FALSE(heartbeat->IsHeartbeating());
   ASSERT_EQ(1u, Pass(*heartbeat)) << log.Text();
   const std::string file = Directory() + "/host-1-hb";
   EXPECT_EQ(file, heartbeat->GetHeartbeatFile());
   EXPECT_TRUE(heartbeat->IsHeartbeating());
   EXPECT_EQ(clock.GetMonotonicTimeMicros(), ReadStamp(file));

   struct stat status;
   // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
   // of 022 the expected mode is 0644.
   const mode_t mask = umask(0);
   umask(mask);
   ASSERT_EQ(0, stat(file.c_str(), &status));
   EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
   for (const std::string& directory : {root.Path() + "/.Palisor-HA", Directory()}) {
      ASSERT_EQ(0, stat(directory.c_str(), &status));
      EXPECT_EQ(0700u, status.st_mode & 0777) << directory;
   }

   // Held open: another host's open with the lock flag, and another process, find it taken.
   Ref<ClusterFileIO> otherHost(new ClusterFileIO);
   Ref<ClusterFileIO::File> other;
   // The refused open also asks for O_TRUNC. The first step below writes nothing and still expects
   // the creation stamp, so the refusal must leave the content alone.
   EXPECT_EQ(EBUSY, otherHost->OpenFile(file, O_RDWR | O_CREAT | O_TRUNC | kLock, 0666, other));
   EXPECT_TRUE(LockedForAnotherProcess(file));

   struct Step {
      int64_t advance;
      size_t items;
   };
   const int64_t created = clock.GetMonotonicTimeMicros();
   // The passes fall 4, 5, 9, 10 and 17 seconds after creation, and those at 5, 10 and 17 write.
   // The interval counts from the last write, so 9 is too early, and the late pass at 17 queues
   // one item, with no catching up.
   const Step steps[] = {{4 * kSecond, 0}, {kSecond, 1}, {4 * kSecond, 0}, {kSecond, 1}, {7 * kSecond, 1}};
   int64_t stamp = created;
   for (const Step& step : steps) {
      clock.Advance(step.advance);
      EXPECT_EQ(step.items, Pass(*heartbeat)) << clock.GetMonotonicTimeMicros() - created;
      if (step.items != 0) {
         stamp = clock.GetMonotonicTimeMicros();
      }
      EXPECT_EQ(stamp, ReadStamp(file));
   }
}

TEST_F(HBDatastoreTest, AHeartbeatFileIsStattedForItsModificationTime)
{
   Ref<HBDatastore> heartbeat = Make(1);
   ASSERT_EQ(1u, Pass(*heartbeat)) << log.Text();
   struct stat status;
   ASSERT_EQ(0, stat(heartbeat->GetHeartbeatFile().c_str(), &status));
   // A plain file where the agent directory should be: the stat fails.
   const std::string notADirectory = root.Path() + "/plain";
   std::ofstream(notADirectory) << "x";
   struct Case {
      std::string directory;
      std::string hostId;
      int32_t err;
      std::optional<int64_t> modified;
   };
   // A missing file is not an error: host-2 gives 0 and no time. An error code is kept for a path
   // that can't be examined and for a host id that would leave the directory, which is refused
   // with EINVAL.
   const Case cases[] = {
      {Directory(), "host-1", 0, static_cast<int64_t>(status.st_mtime)},
      {Directory(), "host-2", 0, std::nullopt},
      {notADirectory, "host-1", ENOTDIR, std::nullopt},
      {Directory(), "../x", EINVAL, std::nullopt},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.directory + " " + c.hostId);
      // Preset to a value no case expects, so the cases without a time show that the call clears
      // it.
      std::optional<int64_t> modified = 12345;
      EXPECT_EQ(c.err, HBDatastore::StatHeartbeatFile(c.directory, c.hostId, modified));
      EXPECT_EQ(c.modified, modified);
   }
   EXPECT_NE(std::string::npos, log.Text().find("Failed to stat heartbeat file " + notADirectory + "/host-1-hb: "));
}

TEST_F(HBDatastoreTest, OnARemoteLodexDatastoreWithoutTheAgentDirectoryNothingIsCreated)
{
   // The host tells a remote Lodex datastore from the kind it has determined.
   host.remoteLodex.insert(root.Path());
   Ref<HBDatastore> heartbeat = Make(1);
   // The fake refuses to make the directory in either way it can be asked: ENOENT without
   // createParents, EIO for lodexType 3. The kind given to Make is 1, so just the host's answer
   // marks the datastore as remote.
   Pass(*heartbeat);
   EXPECT_FALSE(heartbeat->IsHeartbeating());
   struct stat status;
   EXPECT_NE(0, stat((root.Path() + "/.Palisor-HA").c_str(), &status));
}

TEST_F(HBDatastoreTest, OnAClusterFileSystemTheFileIsNeverRewrittenAndItsLockIsVerifiedEveryThirtySeconds)
{
   Ref<HBDatastore> heartbeat = Make(3);
   ASSERT_EQ(1u, Pass(*heartbeat));
   const std::string file = Directory() + "/host-1-hb";
   // The file is created empty: on this kind the held lock is the sign of life, not a stamp.
   EXPECT_EQ("", OvoTest::TempDir::Read(file));
   EXPECT_TRUE(heartbeat->IsHeartbeating());
   // A rewrite every five seconds would have been due long before, so zero items here also shows
   // that none is scheduled.
   clock.Advance(29 * kSecond);
   EXPECT_EQ(0u, Pass(*heartbeat));
   EXPECT_EQ(std::string::npos, log.Text().find("Verifying lock for"));
   clock.Advance(kSecond);
   EXPECT_EQ(1u, Pass(*heartbeat));
   EXPECT_NE(std::string::npos, log.Text().find("Verifying lock for " + file)) << log.Text();
   EXPECT_EQ(std::string::npos, log.Text().find("Writing heartbeat for"));
   // Without the cluster file system's library the verification fails: the file goes.
   EXPECT_NE(std::string::npos, log.Text().find("Lock verify for file " + file + " failed: 2")) << log.Text();
   EXPECT_FALSE(heartbeat->IsHeartbeating());
   EXPECT_EQ("", OvoTest::TempDir::Read(file));
}

TEST_F(HBDatastoreTest, AfterAWriteErrorNoHeartbeatIsTriedForSixtySecondsThenTheFileIsCreatedOnTheRetryQueue)
{
   Ref<HBDatastore> heartbeat = Make(1);
   ASSERT_EQ(1u, Pass(*heartbeat));
   const std::string file = Directory() + "/host-1-hb";
   const int64_t written = ReadStamp(file);
   {
      // The block ends the failures before the retry, which has to succeed.
      FailingWrites failing;
      clock.Advance(5 * kSecond);
      EXPECT_EQ(1u, Pass(*heartbeat));
   }
   EXPECT_EQ(EIO, heartbeat->GetIOError());
   EXPECT_FALSE(heartbeat->IsHeartbeating());
   // The error closes the file, which gives up its lock, while the last good stamp stays on disk.
   EXPECT_FALSE(LockedForAnotherProcess(file));
   EXPECT_EQ(written, ReadStamp(file));
   for (int64_t seconds : {5, 30, 59}) {
      // Moves the clock to an exact distance from the failure, whatever has passed already: with 5
      // s gone, the target of 30 advances by 25. The last round stops at 59, and one more second
      // reaches the limit of 60.
      clock.Advance(seconds * kSecond - (clock.GetMonotonicTimeMicros() - heartbeat->GetIOFailTime()));
      heartbeat->Heartbeat();
      EXPECT_EQ(0u, host.Queued()) << seconds;
   }
   clock.Advance(kSecond);
   // Heartbeat is called without running the queue, so the item's retry flag can be checked before
   // the work is done.
   heartbeat->Heartbeat();
   ASSERT_EQ(1u, host.Queued());
   EXPECT_TRUE(host.items.front().retry);
   host.RunAll();
   EXPECT_TRUE(heartbeat->IsHeartbeating());
   EXPECT_EQ(0, heartbeat->GetIOError());
   EXPECT_EQ(clock.GetMonotonicTimeMicros(), ReadStamp(file));
}

TEST_F(HBDatastoreTest, ANewFaultDomainMovesTheHeartbeatFileAtTheNextWriteStep)
{
   Ref<HBDatastore> heartbeat = Make(1);
   ASSERT_EQ(1u, Pass(*heartbeat));
   const std::string oldFile = Directory() + "/host-1-hb";
   const int64_t oldStamp = ReadStamp(oldFile);
   // The fake builds its directory path from this field, so the next call already names the new
   // directory.
   host.faultDomainId = "fd-2";
   clock.Advance(5 * kSecond);
   // The write step finds the directory changed: nothing written, the file closed.
   EXPECT_EQ(1u, Pass(*heartbeat));
   EXPECT_NE(std::string::npos, log.Text().find("Ovo path for datastore " + root.Path() + " changed from " +
                                                Directory() + " to " + Directory("fd-2")))
      << log.Text();
   // The old file is left in place with its last stamp; only its lock is gone.
   EXPECT_EQ(oldStamp, ReadStamp(oldFile));
   EXPECT_FALSE(LockedForAnotherProcess(oldFile));
   EXPECT_FALSE(heartbeat->IsHeartbeating());
   // The next pass creates it in the new directory.
   EXPECT_EQ(1u, Pass(*heartbeat));
   const std::string newFile = Directory("fd-2") + "/host-1-hb";
   EXPECT_EQ(newFile, heartbeat->GetHeartbeatFile());
   EXPECT_EQ(clock.GetMonotonicTimeMicros(), ReadStamp(newFile));
   EXPECT_TRUE(LockedForAnotherProcess(newFile));
}

TEST_F(HBDatastoreTest, ADisableDuringAWriteActsOnlyAfterThatWrite)
{
   struct Case {
      bool removeFiles;
      bool filesKept;
   };
   for (const Case& c : {Case{true, false}, Case{false, true}}) {
      // Each case has a directory of its own, so files kept by one can't satisfy the checks of the
      // next. That is why Make, which uses the fixture's root, doesn't serve here.
      OvoTest::TempDir datastore;
      Ref<HBDatastore> heartbeat(new HBDatastore(host, "host-1", datastore.Path()));
      Ref<ClusterDatastore> record(new ClusterDatastore(datastore.Path(), 1, "datastore-1", 0));
      heartbeat->Enable(*record);
      // Any version other than the one last written makes the fake hand out a list. It is the
      // write step five seconds later that puts it on disk, not the creating pass.
      host.version = 7;
      ASSERT_EQ(1u, Pass(*heartbeat));
      clock.Advance(5 * kSecond);
      heartbeat->Heartbeat();
      ASSERT_EQ(1u, host.Queued());
      const std::string directory = datastore.Path() + "/.Palisor-HA/OVO-fd-1";
      heartbeat->Disable(c.removeFiles);
      EXPECT_EQ(1u, host.Queued()) << "nothing more while the write is in flight";
      // RunAll would go on to the disable step that this write queues, and the state between the
      // two could not be checked. The item is run in place and popped afterwards, which works
      // because push_back on a deque leaves references to its elements valid.
      host.items.front().work();
      host.items.pop_front();
      // The write went through, with the power-on list; the files are still there.
      EXPECT_EQ(clock.GetMonotonicTimeMicros(), ReadStamp(directory + "/host-1-hb"));
      EXPECT_TRUE(Exists(directory + "/host-1-poweron"));
      // A list a crash left under its temporary name goes with the others.
      datastore.Write(".Palisor-HA/OVO-fd-1/host-1-poweron_", "7\n");
      // The one item is the postponed disable, queued by the write when it finished.
      EXPECT_EQ(1u, host.Queued());
      host.RunAll();
      EXPECT_FALSE(heartbeat->IsHeartbeating());
      EXPECT_EQ(c.filesKept, Exists(directory + "/host-1-hb")) << c.removeFiles;
      EXPECT_EQ(c.filesKept, Exists(directory + "/host-1-poweron")) << c.removeFiles;
      EXPECT_EQ(c.filesKept, Exists(directory + "/host-1-poweron_")) << c.removeFiles;
      if (c.filesKept) {
         // Keeping the files still means letting go of the lock, so another process can take it.
         EXPECT_FALSE(LockedForAnotherProcess(directory + "/host-1-hb"));
      }
      // Disabled: no further step.
      clock.Advance(10 * kSecond);
      EXPECT_EQ(0u, Pass(*heartbeat));
      host.version = 0;
   }
}

TEST_F(HBDatastoreTest, ThePowerOnListIsFiveLinesOfVersionIsolationCountAndLengthPrefixedPaths)
{
   const std::string first = "/ulmo/volumes/ds1/vm1.cfg";
   const std::string second = "/ulmo/volumes/ds1/vm2.cfg";
   // Guards the literal length 25 in the expected text below.
   ASSERT_EQ(25u, first.size());
   // The paths are given in reverse and come out sorted, so the text doesn't depend on the order
   // of the input.
   EXPECT_EQ("7\n0\n2\n25 " + first + "\n25 " + second + "\n",
             HBDatastore::FormatPowerOnList(false, {second, first}, 7));
   // With no paths the text ends after the count of 0.
   EXPECT_EQ("8\n1\n0\n", HBDatastore::FormatPowerOnList(true, {}, 8));
}

TEST_F(HBDatastoreTest, ThePowerOnListIsRewrittenOnlyWhenNewerAndThirtySecondsAfterTheLastWrite)
{
   Ref<HBDatastore> heartbeat = Make(1);
   host.version = 7;
   host.vms = {"/ulmo/volumes/ds1/vm1.cfg", "/ulmo/volumes/ds1/vm2.cfg"};
   const std::string file = Directory() + "/host-1-poweron";
   // An old list of an earlier run goes when the heartbeat file is created.
   mkdir((root.Path() + "/.Palisor-HA").c_str(), 0700);
   mkdir(Directory().c_str(), 0700);
   root.Write(".Palisor-HA/OVO-fd-1/host-1-poweron", "stale");
   ASSERT_EQ(1u, Pass(*heartbeat));
   // The creating pass removes the stale list but doesn't write version 7 yet.
   EXPECT_FALSE(Exists(file));

   struct Step {
      const char* what;
      int64_t advance;
      int64_t version;
      bool isolated;
      int32_t handOuts;
      std::string text;
   };
   const std::string seven = "7\n0\n2\n25 /ulmo/volumes/ds1/vm1.cfg\n25 /ulmo/volumes/ds1/vm2.cfg\n";
   const std::string eight = "8\n1\n2\n25 /ulmo/volumes/ds1/vm1.cfg\n25 /ulmo/volumes/ds1/vm2.cfg\n";
   // The passes fall 5, 10, 35, 40 and 75 seconds after creation, and the list is first written at
   // 5. At 35 exactly 30 s have gone by, which is not enough; at 40 it is 35 s and version 8 is
   // written. The hand-out count staying at 1 before that shows the host isn't even asked, since
   // the fake would have answered 8 against 7.
   const Step steps[] = {
      {"the first write step writes it", 5, 7, false, 1, seven},
      {"newer, but written 5 s ago", 5, 8, true, 1, seven},
      {"newer, written 30 s ago", 25, 8, true, 1, seven},
      {"newer, written more than 30 s ago", 5, 8, true, 2, eight},
      {"not newer, 35 s later", 35, 8, true, 2, eight},
   };
   for (const Step& step : steps) {
      host.version = step.version;
      host.isolated = step.isolated;
      clock.Advance(step.advance * kSecond);
      // One item per step in any case: the heartbeat stamp is due each time and the list goes out
      // within the same item.
      EXPECT_EQ(1u, Pass(*heartbeat)) << step.what;
      EXPECT_EQ(step.handOuts, host.handOuts) << step.what;
      EXPECT_EQ(step.text, OvoTest::TempDir::Read(file)) << step.what;
      EXPECT_EQ(step.handOuts == 1 ? 7 : 8, heartbeat->GetPowerOnListVersion()) << step.what;
   }
   EXPECT_TRUE(LockedForAnotherProcess(Directory() + "/host-1-hb"));
   EXPECT_FALSE(LockedForAnotherProcess(file)) << "closed after each write";
}

TEST_F(HBDatastoreTest, APowerOnListHeldElsewhereCountsAsWrittenWithoutTheUpdates)
{
   Ref<HBDatastore> heartbeat = Make(1);
   ASSERT_EQ(1u, Pass(*heartbeat));
   const std::string file = Directory() + "/host-1-poweron";
   Ref<ClusterFileIO> otherHost(new ClusterFileIO);
   Ref<ClusterFileIO::File> held;
   ASSERT_EQ(0, otherHost->OpenFile(file, O_RDWR | O_CREAT | kLock, 0666, held));
   host.version = 7;
   for (int pass = 1; pass <= 2; ++pass) {
      clock.Advance(5 * kSecond);
      EXPECT_EQ(1u, Pass(*heartbeat));
      // Asked again at the next step: the write did not count.
      EXPECT_EQ(pass, host.handOuts);
      // The version stays at 0, which is what makes the fake hand the list out again. The second
      // pass comes after only 5 s, so a refused list doesn't start the 30 s wait.
      EXPECT_EQ(0, heartbeat->GetPowerOnListVersion());
      // A lock on the list is no I/O error: the heartbeat file stays open and its stamp goes on.
      EXPECT_EQ(0, heartbeat->GetIOError());
      EXPECT_TRUE(heartbeat->IsHeartbeating());
      EXPECT_EQ(clock.GetMonotonicTimeMicros(), ReadStamp(Directory() + "/host-1-hb"));
      EXPECT_EQ("", OvoTest::TempDir::Read(file));
   }
   held->Close();
   clock.Advance(5 * kSecond);
   EXPECT_EQ(1u, Pass(*heartbeat));
   EXPECT_EQ(7, heartbeat->GetPowerOnListVersion());
   // Version 7, not isolated, and a count of 0, as the fake has no machines set.
   EXPECT_EQ("7\n0\n0\n", OvoTest::TempDir::Read(file));
}

// The regular files below a directory, however deep.
void CollectFiles(const std::string& directory, std::vector<std::string>& out)
{
   // A directory that can't be opened adds nothing to the result.
   DIR* listing = opendir(directory.c_str());
   if (listing == nullptr) {
      return;
   }
   while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      // Following these two entries would make the recursion endless.
      if (name == "." || name == "..") {
         continue;
      }
      struct stat status;
      const std::string path = directory + "/" + name;
      // lstat doesn't follow links, so a link to a directory is listed rather than entered.
      // Whatever is not a directory is listed too, even when lstat fails.
      if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
         CollectFiles(path, out);
      } else {
         out.push_back(path);
      }
   }
   closedir(listing);
}

TEST_F(HBDatastoreTest, AnOwnIdThatLeavesTheAgentDirectoryGetsNoFileAnywhere)
{
   // The datastore sits two levels down, so "../.." stays inside the temporary directory.
   mkdir((root.Path() + "/a").c_str(), 0700);
   mkdir((root.Path() + "/a/ds").c_str(), 0700);
   // Joined to the agent directory, the first id would name x-hb one level above it.
   for (const std::string hostId : {"a/../../x", "..", ""}) {
      Ref<HBDatastore> heartbeat(new HBDatastore(host, hostId, root.Path() + "/a/ds"));
      Ref<ClusterDatastore> datastore(new ClusterDatastore(root.Path() + "/a/ds", 1, "datastore-1", 0));
      heartbeat->Enable(*datastore);
      host.version = 3;
      // The item is still queued; the id is refused when the work runs.
      EXPECT_EQ(1u, Pass(*heartbeat)) << hostId;
      EXPECT_FALSE(heartbeat->IsHeartbeating()) << hostId;
      EXPECT_EQ(EINVAL, heartbeat->GetIOError()) << hostId;
      heartbeat->Disable(true);
      // No file was opened, so disabling has nothing to close or remove and queues no work.
      EXPECT_EQ(0u, host.RunAll());
   }
   std::vector<std::string> files;
   CollectFiles(root.Path(), files);
   // The message is evaluated only when the check fails, so front() is not called on an empty
   // vector.
   EXPECT_TRUE(files.empty()) << files.front();
   EXPECT_EQ(0, host.handOuts);
}

// Adds what CleanupDir works from: a host list that names the temporary datastore, and planted
// files.
class HBDatastoreCleanupTest : public HBDatastoreTest {
protected:
   // A host list naming, for each host, the temporary datastore as its heartbeat datastore.
   Ref<Ivex::Cluster::ClusterHostList> HostList(const std::vector<std::string>& hostIds)
   {
      std::vector<Ref<Ivex::HostInfo>> hosts;
      for (const std::string& hostId : hostIds) {
         Ref<Ivex::HostInfo> info = OvoTest::MakeHostInfo(hostId, "thumbprint", {"127.0.0.1"});
         info->GetHeartbeatDatastore()->Append(root.Path());
         hosts.push_back(info);
      }
      return Ivex::Cluster::ClusterHostList::Create(OvoTest::MakeHostList("fd-1", 2, hosts), "");
   }

   // The mkdir results are ignored because from the second call on the directories exist already.
   void Plant(const std::string& name)
   {
      mkdir((root.Path() + "/.Palisor-HA").c_str(), 0700);
      mkdir(Directory().c_str(), 0700);
      root.Write(".Palisor-HA/OVO-fd-1/" + name, "x");
   }
};

TEST_F(HBDatastoreCleanupTest, FilesOfHostsNoLongerListedGoUnlessTheirHeartbeatFileIsStillHeld)
{
   // "-poweron_": a list a crash left under its temporary name.
   for (const char* name : {"host-1-hb", "host-1-poweron", "host-1-poweron_", "gone-hb", "gone-poweron",
                            "gone-poweron_", "left-poweron", "half-poweron_", "held-hb", "held-poweron",
                            "held-poweron_", "protectedlist"}) {
      Plant(name);
   }
   Ref<ClusterFileIO> otherHost(new ClusterFileIO);
   Ref<ClusterFileIO::File> held;
   // Opened without O_CREAT, so the file must have been planted before.
   ASSERT_EQ(0, otherHost->OpenFile(Directory() + "/held-hb", O_RDWR | kLock, 0666, held));

   HBDatastore::CleanupDir(host, *HostList({"host-1"}));

   struct Case {
      const char* name;
      bool kept;
   };
   // The lists share the fate of their host's heartbeat file: held-hb is locked, so all three
   // files of that host stay. left-hb and half-hb were never planted; those hosts have only a
   // list, and no heartbeat file may be left behind for them. protectedlist has none of the
   // suffixes and is not touched.
   const Case cases[] = {
      {"host-1-hb", true},       {"host-1-poweron", true}, {"host-1-poweron_", true}, {"gone-hb", false},
      {"gone-poweron", false},   {"gone-poweron_", false}, {"left-poweron", false},   {"left-hb", false},
      {"half-poweron_", false},  {"half-hb", false},       {"held-hb", true},         {"held-poweron", true},
      {"held-poweron_", true},   {"protectedlist", true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.kept, Exists(Directory() + "/" + c.name)) << c.name;
   }
   EXPECT_NE(std::string::npos, log.Text().find("host gone not in host list")) << log.Text();
   // The suffix has to be cut off before the id is looked up, or the list file would be reported
   // as a host named gone-poweron.
   EXPECT_EQ(std::string::npos, log.Text().find("host gone-poweron not in host list")) << log.Text();
   EXPECT_EQ(1, host.cleanupsDone);
   held->Close();
}

// A stranger's heartbeat file is removed while the clean-up still holds it:
// let go first, its host could take it again in the gap and go on
// heartbeating into a removed file.
TEST_F(HBDatastoreCleanupTest, AStrangersHeartbeatFileIsRemovedWhileItIsStillHeld)
{
   Plant("gone-hb");
   Plant("gone-poweron");
   const std::string heartbeatFile = Directory() + "/gone-hb";
   OvoTest::ClusterFiles::SyscallGate gate;
   // The clean-up needs its own thread, as each trapped call stops it until this thread lets the
   // call go on.
   std::thread cleanup([&] {
      OvoTest::YoxThreadContext context;
      if (gate.TrapThisThread({SYS_unlink, SYS_unlinkat})) {
         HBDatastore::CleanupDir(host, *HostList({"host-1"}));
      }
   });
   if (!gate.WaitTrapped()) {
      // Joined before the skip, because destroying a std::thread that is still joinable ends the
      // program.
      cleanup.join();
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   int removals = 0;
   OvoTest::ClusterFiles::SyscallGate::Call call;
   while (gate.Next(call)) {
      // unlink takes the path as its first argument, unlinkat as its second, after the directory
      // descriptor.
      const uint64_t pathArgument = call.number == SYS_unlink ? call.args[0] : call.args[1];
      if (OvoTest::ClusterFiles::SyscallGate::Text(pathArgument) == heartbeatFile) {
         ++removals;
         // The removal is still pending here, so this sees the lock as it is just before the file
         // goes.
         EXPECT_TRUE(LockedForAnotherProcess(heartbeatFile)) << "its host could take it before its removal";
      }
      // Needed for every trapped call, also for other files: a call not let go would leave the
      // clean-up stopped and the join below waiting.
      gate.Let(call);
   }
   cleanup.join();
   EXPECT_EQ(1, removals);
   EXPECT_FALSE(Exists(heartbeatFile));
   EXPECT_FALSE(Exists(Directory() + "/gone-poweron"));
   EXPECT_EQ(1, host.cleanupsDone);
}

TEST_F(HBDatastoreCleanupTest, ARemoteLodexDatastoreOrAMissingDirectoryIsSkipped)
{
   Plant("gone-hb");
   host.remoteLodex.insert(root.Path());
   HBDatastore::CleanupDir(host, *HostList({"host-1"}));
   EXPECT_TRUE(Exists(Directory() + "/gone-hb"));
   EXPECT_NE(std::string::npos, log.Text().find("CleanupDir invoked for remoteLodex datastore : " + root.Path()))
      << log.Text();

   host.remoteLodex.clear();
   // The agent directory path now ends in OVO-fd-other, which doesn't exist, while the planted
   // file sits under fd-1.
   host.faultDomainId = "fd-other";
   HBDatastore::CleanupDir(host, *HostList({"host-1"}));
   EXPECT_TRUE(Exists(Directory() + "/gone-hb"));
   EXPECT_FALSE(Exists(Directory("fd-other"))) << "never created by the clean-up";
   // Both skipped runs still report that they are done.
   EXPECT_EQ(2, host.cleanupsDone);
}

} // namespace
