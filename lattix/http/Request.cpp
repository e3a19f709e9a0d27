#include "lattix/http/Request.h"

#include <cstring>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ConnectionTable.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpSession.h"
#include "lattix/main/App.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace Http {

namespace {

struct MethodName {
   const char* name;
   size_t length;
   Method method;
};

const MethodName kMethods[] = {
   {"GET", 3, METHOD_GET},         {"PUT", 3, METHOD_PUT},         {"HEAD", 4, METHOD_HEAD},
   {"POST", 4, METHOD_POST},       {"PATCH", 5, METHOD_PATCH},     {"DELETE", 6, METHOD_DELETE},
   {"CONNECT", 7, METHOD_CONNECT}, {"OPTIONS", 7, METHOD_OPTIONS},
};

Method LookupMethod(const char* bytes, size_t length)
{
   for (const MethodName& entry : kMethods) {
      if (entry.length == length && memcmp(entry.name, bytes, length) == 0) {
         return entry.method;
      }
   }
   return METHOD_OTHER;
}

// Fields whose values never appear in the request's text form, besides the
// session map's CSRF header.
const char* const kHiddenFields[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                     "Quandrel-CSRF-Token"};

bool IsHiddenField(const std::string& name, const std::string& csrfHeader)
{
   for (const char* hidden : kHiddenFields) {
      if (CompareNoCase(hidden, name) == 0) {
         return true;
      }
   }
   return CompareNoCase(csrfHeader, name) == 0;
}

bool IsBlank(char byte)
{
   return byte == ' ' || byte == '\t';
}

// Appends the line with its value replaced: the bytes up to valueStart, "(hidden)", the line end.
void AppendHiddenLine(const char* line, size_t length, size_t valueStart, std::string& out)
{
   size_t contentEnd = length;
   if (contentEnd > 0 && line[contentEnd - 1] == '\n') {
      --contentEnd;
   }
   if (contentEnd > 0 && line[contentEnd - 1] == '\r') {
      --contentEnd;
   }
   while (valueStart < contentEnd && IsBlank(line[valueStart])) {
      ++valueStart;
   }
   out.append(line, valueStart);
   out += "(hidden)";
   out.append(line + contentEnd, length - contentEnd);
}

// The head's text with the values of the credential fields (continuation
// lines included) replaced by "(hidden)".
std::string HideCredentials(const char* bytes, size_t length, const std::string& csrfHeader)
{
   std::string out;
   out.reserve(length);
   bool hiding = false;
   size_t at = 0;
   while (at < length) {
      const void* lineFeed = memchr(bytes + at, '\n', length - at);
      size_t lineEnd = lineFeed == nullptr ? length : static_cast<const char*>(lineFeed) - bytes + 1;
      const char* line = bytes + at;
      size_t lineLength = lineEnd - at;
      at = lineEnd;
      if (hiding && IsBlank(line[0])) {
         AppendHiddenLine(line, lineLength, 0, out);
         continue;
      }
      const void* colon = memchr(line, ':', lineLength);
      hiding = colon != nullptr &&
               IsHiddenField(Trim(std::string(line, static_cast<const char*>(colon) - line)),
                             csrfHeader);
      if (hiding) {
         AppendHiddenLine(line, lineLength, static_cast<const char*>(colon) - line + 1, out);
      } else {
         out.append(line, lineLength);
      }
   }
   return out;
}

bool IsLoopbackAddress(const std::string& address)
{
   return StartsWith(address, "127.") || address == "::1";
}

// The bytes of a token, which a field name is made of.
struct TokenBytes {
   bool allowed[256];
   constexpr TokenBytes() : allowed()
   {
      for (int byte = '0'; byte <= '9'; ++byte) {
         allowed[byte] = true;
      }
      for (int byte = 'a'; byte <= 'z'; ++byte) {
         allowed[byte] = true;
         allowed[byte - 'a' + 'A'] = true;
      }
      for (const char* other = "!#$%&'*+-.^_`|~"; *other != '\0'; ++other) {
         allowed[static_cast<unsigned char>(*other)] = true;
      }
   }
};

constexpr TokenBytes kTokenBytes;

bool IsTokenByte(char byte)
{
   return kTokenBytes.allowed[static_cast<unsigned char>(byte)];
}

// The name equals lowerCase, its letters in either case.
bool NameIs(const char* name, size_t length, const char* lowerCase, size_t lowerCaseLength)
{
   if (length != lowerCaseLength) {
      return false;
   }
   for (size_t at = 0; at < length; ++at) {
      char byte = name[at];
      if (byte >= 'A' && byte <= 'Z') {
         byte = static_cast<char>(byte - 'A' + 'a');
      }
      if (byte != lowerCase[at]) {
         return false;
      }
   }
   return true;
}

// A Content-Length value, blanks around it removed: digits alone, so that no
// reader takes a sign, a list or a base for another length; a negative one
// keeps the header parser's own refusal, and beyond an exabyte no body is
// real (nor do 19 digits always fit 64 bits).
void CheckContentLength(const char* value, size_t length)
{
   size_t at = 0;
   while (at < length && IsBlank(value[at])) {
      ++at;
   }
   while (length > at && IsBlank(value[length - 1])) {
      --length;
   }
   bool negative = at < length && value[at] == '-';
   size_t first = negative ? at + 1 : at;
   if (first == length) {
      throw MalformedHeaderException("Content-Length is not a decimal number");
   }
   for (size_t digit = first; digit < length; ++digit) {
      if (value[digit] < '0' || value[digit] > '9') {
         throw MalformedHeaderException("Content-Length is not a decimal number");
      }
   }
   if (negative) {
      throw MalformedHeaderException("Content-Length is a negative value");
   }
   if (length - first > 18) {
      throw MalformedHeaderException("Content-Length out of range");
   }
}

// A field value holds no control byte but HTAB: a proxy may trim a VT or FF
// as a blank, or keep it, and so read another value than the server does.
void CheckFieldValue(const char* value, size_t length)
{
   for (size_t at = 0; at < length; ++at) {
      auto byte = static_cast<unsigned char>(value[at]);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
         throw MalformedHeaderException("Control character in a header field value");
      }
   }
}

