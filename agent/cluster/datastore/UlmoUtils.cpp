/*
 * Answers questions about host identity, heartbeats and file locks through two platform libraries
 * opened at run time, with process-wide state in one Platform object. Create resets that object
 * and binds the file-system library; a later OnHostAgentConnected binds the kernel's user library
 * and sets bound, the flag the kernel questions test before they do anything else. Heartbeat
 * records come from the library's iterator or straight from the volume file, pass through one
 * HeartbeatScan, and reach the caller's map once the whole scan has succeeded. A lock owner is
 * found by reading a MAC from an NFS owner record or a lock dump and looking it up in the host
 * list.
 */
#include "agent/cluster/datastore/UlmoUtils.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/cluster/ClusterInventory.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/UlmoUtilsPlatform.h"
#include "agent/common/OvoUtil.h"
#include "agent/interfaces/SimulatedHost.h"
#include "common/YoxConfig.h"
#include "lattix/main/App.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lib/misc/FuzzReach.h"

namespace Ivex {
namespace Cluster {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// ENOENT: the kernel's library is not bound.
constexpr int32_t kNotBound = 2;

// The volume layout read directly.
constexpr uint32_t kVolumeHeaderOffset = 0x100000;
constexpr int kVolumeHeaderLength = 512;
constexpr uint32_t kVolumeHeaderMagic = 0xc001d00d;
// The eight-byte field covers bytes 122 to 129 of the header. It is not aligned for a 64-bit load,
// so it has to be read bytewise, as ReadLittleEndian does.
constexpr size_t kDataOffsetPosition = 122;
// Counted from the volume's data offset, not from the start of the volume file.
constexpr uint64_t kHeartbeatRegionStart = 0x300000;
constexpr int kHeartbeatRegionLength = 0x100000;
constexpr int kHeartbeatSlotLength = 512;
// 0x100000 / 512 gives 2048 slots, which fill the region exactly, so the slot loop in ReadRegion
// ends on the buffer's last byte.
constexpr int kHeartbeatSlotCount = kHeartbeatRegionLength / kHeartbeatSlotLength;
// A slot counts as occupied when it starts with either of these two values; ReadRegion skips slots
// that start with anything else.
constexpr uint32_t kSlotMagicInUse = 0xabcdef02;
constexpr uint32_t kSlotMagicInUseToo = 0xabcdef04;
// The value takes bytes 20 to 27 and the 16-byte UUID follows at 28 to 43, so a record must have
// at least 44 readable bytes.
constexpr size_t kSlotValuePosition = 20;
constexpr size_t kSlotUuidPosition = 28;

// The NFS lock owner record.
constexpr int kNfsOwnerRecordLength = 92;
constexpr size_t kNfsLockTypePosition = 16;
constexpr size_t kNfsOwnerMacPosition = 62;
constexpr uint32_t kNfsExclusiveLock = 1;

// The file system's lock description.
constexpr size_t kDumpLockModePosition = 36;
constexpr size_t kDumpOwnerUuidPosition = 40;
// Modes 0 and 1 are taken as exclusive; from 2 upward a lock may have several holders and names no
// single owner.
constexpr uint32_t kFirstSharedLockMode = 2;

// The 16 UUID bytes are read as two 32-bit time parts (0 to 3 and 4 to 7), a 16-bit random part (8
// and 9) and the six MAC bytes (10 to 15).
constexpr size_t kUuidMacPosition = 10;

using GetHostUuidFunction = decltype(&ZukuserULMO_GetHostUUID);
using GetMacAddrFunction = decltype(&ZukuserULMO_GetMacAddr);
using GetHostInfoFunction = decltype(&ZukuserULMO_GetHostInfo);
using IterBeginFunction = decltype(&ZukuserULMO_ActiveHostIterBegin);
using IterNextFunction = decltype(&ZukuserULMO_ActiveHostIterNext);
using IterEndFunction = decltype(&ZukuserULMO_ActiveHostIterEnd);
using CodeToErrnoFunction = decltype(&ZukuserStatus_CodeToErrno);
using CodeToStringFunction = decltype(&ZukuserStatus_CodeToString);
using DumpFSFunction = decltype(&ZukfsLib_DumpFS);

// The process-wide state. The entry points are written before bound is set
// and never again while it is; the handles stay open until the process ends.
struct Platform {
   UlmoUtils::Settings settings;
   // Borrowed from the caller of Create and not owned here. Null until the first Create, which is
   // why its users test it.
   ClusterInventory* inventory = nullptr;
   UlmoUtils::HostListSource hostList;
   Ref<UlmoUtils> instance;

