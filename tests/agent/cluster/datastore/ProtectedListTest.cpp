/*
 * Checks the protected list's file format and its I/O from both sides: bytes the writers produce
 * are compared with bytes laid out here by hand, and hand-built files are fed to the reader. A
 * file is a 1024-byte header block followed by one 1024-byte block per slot, and a used slot's
 * record wraps an 856-byte entry. Bytes reads and writes the raw fields, and MakeHeader, MakeEntry
 * and MakeRecord build blocks on top of it, so expected values do not come from the encoder under
 * test. The fixture creates the file I/O instance before a test opens files through it. Failures
 * are injected either through debug tags, with FailingWrites, or by holding single system calls,
 * with SyscallGate.
 */
#include "agent/cluster/datastore/ProtectedList.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;
namespace ProtectedList = Ivex::Cluster::ProtectedList;

using State = ClusterDatastore::VmProtectionState;

// The test's own view of the format: little-endian fields at fixed offsets.
class Bytes {
public:
   // The buffer starts zeroed, so fields that a builder does not set read as 0, which is also what
   // the format expects of gaps and padding.
   explicit Bytes(size_t size) : data(size, 0) {}
   explicit Bytes(std::string text) : data(text.begin(), text.end()) {}

   // Stores the low byte first by shifting, so the layout does not depend on the host's byte
   // order. For example 872 (0x368) becomes 68 03 00 00.
   void Put32(size_t offset, uint32_t value)
   {
      for (int i = 0; i < 4; ++i) {
         data.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
      }
   }
   void Put64(size_t offset, uint64_t value)
   {
      for (int i = 0; i < 8; ++i) {
         data.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
      }
   }
   // Writes a length word and the raw text with no terminator. Only the start offset is
   // bounds-checked, so the caller must leave room for the whole text.
   void PutText(size_t lengthOffset, size_t offset, const std::string& text)
   {
      Put32(lengthOffset, static_cast<uint32_t>(text.size()));
      std::memcpy(&data.at(offset), text.data(), text.size());
   }
   uint32_t Get32(size_t offset) const
   {
      uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
         value |= static_cast<uint32_t>(data.at(offset + i)) << (8 * i);
      }
      return value;
   }
   // The low word comes first, matching Put64.
   uint64_t Get64(size_t offset) const { return Get32(offset) | static_cast<uint64_t>(Get32(offset + 4)) << 32; }
   std::string Text(size_t offset, size_t length) const
   {
      return std::string(reinterpret_cast<const char*>(&data.at(offset)), length);
   }
   // Word sum of [begin, begin + length), checksum word at begin + 12 or + 16 taken as stored.
   uint32_t Sum(size_t begin, size_t length) const
   {
      // Unsigned arithmetic wraps modulo 2^32, as the checksum does. The length must be a multiple
      // of 4, because whole words are read; the callers pass 24 and 872.
      uint32_t sum = 0;
      for (size_t offset = 0; offset < length; offset += 4) {
         sum += Get32(begin + offset);
      }
      return sum;
   }
   // The range is half-open, so an empty range counts as zero.
   bool ZeroFrom(size_t begin, size_t end) const
   {
      for (size_t offset = begin; offset < end; ++offset) {
         if (data.at(offset) != 0) {
            return false;
         }
      }
      return true;
   }
   std::string String() const { return std::string(data.begin(), data.end()); }

   std::vector<uint8_t> data;
};

constexpr uint32_t kMagic = 0xBAFD1949;

// A header block with its checksum, as the test computes it.
Bytes MakeHeader(uint64_t version, int32_t count, uint32_t format = 30)
{
   Bytes header(1024);
   header.Put32(0, kMagic);
   header.Put32(4, format);
   header.Put64(8, version);
   // A negative count is stored as its unsigned pattern, which lets a test plant 0xFFFFFFFF by
   // passing -1.
   header.Put32(20, static_cast<uint32_t>(count));
   // The checksum word at 16 is still 0 here, so the sum covers the 24 header bytes with that word
   // counted as 0. It has to be computed last: a field changed later no longer matches it.
   header.Put32(16, header.Sum(0, 24));
   return header;
}

// One protection entry: cfgPath plus a few values.
Bytes MakeEntry(const std::string& cfgPath, int64_t memory, const std::string& fdId)
{
   Bytes entry(856);
   // Byte 0 marks the memory value at 8 as present. The other optional values keep their marker
   // bytes at 0 and so decode as unset, until a test sets them.
   entry.data[0] = 1;
   entry.Put64(8, static_cast<uint64_t>(memory));
   entry.PutText(196, 200, cfgPath);
   // An empty id stores length 0, which decodes as an unset value rather than as an empty string.
   entry.PutText(712, 716, fdId);
   // With both of these bytes at 1 the entry decodes with pmemFailoverEnabled 1; with both at 0 it
   // decodes as -1.
   entry.data[852] = 1;
   entry.data[853] = 1;
   return entry;
}

// Wraps an entry into a full slot block. An entry damaged before this call still gets a matching
// checksum, so only a check of the entry's own fields can refuse it; damage done to the finished
// record hits the record's checks instead.
Bytes MakeRecord(const Bytes& entry, uint8_t inUse)
{
   Bytes record(1024);
   record.Put32(0, kMagic);
   // The record size counts the 16-byte record header plus the 856-byte entry, 872 in total; the
   // remaining 152 bytes of the block are padding outside the checksum.
   record.Put32(4, 872);
   record.data[8] = inUse;
   std::memcpy(&record.data[16], entry.data.data(), 856);
   // Summed while the word at 12 is still 0, so the stored checksum does not count itself.
   record.Put32(12, record.Sum(0, 872));
   return record;
}