// One field line without its CR LF, whose first nameLength bytes are a
// token; refuses what a proxy in front of the server could read otherwise
// than the server does. contentLengths counts the Content-Length fields.
void CheckFieldLine(const char* line, size_t length, size_t nameLength, int& contentLengths)
{
   if (length > 0 && IsBlank(line[0])) {
      throw MalformedHeaderException("Obsolete line folding in a header field");
   }
   if (nameLength == length ||
       (line[nameLength] != ':' && std::memchr(line + nameLength, ':', length - nameLength) == nullptr)) {
      throw MalformedHeaderException("Header field without a colon");
   }
   // An empty name (":x") is the header parser's own refusal.
   if (line[nameLength] != ':') {
      throw MalformedHeaderException(IsBlank(line[nameLength]) ? "Whitespace before the colon of a header field"
                                                                : "Invalid header field name");
   }
   size_t valueStart = nameLength + 1;
   CheckFieldValue(line + valueStart, length - valueStart);
   static const char kContentLength[] = "content-length";
   if (!NameIs(line, nameLength, kContentLength, sizeof kContentLength - 1)) {
      return;
   }
   if (++contentLengths > 1) {
      throw MalformedHeaderException("Repeated Content-Length");
   }
   CheckContentLength(line + valueStart, length - valueStart);
}

// A Transfer-Encoding list, its empty elements skipped: "chunked" once and
// last delimits a body whose end the readers find. A coding before it that
// the server does not know is not implemented (501); any other list leaves
// the body's end unknown.
void CheckTransferCodings(const std::string& value)
{
   static const char kChunked[] = "chunked";
   bool chunkedLast = false;
   bool chunkedEarlier = false;
   bool otherCoding = false;
   size_t at = 0;
   while (at <= value.size()) {
      size_t end = value.find(',', at);
      if (end == std::string::npos) {
         end = value.size();
      }
      size_t first = at;
      size_t last = end;
      while (first < last && IsBlank(value[first])) {
         ++first;
      }
      while (last > first && IsBlank(value[last - 1])) {
         --last;
      }
      if (first < last) {
         chunkedEarlier = chunkedEarlier || chunkedLast;
         chunkedLast = NameIs(value.data() + first, last - first, kChunked, sizeof kChunked - 1);
         otherCoding = otherCoding || !chunkedLast;
      }
      at = end + 1;
   }
   if (!chunkedLast || chunkedEarlier) {
      throw MalformedHeaderException("Unsupported Transfer-Encoding");
   }
   if (otherCoding) {
      throw NotSupportedException("Unsupported Transfer-Encoding");
   }
}

