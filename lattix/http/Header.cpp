/*
 * Holds the fields, cookies and length of an HTTP message, parses them from received bytes and
 * prints them back as text. A response head goes through ParseResponseHead, which reads the status
 * line and passes the rest to ParseFields; requests enter there through ParseRequestFields.
 * ParseFields cuts the block into fields, AddFieldLine sorts each into the field map or the cookie
 * list, and the content type and length are then copied from the map into members of their own.
 * The file also lets the tracer read the fields and formats HTTP dates.
 */
#include "lattix/http/Header.h"

#include <cstdlib>
#include <cstring>

#include <opentracing/tracer.h>

#include "lattix/http/Http.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/Writer.h"
#include "lattix/system/DateTime.h"

namespace Lattix {
namespace Http {

namespace {

// A fixed set of bytes, so the result depends neither on the locale nor on the sign of char, as
// isspace would.
bool IsBlank(char byte)
{
   return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
          byte == '\r';
}

// Text made up of blanks alone gives an empty string.
std::string TrimmedText(const char* start, const char* end)
{
   while (start < end && IsBlank(*start)) {
      ++start;
   }
   while (end > start && IsBlank(end[-1])) {
      --end;
   }
   return std::string(start, end - start);
}

// The first CR LF within [start, end); a NUL byte ends the search. Null when none.
const char* FindCrLf(const char* start, const char* end)
{
   for (const char* byte = start; byte + 1 < end && *byte != '\0'; ++byte) {
      if (byte[0] == '\r' && byte[1] == '\n') {
         return byte;
      }
   }
   return nullptr;
}

// Sunday is index 0 and January is index 0, so a month counted from 1 needs 1 subtracted. The
// names are fixed English, as HTTP dates require in every locale.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t Count>
const char* NameAt(const char* const (&names)[Count], int32_t index)
{
   LATTIX_ASSERT(index >= 0 && static_cast<size_t>(index) < Count);
   return names[index];
}

} // namespace

// A new header has length 0, which ToString prints; after Clear, or a parse without
// Content-Length, the length is -1 and is left out.
Header::Header() : contentLength_(0), hasContentType_(false) {}

int64_t Header::GetContentLength() const
{
   return contentLength_ < 0 ? -1 : contentLength_;
}

bool Header::TryGetContentLength(int64_t& length) const
{
   if (contentLength_ < 0) {
      return false;
   }
   length = contentLength_;
   return true;
}

void Header::SetContentLength(int64_t length)
{
   contentLength_ = length;
}

bool Header::GetContentType(std::string& type) const
{
   if (!hasContentType_) {
      return false;
   }
   type = contentType_;
   return true;
}

bool Header::GetField(const std::string& name, std::string& value) const
{
   auto found = fields_.find(name);
   if (found == fields_.end()) {
      return false;
   }
   value = found->second;
   return true;
}

bool Header::FindField(const std::string& name, const char*& value, size_t& length) const
{
   auto found = fields_.find(name);
   if (found == fields_.end()) {
      value = nullptr;
      length = 0;
      return false;
   }
   value = found->second.data();
   length = found->second.size();
   return true;
}

// Changes the map only. GetContentType and GetContentLength answer from members that a parse
// fills, so they don't follow this call.
void Header::SetField(const std::string& name, const std::string& value)
{
   fields_[name] = value;
}

void Header::RemoveField(const std::string& name)
{
   fields_.erase(name);
}

void Header::GetHeaders(HeaderMap& headers) const
{
   headers = fields_;
}

void Header::AddCookie(const Ref<Cookie>& cookie)
{
   if (cookie) {
      cookies_.push_back(cookie);
   }
}

// The new cookie goes last: a=1, b=2 with a=3 becomes b=2, a=3. The list is built aside and
// swapped in, so an exception on the way leaves the old one whole.
void Header::AddOrReplaceCookie(const Ref<Cookie>& cookie)
{
   LATTIX_ASSERT(cookie);
   std::string name = cookie->GetName();
   CookieList kept;
   kept.reserve(cookies_.size() + 1);
   for (const Ref<Cookie>& existing : cookies_) {
      if (existing->GetName() != name) {
         kept.push_back(existing);
      }
   }
   kept.push_back(cookie);
   cookies_.swap(kept);
}

// AddCookie lets names repeat, and the first cookie stored under the name wins.
bool Header::GetCookie(const std::string& name, Ref<Cookie>& cookie) const
{
   for (const Ref<Cookie>& existing : cookies_) {
      if (existing->GetName() == name) {
         cookie = existing;
         return true;
      }
   }
   return false;
}

void Header::GetCookies(CookieList& cookies) const
{
   cookies = cookies_;
}

// Not virtual: on a ResponseHeader the status code and reason stay as they were.
void Header::Clear()
{
   fields_.clear();
   cookies_.clear();
   contentLength_ = -1;
   hasContentType_ = false;
   contentType_.clear();
}

bool Header::IsKeepAlive() const
{
   auto found = fields_.find("Connection");
   return found == fields_.end() || found->second != "close";
}

// "Identity" gives false; "gzip" gives true, and so does a field with an empty value.
bool Header::IsChunked() const
{
   auto found = fields_.find("Transfer-Encoding");
   return found != fields_.end() && ToLower(found->second) != "identity";
}

std::string Header::ToString() const
{
   std::string text;
   if (!cookies_.empty()) {
      text.append("Set-Cookie: ");
      for (const Ref<Cookie>& cookie : cookies_) {
         text.append(cookie->ToString());
         text.append("; ");
      }
      text.append("\r\n");
   }
   // Fields come out in the map's case-insensitive name order, not in the order of arrival.
   for (const auto& field : fields_) {
      text.append(field.first);
      text.append(": ");
      text.append(field.second);
      text.append("\r\n");
   }
   if (contentLength_ != -1) {
      FormatAppend(text, "%1: %2\r\n", "Content-Length", contentLength_);
   }
   text.append("\r\n");
   return text;
}

std::shared_ptr<opentracing::SpanContext> Header::ExtractSpanContext() const
{
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer();
   if (tracer == nullptr) {
      return nullptr;
   }
   HttpHeadersReader reader(&fields_);
   auto extracted = tracer->Extract(reader);
   // This tests for an extraction error. Success without a context holds a null pointer, which the
   // return below passes on as null.
   if (!extracted) {
      return nullptr;
   }
   return std::shared_ptr<opentracing::SpanContext>(std::move(*extracted));
}

void Header::ParseRequestFields(const char* data, int32_t length)
{
   ParseFields(data, length, true);
}

void Header::ParseResponseFields(const char* data, int32_t length)
{
   ParseFields(data, length, false);
}

// Adds to what the header already holds, so a reused header needs Clear first, and an exception
// leaves the fields read so far. In "A: 1", "B: 2" and the empty line, 14 bytes in all, the loop
// stores fields at offsets 0 and 6 and stops at 12 with the final CR LF left.
void Header::ParseFields(const char* data, int32_t length, bool request)
{
   LATTIX_ASSERT(length >= 0);
   const char* end = data + length;
   const char* position = data;
   const char* fieldStart = data;
   while (end - position > 2) {
      const char* lineEnd = FindCrLf(position, end);
      if (lineEnd == nullptr) {
         throw MalformedHeaderException("Next CRLF not found");
      }
      // An empty line with more bytes after it: the block must end at its empty line, so no body
      // bytes may be passed in.
      if (lineEnd == position) {
         throw MalformedHeaderException("Empty chunk");
      }
      const char* next = lineEnd + 2;
      // A line that starts with a blank continues the field.
      if (next < end && (*next == ' ' || *next == '\t')) {
         position = next;
         continue;
      }
      AddFieldLine(fieldStart, lineEnd - fieldStart, request);
      fieldStart = position = next;
   }
   // No field is lost here: a final CR LF doesn't start with a blank, so the line before it was
   // already stored. Empty input fails on the length test, before any byte is read.
   if (end - position != 2 || position[0] != '\r' || position[1] != '\n') {
      throw MalformedHeaderException("Last CRLF not found");
   }

   auto contentType = fields_.find("Content-Type");
   if (contentType != fields_.end()) {
      contentType_ = contentType->second;
      hasContentType_ = true;
   }
   auto contentLength = fields_.find("Content-Length");
   if (contentLength == fields_.end()) {
      contentLength_ = -1;
      return;
   }
   contentLength_ = ParseInt64(contentLength->second);
   if (contentLength_ < 0) {
      throw MalformedHeaderException("Content-Length is a negative value");
   }
}

// A line without a colon becomes a field with an empty value. Only the cookie field of the
// message's own direction is parsed into cookies; Set-Cookie in a request is stored like any other
// field.
void Header::AddFieldLine(const char* line, size_t length, bool request)
{
   const char* end = line + length;
   const void* found = std::memchr(line, ':', length);
   const char* colon = found == nullptr ? end : static_cast<const char*>(found);
   std::string name = TrimmedText(line, colon);
   if (name.empty()) {
      throw MalformedHeaderException("Empty field name");
   }
   std::string value = colon == end ? std::string() : TrimmedText(colon + 1, end);

   const char* cookieField = request ? "Cookie" : "Set-Cookie";
   if (!value.empty() && CompareNoCase(cookieField, name) == 0) {
      CookieSink sink = [this](Cookie* cookie) { AddCookie(Ref<Cookie>(cookie)); };
      int32_t valueLength = static_cast<int32_t>(value.size());
      if (request) {
         ParseCookieHeader(value.data(), valueLength, sink);
      } else {
         ParseSetCookieHeader(value.data(), valueLength, sink);
      }
      return;
   }
   // Creates the entry even for an empty value, so the field counts as present. "Accept: a"
   // followed by "accept: b" gives "a,b" under Accept, and empty values add no comma.
   std::string& stored = fields_[name];
   if (value.empty()) {
      return;
   }
   if (stored.empty()) {
      stored = value;
   } else {
      stored.append(",");
      stored.append(value);
   }
}

void ResponseHeader::ParseResponseHead(const char* data, int32_t length)
{
   LATTIX_ASSERT(length >= 0);
   const char* end = data + length;
   const char* lineEnd = FindCrLf(data, end);
   if (lineEnd == nullptr) {
      throw MalformedHeaderException("First CRLF not found");
   }
   int32_t lineLength = static_cast<int32_t>(lineEnd - data);
   ParseStatusLine(data, lineLength);
   // A status line alone, such as the 17 bytes of "HTTP/1.1 200 OK" with its CR LF, is accepted;
   // the fields and the length then stay unchanged.
   if (lineLength + 2 < length) {
      ParseResponseFields(lineEnd + 2, length - lineLength - 2);
   }
}

// The code must be followed by a space even when no reason comes after it: "HTTP/1.1 200" is
// refused, "HTTP/1.1 200 " is accepted. Extra spaces before the code are skipped.
void ResponseHeader::ParseStatusLine(const char* data, int32_t length)
{
   LATTIX_ASSERT(length >= 0);
   if (length <= 8 || data[8] != ' ') {
      throw MalformedHeaderException("First SP not found");
   }
   if (std::memcmp(data, "HTTP/1.0", 8) != 0 && std::memcmp(data, "HTTP/1.1", 8) != 0) {
      throw MalformedHeaderException("Unknown HTTP-Version: " + std::string(data, 8));
   }
   int32_t code = 9;
   while (code < length && data[code] == ' ') {
      ++code;
   }
   if (length - code < 4 || data[code + 3] != ' ') {
      throw MalformedHeaderException("Second SP not found");
   }
   // The copy ends after three characters, whereas strtol on the raw bytes could read past the
   // line.
   std::string digits(data + code, 3);
   const HttpStatus& status = GetHttpStatus(static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10)));
   statusCode_ = status.code;
   reason_ = status.reason;
}

