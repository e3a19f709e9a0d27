/*
 * Speaks the client side of HTTP/2 over a connected socket, building and parsing the frames itself
 * and leaving only header decompression to nghttp2. Start comes first, then Request opens streams,
 * and repeated calls of Pump move everything: it reads and applies the server's frames, cuts
 * waiting bodies into DATA frames as far as the flow-control windows allow, and sends what is
 * buffered. Answers gather per stream until they are reset or dropped. Once the connection fails
 * or closes, over_ stays set and Pump does nothing more.
 */
#include "tests/cluster/harness/Http2Caller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace OvoCluster {

namespace {

constexpr uint8_t kData = 0;
constexpr uint8_t kHeaders = 1;
constexpr uint8_t kRstStream = 3;
constexpr uint8_t kSettings = 4;
constexpr uint8_t kPing = 6;
constexpr uint8_t kGoAway = 7;
constexpr uint8_t kWindowUpdate = 8;
constexpr uint8_t kContinuation = 9;
constexpr uint8_t kEndStream = 0x1;
// The same bit as kEndStream: the frame type decides the meaning, ACK on SETTINGS and PING, end of
// stream on DATA and HEADERS.
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
constexpr uint16_t kInitialWindowSize = 4;
constexpr uint16_t kMaxFrameSize = 5;
// What may wait in the caller's own buffer before more bodies are framed.
constexpr size_t kOutputHigh = 256 * 1024;

// Reads four bytes in network order; at + 3 must lie within bytes. The cast through uint8_t keeps
// a byte of 0x80 or more from being sign-extended into the higher ones.
uint32_t Word(const std::string& bytes, size_t at)
{
   return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
          (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
          (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
          static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

std::string WordBytes(uint32_t value)
{
   std::string bytes;
   for (int shift = 24; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((value >> shift) & 0xff);
   }
   return bytes;
}

// The payload without its padding (and a HEADERS frame's priority); empty
// and false when the padding is longer than the payload.
bool Unpadded(uint8_t type, uint8_t flags, const std::string& payload, std::string& out)
{
   size_t start = 0;
   size_t padding = 0;
   if ((flags & kPadded) != 0) {
      if (payload.empty()) {
         return false;
      }
      padding = static_cast<uint8_t>(payload[0]);
      start = 1;
   }
   if (type == kHeaders && (flags & kPriority) != 0) {
      start += 5;
   }
   // With 10 bytes, a pad length of 3 and a priority, start is 6 and 6 + 3 leaves one byte of
   // content. Testing the sum first keeps the subtraction below from wrapping.
   if (start + padding > payload.size()) {
      return false;
   }
   out = payload.substr(start, payload.size() - start - padding);
   return true;
}

} // namespace

// Takes over fd, which the destructor closes. The decoder lives as long as the connection, since
// its table builds up from one header block to the next.
Http2Caller::Http2Caller(int fd) : fd_(fd)
{
   fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
   nghttp2_hd_inflate_new(&inflater_);
}

Http2Caller::~Http2Caller()
{
   if (fd_ >= 0) {
      close(fd_);
   }
   nghttp2_hd_inflate_del(inflater_);
}

void Http2Caller::Start(uint32_t initialWindow, bool acknowledgeAnswers)
{
   acknowledgeAnswers_ = acknowledgeAnswers;
   // The fixed client preface must be the first bytes on the connection, with a SETTINGS frame
   // right after it.
   Queue("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
   std::string entry;
   entry += static_cast<char>(kInitialWindowSize >> 8);
   entry += static_cast<char>(kInitialWindowSize & 0xff);
   entry += WordBytes(initialWindow);
   Frame(kSettings, 0, 0, entry);
   // SETTINGS changes the windows of streams only; the connection's window starts at 65535 and
   // grows by WINDOW_UPDATE alone. For 1048576 the increment is 983041; a smaller initialWindow
   // than the default leaves the connection at 65535.
   if (initialWindow > 65535) {
      WindowUpdate(0, initialWindow - 65535);
   }
   Flush();
}

uint32_t Http2Caller::Request(const Http2Fields& head, const std::string& body, bool endStream)
{
   return Request(head, std::make_shared<const std::string>(body), endStream);
}

// Returns the stream's id even if the connection is already over, so the caller learns of that
// from Pump. The body is shared, not copied, so many requests can send one large body.
uint32_t Http2Caller::Request(const Http2Fields& head, std::shared_ptr<const std::string> body, bool endStream)
{
   const uint32_t stream = nextStream_;
   // Streams a client opens have odd ids that must keep rising, hence the step of 2.
   nextStream_ += 2;
   // With no body to follow, the HEADERS frame itself has to end the stream. If endStream is false
   // the stream stays open on the caller's side.
   const bool headEnds = endStream && body->empty();
   Frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (headEnds ? kEndStream : 0)), stream,
         Http2LiteralBlock(head));
   // Creates the empty answer before Pump can read, because Take ignores data for streams that
   // have no entry.
   answers_[stream];
   streamWindows_[stream] = initialStreamWindow_;
   if (!body->empty()) {
      outgoing_.push_back({stream, std::move(body), 0, endStream});
   }
   Pump();
   return stream;
}

// Only queues the frame; the next Pump sends it. The stream is forgotten at once, unsent body
// included, and it does not appear in TakeResets, which lists the server's resets.
void Http2Caller::Reset(uint32_t stream, uint32_t code)
{
   Frame(kRstStream, 0, stream, WordBytes(code));
   answers_.erase(stream);
   streamWindows_.erase(stream);
   outgoing_.erase(std::remove_if(outgoing_.begin(), outgoing_.end(),
                                  [stream](const Outgoing& item) { return item.stream == stream; }),
                   outgoing_.end());
}

// Stream 0 means the connection's window. Like Reset this only queues, so Pump has to follow for
// the server to see the credit.
void Http2Caller::WindowUpdate(uint32_t stream, uint32_t increment)
{
   Frame(kWindowUpdate, 0, stream, WordBytes(increment & 0x7fffffff));
}

bool Http2Caller::Pump()
{
   if (over_) {
      return false;
   }
   // Reading comes first so that new window credit counts for the bodies framed next, and flushing
   // last so that acknowledgements and those bodies leave in the same call.
   Read();
   SendBodies();
   Flush();
   return !over_;
}

// Points into answers_, so the result must not be used after a Reset or DropFinished that removes
// the stream. Null means a stream not followed.
const Http2Caller::Answer* Http2Caller::AnswerOf(uint32_t stream) const
{
   auto found = answers_.find(stream);
   return found != answers_.end() ? &found->second : nullptr;
}

size_t Http2Caller::OpenStreams() const
{
   size_t open = 0;
   for (const auto& [stream, answer] : answers_) {
      open += answer.ended || answer.reset ? 0 : 1;
   }
   return open;
}

std::vector<uint32_t> Http2Caller::TakeResets()
{
   std::vector<uint32_t> taken;
   taken.swap(resets_);
   return taken;
}

// Returns the count of answers that ended, then of those reset; one that is both counts as reset.
// Call TakeResets before this if the ids matter, as the list is cleared here.
std::pair<size_t, size_t> Http2Caller::DropFinished()
{
   std::pair<size_t, size_t> dropped{0, 0};
   for (auto it = answers_.begin(); it != answers_.end();) {
      if (!it->second.ended && !it->second.reset) {
         ++it;
         continue;
      }
      ++(it->second.reset ? dropped.second : dropped.first);
      streamWindows_.erase(it->first);
      it = answers_.erase(it);
   }
   resets_.clear();
   return dropped;
}

// Counts body bytes not yet cut into frames; what already waits in out_ is not included.
size_t Http2Caller::PendingBody() const
{
   size_t pending = 0;
   for (const Outgoing& item : outgoing_) {
      pending += item.body->size() - item.sent;
   }
   return pending;
}

void Http2Caller::Queue(const std::string& bytes)
{
   out_ += bytes;
}

// Prepends the 9-byte head: 24 bits of length, type, flags and a 31-bit stream id. Each cast keeps
// the low byte, so a payload of 300 bytes gets the length 00 01 2c.
void Http2Caller::Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
{
   const auto length = static_cast<uint32_t>(payload.size());
   std::string head;
   head += static_cast<char>(length >> 16);
   head += static_cast<char>(length >> 8);
   head += static_cast<char>(length);
   head += static_cast<char>(type);
   head += static_cast<char>(flags);
   head += WordBytes(stream & 0x7fffffff);
   Queue(head + payload);
}

// Serves the bodies in the order they were requested. One whose stream window is used up stays in
// the list and does not hold back those behind it.
void Http2Caller::SendBodies()
{
   for (auto item = outgoing_.begin(); item != outgoing_.end();) {
      int64_t& streamWindow = streamWindows_[item->stream];
      const std::string& body = *item->body;
      while (item->sent < body.size() && connectionWindow_ > 0 && streamWindow > 0 &&
             out_.size() - outSent_ < kOutputHigh) {
         // The smallest of four limits wins: with 100000 bytes left, frames of 16384, 65535 for
         // the connection and 20000 for the stream, the pieces are 16384 and 3616, and then the
         // stream waits for credit.
         const size_t piece = static_cast<size_t>(std::min<int64_t>(
            {static_cast<int64_t>(body.size() - item->sent), static_cast<int64_t>(maxFrame_), connectionWindow_,
             streamWindow}));
         // END_STREAM may stand only on the final piece, since nothing more can be sent on the
         // stream after it.
         const bool last = item->sent + piece == body.size();
         Frame(kData, last && item->endStream ? kEndStream : 0, item->stream, body.substr(item->sent, piece));
         item->sent += piece;
         connectionWindow_ -= static_cast<int64_t>(piece);
         streamWindow -= static_cast<int64_t>(piece);
      }
      if (item->sent == item->body->size()) {
         item = outgoing_.erase(item);
      } else {
         ++item;
      }
   }
}

bool Http2Caller::Flush()
{
   while (outSent_ < out_.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here; otherwise SIGPIPE could
      // end the process.
      ssize_t sent = send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
         // A full socket or an interrupting signal is no failure: the rest stays in out_ for the
         // next Pump.
         if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            over_ = true;
         }
         break;
      }
      outSent_ += static_cast<size_t>(sent);
   }
   if (outSent_ == out_.size()) {
      out_.clear();
      outSent_ = 0;
   } else if (outSent_ > 65536) {
      // Sent bytes are cut off only once more than 65536 have gathered, which saves moving the
      // whole buffer after each partial send.
      out_.erase(0, outSent_);
      outSent_ = 0;
   }
   return !over_;
}

