#pragma once

#include <cstdint>
#include <string>

#include "lattix/http/ClientResponse.h"
#include "lattix/http/Header.h"
#include "lattix/http/Http.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

// The response of a request sent over an HTTP/2 pool transaction: a copy of
// the response head, and the body read through the transaction.
class Http2ClientResponseImpl : public ClientResponseCommon {
public:
   // Throws the conversion's error for a ":status" that is not a number, and
   // NotFoundException "HTTP Response code: %1" for one outside the table.
   Http2ClientResponseImpl(HttpTransaction* transaction, HttpConnectionPool* pool, ConnectionSpec* spec,
                           const HeaderMap& headers);

   int32_t Read(void* destination, int32_t length) override;
   const HttpStatus& GetStatus() const override { return status_; }
   bool GetHeader(const std::string& name, std::string& value) const override;
   FoundHeader FindHeader(const std::string& name) const override;
   void SetDeadline(int64_t deadline) override { deadline_ = deadline; }

protected:
   // Gives the transaction back to the pool.
   ~Http2ClientResponseImpl() override;

private:
   HeaderMap headers_;
   HttpStatus status_;
   int64_t deadline_ = -1;
};

// The response from the pool transaction's response head; hands out the first reference.
Ref<ClientResponse> CreateHttp2ClientResponse(HttpTransaction* transaction, HttpConnectionPool* pool,
                                              ConnectionSpec* spec, const HeaderMap& headers);

} // namespace Http
} // namespace Lattix
