#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Cookie.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/Http2ClientResponse.h"
#include "lattix/posix/Time.h"
#include "lattix/http/Http2ClientTransaction.h"
#include "lattix/http/Http2Stream.h"
#include "lattix/http/UserAgent.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/system/BindingInfo.h"
#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/UserAgentTestSupport.h"

// The client transactions and the HTTP/2 response over a client session
// against the project's own HTTP/2 server on loopback, and the user agent's
// HTTP/2 exchange over a pool that hands out such sessions.

namespace {

using Lattix::Ref;
using Lattix::Http::ClientResponse;
using Lattix::Http::CookieStore;
using Lattix::Http::HeaderMap;
using Lattix::Http::Http2ClientPoolTransaction;
using Lattix::Http::Http2Session;
using Lattix::Http::HttpTransaction;
using Lattix::Http2::Experimental::Http2Transaction;
using Http2Test::Notes;
using HttpTest::FunctionHandler;

constexpr uint8_t kData = 0;
constexpr uint8_t kHeaders = 1;
constexpr uint8_t kRstStream = 3;
constexpr uint8_t kEndStream = 0x1;
constexpr size_t kPrefaceLength = 24;

// One frame the client wrote.
struct Frame {
   uint8_t type;
   uint8_t flags;
   uint32_t stream;
   std::string payload;
};

// The client's transport: a TCP stream whose written bytes are kept, so the
// test sees the frames the client session sent. On demand it holds back the
// completion of a write that carries a HEADERS frame, as a busy thread pool
// may: the bytes are on the wire, the session does not know it yet.
class RecordingTransport : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   explicit RecordingTransport(const Ref<Lattix::System::Stream>& inner) : inner_(inner) {}