   void* fsLibrary = nullptr;
   DumpFSFunction dumpFS = nullptr;

   void* userLibrary = nullptr;
   GetHostUuidFunction getHostUuid = nullptr;
   GetMacAddrFunction getMacAddr = nullptr;
   GetHostInfoFunction getHostInfo = nullptr;
   IterBeginFunction iterBegin = nullptr;
   IterNextFunction iterNext = nullptr;
   IterEndFunction iterEnd = nullptr;
   CodeToErrnoFunction codeToErrno = nullptr;
   CodeToStringFunction codeToString = nullptr;
   // True does not mean that the entry points are there: on a simulated host it is set with the
   // user library's pointers all null, and a library may lack a symbol. Callers therefore test
   // this flag and then the pointer they need.
   std::atomic<bool> bound{false};

   // Forgets the library handles without closing them, so code from an earlier binding stays
   // mapped. The settings and the instance are left alone because Create replaces both straight
   // afterwards.
   void Reset()
   {
      inventory = nullptr;
      hostList = nullptr;
      fsLibrary = nullptr;
      dumpFS = nullptr;
      userLibrary = nullptr;
      getHostUuid = nullptr;
      getMacAddr = nullptr;
      getHostInfo = nullptr;
      iterBegin = nullptr;
      iterNext = nullptr;
      iterEnd = nullptr;
      codeToErrno = nullptr;
      codeToString = nullptr;
      bound.store(false);
   }
};

Platform& GetPlatform()
{
   // Allocated once and not destroyed at exit, so code that still runs during process shutdown
   // finds the state intact. The language makes this first initialization thread-safe.
   static Platform* platform = new Platform;
   return *platform;
}

// Builds the value from the highest byte down, so the result depends neither on the host's byte
// order nor on alignment. The bytes 0d d0 01 c0 give 0xc0, 0xc001, 0xc001d0 and finally
// 0xc001d00d. The caller guarantees sizeof(Value) readable bytes.
template <class Value>
Value ReadLittleEndian(const uint8_t* bytes)
{
   Value value = 0;
   for (size_t i = sizeof(Value); i > 0; --i) {
      value = static_cast<Value>((value << 8) | bytes[i - 1]);
   }
   return value;
}

uint32_t UuidTimeWhole(const uint8_t* uuid) { return ReadLittleEndian<uint32_t>(uuid); }
uint32_t UuidTimePart(const uint8_t* uuid) { return ReadLittleEndian<uint32_t>(uuid + 4); }
uint16_t UuidRandom(const uint8_t* uuid) { return ReadLittleEndian<uint16_t>(uuid + 8); }

// Leaves out untouched on failure, which after Reset means null, and clears allFound without ever
// setting it, so one flag can collect the outcome of a series of lookups.
template <class Function>
void Resolve(void* library, const char* name, Function& out, bool& allFound)
{
   // Drops an error left by an earlier call, so that the text logged below belongs to this lookup.
   dlerror();
   void* symbol = dlsym(library, name);
   if (symbol == nullptr) {
      const char* error = dlerror();
      ClusterLog(LOG_ERROR, "Failed to resolve symbol %1 with error %2", name, error != nullptr ? error : "");
      allFound = false;
      return;
   }
   out = reinterpret_cast<Function>(symbol);
}

// A failure is logged and leaves dumpFS null; it does not stop Create. DumpLockOwnerMac meets the
// null pointer later and answers that the owner could not be read.
void BindFsLibrary(Platform& platform)
{
   const std::string& path = platform.settings.fsLibraryPath;
   ClusterLog(LOG_VERBOSE, "Loading required symbol(s); lib: %1, num: %2", path, 1);
   // RTLD_NOW resolves the library's own undefined symbols at once, so an unusable library fails
   // here and not in the middle of a later call.
   void* library = dlopen(path.c_str(), RTLD_NOW);
   if (library == nullptr) {
      const char* error = dlerror();
      ClusterLog(LOG_ERROR, "Failed to open shared library; lib: %1, error: %2", path, error != nullptr ? error : "");
      return;
   }
   platform.fsLibrary = library;
   dlerror();
   void* symbol = dlsym(library, "ZukfsLib_DumpFS");
   if (symbol == nullptr) {
      const char* error = dlerror();
      ClusterLog(LOG_ERROR, "Failed to resolve symbol; lib: %1, method: %2, error: %3", path, "ZukfsLib_DumpFS",
                 error != nullptr ? error : "");
      return;
   }
   platform.dumpFS = reinterpret_cast<DumpFSFunction>(symbol);
   ClusterLog(LOG_VERBOSE, "Loaded required symbol(s); lib: %1, num: %2", path, 1);
}

// False when the library cannot be opened; missing entry points stay unbound.
bool BindUserLibrary(Platform& platform)
{
   // The 8 is the number of Resolve calls below and has to be changed together with them.
   ClusterLog(LOG_VERBOSE, "Looking up %1 functions\n", 8);
   const std::string& path = platform.settings.userLibraryPath;
   void* library = dlopen(path.c_str(), RTLD_NOW);
   if (library == nullptr) {
      const char* error = dlerror();
      ClusterLog(LOG_ERROR, "Failed to open %1 with error %2", path, error != nullptr ? error : "");
      return false;
   }
   platform.userLibrary = library;
   // Decides just the closing log line. A missing entry point still gives true, and the function
   // that needs it finds its own pointer null.
   bool allFound = true;
   Resolve(library, "ZukuserULMO_GetHostUUID", platform.getHostUuid, allFound);
   Resolve(library, "ZukuserULMO_GetMacAddr", platform.getMacAddr, allFound);
   Resolve(library, "ZukuserULMO_GetHostInfo", platform.getHostInfo, allFound);
   Resolve(library, "ZukuserULMO_ActiveHostIterBegin", platform.iterBegin, allFound);
   Resolve(library, "ZukuserULMO_ActiveHostIterNext", platform.iterNext, allFound);
   Resolve(library, "ZukuserULMO_ActiveHostIterEnd", platform.iterEnd, allFound);
   Resolve(library, "ZukuserStatus_CodeToErrno", platform.codeToErrno, allFound);
   Resolve(library, "ZukuserStatus_CodeToString", platform.codeToString, allFound);
   if (allFound) {
      ClusterLog(LOG_VERBOSE, "Looked up all functions successfully");
   }
   return true;
}

// Turns a failing status into a non-zero errno. When the mapper is unbound or leaves the value at
// 0, the answer is 2, since a 0 would tell the caller that the call had succeeded.
int32_t StatusToErrno(const Platform& platform, ZukuserStatus status)
{
   int value = 0;
   if (platform.codeToErrno != nullptr) {
      platform.codeToErrno(status, &value);
   }
   return value != 0 ? value : kNotBound;
}

// A failing platform status, logged, as the errno it stands for.
int32_t MapStatus(const Platform& platform, const char* entryPoint, ZukuserStatus status)
{
   // Zeroed first, so an unbound translator logs an empty text, and the last byte is set to zero
   // after the call, so the logger stops inside the buffer whatever was written.
   char text[kZukuserStatusTextLength] = {};
   if (platform.codeToString != nullptr) {
      platform.codeToString(status, text, 0);
      text[sizeof text - 1] = '\0';
   }
   ClusterLog(LOG_WARNING, "%1 returned error %2", entryPoint, text);
   return StatusToErrno(platform, status);
}

// The newest record of each known MAC seen by one scan.
class HeartbeatScan {
public:
   explicit HeartbeatScan(const UlmoUtils::HeartbeatMap& knownHosts) : knownHosts_(knownHosts) {}

