/*
 * Exercises the building of SOAP requests and the reading of responses against a scripted peer.
 * The request path carries a tag, a status, an answer file and a mode: the peer answers by it, and
 * the test later asks for the recorded request by the tag. Exchange joins Build, the send and
 * Read, and a Call struct holds the settings that both ends must share. The tests look at headers
 * and envelopes, signatures, results and faults, the size bound, the result hook, tracing spans
 * and a wait that runs out.
 */
#include "plexo/soap/SoapCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "lattix/crypto/KeyImpl.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/XmlNode.h"
#include "lattix/ssl/SSLVerifyException.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/soap/RequestSigner.h"
#include "plexo/soap/SoapUtil.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/lattix/main/TestTracer.h"
#include "tests/lattix/xml/security/XmlSecurityTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"
#include "tests/plexo/soap/client/SoapPeer.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/RunCommand.h"

namespace {

using Lattix::Ref;
using Lattix::Http::ClientRequest;
using Lattix::Http::ClientResponse;
using Plexo::Any;
using Plexo::AuthnInfo;
using Plexo::MethodArguments;
using Plexo::RequestContext;
using SoapClientTest::Outcome;
using SoapClientTest::SoapPeer;

const char DESCRIPTION[] = "<peer, /sdk>";
// Handed to ReadSoapResponse, which marks the references it reads with it: an owner m-2 in an
// answer is rendered as "m-2@guid-7".
const char SERVER_GUID[] = "guid-7";

Plexo::ManagedObjectType* MachineType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetMachineType());
}

Plexo::ManagedMethod* Method(const char* name) { return MachineType()->GetMethod(name); }

Ref<Plexo::MoRef> Machine(const char* id = "m-1") { return Plexo::MoRef::Create(MachineType(), id); }

Plexo::Version* V1() { return BindingTest::VersionNamed("bindtest.version.version1"); }
Plexo::Version* V2() { return BindingTest::VersionNamed("bindtest.version.version2"); }

// The first release under its own namespace, without a version identifier.
class VersionWithoutId : public Plexo::Version {
public:
   // Takes over the first release's namespace index and both of its namespaces, so elements are
   // written under the same names and only the identifier differs.
   VersionWithoutId() : Version(V1()->GetNamespaceIndex(), Plexo::VERSION_LTS, 0), name_("bindtest.version.noId")
   {
      wireNamespace_ = V1()->GetWireNamespace();
      altNamespace_ = V1()->GetAltNamespace();
      ComputeKey("");
   }

   const std::string& GetName() const override { return name_; }
   // The field is never assigned, so the identifier stays empty and the request carries
   // SOAPAction: "" in place of "urn:bindtest/1.0".
   const std::string& GetWireId() const override { return wireId_; }
   // Compatible with itself, compared by address, and with whatever the first release is
   // compatible with. It works in this direction only: the first release knows nothing of this
   // version.
   bool IsCompatible(const Version* other) const override { return other == this || V1()->IsCompatible(other); }
   std::vector<Version*> GetAncestors() const override { return V1()->GetAncestors(); }
   // The lookups below go to the first release, so its types and methods are found when a response
   // is read under this version.
   Plexo::Type* GetTypeByWsdlName(const std::string& name) const override { return V1()->GetTypeByWsdlName(name); }
   Plexo::ManagedMethod* GetMethodByWsdlName(const std::string& name) const override
   {
      return V1()->GetMethodByWsdlName(name);
   }
   Plexo::Type* GetTaskType() const override { return V1()->GetTaskType(); }
   Plexo::OfficialVersion* GetOfficialVersion() const override { return V1()->GetOfficialVersion(); }
   Plexo::InternalVersion* GetInternalVersion() const override { return V1()->GetInternalVersion(); }
   Plexo::Type* FindLateType(const std::string& name) const override { return V1()->FindLateType(name); }
   Plexo::ManagedMethod* FindLateMethod(const std::string& name) const override { return V1()->FindLateMethod(name); }

private:
   std::string name_;
   std::string wireId_;
};

// The order is that of configure's parameters: name, sizes, record and two optional strings, of
// which the last is left out by a null. A fresh record is made for a call, so changing one call's
// arguments leaves the others alone.
MethodArguments ConfigureArguments()
{
   Ref<BindTest::Record> record(BindTest::Record::Create());
   record->SetText("r");
   record->SetNumbers(Plexo::Array<int32_t>::FromList({1, -2}));
   record->SetOwner(Machine("m-2").Get());
   return {Plexo::BoxValue<std::string>("box"), Ref<Any>(Plexo::Array<int32_t>::FromList({3, 4})),
           Ref<Any>(record.Get()), Plexo::BoxValue<std::string>("pw"), nullptr};
}

