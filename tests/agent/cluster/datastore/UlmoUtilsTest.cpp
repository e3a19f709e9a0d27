#include "agent/cluster/datastore/UlmoUtils.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/cluster/datastore/fakeulmo/FakeUlmoLayout.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/LockOwnerRecord.h"
#include "tests/support/TempDir.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterHostList;
using Ivex::Cluster::UlmoUtils;
using Lattix::Ref;
using HeartbeatMap = UlmoUtils::HeartbeatMap;
using OvoTest::NfsOwnerRecord;

const std::string kMissingLibrary = "/nonexistent/libmissing.so";

// The host layer's answers as a test sets them.
class TestInventory : public OvoTest::NoClusterInventory {
public:
   bool GetHostAbout(std::string& version, std::string& build, std::string& productLineId) override
   {
      if (!aboutKnown) {
         return false;
      }
      version = "8.0.2";
      build = "4711";
      productLineId = productLine;
      return true;
   }

   bool aboutKnown = true;
   std::string productLine = "embeddedZur";
};

// A fake library opened a second time for its test controls (same handle).
class FakeLibrary {
public:
   explicit FakeLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW))
   {
      if (handle_ == nullptr) {
         throw std::runtime_error(std::string("cannot open the fake: ") + dlerror());
      }
   }
   ~FakeLibrary() { dlclose(handle_); }
   FakeLibrary(const FakeLibrary&) = delete;
   FakeLibrary& operator=(const FakeLibrary&) = delete;

   template <class Function>
   Function Get(const char* name)
   {
      void* symbol = dlsym(handle_, name);
      if (symbol == nullptr) {
         throw std::runtime_error(std::string("no control ") + name);
      }
      return reinterpret_cast<Function>(symbol);
   }

private:
   void* handle_;
};

struct Uuid {
   uint8_t bytes[16] = {};
};

Uuid MakeUuid(uint32_t whole, uint32_t part, uint16_t random, uint8_t macLast)
{
   Uuid uuid;
   FakeUlmo::PutLittleEndian(uuid.bytes, whole);
   FakeUlmo::PutLittleEndian(uuid.bytes + 4, part);
   FakeUlmo::PutLittleEndian(uuid.bytes + 8, random);
   const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xaa, 0xbb, macLast};
   std::memcpy(uuid.bytes + FakeUlmo::kUuidMacPosition, mac, sizeof mac);
   return uuid;
}

std::string Mac(uint8_t last)
{
   char text[18];
   std::snprintf(text, sizeof text, "00:50:56:aa:bb:%.2x", last);
   return text;
}

struct Slot {
   size_t index;
   uint32_t magic;
   uint32_t uuidTime;
   uint8_t macLast;
   uint64_t value;
};

// A sparse volume file: the header at 1 MiB and the heartbeat region at the
// data offset plus 3 MiB.
class VolumeFile {
public:
   VolumeFile(const std::string& path, uint64_t dataOffset) : path_(path), dataOffset_(dataOffset)
   {
      descriptor_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (descriptor_ < 0) {
         throw std::runtime_error("cannot create " + path);
      }
      uint8_t header[FakeUlmo::kVolumeHeaderLength] = {};
      FakeUlmo::PutLittleEndian(header, FakeUlmo::kVolumeHeaderMagic);
      FakeUlmo::PutLittleEndian(header + FakeUlmo::kDataOffsetPosition, dataOffset);
      WriteAt(FakeUlmo::kVolumeHeaderOffset, header, sizeof header);
      if (ftruncate(descriptor_, static_cast<off_t>(RegionStart() + FakeUlmo::kHeartbeatRegionLength)) != 0) {
         throw std::runtime_error("cannot size " + path);
      }
   }
   ~VolumeFile() { close(descriptor_); }
   VolumeFile(const VolumeFile&) = delete;
   VolumeFile& operator=(const VolumeFile&) = delete;

