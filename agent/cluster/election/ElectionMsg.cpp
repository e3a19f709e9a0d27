/*
 * Converts election messages between the ElectionMsg struct and a fixed 312-byte record, and fills
 * outgoing messages from a description of the sending host. Fields are written one at a time at
 * fixed offsets, so neither the struct's layout in memory nor the machine's byte order reaches the
 * wire. Encoding and decoding share these offsets and must use the same widths, so a change to one
 * needs the same change in the other. Nothing is kept between calls.
 */
#include "agent/cluster/election/ElectionMsg.h"

#include <cstring>

#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {

namespace {

// Offsets of the wire record.
constexpr size_t kTypeOffset = 0;
// The type ends at byte 4, and the gap up to 8 keeps the 8-byte fields on multiples of 8.
constexpr size_t kBuildOffset = 8;
constexpr size_t kSequenceOffset = 16;
constexpr size_t kFaultDomainIdLengthOffset = 24;
// An id field takes 101 bytes, here 28 to 128; the next length then starts at the following
// multiple of 4, which is 132.
constexpr size_t kFaultDomainIdOffset = 28;
constexpr size_t kHostIdLengthOffset = 132;
constexpr size_t kHostIdOffset = 136;
constexpr size_t kElectionIdOffset = 240;
constexpr size_t kRemainingOffset = 248;
constexpr size_t kGoodnessOffset = 256;
constexpr size_t kTcpPortOffset = 264;
// Four versions of 8 bytes fill 272 to 303, so a fifth would overwrite the flag byte at 304.
constexpr size_t kVersionsOffset = 272;
constexpr size_t kSkarnInitializedOffset = 304;

void PutLittleEndian(uint8_t* out, uint64_t value, size_t width)
{
   for (size_t i = 0; i < width; ++i) {
      // The lowest byte goes first: 0x0102 with a width of 2 is stored as 02 01.
      out[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

uint64_t GetLittleEndian(const uint8_t* in, size_t width)
{
   uint64_t value = 0;
   for (size_t i = 0; i < width; ++i) {
      // The byte is widened before the shift, because as a plain int it could not be shifted by
      // the 32 to 56 bits that the upper bytes need.
      value |= static_cast<uint64_t>(in[i]) << (8 * i);
   }
   return value;
}

void SetId(char (&field)[kElectionIdMaxLength + 1], int32_t& length, const std::string& id)
{
   LATTIX_ASSERT(id.size() <= static_cast<size_t>(kElectionIdMaxLength));
   // Clearing the whole field removes the tail of a longer id set earlier, which would otherwise
   // be sent too, and leaves the final NUL behind an id of the full 100 bytes.
   std::memset(field, 0, sizeof(field));
   std::memcpy(field, id.data(), id.size());
   length = static_cast<int32_t>(id.size());
}

} // namespace

std::string ElectionMsgTypeName(int32_t type)
{
   static const char* const names[] = {"StartupMsg", "StartElectionMsg", "AmMasterMsg", "HostListVersionMsg",
                                       "ForceMasterMsg"};
   // The table is indexed by the ElectionMsgType values, so its order must follow the enum. Both
   // bounds matter because the type is a signed number: -1 gives "UnknownMsg(-1)" and 5 gives
   // "UnknownMsg(5)".
   if (type >= 0 && type < static_cast<int32_t>(sizeof(names) / sizeof(names[0]))) {
      return names[type];
   }
   return "UnknownMsg(" + std::to_string(type) + ")";
}

void EncodeElectionMsg(const ElectionMsg& message, uint8_t (&out)[kElectionMsgSize])
{
   // The gaps between fields are never written below, so without this they would carry whatever
   // the caller's buffer held.
   std::memset(out, 0, sizeof(out));
   PutLittleEndian(out + kTypeOffset, static_cast<uint32_t>(message.type), 4);
   PutLittleEndian(out + kBuildOffset, static_cast<uint64_t>(message.build), 8);
   PutLittleEndian(out + kSequenceOffset, static_cast<uint64_t>(message.sequence), 8);
   PutLittleEndian(out + kFaultDomainIdLengthOffset, static_cast<uint32_t>(message.faultDomainIdLength), 4);
   std::memcpy(out + kFaultDomainIdOffset, message.faultDomainId, sizeof(message.faultDomainId));
   PutLittleEndian(out + kHostIdLengthOffset, static_cast<uint32_t>(message.hostIdLength), 4);
   std::memcpy(out + kHostIdOffset, message.hostId, sizeof(message.hostId));
   PutLittleEndian(out + kElectionIdOffset, static_cast<uint64_t>(message.electionId), 8);
   PutLittleEndian(out + kRemainingOffset, message.remaining, 4);
   PutLittleEndian(out + kGoodnessOffset, message.goodness, 8);
   PutLittleEndian(out + kTcpPortOffset, static_cast<uint32_t>(message.tcpPort), 4);
   for (int32_t i = 0; i < kElectionVersionCount; ++i) {
      PutLittleEndian(out + kVersionsOffset + 8 * i, static_cast<uint64_t>(message.versions[i]), 8);
   }
   out[kSkarnInitializedOffset] = message.skarnInitialized;
}

ElectionMsg DecodeElectionMsg(const uint8_t (&in)[kElectionMsgSize])
{
   // Nothing is validated here. A decoded length can be negative or above 100 and an id can lack
   // its NUL, so the length has to be checked before the id is read.
   ElectionMsg message;
   // The narrowing cast restores the sign: four FF bytes are read as 4294967295 and become -1.
   message.type = static_cast<int32_t>(GetLittleEndian(in + kTypeOffset, 4));
   message.build = static_cast<int64_t>(GetLittleEndian(in + kBuildOffset, 8));
   message.sequence = static_cast<int64_t>(GetLittleEndian(in + kSequenceOffset, 8));
   message.faultDomainIdLength = static_cast<int32_t>(GetLittleEndian(in + kFaultDomainIdLengthOffset, 4));
   std::memcpy(message.faultDomainId, in + kFaultDomainIdOffset, sizeof(message.faultDomainId));
   message.hostIdLength = static_cast<int32_t>(GetLittleEndian(in + kHostIdLengthOffset, 4));
   std::memcpy(message.hostId, in + kHostIdOffset, sizeof(message.hostId));
   message.electionId = static_cast<int64_t>(GetLittleEndian(in + kElectionIdOffset, 8));
   message.remaining = static_cast<uint32_t>(GetLittleEndian(in + kRemainingOffset, 4));
   message.goodness = GetLittleEndian(in + kGoodnessOffset, 8);
   message.tcpPort = static_cast<int32_t>(GetLittleEndian(in + kTcpPortOffset, 4));
   for (int32_t i = 0; i < kElectionVersionCount; ++i) {
      message.versions[i] = static_cast<int64_t>(GetLittleEndian(in + kVersionsOffset + 8 * i, 8));
   }
   message.skarnInitialized = in[kSkarnInitializedOffset];
   return message;
}

void SetElectionMsgHostId(ElectionMsg& message, const std::string& hostId)
{
   SetId(message.hostId, message.hostIdLength, hostId);
}

void SetElectionMsgFaultDomainId(ElectionMsg& message, const std::string& faultDomainId)
{
   SetId(message.faultDomainId, message.faultDomainIdLength, faultDomainId);
}

void BuildElectionMsg(ElectionMsg& message, int32_t type, int64_t electionId, const ElectionMsgSource& source)
{
   message.type = type;
   message.build = source.build;
   message.sequence = 0;
   message.electionId = electionId;
   message.goodness = source.goodness;
   message.tcpPort = source.tcpPort;
   SetElectionMsgHostId(message, source.hostId);
   SetElectionMsgFaultDomainId(message, source.faultDomainId);
   for (int32_t i = 0; i < kElectionVersionCount; ++i) {
      message.versions[i] = source.versions[i];
   }
   // Messages built here carry 0 or 1, while decoding keeps whatever byte arrived.
   message.skarnInitialized = source.skarnInitialized ? 1 : 0;
}

} // namespace Cluster
} // namespace Ivex
