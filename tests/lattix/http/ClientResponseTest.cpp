// The HTTP/1.1 client response over a real loopback connection: body readers,
// their failures, head errors out of creation, and where Close sends the
// connection.
#include "lattix/http/ClientResponse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/Http.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/Time.h"
#include "lattix/system/Stream.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::Http::ClientResponse;
using Lattix::Http::ClientResponseCommon;
using Lattix::Http::ConnectionSpec;
using Lattix::Http::CookieStore;
using Lattix::Http::HttpConnectionPool;
using Lattix::Http::HttpTransaction;
using Lattix::System::Stream;

// ToString of the test connection returns this text. The response puts it behind its own error
// messages as "; test-transaction" and into its log lines, so finding it in an error tells that
// the response, not the connection, composed that error.
const char kTransactionText[] = "test-transaction";

// Serves exact bytes to the one client that connects: writes them, then
// either closes at once, resets the connection (after one byte from the
// client), or keeps it until the client closes it.
class RawServer {
public:
   // CLOSE_AFTER lets a reader meet the end of the stream. HOLD_OPEN leaves it facing silence, so
   // a reader that asks for more than it needs waits instead of seeing an end. RESET_AFTER makes
   // the connection's own read fail.
   enum Mode { CLOSE_AFTER, HOLD_OPEN, RESET_AFTER };

   // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
   // socket listens before the constructor returns, so a client can connect even if the thread has
   // not reached accept yet. On failure the port stays 0 and no thread starts.
   RawServer(const std::string& bytes, Mode mode)
   {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
         ADD_FAILURE() << "no loopback listener";
         return;
      }
      port_ = ntohs(address.sin_port);
      // The thread starts last because it uses listener_, which must be set by then. It captures
      // bytes by value, since the caller's string may be gone while the thread is still sending.
      thread_ = std::thread([this, bytes, mode]() { Serve(bytes, mode); });
   }
   ~RawServer()
   {
      // Joining waits for Serve to return. With HOLD_OPEN that takes the client closing its end or
      // 15 seconds of silence, so the owner must close the client connections before destroying
      // the server. The listener is closed only afterwards because Serve polls it.
      if (thread_.joinable()) {
         thread_.join();
      }
      close(listener_);
   }
   RawServer(const RawServer&) = delete;
   RawServer& operator=(const RawServer&) = delete;

   uint16_t Port() const { return port_; }

private:
   void Serve(const std::string& bytes, Mode mode)
   {
      pollfd waiting{listener_, POLLIN, 0};
      // If no client ever connects, the thread gives up after 15 seconds, so the join in the
      // destructor cannot hang the test run.
      if (poll(&waiting, 1, 15000) != 1) {
         return;
      }
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
         return;
      }
      if (mode == RESET_AFTER) {
         // The client's byte tells that its connect has finished.
         char byte = 0;
         pollfd peer{fd, POLLIN, 0};
         if (poll(&peer, 1, 15000) != 1 || recv(fd, &byte, 1, 0) != 1) {
            close(fd);
            return;
         }
      }
      size_t written = 0;
      // send may take only part of the bytes, so the loop goes on from what was written.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test process when a reader gives up early.
      while (written < bytes.size()) {
         ssize_t count = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
         if (count <= 0) {
            break;
         }
         written += static_cast<size_t>(count);
      }
      if (mode == RESET_AFTER) {
         // Lingering switched on with a time of zero makes close drop the connection with a reset
         // instead of an orderly end, so the client's next read fails rather than returning end of
         // stream.
         linger abort{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      }
      if (mode == HOLD_OPEN) {
         // Until the client closes its end (bounded).
         char sink[256];
         // Whatever the client sends is thrown away. The 15 seconds start afresh with each round,
         // and recv returning 0 (the client closed) or an error ends the loop.
         for (;;) {
            pollfd peer{fd, POLLIN, 0};
            if (poll(&peer, 1, 15000) != 1 || recv(fd, sink, sizeof(sink), 0) <= 0) {
               break;
            }
         }
      }
      close(fd);
   }

   int listener_ = -1;
   uint16_t port_ = 0;
   std::thread thread_;
};

// The pooled connection as the response sees it: a real client socket (or
// none, for a response that never reads from it), with its reads and closes
// counted.
class TestTransaction : public HttpTransaction, public Lattix::ObjectImpl {
public:
   // stream may be null. Then only calls that do not touch the stream may be made: Close checks
   // for null, the other forwarding methods do not.
   explicit TestTransaction(Stream* stream) : stream_(stream) {}

   int32_t GetHttpVersion() override { return HTTP_1_1; }
   // The tests hand the head to the response as bytes, so nothing should submit a request or fetch
   // headers through the connection. This method and the next four stop the test if the response
   // calls them.
   void SubmitRequest(const Lattix::Http::HeaderMap&, Lattix::Http::DataProvider*, const SubmitCallback&) override
   {
      LATTIX_NOT_REACHED();
   }
   void GetResponseHeaders(const ResponseHeadersCallback&) override { LATTIX_NOT_REACHED(); }
   std::pair<int32_t, bool> ReadBody(char*, int32_t) override { LATTIX_NOT_REACHED(); }
   void Http2Reserved() override { LATTIX_NOT_REACHED(); }
   void ForEachResponseCookie(const CookieVisitor&) override { LATTIX_NOT_REACHED(); }