// A record as "text numbers owner@guid"; a reference by its text; "none" for none.
std::string Render(const Ref<Any>& value)
{
   // Checked first because the last line calls ToString on the value, which a null could not
   // answer.
   if (value.IsNull()) {
      return "none";
   }
   // A record with text "done", numbers 1 and -2 and owner m-2 becomes "done 1 -2 m-2@guid-7", so
   // a single comparison covers the fields that matter here.
   if (auto* record = dynamic_cast<BindTest::Record*>(value.Get())) {
      std::string text = record->GetText();
      // The null check sits in the loop condition, so a record without numbers simply adds
      // nothing.
      for (int32_t index = 0; record->GetNumbers() != nullptr && index < record->GetNumbers()->GetLength(); ++index) {
         text += " " + std::to_string(record->GetNumbers()->GetAt(index));
      }
      const Plexo::MoRef* owner = record->GetOwner();
      if (owner != nullptr) {
         // An owner without a server GUID still gets its "@", giving "m-2@", so a missing GUID
         // shows up in the comparison.
         text += " " + owner->GetId() + "@" + (owner->GetServerGuid() != nullptr ? *owner->GetServerGuid() : "");
      }
      return text;
   }
   // Names are joined with commas and no space: "one" and "two" give "one,two", and an empty array
   // gives an empty text.
   if (auto* names = dynamic_cast<Plexo::Array<std::string>*>(value.Get())) {
      std::string text;
      for (int32_t index = 0; index < names->GetLength(); ++index) {
         text += (index == 0 ? "" : ",") + names->GetAt(index);
      }
      return text;
   }
   return value->ToString();
}

// The lines of a recorded request head, without their CR LF.
std::vector<std::string> HeadLines(const std::string& head)
{
   // Collects only lines that end in CR LF; text after the last one is dropped, and an empty line
   // is kept as an empty string. "A: 1\r\nB: 2\r\n" gives "A: 1" and "B: 2".
   std::vector<std::string> lines;
   size_t at = 0;
   for (size_t end = head.find("\r\n"); end != std::string::npos; end = head.find("\r\n", at)) {
      lines.push_back(head.substr(at, end - at));
      // Steps over the two characters of the line end, so the next search starts at the first
      // character of the next line.
      at = end + 2;
   }
   return lines;
}

// Compares whole lines with their case, so a header has to be recorded exactly as the test spells
// it.
bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts calls and may give a different result back.
class CountingHook : public Plexo::Soap::SoapResultHook, public Lattix::ObjectImpl {
public:
   void OnResult(const Plexo::ManagedMethod* method, Ref<Any>& result, Plexo::Soap::Parse::DocumentReader&,
                 Plexo::StubAdapter* adapter) override
   {
      ++calls;
      seenMethod = method;
      seenAdapter = adapter;
      // Rendered before the next line replaces the result; the other way round the hook would only
      // see its own "replaced".
      seenResult = Render(result);
      // The result comes in by reference, so assigning it here changes what ReadSoapResponse gives
      // back to its caller.
      result = Plexo::BoxValue<std::string>("replaced");
   }

   int calls = 0;
   // This pointer and the next are kept for comparing addresses only; the hook does not own what
   // they point to.
   const Plexo::ManagedMethod* seenMethod = nullptr;
   Plexo::StubAdapter* seenAdapter = nullptr;
   std::string seenResult;
};

// An adapter that only has to exist.
class IdleAdapter : public Plexo::StubAdapter, public Lattix::ObjectImpl {
public:
   // The calls do nothing and leave the result untouched. The tests use an adapter only as the
   // live object that a result hook needs and gets handed.
   void Invoke(Plexo::MoRef*, Plexo::ManagedMethod*, const MethodArguments&, RequestContext*, Ref<Any>&) override {}
   void InvokeAsTask(Plexo::MoRef*, Plexo::ManagedMethod*, const MethodArguments&, RequestContext*,
                     Ref<Any>&) override
   {
   }
   void InvokeAsync(Plexo::MoRef*, Plexo::ManagedMethod*, const MethodArguments&, RequestContext*,
                    const Plexo::StubCompletion&, Ref<Lattix::System::ScheduledItem>&) override
   {
   }
   void InvokeAsyncAsTask(Plexo::MoRef*, Plexo::ManagedMethod*, const MethodArguments&, RequestContext*,
                          const Plexo::StubCompletion&, Ref<Lattix::System::ScheduledItem>&) override
   {
   }
   void GetBindingInfo(const std::type_info&, Ref<Lattix::System::BindingInfo>&,
                       Ref<Lattix::System::BindingInfo>&) override
   {
   }
   std::string GetServerGuid() override { return SERVER_GUID; }
};

