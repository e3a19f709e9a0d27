/*
 * Turns the text of Cookie and Set-Cookie fields into cookie objects and writes such objects back
 * as text. A whole field goes through SplitCookies, which cuts it into single cookies from the
 * last to the first and sends each through ParseOne to CookieImpl::Parse. Parse reads the name and
 * value, then hands the remaining pieces to ParseAttribute. Malformed text throws inside the
 * parser and is caught in ParseOne, so users of the free functions see a null cookie instead. The
 * flag that Parse stores decides which attributes count and which form ToString writes.
 */
#include "lattix/http/Cookie.h"

#include <cstring>

#include "lattix/http/Http.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Http {

namespace {

// Both the Path of a Set-Cookie value and the $Path of a Cookie value are stored under this key,
// so GetPath needs one lookup for either kind.
const char kPathAttribute[] = "$Path";

// A byte range of the text being parsed.
struct Range {
   const char* start;
   int32_t length;
};

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool IsBlank(char byte)
{
   return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
          byte == '\r';
}

// Length 0 for an all-white range, -1 for one that ends before it begins.
Range Trim(const char* start, const char* end)
{
   while (start < end && IsBlank(*start)) {
      ++start;
   }
   while (end > start && IsBlank(end[-1])) {
      --end;
   }
   return Range{start, end < start ? -1 : static_cast<int32_t>(end - start)};
}

// False when exactly one end is a double quote; a pair of them is removed.
bool Unquote(Range& range)
{
   // A lone quote is its own first and last byte; without this check it would pass for a pair and
   // leave a length of -1.
   if (range.length <= 1) {
      return true;
   }
   bool opening = range.start[0] == '"';
   bool closing = range.start[range.length - 1] == '"';
   if (opening != closing) {
      return false;
   }
   if (opening) {
      range.start += 1;
      range.length -= 2;
   }
   return true;
}

std::string ToText(const Range& range)
{
   // A negative length must not reach the string constructor, where it would convert to a huge
   // size.
   return range.length <= 0 ? std::string() : std::string(range.start, range.length);
}

char LowerAscii(char byte)
{
   return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// prefix is lower case.
bool StartsWithNoCase(const char* text, int32_t length, const char* prefix)
{
   int32_t prefixLength = static_cast<int32_t>(std::strlen(prefix));
   if (length < prefixLength) {
      return false;
   }
   for (int32_t i = 0; i < prefixLength; ++i) {
      if (LowerAscii(text[i]) != prefix[i]) {
         return false;
      }
   }
   return true;
}

bool EqualsNoCase(const char* text, int32_t length, const char* word)
{
   // The length is compared first, so "secured" does not pass for "secure".
   return length == static_cast<int32_t>(std::strlen(word)) &&
          StartsWithNoCase(text, length, word);
}

// Gives end when the byte is absent, so a caller can treat the rest of the text as one last piece.
// start must not lie past end, since the difference becomes an unsigned size.
const char* FindByte(const char* start, const char* end, char byte)
{
   const void* found = std::memchr(start, byte, end - start);
   return found == nullptr ? end : static_cast<const char*>(found);
}

std::string TrimmedAttributeValue(const char* start, const char* end)
{
   Range value = Trim(start, end);
   if (!Unquote(value)) {
      throw MalformedHeaderException("Malformed cookie attribute value");
   }
   return ToText(value);
}

void ParseOne(const char* text, int32_t length, Ref<Cookie>& cookie, bool fromSetCookie)
{
   if (length < 1) {
      return;
   }
   Ref<CookieImpl> impl(new CookieImpl());
   cookie = impl;
   try {
      impl->Parse(text, length, fromSetCookie);
   } catch (const MalformedHeaderException& exception) {
      // Any caller can send as many as it likes.
      static Service::LineThrottle throttle;
      Service::LogThrottled(throttle, HttpLogger(), Service::LOG_INFO, "Malformed cookie: %1", exception);
      // The object may already carry a name or value from before the throw, so it is dropped
      // rather than handed out half filled.
      cookie = nullptr;
   }
}

// Pieces that belong to the cookie before them rather than starting one.
bool IsAttributePiece(const Range& piece, bool setCookie)
{
   // An empty piece, such as the one after the semicolon in "a=1;", stays with the cookie before
   // it and starts none of its own.
   if (piece.length <= 0 || piece.start[0] == '$') {
      return true;
   }
   if (EqualsNoCase(piece.start, piece.length, "secure") ||
       EqualsNoCase(piece.start, piece.length, "httponly")) {
      return true;
   }
   // In a Cookie field "path=x" is an ordinary cookie named path; only a Set-Cookie value has it
   // as an attribute.
   return setCookie && piece.length > 4 && StartsWithNoCase(piece.start, piece.length, "path=");
}

// Walks the value from its end so that attributes stay with their cookie.
void SplitCookies(const char* text, int32_t length, const CookieSink& sink, bool setCookie)
{
   auto parseOne = [&](const char* start, const char* end) {
      LATTIX_ASSERT(end >= start);
      Ref<Cookie> cookie;
      int32_t pieceLength = static_cast<int32_t>(end - start);
      if (setCookie) {
         ParseSetCookie(start, pieceLength, cookie);
      } else {
         ParseCookie(start, pieceLength, cookie);
      }
      sink(cookie.Get());
   };

   LATTIX_ASSERT(length >= 0);
   const char* cookieEnd = text + length;
   const char* scanEnd = cookieEnd;
   // scanEnd moves back at every separator, cookieEnd only when a cookie was cut off. For "a=1;
   // $Path=/x; b=2" the piece "b=2" is parsed first; "$Path=/x" then moves scanEnd alone, so the
   // last call gets "a=1; $Path=/x" whole.
   while (scanEnd > text) {
      const char* separator = static_cast<const char*>(memrchr(text, ';', scanEnd - text));
      if (separator == nullptr) {
         break;
      }
      if (!IsAttributePiece(Trim(separator + 1, scanEnd), setCookie)) {
         parseOne(separator + 1, cookieEnd);
         cookieEnd = separator;
      }
      scanEnd = separator;
   }
   // What is left starts at the beginning of the text and has no separator before it. This also
   // runs for empty text, so the sink is called at least once.
   parseOne(text, cookieEnd);
}

} // namespace

std::string CookieImpl::GetPath() const
{
   auto found = attributes_.find(kPathAttribute);
   return found == attributes_.end() ? std::string("/") : found->second;
}

void CookieImpl::SetPath(const std::string& path)
{
   attributes_.emplace(kPathAttribute, path);
}

std::string CookieImpl::ToString() const
{
   std::string text = FormatToString("%1=\"%2\"", name_, value_);
   // A cookie parsed from the Set-Cookie value "sid=7; Path=/a" comes out as sid="7"; $Path=/a,
   // while one made by CreateCookie gets "; Path=/" and then its flags.
   FormatAppend(text, fromSetCookie_ ? "; $Path=%1" : "; Path=%1", GetPath());
   if (!fromSetCookie_) {
      if (httpOnly_) {
         text.append("; HttpOnly");
      }
      if (secure_) {
         text.append("; Secure");
      }
   }
   return text;
}

void CookieImpl::Parse(const char* text, int32_t length, bool fromSetCookie)
{
   LATTIX_ASSERT(length >= 1);
   // Must be set before the attribute loop, because ParseAttribute reads it.
   fromSetCookie_ = fromSetCookie;
   const char* end = text + length;
   const char* pairEnd = FindByte(text, end, ';');
   // The search stops at the first semicolon, so "a; b=1" has no pair and throws. Only the first
   // equals sign divides: "t=x=y" gives the value "x=y".
   const char* equals = FindByte(text, pairEnd, '=');
   if (equals == pairEnd) {
      throw MalformedHeaderException("Cookie name-value pair not found");
   }
   Range name = Trim(text, equals);
   if (name.length <= 0) {
      throw MalformedHeaderException("Empty cookie name");
   }
   name_ = ToText(name);
   Range value = Trim(equals + 1, pairEnd);
   if (!Unquote(value)) {
      throw MalformedHeaderException("Malformed cookie value");
   }
   value_ = ToText(value);

   const char* pieceStart = pairEnd;
   while (pieceStart < end) {
      // Steps over the semicolon that pieceStart rests on; without it the loop would find the same
      // semicolon again and never end.
      ++pieceStart;
      const char* pieceEnd = FindByte(pieceStart, end, ';');
      Range piece = Trim(pieceStart, pieceEnd);
      if (piece.length > 0) {
         ParseAttribute(piece.start, piece.length);
      }
      pieceStart = pieceEnd;
   }
}

void CookieImpl::ParseAttribute(const char* piece, int32_t length)
{
   LATTIX_ASSERT(length >= 1);
   if (piece[0] == '$') {
      ParseDollarAttribute(piece, length);
      return;
   }
   if (!fromSetCookie_) {
      return;
   }
   if (length > 4 && StartsWithNoCase(piece, length, "path=")) {
      // emplace keeps the first entry, so "Path=/a; Path=/b" leaves the path at /a.
      attributes_.emplace(kPathAttribute, TrimmedAttributeValue(piece + 5, piece + length));
   } else if (EqualsNoCase(piece, length, "secure")) {
      secure_ = true;
   } else if (EqualsNoCase(piece, length, "httponly")) {
      httpOnly_ = true;
   }
}

void CookieImpl::ParseDollarAttribute(const char* piece, int32_t length)
{
   const char* end = piece + length;
   const char* equals = FindByte(piece, end, '=');
   if (equals == end) {
      // One dollar attribute without an equals sign fails the whole cookie, not just the
      // attribute.
      throw MalformedHeaderException("Malformed cookie attribute");
   }
   Range name = Trim(piece, equals);
   if (name.length <= 0) {
      throw MalformedHeaderException("Empty cookie attribute name");
   }
   attributes_.emplace(ToText(name), TrimmedAttributeValue(equals + 1, end));
}

void CreateCookie(const std::string& name, const std::string& value, Ref<Cookie>& cookie)
{
   Ref<CookieImpl> impl(new CookieImpl());
   impl->SetName(name);
   impl->SetValue(value);
   cookie = impl;
}

void ParseSetCookie(const char* text, int32_t length, Ref<Cookie>& cookie)
{
   ParseOne(text, length, cookie, true);
}

void ParseCookie(const char* text, int32_t length, Ref<Cookie>& cookie)
{
   ParseOne(text, length, cookie, false);
}

void ParseSetCookieHeader(const char* text, int32_t length, const CookieSink& sink)
{
   SplitCookies(text, length, sink, true);
}

void ParseCookieHeader(const char* text, int32_t length, const CookieSink& sink)
{
   SplitCookies(text, length, sink, false);
}

} // namespace Http
} // namespace Lattix
