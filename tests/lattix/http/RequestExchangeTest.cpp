#include <gtest/gtest.h>

#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/RequestExchange.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Logger.h"
#include "tests/lattix/http/UserAgentTestSupport.h"

using namespace UserAgentTest;
using Lattix::Ref;
using Lattix::Http::METHOD_GET;
using Lattix::Http::METHOD_POST;

namespace {

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class RequestExchangeSuite : public UserAgentSuite {};

// Until the client side has seen the server's reset: a blocking read of the
// connection's own stream ends with it (no I/O thread needed).
void AwaitReset(TestTransaction* transaction)
{
   char byte;
   try {
      EXPECT_LE(transaction->Inner()->Read(&byte, 1), 0);
   } catch (const Lattix::Exception&) {
   }
}

// A script that resets its connection once the client's connect finished
// (a reset before that fails the connect itself).
RawServer::Script ResetAfterConnect(Permits& connected)
{
   return [&connected](int fd, RawServer& self) {
      EXPECT_TRUE(connected.Acquire());
      PrepareReset(fd);
      self.CloseNow(fd);
      return -1;
   };
}

// The first write on a connection the server has reset fails: the request
// goes again, whole, on a second connection; the caller sees one answer.
TEST_F(RequestExchangeSuite, StaleConnectionIsRetriedFromTheFirstByte)
{
   Permits connected;
   RawServer server({ResetAfterConnect(connected), Answer(kOk)});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   // The stale one: wait until the client has seen the reset.
   std::atomic<int> handed{0};
   pool->beforeHandOut = [&handed, &connected](TestTransaction* transaction) {
      if (handed++ == 0) {
         connected.Release();
         AwaitReset(transaction);
      }
   };
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   HttpTest::LogWatch log;
   SendOutcome outcome;
   Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/sdk", "0123456789");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
   Ref<ClientResponse> response;
   agent->WaitForResponse(item.Get(), 15000000, response);
   ASSERT_FALSE(response.IsNull());
   EXPECT_EQ(200, response->GetStatus().code);
   EXPECT_EQ("ok", ReadBody(response.Get()));
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_TRUE(outcome.hadResponse);
   EXPECT_EQ(1, pool->directFetches);
   EXPECT_EQ(1, pool->asyncFetches);
   EXPECT_EQ(1, pool->closeIdleCalls);
   EXPECT_TRUE(pool->Handed()[0]->closed);
   ASSERT_EQ(1u, server.Requests().size());
   std::string sent = server.Requests()[0];
   EXPECT_EQ(0u, sent.find("POST /sdk HTTP/1.1\r\n")) << sent;
   EXPECT_EQ(sent.size() - 10, sent.find("0123456789"));
   EXPECT_TRUE(log.WaitForText("User agent failed to send request, will retry; "));
}

// The same over the library's pool without remote-close detection: two idle
// connections whose server reset them; the request that claims one is sent
// again on a new connection, which works only if the retry closed the other
// idle one first.
TEST_F(RequestExchangeSuite, StalePooledConnectionOfTheRealPool)
{
   Gate gate;
   auto answerThenReset = [&gate](int fd, RawServer& server) {
      server.Record(ReadRequest(fd));
      SendAll(fd, kOk);
      gate.Await();
      PrepareReset(fd);
      server.CloseNow(fd);
      server.Record("<reset>");
      return -1;
   };
   RawServer server({answerThenReset, answerThenReset, Answer(kOk)});
   Ref<HttpConnectionPool> pool(new LayeredHttpConnectionPool<1>(10, 60000000, 5, false));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> first = MakeRequest(METHOD_GET, "/one");
   Ref<ClientRequest> second = MakeRequest(METHOD_GET, "/two");
   Ref<PendingRequestItem> firstItem;
   Ref<PendingRequestItem> secondItem;
   agent->AsyncSendRequest(first.Get(), SendCompletion(), firstItem);
   agent->AsyncSendRequest(second.Get(), SendCompletion(), secondItem);
   for (PendingRequestItem* item : {firstItem.Get(), secondItem.Get()}) {
      Ref<ClientResponse> response;
      agent->WaitForResponse(item, 15000000, response);
      EXPECT_EQ("ok", ReadBody(response.Get()));
      response->Close();
   }
   ASSERT_EQ(2, server.Accepted());
   gate.Open();
   ASSERT_TRUE(server.WaitForRequests(4));

   HttpTest::LogWatch log;
   Ref<ClientRequest> third = MakeRequest(METHOD_POST, "/three", "abc");
   Ref<ClientResponse> response;
   Ref<PendingRequestItem> item;
   SendOutcome outcome;
   agent->AsyncSendRequest(third.Get(), outcome.Completion(), item);
   agent->WaitForResponse(item.Get(), 15000000, response);
   EXPECT_EQ(200, response->GetStatus().code);
   EXPECT_EQ("ok", ReadBody(response.Get()));
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_EQ("", outcome.error);
   EXPECT_EQ(3, server.Accepted());
   std::vector<std::string> requests = server.Requests();
   ASSERT_EQ(5u, requests.size());
   EXPECT_EQ(0u, requests[4].find("POST /three HTTP/1.1\r\n")) << requests[4];
   EXPECT_EQ(requests[4].size() - 3, requests[4].find("abc"));
   EXPECT_TRUE(log.WaitForText("User agent failed to send request, will retry; "));
}

// Two stale connections: the second failure is final.
TEST_F(RequestExchangeSuite, SecondWriteFailureIsFinal)
{
   Permits connected;
   RawServer server({ResetAfterConnect(connected)});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   pool->beforeHandOut = [&connected](TestTransaction* transaction) {
      connected.Release();
      AwaitReset(transaction);
   };
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   SendOutcome outcome;
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
   Ref<ClientResponse> response;
   EXPECT_THROW(agent->WaitForResponse(item.Get(), 15000000, response), Lattix::Exception);
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_FALSE(outcome.error.empty());
   EXPECT_EQ(1, pool->directFetches);
   EXPECT_EQ(1, pool->asyncFetches);
   EXPECT_EQ(2u, pool->Handed().size());
}

// Closed right after the request: final, naming the bytes read, no retry.
TEST_F(RequestExchangeSuite, ServerClosingAfterTheRequestIsNotRetried)
{
   RawServer server({Answer("")});
   Ref<HttpConnectionPool> pool(new LayeredHttpConnectionPool<1>(10, 60000000, 5, true));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<ClientResponse> response;
   try {
      agent->SendRequest(request.Get(), response);
      ADD_FAILURE() << "no error";
   } catch (const Lattix::Http::MalformedHeaderException& error) {
      EXPECT_STREQ("Server closed connection after 0 response bytes read", error.what());
   }
   EXPECT_EQ(1, server.Accepted());
   EXPECT_EQ(1u, server.Requests().size());
}

// A request larger than the exchange's buffer goes out in pieces, whole and in order.
TEST_F(RequestExchangeSuite, LargeRequestGoesOutWhole)
{
   std::string body;
   for (int i = 0; body.size() < 20000; ++i) {
      body += std::to_string(i) + ",";
   }
   RawServer server({Answer(kOk)});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/big", body);
   Ref<ClientResponse> response;
   agent->SendRequest(request.Get(), response);
   EXPECT_EQ("ok", ReadBody(response.Get()));
   ASSERT_EQ(1u, server.Requests().size());
   std::string sent = server.Requests()[0];
   ASSERT_GT(sent.size(), body.size());
   EXPECT_EQ(body, sent.substr(sent.size() - body.size()));
   EXPECT_NE(std::string::npos, sent.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
   EXPECT_GE(pool->Handed()[0]->writes, 3);
}

// A request that yields no bytes at all.
class EmptyRequest : public ClientRequestImpl {
public:
   EmptyRequest() : ClientRequestImpl(METHOD_GET, "/empty") {}
   int32_t Read(void*, int32_t) override { return -1; }
};

// Failures on a connection before anything was written that are final all
// the same: nothing is written, no second connection is asked for.
TEST_F(RequestExchangeSuite, FailuresBeforeTheFirstWriteThatAreNotRetried)
{
   struct Case {
      const char* name;
      Ref<ClientRequest> request;
      std::string bindingError;
      const char* error;
   };
   const std::vector<Case> cases = {
      {"empty request", Ref<ClientRequest>(new EmptyRequest()), "", "Invalid argument"},
      {"binding not recorded", MakeRequest(METHOD_GET, "/a"), "no binding", "no binding"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      RawServer server({Silent()});
      Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
      pool->beforeHandOut = [&test](TestTransaction* transaction) { transaction->bindingError = test.bindingError; };
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
      Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
      SendOutcome outcome;
      Ref<PendingRequestItem> item;
      agent->AsyncSendRequest(test.request.Get(), outcome.Completion(), item);
      Ref<ClientResponse> response;
      try {
         agent->WaitForResponse(item.Get(), 15000000, response);
         ADD_FAILURE() << "no error";
      } catch (const Lattix::Exception& error) {
         EXPECT_STREQ(test.error, error.what());
      }
      ASSERT_TRUE(outcome.WaitForCall());
      EXPECT_EQ(test.error, outcome.error);
      EXPECT_EQ(1, outcome.calls);
      ASSERT_EQ(1u, pool->Handed().size());
      EXPECT_EQ(0, pool->Handed()[0]->writes);
      EXPECT_EQ(0, pool->asyncFetches);
      EXPECT_EQ(0, pool->closeIdleCalls);
   }
}

// The head rules of the exchange's scan, each over one connection.
TEST_F(RequestExchangeSuite, ResponseHeadScan)
{
   struct Case {
      const char* name;
      std::string bytes;
      const char* error; // null: a 200 with body "ok"
   };
   std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n";
   std::string exact = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
   exact += std::string(8192 - exact.size() - 6, 'b') + "\r\n\r\nok";
   const std::vector<Case> cases = {
      {"over 8192", big, "Response header too big; buf.size: 8192"},
      {"NUL", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), "Invalid value '"},
      {"leading empty lines", std::string("\r\n  \r\n\n") + kOk, nullptr},
      // The scan ends the head at the bare LFs; the head parser wants CR LF.
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "First CRLF not found"},
      {"head of 8190 and body behind", exact, nullptr},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-", "Server closed connection after 25 response bytes read"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      RawServer server({Answer(test.bytes)});
      Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
      Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
      Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/h");
      Ref<ClientResponse> response;
      try {
         agent->SendRequest(request.Get(), response);
         if (test.error != nullptr) {
            ADD_FAILURE() << "no error";
            continue;
         }
         EXPECT_EQ(200, response->GetStatus().code);
         EXPECT_EQ("ok", ReadBody(response.Get()));
         // Armed on the head's arrival.
         ASSERT_FALSE(pool->Handed()[0]->readTimeouts.empty());
      } catch (const Lattix::Exception& error) {
         ASSERT_NE(nullptr, test.error) << error.what();
         EXPECT_STREQ(test.error, error.what());
         EXPECT_TRUE(pool->Handed()[0]->closed);
      }
      EXPECT_EQ(0, pool->asyncFetches);
   }
}

// The pool fails inside the send call: the completion comes on a pool
// thread after the call returned; no retry.
TEST_F(RequestExchangeSuite, PoolFailureInsideTheSendCompletesLater)
{
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::FAIL}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   SendOutcome outcome;
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<PendingRequestItem> item;
   // Another thread's completion waits for the call's return; one inside the
   // call is only noted (waiting there would hang the test).
   std::mutex sending;
   std::atomic<bool> calledInside{false};
   const std::thread::id caller = std::this_thread::get_id();
   SendCompletion record = outcome.Completion();
   std::unique_lock<std::mutex> held(sending);
   agent->AsyncSendRequest(request.Get(),
                           [&, record](Lattix::Exception* error, ClientResponse* response,
                                       PendingRequestItem* pending) {
                              if (std::this_thread::get_id() == caller) {
                                 calledInside = true;
                              } else {
                                 std::lock_guard<std::mutex> returned(sending);
                              }
                              record(error, response, pending);
                           },
                           item);
   EXPECT_FALSE(calledInside);
   held.unlock();
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ("test pool cannot connect", outcome.error);
   EXPECT_NE(caller, outcome.thread);
   Ref<ClientResponse> response;
   EXPECT_THROW(agent->WaitForResponse(item.Get(), response), Lattix::IOException);
   EXPECT_EQ(0, pool->asyncFetches);
   EXPECT_EQ(1, outcome.calls);
}

