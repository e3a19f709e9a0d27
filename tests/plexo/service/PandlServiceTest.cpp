// Version negotiation as a client: against the Python peer's hand-written
// answers, and against this system's own SOAP server over TCP and TLS.
#include "plexo/service/PandlService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/App.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/plexo/service/NamespaceTestTypes.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"
#include "tests/plexo/soap/client/SoapPeer.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/TempDir.h"

namespace {

using Lattix::Ref;
using Plexo::ServiceConnection;
using Plexo::VersionState;
using SoapClientTest::SoapPeer;

// The bit of a namespace's flags that lets the client negotiate.
const int32_t NEGOTIATE = 8;

Plexo::NamespaceEntry* Entry(const char* package)
{
   // Gives null for a package that is not registered. The last test of this suite uses that to
   // find out whether "nstest" is there.
   return Plexo::NamespaceMap::GetInstance()->FindByPackageName(package);
}

int32_t IndexOf(const char* package) { return Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(package); }

Plexo::Version* Find(const std::string& ns, const std::string& id)
{
   return Plexo::Version::FindByNamespaceAndId(ns, id);
}

// The namespace types with filtering on; both test namespaces carry the mark.
bool EnsureFilteredTypes()
{
   // The outcome is kept for the process, so the flags below are set a single time, straight after
   // the type system has started and the entries exist.
   static const bool started = [] {
      if (!NamespaceTest::StartFilteredNamespaceTypes()) {
         return false;
      }
      // Or-ing the bit in leaves the other flags of the namespace as they were.
      Entry("nstest")->namespaceFlags |= NEGOTIATE;
      Entry("nsdevtest")->namespaceFlags |= NEGOTIATE;
      return true;
   }();
   return started;
}

// Counts the calls it runs.
class CountingAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   void RunActivationPlainResult(Plexo::Activation* activation) override
   {
      // Counts before handing on, so a call that ends in a fault is counted as well.
      ++runs;
      Plexo::AdapterServer::RunActivationPlainResult(activation);
   }

   // Atomic, so that a test can read the count while the server may still be running calls on
   // another thread.
   std::atomic<int> runs{0};
};

class PandlServiceTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      // Negotiation is switched on only when this suite started the types with filtering. The base
      // set-up runs in either case, since the framework pairs it with the base tear-down.
      if (EnsureFilteredTypes()) {
         Plexo::EnableVersionNegotiation();
      }
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      // Asks for the actual state of filtering instead of who started the types. It comes before
      // anything is created, so pool_ and adapter_ remain null after a skip.
      if (!Plexo::IsFeatureStateFilteringEnabled()) {
         GTEST_SKIP() << "the type system of this process was started without feature-state filtering";
      }
      HttpServiceSuite::SetUp();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      // A child logger gets its own level, which lets the tests see verbose lines without opening
      // up the default logger.
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("negotiationTest");
      logger_->level = Lattix::Service::LOG_VERBOSE;
      Lattix::Http::CreateLayeredConnectionPool(4, 60000000, 4, pool_);
      Lattix::Http::CreateCookieStore("", cookies_);
   }

   void TearDown() override
   {
      // TearDown runs after a skipped SetUp too, and most tests start no server, hence the null
      // checks. Idle client connections are closed first, then the adapter, and the base is torn
      // down last because the service underneath belongs to it.
      if (!pool_.IsNull()) {
         pool_->CloseIdleConnections(nullptr);
      }
      if (!adapter_.IsNull()) {
         adapter_->Close();
      }
      HttpServiceSuite::TearDown();
   }

   Ref<Lattix::Http::UserAgent> AgentTo(uint16_t port, const std::string& thumbprint = "")
   {
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, spec);
      // An empty thumbprint stands for plain TCP. Otherwise TLS is layered over the TCP
      // specification, and the thumbprint says which peer certificate to expect.
      if (!thumbprint.empty()) {
         // Holds the plain specification in a second Ref, because the next call reads it as input
         // while writing its result into spec.
         Ref<Lattix::Http::ConnectionSpec> tcp = spec;
         clientContext = SslTest::MakeContext(SslTest::MakeKeyStore("").Get());
         Lattix::Http::CreateSSLConnectionSpec(tcp.Get(), clientContext.Get(), "", thumbprint, spec);
      }
      // Agents of one test share its pool and cookie store. The test of pooled connections depends
      // on this.
      return Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies_.Get(), pool_.Get());
   }

   ServiceConnection Negotiate(const char* package, Lattix::Http::UserAgent* agent, const std::string& path)
   {
      // The path is bundled with the agent here, so one agent can be used for several paths on the
      // same peer.
      return Plexo::CreateServiceConnection(IndexOf(package), new Plexo::ServiceUserAgent(path, agent),
                                            logger_.Get());
   }

   // This system's SOAP server on the transport, serving the version selector.
   void StartServer(HttpTest::Transport transport)
   {
      // The server and adapter are members so that they outlive this call. TearDown closes the
      // adapter.
      server_ = new CountingAdapterServer;
      adapter_ = Plexo::Soap::CreateHttpAdapter(logger_.Get(), "server-guid", server_.Get(), directory_.Path(),
                                                CreateService(transport).Get());
      adapter_->Start();
   }

   Ref<Lattix::Service::Logger> logger_;
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::CookieStore> cookies_;
   OvoTest::TempDir directory_;
   Ref<CountingAdapterServer> server_;
   Ref<Plexo::Soap::Adapter> adapter_;
};

