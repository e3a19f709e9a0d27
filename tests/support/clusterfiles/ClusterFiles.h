#pragma once

// The tests' own reading and writing of the files the agent keeps on a
// datastore: the protected-list file, heartbeat files, power-on lists and
// power-off files. Written from the layouts alone and sharing no code with
// the agent, so that a layout mismatch on either side shows.
//
// Encoders write exactly what a good writer writes; a string longer than its
// area keeps its length field and is cut to the area, so a test can write the
// over-long lengths a reader must refuse. Decoders are strict: every byte the
// layout says is zero must be zero, and each deviation is named.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OvoTest {
namespace ClusterFiles {

// Little-endian integers at an offset of a byte string, whatever the host's order.
template <class T>
void Put(std::string& bytes, size_t offset, T value)
{
   if (bytes.size() < offset + sizeof(T)) {
      bytes.resize(offset + sizeof(T), '\0');
   }
   auto word = static_cast<uint64_t>(value);
   for (size_t i = 0; i < sizeof(T); ++i) {
      bytes[offset + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
   }
}

template <class T>
T Get(const std::string& bytes, size_t offset)
{
   if (bytes.size() < offset + sizeof(T)) {
      throw std::out_of_range("ClusterFiles::Get beyond the bytes");
   }
   uint64_t word = 0;
   for (size_t i = 0; i < sizeof(T); ++i) {
      word |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
   }
   return static_cast<T>(word);
}

inline bool AllZero(const std::string& bytes, size_t begin, size_t end)
{
   for (size_t i = begin; i < end && i < bytes.size(); ++i) {
      if (bytes[i] != '\0') {
         return false;
      }
   }
   return true;
}

inline std::string ReadBytes(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      throw std::runtime_error("cannot read " + path);
   }
   return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
}

// ---------------------------------------------------------------------------
// Names of the files in a datastore's agent directory.

constexpr const char* kProtectedListFileName = "protectedlist";
constexpr const char* kPowerOffFileName = ".PalisorHA-poweroff";

inline std::string AgentDirectory(const std::string& datastoreRoot, const std::string& faultDomainId)
{
   return datastoreRoot + "/.Palisor-HA/OVO-" + faultDomainId;
}

inline std::string HeartbeatFileName(const std::string& hostId) { return hostId + "-hb"; }
inline std::string PowerOnListFileName(const std::string& hostId) { return hostId + "-poweron"; }

// The power-off file beside the VM's configuration file; "" when the path has no "/".
inline std::string PowerOffFilePath(const std::string& vmPath)
{
   size_t slash = vmPath.rfind('/');
   return slash == std::string::npos ? std::string() : vmPath.substr(0, slash + 1) + kPowerOffFileName;
}

// ---------------------------------------------------------------------------
// The 856-byte protection entry: a slot of the list file and of message 20.

constexpr size_t kEntrySize = 856;
constexpr size_t kMaxPathLength = 512;
constexpr size_t kMaxIdLength = 128;

namespace EntryOffset {
constexpr size_t kMemReservationSet = 0;
constexpr size_t kMemReservation = 8;
constexpr size_t kCpuReservationSet = 16;
constexpr size_t kCpuReservation = 24;
constexpr size_t kStaticMemOverheadSet = 32;
constexpr size_t kStaticMemOverhead = 40;
constexpr size_t kStmStartTimeSet = 48;
constexpr size_t kStmStartTime = 56;
constexpr size_t kPreferredHostLength = 64;
constexpr size_t kPreferredHost = 68;
constexpr size_t kPathLength = 196;
constexpr size_t kPath = 200;
constexpr size_t kVmFdIdLength = 712;
constexpr size_t kVmFdId = 716;
constexpr size_t kAgentVmTypeSet = 844;
constexpr size_t kAgentVmType = 848;
constexpr size_t kPmemSet = 852;
constexpr size_t kPmemValue = 853;
} // namespace EntryOffset

// One VM's protection values. An unset or empty string travels as length 0
// and decodes as unset; an empty cfgPath is a free slot.
struct Entry {
   std::string cfgPath;
   std::optional<int64_t> memReservation;
   std::optional<int64_t> cpuReservation;
   std::optional<int64_t> staticMemOverhead;
   std::optional<int64_t> stmStartTimeUSecs;
   std::optional<std::string> stmVMFailoverPreferredHostId;
   std::optional<std::string> vmFdId;
   std::optional<int32_t> agentVmType;
   std::optional<bool> pmemFailoverEnabled;

