#include "lattix/asio/TCPAddressResolver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/main/Exception.h"
#include "lattix/system/AuthTokenHelper.h"
#include "lattix/system/SocketAcceptorObject.h"
#include "lattix/system/StreamSocketObject.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::SocketAcceptorObject;
using Lattix::System::StreamSocketObject;
using Lattix::System::TCPAddressResolver;
using Lattix::System::TCPBindingInfoAsio;

// Resolutions of this name wait at a gate the test opens and then fail; every other
// name goes to the C library. Asio runs one background resolver thread per IO
// context, so a resolution held at the gate keeps the next one pending.
const char* const kGatedHost = "gated-resolution.invalid";

class ResolutionGate {
public:
   static ResolutionGate& Get()
   {
      static ResolutionGate* gate = new ResolutionGate;
      return *gate;
   }
   void Close()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = false;
      entered_ = 0;
   }
   void Open()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
      changed_.notify_all();
   }
   bool WaitEntered()
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&]() { return entered_ > 0; });
   }
   void Pass()
   {
      std::unique_lock<std::mutex> guard(mutex_);
      entered_ += 1;
      changed_.notify_all();
      changed_.wait(guard, [&]() { return open_; });
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool open_ = true;
   int entered_ = 0;
};

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** results)
{
   using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
   static Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
   if (node != nullptr && std::strcmp(node, kGatedHost) == 0) {
      ResolutionGate::Get().Pass();
      return EAI_NONAME;
   }
   return next(node, service, hints, results);
}

namespace {

TEST(TCPAddressResolver, QueryFlagsFollowPassiveAndHost)
{
   OvoTest::EnlistedPool pool("RF");
   struct Case {
      std::string host;
      bool passive;
      int32_t flags;
   };
   const Case cases[] = {
      {"localhost", true, AI_PASSIVE},
      {"LocalHost", true, AI_PASSIVE},
      {"10.0.0.5", true, AI_PASSIVE | AI_NUMERICSERV},
      {"", true, AI_PASSIVE | AI_NUMERICSERV},
      {"localhost", false, 0},
      {"10.0.0.5", false, 0},
   };
   for (const Case& c : cases) {
      Ref<TCPAddressResolver> resolver(new TCPAddressResolver(c.host, 8182, c.passive));
      EXPECT_EQ(c.flags, resolver->GetFlags()) << c.host << " " << c.passive;
   }
}

TEST(TCPAddressResolver, DescriptionShowsTheNextEndpoint)
{
   OvoTest::EnlistedPool pool("RD");
   struct Case {
      int32_t port;
      std::string portText;
   };
   const Case cases[] = {{8182, "8182"}, {0, "0"}};
   for (const Case& c : cases) {
      Ref<TCPAddressResolver> resolver(new TCPAddressResolver("10.0.0.5", c.port, false));
      std::string before = resolver->ToString();
      EXPECT_TRUE(std::regex_match(before, std::regex("<resolver p:0x[0-9a-f]{16}, '10\\.0\\.0\\.5:" + c.portText +
                                                      "', next:\\(null\\)>")))
         << before;
      resolver->Resolve();
      std::string after = resolver->ToString();
      EXPECT_NE(std::string::npos, after.find("next:<TCP '10.0.0.5 : " + c.portText + "'>")) << after;
   }
}

TEST(TCPAddressResolver, EachEndpointIsHandedOutOnce)
{
   OvoTest::EnlistedPool pool("RE");
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", 8182, false));
   Ref<StreamSocketObject> socketObject;
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, socketObject)) << "nothing before a resolution";
   resolver->Resolve();
   ASSERT_TRUE(resolver->GetNextSocket(nullptr, socketObject));
   ASSERT_FALSE(socketObject.IsNull());
   Ref<StreamSocketObject> kept = socketObject;
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, socketObject));
   EXPECT_EQ(kept.Get(), socketObject.Get()) << "an exhausted resolver leaves the reference alone";
}

TEST(TCPAddressResolver, AcceptorsCarryFamilyPriorities)
{
   OvoTest::EnlistedPool pool("RP");
   struct Case {
      std::string host;
      int32_t priority;
   };
   const Case cases[] = {{"127.0.0.1", 1}, {"::1", 10}};
   for (const Case& c : cases) {
      Ref<TCPAddressResolver> resolver(new TCPAddressResolver(c.host, 0, true));
      resolver->Resolve();
      Ref<SocketAcceptorObject> acceptor;
      TCPAddressResolver::SocketFactory factory;
      int32_t priority = -5;
      ASSERT_TRUE(resolver->GetNextAcceptor(acceptor, factory, priority)) << c.host;
      EXPECT_EQ(c.priority, priority) << c.host;
      ASSERT_TRUE(static_cast<bool>(factory));
      Ref<StreamSocketObject> peer;
      factory(peer);
      EXPECT_FALSE(peer.IsNull());
      EXPECT_FALSE(resolver->GetNextAcceptor(acceptor, factory, priority));
   }
}

TEST(TCPAddressResolver, LocalBindingOfAnotherKindIsABadCast)
{
   OvoTest::EnlistedPool pool("RB");
   class OtherBinding : public Lattix::System::NamedPipeBindingInfo, public Lattix::ObjectImpl {
   public:
      std::string ToString() const override { return "other"; }
      std::string GetPath() const override { return ""; }
      std::string GetUserName() const override { return ""; }
      void GetAuthToken(Ref<Lattix::System::AuthTokenHelper>& out) const override { out = nullptr; }
   };
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", 8182, false));
   resolver->Resolve();
   Ref<OtherBinding> other(new OtherBinding);
   Ref<StreamSocketObject> socketObject;
   EXPECT_THROW(resolver->GetNextSocket(other.Get(), socketObject), std::bad_cast);
}

