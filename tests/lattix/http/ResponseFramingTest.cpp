/*
 * Checks which bytes a response puts on the wire and how it marks the end of a body: by
 * Content-Length, by chunks or by closing the connection. Most tests open an Exchange, drive its
 * response directly, and compare the recorded writes and the close flags of the completions with
 * literal expectations. One test sends requests to a running service instead, so that the request
 * picks the framing. The expected bytes depend on the process-wide buffer size, so a test that
 * changes it must put the default back before the next one runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "tests/lattix/http/ResponseTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::Http::ClientCapabilities;
using Lattix::Http::GetHttpStatus;
using Lattix::Http::ResponseImpl;
using ResponseTest::AsyncResult;
using ResponseTest::Head;
using ResponseTest::Pattern;

// With the default buffer one block holds 14280 body bytes, so 20000 bytes make one full block and
// 5720 more. In hexadecimal, as chunk sizes are written, these are 37C8 (3*4096 + 7*256 + 200) and
// 1658 (4096 + 6*256 + 88). Another default size would move the split and change the literals in
// the cases below.
const std::string kBody20000 = Pattern(20000);
const std::string kFirstBlock = kBody20000.substr(0, 14280);
const std::string kSecondBlock = kBody20000.substr(14280);

class ResponseFraming : public ResponseTest::ResponseSuite {
public:
   // Body bytes go in through Write, or through AsyncWrite waited for.
   enum class Mode { SYNC, ASYNC };

   // Passes the bytes on by the path that mode_ selects. The asynchronous branch waits for its
   // outcome, so in both modes a case can look at the response as soon as Put returns.
   void Put(ResponseImpl* response, const std::string& bytes)
   {
      if (mode_ == Mode::SYNC) {
         response->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
         return;
      }
      AsyncResult result = AsyncPut(response, bytes);
      EXPECT_FALSE(result.error.failed) << result.error.message;
      EXPECT_TRUE(result.afterReturn);
   }

   // Googletest builds a new fixture for each test, so a test that changes the mode leaves nothing
   // behind for the next.
   Mode mode_ = Mode::SYNC;
};

// The framing the response chooses, block by block, and what the connection is told.
TEST_F(ResponseFraming, BlocksAndFramingByClientAndPresetLength)
{
   struct Case {
      const char* name;
      ClientCapabilities client;
      std::function<void(ResponseFraming&, ResponseImpl*)> handler;  // runs before Complete
      // Counted after the handler and before Complete, these two tell whether a block left early.
      // A completion at that point means that the response finished by itself, as it does when the
      // preset length is reached.
      size_t writesBeforeComplete;
      size_t completionsBeforeComplete;
      std::vector<std::string> writes;
      std::vector<bool> completions;
      bool joined;  // compare only the bytes of all writes (the whole body in chunks of the buffer)
   };
   using R = ResponseImpl*;
   using F = ResponseFraming&;
   // The rule behind the table: a body that is whole when the head goes out gets a Content-Length,
   // apart from the 204, which has none. A body streamed earlier uses the preset length if there
   // is one, chunks if the client understands them, and otherwise runs to the end of the
   // connection, which then must close. A client that needs a length is sent nothing before
   // Complete.
   const Case cases[] = {
      {"100 bytes", ResponseTest::kHttp11, [](F t, R r) { t.Put(r, Pattern(100)); }, 0, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 100"}) + Pattern(100)}, {false}, false},
      {"preset 100, 100 written", ResponseTest::kHttp11,
       [](F t, R r) {
          // The hundredth byte reaches the preset length, so the response sends itself during Put
          // and the Complete calls that follow find nothing left to do.
          r->SetContentLength(100);
          t.Put(r, Pattern(100));
       },
       1, 1, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 100"}) + Pattern(100)}, {false}, false},
      {"20000 bytes to HTTP/1.1", ResponseTest::kHttp11, [](F t, R r) { t.Put(r, kBody20000); }, 1, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Transfer-Encoding: chunked"}) + "37C8\r\n" + kFirstBlock +
           "\r\n",
        "1658\r\n" + kSecondBlock + "\r\n0\r\n\r\n"},
       {false}, false},
      {"20000 bytes to HTTP/1.0", ResponseTest::kHttp10, [](F t, R r) { t.Put(r, kBody20000); }, 1, 0,
       {Head("200 OK", {"Connection: close"}) + kFirstBlock, kSecondBlock}, {true}, false},
      {"20000 bytes to HTTP/1.0 with Keep-Alive", ResponseTest::kHttp10KeepAlive,
       [](F t, R r) { t.Put(r, kBody20000); }, 1, 0,
       {Head("200 OK", {"Connection: close"}) + kFirstBlock, kSecondBlock}, {true}, false},
      {"100 bytes to HTTP/1.0 with Keep-Alive", ResponseTest::kHttp10KeepAlive,
       [](F t, R r) { t.Put(r, Pattern(100)); }, 0, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 100"}) + Pattern(100)}, {false}, false},
      {"preset 20000 to HTTP/1.1", ResponseTest::kHttp11,
       [](F t, R r) {
          r->SetContentLength(20000);
          t.Put(r, kBody20000);
       },
       2, 1, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 20000"}) + kFirstBlock, kSecondBlock},
       {false}, false},
      {"204 without a body", ResponseTest::kHttp11, [](F, R r) { r->SetStatus(GetHttpStatus(204)); }, 0, 0,
       {Head("204 No Content", {"Connection: Keep-Alive"})}, {false}, false},
      {"304 with a preset length", ResponseTest::kHttp11,
       [](F, R r) {
          // The length of a 304 describes the body that a 200 would have had, so the preset 7 must
          // survive although no body byte is written. The HEAD case below needs the same for its
          // 500.
          r->SetStatus(GetHttpStatus(304));
          r->SetContentLength(7);
       },
       0, 0, {Head("304 Not Modified", {"Connection: Keep-Alive", "Content-Length: 7"})}, {false}, false},
      {"200 without a body", ResponseTest::kHttp11, [](F, R) {}, 0, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 0"})}, {false}, false},
      {"200 without a body to HTTP/1.0", ResponseTest::kHttp10, [](F, R) {}, 0, 0,
       {Head("200 OK", {"Connection: close", "Content-Length: 0"})}, {true}, false},
      {"HEAD answer: preset 500, nothing written", ResponseTest::kHttp11, [](F, R r) { r->SetContentLength(500); },
       0, 0, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 500"})}, {false}, false},
      {"preset 100, 60 written", ResponseTest::kHttp11,
       [](F t, R r) {
          // Only 60 of the 100 announced bytes arrive. The head is still unsent at Complete, so
          // the length is corrected to 60; keeping 100 would leave the client waiting for 40 bytes
          // that never come.
          r->SetContentLength(100);
          t.Put(r, Pattern(60));
       },
       0, 0, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 60"}) + Pattern(60)}, {false}, false},
      {"FlushToStream after 10 bytes", ResponseTest::kHttp11,
       [](F t, R r) {
          // The flush sends the head before the end of the body is known, hence chunks: 10 bytes
          // give the size line A. Nothing is buffered at Complete, so the terminal chunk is a
          // write of its own.
          t.Put(r, Pattern(10));
          r->FlushToStream();
       },
       1, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Transfer-Encoding: chunked"}) + "A\r\n" + Pattern(10) + "\r\n",
        "0\r\n\r\n"},
       {false}, false},
      {"FlushToStream twice, then more bytes", ResponseTest::kHttp11,
       [](F t, R r) {
          t.Put(r, Pattern(10));
          r->FlushToStream();
          // The second flush finds an empty buffer and must write nothing: a chunk of size 0 would
          // end the body before the next 17 bytes (hexadecimal 11).
          r->FlushToStream();
          t.Put(r, Pattern(17, 10));
       },
       1, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Transfer-Encoding: chunked"}) + "A\r\n" + Pattern(10) + "\r\n",
        "11\r\n" + Pattern(17, 10) + "\r\n0\r\n\r\n"},
       {false}, false},
      {"FlushToStream on an empty buffer", ResponseTest::kHttp11, [](F, R r) { r->FlushToStream(); }, 0, 0,
       {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 0"})}, {false}, false},
      {"FlushToStream to HTTP/1.0", ResponseTest::kHttp10,
       [](F t, R r) {
          // An HTTP/1.0 client gets bare bytes. Complete then has neither buffered data nor a
          // terminal chunk to send, so it adds no write, just the completion with close.
          t.Put(r, Pattern(10));
          r->FlushToStream();
       },
       1, 0, {Head("200 OK", {"Connection: close"}) + Pattern(10)}, {true}, false},
      {"FlushToStream at the preset length", ResponseTest::kHttp11,
       [](F t, R r) {
          // 10 flushed bytes and 20 more add up to the preset 30, so the second Put completes the
          // response: the total includes bytes that have already left the buffer.
          r->SetContentLength(30);
          t.Put(r, Pattern(10));
          r->FlushToStream();
          t.Put(r, Pattern(20, 10));
       },
       2, 1, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 30"}) + Pattern(10), Pattern(20, 10)},
       {false}, false},
      {"handler's close kept: last block", ResponseTest::kHttp11,
       [](F t, R r) {
          r->SetHeader("Connection", "close");
          t.Put(r, Pattern(100));
       },
       0, 0, {Head("200 OK", {"Connection: close", "Content-Length: 100"}) + Pattern(100)}, {true}, false},
      {"handler's close kept: chunked", ResponseTest::kHttp11,
       [](F t, R r) {
          r->SetHeader("Connection", "close");
          t.Put(r, kBody20000);
       },
       1, 0,
       {Head("200 OK", {"Connection: close", "Transfer-Encoding: chunked"}) + "37C8\r\n" + kFirstBlock + "\r\n",
        "1658\r\n" + kSecondBlock + "\r\n0\r\n\r\n"},
       {true}, false},
      {"handler's close replaced: streamed with a preset length", ResponseTest::kHttp11,
       [](F t, R r) {
          // Here the handler's field does not survive: streaming against a preset length writes
          // Keep-Alive, and the completion is false to match the head.
          r->SetHeader("Connection", "close");
          r->SetContentLength(20000);
          t.Put(r, kBody20000);
       },
       2, 1, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 20000"}) + kFirstBlock, kSecondBlock},
       {false}, false},
      {"handler's Keep-Alive replaced: streamed to the end of the connection", ResponseTest::kHttp10KeepAlive,
       [](F t, R r) {
          // Without a length or chunks just the end of the connection can end the body, so the
          // handler's Keep-Alive has to give way to close.
          r->SetHeader("Connection", "Keep-Alive");
          t.Put(r, kBody20000);
       },
       1, 0, {Head("200 OK", {"Connection: close"}) + kFirstBlock, kSecondBlock}, {true}, false},
      {"status reasons of the table", ResponseTest::kHttp11, [](F, R r) { r->SetStatus(GetHttpStatus(415)); }, 0, 0,
       {Head("415 Unsuppored Media Type", {"Connection: Keep-Alive", "Content-Length: 0"})}, {false}, false},
      {"whole body held for a client that needs a length", ResponseTest::kNeedsLength,
       [](F t, R r) {
          // 30000 bytes are more than two blocks, and still neither the full buffer nor the flush
          // may send anything, because the head needs the final length, 30000 + 10000.
          t.Put(r, Pattern(30000));
          r->FlushToStream();
          t.Put(r, Pattern(10000, 30000));
       },
       0, 0, {Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 40000"}) + Pattern(40000)}, {false},
       true},
   };
   for (Mode mode : {Mode::SYNC, Mode::ASYNC}) {
      mode_ = mode;
      for (const Case& c : cases) {
         SCOPED_TRACE(std::string(c.name) + (mode == Mode::SYNC ? " (Write)" : " (AsyncWrite)"));
         Exchange exchange;
         Open(exchange, c.client);
         ResponseImpl* response = exchange.response.Get();
         c.handler(*this, response);
         EXPECT_EQ(c.writesBeforeComplete, exchange.stream->Writes().size());
         EXPECT_EQ(c.completionsBeforeComplete, exchange.Completions().size());
         // The second call must add neither a write nor a completion, which the comparisons below
         // would show.
         response->Complete();
         response->Complete();
         EXPECT_TRUE(response->IsComplete());
         std::vector<std::string> writes = exchange.Writes();
         if (c.joined) {
            std::string all;
            for (const std::string& write : writes) {
               all += write;
            }
            EXPECT_EQ(c.writes.at(0), all);
         } else {
            EXPECT_EQ(c.writes, writes);
         }
         EXPECT_EQ(c.completions, exchange.Completions());
         std::string received = exchange.Received();
         EXPECT_EQ(exchange.stream->Written(), received);
         // When the last completion says close, the client must really see its connection end, or
         // a body without a length would have no end for it.
         if (!c.completions.empty() && c.completions.back()) {
            EXPECT_TRUE(ResponseTest::PeerClosed(exchange.client.Descriptor()));
         }
      }
   }
}

// Each step of the body path leaves its line on the service's logger, in order.
TEST_F(ResponseFraming, BodyPathLogsEachStep)
{
   struct Case {
      const char* name;
      ClientCapabilities client;
      std::function<void(ResponseImpl*)> handler;  // runs before Complete
      std::vector<std::string> lines;
   };
   const std::string client11 =
      "HTTP Response: Client: NeedsContentLength: false UnderstandsChunking: true CanKeepAlive: true";
   // In the chunked case the chunk header is 6 bytes, four hexadecimal digits and CRLF, the footer
   // is the 2 bytes of a CRLF, and the terminal chunk takes 5. The last write is therefore 6 +
   // 5720 + 2 + 5 = 5733 bytes.
   const Case cases[] = {
      {"chunked in two blocks", ResponseTest::kHttp11,
       [](ResponseImpl* r) { r->Write(kBody20000.data(), static_cast<int32_t>(kBody20000.size())); },
       {client11 + " (PresetContentLength -1)", "HTTP Response: SetKeepAlive(true)",
        "HTTP Response: Flush(lastBlock = false)", "HTTP Response: Setting chunking to true",
        "HTTP Response: Prepend chunk header (6 bytes)", "HTTP Response: Header size is ",
        "HTTP Response: Footer (2 bytes)", "HTTP Response: Writing ",
        "HTTP Response: Complete (processed 20000 bytes)", "HTTP Response: Flush(lastBlock = true)",
        "HTTP Response: Prepend chunk header (6 bytes)", "HTTP Response: Footer (2 bytes)",
        "HTTP Response: Terminal chunk (5 bytes)", "HTTP Response: Writing 5733 bytes to stream"}},
      {"preset length completes itself", ResponseTest::kHttp11,
       [](ResponseImpl* r) {
          // The client line follows the first two calls because it is logged when the first bytes
          // are written, and by then it shows the preset length 3. The length line appears twice,
          // once for the handler's call and once during the last flush.
          r->FlushToStream();
          r->SetContentLength(3);
          r->Write("abc", 3);
       },
       {"HTTP Response: FlushToStream: Empty buffer", "HTTP Response: Setting Content-Length: 3",
        client11 + " (PresetContentLength 3)", "HTTP Response: SetKeepAlive(true)",
        "HTTP Response: Auto-completing at 3/3 bytes; ", "HTTP Response: Flush(lastBlock = true)",
        "HTTP Response: Setting Content-Length: 3", "HTTP Response: Header size is ",
        "HTTP Response: Writing ", "HTTP Response: Complete (processed 3 bytes)"}},
      {"streamed to an HTTP/1.0 client", ResponseTest::kHttp10,
       [](ResponseImpl* r) {
          r->Write("abc", 3);
          r->FlushToStream();
       },
       {"HTTP Response: Client: NeedsContentLength: false UnderstandsChunking: false CanKeepAlive: false "
        "(PresetContentLength -1)",
        "HTTP Response: SetKeepAlive(false)", "HTTP Response: FlushToStream ...",
        "HTTP Response: Flush(lastBlock = false)", "HTTP Response: Setting chunking to false",
        "HTTP Response: SetKeepAlive(false)", "HTTP Response: Header size is ", "HTTP Response: Writing "}},
      {"client that needs a length", ResponseTest::kNeedsLength,
       [](ResponseImpl* r) {
          r->Write("abc", 3);
          r->FlushToStream();
       },
       {"HTTP Response: Client: NeedsContentLength: true", "HTTP Response: FlushToStream: Client needs a "
                                                           "Content-Length header"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, c.client);
      // Taking the log's length after Open leaves out what earlier cases and the opening itself
      // have logged.
      size_t from = LogText().size();
      c.handler(exchange.response.Get());
      exchange.response->Complete();
      std::string text = LogText().substr(from);
      size_t at = 0;
      for (const std::string& line : c.lines) {
         // Each search starts behind the previous hit, so a line listed twice must occur twice,
         // while other lines may stand in between. The ASSERT ends the test at the first gap,
         // since no sensible start for the next search could be derived from npos.
         size_t found = text.find(line, at);
         ASSERT_NE(std::string::npos, found) << "missing in order: " << line << "\n" << text;
         at = found + line.size();
      }
   }
}

// The process-wide buffer size sets the block size: 3000 - 2048 - 16 bytes per block.
TEST_F(ResponseFraming, BufferSizeSetsTheBlock)
{
   Lattix::Http::SetResponseBufferSize(3000);
   // Puts the default back however the test is left, an exception included. Declared before the
   // exchange, it is destroyed after it, so the size does not change back while the response
   // exists.
   struct Restore {
      ~Restore() { Lattix::Http::SetResponseBufferSize(Lattix::Http::DEFAULT_RESPONSE_BUFFER_SIZE); }
   } restore;
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   std::string body = Pattern(2000);
   exchange.response->Write(body.data(), static_cast<int32_t>(body.size()));
   exchange.response->Complete();
   // 936 is 3A8 in hexadecimal. Two full blocks take 1872 of the 2000 bytes; the remaining 128
   // (hexadecimal 80) share the last write with the terminal chunk.
   std::vector<std::string> expected = {
      Head("200 OK", {"Connection: Keep-Alive", "Transfer-Encoding: chunked"}) + "3A8\r\n" + body.substr(0, 936) +
         "\r\n",
      "3A8\r\n" + body.substr(936, 936) + "\r\n",
      "80\r\n" + body.substr(1872) + "\r\n0\r\n\r\n",
   };
   EXPECT_EQ(expected, exchange.Writes());
   EXPECT_EQ(exchange.stream->Written(), exchange.Received());
}

TEST(ResponseFramingDeathTest, BufferSizeOfTheReserveAndLessIsRefused)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style makes a death test run its statement in a child process started afresh,
   // so a panic there leaves this process and its buffer size alone. The calls pin the limit: 2088
   // is refused, 2089 accepted.
   OVO_EXPECT_PANIC(Lattix::Http::SetResponseBufferSize(2088), "ASSERT lattix/http/Response\\.cpp:");
   OVO_EXPECT_PANIC(Lattix::Http::SetResponseBufferSize(-1), "ASSERT lattix/http/Response\\.cpp:");
   Lattix::Http::SetResponseBufferSize(2089);
   EXPECT_EQ(2089, Lattix::Http::GetResponseBufferSize());
   // Other tests in the same process expect blocks of 14280 bytes.
   Lattix::Http::SetResponseBufferSize(Lattix::Http::DEFAULT_RESPONSE_BUFFER_SIZE);
}

// A client that needs a Content-Length gets the whole body at once, up to the service's maximum.
TEST_F(ResponseFraming, WholeBodyBufferedUpToTheMaximum)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kNeedsLength, MakeConfig(1000));
   ResponseImpl* response = exchange.response.Get();
   std::string first = Pattern(600);
   response->Write(first.data(), 600);
   // 600 buffered bytes and 401 more would be 1001, one above the maximum. A refused write must
   // leave the buffer and its count untouched, or the later 400 bytes would not bring the total to
   // exactly 1000.
   EXPECT_EQ("Write would exceeded maximum buffered response size",
             ResponseTest::IoFailure([&]() { response->Write(first.data(), 401); }));
   EXPECT_NE(std::string::npos,
             LogText().find("Response body length exceeds configured maximum, 1000, for a client  that "
                             "requires Content-Length; "));
   AsyncResult refused = AsyncPut(response, Pattern(401));
   EXPECT_EQ("Write would exceeded maximum buffered response size", refused.error.message);
   EXPECT_TRUE(refused.afterReturn);
   // Up to the maximum exactly is accepted; nothing went out before Complete.
   response->Write(first.data(), 400);
   EXPECT_TRUE(exchange.stream->Writes().empty());
   response->Complete();
   EXPECT_EQ(Head("200 OK", {"Connection: Keep-Alive", "Content-Length: 1000"}) + first + first.substr(0, 400),
             ResponseTest::WithoutDate(exchange.stream->Written()));
}

// AsyncWrite never completes inside itself, and reports misuse of a finished response.
TEST_F(ResponseFraming, AsyncWriteCompletesAfterItReturned)
{
   struct Case {
      const char* name;
      std::function<void(ResponseImpl*)> before;
      std::string bytes;
      std::string error;
   };
   const Case cases[] = {
      {"0 bytes", [](ResponseImpl*) {}, "", ""},
      {"bytes that fit the buffer", [](ResponseImpl*) {}, Pattern(10), ""},
      {"on a complete response", [](ResponseImpl* r) { r->Complete(); }, Pattern(10),
       "response has been sent already and completed; cannot write more"},
      {"0 bytes on a complete response", [](ResponseImpl* r) { r->Complete(); }, "",
       "response has been sent already and completed; cannot write more"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      c.before(exchange.response.Get());
      // Counted after the preparation, because Complete has already sent a head by then. No case
      // may add a write: ten bytes stay in the buffer and a finished response takes none.
      size_t writes = exchange.stream->Writes().size();
      AsyncResult result = AsyncPut(exchange.response.Get(), c.bytes);
      EXPECT_TRUE(result.afterReturn);
      // The completion comes from a pool thread even when there is nothing to wait for, so a
      // caller that starts its next write from there does not nest deeper with each one.
      EXPECT_TRUE(result.onPoolThread);
      EXPECT_TRUE(result.sameResponse);
      EXPECT_EQ(c.error, result.error.message);
      EXPECT_EQ(writes, exchange.stream->Writes().size());
      // A new AsyncWrite is accepted once the completion has run.
      AsyncResult again = AsyncPut(exchange.response.Get(), "");
      EXPECT_EQ(c.error, again.error.message);
   }
}

// A stream that fails under an asynchronous flush leaves the response in error.
TEST_F(ResponseFraming, FailedAsyncFlushLeavesTheResponseInError)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   ResponseImpl* response = exchange.response.Get();
   EXPECT_FALSE(AsyncPut(response, Pattern(10)).error.failed);
   // Closing the stream beneath the recorder makes the next flush fail. The 10 bytes before it
   // were just buffered, so it takes a body larger than one block to meet the failure.
   exchange.stream->Inner()->Close();
   AsyncResult failed = AsyncPut(response, kBody20000);
   EXPECT_TRUE(failed.error.failed);
   EXPECT_TRUE(failed.afterReturn);
   // After a failed asynchronous flush the response counts as complete although the connection was
   // told nothing. A synchronous failure, tested further down, leaves IsComplete false.
   EXPECT_TRUE(response->IsComplete());
   EXPECT_TRUE(exchange.Completions().empty());

   EXPECT_EQ("Cannot complete -- response is in error state", ResponseTest::IoFailure([&]() { response->Complete(); }));
   EXPECT_EQ("response has been sent already and completed; cannot write more",
             ResponseTest::IoFailure([&]() { response->Write("x", 1); }));
   EXPECT_EQ("response has been sent already and completed; cannot write more", AsyncPut(response, "x").error.message);
   size_t writes = exchange.stream->Writes().size();
   response->FlushToStream();
   EXPECT_EQ(writes, exchange.stream->Writes().size());
   EXPECT_TRUE(exchange.Completions().empty());
}

// A head that does not fit the 2048 bytes in front of the body fails the flush
// before anything is put in front of the body; the response can still be answered.
TEST_F(ResponseFraming, HeadBeyondTheReserveFailsTheFlush)
{
   // The head's length without the padding field's value, for each framing.
   auto headLength = [this](bool chunked) {
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      // The empty field is part of the measured head, so each byte of padding added later
      // lengthens the head by exactly one.
      exchange.response->SetHeader("X-Pad", "");
      std::string body = chunked ? kBody20000 : Pattern(10);
      exchange.response->Write(body.data(), static_cast<int32_t>(body.size()));
      exchange.response->Complete();
      std::string first = exchange.stream->Writes().at(0);
      // Subtracts what follows the head in the first write: the size line (6), the block (14280)
      // and its CRLF (2), or just the 10 body bytes. The write is taken raw from the stream
      // because the Date field takes up room in the reserve too.
      return first.size() - (chunked ? 6 + 14280 + 2 : 10);
   };
   const size_t lastBlockHead = headLength(false);
   const size_t chunkedHead = headLength(true);

   struct Case {
      const char* name;
      bool chunked;
      size_t headBytes;  // the head with the padding; a chunked head shares the reserve with "37C8\r\n"
      bool fits;
   };
   // The cases stand on both sides of the limit. For a chunked head the size line counts as well:
   // 2042 + 6 is exactly 2048, 2043 + 6 is one too many.
   const Case cases[] = {
      {"last block: 2048 bytes", false, 2048, true},
      {"last block: 2049 bytes", false, 2049, false},
      {"last block: far beyond", false, 5000, false},
      {"chunked: head and size line take 2048 bytes", true, 2042, true},
      {"chunked: head fits, size line does not", true, 2043, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange exchange;
      Open(exchange, ResponseTest::kHttp11);
      ResponseImpl* response = exchange.response.Get();
      size_t base = c.chunked ? chunkedHead : lastBlockHead;
      // headBytes must not be below the measured base: the subtraction is unsigned and would ask
      // for an enormous string.
      std::string pad(c.headBytes - base, 'p');
      response->SetHeader("X-Pad", pad);
      std::string body = c.chunked ? kBody20000 : Pattern(10);
      // The two framings fail in different calls, so both calls are watched: a chunked head is
      // needed once Write has filled the first block, a last-block head not before Complete.
      // IoFailure yields an empty string when nothing fails.
      std::string failure = ResponseTest::IoFailure([&]() {
         response->Write(body.data(), static_cast<int32_t>(body.size()));
         response->Complete();
      });
      if (c.fits) {
         EXPECT_EQ("", failure);
         EXPECT_EQ(c.headBytes, exchange.stream->Writes().at(0).size() - (c.chunked ? 6 + 14280 + 2 : 10));
         continue;
      }
      EXPECT_NE("", failure);
      EXPECT_TRUE(exchange.stream->Writes().empty());
      EXPECT_FALSE(response->IsHeaderSent());
      EXPECT_FALSE(response->IsComplete());
      // Without the padding the buffered bytes go out with a clean head; the
      // failed flush left no length behind that would end the body early.
      response->RemoveHeader("X-Pad");
      // Write failed when the first 14280 bytes had filled the buffer, so these are what is left
      // of the big body; the other 5720 were not taken in.
      std::string sent = body.substr(0, c.chunked ? 14280 : 10);
      // Five more bytes still fit behind the ten, giving a length of 15. The chunked case skips
      // this because its block is full and another write would need a flush; its 14280 bytes go
      // out with a length after all.
      if (!c.chunked) {
         response->Write(Pattern(5).data(), 5);
         EXPECT_FALSE(response->IsComplete());
         sent += Pattern(5);
      }
      response->Complete();
      EXPECT_EQ(std::vector<std::string>({Head("200 OK", {"Connection: Keep-Alive",
                                                          "Content-Length: " + std::to_string(sent.size())}) +
                                          sent}),
                exchange.Writes());
      EXPECT_EQ(std::vector<bool>{false}, exchange.Completions());
   }
}

// Through the service: the request's version and Connection field decide the
// framing, and the connection closes exactly when the answer said "close".
TEST_F(ResponseFraming, ThroughTheServiceTheRequestDecides)
{
   Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
   handler->onGet = [](Lattix::Http::Request* request, Lattix::Http::Response* response) {
      std::string body = request->GetUri() == "/body/big" ? kBody20000 : Pattern(100);
      response->Write(body.data(), static_cast<int32_t>(body.size()));
      response->Complete();
   };
   StartService(HttpTest::Transport::TCP, {{"/body", handler}});

   struct Case {
      const char* name;
      std::string version;
      std::vector<std::string> fields;
      std::string path;
      std::string transferEncoding;
      std::string contentLength;
      std::string connection;
      bool closed;
   };
   // With HTTP/1.0 and Keep-Alive just the small body keeps the connection, since its length is
   // known when the head is sent. The big one has neither length nor chunks, so it must end with
   // the connection in spite of what the client asked for.
   const Case cases[] = {
      {"1.1, big", "HTTP/1.1", {}, "/body/big", "chunked", "", "Keep-Alive", false},
      {"1.1, small", "HTTP/1.1", {}, "/body/small", "", "100", "Keep-Alive", false},
      {"1.1 close, big", "HTTP/1.1", {"Connection: close"}, "/body/big", "chunked", "", "close", true},
      {"1.0, big", "HTTP/1.0", {}, "/body/big", "", "", "close", true},
      {"1.0, small", "HTTP/1.0", {}, "/body/small", "", "100", "close", true},
      {"1.0 Keep-Alive, small", "HTTP/1.0", {"Connection: Keep-Alive"}, "/body/small", "", "100", "Keep-Alive",
       false},
      {"1.0 Keep-Alive, big", "HTTP/1.0", {"Connection: Keep-Alive"}, "/body/big", "", "", "close", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpTest::RawClient client;
      ASSERT_TRUE(Connect(client));
      ASSERT_TRUE(client.Send(HttpTest::RequestHead("GET", c.path, c.fields, c.version)));
      HttpTest::Answer answer = client.ReadAnswer();
      ASSERT_TRUE(answer.complete) << answer.raw.substr(0, 300);
      EXPECT_EQ("HTTP/1.1 200 OK", answer.statusLine);
      EXPECT_TRUE(answer.Has("Date"));
      EXPECT_EQ(c.transferEncoding, answer.Field("Transfer-Encoding"));
      EXPECT_EQ(c.contentLength, answer.Field("Content-Length"));
      EXPECT_EQ(c.connection, answer.Field("Connection"));
      EXPECT_EQ(c.path == "/body/big" ? kBody20000 : Pattern(100), answer.body);
      if (c.closed) {
         EXPECT_TRUE(client.WaitForClose());
         continue;
      }
      // Kept alive: the next request on the connection is served.
      ASSERT_TRUE(client.Send(HttpTest::RequestHead("GET", "/body/small", c.fields, c.version)));
      HttpTest::Answer next = client.ReadAnswer();
      EXPECT_TRUE(next.complete);
      EXPECT_EQ(Pattern(100), next.body);
   }
}

// A connection reset by the client fails the synchronous flush with the
// system error; the bytes stay buffered and the response is not complete.
TEST_F(ResponseFraming, SystemErrorOfTheStreamFailsTheFlush)
{
   Exchange exchange;
   Open(exchange, ResponseTest::kHttp11);
   ResponseImpl* response = exchange.response.Get();
   // With l_onoff 1 and l_linger 0, closing a TCP socket resets the connection instead of shutting
   // it down in order. After an orderly close the first write could still succeed locally and the
   // flush would not fail.
   linger reset{1, 0};
   ASSERT_EQ(0, setsockopt(exchange.client.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
   exchange.client.Close();
   std::string failure = ResponseTest::IoFailure([&]() {
      response->Write(kBody20000.data(), static_cast<int32_t>(kBody20000.size()));
   });
   // The test compares the fixed beginning and the final newline; the error number and its text
   // come from the system.
   EXPECT_EQ(0u, failure.find("System exception while transmitting HTTP Response:\nerror id = ")) << failure;
   EXPECT_EQ('\n', failure.back());
   EXPECT_NE(std::string::npos, LogText().find("Failed to write to response stream; "));
   EXPECT_FALSE(response->IsComplete());
   EXPECT_TRUE(exchange.Completions().empty());
}

} // namespace