   bool operator==(const Entry& other) const
   {
      return cfgPath == other.cfgPath && memReservation == other.memReservation &&
             cpuReservation == other.cpuReservation && staticMemOverhead == other.staticMemOverhead &&
             stmStartTimeUSecs == other.stmStartTimeUSecs &&
             stmVMFailoverPreferredHostId == other.stmVMFailoverPreferredHostId && vmFdId == other.vmFdId &&
             agentVmType == other.agentVmType && pmemFailoverEnabled == other.pmemFailoverEnabled;
   }
   bool operator!=(const Entry& other) const { return !(*this == other); }
};

// Every value set, for tests that need a full record.
inline Entry FullEntry(const std::string& cfgPath)
{
   Entry entry;
   entry.cfgPath = cfgPath;
   entry.memReservation = 1024;
   entry.cpuReservation = 2000;
   entry.staticMemOverhead = 77;
   entry.stmStartTimeUSecs = 123456789;
   entry.stmVMFailoverPreferredHostId = "host-7";
   entry.vmFdId = "fd-1";
   entry.agentVmType = 2;
   entry.pmemFailoverEnabled = true;
   return entry;
}

namespace Detail {

inline void PutNumber(std::string& bytes, size_t at, size_t flagOffset, size_t valueOffset,
                      const std::optional<int64_t>& value)
{
   if (value) {
      bytes[at + flagOffset] = 1;
      Put<int64_t>(bytes, at + valueOffset, *value);
   }
}

inline void PutText(std::string& bytes, size_t at, size_t lengthOffset, size_t textOffset, size_t area,
                    const std::string& text)
{
   Put<uint32_t>(bytes, at + lengthOffset, static_cast<uint32_t>(text.size()));
   bytes.replace(at + textOffset, std::min(text.size(), area), text, 0, std::min(text.size(), area));
}

// A flag byte and its value; problems for a flag other than 0/1 or a value behind a clear flag.
inline std::optional<int64_t> GetNumber(const std::string& bytes, size_t at, size_t flagOffset, size_t valueOffset,
                                        size_t valueSize, const char* name, std::vector<std::string>& problems)
{
   uint8_t flag = static_cast<uint8_t>(bytes[at + flagOffset]);
   int64_t value = valueSize == 8 ? Get<int64_t>(bytes, at + valueOffset) : Get<int32_t>(bytes, at + valueOffset);
   if (!AllZero(bytes, at + flagOffset + 1, at + valueOffset)) {
      problems.push_back(std::string("padding after the ") + name + " flag is not zero");
   }
   if (flag > 1) {
      problems.push_back(std::string(name) + " flag is " + std::to_string(flag));
   }
   if (flag == 0) {
      if (value != 0) {
         problems.push_back(std::string(name) + " is unset but its value is " + std::to_string(value));
      }
      return std::nullopt;
   }
   return value;
}

inline std::optional<std::string> GetText(const std::string& bytes, size_t at, size_t lengthOffset, size_t textOffset,
                                          size_t area, const char* name, std::vector<std::string>& problems)
{
   uint32_t length = Get<uint32_t>(bytes, at + lengthOffset);
   if (length > area) {
      problems.push_back(std::string(name) + " length " + std::to_string(length) + " exceeds " +
                         std::to_string(area));
      return std::nullopt;
   }
   if (!AllZero(bytes, at + textOffset + length, at + textOffset + area)) {
      problems.push_back(std::string("bytes after ") + name + " are not zero");
   }
   if (length == 0) {
      return std::nullopt;
   }
   return bytes.substr(at + textOffset, length);
}

} // namespace Detail

inline std::string EncodeEntry(const Entry& entry)
{
   using namespace EntryOffset;
   std::string bytes(kEntrySize, '\0');
   Detail::PutNumber(bytes, 0, kMemReservationSet, kMemReservation, entry.memReservation);
   Detail::PutNumber(bytes, 0, kCpuReservationSet, kCpuReservation, entry.cpuReservation);
   Detail::PutNumber(bytes, 0, kStaticMemOverheadSet, kStaticMemOverhead, entry.staticMemOverhead);
   Detail::PutNumber(bytes, 0, kStmStartTimeSet, kStmStartTime, entry.stmStartTimeUSecs);
   Detail::PutText(bytes, 0, kPreferredHostLength, kPreferredHost, kMaxIdLength,
                   entry.stmVMFailoverPreferredHostId.value_or(""));
   Detail::PutText(bytes, 0, kPathLength, kPath, kMaxPathLength, entry.cfgPath);
   Detail::PutText(bytes, 0, kVmFdIdLength, kVmFdId, kMaxIdLength, entry.vmFdId.value_or(""));
   if (entry.agentVmType) {
      bytes[kAgentVmTypeSet] = 1;
      Put<int32_t>(bytes, kAgentVmType, *entry.agentVmType);
   }
   if (entry.pmemFailoverEnabled) {
      bytes[kPmemSet] = 1;
      bytes[kPmemValue] = *entry.pmemFailoverEnabled ? 1 : 0;
   }
   return bytes;
}

// The entry at bytes[at, at + 856); a free slot (path length 0) must be all zeros.
inline Entry DecodeEntry(const std::string& bytes, size_t at, std::vector<std::string>& problems)
{
   using namespace EntryOffset;
   Entry entry;
   if (bytes.size() < at + kEntrySize) {
      problems.push_back("entry is cut short");
      return entry;
   }
   if (Get<uint32_t>(bytes, at + kPathLength) == 0) {
      if (!AllZero(bytes, at, at + kEntrySize)) {
         problems.push_back("free entry is not all zeros");
      }
      return entry;
   }
   entry.memReservation =
      Detail::GetNumber(bytes, at, kMemReservationSet, kMemReservation, 8, "memReservation", problems);
   entry.cpuReservation =
      Detail::GetNumber(bytes, at, kCpuReservationSet, kCpuReservation, 8, "cpuReservation", problems);
   entry.staticMemOverhead =
      Detail::GetNumber(bytes, at, kStaticMemOverheadSet, kStaticMemOverhead, 8, "staticMemOverhead", problems);
   entry.stmStartTimeUSecs =
      Detail::GetNumber(bytes, at, kStmStartTimeSet, kStmStartTime, 8, "stmStartTimeUSecs", problems);
   entry.stmVMFailoverPreferredHostId = Detail::GetText(bytes, at, kPreferredHostLength, kPreferredHost,
                                                        kMaxIdLength, "stmVMFailoverPreferredHostId", problems);
   entry.cfgPath =
      Detail::GetText(bytes, at, kPathLength, kPath, kMaxPathLength, "cfgPath", problems).value_or("");
   entry.vmFdId = Detail::GetText(bytes, at, kVmFdIdLength, kVmFdId, kMaxIdLength, "vmFdId", problems);
   std::optional<int64_t> agentVmType =
      Detail::GetNumber(bytes, at, kAgentVmTypeSet, kAgentVmType, 4, "agentVmType", problems);
   if (agentVmType) {
      entry.agentVmType = static_cast<int32_t>(*agentVmType);
   }
   uint8_t pmemSet = static_cast<uint8_t>(bytes[at + kPmemSet]);
   uint8_t pmemValue = static_cast<uint8_t>(bytes[at + kPmemValue]);
   if (pmemSet > 1 || pmemValue > 1 || (pmemSet == 0 && pmemValue != 0)) {
      problems.push_back("pmemFailoverEnabled is " + std::to_string(pmemSet) + "/" + std::to_string(pmemValue));
   } else if (pmemSet == 1) {
      entry.pmemFailoverEnabled = pmemValue == 1;
   }
   if (!AllZero(bytes, at + kPmemValue + 1, at + kEntrySize)) {
      problems.push_back("entry tail is not zero");
   }
   return entry;
}

// ---------------------------------------------------------------------------
// The protected-list file: a header block, then one record block per slot.

constexpr uint32_t kMagic = 0xBAFD1949;
constexpr uint32_t kFormatVersion = 30;
constexpr size_t kBlockSize = 1024;
constexpr size_t kHeaderUsedSize = 24;
constexpr uint32_t kRecordUsedSize = 872;

namespace HeaderOffset {
constexpr size_t kMagic = 0;
constexpr size_t kFormatVersion = 4;
constexpr size_t kVersion = 8;
constexpr size_t kChecksum = 16;
constexpr size_t kCount = 20;
} // namespace HeaderOffset

namespace RecordOffset {
constexpr size_t kMagic = 0;
constexpr size_t kRecordSize = 4;
constexpr size_t kInUse = 8;
constexpr size_t kChecksum = 12;
constexpr size_t kEntry = 16;
} // namespace RecordOffset

// Where slot i's block starts.
constexpr size_t SlotOffset(size_t slot) { return kBlockSize * (slot + 1); }

// The 32-bit sum of the little-endian words of bytes[at, at + used), the
// checksum field taken as 0; a tail of 1 to 3 bytes adds byte by byte.
inline uint32_t Checksum(const std::string& bytes, size_t at, size_t used, size_t checksumOffset)
{
   uint32_t sum = 0;
   size_t i = 0;
   for (; i + 4 <= used; i += 4) {
      if (i != checksumOffset) {
         sum += Get<uint32_t>(bytes, at + i);
      }
   }
   for (; i < used; ++i) {
      sum += static_cast<uint8_t>(bytes[at + i]);
   }
   return sum;
}

// Recomputes the checksum of the header block at 0 or the record block at
// 'at', after a test patched it.
inline void SealHeader(std::string& bytes)
{
   Put<uint32_t>(bytes, HeaderOffset::kChecksum, Checksum(bytes, 0, kHeaderUsedSize, HeaderOffset::kChecksum));
}

inline void SealRecord(std::string& bytes, size_t at)
{
   Put<uint32_t>(bytes, at + RecordOffset::kChecksum,
                 Checksum(bytes, at, kRecordUsedSize, RecordOffset::kChecksum));
}

inline std::string EncodeHeaderBlock(uint64_t version, uint32_t count, uint32_t formatVersion = kFormatVersion)
{
   std::string block(kBlockSize, '\0');
   Put<uint32_t>(block, HeaderOffset::kMagic, kMagic);
   Put<uint32_t>(block, HeaderOffset::kFormatVersion, formatVersion);
   Put<uint64_t>(block, HeaderOffset::kVersion, version);
   Put<uint32_t>(block, HeaderOffset::kCount, count);
   SealHeader(block);
   return block;
}

// In use with the entry, or a free slot for none.
inline std::string EncodeRecordBlock(const std::optional<Entry>& entry)
{
   std::string block(kBlockSize, '\0');
   Put<uint32_t>(block, RecordOffset::kMagic, kMagic);
   Put<uint32_t>(block, RecordOffset::kRecordSize, kRecordUsedSize);
   if (entry) {
      block[RecordOffset::kInUse] = 1;
      block.replace(RecordOffset::kEntry, kEntrySize, EncodeEntry(*entry));
   }
   SealRecord(block, 0);
   return block;
}

using Slots = std::vector<std::optional<Entry>>;

inline std::string EncodeListFile(uint64_t version, const Slots& slots)
{
   std::string bytes = EncodeHeaderBlock(version, static_cast<uint32_t>(slots.size()));
   for (const std::optional<Entry>& slot : slots) {
      bytes += EncodeRecordBlock(slot);
   }
   return bytes;
}

struct ListFile {
   uint32_t formatVersion = 0;
   uint64_t version = 0;
   uint32_t count = 0;
   // One per slot read: the entry of a slot in use, none for a free or bad one.
   Slots slots;
   // Whole blocks behind the last slot.
   size_t spareBlocks = 0;
   // Each deviation from the layout; none for a file a good writer wrote.
   std::vector<std::string> problems;