// The standard safe form of a request's framing over the header block (its
// field lines, each ended by CR LF, and the empty line): every field line a
// token, a colon and a value without control bytes but HTAB; no folded lines,
// no lone CR or LF, at most one Content-Length, of digits only. One pass over
// the bytes; the header parser itself keeps its lenient reading, which
// responses use.
void CheckRequestFraming(const char* block, size_t length)
{
   int contentLengths = 0;
   size_t at = 0;
   while (at < length) {
      size_t nameEnd = at;
      while (nameEnd < length && IsTokenByte(block[nameEnd])) {
         ++nameEnd;
      }
      const void* carriageReturn = std::memchr(block + nameEnd, '\r', length - nameEnd);
      size_t lineEnd = carriageReturn == nullptr ? length : static_cast<const char*>(carriageReturn) - block;
      if (std::memchr(block + at, '\n', lineEnd - at) != nullptr) {
         throw MalformedHeaderException("CR or LF inside a header field");
      }
      if (lineEnd + 1 >= length) {
         // No CR LF ends the rest: the header parser says how it is malformed.
         return;
      }
      if (block[lineEnd + 1] != '\n') {
         throw MalformedHeaderException("CR or LF inside a header field");
      }
      if (lineEnd == at) {
         return;
      }
      CheckFieldLine(block + at, lineEnd - at, nameEnd - at, contentLengths);
      at = lineEnd + 2;
   }
}

} // namespace

RequestImpl::RequestImpl()
   : method_(METHOD_GET),
     version_(HTTP_VERSION_1_0),
     prefetchData_(nullptr),
     prefetchCount_(0),
     bodyRemaining_(0),
     moreChunks_(false),
     bodyEnded_(false),
     chunkState_(ChunkState::SizeLine),
     chunkLineLength_(0),
     trailerLineCount_(0),
     insideAsyncRead_(false),
     readDestination_(nullptr),
     readLength_(0),
     sawContent_(false),
     lineHasContent_(false),
     headFree_(HEAD_LIMIT),
     headLength_(0)
{
   // The head and chunk buffers are read only as far as bytes were received into them.
   memset(chunkLine_, 0, sizeof(chunkLine_));
}

RequestImpl::~RequestImpl() = default;

System::ThreadPool* RequestImpl::CompletionPool()
{
   System::ThreadPool* pool = System::GetThreadPool();
   return pool != nullptr ? pool : Service::GetApp()->GetThreadPool();
}

std::string RequestImpl::ToString() const
{
   uint32_t shown = headLength_ != 0 ? headLength_ : HeadBytesReceived();
   std::string head = HideCredentials(headBuffer_, shown, GetHttpSessionMap().GetCsrfHeaderName());
   return FormatToString("<%1, %2>", stream_, head);
}

void RequestImpl::Close()
{
}

bool RequestImpl::GetContentType(std::string& type) const
{
   return header_.GetContentType(type);
}

int64_t RequestImpl::GetContentLength() const
{
   return header_.GetContentLength();
}

bool RequestImpl::TryGetContentLength(int64_t& length) const
{
   return header_.TryGetContentLength(length);
}

std::string RequestImpl::GetUri() const
{
   if (query_.empty()) {
      return path_;
   }
   return StrConcat(path_.data(), path_.size(), "?", 1, query_.data(), query_.size());
}

const std::string& RequestImpl::GetRawUri() const
{
   return rawUri_;
}

bool RequestImpl::GetCookie(const std::string& name, Ref<Cookie>& cookie) const
{
   return header_.GetCookie(name, cookie);
}

void RequestImpl::GetCookies(CookieList& cookies) const
{
   header_.GetCookies(cookies);
}

Method RequestImpl::GetMethod() const
{
   return method_;
}

int32_t RequestImpl::GetVersion() const
{
   return version_;
}

bool RequestImpl::GetHeader(const std::string& name, std::string& value) const
{
   return header_.GetField(name, value);
}

void RequestImpl::GetHeaders(HeaderMap& headers) const
{
   header_.GetHeaders(headers);
}

const QueryParameterMap& RequestImpl::GetQueryParameters() const
{
   return queryParameters_;
}

std::shared_ptr<opentracing::SpanContext> RequestImpl::ExtractSpanContext() const
{
   return header_.ExtractSpanContext();
}

bool RequestImpl::IsKeepAlive() const
{
   return header_.IsKeepAlive();
}

std::shared_ptr<ConnectionHold> RequestImpl::GetConnectionHold()
{
   return stream_.IsNull() ? nullptr : Http::GetConnectionHold(stream_.Get());
}