// Stops at the first error the callback returns and passes it on. The views point into the map, so
// they hold only while it is unchanged.
opentracing::expected<void> HttpHeadersReader::ForeachKey(
   std::function<opentracing::expected<void>(opentracing::string_view key,
                                             opentracing::string_view value)> function) const
{
   for (const auto& field : *fields_) {
      auto result = function(field.first, field.second);
      if (!result) {
         return result;
      }
   }
   return {};
}

void FormatHttpDate(Writer* writer, const uint64_t* value, const char* /*conversion*/)
{
   // The word holds the address of the DateTime, hence the double indirection. Century 19 and year
   // 94 give 1994, and month 11 gives index 10, "Nov". Nothing is converted to GMT here, so the
   // time must already be UTC.
   const System::DateTime& time = **reinterpret_cast<const System::DateTime* const*>(value);
   std::string text = FormatToString(
      "%1, %2 %3 %4 %5:%6:%7 GMT", NameAt(kWeekdays, time.weekday), static_cast<int32_t>(time.day),
      NameAt(kMonths, time.month - 1), time.century * 100 + time.year,
      FormatArg(static_cast<int32_t>(time.hour), "%02d"),
      FormatArg(static_cast<int32_t>(time.minute), "%02d"),
      FormatArg(static_cast<int32_t>(time.second), "%02d"));
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

FormatArg MakeHttpDateArg(const System::DateTime& time)
{
   // The callback and the pointer must agree on the type, since FormatHttpDate casts the word back
   // without a check.
   return FormatArg::Custom(&FormatHttpDate, &time);
}

} // namespace Http
} // namespace Lattix
