#pragma once

#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

class BindingInfo;
class SocketAcceptorObject;
class StreamSocketObject;

// Turns a destination into the socket objects a connect tries and the acceptor
// objects a listen opens. Each endpoint is handed out once.
class SocketAddressResolver : public virtual Object {
public:
   using ResolveHandler = std::function<void(const boost::system::error_code&)>;
   // Fills the reference with a new, unopened socket object for one accepted peer.
   using SocketFactory = std::function<void(Ref<StreamSocketObject>&)>;

   // Whether callers should resolve through AsyncResolve.
   virtual bool IsAsyncResolve() { return true; }
   // Blocking; throws boost::system::system_error.
   virtual void Resolve() = 0;
   // The handler is called once with the outcome.
   virtual void AsyncResolve(const ResolveHandler& handler) = 0;
   // False (out untouched) when no endpoint is left; else a new, unopened socket
   // object for the next endpoint, bound to localBinding when it is given.
   virtual bool GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out) = 0;
   // False when no endpoint is left; else a new, unopened acceptor for the next
   // endpoint, the factory of its peers and its priority (highest reports the binding).
   virtual bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                                int32_t& priority) = 0;
   // Abandons a pending AsyncResolve: its handler gets the cancellation error.
   virtual void Cancel() = 0;

protected:
   virtual ~SocketAddressResolver() = default;
};

} // namespace System
} // namespace Lattix