   // The frames written after the preface.
   std::vector<Frame> Frames()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<Frame> frames;
      size_t at = kPrefaceLength;
      while (at + 9 <= written_.size()) {
         const auto* head = reinterpret_cast<const unsigned char*>(written_.data() + at);
         size_t length = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
         if (at + 9 + length > written_.size()) {
            break;
         }
         Frame frame{head[3], head[4],
                     ((uint32_t{head[5]} << 24) | (uint32_t{head[6]} << 16) | (uint32_t{head[7]} << 8) | head[8]) &
                        0x7fffffffu,
                     written_.substr(at + 9, length)};
         frames.push_back(frame);
         at += 9 + length;
      }
      return frames;
   }
   std::vector<Frame> FramesOf(uint32_t stream, uint8_t type)
   {
      std::vector<Frame> found;
      for (const Frame& frame : Frames()) {
         if (frame.stream == stream && frame.type == type) {
            found.push_back(frame);
         }
      }
      return found;
   }

   void Write(const char* data, int32_t length) override { inner_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { inner_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      inner_->AsyncWrite(data, length, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      bool hold;
      {
         std::lock_guard<std::mutex> guard(lock_);
         for (const struct iovec& buffer : buffers) {
            written_.append(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
         }
      }
      size_t headers = HeadersCount();
      {
         std::lock_guard<std::mutex> guard(lock_);
         hold = holdHeaders_ && headers > headersSeen_;
         headersSeen_ = headers;
      }
      Ref<RecordingTransport> self(this);
      inner_->AsyncWriteV(buffers, [self, callback, hold](Lattix::System::Stream*, Lattix::Exception* error) {
         if (hold) {
            std::shared_ptr<Lattix::Exception> kept(error != nullptr ? error->Clone() : nullptr);
            if (self->Defer([self, callback, kept]() { callback(self.Get(), kept.get()); })) {
               return;
            }
         }
         callback(self.Get(), error);
      });
   }

   // Holds the completions of writes with a HEADERS frame until ReleaseCompletions.
   void HoldHeadersCompletions()
   {
      std::lock_guard<std::mutex> guard(lock_);
      holdHeaders_ = true;
   }
   void ReleaseCompletions()
   {
      std::vector<std::function<void()>> held;
      {
         std::lock_guard<std::mutex> guard(lock_);
         holdHeaders_ = false;
         held.swap(held_);
      }
      for (const std::function<void()>& completion : held) {
         completion();
      }
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      Ref<RecordingTransport> self(this);
      inner_->AsyncRead(buffer, size, [self, callback](Lattix::System::Stream*, Lattix::Exception* error,
                                                       int32_t count) { callback(self.Get(), error, count); });
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override { inner_->Close(); }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }

protected:
   ~RecordingTransport() override = default;

private:
   size_t HeadersCount()
   {
      size_t count = 0;
      for (const Frame& frame : Frames()) {
         count += frame.type == kHeaders ? 1 : 0;
      }
      return count;
   }
   // Keeps the completion while holding is on; false when it is off.
   bool Defer(std::function<void()> completion)
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (!holdHeaders_) {
         return false;
      }
      held_.push_back(std::move(completion));
      return true;
   }

   Ref<Lattix::System::Stream> inner_;
   std::mutex lock_;
   std::string written_;
   bool holdHeaders_ = false;
   size_t headersSeen_ = 0;
   std::vector<std::function<void()>> held_;
};

// True once the client wrote a frame of that type for the stream (ten seconds at most).
bool WaitForFrame(RecordingTransport& transport, uint32_t stream, uint8_t type)
{
   for (int round = 0; round < 1000; ++round) {
      if (!transport.FramesOf(stream, type).empty()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

Ref<Lattix::Http::Http2SvcConfig> ClientConfig()
{
   return Ref<Lattix::Http::Http2SvcConfig>(
      new Lattix::Http::Http2SvcConfig(900000000, -1, 65536, 65536, 16344, 8096, 1000, 1000, 65536, 0, {}));
}

// A client session over its own loopback connection; closing the socket ends it.
struct ClientConnection {
   Ref<Lattix::System::TCPClientSocket> socket;
   Ref<RecordingTransport> transport;
   std::shared_ptr<Http2Session> session;

   explicit ClientConnection(uint16_t port) : socket(OvoTest::MakeClient())
   {
      if (OvoTest::ConnectAsync(socket.Get(), "127.0.0.1", port).failed) {
         ADD_FAILURE() << "no connection";
         return;
      }
      transport = new RecordingTransport(Ref<Lattix::System::Stream>(socket.Get()));
      session = Http2Session::CreateClientForTests(Ref<Lattix::System::Stream>(transport.Get()), ClientConfig(),
                                                   nullptr);
   }
   ~ClientConnection() { socket->Close(); }
};

// An HTTP/2 pool for the user agent: one client session per connection, a
// new connection when the current session takes no more requests.
class Http2TestPool : public Lattix::Http::HttpConnectionPool, public Lattix::ObjectImpl {
public:
   explicit Http2TestPool(uint16_t port) : port_(port) {}

   std::atomic<int> sends{0};
   std::atomic<int> returns{0};
   OvoTest::TestEvent sent;

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   int32_t GetHttpVersion() override { return HttpTransaction::HTTP_2; }

   void AsyncSendHttp2Request(const HeaderMap& headers, Lattix::Http::DataProvider* provider,
                              const Lattix::Http::DirectConnectionCompletion& completion,
                              Ref<Lattix::Http::PendingRequestItem>& pending) override
   {
      pending = nullptr;
      ++sends;
      auto submitted = [completion](HttpTransaction* transaction, Lattix::Exception* error) {
         completion(true, transaction, error);
      };
      bool accepted = Current()->SendRequest(headers, provider, submitted) ||
                      Open()->SendRequest(headers, provider, submitted);
      if (!accepted) {
         Lattix::Http::Http2ThreadPool()->ScheduleIOCompletion(
            new Lattix::IOException("no stream"), 0,
            [completion](Lattix::Exception* error, int32_t) { completion(true, nullptr, error); });
      }
      sent.Raise();
   }

   // The session requests go to now; the first is opened on demand.
   std::shared_ptr<Http2Session> Current()
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         if (!connections_.empty()) {
            return connections_.back()->session;
         }
      }
      return Open();
   }
   std::shared_ptr<Http2Session> Open()
   {
      auto connection = std::make_shared<ClientConnection>(port_);
      std::lock_guard<std::mutex> guard(lock_);
      connections_.push_back(connection);
      return connection->session;
   }
   Ref<RecordingTransport> Transport(size_t index)
   {
      std::lock_guard<std::mutex> guard(lock_);
      return connections_.at(index)->transport;
   }
   size_t ConnectionCount()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return connections_.size();
   }
   void CloseAll()
   {
      std::lock_guard<std::mutex> guard(lock_);
      connections_.clear();
   }

   void GetConnection(Lattix::Http::ConnectionSpec*, Ref<HttpTransaction>&) override { ADD_FAILURE(); }
   void AsyncGetConnection(Lattix::Http::ConnectionSpec*, const Lattix::Http::ConnectionCompletion&,
                           Ref<Lattix::Http::PendingRequestItem>&) override
   {
      ADD_FAILURE() << "HTTP/1.1 fetch";
   }
   void AsyncGetConnectionDirect(Lattix::Http::ConnectionSpec*, const Lattix::Http::DirectConnectionCompletion&,
                                 Ref<Lattix::Http::PendingRequestItem>&) override
   {
      ADD_FAILURE() << "HTTP/1.1 fetch";
   }
   void ReturnConnection(HttpTransaction*) override { ++returns; }
   void CloseIdleConnections(Lattix::Http::ConnectionSpec*) override {}
   void SetIdleTimeout(int64_t) override {}

protected:
   ~Http2TestPool() override = default;

private:
   uint16_t port_;
   std::mutex lock_;
   std::vector<std::shared_ptr<ClientConnection>> connections_;
};

// What a client transaction's SubmitRequest reported.
struct Submitted {
   Notes notes;

   Http2Transaction::SubmitCompletion Completion()
   {
      return [this](Http2Transaction*, Lattix::Exception* error, bool endStream) {
         notes.Add(error != nullptr ? std::string("error ") + error->what()
                                    : "head endStream=" + std::to_string(endStream));
      };
   }
};

// Reads the whole response body with the transaction's AsyncRead.
std::string ReadAll(Http2Transaction* transaction)
{
   // Shared with the completions, which may come after a failed wait.
   struct Reading {
      char piece[256];
      std::atomic<int32_t> got{-1};
      Notes done;
   };
   std::string body;
   for (int round = 0; round < 1000; ++round) {
      auto reading = std::make_shared<Reading>();
      transaction->AsyncRead(reading->piece, sizeof reading->piece,
                             [reading](Http2Transaction*, Lattix::Exception* error, int32_t count) {
                                reading->got = error != nullptr ? -1 : count;
                                reading->done.Add("read");
                             });
      if (!reading->done.WaitFor(1) || reading->got <= 0) {
         break;
      }
      body.append(reading->piece, static_cast<size_t>(reading->got.load()));
   }
   return body;
}

class Http2ClientTest : public Http2Test::Http2Suite {
protected:
   void SetUp() override
   {
      Http2Suite::SetUp();
      raised_.reset(new OvoTest::RaisedLogLevel(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_TRIVIA));
   }
   void TearDown() override
   {
      raised_.reset();
      {
         std::lock_guard<std::mutex> guard(stalledLock_);
         stalled_.clear();
      }
      Http2Suite::TearDown();
   }

   // Handlers: /x echoes (GET the URI, POST the body), /drain answers the
   // body if it still can, /ten answers ten
   // bytes, /empty a declared length of 0, /cookie sets a cookie, /fail throws.
   HandlerTable Handlers()
   {
      Ref<FunctionHandler> ten(new FunctionHandler);
      ten->onGet = [](Lattix::Http::Request*, Lattix::Http::Response* response) {
         HttpTest::AnswerText(response, "0123456789");
      };
      Ref<FunctionHandler> empty(new FunctionHandler);
      empty->onGet = [](Lattix::Http::Request*, Lattix::Http::Response* response) {
         response->SetContentLength(0);
         response->Complete();
      };
      Ref<FunctionHandler> cookie(new FunctionHandler);
      cookie->onGet = [](Lattix::Http::Request*, Lattix::Http::Response* response) {
         Ref<Lattix::Http::Cookie> flavour;
         Lattix::Http::CreateCookie("flavour", "mint", flavour);
         response->AddCookie(flavour);
         HttpTest::AnswerText(response, "ok");
      };
      Ref<FunctionHandler> fail(new FunctionHandler);
      fail->onGet = [this](Lattix::Http::Request*, Lattix::Http::Response*) {
         ++failRuns_;
         throw Lattix::IOException("handler failure");
      };
      // Reads the body and answers it; an answer the reset stream refuses is dropped.
      Ref<FunctionHandler> drain(new FunctionHandler);
      drain->onPost = [](Lattix::Http::Request* request, Lattix::Http::Response* response) {
         Ref<Lattix::Http::Response> held(response);
         HttpTest::ReadWholeBody(request, [held](const std::string& body, bool) {
            try {
               HttpTest::AnswerText(held.Get(), body);
            } catch (const Lattix::Exception&) {
            }
         });
      };
      // Half the declared body, then nothing until the case ends.
      Ref<FunctionHandler> stall(new FunctionHandler);
      stall->onGet = [this](Lattix::Http::Request*, Lattix::Http::Response* response) {
         response->SetContentLength(10);
         response->Write("01234", 5);
         response->FlushToStream();
         std::lock_guard<std::mutex> guard(stalledLock_);
         stalled_.emplace_back(response);
      };
      return {{"/x", HttpTest::MakeEchoHandler()},
              {"/stall", stall},
              {"/drain", drain},
              {"/ten", ten},
              {"/empty", empty},
              {"/cookie", cookie},
              {"/fail", fail}};
   }

   void StartServer() { StartService(HttpTest::Transport::TCP, Handlers()); }

   // Submits a GET of the path with the transaction's own stream as the body
   // source; "head" once the response head is in, else the failure's text.
   static std::string SubmitGet(HttpTransaction* transaction, const std::string& path)
   {
      auto* own = dynamic_cast<Http2ClientPoolTransaction*>(transaction);
      HeaderMap headers{{":method", "GET"}, {":path", path}, {":scheme", "http"}, {":authority", "127.0.0.1"}};
      // Shared with the completion, which may come after a failed wait.
      auto heads = std::make_shared<Notes>();
      transaction->SubmitRequest(headers, own->GetStream().get(), [heads](HttpTransaction*, Lattix::Exception* error) {
         heads->Add(error != nullptr ? error->what() : "head");
      });
      return heads->WaitFor(1) ? heads->At(0) : "no head";
   }

   // A pool transaction whose request for the path got its response head.
   Ref<HttpTransaction> PoolRequest(ClientConnection& client, const std::string& path)
   {
      Ref<HttpTransaction> transaction = client.session->CreatePoolTransaction();
      EXPECT_EQ("head", SubmitGet(transaction.Get(), path));
      return transaction;
   }

   // The head of the transaction's response as GetResponseHeaders gives it.
   static HeaderMap HeadOf(HttpTransaction* transaction)
   {
      HeaderMap head;
      transaction->GetResponseHeaders([&head](HttpTransaction*, Lattix::Exception*, const HeaderMap* headers) {
         head = *headers;
      });
      return head;
   }

   // A user agent over the pool with the store.
   Ref<Lattix::Http::UserAgent> Agent(Http2TestPool* pool, Ref<CookieStore>& store)
   {
      Lattix::Http::CreateCookieStore(std::string(), store);
      spec_ = UserAgentTest::TcpSpec("127.0.0.1", servicePort);
      return Lattix::Http::CreateUserAgentWithPool(spec_.Get(), store.Get(), pool);
   }

   Ref<Lattix::Http::ConnectionSpec> spec_;
   std::unique_ptr<OvoTest::RaisedLogLevel> raised_;
   // How often /fail ran.
   std::atomic<int> failRuns_{0};
   std::mutex stalledLock_;
   std::vector<Ref<Lattix::Http::Response>> stalled_;
};

// With body-complete and nothing written the HEADERS frame ends the request;
// without it the request stays open (the echo handler waits for the body)
// until the body is written and completed.
TEST_F(Http2ClientTest, SubmitRequestEndsTheRequestOnlyWhenTheBodyIsComplete)
{
   StartServer();
   struct Case {
      bool bodyComplete;
      const char* method;
      const char* body;
      const char* answer;
   };
   for (const Case& c : std::vector<Case>{{true, "GET", "", "/x/get"}, {false, "POST", "abc", "abc"}}) {
      SCOPED_TRACE(c.method);
      ClientConnection client(servicePort);
      Ref<Http2Transaction> transaction = client.session->CreateRequest(
         std::string(c.method) == "GET" ? Lattix::Http::METHOD_GET : Lattix::Http::METHOD_POST, "/x/get",
         "127.0.0.1", "http");
      ASSERT_FALSE(transaction.IsNull());
      if (!c.bodyComplete) {
         transaction->SetHeader("content-type", "text/plain");
      }
      Submitted submitted;
      transaction->SubmitRequest(c.bodyComplete, submitted.Completion());
      if (!c.bodyComplete) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_EQ(0u, submitted.notes.Count()) << "answered before the body ended";
         EXPECT_FALSE(transaction->Write(c.body, 3));
         transaction->Complete();
      }
      ASSERT_TRUE(submitted.notes.WaitFor(1));
      EXPECT_EQ("head endStream=0", submitted.notes.At(0));
      std::string status;
      EXPECT_TRUE(transaction->GetHeader(":STATUS", status));
      EXPECT_EQ("200", status);
      EXPECT_EQ(c.answer, ReadAll(transaction.Get()));
      EXPECT_TRUE(transaction->IsBodyConsumed());

      std::vector<Frame> heads = client.transport->FramesOf(1, kHeaders);
      ASSERT_EQ(1u, heads.size());
      EXPECT_EQ(c.bodyComplete, (heads[0].flags & kEndStream) != 0);
      std::vector<Frame> data = client.transport->FramesOf(1, kData);
      if (c.bodyComplete) {
         EXPECT_TRUE(data.empty());
      } else {
         ASSERT_FALSE(data.empty());
         EXPECT_NE(0, data.back().flags & kEndStream);
      }
   }
}

