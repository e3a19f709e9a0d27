#pragma once

#include <functional>

#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/StreamIoObject.h"

typedef struct ssl_st SSL;

namespace Lattix {
namespace System {

// The IO object of one TLS session over another IO object's stream. It shares
// the lock of the object beneath it, down to the socket or descriptor.
class SslStreamObject : public virtual StreamIoObject {
public:
   // Handshake types; any other value handshakes as server.
   static constexpr int kHandshakeClient = 0;
   static constexpr int kHandshakeServer = 1;
   // On an established session, in the role it was established in.
   static constexpr int kHandshakeRenegotiate = 2;

   // The handler never runs inside this call.
   virtual void AsyncHandshake(int type, const WaitHandler& handler) = 0;
   // Valid as long as the object lives.
   virtual SSL* GetSsl() = 0;
   // What GetBindingInfo and TakeIfType answer for the TLS binding; either may be null.
   virtual void SetBindingInfo(SSLBindingInfo* local, SSLBindingInfo* remote) = 0;
   // Takes the lock unless the caller holds it. The step runs once, under the lock, when the
   // session next reads from the lower stream: by then whatever the session
   // wrote before has been written there, and nothing of its own is pending.
   // Returns the step stored before, which then never runs.
   virtual std::function<void()> ExchangeBeforeNextRead(std::function<void()> step) = 0;

protected:
   ~SslStreamObject() override = default;
};

} // namespace System
} // namespace Lattix
