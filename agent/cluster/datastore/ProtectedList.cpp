/*
 * Encodes, writes and reads back the on-disk list of protected VMs, where block 0 is the header
 * and slot n is block n + 1. A record goes from VmProtectionState through EncodeEntry and
 * EncodeRecordBlock into a zeroed buffer, gets its checksum last, and reaches the file through
 * WriteProtectedListBlock. The header is written apart from the records, so its count and the
 * file's length can disagree. ReadProtectedList accepts that within limits: the header must hold
 * up first, then each slot is judged by itself, and damage costs that slot, not the list. The
 * caller owns the open file and the stored version.
 */
#include "agent/cluster/datastore/ProtectedList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/Exception.h"

namespace Ivex {
namespace Cluster {
namespace ProtectedList {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Protection entry offsets.
constexpr size_t kMemSetOffset = 0;
constexpr size_t kMemOffset = 8;
constexpr size_t kCpuSetOffset = 16;
constexpr size_t kCpuOffset = 24;
constexpr size_t kOverheadSetOffset = 32;
constexpr size_t kOverheadOffset = 40;
constexpr size_t kStartTimeSetOffset = 48;
constexpr size_t kStartTimeOffset = 56;
// The string areas touch the next field: the preferred host ends at 68 + 128 = 196, the path at
// 200 + 512 = 712 and vmFdId at 716 + 128 = 844. Raising kMaxPathLength or kMaxIdLength without
// moving the later offsets would let one string overwrite the next field. The last byte used is
// 853, within the 856 of kEntrySize.
constexpr size_t kPreferredHostLengthOffset = 64;
constexpr size_t kPreferredHostOffset = 68;
constexpr size_t kPathLengthOffset = 196;
constexpr size_t kPathOffset = 200;
constexpr size_t kFdIdLengthOffset = 712;
constexpr size_t kFdIdOffset = 716;
constexpr size_t kAgentVmTypeSetOffset = 844;
constexpr size_t kAgentVmTypeOffset = 848;
constexpr size_t kPmemSetOffset = 852;
constexpr size_t kPmemOffset = 853;

// The shifts fix the stored order whatever the host's own byte order, and data needs no alignment:
// 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* data, uint32_t value)
{
   for (int i = 0; i < 4; ++i) {
      data[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

void Put64(uint8_t* data, uint64_t value)
{
   for (int i = 0; i < 8; ++i) {
      data[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

uint32_t Get32(const uint8_t* data)
{
   uint32_t value = 0;
   for (int i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(data[i]) << (8 * i);
   }
   return value;
}

uint64_t Get64(const uint8_t* data)
{
   uint64_t value = 0;
   for (int i = 0; i < 8; ++i) {
      value |= static_cast<uint64_t>(data[i]) << (8 * i);
   }
   return value;
}

// An unset value writes nothing, so its flag byte is 0 only because EncodeEntry zeroes the entry
// beforehand.
void PutOptional(uint8_t* data, size_t flagOffset, size_t valueOffset, const Lattix::Optional<int64_t>& value)
{
   if (value.IsSet()) {
      data[flagOffset] = 1;
      Put64(data + valueOffset, static_cast<uint64_t>(value.GetValue()));
   }
}

// A flag byte other than 1 counts as unset, and Reset then drops what a reused state held before.
void GetOptional(const uint8_t* data, size_t flagOffset, size_t valueOffset, Lattix::Optional<int64_t>& value)
{
   if (data[flagOffset] == 1) {
      value = static_cast<int64_t>(Get64(data + valueOffset));
   } else {
      value.Reset();
   }
}

// Unset and empty both give the empty string. DecodeEntry turns length 0 back into unset, so an
// identifier set to an empty string comes back unset. The result refers into value or to the
// static, so it must not outlive value.
const std::string& StringOf(const Lattix::Optional<std::string>& value)
{
   static const std::string empty;
   return value.IsSet() ? value.GetValue() : empty;
}

// Checks no bounds: EncodeEntry has to compare the sizes with their areas first. No terminator is
// stored, so a 512-byte path fills its area exactly.
void PutString(uint8_t* data, size_t lengthOffset, size_t bytesOffset, const std::string& text)
{
   Put32(data + lengthOffset, static_cast<uint32_t>(text.size()));
   std::memcpy(data + bytesOffset, text.data(), text.size());
}

// False for a length outside 0..maximum.
bool GetString(const uint8_t* data, size_t lengthOffset, size_t bytesOffset, int32_t maximum, std::string& text)
{
   // Read as signed, a stored length of 0xFFFFFFFF becomes -1 and is refused, so the assign below
   // stays inside the string's area.
   int32_t length = static_cast<int32_t>(Get32(data + lengthOffset));
   if (length < 0 || length > maximum) {
      return false;
   }
   text.assign(reinterpret_cast<const char*>(data + bytesOffset), static_cast<size_t>(length));
   return true;
}

std::string ErrorText(int error) { return Lattix::SystemException::ErrorText(error); }

// For log text only: -1 stands for unset, and a value of -1 looks the same.
template <class T>
int64_t ShownNumber(const Lattix::Optional<T>& value)
{
   return value.IsSet() ? static_cast<int64_t>(value.GetValue()) : -1;
}

std::string DescribeValues(const VmProtectionState& state)
{
   std::ostringstream text;
   text << "mem=" << ShownNumber(state.memReservation) << " cpu=" << ShownNumber(state.cpuReservation)
        << " overhead=" << ShownNumber(state.staticMemOverhead) << " vmFdId=" << StringOf(state.vmFdId)
        << ", stmStartTimeUSecs=" << ShownNumber(state.stmStartTimeUSecs)
        << " stmVMFailoverPreferredHostId=" << StringOf(state.stmVMFailoverPreferredHostId)
        << " agentVmType=" << ShownNumber(state.agentVmType)
        << " pmemFailoverEnabled = " << static_cast<int>(state.pmemFailoverEnabled);
   return text.str();
}

} // namespace

// The word at checksumOffset is skipped only when the loop lands on it, so the offset must be a
// multiple of 4. Example: the bytes 01 00 00 00 02 00 00 00 05 with checksumOffset 4 give 1 + 5 =
// 6. The lengths used here, 24 and 872, are multiples of 4, so the tail loop does not run for
// them.
uint32_t ComputeChecksum(const uint8_t* data, size_t length, size_t checksumOffset)
{
   uint32_t sum = 0;
   size_t offset = 0;
   for (; offset + 4 <= length; offset += 4) {
      if (offset != checksumOffset) {
         sum += Get32(data + offset);
      }
   }
   for (; offset < length; ++offset) {
      sum += data[offset];
   }
   return sum;
}

bool EncodeEntry(const std::string& cfgPath, const VmProtectionState& state, uint8_t* data, size_t length)
{
   const std::string& preferredHost = StringOf(state.stmVMFailoverPreferredHostId);
   const std::string& fdId = StringOf(state.vmFdId);
   if (length < kEntrySize || cfgPath.size() > static_cast<size_t>(kMaxPathLength) ||
       preferredHost.size() > static_cast<size_t>(kMaxIdLength) ||
       fdId.size() > static_cast<size_t>(kMaxIdLength)) {
      return false;
   }
   // Flags that stay unwritten below must read as unset, and the bytes behind short strings must
   // not carry over what the buffer held. This comes after the size checks, so a refused entry
   // leaves the buffer as it was.
   std::memset(data, 0, kEntrySize);
   PutOptional(data, kMemSetOffset, kMemOffset, state.memReservation);
   PutOptional(data, kCpuSetOffset, kCpuOffset, state.cpuReservation);
   PutOptional(data, kOverheadSetOffset, kOverheadOffset, state.staticMemOverhead);
   PutOptional(data, kStartTimeSetOffset, kStartTimeOffset, state.stmStartTimeUSecs);
   PutString(data, kPreferredHostLengthOffset, kPreferredHostOffset, preferredHost);
   PutString(data, kPathLengthOffset, kPathOffset, cfgPath);
   PutString(data, kFdIdLengthOffset, kFdIdOffset, fdId);
   if (state.agentVmType.IsSet()) {
      data[kAgentVmTypeSetOffset] = 1;
      Put32(data + kAgentVmTypeOffset, static_cast<uint32_t>(state.agentVmType.GetValue()));
   }
   // The field has three states: -1 leaves the flag byte 0, 0 stores flag 1 with value 0, and a
   // positive number stores flag 1 with value 1.
   if (state.pmemFailoverEnabled >= 0) {
      data[kPmemSetOffset] = 1;
      data[kPmemOffset] = state.pmemFailoverEnabled != 0 ? 1 : 0;
   }
   return true;
}

bool DecodeEntry(const uint8_t* data, size_t length, std::string& cfgPath, VmProtectionState& state)
{
   if (length < kEntrySize) {
      return false;
   }
   std::string path;
   std::string preferredHost;
   std::string fdId;
   // The strings go into locals before anything is assigned, so a bad length leaves both cfgPath
   // and state unchanged.
   if (!GetString(data, kPathLengthOffset, kPathOffset, kMaxPathLength, path) ||
       !GetString(data, kFdIdLengthOffset, kFdIdOffset, kMaxIdLength, fdId) ||
       !GetString(data, kPreferredHostLengthOffset, kPreferredHostOffset, kMaxIdLength, preferredHost)) {
      return false;
   }
   cfgPath.swap(path);
   GetOptional(data, kMemSetOffset, kMemOffset, state.memReservation);
   GetOptional(data, kCpuSetOffset, kCpuOffset, state.cpuReservation);
   GetOptional(data, kOverheadSetOffset, kOverheadOffset, state.staticMemOverhead);
   GetOptional(data, kStartTimeSetOffset, kStartTimeOffset, state.stmStartTimeUSecs);
   state.vmFdId.Reset();
   if (!fdId.empty()) {
      state.vmFdId = fdId;
   }
   state.stmVMFailoverPreferredHostId.Reset();
   if (!preferredHost.empty()) {
      state.stmVMFailoverPreferredHostId = preferredHost;
   }
   state.agentVmType.Reset();
   if (data[kAgentVmTypeSetOffset] == 1) {
      state.agentVmType = static_cast<int32_t>(Get32(data + kAgentVmTypeOffset));
   }
   state.pmemFailoverEnabled = -1;
   if (data[kPmemSetOffset] == 1) {
      state.pmemFailoverEnabled = data[kPmemOffset] != 0 ? 1 : 0;
   }
   return true;
}

void EncodeHeader(int64_t version, int32_t count, uint8_t* block)
{
   std::memset(block, 0, kBlockSize);
   Put32(block + kHeaderMagicOffset, kMagic);
   Put32(block + kHeaderFormatOffset, kFormatVersion);
   Put64(block + kHeaderVersionOffset, static_cast<uint64_t>(version));
   Put32(block + kHeaderCountOffset, static_cast<uint32_t>(count));
   // Must come last, since it covers the fields above: one changed after this line would make
   // CheckHeader answer kReadCorrupt. Only the first 24 bytes are summed; the rest of the block is
   // zero.
   Put32(block + kHeaderChecksumOffset, ComputeChecksum(block, kHeaderUsedSize, kHeaderChecksumOffset));
}

bool EncodeRecordBlock(const std::string& cfgPath, const VmProtectionState* state, uint8_t* block)
{
   std::memset(block, 0, kBlockSize);
   // When the entry does not fit, the block is left without magic and checksum and must not be
   // written, as ReadSlot would count it as damaged. The in-use byte is set only after the entry
   // is in place.
   if (state != nullptr) {
      if (!EncodeEntry(cfgPath, *state, block + kRecordEntryOffset, kEntrySize)) {
         return false;
      }
      block[kRecordInUseOffset] = 1;
   }
   // A free slot gets magic, size and checksum too; without them ReadSlot would report it as
   // damaged instead of free. The summed size is the 16 bytes before the entry plus the entry's
   // 856, so 872.
   Put32(block + kRecordMagicOffset, kMagic);
   Put32(block + kRecordSizeOffset, kRecordSize);
   Put32(block + kRecordChecksumOffset, ComputeChecksum(block, kRecordSize, kRecordChecksumOffset));
   return true;
}

int CreateProtectedListFile(const std::string& path)
{
   ClusterLog(LOG_VERBOSE, "Creating protected list file %1", path);
   Lattix::Ref<ClusterFileIO> io = ClusterFileIO::GetInstance();
   const std::string temporary = path + "_";
   Lattix::Ref<ClusterFileIO::File> file;
   // O_TRUNC empties a temporary file left behind by an interrupted run. The name path is touched
   // only by the rename further down, so a failure before that leaves an existing list in place.
   int error = io->OpenFile(temporary, O_RDWR | O_CREAT | O_TRUNC | ClusterFileIO::kHostLockFlag, 0666, file);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Creation of protected list file %1 failed: %2", temporary, ErrorText(error));
      return error;
   }
   uint8_t block[kBlockSize];
   EncodeHeader(0, 0, block);
   // A file without its header would never read back: it must not replace
   // path. Synced first, so that a crash after the rename cannot leave an
   // empty list in its place.
   int writeError = file->WriteAt(0, block, static_cast<int>(kBlockSize));
   if (writeError == 0) {
      writeError = file->Sync();
   }
   if (writeError != 0) {
      ClusterLog(LOG_ERROR, "Error writing header to file: %1", temporary);
   }
   // Close runs whether or not the write worked. Its own failure is reported as EIO and takes
   // precedence over writeError.
   error = file->Close() != 0 ? EIO : 0;
   if (error == 0) {
      error = writeError;
   }
   if (error != 0) {
      io->Unlink(temporary);
      return error;
   }
   error = io->Rename(temporary, path);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Rename of file %1 to %2 failed: %3", temporary, path, ErrorText(error));
      io->Unlink(temporary);
      return error;
   }
   // Records are written into the list once it is locked: its name must
   // survive a power loss first.
   error = io->SyncDirectoryOf(path);
   // The list already stands under path here and is not removed again: an error means that the
   // file exists but its name may not survive a power loss.
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Sync of the directory of %1 failed: %2", path, ErrorText(error));
   }
   return error;
}

int WriteProtectedListHeader(ClusterFileIO::File& file, int64_t& storedVersion, int64_t version, int32_t count,
                             const std::string& datastorePath)
{
   // A changed count alone is not written: with storedVersion 7, a call with version 7 leaves the
   // old count on disk. A caller that changes the number of slots has to raise the version as
   // well.
   if (version == storedVersion) {
      return 0;
   }
   // Stored before the write and kept when that fails, so a second call with the same version
   // returns 0 without writing. The caller has to act on the first error.
   storedVersion = version;
   uint8_t block[kBlockSize];
   EncodeHeader(version, count, block);
   int error = file.WriteAt(0, block, static_cast<int>(kBlockSize));
   if (error != 0) {
      ClusterLog(LOG_WARNING, "Failed to write header for datastore %1 - releasing datastore", datastorePath);
   }
   return error;
}

int WriteProtectedListBlock(ClusterFileIO::File& file, int32_t slot, const uint8_t* block,
                            const std::string& datastorePath)
{
   // Slot -1 would land on the header.
   const int64_t offset = (static_cast<int64_t>(slot) + 1) * static_cast<int64_t>(kBlockSize);
   // Slot 0 lies at 1024 and slot 5 at 6144; the highest slot accepted is 4194302, at 4294966272.
   // The offset is computed in 64 bits, so even the largest int32_t slot does not wrap. The slot
   // is not compared with the header's count.
   if (slot < 0 || offset > std::numeric_limits<uint32_t>::max()) {
      ClusterLog(LOG_ERROR, "Failed to seek to %1 on protectedList file @ %2: %3", offset, datastorePath,
                 ErrorText(EINVAL));
      return EINVAL;
   }
   int error = file.WriteAt(static_cast<uint64_t>(offset), block, static_cast<int>(kBlockSize));
   if (error != 0) {
      ClusterLog(LOG_ERROR, "Failed to write protectedList file for datastore %1: %2", datastorePath,
                 ErrorText(error));
   }
   return error;
}

int WriteProtectionRecord(ClusterFileIO::File& file, const std::string& cfgPath, const VmProtectionState& state,
                          int32_t slot, const std::string& datastorePath)
{
   uint8_t block[kBlockSize];
   // Encoding into a local block first means that an oversized string costs no write: the slot
   // keeps the record it had.
   if (!EncodeRecordBlock(cfgPath, &state, block)) {
      ClusterLog(LOG_ERROR, "Protection values of VM %1 do not fit a protected list record", cfgPath);
      return EINVAL;
   }
   int error = WriteProtectedListBlock(file, slot, block, datastorePath);
   if (error == 0) {
      ClusterLog(LOG_VERBOSE, "VM %1 protected; index %2 %3", cfgPath, slot, DescribeValues(state));
   }
   return error;
}

int ClearProtectionRecord(ClusterFileIO::File& file, int32_t slot, const std::string& datastorePath)
{
   uint8_t block[kBlockSize];
   // A null state skips EncodeEntry, the only step that can fail, so the result needs no check.
   EncodeRecordBlock(std::string(), nullptr, block);
   return WriteProtectedListBlock(file, slot, block, datastorePath);
}

namespace {

// 0 for a whole block; 3 with error, logged, otherwise.
int32_t ReadBlock(ClusterFileIO::File& file, uint64_t offset, uint8_t* block, int& error, const char* shortReadText,
                  const std::string& path)
{
   int bytesRead = 0;
   // A failed read leaves error set, while a short one returns kReadIoError with error 0.
   // ReadProtectedList depends on that difference to tell a torn or missing block from an I/O
   // failure.
   error = file.ReadAt(offset, block, static_cast<int>(kBlockSize), bytesRead);
   if (error != 0) {
      return kReadIoError;
   }
   if (bytesRead != static_cast<int>(kBlockSize)) {
      ClusterLog(LOG_ERROR, shortReadText, path);
      return kReadIoError;
   }
   return kReadOk;
}

// The most slots a list holds: each block's offset fits the 32 bits the
// file layer seeks with.
constexpr int64_t kMaxSlots = (static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) + 1) /
                                 static_cast<int64_t>(kBlockSize) -
                              1;

// The most blocks a file may lack behind its header: more than any batch of
// new VMs appends at once. A count further beyond the file is no torn write.
constexpr int64_t kMaxMissingSlots = 1024;

// A file short of the blocks its header counts, or with a torn block at its
// end, is read by its whole blocks: what is missing or torn is a damaged
// slot, not a damaged file.
int32_t CheckHeader(const uint8_t* block, int64_t fileSize, const std::string& path)
{
   // The checksum goes first because no other field can be believed until it matches: a damaged
   // format word is then answered as kReadCorrupt, not as kReadBadFormatVersion.
   if (Get32(block + kHeaderChecksumOffset) != ComputeChecksum(block, kHeaderUsedSize, kHeaderChecksumOffset)) {
      ClusterLog(LOG_ERROR, "Check sum mismatch for protected list file header for file %1", path);
      return kReadCorrupt;
   }
   if (Get32(block + kHeaderMagicOffset) != kMagic) {
      ClusterLog(LOG_ERROR, "Bad magic number in protected list file %1", path);
      return kReadCorrupt;
   }
   uint32_t format = Get32(block + kHeaderFormatOffset);
   if (format != kFormatVersion) {
      ClusterLog(LOG_ERROR, "Bad version number (%1 != %2) in protected list file %3", format, kFormatVersion, path);
      return kReadBadFormatVersion;
   }
   // A count no file can hold is refused before anything is sized for it.
   uint32_t count = Get32(block + kHeaderCountOffset);
   // Example: count 10 expects 11 * 1024 = 11264 bytes. A file of 9216 bytes lacks two blocks and
   // passes, and slots 8 and 9 are later marked damaged. With only a header block present, a count
   // of 1024 passes and 1025 is refused. A file longer than expected makes the difference negative
   // and passes too.
   int64_t expected = (static_cast<int64_t>(count) + 1) * static_cast<int64_t>(kBlockSize);
   if (static_cast<int64_t>(count) > kMaxSlots ||
       expected - fileSize > kMaxMissingSlots * static_cast<int64_t>(kBlockSize)) {
      ClusterLog(LOG_ERROR, "protected list file has wrong size: actual=%1, expected=%2)", fileSize, expected);
      return kReadCorrupt;
   }
   if (fileSize < expected || fileSize % static_cast<int64_t>(kBlockSize) != 0) {
      ClusterLog(LOG_ERROR, "protected list file has wrong size: actual=%1, expected=%2) - reading its whole blocks",
                 fileSize, expected);
   }
   return kReadOk;
}

// The slot's state, or null for a free or damaged one (bad set when damaged).
Lattix::Ref<VmProtectionState> ReadSlot(const uint8_t* block, int32_t index, int64_t version, std::string& cfgPath,
                                        bool& bad)
{
   bad = true;
   uint32_t size = Get32(block + kRecordSizeOffset);
   if (Get32(block + kRecordMagicOffset) != kMagic) {
      ClusterLog(LOG_ERROR, "Bad magic number in protected list entry %1", index);
   } else if (size != kRecordSize) {
      ClusterLog(LOG_ERROR, "protected list entry %1 is of wrong size (%2 != %3)", index, size, kRecordSize);
   } else if (Get32(block + kRecordChecksumOffset) != ComputeChecksum(block, kRecordSize, kRecordChecksumOffset)) {
      ClusterLog(LOG_ERROR, "Corrupted protected list entry %1 - checksum mismatch", index);
   } else {
      bad = false;
   }
   // Tested for a bad block as well, without changing bad: the null state alone does not tell a
   // free slot from a damaged one, so the caller has to look at bad.
   if (block[kRecordInUseOffset] == 0) {
      ClusterLog(LOG_ERROR, "recordValid false for index %1", index);
      return Lattix::Ref<VmProtectionState>();
   }
   if (bad) {
      return Lattix::Ref<VmProtectionState>();
   }
   Lattix::Ref<VmProtectionState> state(new VmProtectionState());
   // A matching checksum does not prove that the string lengths are in range. DecodeEntry can
   // still refuse the entry, and bad, cleared above, is then set again.
   if (!DecodeEntry(block + kRecordEntryOffset, kEntrySize, cfgPath, *state)) {
      ClusterLog(LOG_ERROR, "Invalid path length in protected list record");
      bad = true;
      return Lattix::Ref<VmProtectionState>();
   }
   // An in-use record with an empty path counts as free, not damaged, so bad stays false.
   if (cfgPath.empty()) {
      return Lattix::Ref<VmProtectionState>();
   }
   // The record holds no version of its own, so each state takes the one from the header.
   state->version = static_cast<uint64_t>(version);
   state->isProtected = true;
   return state;
}

} // namespace

int32_t ReadProtectedList(ClusterFileIO::File& file, Contents& out, int& error)
{
   const std::string& path = file.GetPath();
   // Drops the result of an earlier read at once. The contents are complete only with kReadOk: a
   // read error in the loop below returns with just the first slots filled.
   out = Contents();
   struct stat status {};
   error = file.Stat(status);
   if (error != 0) {
      ClusterLog(LOG_ERROR, "protected list file %1 stat failed with %2", path, ErrorText(error));
      return kReadIoError;
   }
   uint8_t block[kBlockSize];
   int32_t result = ReadBlock(file, 0, block, error, "Short read of header from protected list file %1", path);
   if (result != kReadOk) {
      if (error != 0) {
         ClusterLog(LOG_ERROR, "Error reading header from protected list file %1", path);
         return result;
      }
      // Less than a header holds no slot: made anew, as a damaged header is.
      return kReadCorrupt;
   }
   result = CheckHeader(block, static_cast<int64_t>(status.st_size), path);
   if (result != kReadOk) {
      return result;
   }
   out.protectionListVersion = static_cast<int64_t>(Get64(block + kHeaderVersionOffset));
   // The cast cannot turn negative, because CheckHeader has limited the count to kMaxSlots,
   // 4194303.
   int32_t count = static_cast<int32_t>(Get32(block + kHeaderCountOffset));
   ClusterLog(LOG_VERBOSE, "Read list format from %1 version %2, dw version %3", path, kFormatVersion,
              out.protectionListVersion);
   out.slots.resize(static_cast<size_t>(count));

   for (int32_t index = 0; index < count; ++index) {
      const uint64_t offset = (static_cast<uint64_t>(index) + 1) * kBlockSize;
      result = ReadBlock(file, offset, block, error, "Short read from protected list file %1", path);
      // Only a read that failed with an error ends the loop. A short block leaves error 0 and goes
      // on with bad still true. Example: with count 3 and a file of 3500 bytes, slot 2 starts at
      // 3072 and yields 428 bytes, so index 2 goes into damagedSlots while slots 0 and 1 are read
      // normally.
      if (result != kReadOk && error != 0) {
         ClusterLog(LOG_ERROR, "Error reading entry %1 for protected list file %2: %3", index, path,
                    ErrorText(error));
         return result;
      }
      bool bad = true;
      Contents::Slot& slot = out.slots[static_cast<size_t>(index)];
      if (result == kReadOk) {
         slot.state = ReadSlot(block, index, out.protectionListVersion, slot.cfgPath, bad);
      }
      if (!bad) {
         continue;
      }
      ClusterLog(LOG_ERROR, "badEntry true for index %1", index);
      slot.cfgPath.clear();
      out.damagedSlots.insert(index);
   }
   // A torn block behind the counted ones is made a whole free one, so that
   // every reader finds whole blocks.
   const int64_t size = static_cast<int64_t>(status.st_size);
   const int64_t blockSize = static_cast<int64_t>(kBlockSize);
   // Example: count 2 and size 3500. The counted blocks end at 3072, and 3500 / 1024 - 1 gives
   // slot 2, whose block is rewritten at 3072 and brings the file to 4096 bytes. The header's
   // count stays 2, so this slot does not appear in the result. A torn block among the counted
   // ones fails the first test and is left as it is. The repair needs a file open for writing.
   if (size > (static_cast<int64_t>(count) + 1) * blockSize && size % blockSize != 0) {
      error = ClearProtectionRecord(file, static_cast<int32_t>(size / blockSize - 1), path);
      if (error != 0) {
         return kReadIoError;
      }
   }
   error = 0;
   return kReadOk;
}

} // namespace ProtectedList
} // namespace Cluster
} // namespace Ivex