// No byte ever comes: only the wait's bound ends it, and once ended it stays
// ended: the completion runs once, later waits throw the same, a late answer
// changes nothing.
TEST_F(RequestExchangeSuite, WaitTimeOutEndsTheExchangeOnce)
{
   Gate gate;
   RawServer server({[&gate](int fd, RawServer& self) {
      self.Record(ReadRequest(fd));
      gate.Await();
      SendAll(fd, kOk);
      return fd;
   }});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   SendOutcome outcome;
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/slow");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
   ASSERT_TRUE(server.WaitForRequests(1));
   Ref<ClientResponse> response;
   // No read time-out before the first response byte.
   EXPECT_TRUE(pool->Handed()[0]->readTimeouts.empty());
   for (int round = 0; round < 2; ++round) {
      try {
         agent->WaitForResponse(item.Get(), round == 0 ? 200000 : 0, response);
         ADD_FAILURE() << "no time-out";
      } catch (const Lattix::TimeoutException& error) {
         EXPECT_STREQ("Operation timed out", error.what());
      }
   }
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ("Operation timed out", outcome.error);
   gate.Open();
   EXPECT_THROW(agent->WaitForResponse(item.Get(), response), Lattix::TimeoutException);
   EXPECT_TRUE(response.IsNull());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_FALSE(item->Cancel());
}

