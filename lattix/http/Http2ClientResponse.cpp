/*
 * Presents the response of an HTTP/2 exchange to its caller. The constructor copies the header
 * fields and checks the status, Read pulls the body through the transaction, and the destructor
 * hands the transaction back to the pool. The state kept by the base class steers Read: COMPLETE
 * and END_OF_STREAM answer -1 without touching the transaction, and BAD_STREAM throws. A failed
 * read sets BAD_STREAM, so it cannot be repeated on the same response.
 */
#include "lattix/http/Http2ClientResponse.h"

#include <boost/lexical_cast.hpp>

#include "lattix/http/ConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace Http {

namespace {

// The value of the field, or the empty string when absent.
std::string FieldOrEmpty(const HeaderMap& headers, const char* name)
{
   auto found = headers.find(name);
   return found == headers.end() ? std::string() : found->second;
}

} // namespace

Http2ClientResponseImpl::Http2ClientResponseImpl(HttpTransaction* transaction, HttpConnectionPool* pool,
                                                 ConnectionSpec* spec, const HeaderMap& headers)
   : ClientResponseCommon(transaction, pool, spec), headers_(headers), status_{0, std::string()}
{
   LATTIX_ASSERT(transaction != nullptr);
   // An absent field gives the empty string, which fails the conversion below, so a missing status
   // ends in the same error as a malformed one.
   std::string statusText = FieldOrEmpty(headers_, ":status");
   int32_t code;
   try {
      code = boost::lexical_cast<int32_t>(statusText);
   } catch (const boost::bad_lexical_cast& failure) {
      // A peer's bad status is an error of the exchange, not an escape past its handlers.
      throw NumberFormatException(failure.what());
   }
   status_ = GetHttpStatus(code);
   auto length = headers_.find("content-length");
   if (length == headers_.end()) {
      return;
   }
   try {
      // A body known to be empty is complete from the start. A length that does not fit int32_t
      // throws like a malformed one and is merely logged, because the end of the body is taken
      // from the stream and not from this field.
      if (boost::lexical_cast<int32_t>(length->second) == 0) {
         SetState(COMPLETE);
      }
   } catch (const boost::bad_lexical_cast&) {
      Service::Logger* logger = Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Service::Logger::Log(logger, Service::LOG_ERROR, "Lexical cast failed... ");
      }
   }
}

Http2ClientResponseImpl::~Http2ClientResponseImpl()
{
   HttpConnectionPool* pool = GetPool();
   LATTIX_ASSERT(pool != nullptr);
   // The local Ref keeps the transaction alive until ReturnConnection is through.
   Ref<HttpTransaction> transaction = TakeTransaction();
   pool->ReturnConnection(transaction.Get());
}

int32_t Http2ClientResponseImpl::Read(void* destination, int32_t length)
{
   // A length of 0 could give a count of 0, which below stands for the end of the body.
   LATTIX_ASSERT(length >= 1);
   switch (GetState()) {
   case BAD_STREAM: {
      Service::Logger* logger = Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Service::Logger::Log(logger, Service::LOG_ERROR, "Http2ClientResponseImpl::Read shortcut done");
      }
      throw InvalidStateException("Cannot read - GetState() == BAD_STREAM");
   }
   case END_OF_STREAM:
   case COMPLETE:
      return -1;
   default:
      break;
   }
   // A closed response has no transaction left to read from.
   HttpTransaction* transaction = GetTransaction();
   LATTIX_ASSERT(transaction != nullptr);
   std::pair<int32_t, bool> result;
   try {
      // A body that trickles must not outlast the deadline: each read waits
      // at most for what is left of it.
      if (deadline_ >= 0) {
         // deadline_ is a point on the monotonic clock in microseconds, negative for none. With a
         // deadline of 5000000 and the clock at 4200000, this read may wait 800000.
         int64_t left = deadline_ - System::GetMonotonicTimeMicros();
         if (left <= 0) {
            // Thrown inside the try block, so that a deadline already passed marks the stream bad
            // just as a wait that ran out does.
            throw TimeoutException();
         }
         transaction->SetReadTimeout(left, Service::LOG_ERROR, "Response not read within its deadline");
      }
      result = transaction->ReadBody(static_cast<char*>(destination), length);
   } catch (const TimeoutException&) {
      SetState(BAD_STREAM);
      throw;
   } catch (const Exception& failure) {
      Service::Logger* logger = HttpLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Service::Logger::Log(logger, Service::LOG_ERROR, "Error while reading body from HttpTransaction: %1",
                              &failure);
      }
      SetState(BAD_STREAM);
      throw IOException("Error body from HttpTransaction");
   }
   // An end reported as {0, true} passes both branches, and this call returns 0; the calls after
   // it return -1.
   if (result.second) {
      SetState(COMPLETE);
   }
   if (result.first == 0) {
      SetState(END_OF_STREAM);
   }
   return result.first;
}

bool Http2ClientResponseImpl::GetHeader(const std::string& name, std::string& value) const
{
   auto found = headers_.find(name);
   if (found == headers_.end()) {
      value.clear();
      return false;
   }
   value = found->second;
   return true;
}

FoundHeader Http2ClientResponseImpl::FindHeader(const std::string& name) const
{
   auto found = headers_.find(name);
   if (found == headers_.end()) {
      return FoundHeader{nullptr, 0, false};
   }
   // Points into headers_ instead of copying, so the result is valid as long as this response
   // lives.
   return FoundHeader{found->second.data(), found->second.size(), true};
}

Ref<ClientResponse> CreateHttp2ClientResponse(HttpTransaction* transaction, HttpConnectionPool* pool,
                                              ConnectionSpec* spec, const HeaderMap& headers)
{
   return Ref<ClientResponse>(new Http2ClientResponseImpl(transaction, pool, spec, headers));
}

} // namespace Http
} // namespace Lattix
