#pragma once

#include <cstdint>
#include <functional>

#include "lattix/http/Header.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace Lattix {

class Exception;

namespace Http {

class ClientRequest;
class Cookie;
class DataProvider;

// One request's way to a server: a byte stream (HTTP/1.1) or a multiplexed
// HTTP/2 stream with request operations of its own.
class HttpTransaction : public System::Stream {
public:
   enum : int32_t {
      HTTP_1_1 = 0x110,
      HTTP_2 = 0x200,
   };

   using SubmitCallback = std::function<void(HttpTransaction*, Exception*)>;
   using ResponseHeadersCallback = std::function<void(HttpTransaction*, Exception*, const HeaderMap*)>;
   using CookieVisitor = std::function<void(const Ref<Cookie>&)>;

   virtual int32_t GetHttpVersion() = 0;

   // HTTP/2 only: the request head and its body source.
   virtual void SubmitRequest(const HeaderMap& headers, DataProvider* provider, const SubmitCallback& callback) = 0;
   // HTTP/2 only: calls back before it returns.
   virtual void GetResponseHeaders(const ResponseHeadersCallback& callback) = 0;
   // HTTP/2 only: (bytes copied, end of body).
   virtual std::pair<int32_t, bool> ReadBody(char* destination, int32_t length) = 0;
   // HTTP/2 only; no caller.
   virtual void Http2Reserved() = 0;
   // HTTP/2 only: each cookie of the response head.
   virtual void ForEachResponseCookie(const CookieVisitor& visitor) = 0;

protected:
   ~HttpTransaction() override = default;
};

} // namespace Http
} // namespace Lattix