   void Write(const char* data, int32_t length) override { stream_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { stream_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      stream_->AsyncWrite(data, length, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      stream_->AsyncWriteV(buffers, callback);
   }
   int32_t Read(char* buffer, int32_t size) override
   {
      // Counted before the call, so a read that throws is counted too. A count of 0 proves that
      // the response served everything from the bytes it was created with.
      ++reads;
      return stream_->Read(buffer, size);
   }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      stream_->AsyncRead(buffer, size, callback);
   }
   void SetWriteTimeout(int64_t timeout, int32_t level, const char* description) override
   {
      stream_->SetWriteTimeout(timeout, level, description);
   }
   void SetReadTimeout(int64_t timeout, int32_t level, const char* description) override
   {
      stream_->SetReadTimeout(timeout, level, description);
   }
   void Close() override
   {
      // Every call counts, even with no stream behind it, so a test expecting 1 also catches a
      // response that closes its connection twice.
      ++closes;
      if (!stream_.IsNull()) {
         stream_->Close();
      }
   }
   bool GetBindingInfo(const std::type_info& type, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      return stream_->GetBindingInfo(type, local, remote);
   }
   std::string ToString() const override { return kTransactionText; }

   std::atomic<int32_t> reads{0};
   std::atomic<int32_t> closes{0};

protected:
   // Being protected, the destructor keeps tests from deleting the object or putting it on the
   // stack; it goes away when the last Ref is released.
   ~TestTransaction() override = default;

private:
   Ref<Stream> stream_;
};

// Records what comes back; nothing is ever handed out.
class RecordingPool : public HttpConnectionPool, public Lattix::ObjectImpl {
public:
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   int32_t GetHttpVersion() override { return HttpTransaction::HTTP_1_1; }
   void GetConnection(ConnectionSpec*, Ref<HttpTransaction>&) override { LATTIX_NOT_REACHED(); }
   void AsyncGetConnection(ConnectionSpec*, const Lattix::Http::ConnectionCompletion&,
                           Ref<Lattix::Http::PendingRequestItem>&) override
   {
      LATTIX_NOT_REACHED();
   }
   void AsyncGetConnectionDirect(ConnectionSpec*, const Lattix::Http::DirectConnectionCompletion&,
                                 Ref<Lattix::Http::PendingRequestItem>&) override
   {
      LATTIX_NOT_REACHED();
   }
   // returned_ holds a Ref, so the connection outlives the response that gave it back and can
   // still be closed by CloseReturned.
   void ReturnConnection(HttpTransaction* transaction) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      returned_.push_back(transaction);
   }
   void CloseIdleConnections(ConnectionSpec*) override {}
   void SetIdleTimeout(int64_t) override {}

   // The count grows over a whole test, since only CloseReturned resets it. A test that creates
   // several responses must compare the count before and after, or add up what it expects.
   size_t ReturnedCount()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return returned_.size();
   }
   // Closes what came back, so that the servers see the end.
   void CloseReturned()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const Ref<HttpTransaction>& transaction : returned_) {
         transaction->Close();
      }
      returned_.clear();
   }

protected:
   ~RecordingPool() override = default;

private:
   std::mutex mutex_;
   std::vector<Ref<HttpTransaction>> returned_;
};

// The record of one run of ReadAll: either counts ends in -1 and error is empty, or error,
// errorKind and after describe the failure.
struct Outcome {
   std::string body;
   // A five-byte body delivered in one read gives {5, -1}. A read that throws adds nothing here.
   std::vector<int32_t> counts; // every Read result, the final -1 included
   std::string error;           // "" when the body ended
   std::string errorKind;       // "truncated", "invalid-state" or the type
   std::string after;           // the message of one more Read after a failure
};

// Reads until the response reports its end with -1 or throws, gathering the bytes in between.
// Failures are turned into text so that table-driven tests can compare them with expected strings.
Outcome ReadAll(ClientResponse* response, int32_t bufferSize)
{
   Outcome outcome;
   std::vector<char> buffer(static_cast<size_t>(bufferSize));
   // The bound stops a reader that keeps returning 0 without ever ending; such a run falls out of
   // the loop and is reported as a test failure.
   for (int guard = 0; guard < 100000; ++guard) {
      int32_t count = 0;
      try {
         count = response->Read(buffer.data(), bufferSize);
      } catch (const Lattix::Http::TruncatedResponseException& error) {
         outcome.errorKind = "truncated";
         outcome.error = error.what();
      } catch (const Lattix::InvalidStateException& error) {
         outcome.errorKind = "invalid-state";
         outcome.error = error.what();
      } catch (const std::exception& error) {
         outcome.errorKind = typeid(error).name();
         outcome.error = error.what();
      }
      // A failure is recognised by its text. One more read follows, because a response that has
      // failed once must refuse further reads instead of carrying on in the middle of a broken
      // body.
      if (!outcome.error.empty()) {
         try {
            response->Read(buffer.data(), bufferSize);
            outcome.after = "no failure";
         } catch (const Lattix::InvalidStateException& error) {
            outcome.after = error.what();
         }
         return outcome;
      }
      outcome.counts.push_back(count);
      if (count < 0) {
         return outcome;
      }
      // A count above bufferSize would mean that the reader wrote past the end of buffer.
      EXPECT_LE(count, bufferSize);
      outcome.body.append(buffer.data(), static_cast<size_t>(count));
   }
   ADD_FAILURE() << "the response never ended";
   return outcome;
}

// GetState is reached through ClientResponseCommon, so the response's class must derive from it;
// for another class the cast would yield null.
int32_t StateOf(ClientResponse* response)
{
   return dynamic_cast<ClientResponseCommon*>(response)->GetState();
}

std::string Repeat(char c, size_t count)
{
   return std::string(count, c);
}

