#include "lattix/main/StringUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/CommandLine.h"

namespace Lattix {

namespace {

inline unsigned char LowerAscii(unsigned char byte)
{
   return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + 32) : byte;
}

const char kHexDigits[] = "0123456789abcdef";

// The TLS layer's stream-truncated code: library 20, reason 219.
const int kSslStreamTruncated = 0x140000DB;
// boost::asio::ssl::error::stream_truncated in the "asio.ssl.stream" category.
const int kAsioStreamTruncated = 1;

bool OnlyLineBlanks(const char* rest)
{
   for (; *rest != '\0'; ++rest) {
      if (*rest != ' ' && *rest != '\t' && *rest != '\n' && *rest != '\r') {
         return false;
      }
   }
   return true;
}

// The common decimal form, an optional sign and at most 18 digits with nothing
// around them, read without strtoll; anything else answers false.
bool ParsePlainDecimal(const char* text, int64_t& value)
{
   const char* digit = text;
   if (*digit == '-' || *digit == '+') {
      ++digit;
   }
   const int kMaxDigits = 18;
   int64_t magnitude = 0;
   int count = 0;
   for (; count <= kMaxDigits && *digit >= '0' && *digit <= '9'; ++digit, ++count) {
      magnitude = magnitude * 10 + (*digit - '0');
   }
   if (count == 0 || count > kMaxDigits || *digit != '\0') {
      return false;
   }
   value = *text == '-' ? -magnitude : magnitude;
   return true;
}

// strtoll / strtoull with the range and trailing-text rules of every parser.
int64_t ParseSigned(const std::string& text, int base, int64_t minimum, int64_t maximum)
{
   const char* start = text.c_str();
   int64_t plain = 0;
   if (base == 10 && ParsePlainDecimal(start, plain)) {
      if (plain < minimum || plain > maximum) {
         throw NumberRangeException();
      }
      return plain;
   }
   char* end = nullptr;
   errno = 0;
   long long value = std::strtoll(start, &end, base);
   if (errno == ERANGE || value < minimum || value > maximum) {
      throw NumberRangeException();
   }
   if (!OnlyLineBlanks(end)) {
      throw NumberFormatException();
   }
   return value;
}

uint64_t ParseUnsigned(const std::string& text, uint64_t maximum)
{
   const char* start = text.c_str();
   char* end = nullptr;
   errno = 0;
   unsigned long long value = std::strtoull(start, &end, 10);
   if (errno == ERANGE || value > maximum) {
      throw NumberRangeException();
   }
   if (!OnlyLineBlanks(end)) {
      throw NumberFormatException();
   }
   return value;
}

template <typename Value>
Value ParseFloating(const std::string& text)
{
   try {
      return boost::lexical_cast<Value>(text);
   } catch (const boost::bad_lexical_cast&) {
      throw NumberFormatException();
   }
}

int HexValue(unsigned char byte)
{
   if (byte >= '0' && byte <= '9') {
      return byte - '0';
   }
   if (byte >= 'a' && byte <= 'f') {
      return byte - 'a' + 10;
   }
   if (byte >= 'A' && byte <= 'F') {
      return byte - 'A' + 10;
   }
   return -1;
}

std::string Concat(std::initializer_list<std::pair<const char*, size_t>> pieces)
{
   size_t total = 0;
   for (const auto& piece : pieces) {
      total += piece.second;
   }
   std::string result;
   result.reserve(total);
   for (const auto& piece : pieces) {
      result.append(piece.first, piece.second);
   }
   return result;
}

} // namespace

std::string ToLower(const std::string& text)
{
   std::string result(text);
   for (char& byte : result) {
      byte = static_cast<char>(LowerAscii(static_cast<unsigned char>(byte)));
   }
   return result;
}

int CompareNoCase(const std::string& left, const std::string& right)
{
   size_t common = std::min(left.size(), right.size());
   for (size_t i = 0; i < common; ++i) {
      int difference = LowerAscii(static_cast<unsigned char>(left[i])) -
                       LowerAscii(static_cast<unsigned char>(right[i]));
      if (difference != 0) {
         return difference;
      }
   }
   return static_cast<int>(static_cast<int64_t>(left.size()) - static_cast<int64_t>(right.size()));
}