   void Put(const Slot& slot)
   {
      uint8_t record[FakeUlmo::kSlotLength] = {};
      FakeUlmo::PutLittleEndian(record, slot.magic);
      FakeUlmo::PutLittleEndian(record + FakeUlmo::kSlotValuePosition, slot.value);
      Uuid uuid = MakeUuid(slot.uuidTime, 7, 99, slot.macLast);
      std::memcpy(record + FakeUlmo::kSlotUuidPosition, uuid.bytes, sizeof uuid.bytes);
      WriteAt(RegionStart() + slot.index * FakeUlmo::kSlotLength, record, sizeof record);
   }
   void PutHeaderWord(size_t position, uint32_t value)
   {
      uint8_t bytes[4];
      FakeUlmo::PutLittleEndian(bytes, value);
      WriteAt(FakeUlmo::kVolumeHeaderOffset + position, bytes, sizeof bytes);
   }
   void Truncate(uint64_t length)
   {
      if (ftruncate(descriptor_, static_cast<off_t>(length)) != 0) {
         throw std::runtime_error("cannot truncate " + path_);
      }
   }
   uint64_t RegionStart() const { return dataOffset_ + FakeUlmo::kHeartbeatRegionStart; }

private:
   void WriteAt(uint64_t offset, const void* data, size_t length)
   {
      if (pwrite(descriptor_, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
         throw std::runtime_error("cannot write " + path_);
      }
   }

   std::string path_;
   uint64_t dataOffset_;
   int descriptor_;
};

class UlmoUtilsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      ClusterFileIO::Create();
   }

   // The utilities with these libraries; the host list maps the MACs ending
   // 01 and 02 to host-1 and host-2.
   void CreateUtils(const std::string& userLibrary, const std::string& fsLibrary = OVO_FAKE_ZUKFSLIB_LIBRARY)
   {
      UlmoUtils::Settings settings;
      settings.userLibraryPath = userLibrary;
      settings.fsLibraryPath = fsLibrary;
      Ref<ClusterHostList> hostList = ClusterHostList::Create(
         OvoTest::MakeHostList("fd-1", 1,
                               {OvoTest::MakeHostInfo("host-1", "T1", {"198.18.1.10"}, {"00:50:56:AA:BB:01"}),
                                OvoTest::MakeHostInfo("host-2", "T2", {"198.18.1.20"}, {"00:50:56:aa:bb:02"})})
            .Get(),
         "");
      UlmoUtils::Create(inventory, settings, [hostList]() { return hostList; });
   }

   // Bound to the kernel fake, with this host's UUID set.
   void Bind(const std::string& userLibrary = OVO_FAKE_ZUKUSER_LIBRARY)
   {
      CreateUtils(userLibrary);
      FakeLibrary user(userLibrary);
      user.Get<void (*)()>("FakeZukuser_Reset")();
      Uuid own = MakeUuid(1000, 2000, 3000, 0x01);
      user.Get<void (*)(const uint8_t*, uint32_t)>("FakeZukuser_SetHostUuid")(own.bytes, 0);
      UlmoUtils::OnHostAgentConnected();
   }

   TestInventory inventory;
   OvoTest::TempDir directory;
   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
};

TEST_F(UlmoUtilsTest, KernelQuestionsAnswerTwoUntilAnEmbeddedHostBindsTheLibrary)
{
   struct Case {
      const char* name;
      bool aboutKnown;
      std::string productLine;
      std::string library;
      int32_t expected;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"no product", false, "", OVO_FAKE_ZUKUSER_LIBRARY, 2, "Product is NULL"},
      {"another product line", true, "embeddedOther", OVO_FAKE_ZUKUSER_LIBRARY, 2, "Host Version 8.0.2 Build 4711"},
      {"no library", true, "embeddedZur", kMissingLibrary, 2, "Failed to open " + kMissingLibrary + " with error "},
      {"bound", true, "embeddedZur", OVO_FAKE_ZUKUSER_LIBRARY, 0, "Mac addr in UUID for localhost 00:50:56:aa:bb:07"},
   };
   VolumeFile volume(directory.File("volume"), 0);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CreateUtils(c.library);
      UlmoUtils::HostUuid uuid;
      std::string mac;
      HeartbeatMap changes;
      // Before the host agent's connection every kernel question is 2.
      EXPECT_EQ(2, UlmoUtils::GetHostUuid(uuid));
      EXPECT_EQ(2, UlmoUtils::GetActiveHostHeartbeats(directory.File("volume"), directory.File("volume"),
                                                      {{Mac(1), 0}}, changes));
      // Held open, so that the fake keeps its state until the agent binds it.
      std::unique_ptr<FakeLibrary> user;
      if (c.library != kMissingLibrary) {
         user.reset(new FakeLibrary(c.library));
         Uuid own = MakeUuid(1, 2, 3, 0x07);
         user->Get<void (*)(const uint8_t*, uint32_t)>("FakeZukuser_SetHostUuid")(own.bytes, 0);
      }
      inventory.aboutKnown = c.aboutKnown;
      inventory.productLine = c.productLine;
      OvoTest::CapturedLog log;
      UlmoUtils::OnHostAgentConnected();
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_EQ(c.expected, UlmoUtils::GetHostUuid(uuid));
      EXPECT_EQ(c.expected, UlmoUtils::GetMacAddress(uuid, mac));
      Ref<ClusterFileIO::File> file;
      ASSERT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(directory.Write("hb", "x"), O_RDWR, 0, file));
      EXPECT_EQ(c.expected, UlmoUtils::VerifyFileLock(*file, true));
      file->Close();
      if (c.expected == 0) {
         EXPECT_EQ("00:50:56:aa:bb:07", mac);
      }
   }
}

