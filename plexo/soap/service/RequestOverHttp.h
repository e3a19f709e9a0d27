#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/SoapRequest.h"

namespace Lattix {
namespace Http {
class ConnectionHold;
class Request;
} // namespace Http
} // namespace Lattix

namespace Plexo {
namespace Soap {
namespace Service {

// An HTTP request seen as a SOAP request: the body is the HTTP body, the
// texts come from the "SOAPAction" and "User-Agent" headers and the
// "quandrel_client" cookie, as the SOAP service read them.
class RequestOverHttp : public SoapRequest, public Lattix::ObjectImpl {
public:
   RequestOverHttp(const Lattix::Ref<Lattix::Service::Logger>& logger,
                   const Lattix::Ref<Lattix::Http::Request>& request,
                   const Lattix::Optional<std::string>& soapAction,
                   const Lattix::Optional<std::string>& userAgent, const std::string& clientName);

   // "<request, SOAP action>", the action "<unset>" without one.
   std::string ToString() const override;

   int32_t Read(void* destination, int32_t length) override;
   void Close() override;
   TraceContext GetTraceContext() const override;
   bool GetSoapAction(std::string& action) const override;
   bool GetUserAgent(std::string& userAgent) const override;
   bool GetClientName(std::string& clientName) const override;
   // A second read while one is pending is fatal.
   void ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion) override;
   // Reads the body ahead until its end, a failure, or more than limit bytes,
   // then runs done on the completing thread; the reads after take what was
   // read ahead first (its failure or end in turn). Before any other read.
   // A declared length is made room for once, up to the limit and one byte
   // more; a body that goes on past that room gets it in exact parts. The
   // room counts in the connection's hold.
   void ReadAhead(int64_t limit, std::function<void()> done);
   // The read ahead ended in a failure of the body.
   bool ReadAheadFailed() const { return aheadError_ != nullptr; }
   const Lattix::Exception* GetReadAheadError() const { return aheadError_.get(); }
   // It ended because the connection's hold could not take more room.
   bool ReadAheadRefused() const { return aheadRefused_; }
   // The room the read ahead holds.
   size_t GetAheadCapacity() const { return ahead_.capacity(); }

protected:
   ~RequestOverHttp() override;

private:
   void OnRead(Lattix::Exception* error, int32_t count);
   void ReadAheadPart(int64_t limit, std::function<void()> done);
   // What the read ahead holds for the next read; false when the body
   // continues on the HTTP request.
   bool TakeAhead(void* destination, int32_t length, int32_t& count);
   // Room for exactly capacity bytes, counted in the hold; false when it refuses.
   bool ReserveAhead(size_t capacity);
   void DropAhead();
   // Ends the read ahead as refused by the hold.
   void RefuseAhead(std::function<void()> done);

   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::Http::Request> request_;
   Lattix::Optional<std::string> soapAction_;
   Lattix::Optional<std::string> userAgent_;
   Lattix::Optional<std::string> clientName_;
   // The pending read's completion; empty while none is pending.
   ReadCompletion readCallback_;
   // The bytes read ahead, and how many of them the reads have taken. A
   // vector: its room grows only as reserved.
   std::vector<char> ahead_;
   size_t aheadTaken_ = 0;
   bool aheadEnded_ = false;
   bool aheadRefused_ = false;
   std::unique_ptr<Lattix::Exception> aheadError_;
   std::shared_ptr<Lattix::Http::ConnectionHold> hold_;
   // The room of ahead_ as the hold counts it.
   size_t heldCapacity_ = 0;
};

} // namespace Service
} // namespace Soap
} // namespace Plexo
