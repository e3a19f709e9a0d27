#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The test's own reader of the state-change texts and of the peer messages
// that carry them, written from the tables of the text forms: strict where
// the writer must be exact (one space between tokens, decimal digits, the
// whole text used).
//
// A decoded record is its fields in table order, each rendered as text:
// numbers in decimal, bools "0"/"1", strings as their bytes, "<absent>" for
// an optional that is not present, "<null>" for a present but unset value,
// "<unset>" for an unset tri-state; a map is "[" entries "]", each entry its
// parts joined by "|" between "(" and ")".

namespace OvoTest {
namespace StateChange {

struct Decoded {
   bool ok = false;
   // The field whose read failed, when not ok.
   std::string failedField;
   std::vector<std::pair<std::string, std::string>> fields;

   // "<missing>" for a field the record does not have.
   std::string Get(const std::string& name) const
   {
      for (const auto& field : fields) {
         if (field.first == name) {
            return field.second;
         }
      }
      return "<missing>";
   }
   size_t Count() const { return fields.size(); }
};

namespace Detail {

class Cursor {
public:
   explicit Cursor(const std::string& text) : text_(text) {}

   bool AtEnd() const { return at_ == text_.size(); }

   bool Space() { return Char(' '); }
   bool Char(char wanted)
   {
      if (at_ < text_.size() && text_[at_] == wanted) {
         ++at_;
         return true;
      }
      return false;
   }
   // Digits with an optional minus sign, no leading zeros but for 0 itself.
   bool Number(std::string& out, bool allowSign = true)
   {
      size_t start = at_;
      if (allowSign && at_ < text_.size() && text_[at_] == '-') {
         ++at_;
      }
      size_t digits = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
         ++at_;
      }
      const bool none = at_ == digits;
      const bool leadingZero = !none && text_[digits] == '0' && (at_ - digits > 1 || digits != start);
      if (none || leadingZero) {
         at_ = start;
         return false;
      }
      out = text_.substr(start, at_ - start);
      return true;
   }
   bool Count(int64_t& out)
   {
      std::string digits;
      if (!Number(digits, false) || digits.size() > 10) {
         return false;
      }
      out = std::stoll(digits);
      return true;
   }
   bool Bool(std::string& out)
   {
      std::string digits;
      if (!Number(digits, false) || (digits != "0" && digits != "1")) {
         return false;
      }
      out = digits;
      return true;
   }
   // Length, one space, exactly that many bytes; at most 2048.
   bool String(std::string& out)
   {
      int64_t length = 0;
      if (!Count(length) || length > 2048 || !Space() || text_.size() - at_ < static_cast<size_t>(length)) {
         return false;
      }
      out = text_.substr(at_, static_cast<size_t>(length));
      at_ += static_cast<size_t>(length);
      return true;
   }

private:
   const std::string& text_;
   size_t at_ = 0;
};

enum class Kind { Bool, Number, String };

inline bool Value(Cursor& cursor, Kind kind, std::string& out)
{
   switch (kind) {
   case Kind::Bool:
      return cursor.Bool(out);
   case Kind::Number:
      return cursor.Number(out);
   case Kind::String:
      return cursor.String(out);
   }
   return false;
}

// Reads the fields of one table; each read returns false at the first fault.
class RecordReader {
public:
   explicit RecordReader(const std::string& text) : cursor(text) {}