int CompareNoCase(const char* left, const std::string& right)
{
   LATTIX_ASSERT(left != nullptr);
   for (size_t i = 0; i < right.size(); ++i) {
      if (left[i] == '\0') {
         return -1;
      }
      int difference = LowerAscii(static_cast<unsigned char>(left[i])) -
                       LowerAscii(static_cast<unsigned char>(right[i]));
      if (difference != 0) {
         return difference;
      }
   }
   return static_cast<unsigned char>(left[right.size()]);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
   size_t length = std::strlen(prefix);
   if (length > text.size()) {
      return false;
   }
   for (size_t i = 0; i < length; ++i) {
      if (LowerAscii(static_cast<unsigned char>(text[i])) !=
          LowerAscii(static_cast<unsigned char>(prefix[i]))) {
         return false;
      }
   }
   return true;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWith(const std::string& text, const char* prefix)
{
   size_t length = std::strlen(prefix);
   return text.compare(0, length, prefix, length) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
   return suffix.size() <= text.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix)
{
   size_t length = std::strlen(suffix);
   return length <= text.size() &&
          text.compare(text.size() - length, length, suffix, length) == 0;
}

bool EndsWith(const char* text, const char* suffix)
{
   size_t textLength = std::strlen(text);
   size_t suffixLength = std::strlen(suffix);
   return suffixLength <= textLength &&
          std::memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

std::string Trim(const std::string& text)
{
   size_t first = 0;
   while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) {
      ++first;
   }
   size_t last = text.size();
   while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) {
      --last;
   }
   return text.substr(first, last - first);
}

std::string EscapeNonPrintable(const char* data, size_t length)
{
   std::string result;
   result.reserve(length * 4);
   for (size_t i = 0; i < length; ++i) {
      unsigned char byte = static_cast<unsigned char>(data[i]);
      if (byte == '\\') {
         result.append("\\x5c");
      } else if (std::isgraph(byte) || byte == ' ' || byte == '\r' || byte == '\n' ||
                 byte == '\t') {
         result.push_back(static_cast<char>(byte));
      } else {
         result.append("\\x");
         result.push_back(kHexDigits[byte >> 4]);
         result.push_back(kHexDigits[byte & 0xF]);
      }
   }
   return result;
}

std::string HexEncode(const std::vector<uint8_t>& bytes)
{
   std::string result;
   result.reserve(bytes.size() * 2);
   for (uint8_t byte : bytes) {
      result.push_back(kHexDigits[byte >> 4]);
      result.push_back(kHexDigits[byte & 0xF]);
   }
   return result;
}

void HexDecode(const std::string& text, std::vector<uint8_t>& bytes)
{
   bytes.clear();
   bytes.reserve(text.size() / 2);
   int high = -1;
   for (char character : text) {
      unsigned char byte = static_cast<unsigned char>(character);
      if (std::isspace(byte)) {
         continue;
      }
      int value = HexValue(byte);
      if (value < 0) {
         throw NumberFormatException("Invalid hex digit");
      }
      if (high < 0) {
         high = value;
      } else {
         bytes.push_back(static_cast<uint8_t>((high << 4) | value));
         high = -1;
      }
   }
   if (high >= 0) {
      throw NumberFormatException("Odd number of hex digits");
   }
}

int32_t ParseInt32(const std::string& text, int base)
{
   return static_cast<int32_t>(ParseSigned(text, base, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

int16_t ParseInt16(const std::string& text)
{
   return static_cast<int16_t>(ParseSigned(text, 10, std::numeric_limits<int16_t>::min(),
                                           std::numeric_limits<int16_t>::max()));
}

uint8_t ParseUInt8(const std::string& text)
{
   return static_cast<uint8_t>(ParseUnsigned(text, std::numeric_limits<uint8_t>::max()));
}

uint32_t ParseUInt32(const std::string& text)
{
   return static_cast<uint32_t>(ParseUnsigned(text, std::numeric_limits<uint32_t>::max()));
}

int64_t ParseInt64(const std::string& text)
{
   return ParseSigned(text, 10, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
}

float ParseFloat(const std::string& text)
{
   return ParseFloating<float>(text);
}

double ParseDouble(const std::string& text)
{
   return ParseFloating<double>(text);
}

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength)
{
   return Concat({{a, aLength}, {b, bLength}});
}

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength)
{
   return Concat({{a, aLength}, {b, bLength}, {c, cLength}});
}

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength)
{
   return Concat({{a, aLength}, {b, bLength}, {c, cLength}, {d, dLength}});
}

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength,
                      const char* e, size_t eLength)
{
   return Concat({{a, aLength}, {b, bLength}, {c, cLength}, {d, dLength}, {e, eLength}});
}

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength,
                      const char* e, size_t eLength, const char* f, size_t fLength)
{
   return Concat(
      {{a, aLength}, {b, bLength}, {c, cLength}, {d, dLength}, {e, eLength}, {f, fLength}});
}

