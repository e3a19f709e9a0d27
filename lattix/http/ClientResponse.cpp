#include "lattix/http/ClientResponse.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace Http {

namespace {

bool IsTrivia()
{
   return LATTIX_LOG_ENABLED(HttpLogger(), Service::LOG_TRIVIA);
}

bool IsHexDigit(char c, int64_t& digit)
{
   if (c >= '0' && c <= '9') {
      digit = c - '0';
   } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
   } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
   } else {
      return false;
   }
   return true;
}

bool IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A hexadecimal number at the start of [begin, end) after white space; what
// follows the digits is ignored. False for no digits, a value beyond int64 or
// a negative value.
bool ParseChunkSize(const char* begin, const char* end, int64_t& size)
{
   const char* p = begin;
   while (p < end && IsSpace(*p)) {
      ++p;
   }
   bool negative = false;
   if (p < end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
   }
   int64_t value = 0;
   int64_t digit = 0;
   const char* digits = p;
   while (p < end && IsHexDigit(*p, digit)) {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 16) {
         return false;
      }
      value = value * 16 + digit;
      ++p;
   }
   if (p == digits || (negative && value != 0)) {
      return false;
   }
   size = value;
   return true;
}

} // namespace

std::string FormatWithObject(const char* format, const std::string& message, const Object* object)
{
   return FormatToString(format, message, object);
}

void ThrowTruncatedResponse(const ClientResponseCommon* response, const std::string& message)
{
   throw TruncatedResponseException(FormatWithObject("%1; %2", message, response->GetTransaction()));
}

void ThrowInvalidState(const ClientResponseCommon* response, const std::string& message)
{
   throw InvalidStateException(FormatWithObject("%1; %2", message, response->GetTransaction()));
}

// ---------------------------------------------------------------------------
// ClientResponseCommon

ClientResponseCommon::ClientResponseCommon(HttpTransaction* transaction, HttpConnectionPool* pool,
                                           ConnectionSpec* spec)
   : transaction_(transaction), pool_(pool), connectionSpec_(spec), state_(READING)
{
   LATTIX_ASSERT(transaction != nullptr);
}

ClientResponseCommon::~ClientResponseCommon()
{
   if (!transaction_.IsNull()) {
      transaction_->Close();
   }
}

void ClientResponseCommon::Close()
{
   if (transaction_.IsNull()) {
      return;
   }
   bool reuse = false;
   switch (state_) {
   case BAD_STREAM:
   case END_OF_STREAM:
      break;
   case COMPLETE: {
      int32_t code = GetStatus().code;
      std::string connection;
      if (GetHeader("Connection", connection) && ToLower(connection) == "close") {
         reuse = false;
      } else if ((code == 401 || code == 407) && !connectionSpec_.IsNull() && connectionSpec_->GetFlag()) {
         reuse = true;
      } else if (code >= 400 && code <= 599) {
         reuse = false;
      } else {
         reuse = true;
      }
      break;
   }
   case READING: {
      Service::Logger* logger = HttpLogger();
      if (GetStatus().code <= 399 && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::Logger::Log(logger, Service::LOG_WARNING,
                              "Closing response processing in unexpected state; %1, state: %2",
                              transaction_, state_);
      }
      break;
   }
   default:
      LATTIX_NOT_REACHED();
   }
   Ref<HttpTransaction> transaction(std::move(transaction_));
   if (reuse) {
      LATTIX_ASSERT(!pool_.IsNull());
      pool_->ReturnConnection(transaction.Get());
   } else {
      transaction->Close();
   }
}

// ---------------------------------------------------------------------------
// Http1ClientResponseImpl

Http1ClientResponseImpl::Http1ClientResponseImpl(HttpTransaction* transaction, HttpConnectionPool* pool,
                                                 ConnectionSpec* spec)
   : ClientResponseCommon(transaction, pool, spec),
     bodyReader_(BodyReader::UNTIL_CLOSE),
     position_(0),
     length_(0),
     remaining_(0),
     chunkConsumed_(0),
     status_{0, std::string()}
{
}

