/*
 * Carries framed messages over one stream, in both directions. Reading is a loop: AsyncRead,
 * ReadComplete, Dispatch to the listener for the message type, then AsyncRead again; writing sends
 * one message at a time and queues the rest. mutex_ guards the shared state but is released around
 * listeners and the dead-connection callback, with dispatching_ marking that one is running so
 * that CloseAndWait can wait for it. Until MarkRegistered, an accepted connection holds a slot
 * that bounds its memory and is under a read deadline even between messages.
 */
#include "agent/cluster/msg/MsgConnectionImpl.h"

#include "agent/cluster/msg/MsgLibState.h"
#include "agent/cluster/msg/MsgListeners.h"
#include "agent/cluster/msg/MsgLog.h"
#include "common/YoxClock.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/BindingInfo.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using MsgLib::Log;
using MsgLib::Msg;

MsgConnectionImpl::MsgConnectionImpl(Lattix::System::Stream* stream, const std::string& peerName,
                                     const std::string& peerThumbprint, const ConnectCompletion& connectCompletion,
                                     const DeadCnxCallback& deadCnxCallback)
   : mutex_(new YoxMutex("MsgConnectionImpl", 1)),
     peerName_(peerName),
     peerThumbprint_(peerThumbprint),
     stream_(stream),
     deadCnxCallback_(deadCnxCallback),
     connectCompletion_(connectCompletion)
{
   // A plain this is enough, as reader_ is a member and does not outlive the connection; a counted
   // reference stored here would keep the connection alive through itself.
   reader_.SetAllowance([this](uint32_t bytes) { return AllowFrame(bytes); });
}

MsgConnectionImpl::~MsgConnectionImpl()
{
   // Every connection ends so, those a stranger's datagram starts too.
   Log(LOG_TRIVIA, "Destroying connection");
}

// Returns a counted reference taken under the lock, so the stream stays valid for the caller even
// if SetStream replaces it meanwhile.
Ref<Lattix::System::Stream> MsgConnectionImpl::GetStream()
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   return stream_;
}

void MsgConnectionImpl::SetStream(Lattix::System::Stream* stream)
{
   bool closed = false;
   {
      // Swapping the stream and reading closed_ happen under one lock, as do their counterparts in
      // Close. So either Close sees the new stream, or closed is true here.
      YoxMutex::ScopedLock lock(mutex_.Get());
      stream_ = stream;
      closed = closed_;
   }
   // A Close that came first closed the stream this one replaces: this one
   // ends the same way, so the connect under way fails instead of going on.
   if (closed && stream != nullptr) {
      stream->Close();
   }
}

void MsgConnectionImpl::SetSslBindingInfo(Lattix::Ssl::SSLBindingInfoImpl* binding)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   sslBindingInfo_ = binding;
}

void MsgConnectionImpl::GetSslBindingInfo(Ref<Lattix::Ssl::SSLBindingInfoImpl>& out)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   out = sslBindingInfo_;
}

void MsgConnectionImpl::SetDeadCnxCallback(const DeadCnxCallback& callback)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   deadCnxCallback_ = callback;
}

// A null slot means there is no registration to wait for. The flag is separate from the slot
// because the slot can be given up earlier, while the deadline between messages must hold until
// MarkRegistered.
void MsgConnectionImpl::SetPendingSlot(const MsgLib::PendingConnections::Handle& slot)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   pendingSlot_ = slot;
   awaitingRegistration_ = slot != nullptr;
}

// Ends the restrictions on an unregistered peer: the slot is given back, and from now on silence
// between messages is allowed. A message already begun keeps its deadline, since it must still be
// completed in time.
void MsgConnectionImpl::MarkRegistered()
{
   MsgLib::PendingConnections::Handle released;
   Ref<Lattix::System::ScheduledItem> deadline;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      released.swap(pendingSlot_);
      if (awaitingRegistration_ && !messageBegun_) {
         // Only the wait for a next message was armed, and that is over now.
         deadline.Swap(readDeadline_);
      }
      awaitingRegistration_ = false;
   }
   // Leave and Cancel are called without mutex_, since each goes into another object that may have
   // locks or callbacks of its own.
   if (released) {
      released->Leave();
   }
   if (!deadline.IsNull()) {
      deadline->Cancel();
   }
}