// Cancel sends RST_STREAM with CANCEL (8); the waiting submission fails.
TEST_F(Http2ClientTest, CancelResetsTheStreamWithCancel)
{
   StartServer();
   ClientConnection client(servicePort);
   Ref<Http2Transaction> transaction =
      client.session->CreateRequest(Lattix::Http::METHOD_POST, "/drain", "127.0.0.1", "http");
   Submitted submitted;
   transaction->SubmitRequest(false, submitted.Completion());
   // A request whose HEADERS frame has not left yet is dropped by nghttp2
   // without any frame: cancel once it is out.
   ASSERT_TRUE(WaitForFrame(*client.transport, 1, kHeaders));
   transaction->Cancel();
   ASSERT_TRUE(submitted.notes.WaitFor(1));
   EXPECT_EQ("error Connection was closed by the remote peer", submitted.notes.At(0));
   EXPECT_TRUE(transaction->IsBodyConsumed());
   // The stream closes as nghttp2 takes the frame, just before it is written.
   ASSERT_TRUE(WaitForFrame(*client.transport, 1, kRstStream));
   std::vector<Frame> resets = client.transport->FramesOf(1, kRstStream);
   ASSERT_EQ(1u, resets.size());
   EXPECT_EQ(std::string("\x00\x00\x00\x08", 4), resets[0].payload);
}