   bool Valid() const { return problems.empty(); }
   std::string Problems() const
   {
      std::string text;
      for (const std::string& problem : problems) {
         text += problem + "; ";
      }
      return text;
   }
   // The configuration path of every slot, "" for a free one.
   std::vector<std::string> Paths() const
   {
      std::vector<std::string> paths;
      for (const std::optional<Entry>& slot : slots) {
         paths.push_back(slot ? slot->cfgPath : "");
      }
      return paths;
   }
   // The slot holding cfgPath, -1 when none does.
   int Find(const std::string& cfgPath) const
   {
      for (size_t i = 0; i < slots.size(); ++i) {
         if (slots[i] && slots[i]->cfgPath == cfgPath) {
            return static_cast<int>(i);
         }
      }
      return -1;
   }
};

inline void DecodeRecordBlock(const std::string& bytes, size_t slot, ListFile& out)
{
   const size_t at = SlotOffset(slot);
   const std::string where = "slot " + std::to_string(slot) + ": ";
   std::vector<std::string> problems;
   if (Get<uint32_t>(bytes, at + RecordOffset::kMagic) != kMagic) {
      problems.push_back("bad magic");
   }
   if (Get<uint32_t>(bytes, at + RecordOffset::kRecordSize) != kRecordUsedSize) {
      problems.push_back("record size " + std::to_string(Get<uint32_t>(bytes, at + RecordOffset::kRecordSize)));
   }
   if (Get<uint32_t>(bytes, at + RecordOffset::kChecksum) !=
       Checksum(bytes, at, kRecordUsedSize, RecordOffset::kChecksum)) {
      problems.push_back("checksum mismatch");
   }
   uint8_t inUse = static_cast<uint8_t>(bytes[at + RecordOffset::kInUse]);
   if (inUse > 1) {
      problems.push_back("in-use byte " + std::to_string(inUse));
   }
   if (!AllZero(bytes, at + RecordOffset::kInUse + 1, at + RecordOffset::kChecksum) ||
       !AllZero(bytes, at + kRecordUsedSize, at + kBlockSize)) {
      problems.push_back("padding is not zero");
   }
   Entry entry = DecodeEntry(bytes, at + RecordOffset::kEntry, problems);
   if (inUse == 1 && entry.cfgPath.empty() && problems.empty()) {
      problems.push_back("in use without a path");
   }
   if (inUse == 0 && !entry.cfgPath.empty()) {
      problems.push_back("free slot holds " + entry.cfgPath);
   }
   for (const std::string& problem : problems) {
      out.problems.push_back(where + problem);
   }
   if (problems.empty() && inUse == 1) {
      out.slots.push_back(entry);
   } else {
      out.slots.push_back(std::nullopt);
   }
}

inline ListFile DecodeListFile(const std::string& bytes)
{
   ListFile out;
   if (bytes.size() < kBlockSize) {
      out.problems.push_back("file of " + std::to_string(bytes.size()) + " bytes has no header block");
      return out;
   }
   if (Get<uint32_t>(bytes, HeaderOffset::kMagic) != kMagic) {
      out.problems.push_back("header: bad magic");
   }
   if (Get<uint32_t>(bytes, HeaderOffset::kChecksum) != Checksum(bytes, 0, kHeaderUsedSize, HeaderOffset::kChecksum)) {
      out.problems.push_back("header: checksum mismatch");
   }
   out.formatVersion = Get<uint32_t>(bytes, HeaderOffset::kFormatVersion);
   if (out.formatVersion != kFormatVersion) {
      out.problems.push_back("header: format version " + std::to_string(out.formatVersion));
   }
   if (!AllZero(bytes, kHeaderUsedSize, kBlockSize)) {
      out.problems.push_back("header: padding is not zero");
   }
   out.version = Get<uint64_t>(bytes, HeaderOffset::kVersion);
   out.count = Get<uint32_t>(bytes, HeaderOffset::kCount);
   if (bytes.size() % kBlockSize != 0) {
      out.problems.push_back("size " + std::to_string(bytes.size()) + " is not whole blocks");
   }
   const uint64_t blocks = bytes.size() / kBlockSize;
   if (static_cast<uint64_t>(out.count) + 1 > blocks) {
      out.problems.push_back("count " + std::to_string(out.count) + " needs more than " +
                             std::to_string(blocks) + " blocks");
      return out;
   }
   for (size_t slot = 0; slot < out.count; ++slot) {
      DecodeRecordBlock(bytes, slot, out);
   }
   out.spareBlocks = static_cast<size_t>(blocks - out.count - 1);
   return out;
}

inline ListFile ReadListFile(const std::string& path) { return DecodeListFile(ReadBytes(path)); }

// ---------------------------------------------------------------------------
// Heartbeat file: the writer's monotonic clock in µs, 8 bytes.

constexpr size_t kHeartbeatSize = 8;

inline std::string EncodeHeartbeat(int64_t microseconds)
{
   std::string bytes;
   Put<int64_t>(bytes, 0, microseconds);
   return bytes;
}

inline bool DecodeHeartbeat(const std::string& bytes, int64_t& microseconds)
{
   if (bytes.size() != kHeartbeatSize) {
      return false;
   }
   microseconds = Get<int64_t>(bytes, 0);
   return true;
}

// ---------------------------------------------------------------------------
// Power-off file: the cluster's fault-domain id, raw; readers take at most 512 bytes.

constexpr size_t kPowerOffReadLimit = 512;

inline std::string EncodePowerOffFile(const std::string& faultDomainId) { return faultDomainId; }

// The id a reader sees in the file's bytes.
inline std::string DecodePowerOffFile(const std::string& bytes) { return bytes.substr(0, kPowerOffReadLimit); }

// ---------------------------------------------------------------------------
// Text items: decimal numbers, words, and strings in long form (length, one
// blank, the bytes). The datastore messages separate items by one blank;
// the power-on list file by a blank or a line feed.

class TextReader {
public:
   TextReader(const std::string& text, const std::string& separators) : text_(text), separators_(separators) {}