   // A record with the heartbeat slot's layout.
   void Process(const uint8_t* record)
   {
      const uint8_t* uuid = record + kSlotUuidPosition;
      uint64_t value = ReadLittleEndian<uint64_t>(record + kSlotValuePosition);
      std::string mac = UlmoUtils::FormatMac(uuid + kUuidMacPosition);
      uint32_t whole = UuidTimeWhole(uuid);
      uint32_t part = UuidTimePart(uuid);
      ClusterLog(LOG_TRIVIA, "Checking mac %1 uuid %2.%3 timestamp %4", mac, whole, part, value);
      // Keys are compared as text, so the known hosts must be written as FormatMac writes them:
      // lower-case hex with colons. Records of other hosts leave no trace in the result.
      if (knownHosts_.count(mac) == 0) {
         return;
      }
      ClusterLog(LOG_TRIVIA, "Matched mac %1 uuid %2.%3 timestamp %4", mac, whole, part, value);
      auto kept = newest_.find(mac);
      // One MAC can turn up in several records. The first is taken as it is; a later one replaces
      // it if IsNewer says so, and an equal one does not.
      if (kept != newest_.end() && !IsNewer(whole, value, kept->second)) {
         return;
      }
      newest_[mac] = Newest{whole, value};
      ClusterLog(LOG_TRIVIA, "Adding mac %1 to map with timestamp %2", mac, value);
   }