// Within each run of 26 the step of 7 visits every letter once, and i / 26 shifts the next run by
// one: index 0 gives 'a', 1 gives 'h', 26 gives 'b'. The text repeats only after 676 bytes, so a
// reader that skips or repeats a 4096-byte piece lands 40 places off and the comparison fails.
std::string Pattern(size_t length)
{
   std::string text(length, '\0');
   for (size_t i = 0; i < length; ++i) {
      text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
   }
   return text;
}

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each test gets a fresh fixture, hence an empty connection pool and an empty cookie store. The
// fixture keeps a Ref to every connection, so the counters can still be read after the response
// has let go of it.
class ClientResponseSuite : public ::testing::Test {
protected:
   ClientResponseSuite()
      : connectionPool_(new RecordingPool), store_(new Lattix::Http::CookieStoreImpl)
   {
   }
   ~ClientResponseSuite() override
   {
      // The order matters: the connections are closed first, so that servers in HOLD_OPEN see the
      // end, and only then are the servers destroyed, which joins their threads. The other way
      // round each join would wait for its 15-second bound.
      connectionPool_->CloseReturned();
      for (const Ref<TestTransaction>& transaction : transactions_) {
         transaction->Close();
      }
      transactions_.clear();
      servers_.clear();
   }

   // A connection to a server that sends wire; the response gets head and behind as the exchange would.
   Ref<TestTransaction> Connect(const std::string& wire, RawServer::Mode mode)
   {
      if (pool_ == nullptr) {
         pool_.reset(new OvoTest::EnlistedPool("CRS"));
      }
      // The server comes before the socket because its port is known only once its constructor has
      // run.
      servers_.emplace_back(new RawServer(wire, mode));
      Ref<Lattix::System::TCPClientSocket> socket = OvoTest::MakeClient();
      socket->Connect("127.0.0.1", servers_.back()->Port());
      Ref<TestTransaction> transaction(new TestTransaction(socket.Get()));
      transactions_.push_back(transaction);
      return transaction;
   }

   Ref<ClientResponse> Create(TestTransaction* transaction, const std::string& head, const std::string& behind,
                              ConnectionSpec* spec = nullptr)
   {
      // Head and body bytes lie in one buffer, with the body bytes starting exactly where the head
      // ends. The buffer is gone when Create returns, so the response must hold its own copy of
      // whatever it hands out later.
      std::string bytes = head + behind;
      return Lattix::Http::CreateHttp1ClientResponse(transaction, connectionPool_.Get(), spec, bytes.data(),
                                                     bytes.data() + head.size(),
                                                     static_cast<int32_t>(behind.size()), store_.Get());
   }

   // Made by the first Connect: a death test's copy of the process must not
   // fork while the pool's threads are still logging their start.
   std::unique_ptr<OvoTest::EnlistedPool> pool_;
   // Shared by all responses of one test, so its count covers each connection returned so far.
   Ref<RecordingPool> connectionPool_;
   Ref<CookieStore> store_;
   // Held by pointer because a server's thread captures its address and the class cannot be
   // copied; growing the vector moves the pointers and leaves the servers where they are.
   std::vector<std::unique_ptr<RawServer>> servers_;
   std::vector<Ref<TestTransaction>> transactions_;
};

// A deadline bounds the whole body: a server that sends part of it and then
// nothing (or a byte now and then) no longer holds the reader.
TEST_F(ClientResponseSuite, ADeadlineEndsABodyThatStopsArriving)
{
   const int32_t BAD = ClientResponseCommon::BAD_STREAM;
   const int32_t DONE = ClientResponseCommon::COMPLETE;
   // The deadline is given in microseconds, so second / 5 is 200000, a fifth of a second.
   const int64_t second = 1000000;
   struct Case {
      const char* name;
      std::string behind;
      std::string wire;
      // Relative to the moment just before the first read; a negative value puts the deadline in
      // the past.
      int64_t deadlineFromNow;
      std::string body;
      int32_t state;
      bool timesOut;
   };
   // In the first row the size line announces 5 bytes and only "hel" is there, so nothing is
   // delivered before the timeout: the read still waits for the rest of the chunk. In the second
   // row the chunk is whole and comes out, and the wait for the line behind the zero size times
   // out. The last row has 600 seconds, far more than it needs, so a slow machine does not upset
   // it.
   const Case cases[] = {
      {"stalled inside a chunk", "5\r\nhel", "", second / 5, "", BAD, true},
      {"stalled inside the last chunk's line", "5\r\nhello\r\n0\r\n", "", second / 5, "hello", BAD, true},
      {"a deadline already passed still hands out what is buffered", "5\r\nhello\r\n", "", -second, "hello",
       BAD, true},
      {"a body that arrives in time", "5\r\nhel", "lo\r\n0\r\n\r\n", 600 * second, "hello", DONE, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The server holds the connection open, so a stalled body can end only through the deadline
      // and not through a close.
      Ref<TestTransaction> transaction = Connect(c.wire, RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), kChunkedHead, c.behind);
      // SetDeadline takes a point on the monotonic clock, not a duration. It is computed after the
      // connection is made, so connecting uses up none of the time.
      response->SetDeadline(Lattix::System::GetMonotonicTimeMicros() + c.deadlineFromNow);
      Outcome outcome = ReadAll(response.Get(), 100);
      EXPECT_EQ(c.body, outcome.body);
      EXPECT_EQ(c.state, StateOf(response.Get()));
      EXPECT_EQ(c.timesOut, !outcome.error.empty()) << outcome.error;
      if (c.timesOut) {
         // errorKind holds a type name only when ReadAll's last handler caught the failure, so
         // this also proves that a timeout is reported neither as a truncated response nor as an
         // invalid state.
         EXPECT_NE(std::string::npos, outcome.errorKind.find("Timeout")) << outcome.errorKind << ": " << outcome.error;
      }
      response->Close();
   }
}

