#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/PeerLink.h"

// The test's own reader of the reservation result (peer message 29), written
// from its table: total length (int32, header included), type 29 (int32),
// text length T (uint32), T text bytes; all in the host's byte order. The
// text: the entry count and one blank, then per entry the VM id as its
// decimal length, one blank and its bytes, the result and one blank, the
// issue time and one blank. The reader is strict: decimal digits where a
// number stands, one blank after it, the whole text used.

namespace OvoTest {
namespace Dakt {

constexpr int32_t kReservationResultType = 29;

struct ResultEntry {
   std::string vmId;
   int32_t result = -1;
   int64_t issueTime = 0;

   bool operator==(const ResultEntry& other) const
   {
      return vmId == other.vmId && result == other.result && issueTime == other.issueTime;
   }
};

struct ResultMessage {
   // False when the stream ended early or the length fields disagree.
   bool framed = false;
   int32_t totalLength = 0;
   int32_t type = 0;
   uint32_t textLength = 0;
   std::string bytes;
   std::string text;
};

// The example of the message's text form: N, then each entry.
inline std::string ResultText(const std::vector<ResultEntry>& entries)
{
   std::string text = std::to_string(entries.size()) + " ";
   for (const ResultEntry& entry : entries) {
      text += std::to_string(entry.vmId.size()) + " " + entry.vmId + std::to_string(entry.result) + " " +
              std::to_string(entry.issueTime) + " ";
   }
   return text;
}

// The whole message as the table lays it out.
inline std::string ResultBytes(const std::string& text)
{
   const int32_t total = static_cast<int32_t>(12 + text.size());
   const int32_t type = kReservationResultType;
   const uint32_t length = static_cast<uint32_t>(text.size());
   std::string bytes(12, '\0');
   std::memcpy(&bytes[0], &total, 4);
   std::memcpy(&bytes[4], &type, 4);
   std::memcpy(&bytes[8], &length, 4);
   return bytes + text;
}

// One message from the test's end of a peer link: the header, then as many
// text bytes as it announces.
inline ResultMessage ReadResultMessage(PeerLink& link)
{
   ResultMessage message;
   message.bytes = link.ReadExactly(12);
   if (message.bytes.size() != 12) {
      return message;
   }
   std::memcpy(&message.totalLength, message.bytes.data(), 4);
   std::memcpy(&message.type, message.bytes.data() + 4, 4);
   std::memcpy(&message.textLength, message.bytes.data() + 8, 4);
   if (message.totalLength < 12 || static_cast<int64_t>(message.textLength) + 12 != message.totalLength) {
      return message;
   }
   message.text = link.ReadExactly(message.textLength);
   message.bytes += message.text;
   message.framed = message.text.size() == message.textLength;
   return message;
}

// False when the text departs from the form in any byte.
inline bool DecodeResultText(const std::string& text, std::vector<ResultEntry>& out)
{
   size_t at = 0;
   auto number = [&](int64_t& value) {
      const size_t start = at;
      bool negative = false;
      if (at < text.size() && text[at] == '-') {
         negative = true;
         ++at;
      }
      const size_t digits = at;
      value = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
         value = value * 10 + (text[at] - '0');
         ++at;
      }
      if (at == digits || at >= text.size() || text[at] != ' ') {
         at = start;
         return false;
      }
      ++at;
      value = negative ? -value : value;
      return true;
   };
   out.clear();
   int64_t count = 0;
   if (!number(count) || count <= 0) {
      return false;
   }
   for (int64_t i = 0; i < count; ++i) {
      ResultEntry entry;
      int64_t idLength = 0;
      int64_t result = 0;
      if (!number(idLength) || idLength < 0 || at + static_cast<size_t>(idLength) > text.size()) {
         return false;
      }
      entry.vmId = text.substr(at, static_cast<size_t>(idLength));
      at += static_cast<size_t>(idLength);
      if (!number(result) || !number(entry.issueTime)) {
         return false;
      }
      entry.result = static_cast<int32_t>(result);
      out.push_back(entry);
   }
   return at == text.size();
}

} // namespace Dakt
} // namespace OvoTest