   // Adds or overwrites the changed MACs and leaves other entries of the map as they were. The
   // lookup with at() cannot throw, because Process stores known MACs only.
   void Collect(UlmoUtils::HeartbeatMap& changes) const
   {
      for (const auto& entry : newest_) {
         // The test is for difference, not growth: a value lower than the known one is reported as
         // a change too.
         if (entry.second.value == knownHosts_.at(entry.first)) {
            continue;
         }
         changes[entry.first] = entry.second.value;
         ClusterLog(LOG_TRIVIA, "ReadUlmoHeartbeats: Returning mac %1 with ts %2", entry.first, entry.second.value);
      }
   }

private:
   struct Newest {
      uint32_t uuidTimeWhole;
      uint64_t value;
   };

   // Orders records by the first UUID time part and then by value. Against a kept record with time
   // 100 and value 9, time 101 with value 3 is newer, time 100 with value 10 is newer, and time 99
   // with value 50 is not.
   static bool IsNewer(uint32_t whole, uint64_t value, const Newest& kept)
   {
      return whole > kept.uuidTimeWhole || (whole == kept.uuidTimeWhole && value > kept.value);
   }

   const UlmoUtils::HeartbeatMap& knownHosts_;
   std::map<std::string, Newest> newest_;
};

// Needs iterBegin and iterNext bound, which GetActiveHostHeartbeats checks first; iterEnd may be
// missing. Feeds the scan record by record and returns 0 when the iterator reports its end.
int32_t IterateActiveHosts(const Platform& platform, const std::string& volumeId, HeartbeatScan& scan)
{
   void* iterator = nullptr;
   ZukuserStatus status = platform.iterBegin(volumeId.c_str(), &iterator);
   if (status != 0) {
      return MapStatus(platform, "ZukuserULMO_ActiveHostIterBegin", status);
   }
   int32_t result = 0;
   for (;;) {
      const uint8_t* record = nullptr;
      status = platform.iterNext(iterator, &record);
      if (status != 0) {
         // ENOENT is how the iterator says that no host is left, so it ends the loop with result 0
         // and no warning. Another errno is logged and becomes the result.
         if (StatusToErrno(platform, status) != ENOENT) {
            result = MapStatus(platform, "ZukuserULMO_ActiveHostIterNext", status);
         }
         break;
      }
      if (record != nullptr) {
         // The record is valid just until the next iterator call, so Process copies what it needs
         // out of it before the loop goes on.
         scan.Process(record);
      }
   }
   // Reached after a failed step as well as at the normal end, so an iterator that was begun is
   // closed on both paths.
   if (platform.iterEnd != nullptr) {
      platform.iterEnd(iterator);
   }
   return result;
}

// Lets unique_ptr hold memory from posix_memalign and from the lock dump, which must go back
// through free and not delete.
struct FreeDeleter {
   void operator()(void* memory) const { free(memory); }
};

// The volume data offset from the header; EIO when the header cannot be read
// or is not a volume header, so that the caller sees an I/O failure and not a
// volume without heartbeats.
int32_t ReadVolumeDataOffset(ClusterFileIO::File& file, const std::string& path, uint8_t* buffer,
                             uint64_t& dataOffset)
{
   int bytesRead = 0;
   int error = file.ReadAt(kVolumeHeaderOffset, buffer, kVolumeHeaderLength, bytesRead);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Failed to read logical volume header for %1: %2", path, error);
      return EIO;
   }
   // Tested before the magic number is looked at, because the buffer comes uninitialized from
   // posix_memalign and a short read leaves part of it unwritten.
   if (bytesRead < kVolumeHeaderLength) {
      ClusterLog(LOG_ERROR, "Short read for %1", path);
      return EIO;
   }
   if (ReadLittleEndian<uint32_t>(buffer) != kVolumeHeaderMagic) {
      ClusterLog(LOG_ERROR, "Bad magic number in logical volume header for %1", path);
      return EIO;
   }
   dataOffset = ReadLittleEndian<uint64_t>(buffer + kDataOffsetPosition);
   return 0;
}

// The buffer must hold kHeartbeatRegionLength bytes and serves twice: first for the header, then
// for the region that overwrites it. That works because the data offset has been copied out before
// the second read.
int32_t ReadRegion(ClusterFileIO::File& file, const std::string& path, uint8_t* buffer, HeartbeatScan& scan)
{
   uint64_t dataOffset = 0;
   if (ReadVolumeDataOffset(file, path, buffer, dataOffset) != 0) {
      ClusterLog(LOG_ERROR, "Failed to compute volume data offset for %1", path);
      return EIO;
   }
   ClusterLog(LOG_TRIVIA, "Computed offset %1", dataOffset);
   // Positions in a volume are 32-bit.
   const uint32_t regionOffset = static_cast<uint32_t>(dataOffset + kHeartbeatRegionStart);
   int bytesRead = 0;
   // A data offset of 0x1000000, for example, puts this read at 0x1300000. The region is fetched
   // in a single read, and a failure is passed on with its own code, while header failures become
   // EIO.
   int error = file.ReadAt(regionOffset, buffer, kHeartbeatRegionLength, bytesRead);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Failed to read heartbeat region for %1: %2", path, error);
      return error;
   }
   if (bytesRead < kHeartbeatRegionLength) {
      ClusterLog(LOG_ERROR, "Short read for %1", path);
      return EIO;
   }
   for (int slot = 0; slot < kHeartbeatSlotCount; ++slot) {
      // Slot 3 starts at byte 1536, for example. Records go to the scan in slot order, but IsNewer
      // makes the outcome independent of it except between equal records.
      const uint8_t* record = buffer + static_cast<size_t>(slot) * kHeartbeatSlotLength;
      uint32_t magic = ReadLittleEndian<uint32_t>(record);
      if (magic == kSlotMagicInUse || magic == kSlotMagicInUseToo) {
         scan.Process(record);
      }
   }
   return 0;
}