TEST_F(UlmoUtilsTest, AFailingPlatformStatusBecomesItsErrno)
{
   Bind();
   FakeLibrary user(OVO_FAKE_ZUKUSER_LIBRARY);
   auto setUuid = user.Get<void (*)(const uint8_t*, uint32_t)>("FakeZukuser_SetHostUuid");
   auto setMacStatus = user.Get<void (*)(uint32_t)>("FakeZukuser_SetMacStatus");
   struct Case {
      uint32_t status;
      int32_t expected;
   };
   // A status without an errno is 2.
   const std::vector<Case> cases = {{FakeUlmo::StatusFor(EACCES), EACCES}, {FakeUlmo::StatusFor(EIO), EIO},
                                    {0x00001234, 2}};
   Uuid own = MakeUuid(1, 2, 3, 4);
   for (const Case& c : cases) {
      char text[32];
      std::snprintf(text, sizeof text, "Fake status 0x%x", c.status);
      UlmoUtils::HostUuid uuid;
      std::string mac = "kept";
      setUuid(own.bytes, c.status);
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, UlmoUtils::GetHostUuid(uuid)) << text;
      EXPECT_NE(std::string::npos, log.Text().find(std::string("ZukuserULMO_GetHostUUID returned error ") + text))
         << log.Text();
      setMacStatus(c.status);
      EXPECT_EQ(c.expected, UlmoUtils::GetMacAddress(own.bytes, mac)) << text;
      EXPECT_EQ("kept", mac);
      EXPECT_NE(std::string::npos, log.Text().find(std::string("ZukuserULMO_GetMacAddr returned error ") + text))
         << log.Text();
      setMacStatus(0);
   }
}

TEST_F(UlmoUtilsTest, AUuidDumpsItsTimeStampRandomValueAndMac)
{
   Uuid uuid = MakeUuid(0x5f000001, 42, 0xbeef, 0x0c);
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   UlmoUtils::DumpHostUuid(uuid.bytes, writer.Get(), "      ");
   EXPECT_EQ("      HostUUID: timestamp 1593835521.42 rand 48879 mac 00:50:56:aa:bb:0c\n", writer->GetString());
}