   // sp: the field starts with one space.
   bool Plain(const char* name, Kind kind, bool sp)
   {
      std::string value;
      return Begin(sp) && Value(cursor, kind, value) && Add(name, value);
   }
   bool Optional(const char* name, Kind kind)
   {
      std::string flag;
      std::string value;
      if (!Begin(true) || !cursor.Bool(flag)) {
         return Fail(name);
      }
      if (flag == "0") {
         return Add(name, "<absent>");
      }
      return (cursor.Space() && Value(cursor, kind, value)) ? Add(name, value) : Fail(name);
   }
   bool Nullable(const char* name, Kind kind)
   {
      std::string flag;
      std::string unset;
      std::string value;
      if (!Begin(true) || !cursor.Bool(flag)) {
         return Fail(name);
      }
      if (flag == "0") {
         return Add(name, "<absent>");
      }
      if (!cursor.Space() || !cursor.Bool(unset)) {
         return Fail(name);
      }
      if (unset == "1") {
         return Add(name, "<null>");
      }
      return (cursor.Space() && Value(cursor, kind, value)) ? Add(name, value) : Fail(name);
   }
   bool TriState(const char* name)
   {
      std::string set;
      std::string value;
      if (!Begin(true) || !cursor.Bool(set)) {
         return Fail(name);
      }
      if (set == "0") {
         return Add(name, "<unset>");
      }
      return (cursor.Space() && cursor.Bool(value)) ? Add(name, value) : Fail(name);
   }
   // A presence flag, then a count and entries; parts lists each entry's
   // parts, a nested list being read as a count and strings.
   struct Part {
      Kind kind;
      bool list;
   };
   bool Map(const char* name, const std::vector<Part>& parts, bool withPresence)
   {
      if (!Begin(true)) {
         return Fail(name);
      }
      if (withPresence) {
         std::string flag;
         if (!cursor.Bool(flag)) {
            return Fail(name);
         }
         if (flag == "0") {
            return Add(name, "<absent>");
         }
         if (!cursor.Space()) {
            return Fail(name);
         }
      }
      int64_t count = 0;
      if (!cursor.Count(count)) {
         return Fail(name);
      }
      std::string rendered = "[";
      for (int64_t entry = 0; entry < count; ++entry) {
         rendered += "(";
         for (size_t index = 0; index < parts.size(); ++index) {
            std::string part;
            if (!cursor.Space() || !(parts[index].list ? List(part) : Value(cursor, parts[index].kind, part))) {
               return Fail(name);
            }
            rendered += (index == 0 ? "" : "|") + part;
         }
         rendered += ")";
      }
      return Add(name, rendered + "]");
   }

   Decoded Finish()
   {
      if (!result.failedField.empty()) {
         return result;
      }
      if (!cursor.AtEnd()) {
         result.failedField = "<trailing text>";
         return result;
      }
      result.ok = true;
      return result;
   }

