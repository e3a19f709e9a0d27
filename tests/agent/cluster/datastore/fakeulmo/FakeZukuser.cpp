// A stand-in for the hypervisor kernel's user library: this host's UUID is set
// by the test, and the hosts active on a volume are the in-use heartbeat slots
// of the volume file named by the volume identifier. Built also without the
// active-host iteration, as older kernels offer it.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/cluster/datastore/UlmoUtilsPlatform.h"
#include "tests/agent/cluster/datastore/fakeulmo/FakeUlmoLayout.h"

namespace {

struct State {
   uint8_t uuid[16] = {};
   ZukuserStatus uuidStatus = 0;
   ZukuserStatus macStatus = 0;
   ZukuserStatus beginStatus = 0;
   // After this many records the next call answers failStatus; -1: never.
   int failAfter = -1;
   ZukuserStatus failStatus = 0;
   // Successful begins minus ends; 0 tells a test that each iterator handed out was also ended.
   int openIterators = 0;
};

State& GetState()
{
   static State state;
   return state;
}

#ifndef FAKE_ZUKUSER_WITHOUT_ITERATION
// The records are copied when the walk begins, so later writes to the volume file do not change a
// walk under way.
struct Iterator {
   std::vector<std::vector<uint8_t>> records;
   size_t next = 0;
};

bool ReadAt(int descriptor, uint64_t offset, uint8_t* buffer, size_t length)
{
   // A short read counts as a failure, so a file that ends inside the header or the region is
   // refused as a whole.
   ssize_t count = pread(descriptor, buffer, length, static_cast<off_t>(offset));
   return count == static_cast<ssize_t>(length);
}

// The in-use slots of the volume file; false when it has no readable region.
bool ReadActiveSlots(const char* path, std::vector<std::vector<uint8_t>>& records)
{
   int descriptor = open(path, O_RDONLY | O_CLOEXEC);
   if (descriptor < 0) {
      return false;
   }
   std::vector<uint8_t> header(FakeUlmo::kVolumeHeaderLength);
   std::vector<uint8_t> region(FakeUlmo::kHeartbeatRegionLength);
   bool read = ReadAt(descriptor, FakeUlmo::kVolumeHeaderOffset, header.data(), header.size()) &&
               FakeUlmo::GetLittleEndian<uint32_t>(header.data()) == FakeUlmo::kVolumeHeaderMagic;
   if (read) {
      // The region moves with the data offset from the header: with 0x1000000 there, it is read at
      // 0x1300000.
      uint64_t dataOffset = FakeUlmo::GetLittleEndian<uint64_t>(header.data() + FakeUlmo::kDataOffsetPosition);
      read = ReadAt(descriptor, dataOffset + FakeUlmo::kHeartbeatRegionStart, region.data(), region.size());
   }
   // Closed before the result is looked at, so that success and failure both release the
   // descriptor.
   close(descriptor);
   if (!read) {
      return false;
   }
   for (size_t slot = 0; slot < FakeUlmo::kSlotCount; ++slot) {
      const uint8_t* record = region.data() + slot * FakeUlmo::kSlotLength;
      uint32_t magic = FakeUlmo::GetLittleEndian<uint32_t>(record);
      if (magic == FakeUlmo::kSlotMagic || magic == FakeUlmo::kSlotMagicToo) {
         // Copied out, because region goes away when this function returns.
         records.emplace_back(record, record + FakeUlmo::kSlotLength);
      }
   }
   return true;
}
#endif

} // namespace

extern "C" {

// The test's controls.
void FakeZukuser_Reset() { GetState() = State(); }
void FakeZukuser_SetHostUuid(const uint8_t* uuid, ZukuserStatus status)
{
   std::memcpy(GetState().uuid, uuid, sizeof GetState().uuid);
   GetState().uuidStatus = status;
}
void FakeZukuser_SetMacStatus(ZukuserStatus status) { GetState().macStatus = status; }
void FakeZukuser_SetBeginStatus(ZukuserStatus status) { GetState().beginStatus = status; }
void FakeZukuser_FailIterationAfter(int records, ZukuserStatus status)
{
   GetState().failAfter = records;
   GetState().failStatus = status;
}
int FakeZukuser_OpenIterators() { return GetState().openIterators; }

ZukuserStatus ZukuserULMO_GetHostUUID(uint8_t* uuid)
{
   if (GetState().uuidStatus != 0) {
      return GetState().uuidStatus;
   }
   std::memcpy(uuid, GetState().uuid, sizeof GetState().uuid);
   return 0;
}

ZukuserStatus ZukuserULMO_GetMacAddr(const uint8_t* uuid, uint8_t* mac)
{
   if (GetState().macStatus != 0) {
      return GetState().macStatus;
   }
   // Bytes 10 to 15 of the given UUID are the address; the host UUID set by the test is not
   // consulted.
   std::memcpy(mac, uuid + FakeUlmo::kUuidMacPosition, 6);
   return 0;
}

ZukuserStatus ZukuserULMO_GetHostInfo(const uint8_t*, void*) { return FakeUlmo::StatusFor(ENOSYS); }

#ifndef FAKE_ZUKUSER_WITHOUT_ITERATION
ZukuserStatus ZukuserULMO_ActiveHostIterBegin(const char* volumeId, void** iterator)
{
   if (GetState().beginStatus != 0) {
      return GetState().beginStatus;
   }
   Iterator* made = new Iterator;
   if (!ReadActiveSlots(volumeId, made->records)) {
      // A volume that cannot be read leaves no iterator behind and the open count as it was.
      delete made;
      return FakeUlmo::StatusFor(EIO);
   }
   ++GetState().openIterators;
   *iterator = made;
   return 0;
}

// The record handed out points into the iterator and is valid until ZukuserULMO_ActiveHostIterEnd.
ZukuserStatus ZukuserULMO_ActiveHostIterNext(void* iterator, const uint8_t** record)
{
   Iterator* walk = static_cast<Iterator*>(iterator);
   // Checked before the end of the records: with failAfter 2 and two records, the third call gives
   // failStatus and not ENOENT. The position does not move, so further calls fail in the same way.
   if (GetState().failAfter >= 0 && walk->next == static_cast<size_t>(GetState().failAfter)) {
      return GetState().failStatus;
   }
   if (walk->next == walk->records.size()) {
      // ENOENT marks the normal end of a walk, including the first call on a volume with no slot
      // in use.
      return FakeUlmo::StatusFor(ENOENT);
   }
   *record = walk->records[walk->next++].data();
   return 0;
}

void ZukuserULMO_ActiveHostIterEnd(void* iterator)
{
   --GetState().openIterators;
   delete static_cast<Iterator*>(iterator);
}
#endif

// The reverse of StatusFor: 0x0bad0005 gives 5, while a status with other upper 16 bits, 0 among
// them, gives 0.
void ZukuserStatus_CodeToErrno(ZukuserStatus status, int* errnoValue)
{
   *errnoValue = (status & 0xffff0000) == FakeUlmo::kStatusTag ? static_cast<int>(status & 0xffff) : 0;
}

void ZukuserStatus_CodeToString(ZukuserStatus status, char* text, int)
{
   std::snprintf(text, Ivex::Cluster::kZukuserStatusTextLength, "Fake status 0x%x", status);
}
}