bool Http2Caller::Read()
{
   char buffer[65536];
   for (;;) {
      ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
         // The loop only stops here; frames received before the close are still parsed below, so a
         // final answer is kept.
         over_ = true;
         break;
      }
      if (got < 0) {
         if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            over_ = true;
         }
         break;
      }
      in_.append(buffer, static_cast<size_t>(got));
   }
   size_t at = 0;
   while (in_.size() - at >= 9) {
      const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(in_[at])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(in_[at + 1])) << 8) |
                              static_cast<uint32_t>(static_cast<uint8_t>(in_[at + 2]));
      // An incomplete frame stays in in_ until the rest arrives: a length of 300 needs 309 bytes
      // with the head.
      if (in_.size() - at - 9 < length) {
         break;
      }
      const auto type = static_cast<uint8_t>(in_[at + 3]);
      const auto flags = static_cast<uint8_t>(in_[at + 4]);
      const uint32_t stream = Word(in_, at + 5) & 0x7fffffff;
      Take(type, flags, stream, in_.substr(at + 9, length));
      at += 9 + length;
   }
   in_.erase(0, at);
   return !over_;
}

void Http2Caller::Take(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
{
   std::string content;
   switch (type) {
   case kData: {
      auto found = answers_.find(stream);
      if (found != answers_.end() && Unpadded(type, flags, payload, content)) {
         found->second.body += content;
         found->second.ended = found->second.ended || (flags & kEndStream) != 0;
      }
      // Flow control counts the whole payload, padding included, so the credit uses payload and
      // not content. The connection gets it back even for streams no longer followed, or their
      // data would use up the window shared by all. When answers are not acknowledged, the server
      // stalls once a window is spent, until the caller sends WindowUpdate.
      if (acknowledgeAnswers_ && !payload.empty()) {
         WindowUpdate(0, static_cast<uint32_t>(payload.size()));
         // After END_STREAM no more data comes, so the stream itself needs no credit.
         if ((flags & kEndStream) == 0 && found != answers_.end()) {
            WindowUpdate(stream, static_cast<uint32_t>(payload.size()));
         }
      }
      break;
   }
   case kHeaders:
      if (!Unpadded(type, flags, payload, content)) {
         // A block that cannot be extracted cannot be decoded, and skipping it would leave the
         // decoder's table out of step for all later blocks.
         over_ = true;
         break;
      }
      if ((flags & kEndHeaders) == 0) {
         blockStream_ = stream;
         block_ = content;
      } else {
         TakeHeaderBlock(stream, content);
      }
      // END_STREAM stands on the HEADERS frame even when CONTINUATION frames follow, so ended can
      // be true before the head is complete.
      if ((flags & kEndStream) != 0) {
         auto found = answers_.find(stream);
         if (found != answers_.end()) {
            found->second.ended = true;
         }
      }
      break;
   case kContinuation:
      block_ += payload;
      if ((flags & kEndHeaders) != 0) {
         TakeHeaderBlock(blockStream_, block_);
         block_.clear();
      }
      break;
   case kRstStream: {
      auto found = answers_.find(stream);
      if (found != answers_.end() && payload.size() >= 4) {
         found->second.reset = true;
         found->second.resetCode = Word(payload, 0);
         resets_.push_back(stream);
      }
      // The server wants no more of this stream, so the unsent rest of its body is dropped.
      outgoing_.erase(std::remove_if(outgoing_.begin(), outgoing_.end(),
                                     [stream](const Outgoing& item) { return item.stream == stream; }),
                      outgoing_.end());
      break;
   }
   case kSettings:
      if ((flags & kAck) != 0) {
         break;
      }
      for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
         const auto id = static_cast<uint16_t>((static_cast<uint8_t>(payload[at]) << 8) |
                                               static_cast<uint8_t>(payload[at + 1]));
         const uint32_t value = Word(payload, at + 2);
         if (id == kInitialWindowSize) {
            // A new initial size shifts the open streams by the difference: going from 65535 to
            // 100000 turns a window of 5535 into 40000. Lowering it can make a window negative,
            // which is why windows are signed and SendBodies asks for more than 0. The
            // connection's window is not affected.
            const int64_t delta = static_cast<int64_t>(value) - initialStreamWindow_;
            for (auto& [open, window] : streamWindows_) {
               window += delta;
            }
            initialStreamWindow_ = value;
         } else if (id == kMaxFrameSize) {
            maxFrame_ = value;
         }
      }
      Frame(kSettings, kAck, 0, "");
      break;
   case kPing:
      if ((flags & kAck) == 0) {
         // The answer to a PING has to carry the same payload back.
         Frame(kPing, kAck, 0, payload);
      }
      break;
   case kWindowUpdate:
      if (payload.size() >= 4) {
         const int64_t increment = Word(payload, 0) & 0x7fffffff;
         if (stream == 0) {
            connectionWindow_ += increment;
         } else {
            auto found = streamWindows_.find(stream);
            if (found != streamWindows_.end()) {
               found->second += increment;
            }
         }
      }
      break;
   case kGoAway:
   default:
      break;
   }
}