int32_t ReadRegionDirectly(const std::string& path, HeartbeatScan& scan)
{
   void* memory = nullptr;
   // The buffer is aligned to 512 bytes, the slot length, which meets posix_memalign's demand for
   // a power of two that is a multiple of the pointer size. The function returns its error and
   // does not set errno.
   if (posix_memalign(&memory, kHeartbeatSlotLength, kHeartbeatRegionLength) != 0) {
      ClusterLog(LOG_ERROR, "Failed to allocate aligned memory");
      return ENOMEM;
   }
   std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(memory));
   Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::GetInstance()->OpenFile(path, O_RDONLY, 0, file);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Open(%1) failed: %2", path, error);
      return error;
   }
   // The result is kept in a variable so that the file is closed after a failed read too; the
   // buffer frees itself on each return.
   int32_t result = ReadRegion(*file, path, buffer.get(), scan);
   file->Close();
   return result;
}

// A source given to Create takes precedence even if it returns null. Without one the process-wide
// manager is asked, and the result stays null when there is no manager, so callers must test it.
Ref<ClusterHostList> CurrentHostList(const Platform& platform)
{
   if (platform.hostList) {
      return platform.hostList();
   }
   Ref<ClusterManagerImpl> manager = GetClusterManagerImpl();
   Ref<ClusterHostList> hostList;
   if (manager) {
      manager->GetHostList(hostList);
   }
   return hostList;
}