// Cancel while the pool has not answered: the pool's request is withdrawn
// and the caller gets "Operation was canceled"; after a response Cancel
// changes nothing.
TEST_F(RequestExchangeSuite, CancelWhileWaitingAndAfterTheResponse)
{
   // Without an exception, and with one that the caller gets a copy of.
   Lattix::IOException stop("stopped by the caller");
   Lattix::Exception* const reasons[] = {nullptr, &stop};
   for (Lattix::Exception* reason : reasons) {
      const std::string expected = reason == nullptr ? "Operation was canceled" : reason->what();
      SCOPED_TRACE(expected);
      Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HOLD}));
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
      Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
      SendOutcome outcome;
      Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
      Ref<PendingRequestItem> item;
      agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
      EXPECT_TRUE(static_cast<PendingRequestItem*>(item.Get())->Cancel(reason));
      EXPECT_FALSE(item->Cancel());
      ASSERT_TRUE(outcome.WaitForCall());
      EXPECT_EQ(expected, outcome.error);
      EXPECT_TRUE(pool->LastPending()->canceled);
      Ref<ClientResponse> response;
      try {
         agent->WaitForResponse(item.Get(), response);
         ADD_FAILURE() << "no error";
      } catch (const Lattix::CanceledException& error) {
         EXPECT_EQ(nullptr, reason);
         EXPECT_EQ(expected, error.what());
      } catch (const Lattix::IOException& error) {
         EXPECT_EQ(&stop, reason);
         EXPECT_EQ(expected, error.what());
      }
      EXPECT_EQ(1, outcome.calls);
   }
   {
      RawServer server({Answer(kOk)});
      Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
      Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
      Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
      Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
      Ref<PendingRequestItem> item;
      agent->AsyncSendRequest(request.Get(), SendCompletion(), item);
      Ref<ClientResponse> response;
      agent->WaitForResponse(item.Get(), 15000000, response);
      Lattix::IOException failure("late");
      EXPECT_FALSE(static_cast<PendingRequestItem*>(item.Get())->Cancel(&failure));
      Ref<ClientResponse> again;
      agent->WaitForResponse(item.Get(), 0, again);
      EXPECT_EQ(response.Get(), again.Get());
      EXPECT_EQ("ok", ReadBody(response.Get()));
   }
}

