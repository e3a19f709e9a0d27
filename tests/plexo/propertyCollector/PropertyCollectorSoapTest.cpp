/*
 * Runs the collector behind a real HTTP adapter and calls it as a remote client would, with SOAP
 * requests over TCP. Send builds a request, passes it through the user agent and reads the result;
 * Call turns that into an update set or a fault name, and Wait and Check build on Call. The user
 * agent's cookie store decides which session a request lands in, and with it which filters and
 * versions it sees. A test must therefore make its filter first and keep the same agent for later
 * calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/RequestSigner.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapCall.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/SessionTestObjects.h"
#include "tests/plexo/propertyCollector/CollectorTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/TempDir.h"

// The well-known collector served by the agent's own SOAP server on
// loopback: one HTTP session (its cookie) keeps one collector, its filters
// and its versions across requests.

namespace {

using Lattix::Ref;
using namespace CollectorTest;
using Plexo::MethodArguments;

constexpr char kDescription[] = "<collector, /sdk>";
constexpr char kInvalidVersion[] = "pandl.query.InvalidCollectorVersion";

Plexo::ManagedObjectType* CollectorType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::Core::GetPropertyCollectorType());
}

// Serves the well-known collector alone; the machines it reads stay with
// the process's resolver and its property checks. A caller is logged in on
// its first call, which gives its HTTP session a cookie.
class CollectorServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   void OnActivationBegin(Plexo::Activation* activation, bool flag) override
   {
      Lattix::Session* session = activation->GetSession();
      Ref<Lattix::SessionAuthData> auth;
      session->GetAuthData(auth);
      // Only a session without authentication data is logged in, so later calls of the same
      // session keep the data from the first. This happens before the base class begins the
      // activation, which then finds a session already logged in.
      if (auth.IsNull()) {
         session->SetAuthData(new OvoTest::TestAuthData(nullptr, "collector-client"));
      }
      Plexo::AdapterServer::OnActivationBegin(activation, flag);
   }
};

// What a call answered: the update set, or the fault's type name.
struct Answer {
   // Null together with the fault "none" means the call succeeded and had nothing new to report,
   // so tests check both fields.
   Ref<UpdateSet> set;
   std::string fault = "none";
};

class PropertyCollectorSoapTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      // The type system makes its loggers before the application starts.
      static std::once_flag once;
      // Done once per process even if the suite is set up again. The packages are registered
      // before serving starts, as the types in them have to be known by then.
      std::call_once(once, [] {
         Plexo::Schema::RegisterPandlInfraPackage();
         Plexo::Schema::RegisterPandlReflectPackage();
         ProviderTest::Support::EnsureServing();
      });
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      EnsureServing();
      server_ = new CollectorServer();
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      Plexo::PropertyCollectorInt::ResetCollectorConfigForTest();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("collectorSoapTest");
      singleton_ = MakeSingleton();
      // The singleton is registered before the adapter starts, so no request can arrive while the
      // collector is not there.
      server_->RegisterObject(singleton_.Get());
      adapter_ = Plexo::Soap::CreateHttpAdapter(logger_.Get(), "collector-guid", server_.Get(), directory_.Path(),
                                                CreateService(HttpTest::Transport::TCP).Get());
      // Lets requests use the namespace of the test provider's types, to which the served machines
      // belong.
      adapter_->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("providertest"), nullptr);
      adapter_->Start();

      Lattix::Http::CreateLayeredConnectionPool(4, 60000000, 4, pool_);
      agent_ = MakeAgent(cookies_);
      signer_ = new Plexo::Soap::RequestSigner();
   }

   void TearDown() override
   {
      // Teardown runs against the order of setup: the client's idle connections go first, then the
      // adapter stops taking requests, and only then is the collector unregistered and the service
      // taken down.
      pool_->CloseIdleConnections(nullptr);
      adapter_->Close();
      server_->UnregisterObject(singleton_.Get());
      HttpServiceSuite::TearDown();
   }

   // A client of the server keeping its cookies in a new store.
   Ref<Lattix::Http::UserAgent> MakeAgent(Ref<Lattix::Http::CookieStore>& cookies)
   {
      // The new store is handed back through the parameter, replacing what the caller had there.
      // The connection pool is shared between agents, so two agents differ only in their cookies,
      // not in the connections they may reuse.
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false, {}, spec);
      Lattix::Http::CreateCookieStore("", cookies);
      return Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
   }

   // The method's result over the wire, as its client reads it; a fault
   // is thrown.
   Ref<Plexo::Any> Send(const char* method, const MethodArguments& arguments)
   {
      Plexo::ManagedMethod* called = CollectorType()->GetMethod(method);
      // Request and response have to use the same version, since it governs how both are written
      // and read.
      Plexo::Version* version = ProviderTest::Support::ProviderVersion("2.0");
      Ref<Lattix::Http::ClientRequest> request = Plexo::Soap::CreateSoapRequest(
         "/sdk", Plexo::MoRef::Create(CollectorType(), "propertyCollector").Get(), called, version, arguments,
         nullptr, false, signer_.Get(), kDescription, nullptr, logger_.Get());
      Ref<Lattix::Http::ClientResponse> response;
      agent_->SendRequest(request.Get(), response);
      return Plexo::Soap::ReadSoapResponse(response.Get(), called, version, "", nullptr, nullptr, kDescription,
                                           false, nullptr, logger_.Get());
   }

   Answer Call(const char* method, const MethodArguments& arguments)
   {
      Answer answer;
      try {
         // The temporary holding the result lives until the end of this statement, by which time
         // the answer has its own reference. A null result leaves the set null. Exceptions other
         // than method faults are not caught, so a transport error fails the test instead of
         // looking like an answer.
         answer.set = dynamic_cast<UpdateSet*>(Send(method, arguments).Get());
      } catch (const Plexo::MethodFault::Exception& exception) {
         answer.fault = exception.GetFault()->GetType()->GetName();
      }
      return answer;
   }

   void CreateFilter(Plexo::Core::PropertyCollector::FilterSpec* spec)
   {
      Ref<Plexo::Any> filter =
         Send("createFilter", MethodArguments{Ref<Plexo::Any>(spec), Plexo::BoxValue<bool>(false)});
      // The result must be a reference to the new filter. The assertion returns from this function
      // only; it does not stop the test that called it.
      ASSERT_NE(dynamic_cast<Plexo::MoRef*>(filter.Get()), nullptr);
   }

   Answer Wait(const std::string& version, int32_t maxObjectUpdates = 0)
   {
      Ref<WaitOptions> options(WaitOptions::Create());
      // Bounds the wait, so a missing update ends the call after about five seconds instead of
      // blocking the test.
      options->SetMaxWaitSeconds(5);
      // Zero leaves the limit unset, so the answer is not cut into parts.
      if (maxObjectUpdates > 0) {
         options->SetMaxObjectUpdates(maxObjectUpdates);
      }
      return Call("waitForUpdatesEx", {Plexo::BoxValue<std::string>(version), Ref<Plexo::Any>(options.Get())});
   }

   Answer Check(const std::string& version)
   {
      return Call("checkForUpdates", {Plexo::BoxValue<std::string>(version)});
   }

   OvoTest::TempDir directory_;
   Ref<CollectorServer> server_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<PropertyCollectorSingleton> singleton_;
   Machines machines_;
   Ref<Plexo::Soap::Adapter> adapter_;
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::CookieStore> cookies_;
   Ref<Lattix::Http::UserAgent> agent_;
   Ref<Plexo::Soap::RequestSigner> signer_;
};

TEST_F(PropertyCollectorSoapTest, VersionsOfOneSessionFollowItsChangesOverTheWire)
{
   ServedMachine* m1 = machines_.Serve("m1");
   machines_.Serve("m2");
   CreateFilter(NamesOf({"m1", "m2"}).Get());

   // The filter is kept by the collector of the session the cookie names.
   Ref<Lattix::Http::Cookie> cookie;
   // The cookie came with the answer to createFilter, the first call of this agent. It has to be
   // stored for the next calls to reach the same collector.
   EXPECT_TRUE(cookies_->GetCookie(Plexo::Soap::SOAP_SESSION_COOKIE, cookie));
   Answer first = Wait("");
   ASSERT_EQ(first.fault, "none");
   ASSERT_NE(first.set, nullptr);
   EXPECT_EQ(first.set->GetVersion(), "1");
   // The first answer reports each selected machine as entering the filter, while the later one
   // holds just the machine that changed.
   EXPECT_EQ(Updates(first.set.Get()), (std::vector<std::string>{"enter:m1(name)", "enter:m2(name)"}));
   EXPECT_EQ(Names(first.set.Get()), (std::vector<std::string>{"m1=m1", "m2=m2"}));

   Rename(m1, "renamed");
   Answer second = Wait("1");
   ASSERT_EQ(second.fault, "none");
   ASSERT_NE(second.set, nullptr);
   EXPECT_EQ(second.set->GetVersion(), "2");
   EXPECT_EQ(Updates(second.set.Get()), (std::vector<std::string>{"modify:m1(name)"}));
   EXPECT_EQ(Names(second.set.Get()), (std::vector<std::string>{"m1=renamed"}));

   // Nothing changed after version 2, so the check succeeds without an update set.
   Answer current = Check("2");
   EXPECT_EQ(current.fault, "none");
   EXPECT_EQ(current.set, nullptr);

   // Three numbers issued so far; none of these names one of them.
   Rename(m1, "again");
   // Waiting on "2" takes up the second rename and issues version 3, the highest number so far.
   ASSERT_NE(Wait("2").set, nullptr);
   // "5" lies beyond the last number issued, "abc" and "x_1" do not start with a number, "0" and
   // "-1" lie below the first, and "2_0" has the form of a partial version that was never handed
   // out.
   for (const char* version : {"5", "abc", "0", "-1", "2_0", "x_1"}) {
      SCOPED_TRACE(version);
      EXPECT_EQ(Check(version).fault, kInvalidVersion);
   }

   // Without the cookie the call lands in a new session, whose collector
   // issued no number yet.
   Ref<Lattix::Http::CookieStore> fresh;
   // Send uses whatever agent is set, so replacing it is enough to lose the session. "1" was valid
   // in the old session and is refused in the new one.
   agent_ = MakeAgent(fresh);
   EXPECT_EQ(Check("1").fault, kInvalidVersion);
}

TEST_F(PropertyCollectorSoapTest, ATruncatedUpdateContinuesOnceOverTheWire)
{
   ServedMachine* m1 = machines_.Serve("m1");
   ServedMachine* m2 = machines_.Serve("m2");
   CreateFilter(NamesOf({"m1", "m2"}).Get());
   Answer first = Wait("");
   ASSERT_NE(first.set, nullptr);
   ASSERT_EQ(first.set->GetVersion(), "1");

   Rename(m1, "a");
   Rename(m2, "b");
   // Two machines changed but only one update may be returned. The set is marked as truncated, and
   // its version "1_1" stands for the first part after version 1, not for a finished version.
   Answer part = Wait("1", 1);
   ASSERT_EQ(part.fault, "none");
   ASSERT_NE(part.set, nullptr);
   EXPECT_TRUE(part.set->GetTruncated());
   EXPECT_EQ(part.set->GetVersion(), "1_1");
   std::vector<std::string> seen = Updates(part.set.Get());
   ASSERT_EQ(seen.size(), 1u);

   // Continuing from "1_1" delivers the remaining update. With nothing left over, the set is
   // complete and gets the full version "2".
   Answer rest = Wait("1_1", 1);
   ASSERT_EQ(rest.fault, "none");
   ASSERT_NE(rest.set, nullptr);
   EXPECT_FALSE(rest.set->GetTruncated());
   EXPECT_EQ(rest.set->GetVersion(), "2");
   std::vector<std::string> other = Updates(rest.set.Get());
   ASSERT_EQ(other.size(), 1u);
   // Which machine comes first is not fixed, so both parts are joined and sorted; this also shows
   // that no update was lost or sent twice.
   seen.push_back(other[0]);
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"modify:m1(name)", "modify:m2(name)"}));

   // The partial version was used up by the wait above, so a client cannot fetch the same part
   // again.
   EXPECT_EQ(Check("1_1").fault, kInvalidVersion);
}

} // namespace