// The debug manager's fault tags as a test sets them.
class FailingWrites : public ClusterFileIO::DebugTagSource {
public:
   FailingWrites()
   {
      OvoTest::StartApiTypes();
      data_ = Ivex::ClusterFileIODebugData::Create();
      data_->SetWriteErrorCode("EIO");
      // Registered last, once the data that GetTagData hands out exists.
      ClusterFileIO::SetDebugTagSource(this);
   }
   // Unregisters, so no pointer to a destroyed object stays behind and later writes succeed again.
   ~FailingWrites() { ClusterFileIO::SetDebugTagSource(nullptr); }

   bool IsTagEnabled(const std::string& tag) override { return tag == "ClusterFileIO_WritesFail"; }
   void GetTagData(const std::string& tag, Ref<Ivex::DebugData>& out) override
   {
      out = tag == "ClusterFileIO_WritesFail" ? data_.Get() : nullptr;
   }

private:
   Ref<Ivex::ClusterFileIODebugData> data_;
};

// Gives each test a temporary directory and a file I/O instance of its own setup.
class ProtectedListTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      ClusterFileIO::Create();
      io = ClusterFileIO::GetInstance();
   }

   // Opens without the host lock. A failure is recorded with EXPECT, since ASSERT cannot be used
   // in a function that returns a value, so callers assert on the returned reference before using
   // it.
   Ref<ClusterFileIO::File> Open(const std::string& path)
   {
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(0, io->OpenFile(path, O_RDWR, 0, file)) << path;
      return file;
   }

   // Sets every value the entry format can carry, so a field that is dropped or misplaced shows up
   // in the comparisons.
   static Ref<State> FullState()
   {
      Ref<State> state(new State);
      state->isProtected = true;
      // All eight bytes differ, so a swapped byte order or a shifted offset cannot go unnoticed.
      state->memReservation = int64_t(0x0102030405060708);
      // A negative value shows that the sign survives the trip through unsigned fields.
      state->cpuReservation = int64_t(-2);
      state->staticMemOverhead = int64_t(77);
      state->stmStartTimeUSecs = int64_t(1700000000000000);
      state->stmVMFailoverPreferredHostId = std::string("host-9");
      state->vmFdId = std::string("fd-4");
      state->agentVmType = int32_t(3);
      state->pmemFailoverEnabled = 1;
      return state;
   }

   Ref<ClusterFileIO> io;
   OvoTest::TempDir directory;
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), 7};
};

TEST_F(ProtectedListTest, AFreshFileIsOneEmptyHeaderBlock)
{
   std::string path = directory.File("protectedlist");
   OvoTest::CapturedLog log;
   ASSERT_EQ(0, ProtectedList::CreateProtectedListFile(path));
   EXPECT_NE(std::string::npos, log.Text().find("Creating protected list file " + path)) << log.Text();

   Bytes file(OvoTest::TempDir::Read(path));
   ASSERT_EQ(1024u, file.data.size());
   EXPECT_EQ(kMagic, file.Get32(0));
   EXPECT_EQ(30u, file.Get32(4));
   EXPECT_EQ(0u, file.Get64(8));
   EXPECT_EQ(0u, file.Get32(20));
   // The checksum is compared with the test's own sum for version 0 and count 0.
   EXPECT_EQ(MakeHeader(0, 0).Get32(16), file.Get32(16));
   EXPECT_TRUE(file.ZeroFrom(24, 1024));
   struct stat status {};
   // The list is built under the path with an underscore appended and then renamed, so a
   // successful creation must leave nothing under that temporary name.
   EXPECT_NE(0, stat((path + "_").c_str(), &status)) << "temporary file left behind";
   // The creator's handle is closed: the file can be opened (and locked) again.
   EXPECT_FALSE(io->IsOpen(path + "_"));
   Ref<ClusterFileIO::File> held;
   EXPECT_EQ(0, io->OpenFile(path, O_RDWR | ClusterFileIO::kHostLockFlag, 0, held));
}