// The owner's MAC from the NFS lock owner record beside the lock file.
bool ReadNfsLockOwnerMac(const std::string& vmPath, const std::string& lockPath, std::string& mac)
{
   ClusterFileIO* io = ClusterFileIO::GetInstance().Get();
   struct stat status;
   // The lock file's inode number is needed because the owner record is named after it.
   int error = io->Stat(lockPath, status);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "stat() on lock file failed; fileName: %1, errCode: %2", lockPath, error);
      return false;
   }
   // Keeps the path up to and including its last slash: "/a/b/vm.lck" gives "/a/b/". Without a
   // slash, npos + 1 wraps to 0 and the directory is empty, so the record name stays relative.
   std::string directory = lockPath.substr(0, lockPath.rfind('/') + 1);
   std::string recordPath = directory + UlmoUtils::MakeNfsOwnerRecordName(static_cast<uint64_t>(status.st_ino));
   ClusterLog(LOG_VERBOSE, "Nfs lock file name to read lock owner details; fileName: %1", recordPath);
   Ref<ClusterFileIO::File> record;
   error = io->OpenFile(recordPath, O_RDONLY, 0, record);
   // No record beside the lock file means that there is no owner to report; this case returns
   // without an error line, unlike other open failures, which fall through to the log below.
   if (error == ENOENT) {
      return false;
   }
   uint8_t data[kNfsOwnerRecordLength] = {};
   int bytesRead = 0;
   if (error == 0) {
      error = record->ReadAt(0, data, sizeof data, bytesRead);
      record->Close();
   }
   // Joins a failed open, a failed read and a short read. After a failed open bytesRead is still
   // 0, and that is the count logged.
   if (error != 0 || bytesRead < kNfsOwnerRecordLength) {
      ClusterLog(LOG_ERROR, "Failed to read file; fileName: %1, cbread: %2, lockFileData: %3", recordPath,
                 bytesRead, kNfsOwnerRecordLength);
      return false;
   }
   uint32_t lockType = ReadLittleEndian<uint32_t>(data + kNfsLockTypePosition);
   if (lockType != kNfsExclusiveLock) {
      ClusterLog(LOG_WARNING, "Lock acquired on hyl file is not exclusive; VM file: %1, LockType: %2", vmPath,
                 lockType);
      return false;
   }
   mac = UlmoUtils::FormatMac(data + kNfsOwnerMacPosition);
   return true;
}

// The owner's MAC from the file system's description of the lock.
bool DumpLockOwnerMac(const Platform& platform, const std::string& vmPath, const std::string& lockPath,
                      std::string& mac)
{
   if (platform.dumpFS == nullptr) {
      ClusterLog(LOG_ERROR, "Zukfslib_DumpFS symbol not found.");
      return false;
   }
   uint8_t* description = nullptr;
   uint32_t descriptionLength = 0;
   uint32_t lockCount = 0;
   uint32_t flags = 0;
   int32_t status = platform.dumpFS(lockPath.c_str(), &description, &descriptionLength, &lockCount, &flags);
   // Takes the description over before the status is looked at, so it is freed on the failure
   // paths as well.
   std::unique_ptr<uint8_t, FreeDeleter> held(description);
   if (status != 0 || description == nullptr) {
      ClusterLog(LOG_ERROR, "Zukfslib_DumpFS API failed; path: %1, error: %2", lockPath, status);
      return false;
   }
   uint32_t mode = ReadLittleEndian<uint32_t>(description + kDumpLockModePosition);
   if (mode >= kFirstSharedLockMode) {
      ClusterLog(LOG_INFO, "File not exclusively locked; path: %1, mode: %2", lockPath, mode);
      return false;
   }
   // With the UUID at 40, its MAC lies at bytes 50 to 55 of the description.
   const uint8_t* uuid = description + kDumpOwnerUuidPosition;
   mac = UlmoUtils::FormatMac(uuid + kUuidMacPosition);
   ClusterLog(LOG_VERBOSE,
              "Obtained lock owner's HostUUID on Duplicate VM; VM: %1, Details: timestamp %2.%3 rand %4 Mac [%5], "
              "lockMode: %6",
              vmPath, UuidTimeWhole(uuid), UuidTimePart(uuid), UuidRandom(uuid), mac, mode);
   return true;
}

} // namespace

UlmoUtils::Settings UlmoUtils::Settings::Read()
{
   Settings settings;
   // A process without the application (a tool, a unit test) keeps the platform's paths.
   if (Lattix::Service::IsAppInitialized()) {
      // The current path is passed as the default, so an absent configuration entry leaves the
      // built-in path in place.
      settings.userLibraryPath = YoxConfig::GetString("ovo.zukuserLibrary", settings.userLibraryPath);
      settings.fsLibraryPath = YoxConfig::GetString("ovo.zukfsLibrary", settings.fsLibraryPath);
   }
   return settings;
}

UlmoUtils::UlmoUtils(const Settings& settings)
{
   Platform& platform = GetPlatform();
   // Stored before the binding, because BindFsLibrary takes the library path from the platform's
   // settings.
   platform.settings = settings;
   BindFsLibrary(platform);
}

void UlmoUtils::Create(ClusterInventory& inventory, const Settings& settings, const HostListSource& hostList)
{
   Platform& platform = GetPlatform();
   // Must come before the constructor runs: that binds dumpFS, and a later Reset would wipe it out
   // again.
   platform.Reset();
   platform.inventory = &inventory;
   platform.hostList = hostList;
   platform.instance = new UlmoUtils(settings);
}