// Records spans and injects the span identifier as the header "x-test-span".
class InjectingTracer : public OvoTest::TestTracer {
public:
   using OvoTest::TestTracer::Inject;
   // Replaces one of the base's overloads. Without the using declaration above, this override
   // would hide the other Inject overloads from callers of this class.
   opentracing::expected<void> Inject(const opentracing::SpanContext& context,
                                      const opentracing::HTTPHeadersWriter& writer) const override
   {
      // A context of another type gives a null here and the value "?", so the header is written
      // either way.
      auto* test = dynamic_cast<const OvoTest::TestSpanContext*>(&context);
      return writer.Set("x-test-span", test != nullptr ? std::to_string(test->id) : "?");
   }
};

// One SOAP call's parts; configure on m-1 in the first release by default.
struct Call {
   // The defaults are evaluated when a Call is made, inside a test, so the types have been started
   // by then. The method and the version serve both the request and the response and must belong
   // together.
   const Plexo::ManagedMethod* method = Method("configure");
   MethodArguments arguments = ConfigureArguments();
   Plexo::Version* version = V1();
   // The context, and likewise the span, adapter and hook below, are plain pointers; whoever fills
   // them in has to keep the objects alive until the exchange is over.
   RequestContext* context = nullptr;
   bool asTask = false;
   opentracing::Span* span = nullptr;
   Plexo::StubAdapter* adapter = nullptr;
   // Needs an adapter beside it: with a hook and a null adapter the read ends in a
   // CanceledException.
   Plexo::Soap::SoapResultHook* hook = nullptr;
};

class SoapCallTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      // Comes before the connection spec, which needs the port of a peer that is already
      // listening.
      ASSERT_TRUE(peer_.Started());
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("soapCallTest");
      // Several tests search the log for messages of the call, and this level lets them through.
      logger_->level = Lattix::Service::LOG_TRIVIA;
      signer_ = new Plexo::Soap::RequestSigner();
      Lattix::Http::CreateLayeredConnectionPool(8, 60000000, 8, pool_);
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", peer_.Port(), false, {}, spec);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      agent_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
   }

   void TearDown() override
   {
      pool_->CloseIdleConnections(nullptr);
      HttpServiceSuite::TearDown();
   }

   // The target is fixed to m-1; the rest comes from the path and the Call. Signing happens in
   // here as well, so an envelope that cannot be signed throws before there is a request to send.
   Ref<ClientRequest> Build(const std::string& path, const Call& call)
   {
      return Plexo::Soap::CreateSoapRequest(path, Machine().Get(), call.method, call.version, call.arguments,
                                            call.context, call.asTask, signer_.Get(), DESCRIPTION, call.span,
                                            logger_.Get());
   }

   // Takes the same Call as Build. Another version or another asTask would have the response read
   // as a different type from the one asked for.
   Ref<Any> Read(ClientResponse* response, const Call& call)
   {
      return Plexo::Soap::ReadSoapResponse(response, call.method, call.version, SERVER_GUID, call.adapter, call.hook,
                                           DESCRIPTION, call.asTask, call.span, logger_.Get());
   }

   // Builds, sends and reads one call; the peer answers as the path says.
   Ref<Any> Exchange(const std::string& path, const Call& call = Call())
   {
      // An exception from any of the three steps goes straight to the caller, which is why most
      // tests wrap the exchange in Outcome.
      Ref<ClientRequest> request = Build(path, call);
      Ref<ClientResponse> response;
      agent_->SendRequest(request.Get(), response);
      return Read(response.Get(), call);
   }

   // Declared first and so destroyed last, after the pool and the user agent that hold connections
   // to it.
   SoapPeer peer_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<Plexo::Soap::RequestSigner> signer_;
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::UserAgent> agent_;
};

