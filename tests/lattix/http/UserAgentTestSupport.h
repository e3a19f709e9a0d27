/*
 * Runs an HTTP client in tests against a loopback server whose replies are scripted byte for byte.
 * RawServer accepts connections on one thread and runs a script for each on a worker thread, while
 * TestPool decides per fetch whether to connect to that port, fail or hold. A connected fetch
 * yields a TestTransaction that passes reads and writes on to its socket and keeps notes for the
 * test. Completions run inside the fetching call or on the application's thread pool, so that pool
 * must be running. Waits on condition variables are bounded, so a stalled exchange does not block
 * them forever.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/TCPClientSocket.h"
#include "tests/lattix/http/HttpTestSupport.h"

// Client tests: a raw loopback server that plays exact bytes per connection,
// and a connection pool of the test's own over real client sockets.

namespace UserAgentTest {

using Lattix::Ref;
using namespace Lattix::Http;

// Reads one request (head and Content-Length body); "" when the peer closed first.
inline std::string ReadRequest(int fd)
{
   std::string data;
   char chunk[4096];
   for (;;) {
      // The head is searched for again after each receive, because TCP may deliver a request in
      // pieces of any size. When recv returns 0 or an error, whatever has arrived is returned, so
      // a request cut off midway comes back as a fragment.
      size_t headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
         size_t length = 0;
         std::string lower = data.substr(0, headEnd);
         // Header names may come in any case, so the search runs on a lowered copy; the returned
         // data keeps the client's own spelling.
         for (char& c : lower) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
         }
         size_t at = lower.find("\r\ncontent-length:");
         if (at != std::string::npos) {
            // The searched text is 17 characters long: CR, LF and the 15 of "content-length:".
            // stoul skips the blank before the digits and stops at the first character that is not
            // a digit.
            length = std::stoul(lower.substr(at + 17));
         }
         // The 4 is the blank line's CR LF CR LF. With the head ending at 60 and a length of 5,
         // the request is complete at 69 bytes. Without a Content-Length the body counts as empty.
         if (data.size() >= headEnd + 4 + length) {
            return data;
         }
      }
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
         return data;
      }
      data.append(chunk, static_cast<size_t>(got));
   }
}

inline void SendAll(int fd, const std::string& bytes)
{
   // send may take only part of the bytes, so the rest is offered again from the new offset.
   // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE
   // that would end the test process. On an error the function just returns, and the caller is not
   // told.
   size_t sent = 0;
   while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         return;
      }
      sent += static_cast<size_t>(n);
   }
}

// A close of fd sends a reset instead of an orderly end.
inline void PrepareReset(int fd)
{
   // Lingering switched on with a time of 0 makes close drop unsent data and reset the connection.
   // Nothing happens until the close itself, so a script calls this first and then CloseNow or
   // returns the fd.
   struct linger lingering {1, 0};
   setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof(lingering));
}

// Listens on 127.0.0.1; connection i runs scripts[i] (the last one for the
// rest) on a thread of its own and is closed afterwards unless the script
// closed it with CloseNow (returning -1). Records every request it read.
class RawServer {
public:
   // The script's fd, the server (for Record and Stopping); returns the fd to close or -1.
   using Script = std::function<int(int fd, RawServer& server)>;

   // receiveBuffer > 0: the accepted connections' receive buffer size (a
   // server that does not read then stalls the client's writes soon).
   explicit RawServer(std::vector<Script> scripts, int receiveBuffer = 0) : scripts_(std::move(scripts))
   {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (receiveBuffer > 0) {
         // Set on the listener before listen, since accepted sockets take their buffer size from
         // it.
         setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel pick a free port, which getsockname reads back below. Tests running
      // at the same time therefore do not fight over a fixed number.
      address.sin_port = 0;
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      listen(listener_, 16);
      socklen_t length = sizeof(address);
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      // Started last, when the socket is listening and the members are all constructed, including
      // those declared after acceptor_. A client may connect as soon as the constructor returns,
      // even before the first accept, because the kernel queues the connection.
      acceptor_ = std::thread([this] { AcceptLoop(); });
   }

   ~RawServer()
   {
      {
         // The order of the shutdown matters. Setting the flag wakes scripts in Hold, shutting the
         // listener down ends the blocking accept, and joining the acceptor guarantees that
         // neither open_ nor workers_ grows any more. Only then can the remaining connections be
         // shut down and the workers joined.
         std::lock_guard<std::mutex> guard(lock_);
         stopping_ = true;
         changed_.notify_all();
      }
      shutdown(listener_, SHUT_RDWR);
      acceptor_.join();
      {
         // Wakes scripts blocked on a connection the client keeps open.
         std::lock_guard<std::mutex> guard(lock_);
         for (int fd : open_) {
            // Shut down but not closed: this makes a blocked recv or send return, while the close
            // stays with the worker, which still uses the number.
            shutdown(fd, SHUT_RDWR);
         }
      }
      // Joined without lock_, because a finishing script needs that mutex in Record and CloseNow
      // and would otherwise deadlock with this loop.
      for (std::thread& worker : workers_) {
         worker.join();
      }
      // Closed after the acceptor is gone, so that accept cannot run on a descriptor number that
      // has been reused.
      close(listener_);
   }

   uint16_t Port() const { return port_; }

   // For a script: closes its connection now (with a reset after PrepareReset).
   void CloseNow(int fd)
   {
      // Removing the fd and closing it under one lock keeps the destructor from shutting down a
      // number that already belongs to something else. A script that calls this must return -1:
      // the number may be given to the next accepted connection, and returning it would close that
      // one.
      std::lock_guard<std::mutex> guard(lock_);
      auto found = std::find(open_.begin(), open_.end(), fd);
      if (found != open_.end()) {
         open_.erase(found);
         close(fd);
      }
   }

   void Record(const std::string& request)
   {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
      changed_.notify_all();
   }

   std::vector<std::string> Requests()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return requests_;
   }

   int Accepted()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return accepted_;
   }

   // Until count requests were read; false after 15 s.
   bool WaitForRequests(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      // Counts calls to Record, so a connection that closed without sending anything counts too
      // once its script records the empty string.
      return changed_.wait_for(guard, std::chrono::seconds(15), [&] { return requests_.size() >= count; });
   }

   // Blocks a script until the server is destroyed (or 30 s).
   void Hold()
   {
      std::unique_lock<std::mutex> guard(lock_);
      // changed_ is also notified by Record, so the predicate sends the script back to sleep until
      // stopping_ is set.
      changed_.wait_for(guard, std::chrono::seconds(30), [&] { return stopping_; });
   }

private:
   void AcceptLoop()
   {
      for (;;) {
         int fd = accept(listener_, nullptr, nullptr);
         if (fd < 0) {
            return;
         }
         Script script;
         {
            std::lock_guard<std::mutex> guard(lock_);
            // A connection accepted while the destructor is starting is closed at once, without a
            // script and without being counted.
            if (stopping_) {
               close(fd);
               return;
            }
            // The index stops at the last script: with two scripts, connections 0, 1 and 2 run
            // scripts 0, 1 and 1. The list must not be empty, as size() - 1 would then wrap
            // around. The script is copied, so the worker runs it without holding lock_.
            script = scripts_[std::min(static_cast<size_t>(accepted_), scripts_.size() - 1)];
            ++accepted_;
            open_.push_back(fd);
         }
         // workers_ needs no lock: the acceptor thread alone appends to it, and the destructor
         // reads it after joining that thread.
         workers_.emplace_back([this, fd, script] {
            if (script(fd, *this) >= 0) {
               CloseNow(fd);
            }
         });
      }
   }

   std::vector<Script> scripts_;
   int listener_ = -1;
   uint16_t port_ = 0;
   std::thread acceptor_;
   std::vector<std::thread> workers_;
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<std::string> requests_;
   // Connections whose script has not finished.
   std::vector<int> open_;
   int accepted_ = 0;
   bool stopping_ = false;
};

// Reads the request, answers bytes, closes.
inline RawServer::Script Answer(const std::string& bytes)
{
   return [bytes](int fd, RawServer& server) {
      // Recorded before the answer goes out, so a test that has seen the answer also finds the
      // request in Requests().
      server.Record(ReadRequest(fd));
      SendAll(fd, bytes);
      return fd;
   };
}

// Reads the request, then answers nothing until the server goes.
inline RawServer::Script Silent()
{
   return [](int fd, RawServer& server) {
      server.Record(ReadRequest(fd));
      // The connection stays open meanwhile, so the client sees neither data nor an end and has to
      // rely on its own timeout or cancellation.
      server.Hold();
      return fd;
   };
}

// Reads the request, answers bytes only once the test allows it.
class Gate {
public:
   // There is no way to shut the gate again: one Open releases the present waiters, and a later
   // Await returns at once.
   void Open()
   {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
      changed_.notify_all();
   }
   void Await()
   {
      std::unique_lock<std::mutex> guard(lock_);
      // After 15 s the script goes on even though the gate is still shut, and nothing reports
      // that.
      changed_.wait_for(guard, std::chrono::seconds(15), [&] { return open_; });
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   bool open_ = false;
};

// Counted permits: a script waits for one per connection (e.g. until the
// client's connect has finished).
class Permits {
public:
   void Release()
   {
      std::lock_guard<std::mutex> guard(lock_);
      // A permit released before anybody waits is kept in the count, so Release and Acquire may
      // come in either order.
      ++count_;
      changed_.notify_all();
   }
   // False after 15 s without a permit.
   bool Acquire()
   {
      std::unique_lock<std::mutex> guard(lock_);
      if (!changed_.wait_for(guard, std::chrono::seconds(15), [&] { return count_ > 0; })) {
         return false;
      }
      // The wait returned with the mutex held and count_ above 0, so two scripts cannot take the
      // same permit.
      --count_;
      return true;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int count_ = 0;
};

// A transaction over a real client stream; completions name the transaction.
class TestTransaction : public HttpTransaction, public Lattix::ObjectImpl {
public:
   // http2: answers 0x200 and fails its response head with headError.
   explicit TestTransaction(Lattix::System::Stream* stream, bool http2 = false, std::string headError = "")
      : stream_(stream), http2_(http2), headError_(std::move(headError))
   {
   }

   // The version decides which calls are legal here: with http2_ false, GetResponseHeaders ends
   // the process through Unexpected, as the other overrides that go there do in both versions.
   int32_t GetHttpVersion() override { return http2_ ? HTTP_2 : HTTP_1_1; }
   void SubmitRequest(const HeaderMap&, DataProvider*, const SubmitCallback&) override { Unexpected(); }
   void GetResponseHeaders(const ResponseHeadersCallback& callback) override
   {
      if (!http2_) {
         Unexpected();
      }
      // The exception lives on this stack and the callback runs before the method returns, so a
      // callback that needs the error later has to copy it.
      Lattix::IOException failure(headError_);
      callback(this, &failure, nullptr);
   }
   std::pair<int32_t, bool> ReadBody(char*, int32_t) override { Unexpected(); }
   void Http2Reserved() override { Unexpected(); }
   void ForEachResponseCookie(const CookieVisitor&) override { Unexpected(); }

   void Write(const char* data, int32_t length) override { stream_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { stream_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      // The lambda's reference keeps the transaction alive until the stream reports back, even if
      // the client has dropped it. The callback then gets this transaction in place of the stream.
      Ref<TestTransaction> self(this);
      // Counts AsyncWrite calls only; Write, WriteV and AsyncWriteV leave it alone.
      ++writes;
      stream_->AsyncWrite(data, length,
                          [self, callback](Lattix::System::Stream*, Lattix::Exception* error) {
                             callback(self.Get(), error);
                          });
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      Ref<TestTransaction> self(this);
      stream_->AsyncWriteV(buffers, [self, callback](Lattix::System::Stream*, Lattix::Exception* error) {
         callback(self.Get(), error);
      });
   }
   int32_t Read(char* buffer, int32_t size) override { return stream_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      Ref<TestTransaction> self(this);
      stream_->AsyncRead(buffer, size,
                         [self, callback](Lattix::System::Stream*, Lattix::Exception* error, int32_t count) {
                            callback(self.Get(), error, count);
                         });
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      stream_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      // Recorded in call order before being passed on. The vector has no lock, so a test should
      // read it when the client can no longer be setting timeouts.
      readTimeouts.push_back(timeoutMicros);
      stream_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override
   {
      // Set before the stream closes, so whoever notices the closed stream already finds the flag
      // true.
      closed = true;
      stream_->Close();
   }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      if (!bindingError.empty()) {
         throw Lattix::IOException(bindingError);
      }
      return stream_->GetBindingInfo(expectedType, local, remote);
   }
   std::string ToString() const override { return "<test transaction " + stream_->ToString() + ">"; }

   Lattix::System::Stream* Inner() const { return stream_.Get(); }

   std::atomic<int> writes{0};
   std::atomic<bool> closed{false};
   std::vector<int64_t> readTimeouts;
   // Not empty: GetBindingInfo throws an IOException with this text.
   std::string bindingError;

private:
   // noreturn is what lets ReadBody, which has a result type, call this without a return
   // statement.
   [[noreturn]] static void Unexpected() { Lattix::Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__); }

   Ref<Lattix::System::Stream> stream_;
   bool http2_;
   std::string headError_;
};

// A pending fetch of the test pool that the test can fail or cancel.
class TestPending : public PendingRequestItem, public Lattix::ObjectImpl {
public:
   bool Cancel() override { return Cancel(nullptr); }
   bool Cancel(Lattix::Exception* error) override
   {
      DirectConnectionCompletion completion;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // Nothing held means the fetch was already delivered or canceled, and the answer is
         // false.
         if (!completion_ || keepOnCancel) {
            return false;
         }
         // Swapping under the lock empties completion_, so of a Cancel and a Deliver racing each
         // other just one gets the completion and it runs once.
         completion.swap(completion_);
      }
      // Cloned because the completion runs later on a pool thread, when the caller's exception may
      // be gone. Without an error the fetch ends with a CanceledException.
      Lattix::Exception* copy = error != nullptr ? error->Clone() : new Lattix::CanceledException();
      Lattix::Service::GetApp()->GetThreadPool()->ScheduleIOCompletion(
         copy, 0, [completion](Lattix::Exception* failure, int32_t) { completion(true, nullptr, failure); });
      canceled = true;
      return true;
   }
   void GetAttachedObject(Ref<Lattix::Object>& out) override { out = nullptr; }
   void SetAttachedObject(Lattix::Object*) override {}

   void Hold(const DirectConnectionCompletion& completion)
   {
      std::lock_guard<std::mutex> guard(lock_);
      completion_ = completion;
   }

   // Hands the held fetch a connection on a pool thread; false when none is held.
   bool Deliver(HttpTransaction* transaction)
   {
      DirectConnectionCompletion completion;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // Ignores keepOnCancel, so a fetch whose Cancel was refused can still be finished with a
         // connection here.
         completion.swap(completion_);
      }
      if (!completion) {
         return false;
      }
      // Keeps the transaction alive until the scheduled completion has run.
      Ref<HttpTransaction> held(transaction);
      Lattix::Service::GetApp()->GetThreadPool()->ScheduleIOCompletion(
         nullptr, 0, [completion, held](Lattix::Exception*, int32_t) { completion(true, held.Get(), nullptr); });
      return true;
   }

   std::atomic<bool> canceled{false};
   // Cancel then answers false and keeps the fetch (a connect that could not be stopped).
   std::atomic<bool> keepOnCancel{false};

private:
   std::mutex lock_;
   DirectConnectionCompletion completion_;
};

// Connects a fresh client socket to a loopback port for every fetch. What
// each fetch does is chosen by the test: connect, fail, or wait for Cancel.
class TestPool : public HttpConnectionPool, public Lattix::ObjectImpl {
public:
   // HTTP2_SENT: an HTTP/2 transaction over a real connection whose response head fails.
   enum class Fetch { CONNECT, FAIL, HOLD, HTTP2_FAIL, HTTP2_SENT };

   TestPool(uint16_t port, std::vector<Fetch> fetches, int32_t version = HttpTransaction::HTTP_1_1)
      : port_(port), fetches_(std::move(fetches)), version_(version)
   {
   }

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   int32_t GetHttpVersion() override { return version_; }

   void AsyncSendHttp2Request(const HeaderMap&, DataProvider*, const DirectConnectionCompletion& completion,
                              Ref<PendingRequestItem>& pending) override
   {
      // Sends and connection fetches draw from the same list. With {HTTP2_FAIL, CONNECT} the first
      // send fails with an Http2IOException and a following connection fetch gets a socket.
      Fetch fetch = Next();
      // No pending item is handed out, so a caller cannot cancel a send through it.
      pending = nullptr;
      if (fetch == Fetch::HTTP2_SENT) {
         Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
         client->Connect("127.0.0.1", port_);
         Ref<TestTransaction> transaction(new TestTransaction(client.Get(), true, "no response head"));
         {
            std::lock_guard<std::mutex> guard(lock_);
            handed_.push_back(transaction);
         }
         Lattix::Service::GetApp()->GetThreadPool()->ScheduleIOCompletion(
            nullptr, 0, [completion, transaction](Lattix::Exception*, int32_t) {
               completion(true, transaction.Get(), nullptr);
            });
         return;
      }
      // Any value other than HTTP2_FAIL, CONNECT included, fails the send with a plain
      // IOException. The cast gives both branches of the conditional one common type.
      Lattix::Exception* error = fetch == Fetch::HTTP2_FAIL
                                    ? static_cast<Lattix::Exception*>(new Lattix::Http2IOException("stream reset", false))
                                    : new Lattix::IOException();
      Lattix::Service::GetApp()->GetThreadPool()->ScheduleIOCompletion(
         error, 0, [completion](Lattix::Exception* failure, int32_t) { completion(true, nullptr, failure); });
   }

   void GetConnection(ConnectionSpec*, Ref<HttpTransaction>&) override { ADD_FAILURE() << "GetConnection"; }

   void AsyncGetConnection(ConnectionSpec* spec, const ConnectionCompletion& completion,
                           Ref<PendingRequestItem>& pending) override
   {
      ++asyncFetches;
      // This completion type has no flag for the calling thread, so the wrapper drops it. Passing
      // false for direct makes Serve complete on a pool thread or through the pending item.
      Serve(spec, false, [completion](bool, HttpTransaction* transaction, Lattix::Exception* error) {
         completion(transaction, error);
      }, pending);
   }

   void AsyncGetConnectionDirect(ConnectionSpec* spec, const DirectConnectionCompletion& completion,
                                 Ref<PendingRequestItem>& pending) override
   {
      ++directFetches;
      Serve(spec, true, completion, pending);
   }

   void ReturnConnection(HttpTransaction* transaction) override
   {
      // Connections are closed instead of kept, so a later fetch opens a new one.
      ++returned;
      transaction->Close();
   }
   void CloseIdleConnections(ConnectionSpec* spec) override
   {
      // Calls with a null spec are not counted, so WaitForCloseIdleCalls sees only those that name
      // a destination.
      if (spec != nullptr) {
         std::lock_guard<std::mutex> guard(lock_);
         // The counter is atomic for plain readers but still raised under lock_; otherwise a
         // waiter could miss the notification between its check and its sleep.
         ++closeIdleCalls;
         changed_.notify_all();
      }
   }
   // Until CloseIdleConnections was called count times; false after 15 s.
   bool WaitForCloseIdleCalls(int count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(15), [&] { return closeIdleCalls >= count; });
   }
   void SetIdleTimeout(int64_t) override {}

   // The transactions handed out, in order.
   std::vector<Ref<TestTransaction>> Handed()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return handed_;
   }
   Ref<TestPending> LastPending()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return lastPending_;
   }

   // Called with each new transaction before it is handed out.
   std::function<void(TestTransaction*)> beforeHandOut;

   std::atomic<int> directFetches{0};
   std::atomic<int> asyncFetches{0};
   std::atomic<int> closeIdleCalls{0};
   std::atomic<int> returned{0};
   std::atomic<int> http2Sends{0};

private:
   Fetch Next()
   {
      std::lock_guard<std::mutex> guard(lock_);
      // On an HTTP/2 pool this counts whatever draws from the list, connection fetches included.
      if (version_ == HttpTransaction::HTTP_2) {
         ++http2Sends;
      }
      // The last entry repeats for later fetches, so {FAIL, CONNECT} fails once and then keeps
      // connecting. The list needs at least one entry.
      Fetch fetch = fetches_[std::min(next_, fetches_.size() - 1)];
      ++next_;
      return fetch;
   }

   void Serve(ConnectionSpec*, bool direct, const DirectConnectionCompletion& completion,
              Ref<PendingRequestItem>& pending)
   {
      Fetch fetch = Next();
      pending = nullptr;
      Lattix::System::ThreadPool* threads = Lattix::Service::GetApp()->GetThreadPool();
      // Neither connects nor completes: the fetch rests until the test calls Deliver or someone
      // cancels the item. lastPending_ lets the test reach the same object the client holds.
      if (fetch == Fetch::HOLD) {
         Ref<TestPending> held(new TestPending());
         held->Hold(completion);
         {
            std::lock_guard<std::mutex> guard(lock_);
            lastPending_ = held;
         }
         pending = held.Get();
         return;
      }
      if (fetch == Fetch::FAIL) {
         Lattix::IOException failure("test pool cannot connect");
         if (direct) {
            // The flag false says that the completion runs inside the fetching call; those run
            // from the thread pool pass true. The error is on this stack and valid just for the
            // call, whereas the scheduled branch needs a clone.
            completion(false, nullptr, &failure);
         } else {
            threads->ScheduleIOCompletion(failure.Clone(), 0,
                                          [completion](Lattix::Exception* error, int32_t) {
                                             completion(true, nullptr, error);
                                          });
         }
         return;
      }
      Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
      // The spec is ignored and the connect happens on the fetching thread, so the socket is
      // already connected when the completion runs.
      client->Connect("127.0.0.1", port_);
      Ref<TestTransaction> transaction(new TestTransaction(client.Get()));
      if (beforeHandOut) {
         beforeHandOut(transaction.Get());
      }
      {
         // The lock ends before the completion is called. A direct completion may start another
         // fetch, whose Next takes the same non-recursive mutex.
         std::lock_guard<std::mutex> guard(lock_);
         handed_.push_back(transaction);
      }
      if (direct) {
         completion(false, transaction.Get(), nullptr);
      } else {
         threads->ScheduleIOCompletion(nullptr, 0, [completion, transaction](Lattix::Exception*, int32_t) {
            completion(true, transaction.Get(), nullptr);
         });
      }
   }

   uint16_t port_;
   std::vector<Fetch> fetches_;
   int32_t version_;
   std::mutex lock_;
   std::condition_variable changed_;
   size_t next_ = 0;
   std::vector<Ref<TestTransaction>> handed_;
   Ref<TestPending> lastPending_;
};

// A settable outcome of an asynchronous send, waited for with a bound.
struct SendOutcome {
   std::mutex lock;
   std::condition_variable changed;
   int calls = 0;
   std::string error;
   bool hadResponse = false;
   bool onCallerThread = false;
   std::thread::id thread;

   SendCompletion Completion()
   {
      // Captures this, so the outcome must outlive the send. The error is stored as text because
      // the exception need not exist after the callback.
      return [this](Lattix::Exception* failure, ClientResponse* response, PendingRequestItem*) {
         std::lock_guard<std::mutex> guard(lock);
         // Counting lets a test check that the completion came exactly once; the other fields hold
         // the values of the latest call.
         ++calls;
         error = failure != nullptr ? failure->what() : "";
         hadResponse = response != nullptr;
         thread = std::this_thread::get_id();
         changed.notify_all();
      };
   }
   bool WaitForCall()
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, std::chrono::seconds(15), [&] { return calls > 0; });
   }
};

inline Ref<ClientRequest> MakeRequest(int32_t method, const std::string& path, const std::string& body = "")
{
   Ref<ClientRequest> request;
   CreateClientRequest(method, path, request);
   // An empty body makes no Write call at all, so the request stays as it was created.
   if (!body.empty()) {
      request->Write(body.data(), static_cast<int32_t>(body.size()));
   }
   return request;
}

inline Ref<ConnectionSpec> TcpSpec(const std::string& host, int32_t port)
{
   Ref<ConnectionSpec> spec;
   // TestPool does not look at the spec when it connects, so with that pool the host can be a
   // made-up name.
   CreateTCPConnectionSpec(host, port, false, TCPConnectionSpec::SocketSetup(), spec);
   return spec;
}

inline std::string ReadBody(ClientResponse* response)
{
   std::string body;
   char chunk[512];
   // A result of 0 is not the end, only a negative one is. The round limit stops a response that
   // keeps returning 0, and also caps the body at 10000 * 512 = 5,120,000 bytes.
   for (int round = 0; round < 10000; ++round) {
      int32_t n = response->Read(chunk, sizeof(chunk));
      if (n < 0) {
         break;
      }
      body.append(chunk, static_cast<size_t>(n));
   }
   return body;
}

class UserAgentSuite : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpTest::HttpServiceSuite::SetUp();
      // Raised after the base fixture is up and put back in TearDown before the base goes down, so
      // the HTTP logger is at LOG_TRIVIA while a test body runs.
      raised_.reset(new OvoTest::RaisedLogLevel(HttpLogger(), Lattix::Service::LOG_TRIVIA));
   }
   void TearDown() override
   {
      raised_.reset();
      HttpTest::HttpServiceSuite::TearDown();
   }

   // A user agent over the pool with an empty cookie store.
   Ref<UserAgent> Agent(ConnectionSpec* spec, HttpConnectionPool* pool)
   {
      Ref<CookieStore> store;
      CreateCookieStore(std::string(), store);
      return CreateUserAgentWithPool(spec, store.Get(), pool);
   }

   std::unique_ptr<OvoTest::RaisedLogLevel> raised_;
};

constexpr int32_t kGet = 1;

} // namespace UserAgentTest