const char* StateName(VersionState state)
{
   // There is no default label, so compilers that check enum switches can point out a state added
   // later. The final return covers values outside the enumeration. The names make a failed
   // comparison readable.
   switch (state) {
   case VersionState::NotNegotiated:
      return "NotNegotiated";
   case VersionState::Selected:
      return "Selected";
   case VersionState::NoVersion:
      return "NoVersion";
   case VersionState::Taken:
      return "Taken";
   }
   return "?";
}

TEST_F(PandlServiceTest, PeerAnswersSettleTheRecord)
{
   SoapPeer peer;
   ASSERT_TRUE(peer.Started());
   Ref<Lattix::Http::UserAgent> agent = AgentTo(peer.Port());
   const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
   // The two prefixes tell the outcomes apart in the log: a remote that cannot negotiate at all,
   // and a negotiation that was tried and went wrong.
   const std::string unsupported = "The remote at " + address + "/";
   const std::string failed = "Version negotiation with " + address + "/";
   struct Case {
      const char* tag;
      int32_t status;
      const char* answer;
      VersionState state;
      // The selected version as "ns/id"; empty when none.
      const char* version;
      // The verbose or info line, after its "<address>/<path>" part when it has one.
      const char* line;
      // Text expected somewhere in the same log line, mostly the cause. An empty tail matches any
      // line.
      const char* lineTail;
   };
   // A SOAP fault or status 405 says the peer does not know negotiation, which leaves the state at
   // NotNegotiated. Status 404, an empty or incomplete answer, and a version that is unknown or of
   // another namespace all give NoVersion. Only the "internal" answer names a usable version, and
   // a twin is accepted as readily as an official one.
   const Case cases[] = {
      {"fault", 500, "FaultNoObject.xml", VersionState::NotNegotiated, "", "does not support version negotiation: ",
       "Received SOAP response fault from ["},
      {"mismatch", 500, "FaultVersionMismatch.xml", VersionState::NotNegotiated, "",
       "does not support version negotiation: ", "NotSupportedVersionException"},
      {"method", 405, "-", VersionState::NotNegotiated, "", "does not support version negotiation: ",
       "HttpException"},
      {"missing", 404, "-", VersionState::NoVersion, "", "failed: ", "HttpException"},
      {"none", 200, "NegotiationNone.xml", VersionState::NoVersion, "", "No common versions with the server.", ""},
      {"internal", 200, "NegotiationInternal.xml", VersionState::Selected, "internalnstest/2.0", "", ""},
      {"other", 200, "NegotiationOtherNamespace.xml", VersionState::NoVersion, "", "failed: ",
       "Version nsdevtest/1.0 is not from target namespace"},
      {"unknown", 200, "NegotiationUnknown.xml", VersionState::NoVersion, "", "failed: ",
       "Version not found nstest/7.7"},
      {"empty", 200, "NegotiationEmpty.xml", VersionState::NoVersion, "", "failed: ",
       "The server selected no version"},
      {"nocomposite", 200, "NegotiationNoComposite.xml", VersionState::NoVersion, "", "failed: ",
       "InvalidResponseException"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      // The tag is made part of the path, which is how the request is found again at the peer
      // further down.
      std::string path = SoapPeer::PathFor(c.tag, c.status, c.answer);
      // Created anew for each case, so the count of exactly one line below is not disturbed by
      // earlier cases.
      HttpTest::LogWatch log;
      ServiceConnection connection = Negotiate("nstest", agent.Get(), path);
      EXPECT_STREQ(StateName(c.state), StateName(connection.versionState));
      // The request has to have been sent whatever the outcome, so a state of NotNegotiated here
      // means the peer declined and not that the client kept quiet.
      EXPECT_TRUE(peer.Request(c.tag, std::chrono::seconds(10)).found);
      if (*c.version != '\0') {
         ASSERT_FALSE(connection.version.IsNull()) << log.Text();
         EXPECT_EQ(c.version, connection.version->GetKey());
      } else {
         EXPECT_TRUE(connection.version.IsNull());
      }
      if (*c.line != '\0') {
         // The address, "/" and the path, which begins with "/" itself.
         std::string prefix = c.line[0] == 'N' ? std::string()
                              : c.state == VersionState::NotNegotiated ? unsupported + path + " "
                                                                       : failed + path + " ";
         std::vector<std::string> lines = log.LinesWith(prefix + c.line);
         // Must stop the test when the line is missing, because the next check reads the first
         // element.
         ASSERT_EQ(1u, lines.size()) << log.Text();
         EXPECT_NE(std::string::npos, lines[0].find(c.lineTail)) << lines[0];
      }
   }
}

TEST_F(PandlServiceTest, TheOfferListsEachVersionThenItsInternalCounterpart)
{
   SoapPeer peer;
   ASSERT_TRUE(peer.Started());
   Ref<Lattix::Http::UserAgent> agent = AgentTo(peer.Port());
   HttpTest::LogWatch log;
   // The answer offers nothing on purpose: this test is about what the client sends, which the
   // peer has recorded.
   ServiceConnection connection =
      Negotiate("nsdevtest", agent.Get(), SoapPeer::PathFor("offer", 200, "NegotiationNone.xml"));
   EXPECT_EQ(VersionState::NoVersion, connection.versionState);
   SoapPeer::Recorded request = peer.Request("offer", std::chrono::seconds(10));
   ASSERT_TRUE(request.found);
   EXPECT_NE(std::string::npos, request.head.find("SOAPAction: \"urn:infra/")) << request.head;
   EXPECT_NE(std::string::npos, request.body.find("<_this type=\"InfraPandlNs0\">infra-pandl-ns0</_this>"))
      << request.body;
   std::vector<std::string> offered;
   std::regex entry("<versionList><ns>([^<]*)</ns><id>([^<]*)</id></versionList>");
   // Matches are visited in the order of the body, so comparing the vectors below checks the order
   // of the offer as well as its content.
   for (std::sregex_iterator at(request.body.begin(), request.body.end(), entry), end; at != end; ++at) {
      offered.push_back((*at)[1].str() + "/" + (*at)[2].str());
   }
   EXPECT_EQ((std::vector<std::string>{"nsdevtest/1.0", "internalnsdevtest/1.0", "nsdevtest/p1",
                                       "internalnsdevtest/p1"}),
             offered);
   EXPECT_EQ(1u, log.LinesWith("Version negotiation, requesting: [nsdevtest/1.0,").size()) << log.Text();
   EXPECT_EQ(1u, log.LinesWith("Version negotiation, server selected: nullSelectedVersions").size()) << log.Text();
}

TEST_F(PandlServiceTest, TwoVersionsWithACompositeIdGiveTheSameCompositeAgain)
{
   SoapPeer peer;
   ASSERT_TRUE(peer.Started());
   Ref<Lattix::Http::UserAgent> agent = AgentTo(peer.Port());
   std::string path = SoapPeer::PathFor("composite", 200, "NegotiationComposite.xml");
   ServiceConnection first = Negotiate("nstest", agent.Get(), path);
   // The second negotiation gets the identical reply. It has to lead to the existing composite,
   // because versions are compared by pointer.
   ServiceConnection second = Negotiate("nstest", agent.Get(), path);
   ASSERT_EQ(VersionState::Selected, first.versionState);
   ASSERT_EQ(VersionState::Selected, second.versionState);
   // This plain pointer stays valid after first gives up its version below, since second still
   // holds a reference.
   Plexo::Version* composite = first.version.Get();
   EXPECT_EQ(composite, second.version.Get());
   EXPECT_EQ(Plexo::VERSION_COMPOSITE, composite->GetKind());
   // Named by the first version's namespace and the reply's id; the id's own ns is not read.
   EXPECT_EQ("nstest/peer-composite-1", composite->GetKey());
   EXPECT_TRUE(composite->IsCompatible(Find("nstest", "3.0")));
   EXPECT_TRUE(composite->IsCompatible(Find("nstest", "p1")));
   EXPECT_FALSE(composite->IsCompatible(Find("nstest", "9.0")));

   // The version goes to one taker only.
   Ref<Plexo::Version> taken = first.TakeVersion();
   // Taking the version moves it out of the record: the state turns to Taken, and a second attempt
   // yields null instead of the same version again.
   EXPECT_EQ(composite, taken.Get());
   EXPECT_EQ(VersionState::Taken, first.versionState);
   EXPECT_TRUE(first.TakeVersion().IsNull());
   EXPECT_EQ("<" + agent->ToString() + ", " + path + ">", second.userAgent->ToString());
}

TEST_F(PandlServiceTest, NoRequestWithoutTheNamespacesMarkAndSslVerifyFailuresReachTheCaller)
{
   SoapPeer peer;
   ASSERT_TRUE(peer.Started());
   Ref<Lattix::Http::UserAgent> agent = AgentTo(peer.Port());
   Plexo::NamespaceEntry* entry = Entry("nsdevtest");
   // The entry is shared by the whole process, so the mark is removed just for the one call and
   // set again before anything is checked. A failed expectation therefore cannot leave it cleared
   // for later tests.
   entry->namespaceFlags &= ~NEGOTIATE;
   HttpTest::LogWatch log;
   ServiceConnection unmarked =
      Negotiate("nsdevtest", agent.Get(), SoapPeer::PathFor("unmarked", 200, "NegotiationInternal.xml"));
   entry->namespaceFlags |= NEGOTIATE;
   EXPECT_EQ(VersionState::NotNegotiated, unmarked.versionState);
   // The peer was ready to answer with status 200, so a missing request shows that the client
   // decided against asking.
   EXPECT_FALSE(peer.Request("unmarked").found);
   EXPECT_TRUE(log.LinesWith("negotiation").empty()) << log.Text();

   // 526: the service's own certificate did not verify.
   std::string outcome = SoapClientTest::Outcome(
      [&] { Negotiate("nstest", agent.Get(), SoapPeer::PathFor("unverified", 526, "Certificate.pem")); });
   EXPECT_EQ(0u, outcome.find("Lattix::Ssl::SSLVerifyException: ")) << outcome;
   EXPECT_NE(std::string::npos, outcome.find("Verification parameters:")) << outcome;
   EXPECT_TRUE(peer.Request("unverified", std::chrono::seconds(10)).found);
}

TEST_F(PandlServiceTest, AgainstTheOwnServerTheAnswersCompositeIsSelected)
{
   StartServer(HttpTest::Transport::TCP);
   Ref<Lattix::Http::UserAgent> agent = AgentTo(servicePort);
   // From here on the reply comes from the real selector, so the client's offer and the server's
   // choice are tested together.
   ServiceConnection connection = Negotiate("nstest", agent.Get(), "/sdk");
   ASSERT_EQ(VersionState::Selected, connection.versionState);
   Plexo::Version* selected = connection.version.Get();
   ASSERT_EQ(Plexo::VERSION_COMPOSITE, selected->GetKind());
   // The highest release of the served range and the Dev version; not the further release.
   EXPECT_TRUE(selected->IsCompatible(Find("nstest", "3.0")));
   EXPECT_TRUE(selected->IsCompatible(Find("nstest", "p1")));
   EXPECT_FALSE(selected->IsCompatible(Find("nstest", "9.0")));
   // The id the server chose resolves, through the cache, to this very object.
   Ref<Plexo::CompositeVersion> resolved = Plexo::CompositeVersion::Resolver::GetInstance()->ResolveUri(
      "urn:" + selected->GetWireNamespace() + "/" + selected->GetWireId());
   EXPECT_EQ(selected, resolved.Get());
   // One negotiation costs one call on the server.
   EXPECT_EQ(1, server_->runs.load());

   ServiceConnection again = Negotiate("nstest", agent.Get(), "/sdk");
   EXPECT_EQ(selected, again.version.Get());
}

TEST_F(PandlServiceTest, OverTlsTheRightThumbprintNegotiatesAndAWrongOneThrows)
{
   StartServer(HttpTest::Transport::TLS);
   // Pins the certificate that the server really presents.
   Ref<Lattix::Http::UserAgent> pinned = AgentTo(servicePort, files.Thumbprint("server"));
   ServiceConnection connection = Negotiate("nsdevtest", pinned.Get(), "/sdk");
   ASSERT_EQ(VersionState::Selected, connection.versionState);
   EXPECT_TRUE(connection.version->IsCompatible(Find("nsdevtest", "p1")));
   EXPECT_EQ(1, server_->runs.load());

   // The thumbprint of a different certificate, so the server is reachable and healthy but not the
   // expected peer.
   Ref<Lattix::Http::UserAgent> wrong = AgentTo(servicePort, files.Thumbprint("self"));
   // Written as try and catch because the test also inspects the exception, which has to report
   // the thumbprint the peer presented, not the one that was expected.
   try {
      Negotiate("nsdevtest", wrong.Get(), "/sdk");
      ADD_FAILURE() << "negotiated with a peer of the wrong thumbprint";
   } catch (const Lattix::Ssl::SSLVerifyException& error) {
      EXPECT_EQ(files.Thumbprint("server"), error.GetPeerThumbprint());
   }
   // Still 1 from the first negotiation: the connection was refused during verification, before a
   // call could reach the server.
   EXPECT_EQ(1, server_->runs.load());
}

// How the test's pool answered its user agent: "Hits" (an idle connection
// taken again) and "Misses" (a new one).
int64_t PoolCounter(Lattix::Http::HttpConnectionPool* pool, const std::string& name)
{
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   pool->GetStats(builder);
   // The counters are reported under a path that ends in their name, for example ".../Other/Hits".
   auto found = builder.GetAccumulators().find("/HttpClientConnectionPool/Other/" + name);
   auto* counter = found == builder.GetAccumulators().end()
                      ? nullptr
                      : dynamic_cast<Lattix::PerfCounter::LwCounter*>(found->second.Get());
   // Returns -1 when the counter is missing or of another type, so a wrong name cannot pass for a
   // count of zero.
   return counter != nullptr ? counter->GetTotal() : -1;
}

// The negotiation's own adapter shares the record's user agent: it is let go
// without a reset, so the connection it used stays pooled for the next call
// over that agent, and no reset is logged.
TEST_F(PandlServiceTest, TheNegotiationLeavesItsConnectionToTheNextCall)
{
   StartServer(HttpTest::Transport::TCP);
   Ref<Lattix::Http::UserAgent> agent = AgentTo(servicePort);
   HttpTest::LogWatch log;
   ServiceConnection first = Negotiate("nstest", agent.Get(), "/sdk");
   ASSERT_EQ(VersionState::Selected, first.versionState);
   // Uses the same agent and path, so the pool can serve it with the connection the first
   // negotiation gave back.
   ServiceConnection next = Negotiate("nstest", agent.Get(), "/sdk");
   ASSERT_EQ(VersionState::Selected, next.versionState);
   EXPECT_EQ(2, server_->runs.load());
   // The first call finds the pool empty and counts as the one miss, the second takes the idle
   // connection and counts as the one hit. If the connection had been dropped in between, there
   // would be two misses and no hit.
   EXPECT_EQ(1, PoolCounter(pool_.Get(), "Misses"));
   EXPECT_EQ(1, PoolCounter(pool_.Get(), "Hits"));
   EXPECT_TRUE(log.LinesWith("Resetting stub adapter").empty()) << log.Text();
}

// Without feature-state filtering nothing is negotiated and nothing sent.
class PandlServiceUnfilteredTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      // Types that are already running cannot be started again with other settings, so they are
      // left alone and the test decides whether they suit it.
      if (!Plexo::AreTypesReady()) {
         Plexo::Schema::RegisterPandlInfraPackage();
         Plexo::Schema::RegisterNstestPackage();
         TypeOpsTest::EnsureTypeSystem();
      }
      HttpServiceSuite::SetUpTestSuite();
   }
};