TEST(TCPAddressResolver, FailedResolutionIsLoggedAndRethrown)
{
   OvoTest::EnlistedPool pool("RX");
   OvoTest::CapturedLog log;
   // A numeric-only query with a name fails at once, without the network.
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("no-such-host.invalid", 8182, true));
   EXPECT_THROW(resolver->Resolve(), boost::system::system_error);
   EXPECT_NE(std::string::npos, log.Text().find("Failed to resolve address; <resolver p:0x")) << log.Text();
   EXPECT_NE(std::string::npos, log.Text().find("async: false, duration: ")) << log.Text();
}

// A successful resolution is reported only past one second, in whole milliseconds.
TEST(TCPAddressResolver, SlowResolutionIsReportedPastOneSecond)
{
   OvoTest::EnlistedPool pool("RS");
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("10.0.0.5", 8182, false));
   struct Case {
      int64_t durationMicros;
      bool async;
      std::string expected;
   };
   const Case cases[] = {
      {1000000, false, ""},
      {1000001, false, "async: false, duration: 1000msec"},
      {2999999, true, "async: true, duration: 2999msec"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      resolver->ReportSlowResolution(c.durationMicros, c.async);
      if (c.expected.empty()) {
         EXPECT_EQ(std::string::npos, log.Text().find("Address resolution took too long")) << log.Text();
         continue;
      }
      EXPECT_NE(std::string::npos, log.Text().find("Address resolution took too long; <resolver p:0x")) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find(c.expected)) << log.Text();
   }
}

TEST(TCPAddressResolver, AsyncResolutionRunsOnTheConstructingQueue)
{
   OvoTest::EnlistedPool pool("RA");
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", 8182, false));
   OvoTest::Outcome<std::pair<boost::system::error_code, std::string>> outcome;
   resolver->AsyncResolve([&](const boost::system::error_code& error) {
      outcome.Set({error, pool.Get()->GetCurrentWorkQueue()->GetName()});
   });
   std::pair<boost::system::error_code, std::string> seen;
   ASSERT_TRUE(outcome.Wait(seen));
   EXPECT_FALSE(seen.first);
   EXPECT_EQ(Lattix::System::ThreadPoolFair::kLongTaskQueueName, seen.second);
   Ref<StreamSocketObject> socketObject;
   EXPECT_TRUE(resolver->GetNextSocket(nullptr, socketObject));
}

// The first resolution fails at the gate (the failure warning, async true); the second
// waits behind it, so Cancel finds it pending and it ends with the aborted error.
TEST(TCPAddressResolver, CancellingAPendingAsyncResolutionAbortsIt)
{
   OvoTest::EnlistedPool pool("RC");
   OvoTest::CapturedLog log;
   ResolutionGate::Get().Close();
   Ref<TCPAddressResolver> held(new TCPAddressResolver(kGatedHost, 8182, false));
   Ref<TCPAddressResolver> cancelled(new TCPAddressResolver("127.0.0.1", 8182, false));
   OvoTest::Outcome<boost::system::error_code> heldOutcome;
   OvoTest::Outcome<boost::system::error_code> cancelledOutcome;
   held->AsyncResolve([&](const boost::system::error_code& error) { heldOutcome.Set(error); });
   ASSERT_TRUE(ResolutionGate::Get().WaitEntered());
   cancelled->AsyncResolve([&](const boost::system::error_code& error) { cancelledOutcome.Set(error); });
   cancelled->Cancel();
   ResolutionGate::Get().Open();

   boost::system::error_code heldError;
   ASSERT_TRUE(heldOutcome.Wait(heldError));
   EXPECT_EQ(boost::asio::error::host_not_found, heldError) << heldError.message();
   boost::system::error_code cancelledError;
   ASSERT_TRUE(cancelledOutcome.Wait(cancelledError));
   EXPECT_EQ(boost::asio::error::operation_aborted, cancelledError) << cancelledError.message();
   EXPECT_EQ(ECANCELED, cancelledError.value());
   std::shared_ptr<Lattix::Exception> mapped;
   Lattix::System::MakeExceptionFromErrorCode(cancelledError, mapped);
   EXPECT_TRUE(dynamic_cast<Lattix::CanceledException*>(mapped.get()) != nullptr);
   Ref<StreamSocketObject> socketObject;
   EXPECT_FALSE(held->GetNextSocket(nullptr, socketObject));
   EXPECT_FALSE(cancelled->GetNextSocket(nullptr, socketObject));

   std::string text = log.Text();
   for (TCPAddressResolver* resolver : {held.Get(), cancelled.Get()}) {
      std::string line = "Failed to resolve address; " + resolver->ToString() + ", e: ";
      size_t found = text.find(line);
      ASSERT_NE(std::string::npos, found) << text;
      EXPECT_NE(std::string::npos, text.rfind("warning", found)) << text;
      size_t end = text.find('\n', found);
      EXPECT_TRUE(std::regex_search(text.substr(found, end - found), std::regex(", async: true, duration: [0-9]+msec$")))
         << text;
   }
}

} // namespace