// Each case runs through the kernel's active-host iteration and through the
// direct read of the volume file.
class HeartbeatScanTest : public UlmoUtilsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeartbeatScanTest, TheNewestRecordOfEachKnownMacIsReportedWhenItChanged)
{
   struct Case {
      const char* name;
      std::vector<Slot> slots;
      HeartbeatMap known;
      HeartbeatMap expected;
   };
   const std::vector<Case> cases = {
      {"the later UUID wins over a greater value",
       {{3, FakeUlmo::kSlotMagic, 100, 1, 900}, {1800, FakeUlmo::kSlotMagic, 200, 1, 50}},
       {{Mac(1), 7}},
       {{Mac(1), 50}}},
      {"the later UUID wins in either slot order",
       {{3, FakeUlmo::kSlotMagic, 200, 1, 50}, {1800, FakeUlmo::kSlotMagicToo, 100, 1, 900}},
       {{Mac(1), 7}},
       {{Mac(1), 50}}},
      {"with equal UUIDs the greater value wins",
       {{0, FakeUlmo::kSlotMagic, 300, 2, 11}, {2047, FakeUlmo::kSlotMagicToo, 300, 2, 12}},
       {{Mac(2), 7}},
       {{Mac(2), 12}}},
      {"an unchanged value is no change",
       {{5, FakeUlmo::kSlotMagic, 100, 1, 77}, {6, FakeUlmo::kSlotMagic, 100, 2, 78}},
       {{Mac(1), 77}, {Mac(2), 1}},
       {{Mac(2), 78}}},
      {"other magic numbers are not in use",
       {{5, 0xabcdef03, 100, 1, 77}, {6, 0, 100, 2, 78}, {7, 0x02efcdab, 100, 2, 79}},
       {{Mac(1), 1}, {Mac(2), 1}},
       {}},
      {"unknown MACs are ignored",
       {{5, FakeUlmo::kSlotMagic, 100, 9, 77}, {6, FakeUlmo::kSlotMagic, 100, 1, 5}},
       {{Mac(1), 1}},
       {{Mac(1), 5}}},
      {"heartbeat values are unsigned 64-bit",
       {{5, FakeUlmo::kSlotMagic, 0xffffffff, 1, 0xfffffffffffffff0ULL}, {6, FakeUlmo::kSlotMagic, 1, 1, 2}},
       {{Mac(1), 1}},
       {{Mac(1), 0xfffffffffffffff0ULL}}},
   };
   Bind(GetParam());
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = directory.File("volume-" + std::to_string(index++));
      // A data offset beyond the header, as real volumes have.
      VolumeFile volume(path, 0x200000);
      for (const Slot& slot : c.slots) {
         volume.Put(slot);
      }
      HeartbeatMap changes{{"left:as:it:was", 1}};
      ASSERT_EQ(0, UlmoUtils::GetActiveHostHeartbeats(path, path, c.known, changes));
      HeartbeatMap expected = c.expected;
      expected["left:as:it:was"] = 1;
      EXPECT_EQ(expected, changes);
   }
}

INSTANTIATE_TEST_SUITE_P(ThroughEitherPath, HeartbeatScanTest,
                         ::testing::Values(OVO_FAKE_ZUKUSER_LIBRARY, OVO_FAKE_ZUKUSER_NO_ITERATION_LIBRARY),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                            return std::string(info.param) == OVO_FAKE_ZUKUSER_LIBRARY ? "ActiveHostIteration"
                                                                                        : "DirectRead";
                         });

TEST_F(UlmoUtilsTest, AVolumeFileThatCannotBeReadIsAnIOErrorNotASilentHost)
{
   struct Case {
      const char* name;
      void (*spoil)(VolumeFile&);
      int32_t expected;
      std::vector<std::string> logged;
   };
   const std::vector<Case> cases = {
      {"bad magic", [](VolumeFile& volume) { volume.PutHeaderWord(0, 0xc001d00e); }, EIO,
       {"Bad magic number in logical volume header for ", "Failed to compute volume data offset for "}},
      {"no header", [](VolumeFile& volume) { volume.Truncate(FakeUlmo::kVolumeHeaderOffset + 100); }, EIO,
       {"Short read for ", "Failed to compute volume data offset for "}},
      {"short region",
       [](VolumeFile& volume) { volume.Truncate(volume.RegionStart() + FakeUlmo::kHeartbeatRegionLength - 1); },
       EIO, {"Short read for "}},
      {"region beyond the end", [](VolumeFile& volume) { volume.Truncate(volume.RegionStart()); }, EIO,
       {"Short read for "}},
   };
   Bind(OVO_FAKE_ZUKUSER_NO_ITERATION_LIBRARY);
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = directory.File("volume-" + std::to_string(index++));
      VolumeFile volume(path, 0);
      volume.Put({0, FakeUlmo::kSlotMagic, 100, 1, 5});
      c.spoil(volume);
      HeartbeatMap changes;
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, UlmoUtils::GetActiveHostHeartbeats(path, path, {{Mac(1), 1}}, changes));
      EXPECT_TRUE(changes.empty());
      for (const std::string& line : c.logged) {
         EXPECT_NE(std::string::npos, log.Text().find(line + path)) << log.Text();
      }
   }
   HeartbeatMap changes;
   OvoTest::CapturedLog log;
   std::string missing = directory.File("missing");
   EXPECT_EQ(ENOENT, UlmoUtils::GetActiveHostHeartbeats(missing, missing, {{Mac(1), 1}}, changes));
   EXPECT_NE(std::string::npos, log.Text().find("Open(" + missing + ") failed: 2")) << log.Text();
}

