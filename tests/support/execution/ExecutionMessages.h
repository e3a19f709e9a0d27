/*
 * Builds the length-prefixed texts, wraps them in a 12-byte binary header, and takes both layers
 * apart again. On the way in, ReadMessage pulls one frame off a peer, DecodeMessage checks its
 * lengths, and the caller picks the text decoder that fits the type. The text decoders walk a
 * Detail::Cursor from left to right and end by requiring that nothing is left over. Writers and
 * decoders share no table, so a change to an item's order or spacing has to be made on both sides.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The test's own writer and reader of the execution texts and the peer
// messages 12, 13, 33 and 34 that carry them, written from the tables of the
// text forms. The reader is strict: decimal counts, one space where the
// writer puts one, the whole text used.

namespace OvoTest {
namespace Execution {

using VmFlags = std::vector<std::pair<std::string, bool>>;
using FailedList = std::vector<std::pair<std::string, std::string>>;

// A string item: decimal byte length, one space, the bytes.
inline std::string Str(const std::string& text)
{
   return std::to_string(text.size()) + " " + text;
}

// A number item: decimal, one space.
inline std::string Num(int64_t value)
{
   return std::to_string(value) + " ";
}

// No separator follows a string's bytes, since its length already tells where it ends; the flag
// therefore brings its own space in front. Command "c1" with VM "vm-a" set to true gives "2 c10 1
// 4 vm-a 1 ", where the 0 after "c1" is the command type and the next 1 is the VM count.
inline std::string FailoverCommandText(const std::string& commandId, const VmFlags& vms)
{
   std::string text = Str(commandId) + Num(0) + Num(static_cast<int64_t>(vms.size()));
   for (const auto& vm : vms) {
      text += Str(vm.first) + (vm.second ? " 1 " : " 0 ");
   }
   return text;
}

// The port comes last and has no trailing space, unlike a number item. "c1", "vm-a", "h1" and port
// 80 give "2 c11 4 vm-a2 h180".
inline std::string StartSecondaryText(const std::string& commandId, const std::string& vm, const std::string& host,
                                      int32_t port)
{
   return Str(commandId) + Num(1) + Str(vm) + Str(host) + std::to_string(port);
}

// The skip flag is a string item here, so true is written as "1 1": length one, then the digit.
inline std::string RemediationText(const std::string& commandId, const std::string& vm, const std::string& owner,
                                   bool skip)
{
   return Str(commandId) + Str(vm) + Str(owner) + Str(skip ? "1" : "0");
}

// The tail shared by both update texts. Host "h1", completed "a" and failed "b" with fault "f"
// give "2 h11 1 a1 1 b1 f". An empty list still writes its count, "0 ".
inline std::string VmListsText(const std::string& host, const std::vector<std::string>& completed,
                               const FailedList& failed)
{
   std::string text = Str(host) + Num(static_cast<int64_t>(completed.size()));
   for (const std::string& vm : completed) {
      text += Str(vm);
   }
   text += Num(static_cast<int64_t>(failed.size()));
   for (const auto& entry : failed) {
      text += Str(entry.first) + Str(entry.second);
   }
   return text;
}

inline std::string UpdateText(int32_t type, const std::string& opId, const std::string& host,
                              const std::vector<std::string>& completed, const FailedList& failed)
{
   return Num(type) + Str(opId) + VmListsText(host, completed, failed);
}

inline std::string RemediationUpdateText(bool skip, const std::string& host, const std::vector<std::string>& completed,
                                         const FailedList& failed)
{
   return Str(skip ? "1" : "0") + VmListsText(host, completed, failed);
}

// Header (total length, type), the text length as uint32, the text; every
// field in the host's (little-endian) order.
inline std::string MessageBytes(int32_t type, const std::string& text)
{
   const int32_t total = static_cast<int32_t>(12 + text.size());
   const uint32_t length = static_cast<uint32_t>(text.size());
   std::string bytes(12, '\0');
   std::memcpy(&bytes[0], &total, 4);
   std::memcpy(&bytes[4], &type, 4);
   std::memcpy(&bytes[8], &length, 4);
   return bytes + text;
}

// The same with a text length of the test's choosing.
inline std::string MessageBytes(int32_t type, uint32_t declaredLength, const std::string& text)
{
   // The total length still counts the real text, so a declared length other than text.size()
   // yields bytes that DecodeMessage reports as not framed.
   std::string bytes = MessageBytes(type, text);
   std::memcpy(&bytes[8], &declaredLength, 4);
   return bytes;
}

// The type is filled in once twelve bytes are present, even when framed stays false; the text is
// set only together with framed.
struct DecodedMessage {
   bool framed = false;
   int32_t type = 0;
   std::string text;
};

// One whole message; not framed when the length fields disagree.
inline DecodedMessage DecodeMessage(const std::string& bytes)
{
   DecodedMessage decoded;
   if (bytes.size() < 12) {
      return decoded;
   }
   int32_t total = 0;
   uint32_t length = 0;
   std::memcpy(&total, bytes.data(), 4);
   std::memcpy(&decoded.type, bytes.data() + 4, 4);
   std::memcpy(&length, bytes.data() + 8, 4);
   // A negative total becomes a huge size_t and so cannot match the byte count. Extra bytes after
   // the message fail here as well as missing ones.
   if (static_cast<size_t>(total) != bytes.size() || static_cast<size_t>(length) + 12 != bytes.size()) {
      return decoded;
   }
   decoded.text = bytes.substr(12);
   decoded.framed = true;
   return decoded;
}

// Reads one message from a peer that reads exact byte counts.
template <class Peer>
DecodedMessage ReadMessage(Peer& peer)
{
   std::string header = peer.ReadExactly(8);
   if (header.size() != 8) {
      return DecodedMessage();
   }
   int32_t total = 0;
   std::memcpy(&total, header.data(), 4);
   // Keeps the subtraction below from going negative and turning into a huge size_t. The smallest
   // total, 12, leaves four bytes to read: the text length of an empty text.
   if (total < 12) {
      return DecodedMessage();
   }
   // If fewer bytes come back than the total announces, the size check in DecodeMessage leaves the
   // result unframed.
   return DecodeMessage(header + peer.ReadExactly(static_cast<size_t>(total) - 8));
}

namespace Detail {

// Reads forward only. Number steps back when it fails, but Item and String may stop after the
// number they read, so a decoder has to give up at the first false.
class Cursor {
public:
   explicit Cursor(const std::string& text) : text_(text) {}

   bool AtEnd() const { return at_ == text_.size(); }
   bool Space()
   {
      if (at_ < text_.size() && text_[at_] == ' ') {
         ++at_;
         return true;
      }
      return false;
   }
   // Decimal digits, a leading minus when allowed, no leading zeros.
   bool Number(int64_t& out, bool allowSign)
   {
      size_t start = at_;
      if (allowSign && at_ < text_.size() && text_[at_] == '-') {
         ++at_;
      }
      size_t digits = at_;
      // Ten digits at most, so stoll below cannot overflow an int64_t. An eleventh digit stays
      // unread and fails the caller's following check for a space or the end.
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - digits < 10) {
         ++at_;
      }
      // "0" passes, while "007" and a lone "-" are refused with the position restored.
      if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) {
         at_ = start;
         return false;
      }
      out = std::stoll(text_.substr(start, at_ - start));
      return true;
   }
   // A number item: the number and its space.
   bool Item(int64_t& out) { return Number(out, true) && Space(); }
   bool String(std::string& out)
   {
      int64_t length = 0;
      // The order matters: Space moves past the separator before the remaining bytes are counted.
      // The position never passes the end, so the subtraction cannot wrap. Lengths above 2048 are
      // refused even if the bytes are there.
      if (!Number(length, false) || length > 2048 || !Space() ||
          text_.size() - at_ < static_cast<size_t>(length)) {
         return false;
      }
      out = text_.substr(at_, static_cast<size_t>(length));
      at_ += static_cast<size_t>(length);
      return true;
   }

private:
   // A reference, not a copy: the text must outlive the cursor.
   const std::string& text_;
   size_t at_ = 0;
};

// Appends to the lists as it reads, so they may hold a partial result when it returns false. A
// count larger than the text can fill ends at the first item that is missing.
inline bool VmLists(Cursor& cursor, std::string& host, std::vector<std::string>& completed, FailedList& failed)
{
   int64_t count = 0;
   if (!cursor.String(host) || !cursor.Item(count) || count < 0) {
      return false;
   }
   for (int64_t index = 0; index < count; ++index) {
      std::string vm;
      if (!cursor.String(vm)) {
         return false;
      }
      completed.push_back(vm);
   }
   if (!cursor.Item(count) || count < 0) {
      return false;
   }
   for (int64_t index = 0; index < count; ++index) {
      std::string vm;
      std::string fault;
      if (!cursor.String(vm) || !cursor.String(fault)) {
         return false;
      }
      failed.emplace_back(vm, fault);
   }
   return cursor.AtEnd();
}

} // namespace Detail

// A type-12 text: a failover (type 0) or start-secondary (type 1) command.
struct DecodedCommand {
   // Check this first: after a failure the other fields keep whatever was read up to that point.
   bool ok = false;
   std::string commandId;
   int64_t type = -1;
   VmFlags vms;
   std::string targetVm;
   std::string targetHost;
   int64_t port = 0;
};

inline DecodedCommand DecodeCommand(const std::string& text)
{
   DecodedCommand decoded;
   Detail::Cursor cursor(text);
   if (!cursor.String(decoded.commandId) || !cursor.Item(decoded.type)) {
      return decoded;
   }
   if (decoded.type == 1) {
      // Number rather than Item, because the port ends the text without a space.
      decoded.ok = cursor.String(decoded.targetVm) && cursor.String(decoded.targetHost) &&
                   cursor.Number(decoded.port, false) && cursor.AtEnd();
      return decoded;
   }
   int64_t count = 0;
   if (decoded.type != 0 || !cursor.Item(count) || count < 0) {
      return decoded;
   }
   for (int64_t index = 0; index < count; ++index) {
      std::string vm;
      int64_t flag = 0;
      // The extra Space matches the one the writer puts between the VM's bytes and its flag.
      if (!cursor.String(vm) || !cursor.Space() || !cursor.Item(flag) || (flag != 0 && flag != 1)) {
         return decoded;
      }
      decoded.vms.emplace_back(vm, flag == 1);
   }
   decoded.ok = cursor.AtEnd();
   return decoded;
}

// A type-33 text.
struct DecodedRemediation {
   bool ok = false;
   std::string commandId;
   std::string vmId;
   std::string lockOwner;
   std::string skipFlag;
};

inline DecodedRemediation DecodeRemediation(const std::string& text)
{
   DecodedRemediation decoded;
   Detail::Cursor cursor(text);
   decoded.ok = cursor.String(decoded.commandId) && cursor.String(decoded.vmId) && cursor.String(decoded.lockOwner) &&
                cursor.String(decoded.skipFlag) && (decoded.skipFlag == "0" || decoded.skipFlag == "1") &&
                cursor.AtEnd();
   return decoded;
}

// A type-13 text (type and op id) or a type-34 text (skip flag).
struct DecodedUpdate {
   bool ok = false;
   int64_t type = -1;
   std::string opId;
   std::string skipFlag;
   std::string reportingHost;
   std::vector<std::string> completed;
   FailedList failed;
};

// Accepts any type number and leaves skipFlag empty.
inline DecodedUpdate DecodeUpdate(const std::string& text)
{
   DecodedUpdate decoded;
   Detail::Cursor cursor(text);
   decoded.ok = cursor.Item(decoded.type) && cursor.String(decoded.opId) &&
                Detail::VmLists(cursor, decoded.reportingHost, decoded.completed, decoded.failed);
   return decoded;
}

// Leaves type at -1 and opId empty, as this text carries neither.
inline DecodedUpdate DecodeRemediationUpdate(const std::string& text)
{
   DecodedUpdate decoded;
   Detail::Cursor cursor(text);
   decoded.ok = cursor.String(decoded.skipFlag) && (decoded.skipFlag == "0" || decoded.skipFlag == "1") &&
                Detail::VmLists(cursor, decoded.reportingHost, decoded.completed, decoded.failed);
   return decoded;
}

} // namespace Execution
} // namespace OvoTest
