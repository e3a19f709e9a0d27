#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ivex {
namespace Cluster {

// What an echo request carries after the 8-byte ICMP header, in host byte
// order, followed by nameLength bytes of the pinger's name; the echo reply
// brings it back unchanged.
struct ClusterPingData {
   int64_t sendTime;
   int32_t pingerId;
   char address[46];
   char alignment[2];
   int32_t nameLength;
};
static_assert(sizeof(ClusterPingData) == 64, "the wire layout of the ping data");

namespace ClusterPingWire {

constexpr uint8_t kIpv4EchoRequest = 8;
constexpr uint8_t kIpv4EchoReply = 0;
constexpr uint8_t kIpv6EchoRequest = 128;
constexpr uint8_t kIpv6EchoReply = 129;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kChecksumOffset = 2;

// One's-complement sum of the 16-bit words (an odd last byte alone), folded
// twice and complemented; stored as computed it is right in network order.
// A length of 65,535 or more is fatal.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

struct EchoRequest {
   bool ipv6 = false;
   uint16_t identifier = 0;
   uint16_t sequence = 0;
   int64_t sendTime = 0;
   int32_t pingerId = 0;
   std::string address;
   std::string name;
   bool withChecksum = true;
};

// The whole ICMP message, 72 + name length bytes; identifier and sequence
// big-endian, the checksum over the message with its field 0.
std::vector<uint8_t> BuildEchoRequest(const EchoRequest& request);

// The ping data of a reply, checked against its length.
enum class DataCheck { Ours, TooShort, Foreign };
struct ParsedData {
   DataCheck check = DataCheck::Foreign;
   int64_t sendTime = 0;
   int32_t pingerId = 0;
   std::string address;
   std::string name;
};
ParsedData ParseData(const uint8_t* data, size_t length);

} // namespace ClusterPingWire
} // namespace Cluster
} // namespace Ivex