TEST_F(ProtectedListTest, AFailedCreationLeavesNoFile)
{
   struct Case {
      const char* what;
      std::string path;
      bool failWrites;
      int expected;
      std::string line;
   };
   const std::vector<Case> cases = {
      {"missing directory", directory.File("gone/protectedlist"), false, ENOENT,
       "Creation of protected list file " + directory.File("gone/protectedlist") + "_ failed: "},
      // A file without its header would never read back, so it must not become the list.
      {"header write fails", directory.File("protectedlist"), true, EIO,
       "Error writing header to file: " + directory.File("protectedlist") + "_"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      int result = 0;
      // The scope of the failing object covers the creation alone; it is gone before the next case
      // runs.
      if (c.failWrites) {
         FailingWrites failing;
         result = ProtectedList::CreateProtectedListFile(c.path);
      } else {
         result = ProtectedList::CreateProtectedListFile(c.path);
      }
      EXPECT_EQ(c.expected, result) << c.what;
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << c.what << ": " << log.Text();
      struct stat status {};
      // A failed creation must leave neither the list nor its temporary file, whether it failed at
      // the open or after the file had been made.
      EXPECT_NE(0, stat(c.path.c_str(), &status)) << c.what;
      EXPECT_NE(0, stat((c.path + "_").c_str(), &status)) << c.what;
   }
}

// The fresh file is durable before it takes the path: a crash right after
// the rename must not leave an empty list there, which never reads back. A
// failed sync counts as a failed header write.
// The file's header is synced before the file takes the path, and the
// directory after: a list the agent locks and writes never vanishes or reads
// empty after a power loss.
TEST_F(ProtectedListTest, TheFreshFileIsSyncedBeforeItTakesThePathAndItsNameAfter)
{
   struct Case {
      const char* what;
      int fileSyncError;
      int directorySyncError;
      std::vector<std::string> calls;
      int expected;
   };
   const std::vector<Case> cases = {
      {"the syncs succeed", 0, 0, {"fsync file", "rename", "fsync directory"}, 0},
      {"the file's sync fails", EIO, 0, {"fsync file"}, EIO},
      {"the directory's sync fails", 0, EIO, {"fsync file", "rename", "fsync directory"}, EIO},
   };
   const std::string path = directory.File("protectedlist");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // An earlier case may have left its list here, and the check during the file's sync needs
      // the path to be free.
      unlink(path.c_str());
      OvoTest::CapturedLog log;
      OvoTest::ClusterFiles::SyscallGate gate;
      // Differs from the expected results, so a creation that never ran cannot pass as one that
      // succeeded.
      int result = -1;
      // The creation needs its own thread: each trapped call blocks it until this thread answers,
      // so a single thread would wait for itself.
      std::thread creator([&] {
         OvoTest::YoxThreadContext context;
         // Which rename call the C library issues depends on the platform, so the three variants
         // are trapped and recorded alike.
         if (gate.TrapThisThread({SYS_fsync, SYS_rename, SYS_renameat, SYS_renameat2})) {
            result = ProtectedList::CreateProtectedListFile(path);
         }
      });
      if (!gate.WaitTrapped()) {
         // The thread must be joined before the skip returns, because destroying a joinable
         // std::thread ends the process.
         creator.join();
         GTEST_SKIP() << "this kernel offers no system-call listener";
      }
      std::vector<std::string> calls;
      OvoTest::ClusterFiles::SyscallGate::Call call;
      // Handles the calls in the order the creator makes them. The creator stands still between
      // Next and the answer, so the file system can be inspected at exactly that point.
      while (gate.Next(call)) {
         if (call.number != SYS_fsync) {
            calls.push_back("rename");
            gate.Let(call);
            continue;
         }
         struct stat status;
         // The descriptor passed to fsync tells the two syncs apart: a directory or the file. The
         // status is read only if the stat succeeded, as it is not initialized otherwise.
         const bool directorySync = OvoTest::ClusterFiles::SyscallGate::Stat(static_cast<long>(call.args[0]), status) == 0 && S_ISDIR(status.st_mode);
         calls.push_back(directorySync ? "fsync directory" : "fsync file");
         if (!directorySync) {
            // Held: the header is written, the path not yet taken.
            EXPECT_EQ(1024u, OvoTest::TempDir::Read(path + "_").size());
            EXPECT_NE(0, access(path.c_str(), F_OK));
         } else {
            EXPECT_EQ(0, access(path.c_str(), F_OK)) << "the directory is synced after the rename";
         }
         const int error = directorySync ? c.directorySyncError : c.fileSyncError;
         if (error != 0) {
            // The call returns the chosen error to the creator instead of being let through, as if
            // the disk had refused the sync.
            gate.Fail(call, error);
         } else {
            gate.Let(call);
         }
      }
      // Joining first makes the creator's write to result visible here and guarantees that no
      // further call follows.
      creator.join();
      EXPECT_EQ(c.calls, calls);
      EXPECT_EQ(c.expected, result);
      EXPECT_NE(0, access((path + "_").c_str(), F_OK)) << "temporary file left behind";
      // The two sync failures end differently. When the directory's sync fails the rename has
      // already happened, so EIO is returned although a complete list stands at the path; when the
      // file's sync fails the path is never taken.
      if (c.fileSyncError == 0) {
         EXPECT_EQ(MakeHeader(0, 0).String(), OvoTest::TempDir::Read(path));
      } else {
         EXPECT_NE(0, access(path.c_str(), F_OK));
         EXPECT_NE(std::string::npos, log.Text().find("Error writing header to file: " + path + "_")) << log.Text();
      }
   }
}

TEST_F(ProtectedListTest, ChecksumsAreWordSums)
{
   uint8_t block[1024];
   ProtectedList::EncodeHeader(5, 2, block);
   // The version takes two words, 5 and 0, and the checksum word itself adds nothing.
   uint32_t expected = kMagic + 30u + 5u + 0u + 2u;
   Bytes header(std::string(reinterpret_cast<char*>(block), sizeof block));
   EXPECT_EQ(expected, header.Get32(16));

   struct Case {
      std::vector<uint8_t> bytes;
      size_t checksumOffset;
      uint32_t expected;
   };
   // Where the checksum offset is 8 it lies at or beyond the end of the data, so no word is left
   // out. The seven-byte row adds its three tail bytes singly: 1 + 16 + 32 + 48 = 97. In the last
   // row 0xFFFFFFFF + 2 wraps around to 1.
   const std::vector<Case> cases = {
      {{1, 0, 0, 0, 2, 0, 0, 0}, 8, 3},
      // The checksum word counts as 0.
      {{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0}, 4, 3},
      // Tail bytes one by one.
      {{1, 0, 0, 0, 0x10, 0x20, 0x30}, 8, 1 + 0x10 + 0x20 + 0x30},
      {{0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0}, 8, 1},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, ProtectedList::ComputeChecksum(c.bytes.data(), c.bytes.size(), c.checksumOffset))
         << c.bytes.size() << " bytes";
   }
}

