#include "plexo/rpc/client/ServiceUserAgent.h"

#include <utility>

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Plexo {

ServiceUserAgent::ServiceUserAgent(const std::string& path, Lattix::Ref<Lattix::Http::UserAgent>&& inner)
   : path_(path), inner_(std::move(inner))
{
}

ServiceUserAgent::ServiceUserAgent(const std::string& path, Lattix::Http::UserAgent* inner)
   : path_(path), inner_(inner)
{
}

ServiceUserAgent::~ServiceUserAgent() = default;

Lattix::Http::UserAgent& ServiceUserAgent::Inner() const
{
   LATTIX_ASSERT(!inner_.IsNull());
   return *inner_.Get();
}

std::string ServiceUserAgent::ToString() const
{
   return Lattix::FormatToString("<%1, %2>", inner_, path_);
}

void ServiceUserAgent::SendRequest(Lattix::Http::ClientRequest* request,
                                   Lattix::Ref<Lattix::Http::ClientResponse>& out)
{
   Inner().SendRequest(request, out);
}

void ServiceUserAgent::AsyncSendRequest(Lattix::Http::ClientRequest* request,
                                        const Lattix::Http::SendCompletion& completion,
                                        Lattix::Ref<Lattix::Http::PendingRequestItem>& out)
{
   Inner().AsyncSendRequest(request, completion, out);
}

void ServiceUserAgent::WaitForResponse(Lattix::Http::PendingRequestItem* item,
                                       Lattix::Ref<Lattix::Http::ClientResponse>& out)
{
   Inner().WaitForResponse(item, out);
}

void ServiceUserAgent::WaitForResponse(Lattix::Http::PendingRequestItem* item, int64_t timeoutMicros,
                                       Lattix::Ref<Lattix::Http::ClientResponse>& out)
{
   Inner().WaitForResponse(item, timeoutMicros, out);
}

void ServiceUserAgent::CloseIdleConnections()
{
   Inner().CloseIdleConnections();
}

Lattix::Http::HttpConnectionPool* ServiceUserAgent::GetConnectionPool()
{
   return Inner().GetConnectionPool();
}

Lattix::Http::ConnectionSpec* ServiceUserAgent::GetConnectionSpec()
{
   return Inner().GetConnectionSpec();
}

Lattix::Http::CookieStore* ServiceUserAgent::GetCookieStore()
{
   return Inner().GetCookieStore();
}

const char* ServiceUserAgent::GetUriPrefix()
{
   return Inner().GetUriPrefix();
}

void ServiceUserAgent::GetLastBindingInfo(const std::type_info& type, Lattix::Ref<Lattix::System::BindingInfo>& local,
                                          Lattix::Ref<Lattix::System::BindingInfo>& remote)
{
   Inner().GetLastBindingInfo(type, local, remote);
}

} // namespace Plexo
