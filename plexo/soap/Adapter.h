#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/rpc/ProtocolAdapter.h"

namespace Lattix {
namespace Http {
class HttpSvc;
}
namespace System {
class ServerSocket;
}
} // namespace Lattix

namespace Plexo {

class Version;

namespace Soap {

class PlexoSoapRequestHandler;
class SoapSvc;

// The served objects over SOAP: the SOAP service on an HTTP server, the
// request handler with the versions it speaks, and the adapter server that
// runs the calls. Namespaces are added before Start. The first adapter of
// the process also serves the version-namespace objects.
class Adapter : public ProtocolAdapter {
public:
   Adapter(Lattix::Service::Logger* logger, const std::string& serverGuid, AdapterServer* adapterServer,
           SoapSvc* soapService);

   // With the namespace's own default flag. Without a factory a refused call
   // gets the adapter server's SecurityError.
   virtual void AddNamespace(int32_t namespaceIndex, UnauthenticatedFaultFactory factory);
   // Every version of the served range and the further one, each with its
   // internal counterpart; the current one becomes the default when asked.
   virtual void AddNamespaceWithDefault(int32_t namespaceIndex, bool makeDefault,
                                        UnauthenticatedFaultFactory factory);
   // AlreadyExistsException when the version is registered already.
   virtual void RegisterSupportedVersion(Lattix::Service::Logger* logger, Version* version, bool isDefault);
   virtual void Start();
   virtual void Close();

   PlexoSoapRequestHandler* GetRequestHandler() const { return requestHandler_.Get(); }

protected:
   ~Adapter() override;

private:
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<SoapSvc> soapService_;
   Lattix::Ref<PlexoSoapRequestHandler> requestHandler_;
};

Lattix::Ref<Adapter> CreateHttpAdapter(Lattix::Service::Logger* logger, const std::string& serverGuid,
                                       AdapterServer* adapterServer, const std::string& documentRoot,
                                       Lattix::Http::HttpSvc* httpService);
// A new HTTP service on the socket with the default security headers.
Lattix::Ref<Adapter> CreateHttpAdapterOnSocket(Lattix::Service::Logger* logger, const std::string& serverGuid,
                                               AdapterServer* adapterServer,
                                               Lattix::System::ServerSocket* socket,
                                               const std::string& documentRoot);

} // namespace Soap
} // namespace Plexo
