#pragma once

#include "lattix/main/Logger.h"

namespace Lattix {
namespace Http {
class Request;
class Response;
} // namespace Http
} // namespace Lattix

namespace Plexo {
namespace Soap {
namespace Service {

// The fixed page that asks the user to close the browser after logging out,
// as "text/html". Without bodyWanted (HEAD) only its length goes out.
// Completes the response.
void SendLogoutPage(Lattix::Service::Logger* logger, Lattix::Http::Request* request,
                    Lattix::Http::Response* response, bool bodyWanted);

} // namespace Service
} // namespace Soap
} // namespace Plexo