// The library's pool with one connection per server: the second request
// waits for it; Cancel withdraws the wait, and the connection, once handed
// back, serves nobody else.
TEST_F(RequestExchangeSuite, CancelWhileTheRealPoolHasNoConnection)
{
   Gate gate;
   RawServer server({[&gate](int fd, RawServer& self) {
      self.Record(ReadRequest(fd));
      gate.Await();
      SendAll(fd, kOk);
      self.Hold();
      return fd;
   }});
   Ref<HttpConnectionPool> pool(new LayeredHttpConnectionPool<1>(10, 60000000, 1, true));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> first = MakeRequest(METHOD_GET, "/first");
   Ref<PendingRequestItem> firstItem;
   agent->AsyncSendRequest(first.Get(), SendCompletion(), firstItem);
   ASSERT_TRUE(server.WaitForRequests(1));

   SendOutcome outcome;
   Ref<ClientRequest> second = MakeRequest(METHOD_GET, "/second");
   Ref<PendingRequestItem> secondItem;
   agent->AsyncSendRequest(second.Get(), outcome.Completion(), secondItem);
   EXPECT_TRUE(secondItem->Cancel());
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ("Operation was canceled", outcome.error);
   Ref<ClientResponse> response;
   EXPECT_THROW(agent->WaitForResponse(secondItem.Get(), 0, response), Lattix::CanceledException);

   gate.Open();
   agent->WaitForResponse(firstItem.Get(), 15000000, response);
   EXPECT_EQ("ok", ReadBody(response.Get()));
   response->Close();
   EXPECT_EQ(1, outcome.calls);
   EXPECT_EQ(1u, server.Requests().size());
   EXPECT_EQ(1, server.Accepted());
   EXPECT_FALSE(firstItem->Cancel());
}