size_t Split(const std::string& text, const std::string& delimiters,
             std::vector<std::string>& pieces)
{
   pieces.clear();
   size_t position = 0;
   while (true) {
      size_t start = text.find_first_not_of(delimiters, position);
      if (start == std::string::npos) {
         break;
      }
      size_t end = text.find_first_of(delimiters, start);
      if (end == std::string::npos) {
         pieces.push_back(text.substr(start));
         break;
      }
      pieces.push_back(text.substr(start, end - start));
      position = end;
   }
   return pieces.size();
}

size_t Split(const std::string& text, std::vector<std::string>& pieces)
{
   return Split(text, " \r\n\t\f", pieces);
}

void SplitCommandLine(const std::string& text, std::vector<std::string>& words)
{
   System::SplitCommandLine(text, words);
}

std::string WildcardToRegex(const std::string& pattern)
{
   std::string result = "^";
   bool escaped = false;
   int braceDepth = 0;
   for (char byte : pattern) {
      bool wasEscaped = escaped;
      escaped = false;
      switch (byte) {
      case '$': case '%': case '(': case ')': case '+': case '.': case '@': case '^': case '|':
         result.push_back('\\');
         result.push_back(byte);
         break;
      case '*':
         result.append(wasEscaped ? "\\*" : ".*");
         break;
      case '?':
         result.append(wasEscaped ? "\\?" : ".");
         break;
      case '[':
      case ']':
         if (wasEscaped) {
            result.push_back('\\');
         }
         result.push_back(byte);
         break;
      case '\\':
         if (wasEscaped) {
            result.append("\\\\");
         } else {
            escaped = true;
         }
         break;
      case '{':
         if (wasEscaped) {
            result.append("\\{");
         } else {
            result.push_back('(');
            ++braceDepth;
         }
         break;
      case '}':
         if (!wasEscaped && braceDepth > 0) {
            result.push_back(')');
            --braceDepth;
         } else {
            result.push_back('}');
         }
         break;
      case ',':
         result.push_back(!wasEscaped && braceDepth > 0 ? '|' : ',');
         break;
      case '/':
         break;
      default:
         result.push_back(byte);
         break;
      }
   }
   result.push_back('$');
   return result;
}

const char* GetSocketErrorHint(int errorCode)
{
   switch (errorCode) {
   case ECONNREFUSED:
      return ": The remote service is not running, OR is overloaded, OR a firewall is "
             "rejecting connections.";
   case ECONNRESET:
      return ": The connection is terminated by the remote end with a reset packet. Usually, "
             "this is a sign of a network problem,  timeout, or service overload.";
   case EPIPE:
      return ": The communication pipe/socket is explicitly closed by the remote service.";
   case kSslStreamTruncated:
      return ": The connection was closed by the remote end during handshake.";
   default:
      return "";
   }
}

const char* GetSocketErrorHint(const boost::system::error_code& error)
{
   // Compared by name, so that this layer needs no TLS library of its own.
   const char* category = error.category().name();
   if (std::strcmp(category, "asio.ssl.stream") == 0) {
      return error.value() == kAsioStreamTruncated ? GetSocketErrorHint(kSslStreamTruncated) : "";
   }
   if (error.category() == boost::system::system_category() ||
       error.category() == boost::system::generic_category() ||
       std::strcmp(category, "asio.ssl") == 0) {
      return GetSocketErrorHint(error.value());
   }
   return "";
}

} // namespace Lattix
