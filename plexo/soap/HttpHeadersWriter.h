#pragma once

#include <opentracing/propagation.h>

#include "lattix/http/ClientRequest.h"

namespace Plexo {
namespace Soap {

// Lets the tracer put a span context into the headers of an outgoing request.
class HttpHeadersWriter : public opentracing::HTTPHeadersWriter {
public:
   // The request must outlive the writer.
   explicit HttpHeadersWriter(Lattix::Http::ClientRequest* request) : request_(request) {}

   opentracing::expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override
   {
      request_->SetHeader(std::string(key), std::string(value));
      return {};
   }

private:
   Lattix::Http::ClientRequest* request_;
};

} // namespace Soap
} // namespace Plexo