   bool AtEnd() const { return position_ == text_.size(); }
   const std::string& Problem() const { return problem_; }
   size_t Position() const { return position_; }
   std::string Rest() const { return text_.substr(position_); }

   // The next item, behind exactly one separator unless it is the first.
   bool Word(std::string& word, const char* name)
   {
      if (!Separator(name)) {
         return false;
      }
      size_t end = text_.find_first_of(separators_, position_);
      word = text_.substr(position_, end == std::string::npos ? std::string::npos : end - position_);
      position_ = end == std::string::npos ? text_.size() : end;
      if (word.empty()) {
         return Fail(std::string("empty ") + name);
      }
      return true;
   }

   bool Number(int64_t& value, const char* name)
   {
      std::string word;
      if (!Word(word, name)) {
         return false;
      }
      size_t digits = word[0] == '-' ? 1 : 0;
      if (digits == word.size() || word.find_first_not_of("0123456789", digits) != std::string::npos) {
         return Fail(std::string(name) + " is not a number: " + word);
      }
      try {
         value = std::stoll(word);
      } catch (const std::exception&) {
         return Fail(std::string(name) + " is out of range: " + word);
      }
      return true;
   }

   template <class T>
   bool Integer(T& value, const char* name)
   {
      int64_t wide = 0;
      if (!Number(wide, name)) {
         return false;
      }
      value = static_cast<T>(wide);
      return true;
   }