void Http2Caller::TakeHeaderBlock(uint32_t stream, const std::string& block)
{
   // Every block is decoded, also of streams no longer followed: the
   // decoder's table follows the server's.
   auto found = answers_.find(stream);
   const auto* in = reinterpret_cast<const uint8_t*>(block.data());
   size_t left = block.size();
   for (;;) {
      nghttp2_nv field;
      int flags = 0;
      // The last argument says that the input is the whole block. Each call yields at most one
      // field, so the loop goes on from where the previous call stopped.
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      if (used < 0) {
         over_ = true;
         return;
      }
      in += used;
      left -= static_cast<size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && found != answers_.end()) {
         // The name and value are copied because the decoder's buffers hold them only for a short
         // time. Trailers are appended to the same head as the first block.
         found->second.head.emplace_back(std::string(reinterpret_cast<char*>(field.name), field.namelen),
                                         std::string(reinterpret_cast<char*>(field.value), field.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
         // Readies the decoder for the next block while keeping its table.
         nghttp2_hd_inflate_end_headers(inflater_);
         return;
      }
      if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) {
         return;
      }
   }
}

bool Http2Caller::WaitOnSocket(int limitMs)
{
   // POLLOUT is asked for only with unsent bytes, as an idle socket is nearly always writable and
   // the wait would return at once. Bodies waiting for window credit need only POLLIN, since that
   // credit arrives as a frame.
   pollfd wanted{fd_, static_cast<short>(POLLIN | (outSent_ < out_.size() ? POLLOUT : 0)), 0};
   return poll(&wanted, 1, limitMs) > 0;
}

// Returns a connected, blocking socket that the caller owns, or -1 with nothing left open.
// Connecting in non-blocking mode lets poll bound the wait to limitMs.
int ConnectLoopback(uint16_t port, int limitMs)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return -1;
   }
   int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(port);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      close(fd);
      return -1;
   }
   pollfd wanted{fd, POLLOUT, 0};
   int error = 0;
   socklen_t length = sizeof error;
   // A refused connection also wakes poll, so only SO_ERROR tells whether the connection was made.
   if (poll(&wanted, 1, limitMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
   }
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   return fd;
}

// Writes each field as a literal that is not indexed, so no block depends on an earlier one: "a"
// with "bc" becomes 00 01 61 02 62 63. Names and values must be shorter than 127 bytes, because
// each length is written as one byte, whose top bit marks Huffman coding and whose value 127
// announces further length bytes.
std::string Http2LiteralBlock(const Http2Fields& fields)
{
   std::string block;
   for (const auto& [name, value] : fields) {
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
   }
   return block;
}

} // namespace OvoCluster
