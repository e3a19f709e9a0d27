/*
 * Supplies the status records, text conversions and error test that HTTP code shares. Status codes
 * are looked up in a table built on first use, and a record found there can be formatted into a
 * log line without being copied. Decoding and escaping work octet by octet on plain strings, with
 * no notion of a character set. Form parsing splits its text first and then feeds the values
 * through the URL decoder. Apart from the table and the logger, which are created once and kept,
 * nothing is remembered between calls.
 */
#include "lattix/http/Http.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Http {

namespace {

// Built during static initialisation: the application refuses new static loggers later.
struct HttpLoggerInit {
   // Calling the accessor is enough: its function-local static does the work, so an earlier call
   // from another initialiser ends up with the same logger.
   HttpLoggerInit() { HttpLogger(); }
} httpLoggerInit;

const std::map<int32_t, HttpStatus>& StatusTable()
{
   // The reasons go on the wire as they stand, the spellings of 407 and 415 included.
   // Never destroyed: connections may still answer while the process exits.
   static const std::map<int32_t, HttpStatus>* table = [] {
      const HttpStatus rows[] = {
         {100, "Continue"},
         {101, "Switching Protocols"},
         {200, "OK"},
         {201, "Created"},
         {202, "Accepted"},
         {203, "Non-Authoritative Information"},
         {204, "No Content"},
         {205, "Reset Content"},
         {206, "Partial Content"},
         {300, "Multiple Choices"},
         {301, "Moved Permanently"},
         {302, "Found"},
         {303, "See Other"},
         {304, "Not Modified"},
         {305, "Use Proxy"},
         {307, "Temporary Redirect"},
         {400, "Bad Request"},
         {401, "Unauthorized"},
         {402, "Payment Required"},
         {403, "Forbidden"},
         {404, "Not Found"},
         {405, "Method Not Allowed"},
         {406, "Not Acceptable"},
         {407, "Proxy Authorization Required"},
         {408, "Request Timeout"},
         {409, "Conflict"},
         {410, "Gone"},
         {411, "Length Required"},
         {412, "Precondition Failed"},
         {413, "Request Entity Too Large"},
         {414, "Request URI Too Long"},
         {415, "Unsuppored Media Type"},
         {416, "Requested Range Not Satisfiable"},
         {417, "Expectation Failed"},
         {429, "Too Many Requests"},
         {500, "Internal Server Error"},
         {501, "Not Implemented"},
         {502, "Bad Gateway"},
         {503, "Service Unavailable"},
         {504, "Gateway Timeout"},
         {505, "HTTP Version Not Supported"},
         {526, "Invalid SSL Certificate"},
      };
      auto* byCode = new std::map<int32_t, HttpStatus>;
      for (const HttpStatus& row : rows) {
         // The row's own code serves as the key, so a record cannot be filed under another number.
         // Of two rows with the same code, emplace would keep the first.
         byCode->emplace(row.code, row);
      }
      return byCode;
   }();
   return *table;
}

void WriteHttpStatus(Writer* writer, const uint64_t* value, const char*)
{
   const void* pointer;
   // The slot holds the record's address, not the record. Copying the bytes avoids reading a
   // uint64_t object through a pointer type.
   std::memcpy(&pointer, value, sizeof(pointer));
   const HttpStatus* status = static_cast<const HttpStatus*>(pointer);
   FormatToWriter(writer, "HTTP Status:%1 '%2'", status->code, status->reason);
}

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char digit)
{
   if (digit >= '0' && digit <= '9') {
      return digit - '0';
   }
   if (digit >= 'a' && digit <= 'f') {
      // For example 'c' gives 'c' - 'a' + 10 = 12.
      return digit - 'a' + 10;
   }
   if (digit >= 'A' && digit <= 'F') {
      return digit - 'A' + 10;
   }
   return -1;
}

// Explicit ASCII ranges keep the answer independent of the locale. Octets from 0x80 up fail the
// tests whether char is signed or not.
bool IsUnreserved(char octet)
{
   return (octet >= 'a' && octet <= 'z') || (octet >= 'A' && octet <= 'Z') || (octet >= '0' && octet <= '9') ||
          octet == '-' || octet == '.' || octet == '_' || octet == '~';
}

void StorePair(const std::string& name, const std::string& value, std::map<std::string, std::string>& parameters)
{
   if (!name.empty()) {
      // Decoding comes after the splitting, so "%26" in a value yields "&" without ending the
      // pair. The assignment through [] lets a later pair replace an earlier one.
      parameters[name] = UrlDecode(value);
   }
}

} // namespace

Service::Logger* HttpLogger()
{
   static Ref<Service::Logger>* logger = [] {
      auto* slot = new Ref<Service::Logger>;
      Service::InitStaticLogger(*slot, "IO.Http");
      return slot;
   }();
   return logger->Get();
}

HttpException::HttpException(const HttpStatus& status) : HttpException(status.code, status.reason) {}

const HttpStatus& GetHttpStatus(int32_t code)
{
   const std::map<int32_t, HttpStatus>& table = StatusTable();
   auto found = table.find(code);
   if (found == table.end()) {
      throw NotFoundException(FormatToString("HTTP Response code: %1", code));
   }
   // The table is not changed after it is built, so the reference stays valid and may be kept.
   return found->second;
}