   // "0" or "1".
   bool Flag(bool& value, const char* name)
   {
      int64_t number = 0;
      if (!Number(number, name)) {
         return false;
      }
      if (number != 0 && number != 1) {
         return Fail(std::string(name) + " is " + std::to_string(number));
      }
      value = number == 1;
      return true;
   }

   bool LongString(std::string& value, const char* name)
   {
      int64_t length = 0;
      if (!Number(length, name)) {
         return false;
      }
      if (length < 0) {
         return Fail(std::string(name) + " has length " + std::to_string(length));
      }
      if (position_ == text_.size() || text_[position_] != ' ') {
         return Fail(std::string(name) + ": no blank after its length");
      }
      ++position_;
      if (text_.size() - position_ < static_cast<size_t>(length)) {
         return Fail(std::string(name) + " is cut short");
      }
      value = text_.substr(position_, static_cast<size_t>(length));
      position_ += static_cast<size_t>(length);
      return true;
   }

   bool Fail(const std::string& problem)
   {
      if (problem_.empty()) {
         problem_ = problem + " at " + std::to_string(position_);
      }
      return false;
   }

private:
   bool Separator(const char* name)
   {
      if (!first_) {
         if (position_ == text_.size()) {
            return Fail(std::string("missing ") + name);
         }
         if (separators_.find(text_[position_]) == std::string::npos) {
            return Fail(std::string("no separator before ") + name);
         }
         ++position_;
      }
      first_ = false;
      return true;
   }