Http1ClientResponseImpl::~Http1ClientResponseImpl()
{
   Close();
}

void Http1ClientResponseImpl::Init(const char* headBegin, const char* headEnd, int32_t bytesBehind,
                                   CookieStore* cookieStore)
{
   LATTIX_ASSERT(headBegin != nullptr && headEnd >= headBegin);
   LATTIX_ASSERT(bytesBehind >= 0 && bytesBehind <= kBufferSize);
   if (bytesBehind > 0) {
      std::memcpy(buffer_, headEnd, static_cast<size_t>(bytesBehind));
   }
   position_ = 0;
   length_ = bytesBehind;

   header_.ParseResponseHead(headBegin, static_cast<int32_t>(headEnd - headBegin));
   status_.code = header_.GetStatusCode();
   status_.reason = header_.GetReason();

   if (cookieStore != nullptr) {
      CookieList cookies;
      header_.GetCookies(cookies);
      for (const Ref<Cookie>& cookie : cookies) {
         cookieStore->AddCookie(cookie.Get());
      }
   }

   if (header_.IsChunked()) {
      bodyReader_ = BodyReader::CHUNKED;
      remaining_ = 0;
      chunkConsumed_ = 0;
      return;
   }
   int64_t contentLength = header_.GetContentLength();
   if (contentLength < 0) {
      bodyReader_ = BodyReader::UNTIL_CLOSE;
      return;
   }
   bodyReader_ = BodyReader::CONTENT_LENGTH;
   remaining_ = contentLength;
   if (contentLength == 0) {
      SetState(COMPLETE);
   }
}

bool Http1ClientResponseImpl::GetHeader(const std::string& name, std::string& value) const
{
   return header_.GetField(name, value);
}

FoundHeader Http1ClientResponseImpl::FindHeader(const std::string& name) const
{
   FoundHeader result{nullptr, 0, false};
   result.found = header_.FindField(name, result.value, result.length);
   return result;
}

int32_t Http1ClientResponseImpl::Read(void* destination, int32_t length)
{
   LATTIX_ASSERT(length >= 1);
   switch (GetState()) {
   case BAD_STREAM:
      throw InvalidStateException("Cannot read - GetState() == BAD_STREAM");
   case END_OF_STREAM:
   case COMPLETE:
      return -1;
   case READING:
      break;
   default:
      LATTIX_NOT_REACHED();
   }
   char* out = static_cast<char*>(destination);
   try {
      switch (bodyReader_) {
      case BodyReader::UNTIL_CLOSE:
         return ReadUntilClose(out, length);
      case BodyReader::CONTENT_LENGTH:
         return ReadContentLength(out, length);
      case BodyReader::CHUNKED:
         return ReadChunked(out, length);
      }
   } catch (...) {
      SetState(BAD_STREAM);
      throw;
   }
   LATTIX_NOT_REACHED();
}

// The read time-out re-arms on every read, so a body that trickles would
// never end; each read waits at most for what is left of the deadline.
void Http1ClientResponseImpl::ArmDeadline(HttpTransaction* transaction)
{
   int64_t left = deadline_ - System::GetMonotonicTimeMicros();
   if (left <= 0) {
      throw TimeoutException();
   }
   int64_t timeout = GetClientReadTimeout();
   if (timeout < 0 || timeout > left) {
      timeout = left;
   }
   transaction->SetReadTimeout(timeout, Service::LOG_ERROR, "Response not read within its deadline");
}

int32_t Http1ClientResponseImpl::ReadStream(char* destination, int32_t length)
{
   if (length < 1) {
      return 0;
   }
   // Past the buffered bytes a closed response has nothing to read from.
   HttpTransaction* transaction = GetTransaction();
   LATTIX_ASSERT(transaction != nullptr);
   if (deadline_ >= 0) {
      ArmDeadline(transaction);
   }
   int32_t count = transaction->Read(destination, length);
   LATTIX_ASSERT(count >= 0 && count <= length);
   return count;
}