// Ended while a write is under way (the server reads nothing): the write's
// late completion is only logged, the caller sees the time-out once.
TEST_F(RequestExchangeSuite, LateWriteCompletionChangesNothing)
{
   RawServer server({[](int fd, RawServer& self) {
                        self.Record("<accepted>");
                        self.Hold();
                        return fd;
                     }},
                    4096);
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::CONNECT}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   // Far more than the socket buffers take while the server does not read.
   Ref<ClientRequest> request = MakeRequest(METHOD_POST, "/big", std::string(16 << 20, 'x'));
   HttpTest::LogWatch log;
   SendOutcome outcome;
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
   ASSERT_TRUE(server.WaitForRequests(1));
   Ref<ClientResponse> response;
   EXPECT_THROW(agent->WaitForResponse(item.Get(), 300000, response), Lattix::TimeoutException);
   ASSERT_TRUE(log.WaitForText("Write completed after request has been canceled; "));
   EXPECT_NE(std::string::npos, log.LineWith("Write completed after request has been canceled; ").find(", state: 4"));
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ("Operation timed out", outcome.error);
   EXPECT_TRUE(pool->Handed()[0]->closed);
   EXPECT_EQ(0, pool->asyncFetches);
   EXPECT_EQ(1, outcome.calls);
}

// A connection that the pool could not withhold arrives after Cancel: it
// carries nothing, the idle connections to the server are closed, and the
// caller has had its one completion.
TEST_F(RequestExchangeSuite, ConnectionArrivingAfterTheEndIsNotUsed)
{
   RawServer server({[](int fd, RawServer& self) {
      self.Record("<accepted>");
      self.Hold();
      return fd;
   }});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::HOLD}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   HttpTest::LogWatch log;
   SendOutcome outcome;
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/late");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(), outcome.Completion(), item);
   Ref<TestPending> pending = pool->LastPending();
   pending->keepOnCancel = true;
   EXPECT_TRUE(item->Cancel());
   ASSERT_TRUE(outcome.WaitForCall());
   EXPECT_EQ("Operation was canceled", outcome.error);

   Ref<Lattix::System::TCPClientSocket> client = OvoTest::MakeClient();
   client->Connect("127.0.0.1", server.Port());
   Ref<TestTransaction> late(new TestTransaction(client.Get()));
   ASSERT_TRUE(pending->Deliver(late.Get()));
   ASSERT_TRUE(pool->WaitForCloseIdleCalls(1));
   EXPECT_NE("", log.LineWith("Connection completed after request has been canceled; "));
   EXPECT_EQ(0, late->writes);
   EXPECT_EQ(1, outcome.calls);
   Ref<ClientResponse> response;
   EXPECT_THROW(agent->WaitForResponse(item.Get(), 0, response), Lattix::CanceledException);
}

