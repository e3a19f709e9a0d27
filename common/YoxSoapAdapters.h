#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {
class ConnectionTable;
} // namespace Http
namespace System {
class ServerSocket;
} // namespace System
} // namespace Lattix

namespace Plexo {
namespace Soap {
class Adapter;
} // namespace Soap
} // namespace Plexo

// The SOAP endpoints of the agent's API: up to one adapter on a plain TCP
// port, one on a TLS port and one on a UNIX-domain socket, each over its own
// HTTP service. TCP ports listen on "localhost" only. The adapters resolve
// objects through the process's object resolver (YoxPlexo::Init).
namespace YoxPlexo {

// Called with each new adapter before it is kept and started.
using AdapterConfigure = std::function<void(Plexo::Soap::Adapter* adapter)>;

// Port -1: a UNIX-domain socket at socketPath (a file left there is removed
// first); another port: TCP on "localhost". useTls wraps the socket with the
// host certificate's TLS context (which must exist).
void CreateServerListener(bool useTls, int32_t port, const std::string& socketPath,
                          Lattix::Ref<Lattix::System::ServerSocket>& out);
void CreateServerListener(bool useTls, int32_t port, Lattix::Ref<Lattix::System::ServerSocket>& out);

// One listener and its adapter, logged "[YoxPlexo] ...SOAP adapter started on
// ..."; a framework failure is logged as "Failed to create ...WebService
// socket" and passed on. A second plain or TLS adapter is fatal.
void StartSoapAdapter(bool secure, int32_t port, const std::string& socketPath, const std::string& endpointPath,
                      const AdapterConfigure& configure);
// The plain adapter for a port above 0, the TLS adapter for a TLS port above 0
// when the host's TLS context exists, the socket adapter for a path; then the
// server counts as started.
void StartSoapAdapters(int32_t plainPort, int32_t tlsPort, bool socketSecure, const std::string& socketPath,
                       const std::string& endpointPath, const AdapterConfigure& configure);
// Bounds the open connections of every adapter started afterwards (0: no bound).
void SetSoapConnectionLimit(size_t limit);
// The plain adapter's bound, for another local port to count its connections
// in; null without a plain adapter or a bound.
std::shared_ptr<Lattix::Http::ConnectionTable> GetPlainSoapConnectionTable();
// The agent's entry: a plain socket adapter.
void StartAgentSoapAdapters(int32_t plainPort, int32_t tlsPort, const std::string& socketPath,
                            const std::string& endpointPath, const AdapterConfigure& configure);
// Closes the started adapters, clears the object resolver and drops the
// service instance; the server still counts as started.
void StopSoapAdapters();

} // namespace YoxPlexo
