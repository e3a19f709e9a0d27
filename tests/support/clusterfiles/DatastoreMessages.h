/*
 * Turns eight master and slave messages into bytes and back. Types 18, 19, 20 and 23 are binary
 * images with fixed offsets, whose size is checked before a field is read; 21, 22 and 24 are
 * space-separated text read through a TextReader; 25 puts a binary header before such text. A
 * sender encodes a payload and wraps it with Frame; a receiver calls Unframe first and picks the
 * decoder by the type it returns. Encoders check nothing, so they can also build messages that the
 * decoders refuse. After a decoder returns false, its output may be partly filled.
 */
#pragma once

// The tests' own codec of the datastore messages between master and slaves
// (types 18 to 25) and of the transport frame around them, written from the
// layouts alone and sharing no code with the agent. Decoders answer false
// with the first deviation in 'problem'.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/clusterfiles/ClusterFiles.h"

namespace OvoTest {
namespace ClusterFiles {

// Neither Frame nor Unframe compares the type with these values; matching a type to its codec is
// up to the caller.
constexpr int32_t kReleasedType = 18;
constexpr int32_t kAcquireType = 19;
constexpr int32_t kAcquireReplyType = 20;
constexpr int32_t kProtectionChangeType = 21;
constexpr int32_t kProtectionChangeReplyType = 22;
constexpr int32_t kLostLockType = 23;
constexpr int32_t kReadHeartbeatsType = 24;
constexpr int32_t kReadHeartbeatsReplyType = 25;

// ---------------------------------------------------------------------------
// Transport frame: int32 total length (header included), int32 type, payload.

constexpr size_t kFrameHeaderSize = 8;
// Counts the whole message with its header. Unframe enforces it, while Frame builds larger
// messages without complaint.
constexpr size_t kMaxFrameSize = 2000000;

// The length includes the 8 header bytes: a 524-byte acquire payload gives a length of 532.
inline std::string Frame(int32_t type, const std::string& payload)
{
   // Starts empty, so the two Put calls have to extend the string to the 8 header bytes.
   std::string bytes;
   Put<int32_t>(bytes, 0, static_cast<int32_t>(payload.size() + kFrameHeaderSize));
   Put<int32_t>(bytes, 4, type);
   return bytes + payload;
}

// Exactly one whole message.
inline bool Unframe(const std::string& bytes, int32_t& type, std::string& payload, std::string& problem)
{
   // Must come first, because the two Get calls below read bytes 0 to 7.
   if (bytes.size() < kFrameHeaderSize) {
      problem = "frame shorter than its header";
      return false;
   }
   // Read unsigned, so a negative length turns into a huge number and fails the comparison below.
   // Bytes of a second message behind the first also fail it.
   uint32_t length = Get<uint32_t>(bytes, 0);
   if (length != bytes.size() || length > kMaxFrameSize) {
      problem = "frame length " + std::to_string(length) + " for " + std::to_string(bytes.size()) + " bytes";
      return false;
   }
   // Both outputs are written after the checks, so a refused frame leaves them untouched.
   type = Get<int32_t>(bytes, 4);
   payload = bytes.substr(kFrameHeaderSize);
   return true;
}

namespace Detail {

// Needs a buffer that already has its full, zero-filled size: the path overwrites bytes in place
// and the rest of its field stays zero.
inline void PutPath(std::string& bytes, size_t pathOffset, size_t lengthOffset, const std::string& path)
{
   // Replaces as many characters as it inserts, so the buffer keeps its size and later offsets
   // stay valid. A path over kMaxPathLength is cut here.
   bytes.replace(pathOffset, std::min(path.size(), kMaxPathLength), path, 0, std::min(path.size(), kMaxPathLength));
   // Stores the uncut length. An overlong path therefore yields a message that GetPath refuses
   // instead of one with a silently shortened path.
   Put<uint32_t>(bytes, lengthOffset, static_cast<uint32_t>(path.size()));
}

// The caller must have checked the payload size, since both offsets are used as they come. The
// path ends where the stored length says, not at a zero byte.
inline bool GetPath(const std::string& bytes, size_t pathOffset, size_t lengthOffset, std::string& path,
                    std::string& problem)
{
   uint32_t length = Get<uint32_t>(bytes, lengthOffset);
   if (length > kMaxPathLength) {
      problem = "path length " + std::to_string(length);
      return false;
   }
   path = bytes.substr(pathOffset, length);
   return true;
}

// Run ahead of the Get calls, this keeps fixed offsets inside the payload; a payload that is too
// long is refused as well as one too short.
inline bool ExactSize(const std::string& payload, size_t size, std::string& problem)
{
   if (payload.size() != size) {
      problem = "payload of " + std::to_string(payload.size()) + " bytes, not " + std::to_string(size);
      return false;
   }
   return true;
}

} // namespace Detail

// ---------------------------------------------------------------------------
// 18 released and 23 lost lock: an int32, 512 path bytes, the path length.

constexpr size_t kCodeAndPathSize = 520;

// Types 18 and 23 have the same layout, so one struct and one codec serve both; the frame type
// decides what the code means.
struct CodeAndPath {
   // 18: the instanceId; 23: the errno of the failed verification.
   int32_t code = 0;
   std::string path;