// A posted completion runs with the sender's "opid".
TEST_F(RequestExchangeSuite, PostedCompletionCarriesTheOpid)
{
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::FAIL}));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   std::string previous = Lattix::Service::SetLogContextValue("opid", "op-77");
   std::mutex lock;
   std::condition_variable called;
   std::string seen;
   bool done = false;
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<PendingRequestItem> item;
   agent->AsyncSendRequest(request.Get(),
                           [&](Lattix::Exception*, ClientResponse*, PendingRequestItem*) {
                              std::lock_guard<std::mutex> guard(lock);
                              seen = Lattix::Service::GetLogContextValue("opid");
                              done = true;
                              called.notify_all();
                           },
                           item);
   Lattix::Service::SetLogContextValue("opid", previous);
   std::unique_lock<std::mutex> guard(lock);
   ASSERT_TRUE(called.wait_for(guard, std::chrono::seconds(15), [&] { return done; }));
   EXPECT_EQ("op-77", seen);
}

// An HTTP/2 pool: a failure that carries no retry mark is final.
TEST_F(RequestExchangeSuite, Http2FailureIsFinal)
{
   Ref<TestPool> pool(new TestPool(1, {TestPool::Fetch::HTTP2_FAIL}, HttpTransaction::HTTP_2));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", 1);
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<ClientResponse> response;
   try {
      agent->SendRequest(request.Get(), response);
      ADD_FAILURE() << "no error";
   } catch (const Lattix::Http2IOException& error) {
      EXPECT_STREQ("stream reset", error.what());
   }
   EXPECT_EQ(1, pool->http2Sends);
   EXPECT_EQ(0, pool->directFetches);
}

// An HTTP/2 request that was sent: the binding is recorded, the read
// time-out armed, and a failed response head is final.
TEST_F(RequestExchangeSuite, Http2SentRequestWithFailedHead)
{
   RawServer server({Silent()});
   Ref<TestPool> pool(new TestPool(server.Port(), {TestPool::Fetch::HTTP2_SENT}, HttpTransaction::HTTP_2));
   Ref<ConnectionSpec> spec = TcpSpec("127.0.0.1", server.Port());
   Ref<UserAgent> agent = Agent(spec.Get(), pool.Get());
   Ref<ClientRequest> request = MakeRequest(METHOD_GET, "/a");
   Ref<ClientResponse> response;
   try {
      agent->SendRequest(request.Get(), response);
      ADD_FAILURE() << "no error";
   } catch (const Lattix::IOException& error) {
      EXPECT_STREQ("no response head", error.what());
   }
   EXPECT_EQ(1, pool->http2Sends);
   ASSERT_EQ(1u, pool->Handed().size());
   EXPECT_EQ(std::vector<int64_t>{GetClientReadTimeout()}, pool->Handed()[0]->readTimeouts);
   EXPECT_TRUE(pool->Handed()[0]->closed);
   Ref<Lattix::System::BindingInfo> local;
   Ref<Lattix::System::BindingInfo> remote;
   agent->GetLastBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   EXPECT_FALSE(remote.IsNull());
}

} // namespace
