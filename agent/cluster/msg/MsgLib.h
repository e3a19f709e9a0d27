#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/MsgConnection.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace MsgLib {

// The listening side of the peer transport.
class Acceptor : public virtual Lattix::Object {
public:
   // Closes the listening socket, which ends accepting.
   virtual void Close() = 0;
   // The address it was asked to bind.
   virtual std::string GetAddress() const = 0;
   // The port actually bound.
   virtual int GetPort() const = 0;

protected:
   virtual ~Acceptor() = default;
};

// Gets each new connection; filling deadCnxCallback makes the transport read the connection,
// leaving it empty drops it.
using NewConnectionCallback =
   std::function<void(Acceptor* acceptor, MsgConnection* connection, DeadCnxCallback& deadCnxCallback)>;

// Once, from the cluster manager's initialisation: the TLS switch, the "SSLHandshake" queue
// ("ovo.sslHandshakeThreads") and the zuknics of outgoing connections ("ovo.bindToZuknic").
void Initialize(bool useSSL);
// Starts the "SSLHandshake" queue when TLS is on.
void Start();
// "<indent>MsgLib:", "<indent>useSSL=<0|1>" and, with TLS, the handshake queue's dump.
void DumpState(Lattix::Writer* writer, const std::string& indent);
bool UseSSL();

// Listens on address (empty: every local address) and port (0: any); port comes back as the
// port bound. Failures are thrown.
void CreateAcceptor(const std::string& address, int& port, const NewConnectionCallback& callback,
                    Lattix::Ref<Acceptor>& out);

// The owner took the peer of an accepted connection as who it says it is (a slave it
// admitted): the connection no longer counts against the bounds of unregistered ones, and
// only a message it has begun must arrive within "ovo.msgReadTimeout". Other connections
// are left as they are.
void NoteRegistered(MsgConnection* connection);

// The owner found the certificate of an accepted connection's peer trusted. With TLS on the
// connection no longer counts against the bounds of unregistered ones (a stranger cannot
// push it out), though it must still be registered within "ovo.msgReadTimeout"; with TLS
// off every peer passes, so nothing changes.
void NoteVerified(MsgConnection* connection);

// Creates the connection at once and connects in the background, through each zuknic and
// then once unbound; the completion reports the outcome. Throws when even the unbound
// attempt cannot start.
void AsyncConnect(const std::string& peerName, const std::string& peerThumbprint, const std::string& address,
                  uint32_t port, const ConnectCompletion& completion, const DeadCnxCallback& deadCnxCallback,
                  Lattix::Ref<MsgConnection>& out);

// Waits for the connect, up to timeoutMs per zuknic (timeoutMs without zuknics); throws
// the handshake's SSLVerifyException when the peer's certificate did not match, else
// TimeoutException "Operation timed out" when it failed or took longer.
void Connect(const std::string& peerName, const std::string& peerThumbprint, const std::string& address,
             uint32_t port, uint32_t timeoutMs, const DeadCnxCallback& deadCnxCallback,
             Lattix::Ref<MsgConnection>& out);

// The zuknics outgoing connections go through, in order.
std::vector<std::string> GetBindZuknics();

// Whether to log a line about a peer connection from the address that was refused or
// closed for the reason, or about what it sent: the throttle of the election's error lines
// per address and reason ("ovo.ipErrorLogThrottleLevel" lines, then one per
// "ovo.ipErrorLogInterval"), shared by every thread and bounded in keys; prefix is
// "[N times] " when the line stands for N of them.
// A listed address of a host keeps a count of its own there, however many other
// addresses fill the throttle.
bool ShouldLogPeerError(const std::string& address, const std::string& reason, std::string& prefix);

// The addresses the host list gives its hosts, for ShouldLogPeerError; each
// call replaces the last.
void SetMemberAddresses(const std::vector<std::string>& addresses);

} // namespace MsgLib

namespace Ivex {
namespace Cluster {

// Replaces the zuknics of outgoing connections, unless the count is unchanged.
void SetLocalLodexZuknics(const std::vector<std::string>& zuknics);

} // namespace Cluster
} // namespace Ivex
