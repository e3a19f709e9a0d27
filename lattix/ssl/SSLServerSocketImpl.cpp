/*
 * Wraps a listening socket so that callers receive TLS streams after the server handshake. An
 * accepted plain stream goes through WrapAccepted, which puts a TLS stream over it with the
 * context current at that moment, and then through the handshake. The blocking form throws on
 * failure, while the asynchronous ones hand the exception to a handler. References captured in the
 * callbacks keep the socket and the streams alive in between.
 */
#include "lattix/ssl/SSLServerSocketImpl.h"

#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/ssl/SSLStream.h"
#include "lattix/system/Stream.h"
#include "lib/misc/FuzzReach.h"

namespace Lattix {
namespace Ssl {

// One pending AsyncAccept, shared by the accept and the handshake completions;
// it calls back once, then lets go of the socket and the callback.
class SSLServerSocketImpl::AsyncOp : public ObjectImpl {
public:
   AsyncOp(SSLServerSocketImpl* socket, const AcceptHandler& handler) : socket_(socket), handler_(handler) {}

   // Runs when the plain accept completes. An exception from the wrapping is caught, since the
   // caller learns of it through its handler; the pointer stays valid because Finish calls the
   // handler before the catch block ends.
   void Accepted(Exception* exception, System::Stream* plain)
   {
      if (exception != nullptr || plain == nullptr) {
         Finish(exception, nullptr);
         return;
      }
      Ref<SSLStream> stream;
      try {
         stream = socket_->WrapAccepted(plain);
      } catch (Exception& failure) {
         Finish(&failure, nullptr);
         return;
      }
      Ref<AsyncOp> self(this);
      stream->AsyncServerHandshake([self, stream](Exception* failure) {
         self->Finish(failure, failure == nullptr ? stream.Get() : nullptr);
      });
   }

private:
   void Finish(Exception* exception, System::Stream* stream)
   {
      // The members are emptied before the handler runs, so this object no longer holds the socket
      // or the callback, while the locals keep them alive for the call. A moved-from std::function
      // has an unspecified value, hence the explicit reset.
      Ref<SSLServerSocketImpl> socket = std::move(socket_);
      AcceptHandler handler = std::move(handler_);
      handler_ = nullptr;
      if (handler) {
         handler(socket.Get(), exception, stream);
      }
   }

   Ref<SSLServerSocketImpl> socket_;
   AcceptHandler handler_;
};

SSLServerSocketImpl::SSLServerSocketImpl(System::ServerSocket* wrapped, SSLContextImpl* context)
   : wrapped_(wrapped), context_(Ref<SSLContextImpl>(context))
{
}

SSLServerSocketImpl::~SSLServerSocketImpl()
{
   context_.Clear();
   wrapped_ = nullptr;
}

std::string SSLServerSocketImpl::ToString() const
{
   return FormatToString("SSL(%1)", wrapped_->ToString());
}

void SSLServerSocketImpl::Accept(Ref<System::Stream>& out)
{
   Ref<System::Stream> plain;
   wrapped_->Accept(plain);
   Ref<SSLStream> stream = WrapAccepted(plain.Get());
   plain = nullptr;
   stream->ServerHandshake();
   // Assigned after the handshake, so out is untouched when an earlier step throws.
   out = stream;
}

void SSLServerSocketImpl::AsyncAccept(const AcceptHandler& handler)
{
   Ref<AsyncOp> operation(new AsyncOp(this, handler));
   wrapped_->AsyncAccept([operation](System::ServerSocket*, Exception* exception, System::Stream* plain) {
      operation->Accepted(exception, plain);
   });
}

// The accept handler hears about the plain accept, the stream handler about the finished TLS
// stream or what went wrong. Either may be empty; the handshake is run regardless.
void SSLServerSocketImpl::AsyncAcceptEx(const AcceptedHandler& acceptHandler, const StreamHandler& streamHandler)
{
   Ref<SSLServerSocketImpl> self(this);
   wrapped_->AsyncAcceptEx(
      [self, acceptHandler](System::ServerSocket*, Exception* exception) {
         if (acceptHandler) {
            acceptHandler(self.Get(), exception);
         }
      },
      [self, streamHandler](System::Stream* plain, Exception* exception) {
         if (exception != nullptr || plain == nullptr) {
            if (streamHandler) {
               streamHandler(nullptr, exception);
            }
            return;
         }
         Ref<SSLStream> stream;
         try {
            stream = self->WrapAccepted(plain);
         } catch (Exception& failure) {
            if (streamHandler) {
               streamHandler(nullptr, &failure);
            }
            return;
         }
         stream->AsyncServerHandshake([stream, streamHandler](Exception* failure) {
            if (failure == nullptr) {
               FUZZ_REACHED("SSLServerSocketImpl::Handshaken");
            }
            if (streamHandler) {
               streamHandler(failure == nullptr ? stream.Get() : nullptr, failure);
            }
         });
      });
}

void SSLServerSocketImpl::Close()
{
   wrapped_->Close();
}

void SSLServerSocketImpl::SetContext(SSLContextImpl* context)
{
   if (context == nullptr) {
      throw InvalidArgumentException();
   }
   context_.Set(Ref<SSLContextImpl>(context));
}

Ref<SSLStream> SSLServerSocketImpl::WrapAccepted(System::Stream* plain)
{
   // The local reference keeps the context alive if SetContext replaces it on another thread
   // meanwhile.
   Ref<SSLContextImpl> context = GetContext();
   Ref<SSLStream> stream;
   context->CreateSSLStream(plain, stream);
   return stream;
}

} // namespace Ssl
} // namespace Lattix