// The response's cookies come from its set-cookie field, in a new list.
TEST_F(Http2ClientTest, ResponseCookiesAndFields)
{
   StartServer();
   ClientConnection client(servicePort);
   Ref<Http2Transaction> transaction =
      client.session->CreateRequest(Lattix::Http::METHOD_GET, "/cookie", "127.0.0.1", "http");
   Submitted submitted;
   transaction->SubmitRequest(true, submitted.Completion());
   ASSERT_TRUE(submitted.notes.WaitFor(1));
   Lattix::Http::CookieList cookies = transaction->GetCookies();
   ASSERT_EQ(1u, cookies.size());
   EXPECT_EQ("flavour", cookies[0]->GetName());
   std::string value = "unchanged";
   EXPECT_FALSE(transaction->GetHeader("x-absent", value));
   EXPECT_EQ("unchanged", value);
   EXPECT_EQ("ok", ReadAll(transaction.Get()));
}

// After the server's GOAWAY the session submits nothing more.
TEST_F(Http2ClientTest, NoSubmissionAfterTheServersGoaway)
{
   auto captured = std::make_shared<Http2Test::Captured>();
   StartFilteredService(Http2Test::CapturingFilter(captured), Handlers());
   HttpTest::LogWatch log;
   ClientConnection client(servicePort);
   ASSERT_TRUE(captured->made.WaitFor(1));
   ASSERT_TRUE(captured->Transport(0)->WaitForWrites(1));
   captured->Session(0)->GetLayer().Shutdown(0, 0);
   ASSERT_TRUE(log.WaitForText("SetGoAwayDetected on stream 0"));

   Ref<Http2Transaction> transaction =
      client.session->CreateRequest(Lattix::Http::METHOD_GET, "/x/late", "127.0.0.1", "http");
   Submitted submitted;
   transaction->SubmitRequest(true, submitted.Completion());
   ASSERT_TRUE(submitted.notes.WaitFor(1));
   EXPECT_EQ("error Unable to allocate stream for request", submitted.notes.At(0));
   EXPECT_TRUE(log.WaitForText("Cannot create transaction..."));
   EXPECT_TRUE(client.transport->FramesOf(1, kHeaders).empty());
}