// Does its work once: after a successful binding, further connections return early. When the
// host's product is unknown or the library cannot be opened, bound stays false and the next
// connection tries again.
void UlmoUtils::OnHostAgentConnected()
{
   ClusterLog(LOG_VERBOSE, "Kelpd is connected");
   Platform& platform = GetPlatform();
   if (platform.bound.load()) {
      return;
   }
   std::string version;
   std::string build;
   std::string productLineId;
   if (platform.inventory == nullptr || !platform.inventory->GetHostAbout(version, build, productLineId)) {
      ClusterLog(LOG_ERROR, "Product is NULL");
      return;
   }
   ClusterLog(LOG_VERBOSE, "Host Version %1 Build %2", version, build);
   // Other hosts have no cluster file system: everything keeps answering 2.
   if (productLineId != "embeddedZur") {
      return;
   }
   // A simulated host is marked bound without a library. GetHostUuid still answers 2 there,
   // VerifyFileLock does its file checks, and heartbeats are read from the volume file.
   if (OvoIsSimulatedHost()) {
      ClusterLog(LOG_INFO, "Zur simulator: No verify lock ioctl");
   } else if (!BindUserLibrary(platform)) {
      return;
   }
   // Set before the calls below, since GetHostUuid and GetMacAddress refuse to answer while it is
   // false. Their failure costs a log line and does not undo the binding.
   platform.bound.store(true);
   HostUuid uuid;
   if (GetHostUuid(uuid) != 0) {
      return;
   }
   std::string mac;
   if (GetMacAddress(uuid, mac) == 0) {
      ClusterLog(LOG_INFO, "Mac addr in UUID for localhost %1", mac);
   }
}

int32_t UlmoUtils::GetHostUuid(HostUuid& uuid)
{
   const Platform& platform = GetPlatform();
   if (!platform.bound.load() || platform.getHostUuid == nullptr) {
      return kNotBound;
   }
   ZukuserStatus status = platform.getHostUuid(uuid);
   return status == 0 ? 0 : MapStatus(platform, "ZukuserULMO_GetHostUUID", status);
}

int32_t UlmoUtils::GetMacAddress(const HostUuid& uuid, std::string& mac)
{
   const Platform& platform = GetPlatform();
   if (!platform.bound.load() || platform.getMacAddr == nullptr) {
      return kNotBound;
   }
   // Filled first and formatted after success, so the caller's string is unchanged when the call
   // fails.
   uint8_t bytes[6] = {};
   ZukuserStatus status = platform.getMacAddr(uuid, bytes);
   if (status != 0) {
      return MapStatus(platform, "ZukuserULMO_GetMacAddr", status);
   }
   mac = FormatMac(bytes);
   return 0;
}

// Pure formatting of the given bytes; it works without a bound library.
void UlmoUtils::DumpHostUuid(const HostUuid& uuid, Lattix::Writer* writer, const std::string& prefix)
{
   Lattix::FormatToWriter(writer, "%1HostUUID: timestamp %2.%3 rand %4 mac %5\n", prefix, UuidTimeWhole(uuid),
                          UuidTimePart(uuid), UuidRandom(uuid), FormatMac(uuid + kUuidMacPosition));
}