TEST_F(ProtectedListTest, TheSameHeaderVersionIsWrittenOnce)
{
   std::string path = directory.File("protectedlist");
   ASSERT_EQ(0, ProtectedList::CreateProtectedListFile(path));
   Ref<ClusterFileIO::File> file = Open(path);
   ASSERT_TRUE(file);
   // This variable holds the version last written and is updated by the writer; the fresh file's
   // header has version 0, so 7 counts as new.
   int64_t stored = 0;
   ASSERT_EQ(0, ProtectedList::WriteProtectedListHeader(*file, stored, 7, 4, "/ulmo/volumes/ds1"));
   EXPECT_EQ(7, stored);
   EXPECT_EQ(MakeHeader(7, 4).String(), OvoTest::TempDir::Read(path));

   OvoTest::CapturedLog log;
   // From here on a write attempt returns EIO, which turns "did not write" into something the
   // result can show.
   FailingWrites failing;
   // A second write would fail: the same version does not write.
   EXPECT_EQ(0, ProtectedList::WriteProtectedListHeader(*file, stored, 7, 5, "/ulmo/volumes/ds1"));
   EXPECT_EQ(std::string::npos, log.Text().find("Returning error code")) << log.Text();
   // A new version does reach the disk, and so fails. A count changed under an unchanged version
   // is not stored, as the call before this one shows, so a caller that changes the count has to
   // raise the version too.
   EXPECT_EQ(EIO, ProtectedList::WriteProtectedListHeader(*file, stored, 8, 5, "/ulmo/volumes/ds1"));
   EXPECT_NE(std::string::npos,
             log.Text().find("Failed to write header for datastore /ulmo/volumes/ds1 - releasing datastore"))
      << log.Text();
   // The failed write left the earlier header whole: version 7 and count 4, not 5.
   EXPECT_EQ(MakeHeader(7, 4).String(), OvoTest::TempDir::Read(path));
}

TEST_F(ProtectedListTest, ARecordLandsAtItsSlotAndClearingLeavesAValidFreeRecord)
{
   std::string path = directory.File("protectedlist");
   ASSERT_EQ(0, ProtectedList::CreateProtectedListFile(path));
   Ref<ClusterFileIO::File> file = Open(path);
   ASSERT_TRUE(file);
   Ref<State> state = FullState();
   const std::string vm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

   OvoTest::CapturedLog log;
   ASSERT_EQ(0, ProtectedList::WriteProtectionRecord(*file, vm, *state, 3, "/ulmo/volumes/ds1"));
   EXPECT_NE(std::string::npos,
             log.Text().find("VM " + vm + " protected; index 3 mem=72623859790382856 cpu=-2 overhead=77 vmFdId=fd-4, "
                             "stmStartTimeUSecs=1700000000000000 stmVMFailoverPreferredHostId=host-9 "
                             "agentVmType=3 pmemFailoverEnabled = 1"))
      << log.Text();
   Bytes written(OvoTest::TempDir::Read(path));
   // Slot n starts at 1024 * (n + 1), so slot 3 starts at 4096 and the file grows to five blocks.
   ASSERT_EQ(5u * 1024, written.data.size());
   // Slots 0 to 2 were never written; the gap reads as zeros and does not hold valid records.
   EXPECT_TRUE(written.ZeroFrom(1024, 4096));
   EXPECT_EQ(kMagic, written.Get32(4096));
   EXPECT_EQ(872u, written.Get32(4096 + 4));
   EXPECT_EQ(1, written.data[4096 + 8]);
   EXPECT_TRUE(written.ZeroFrom(4096 + 9, 4096 + 12));
   uint32_t checksum = written.Get32(4096 + 12);
   // Sum includes the stored checksum, so subtracting it once gives the sum with that word as 0.
   // Both steps wrap modulo 2^32, so the comparison holds even when the sum overflowed.
   EXPECT_EQ(checksum, written.Sum(4096, 872) - checksum);
   // The entry starts 16 bytes into the record, and the path text 200 bytes into the entry.
   EXPECT_EQ(vm, written.Text(4096 + 16 + 200, vm.size()));
   EXPECT_TRUE(written.ZeroFrom(4096 + 872, 5 * 1024));

   ASSERT_EQ(0, ProtectedList::ClearProtectionRecord(*file, 3, "/ulmo/volumes/ds1"));
   Bytes cleared(OvoTest::TempDir::Read(path));
   ASSERT_EQ(5u * 1024, cleared.data.size());
   // Clearing does not simply zero the block: it writes a record with correct magic, size and
   // checksum, an in-use byte of 0 and a blank entry, which the reader can tell from damage.
   EXPECT_EQ(MakeRecord(Bytes(856), 0).String(), cleared.String().substr(4096));
   // Writing and clearing records leaves the header alone, so the version and count need a header
   // write of their own.
   EXPECT_EQ(MakeHeader(0, 0).String(), cleared.String().substr(0, 1024));

   // Slot -1 would overwrite the header.
   EXPECT_EQ(EINVAL, ProtectedList::ClearProtectionRecord(*file, -1, "/ulmo/volumes/ds1"));
   EXPECT_EQ(MakeHeader(0, 0).String(), OvoTest::TempDir::Read(path).substr(0, 1024));
}

