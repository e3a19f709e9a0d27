#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

#include "lattix/asio/GenericStream.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SocketAddressResolver.h"
#include "lattix/system/StreamSocketObject.h"

namespace Lattix {

class Exception;

namespace System {

class WorkQueue;

// The client end of a stream connection: tries the resolver's endpoints one
// after the other until a connect succeeds, then is a generic stream over the
// connected socket object. Connecting is single-shot.
class GenericClientSocket : public GenericStream {
public:
   using ConnectCallback = std::function<void(GenericClientSocket*, Exception*)>;
   using SocketSetup = std::function<int32_t(int32_t)>;
   using FailureGate = std::function<bool(std::string& prefix)>;

   // Both forms need a pool thread: the connect runs on its current work queue.
   GenericClientSocket();
   // The stream's completions run on the given queue.
   explicit GenericClientSocket(WorkQueue* queue);

   // Idle only; negative sizes are refused.
   void SetReceiveBufferSize(int32_t size);
   void SetSendBufferSize(int32_t size);
   void SetSocketSetup(const SocketSetup& setup);
   // Idle only; the connect's failure lines go out only as the gate lets them.
   void SetFailureGate(const FailureGate& gate);
   // Idle only; every attempt's socket is bound to it.
   void Bind(BindingInfo* local);

   // The callback is called exactly once, on a worker, with null on success.
   void AsyncConnect(SocketAddressResolver* resolver, const ConnectCallback& callback);
   // Blocks until the attempts end; throws their failure.
   void Connect(SocketAddressResolver* resolver);

protected:
   ~GenericClientSocket() override;

   const FailureGate& GetFailureGate() const { return failureGate_; }

   void CloseLocked() override;

private:
   enum State : int32_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
   enum CancelReason : int32_t { RUNNING = 0, CANCELLED = 1, CLOSED_MANUALLY = 2 };

   static const char* CancelReasonText(int32_t reason);
   // Whether a failure line goes out: the gate's answer, else the failed
   // connects' line throttle's; prefix is theirs.
   bool AdmitFailureLine(std::string& prefix) const;

   void CheckIdle() const;
   void PostConnectError(const ConnectCallback& callback, const Exception& error);
   void StartResolve(SocketAddressResolver* resolver);
   void Resolved(SocketAddressResolver* resolver, const boost::system::error_code& error);
   void TryNext(SocketAddressResolver* resolver, boost::system::error_code lastError,
                StreamSocketObject* previous);
   // False when the attempt failed and was handed on.
   bool OpenAttempt(SocketAddressResolver* resolver, boost::system::error_code& lastError,
                    StreamSocketObject* socketObject);
   bool RunSocketSetup(StreamSocketObject* socketObject);
   void StartConnect(SocketAddressResolver* resolver, const boost::system::error_code& lastError,
                     StreamSocketObject* socketObject);
   void PostTryNext(SocketAddressResolver* resolver, const boost::system::error_code& lastError,
                    StreamSocketObject* socketObject);
   void Connected(SocketAddressResolver* resolver, StreamSocketObject* socketObject,
                  int64_t startMicros, const boost::system::error_code& error);
   void Finish(const boost::system::error_code& error, StreamSocketObject* socketObject);

   int32_t receiveBufferSize_ = -1;
   int32_t sendBufferSize_ = -1;
   ConnectCallback connectCallback_;
   std::function<void()> closeAction_;
   SocketSetup socketSetup_;
   FailureGate failureGate_;
   Ref<BindingInfo> localBinding_;
   Ref<WorkQueue> connectQueue_;
   std::atomic<int32_t> cancelReason_{RUNNING};
   std::atomic<int32_t> state_{IDLE};
};

} // namespace System
} // namespace Lattix