// Every body reader to its end or its failure; bytes behind the head and bytes on the wire.
TEST_F(ClientResponseSuite, BodiesEndOrFailAsTheirBytesSay)
{
   const int32_t BAD = ClientResponseCommon::BAD_STREAM;
   const int32_t EOS = ClientResponseCommon::END_OF_STREAM;
   const int32_t DONE = ClientResponseCommon::COMPLETE;
   const std::string suffix = std::string("; ") + kTransactionText;
   const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
   const std::string closeHead = "HTTP/1.1 200 OK\r\n\r\n";
   // 20000 bytes are 4e20 in hexadecimal, the size line used in the table below.
   const std::string big = Pattern(20000);
   struct Case {
      const char* name;
      std::string head;
      // Bytes in behind are handed over at creation together with the head, while those in wire
      // must be read from the connection. Several rows repeat one body in both places because the
      // two take different ways into the reader.
      std::string behind;
      std::string wire;
      RawServer::Mode mode;
      // This decides whether a chunk's data and its CR LF fit into one read. For the chunk "abc"
      // they take 5 bytes, so a buffer of 4 holds the data but only half of the terminator.
      int32_t bufferSize;
      // Only bytes from reads that returned count. If "hello" is read but its terminator turns out
      // wrong in the same call, that call throws and the expected body is empty.
      std::string body;
      // COMPLETE means that the body ended by its own framing. END_OF_STREAM is expected where the
      // server's close ended the body, and where stray bytes were left behind the last chunk.
      int32_t state;
      std::string error; // without the transaction suffix; "" for none
   };
   // The sizes are hexadecimal: 1a announces 26 bytes and 64 announces 100, so five bytes and a
   // close leave that chunk truncated. 8000000000000000 is one more than a signed 64-bit number
   // holds and is refused, while 7FFFFFFFFFFFFFFF still fits. The line behind the last chunk may
   // take 8192 bytes with its CR LF: 8190 letters and the two terminators pass, 20000 letters
   // without an end do not.
   const Case cases[] = {
      {"chunk of five, then the last chunk", kChunkedHead, "5\r\nhello\r\n0\r\n\r\n", "", RawServer::HOLD_OPEN, 100,
       "hello", DONE, ""},
      {"the same from the wire", kChunkedHead, "", "5\r\nhello\r\n0\r\n\r\n", RawServer::HOLD_OPEN, 100, "hello", DONE,
       ""},
      {"three stray bytes behind the last chunk", kChunkedHead, "5\r\nhello\r\n0\r\n\r\nxyz", "",
       RawServer::HOLD_OPEN, 100, "hello", EOS, ""},
      {"a chunk extension after the size", kChunkedHead, "1a;name=value\r\n" + Repeat('q', 26) + "\r\n0\r\n\r\n", "",
       RawServer::HOLD_OPEN, 100, Repeat('q', 26), DONE, ""},
      {"upper-case digits and leading blanks", kChunkedHead, "  A\r\n0123456789\r\n0\r\n\r\n", "",
       RawServer::HOLD_OPEN, 100, "0123456789", DONE, ""},
      {"several chunks read one byte at a time", kChunkedHead, "", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       RawServer::HOLD_OPEN, 1, "abcdefg", DONE, ""},
      {"several chunks, two bytes a read", kChunkedHead, "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "",
       RawServer::HOLD_OPEN, 2, "abcdefg", DONE, ""},
      {"several chunks, the buffer one byte short of data and terminator", kChunkedHead,
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "", RawServer::HOLD_OPEN, 4, "abcdefg", DONE, ""},
      {"a chunk larger than the internal buffer", kChunkedHead, "", "4e20\r\n" + big + "\r\n0\r\n\r\n",
       RawServer::HOLD_OPEN, 4096, big, DONE, ""},
      {"size zz", kChunkedHead, "zz\r\n", "", RawServer::HOLD_OPEN, 100, "", BAD, "Invalid chunk size"},
      {"size -5", kChunkedHead, "-5\r\nhello\r\n", "", RawServer::HOLD_OPEN, 100, "", BAD, "Invalid chunk size"},
      {"an empty size line", kChunkedHead, "\r\n", "", RawServer::HOLD_OPEN, 100, "", BAD, "Invalid chunk size"},
      {"size beyond 64 bits", kChunkedHead, "8000000000000000\r\n", "", RawServer::HOLD_OPEN, 100, "", BAD,
       "Invalid chunk size"},
      {"8192 bytes without CR LF behind the head", kChunkedHead, Repeat('1', 8192), "", RawServer::HOLD_OPEN, 100,
       "", BAD, "Cannot find chunk size"},
      {"8192 bytes without CR LF from the wire", kChunkedHead, "", Repeat('1', 8192), RawServer::HOLD_OPEN, 100, "",
       BAD, "Cannot find chunk size"},
      {"no CR LF behind the data", kChunkedHead, "5\r\nhelloXY0\r\n\r\n", "", RawServer::HOLD_OPEN, 100, "", BAD,
       "Chunk terminals absent"},
      {"no CR LF behind the data, small buffer", kChunkedHead, "5\r\nhelloXY0\r\n\r\n", "", RawServer::HOLD_OPEN, 5,
       "", BAD, "Chunk terminals absent"},
      {"closed inside the size line", kChunkedHead, "5", "", RawServer::CLOSE_AFTER, 100, "", BAD,
       "While determining chunk size, truncated HTTP response"},
      {"closed inside the data", kChunkedHead, "5\r\nhel", "", RawServer::CLOSE_AFTER, 100, "", BAD,
       "While reading chunk, a truncated HTTP response was received"},
      {"closed before the terminator, buffer as large as the data", kChunkedHead, "5\r\nhello", "",
       RawServer::CLOSE_AFTER, 5, "", BAD, "While reading chunk terminal, truncated HTTP response"},
      {"closed inside the terminator", kChunkedHead, "5\r\nhello\r", "", RawServer::CLOSE_AFTER, 6, "", BAD,
       "While reading chunk terminal, truncated HTTP response"},
      {"closed after the zero-size line", kChunkedHead, "5\r\nhello\r\n0\r\n", "", RawServer::CLOSE_AFTER, 100,
       "hello", BAD, "While reading last chunk, received truncated HTTP response"},
      {"closed inside the final CR LF", kChunkedHead, "0\r\n\r", "", RawServer::CLOSE_AFTER, 100, "", BAD,
       "While reading last chunk, received truncated HTTP response"},
      {"a line behind the last chunk that does not end", kChunkedHead, "0\r\n", Repeat('x', 20000),
       RawServer::HOLD_OPEN, 100, "", BAD, "Last chunk not ended within 8192 bytes"},
      {"a line behind the last chunk that ends at the bound", kChunkedHead, "0\r\n", Repeat('x', 8190) + "\r\n",
       RawServer::HOLD_OPEN, 100, "", DONE, ""},
      // Sizes next to the 64-bit maximum read like any size larger than the data.
      {"size 64, five bytes, close", kChunkedHead, "64\r\nhello", "", RawServer::CLOSE_AFTER, 100, "", BAD,
       "While reading chunk, a truncated HTTP response was received"},
      {"size 7FFFFFFFFFFFFFFE, five bytes, close", kChunkedHead, "7FFFFFFFFFFFFFFE\r\nhello", "",
       RawServer::CLOSE_AFTER, 100, "", BAD, "While reading chunk, a truncated HTTP response was received"},
      {"size 7FFFFFFFFFFFFFFF, five bytes, close", kChunkedHead, "7FFFFFFFFFFFFFFF\r\nhello", "",
       RawServer::CLOSE_AFTER, 100, "", BAD, "While reading chunk, a truncated HTTP response was received"},
      {"size 7FFFFFFFFFFFFFFF, five bytes from the wire, close", kChunkedHead, "7fffffffffffffff\r\n", "hello",
       RawServer::CLOSE_AFTER, 100, "hello", BAD, "While reading chunk, a truncated HTTP response was received"},
      {"content length, all behind the head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", "",
       RawServer::HOLD_OPEN, 100, "hello", DONE, ""},
      {"content length, bytes behind the body ignored", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "helloEXTRA", "", RawServer::HOLD_OPEN, 3, "hello", DONE, ""},
      {"content length, part behind the head and part on the wire", lengthHead, "abc", "defghij",
       RawServer::HOLD_OPEN, 4, "abcdefghij", DONE, ""},
      {"content length, closed after 3 of 10 bytes", lengthHead, "abc", "", RawServer::CLOSE_AFTER, 100, "abc", BAD,
       "A truncated HTTP response was received"},
      {"content length, closed after 3 of 10 bytes from the wire", lengthHead, "", "abc", RawServer::CLOSE_AFTER,
       100, "abc", BAD, "A truncated HTTP response was received"},
      {"until close", closeHead, "abc", "defgh", RawServer::CLOSE_AFTER, 100, "abcdefgh", EOS, ""},
      {"until close, nothing at all", closeHead, "", "", RawServer::CLOSE_AFTER, 100, "", EOS, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Made anew for each row, because the check for the stray-data line below must also fail to
      // find it in the rows that leave nothing behind.
      OvoTest::CapturedLog log;
      Ref<TestTransaction> transaction = Connect(c.wire, c.mode);
      Ref<ClientResponse> response = Create(transaction.Get(), c.head, c.behind);
      // Creation parses the head only. Even a body starting with a bad size such as "zz" leaves
      // the response in READING until the first read looks at it.
      EXPECT_EQ(ClientResponseCommon::READING, StateOf(response.Get()));
      Outcome outcome = ReadAll(response.Get(), c.bufferSize);
      EXPECT_EQ(c.body, outcome.body);
      EXPECT_EQ(c.state, StateOf(response.Get()));
      if (c.error.empty()) {
         EXPECT_EQ("", outcome.error);
         // Stops the test here if no read returned, since back() must not be called on an empty
         // vector.
         ASSERT_FALSE(outcome.counts.empty());
         EXPECT_EQ(-1, outcome.counts.back());
         // The end stays the end.
         char byte = 0;
         EXPECT_EQ(-1, response->Read(&byte, 1));
      } else {
         EXPECT_EQ(c.error + suffix, outcome.error);
         // The expected kind follows from the message: a text with "truncated" belongs to a
         // connection that ended too early, any other to bytes that break the chunk format.
         EXPECT_EQ(c.error.find("truncated") != std::string::npos ? "truncated" : "invalid-state",
                   outcome.errorKind);
         EXPECT_EQ("Cannot read - GetState() == BAD_STREAM", outcome.after);
      }
      // Bodies that run until the close also reach END_OF_STREAM, so the head is compared as well;
      // that leaves the one row with "xyz" behind its last chunk.
      bool stray = c.state == EOS && c.head == kChunkedHead;
      // Comparing two truth values checks both directions: the line must appear for the stray row
      // and must be absent elsewhere, also for "helloEXTRA", where the content length ends the
      // body and the rest is ignored.
      EXPECT_EQ(stray, log.Text().find("Data left in internal read buffer, after end-of-response; "
                                       "test-transaction, size: 3") != std::string::npos);
      if (stray) {
         EXPECT_NE(std::string::npos, log.Text().find("The data in the buffer are: xyz"));
      }
      response->Close();
   }
}

// Sizes next to the 64-bit maximum are accepted and deliver what arrives.
TEST_F(ClientResponseSuite, HugeChunkSizesDeliverTheBytesThatCome)
{
   for (const char* size : {"7FFFFFFFFFFFFFFE", "7FFFFFFFFFFFFFFF"}) {
      SCOPED_TRACE(size);
      Ref<TestTransaction> transaction = Connect("hello world", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), kChunkedHead, std::string(size) + "\r\n");
      std::string body;
      char buffer[100];
      // ReadAll would not do here: after the 11 bytes of "hello world" the chunk still expects
      // more, and the server stays silent. The loop therefore stops as soon as the text is there.
      while (body.size() < 11) {
         int32_t count = response->Read(buffer, 100);
         // Leaves the test on 0 or -1; otherwise 0 would loop for ever and -1 would become an
         // enormous length in append.
         ASSERT_GT(count, 0);
         body.append(buffer, static_cast<size_t>(count));
      }
      EXPECT_EQ("hello world", body);
      // The chunk is far from finished, so the response is still reading, and Close has to close
      // the connection instead of handing it back to the pool.
      EXPECT_EQ(ClientResponseCommon::READING, StateOf(response.Get()));
      response->Close();
      EXPECT_EQ(1, transaction->closes.load());
   }
}

