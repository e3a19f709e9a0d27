#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <string>

#include "agent/interfaces/MsgConnection.h"
#include "agent/cluster/msg/MsgFrameReader.h"
#include "agent/cluster/msg/PendingConnections.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Ref.h"
#include "lattix/ssl/SSLBindingInfoImpl.h"
#include "lattix/system/Stream.h"

namespace Lattix {
class Exception;
}

// The transport's connection: a stream, its frame reader and its write queue.
class MsgConnectionImpl : public MsgConnection, public Lattix::ObjectImpl {
public:
   // An accepted connection has an empty peer name and thumbprint and no completion.
   MsgConnectionImpl(Lattix::System::Stream* stream, const std::string& peerName, const std::string& peerThumbprint,
                     const ConnectCompletion& connectCompletion, const DeadCnxCallback& deadCnxCallback);

   void Send(const Lattix::Ref<MsgLib::Msg>& message) override;
   void AsyncRead() override;
   void CloseAndWait() override;
   void Close() override;
   bool IsClosed() override;
   void SetReadTimeout(int32_t timeoutMicros) override;
   void GetPeerAddress(std::string& address, int& port) override;
   void SetPeerName(const std::string& name) override;
   const std::string& GetPeerName() override { return peerName_; }
   void GetSslBindingInfo(Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl>& out) override;

   // For the acceptor and the connector.
   void SetStream(Lattix::System::Stream* stream);
   void SetSslBindingInfo(Lattix::Ssl::SSLBindingInfoImpl* binding);
   void SetDeadCnxCallback(const DeadCnxCallback& callback);
   // An accepted connection's place among the unregistered ones, held until MarkRegistered
   // or LeaveBound.
   void SetPendingSlot(const MsgLib::PendingConnections::Handle& slot);
   void MarkRegistered();
   // The peer proved who it is (its certificate is trusted): the connection no longer counts
   // against the bounds of unregistered ones, though it must still be registered in time.
   void LeaveBound();
   const std::string& GetPeerThumbprint() const { return peerThumbprint_; }
   void CompleteConnect(bool connected);
   // The certificate check that failed an outgoing connect, for Connect to rethrow.
   void SetVerifyFailure(std::exception_ptr failure);
   std::exception_ptr GetVerifyFailure();

protected:
   ~MsgConnectionImpl() override;

private:
   Lattix::Ref<Lattix::System::Stream> GetStream();
   void ReadComplete(Lattix::Exception* error, int32_t count);
   // False when reading must stop.
   bool Dispatch(const Lattix::Ref<MsgLib::Msg>& message);
   void KillForBadType();
   // The reader found the connection dead: the callback once, then the stream closes.
   void ReadFailed();
   // Runs the dead-connection callback with dispatching set, unless the connection is closed.
   void RunDeadCallback();
   // Arms the read deadline while a message is incomplete or the connection is
   // unregistered, from when that began; disarms it once neither holds. Only on the
   // reading path, which owns the frame reader.
   void UpdateReadDeadline();
   void CancelReadDeadline();
   void ReleasePendingSlot();
   // The reader's allowance: while unregistered, what its message holds draws on the
   // bound of the unregistered connections.
   bool AllowFrame(uint32_t bytes);
   // The first bytes arrived: the pending slot learns it once.
   void NoteReceived();
   void ReadDeadlinePassed(Lattix::System::ScheduledItem* item);
   void AsyncWrite(const Lattix::Ref<MsgLib::Msg>& message);
   void WriteComplete(Lattix::Exception* error);
   void DropWrites();

   Lattix::Ref<YoxMutex> mutex_;
   std::deque<Lattix::Ref<MsgLib::Msg>> pendingWrites_;
   std::string peerName_;
   const std::string peerThumbprint_;
   Lattix::Ref<Lattix::System::Stream> stream_;
   MsgLib::MsgFrameReader reader_;
   Lattix::Ref<MsgLib::Msg> currentWrite_;
   DeadCnxCallback deadCnxCallback_;
   bool dispatching_ = false;
   bool closed_ = false;
   ConnectCompletion connectCompletion_;
   Lattix::Ref<Lattix::Ssl::SSLBindingInfoImpl> sslBindingInfo_;
   std::exception_ptr verifyFailure_;
   MsgLib::PendingConnections::Handle pendingSlot_;
   // An accepted connection its owner has not registered yet.
   bool awaitingRegistration_ = false;
   // Only on the reading path.
   bool receivedAny_ = false;
   Lattix::Ref<Lattix::System::ScheduledItem> readDeadline_;
   // The messages completed when the deadline was armed.
   uint64_t deadlineCompletedCount_ = 0;
   // The reading path's last look: a message had begun and was incomplete.
   bool messageBegun_ = false;
};