int32_t Http1ClientResponseImpl::ReadUntilClose(char* destination, int32_t length)
{
   if (Buffered() > 0) {
      int32_t count = std::min(length, Buffered());
      std::memcpy(destination, buffer_ + position_, static_cast<size_t>(count));
      position_ += count;
      return count;
   }
   int32_t count = ReadStream(destination, length);
   if (count == 0) {
      SetState(END_OF_STREAM);
   }
   return count;
}

int32_t Http1ClientResponseImpl::ReadContentLength(char* destination, int32_t length)
{
   if (remaining_ == 0) {
      SetState(COMPLETE);
      return -1;
   }
   int32_t want = static_cast<int32_t>(std::min<int64_t>(length, remaining_));
   int32_t count;
   if (Buffered() > 0) {
      count = std::min(want, Buffered());
      std::memcpy(destination, buffer_ + position_, static_cast<size_t>(count));
      position_ += count;
   } else {
      count = ReadStream(destination, want);
      if (count == 0) {
         ThrowTruncatedResponse(this, "A truncated HTTP response was received");
      }
   }
   remaining_ -= count;
   if (remaining_ == 0) {
      SetState(COMPLETE);
   }
   return count;
}

int32_t Http1ClientResponseImpl::ReadChunked(char* destination, int32_t length)
{
   if (chunkConsumed_ == remaining_) {
      ReadChunkSize();
      if (remaining_ == 0) {
         SetState(ReadLastChunk() ? COMPLETE : END_OF_STREAM);
         return -1;
      }
   }
   return ReadChunkData(destination, length);
}

void Http1ClientResponseImpl::ReadChunkSize()
{
   Service::Logger* logger = HttpLogger();
   for (;;) {
      if (IsTrivia()) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Looking in buffer (pos %1 len %2) for chunk size",
                              position_, length_);
      }
      for (int32_t i = position_; i + 1 < length_; ++i) {
         if (buffer_[i] == '\r' && buffer_[i + 1] == '\n') {
            int32_t end = i + 2;
            if (IsTrivia()) {
               Service::Logger::Log(logger, Service::LOG_TRIVIA, "Found chunk size starting at %1 and ending at %2",
                                    position_, end);
            }
            int64_t size = 0;
            if (!ParseChunkSize(buffer_ + position_, buffer_ + end, size)) {
               ThrowInvalidState(this, "Invalid chunk size");
            }
            if (IsTrivia()) {
               Service::Logger::Log(logger, Service::LOG_TRIVIA, "Read chunk size: %1", size);
            }
            remaining_ = size;
            position_ = end;
            chunkConsumed_ = 0;
            return;
         }
      }
      int32_t unread = Buffered();
      if (unread > 0 && position_ > 0) {
         std::memmove(buffer_, buffer_ + position_, static_cast<size_t>(unread));
      }
      position_ = 0;
      length_ = unread;
      if (length_ == kBufferSize) {
         ThrowInvalidState(this, "Cannot find chunk size");
      }
      int32_t count = ReadStream(buffer_ + length_, kBufferSize - length_);
      if (count == 0) {
         ThrowTruncatedResponse(this, "While determining chunk size, truncated HTTP response");
      }
      if (IsTrivia()) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Read %1 bytes from stream", count);
      }
      length_ += count;
   }
}