// Gives back the slot but leaves awaitingRegistration_ set, so the peer no longer counts against
// the bound yet still has to send within the deadline.
void MsgConnectionImpl::LeaveBound()
{
   MsgLib::PendingConnections::Handle released;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      released.swap(pendingSlot_);
   }
   // Copies may still be held by the handshake's completions.
   if (released) {
      released->Leave();
   }
}

// Asked by the reader whether a message of this size may be taken in. A connection without a slot,
// such as a registered or outgoing one, is not limited here; otherwise the slot must agree to hold
// the bytes.
bool MsgConnectionImpl::AllowFrame(uint32_t bytes)
{
   MsgLib::PendingConnections::Handle slot;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      slot = pendingSlot_;
   }
   if (!slot || slot->Hold(bytes)) {
      return true;
   }
   std::string address;
   int port = 0;
   GetPeerAddress(address, port);
   std::string prefix;
   if (MsgLib::ShouldLogPeerError(address, "message memory", prefix)) {
      Log(LOG_WARNING,
          "%1Unregistered connections hold all the message memory they may - closing the connection from %2:%3 "
          "with a message of %4 bytes",
          prefix, address, port, bytes);
   }
   return false;
}

void MsgConnectionImpl::NoteReceived()
{
   // Tells the slot about the first bytes only. The flag needs no lock, because this runs from
   // ReadComplete and the next read starts only after that.
   if (receivedAny_) {
      return;
   }
   receivedAny_ = true;
   MsgLib::PendingConnections::Handle slot;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      slot = pendingSlot_;
   }
   if (slot) {
      slot->NoteReceived();
   }
}

void MsgConnectionImpl::SetPeerName(const std::string& name)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   peerName_ = name;
}

void MsgConnectionImpl::SetVerifyFailure(std::exception_ptr failure)
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   verifyFailure_ = failure;
}

std::exception_ptr MsgConnectionImpl::GetVerifyFailure()
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   return verifyFailure_;
}

// Accepted connections are created without a completion, so the call does nothing for them. The
// completion runs without mutex_ held and may call back into this object.
void MsgConnectionImpl::CompleteConnect(bool connected)
{
   if (connectCompletion_) {
      connectCompletion_(this, connected);
   }
}

// Reading

void MsgConnectionImpl::AsyncRead()
{
   // Updated before the read is issued, so a peer that sends nothing more is already being timed.
   UpdateReadDeadline();
   Ref<Lattix::System::Stream> stream = GetStream();
   Ref<MsgConnectionImpl> self(this);
   stream->AsyncRead(reader_.FreeSpace(), reader_.FreeLength(),
                     [self](Lattix::System::Stream*, Lattix::Exception* error, int32_t count) {
                        self->ReadComplete(error, count);
                     });
}

void MsgConnectionImpl::ReadComplete(Lattix::Exception* error, int32_t count)
{
   // A count of zero is the end of the stream and is treated like an error.
   if (error != nullptr || count <= 0) {
      ReadFailed();
      return;
   }
   NoteReceived();
   bool readAgain = false;
   try {
      readAgain = reader_.Received(count, [this](const Ref<Msg>& message) { return Dispatch(message); });
   } catch (const Lattix::Exception& failure) {
      Log(LOG_VERBOSE, "ReadCompleteAsync failed %1", failure.what());
      ReadFailed();
      return;
   }
   if (readAgain) {
      AsyncRead();
   }
}

