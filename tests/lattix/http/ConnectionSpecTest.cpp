#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/main/Exception.h"
#include "lattix/main/WeakLink.h"
#include "lattix/ssl/SSLContext.h"
#include "lattix/system/Stream.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TestConnectionSpecs.h"

using namespace Lattix;
using namespace Lattix::Http;
using OvoTest::TestCustomSpec;
using OvoTest::TestTunneledSpec;

namespace {

std::string AddressOf(const void* object)
{
   char text[17];
   std::snprintf(text, sizeof(text), "%016" PRIx64,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)));
   return text;
}

// The whole object's address, whichever base the pointer is.
std::string AddressOf(ConnectionSpec* spec)
{
   return AddressOf(dynamic_cast<const void*>(spec));
}

Ref<ConnectionSpec> MakeTcp(const std::string& host, int32_t port, bool flag = false)
{
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec(host, port, flag, TCPConnectionSpec::SocketSetup(), spec);
   return spec;
}

Ref<ConnectionSpec> MakePipe(const std::string& path, bool flag = false)
{
   Ref<ConnectionSpec> spec;
   CreateNamedPipeConnectionSpec(path, flag, spec);
   return spec;
}

bool IsExpired(const Ref<WeakLink>& link)
{
   Ref<Object> object;
   return !link->GetStrongRef(object);
}

Ref<WeakLink> LinkOf(ConnectionSpec* spec)
{
   Ref<WeakLink> link;
   spec->GetWeakLink(link);
   return link;
}

class ConnectionSpecTest : public SslTest::SslFixture {
protected:
   Ref<Ssl::SSLContext> MakeContext()
   {
      Ref<Crypto::KeyStore> store = SslTest::MakeKeyStore("");
      return SslTest::MakeContext(store.Get());
   }
};

} // namespace