void RequestImpl::GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                 Ref<System::BindingInfo>& remote)
{
   if (stream_.IsNull()) {
      local = nullptr;
      remote = nullptr;
      return;
   }
   stream_->GetBindingInfo(type, local, remote);
}

void RequestImpl::SetStream(System::Stream* stream)
{
   LATTIX_ASSERT(!readCompletion_);
   LATTIX_ASSERT(!headCompletion_);
   header_.Clear();
   stream_ = stream;
   prefetchData_ = nullptr;
   prefetchCount_ = 0;
   bodyRemaining_ = 0;
}

void RequestImpl::AsyncReadHeader(const HeadCompletion& completion)
{
   AsyncReadHeader(completion, nullptr);
}

void RequestImpl::AsyncReadHeader(const HeadCompletion& completion, const std::function<void()>& arrived)
{
   LATTIX_ASSERT(!headCompletion_);
   headCompletion_ = completion;
   headArrived_ = arrived;
   sawContent_ = false;
   lineHasContent_ = false;
   headFree_ = HEAD_LIMIT;
   headLength_ = 0;
   Ref<RequestImpl> self(this);
   try {
      stream_->AsyncRead(headBuffer_, static_cast<int32_t>(HEAD_LIMIT),
                         [self](System::Stream*, Exception* error, int32_t count) {
                            self->OnHeadBytes(error, count);
                         });
   } catch (...) {
      headCompletion_ = nullptr;
      headArrived_ = nullptr;
      throw;
   }
}

void RequestImpl::AsyncReadHeader(const char* bytes, uint32_t count, const HeadCompletion& completion)
{
   LATTIX_ASSERT(!headCompletion_);
   LATTIX_ASSERT(count <= HEAD_LIMIT);
   headCompletion_ = completion;
   sawContent_ = false;
   lineHasContent_ = false;
   headFree_ = HEAD_LIMIT;
   headLength_ = 0;
   memcpy(headBuffer_, bytes, count);
   Ref<RequestImpl> self(this);
   try {
      CompletionPool()->ScheduleIOCompletion(
         nullptr, static_cast<int32_t>(count),
         [self](Exception* error, int32_t received) { self->OnHeadBytes(error, received); });
   } catch (...) {
      headCompletion_ = nullptr;
      throw;
   }
}

void RequestImpl::OnHeadBytes(Exception* error, int32_t count)
{
   if (count > 0 && error == nullptr && headArrived_) {
      std::function<void()> arrived = std::move(headArrived_);
      headArrived_ = nullptr;
      std::unique_ptr<Exception> failure;
      try {
         arrived();
      } catch (const Exception& thrown) {
         failure.reset(thrown.Clone());
      }
      if (failure) {
         FinishHead(failure.get(), false);
         return;
      }
   }
   if (error != nullptr) {
      FinishHead(error, false);
      return;
   }
   if (count <= 0) {
      if (headFree_ == HEAD_LIMIT) {
         FinishHead(nullptr, false);
         return;
      }
      Exception closed(FormatToString("The HTTP client closed the stream prematurely after %1 bytes.",
                                      HeadBytesReceived()));
      FinishHead(&closed, false);
      return;
   }
   uint32_t start = HeadBytesReceived();
   LATTIX_ASSERT(static_cast<uint32_t>(count) <= headFree_);
   headFree_ -= static_cast<uint32_t>(count);
   uint32_t end = start + static_cast<uint32_t>(count);
   for (uint32_t at = start; at < end; ++at) {
      char byte = headBuffer_[at];
      if (byte == '\0') {
         MalformedHeaderException invalid("invalid value 0 ");
         FinishHead(&invalid, false);
         return;
      }
      if (byte == '\n') {
         if (lineHasContent_) {
            lineHasContent_ = false;
         } else if (sawContent_) {
            CompleteHead(at + 1, end);
            return;
         }
      } else if (byte != ' ' && byte != '\r') {
         sawContent_ = true;
         lineHasContent_ = true;
      }
   }
   if (headFree_ == 0) {
      MalformedHeaderException tooLarge("Request header unexpectedly large");
      FinishHead(&tooLarge, false);
      return;
   }
   ContinueHeadRead();
}