// The pool transaction: Close only logs and the transaction still serves;
// its bindings are the connection's; the response head reaches the caller.
TEST_F(Http2ClientTest, PoolTransactionCloseOnlyLogs)
{
   StartServer();
   ClientConnection client(servicePort);
   HttpTest::LogWatch log;
   Ref<HttpTransaction> transaction = client.session->CreatePoolTransaction();
   transaction->Close();
   EXPECT_TRUE(log.WaitForText("Http2ClientPoolTransaction::Close() : Not implemented. Marked for deprecation."));
   EXPECT_EQ(HttpTransaction::HTTP_2, transaction->GetHttpVersion());

   ASSERT_EQ("head", SubmitGet(transaction.Get(), "/x/closed"));
   EXPECT_EQ("200", HeadOf(transaction.Get())[":status"]);
   char buffer[64];
   std::pair<int32_t, bool> read = transaction->ReadBody(buffer, sizeof buffer);
   EXPECT_EQ("/x/closed", std::string(buffer, read.first > 0 ? static_cast<size_t>(read.first) : 0));
   EXPECT_FALSE(read.second);
   read = transaction->ReadBody(buffer, sizeof buffer);
   EXPECT_EQ(0, read.first);
   EXPECT_TRUE(read.second);

   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   EXPECT_TRUE(transaction->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote));
   EXPECT_FALSE(local.IsNull());
   Ref<Lattix::System::BindingInfo> tlsLocal;
   Ref<Lattix::System::BindingInfo> tlsRemote;
   EXPECT_FALSE(transaction->GetBindingInfo(typeid(Lattix::System::SSLBindingInfo), tlsLocal, tlsRemote));
   EXPECT_TRUE(tlsLocal.IsNull());
}