TEST_F(PandlServiceUnfilteredTest, NoRequestWithoutFeatureStateFiltering)
{
   // Both conditions depend on which suite started the types. The lookup also guards the use of
   // the entry below, which would otherwise go through a null pointer.
   if (Plexo::IsFeatureStateFilteringEnabled() || Entry("nstest") == nullptr) {
      GTEST_SKIP() << "the type system of this process was started with feature-state filtering or without nstest";
   }
   // Negotiation is enabled and the namespace marked, so the missing filtering is the one thing
   // left that can hold the request back.
   Plexo::EnableVersionNegotiation();
   Entry("nstest")->namespaceFlags |= NEGOTIATE;
   SoapPeer peer;
   ASSERT_TRUE(peer.Started());
   Ref<Lattix::Http::HttpConnectionPool> pool;
   // This suite does not share the other fixture, so the pool, cookies and agent are built
   // locally.
   Lattix::Http::CreateLayeredConnectionPool(1, 60000000, 1, pool);
   Ref<Lattix::Http::ConnectionSpec> spec;
   Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", peer.Port(), false, {}, spec);
   Ref<Lattix::Http::CookieStore> cookies;
   Lattix::Http::CreateCookieStore("", cookies);
   Ref<Lattix::Http::UserAgent> agent = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool.Get());
   ServiceConnection connection = Plexo::CreateServiceConnection(
      IndexOf("nstest"),
      new Plexo::ServiceUserAgent(SoapPeer::PathFor("off", 200, "NegotiationInternal.xml"), agent.Get()),
      Lattix::Service::GetDefaultLogger());
   EXPECT_EQ(VersionState::NotNegotiated, connection.versionState);
   // The path would have been answered with a selected version. The state above and the absent
   // request together show that the client stopped before sending.
   EXPECT_FALSE(peer.Request("off").found);
}

} // namespace
