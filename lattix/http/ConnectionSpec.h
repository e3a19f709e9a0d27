#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"

namespace Lattix {

class Exception;

namespace System {
class ScheduledItem;
class Stream;
class TCPClientSocket;
} // namespace System

namespace Ssl {
class SSLContext;
}

namespace Http {

// One client destination and how a byte stream to it is opened. Immutable
// once built; the object itself is the destination (no equality defined).
class ConnectionSpec : public virtual Object, public virtual WeakLinkable {
public:
   // Empty for a named pipe.
   virtual std::string GetHost() const = 0;
   // The Host header text; empty means the sender picks one.
   virtual std::string GetHostHeader() const = 0;
   // "host:port", the host bracketed when it is an IPv6 literal; empty for a named pipe.
   virtual std::string GetHostAndPort() const = 0;
   // Whether a connection that got a 401 or 407 goes back to the pool.
   virtual bool GetFlag() const = 0;

protected:
   virtual ~ConnectionSpec() = default;
};

class TCPConnectionSpec : public virtual ConnectionSpec {
public:
   // Applied to the new socket before it connects.
   using SocketSetup = std::function<void(System::TCPClientSocket*)>;

   virtual int32_t GetPort() const = 0;
   // May be empty.
   virtual const SocketSetup& GetSocketSetup() const = 0;

protected:
   ~TCPConnectionSpec() override = default;
};

// A UNIX-domain socket destination.
class NamedPipeConnectionSpec : public virtual ConnectionSpec {
public:
   virtual std::string GetPipePath() const = 0;

protected:
   ~NamedPipeConnectionSpec() override = default;
};

// A layer put over another connection spec.
class LayeredConnectionSpec : public virtual ConnectionSpec {
public:
   virtual void GetLowerSpec(Ref<ConnectionSpec>& out) const = 0;

protected:
   ~LayeredConnectionSpec() override = default;
};

// TLS over the lower connection spec's stream.
class SSLConnectionSpec : public virtual LayeredConnectionSpec {
public:
   // No reference added; the connection spec keeps the context alive.
   virtual Ssl::SSLContext* GetSSLContext() const = 0;
   virtual std::string GetExpectedPeerName() const = 0;
   virtual std::string GetExpectedThumbprint() const = 0;

protected:
   ~SSLConnectionSpec() override = default;
};

// A proxy tunnel (CONNECT) over the lower connection spec's stream.
class TunneledConnectionSpec : public virtual LayeredConnectionSpec {
public:
   // The target of the CONNECT request.
   virtual std::string GetTunnelTarget() const = 0;
   // The Proxy-Authorization value; none is sent when empty.
   virtual std::string GetProxyAuthorization() const = 0;

protected:
   ~TunneledConnectionSpec() override = default;
};

// A destination that opens its own stream.
class CustomConnectionSpec : public virtual ConnectionSpec {
public:
   // Gets the stream, or null and the failure.
   using OpenStreamCompletion = std::function<void(System::Stream* stream, Exception* error)>;

   // The result cancels the opening.
   virtual Ref<System::ScheduledItem> OpenStream(const OpenStreamCompletion& completion) = 0;

protected:
   ~CustomConnectionSpec() override = default;
};

// The count, the weak link (cleared with the last reference) and the flag.
class ConnectionSpecImpl : public virtual ConnectionSpec, public WeakLinkableImpl<ObjectImpl> {
public:
   std::string GetHostHeader() const override { return GetHost(); }
   bool GetFlag() const override { return flag_; }

protected:
   explicit ConnectionSpecImpl(bool flag) : flag_(flag) {}
   ~ConnectionSpecImpl() override = default;

   // The object's address as 16 lower-case hexadecimal digits.
   std::string AddressText() const;

private:
   const bool flag_;
};

class TCPConnectionSpecImpl : public TCPConnectionSpec, public ConnectionSpecImpl {
public:
   TCPConnectionSpecImpl(const std::string& host, int32_t port, const std::string& hostHeader,
                         bool flag, SocketSetup socketSetup);

   std::string GetHost() const override { return host_; }
   std::string GetHostHeader() const override { return hostHeader_; }
   std::string GetHostAndPort() const override { return hostPort_; }
   int32_t GetPort() const override { return port_; }
   const SocketSetup& GetSocketSetup() const override { return socketSetup_; }
   // "<cs p:ADDRESS, TCP:host:port>"
   std::string ToString() const override;

protected:
   ~TCPConnectionSpecImpl() override = default;

private:
   const std::string hostPort_;
   const std::string host_;
   const int32_t port_;
   const std::string hostHeader_;
   const SocketSetup socketSetup_;
};

class NamedPipeConnectionSpecImpl : public NamedPipeConnectionSpec, public ConnectionSpecImpl {
public:
   NamedPipeConnectionSpecImpl(const std::string& path, bool flag);

   std::string GetHost() const override { return std::string(); }
   std::string GetHostAndPort() const override { return std::string(); }
   std::string GetPipePath() const override { return path_; }
   // "<cs p:ADDRESS, PIPE:path>"
   std::string ToString() const override;

protected:
   ~NamedPipeConnectionSpecImpl() override = default;

private:
   const std::string path_;
};

// Answers the lower connection spec's texts; its flag is the lower one's.
class LayeredConnectionSpecImpl : public virtual LayeredConnectionSpec, public ConnectionSpecImpl {
public:
   // lower must not be null.
   explicit LayeredConnectionSpecImpl(ConnectionSpec* lower);

   std::string GetHost() const override { return lower_->GetHost(); }
   std::string GetHostHeader() const override { return lower_->GetHostHeader(); }
   std::string GetHostAndPort() const override { return lower_->GetHostAndPort(); }
   void GetLowerSpec(Ref<ConnectionSpec>& out) const override { out = lower_; }
   std::string ToString() const override { return lower_->ToString(); }

protected:
   ~LayeredConnectionSpecImpl() override = default;

private:
   const Ref<ConnectionSpec> lower_;
};

class SSLConnectionSpecImpl : public SSLConnectionSpec, public LayeredConnectionSpecImpl {
public:
   // Neither lower nor context may be null.
   SSLConnectionSpecImpl(ConnectionSpec* lower, Ssl::SSLContext* context,
                         const std::string& expectedPeerName,
                         const std::string& expectedThumbprint);

   Ssl::SSLContext* GetSSLContext() const override;
   std::string GetExpectedPeerName() const override { return expectedPeerName_; }
   std::string GetExpectedThumbprint() const override { return expectedThumbprint_; }

protected:
   ~SSLConnectionSpecImpl() override;

private:
   Ref<Ssl::SSLContext> context_;
   const std::string expectedPeerName_;
   const std::string expectedThumbprint_;
};

// The factories store the values as passed and release what out held.
// socketSetup is taken over: the caller's function is left empty.
void CreateTCPConnectionSpec(const std::string& host, int32_t port, bool flag,
                             TCPConnectionSpec::SocketSetup& socketSetup,
                             Ref<ConnectionSpec>& out);
void CreateTCPConnectionSpec(const std::string& host, int32_t port, bool flag,
                             TCPConnectionSpec::SocketSetup&& socketSetup,
                             Ref<ConnectionSpec>& out);
void CreateNamedPipeConnectionSpec(const std::string& path, bool flag, Ref<ConnectionSpec>& out);
// Neither lower nor context may be null.
void CreateSSLConnectionSpec(ConnectionSpec* lower, Ssl::SSLContext* context,
                             const std::string& expectedPeerName,
                             const std::string& expectedThumbprint, Ref<ConnectionSpec>& out);

} // namespace Http
} // namespace Lattix