int32_t UlmoUtils::VerifyFileLock(ClusterFileIO::File& file, bool writeCheck)
{
   if (!writeCheck) {
      Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   if (!GetPlatform().bound.load()) {
      return kNotBound;
   }
   uint8_t byte = 0;
   int bytesRead = 0;
   // Writing back the byte just read leaves the content as it was, while the write and the sync
   // make the file system act on the held file. Each later step runs only if the earlier ones
   // succeeded, so the first error is the one returned.
   int error = file.ReadAt(0, &byte, 1, bytesRead);
   if (error == 0) {
      error = file.WriteAt(0, &byte, 1);
   }
   if (error == 0) {
      error = file.Sync();
   }
   // A held file whose name is gone (removed or replaced by another holder)
   // no longer locks what its path names: the lock is lost.
   struct stat status {};
   if (error == 0) {
      error = file.Stat(status);
   }
   if (error == 0 && status.st_nlink == 0) {
      ClusterLog(LOG_WARNING, "Locked file %1 no longer has a name", file.GetPath());
      error = ENOENT;
   }
   if (error != 0) {
      ClusterLog(LOG_WARNING, "VerifyFileLock returned error %1", error);
   }
   return error;
}

int32_t UlmoUtils::GetActiveHostHeartbeats(const std::string& volumeId, const std::string& volumePath,
                                           const HeartbeatMap& knownHosts, HeartbeatMap& changes)
{
   const Platform& platform = GetPlatform();
   if (!platform.bound.load()) {
      return kNotBound;
   }
   // Without both iterator functions the heartbeats are read from the volume itself. A missing
   // iterEnd is no reason for this detour.
   if (platform.iterBegin == nullptr || platform.iterNext == nullptr) {
      return ReadHeartbeatRegion(volumePath, knownHosts, changes);
   }
   HeartbeatScan scan(knownHosts);
   int32_t result = IterateActiveHosts(platform, volumeId, scan);
   // A scan that failed halfway has seen only part of the hosts, so nothing of it reaches the
   // caller's map.
   if (result == 0) {
      scan.Collect(changes);
   }
   return result;
}

// Does not look at bound, since it needs no library, and can therefore be called directly on a
// volume file.
int32_t UlmoUtils::ReadHeartbeatRegion(const std::string& volumePath, const HeartbeatMap& knownHosts,
                                       HeartbeatMap& changes)
{
   FUZZ_REACHED("UlmoUtils::ReadHeartbeatRegion");
   HeartbeatScan scan(knownHosts);
   int32_t result = ReadRegionDirectly(volumePath, scan);
   if (result == 0) {
      scan.Collect(changes);
   }
   return result;
}

bool UlmoUtils::GetDuplicateVmLockOwner(const std::string& vmPath, std::string& owner)
{
   owner.clear();
   const std::string lockPath = vmPath + ".lck";
   struct stat status;
   int error = ClusterFileIO::GetInstance()->Stat(lockPath, status);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Duplicate VM lock file doesn't exist; path: %1, err: %2", lockPath, error);
      return false;
   }
   const Platform& platform = GetPlatform();
   int32_t type = 0;
   // An absent inventory or an unknown datastore counts as not NFS and leads to the lock dump.
   // Types 1 and 2 are the ones read through an owner record.
   bool onNfs = platform.inventory != nullptr &&
                platform.inventory->GetDatastoreType(Ivex::GetDatastoreRootPath(vmPath), type) &&
                (type == 1 || type == 2);
   return ReadDuplicateVmLockOwner(vmPath, onNfs, owner);
}

bool UlmoUtils::ReadDuplicateVmLockOwner(const std::string& vmPath, bool onNfs, std::string& owner)
{
   owner.clear();
   const std::string lockPath = vmPath + ".lck";
   const Platform& platform = GetPlatform();
   std::string mac;
   bool read = false;
   if (onNfs) {
      ClusterLog(LOG_VERBOSE, "Invoking GetLockOwnerForVmOnNfsDs on Duplicate VM locked file; path: %1", lockPath);
      read = ReadNfsLockOwnerMac(vmPath, lockPath, mac);
   } else {
      ClusterLog(LOG_TRIVIA, "Invoking ZukfsLib_DumpFS on Duplicate VM locked file; path: %1", lockPath);
      read = DumpLockOwnerMac(platform, vmPath, lockPath, mac);
   }
   if (!read) {
      return false;
   }
   // From here on the answer is true, even if there is no host list or the MAC is not in it; the
   // caller must look at whether owner is empty.
   Ref<ClusterHostList> hostList = CurrentHostList(platform);
   if (hostList) {
      hostList->FindHostIdByMac(mac, owner);
   }
   ClusterLog(LOG_VERBOSE, "Duplicate VM lock owner identified; path: %1, owner: %2", vmPath, owner);
   return true;
}

// Inode 0x1234 gives ".lck-3412000000000000": the lowest byte comes first, and zero bytes are
// written out, so the name has a fixed 16 digits.
std::string UlmoUtils::MakeNfsOwnerRecordName(uint64_t inode)
{
   std::string name = ".lck-";
   for (int i = 0; i < 8; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%.2x", static_cast<unsigned>((inode >> (8 * i)) & 0xff));
      name += digits;
   }
   return name;
}

std::string UlmoUtils::FormatMac(const uint8_t* mac)
{
   // Six pairs of digits, five colons and the terminating zero make 18 characters.
   char text[18];
   std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
   return text;
}

} // namespace Cluster
} // namespace Ivex