   bool operator==(const CodeAndPath& other) const { return code == other.code && path == other.path; }
};

inline std::string EncodeCodeAndPath(const CodeAndPath& message)
{
   std::string bytes(kCodeAndPathSize, '\0');
   Put<int32_t>(bytes, 0, message.code);
   // The path field fills bytes 4 to 515 and its length the last four, 516 to 519.
   Detail::PutPath(bytes, 4, 516, message.path);
   return bytes;
}

inline bool DecodeCodeAndPath(const std::string& payload, CodeAndPath& out, std::string& problem)
{
   if (!Detail::ExactSize(payload, kCodeAndPathSize, problem)) {
      return false;
   }
   // Written before the path is checked, so it is already set when an overlong path makes the
   // decoder return false.
   out.code = Get<int32_t>(payload, 0);
   return Detail::GetPath(payload, 4, 516, out.path, problem);
}

// ---------------------------------------------------------------------------
// 19 acquire, master to slave.

constexpr size_t kAcquireSize = 524;

struct Acquire {
   int32_t instanceId = 0;
   bool onlyIfProtectedList = false;
   bool useRetryQueue = false;
   std::string path;

   bool operator==(const Acquire& other) const
   {
      return instanceId == other.instanceId && onlyIfProtectedList == other.onlyIfProtectedList &&
             useRetryQueue == other.useRetryQueue && path == other.path;
   }
};

inline std::string EncodeAcquire(const Acquire& message)
{
   std::string bytes(kAcquireSize, '\0');
   Put<int32_t>(bytes, 0, message.instanceId);
   bytes[4] = message.onlyIfProtectedList ? 1 : 0;
   bytes[5] = message.useRetryQueue ? 1 : 0;
   // The two flag bytes put the path at offset 6, while its length sits at 520, a multiple of
   // four.
   Detail::PutPath(bytes, 6, 520, message.path);
   return bytes;
}

inline bool DecodeAcquire(const std::string& payload, Acquire& out, std::string& problem)
{
   if (!Detail::ExactSize(payload, kAcquireSize, problem)) {
      return false;
   }
   // The casts matter where char is signed: a byte of 0xFF would be -1 there and slip past the
   // comparison with 1. Checking both flags first also leaves the output untouched on a bad one.
   if (static_cast<uint8_t>(payload[4]) > 1 || static_cast<uint8_t>(payload[5]) > 1) {
      problem = "flag byte other than 0 or 1";
      return false;
   }
   out.instanceId = Get<int32_t>(payload, 0);
   out.onlyIfProtectedList = payload[4] == 1;
   out.useRetryQueue = payload[5] == 1;
   return Detail::GetPath(payload, 6, 520, out.path, problem);
}

// ---------------------------------------------------------------------------
// 20 acquire reply, slave to master: 536 bytes and one entry per slot.

constexpr size_t kAcquireReplyHeaderSize = 536;

// Gives the total size for a number of slots and, equally, the offset at which the slot with that
// index starts. DecodeAcquireReply uses it both ways: slot 0 starts at 536, slot 1 at 536 +
// kEntrySize.
constexpr size_t AcquireReplySize(size_t slots) { return kAcquireReplyHeaderSize + kEntrySize * slots; }

struct AcquireReply {
   // Zero means success. With any other value the decoder insists on a slot count of 0.
   int32_t result = 0;
   int32_t error = 0;
   int64_t version = 0;
   std::string path;
   // The position in the list is the slot number, so empty slots have to be kept as nullopt to
   // hold the later ones in place.
   Slots slots;
};

inline std::string EncodeAcquireReply(const AcquireReply& message)
{
   std::string bytes(kAcquireReplyHeaderSize, '\0');
   Put<int32_t>(bytes, 0, message.result);
   Put<int32_t>(bytes, 4, message.error);
   Put<int64_t>(bytes, 8, message.version);
   Detail::PutPath(bytes, 16, 528, message.path);
   Put<uint32_t>(bytes, 532, static_cast<uint32_t>(message.slots.size()));
   for (const std::optional<Entry>& slot : message.slots) {
      // An empty slot still takes kEntrySize zero bytes, as the slots behind it are found by
      // multiplication.
      bytes += slot ? EncodeEntry(*slot) : std::string(kEntrySize, '\0');
   }
   return bytes;
}

// Padding must be zero and a failure reply must carry no slots.
inline bool DecodeAcquireReply(const std::string& payload, AcquireReply& out, std::string& problem)
{
   // The slot count lies at offset 532, inside the header, so the header must be complete before
   // the exact size can be worked out.
   if (payload.size() < kAcquireReplyHeaderSize) {
      problem = "payload of " + std::to_string(payload.size()) + " bytes";
      return false;
   }
   // Widened to 64 bits so that, with a 64-bit size_t, a huge count cannot wrap round in the
   // multiplication and match a small payload.
   uint64_t count = Get<uint32_t>(payload, 532);
   // Once this holds, the count agrees with the bytes present, so the loop below reads inside the
   // payload and a false count cannot make it run on.
   if (!Detail::ExactSize(payload, AcquireReplySize(count), problem) ||
       !Detail::GetPath(payload, 16, 528, out.path, problem)) {
      return false;
   }
   out.result = Get<int32_t>(payload, 0);
   out.error = Get<int32_t>(payload, 4);
   out.version = Get<int64_t>(payload, 8);
   if (out.result != 0 && count != 0) {
      problem = "failure reply with " + std::to_string(count) + " slots";
      return false;
   }
   // The output is not reset as a whole here, so slots from an earlier use must go before new ones
   // are appended.
   out.slots.clear();
   for (size_t slot = 0; slot < count; ++slot) {
      std::vector<std::string> problems;
      Entry entry = DecodeEntry(payload, AcquireReplySize(slot), problems);
      if (!problems.empty()) {
         // DecodeEntry can report several problems; the first is passed on, with the slot number
         // in front.
         problem = "slot " + std::to_string(slot) + ": " + problems.front();
         return false;
      }
      // An empty cfgPath marks a free slot. An entry encoded with an empty cfgPath therefore comes
      // back as nullopt.
      out.slots.push_back(entry.cfgPath.empty() ? std::nullopt : std::optional<Entry>(entry));
   }
   return true;
}

// ---------------------------------------------------------------------------
// 21 protection change, master to proxy slave (text).

// One record: the VM path and, for a protect, its values (entry.cfgPath is the VM path).
struct ProtectionRecord {
   // Without protect, cfgPath is the one member of it that gets encoded.
   Entry vm;
   int32_t slot = 0;
   bool protect = false;
   int64_t version = 0;
};

struct ProtectionChange {
   std::string path;
   bool ioError = false;
   // Sent separately from the size of records, and the decoder does not compare the two. The
   // number of records read follows from the second count in the text.
   int32_t numRecords = 0;
   std::vector<ProtectionRecord> records;
};

namespace Detail {

// Writes a flag and then the number if there is one: unset becomes " 0", the value 5 becomes " 1
// 5". A set zero is " 1 0" and so stays distinct from unset.
inline void AppendNumber(std::string& text, const std::optional<int64_t>& value)
{
   text += value ? " 1 " + std::to_string(*value) : std::string(" 0");
}

inline bool ReadOptionalNumber(TextReader& reader, std::optional<int64_t>& value, const char* name)
{
   bool set = false;
   if (!reader.Flag(set, name)) {
      return false;
   }
   // Clears an older value, so a flag of 0 leaves the optional unset whatever it held before.
   value.reset();
   if (set) {
      int64_t number = 0;
      if (!reader.Number(number, name)) {
         return false;
      }
      value = number;
   }
   return true;
}

// Text has no presence flag; the empty string stands for unset. A value that is set but empty thus
// comes back as nullopt.
inline bool ReadOptionalText(TextReader& reader, std::optional<std::string>& value, const char* name)
{
   std::string text;
   if (!reader.LongString(text, name)) {
      return false;
   }
   value = text.empty() ? std::nullopt : std::optional<std::string>(text);
   return true;
}

// Last step of each text decoder. It refuses leftover text and hands the reader's problem to the
// caller.
inline bool Finished(TextReader& reader, bool ok, std::string& problem)
{
   // The end is checked after a successful read alone, so an earlier failure keeps its own message
   // instead of being reported as trailing text.
   if (ok && !reader.AtEnd()) {
      ok = reader.Fail("text after the message");
   }
   problem = reader.Problem();
   return ok;
}

} // namespace Detail

inline std::string EncodeProtectionChange(const ProtectionChange& message)
{
   // For no I/O error, numRecords 2 and one record, the path is followed by " 0 2 1".
   std::string text = LongForm(message.path) + (message.ioError ? " 1" : " 0") + " " +
                      std::to_string(message.numRecords) + " " + std::to_string(message.records.size());
   for (const ProtectionRecord& record : message.records) {
      text += " " + LongForm(record.vm.cfgPath) + " " + std::to_string(record.slot) + (record.protect ? " 1" : " 0") +
              " " + std::to_string(record.version);
      // A record without protect ends after its version. The decoder branches on the same flag, so
      // both sides must skip the same fields.
      if (!record.protect) {
         continue;
      }
      Detail::AppendNumber(text, record.vm.memReservation);
      Detail::AppendNumber(text, record.vm.cpuReservation);
      Detail::AppendNumber(text, record.vm.staticMemOverhead);
      text += " " + LongForm(record.vm.vmFdId.value_or(""));
      text += " " + LongForm(record.vm.stmVMFailoverPreferredHostId.value_or(""));
      Detail::AppendNumber(text, record.vm.stmStartTimeUSecs);
      Detail::AppendNumber(text, record.vm.agentVmType);
      // The optional bool travels as an optional number: unset is " 0", false " 1 0" and true " 1
      // 1".
      std::optional<int64_t> pmem;
      if (record.vm.pmemFailoverEnabled) {
         pmem = *record.vm.pmemFailoverEnabled ? 1 : 0;
      }
      Detail::AppendNumber(text, pmem);
   }
   return text;
}

inline bool DecodeProtectionChange(const std::string& text, ProtectionChange& out, std::string& problem)
{
   TextReader reader(text, " ");
   out = ProtectionChange();
   int64_t count = 0;
   bool ok = reader.LongString(out.path, "path") && reader.Flag(out.ioError, "ioError") &&
             reader.Integer(out.numRecords, "numRecords") && reader.Number(count, "count");
   // Stops at the first failed read, so a count larger than the records present ends with the
   // missing field rather than running to the count.
   for (int64_t i = 0; ok && i < count; ++i) {
      ProtectionRecord record;
      ok = reader.LongString(record.vm.cfgPath, "vm path") && reader.Integer(record.slot, "slot") &&
           reader.Flag(record.protect, "protect") && reader.Number(record.version, "version");
      if (ok && record.protect) {
         // These two are read into 64-bit locals, because ReadOptionalNumber needs that type, and
         // are converted to the entry's own types afterwards.
         std::optional<int64_t> agentVmType;
         std::optional<int64_t> pmem;
         ok = Detail::ReadOptionalNumber(reader, record.vm.memReservation, "memReservation") &&
              Detail::ReadOptionalNumber(reader, record.vm.cpuReservation, "cpuReservation") &&
              Detail::ReadOptionalNumber(reader, record.vm.staticMemOverhead, "staticMemOverhead") &&
              Detail::ReadOptionalText(reader, record.vm.vmFdId, "vmFdId") &&
              Detail::ReadOptionalText(reader, record.vm.stmVMFailoverPreferredHostId,
                                       "stmVMFailoverPreferredHostId") &&
              Detail::ReadOptionalNumber(reader, record.vm.stmStartTimeUSecs, "stmStartTimeUSecs") &&
              Detail::ReadOptionalNumber(reader, agentVmType, "agentVmType") &&
              Detail::ReadOptionalNumber(reader, pmem, "pmemFailoverEnabled");
         if (agentVmType) {
            record.vm.agentVmType = static_cast<int32_t>(*agentVmType);
         }
         // The flag in front says that a value is present; the value itself must still be 0 or 1,
         // so " 1 2" is refused.
         if (ok && pmem && *pmem != 0 && *pmem != 1) {
            ok = reader.Fail("pmemFailoverEnabled is " + std::to_string(*pmem));
         }
         if (pmem) {
            record.vm.pmemFailoverEnabled = *pmem == 1;
         }
      }
      // Runs after a failed read too, so on false the last record may be incomplete.
      out.records.push_back(record);
   }
   return Detail::Finished(reader, ok, problem);
}

// ---------------------------------------------------------------------------
// 22 protection change reply, proxy slave to master (text).

struct ProtectionChangeReply {
   std::string path;
   bool success = false;
   // Failure only.
   int32_t error = 0;
   int32_t goodCount = 0;