// The response's state from its head, and the reads that follow, over real
// pool transactions; heads the server cannot send are edited copies of real ones.
TEST_F(Http2ClientTest, ResponseReadsByItsHead)
{
   StartServer();
   Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
   struct Case {
      const char* name;
      const char* path;
      // Replaces the field in the received head; null leaves it.
      const char* lengthField;
      int32_t readSize;
      std::vector<int32_t> reads;
      std::string body;
   };
   const std::vector<Case> cases{
      {"declared length 0", "/empty", nullptr, 4, {-1, -1}, ""},
      {"ten bytes by four", "/ten", nullptr, 4, {4, 4, 2, 0, -1, -1}, "0123456789"},
      {"length not a number", "/ten", "abc", 64, {10, 0, -1}, "0123456789"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpTest::LogWatch log;
      ClientConnection client(servicePort);
      Ref<HttpTransaction> transaction = PoolRequest(client, c.path);
      HeaderMap head = HeadOf(transaction.Get());
      if (c.lengthField != nullptr) {
         head["content-length"] = c.lengthField;
      }
      int returnsBefore = pool->returns.load();
      {
         Ref<ClientResponse> response =
            Lattix::Http::CreateHttp2ClientResponse(transaction.Get(), pool.Get(), nullptr, head);
         EXPECT_EQ(200, response->GetStatus().code);
         std::string body;
         std::vector<int32_t> reads;
         char buffer[64];
         for (size_t i = 0; i < c.reads.size(); ++i) {
            int32_t count = response->Read(buffer, c.readSize);
            reads.push_back(count);
            if (count > 0) {
               body.append(buffer, static_cast<size_t>(count));
            }
         }
         EXPECT_EQ(c.reads, reads);
         EXPECT_EQ(c.body, body);
      }
      EXPECT_EQ(returnsBefore + 1, pool->returns.load());
      EXPECT_EQ(c.lengthField != nullptr, !log.LineWith("Lexical cast failed... ").empty());
   }
}

// The read time-out re-arms on every read, so a body that stops would hold
// its reader for ever; the response's deadline ends the read with a
// TimeoutException and resets the stream.
TEST_F(Http2ClientTest, ResponseBodyPastItsDeadlineTimesOut)
{
   StartServer();
   Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
   ClientConnection client(servicePort);
   Ref<HttpTransaction> transaction = PoolRequest(client, "/stall");
   Ref<ClientResponse> response =
      Lattix::Http::CreateHttp2ClientResponse(transaction.Get(), pool.Get(), nullptr, HeadOf(transaction.Get()));
   response->SetDeadline(Lattix::System::GetMonotonicTimeMicros() + 300000);
   std::string body;
   std::string failure;
   char buffer[64];
   try {
      for (;;) {
         int32_t count = response->Read(buffer, sizeof buffer);
         if (count <= 0) {
            break;
         }
         body.append(buffer, static_cast<size_t>(count));
      }
   } catch (const Lattix::TimeoutException& error) {
      failure = error.what();
   }
   EXPECT_NE(std::string::npos, failure.find("timed out")) << failure << " after " << body;
   // The stream is done with: a further read fails at once.
   EXPECT_THROW(response->Read(buffer, sizeof buffer), Lattix::Exception);
}

// A head without a usable ":status" fails the response's construction with
// a framework exception; absent fields read as absent.
TEST_F(Http2ClientTest, ResponseHeadWithoutAKnownStatusFails)
{
   StartServer();
   Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
   ClientConnection client(servicePort);
   Ref<HttpTransaction> transaction = PoolRequest(client, "/ten");
   struct Case {
      const char* status;
      const char* failure;
   };
   for (const Case& c : std::vector<Case>{{"418", "HTTP Response code: 418"},
                                          {nullptr, "bad lexical cast"},
                                          {"2x0", "bad lexical cast"},
                                          {"99999999999", "bad lexical cast"}}) {
      SCOPED_TRACE(c.status != nullptr ? c.status : "(none)");
      HeaderMap head = HeadOf(transaction.Get());
      head.erase(":status");
      if (c.status != nullptr) {
         head[":status"] = c.status;
      }
      std::string failure;
      try {
         Lattix::Http::CreateHttp2ClientResponse(transaction.Get(), pool.Get(), nullptr, head);
      } catch (const Lattix::Exception& error) {
         failure = error.what();
      }
      EXPECT_NE(std::string::npos, failure.find(c.failure)) << failure;
   }

   Ref<ClientResponse> response =
      Lattix::Http::CreateHttp2ClientResponse(transaction.Get(), pool.Get(), nullptr, HeadOf(transaction.Get()));
   std::string value = "stale";
   EXPECT_FALSE(response->GetHeader("x-absent", value));
   EXPECT_EQ("", value);
   Lattix::Http::FoundHeader found = response->FindHeader("x-absent");
   EXPECT_EQ(nullptr, found.value);
   EXPECT_EQ(0u, found.length);
   EXPECT_FALSE(found.found);
   found = response->FindHeader(":STATUS");
   EXPECT_TRUE(found.found);
   EXPECT_EQ("200", std::string(found.value, found.length));
}

// A user agent over the HTTP/2 pool: the request goes out on HTTP/2 with its
// body, the answer and its cookie come back, the bindings are recorded.
TEST_F(Http2ClientTest, UserAgentSendsOverTheHttp2Pool)
{
   StartServer();
   Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
   Ref<CookieStore> store;
   Ref<Lattix::Http::UserAgent> agent = Agent(pool.Get(), store);
   struct Case {
      int32_t method;
      const char* path;
      const char* body;
      const char* answer;
   };
   for (const Case& c : std::vector<Case>{{Lattix::Http::METHOD_POST, "/x/post", "0123456789", "0123456789"},
                                          {Lattix::Http::METHOD_GET, "/cookie", "", "ok"}}) {
      SCOPED_TRACE(c.path);
      Ref<Lattix::Http::ClientRequest> request = UserAgentTest::MakeRequest(c.method, c.path, c.body);
      Ref<ClientResponse> response;
      agent->SendRequest(request.Get(), response);
      ASSERT_FALSE(response.IsNull());
      EXPECT_EQ(200, response->GetStatus().code);
      EXPECT_EQ(c.answer, UserAgentTest::ReadBody(response.Get()));
      response->Close();
   }
   Ref<Lattix::Http::Cookie> cookie;
   EXPECT_TRUE(store->GetCookie("flavour", cookie));
   // The exchange recorded the connection's bindings from the pool transaction.
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   agent->GetLastBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   auto* server = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
   ASSERT_NE(nullptr, server);
   EXPECT_EQ(servicePort, server->GetPort());
   EXPECT_EQ(2, pool->sends.load());
   EXPECT_EQ(1u, pool->ConnectionCount());
   pool->CloseAll();
}

// Against another implementation's server: a status in the table is answered
// as usual; one outside it fails the exchange with the response's error.
TEST_F(Http2ClientTest, UserAgentReportsAStatusOutsideTheTable)
{
   struct Case {
      const char* status;
      const char* failure;
   };
   for (const Case& c : std::vector<Case>{{"200", ""}, {"418", "HTTP Response code: 418"}}) {
      SCOPED_TRACE(c.status);
      OvoTest::ChildWithControlSocket server(
         {"/usr/bin/python3", std::string(OVO_SOURCE_DIR) + "/tests/lattix/http/http2_status_server.py", c.status});
      std::string line;
      ASSERT_TRUE(server.ReadLine(line, Http2Test::kEventLimit)) << server.Error();
      ASSERT_EQ(0u, line.find("port "));
      Ref<Http2TestPool> pool(new Http2TestPool(static_cast<uint16_t>(std::stoi(line.substr(5)))));
      Ref<CookieStore> store;
      Ref<Lattix::Http::UserAgent> agent = Agent(pool.Get(), store);
      Ref<Lattix::Http::ClientRequest> request = UserAgentTest::MakeRequest(Lattix::Http::METHOD_GET, "/pot");
      Ref<ClientResponse> response;
      std::string failure = Http2Test::FailureOf([&] { agent->SendRequest(request.Get(), response); });
      EXPECT_EQ(c.failure, failure);
      if (failure.empty()) {
         ASSERT_FALSE(response.IsNull());
         EXPECT_EQ(200, response->GetStatus().code);
         EXPECT_EQ("teapot", UserAgentTest::ReadBody(response.Get()));
         response->Close();
      }
      EXPECT_EQ(1, pool->sends.load());
      pool->CloseAll();
   }
}

// A stream the server refuses (its GOAWAY names no stream of the client) is
// sent once more, on a new connection; a reset after the request was sent is
// final, also when the reset is decoded before the client's write completes.
TEST_F(Http2ClientTest, UserAgentRetriesARefusedStreamOnceAndNotAReset)
{
   auto captured = std::make_shared<Http2Test::Captured>();
   StartFilteredService(Http2Test::CapturingFilter(captured), Handlers());
   HttpTest::LogWatch log;
   {
      Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
      Ref<CookieStore> store;
      Ref<Lattix::Http::UserAgent> agent = Agent(pool.Get(), store);
      pool->Open();
      ASSERT_TRUE(captured->made.WaitFor(1));
      ASSERT_TRUE(captured->Transport(0)->WaitForWrites(1));
      // The GOAWAY is held until the client's request is out.
      captured->Transport(0)->HoldWrites();
      captured->Session(0)->GetLayer().Shutdown(0, 0);

      Ref<Lattix::Http::ClientRequest> request = UserAgentTest::MakeRequest(Lattix::Http::METHOD_GET, "/x/again");
      UserAgentTest::SendOutcome outcome;
      Ref<Lattix::Http::PendingRequestItem> item;
      agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
      ASSERT_TRUE(pool->sent.WaitFor(1));
      captured->Transport(0)->ReleaseWrites();
      Ref<ClientResponse> response;
      agent->WaitForResponse(item.Get(), 15000000, response);
      // The completion may still be on its way when the waiter wakes.
      ASSERT_TRUE(outcome.WaitForCall());
      ASSERT_FALSE(response.IsNull());
      EXPECT_EQ("/x/again", UserAgentTest::ReadBody(response.Get()));
      response->Close();
      EXPECT_EQ(2, pool->sends.load());
      EXPECT_EQ(2u, pool->ConnectionCount());
      EXPECT_FALSE(log.LineWith("User agent failed to send request, will retry").empty());
      pool->CloseAll();
   }
   for (bool resetBeforeWriteDone : {false, true}) {
      SCOPED_TRACE(resetBeforeWriteDone ? "reset before the write completes" : "in order");
      HttpTest::LogWatch resetLog;
      int runsBefore = failRuns_.load();
      Ref<Http2TestPool> pool(new Http2TestPool(servicePort));
      Ref<CookieStore> store;
      Ref<Lattix::Http::UserAgent> agent = Agent(pool.Get(), store);
      pool->Open();
      if (resetBeforeWriteDone) {
         pool->Transport(0)->HoldHeadersCompletions();
      }
      Ref<Lattix::Http::ClientRequest> request = UserAgentTest::MakeRequest(Lattix::Http::METHOD_GET, "/fail");
      UserAgentTest::SendOutcome outcome;
      Ref<Lattix::Http::PendingRequestItem> item;
      agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
      if (resetBeforeWriteDone) {
         EXPECT_TRUE(resetLog.WaitForText("[StreamId #1] Closed by the remote."));
         pool->Transport(0)->ReleaseCompletions();
      }
      ASSERT_TRUE(outcome.WaitForCall());
      EXPECT_EQ("Connection was closed by the remote peer", outcome.error);
      EXPECT_EQ(1, pool->sends.load()) << resetLog.Text();
      EXPECT_EQ(1, failRuns_.load() - runsBefore) << resetLog.Text();
      pool->CloseAll();
   }
}

} // namespace