// Hands one message to its listener and returns whether the connection should go on. A valid type
// that has no listener is logged and skipped without closing anything.
bool MsgConnectionImpl::Dispatch(const Ref<Msg>& message)
{
   // The unsigned conversion lets one comparison cover both ends of the range: -1 would become
   // 4294967295 and be refused. The listener table is indexed with this value, so the check has to
   // come first.
   uint32_t type = static_cast<uint32_t>(message->GetType());
   if (type >= MsgLib::kMaxMsgTypes) {
      Log(LOG_ERROR, "Msg type too large (%1 >= %2)", type, MsgLib::kMaxMsgTypes);
      KillForBadType();
      return false;
   }
   const MsgTypeListener& listener = MsgLib::GetMsgTypeListener(type);
   if (!listener) {
      Log(LOG_INFO, "No listener for message %1", type);
      return true;
   }
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      LATTIX_ASSERT(!dispatching_);
      if (closed_) {
         return false;
      }
      // From here until the flag is cleared, CloseAndWait blocks. The lock itself is not kept, so
      // a listener may call Send or Close.
      dispatching_ = true;
   }
   try {
      listener(this, message.Get());
   } catch (const Lattix::Exception& failure) {
      std::string backtrace = failure.GetBacktrace() != nullptr ? failure.GetBacktraceText() : std::string();
      Log(LOG_ERROR, "Message callback error %1\n%2", failure.what(), backtrace);
      Close();
      LATTIX_ASSERT(false);
   }
   YoxMutex::ScopedLock lock(mutex_.Get());
   dispatching_ = false;
   mutex_->Broadcast();
   // The listener may have closed the connection, or another thread may have while it ran.
   return !closed_;
}

void MsgConnectionImpl::KillForBadType()
{
   // Must precede Close: RunDeadCallback does nothing once closed_ is set, and the owner would not
   // hear of the loss.
   RunDeadCallback();
   Close();
}

// Arms, keeps or drops the timer before each read. It is needed while a message is partly received
// or registration is awaited. If a message begins with 5 completed, further partial reads still
// see 5 and leave the timer running, so sending a few bytes at a time gains no extra time; once
// the count is 6 the old timer is dropped and, if still needed, a new one starts.
void MsgConnectionImpl::UpdateReadDeadline()
{
   const bool begun = reader_.InMessage();
   const uint64_t completed = reader_.GetCompletedCount();
   Ref<Lattix::System::ScheduledItem> stale;
   bool arm = false;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      messageBegun_ = begun;
      const bool needed = !closed_ && (begun || awaitingRegistration_);
      // A message completed since it was armed: the next one gets the whole time.
      if (!readDeadline_.IsNull() && (!needed || completed != deadlineCompletedCount_)) {
         stale.Swap(readDeadline_);
      }
      arm = needed && readDeadline_.IsNull();
      deadlineCompletedCount_ = completed;
   }
   if (!stale.IsNull()) {
      stale->Cancel();
   }
   if (!arm) {
      return;
   }
   // The timer holds a reference, so the connection exists when it fires; cancelling and storing
   // both go through readDeadline_.
   Ref<MsgConnectionImpl> self(this);
   Ref<Lattix::System::ScheduledItem> item;
   GetYoxClock()->ScheduleIoWork([self](Lattix::System::ScheduledItem* fired) { self->ReadDeadlinePassed(fired); },
                                 MsgLib::GetReadTimeoutMicros(), item);
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      // The lock was released while scheduling, so a Close may have come in between. In that case
      // item keeps its value and is cancelled below; a successful swap leaves it null.
      if (readDeadline_.IsNull() && !closed_) {
         readDeadline_.Swap(item);
      }
   }
   if (!item.IsNull()) {
      item->Cancel();
   }
}

void MsgConnectionImpl::CancelReadDeadline()
{
   Ref<Lattix::System::ScheduledItem> deadline;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      deadline.Swap(readDeadline_);
   }
   if (!deadline.IsNull()) {
      deadline->Cancel();
   }
}

