#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "lattix/main/StaticInit.h"

namespace Lattix {

// ASCII case only: "A" to "Z" are lowered, no other byte is touched.
std::string ToLower(const std::string& text);
int CompareNoCase(const std::string& left, const std::string& right);
int CompareNoCase(const char* left, const std::string& right);
bool StartsWithNoCase(const std::string& text, const char* prefix);

namespace StringUtil {
// Orders strings by CompareNoCase.
struct CaseInsensitiveStringLess {
   bool operator()(const std::string& left, const std::string& right) const
   {
      return CompareNoCase(left, right) < 0;
   }
};
} // namespace StringUtil

bool StartsWith(const std::string& text, const std::string& prefix);
bool StartsWith(const std::string& text, const char* prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
bool EndsWith(const std::string& text, const char* suffix);
bool EndsWith(const char* text, const char* suffix);

std::string Trim(const std::string& text);

// Backslash as "\x5c"; graphic bytes, blank, CR, LF and tab as they are;
// every other byte as "\x" and two lower-case hexadecimal digits.
std::string EscapeNonPrintable(const char* data, size_t length);

std::string HexEncode(const std::vector<uint8_t>& bytes);
// Blanks are skipped; throws NumberFormatException on a bad or odd digit.
void HexDecode(const std::string& text, std::vector<uint8_t>& bytes);

// Strict parsing: trailing blanks only; NumberRangeException or
// NumberFormatException otherwise.
int32_t ParseInt32(const std::string& text, int base = 10);
int16_t ParseInt16(const std::string& text);
uint8_t ParseUInt8(const std::string& text);
uint32_t ParseUInt32(const std::string& text);
int64_t ParseInt64(const std::string& text);
float ParseFloat(const std::string& text);
double ParseDouble(const std::string& text);

std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength);
std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength);
std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength);
std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength,
                      const char* e, size_t eLength);
std::string StrConcat(const char* a, size_t aLength, const char* b, size_t bLength,
                      const char* c, size_t cLength, const char* d, size_t dLength,
                      const char* e, size_t eLength, const char* f, size_t fLength);

// Pieces between runs of delimiters; never an empty piece. Returns the count.
size_t Split(const std::string& text, const std::string& delimiters,
             std::vector<std::string>& pieces);
size_t Split(const std::string& text, std::vector<std::string>& pieces);

// Splits a command line into words, as Lattix::System::SplitCommandLine does.
void SplitCommandLine(const std::string& text, std::vector<std::string>& words);

// A shell wildcard ("*", "?", "[...]", "{a,b}") as an anchored regular expression.
std::string WildcardToRegex(const std::string& pattern);

// Standard base64 with "=" padding; empty input gives the empty string.
std::string Base64EncodeBuffer(const void* data, size_t length);
std::string Base64EncodeBuffer(const std::vector<uint8_t>& bytes);
// Throws Base64FormatException for text that is not base64.
std::string Base64Decode(const std::string& text);
// A text shorter than one group decodes to nothing without an error.
void Base64DecodeBytes(const char* text, size_t length, std::vector<uint8_t>& bytes);

// Process-wide identifiers from one Park-Miller sequence: "1", "41a7", ...;
// the short form keeps the low 8 bits.
std::string NextUniqueHexId();
std::string NextShortHexId();
// A random identifier in 8-4-4-4-12 lower-case hexadecimal groups, always beginning "52".
std::string GenerateUuid();

// Text for the end of a socket error message; "" when there is no hint.
const char* GetSocketErrorHint(int errorCode);
// The same for an error code of any category: the TLS stream's truncation
// (an EOF without a close alert) gets the handshake hint too.
const char* GetSocketErrorHint(const boost::system::error_code& error);

// Calls function(argument) when it goes out of scope while armed.
template <typename Function, typename Argument>
class ScopeExit {
public:
   ScopeExit(Function function, Argument argument)
      : function_(function), argument_(argument) {}
   ~ScopeExit()
   {
      if (armed_) {
         function_(argument_);
      }
   }
   ScopeExit(const ScopeExit&) = delete;
   ScopeExit& operator=(const ScopeExit&) = delete;

   void Disarm() { armed_ = false; }

private:
   Function function_;
   Argument argument_;
   bool armed_ = true;
};

} // namespace Lattix
