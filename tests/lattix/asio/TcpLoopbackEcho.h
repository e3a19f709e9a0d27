/*
 * Provides an echo peer and payload helpers for tests over connected streams. The echo alternates
 * between one asynchronous read and one asynchronous write on a single buffer, and its callbacks
 * keep it alive until it ends. The synchronous helper plays the other side, and the pattern text
 * makes lost or shifted bytes visible.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/asio/TcpTestSupport.h"

namespace OvoTest {

// Sends back whatever arrives on a stream, through its asynchronous calls,
// until the peer closes or an operation fails; then reports the bytes echoed.
class AsyncEcho : public std::enable_shared_from_this<AsyncEcho> {
public:
   static std::shared_ptr<AsyncEcho> Start(Lattix::System::Stream* stream)
   {
      // The object must be owned by a shared_ptr before ReadNext runs, because shared_from_this
      // depends on it. The private constructor rules out make_shared.
      std::shared_ptr<AsyncEcho> echo(new AsyncEcho(stream));
      echo->ReadNext();
      return echo;
   }

   // The total once the echo ended.
   bool WaitForEnd(int64_t& echoed) { return finished_.Wait(echoed); }

private:
   explicit AsyncEcho(Lattix::System::Stream* stream) : stream_(stream), buffer_(16384) {}

   void ReadNext()
   {
      // The callback's copy keeps the echo, and with it the buffer, alive until the read
      // completes, even if the caller drops its pointer.
      std::shared_ptr<AsyncEcho> self = shared_from_this();
      stream_->AsyncRead(buffer_.data(), static_cast<int32_t>(buffer_.size()),
                         [self](Lattix::System::Stream*, Lattix::Exception* exception, int32_t bytes) {
                            self->Received(exception, bytes);
                         });
   }

   void Received(Lattix::Exception* exception, int32_t bytes)
   {
      if (exception != nullptr || bytes == 0) {
         finished_.Set(total_);
         return;
      }
      std::shared_ptr<AsyncEcho> self = shared_from_this();
      // Writes just the bytes that were read. The next read waits for this write to finish, since
      // it would overwrite the same buffer.
      stream_->AsyncWrite(buffer_.data(), bytes, [self, bytes](Lattix::System::Stream*, Lattix::Exception* failure) {
         if (failure != nullptr) {
            self->finished_.Set(self->total_);
            return;
         }
         self->total_ += bytes;
         self->ReadNext();
      });
   }

   Lattix::Ref<Lattix::System::Stream> stream_;
   std::vector<char> buffer_;
   int64_t total_ = 0;
   Outcome<int64_t> finished_;
};

// Writes the message and reads the same number of bytes back.
inline std::string WriteAndReadBack(Lattix::System::Stream* stream, const std::string& message)
{
   stream->Write(message.data(), static_cast<int32_t>(message.size()));
   std::string received;
   std::vector<char> buffer(65536);
   // A read may return only part of the message, so the parts are collected. If the stream ends
   // early, the caller gets a shorter string.
   while (received.size() < message.size()) {
      int32_t bytes = stream->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
      if (bytes <= 0) {
         break;
      }
      received.append(buffer.data(), static_cast<size_t>(bytes));
   }
   return received;
}

// Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, all 26
// letters occur before the sequence repeats.
inline std::string PatternMessage(size_t length)
{
   std::string message(length, '\0');
   for (size_t i = 0; i < length; ++i) {
      message[i] = static_cast<char>('a' + (i * 7) % 26);
   }
   return message;
}

} // namespace OvoTest