void MsgConnectionImpl::ReadDeadlinePassed(Lattix::System::ScheduledItem* item)
{
   Ref<Lattix::System::Stream> stream;
   bool begun = false;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      // A timer that was cancelled or replaced just as it fired no longer matches the stored one,
      // and must not close a connection that has moved on.
      if (readDeadline_.Get() != item) {
         return;
      }
      readDeadline_ = nullptr;
      // Registered since it was armed, between messages.
      if (closed_ || (!messageBegun_ && !awaitingRegistration_)) {
         return;
      }
      begun = messageBegun_;
      stream = stream_;
   }
   // The lock is released by now, which matters because GetPeerAddress takes it again through
   // GetStream.
   std::string address;
   int port = 0;
   GetPeerAddress(address, port);
   // Whole seconds for the log: 1,500,000 microseconds is shown as 1.
   const int64_t seconds = MsgLib::GetReadTimeoutMicros() / 1000000;
   if (begun) {
      Log(LOG_WARNING, "Message from %1:%2 still incomplete after %3 seconds - closing the connection", address, port,
          seconds);
   } else {
      Log(LOG_WARNING, "No message from unregistered peer %1:%2 in %3 seconds - closing the connection", address,
          port, seconds);
   }
   // The read in flight fails, and the reader reports the connection dead.
   if (!stream.IsNull()) {
      stream->Close();
   }
}

// Ends the connection from the reading side. The owner is told before the stream is closed, so its
// callback runs while this side has not yet closed it.
void MsgConnectionImpl::ReadFailed()
{
   CancelReadDeadline();
   ReleasePendingSlot();
   RunDeadCallback();
   Ref<Lattix::System::Stream> stream = GetStream();
   if (!stream.IsNull()) {
      stream->Close();
   }
}

// Tells the owner that the connection is gone, unless this side closed it: after Close, the read
// that fails as a result finds closed_ set and stays silent.
void MsgConnectionImpl::RunDeadCallback()
{
   DeadCnxCallback callback;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      LATTIX_ASSERT(!dispatching_);
      if (closed_ || !deadCnxCallback_) {
         return;
      }
      dispatching_ = true;
      // Copied so that it can run without the lock, even if SetDeadCnxCallback replaces the stored
      // one meanwhile.
      callback = deadCnxCallback_;
   }
   try {
      callback(this);
   } catch (const Lattix::Exception& failure) {
      Log(LOG_VERBOSE, "Dead connection callback error %1", failure.what());
   }
   YoxMutex::ScopedLock lock(mutex_.Get());
   dispatching_ = false;
   mutex_->Broadcast();
}

// Writing

void MsgConnectionImpl::Send(const Ref<Msg>& message)
{
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      // A non-null currentWrite_ means a write is in flight. Sending A, B and C in a row writes A
      // and queues B and C, which the completions then take in that order. Only the message
      // written directly can make Send throw; a queued one fails later and is just logged.
      if (!currentWrite_.IsNull()) {
         pendingWrites_.push_back(message);
         return;
      }
      currentWrite_ = message;
   }
   AsyncWrite(message);
}

void MsgConnectionImpl::AsyncWrite(const Ref<Msg>& message)
{
   try {
      Ref<Lattix::System::Stream> stream = GetStream();
      if (stream.IsNull()) {
         throw Lattix::NotInitializedException();
      }
      Ref<MsgConnectionImpl> self(this);
      // currentWrite_ keeps the message, and so the buffer, until the completion.
      stream->AsyncWrite(message->GetBuffer(), message->GetLength(),
                         [self](Lattix::System::Stream*, Lattix::Exception* error) { self->WriteComplete(error); });
   } catch (const Lattix::Exception& failure) {
      // Clears currentWrite_ as well as the queue; otherwise later sends would queue behind a
      // write that will never complete.
      DropWrites();
      Log(LOG_ERROR, "AsyncWrite: Error sending asynch message: %1", failure.what());
      throw;
   }
}