// Sends configure once for a case and then compares what the peer recorded: the request line, the
// headers, and the body against a golden file.
TEST_F(SoapCallTest, RequestsCarryTheirHeadersAndTheWrittenEnvelope)
{
   // Held by Ref for the whole test, as are the contexts below, because the table stores bare
   // pointers to them.
   Ref<Plexo::Version> withoutId(new VersionWithoutId());
   Ref<RequestContext> empty = Plexo::CreateRequestContext();
   Ref<RequestContext> full = Plexo::CreateRequestContext();
   for (const char* key : {"realUser", "operationID", "Locale"}) {
      full->SetValue(key, Plexo::BoxValue<std::string>(std::string(key) + "-value").Get());
   }
   // The token comes without a private key, so there is nothing to sign the envelope with.
   full->SetAuthnInfo(AuthnInfo{
      SoapClientTest::Token(SoapClientTest::ASSERTION, Plexo::SecurityToken::CONFIRMATION_BEARER), nullptr, 0});
   full->SetHttpHeaders({{"X-Client-Tag", "alpha"}, {"x-operation", "op-9"}});
   Ref<RequestContext> overriding = Plexo::CreateRequestContext();
   // Written in lower case on purpose of the check below: header names match without regard to
   // case, so this entry must replace SOAPAction and not stand beside it.
   overriding->SetHttpHeaders({{"soapaction", "\"urn:other/9\""}});

   struct Case {
      const char* tag;
      Plexo::Version* version;
      RequestContext* context;
      const char* golden;
      std::vector<std::string> lines;
      // Cases that leave this out get the first release's answer. Only the second release names
      // its own, since its response is read under another version.
      const char* answer = "ConfigureResult.xml";
   };
   const Case cases[] = {
      {"no-context", V1(), nullptr, "RequestWithoutContext.xml", {"SOAPAction: \"urn:bindtest/1.0\""}},
      {"empty-context", V1(), empty.Get(), "RequestWithoutContext.xml", {"SOAPAction: \"urn:bindtest/1.0\""}},
      {"second-release", V2(), nullptr, "RequestSecondRelease.xml", {"SOAPAction: \"urn:bindtest/2.0\""},
       "ConfigureResultSecond.xml"},
      {"no-version-id", withoutId.Get(), nullptr, "RequestWithoutVersionId.xml", {"SOAPAction: \"\""}},
      {"full-context", V1(), full.Get(), "RequestWithHeader.xml",
       {"SOAPAction: \"urn:bindtest/1.0\"", "X-Client-Tag: alpha", "x-operation: op-9"}},
      // The context's headers are set last, so one of them replaces a header of the call.
      {"overriding-context", V1(), overriding.Get(), "RequestWithoutContext.xml", {"SOAPAction: \"urn:other/9\""}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      Call call;
      call.version = c.version;
      call.context = c.context;
      // The same text is expected from every case, so the response is also shown to be read
      // correctly under each of the versions.
      EXPECT_EQ("done 1 -2 m-2@guid-7", Render(Exchange(SoapPeer::PathFor(c.tag, 200, c.answer), call)));
      SoapPeer::Recorded recorded = peer_.Request(c.tag);
      ASSERT_TRUE(recorded.found);
      std::vector<std::string> lines = HeadLines(recorded.head);
      ASSERT_FALSE(lines.empty());
      // The recorded request is looked up by its tag, and the full path must come back in the
      // request line unchanged.
      EXPECT_EQ("POST " + SoapPeer::PathFor(c.tag, 200, c.answer) + " HTTP/1.1", lines[0]);
      EXPECT_TRUE(HasLine(lines, "Content-Type: text/xml; charset=utf-8")) << recorded.head;
      // HasLine alone would still pass if both the call's and the context's action were sent; the
      // count, blind to case, makes sure there is just one.
      EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return Lattix::StartsWithNoCase(line, "soapaction:");
                })) << recorded.head;
      for (const std::string& line : c.lines) {
         EXPECT_TRUE(HasLine(lines, line)) << line << " in\n" << recorded.head;
      }
      // The peer parses the body with its own XML reader. Two lines mean well-formed text with the
      // right root, and no signature lines, as none of these requests is signed.
      EXPECT_EQ("xml ok\nroot {http://schemas.xmlsoap.org/soap/envelope/}Envelope\n", recorded.check);
      EXPECT_TRUE(SoapClientTest::MatchesGolden(c.golden, recorded.body));
   }
}

TEST_F(SoapCallTest, SignedRequestHoldsForThePeerAndTheFrameworksVerifier)
{
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   context->SetValue("operationID", Plexo::BoxValue<std::string>("op-1").Get());
   // Key pair 0 signs, so the checks below must hold for its public half and fail for that of pair
   // 1.
   context->SetAuthnInfo(AuthnInfo{SoapClientTest::Token(), XmlSecurityTest::Keys::Get().RsaPrivateKey(0), 0});
   Call call;
   call.context = context.Get();
   EXPECT_EQ("done 1 -2 m-2@guid-7", Render(Exchange(SoapPeer::PathFor("signed", 200, "ConfigureResult.xml"), call)));

   SoapPeer::Recorded recorded = peer_.Request("signed");
   ASSERT_TRUE(recorded.found);
   EXPECT_EQ("xml ok\nroot {http://schemas.xmlsoap.org/soap/envelope/}Envelope\n"
             "canonicalization http://www.w3.org/2001/10/xml-exc-c14n#\n"
             "signature method http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\n"
             "reference #wssu-timestamp digest ok\n"
             "reference #body digest ok\n",
             recorded.check);
   // The peer's canonical SignedInfo is what the key signed.
   ASSERT_FALSE(recorded.signedInfo.empty());
   // Uses the SignedInfo as the peer canonicalized it, so a mistake in the client's own
   // canonicalization cannot cancel itself out here.
   EXPECT_TRUE(SoapClientTest::SignatureHolds(recorded.signedInfo, recorded.signatureValue,
                                              XmlSecurityTest::Keys::Get().RsaPublicKey(0).Get()));
   EXPECT_FALSE(SoapClientTest::SignatureHolds(recorded.signedInfo, recorded.signatureValue,
                                               XmlSecurityTest::Keys::Get().RsaPublicKey(1).Get()));

   Ref<Lattix::Xml::Document> document = BindingTest::Parse(recorded.body);
   Lattix::Xml::ElementNode* root = document->GetRootElement();
   EXPECT_EQ("body", SoapClientTest::Attribute(SoapClientTest::FindElement(root, "Body"), "wsu:Id"));
   EXPECT_EQ("wssu-timestamp", SoapClientTest::Attribute(SoapClientTest::FindElement(root, "Timestamp"), "wsu:Id"));
   // The key identifier must name the assertion carried in the same header, or a receiver could
   // not tell which token the key belongs to.
   EXPECT_EQ(SoapClientTest::ASSERTION_ID,
             Plexo::Soap::GetChildText(SoapClientTest::FindElement(root, "SecurityTokenReference"), "KeyIdentifier"));
   int64_t created = Lattix::System::DateTime::ParseIso8601(
                        Plexo::Soap::GetChildText(SoapClientTest::FindElement(root, "Timestamp"), "Created"))
                        .ToMicros();
   int64_t expires = Lattix::System::DateTime::ParseIso8601(
                        Plexo::Soap::GetChildText(SoapClientTest::FindElement(root, "Timestamp"), "Expires"))
                        .ToMicros();
   // Both times move with the clock, so only their distance is compared: 60000000 microseconds,
   // which is one minute.
   EXPECT_EQ(60000000, expires - created);
   // The header entry stays in front of the security block.
   EXPECT_LT(recorded.body.find("<operationID"), recorded.body.find("<wsse:Security"));
}