   bool operator==(const ProtectionChangeReply& other) const
   {
      return path == other.path && success == other.success && error == other.error &&
             goodCount == other.goodCount;
   }
};

inline std::string EncodeProtectionChangeReply(const ProtectionChangeReply& message)
{
   std::string text = LongForm(message.path);
   // A success ends here, so error and goodCount are lost even if set. A failure with error 5 and
   // goodCount 2 appends " 0 5 2" to the path.
   if (message.success) {
      return text + " 1";
   }
   return text + " 0 " + std::to_string(message.error) + " " + std::to_string(message.goodCount);
}

inline bool DecodeProtectionChangeReply(const std::string& text, ProtectionChangeReply& out, std::string& problem)
{
   TextReader reader(text, " ");
   out = ProtectionChangeReply();
   bool ok = reader.LongString(out.path, "path") && reader.Flag(out.success, "success");
   // On success both numbers keep the 0 from the reset, and numbers sent after the 1 are refused
   // as trailing text.
   if (ok && !out.success) {
      ok = reader.Integer(out.error, "error") && reader.Integer(out.goodCount, "goodCount");
   }
   return Detail::Finished(reader, ok, problem);
}

// ---------------------------------------------------------------------------
// 24 read heartbeats, master to mount host (text).

using Timestamps = std::vector<std::pair<std::string, int64_t>>;

struct PowerOnListQuery {
   std::string hostId;
   int64_t instanceId = 0;
   int64_t modTime = 0;

