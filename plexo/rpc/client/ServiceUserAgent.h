#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "lattix/http/UserAgent.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {

// The HTTP user agent of a management service bound to the service's
// endpoint path (for example "/sdk"): every operation goes to the inner
// agent unchanged; the SOAP stub adapter posts to the path.
class ServiceUserAgent : public Lattix::Http::UserAgent, public Lattix::ObjectImpl {
public:
   // Takes over the caller's reference to inner.
   ServiceUserAgent(const std::string& path, Lattix::Ref<Lattix::Http::UserAgent>&& inner);
   // Adds a reference of its own to inner.
   ServiceUserAgent(const std::string& path, Lattix::Http::UserAgent* inner);

   const std::string& GetPath() const { return path_; }
   Lattix::Http::UserAgent* GetInner() const { return inner_.Get(); }

   // "<inner, path>".
   std::string ToString() const override;

   // Each fatal while inner is not set.
   void SendRequest(Lattix::Http::ClientRequest* request, Lattix::Ref<Lattix::Http::ClientResponse>& out) override;
   void AsyncSendRequest(Lattix::Http::ClientRequest* request, const Lattix::Http::SendCompletion& completion,
                         Lattix::Ref<Lattix::Http::PendingRequestItem>& out) override;
   void WaitForResponse(Lattix::Http::PendingRequestItem* item,
                        Lattix::Ref<Lattix::Http::ClientResponse>& out) override;
   void WaitForResponse(Lattix::Http::PendingRequestItem* item, int64_t timeoutMicros,
                        Lattix::Ref<Lattix::Http::ClientResponse>& out) override;
   void CloseIdleConnections() override;
   Lattix::Http::HttpConnectionPool* GetConnectionPool() override;
   Lattix::Http::ConnectionSpec* GetConnectionSpec() override;
   Lattix::Http::CookieStore* GetCookieStore() override;
   const char* GetUriPrefix() override;
   void GetLastBindingInfo(const std::type_info& type, Lattix::Ref<Lattix::System::BindingInfo>& local,
                           Lattix::Ref<Lattix::System::BindingInfo>& remote) override;

protected:
   ~ServiceUserAgent() override;

private:
   Lattix::Http::UserAgent& Inner() const;

   const std::string path_;
   const Lattix::Ref<Lattix::Http::UserAgent> inner_;
};

} // namespace Plexo
