#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/http/UserAgent.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/StubAdapterWithServerGuid.h"
#include "plexo/soap/SoapCall.h"

namespace Plexo {

class Version;

// The stub adapter that carries calls as SOAP over an HTTP user agent.
class SoapStubAdapter : public StubAdapterWithServerGuid {
public:
   // Holds userAgent (which may be null) and releases the previous one.
   virtual void SetUserAgent(Lattix::Http::UserAgent* userAgent) = 0;
   // The version of every call made through this adapter.
   virtual Version* GetVersion() = 0;

protected:
   ~SoapStubAdapter() override = default;
};

namespace Soap {

// A new adapter over the connection's user agent and logger; it takes over
// the connection's version (InvalidArgumentException when there is none).
// The three time-outs, in microseconds (-1: none), override the
// configuration; a value below -1 throws InvalidArgumentException.
Lattix::Ref<SoapStubAdapter> CreateSoapStubAdapter(ServiceConnection& connection, SoapResultHook* resultHook);
Lattix::Ref<SoapStubAdapter> CreateSoapStubAdapter(ServiceConnection& connection, SoapResultHook* resultHook,
                                                   std::optional<int64_t> blockingTimeout,
                                                   std::optional<int64_t> pingInterval,
                                                   std::optional<int64_t> pingTimeout);

} // namespace Soap
} // namespace Plexo
