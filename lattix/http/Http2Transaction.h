#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/http/Header.h"
#include "lattix/main/Object.h"

namespace Lattix {

class Exception;

namespace Http2 {
namespace Experimental {

// A request of a client HTTP/2 session and its response: the caller sets the
// request's fields, submits, writes and completes the body, then reads the
// response. One thread at a time uses it.
class Http2Transaction : public virtual Object {
public:
   // The response head arrived (endStream: it ended the stream) or the request failed.
   using SubmitCompletion = std::function<void(Http2Transaction*, Exception*, bool endStream)>;
   // A count of 0 without an error: the end of the body.
   using ReadCompletion = std::function<void(Http2Transaction*, Exception*, int32_t count)>;

   // bodyComplete with nothing written: the HEADERS frame ends the request.
   virtual void SubmitRequest(bool bodyComplete, const SubmitCompletion& completion) = 0;
   // A request field; only before SubmitRequest.
   virtual void SetHeader(const std::string& name, const std::string& value) = 0;
   // A response field, names compared ignoring ASCII case; value unchanged when absent.
   virtual bool GetHeader(const std::string& name, std::string& value) = 0;
   virtual void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion) = 0;
   // No further response bytes will arrive and none wait to be read.
   virtual bool IsBodyConsumed() = 0;
   // Request body; true when a declared "Content-Length" has been reached.
   virtual bool Write(const char* bytes, uint64_t length) = 0;
   // Ends the request body.
   virtual void Complete() = 0;
   // The response's cookies, in order.
   virtual Http::CookieList GetCookies() = 0;
   // RST_STREAM with CANCEL.
   virtual void Cancel() = 0;

protected:
   virtual ~Http2Transaction() = default;
};

} // namespace Experimental
} // namespace Http2
} // namespace Lattix