TEST_F(ProtectedListTest, EveryEntryFieldHasItsOffset)
{
   const std::string vm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
   uint8_t entry[856];
   // Filled with a nonzero pattern, so a gap byte that the encoder fails to clear shows up below.
   std::memset(entry, 0xEE, sizeof entry);
   ASSERT_TRUE(ProtectedList::EncodeEntry(vm, *FullState(), entry, sizeof entry));
   Bytes bytes(std::string(reinterpret_cast<char*>(entry), sizeof entry));

   struct Field {
      size_t offset;
      size_t size;
      uint64_t value;
   };
   // Most optional numbers have a marker byte 8 or 4 bytes ahead of the value, as with 0 and 8 or
   // 844 and 848. Texts have a length word right before them: 6 at 64 for "host-9" and 4 at 712
   // for "fd-4".
   const std::vector<Field> fields = {
      {0, 1, 1},   {8, 8, 0x0102030405060708},   {16, 1, 1}, {24, 8, static_cast<uint64_t>(-2)},
      {32, 1, 1},  {40, 8, 77},                  {48, 1, 1}, {56, 8, 1700000000000000},
      {64, 4, 6},  {196, 4, vm.size()},          {712, 4, 4}, {844, 1, 1},
      {848, 4, 3}, {852, 1, 1},                  {853, 1, 1},
   };
   // Marks the bytes that a field or text accounts for. The bytes left over are gaps or the unused
   // end of a text area, and they must be 0, because they enter the record's checksum and land on
   // disk.
   std::vector<bool> covered(856, false);
   for (const Field& f : fields) {
      uint64_t value = f.size == 1 ? bytes.data[f.offset] : f.size == 4 ? bytes.Get32(f.offset) : bytes.Get64(f.offset);
      EXPECT_EQ(f.value, value) << "offset " << f.offset;
      for (size_t i = 0; i < f.size; ++i) {
         covered[f.offset + i] = true;
      }
   }
   struct Text {
      size_t offset;
      size_t area;
      std::string text;
   };
   const std::vector<Text> texts = {{68, 128, "host-9"}, {200, 512, vm}, {716, 128, "fd-4"}};
   for (const Text& t : texts) {
      EXPECT_EQ(t.text, bytes.Text(t.offset, t.text.size()));
      for (size_t i = 0; i < t.text.size(); ++i) {
         covered[t.offset + i] = true;
      }
   }
   for (size_t offset = 0; offset < 856; ++offset) {
      if (!covered[offset]) {
         EXPECT_EQ(0, bytes.data[offset]) << "gap byte at " << offset;
      }
   }

   // Unset values leave only the path.
   Ref<State> empty(new State);
   // The buffer still holds the full entry from above, so this also shows that encoding clears
   // what was there before.
   ASSERT_TRUE(ProtectedList::EncodeEntry(vm, *empty, entry, sizeof entry));
   Bytes expected(856);
   expected.PutText(196, 200, vm);
   EXPECT_EQ(expected.String(), std::string(reinterpret_cast<char*>(entry), sizeof entry));
}

TEST_F(ProtectedListTest, AnEntryDecodesFromTheTestsOwnBytes)
{
   // Built without the encoder, so a mistake shared by encoder and decoder cannot cancel itself
   // out.
   Bytes entry = MakeEntry("/ulmo/volumes/ds2/a b/a.cfg", 4096, "fd-1");
   entry.data[48] = 1;
   entry.Put64(56, 123);
   entry.PutText(64, 68, "host-3");
   entry.data[844] = 1;
   entry.Put32(848, static_cast<uint32_t>(-5));
   std::string cfgPath;
   Ref<State> state(new State);
   ASSERT_TRUE(ProtectedList::DecodeEntry(entry.data.data(), entry.data.size(), cfgPath, *state));
   EXPECT_EQ("/ulmo/volumes/ds2/a b/a.cfg", cfgPath);
   EXPECT_EQ(state->memReservation, 4096);
   // The marker byte at 16 is still 0, so the value counts as unset instead of being read as 0.
   EXPECT_FALSE(state->cpuReservation.IsSet());
   EXPECT_FALSE(state->staticMemOverhead.IsSet());
   EXPECT_EQ(state->stmStartTimeUSecs, 123);
   EXPECT_EQ(state->stmVMFailoverPreferredHostId, std::string("host-3"));
   EXPECT_EQ(state->vmFdId, std::string("fd-1"));
   EXPECT_EQ(state->agentVmType, -5);
   EXPECT_EQ(1, state->pmemFailoverEnabled);

   // An empty string is unset; a free entry decodes as an empty path.
   Bytes free(856);
   // The state still holds the values of the first decode, so the checks below also show that
   // decoding resets fields the entry does not set.
   ASSERT_TRUE(ProtectedList::DecodeEntry(free.data.data(), free.data.size(), cfgPath, *state));
   EXPECT_EQ("", cfgPath);
   EXPECT_FALSE(state->vmFdId.IsSet());
   EXPECT_FALSE(state->memReservation.IsSet());
   EXPECT_EQ(-1, state->pmemFailoverEnabled);
}

TEST_F(ProtectedListTest, AnEntryWithALengthOutsideItsAreaIsRefused)
{
   struct Case {
      size_t lengthOffset;
      int32_t length;
      bool accepted;
   };
   // A length may fill its area but not pass it. The path area runs from 200 to 711, just before
   // the length word at 712; the two 128-byte areas run from 68 to 195 and from 716 to 843. One
   // byte more would reach into the next field. Lengths are signed, so negative ones are refused
   // as well.
   const std::vector<Case> cases = {
      {196, -1, false}, {196, 513, false}, {196, 512, true}, {196, 0, true}, {196, INT32_MIN, false},
      {712, -1, false}, {712, 129, false}, {712, 128, true},
      {64, -1, false},  {64, 129, false},  {64, 128, true},
   };
   for (const Case& c : cases) {
      Bytes entry = MakeEntry("/ulmo/volumes/ds1/vm/vm.cfg", 1, "fd");
      entry.Put32(c.lengthOffset, static_cast<uint32_t>(c.length));
      std::string cfgPath = "kept";
      Ref<State> state(new State);
      EXPECT_EQ(c.accepted, ProtectedList::DecodeEntry(entry.data.data(), entry.data.size(), cfgPath, *state))
         << "length " << c.length << " at " << c.lengthOffset;
   }
   Bytes entry = MakeEntry("/ulmo/volumes/ds1/vm/vm.cfg", 1, "fd");
   std::string cfgPath;
   Ref<State> state(new State);
   // One byte less than an entry needs.
   EXPECT_FALSE(ProtectedList::DecodeEntry(entry.data.data(), 855, cfgPath, *state));

   // Values too long for their area are not written at all.
   struct Long {
      std::string cfgPath;
      std::string fdId;
      std::string host;
   };
   // Each row exceeds one area by a single byte and keeps the other texts within bounds.
   const std::vector<Long> longs = {
      {std::string(513, 'p'), "", ""}, {"p", std::string(129, 'f'), ""}, {"p", "", std::string(129, 'h')}};
   for (const Long& l : longs) {
      Ref<State> values(new State);
      values->vmFdId = l.fdId;
      values->stmVMFailoverPreferredHostId = l.host;
      uint8_t buffer[856];
      // The pattern at both ends must survive, which shows that the lengths are checked before the
      // buffer is cleared or filled.
      std::memset(buffer, 0x5A, sizeof buffer);
      EXPECT_FALSE(ProtectedList::EncodeEntry(l.cfgPath, *values, buffer, sizeof buffer));
      EXPECT_EQ(0x5A, buffer[0]);
      EXPECT_EQ(0x5A, buffer[855]);
   }
   uint8_t shortBuffer[855];
   EXPECT_FALSE(ProtectedList::EncodeEntry("p", *FullState(), shortBuffer, sizeof shortBuffer));
}

