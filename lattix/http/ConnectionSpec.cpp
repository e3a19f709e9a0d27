/*
 * Builds the immutable objects that say where a connection goes: a TCP host and port, a named
 * pipe, or TLS over another spec. Callers use the Create functions, which put a new object into
 * out; the constructors copy the texts, and the getters answer from those copies. A layered spec
 * asks the one below it for its host texts and takes over its flag.
 */
#include "lattix/http/ConnectionSpec.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "lattix/http/Http.h"
#include "lattix/main/Panic.h"
#include "lattix/ssl/SSLContext.h"

namespace Lattix {
namespace Http {

std::string ConnectionSpecImpl::AddressText() const
{
   // The whole object's address, not that of this base part.
   const void* object = dynamic_cast<const void*>(this);
   // Sixteen digits and the closing zero: address 0x7f00 prints as 0000000000007f00.
   char text[17];
   std::snprintf(text, sizeof(text), "%016" PRIx64,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)));
   return text;
}

// hostPort_ is declared first and so initialised first; it is built from the parameters because
// host_ and port_ hold nothing yet. Host ::1 with port 443 gives [::1]:443.
TCPConnectionSpecImpl::TCPConnectionSpecImpl(const std::string& host, int32_t port,
                                             const std::string& hostHeader, bool flag,
                                             SocketSetup socketSetup)
   : ConnectionSpecImpl(flag),
     hostPort_(BracketIpv6Host(host) + ":" + std::to_string(port)),
     host_(host),
     port_(port),
     hostHeader_(hostHeader),
     socketSetup_(std::move(socketSetup))
{
}

std::string TCPConnectionSpecImpl::ToString() const
{
   return "<cs p:" + AddressText() + ", TCP:" + hostPort_ + ">";
}

NamedPipeConnectionSpecImpl::NamedPipeConnectionSpecImpl(const std::string& path, bool flag)
   : ConnectionSpecImpl(flag), path_(path)
{
}

std::string NamedPipeConnectionSpecImpl::ToString() const
{
   return "<cs p:" + AddressText() + ", PIPE:" + path_ + ">";
}

namespace {

// Runs inside the base initializer, where GetFlag is called on lower; a check in the constructor's
// body would come after that call.
ConnectionSpec* CheckedLower(ConnectionSpec* lower)
{
   LATTIX_ASSERT(lower != nullptr);
   return lower;
}

} // namespace

LayeredConnectionSpecImpl::LayeredConnectionSpecImpl(ConnectionSpec* lower)
   : ConnectionSpecImpl(CheckedLower(lower)->GetFlag()), lower_(lower)
{
}

SSLConnectionSpecImpl::SSLConnectionSpecImpl(ConnectionSpec* lower, Ssl::SSLContext* context,
                                             const std::string& expectedPeerName,
                                             const std::string& expectedThumbprint)
   : LayeredConnectionSpecImpl(lower),
     context_(context),
     expectedPeerName_(expectedPeerName),
     expectedThumbprint_(expectedThumbprint)
{
   LATTIX_ASSERT(context != nullptr);
}

// Defined here, where SSLContext is a complete type; the header merely declares its name.
SSLConnectionSpecImpl::~SSLConnectionSpecImpl() = default;

Ssl::SSLContext* SSLConnectionSpecImpl::GetSSLContext() const
{
   return context_.Get();
}

void CreateTCPConnectionSpec(const std::string& host, int32_t port, bool flag,
                             TCPConnectionSpec::SocketSetup& socketSetup,
                             Ref<ConnectionSpec>& out)
{
   // The swap leaves the caller's function empty for certain; a moved-from std::function is in an
   // unspecified state.
   TCPConnectionSpec::SocketSetup taken;
   taken.swap(socketSetup);
   out = new TCPConnectionSpecImpl(host, port, std::string(), flag, std::move(taken));
}

void CreateTCPConnectionSpec(const std::string& host, int32_t port, bool flag,
                             TCPConnectionSpec::SocketSetup&& socketSetup,
                             Ref<ConnectionSpec>& out)
{
   // A named parameter is an lvalue, so this picks the overload above and does not call itself.
   CreateTCPConnectionSpec(host, port, flag, socketSetup, out);
}

void CreateNamedPipeConnectionSpec(const std::string& path, bool flag, Ref<ConnectionSpec>& out)
{
   out = new NamedPipeConnectionSpecImpl(path, flag);
}

void CreateSSLConnectionSpec(ConnectionSpec* lower, Ssl::SSLContext* context,
                             const std::string& expectedPeerName,
                             const std::string& expectedThumbprint, Ref<ConnectionSpec>& out)
{
   LATTIX_ASSERT(lower != nullptr);
   LATTIX_ASSERT(context != nullptr);
   out = new SSLConnectionSpecImpl(lower, context, expectedPeerName, expectedThumbprint);
}

} // namespace Http
} // namespace Lattix