FormatArg FormatHttpStatus(const HttpStatus& status)
{
   return FormatArg::Custom(WriteHttpStatus, &status);
}

std::string UrlDecode(const std::string& text)
{
   // The length travels on as int32_t; the limit of 2^31 - 2 keeps the cast below from turning it
   // negative.
   LATTIX_ASSERT(text.size() <= 2147483646u);
   std::string decoded;
   UrlDecodeAppend(text.data(), static_cast<int32_t>(text.size()), decoded);
   return decoded;
}

void UrlDecodeAppend(const char* octets, int32_t length, std::string& out)
{
   LATTIX_ASSERT(length >= 0);
   LATTIX_ASSERT(out.empty());
   // Decoding never lengthens the text: one octet comes out for one or three going in.
   out.reserve(static_cast<size_t>(length));
   for (int32_t i = 0; i < length; ++i) {
      char octet = octets[i];
      if (octet == '+') {
         out += ' ';
         continue;
      }
      // At least two octets must follow the "%". In "a%4" i is 1 and 3 - 1 = 2, so the "%" is
      // copied as it stands; "%41" has 3 - 0 = 3 and gives 4 * 16 + 1 = 65, an "A".
      if (octet == '%' && length - i > 2) {
         int high = HexDigitValue(octets[i + 1]);
         int low = HexDigitValue(octets[i + 2]);
         if (high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits, while the loop's own step passes the "%". The decoded octet is
            // not looked at again, so "%2B" gives "+" and not a blank.
            i += 2;
            continue;
         }
      }
      out += octet;
   }
}

std::string PercentEncode(const std::string& text)
{
   static const char digits[] = "0123456789abcdef";
   std::string encoded;
   encoded.reserve(text.size() * 2);
   for (char octet : text) {
      if (IsUnreserved(octet)) {
         encoded += octet;
         continue;
      }
      // Where char is signed, 0xE9 would be negative and the shift would index before the digits.
      // As unsigned it gives "%e9".
      unsigned char value = static_cast<unsigned char>(octet);
      encoded += '%';
      encoded += digits[value >> 4];
      encoded += digits[value & 0x0F];
   }
   return encoded;
}

void HtmlEscapeChar(char octet, std::string& out)
{
   switch (octet) {
   case '"':
      out += "&quot;";
      break;
   case '&':
      out += "&amp;";
      break;
   case '<':
      out += "&lt;";
      break;
   case '>':
      out += "&gt;";
      break;
   default:
      out += octet;
      break;
   }
}

std::string HtmlEscape(const std::string& text)
{
   std::string escaped;
   escaped.reserve(text.size() * 2);
   for (char octet : text) {
      HtmlEscapeChar(octet, escaped);
   }
   return escaped;
}

std::string HtmlEscapeWithBreaks(const std::string& text)
{
   std::string escaped;
   escaped.reserve(text.size() * 2);
   for (size_t i = 0; i < text.size(); ++i) {
      char octet = text[i];
      // "a\r\nb" becomes "a<br />b", while "\n\r" gives two breaks.
      if (octet == '\r') {
         escaped += "<br />";
         // CR LF is one break.
         if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
         }
      } else if (octet == '\n') {
         escaped += "<br />";
      } else {
         HtmlEscapeChar(octet, escaped);
      }
   }
   return escaped;
}

// Splits in one pass, with inValue telling which of the two strings an octet joins. "a=1&&b=x+y"
// stores "1" under a, drops the empty pair between the ampersands and stores "x y" under b.
void ParseFormParameters(const std::string& text, std::map<std::string, std::string>& parameters)
{
   std::string name;
   std::string value;
   bool inValue = false;
   for (char octet : text) {
      if (octet == '=') {
         // Every "=" is dropped, also a second one inside a value.
         inValue = true;
      } else if (octet == '&') {
         StorePair(name, value, parameters);
         name.clear();
         value.clear();
         inValue = false;
      } else if (inValue) {
         value += octet;
      } else {
         name += octet;
      }
   }
   // The last pair has no "&" after it and would be lost without this call. For empty text the
   // name is empty and nothing is stored.
   StorePair(name, value, parameters);
}

std::string BracketIpv6Host(const std::string& host)
{
   std::string trimmed = Trim(host);
   size_t colons = 0;
   for (char octet : trimmed) {
      if (octet == ':') {
         ++colons;
      }
   }
   // One colon may be just "host:80"; two mean an IPv6 literal, so "::1" becomes "[::1]". The
   // count also guarantees that trimmed[0] exists.
   if (colons >= 2 && trimmed[0] != '[') {
      return "[" + trimmed + "]";
   }
   return trimmed;
}

bool IsResetByPeer(const Exception* error)
{
   // A null error also gives null here, and so the answer false.
   auto* system = dynamic_cast<const SystemException*>(error);
   if (system == nullptr) {
      return false;
   }
   int32_t code = system->GetErrorCode();
   return code == ECONNRESET || code == EPIPE || code == ECONNABORTED;
}

} // namespace Http
} // namespace Lattix
