#pragma once

// The peer port's framing as the fuzz targets that play peers write it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace OvoFuzz {

// A whole message of the type: the header, then lead, then length bytes of data.
inline std::vector<uint8_t> Framed(uint8_t type, const std::string& lead, const uint8_t* data, size_t length)
{
   std::vector<uint8_t> message(8 + lead.size() + length);
   const int32_t total = static_cast<int32_t>(message.size());
   const int32_t wireType = type;
   std::memcpy(&message[0], &total, 4);
   std::memcpy(&message[4], &wireType, 4);
   std::memcpy(message.data() + 8, lead.data(), lead.size());
   if (length != 0) {
      std::memcpy(message.data() + 8 + lead.size(), data, length);
   }
   return message;
}

// A 16-bit little-endian length at at, moved past it, held to what is left.
inline size_t Length16(const uint8_t* data, size_t size, size_t& at)
{
   size_t length = 0;
   for (int shift = 0; shift < 16 && at < size; shift += 8) {
      length |= static_cast<size_t>(data[at++]) << shift;
   }
   return std::min(length, size - at);
}

// A string in the peers' text form, "<length> <bytes>", its length the next
// 16-bit number and its bytes what follow.
inline std::string TextForm(const uint8_t* data, size_t size, size_t& at)
{
   const size_t length = Length16(data, size, at);
   std::string text = std::to_string(length) + " ";
   text.append(reinterpret_cast<const char*>(data) + at, length);
   at += length;
   return text;
}

} // namespace OvoFuzz