TEST_F(ConnectionSpecTest, TcpTexts)
{
   struct Case {
      std::string host;
      int32_t port;
      std::string hostAndPort;
   };
   const std::vector<Case> cases = {
      {"localhost", 443, "localhost:443"},
      {" ::1 ", 80, "[::1]:80"},
      {"[::1]", 80, "[::1]:80"},
      {"fe80::1%eth0", 8080, "[fe80::1%eth0]:8080"},
      {"127.0.0.1", 902, "127.0.0.1:902"},
      {"host:1", 7, "host:1:7"},
      {"", 0, ":0"},
      {"example", -1, "example:-1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE("'" + c.host + "' " + std::to_string(c.port));
      Ref<ConnectionSpec> spec = MakeTcp(c.host, c.port);
      EXPECT_EQ(c.host, spec->GetHost());
      EXPECT_EQ(c.hostAndPort, spec->GetHostAndPort());
      EXPECT_EQ("", spec->GetHostHeader());
      auto* tcp = dynamic_cast<TCPConnectionSpec*>(spec.Get());
      ASSERT_NE(nullptr, tcp);
      EXPECT_EQ(c.port, tcp->GetPort());
      EXPECT_FALSE(tcp->GetSocketSetup());
      EXPECT_EQ(nullptr, dynamic_cast<LayeredConnectionSpec*>(spec.Get()));
      EXPECT_EQ("<cs p:" + AddressOf(spec.Get()) + ", TCP:" + c.hostAndPort + ">", spec->ToString());
   }
}

TEST_F(ConnectionSpecTest, NamedPipeTexts)
{
   for (const std::string path : {"/var/run/agent/sock", "", "relative/sock"}) {
      SCOPED_TRACE(path);
      Ref<ConnectionSpec> spec = MakePipe(path);
      EXPECT_EQ("", spec->GetHost());
      EXPECT_EQ("", spec->GetHostHeader());
      EXPECT_EQ("", spec->GetHostAndPort());
      auto* pipe = dynamic_cast<NamedPipeConnectionSpec*>(spec.Get());
      ASSERT_NE(nullptr, pipe);
      EXPECT_EQ(path, pipe->GetPipePath());
      EXPECT_EQ(nullptr, dynamic_cast<TCPConnectionSpec*>(spec.Get()));
      EXPECT_EQ("<cs p:" + AddressOf(spec.Get()) + ", PIPE:" + path + ">", spec->ToString());
   }
}

TEST_F(ConnectionSpecTest, TlsAnswersItsLowerSpec)
{
   Ref<Ssl::SSLContext> context = MakeContext();
   struct Case {
      const char* name;
      Ref<ConnectionSpec> lower;
   };
   const std::vector<Case> cases = {
      {"tcp", MakeTcp("localhost", 443)},
      {"tcp flagged", MakeTcp(" ::1 ", 80, true)},
      {"pipe", MakePipe("/tmp/sock")},
      {"pipe flagged", MakePipe("/tmp/sock", true)},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ConnectionSpec> spec;
      CreateSSLConnectionSpec(c.lower.Get(), context.Get(), "localhost", "AB:CD", spec);
      EXPECT_EQ(c.lower->GetHost(), spec->GetHost());
      EXPECT_EQ(c.lower->GetHostHeader(), spec->GetHostHeader());
      EXPECT_EQ(c.lower->GetHostAndPort(), spec->GetHostAndPort());
      EXPECT_EQ(c.lower->GetFlag(), spec->GetFlag());
      EXPECT_EQ(c.lower->ToString(), spec->ToString());
      auto* ssl = dynamic_cast<SSLConnectionSpec*>(spec.Get());
      ASSERT_NE(nullptr, ssl);
      EXPECT_EQ(context.Get(), ssl->GetSSLContext());
      EXPECT_EQ("localhost", ssl->GetExpectedPeerName());
      EXPECT_EQ("AB:CD", ssl->GetExpectedThumbprint());
      Ref<ConnectionSpec> lower;
      ssl->GetLowerSpec(lower);
      EXPECT_EQ(c.lower.Get(), lower.Get());
      EXPECT_EQ(nullptr, dynamic_cast<TCPConnectionSpec*>(spec.Get()));
      EXPECT_EQ(nullptr, dynamic_cast<NamedPipeConnectionSpec*>(spec.Get()));
   }

   // The common pair: TLS to localhost:443.
   Ref<ConnectionSpec> tcp = MakeTcp("localhost", 443);
   Ref<ConnectionSpec> tls;
   CreateSSLConnectionSpec(tcp.Get(), context.Get(), "", "", tls);
   EXPECT_EQ("<cs p:" + AddressOf(tcp.Get()) + ", TCP:localhost:443>", tls->ToString());
   EXPECT_EQ("", dynamic_cast<SSLConnectionSpec*>(tls.Get())->GetExpectedPeerName());
}

TEST_F(ConnectionSpecTest, TlsOverTlsReachesTheBottom)
{
   Ref<Ssl::SSLContext> context = MakeContext();
   Ref<ConnectionSpec> tcp = MakeTcp("localhost", 8443, true);
   Ref<ConnectionSpec> inner;
   CreateSSLConnectionSpec(tcp.Get(), context.Get(), "a", "", inner);
   Ref<ConnectionSpec> outer;
   CreateSSLConnectionSpec(inner.Get(), context.Get(), "b", "", outer);
   EXPECT_EQ("localhost:8443", outer->GetHostAndPort());
   EXPECT_TRUE(outer->GetFlag());
   EXPECT_EQ(tcp->ToString(), outer->ToString());
   Ref<ConnectionSpec> lower;
   dynamic_cast<LayeredConnectionSpec*>(outer.Get())->GetLowerSpec(lower);
   EXPECT_EQ(inner.Get(), lower.Get());
}

TEST_F(ConnectionSpecTest, FlagIsKeptAsGiven)
{
   for (bool flag : {false, true}) {
      SCOPED_TRACE(flag);
      EXPECT_EQ(flag, MakeTcp("localhost", 443, flag)->GetFlag());
      EXPECT_EQ(flag, MakePipe("/tmp/s", flag)->GetFlag());
   }
}

TEST_F(ConnectionSpecTest, SocketSetupIsTakenOver)
{
   int calls = 0;
   TCPConnectionSpec::SocketSetup setup = [&calls](System::TCPClientSocket*) { ++calls; };
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("localhost", 80, false, setup, spec);
   EXPECT_FALSE(setup);
   const TCPConnectionSpec::SocketSetup& stored =
      dynamic_cast<TCPConnectionSpec*>(spec.Get())->GetSocketSetup();
   ASSERT_TRUE(stored);
   stored(nullptr);
   EXPECT_EQ(1, calls);
   // The same function each time, not a copy.
   EXPECT_EQ(&stored, &dynamic_cast<TCPConnectionSpec*>(spec.Get())->GetSocketSetup());
}

TEST_F(ConnectionSpecTest, FactoriesReleaseWhatOutHeld)
{
   Ref<Ssl::SSLContext> context = MakeContext();
   Ref<ConnectionSpec> out = MakeTcp("old", 1);
   Ref<WeakLink> oldLink = LinkOf(out.Get());

   CreateNamedPipeConnectionSpec("/tmp/a", false, out);
   EXPECT_TRUE(IsExpired(oldLink));
   Ref<WeakLink> pipeLink = LinkOf(out.Get());

   CreateTCPConnectionSpec("new", 2, false, TCPConnectionSpec::SocketSetup(), out);
   EXPECT_TRUE(IsExpired(pipeLink));
   EXPECT_EQ("new:2", out->GetHostAndPort());
   EXPECT_EQ(1, out->GetRefCount());

   // The old value may be the new one's lower connection spec.
   Ref<WeakLink> tcpLink = LinkOf(out.Get());
   CreateSSLConnectionSpec(out.Get(), context.Get(), "", "", out);
   EXPECT_FALSE(IsExpired(tcpLink));
   EXPECT_EQ("new:2", out->GetHostAndPort());
   out = nullptr;
   EXPECT_TRUE(IsExpired(tcpLink));
}

TEST_F(ConnectionSpecTest, LayeredKeepsLowerAndContextAlive)
{
   Ref<Ssl::SSLContext> context = MakeContext();
   const int32_t contextRefs = context->GetRefCount();
   Ref<ConnectionSpec> tls;
   Ref<WeakLink> tcpLink;
   {
      Ref<ConnectionSpec> tcp = MakeTcp("localhost", 443);
      tcpLink = LinkOf(tcp.Get());
      CreateSSLConnectionSpec(tcp.Get(), context.Get(), "", "", tls);
   }
   EXPECT_FALSE(IsExpired(tcpLink));
   EXPECT_EQ(contextRefs + 1, context->GetRefCount());
   Ref<WeakLink> tlsLink = LinkOf(tls.Get());
   Ref<ConnectionSpec> strong;
   ASSERT_TRUE(tlsLink->GetStrongRef(strong));
   EXPECT_EQ(tls.Get(), strong.Get());
   strong = nullptr;

   tls = nullptr;
   EXPECT_TRUE(IsExpired(tlsLink));
   EXPECT_TRUE(IsExpired(tcpLink));
   EXPECT_EQ(contextRefs, context->GetRefCount());
}

TEST_F(ConnectionSpecTest, EqualValuesAreSeparateDestinations)
{
   Ref<ConnectionSpec> first = MakeTcp("localhost", 443);
   Ref<ConnectionSpec> second = MakeTcp("localhost", 443);
   EXPECT_NE(first.Get(), second.Get());
   EXPECT_EQ(first->GetHostAndPort(), second->GetHostAndPort());
   EXPECT_NE(first->ToString(), second->ToString());
   Ref<WeakLink> firstLink = LinkOf(first.Get());
   EXPECT_TRUE(first->IsOwnLink(firstLink.Get()));
   EXPECT_FALSE(second->IsOwnLink(firstLink.Get()));
}

TEST_F(ConnectionSpecTest, SharedBetweenThreads)
{
   Ref<Ssl::SSLContext> context = MakeContext();
   Ref<ConnectionSpec> tcp = MakeTcp(" ::1 ", 443, true);
   Ref<ConnectionSpec> tls;
   CreateSSLConnectionSpec(tcp.Get(), context.Get(), "localhost", "", tls);
   const std::string text = tls->ToString();
   std::vector<std::thread> threads;
   std::vector<int> wrong(8, 0);
   for (size_t t = 0; t < wrong.size(); ++t) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 2000; ++i) {
            Ref<ConnectionSpec> held = tls;
            Ref<ConnectionSpec> lower;
            dynamic_cast<LayeredConnectionSpec*>(held.Get())->GetLowerSpec(lower);
            if (held->GetHostAndPort() != "[::1]:443" || held->ToString() != text ||
                !held->GetFlag() || lower.Get() != tcp.Get()) {
               ++wrong[t];
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (int count : wrong) {
      EXPECT_EQ(0, count);
   }
   EXPECT_EQ(1, tls->GetRefCount());
   EXPECT_EQ(2, tcp->GetRefCount());
}

TEST_F(ConnectionSpecTest, TunneledSpecOverTcp)
{
   Ref<ConnectionSpec> proxy = MakeTcp("", 3128, true);
   Ref<ConnectionSpec> spec = new TestTunneledSpec(proxy.Get(), "backend:443", "Basic dXNlcjpwdw==");
   auto* tunnel = dynamic_cast<TunneledConnectionSpec*>(spec.Get());
   ASSERT_NE(nullptr, tunnel);
   ASSERT_NE(nullptr, dynamic_cast<LayeredConnectionSpec*>(spec.Get()));
   EXPECT_EQ(nullptr, dynamic_cast<SSLConnectionSpec*>(spec.Get()));
   EXPECT_EQ("backend:443", tunnel->GetTunnelTarget());
   EXPECT_EQ("Basic dXNlcjpwdw==", tunnel->GetProxyAuthorization());
   EXPECT_EQ("", spec->GetHost());
   EXPECT_EQ(":3128", spec->GetHostAndPort());
   EXPECT_TRUE(spec->GetFlag());
   EXPECT_EQ(proxy->ToString(), spec->ToString());

   // TLS through the tunnel answers the proxy's texts too.
   Ref<Ssl::SSLContext> context = MakeContext();
   Ref<ConnectionSpec> tls;
   CreateSSLConnectionSpec(spec.Get(), context.Get(), "backend", "", tls);
   EXPECT_EQ(":3128", tls->GetHostAndPort());
   Ref<ConnectionSpec> lower;
   dynamic_cast<LayeredConnectionSpec*>(tls.Get())->GetLowerSpec(lower);
   EXPECT_EQ(spec.Get(), lower.Get());
}

TEST_F(ConnectionSpecTest, CustomSpecOpensAndCancels)
{
   Ref<ConnectionSpec> spec = new TestCustomSpec("custom-host", false);
   // The default Host header is the host.
   EXPECT_EQ("custom-host", spec->GetHostHeader());
   EXPECT_FALSE(spec->GetFlag());
   auto* custom = dynamic_cast<CustomConnectionSpec*>(spec.Get());
   ASSERT_NE(nullptr, custom);
   EXPECT_EQ(nullptr, dynamic_cast<LayeredConnectionSpec*>(spec.Get()));

   int calls = 0;
   std::string failure;
   Ref<System::ScheduledItem> item = custom->OpenStream([&](System::Stream* stream, Exception* error) {
      ++calls;
      EXPECT_EQ(nullptr, stream);
      failure = error != nullptr ? error->GetMessage() : "";
   });
   ASSERT_FALSE(item.IsNull());
   EXPECT_EQ(0, calls);
   EXPECT_TRUE(item->Cancel());
   EXPECT_FALSE(item->Cancel());
   EXPECT_EQ(1, calls);
   EXPECT_EQ("Operation was canceled", failure);
}

TEST_F(ConnectionSpecTest, TlsNeedsLowerAndContext)
{
   Ref<ConnectionSpec> tcp = MakeTcp("localhost", 443);
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<ConnectionSpec> out;
         CreateSSLConnectionSpec(tcp.Get(), nullptr, "", "", out);
      },
      "ASSERT .*ConnectionSpec.cpp");
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Ref<Ssl::SSLContext> context = MakeContext();
         Ref<ConnectionSpec> out;
         CreateSSLConnectionSpec(nullptr, context.Get(), "", "", out);
      },
      "ASSERT .*ConnectionSpec.cpp");
}
