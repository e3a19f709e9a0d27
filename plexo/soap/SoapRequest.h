#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/main/Reader.h"
#include "plexo/rpc/RequestContext.h"

namespace Lattix {
class Exception;
}

namespace Plexo {
namespace Soap {

// One SOAP request as the server reads it: the body (blocking or in parts)
// and what the transport tells about the caller.
class SoapRequest : public virtual Lattix::Reader {
public:
   // Count 0 or less without an exception: the body has ended.
   using ReadCompletion = std::function<void(SoapRequest* request, Lattix::Exception* error, int32_t count)>;

   // Empty when the request carried no tracing context.
   virtual TraceContext GetTraceContext() const = 0;
   // Each copies its text to the out parameter and tells whether it is set.
   virtual bool GetSoapAction(std::string& action) const = 0;
   virtual bool GetUserAgent(std::string& userAgent) const = 0;
   virtual bool GetClientName(std::string& clientName) const = 0;
   // At most length bytes of the body into buffer, which must stay valid until
   // the completion runs. One read at a time.
   virtual void ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion) = 0;

protected:
   virtual ~SoapRequest() = default;
};

} // namespace Soap
} // namespace Plexo