// A failure of the connection's own read reaches the caller unchanged and spoils the response.
TEST_F(ClientResponseSuite, ConnectionFailurePassesThrough)
{
   Ref<TestTransaction> transaction = Connect("", RawServer::RESET_AFTER);
   // The server waits for this byte before it resets. Without it the server would sit out its 15
   // seconds and then close in the ordinary way.
   transaction->Write("x", 1);
   Ref<ClientResponse> response = Create(transaction.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "ab");
   // The first read returns "ab" from the bytes behind the head; the next one needs the connection
   // and meets the reset.
   Outcome outcome = ReadAll(response.Get(), 100);
   EXPECT_EQ("ab", outcome.body);
   EXPECT_NE("", outcome.error);
   EXPECT_NE("truncated", outcome.errorKind);
   EXPECT_NE("invalid-state", outcome.errorKind);
   // The response appends the connection's text to errors it composes itself, so its absence shows
   // that the connection's own error came through.
   EXPECT_EQ(std::string::npos, outcome.error.find(kTransactionText));
   EXPECT_EQ("Cannot read - GetState() == BAD_STREAM", outcome.after);
   EXPECT_EQ(ClientResponseCommon::BAD_STREAM, StateOf(response.Get()));
   response->Close();
   // The failed read and the Close together close the connection once, and a connection that has
   // failed never goes back to the pool.
   EXPECT_EQ(1, transaction->closes.load());
   EXPECT_EQ(0u, connectionPool_->ReturnedCount());
}

