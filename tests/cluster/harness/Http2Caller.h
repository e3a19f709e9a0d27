#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A local caller's HTTP/2 connection in prior knowledge, frame by frame, on a
// socket it never blocks on: what it sends waits for the socket and for the
// server's flow-control windows, what comes is read as it comes (SETTINGS
// and PING acknowledged, windows followed, answers' heads decoded). The
// caller sets its own receive window, so it can hold an answer back.
namespace OvoCluster {

using Http2Fields = std::vector<std::pair<std::string, std::string>>;

class Http2Caller {
public:
   // What came on one stream.
   struct Answer {
      Http2Fields head;
      std::string body;
      bool ended = false;
      bool reset = false;
      uint32_t resetCode = 0;
   };

   // A connected socket, taken over (made non-blocking, closed at the end).
   explicit Http2Caller(int fd);
   ~Http2Caller();
   Http2Caller(const Http2Caller&) = delete;
   Http2Caller& operator=(const Http2Caller&) = delete;

   // The preface and the caller's SETTINGS, whose initial window (0 holds
   // every answer's body back) also stands for the connection: answers the
   // caller takes are acknowledged with WINDOW_UPDATEs only when
   // acknowledgeAnswers.
   void Start(uint32_t initialWindow, bool acknowledgeAnswers);
   // A request on a new stream: its head (literal fields, none longer than
   // 126 bytes), then body as the windows let it; END_STREAM after the body
   // when endStream. The stream's id.
   uint32_t Request(const Http2Fields& head, const std::string& body, bool endStream);
   // The same with a body shared by many streams.
   uint32_t Request(const Http2Fields& head, std::shared_ptr<const std::string> body, bool endStream);
   void Reset(uint32_t stream, uint32_t code);
   void WindowUpdate(uint32_t stream, uint32_t increment);

   // Sends what may go, reads what came; false once the connection is over.
   bool Pump();
   // Pumps until done holds or the connection is over, waiting on the socket
   // at most limitMs in all; done's value.
   template <class Done>
   bool PumpUntil(Done done, int limitMs);

   bool IsOver() const { return over_; }
   const Answer* AnswerOf(uint32_t stream) const;
   // Streams opened and neither answered whole nor reset.
   size_t OpenStreams() const;
   // Streams the server reset since the last call.
   std::vector<uint32_t> TakeResets();
   // Forgets the streams answered whole or reset; how many of each.
   std::pair<size_t, size_t> DropFinished();
   // Body bytes still to send.
   size_t PendingBody() const;
   int Descriptor() const { return fd_; }

private:
   struct Outgoing {
      uint32_t stream;
      std::shared_ptr<const std::string> body;
      size_t sent = 0;
      bool endStream = false;
   };

   void Queue(const std::string& bytes);
   void Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
   void SendBodies();
   bool Flush();
   bool Read();
   void Take(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
   void TakeHeaderBlock(uint32_t stream, const std::string& block);
   bool WaitOnSocket(int limitMs);

   int fd_;
   bool over_ = false;
   bool acknowledgeAnswers_ = true;
   std::string out_;
   size_t outSent_ = 0;
   std::string in_;
   uint32_t nextStream_ = 1;
   int64_t connectionWindow_ = 65535;
   int64_t initialStreamWindow_ = 65535;
   uint32_t maxFrame_ = 16384;
   std::map<uint32_t, int64_t> streamWindows_;
   std::deque<Outgoing> outgoing_;
   std::map<uint32_t, Answer> answers_;
   std::vector<uint32_t> resets_;
   // A header block whose CONTINUATION frames are still to come.
   uint32_t blockStream_ = 0;
   std::string block_;
   nghttp2_hd_inflater* inflater_ = nullptr;
};

template <class Done>
bool Http2Caller::PumpUntil(Done done, int limitMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
   for (;;) {
      Pump();
      if (done()) {
         return true;
      }
      if (over_ || std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      WaitOnSocket(10);
   }
}

// A TCP connection to the port on 127.0.0.1 of the calling thread's network
// namespace; -1 when refused or not made within limitMs (a listener whose
// backlog is full drops the SYN, and the kernel sends it again a second on).
int ConnectLoopback(uint16_t port, int limitMs = 1000);

// The literal header block of fields (each name and value under 127 bytes),
// no indexing, no Huffman code.
std::string Http2LiteralBlock(const Http2Fields& fields);

} // namespace OvoCluster