   const std::string& text_;
   const std::string separators_;
   size_t position_ = 0;
   bool first_ = true;
   std::string problem_;
};

inline std::string LongForm(const std::string& value) { return std::to_string(value.size()) + " " + value; }

// ---------------------------------------------------------------------------
// Power-on list file of a host.

struct PowerOnList {
   int64_t version = 0;
   bool isolated = false;
   std::vector<std::string> vms;

   bool operator==(const PowerOnList& other) const
   {
      return version == other.version && isolated == other.isolated && vms == other.vms;
   }
};

// Each item followed by the separator: line feeds as the agent writes it.
inline std::string EncodePowerOnList(const PowerOnList& list, char separator = '\n')
{
   std::string text = std::to_string(list.version) + separator + (list.isolated ? "1" : "0") + separator +
                      std::to_string(list.vms.size()) + separator;
   for (const std::string& vm : list.vms) {
      text += LongForm(vm) + separator;
   }
   return text;
}

// Items separated by blanks or line feeds; a trailing separator is allowed.
inline bool DecodePowerOnList(const std::string& text, PowerOnList& out, std::string& problem)
{
   TextReader reader(text, " \n");
   int64_t count = 0;
   out = PowerOnList();
   bool ok = reader.Number(out.version, "version") && reader.Flag(out.isolated, "isolated") &&
             reader.Number(count, "count");
   if (ok && count < 0) {
      ok = reader.Fail("negative count");
   }
   for (int64_t i = 0; ok && i < count; ++i) {
      std::string vm;
      ok = reader.LongString(vm, "vm path");
      out.vms.push_back(vm);
   }
   if (ok && !(reader.AtEnd() || (reader.Rest() == " " || reader.Rest() == "\n"))) {
      ok = reader.Fail("text after the list");
   }
   problem = reader.Problem();
   return ok;
}

} // namespace ClusterFiles
} // namespace OvoTest
