#include "agent/cluster/ping/ClusterPingData.h"

#include <algorithm>
#include <cstring>

#include "lattix/main/Panic.h"

namespace Ivex {
namespace Cluster {
namespace ClusterPingWire {

uint16_t InternetChecksum(const uint8_t* data, size_t length)
{
   LATTIX_ASSERT(length < 65535);
   uint32_t sum = 0;
   size_t position = 0;
   for (; position + 1 < length; position += 2) {
      uint16_t word;
      std::memcpy(&word, data + position, sizeof(word));
      sum += word;
   }
   if (position < length) {
      sum += data[position];
   }
   sum = (sum >> 16) + (sum & 0xffff);
   sum += sum >> 16;
   return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildEchoRequest(const EchoRequest& request)
{
   std::vector<uint8_t> message(kIcmpHeaderSize + sizeof(ClusterPingData) + request.name.size(), 0);
   message[0] = request.ipv6 ? kIpv6EchoRequest : kIpv4EchoRequest;
   message[1] = 0;
   message[4] = static_cast<uint8_t>(request.identifier >> 8);
   message[5] = static_cast<uint8_t>(request.identifier);
   message[6] = static_cast<uint8_t>(request.sequence >> 8);
   message[7] = static_cast<uint8_t>(request.sequence);

   ClusterPingData data;
   std::memset(&data, 0, sizeof(data));
   data.sendTime = request.sendTime;
   data.pingerId = request.pingerId;
   std::memcpy(data.address, request.address.data(), std::min(request.address.size(), sizeof(data.address)));
   data.nameLength = static_cast<int32_t>(request.name.size());
   std::memcpy(&message[kIcmpHeaderSize], &data, sizeof(data));
   if (!request.name.empty()) {
      std::memcpy(&message[kIcmpHeaderSize + sizeof(data)], request.name.data(), request.name.size());
   }

   if (request.withChecksum) {
      uint16_t checksum = InternetChecksum(message.data(), message.size());
      std::memcpy(&message[kChecksumOffset], &checksum, sizeof(checksum));
   }
   return message;
}

ParsedData ParseData(const uint8_t* data, size_t length)
{
   ParsedData parsed;
   if (length < sizeof(ClusterPingData)) {
      parsed.check = DataCheck::TooShort;
      return parsed;
   }
   ClusterPingData header;
   std::memcpy(&header, data, sizeof(header));
   // In 64 bits: a negative or huge name length from the wire cannot wrap.
   if (static_cast<int64_t>(length) != static_cast<int64_t>(sizeof(ClusterPingData)) + header.nameLength) {
      parsed.check = DataCheck::Foreign;
      return parsed;
   }
   parsed.check = DataCheck::Ours;
   parsed.sendTime = header.sendTime;
   parsed.pingerId = header.pingerId;
   parsed.address.assign(header.address, strnlen(header.address, sizeof(header.address)));
   parsed.name.assign(reinterpret_cast<const char*>(data) + sizeof(header), static_cast<size_t>(header.nameLength));
   return parsed;
}

} // namespace ClusterPingWire
} // namespace Cluster
} // namespace Ivex