// Bytes the exchange read behind the head come first; an empty body reads nothing at all.
TEST_F(ClientResponseSuite, BytesBehindTheHeadComeBeforeTheConnection)
{
   {
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "");
      // With a content length of 0 there is nothing to wait for, so the response is complete
      // before any read. The server stays silent, so a read of the connection would block here.
      EXPECT_EQ(ClientResponseCommon::COMPLETE, StateOf(response.Get()));
      char byte = 0;
      EXPECT_EQ(-1, response->Read(&byte, 1));
      EXPECT_EQ(0, transaction->reads.load());
   }
   {
      Ref<TestTransaction> transaction = Connect("fghij", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response =
         Create(transaction.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abcde");
      char buffer[100];
      // The buffer has room for all ten bytes, yet the read returns the five at hand instead of
      // going to the connection to fill it up.
      EXPECT_EQ(5, response->Read(buffer, 100));
      EXPECT_EQ("abcde", std::string(buffer, 5));
      EXPECT_EQ(0, transaction->reads.load());
      Outcome rest = ReadAll(response.Get(), 100);
      EXPECT_EQ("fghij", rest.body);
      // Only a lower bound, because TCP may deliver "fghij" in one piece or in several.
      EXPECT_GE(transaction->reads.load(), 1);
   }
   {
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), kChunkedHead, "5\r\nhello\r\n0\r\n\r\n");
      Outcome outcome = ReadAll(response.Get(), 100);
      EXPECT_EQ("hello", outcome.body);
      // The whole chunk in one read, then the end.
      EXPECT_EQ((std::vector<int32_t>{5, -1}), outcome.counts);
      EXPECT_EQ(ClientResponseCommon::COMPLETE, StateOf(response.Get()));
      EXPECT_EQ(0, transaction->reads.load());
   }
}

// The chunked reader's trivia lines, built only at trivia.
TEST_F(ClientResponseSuite, ChunkedTraceAtTrivia)
{
   // One capture spans both runs, so the second run can be checked against the point where the
   // first one ended.
   OvoTest::CapturedLog log;
   // 15 bytes: 3 for the size line, 7 for the data with its CR LF, 5 for the last chunk with the
   // final CR LF. The first trace line expected below reports exactly this length.
   const std::string body = "5\r\nhello\r\n0\r\n\r\n";
   {
      OvoTest::RaisedLogLevel raised(Lattix::Http::HttpLogger(), Lattix::Service::LOG_TRIVIA);
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), kChunkedHead, body);
      EXPECT_EQ("hello", ReadAll(response.Get(), 100).body);
   }
   std::string text = log.Text();
   // These follow the first chunk through the reader: the size line "5" with its CR LF fills
   // positions 0 to 3, then 7 bytes are copied, 2 of which are terminators, and 5 are returned.
   for (const char* line : {"Looking in buffer (pos 0 len 15) for chunk size", "Found chunk size starting at 0 and ending at 3",
                            "Read chunk size: 5", "Asked to read 100 chars", "Copying 7 chars from buffer",
                            "Read 2 terminals so far", "Found 0 terminals in cache", "Returning 5 chars read"}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
   // Marks the end of the first run's text, so that the last search covers only what the second
   // run logged.
   size_t before = text.size();
   {
      // The same helper sets the level one way or the other; here it goes to LOG_VERBOSE, at which
      // the chunk lines must not be written.
      OvoTest::RaisedLogLevel lowered(Lattix::Http::HttpLogger(), Lattix::Service::LOG_VERBOSE);
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), kChunkedHead, body);
      EXPECT_EQ("hello", ReadAll(response.Get(), 100).body);
   }
   EXPECT_EQ(std::string::npos, log.Text().find("Read chunk size", before));
}