   bool operator==(const PowerOnListQuery& other) const
   {
      return hostId == other.hostId && instanceId == other.instanceId && modTime == other.modTime;
   }
};

struct ReadHeartbeats {
   std::string path;
   bool useRetryQueue = false;
   // Key and last timestamp.
   Timestamps timestamps;
   std::vector<PowerOnListQuery> powerOnLists;
};

inline std::string EncodeReadHeartbeats(const ReadHeartbeats& message)
{
   std::string text = LongForm(message.path) + (message.useRetryQueue ? " 1 " : " 0 ") +
                      std::to_string(message.timestamps.size());
   for (const auto& key : message.timestamps) {
      // Keys and host ids are written bare, unlike the path, and read back as single words. They
      // must be non-empty and free of spaces, or the fields behind them shift.
      text += " " + key.first + " " + std::to_string(key.second);
   }
   text += " " + std::to_string(message.powerOnLists.size());
   for (const PowerOnListQuery& host : message.powerOnLists) {
      text += " " + host.hostId + " " + std::to_string(host.instanceId) + " " + std::to_string(host.modTime);
   }
   return text;
}

namespace Detail {

// Shared by the request and its reply; countName lets a problem name the right count. Pairs are
// appended in message order with duplicates kept, so the caller passes an empty list.
inline bool ReadTimestamps(TextReader& reader, Timestamps& out, const char* countName)
{
   int64_t count = 0;
   bool ok = reader.Number(count, countName);
   for (int64_t i = 0; ok && i < count; ++i) {
      std::pair<std::string, int64_t> key;
      ok = reader.Word(key.first, "id") && reader.Number(key.second, "timestamp");
      out.push_back(key);
   }
   return ok;
}

} // namespace Detail

inline bool DecodeReadHeartbeats(const std::string& text, ReadHeartbeats& out, std::string& problem)
{
   TextReader reader(text, " ");
   out = ReadHeartbeats();
   int64_t hosts = 0;
   bool ok = reader.LongString(out.path, "path") && reader.Flag(out.useRetryQueue, "useRetryQueue") &&
             Detail::ReadTimestamps(reader, out.timestamps, "idTsCount") &&
             reader.Number(hosts, "powerOnListHostCount");
   for (int64_t i = 0; ok && i < hosts; ++i) {
      PowerOnListQuery host;
      ok = reader.Word(host.hostId, "hostId") && reader.Number(host.instanceId, "instanceId") &&
           reader.Number(host.modTime, "powerOnListFileModTime");
      out.powerOnLists.push_back(host);
   }
   return Detail::Finished(reader, ok, problem);
}

// ---------------------------------------------------------------------------
// 25 read heartbeats reply: int32 ok, int32 errno, uint32 text length, text.

constexpr size_t kReadHeartbeatsReplyHeaderSize = 12;

struct PowerOnListReport {
   std::string hostId;
   int64_t instanceId = 0;
   bool isolated = false;
   int64_t modTime = 0;
   int64_t version = 0;
   std::vector<std::string> vms;