TEST_F(SoapCallTest, UnsignableEnvelopeFailsBeforeAnythingIsSent)
{
   // The contexts made here all hold a private key, which is what makes Build try to sign. The
   // token and the entry only decide how much of a header there is to find.
   auto keyed = [](const std::shared_ptr<Plexo::SecurityToken>& token, bool withEntry) {
      Ref<RequestContext> context = Plexo::CreateRequestContext();
      if (withEntry) {
         context->SetValue("operationID", Plexo::BoxValue<std::string>("op-1").Get());
      }
      context->SetAuthnInfo(AuthnInfo{token, XmlSecurityTest::Keys::Get().RsaPrivateKey(0), 0});
      return context;
   };
   std::shared_ptr<Plexo::SecurityToken> notAnAssertion =
      SoapClientTest::Token("<saml2:Other xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\"/>",
                            Plexo::SecurityToken::CONFIRMATION_BEARER);
   // Has the right element name, so it passes the assertion check and fails at the next one, the
   // ID.
   std::shared_ptr<Plexo::SecurityToken> withoutId = SoapClientTest::Token(
      "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" Version=\"2.0\"/>");
   struct Case {
      const char* what;
      Ref<RequestContext> context;
      const char* message;
   };
   // The cases get one step further each time: no Header, a Header without Security, Security
   // without an Assertion, and an Assertion without its ID.
   const Case cases[] = {
      // A key without token or entries: the envelope has no header at all.
      {"no header", keyed(nullptr, false), "Missing Header element"},
      {"entries but no token", keyed(nullptr, true), "Missing Security element"},
      {"no assertion", keyed(notAnAssertion, false), "Missing Assertion element"},
      {"no assertion ID", keyed(withoutId, false), "Missing Assertion ID attribute"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Made anew for a case, before Build runs, so the count of one below covers that case's
      // messages only.
      HttpTest::LogWatch log;
      Call call;
      call.context = c.context.Get();
      Ref<ClientRequest> request;
      EXPECT_EQ(std::string("Lattix::InvalidArgumentException: ") + c.message,
                Outcome([&] { request = Build("/unsent/200/ConfigureResult.xml", call); }));
      // The assignment never took place because Build threw, so the caller is left without a
      // half-made request.
      EXPECT_TRUE(request.IsNull());
      std::vector<std::string> lines =
         log.LinesWith("Failed to serialize request to SOAP; <peer, /sdk>, method: configure, ");
      // One failure must give one line, at error level and with the cause in it.
      ASSERT_EQ(1u, lines.size()) << log.Text();
      EXPECT_NE(std::string::npos, lines[0].find(" error ")) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find(c.message)) << lines[0];
   }
   // Only Build runs in this test, so the tag could be known to the peer only if making a request
   // already contacted it.
   EXPECT_FALSE(peer_.Request("unsent").found);
}