TEST_F(ProtectedListTest, AFileReadsBackWithItsValidation)
{
   const std::string vm1 = "/ulmo/volumes/ds1/vm1/vm1.cfg";
   const std::string vm3 = "/ulmo/volumes/ds1/vm3/vm3.cfg";
   // Version 9 with three slots, the middle one free: four blocks, 4096 bytes, the size that the
   // header's count of 3 calls for.
   const std::string good =
      MakeHeader(9, 3).String() + MakeRecord(MakeEntry(vm1, 100, "fd-1"), 1).String() +
      MakeRecord(Bytes(856), 0).String() + MakeRecord(MakeEntry(vm3, 300, ""), 1).String();

   Bytes badChecksum = MakeHeader(9, 3);
   // Changes only the checksum; the fields it covers stay correct.
   badChecksum.Put32(16, badChecksum.Get32(16) + 1);
   Bytes badMagic(1024);
   badMagic.Put32(0, 0xBAFD1948);
   badMagic.Put32(4, 30);
   // The checksum fits the wrong magic, so only the magic check can refuse this header.
   badMagic.Put32(16, badMagic.Sum(0, 24));
   std::string rest = good.substr(1024);

   // A file a torn write left short of a block, or with part of one, is read
   // by its whole blocks: what is missing or torn is a damaged slot, read as
   // free and left so on disk, and the list stays.
   const std::string freeSlot = MakeRecord(Bytes(856), 0).String();

   struct Case {
      const char* what;
      std::string contents;
      int32_t result;
      std::string line;
      size_t slots;
      // The file after the read; none: unchanged.
      std::optional<std::string> after = std::nullopt;
      // vm3's slot was damaged and freed.
      bool damaged = false;
   };
   // The expected size is (count + 1) * 1024 with the count taken as unsigned: 0xFFFFFFFF gives
   // 4294967296 * 1024 = 4398046511104. The limit for missing slots sits between the last two
   // rows: with three slots present, a count of 1027 lacks 1024 and is read, while 1031 lacks 1028
   // and is refused. In the "one byte over" row the partial block past the list is filled up to a
   // valid free record.
   const std::vector<Case> cases = {
      {"good", good, ProtectedList::kReadOk, "Read list format from @ version 30, dw version 9", 3},
      {"one spare block", good + std::string(1024, '\0'), ProtectedList::kReadOk, "", 3},
      {"empty list", MakeHeader(0, 0).String(), ProtectedList::kReadOk, "", 0},
      {"header checksum", badChecksum.String() + rest, ProtectedList::kReadCorrupt,
       "Check sum mismatch for protected list file header for file @", 0},
      {"magic", badMagic.String() + rest, ProtectedList::kReadCorrupt, "Bad magic number in protected list file @", 0},
      {"format 29", MakeHeader(9, 3, 29).String() + rest, ProtectedList::kReadBadFormatVersion,
       "Bad version number (29 != 30) in protected list file @", 0},
      {"a slot short", good.substr(0, 3 * 1024), ProtectedList::kReadOk,
       "protected list file has wrong size: actual=3072, expected=4096) - reading its whole blocks", 3,
       std::nullopt, true},
      {"the last slot torn", good.substr(0, 3 * 1024 + 500), ProtectedList::kReadOk, "badEntry true for index 2", 3,
       std::nullopt, true},
      {"two slots short", good.substr(0, 2 * 1024), ProtectedList::kReadOk, "Short read from protected list file @",
       3, std::nullopt, true},
      {"one byte over", good + std::string(1, '\0'), ProtectedList::kReadOk,
       "protected list file has wrong size: actual=4097, expected=4096) - reading its whole blocks", 3,
       good + freeSlot},
      // Less than a header holds nothing to keep: made anew.
      {"short header", good.substr(0, 1000), ProtectedList::kReadCorrupt,
       "Short read of header from protected list file @", 0},
      // Refused on the count before a slot table is made for it.
      {"count 0xFFFFFFFF", MakeHeader(9, -1).String(), ProtectedList::kReadCorrupt,
       "protected list file has wrong size: actual=1024, expected=4398046511104)", 0},
      {"count 0x7FFFFFFF", MakeHeader(9, 0x7FFFFFFF).String() + rest, ProtectedList::kReadCorrupt,
       "protected list file has wrong size: actual=4096, expected=2199023255552)", 0},
      // No torn write lacks more than a batch of blocks: the bound on what a read writes.
      {"1028 slots short", MakeHeader(9, 1031).String() + rest, ProtectedList::kReadCorrupt,
       "protected list file has wrong size: actual=4096, expected=1056768)", 0},
      {"1024 slots short", MakeHeader(9, 1027).String() + rest, ProtectedList::kReadOk,
       "protected list file has wrong size: actual=4096, expected=1052672) - reading its whole blocks", 1027,
       std::nullopt, true},
   };
   for (const Case& c : cases) {
      std::string path = directory.Write(std::string("list-") + c.what, c.contents);
      std::string line = c.line;
      // The tables are built before the files exist, so '@' stands for the path that the log line
      // should name. An empty line matches whatever was logged.
      if (line.find('@') != std::string::npos) {
         line.replace(line.find('@'), 1, path);
      }
      Ref<ClusterFileIO::File> file = Open(path);
      ASSERT_TRUE(file) << c.what;
      OvoTest::CapturedLog log;
      ProtectedList::Contents contents;
      // Starts at -1 so that the check proves the reader set it. Damaged contents are reported
      // through the return value alone, and error stays 0 for them too.
      int error = -1;
      EXPECT_EQ(c.result, ProtectedList::ReadProtectedList(*file, contents, error)) << c.what;
      EXPECT_EQ(0, error) << c.what;
      EXPECT_NE(std::string::npos, log.Text().find(line)) << c.what << ": " << log.Text();
      // This has to stop the test on a mismatch, since the slots are indexed below.
      ASSERT_EQ(c.slots, contents.slots.size()) << c.what;
      EXPECT_EQ(c.after.value_or(c.contents), OvoTest::TempDir::Read(path)) << c.what << ": written only to repair";
      EXPECT_EQ(c.damaged, !contents.damagedSlots.empty()) << c.what;
      // The long list of 1027 slots and the refused files skip these checks; the three-slot cases
      // share the same first slot.
      if (c.slots == 3) {
         EXPECT_EQ(9, contents.protectionListVersion);
         ASSERT_TRUE(contents.slots[0].state);
         EXPECT_EQ(vm1, contents.slots[0].cfgPath);
         EXPECT_EQ(contents.slots[0].state->memReservation, 100);
         EXPECT_EQ(contents.slots[0].state->vmFdId, std::string("fd-1"));
         // The records carry no version of their own, so each state takes the header's.
         EXPECT_EQ(9u, contents.slots[0].state->version);
         EXPECT_TRUE(contents.slots[0].state->isProtected);
         EXPECT_FALSE(contents.slots[1].state);
         EXPECT_EQ(!c.damaged, static_cast<bool>(contents.slots[2].state)) << c.what;
         if (!c.damaged) {
            EXPECT_EQ(vm3, contents.slots[2].cfgPath);
            EXPECT_FALSE(contents.slots[2].state->vmFdId.IsSet());
         }
      }
      EXPECT_EQ(0, file->Close());
   }
}