int32_t Http1ClientResponseImpl::ReadChunkData(char* destination, int32_t length)
{
   Service::Logger* logger = HttpLogger();
   if (IsTrivia()) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "Asked to read %1 chars", length);
   }
   LATTIX_ASSERT(remaining_ >= 1 && chunkConsumed_ >= 0 && chunkConsumed_ < remaining_);
   // The chunk's data and its CR LF together, without forming left + 2: a
   // peer may announce a size close to the int64 maximum.
   int64_t left = remaining_ - chunkConsumed_;
   int32_t want = left > static_cast<int64_t>(length) - 2 ? length : static_cast<int32_t>(left + 2);

   int32_t count = std::min(want, Buffered());
   if (IsTrivia()) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "Copying %1 chars from buffer", count);
   }
   if (count > 0) {
      std::memcpy(destination, buffer_ + position_, static_cast<size_t>(count));
      position_ += count;
   }
   if (want - count > 0) {
      int32_t read = ReadStream(destination + count, want - count);
      if (read == 0) {
         ThrowTruncatedResponse(this, "While reading chunk, a truncated HTTP response was received");
      }
      if (IsTrivia()) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Read %1 chars from stream", read);
      }
      count += read;
   }

   if (count < left) {
      chunkConsumed_ += count;
      if (IsTrivia()) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Returning %1 chars read", count);
      }
      return count;
   }

   // The chunk's data is complete; 0 to 2 bytes of its terminator came along.
   int32_t data = static_cast<int32_t>(left);
   int32_t terminals = count - data;
   LATTIX_ASSERT(terminals >= 0 && terminals <= 2);
   if (IsTrivia()) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "Read %1 terminals so far", terminals);
   }
   chunkConsumed_ = remaining_;
   char terminator[2];
   std::memcpy(terminator, destination + data, static_cast<size_t>(terminals));
   int32_t cached = std::min(2 - terminals, Buffered());
   if (cached > 0) {
      std::memcpy(terminator + terminals, buffer_ + position_, static_cast<size_t>(cached));
      position_ += cached;
      terminals += cached;
   }
   if (IsTrivia()) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "Found %1 terminals in cache", cached);
   }
   while (terminals < 2) {
      int32_t read = ReadStream(terminator + terminals, 2 - terminals);
      if (read == 0) {
         ThrowTruncatedResponse(this, "While reading chunk terminal, truncated HTTP response");
      }
      if (IsTrivia()) {
         Service::Logger::Log(logger, Service::LOG_TRIVIA, "Read %1 terminals from stream", read);
      }
      terminals += read;
   }
   if (terminator[0] != '\r' || terminator[1] != '\n') {
      ThrowInvalidState(this, "Chunk terminals absent");
   }
   if (IsTrivia()) {
      Service::Logger::Log(logger, Service::LOG_TRIVIA, "Returning %1 chars read", data);
   }
   return data;
}

bool Http1ClientResponseImpl::ReadLastChunk()
{
   LATTIX_ASSERT(remaining_ == 0);
   bool carriageReturn = false;
   // A line behind the last chunk that never ends must not keep the caller.
   for (int32_t seen = 0;; ++seen) {
      if (seen == kBufferSize) {
         ThrowInvalidState(this, "Last chunk not ended within 8192 bytes");
      }
      if (position_ == length_) {
         position_ = 0;
         length_ = 0;
         int32_t count = ReadStream(buffer_, kBufferSize);
         if (count == 0) {
            ThrowTruncatedResponse(this, "While reading last chunk, received truncated HTTP response");
         }
         length_ = count;
      }
      char byte = buffer_[position_++];
      if (carriageReturn && byte == '\n') {
         break;
      }
      carriageReturn = byte == '\r';
   }
   int32_t unread = Buffered();
   if (unread == 0) {
      return true;
   }
   Service::Logger* logger = HttpLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR,
                           "Data left in internal read buffer, after end-of-response; %1, size: %2",
                           GetTransaction(), unread);
   }
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      std::string text(buffer_ + position_, static_cast<size_t>(unread));
      Service::Logger::Log(logger, Service::LOG_VERBOSE, "The data in the buffer are: %1", text);
   }
   return false;
}

// ---------------------------------------------------------------------------

Ref<ClientResponse> CreateHttp1ClientResponse(HttpTransaction* transaction, HttpConnectionPool* pool,
                                              ConnectionSpec* spec, const char* headBegin,
                                              const char* headEnd, int32_t bytesBehind,
                                              CookieStore* cookieStore)
{
   LATTIX_ASSERT(transaction != nullptr);
   Ref<Http1ClientResponseImpl> response(new Http1ClientResponseImpl(transaction, pool, spec));
   try {
      response->Init(headBegin, headEnd, bytesBehind, cookieStore);
   } catch (...) {
      response->Close();
      throw;
   }
   return response;
}

} // namespace Http
} // namespace Lattix