void RequestImpl::ContinueHeadRead()
{
   std::unique_ptr<Exception> failure;
   Ref<RequestImpl> self(this);
   try {
      stream_->AsyncRead(headBuffer_ + HeadBytesReceived(), static_cast<int32_t>(headFree_),
                         [self](System::Stream*, Exception* error, int32_t count) {
                            self->OnHeadBytes(error, count);
                         });
   } catch (const Exception& error) {
      failure.reset(error.Clone());
   }
   if (failure) {
      FinishHead(failure.get(), false);
   }
}

// Inline, as is FinishHead: the handler runs under them, and every item it posts takes a
// backtrace that walks each frame below.
__attribute__((always_inline)) inline void RequestImpl::CompleteHead(uint32_t headLength, uint32_t received)
{
   LATTIX_ASSERT(headLength <= HEAD_LIMIT);
   headLength_ = headLength;
   prefetchData_ = headBuffer_ + headLength;
   prefetchCount_ = received - headLength;
   std::unique_ptr<Exception> failure;
   try {
      ParseHead(headBuffer_, headLength);
      std::string encoding;
      if (header_.GetField("Transfer-Encoding", encoding)) {
         CheckTransferCodings(encoding);
         // A proxy may take either for the body's end, and the bytes behind it
         // for a request of their own.
         if (header_.GetContentLength() >= 0) {
            throw MalformedHeaderException("Both Transfer-Encoding and Content-Length");
         }
         moreChunks_ = true;
      }
      if (moreChunks_) {
         bodyRemaining_ = 0;
      } else {
         int64_t length = header_.GetContentLength();
         bodyRemaining_ = length < 0 ? 0 : static_cast<uint64_t>(length);
         bodyEnded_ = bodyRemaining_ == 0;
      }
   } catch (const Exception& error) {
      failure.reset(error.Clone());
   }
   if (failure) {
      FinishHead(failure.get(), false);
      return;
   }
   FinishHead(nullptr, true);
}

__attribute__((always_inline)) inline void RequestImpl::FinishHead(Exception* error, bool complete)
{
   headArrived_ = nullptr;
   HeadCompletion completion = std::move(headCompletion_);
   headCompletion_ = nullptr;
   completion(this, error, complete);
}

void RequestImpl::ParseHead(const char* bytes, uint32_t length)
{
   uint32_t lineLength = 0;
   while (lineLength + 1 < length && !(bytes[lineLength] == '\r' && bytes[lineLength + 1] == '\n')) {
      ++lineLength;
   }
   if (lineLength + 1 >= length) {
      throw MalformedHeaderException("First CRLF not found");
   }
   RequestLine kind = ParseRequestLine(bytes, lineLength);
   if (lineLength + 2 >= length) {
      return;
   }
   if (kind == RequestLine::Simple) {
      throw MalformedHeaderException("Simple requests don't have headers");
   }
   CheckRequestFraming(bytes + lineLength + 2, length - lineLength - 2);
   header_.ParseRequestFields(bytes + lineLength + 2, static_cast<int32_t>(length - lineLength - 2));
}

RequestImpl::RequestLine RequestImpl::ParseRequestLine(const char* bytes, uint32_t length)
{
   const void* firstSpace = memchr(bytes, ' ', length);
   if (firstSpace == nullptr) {
      throw MalformedHeaderException("First SP not found");
   }
   size_t at = static_cast<const char*>(firstSpace) - bytes;
   method_ = LookupMethod(bytes, at);
   if (method_ == METHOD_OTHER) {
      throw NotSupportedException();
   }
   while (at < length && bytes[at] == ' ') {
      ++at;
   }
   if (at == length) {
      throw MalformedHeaderException("Request-URI not found");
   }
   size_t uriStart = at;
   while (at < length && bytes[at] != ' ') {
      ++at;
   }
   rawUri_.assign(bytes + uriStart, at - uriStart);
   if (rawUri_.find_first_of("\r\t\n") != std::string::npos) {
      throw MalformedHeaderException("URI cannot contain whitespace");
   }
   path_.clear();
   query_.clear();
   queryParameters_.clear();
   size_t question = rawUri_.find('?');
   if (question == std::string::npos) {
      UrlDecodeAppend(rawUri_.data(), static_cast<int32_t>(rawUri_.size()), path_);
   } else {
      UrlDecodeAppend(rawUri_.data(), static_cast<int32_t>(question), path_);
      size_t parametersStart = question + 1;
      size_t fragment = rawUri_.find('#', parametersStart);
      size_t parametersEnd = fragment == std::string::npos ? rawUri_.size() : fragment;
      ParseQuery(rawUri_.data() + parametersStart, parametersEnd - parametersStart);
      UrlDecodeAppend(rawUri_.data() + parametersStart,
                      static_cast<int32_t>(rawUri_.size() - parametersStart), query_);
   }
   if (at < length) {
      while (at < length && bytes[at] == ' ') {
         ++at;
      }
      if (length - at != 8) {
         throw MalformedHeaderException("HTTP-Version not found");
      }
      if (memcmp(bytes + at, "HTTP/1.1", 8) == 0) {
         version_ = HTTP_VERSION_1_1;
      } else if (memcmp(bytes + at, "HTTP/1.0", 8) == 0) {
         version_ = HTTP_VERSION_1_0;
      } else {
         throw NotSupportedException();
      }
      return RequestLine::Full;
   }
   if (method_ != METHOD_GET) {
      throw MalformedHeaderException("Second SP not found");
   }
   version_ = HTTP_VERSION_1_0;
   return RequestLine::Simple;
}

