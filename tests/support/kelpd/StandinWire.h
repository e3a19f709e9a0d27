#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"

namespace Lattix {
class Session;
namespace Http {
class HttpSvc;
class Request;
class Response;
} // namespace Http
} // namespace Lattix

namespace Plexo {
namespace Soap {
class Adapter;
}
} // namespace Plexo

// The stand-in's hooks between the HTTP server and the SOAP adapter of each
// endpoint: raw request capture, hand-written answers, the service-state page.
namespace KelpdStandin {

struct WireHooks {
   // Where each request body goes as "<seq>-<operation>.xml"; empty: nowhere.
   std::string captureDir;
   // One count over all endpoints, from 1 in order of arrival.
   std::atomic<int64_t> sequence{0};
   // True: a GET of ".../service" answers 404.
   std::function<bool()> serviceStateMissing;
   // Told of every GET before its answer: the path and whether it is answered (false: 404).
   std::function<void(const std::string& path, bool answered)> servedGet;
   // A non-empty text is the whole answer inside soapenv:Body, written as it
   // stands; empty lets the adapter answer. The namespace is the request
   // element's default one ("urn:..."), empty without one.
   std::function<std::string(const std::string& operation, const std::string& space, Lattix::Session* session)>
      handWritten;
};

// The SOAP operation of a request body: the local name of the first element
// inside the envelope's Body; "unknown" when there is none or it holds other
// than letters, digits, '_', '-' and '.'.
std::string OperationOf(const std::string& body);
// The xmlns value on the operation's start tag; empty without one.
std::string OperationNamespaceOf(const std::string& body);

// Writes the body to DIR/<seq>-<operation>.xml (seq six digits) through a
// temporary name and a rename; false when it could not.
bool WriteCapture(const std::string& directory, int64_t sequence, const std::string& operation,
                  const std::string& body);

// Answers a request before the endpoint's own handler does: true when it
// took the request over.
using FrontHandler = std::function<bool(Lattix::Http::Request* request, Lattix::Http::Response* response)>;

// Puts the hooks, and the front handler when there is one, around the
// service's default handler (before the adapter starts) ...
void WrapHttpService(Lattix::Http::HttpSvc* service, const std::shared_ptr<WireHooks>& hooks,
                     const FrontHandler& front = FrontHandler());
// ... and around the adapter's SOAP handler (after it started).
void WrapSoapHandler(Lattix::Http::HttpSvc* service, Plexo::Soap::Adapter* adapter,
                     const std::shared_ptr<WireHooks>& hooks);

} // namespace KelpdStandin
