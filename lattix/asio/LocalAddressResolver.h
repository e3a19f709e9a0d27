#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/system/SocketAddressResolver.h"

namespace Lattix {
namespace System {

// The resolver of a socket path: one UNIX-domain socket object to connect,
// or one acceptor to listen, per resolution; nothing is ever pending.
// Construct it on a pool thread: it takes the pool's I/O context.
class LocalAddressResolver : public SocketAddressResolver, public LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000007;

   // The client form.
   explicit LocalAddressResolver(const std::string& path);
   // The server form: a nonzero worldAccess opens the socket file to
   // everybody. Its lock has the factory's default rank.
   LocalAddressResolver(const std::string& path, int32_t worldAccess);

   // "<resolver p:0x..., 'path'>"
   std::string ToString() const override;
   bool IsAsyncResolve() override { return false; }
   void Resolve() override;
   // The handler runs on a pool thread with success, after the call returned;
   // a second call before that replaces the stored handler.
   void AsyncResolve(const ResolveHandler& handler) override;
   // The local binding is ignored: a client is never bound to a path. A path
   // of more than 107 bytes throws asio's system error ENAMETOOLONG.
   bool GetNextSocket(BindingInfo* localBinding, Ref<StreamSocketObject>& out) override;
   bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& socketFactory,
                        int32_t& priority) override;
   void Cancel() override {}

protected:
   ~LocalAddressResolver() override = default;

private:
   void CompleteAsyncResolve();

   boost::asio::io_context& ioContext_;
   const std::string path_;
   const int32_t worldAccess_;
   ResolveHandler pendingHandler_;
   // The one candidate of this resolution has been handed out.
   bool handedOut_ = false;
};

} // namespace System
} // namespace Lattix