TEST_F(SoapCallTest, ResponsesBecomeResultsOrTheFailuresTheyName)
{
   // A trailing "*" matches a prefix.
   struct Case {
      const char* tag;
      int32_t status;
      const char* answer;
      const char* mode;
      const char* expected;
   };
   // The bytewise rows repeat an answer in another delivery mode and must end the same. Status 200
   // is read as a result and 500 as a fault, 404 and 405 become HTTP exceptions without an answer
   // file, and 526 brings a certificate that turns into a verification failure.
   const Case cases[] = {
      {"result", 200, "ConfigureResult.xml", "", "ok done 1 -2 m-2@guid-7"},
      {"result-bytewise", 200, "ConfigureResult.xml", "bytewise", "ok done 1 -2 m-2@guid-7"},
      {"refused-result", 200, "UnexpectedElement.xml", "",
       "Plexo::Soap::InvalidResponseException: \nUnexpected element tag \"CheckForUpdatesResponse\" seen*"},
      {"declared", 500, "FaultDeclared.xml", "",
       "BindTest::Fault::Declared::Exception: Received SOAP response fault from [<peer, /sdk>]: configure\n"
       "code <7> & more"},
      {"declared-bytewise", 500, "FaultDeclared.xml", "bytewise",
       "BindTest::Fault::Declared::Exception: Received SOAP response fault from [<peer, /sdk>]: configure\n"
       "code <7> & more"},
      {"version-mismatch", 500, "FaultVersionMismatch.xml", "",
       "Lattix::NotSupportedVersionException: Received SOAP response fault from [<peer, /sdk>]: configure\n"
       "no such version"},
      {"detail-named-fault", 500, "FaultDetailNamedFault.xml", "",
       "Plexo::Fault::SystemError::Exception: (invalid response)"},
      {"without-detail", 500, "FaultWithoutDetail.xml", "", "Plexo::Fault::SystemError::Exception: (invalid response)"},
      {"unknown-fault-type", 500, "FaultUnknownType.xml", "", "Lattix::NotFoundException: Object not found"},
      {"not-a-fault", 500, "FaultNotAFault.xml", "",
       "Lattix::TypeMismatchException: Type Mismatch: expected: pandl.MethodFault, found: bindtest.Record"},
      {"not-xml", 500, "NotXml.txt", "", "Plexo::Soap::InvalidResponseException: at line number 1, *"},
      {"without-body", 500, "WithoutBody.xml", "", "Plexo::Soap::InvalidResponseException: Missing Body"},
      {"without-fault", 500, "BodyWithoutFault.xml", "", "Plexo::Soap::InvalidResponseException: Missing Fault"},
      {"not-found", 404, "-", "", "Lattix::Http::HttpException: HTTP error response: Not Found"},
      {"not-allowed", 405, "-", "", "Lattix::Http::HttpException: HTTP error response: Method Not Allowed"},
      {"certificate", 526, "Certificate.pem", "",
       "Lattix::Ssl::SSLVerifyException: SSL Exception: Verification parameters:*"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      HttpTest::LogWatch log;
      Ref<Any> result;
      std::string outcome = Outcome([&] { result = Exchange(SoapPeer::PathFor(c.tag, c.status, c.answer, c.mode)); });
      // Only a successful exchange has a result to show; for a failure the exception's name and
      // message already are the outcome.
      if (outcome == "ok") {
         outcome += " " + Render(result);
      }
      std::string expected = c.expected;
      // Drops the star and cuts the outcome to the length that is left: "ab*" accepts "abcd",
      // while an outcome of "a" stays shorter and fails. The expected text must not be empty, as
      // back() needs a character.
      if (expected.back() == '*') {
         expected.pop_back();
         outcome = outcome.substr(0, expected.size());
      }
      EXPECT_EQ(expected, outcome);

      std::string text = log.Text();
      // The status alone decides which message is logged. The refused result counts as received
      // too, because its body is found wrong only after that.
      if (c.status == 200) {
         EXPECT_NE(std::string::npos, text.find("Received SOAP response; <peer, /sdk>, configure")) << text;
      } else {
         EXPECT_NE(std::string::npos, text.find("SOAP request returned HTTP failure; <peer, /sdk>, method: configure; "
                                                "code: " + std::to_string(c.status) + "("))
            << text;
      }
      // Only a 200 response whose body cannot be read logs this message. The rows with status 500
      // do not, not even the one that is no XML at all.
      size_t refusals = std::string(c.tag) == "refused-result" ? 1 : 0;
      EXPECT_EQ(refusals,
                log.LinesWith("Error deserializating SOAP response body; <peer, /sdk>, method: configure, e: ").size())
         << text;
   }
}

// A body past the configured bound is refused whatever the status: a host
// agent that sends without end must not fill the caller's memory.
TEST_F(SoapCallTest, ResponseBodyPastTheConfiguredBoundIsRefused)
{
   const char* refused = "Length of HTTP response body exceeds configured maximum; ";
   struct Case {
      const char* tag;
      // Text and not a number, because it goes into the configuration as it is and comes back in
      // the refusal, as in " > 200".
      const char* limit;
      int32_t status;
      const char* answer;
      const char* mode;
      // Empty: read as without a bound (a fault still throws its own exception).
      const char* outcome;
   };
   // The same result is refused at 519 and read at 520, so a body may be exactly as long as the
   // bound. A bound of 0 means none. The fault and certificate rows show that the bound also holds
   // for bodies of failed requests.
   const Case cases[] = {
      {"result-under", "200", 200, "ConfigureResult.xml", "", "Plexo::Soap::InvalidResponseException: "},
      {"result-bytewise-under", "200", 200, "ConfigureResult.xml", "bytewise",
       "Plexo::Soap::InvalidResponseException: "},
      {"result-one-short", "519", 200, "ConfigureResult.xml", "", "Plexo::Soap::InvalidResponseException: "},
      {"result-exact", "520", 200, "ConfigureResult.xml", "", ""},
      {"result-unbounded", "0", 200, "ConfigureResult.xml", "", ""},
      {"fault-under", "200", 500, "FaultDeclared.xml", "", "Plexo::Soap::InvalidResponseException: "},
      {"fault-fits", "564", 500, "FaultDeclared.xml", "", ""},
      {"certificate-under", "200", 526, "Certificate.pem", "", "Plexo::Soap::InvalidResponseException: "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      // Set before the exchange, because the bound has to be in the configuration when the
      // response is read.
      TypeOpsTest::SetAppConfig(std::string("<ConfigRoot><plexo><soapResponse><maxDocSize>") + c.limit +
                                "</maxDocSize></soapResponse></plexo></ConfigRoot>");
      Ref<Any> result;
      std::string outcome = Outcome([&] { result = Exchange(SoapPeer::PathFor(c.tag, c.status, c.answer, c.mode)); });
      std::string bound = std::string(" > ") + c.limit;
      // Without an expected refusal, a 200 must succeed, but a fault still throws its own
      // exception, so there only the absence of the size message is checked.
      if (*c.outcome == '\0') {
         EXPECT_EQ(std::string::npos, outcome.find(refused)) << outcome;
         if (c.status == 200) {
            EXPECT_EQ("ok", outcome);
         }
         continue;
      }
      EXPECT_EQ(0u, outcome.find(c.outcome)) << outcome;
      EXPECT_NE(std::string::npos, outcome.find(refused)) << outcome;
      EXPECT_NE(std::string::npos, outcome.find(bound)) << outcome;
   }
   // Takes the bound away for the tests that follow. The checks in the loop are EXPECTs, which do
   // not leave the test; an ASSERT there could skip this line.
   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
}

TEST_F(SoapCallTest, CertificateFailureCarriesThePeersCertificate)
{
   std::string file = SoapClientTest::ClientSourceDir() + "answers/Certificate.pem";
   // The expected value is computed from the very file the peer sends, so a new certificate needs
   // no change here. The openssl command has to be available where the test runs.
   std::string fingerprint = OvoTest::RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + file);
   // Brings two notations to one form: skips to behind the first "=", keeps the hex digits and
   // makes them upper case, so "Fingerprint=0a:1B" becomes "0A1B". Without the skip, letters of
   // the label such as F and e would count as digits.
   auto bare = [](std::string text) {
      text = text.substr(text.find('=') + 1);
      std::string hex;
      for (char c : text) {
         // The cast is needed because isxdigit and toupper are undefined for negative values,
         // which a plain char may hold.
         if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
      }
      return hex;
   };
   // Outcome would give the exception's text only; here the object itself is needed for its
   // certificate and thumbprint.
   try {
      Exchange(SoapPeer::PathFor("certificate", 526, "Certificate.pem"));
      FAIL() << "no certificate failure";
   } catch (const Lattix::Ssl::SSLVerifyException& error) {
      ASSERT_NE(nullptr, error.GetCertificate());
      // The "=" in front gives the thumbprint the same shape as the command's output, so that one
      // helper serves both.
      EXPECT_EQ(bare(fingerprint), bare("=" + error.GetPeerThumbprint()));
      EXPECT_TRUE(error.IsSelfSigned());
   }
}

TEST_F(SoapCallTest, ResultHookSeesTheResultWhileTheAdapterLives)
{
   Ref<CountingHook> hook(new CountingHook());
   Ref<IdleAdapter> adapter(new IdleAdapter());
   Call call;
   call.hook = hook.Get();
   // The adapter is still null here, so the read is canceled although the response is a good one,
   // and the hook must not have run.
   EXPECT_EQ("Lattix::CanceledException: Operation was canceled",
             Outcome([&] { Exchange(SoapPeer::PathFor("hook-gone", 200, "ConfigureResult.xml"), call); }));
   EXPECT_EQ(0, hook->calls);

   call.adapter = adapter.Get();
   Ref<Any> result = Exchange(SoapPeer::PathFor("hook", 200, "ConfigureResult.xml"), call);
   // The caller gets the hook's replacement, while seenResult further down still holds the result
   // as it was read. The count of 1 also covers the first exchange, which added nothing.
   EXPECT_EQ("\"replaced\"", Plexo::SerializeAsText(result.Get(), 0));
   EXPECT_EQ(1, hook->calls);
   EXPECT_EQ(Method("configure"), hook->seenMethod);
   EXPECT_EQ(adapter.Get(), hook->seenAdapter);
   EXPECT_EQ("done 1 -2 m-2@guid-7", hook->seenResult);
}

TEST_F(SoapCallTest, SpansGetTheCallsTagsAndItsFailure)
{
   InjectingTracer tracer;
   struct Case {
      const char* tag;
      const char* method;
      bool asTask;
      int32_t status;
      const char* answer;
      const char* errorType;
      const char* taskId;
   };
   const Case cases[] = {
      {"span-result", "configure", false, 200, "ConfigureResult.xml", "<none>", "<none>"},
      {"span-task", "powerOn", true, 200, "PowerOnTask.xml", "<none>", "bindtest.Task:task-9"},
      // Without asTask the same method answers its plain result; the task tags stay off.
      {"span-fault", "configure", false, 500, "FaultDeclared.xml", "BindTest::Fault::Declared::Exception", "<none>"},
      {"span-refused", "configure", false, 200, "UnexpectedElement.xml", "Plexo::Soap::InvalidResponseException",
       "<none>"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      // Two spans are in play: this one is handed to the call and collects its tags, while
      // "current" is the thread's span, which goes out in the request's headers.
      std::unique_ptr<opentracing::Span> span = tracer.StartSpan(c.tag);
      Kwl::TransparentSpan current(tracer.StartSpan("current"));
      Kwl::SetCurrentSpan(&current);
      Call call;
      call.method = Method(c.method);
      // The default arguments are those of configure, so powerOn needs its single bool put in
      // their place.
      if (std::string(c.method) == "powerOn") {
         call.arguments = {Plexo::BoxValue<bool>(true)};
      }
      call.asTask = c.asTask;
      call.span = span.get();
      std::string path = SoapPeer::PathFor(c.tag, c.status, c.answer);
      // The outcome is dropped, since two of the cases are meant to fail; what matters is the
      // failure recorded on the span.
      Outcome([&] { Exchange(path, call); });
      // Cleared before "current" goes out of scope at the end of the round, or the thread would
      // keep a pointer to a destroyed span.
      Kwl::SetCurrentSpan(nullptr);
      // The tracer lists finished spans only, so this has to come before Finished is asked.
      span->Finish();

      const OvoTest::RecordedSpan* recorded = nullptr;
      // A named copy, because "recorded" points into it and is used until the end of the round.
      std::vector<OvoTest::RecordedSpan> finished = tracer.Finished();
      for (const OvoTest::RecordedSpan& candidate : finished) {
         if (candidate.operation == c.tag) {
            recorded = &candidate;
         }
      }
      ASSERT_NE(nullptr, recorded);
      auto text = [&](const char* key) {
         auto found = recorded->tags.find(key);
         return found == recorded->tags.end() || !found->second.is<std::string>() ? std::string("<none>")
                                                                                   : found->second.get<std::string>();
      };
      EXPECT_EQ(path, text("http.url"));
      auto status = recorded->tags.find("http.status_code");
      ASSERT_NE(recorded->tags.end(), status);
      // The type is checked before get, which must be asked for the type the tag actually holds;
      // the status is an integer, unlike the other tags.
      ASSERT_TRUE(status->second.is<int64_t>());
      EXPECT_EQ(c.status, status->second.get<int64_t>());
      EXPECT_EQ(c.errorType, text("error.type"));
      EXPECT_EQ(c.taskId, text("task.id"));
      // The thread's current span travels in the request's headers.
      SoapPeer::Recorded request = peer_.Request(c.tag);
      EXPECT_NE(std::string::npos, request.head.find("x-test-span: ")) << request.head;
   }
}

TEST_F(SoapCallTest, PeerThatNeverAnswersLeavesTheWaitToTheCaller)
{
   Ref<ClientRequest> request = Build(SoapPeer::PathFor("silent", 200, "-", "silent"), Call());
   Ref<Lattix::Http::PendingRequestItem> pending;
   // Sent without waiting, so the test can first make sure that the peer has the request and only
   // then start the wait it wants to see run out.
   agent_->AsyncSendRequest(request.Get(), nullptr, pending);
   // Waits up to 15 seconds for the request to arrive. The timeout below then comes from the
   // missing answer and not from a slow connection.
   EXPECT_TRUE(peer_.Request("silent", std::chrono::seconds(15)).found);
   Ref<ClientResponse> response;
   // The time limit is passed in by the caller of WaitForResponse. When it runs out, the wait
   // throws and the response stays null.
   EXPECT_EQ("Lattix::TimeoutException: Operation timed out",
             Outcome([&] { agent_->WaitForResponse(pending.Get(), 200000, response); }));
   EXPECT_TRUE(response.IsNull());
}

} // namespace
