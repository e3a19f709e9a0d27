#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Plexo {
namespace Soap {

class SoapRequestHandler;

// The server end of SOAP: takes requests from a transport and hands each to
// the SOAP request handler.
class SoapSvc : public virtual Lattix::CommonObject {
public:
   // Replaces the handler set before, if any.
   virtual void SetRequestHandler(const Lattix::Ref<SoapRequestHandler>& handler) = 0;
   virtual void Start() = 0;
   virtual void Stop() = 0;

protected:
   ~SoapSvc() override = default;
};

} // namespace Soap
} // namespace Plexo