void RequestImpl::ParseQuery(const char* bytes, size_t length)
{
   size_t pieceStart = 0;
   while (pieceStart <= length) {
      const void* ampersand = memchr(bytes + pieceStart, '&', length - pieceStart);
      size_t pieceEnd = ampersand == nullptr ? length : static_cast<const char*>(ampersand) - bytes;
      const char* piece = bytes + pieceStart;
      size_t pieceLength = pieceEnd - pieceStart;
      const void* equals = memchr(piece, '=', pieceLength);
      if (equals != nullptr && equals != piece) {
         size_t keyLength = static_cast<const char*>(equals) - piece;
         std::string key;
         std::string value;
         UrlDecodeAppend(piece, static_cast<int32_t>(keyLength), key);
         UrlDecodeAppend(piece + keyLength + 1, static_cast<int32_t>(pieceLength - keyLength - 1), value);
         queryParameters_.emplace(std::move(key), std::move(value));
      } else {
         Service::Logger* logger = HttpLogger();
         if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
            std::string skipped(piece, pieceLength);
            Service::Logger::Log(logger, Service::LOG_TRIVIA,
                                 "Skipping Query parameter '%1' in RequestHeader <%2>", skipped,
                                 static_cast<const void*>(this));
         }
      }
      pieceStart = pieceEnd + 1;
   }
}

bool GetBasicAuthCredentials(Request* request, std::string& user, std::string& password)
{
   std::string value;
   if (!request->GetHeader("Authorization", value) || !StartsWith(value, "Basic ")) {
      return false;
   }
   std::string decoded;
   try {
      decoded = Base64Decode(value.substr(6));
   } catch (const Base64FormatException&) {
      return false;
   }
   size_t colon = decoded.find(':');
   if (decoded.empty() || colon == std::string::npos) {
      return false;
   }
   user = decoded.substr(0, colon);
   password = decoded.substr(colon + 1);
   return true;
}

bool ExpectsContinue(Request* request)
{
   std::string value;
   return request->GetHeader("Expect", value) && CompareNoCase("100-continue", value) == 0;
}

std::string GetClientAddress(Request* request)
{
   std::string result;
   bool trusted = false;
   Ref<System::BindingInfo> local;
   Ref<System::BindingInfo> remote;
   request->GetBindingInfo(typeid(System::TCPBindingInfo), local, remote);
   auto* tcp = dynamic_cast<System::TCPBindingInfo*>(remote.Get());
   if (tcp != nullptr) {
      result = tcp->GetAddress();
      trusted = IsLoopbackAddress(result);
   } else {
      request->GetBindingInfo(typeid(System::NamedPipeBindingInfo), local, remote);
      auto* pipe = dynamic_cast<System::NamedPipeBindingInfo*>(remote.Get());
      if (pipe != nullptr) {
         result = pipe->GetPath();
         trusted = true;
      }
   }
   std::string forwarded;
   request->GetHeader("X-Forwarded-For", forwarded);
   if (trusted && !forwarded.empty()) {
      std::vector<std::string> tokens;
      Split(forwarded, ", \r\n\t\f", tokens);
      if (!tokens.empty()) {
         result = tokens.front();
         for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
            if (!IsLoopbackAddress(*token)) {
               result = *token;
               break;
            }
         }
      }
   }
   if (!forwarded.empty() && forwarded != result) {
      Service::Logger* logger = HttpLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Request's X-Forwarded-For : '%1'", forwarded);
      }
   }
   return result;
}

} // namespace Http
} // namespace Lattix