TEST_F(UlmoUtilsTest, AFailingIterationIsTheResultAndTheIteratorIsEnded)
{
   Bind();
   FakeLibrary user(OVO_FAKE_ZUKUSER_LIBRARY);
   std::string path = directory.File("volume");
   VolumeFile volume(path, 0);
   volume.Put({0, FakeUlmo::kSlotMagic, 100, 1, 5});
   volume.Put({1, FakeUlmo::kSlotMagic, 100, 2, 6});
   struct Case {
      const char* name;
      uint32_t beginStatus;
      int failAfter;
      uint32_t nextStatus;
      int32_t expected;
   };
   const std::vector<Case> cases = {
      {"begin fails", FakeUlmo::StatusFor(EACCES), -1, 0, EACCES},
      {"next fails after one host", 0, 1, FakeUlmo::StatusFor(EIO), EIO},
      {"next fails at once", 0, 0, FakeUlmo::StatusFor(EPERM), EPERM},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      user.Get<void (*)(uint32_t)>("FakeZukuser_SetBeginStatus")(c.beginStatus);
      user.Get<void (*)(int, uint32_t)>("FakeZukuser_FailIterationAfter")(c.failAfter, c.nextStatus);
      HeartbeatMap changes;
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, UlmoUtils::GetActiveHostHeartbeats(path, path, {{Mac(1), 1}, {Mac(2), 1}}, changes));
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(0, user.Get<int (*)()>("FakeZukuser_OpenIterators")());
      EXPECT_NE(std::string::npos, log.Text().find(" returned error Fake status")) << log.Text();
   }
}

TEST_F(UlmoUtilsTest, AHeldLockIsVerifiedByWritingItsFirstByteBack)
{
   Bind();
   std::string path = directory.Write("host-1-hb", "01234567");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(path, O_RDWR | ClusterFileIO::kHostLockFlag, 0666, file));
   ASSERT_EQ(5, lseek(file->GetDescriptor(), 5, SEEK_SET));
   EXPECT_EQ(0, UlmoUtils::VerifyFileLock(*file, true));
   EXPECT_EQ("01234567", OvoTest::TempDir::Read(path));
   file->Close();

   // A descriptor that cannot be written stands for a lock broken elsewhere.
   ASSERT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(path, O_RDONLY, 0, file));
   OvoTest::CapturedLog log;
   EXPECT_EQ(EBADF, UlmoUtils::VerifyFileLock(*file, true));
   EXPECT_NE(std::string::npos, log.Text().find("VerifyFileLock returned error 9")) << log.Text();
   file->Close();
}

TEST_F(UlmoUtilsTest, TheNfsOwnerRecordIsNamedByTheInodeBytesInLittleEndianOrder)
{
   struct Case {
      uint64_t inode;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {258, ".lck-0201000000000000"},
      {0, ".lck-0000000000000000"},
      {0x0102030405060708ULL, ".lck-0807060504030201"},
      {0xffffffffffffffffULL, ".lck-ffffffffffffffff"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, UlmoUtils::MakeNfsOwnerRecordName(c.inode)) << c.inode;
   }
}

