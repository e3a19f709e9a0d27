/*
 * Drives HTTP/2 server tests from both ends of a connection. On the client side a Peer writes one
 * JSON command per line to a Python child process and gathers the lines it prints into one growing
 * event list, which commands, waits and lookups all read. On the server side a connection filter
 * wraps each accepted stream in a TestTransport and records it with its session in a Captured, so
 * that a test can fail or hold the session's vectored writes and see whether the session is gone.
 * Peer has no lock and belongs to one thread; Notes, Captured and TestTransport lock their state
 * because several threads reach it.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <memory>
#include <mutex>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/Http2Support.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/ChildWithControlSocket.h"
#include "tests/support/TestEvent.h"

// HTTP/2 server tests: tests/lattix/http/http2_peer.py as a child process, a
// frame-level client that the test drives line by line, and helpers for
// frames written as raw bytes.

namespace Http2Test {

using Milliseconds = std::chrono::milliseconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Default bound of a wait on the peer. A wait returns as soon as its event is there, so the full
// time is spent only when the event does not come.
constexpr Milliseconds kEventLimit{15000};

inline std::string JsonString(const std::string& text)
{
   std::string out = "\"";
   // Where plain char is signed, 0xe9 would be negative, and %04x would then print it as ffffffe9.
   for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f) {
         // Six characters and the terminating null take 7 of the 8 bytes.
         char escaped[8];
         std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
         out += escaped;
      } else {
         out += static_cast<char>(c);
      }
   }
   return out + "\"";
}

inline std::string HexOf(const std::string& bytes)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string hex;
   // Unsigned, so that c >> 4 stays within 0 to 15 as an index into the digits.
   for (unsigned char c : bytes) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
   }
   return hex;
}

// Undoes HexOf. Digits are taken in pairs and a lone last one is dropped: "4a4" gives the single
// byte 0x4a. A pair such as "zz" makes std::stoi throw.
inline std::string FromHex(const std::string& hex)
{
   std::string bytes;
   // Adding on the left keeps the test right for an empty string, where size() - 1 would wrap
   // around to a huge number.
   for (size_t at = 0; at + 1 < hex.size(); at += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
   }
   return bytes;
}

// A frame's 9-octet header and payload as raw bytes.
inline std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
{
   std::string frame;
   // The header has 24 bits for the length, so a payload above 0xffffff octets would lose its
   // upper bits here. Six octets of payload on stream 1 give 00 00 06, then type and flags, then
   // 00 00 00 01.
   uint32_t length = static_cast<uint32_t>(payload.size());
   frame += static_cast<char>((length >> 16) & 0xff);
   frame += static_cast<char>((length >> 8) & 0xff);
   frame += static_cast<char>(length & 0xff);
   frame += static_cast<char>(type);
   frame += static_cast<char>(flags);
   // All 32 bits go out, highest octet first. The reserved top bit is not masked, so a caller can
   // set it.
   for (int shift = 24; shift >= 0; shift -= 8) {
      frame += static_cast<char>((stream >> shift) & 0xff);
   }
   return frame + payload;
}

// A SETTINGS frame with count entries (6 octets each), all
// SETTINGS_MAX_CONCURRENT_STREAMS: no library sends more than it knows.
inline std::string RawSettingsFrame(int count)
{
   std::string payload;
   for (int i = 0; i < count; ++i) {
      // The explicit length 6 is needed: built from the literal alone, the string would stop at
      // the first null byte and be empty. An entry is the identifier 3 in two octets and the value
      // 0x64, or 100, in four.
      payload += std::string("\x00\x03\x00\x00\x00\x64", 6);
   }
   // Type 4 is SETTINGS, which belongs to stream 0. With a count of 2 the payload has 12 octets.
   return RawFrame(4, 0, 0, payload);
}

// The request's pseudo-header fields and the fields given.
inline Fields Request(const std::string& method, const std::string& path, const Fields& more = {})
{
   // Pseudo-header fields come first because HTTP/2 wants them before regular ones. The fields in
   // more are appended and replace nothing, so passing ":path" there sends it twice.
   Fields fields{{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
   fields.insert(fields.end(), more.begin(), more.end());
   return fields;
}

// One line the peer printed, split into its words.
struct Event {
   std::string line;

   // Splits at every single blank: two blanks in a row give an empty word between them, and an
   // empty line gives one empty word.
   std::vector<std::string> Words() const
   {
      std::vector<std::string> words;
      size_t at = 0;
      // With <= a line that ends in a blank still yields its last, empty word: for "a " the second
      // round starts at 2, equal to the size.
      while (at <= line.size()) {
         size_t end = line.find(' ', at);
         if (end == std::string::npos) {
            end = line.size();
         }
         words.push_back(line.substr(at, end - at));
         at = end + 1;
      }
      return words;
   }
   // A line shorter than the prefix does not match. Callers end a prefix with a blank where a
   // number comes last, so that "header 1 " does not match stream 11.
   bool StartsWith(const std::string& prefix) const { return line.compare(0, prefix.size(), prefix) == 0; }
   bool Has(const std::string& text) const { return line.find(text) != std::string::npos; }
   // The text after "key=" up to the next blank (the rest of the line for "debug").
   std::string Value(const std::string& key) const
   {
      // The leading blank keeps a key from matching the tail of a longer one, and means that a key
      // is not found as the first word of the line. A missing key and an empty value both give "".
      size_t at = line.find(" " + key + "=");
      if (at == std::string::npos) {
         return "";
      }
      // Steps over the blank, the key and the "=". In " stream=5 end" the key "stream" is found at
      // 0, so the value starts at 8.
      at += key.size() + 2;
      size_t end = key == "debug" ? std::string::npos : line.find(' ', at);
      return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
   }
};

// The peer as a child process connected to 127.0.0.1:port.
class Peer {
public:
   explicit Peer(uint16_t port)
      : child_({"/usr/bin/python3", std::string(OVO_SOURCE_DIR) + "/tests/lattix/http/http2_peer.py",
                std::to_string(port)})
   {
      std::string line;
      // Reads the greeting directly, so it does not show up in Events(). A failed connection is
      // only noted here; the caller has to ask Connected().
      connected_ = child_.ReadLine(line, kEventLimit) && line == "connected";
   }

   bool Connected() const { return connected_; }

   // Sends one command and waits for its "ok"; events that come meanwhile are kept.
   bool Command(const std::string& json, const std::string& op)
   {
      if (!child_.Write(json + "\n")) {
         return false;
      }
      // Acknowledgements have a cursor of their own. Each "ok" line thus answers one command only,
      // and the place up to which the test has read events does not move while a command waits.
      return Scan([&op](const Event& event) { return event.line == "ok " + op; }, kEventLimit, ackCursor_);
   }

   // entries: the peer's own SETTINGS (identifier, value).
   bool Preface(bool withSettings = true, const std::vector<std::pair<int, uint32_t>>& entries = {})
   {
      // Becomes the inside of a JSON array: the entries (3, 100) and (4, 65535) give
      // [3,100],[4,65535].
      std::string list;
      for (const auto& entry : entries) {
         list += (list.empty() ? "" : ",") + std::string("[") + std::to_string(entry.first) + "," +
                 std::to_string(entry.second) + "]";
      }
      return Command(std::string("{\"op\":\"preface\",\"settings\":") + (withSettings ? "true" : "false") +
                        ",\"entries\":[" + list + "]}",
                     "preface");
   }
   bool Raw(const std::string& bytes) { return Command("{\"op\":\"raw\",\"hex\":\"" + HexOf(bytes) + "\"}", "raw"); }
   // count > 1: the same block on that many streams from stream on, 2 apart.
   bool Headers(uint32_t stream, const Fields& fields, bool endStream, int split = 0, int count = 1)
   {
      // Fields travel as an array of pairs, not as a JSON object, so their order and repeated
      // names survive.
      std::string json = "{\"op\":\"headers\",\"stream\":" + std::to_string(stream) +
                         ",\"count\":" + std::to_string(count) + ",\"headers\":[";
      for (size_t i = 0; i < fields.size(); ++i) {
         json += (i > 0 ? "," : "") + std::string("[") + JsonString(fields[i].first) + "," +
                 JsonString(fields[i].second) + "]";
      }
      json += "],\"end_stream\":" + std::string(endStream ? "true" : "false") +
              ",\"split\":" + std::to_string(split) + "}";
      return Command(json, "headers");
   }
   // Waits until the server's windows let every octet go.
   bool Data(uint32_t stream, size_t size, bool endStream, char byte = 'x')
   {
      // If the windows stay shut this returns false after kEventLimit. Use DataAsync when the test
      // itself must act before the octets can go.
      return Command("{\"op\":\"data\",\"stream\":" + std::to_string(stream) + ",\"size\":" + std::to_string(size) +
                        ",\"end_stream\":" + (endStream ? "true" : "false") + ",\"byte\":" +
                        JsonString(std::string(1, byte)) + "}",
                     "data");
   }
   bool DataText(uint32_t stream, const std::string& text, bool endStream)
   {
      return Command("{\"op\":\"data\",\"stream\":" + std::to_string(stream) + ",\"text\":" + JsonString(text) +
                        ",\"end_stream\":" + (endStream ? "true" : "false") + "}",
                     "data");
   }
   // Sends the data command without waiting: "ok data" comes once every octet left.
   bool DataAsync(uint32_t stream, size_t size, bool endStream)
   {
      // True means only that the command was written to the child.
      return child_.Write("{\"op\":\"data\",\"stream\":" + std::to_string(stream) + ",\"size\":" +
                          std::to_string(size) + ",\"end_stream\":" + (endStream ? "true" : "false") + "}\n");
   }
   bool WaitForDataSent(Milliseconds limit = kEventLimit)
   {
      // Each call takes the next "ok data" line in order, and this cursor also meets the lines
      // that answered Data and DataText.
      return Scan([](const Event& event) { return event.line == "ok data"; }, limit, dataCursor_);
   }
   bool Window(uint32_t stream, uint32_t increment)
   {
      return Command("{\"op\":\"window\",\"stream\":" + std::to_string(stream) + ",\"increment\":" +
                        std::to_string(increment) + "}",
                     "window");
   }
   bool Rst(uint32_t stream, uint32_t code)
   {
      return Command("{\"op\":\"rst\",\"stream\":" + std::to_string(stream) + ",\"code\":" + std::to_string(code) +
                        "}",
                     "rst");
   }
   bool AutoWindow(bool on)
   {
      return Command(std::string("{\"op\":\"autowindow\",\"on\":") + (on ? "true" : "false") + "}", "autowindow");
   }
   bool Close() { return Command("{\"op\":\"close\"}", "close"); }
   bool ShutdownWrite() { return Command("{\"op\":\"shut_wr\"}", "shut_wr"); }

   // Waits (bounded) for an event that matches; fromStart also looks at the
   // events seen already, otherwise only at those after the last match.
   bool WaitFor(const std::function<bool(const Event&)>& matches, Milliseconds limit = kEventLimit,
                bool fromStart = true)
   {
      // Searches with a local index, then moves cursor_ forwards only: with cursor_ at 7 and a
      // match at index 2, start ends at 3 and cursor_ stays 7. A failed search has gone through
      // the whole list, so it moves cursor_ to the end.
      if (fromStart) {
         size_t start = 0;
         bool found = Scan(matches, limit, start);
         cursor_ = std::max(cursor_, start);
         return found;
      }
      return Scan(matches, limit, cursor_);
   }
   bool WaitForLine(const std::string& prefix, Milliseconds limit = kEventLimit)
   {
      // Looks from the start, so a line printed long ago satisfies it at once and a second call
      // finds the same line. To wait for a further one, call WaitFor with fromStart false.
      return WaitFor([&prefix](const Event& event) { return event.StartsWith(prefix); }, limit);
   }
   // Takes in every event that arrives within the period.
   void Drain(Milliseconds period)
   {
      // Nothing matches, so the scan runs until the period is over or no more lines can be read.
      // It leaves cursor_ at the end of the list, and a later WaitFor with fromStart false sees
      // only newer events.
      WaitFor([](const Event&) { return false; }, period, false);
   }

   // Grows only while some wait is reading: lines the peer printed since the last wait are not in
   // it yet. A further wait may move the elements, so keep no reference to one across it.
   const std::vector<Event>& Events() const { return events_; }
   std::vector<Event> EventsStartingWith(const std::string& prefix) const
   {
      std::vector<Event> found;
      for (const Event& event : events_) {
         if (event.StartsWith(prefix)) {
            found.push_back(event);
         }
      }
      return found;
   }
   // The fields of the first header block of a stream that holds a final status
   // (or the first block when final is false).
   Fields HeadersOf(uint32_t stream, bool final = true) const
   {
      // Header lines are collected until the stream's "headers-end" line closes the block. A final
      // block is then returned, while an interim one is dropped and collecting starts anew: after
      // a 103 block and a 200 block, the fields of the 200 block come back.
      std::string prefix = "header " + std::to_string(stream) + " ";
      Fields fields;
      for (const Event& event : events_) {
         if (event.StartsWith(prefix)) {
            std::string rest = event.line.substr(prefix.size());
            // Only the first blank separates name from value, so values may hold blanks
            // themselves.
            size_t blank = rest.find(' ');
            fields.emplace_back(rest.substr(0, blank), blank == std::string::npos ? "" : rest.substr(blank + 1));
         } else if (event.StartsWith("headers-end " + std::to_string(stream) + " ")) {
            bool interim = false;
            for (const auto& field : fields) {
               interim = interim || (field.first == ":status" && field.second.size() == 3 && field.second[0] == '1');
            }
            if (!final || !interim) {
               return fields;
            }
            fields.clear();
         }
      }
      // Reached when no fitting block has ended: the result is then empty or holds the fields of a
      // block still under way.
      return fields;
   }
   // The body the stream ended with; false when it has not ended.
   bool BodyOf(uint32_t stream, std::string& body) const
   {
      // An empty body gives true and an empty string; only a stream without a "body" line gives
      // false, and body is then left as it was.
      std::string prefix = "body " + std::to_string(stream) + " ";
      for (const Event& event : events_) {
         if (event.StartsWith(prefix)) {
            body = FromHex(event.Value("hex"));
            return true;
         }
      }
      return false;
   }
   // Every frame line of that type for the stream.
   std::vector<Event> Frames(const std::string& type, int64_t stream = -1) const
   {
      std::vector<Event> found;
      for (const Event& event : events_) {
         // The blank after the number tells stream 1 from stream 11, and requires that "stream="
         // is not the last word of a frame line. A negative stream takes the frames of every
         // stream.
         if (event.StartsWith("frame " + type + " ") &&
             (stream < 0 || event.Has(" stream=" + std::to_string(stream) + " "))) {
            found.push_back(event);
         }
      }
      return found;
   }

private:
   // From at on; at ends after the match.
   bool Scan(const std::function<bool(const Event&)>& matches, Milliseconds limit, size_t& at)
   {
      // The deadline is fixed once, so a steady flow of other events can't prolong the wait.
      auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
         // Events already taken in are tried before the clock is looked at, so even a limit of
         // zero finds one that is there.
         for (; at < events_.size(); ++at) {
            if (matches(events_[at])) {
               // Stepping past the match keeps the same cursor from finding it twice.
               ++at;
               return true;
            }
         }
         auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
         std::string line;
         // The time left is checked first so that ReadLine gets a positive limit. On every failure
         // at equals the number of events, which WaitFor and Drain build on.
         if (left.count() <= 0 || !child_.ReadLine(line, left)) {
            return false;
         }
         events_.push_back(Event{line});
      }
   }

   OvoTest::ChildWithControlSocket child_;
   bool connected_ = false;
   // Only ever appended to: the three cursors below are indices into it, so removing or reordering
   // events would make them point at the wrong line.
   std::vector<Event> events_;
   size_t cursor_ = 0;
   size_t ackCursor_ = 0;
   size_t dataCursor_ = 0;
};

// The first field with exactly this name, case included. A missing field and an empty one look the
// same; CountOf tells them apart.
inline std::string FieldOf(const Fields& fields, const std::string& name)
{
   for (const auto& field : fields) {
      if (field.first == name) {
         return field.second;
      }
   }
   return "";
}

inline int CountOf(const Fields& fields, const std::string& name)
{
   int count = 0;
   for (const auto& field : fields) {
      count += field.first == name ? 1 : 0;
   }
   return count;
}

// Texts noted by handler threads, waited for by the test.
class Notes {
public:
   void Add(const std::string& text)
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         texts_.push_back(text);
      }
      // Raised after the text is stored, so once WaitFor(count) returns true at least that many
      // texts can be read.
      added_.Raise();
   }
   // True once count notes are there (ten seconds at most).
   bool WaitFor(int count = 1) { return added_.WaitFor(count); }
   std::vector<std::string> All()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return texts_;
   }
   std::string At(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // An index past the end gives a visible marker, so a comparison fails with a readable
      // message instead of reading out of bounds.
      return index < texts_.size() ? texts_[index] : "(none)";
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return texts_.size();
   }

private:
   std::mutex lock_;
   std::vector<std::string> texts_;
   OvoTest::TestEvent added_;
};

// The text of what the call throws; empty when it returns.
inline std::string FailureOf(const std::function<void()>& call)
{
   // Anything thrown that is not a std::exception passes on to the caller.
   try {
      call();
   } catch (const std::exception& error) {
      return error.what();
   }
   return "";
}

// A transport of the tests' own over an accepted stream: its writes fail, or
// are held back, on demand; everything else goes to the stream below.
class TestTransport : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   explicit TestTransport(const Lattix::Ref<Lattix::System::Stream>& inner) : inner_(inner) {}

   // Atomic because a test may switch it while another thread writes. It acts on AsyncWriteV
   // alone, as holding does; Write, WriteV and AsyncWrite go straight to the stream below.
   std::atomic<bool> failWrites{false};
   // The write time-out last armed; -2 before any.
   std::atomic<int64_t> writeTimeoutUs{-2};

   // While held, a write waits until ReleaseWrites.
   void HoldWrites()
   {
      std::lock_guard<std::mutex> guard(lock_);
      holding_ = true;
   }
   void ReleaseWrites()
   {
      std::vector<struct iovec> buffers;
      WriteCallback callback;
      {
         // Ending the hold and taking out the held write are one step under the lock, so a write
         // started meanwhile is either taken here or passes by itself.
         std::lock_guard<std::mutex> guard(lock_);
         holding_ = false;
         buffers.swap(heldBuffers_);
         callback.swap(heldCallback_);
      }
      if (callback) {
         // Called without the lock: the completion may start the next AsyncWriteV, which locks the
         // same mutex.
         Pass(buffers, callback);
      }
   }
   // Writes started (the one held included).
   int WriteCount() { return writes_.Count(); }
   // Counts vectored asynchronous writes since construction, failed ones included.
   bool WaitForWrites(int count) { return writes_.WaitFor(count); }
   bool IsHolding()
   {
      std::lock_guard<std::mutex> guard(lock_);
      // True once a write is actually waiting, not merely after HoldWrites.
      return static_cast<bool>(heldCallback_);
   }

   void Write(const char* data, int32_t length) override { inner_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { inner_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      inner_->AsyncWrite(data, length, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      // Raised before the write's fate is decided, so a waiter may wake slightly before the write
      // is held; IsHolding tells when it is.
      writes_.Raise();
      if (failWrites.load()) {
         Lattix::Ref<TestTransport> self(this);
         // The failure is reported through the thread pool, so the callback does not run inside
         // the caller's own AsyncWriteV. The captured reference keeps this transport alive until
         // then.
         Lattix::Http::Http2ThreadPool()->ScheduleIOCompletion(
            new Lattix::IOException("test transport write failure"), 0,
            [self, callback](Lattix::Exception* error, int32_t) { callback(self.Get(), error); });
         return;
      }
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (holding_) {
            // There is room for one held write; a second would replace it, so the user must have
            // at most one outstanding. Only the iovec entries are copied, and the memory they
            // point to must stay valid until the callback.
            heldBuffers_ = buffers;
            heldCallback_ = callback;
            return;
         }
      }
      Pass(buffers, callback);
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      Lattix::Ref<TestTransport> self(this);
      // The callback is given this transport, not the inner stream, so its user sees the stream it
      // started the read on.
      inner_->AsyncRead(buffer, size, [self, callback](Lattix::System::Stream*, Lattix::Exception* error,
                                                       int32_t count) { callback(self.Get(), error, count); });
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      writeTimeoutUs.store(timeoutMicros);
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override { inner_->Close(); }
   bool GetBindingInfo(const std::type_info& expectedType, Lattix::Ref<Lattix::System::BindingInfo>& local,
                       Lattix::Ref<Lattix::System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }
   std::string ToString() const override { return "<test transport " + inner_->ToString() + ">"; }

protected:
   // Not public, so a transport can't be a local variable or be deleted directly from outside.
   ~TestTransport() override = default;

private:
   void Pass(const std::vector<struct iovec>& buffers, const WriteCallback& callback)
   {
      Lattix::Ref<TestTransport> self(this);
      inner_->AsyncWriteV(buffers, [self, callback](Lattix::System::Stream*, Lattix::Exception* error) {
         callback(self.Get(), error);
      });
   }

   Lattix::Ref<Lattix::System::Stream> inner_;
   std::mutex lock_;
   bool holding_ = false;
   std::vector<struct iovec> heldBuffers_;
   // Set and taken together with heldBuffers_ under lock_; an empty callback means that no write
   // is held.
   WriteCallback heldCallback_;
   OvoTest::TestEvent writes_;
};

// The sessions and transports a test's own connection filter made, in order.
struct Captured {
   std::mutex lock;
   // Weak, so that recording a session does not keep it alive; otherwise SessionGone could not
   // become true.
   std::vector<std::weak_ptr<Lattix::Http::Http2Session>> sessions;
   // Strong, so a test can still reach a transport after its session is gone. Both lists grow
   // under one lock, so an index names the same connection in each.
   std::vector<Lattix::Ref<TestTransport>> transports;
   OvoTest::TestEvent made;

   std::shared_ptr<Lattix::Http::Http2Session> Session(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock);
      return index < sessions.size() ? sessions[index].lock() : nullptr;
   }
   bool SessionGone(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock);
      // False for a session not made yet, whereas Session() gives null in both cases.
      return index < sessions.size() && sessions[index].expired();
   }
   Lattix::Ref<TestTransport> Transport(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock);
      return index < transports.size() ? transports[index] : nullptr;
   }
};

// A connection filter that puts every connection on a TestTransport and
// creates its HTTP/2 session itself (HTTP/1.1 octets close the connection), so
// the test can reach both.
inline Lattix::Http::ConnectionFilter CapturingFilter(const std::shared_ptr<Captured>& captured)
{
   using Lattix::Http::Http2Session;
   return [captured](const Lattix::Ref<Lattix::System::Stream>& accepted,
                     const Lattix::Ref<Lattix::Http::HttpSvcConfig>&,
                     const Lattix::Ref<Lattix::Http::Http2SvcConfig>& http2Config,
                     const Lattix::Ref<Lattix::Service::Logger>& logger,
                     const std::shared_ptr<Lattix::Http::RequestHandlerMap>& handlers,
                     const Lattix::Ref<Lattix::Http::RequestHandler>& defaultHandler) {
      Lattix::Ref<TestTransport> transport(new TestTransport(accepted));
      Lattix::Ref<Lattix::System::Stream> stream(transport.Get());
      auto http1 = [stream](const char*, size_t) { stream->Close(); };
      // Captures by value because the choice of protocol may come after the filter has returned,
      // when references to its parameters would dangle.
      auto http2 = [=](const char* octets, size_t length) {
         std::shared_ptr<Http2Session> session =
            Http2Session::Create(stream, http2Config, logger, handlers, defaultHandler);
         {
            std::lock_guard<std::mutex> guard(captured->lock);
            captured->sessions.push_back(session);
            captured->transports.push_back(transport);
         }
         // Raised once both lists hold the connection, and before any input is processed, so the
         // session can be found by the time a handler runs. The lock is free again by then.
         captured->made.Raise();
         // The octets read while choosing the protocol are handed on; without this the session
         // would miss the start of the client's preface.
         session->ProcessInput(octets, length);
      };
      auto selector = std::make_shared<Lattix::Http::ProtocolSelector<Lattix::System::Stream>>(stream, logger,
                                                                                             http1, http2);
      selector->AsyncSelectProtocol();
   };
}

// HTTP/2 services on loopback TCP: those of the HTTP server tests, and those
// with a test's own connection filter.
class Http2Suite : public HttpTest::HttpServiceSuite {
protected:
   void TearDown() override
   {
      for (const Lattix::Ref<Lattix::Http::HttpSvc>& service : filtered_) {
         service->Stop();
      }
      filtered_.clear();
      HttpServiceSuite::TearDown();
   }

   // A started TCP service with the filter and the handlers.
   Lattix::Ref<Lattix::Http::HttpSvc> StartFilteredService(
      const Lattix::Http::ConnectionFilter& filter, const HandlerTable& handlers,
      const Lattix::Ref<Lattix::Http::RequestHandler>& defaultHandler = nullptr)
   {
      OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA);
      Lattix::Ref<Lattix::Http::HttpSvc> service = Lattix::Http::CreateHttpSvcWithFilter(
         MakeListener(HttpTest::Transport::TCP), nullptr, Lattix::Http::GetDefaultSecurityHeaders(), filter);
      // Noted before it is set up and started, so TearDown stops it even when a later step throws.
      filtered_.push_back(service);
      for (const auto& entry : handlers) {
         service->AddRequestHandler(entry.first, entry.second);
      }
      if (!defaultHandler.IsNull()) {
         service->SetDefaultRequestHandler(defaultHandler);
      }
      // Started last, so the first connection already finds every handler in place.
      service->Start();
      return service;
   }

   // A peer connected to the last service, its preface and SETTINGS sent.
   std::unique_ptr<Peer> OpenPeer()
   {
      std::unique_ptr<Peer> peer(new Peer(servicePort));
      if (!peer->Connected() || !peer->Preface()) {
         // Records the failure without ending the test. The peer returned is not null either way.
         ADD_FAILURE() << "no peer";
      }
      return peer;
   }

private:
   std::vector<Lattix::Ref<Lattix::Http::HttpSvc>> filtered_;
};

} // namespace Http2Test