TEST_F(ProtectedListTest, ADamagedSlotIsReadFreeLeftAsItIsAndTheOthersStillLoad)
{
   const std::string vm1 = "/ulmo/volumes/ds1/vm1/vm1.cfg";
   const std::string vm3 = "/ulmo/volumes/ds1/vm3/vm3.cfg";
   Bytes wrongChecksum = MakeRecord(MakeEntry("/ulmo/volumes/ds1/vm2/vm2.cfg", 200, ""), 1);
   // Flips one bit of the stored checksum and leaves the data as it was.
   wrongChecksum.Put32(12, wrongChecksum.Get32(12) ^ 1);
   Bytes wrongSize = MakeRecord(MakeEntry(vm1, 100, ""), 1);
   wrongSize.Put32(4, 871);
   // The old checksum has to be zeroed before summing again, or it would be added into the new
   // one. With a matching checksum, only the size of 871 is wrong.
   wrongSize.Put32(12, 0);
   wrongSize.Put32(12, wrongSize.Sum(0, 872));
   Bytes longPath = MakeEntry(vm1, 100, "");
   longPath.Put32(196, 513);
   Bytes negativeId = MakeEntry(vm1, 100, "");
   negativeId.Put32(712, static_cast<uint32_t>(-1));
   Bytes wrongMagic = MakeRecord(MakeEntry(vm1, 100, ""), 1);
   // The checksum is left stale here, yet the log must still name the magic as the reason.
   wrongMagic.Put32(0, 0x12345678);
   Bytes longId = MakeEntry(vm1, 100, "");
   longId.Put32(712, 129);
   Bytes longHost = MakeEntry(vm1, 100, "");
   longHost.Put32(64, 129);

   struct Case {
      const char* what;
      Bytes slot;
      std::string line;
   };
   const std::vector<Case> cases = {
      {"checksum", wrongChecksum, "Corrupted protected list entry 1 - checksum mismatch"},
      {"size", wrongSize, "protected list entry 1 is of wrong size (871 != 872)"},
      {"magic", wrongMagic, "Bad magic number in protected list entry 1"},
      {"path length", MakeRecord(longPath, 1), "Invalid path length in protected list record"},
      {"negative id length", MakeRecord(negativeId, 1), "Invalid path length in protected list record"},
      {"fault-domain id length 129", MakeRecord(longId, 1), "Invalid path length in protected list record"},
      {"preferred host length 129", MakeRecord(longHost, 1), "Invalid path length in protected list record"},
   };
   for (const Case& c : cases) {
      // The damaged record sits between two good ones, so the checks cover both the slot read
      // before it and the one read after it.
      std::string contents = MakeHeader(4, 3).String() + MakeRecord(MakeEntry(vm1, 100, ""), 1).String() +
                             c.slot.String() + MakeRecord(MakeEntry(vm3, 300, ""), 1).String();
      std::string path = directory.Write(std::string("list-") + c.what, contents);
      Ref<ClusterFileIO::File> file = Open(path);
      ASSERT_TRUE(file) << c.what;
      OvoTest::CapturedLog log;
      ProtectedList::Contents read;
      int error = -1;
      EXPECT_EQ(ProtectedList::kReadOk, ProtectedList::ReadProtectedList(*file, read, error)) << c.what;
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << c.what << ": " << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("badEntry true for index 1")) << c.what;
      ASSERT_EQ(3u, read.slots.size()) << c.what;
      EXPECT_TRUE(read.slots[0].state) << c.what;
      EXPECT_FALSE(read.slots[1].state) << c.what;
      EXPECT_EQ("", read.slots[1].cfgPath) << c.what;
      ASSERT_TRUE(read.slots[2].state) << c.what;
      EXPECT_EQ(vm3, read.slots[2].cfgPath) << c.what;
      // The slot is reported as damaged as well as free, so a caller can tell it from a slot that
      // was released properly.
      EXPECT_EQ(std::set<int32_t>{1}, read.damagedSlots) << c.what;
      // The next reader finds the damage too.
      EXPECT_EQ(contents, OvoTest::TempDir::Read(path)) << c.what;
      EXPECT_EQ(0, file->Close());
   }
}

