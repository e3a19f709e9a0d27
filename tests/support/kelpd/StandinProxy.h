#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {
class Request;
class RequestHandler;
class Response;
} // namespace Http
} // namespace Lattix

// The host's reverse proxy as the stand-in plays it: a request whose path
// lies under a namespace the agent registered goes, as plain HTTP, to the
// entry's port on "localhost".
namespace KelpdStandin {

// One registered entry.
struct ProxyTarget {
   std::string serverNamespace;
   int32_t port = 0;
   // "httpsOnly", "httpOnly", "httpAndHttps" or "httpsWithRedirect".
   std::string accessMode;
};

// Whether the path is the namespace or lies below it ("/ovo" holds "/ovo",
// "/ovo/x" and "/ovo?q", not "/ovox").
bool IsUnderNamespace(const std::string& path, const std::string& serverNamespace);

class ReverseProxy {
public:
   // The entry whose namespace holds the path (the longest), false for none.
   using Lookup = std::function<bool(const std::string& path, ProxyTarget& out)>;
   // Each forwarded request's status, before the answer goes to the client.
   using Forwarded = std::function<void(const std::string& serverNamespace, int32_t status)>;

   ReverseProxy(Lookup lookup, Forwarded forwarded, int32_t httpsPort);

   // True when the request is the proxy's and has been taken over: forwarded
   // when the entry is reachable on this listener, redirected to HTTPS for
   // "httpsWithRedirect" on plain HTTP, 404 otherwise. The host agent's own
   // "/sdk" is left to the endpoint (false).
   bool Handle(Lattix::Http::Request* request, Lattix::Http::Response* response, bool https);

private:
   void Forward(Lattix::Http::Request* request, Lattix::Http::Response* response, const ProxyTarget& target);

   Lookup lookup_;
   Forwarded forwarded_;
   int32_t httpsPort_;
};

// A listener's whole handler: the proxy's, 404 for what it leaves.
Lattix::Ref<Lattix::Http::RequestHandler> CreateProxyOnlyHandler(const std::shared_ptr<ReverseProxy>& proxy,
                                                                 bool https);

} // namespace KelpdStandin
