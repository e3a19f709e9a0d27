#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opentracing/propagation.h>
#include <opentracing/span.h>

#include "lattix/http/Cookie.h"
#include "lattix/main/Format.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"

namespace Lattix {

class Writer;

namespace System {
class DateTime;
}

namespace Http {

// Header fields by name; names compare ASCII case-insensitively.
using HeaderMap = std::map<std::string, std::string, StringUtil::CaseInsensitiveStringLess>;
using CookieList = std::vector<Ref<Cookie>>;

// The header block of one HTTP/1.1 message: a plain value owned by its
// request or response.
class Header {
public:
   Header();

   // -1 when no length is given.
   int64_t GetContentLength() const;
   bool TryGetContentLength(int64_t& length) const;
   // -1: none.
   void SetContentLength(int64_t length);
   bool GetContentType(std::string& type) const;

   bool GetField(const std::string& name, std::string& value) const;
   // The stored value without a copy, valid until the field changes; null
   // and 0 when absent.
   bool FindField(const std::string& name, const char*& value, size_t& length) const;
   // An existing field keeps the name it was first stored under.
   void SetField(const std::string& name, const std::string& value);
   void RemoveField(const std::string& name);
   void GetHeaders(HeaderMap& headers) const;

   // A null cookie is ignored.
   void AddCookie(const Ref<Cookie>& cookie);
   // Drops every cookie of the same name (exact bytes), then appends.
   void AddOrReplaceCookie(const Ref<Cookie>& cookie);
   bool GetCookie(const std::string& name, Ref<Cookie>& cookie) const;
   void GetCookies(CookieList& cookies) const;

   void Clear();
   // False only for a Connection field of exactly "close".
   bool IsKeepAlive() const;
   // A Transfer-Encoding field other than "identity" (any case).
   bool IsChunked() const;

   // The block as text, ending with the empty line.
   std::string ToString() const;

   // The tracing context the fields carry; null without a tracer or context.
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const;

   // The bytes after the start line, up to and including the empty line.
   // Throws MalformedHeaderException; the number parser's exceptions pass.
   void ParseRequestFields(const char* data, int32_t length);
   void ParseResponseFields(const char* data, int32_t length);

private:
   void ParseFields(const char* data, int32_t length, bool request);
   void AddFieldLine(const char* line, size_t length, bool request);

   int64_t contentLength_;
   std::string contentType_;
   bool hasContentType_;
   HeaderMap fields_;
   CookieList cookies_;
};

// The head of a response as the HTTP/1.1 client reads it.
class ResponseHeader : public Header {
public:
   // The status line, then the header block.
   void ParseResponseHead(const char* data, int32_t length);
   void ParseStatusLine(const char* data, int32_t length);

   int32_t GetStatusCode() const { return statusCode_; }
   // The status table's reason for the code, not the text on the line.
   const std::string& GetReason() const { return reason_; }

private:
   int32_t statusCode_ = 0;
   std::string reason_;
};

// Lets the tracing library read a header map.
class HttpHeadersReader : public opentracing::HTTPHeadersReader {
public:
   explicit HttpHeadersReader(const HeaderMap* fields) : fields_(fields) {}
   ~HttpHeadersReader() override {}

   opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view key,
                                                opentracing::string_view value)> function)
      const override;

private:
   const HeaderMap* fields_;
};

// The formatter callback: the value word points at a UTC DateTime, written
// as "Sun, 6 Nov 1994 08:49:37 GMT".
void FormatHttpDate(Writer* writer, const uint64_t* value, const char* conversion);
// A formatter argument printing the time as an HTTP date; the caller keeps
// the time alive until the formatting call returns.
FormatArg MakeHttpDateArg(const System::DateTime& time);

} // namespace Http
} // namespace Lattix