// Status line, fields and cookies of the head; malformed heads fail the creation and close the connection.
TEST_F(ClientResponseSuite, HeadIsParsedAtCreation)
{
   struct Accepted {
      const char* head;
      int32_t code;
      // The reason is expected to follow from the code and not from the status line: "404 x" must
      // give "Not Found". The same row shows that HTTP/1.0 and two blanks before the code are
      // accepted.
      const char* reason;
   };
   for (const Accepted& c : {Accepted{"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
                             Accepted{"HTTP/1.0  404 x\r\n\r\n", 404, "Not Found"},
                             Accepted{"HTTP/1.1 500 Whatever it says\r\n\r\n", 500, "Internal Server Error"}}) {
      SCOPED_TRACE(c.head);
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      Ref<ClientResponse> response = Create(transaction.Get(), c.head, "");
      EXPECT_EQ(c.code, response->GetStatus().code);
      EXPECT_EQ(c.reason, response->GetStatus().reason);
   }

   struct Rejected {
      const char* head;
      const char* kind;
      const char* message;
   };
   // Each row breaks one thing: no blank after the code, a version other than 1.0 or 1.1, a code
   // that is not known, a negative length, and a field without a name. The unknown code 299 is the
   // one reported with a different exception type.
   for (const Rejected& c :
        {Rejected{"HTTP/1.1 200\r\n\r\n", "malformed", "Second SP not found"},
         Rejected{"HTTP/2.0 200 OK\r\n\r\n", "malformed", "Unknown HTTP-Version: HTTP/2.0"},
         Rejected{"HTTP/1.1 299 Odd\r\n\r\n", "not-found", "HTTP Response code: 299"},
         Rejected{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "malformed", "Content-Length is a negative value"},
         Rejected{"HTTP/1.1 200 OK\r\n: x\r\n\r\n", "malformed", "Empty field name"}}) {
      SCOPED_TRACE(c.head);
      Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
      // If the creation wrongly succeeds, the kind stays "none" and the comparison below fails. An
      // exception of an unrelated type is not caught and fails the test by itself.
      std::string kind = "none";
      std::string message;
      try {
         Create(transaction.Get(), c.head, "abc");
      } catch (const Lattix::Http::MalformedHeaderException& error) {
         kind = "malformed";
         message = error.what();
      } catch (const Lattix::NotFoundException& error) {
         kind = "not-found";
         message = error.what();
      }
      EXPECT_EQ(c.kind, kind);
      EXPECT_EQ(c.message, message);
      // The caller got no response it could close, so the creation must have closed the connection
      // itself, once, and not given it to the pool.
      EXPECT_EQ(1, transaction->closes.load());
      EXPECT_EQ(0u, connectionPool_->ReturnedCount());
   }

   Ref<TestTransaction> transaction = Connect("", RawServer::HOLD_OPEN);
   Ref<ClientResponse> response =
      Create(transaction.Get(),
             "HTTP/1.1 200 OK\r\nX-Thing: some value\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
             "Set-Cookie: a=3\r\nContent-Length: 0\r\n\r\n",
             "");
   std::string value;
   // Field names are compared without regard to case, both here and in FindHeader, while the value
   // keeps its spelling.
   EXPECT_TRUE(response->GetHeader("x-THING", value));
   EXPECT_EQ("some value", value);
   EXPECT_FALSE(response->GetHeader("X-Other", value));
   Lattix::Http::FoundHeader found = response->FindHeader("X-THING");
   ASSERT_TRUE(found.found);
   // FindHeader gives a pointer and a length, so the string is built from both instead of relying
   // on a terminating zero. A field that is absent gives null and 0.
   EXPECT_EQ("some value", std::string(found.value, found.length));
   found = response->FindHeader("X-Other");
   EXPECT_FALSE(found.found);
   EXPECT_EQ(nullptr, found.value);
   EXPECT_EQ(0u, found.length);
   // The cookies went to the store in order: the later a replaced the first.
   Ref<Lattix::Http::Cookie> cookie;
   ASSERT_TRUE(store_->GetCookie("a", cookie));
   EXPECT_EQ("3", cookie->GetValue());
   ASSERT_TRUE(store_->GetCookie("b", cookie));
   EXPECT_EQ("2", cookie->GetValue());
}

// Where Close sends the connection, by the state the body reached and the status.
TEST_F(ClientResponseSuite, CloseReturnsOrClosesTheConnection)
{
   // ALL reads to the end and expects no error, FAIL expects one, and NONE goes straight to Close.
   enum Reading { ALL, NONE, FAIL };
   struct Case {
      const char* name;
      std::string head;
      std::string behind;
      Reading reading;
      // Passed to the connection spec. In this table it changes the result for 401 and 407 only:
      // with it a complete 401 goes back to the pool, without it the connection is closed, and a
      // 403 is closed even with it.
      bool flag;
      bool returned;
      // Whether Close must log that it came in an unexpected state. An unread body causes this for
      // 200 and 304, but not for 500, and a body that failed does not cause it either.
      bool warning;
   };
   // To go back to the pool a connection needs all three: a body in COMPLETE, no "Connection:
   // close" in any letter case, and a status that allows it. A 404 with an empty body is complete
   // and is closed all the same; a 200 read until the server closed has nothing left to reuse.
   const Case cases[] = {
      {"200 read to its end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", ALL, false, true, false},
      {"200 chunked read to its end", kChunkedHead, "5\r\nhello\r\n0\r\n\r\n", ALL, false, true, false},
      {"302 with an empty body", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "", NONE, false, true, false},
      {"Connection: CLOSE", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 0\r\n\r\n", "", NONE, false,
       false, false},
      {"Connection: close on a 401 with the flag", "HTTP/1.1 401 x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "", NONE, true, false, false},
      {"Connection: keep-alive", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", "", NONE,
       false, true, false},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", NONE, false, false, false},
      {"500", "HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n", "", NONE, false, false, false},
      {"401 without the flag", "HTTP/1.1 401 x\r\nContent-Length: 0\r\n\r\n", "", NONE, false, false, false},
      {"401 with the flag", "HTTP/1.1 401 x\r\nContent-Length: 0\r\n\r\n", "", NONE, true, true, false},
      {"407 with the flag", "HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n", "", NONE, true, true, false},
      {"403 with the flag", "HTTP/1.1 403 x\r\nContent-Length: 0\r\n\r\n", "", NONE, true, false, false},
      {"200 body unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", NONE, false, false, true},
      {"304 body unread", "HTTP/1.1 304 x\r\nContent-Length: 5\r\n\r\n", "hello", NONE, false, false, true},
      {"500 body unread", "HTTP/1.1 500 x\r\nContent-Length: 5\r\n\r\n", "hello", NONE, false, false, false},
      {"body ended by the connection", "HTTP/1.1 200 OK\r\n\r\n", "", ALL, false, false, false},
      {"body failed", kChunkedHead, "zz\r\n", FAIL, false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      // This head names neither a length nor chunks, so only the server's close can end the body;
      // with HOLD_OPEN the read to the end would wait in vain.
      bool endsByClose = c.head == "HTTP/1.1 200 OK\r\n\r\n";
      Ref<TestTransaction> transaction = Connect("", endsByClose ? RawServer::CLOSE_AFTER : RawServer::HOLD_OPEN);
      // Only the flag varies. Host and port 1 are not used to connect, as the transaction already
      // has its socket.
      Ref<ConnectionSpec> spec(new Lattix::Http::TCPConnectionSpecImpl("127.0.0.1", 1, "", c.flag, {}));
      Ref<ClientResponse> response = Create(transaction.Get(), c.head, c.behind, spec.Get());
      if (c.reading != NONE) {
         Outcome outcome = ReadAll(response.Get(), 100);
         EXPECT_EQ(c.reading == FAIL, !outcome.error.empty());
      }
      // Taken before Close, since the state must come out unchanged and the expected warning
      // contains its number.
      int32_t state = StateOf(response.Get());
      // The connection pool is shared by all rows, so the difference is checked and not the total.
      size_t returnedBefore = connectionPool_->ReturnedCount();
      response->Close();
      // The second Close must do nothing: the exact counts below would otherwise show a connection
      // returned or closed twice.
      response->Close();
      EXPECT_EQ(c.returned ? 1u : 0u, connectionPool_->ReturnedCount() - returnedBefore);
      EXPECT_EQ(c.returned ? 0 : 1, transaction->closes.load());
      EXPECT_EQ(state, StateOf(response.Get()));
      std::string warning =
         "Closing response processing in unexpected state; test-transaction, state: " + std::to_string(state);
      EXPECT_EQ(c.warning, log.Text().find(warning) != std::string::npos);
      // After Close the response no longer refers to the connection, which may already belong to
      // the pool.
      EXPECT_EQ(nullptr, dynamic_cast<ClientResponseCommon*>(response.Get())->GetTransaction());
   }
}

// The last reference closes a response its caller did not close.
TEST_F(ClientResponseSuite, ReleaseRunsClose)
{
   Ref<TestTransaction> returned = Connect("", RawServer::HOLD_OPEN);
   // The returned Ref is a temporary that dies at the end of this statement, so the response is
   // released at once. Its empty body is complete, and therefore the connection goes to the pool.
   Create(returned.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "");
   EXPECT_EQ(1u, connectionPool_->ReturnedCount());
   EXPECT_EQ(0, returned->closes.load());

   Ref<TestTransaction> closed = Connect("", RawServer::HOLD_OPEN);
   {
      // Two of three announced bytes are there and none is read, so the release finds an
      // unfinished body and must close the connection. The pool's count stays at 1 from the first
      // half.
      Ref<ClientResponse> response = Create(closed.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "ab");
   }
   EXPECT_EQ(1u, connectionPool_->ReturnedCount());
   EXPECT_EQ(1, closed->closes.load());
}

// A closed response still hands out what it had buffered; reading past that is misuse.
TEST_F(ClientResponseSuite, ReadAfterCloseBeyondTheBufferIsFatal)
{
   // In this style the child process runs the test binary again and repeats this test from its
   // start up to the fatal statement, instead of going on from a fork of a process that may have
   // threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // No socket, server or thread is involved here: Close only counts, and a read of the connection
   // would be a mistake in itself.
   Ref<TestTransaction> transaction(new TestTransaction(nullptr));
   Ref<ClientResponse> response = Create(transaction.Get(), "HTTP/1.1 200 OK\r\n\r\n", "abc");
   response->Close();
   EXPECT_EQ(1, transaction->closes.load());
   char buffer[2];
   // "abc" comes out as 2 bytes and then 1, although the connection is already gone. The next read
   // would need the connection, and that is where the assertion stops the process.
   EXPECT_EQ(2, response->Read(buffer, 2));
   EXPECT_EQ(1, response->Read(buffer, 2));
   OVO_EXPECT_PANIC(response->Read(buffer, 2), "ASSERT lattix/http/ClientResponse.cpp");
   // Asking for 0 bytes is no way round the rule: once the buffer is empty, any read of a closed
   // response is fatal.
   OVO_EXPECT_PANIC(response->Read(buffer, 0), "ASSERT lattix/http/ClientResponse.cpp");
}

} // namespace