void MsgConnectionImpl::WriteComplete(Lattix::Exception* error)
{
   if (error != nullptr) {
      // The messages are lost without notice to their senders, and the connection is not closed
      // from here.
      DropWrites();
      Log(LOG_INFO, "WriteComplete: Error %1 - pending writes dropped", error->what());
      return;
   }
   Ref<Msg> next;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      currentWrite_ = nullptr;
      if (!pendingWrites_.empty()) {
         next = pendingWrites_.front();
         pendingWrites_.pop_front();
         // Claimed under the same lock that cleared it, so a Send on another thread cannot find it
         // null and overtake the queue.
         currentWrite_ = next;
      }
   }
   if (next.IsNull()) {
      return;
   }
   try {
      // AsyncWrite has already dropped the queue when it throws, and no caller above a completion
      // could use the exception.
      AsyncWrite(next);
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "WriteComplete: Error sending next asynch message: %1", failure.what());
   }
}

void MsgConnectionImpl::DropWrites()
{
   // Declared before the lock so that it is destroyed after it: the queued messages are freed with
   // mutex_ already released.
   std::deque<Ref<Msg>> dropped;
   YoxMutex::ScopedLock lock(mutex_.Get());
   currentWrite_ = nullptr;
   dropped.swap(pendingWrites_);
}

// Closing and the rest

void MsgConnectionImpl::ReleasePendingSlot()
{
   MsgLib::PendingConnections::Handle released;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      released.swap(pendingSlot_);
   }
   if (released) {
      released->Leave();
   }
}

// Returns without waiting for a running listener, so a listener may call it on its own connection.
void MsgConnectionImpl::Close()
{
   Ref<Lattix::System::Stream> stream;
   {
      YoxMutex::ScopedLock lock(mutex_.Get());
      // Set before the stream is closed, so the read that this makes fail does not report the
      // connection as dead.
      closed_ = true;
      stream = stream_;
   }
   CancelReadDeadline();
   ReleasePendingSlot();
   if (!stream.IsNull()) {
      stream->Close();
   }
}

// Returns only when no listener or dead-connection callback is running. It must not be called from
// inside one of them, since the flag it waits on is cleared only after that callback returns.
void MsgConnectionImpl::CloseAndWait()
{
   Ref<Lattix::System::Stream> stream = GetStream();
   if (!stream.IsNull()) {
      stream->Close();
   }
   CancelReadDeadline();
   ReleasePendingSlot();
   YoxMutex::ScopedLock lock(mutex_.Get());
   // Dispatch and RunDeadCallback test closed_ under this same lock before they start, so after
   // this no new callback begins and the loop has at most the current one to wait for.
   closed_ = true;
   while (dispatching_) {
      mutex_->Wait(0);
   }
}

bool MsgConnectionImpl::IsClosed()
{
   YoxMutex::ScopedLock lock(mutex_.Get());
   return closed_;
}

void MsgConnectionImpl::SetReadTimeout(int32_t timeoutMicros)
{
   Ref<Lattix::System::Stream> stream = GetStream();
   if (!stream.IsNull()) {
      stream->SetReadTimeout(timeoutMicros, 6, "");
   }
}

// Gives an empty address and port 0 when the peer cannot be determined, and does not pass on a
// Lattix exception, so callers can use it freely for log lines.
void MsgConnectionImpl::GetPeerAddress(std::string& address, int& port)
{
   address.clear();
   port = 0;
   try {
      Ref<Lattix::System::Stream> stream = GetStream();
      Ref<Lattix::System::BindingInfo> local;
      Ref<Lattix::System::BindingInfo> remote;
      if (!stream.IsNull()) {
         stream->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
      }
      // With no stream, remote is still null; dynamic_cast of a null pointer gives null, so that
      // case ends in the same check.
      auto* binding = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
      if (binding == nullptr) {
         Log(LOG_ERROR, "Null peer binding");
         return;
      }
      address = binding->GetAddress();
      port = binding->GetPort();
   } catch (const Lattix::Exception& failure) {
      Log(LOG_ERROR, "Exception %1 getting address", failure.what());
   }
}
