/*
 * Sends requests built by the SOAP client code over a loopback connection to an adapter in the
 * same process. Call writes the request, has the user agent send it, and reads the response with
 * the same method and version; on the other side the adapter passes it to the serving adapter
 * server and the machine. The outcome comes back as one text, a serialized result or the name and
 * message of an exception, so that a table of cases can compare it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/RequestSigner.h"
#include "plexo/soap/SoapCall.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/SoapServerTestSupport.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/TempDir.h"

// The client's requests against the agent's own SOAP server: what one side
// writes the other reads.

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MethodArguments;

// Only a label for messages: a fault's text reads "Received SOAP response fault from [<server,
// /sdk>]".
const char DESCRIPTION[] = "<server, /sdk>";

Plexo::ManagedObjectType* MachineType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetMachineType());
}

// A function and not a constant, because versions can be looked up only after StartTypes has run
// in SetUpTestSuite.
Plexo::Version* V1() { return BindingTest::VersionNamed("bindtest.version.version1"); }

class SoapCallServerTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("soapCallServerTest");
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      server_ = new SoapServing::ServingAdapterServer;
      machine_ = new SoapServing::ServedMachine;
      // The machine is registered and the namespace added before Start, so the first request
      // already finds both.
      server_->RegisterObject(machine_.Get());
      adapter_ = Plexo::Soap::CreateHttpAdapter(logger_.Get(), "server-guid", server_.Get(), directory_.Path(),
                                                CreateService(HttpTest::Transport::TCP).Get());
      adapter_->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("bindtest"), nullptr);
      adapter_->Start();

      Lattix::Http::CreateLayeredConnectionPool(4, 60000000, 4, pool_);
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", servicePort, false, {}, spec);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      agent_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
      signer_ = new Plexo::Soap::RequestSigner();
   }

   // Works from the client inwards: idle connections go first, then the adapter stops taking
   // requests, and only then is the machine taken away from the server.
   void TearDown() override
   {
      pool_->CloseIdleConnections(nullptr);
      adapter_->Close();
      server_->UnregisterObject(machine_.Get());
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      HttpServiceSuite::TearDown();
   }

   // The call's result as text, or what it threw.
   std::string Call(const char* method, const MethodArguments& arguments, bool asTask = false,
                    Plexo::RequestContext* context = nullptr)
   {
      // Stays null when a step throws. A method without a result also leaves nothing to print, so
      // reset comes back as "ok " with nothing behind it.
      Ref<Any> result;
      std::string outcome = SoapClientTest::Outcome([&] {
         // The method, the version and asTask must be the same for writing and reading, since they
         // settle which type the response is read as. A task call answers a reference where the
         // plain call answers a value.
         Plexo::ManagedMethod* called = MachineType()->GetMethod(method);
         Ref<Lattix::Http::ClientRequest> request = Plexo::Soap::CreateSoapRequest(
            "/sdk", Plexo::MoRef::Create(MachineType(), SoapServing::MACHINE_ID).Get(), called, V1(), arguments,
            context, asTask, signer_.Get(), DESCRIPTION, nullptr, logger_.Get());
         Ref<Lattix::Http::ClientResponse> response;
         agent_->SendRequest(request.Get(), response);
         result = Plexo::Soap::ReadSoapResponse(response.Get(), called, V1(), "", nullptr, nullptr, DESCRIPTION,
                                                asTask, nullptr, logger_.Get());
      });
      return outcome == "ok" ? "ok " + Plexo::SerializeAsText(result.Get(), 0) : outcome;
   }

   // Declared first and so destroyed last, after the adapter that was given its path.
   OvoTest::TempDir directory_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<SoapServing::ServingAdapterServer> server_;
   Ref<SoapServing::ServedMachine> machine_;
   Ref<Plexo::Soap::Adapter> adapter_;
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::UserAgent> agent_;
   Ref<Plexo::Soap::RequestSigner> signer_;
};

TEST_F(SoapCallServerTest, CallsComeBackAsTheServedResultsAndFaults)
{
   Ref<BindTest::Record> record(BindTest::Record::Create());
   record->SetText("r");
   // The five arguments follow the parameter order of Configure; the two nulls leave its optional
   // strings unset. Only the name differs between calls, and it decides between a fault and an
   // echo.
   auto configure = [&](const char* name) {
      return MethodArguments{Plexo::BoxValue<std::string>(name), Ref<Any>(Plexo::Array<int32_t>::FromList({3, 4})),
                             Ref<Any>(record.Get()), nullptr, nullptr};
   };
   struct Case {
      const char* method;
      MethodArguments arguments;
      bool asTask;
      const char* expected;
   };
   // The expected texts come from the served side: powerOn as a task shows the "task-7" of the
   // adapter server, and the configure fault ends in the message set by the machine, with its
   // angle brackets intact after the trip through XML.
   const Case cases[] = {
      {"listNames", {}, false, "ok (string) [\n   \"one\",\n   \"two\"\n]"},
      {"identify", {}, false, "ok 42"},
      {"reset", {}, false, "ok "},
      {"powerOn", {Plexo::BoxValue<bool>(true)}, true, "ok 'bindtest.Task:task-7'"},
      {"mode", {}, false, "ok \"inUse\""},
      {"configure", configure("fault"), false,
       "BindTest::Fault::Declared::Exception: Received SOAP response fault from [<server, /sdk>]: configure\n"
       "declared <fault>"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + (c.asTask ? " as task" : ""));
      EXPECT_EQ(c.expected, Call(c.method, c.arguments, c.asTask));
   }

   std::string answered = Call("configure", configure("box"));
   // Compares the beginning only, because further fields of the record follow. The text "box/r"
   // proves that both the name and the record arrived, and 3 and 4 that the array did.
   EXPECT_EQ(0u, answered.find("ok (bindtest.Record) {\n   text = \"box/r\",\n"
                               "   numbers = (int) [\n      3,\n      4\n   ],"))
      << answered;
   EXPECT_NE(std::string::npos, answered.find("owner = 'bindtest.Machine:m-1'")) << answered;
}

TEST_F(SoapCallServerTest, SignedRequestWithHeaderEntriesIsServed)
{
   Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   context->SetValue("operationID", Plexo::BoxValue<std::string>("op-1").Get());
   // The token together with a private key is what gets the request signed; the operation entry
   // goes into the same SOAP header.
   context->SetAuthnInfo(Plexo::AuthnInfo{SoapClientTest::Token(), XmlSecurityTest::Keys::Get().RsaPrivateKey(0), 0});
   // The answer equals that of the unsigned call, so neither the header entry nor the signature
   // gets in the way of reading the body.
   EXPECT_EQ("ok (string) [\n   \"one\",\n   \"two\"\n]", Call("listNames", {}, false, context.Get()));
   // The server keeps the text of a request with a security header: the signed one.
   std::string text = server_->LastRequestText();
   // The call has returned by now, so the note for its request has been made and the text is the
   // one sent above.
   EXPECT_NE(std::string::npos, text.find("<ds:Signature")) << text;
   EXPECT_NE(std::string::npos, text.find("wsu:Id=\"body\"")) << text;
}

} // namespace
