#pragma once

#include <string>

#include "lattix/main/Object.h"

namespace Lattix {
class Session;
}

namespace Plexo {
namespace Soap {

class Reply;
class SoapRequest;

// Receives the SOAP requests of the server, one call per HTTP request.
class SoapRequestHandler : public Lattix::CommonObject {
public:
   virtual void HandleRequest(SoapRequest* request, Reply* reply, Lattix::Session* session,
                              const std::string& clientDescription) = 0;

protected:
   ~SoapRequestHandler() override = default;
};

} // namespace Soap
} // namespace Plexo