TEST_F(UlmoUtilsTest, AnNfsLockOwnerIsTheHostWithTheRecordsMac)
{
   struct Case {
      const char* name;
      bool writeRecord;
      std::string record;
      bool expected;
      std::string owner;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"exclusive lock of host-2", true, NfsOwnerRecord(1, 0x02), true, "host-2",
       "Duplicate VM lock owner identified; path: "},
      {"a MAC in upper case in the host list", true, NfsOwnerRecord(1, 0x01), true, "host-1", ""},
      {"a MAC no host has", true, NfsOwnerRecord(1, 0x33), true, "", ""},
      {"a shared lock", true, NfsOwnerRecord(2, 0x02), false, "",
       "Lock acquired on hyl file is not exclusive; VM file: "},
      {"a short record", true, NfsOwnerRecord(1, 0x02, 50), false, "", "cbread: 50, lockFileData: 92"},
      {"no record", false, "", false, "", "Nfs lock file name to read lock owner details; fileName: "},
   };
   CreateUtils(kMissingLibrary, kMissingLibrary);
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string vmPath = directory.File("vm-" + std::to_string(index++) + ".cfg");
      std::string lockPath = directory.Write(vmPath.substr(directory.Path().size() + 1) + ".lck", "");
      struct stat status;
      ASSERT_EQ(0, stat(lockPath.c_str(), &status));
      std::string recordName = UlmoUtils::MakeNfsOwnerRecordName(static_cast<uint64_t>(status.st_ino));
      if (c.writeRecord) {
         directory.Write(recordName, c.record);
      }
      std::string owner = "stale";
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, UlmoUtils::ReadDuplicateVmLockOwner(vmPath, true, owner));
      EXPECT_EQ(c.owner, owner);
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("fileName: " + directory.File(recordName))) << log.Text();
      if (c.writeRecord) {
         ASSERT_EQ(0, unlink(directory.File(recordName).c_str()));
      }
   }
}

TEST_F(UlmoUtilsTest, AClusterFileSystemLockOwnerComesFromTheLockDump)
{
   struct Case {
      const char* name;
      int32_t status;
      uint32_t mode;
      uint8_t macLast;
      bool expected;
      std::string owner;
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"exclusive mode 0", 0, 0, 0x01, true, "host-1",
       "Details: timestamp 500.600 rand 700 Mac [00:50:56:aa:bb:01], lockMode: 0"},
      {"exclusive mode 1", 0, 1, 0x02, true, "host-2", "lockMode: 1"},
      {"mode 2", 0, 2, 0x02, false, "", "File not exclusively locked; path: %LOCK%, mode: 2"},
      {"a failing dump", 5, 0, 0x02, false, "", "Zukfslib_DumpFS API failed; path: %LOCK%, error: 5"},
   };
   CreateUtils(kMissingLibrary);
   FakeLibrary fs(OVO_FAKE_ZUKFSLIB_LIBRARY);
   auto setLock = fs.Get<void (*)(int32_t, uint32_t, const uint8_t*)>("FakeZukfs_SetLock");
   std::string vmPath = directory.File("vm.cfg");
   std::string lockPath = directory.Write("vm.cfg.lck", "");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Uuid owner = MakeUuid(500, 600, 700, c.macLast);
      setLock(c.status, c.mode, owner.bytes);
      std::string found = "stale";
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, UlmoUtils::ReadDuplicateVmLockOwner(vmPath, false, found));
      EXPECT_EQ(c.owner, found);
      EXPECT_EQ(lockPath, std::string(fs.Get<const char* (*)()>("FakeZukfs_LastPath")()));
      std::string logged = c.logged;
      size_t marker = logged.find("%LOCK%");
      if (marker != std::string::npos) {
         logged.replace(marker, 6, lockPath);
      }
      EXPECT_NE(std::string::npos, log.Text().find(logged)) << log.Text();
   }

   // Without the file system's library nothing is asked.
   OvoTest::CapturedLog log;
   CreateUtils(kMissingLibrary, kMissingLibrary);
   std::string found;
   int calls = fs.Get<int (*)()>("FakeZukfs_Calls")();
   EXPECT_FALSE(UlmoUtils::ReadDuplicateVmLockOwner(vmPath, false, found));
   EXPECT_EQ(calls, fs.Get<int (*)()>("FakeZukfs_Calls")());
   EXPECT_NE(std::string::npos, log.Text().find("Failed to open shared library; lib: " + kMissingLibrary))
      << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("Zukfslib_DumpFS symbol not found.")) << log.Text();
}

TEST_F(UlmoUtilsTest, AVmWithoutALockFileHasNoOwner)
{
   CreateUtils(kMissingLibrary);
   std::string vmPath = directory.File("vm.cfg");
   std::string owner = "stale";
   OvoTest::CapturedLog log;
   EXPECT_FALSE(UlmoUtils::GetDuplicateVmLockOwner(vmPath, owner));
   EXPECT_EQ("", owner);
   EXPECT_NE(std::string::npos,
             log.Text().find("Duplicate VM lock file doesn't exist; path: " + vmPath + ".lck, err: 2"))
      << log.Text();
}

} // namespace