TEST_F(ProtectedListTest, EveryEmptySlotIsLoggedOnce)
{
   const std::string vm0 = "/ulmo/volumes/ds1/vm0/vm0.cfg";
   // A damaged slot whose flag byte reads 0 counts as empty too.
   Bytes damagedFree = MakeRecord(Bytes(856), 0);
   // Done after the record was built, so the in-use byte still reads 0 while the checksum no
   // longer matches.
   damagedFree.Put32(12, damagedFree.Get32(12) ^ 1);
   const std::string contents = MakeHeader(4, 4).String() + MakeRecord(MakeEntry(vm0, 100, ""), 1).String() +
                                MakeRecord(Bytes(856), 0).String() + MakeRecord(Bytes(856), 0).String() +
                                damagedFree.String();
   std::string path = directory.Write("list", contents);
   Ref<ClusterFileIO::File> file = Open(path);
   ASSERT_TRUE(file);
   OvoTest::CapturedLog log;
   ProtectedList::Contents read;
   int error = -1;
   ASSERT_EQ(ProtectedList::kReadOk, ProtectedList::ReadProtectedList(*file, read, error));
   const std::string text = log.Text();
   for (int slot = 0; slot < 4; ++slot) {
      // The line break ends the match right after the number, so an index is not taken for the
      // start of a longer one.
      const std::string line = "recordValid false for index " + std::to_string(slot) + "\n";
      size_t count = 0;
      // Searching on from at + 1 counts repeats, which a plain find would miss.
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         ++count;
      }
      // Slot 0 is in use and must not be reported as empty; slot 3 is reported once as empty and
      // also as damaged.
      EXPECT_EQ(slot == 0 ? 0u : 1u, count) << slot << ": " << text;
   }
   EXPECT_NE(std::string::npos, text.find("badEntry true for index 3"));
   EXPECT_EQ(std::set<int32_t>{3}, read.damagedSlots);
   EXPECT_EQ(contents, OvoTest::TempDir::Read(path));
   EXPECT_EQ(0, file->Close());
}

TEST_F(ProtectedListTest, WhatTheWritersWriteTheReaderReads)
{
   std::string path = directory.File("protectedlist");
   ASSERT_EQ(0, ProtectedList::CreateProtectedListFile(path));
   Ref<ClusterFileIO::File> file = Open(path);
   ASSERT_TRUE(file);
   const std::string vm = "/ulmo/volumes/ds1/vm 2/vm.cfg";
   // Slot 1 is written first, which leaves slot 0 as a gap in the file; clearing slot 0 next turns
   // it into a valid free record. The header comes last, when both slots that its count of 2
   // covers hold valid records.
   ASSERT_EQ(0, ProtectedList::WriteProtectionRecord(*file, vm, *FullState(), 1, "/ulmo/volumes/ds1"));
   ASSERT_EQ(0, ProtectedList::ClearProtectionRecord(*file, 0, "/ulmo/volumes/ds1"));
   int64_t stored = 0;
   ASSERT_EQ(0, ProtectedList::WriteProtectedListHeader(*file, stored, 12, 2, "/ulmo/volumes/ds1"));

   ProtectedList::Contents read;
   int error = -1;
   ASSERT_EQ(ProtectedList::kReadOk, ProtectedList::ReadProtectedList(*file, read, error));
   ASSERT_EQ(2u, read.slots.size());
   EXPECT_FALSE(read.slots[0].state);
   ASSERT_TRUE(read.slots[1].state);
   EXPECT_EQ(vm, read.slots[1].cfgPath);
   Ref<State> expected = FullState();
   const State& got = *read.slots[1].state;
   // Comes from the header written above, not from the state that was encoded.
   EXPECT_EQ(12u, got.version);
   EXPECT_EQ(expected->memReservation, got.memReservation);
   EXPECT_EQ(expected->cpuReservation, got.cpuReservation);
   EXPECT_EQ(expected->staticMemOverhead, got.staticMemOverhead);
   EXPECT_EQ(expected->stmStartTimeUSecs, got.stmStartTimeUSecs);
   EXPECT_EQ(expected->stmVMFailoverPreferredHostId, got.stmVMFailoverPreferredHostId);
   EXPECT_EQ(expected->vmFdId, got.vmFdId);
   EXPECT_EQ(expected->agentVmType, got.agentVmType);
   EXPECT_EQ(expected->pmemFailoverEnabled, got.pmemFailoverEnabled);
}

} // namespace