   bool operator==(const PowerOnListReport& other) const
   {
      return hostId == other.hostId && instanceId == other.instanceId && isolated == other.isolated &&
             modTime == other.modTime && version == other.version && vms == other.vms;
   }
};

struct ReadHeartbeatsReply {
   int32_t ok = 0;
   int32_t error = 0;
   std::string path;
   // Whether the text goes on behind the path (always when ok is 1).
   bool hasResults = false;
   Timestamps changed;
   std::vector<PowerOnListReport> powerOnLists;
};

inline std::string EncodeReadHeartbeatsReply(const ReadHeartbeatsReply& message)
{
   // The text is built before the header, which has to state its length.
   std::string text = LongForm(message.path);
   // A reply with ok 1 carries the results section even if hasResults is false, and then decodes
   // with hasResults true.
   if (message.hasResults || message.ok == 1) {
      text += " " + std::to_string(message.changed.size());
      for (const auto& key : message.changed) {
         text += " " + key.first + " " + std::to_string(key.second);
      }
      // This is a presence flag, not a count: three lists also give " 1". The lists must therefore
      // come last, since the end of the text is what ends them.
      text += message.powerOnLists.empty() ? " 0" : " 1";
      for (const PowerOnListReport& list : message.powerOnLists) {
         // Host h1 with instance 3, not isolated, modTime 50, version 7 and two VMs gives " h1 3 0
         // 50 7 2", followed by the two VM paths.
         text += " " + list.hostId + " " + std::to_string(list.instanceId) + (list.isolated ? " 1 " : " 0 ") +
                 std::to_string(list.modTime) + " " + std::to_string(list.version) + " " +
                 std::to_string(list.vms.size());
         for (const std::string& vm : list.vms) {
            text += " " + LongForm(vm);
         }
      }
   }
   std::string bytes;
   Put<int32_t>(bytes, 0, message.ok);
   Put<int32_t>(bytes, 4, message.error);
   Put<uint32_t>(bytes, 8, static_cast<uint32_t>(text.size()));
   return bytes + text;
}

inline bool DecodeReadHeartbeatsReply(const std::string& payload, ReadHeartbeatsReply& out, std::string& problem)
{
   out = ReadHeartbeatsReply();
   // The size test comes first so that the length field can be read and the subtraction cannot
   // wrap below zero.
   if (payload.size() < kReadHeartbeatsReplyHeaderSize ||
       Get<uint32_t>(payload, 8) != payload.size() - kReadHeartbeatsReplyHeaderSize) {
      problem = "text length does not match the payload of " + std::to_string(payload.size()) + " bytes";
      return false;
   }
   out.ok = Get<int32_t>(payload, 0);
   out.error = Get<int32_t>(payload, 4);
   const std::string text = payload.substr(kReadHeartbeatsReplyHeaderSize);
   TextReader reader(text, " ");
   bool ok = reader.LongString(out.path, "path");
   // Derived from the text, as no header field tells it: anything behind the path counts as
   // results.
   out.hasResults = ok && !reader.AtEnd();
   // With ok 1 the section is required, so a reply that stops after the path fails on the missing
   // count. With another ok value, the path alone is a complete reply.
   if (ok && (out.hasResults || out.ok == 1)) {
      bool any = false;
      ok = Detail::ReadTimestamps(reader, out.changed, "changed count") && reader.Flag(any, "anyPwrOnLists");
      // Reads lists until the text ends, as no count was sent. Each pass either consumes a list or
      // fails, so the loop comes to an end. With a flag of 0 it is skipped and leftover text fails
      // in Finished.
      while (ok && any && !reader.AtEnd()) {
         PowerOnListReport list;
         int64_t size = 0;
         ok = reader.Word(list.hostId, "hostId") && reader.Number(list.instanceId, "instanceId") &&
              reader.Flag(list.isolated, "isolated") && reader.Number(list.modTime, "powerOnListModTime") &&
              reader.Number(list.version, "powerOnListVersion") && reader.Number(size, "powerOnListSize");
         for (int64_t i = 0; ok && i < size; ++i) {
            std::string vm;
            ok = reader.LongString(vm, "cfgPath");
            list.vms.push_back(vm);
         }
         out.powerOnLists.push_back(list);
      }
      // The encoder writes the flag 1 with at least one list behind it, so a flag with nothing
      // after it is a deviation that the loop alone would let pass.
      if (ok && any && out.powerOnLists.empty()) {
         ok = reader.Fail("power-on section \" 1\" without a list");
      }
   }
   return Detail::Finished(reader, ok, problem);
}

} // namespace ClusterFiles
} // namespace OvoTest
