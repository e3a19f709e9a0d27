// Request bodies read from a real loopback stream: Content-Length and chunked
// bodies, synchronously and asynchronously, with the head or after it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Writer.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/http/RequestTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Request;
using Lattix::Http::RequestImpl;
using RequestTest::Connection;
using RequestTest::HeadOutcome;

// Expected whenever the client's side ends before the body does, for Content-Length and chunked
// bodies alike. Bytes that arrived earlier are still delivered first.
const char kClosed[] = "The HTTP client closed the stream prematurely.";

std::string LengthHead(size_t length)
{
   return "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Must stay defined above kBodies, like kLong: its rows copy these strings while the globals of
// this file are initialized, which happens in order of definition.
const std::string kChunkedHead = "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string SizeLine(const std::string& start, size_t bytesBeforeLineFeed)
{
   std::string line = start;
   // The CR counts as one of the bytes before the LF, hence the - 1. SizeLine("1", 510) gives the
   // digit, 508 blanks and the CR, then the LF. bytesBeforeLineFeed has to be at least
   // start.size() + 1, or the unsigned subtraction wraps.
   line.append(bytesBeforeLineFeed - start.size() - 1, ' ');
   return line + "\r\n";
}

// What reading a body to its end gave.
struct BodySeen {
   std::string data;
   bool failed = false;
   // Stays empty unless a read failed, so it can be compared directly with BodyCase::failure.
   std::string failure;
   // IsBodyComplete() as it stood at the first end or failure, before the extra read.
   bool complete = false;
};

// One row is wire input plus expected outcome. The outcome must not depend on how the bytes are
// split or on which read call is used.
struct BodyCase {
   const char* name;
   std::string head;
   std::string body;
   // The client ends its side after the body.
   bool closeAfter;
   // Bytes delivered before the end or the failure. A row may expect both data and a failure: a
   // length of 10 cut after "0123" gives those four bytes and then kClosed.
   std::string data;
   // Empty: the body reaches its end.
   std::string failure;
};

// The length has to match the chunk size written in kBodies: 3e8 hexadecimal is 1000.
const std::string kLong(1000, 'L');

// The two malformed texts differ by a final period. It appears where the size line is too long:
// 510 bytes before the LF pass, 511 fail. Without the period, the line or trailer itself is wrong.
// Sizes are limited by value, not by digit count: 7fffffffffffffff (2^63 - 1) is accepted and
// 8000000000000000 is not, while 17 digits pass if the leading ones are zeros. Rows that expect
// kClosed need closeAfter, since the reader would otherwise wait for more bytes.
const BodyCase kBodies[] = {
   {"length", LengthHead(10), "0123456789", false, "0123456789", ""},
   {"length 0", LengthHead(0), "", false, "", ""},
   {"no length", "GET /b HTTP/1.1\r\n\r\n", "", false, "", ""},
   {"pipelined bytes stay unread", LengthHead(5), "helloGET / HTTP/1.1\r\n\r\n", false, "hello", ""},
   {"length cut by the close", LengthHead(10), "0123", true, "0123", kClosed},
   {"chunked", kChunkedHead, "5\r\nhello\r\n0\r\n\r\n", false, "hello", ""},
   {"chunk extension", kChunkedHead, "5;n=v\r\nhello\r\n0\r\n\r\n", false, "hello", ""},
   {"size with a leading zero", kChunkedHead, "05\r\nhello\r\n0\r\n\r\n", false, "hello", ""},
   {"trailer fields", kChunkedHead, "5\r\nhello\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", false, "hello", ""},
   {"two chunks, upper-case digit", kChunkedHead, "A\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n", false,
    "0123456789abc", ""},
   {"CHUNKED in capitals", "POST /b HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
    "5\r\nhello\r\n0\r\n\r\n", false, "hello", ""},
   {"chunk larger than the size-line buffer", kChunkedHead, "3e8\r\n" + kLong + "\r\n0\r\n\r\n", false, kLong,
    ""},
   {"size then 40 blanks", kChunkedHead, "1" + std::string(40, ' ') + "\r\nx\r\n0\r\n\r\n", false, "x", ""},
   {"510 bytes before the LF", kChunkedHead, SizeLine("1", 510) + "x\r\n0\r\n\r\n", false, "x", ""},
   {"511 bytes before the LF", kChunkedHead, SizeLine("1", 511) + "x\r\n0\r\n\r\n", false, "",
    "Malformed chunk header."},
   {"600-byte size line", kChunkedHead, SizeLine("1", 599) + "x\r\n0\r\n\r\n", false, "",
    "Malformed chunk header."},
   {"size x1", kChunkedHead, "x1\r\nx\r\n0\r\n\r\n", false, "", "Malformed chunk header"},
   // A line without a size is no last chunk.
   {"leading blank", kChunkedHead, " 5\r\nhello\r\n0\r\n\r\n", false, "", "Malformed chunk header"},
   {"leading semicolon", kChunkedHead, ";5\r\n\r\n", false, "", "Malformed chunk header"},
   {"one CR ends the trailer", kChunkedHead, "0\r\n\r\n", true, "", ""},
   // A CR without its LF is where a proxy may see another end.
   {"two CRs in the trailer", kChunkedHead, "0\r\n\r\r\n\r\n", false, "", "Malformed chunk header"},
   {"two CRs in the trailer, then the close", kChunkedHead, "0\r\n\r\r\n", true, "", "Malformed chunk header"},
   {"size 2^63", kChunkedHead, "8000000000000000\r\nx\r\n", false, "", "Malformed chunk header"},
   {"17 digits", kChunkedHead, "10000000000000000\r\nx\r\n", false, "", "Malformed chunk header"},
   {"17 digits, leading zeros", kChunkedHead, "00000000000000005\r\nhello\r\n0\r\n\r\n", false, "hello", ""},
   {"largest size, cut", kChunkedHead, "7fffffffffffffff\r\nabc", true, "abc", kClosed},
   {"close in a size line", kChunkedHead, "5\r\nhello\r\n1", true, "hello", kClosed},
   {"close before any size byte", kChunkedHead, "", true, "", kClosed},
   {"close in the trailer", kChunkedHead, "5\r\nhello\r\n0\r\nX-T: 1", true, "hello", kClosed},
   {"malformed size after data", kChunkedHead, "5\r\nhello\r\nzz\r\n", false, "hello", "Malformed chunk header"},
};

enum class Reading { Sync, Async };

// The two helpers drive the read calls to the end and reduce them to one BodySeen. They differ in
// the end marker: Read answers -1, AsyncRead completes with 0.
class RequestBody : public RequestTest::RequestSuite {
protected:
   // Read until -1 or an exception; then one more Read must answer the same.
   static BodySeen ReadAll(RequestImpl* request, int32_t pieceSize)
   {
      BodySeen seen;
      std::vector<char> buffer(static_cast<size_t>(pieceSize));
      // The bound turns a body that never ends into a failed comparison instead of a hang. The
      // longest body here, 1000 bytes in 3-byte pieces, needs at least 334 rounds.
      for (int guard = 0; guard < 100000; ++guard) {
         int32_t count = 0;
         try {
            count = request->Read(buffer.data(), pieceSize);
         } catch (const Lattix::Exception& error) {
            seen.failed = true;
            seen.failure = error.what();
            break;
         }
         if (count == -1) {
            break;
         }
         // The buffer is not empty, so 0 would mean neither data nor end.
         EXPECT_GT(count, 0);
         EXPECT_LE(count, pieceSize);
         seen.data.append(buffer.data(), static_cast<size_t>(count));
      }
      seen.complete = request->IsBodyComplete();
      // The end and a failure must both be sticky. After a clean end the second Read has to return
      // -1; if it throws, its text is compared with the empty failure and mismatches. After a
      // failure it has to throw the same text; if it returns -1 instead, the check on seen.failed
      // reports it.
      try {
         EXPECT_EQ(-1, request->Read(buffer.data(), pieceSize));
         EXPECT_FALSE(seen.failed) << "a failed body must keep failing";
      } catch (const Lattix::Exception& error) {
         EXPECT_EQ(seen.failure, error.what());
      }
      return seen;
   }

   // One AsyncRead after another from inside the completions, until 0 or an
   // exception; then one more must answer the same.
   static BodySeen AsyncReadAll(RequestImpl* request, int32_t pieceSize)
   {
      struct State {
         std::vector<char> buffer;
         BodySeen seen;
         OvoTest::Outcome<bool> done;
         Ref<RequestImpl> request;
         int32_t pieceSize;
         std::function<void()> next;
      };
      auto state = std::make_shared<State>();
      state->buffer.resize(static_cast<size_t>(pieceSize));
      state->request = request;
      state->pieceSize = pieceSize;
      // The closures capture a plain pointer because next is stored inside State: a captured
      // shared_ptr would make the object own itself and never be freed. The local shared_ptr owns
      // it for the length of this function.
      State* raw = state.get();
      // Starts one read; its completion starts the following one. At most one AsyncRead is
      // therefore pending, which the request demands: an overlapping read is fatal.
      raw->next = [raw]() {
         raw->request->AsyncRead(raw->buffer.data(), raw->pieceSize,
                                 [raw](Request*, Lattix::Exception* error, int32_t count) {
                                    if (error != nullptr) {
                                       raw->seen.failed = true;
                                       raw->seen.failure = error->what();
                                       raw->done.Set(true);
                                    } else if (count == 0) {
                                       raw->done.Set(true);
                                    } else {
                                       EXPECT_LE(count, raw->pieceSize);
                                       // Copy before calling next(), which hands the same buffer
                                       // to the following read.
                                       raw->seen.data.append(raw->buffer.data(), static_cast<size_t>(count));
                                       raw->next();
                                    }
                                 });
      };
      raw->next();
      bool finished = false;
      // Both ways of ending set true, so the value says nothing; the outcome is in seen.
      EXPECT_TRUE(raw->done.Wait(finished));
      raw->seen.complete = request->IsBodyComplete();
      OvoTest::Outcome<OvoTest::SeenError> again;
      request->AsyncRead(raw->buffer.data(), pieceSize,
                         [&again](Request*, Lattix::Exception* error, int32_t count) {
                            OvoTest::SeenError seen = OvoTest::Describe(error);
                            // Data after the end is turned into a made-up failure. After a clean
                            // end the comparisons below then see failed true against false, and a
                            // message against an empty one.
                            if (error == nullptr && count != 0) {
                               seen.failed = true;
                               seen.message = "data after the end";
                            }
                            again.Set(seen);
                         });
      OvoTest::SeenError last;
      EXPECT_TRUE(again.Wait(last));
      EXPECT_EQ(raw->seen.failed, last.failed);
      EXPECT_EQ(raw->seen.failure, last.message);
      raw->next = nullptr;
      return raw->seen;
   }
};

// Each pair of mode and row gets a fresh connection, so leftovers such as the pipelined request
// cannot leak into the next case.
TEST_F(RequestBody, BodiesReadToTheirEndOrTheirFault)
{
   struct Mode {
      const char* name;
      Reading reading;
      bool withHead;
      int32_t pieceSize;
   };
   // Pieces of 3 bytes make reads stop inside a chunk: "hello" takes at least two, so the position
   // within the chunk must survive between calls.
   const Mode modes[] = {
      {"Read, body with the head", Reading::Sync, true, 4096},
      {"Read, body after the head, 3-byte pieces", Reading::Sync, false, 3},
      {"AsyncRead, body with the head, 3-byte pieces", Reading::Async, true, 3},
      {"AsyncRead, body after the head", Reading::Async, false, 4096},
   };
   for (const Mode& mode : modes) {
      for (const BodyCase& c : kBodies) {
         SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
         std::unique_ptr<Connection> connection = Connect();
         ASSERT_TRUE(connection);
         // One Send for head and body lets the read that fetches the head bring body bytes along.
         ASSERT_TRUE(connection->client.Send(mode.withHead ? c.head + c.body : c.head));
         HeadOutcome head;
         Ref<RequestImpl> request = NewRequest(*connection, head);
         ASSERT_TRUE(head.complete) << head.error.message;
         // Sent after the head is complete, so these bytes cannot have been fetched with it and
         // must come from the stream.
         if (!mode.withHead && !c.body.empty()) {
            ASSERT_TRUE(connection->client.Send(c.body));
         }
         // Has to follow the body, as nothing can be sent after it. It ends the client's sending
         // direction only.
         if (c.closeAfter) {
            connection->client.ShutdownWrite();
         }
         BodySeen seen = mode.reading == Reading::Sync ? ReadAll(request.Get(), mode.pieceSize)
                                                       : AsyncReadAll(request.Get(), mode.pieceSize);
         EXPECT_EQ(c.data, seen.data);
         EXPECT_EQ(!c.failure.empty(), seen.failed);
         EXPECT_EQ(c.failure, seen.failure);
         // Completeness and failure exclude each other: a body that failed must not report itself
         // complete, even if it delivered data first.
         EXPECT_EQ(c.failure.empty(), seen.complete);
      }
   }
}

TEST_F(RequestBody, BytesThatCameWithTheHeadAreReadWithoutTheStream)
{
   struct Case {
      const char* name;
      std::string bytes;
      std::string data;
   };
   const Case cases[] = {
      {"Content-Length 10", LengthHead(10) + "0123456789", "0123456789"},
      {"no length", "POST /b HTTP/1.1\r\n\r\n", ""},
      {"whole chunked body", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", "hello"},
   };
   for (const Case& c : cases) {
      for (Reading reading : {Reading::Sync, Reading::Async}) {
         SCOPED_TRACE(std::string(c.name) + (reading == Reading::Sync ? ", Read" : ", AsyncRead"));
         std::unique_ptr<Connection> connection = Connect();
         ASSERT_TRUE(connection);
         ASSERT_TRUE(connection->client.Send(c.bytes));
         HeadOutcome head;
         Ref<RequestImpl> request = NewRequest(*connection, head);
         ASSERT_TRUE(head.complete) << head.error.message;
         // Precondition for the case: head and body arrived in a single stream read. Otherwise the
         // count checked at the end would prove nothing.
         ASSERT_EQ(1, connection->stream->Reads());
         // An empty body is complete before anyone reads. A body with data is not, although its
         // last byte is already in memory: it still has to be delivered.
         EXPECT_EQ(c.data.empty(), request->IsBodyComplete());
         BodySeen seen = reading == Reading::Sync ? ReadAll(request.Get(), 100)
                                                  : AsyncReadAll(request.Get(), 100);
         EXPECT_EQ(c.data, seen.data);
         EXPECT_FALSE(seen.failed) << seen.failure;
         // Still the one read that brought the head. This covers the final chunk, the trailer and
         // the helper's extra read after the end; the client sends nothing more, so another stream
         // read would just wait.
         EXPECT_EQ(1, connection->stream->Reads());
      }
   }
}

TEST_F(RequestBody, PrefetchedDataCompletesOnAPoolThreadAfterAsyncReadReturned)
{
   struct Case {
      const char* name;
      std::string bytes;
      // Expected count of the completion: 0 is the end of the body, -1 is this test's own mark for
      // an error.
      int32_t count;
   };
   const Case cases[] = {
      {"data", LengthHead(5) + "hello", 5},
      {"end", "GET / HTTP/1.1\r\n\r\n", 0},
      {"malformed size line", kChunkedHead + "zz\r\n", -1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<Connection> connection = Connect();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->client.Send(c.bytes));
      HeadOutcome head;
      Ref<RequestImpl> request = NewRequest(*connection, head);
      ASSERT_TRUE(head.complete) << head.error.message;
      struct Seen {
         std::thread::id thread;
         int32_t count;
      };
      auto done = std::make_shared<OvoTest::Outcome<Seen>>();
      char buffer[16];
      request->AsyncRead(buffer, sizeof buffer, [done](Request*, Lattix::Exception* error, int32_t count) {
         done->Set(Seen{std::this_thread::get_id(), error != nullptr ? -1 : count});
      });
      Seen seen{};
      ASSERT_TRUE(done->Wait(seen));
      // Another thread: never inside the call that started the read.
      EXPECT_NE(std::this_thread::get_id(), seen.thread);
      EXPECT_EQ(c.count, seen.count);
      // The completion came from bytes already held, not from a further stream read.
      EXPECT_EQ(1, connection->stream->Reads());
   }
}

TEST_F(RequestBody, StreamFailureReachesTheReaderAndStays)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send(LengthHead(10) + "0123"));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.complete) << head.error.message;
   char buffer[16];
   // Takes the four bytes that came with the head. Six of the ten are still owed, so the next read
   // has to go to the stream.
   EXPECT_EQ(4, request->Read(buffer, 4));
   OvoTest::Outcome<OvoTest::SeenError> failed;
   request->AsyncRead(buffer, sizeof buffer, [&failed](Request*, Lattix::Exception* error, int32_t) {
      failed.Set(OvoTest::Describe(error));
   });
   // The first read fetched the head, the second belongs to the AsyncRead above. Waiting for it
   // makes Close hit a read that is under way.
   ASSERT_TRUE(connection->stream->WaitForReads(2));
   connection->accepted->Close();
   OvoTest::SeenError seen;
   ASSERT_TRUE(failed.Wait(seen));
   ASSERT_TRUE(seen.failed);
   EXPECT_FALSE(request->IsBodyComplete());
   // A failure met by AsyncRead must also come out of Read. typeid on the reference gives the
   // dynamic type, so the exception has to keep its class as well as its text.
   try {
      request->Read(buffer, sizeof buffer);
      ADD_FAILURE() << "Read after the failure returned";
   } catch (const Lattix::Exception& error) {
      EXPECT_EQ(seen.message, error.what());
      EXPECT_EQ(seen.type, typeid(error).name());
   }
}

