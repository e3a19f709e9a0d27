/*
 * Runs the layered HTTP connection pool against real loopback sockets and checks what it lends,
 * keeps, counts, trims and closes. A listener numbers the connections it accepts, so a test can
 * match each fetch to a socket and see from the server's end whether it is still open. Completions
 * arrive on other threads, so the helpers pass results over under a mutex and wait with a limit.
 * Expectations come from three views of the pool: its statistics, its log lines and the reference
 * counts of the connection specs. Cases that depend on the first use in a process, or that end in
 * a fatal assertion, run in child processes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opentracing/noop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/http/UserAgentTestSupport.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/RefusedPort.h"

namespace {

using Lattix::Exception;
using Lattix::Ref;
using Lattix::Http::ConnectionSpec;
using Lattix::Http::HttpConnectionPool;
using Lattix::Http::HttpTransaction;
using Lattix::Http::LayeredHttpConnectionPoolBase;
using Lattix::Http::PendingRequestItem;
using Milliseconds = std::chrono::milliseconds;

constexpr int64_t kIdleTimeout = 900000000;
// Waits return as soon as their condition holds, so a passing run does not spend this time. It is
// well under the 90 s of the watchdog, so one stuck wait shows up as a failed expectation before
// the process is ended.
constexpr Milliseconds kLimit{15000};

// A loopback TCP listener that accepts on a thread of its own and keeps every
// accepted connection, so a test can count them and see the pool close them.
class CountingListener {
public:
   // The socket is listening before the constructor returns, so a client may connect at once: the
   // kernel completes the connect and queues the connection until the accept thread takes it.
   CountingListener()
   {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      // Port 0 lets the kernel choose a free port, so listeners in tests that run side by side do
      // not collide.
      address.sin_port = 0;
      inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(listenFd_, 128);
      socklen_t length = sizeof address;
      // Overwrites the address with the bound one, the only place where the chosen port can be
      // read.
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      if (::pipe(stopPipe_) != 0) {
         stopPipe_[0] = stopPipe_[1] = -1;
      }
      // Started last, because the loop reads both the listening socket and the stop pipe. By now
      // all the members exist too, including the mutex and the vector declared after the thread.
      thread_ = std::thread([this] { AcceptLoop(); });
   }

   // The byte written to the pipe wakes the loop out of its endless poll. The join comes before
   // the closes, so the loop cannot poll or accept on a descriptor that is already closed, and the
   // accepted list can then be read without the lock.
   ~CountingListener()
   {
      char byte = 0;
      if (::write(stopPipe_[1], &byte, 1) != 1) {
         ADD_FAILURE() << "cannot stop the listener";
      }
      thread_.join();
      for (int fd : accepted_) {
         ::close(fd);
      }
      ::close(listenFd_);
      ::close(stopPipe_[0]);
      ::close(stopPipe_[1]);
   }

   CountingListener(const CountingListener&) = delete;
   CountingListener& operator=(const CountingListener&) = delete;

   uint16_t Port() const { return port_; }

   // May lag behind the clients, whose connect can finish before the accept. A test that needs the
   // exact number calls WaitForAccepted first.
   size_t AcceptedCount()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return accepted_.size();
   }

   // Satisfied by at least this many connections, so it does not notice surplus ones;
   // AcceptedCount shows those.
   bool WaitForAccepted(size_t count, Milliseconds limit = kLimit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&] { return accepted_.size() >= count; });
   }

   // True when the client end of the index-th accepted connection closed within the limit.
   bool WaitForPeerClose(size_t index, Milliseconds limit = kLimit)
   {
      // The client's connect may finish before this thread has taken the connection.
      if (!WaitForAccepted(index + 1, limit)) {
         // The accept wait and the poll below each get the full limit, so the call can last up to
         // twice as long as the limit.
         return false;
      }
      int fd = Accepted(index);
      pollfd watched{fd, POLLIN, 0};
      if (fd < 0 || ::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) {
         return false;
      }
      char byte;
      // Poll wakes for data as well as for a close. Peeking tells them apart: 0 bytes means the
      // end of the stream, while a waiting byte gives 1 and stays in the socket. An error such as
      // a reset gives -1 and so does not count as a close.
      return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
   }

   // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it SIGPIPE could
   // end the whole test process. A partial send counts as a failure.
   bool SendTo(size_t index, const std::string& bytes)
   {
      int fd = Accepted(index);
      return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
   }

   // True when the client end has not closed (nothing is pending on the connection now).
   bool IsOpenNow(size_t index)
   {
      // An index that is not accepted yet gives -1 and so false, the same answer as for a closed
      // connection. Tests therefore wait for the accept before they ask.
      int fd = Accepted(index);
      pollfd watched{fd, POLLIN, 0};
      return fd >= 0 && ::poll(&watched, 1, 0) == 0;
   }

private:
   // Copies the descriptor out under the lock, because a push_back on the accept thread may move
   // the vector's storage. The copy stays usable afterwards, since accepted descriptors are closed
   // only in the destructor.
   int Accepted(size_t index)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return index < accepted_.size() ? accepted_[index] : -1;
   }

   void AcceptLoop()
   {
      for (;;) {
         pollfd watched[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
         // The stop pipe is looked at before the listener, so a stop wins even when connections
         // are still queued.
         if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
         }
         int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd >= 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            accepted_.push_back(fd);
            changed_.notify_all();
         }
      }
   }

   int listenFd_ = -1;
   // Element 0 is the read end, which the loop polls; element 1 is the write end, used by the
   // destructor.
   int stopPipe_[2] = {-1, -1};
   uint16_t port_ = 0;
   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable changed_;
   // In accept order, and only added to while the listener lives, so an index keeps naming the
   // same connection for the whole test.
   std::vector<int> accepted_;
};

// What an asynchronous fetch completed with.
class FetchOutcome {
public:
   // Runs inside the fetch's completion, often on another thread. The error is cloned and the
   // transaction is held by a reference, so both can be examined after the completion has
   // returned.
   void Set(HttpTransaction* transaction, Exception* error)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      ++calls_;
      transaction_ = transaction;
      if (error != nullptr) {
         error_.reset(error->Clone());
      }
      // Notified with the mutex held: a waiter cannot return, and perhaps destroy this object,
      // until the guard is released.
      changed_.notify_all();
   }

   bool Wait(Milliseconds limit = kLimit)
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&] { return calls_ > 0; });
   }

   int Calls()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return calls_;
   }
   // This getter and the next read without the lock, so call them after Wait has returned true.
   // The pointer belongs to this object; null means the fetch completed without a failure.
   Exception* Error() { return error_.get(); }
   Ref<HttpTransaction> Transaction() { return transaction_; }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   // A count and not a flag, so that a second completion of the same request would show.
   int calls_ = 0;
   Ref<HttpTransaction> transaction_;
   std::unique_ptr<Exception> error_;
};

// One byte from the server read through the lent connection, as a response would be.
std::string ReadOneByte(HttpTransaction* connection)
{
   std::mutex mutex;
   std::condition_variable done;
   bool finished = false;
   char byte = 0;
   int32_t count = -1;
   connection->AsyncRead(&byte, 1, [&](Lattix::System::Stream*, Exception*, int32_t bytes) {
      std::lock_guard<std::mutex> guard(mutex);
      count = bytes;
      finished = true;
      // Signalled under the mutex, so the waiting frame, which owns all these variables, cannot go
      // away before the callback has released it.
      done.notify_all();
   });
   std::unique_lock<std::mutex> guard(mutex);
   if (!done.wait_for(guard, kLimit, [&] { return finished; })) {
      // The completion still refers to this frame: a hang must not become a crash.
      std::abort();
   }
   // Any count other than 1 becomes an empty string, which differs from the one-letter strings the
   // tests expect.
   return count == 1 ? std::string(1, byte) : std::string();
}

// Makes a new spec object on each call. The pool tells servers apart by the object, not by address
// and port, so two specs for the same listener count as two servers, each with an inner pool of
// its own. Several tests use this to imitate many servers with a single listener.
Ref<ConnectionSpec> TcpSpec(uint16_t port)
{
   Ref<ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false,
                                         Lattix::Http::TCPConnectionSpec::SocketSetup(), spec);
   return spec;
}

// The second limit applies to each server. Passing 0 leaves it to the configuration, so tests that
// depend on a limit pass a positive number.
Ref<HttpConnectionPool> OwnPool(int32_t maxPoolConnections, int32_t maxOpenConnections)
{
   Ref<HttpConnectionPool> pool;
   Lattix::Http::CreateLayeredConnectionPool(maxPoolConnections, kIdleTimeout, maxOpenConnections, pool);
   return pool;
}

// The result is a plain pointer that keeps nothing alive, so it is good only while the caller
// holds the pool. It is null for a pool of another kind, and callers use it unchecked.
LayeredHttpConnectionPoolBase* Front(const Ref<HttpConnectionPool>& pool)
{
   return dynamic_cast<LayeredHttpConnectionPoolBase*>(pool.Get());
}

// The pool's counters by their full statistics path.
std::map<std::string, int64_t> Statistics(HttpConnectionPool* pool)
{
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   pool->GetStats(builder);
   std::map<std::string, int64_t> values;
   for (const auto& entry : builder.GetAccumulators()) {
      auto* counter = dynamic_cast<Lattix::PerfCounter::LwCounter*>(entry.second.Get());
      // An accumulator of another type becomes -1, which matches none of the expected counts and
      // so fails the comparison.
      values[entry.first] = counter != nullptr ? counter->GetTotal() : -1;
   }
   // Both names popped again.
   EXPECT_EQ("/", builder.GetCurrentPath());
   return values;
}

// Builds the whole expected map, so comparing it with Statistics also catches a missing or surplus
// counter. For example, kind Other with 0, 1, 1 expects one miss and one idle connection, the miss
// under /HttpClientConnectionPool/Other/Misses. CurrentSize counts idle connections, not those
// lent out.
std::map<std::string, int64_t> Counters(const std::string& kind, int64_t hits, int64_t misses,
                                        int64_t currentSize)
{
   std::string path = "/HttpClientConnectionPool/" + kind + "/";
   return {{path + "Hits", hits}, {path + "Misses", misses}, {path + "CurrentSize", currentSize}};
}

// Ends the process when a test has not finished in time: GetConnection itself waits
// without a limit, and a hang must fail rather than stall.
class Watchdog {
public:
   explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
           std::unique_lock<std::mutex> guard(mutex_);
           // False only when the limit has passed with the flag still unset; early wake-ups just
           // go back to waiting.
           if (!stopped_.wait_for(guard, limit, [this] { return stop_; })) {
              std::fprintf(stderr, "test still running after %lld s\n",
                           static_cast<long long>(limit.count()));
              std::abort();
           }
        })
   {
   }
   ~Watchdog()
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         // Set under the mutex, so the change cannot fall between the thread's check of the flag
         // and its going to sleep, where the notification would be lost and the join would last
         // until the limit.
         stop_ = true;
         stopped_.notify_all();
      }
      thread_.join();
   }
   Watchdog(const Watchdog&) = delete;
   Watchdog& operator=(const Watchdog&) = delete;

private:
   std::mutex mutex_;
   std::condition_variable stopped_;
   bool stop_ = false;
   // Declared last on purpose: members are built in this order, and the thread uses the three
   // above as soon as it starts.
   std::thread thread_;
};

// Each test gets a fresh limit of 90 s, which runs from the construction of its fixture until its
// destruction.
class ConnectionPoolTest : public HttpTest::HttpServiceSuite {
protected:
   Watchdog watchdog_{std::chrono::seconds(90)};
};

// Follows one connection through two loans. Hits, misses and idle size go 0/0/0, then 0/1/0 after
// the first fetch, 0/1/1 after the return, 1/1/0 when it is lent again and 1/1/1 at the end.
TEST_F(ConnectionPoolTest, ReturnedConnectionIsLentAgainAndCounted)
{
   CountingListener server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   Ref<HttpConnectionPool> pool = OwnPool(4, 2);
   EXPECT_EQ(HttpTransaction::HTTP_1_1, pool->GetHttpVersion());
   EXPECT_EQ(Counters("Other", 0, 0, 0), Statistics(pool.Get()));

   Ref<HttpTransaction> first;
   pool->GetConnection(spec.Get(), first);
   ASSERT_FALSE(first.IsNull());
   EXPECT_EQ(Counters("Other", 0, 1, 0), Statistics(pool.Get()));

   pool->ReturnConnection(first.Get());
   EXPECT_EQ(Counters("Other", 0, 1, 1), Statistics(pool.Get()));

   Ref<HttpTransaction> second;
   pool->GetConnection(spec.Get(), second);
   // The first reference is still held, so its address cannot have been reused by a new object:
   // equal pointers mean the same connection.
   EXPECT_EQ(first.Get(), second.Get());
   EXPECT_EQ(Counters("Other", 1, 1, 0), Statistics(pool.Get()));
   ASSERT_TRUE(server.WaitForAccepted(1));
   EXPECT_EQ(1u, server.AcceptedCount());
   EXPECT_TRUE(server.IsOpenNow(0));
   // What the server sends reaches the user of the lent connection.
   ASSERT_TRUE(server.SendTo(0, "r"));
   EXPECT_EQ("r", ReadOneByte(second.Get()));

   // The caller's tracing span is put back after the return.
   std::unique_ptr<opentracing::Span> noop = opentracing::MakeNoopTracer()->StartSpan("return");
   Kwl::TransparentSpan span(std::move(noop));
   Kwl::SetCurrentSpan(&span);
   pool->ReturnConnection(second.Get());
   EXPECT_EQ(&span, Kwl::GetCurrentSpan());
   // The span is a local variable, so the current-span pointer has to be cleared before the test
   // body ends.
   Kwl::SetCurrentSpan(nullptr);
   EXPECT_EQ(Counters("Other", 1, 1, 1), Statistics(pool.Get()));
}

// With one connection allowed per server, the second fetch has to block until the first connection
// comes back. Were the return not to wake it, the join would hang and the watchdog would end the
// process.
TEST_F(ConnectionPoolTest, GetConnectionWaitsForAConnectionAnotherThreadReturns)
{
   CountingListener server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   HttpTest::LogWatch log;
   Ref<HttpConnectionPool> pool;
   {
      // The pool's logger takes its parent's level when it is made.
      OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
      pool = OwnPool(4, 1);
   }
   Ref<HttpTransaction> first;
   pool->GetConnection(spec.Get(), first);

   std::atomic<bool> returned{false};
   Ref<HttpTransaction> second;
   std::thread waiting([&] {
      pool->GetConnection(spec.Get(), second);
      returned = true;
   });
   // This log line proves that the second fetch has reached the limit. Without it, the check that
   // it has not returned could pass merely because the thread had not started yet.
   EXPECT_TRUE(log.WaitForText("as max connections (1) already in use"));
   EXPECT_FALSE(returned.load());
   ASSERT_TRUE(server.WaitForAccepted(1));
   ASSERT_TRUE(server.SendTo(0, "a"));
   EXPECT_EQ("a", ReadOneByte(first.Get()));
   pool->ReturnConnection(first.Get());
   waiting.join();
   // Read after the join, so the other thread's write to this reference is complete and needs no
   // lock.
   EXPECT_EQ(first.Get(), second.Get());
   EXPECT_EQ(1u, server.AcceptedCount());
}

TEST_F(ConnectionPoolTest, DirectFetchMayCompleteInsideTheCall)
{
   CountingListener server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   Ref<HttpConnectionPool> pool = OwnPool(4, 2);
   Ref<HttpTransaction> connection;
   pool->GetConnection(spec.Get(), connection);
   // The test keeps its reference after giving the connection back, so the pointer comparisons
   // below identify the same object and not a new one at an old address.
   pool->ReturnConnection(connection.Get());

   // From the idle list: inside the call, flagged as not asynchronous.
   bool inside = true;
   bool calledInside = false;
   // These flags start at the values that fail, so a callback that is not run cannot pass the
   // checks.
   bool asynchronous = true;
   std::thread::id directThread;
   Ref<HttpTransaction> lent;
   Ref<PendingRequestItem> pending;
   pool->AsyncGetConnectionDirect(
      spec.Get(),
      [&](bool completedAsynchronously, HttpTransaction* transaction, Exception* error) {
         calledInside = inside;
         directThread = std::this_thread::get_id();
         asynchronous = completedAsynchronously;
         lent = transaction;
         EXPECT_EQ(nullptr, error);
      },
      pending);
   // Cleared as soon as the call returns: a callback that runs later records false in
   // calledInside.
   inside = false;
   EXPECT_TRUE(calledInside);
   EXPECT_EQ(std::this_thread::get_id(), directThread);
   EXPECT_FALSE(asynchronous);
   EXPECT_EQ(connection.Get(), lent.Get());
   ASSERT_TRUE(server.WaitForAccepted(1));
   ASSERT_TRUE(server.SendTo(0, "d"));
   EXPECT_EQ("d", ReadOneByte(lent.Get()));
   pool->ReturnConnection(lent.Get());
   lent = nullptr;

   // The same idle connection through the plain form: never on the calling thread.
   std::thread::id completionThread;
   FetchOutcome outcome;
   pool->AsyncGetConnection(
      spec.Get(),
      [&](HttpTransaction* transaction, Exception* error) {
         // Stored before the outcome is set. The outcome's mutex then makes the value visible to
         // the test thread once Wait has returned.
         completionThread = std::this_thread::get_id();
         outcome.Set(transaction, error);
      },
      pending);
   ASSERT_TRUE(outcome.Wait());
   EXPECT_NE(std::this_thread::get_id(), completionThread);
   EXPECT_EQ(connection.Get(), outcome.Transaction().Get());
   EXPECT_EQ(nullptr, outcome.Error());
   EXPECT_EQ(1u, server.AcceptedCount());
}

TEST_F(ConnectionPoolTest, IdleTimeoutSetLaterClosesConnectionsThatGoIdle)
{
   CountingListener server;
   Ref<ConnectionSpec> spec = TcpSpec(server.Port());
   Ref<HttpConnectionPool> pool = OwnPool(4, 2);
   // Changed after the pool was made but before it has any connection, so the new value must reach
   // connections created later.
   pool->SetIdleTimeout(0);
   Ref<HttpTransaction> connection;
   pool->GetConnection(spec.Get(), connection);
   pool->ReturnConnection(connection.Get());
   // Drops the test's own reference, so that nothing but the pool holds the idle connection.
   connection = nullptr;
   // The stream's time-out runs in ticks of 5 s.
   EXPECT_TRUE(server.WaitForPeerClose(0, Milliseconds(14000)));
}

TEST_F(ConnectionPoolTest, DefaultPoolCountsUnderDefault)
{
   Ref<HttpConnectionPool> pool = Lattix::Http::GetDefaultConnectionPool();
   ASSERT_FALSE(pool.IsNull());
   EXPECT_EQ(pool.Get(), Lattix::Http::GetDefaultConnectionPool().Get());
   EXPECT_EQ(HttpTransaction::HTTP_1_1, pool->GetHttpVersion());

   // Only the names are compared. The default pool is shared by the whole process, so earlier
   // users may already have moved its counts.
   std::map<std::string, int64_t> values = Statistics(pool.Get());
   ASSERT_EQ(3u, values.size());
   for (const char* name : {"Hits", "Misses", "CurrentSize"}) {
      EXPECT_EQ(1u, values.count(std::string("/HttpClientConnectionPool/Default/") + name)) << name;
   }
}

// An explicit limit wins over the configured one: 7 configured and 5 given yields 5. With 0 given,
// the configured 7 applies, and an absent key or a configured 0 falls back to 20. A configured -1
// is passed through unchanged.
TEST_F(ConnectionPoolTest, PerServerLimitComesFromConfigurationOnlyWhenNotGiven)
{
   struct Case {
      const char* configured;  // null: the key is absent
      int32_t maxOpenConnections;
      int32_t expected;
   };
   const Case cases[] = {
      {nullptr, 0, 20}, {"0", 0, 20}, {"7", 0, 7}, {"-1", 0, -1}, {"7", 5, 5}, {nullptr, 5, 5},
   };
   for (const Case& item : cases) {
      std::string label = std::string(item.configured ? item.configured : "(absent)") + " / " +
                          std::to_string(item.maxOpenConnections);
      // Made anew for each case: the last one needs the key absent although the case before it has
      // set it.
      HttpTest::ScopedConfig config;
      if (item.configured != nullptr) {
         config.Set("lattix/http/defaultClientPoolConnectionsPerServer", item.configured);
      }
      OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
      HttpTest::LogWatch log;
      Ref<HttpConnectionPool> pool = OwnPool(3, item.maxOpenConnections);
      EXPECT_EQ(item.expected, Front(pool)->GetPrimaryPool()->GetMaxOpenConnections()) << label;
      // A pool of one's own: one shard, remote-close detection on.
      EXPECT_NE(nullptr, dynamic_cast<Lattix::Http::LayeredHttpConnectionPool<1>*>(pool.Get())) << label;
      EXPECT_TRUE(Front(pool)->GetPrimaryPool()->GetDetectRemoteClose()) << label;
      // The line must show the limit in effect, not the argument: for 7 configured and 0 given it
      // has to read maxOpenConnections = 7.
      std::string line = log.LineWith("LayeredHttpConnectionPool created.");
      EXPECT_NE(std::string::npos,
                line.find("LayeredHttpConnectionPool created. maxPoolConnections = 3; idleTimeout = " +
                          std::to_string(kIdleTimeout) +
                          "; maxOpenConnections = " + std::to_string(item.expected) +
                          "; detectRemoteClose = true"))
         << label << ": " << line;
   }
}

TEST_F(ConnectionPoolTest, TrimmingStartsAtTwiceThePoolSizeAndKeepsPoolsInUse)
{
   CountingListener server;
   // A pool size of 20 puts the start of trimming at 40 inner pools, so the 39 servers of the loop
   // all keep theirs and the 40th sets it off.
   Ref<HttpConnectionPool> pool = OwnPool(20, 5);
   LayeredHttpConnectionPoolBase* front = Front(pool);

   // 37 servers used once and let go; the 38th's connection goes back idle; the 39th
   // keeps its connection.
   constexpr size_t kParked = 37;
   std::vector<Ref<ConnectionSpec>> specs;
   Ref<HttpTransaction> parked;
   for (size_t index = 0; index < 39; ++index) {
      specs.push_back(TcpSpec(server.Port()));
      Ref<HttpTransaction> connection;
      pool->GetConnection(specs.back().Get(), connection);
      // The other connections are not returned: their last reference ends with the loop body,
      // which closes them and leaves their inner pools empty.
      if (index == kParked) {
         pool->ReturnConnection(connection.Get());
         parked = connection;
      }
   }
   // A second connection to the 39th server. The loop's own one, accept index 38, was let go; this
   // one has index 39 and stays in use, so the wait for closes below stops at 38.
   Ref<HttpTransaction> held;
   pool->GetConnection(specs[38].Get(), held);
   EXPECT_EQ(39, front->GetSecondaryPoolCount());
   for (const Ref<ConnectionSpec>& spec : specs) {
      // Held by the test and by its server's pool (a finishing task may hold one more).
      EXPECT_GE(spec->GetRefCount(), 2);
   }
   // The connections let go are gone (in accept order: one per server, then held's).
   for (size_t index = 0; index <= 38; ++index) {
      if (index != kParked) {
         ASSERT_TRUE(server.WaitForPeerClose(index)) << index;
      }
   }

   // The 40th server's request trims the shard: every pool the map alone holds goes.
   specs.push_back(TcpSpec(server.Port()));
   Ref<HttpTransaction> newest;
   pool->GetConnection(specs.back().Get(), newest);
   int64_t remaining = front->GetSecondaryPoolCount();
   EXPECT_LT(remaining, 10);
   // At least three must survive: the server with the idle connection, the one with a connection
   // in use and the one being asked for.
   EXPECT_GE(remaining, 3);
   // Kept: a server with an idle connection, one with a connection in use, the caller's.
   EXPECT_GE(specs[kParked]->GetRefCount(), 2);
   EXPECT_GE(specs[38]->GetRefCount(), 2);
   EXPECT_GE(specs[39]->GetRefCount(), 2);
   // The test holds one reference to each spec and an existing inner pool holds another, so a
   // count of 2 or more marks a server whose pool is still there. The sum must agree with the
   // pool's own count, which shows that trimmed pools have let go of their specs.
   int64_t alive = 0;
   for (const Ref<ConnectionSpec>& spec : specs) {
      alive += spec->GetRefCount() >= 2 ? 1 : 0;
   }
   EXPECT_EQ(remaining, alive);

   // The kept servers' pools are the same ones as before: their idle connections are lent again.
   Ref<HttpTransaction> unparked;
   pool->GetConnection(specs[kParked].Get(), unparked);
   EXPECT_EQ(parked.Get(), unparked.Get());
   pool->ReturnConnection(held.Get());
   Ref<HttpTransaction> again;
   pool->GetConnection(specs[38].Get(), again);
   EXPECT_EQ(held.Get(), again.Get());
}

// With many shards each request trims one of them, in turn.
TEST_F(ConnectionPoolTest, EachRequestTrimsTheNextShard)
{
   constexpr uint32_t kShards = 127;
   CountingListener server;
   // Pool size 1: trimming goes on while two pools exist.
   Ref<HttpConnectionPool> pool(new Lattix::Http::LayeredHttpConnectionPool<kShards>(1, kIdleTimeout, 1, true));
   LayeredHttpConnectionPoolBase* front = Front(pool);

   // The first fetch finds one pool: nothing to trim yet.
   Ref<ConnectionSpec> held = TcpSpec(server.Port());
   Ref<HttpTransaction> heldConnection;
   // Takes the single connection allowed for this server and keeps it, so its inner pool stays in
   // use and later requests for the server have to wait.
   pool->GetConnection(held.Get(), heldConnection);

   // Each of these fetches trims the next shard, from shard 0 on.
   std::vector<Ref<ConnectionSpec>> specs;
   // With 60 fetches and 127 shards, this trims shards 0 to 59 once each and does not yet come
   // round again.
   for (int index = 0; index < 60; ++index) {
      specs.push_back(TcpSpec(server.Port()));
      Ref<HttpTransaction> connection;
      pool->GetConnection(specs.back().Get(), connection);
   }
   ASSERT_TRUE(server.WaitForAccepted(61));
   // Starts at 1 because accept index 0 is the held connection. Waiting for the closes matters: a
   // pool whose connection is still going away would not be ready to trim.
   for (size_t index = 1; index <= specs.size(); ++index) {
      ASSERT_TRUE(server.WaitForPeerClose(index));
   }
   // Here 60 % 127 = 60, the shard that the next request is due to trim.
   uint32_t nextShard = static_cast<uint32_t>(specs.size()) % kShards;
   // Has to choose the shard exactly as the pool does, by the spec's address modulo the shard
   // count. An address of 1000, for instance, belongs to shard 111.
   auto shardOf = [&](const Ref<ConnectionSpec>& spec) {
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(spec.Get()) % kShards);
   };
   std::vector<bool> removed(specs.size());
   for (size_t index = 0; index < specs.size(); ++index) {
      // A count of 1 means that only the test's vector still holds the spec, so its pool is gone.
      // These early removals are recorded first, so that the loop below judges only the ones it
      // causes itself.
      removed[index] = specs[index]->GetRefCount() == 1;
   }

   // Requests for the busy server wait and are withdrawn; each trims one shard.
   for (uint32_t call = 0; call < 2 * kShards; ++call) {
      // Call 0 trims shard 60, call 66 shard 126 and call 67 wraps round to shard 0. Two full
      // rounds give every shard a second visit, should a pool have been held for a moment on the
      // first.
      uint32_t shard = (nextShard + call) % kShards;
      Ref<PendingRequestItem> pending;
      pool->AsyncGetConnection(held.Get(), [](HttpTransaction*, Exception*) {}, pending);
      // Success shows that the request was still waiting. Withdrawing it keeps requests from
      // piling up on the busy server.
      EXPECT_TRUE(pending->Cancel());
      for (size_t index = 0; index < specs.size(); ++index) {
         bool gone = specs[index]->GetRefCount() == 1;
         if (gone && !removed[index]) {
            EXPECT_EQ(shard, shardOf(specs[index])) << "call " << call;
            removed[index] = true;
         }
         // Once a spec has been let go it must stay so: no later request may bring its pool back.
         EXPECT_TRUE(gone || !removed[index]);
      }
   }
   // The one left belongs to the held server, whose connection is in use throughout.
   EXPECT_EQ(1, front->GetSecondaryPoolCount());
   EXPECT_GE(held->GetRefCount(), 2);
}

TEST_F(ConnectionPoolTest, CloseIdleConnectionsTouchesOnlyWhatExists)
{
   CountingListener server;
   Ref<HttpConnectionPool> pool = OwnPool(4, 2);
   Ref<ConnectionSpec> unused = TcpSpec(server.Port());
   // Asking about a server that the pool has not met must not create an inner pool for it or keep
   // its spec: the pool count stays 0 and the test's reference stays the only one.
   pool->CloseIdleConnections(unused.Get());
   EXPECT_EQ(0, Front(pool)->GetSecondaryPoolCount());
   EXPECT_EQ(1, unused->GetRefCount());

   Ref<ConnectionSpec> first = TcpSpec(server.Port());
   Ref<ConnectionSpec> second = TcpSpec(server.Port());
   Ref<HttpTransaction> firstConnection;
   Ref<HttpTransaction> secondConnection;
   pool->GetConnection(first.Get(), firstConnection);
   pool->GetConnection(second.Get(), secondConnection);
   pool->ReturnConnection(firstConnection.Get());
   pool->ReturnConnection(secondConnection.Get());
   firstConnection = nullptr;
   secondConnection = nullptr;
   // IsOpenNow answers false for a connection that is not accepted yet, so both must have arrived
   // before it is used.
   ASSERT_TRUE(server.WaitForAccepted(2));

   pool->CloseIdleConnections(first.Get());
   EXPECT_TRUE(server.WaitForPeerClose(0));
   EXPECT_TRUE(server.IsOpenNow(1));
   // Two misses from the two fetches, and one idle connection left, the second server's.
   EXPECT_EQ(Counters("Other", 0, 2, 1), Statistics(pool.Get()));

   // A null spec stands for all servers, so the remaining idle connection goes too.
   pool->CloseIdleConnections(nullptr);
   EXPECT_TRUE(server.WaitForPeerClose(1));
   EXPECT_EQ(Counters("Other", 0, 2, 0), Statistics(pool.Get()));
}

TEST_F(ConnectionPoolTest, GetConnectionRethrowsTheFetchFailure)
{
   Ref<ConnectionSpec> refused = TcpSpec(OvoTest::RefusedPort());
   // With a single slot per server, a failed connect that kept its slot would leave the next fetch
   // waiting without end. The repeated attempts below would then run into the watchdog.
   Ref<HttpConnectionPool> pool = OwnPool(4, 1);
   // What the asynchronous fetch completes with.
   FetchOutcome outcome;
   Ref<PendingRequestItem> pending;
   // This fetch supplies the reference failure. The synchronous fetches are compared with its
   // class and text, so the test does not depend on the exact wording.
   pool->AsyncGetConnection(
      refused.Get(), [&outcome](HttpTransaction* transaction, Exception* error) { outcome.Set(transaction, error); },
      pending);
   ASSERT_TRUE(outcome.Wait());
   ASSERT_NE(nullptr, outcome.Error());
   ASSERT_FALSE(std::string(outcome.Error()->what()).empty());
   // Twice: the failed connection gives its slot back.
   for (int attempt = 0; attempt < 2; ++attempt) {
      Ref<HttpTransaction> connection;
      bool thrown = false;
      try {
         pool->GetConnection(refused.Get(), connection);
      } catch (const Exception& error) {
         thrown = true;
         // The same failure, of the same class, not a generic one.
         EXPECT_EQ(typeid(*outcome.Error()), typeid(error)) << typeid(error).name();
         EXPECT_STREQ(outcome.Error()->what(), error.what());
      }
      EXPECT_TRUE(thrown) << attempt;
      // A failed fetch must leave the caller's reference untouched, here null.
      EXPECT_TRUE(connection.IsNull());
   }
}

TEST_F(ConnectionPoolTest, TeardownCancelsWaitingRequestsAndClosesIdleConnections)
{
   CountingListener server;
   Ref<ConnectionSpec> busy = TcpSpec(server.Port());
   Ref<ConnectionSpec> quiet = TcpSpec(server.Port());
   Ref<HttpConnectionPool> pool = OwnPool(4, 1);

   Ref<HttpTransaction> inUse;
   pool->GetConnection(busy.Get(), inUse);
   Ref<HttpTransaction> idle;
   pool->GetConnection(quiet.Get(), idle);
   pool->ReturnConnection(idle.Get());
   idle = nullptr;
   // Both are fetched one after the other, so the busy server's connection has accept index 0 and
   // the quiet one's index 1.
   ASSERT_TRUE(server.WaitForAccepted(2));

   // The limit of one per server keeps this request waiting.
   FetchOutcome waiting;
   Ref<PendingRequestItem> pending;
   pool->AsyncGetConnection(
      busy.Get(), [&waiting](HttpTransaction* transaction, Exception* error) { waiting.Set(transaction, error); },
      pending);
   EXPECT_EQ(0, waiting.Calls());

   // Gives up the test's only reference to the pool, with one request waiting, one connection idle
   // and one lent out.
   pool = nullptr;
   ASSERT_TRUE(waiting.Wait());
   ASSERT_NE(nullptr, waiting.Error());
   EXPECT_NE(nullptr, dynamic_cast<Lattix::CanceledException*>(waiting.Error()));
   EXPECT_STREQ("Operation was canceled", waiting.Error()->what());
   EXPECT_TRUE(waiting.Transaction().IsNull());
   // The request has already completed with the cancellation, so there is nothing left to
   // withdraw.
   EXPECT_FALSE(pending->Cancel());

   // The idle connection is closed; the one in use stays with its user.
   size_t idleIndex = 1;
   EXPECT_TRUE(server.WaitForPeerClose(idleIndex));
   EXPECT_TRUE(server.IsOpenNow(0));
   // Checked again at the end: neither the teardown nor the late Cancel may complete the request a
   // second time.
   EXPECT_EQ(1, waiting.Calls());
}

TEST_F(ConnectionPoolTest, Http2SendIsNotImplementedByTheseFronts)
{
   // This style runs the test binary afresh for the child instead of going on from a plain fork.
   // The watchdog and the service have threads running, and a fork would copy just the calling
   // one, perhaps with locks held by the others.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpConnectionPool> pool = OwnPool(1, 1);
         Ref<PendingRequestItem> pending;
         pool->AsyncSendHttp2Request(Lattix::Http::HeaderMap(), nullptr,
                                     [](bool, HttpTransaction*, Exception*) {}, pending);
      },
      "NOT_IMPLEMENTED lattix/http/ConnectionPool.h:");
}

TEST_F(ConnectionPoolTest, MisuseEndsInFatalAssertions)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // A transaction that is no pooled connection handed back.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<HttpConnectionPool> pool = OwnPool(1, 1);
         Ref<HttpTransaction> foreign(new UserAgentTest::TestTransaction(nullptr));
         pool->ReturnConnection(foreign.Get());
      },
      "ASSERT lattix/http/LayeredHttpConnectionPool.cpp:");
   // A synchronous fetch completed twice, or with neither a connection nor a failure.
   for (int results : {2, 0}) {
      EXPECT_DEATH(
         {
            OvoTest::LogPanicsToStandardError();
            Ref<Lattix::Http::Waiter> waiter(new Lattix::Http::Waiter);
            Lattix::IOException failure("refused");
            for (int result = 0; result < results; ++result) {
               // With results at 2, the second pass is the double completion that must end the
               // process. With 0 the loop is skipped and the call below completes with neither a
               // connection nor a failure.
               waiter->OnConnection(nullptr, &failure);
            }
            if (results == 0) {
               waiter->OnConnection(nullptr, nullptr);
            }
         },
         "ASSERT lattix/http/LayeredHttpConnectionPool.cpp:")
         << results;
   }
}

// Process-wide first use: each case runs its statement in a fresh child process.
class ConnectionPoolFirstUseTest : public HttpTest::HttpServiceSuite {};

// The default pool takes its settings once per process, so each combination needs a child of its
// own. A per-server value of 0 falls back to 20, while the pool size of 7 beside it is used as
// given.
TEST_F(ConnectionPoolFirstUseTest, DefaultPoolSettingsAreReadOnFirstUse)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   struct Case {
      const char* poolSize;   // null: the key is absent
      const char* perServer;  // null: the key is absent
      int32_t expectedPoolSize;
      int32_t expectedPerServer;
   };
   const Case cases[] = {{nullptr, nullptr, 20, 20}, {"7", "0", 7, 20}, {"3", "5", 3, 5}};
   for (const Case& item : cases) {
      EXPECT_EXIT(
         {
            HttpTest::ScopedConfig config;
            if (item.poolSize != nullptr) {
               config.Set("lattix/http/defaultClientPoolSize", item.poolSize);
            }
            if (item.perServer != nullptr) {
               config.Set("lattix/http/defaultClientPoolConnectionsPerServer", item.perServer);
            }
            Ref<HttpConnectionPool> pool = Lattix::Http::GetDefaultConnectionPool();
            Lattix::Http::PrimaryHttpConnectionPool* primary = Front(pool)->GetPrimaryPool();
            bool right = dynamic_cast<Lattix::Http::LayeredHttpConnectionPool<127>*>(pool.Get()) != nullptr &&
                         primary->GetMaxPoolConnections() == item.expectedPoolSize &&
                         primary->GetMaxOpenConnections() == item.expectedPerServer &&
                         primary->GetIdleTimeout() == 900000000 && primary->GetDetectRemoteClose();
            // Read once: a later value is not seen.
            config.Set("lattix/http/defaultClientPoolSize", "99");
            right = right && Lattix::Http::GetDefaultConnectionPool().Get() == pool.Get() &&
                    primary->GetMaxPoolConnections() == item.expectedPoolSize;
            if (!right) {
               // The parent learns just the exit code, so the child prints the values it found.
               // Since _exit does not flush the standard streams, the flush has to come before it.
               std::fprintf(stderr, "pool size %d, per server %d, idle timeout %lld\n",
                            primary->GetMaxPoolConnections(), primary->GetMaxOpenConnections(),
                            static_cast<long long>(primary->GetIdleTimeout()));
            }
            std::fflush(nullptr);
            _exit(right ? 0 : 1);
         },
         ::testing::ExitedWithCode(0), "")
         << (item.poolSize ? item.poolSize : "(absent)") << " / " << (item.perServer ? item.perServer : "(absent)");
   }
}

// Holds eight threads at a gate and lets them go together, so that their first calls overlap as
// closely as possible. All of them, and a later call, must get the same pool.
TEST_F(ConnectionPoolFirstUseTest, RacingFirstCallsShareOnePool)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         constexpr int kThreads = 8;
         std::mutex mutex;
         std::condition_variable gate;
         bool open = false;
         int ready = 0;
         std::vector<HttpConnectionPool*> seen(kThreads, nullptr);
         std::vector<std::thread> threads;
         for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&, index] {
               {
                  std::unique_lock<std::mutex> guard(mutex);
                  ++ready;
                  // One condition variable serves both the count of ready threads and the opening
                  // of the gate, so it has to wake all waiters: waking one might reach another
                  // worker instead of the main thread.
                  gate.notify_all();
                  gate.wait(guard, [&] { return open; });
               }
               // Each thread writes its own element and the vector is not resized, so no lock is
               // needed. The joins make the values visible to the main thread.
               seen[index] = Lattix::Http::GetDefaultConnectionPool().Get();
            });
         }
         {
            std::unique_lock<std::mutex> guard(mutex);
            gate.wait(guard, [&] { return ready == kThreads; });
            open = true;
            gate.notify_all();
         }
         for (std::thread& thread : threads) {
            thread.join();
         }
         bool same = seen[0] != nullptr;
         for (HttpConnectionPool* pool : seen) {
            same = same && pool == seen[0];
         }
         same = same && Lattix::Http::GetDefaultConnectionPool().Get() == seen[0] &&
                Statistics(seen[0]).count("/HttpClientConnectionPool/Default/Hits") == 1;
         std::fflush(nullptr);
         _exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The number in the logger's name runs on through the process, so the first pool is 000000 only in
// a fresh child; the second one must then be 000001. The creation line is checked as well, to show
// that it is logged under the numbered name.
TEST_F(ConnectionPoolFirstUseTest, FirstPoolLoggerIsNumberedZero)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         OvoTest::RaisedLogLevel raised(Lattix::Service::GetDefaultLogger(), Lattix::Service::LOG_VERBOSE);
         HttpTest::LogWatch log;
         Ref<HttpConnectionPool> first = OwnPool(1, 1);
         Ref<HttpConnectionPool> second = OwnPool(2, 2);
         bool named = Front(first)->GetPrimaryPool()->GetLogger()->GetComponentName() ==
                         "HttpConnectionPool-000000" &&
                      Front(second)->GetPrimaryPool()->GetLogger()->GetComponentName() ==
                         "HttpConnectionPool-000001";
         std::string line = log.LineWith("maxPoolConnections = 1;");
         bool logged = line.find("HttpConnectionPool-000000") != std::string::npos;
         if (!named || !logged) {
            std::fprintf(stderr, "line: %s\n", line.c_str());
         }
         std::fflush(nullptr);
         _exit(named && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
