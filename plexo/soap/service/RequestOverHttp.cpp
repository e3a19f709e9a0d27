#include "plexo/soap/service/RequestOverHttp.h"

#include <utility>

#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Plexo {
namespace Soap {
namespace Service {

namespace {

bool CopyIfSet(const Lattix::Optional<std::string>& text, std::string& out)
{
   if (!text.IsSet()) {
      return false;
   }
   out = text.GetValue();
   return true;
}

} // namespace

RequestOverHttp::RequestOverHttp(const Lattix::Ref<Lattix::Service::Logger>& logger,
                                 const Lattix::Ref<Lattix::Http::Request>& request,
                                 const Lattix::Optional<std::string>& soapAction,
                                 const Lattix::Optional<std::string>& userAgent, const std::string& clientName)
   : logger_(logger), request_(request), soapAction_(soapAction), userAgent_(userAgent), clientName_(clientName)
{
}

RequestOverHttp::~RequestOverHttp() = default;

std::string RequestOverHttp::ToString() const
{
   static const std::string unset = "<unset>";
   return Lattix::FormatToString("<%1, %2>", static_cast<const Lattix::Object*>(request_.Get()),
                                 soapAction_.IsSet() ? soapAction_.GetValue() : unset);
}

int32_t RequestOverHttp::Read(void* destination, int32_t length)
{
   return request_->Read(destination, length);
}

void RequestOverHttp::Close()
{
   request_->Close();
}

TraceContext RequestOverHttp::GetTraceContext() const
{
   return request_->ExtractSpanContext();
}

bool RequestOverHttp::GetSoapAction(std::string& action) const
{
   return CopyIfSet(soapAction_, action);
}

bool RequestOverHttp::GetUserAgent(std::string& userAgent) const
{
   return CopyIfSet(userAgent_, userAgent);
}

bool RequestOverHttp::GetClientName(std::string& clientName) const
{
   return CopyIfSet(clientName_, clientName);
}

void RequestOverHttp::ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion)
{
   LATTIX_ASSERT(!readCallback_);
   readCallback_ = completion;
   Lattix::Ref<RequestOverHttp> self(this);
   try {
      request_->AsyncRead(buffer, length, [self](Lattix::Http::Request*, Lattix::Exception* error, int32_t count) {
         self->OnRead(error, count);
      });
   } catch (...) {
      // No read was started: the next one may be.
      readCallback_ = nullptr;
      throw;
   }
}

void RequestOverHttp::OnRead(Lattix::Exception* error, int32_t count)
{
   // Taken out first: the completion usually starts the next read.
   ReadCompletion completion = std::move(readCallback_);
   readCallback_ = nullptr;
   completion(this, error, count);
}

} // namespace Service
} // namespace Soap
} // namespace Plexo