TEST_F(RequestBody, ReadOfNothingIsNotTheEnd)
{
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(connection->client.Send(LengthHead(2) + "ok"));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.complete) << head.error.message;
   char buffer[4];
   // Must come first: if a zero-size read were taken for the end, the next call would answer -1
   // instead of 2.
   EXPECT_EQ(0, request->Read(buffer, 0));
   EXPECT_EQ(2, request->Read(buffer, sizeof buffer));
   EXPECT_EQ(-1, request->Read(buffer, sizeof buffer));
}

// Panic messages go through the default logger: show them to the death test.
void PanicsToStandardError()
{
   // Called inside the EXPECT_DEATH statements, so the writer is added in the child process and
   // the parent's logger is left alone. EXPECT_DEATH matches its pattern against what the child
   // writes to standard error.
   Ref<Lattix::Writer> writer;
   Lattix::System::GetSystemFactory()->CreateErrorWriter(writer);
   Lattix::Service::GetDefaultLogger()->GetOutput()->AddWriter("request-death-stderr",
                                                               Lattix::Service::CreateFileLogWriter(writer, 7));
}

// googletest runs suites whose names end in DeathTest ahead of the others.
class RequestBodyDeathTest : public RequestTest::OwnPoolRequestSuite {};

TEST_F(RequestBodyDeathTest, ReadsThatOverlapAPendingAsyncReadAreFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // In the "threadsafe" style the child starts the test program anew and runs this test from its
   // top to the death statement. Connection, request and pending read are thus built again there,
   // and everything up to that point must work in the child too.
   std::unique_ptr<Connection> connection = Connect();
   ASSERT_TRUE(connection);
   // Only the head is sent while ten bytes are promised, so the AsyncRead below stays pending and
   // the later reads really overlap it.
   ASSERT_TRUE(connection->client.Send(LengthHead(10)));
   HeadOutcome head;
   Ref<RequestImpl> request = NewRequest(*connection, head);
   ASSERT_TRUE(head.complete) << head.error.message;
   // Static, and the outcome below shared, so both outlive this function if a failed ASSERT leaves
   // it while the read is pending.
   static char buffer[16];
   auto ended = std::make_shared<OvoTest::Outcome<bool>>();
   request->AsyncRead(buffer, sizeof buffer,
                      [ended](Request*, Lattix::Exception* error, int32_t) { ended->Set(error != nullptr); });
   // The pattern names the source file of the assertion, so a child that dies for some other
   // reason does not pass.
   EXPECT_DEATH(
      {
         PanicsToStandardError();
         request->Read(buffer, sizeof buffer);
      },
      "ASSERT lattix/http/RequestBody.cpp");
   EXPECT_DEATH(
      {
         PanicsToStandardError();
         request->AsyncRead(buffer, sizeof buffer, [](Request*, Lattix::Exception*, int32_t) {});
      },
      "ASSERT lattix/http/RequestBody.cpp");
   // The overlapping reads happened in the children; here the first read is still pending. Closing
   // the stream ends it with an error, which is awaited before the test returns.
   connection->accepted->Close();
   bool failed = false;
   ASSERT_TRUE(ended->Wait(failed));
   EXPECT_TRUE(failed);
}

} // namespace