   Cursor cursor;
   Decoded result;

private:
   bool Begin(bool sp) { return !sp || cursor.Space(); }
   bool Add(const char* name, const std::string& value)
   {
      result.fields.emplace_back(name, value);
      return true;
   }
   bool Fail(const char* name)
   {
      result.failedField = name;
      return false;
   }
   // A count, then that many strings: "[a|b]".
   bool List(std::string& out)
   {
      int64_t count = 0;
      if (!cursor.Count(count)) {
         return false;
      }
      out = "[";
      for (int64_t index = 0; index < count; ++index) {
         std::string item;
         if (!cursor.Space() || !cursor.String(item)) {
            return false;
         }
         out += (index == 0 ? "" : "|") + item;
      }
      out += "]";
      return true;
   }
};

inline bool Fails(RecordReader& reader, const char* name, bool ok)
{
   if (!ok && reader.result.failedField.empty()) {
      reader.result.failedField = name;
   }
   return !ok;
}

} // namespace Detail

// Host state change, message type 11: nineteen fields.
inline Decoded DecodeHost(const std::string& text)
{
   using Detail::Kind;
   Detail::RecordReader r(text);
   const bool read = r.Plain("removed", Kind::Bool, false) && r.Optional("reservedMem", Kind::Number) &&
                     r.Optional("reservedCpu", Kind::Number) && r.Optional("unreservedMem", Kind::Number) &&
                     r.Optional("unreservedCpu", Kind::Number) && r.Plain("capacityIncreased", Kind::Bool, true) &&
                     r.Optional("kelpdHttpPort", Kind::Number) &&
                     r.Map("dvsSwitchInfoMap",
                           {{Kind::String, false}, {Kind::String, false}, {Kind::Number, false}, {Kind::String, true}},
                           true) &&
                     r.Map("xyqNetworkInfoMap", {{Kind::String, false}, {Kind::String, true}}, true) &&
                     r.Optional("version", Kind::String) && r.Nullable("maxVm", Kind::Number) &&
                     r.Nullable("maxVCpu", Kind::Number) && r.TriState("inMaintenanceMode") &&
                     r.Map("physicalNicInfoMap", {{Kind::String, false}, {Kind::Number, false}, {Kind::String, true}},
                           true) &&
                     r.Optional("cpuLoadMHz", Kind::Number) && r.Optional("memLoadMB", Kind::Number) &&
                     r.Optional("cpuFrequencyHz", Kind::Number) && r.Optional("numCpuCores", Kind::Number) &&
                     r.Optional("totalMemoryBytes", Kind::Number);
   Detail::Fails(r, "host", read);
   return r.Finish();
}

// Datastore state change, message type 10: seven fields.
inline Decoded DecodeDatastore(const std::string& text)
{
   using Detail::Kind;
   Detail::RecordReader r(text);
   const bool read = r.Plain("path", Kind::String, false) && r.Optional("kelpdMoId", Kind::String) &&
                     r.Plain("changeType", Kind::Number, true) && r.Optional("datastoreType", Kind::Number) &&
                     r.Optional("lodexType", Kind::Number) && r.Optional("headPartitionPath", Kind::String) &&
                     r.TriState("accessible");
   Detail::Fails(r, "datastore", read);
   return r.Finish();
}

// VM state change, message type 7: twenty-three fields; moId follows the id's bytes directly.
inline Decoded DecodeVm(const std::string& text)
{
   using Detail::Kind;
   Detail::RecordReader r(text);
   const bool read =
      r.Plain("id", Kind::String, false) && r.Plain("moId", Kind::String, false) &&
      r.Optional("pwrState", Kind::Number) && r.Optional("pwrStateReason", Kind::Number) &&
      r.Optional("ftState", Kind::Number) && r.Nullable("ftPaircfg", Kind::String) &&
      r.Optional("type", Kind::Number) && r.TriState("isCptFt") && r.Nullable("cleanPwrOff", Kind::Bool) &&
      r.Nullable("memRes", Kind::Number) && r.Nullable("cpuRes", Kind::Number) &&
      r.Optional("overhead", Kind::Number) &&
      r.TriState("removed") &&
      r.Map("dvsSwitchMap", {{Kind::Number, false}, {Kind::String, false}, {Kind::String, false}}, true) &&
      r.Map("vnicResInfo", {{Kind::Number, false}, {Kind::String, false}, {Kind::Number, false}, {Kind::Number, false}},
            true) &&
      r.Optional("numCpu", Kind::Number) && r.Optional("configuredMemoryMB", Kind::Number) &&
      r.Optional("vmFaultDomainId", Kind::String) && r.Nullable("stmVMFailoverPreferredHostId", Kind::String) &&
      r.Nullable("stmStartTimeUSecs", Kind::Number) &&
      r.Map("datastoresInUse", {{Kind::String, false}, {Kind::Bool, false}}, false) &&
      r.Nullable("agentVmType", Kind::Number) && r.TriState("pmemFailoverEnabled");
   Detail::Fails(r, "vm", read);
   return r.Finish();
}

// VM heartbeat state change, message type 8.
inline Decoded DecodeVmHeartbeat(const std::string& text)
{
   using Detail::Kind;
   Detail::RecordReader r(text);
   const bool read = r.Plain("vmId", Kind::String, false) && r.Optional("guestHB", Kind::Number) &&
                     r.TriState("guestKernelCrashed") && r.Optional("appHB", Kind::Number) &&
                     r.Optional("toolsStatus", Kind::Number) && r.TriState("onlineStandby");
   Detail::Fails(r, "heartbeat", read);
   return r.Finish();
}

// VM application state change, message type 9.
inline Decoded DecodeVmApp(const std::string& text)
{
   using Detail::Kind;
   Detail::RecordReader r(text);
   const bool read = r.Plain("vmId", Kind::String, false) && r.Optional("appState", Kind::Number);
   Detail::Fails(r, "app", read);
   return r.Finish();
}

// VM reservation request, message type 28: the count and one space; per
// entry the id directly followed by the type and one space; the host id
// directly followed by the issue time. Entries render as "entry" fields.
inline Decoded DecodeReservationRequest(const std::string& text)
{
   Detail::RecordReader r(text);
   int64_t count = 0;
   if (!r.cursor.Count(count) || !r.cursor.Space()) {
      r.result.failedField = "count";
      return r.Finish();
   }
   r.result.fields.emplace_back("count", std::to_string(count));
   for (int64_t index = 0; index < count; ++index) {
      std::string id;
      std::string type;
      if (!r.cursor.String(id) || !r.cursor.Number(type) || !r.cursor.Space()) {
         r.result.failedField = "entry";
         return r.Finish();
      }
      r.result.fields.emplace_back("entry", id + "=" + type);
   }
   std::string host;
   std::string time;
   if (!r.cursor.String(host) || !r.cursor.Number(time)) {
      r.result.failedField = "host";
      return r.Finish();
   }
   r.result.fields.emplace_back("hostId", host);
   r.result.fields.emplace_back("issueTime", time);
   return r.Finish();
}

inline Decoded DecodeText(int32_t type, const std::string& text)
{
   switch (type) {
   case 7:
      return DecodeVm(text);
   case 8:
      return DecodeVmHeartbeat(text);
   case 9:
      return DecodeVmApp(text);
   case 10:
      return DecodeDatastore(text);
   case 11:
      return DecodeHost(text);
   case 28:
      return DecodeReservationRequest(text);
   default: {
      Decoded unknown;
      unknown.failedField = "<type>";
      return unknown;
   }
   }
}

// One whole message: int32 total length (12 + n), int32 type, int32 n, n bytes.
struct DecodedMessage {
   bool framed = false;
   int32_t totalLength = 0;
   int32_t type = 0;
   int32_t textLength = 0;
   std::string text;
   Decoded record;
};

inline int32_t ReadInt32(const std::string& bytes, size_t offset)
{
   int32_t value = 0;
   std::memcpy(&value, bytes.data() + offset, sizeof value);
   return value;
}

inline DecodedMessage DecodeMessage(const std::string& bytes)
{
   DecodedMessage message;
   if (bytes.size() < 12) {
      return message;
   }
   message.totalLength = ReadInt32(bytes, 0);
   message.type = ReadInt32(bytes, 4);
   message.textLength = ReadInt32(bytes, 8);
   if (message.totalLength < 12 || static_cast<size_t>(message.totalLength) != bytes.size() ||
       static_cast<int64_t>(message.textLength) + 12 != message.totalLength) {
      return message;
   }
   message.framed = true;
   message.text = bytes.substr(12);
   message.record = DecodeText(message.type, message.text);
   return message;
}

// The bytes of a message with the header and text length given as they are,
// so that a test can write what no sender writes.
inline std::string MessageBytes(int32_t totalLength, int32_t type, int32_t textLength, const std::string& payload)
{
   std::string bytes(12, '\0');
   std::memcpy(&bytes[0], &totalLength, 4);
   std::memcpy(&bytes[4], &type, 4);
   std::memcpy(&bytes[8], &textLength, 4);
   return bytes + payload;
}

// A well-formed message carrying text.
inline std::string MessageBytes(int32_t type, const std::string& text)
{
   return MessageBytes(static_cast<int32_t>(12 + text.size()), type, static_cast<int32_t>(text.size()), text);
}

} // namespace StateChange
} // namespace OvoTest
