#include "lattix/asio/LocalhostTcpAddressResolver.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "lattix/asio/TCPBindingInfoAsio.h"
#include "lattix/system/SocketAcceptorObject.h"
#include "lattix/system/StreamSocketObject.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::LocalhostTcpAddressResolver;
using Lattix::System::SocketAcceptorObject;
using Lattix::System::StreamSocketObject;

struct FamilyAnswer {
   bool resolved = false;
   std::vector<std::string> loopback;
};

// What this machine's resolver says about "localhost" for one family.
FamilyAnswer AskResolver(int family)
{
   FamilyAnswer answer;
   addrinfo hints{};
   hints.ai_family = family;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_protocol = IPPROTO_TCP;
   hints.ai_flags = AI_PASSIVE;
   addrinfo* results = nullptr;
   if (getaddrinfo("localhost", "8182", &hints, &results) != 0) {
      return answer;
   }
   answer.resolved = true;
   for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
      char text[64] = {};
      getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
      std::string address = text;
      bool loopback = address == "::1" || address.compare(0, 4, "127.") == 0;
      bool seen = false;
      for (const std::string& known : answer.loopback) {
         seen = seen || known == address;
      }
      if (loopback && !seen) {
         answer.loopback.push_back(address);
      }
   }
   freeaddrinfo(results);
   return answer;
}

TEST(LocalhostTcpAddressResolver, HandsOutTheLoopbackAnswersIpv4First)
{
   OvoTest::EnlistedPool pool("LA");
   FamilyAnswer version4 = AskResolver(AF_INET);
   FamilyAnswer version6 = AskResolver(AF_INET6);
   OvoTest::CapturedLog log;
   Ref<LocalhostTcpAddressResolver> resolver(new LocalhostTcpAddressResolver(8182));
   EXPECT_TRUE(std::regex_match(resolver->ToString(),
                                std::regex("<resolver p:0x[0-9a-f]{16}, 'localhost:8182', next:\\(null\\)>")))
      << resolver->ToString();
   resolver->Resolve();
   size_t failedFamilies = OvoTest::CountOf(log.Text(), "Failed to resolve localhost IP address;  localhost(");
   EXPECT_EQ((version4.resolved ? 0u : 1u) + (version6.resolved ? 0u : 1u), failedFamilies) << log.Text();
   if (!version6.resolved) {
      EXPECT_NE(std::string::npos, log.Text().find("Failed to resolve localhost IP address;  localhost(IPv6), e: "))
         << log.Text();
   }

   struct Expected {
      std::string address;
      int32_t priority;
   };
   std::vector<Expected> expected;
   for (const std::string& address : version4.loopback) {
      expected.push_back({address, 1});
   }
   for (const std::string& address : version6.loopback) {
      expected.push_back({address, 10});
   }
   ASSERT_FALSE(expected.empty());
   EXPECT_NE(std::string::npos, resolver->ToString().find("next:<TCP '" + expected.front().address + " : 8182'>"))
      << resolver->ToString();
   for (const Expected& e : expected) {
      Ref<SocketAcceptorObject> acceptor;
      LocalhostTcpAddressResolver::SocketFactory factory;
      int32_t priority = -1;
      ASSERT_TRUE(resolver->GetNextAcceptor(acceptor, factory, priority)) << e.address;
      EXPECT_EQ(e.priority, priority) << e.address;
      Ref<Lattix::System::BindingInfo> binding;
      acceptor->GetBindingInfo(binding);
      EXPECT_EQ(e.address, dynamic_cast<Lattix::System::TCPBindingInfo&>(*binding).GetAddress());
   }
   Ref<SocketAcceptorObject> acceptor;
   LocalhostTcpAddressResolver::SocketFactory factory;
   int32_t priority = -1;
   EXPECT_FALSE(resolver->GetNextAcceptor(acceptor, factory, priority)) << "each endpoint once";
}

TEST(LocalhostTcpAddressResolver, AsyncResolveCallsBackWithSuccess)
{
   OvoTest::EnlistedPool pool("LB");
   Ref<LocalhostTcpAddressResolver> resolver(new LocalhostTcpAddressResolver(8182));
   OvoTest::Outcome<boost::system::error_code> outcome;
   resolver->AsyncResolve([&outcome](const boost::system::error_code& error) { outcome.Set(error); });
   boost::system::error_code error = boost::asio::error::eof;
   ASSERT_TRUE(outcome.Wait(error));
   EXPECT_FALSE(error);
   // A second resolution adds nothing new: the endpoints are a set.
   resolver->Resolve();
   Ref<StreamSocketObject> socketObject;
   size_t handedOut = 0;
   while (resolver->GetNextSocket(nullptr, socketObject)) {
      ++handedOut;
   }
   EXPECT_EQ(AskResolver(AF_INET).loopback.size() + AskResolver(AF_INET6).loopback.size(), handedOut);
}

} // namespace
