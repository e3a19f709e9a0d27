#include "plexo/soap/parse/RequestContextHandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lattix/main/Format.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/soap/parse/SAXLiteParser.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::Version;
using Plexo::Soap::Parse::ReferenceContext;
using Plexo::Soap::Parse::RequestContextHandler;
using Plexo::Soap::Parse::RequestParts;
using Plexo::Soap::Parse::SAXLiteParser;
using SoapReadTest::InOrder;

const char V1_NAME[] = "bindtest.version.version1";
const char V2_NAME[] = "bindtest.version.version2";

// Everything one request's handlers fill, owned as the dispatcher owns it.
struct Request {
   std::map<std::string, std::string> versionUris;
   Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   bool securityHeaderSeen = false;
   bool bodyReached = false;
   std::string methodNamespace;
   Ref<Version> version;
   Ref<Plexo::ManagedMethod> method;
   bool synchronous = false;
   Ref<Plexo::MoRef> target;
   Plexo::MethodArguments arguments;
   ReferenceContext referenceContext;
   int selections = 0;
   bool read = false;
   std::string log;

   std::string ContextValue(const std::string& key)
   {
      Ref<Any> value;
      context->GetValue(key, value);
      auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value.Get());
      return text != nullptr ? text->GetValue() : "(none)";
   }
};

// Reads the document through the parser in pieces of chunk bytes. The
// selector serves "urn:bindtest" with the given version, as the request
// handler would.
void Read(Request& request, const std::string& document, Version* version, size_t chunk = INT_MAX,
          int32_t maxDepth = 100)
{
   std::string& log = request.log;
   RequestParts parts = {&request.versionUris, request.context.Get(), &request.securityHeaderSeen,
                         &request.bodyReached, &request.methodNamespace, nullptr, &request.version,
                         &request.method, &request.synchronous, &request.target, &request.arguments,
                         &request.referenceContext};
   parts.selectVersion = [&request, version, &log]() {
      ++request.selections;
      if (request.methodNamespace != "urn:bindtest") {
         Lattix::FormatAppend(log, "Unsupported namespace \"%1\" in content of SOAP body", request.methodNamespace);
         return false;
      }
      request.version = version;
      return true;
   };
   RequestContextHandler root(parts);
   SAXLiteParser parser(8172, maxDepth, 0);
   parser.SetRootContext(&root);
   bool going = true;
   for (size_t position = 0; going && position < document.size();) {
      size_t length = std::min({chunk, document.size() - position, static_cast<size_t>(8172)});
      std::memcpy(parser.GetBuffer(), document.data() + position, length);
      going = parser.ParseBuffer(static_cast<int32_t>(length), false, log);
      position += length;
   }
   if (going) {
      parser.GetBuffer();
      going = parser.ParseBuffer(0, true, log);
   }
   request.read = going;
}

Version* V1() { return BindingTest::VersionNamed(V1_NAME); }
Version* V2() { return BindingTest::VersionNamed(V2_NAME); }

const std::string ENVELOPE_START = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                                   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
const std::string ENVELOPE_END = "</soapenv:Envelope>";
const std::string THIS = "<_this type=\"BindMachine\">m-1</_this>";

std::string Envelope(const std::string& header, const std::string& body)
{
   std::string document = ENVELOPE_START;
   if (!header.empty()) {
      document += "<soapenv:Header>" + header + "</soapenv:Header>";
   }
   return document + "<soapenv:Body>" + body + "</soapenv:Body>" + ENVELOPE_END;
}

// A method element of the test namespace around the given children.
std::string Call(const std::string& name, const std::string& children)
{
   return "<" + name + " xmlns=\"urn:bindtest\">" + children + "</" + name + ">";
}

std::string Configure(const std::string& arguments)
{
   return Envelope("", Call("ConfigureMachine", THIS + arguments));
}

std::string WithVersionUri(const std::string& entry)
{
   return Envelope(entry, Call("ResetMachine", THIS));
}

int32_t ArrayLength(const Ref<Any>& value)
{
   auto* ints = dynamic_cast<Plexo::Array<int32_t>*>(value.Get());
   return ints != nullptr ? ints->GetLength() : -1;
}

// Sees the second release's names while holding only the first one's members,
// so that a method can be found that its version does not have.
class NarrowVersion : public Version {
public:
   NarrowVersion() : Version(V1()->GetNamespaceIndex(), Plexo::VERSION_LTS, 0), name_("bindtest.version.narrow")
   {
      ComputeKey("narrow");
   }

   const std::string& GetName() const override { return name_; }
   const std::string& GetWireId() const override { return V1()->GetWireId(); }
   bool IsCompatible(const Version* other) const override { return V1()->IsCompatible(other); }
   std::vector<Version*> GetAncestors() const override { return V1()->GetAncestors(); }
   Plexo::Type* GetTypeByWsdlName(const std::string& name) const override { return V2()->GetTypeByWsdlName(name); }
   Plexo::ManagedMethod* GetMethodByWsdlName(const std::string& name) const override
   {
      return V2()->GetMethodByWsdlName(name);
   }
   Plexo::Type* GetTaskType() const override { return V1()->GetTaskType(); }
   Plexo::OfficialVersion* GetOfficialVersion() const override { return V1()->GetOfficialVersion(); }
   Plexo::InternalVersion* GetInternalVersion() const override { return V1()->GetInternalVersion(); }
   Plexo::Type* FindLateType(const std::string& name) const override { return V1()->FindLateType(name); }
   Plexo::ManagedMethod* FindLateMethod(const std::string& name) const override
   {
      return V1()->FindLateMethod(name);
   }

private:
   std::string name_;
};

class RequestContextHandlersTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { BindingTest::StartTypes(); }
};

TEST_F(RequestContextHandlersTest, CallIsReadWithItsArgumentsInParameterOrderWhateverTheChunks)
{
   std::string document = Configure("<name>box</name><sizes>1</sizes><sizes>2</sizes>"
                                    "<record xsi:type=\"BindRecord\"><text>t</text></record>");
   for (size_t chunk : {static_cast<size_t>(1), static_cast<size_t>(7), static_cast<size_t>(INT_MAX)}) {
      SCOPED_TRACE(chunk);
      Request request;
      Read(request, document, V1(), chunk);
      ASSERT_TRUE(request.read) << request.log;
      EXPECT_EQ(1, request.selections);
      EXPECT_TRUE(request.bodyReached);
      EXPECT_EQ("urn:bindtest", request.methodNamespace);
      EXPECT_FALSE(request.securityHeaderSeen);
      EXPECT_EQ(V1(), request.version.Get());
      ASSERT_NE(nullptr, request.method.Get());
      EXPECT_EQ("bindtest.Machine.configure", request.method->GetFullName());
      EXPECT_TRUE(request.synchronous);
      ASSERT_NE(nullptr, request.target.Get());
      EXPECT_EQ("bindtest.Machine", request.target->GetManagedType()->GetName());
      EXPECT_EQ("m-1", request.target->GetId());
      EXPECT_EQ(nullptr, request.target->GetServerGuid());
      // name, sizes, record, secret, hint (not in the first release).
      ASSERT_EQ(5u, request.arguments.size());
      auto* name = dynamic_cast<Plexo::Primitive<std::string>*>(request.arguments[0].Get());
      ASSERT_NE(nullptr, name);
      EXPECT_EQ("box", name->GetValue());
      EXPECT_EQ(2, ArrayLength(request.arguments[1]));
      auto* record = dynamic_cast<Plexo::DataObject*>(request.arguments[2].Get());
      ASSERT_NE(nullptr, record);
      EXPECT_EQ("bindtest.Record", record->GetType()->GetName());
      EXPECT_EQ(nullptr, request.arguments[3].Get());
      EXPECT_EQ(nullptr, request.arguments[4].Get());
   }
}

TEST_F(RequestContextHandlersTest, OmittedArgumentsAreEmptyArraysOrNullAndTheVersionDecidesWhichExist)
{
   Request onlyName;
   Read(onlyName, Configure("<name>box</name>"), V1());
   ASSERT_TRUE(onlyName.read) << onlyName.log;
   ASSERT_EQ(5u, onlyName.arguments.size());
   EXPECT_EQ(0, ArrayLength(onlyName.arguments[1]));
   EXPECT_EQ(nullptr, onlyName.arguments[2].Get());

   // "hint" came with the second release.
   Request second;
   Read(second, Configure("<name>box</name><hint>h</hint>"), V2());
   ASSERT_TRUE(second.read) << second.log;
   ASSERT_EQ(5u, second.arguments.size());
   auto* hint = dynamic_cast<Plexo::Primitive<std::string>*>(second.arguments[4].Get());
   ASSERT_NE(nullptr, hint);
   EXPECT_EQ("h", hint->GetValue());

   Request first;
   Read(first, Configure("<name>box</name><hint>h</hint>"), V1());
   EXPECT_FALSE(first.read);
   EXPECT_TRUE(InOrder(first.log, {"\nUnexpected element tag \"hint\" seen"}));
}

TEST_F(RequestContextHandlersTest, MethodNameDecidesTheSynchronousFlag)
{
   struct Case {
      std::string body;
      const char* method;
      bool synchronous;
      size_t arguments;
   };
   const Case cases[] = {
      {Call("PowerOnMachine_Task", THIS + "<force>true</force>"), "bindtest.Machine.powerOn", false, 1},
      // The type answers to the task's name without "_Task".
      {Call("PowerOnMachine", THIS + "<force>1</force>"), "bindtest.Machine.powerOn", true, 1},
      {Call("ResetMachine", THIS), "bindtest.Machine.reset", true, 0},
      {Call("Fetch", THIS + "<prop>label</prop>"), "bindtest.Machine.GetLabel", true, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      Request request;
      Read(request, Envelope("", c.body), V1());
      ASSERT_TRUE(request.read) << request.log;
      ASSERT_NE(nullptr, request.method.Get());
      EXPECT_EQ(c.method, request.method->GetFullName());
      EXPECT_EQ(c.synchronous, request.synchronous);
      EXPECT_EQ(c.arguments, request.arguments.size());
      ASSERT_NE(nullptr, request.target.Get());
      EXPECT_EQ("m-1", request.target->GetId());
   }
}

TEST_F(RequestContextHandlersTest, PlainNameReachesATaskMethodOnlyWhereItsTypeAllowsIt)
{
   // The widget's release does not let its task method drop "_Task".
   const char* release = "plexotest.version.version2";
   const std::string widget = "<_this type=\"TestWidget\">w-1</_this><force>true</force>";
   Request full;
   Read(full, Envelope("", Call("RebuildWidget_Task", widget)), BindingTest::VersionNamed(release));
   ASSERT_TRUE(full.read) << full.log;
   EXPECT_EQ("plexotest.Widget.rebuild", full.method->GetFullName());
   EXPECT_FALSE(full.synchronous);

   Request plain;
   Read(plain, Envelope("", Call("RebuildWidget", widget)), BindingTest::VersionNamed(release));
   EXPECT_FALSE(plain.read);
   EXPECT_EQ(nullptr, plain.method.Get());
   const std::string unresolved = "Unable to resolve WSDL method name RebuildWidget in  (" + std::string(release) + ")";
   EXPECT_TRUE(InOrder(plain.log, {unresolved, "\nwhile parsing SOAP body",
                                   "\nwhile parsing HTTP request before method was determined"}))
      << plain.log;
}

TEST_F(RequestContextHandlersTest, FetchNamesAPropertyOfTheTargetsType)
{
   Request request;
   Read(request, Envelope("", Call("Fetch", THIS + "<prop>tags</prop>")), V1());
   ASSERT_TRUE(request.read) << request.log;
   ASSERT_NE(nullptr, request.method->GetProperty());
   EXPECT_EQ("tags", request.method->GetProperty()->GetName());
   EXPECT_TRUE(request.arguments.empty());
}

struct Refusal {
   const char* what;
   std::string document;
   std::vector<std::string> pieces;
   const char* version = V1_NAME;
};

void ExpectRefusals(const std::vector<Refusal>& refusals)
{
   for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.what);
      Request request;
      Read(request, refusal.document, BindingTest::VersionNamed(refusal.version));
      EXPECT_FALSE(request.read);
      EXPECT_TRUE(InOrder(request.log, refusal.pieces));
   }
}

TEST_F(RequestContextHandlersTest, EnvelopeAndBodyStructureIsRefused)
{
   const std::string body = "<soapenv:Body>" + Call("ResetMachine", THIS) + "</soapenv:Body>";
   const std::string header = "<soapenv:Header></soapenv:Header>";
   ExpectRefusals({
      {"body before header", ENVELOPE_START + body + header + ENVELOPE_END,
       {"SOAP header should be before SOAP body", "\nwhile parsing SOAP envelope",
        "\nwhile parsing HTTP request for method reset\non object of type bindtest.Machine"}},
      {"header only", ENVELOPE_START + header + ENVELOPE_END,
       {"\nSOAP body not found", "\nwhile parsing SOAP envelope",
        "\nwhile parsing HTTP request before method was determined"}},
      {"two headers", ENVELOPE_START + header + header + body + ENVELOPE_END, {"\nmultiple SOAP header tags found"}},
      {"two bodies", ENVELOPE_START + body + body + ENVELOPE_END, {"\nmultiple SOAP body tags found"}},
      {"envelope of another namespace", "<Envelope xmlns=\"urn:bindtest\"/>",
       {"\nUnexpected element tag \"Envelope\" seen", "\nwhile parsing HTTP request before method was determined"}},
      {"stray envelope child", ENVELOPE_START + "<soapenv:Trailer/>" + body + ENVELOPE_END,
       {"\nUnexpected element tag \"soapenv:Trailer\" seen", "\nwhile parsing SOAP envelope"}},
      {"empty body", Envelope("", ""), {"\nrequest method tag not found", "\nwhile parsing SOAP body"}},
      {"two method elements", Envelope("", Call("ResetMachine", THIS) + Call("ResetMachine", THIS)),
       {"\nmultiple request method tags found", "\nwhile parsing SOAP body"}},
      {"unserved namespace", Envelope("", "<ResetMachine xmlns=\"urn:other\">" + THIS + "</ResetMachine>"),
       {"Unsupported namespace \"urn:other\" in content of SOAP body", "\nwhile parsing SOAP body",
        "\nwhile parsing HTTP request before method was determined"}},
      {"unknown method", Envelope("", Call("Bogus", THIS)),
       {"Unable to resolve WSDL method name Bogus in bindtest (bindtest.version.version1)",
        "\nwhile parsing SOAP body"}},
      {"method of a later release", Envelope("", Call("LaterCall", THIS)),
       {"Unable to resolve WSDL method name LaterCall in bindtest (bindtest.version.version1)"}},
   });
}

TEST_F(RequestContextHandlersTest, MethodElementChildrenOutOfPlaceAreRefused)
{
   const std::string inMethod = "\nwhile parsing call information for method ConfigureMachine";
   const std::string onObject = "\nwhile parsing HTTP request for method configure\non object of type bindtest.Machine";
   ExpectRefusals({
      {"element before _this", Envelope("", Call("ConfigureMachine", "<x/>" + THIS)),
       {"\nGot <x> tag when expecting <_this> tag", inMethod, "\nat line ", "\nwhile parsing SOAP body",
        "\nwhile parsing SOAP envelope", onObject}},
      {"no _this", Envelope("", Call("ResetMachine", "")), {"\nExpected <_this> tag not found"}},
      {"two _this", Envelope("", Call("ResetMachine", THIS + THIS)), {"\nmultiple <_this> tags seen"}},
      {"_this naming a data type", Envelope("", Call("ResetMachine", "<_this type=\"BindRecord\">m-1</_this>")),
       {"does not refer to a ManagedObjectType"}},
      {"required parameter skipped", Configure("<sizes>1</sizes><name>box</name>"),
       {"\nRequired parameter name is missing", inMethod}},
      {"parameter after a later one", Configure("<name>box</name><record><text>t</text></record><sizes>1</sizes>"),
       {"\nUnexpected element tag \"sizes\" seen", inMethod}},
      {"array again after another parameter", Configure("<name>n</name><sizes>1</sizes><record><text>t</text></record>"
                                                        "<sizes>2</sizes>"),
       {"\nUnexpected element tag \"sizes\" seen"}},
      {"single field twice", Configure("<name>a</name><name>b</name>"),
       {"\nSingle field name provided multiple times", inMethod, onObject}},
      {"required parameter absent", Configure(""), {"\nRequired parameter name is missing", inMethod}},
      {"element for a method without parameters", Envelope("", Call("ResetMachine", THIS + "<x/>")),
       {"\nTag x seen with no more properties expected."}},
      {"bad argument value", Configure("<name>n</name><sizes>many</sizes>"),
       {"\nCannot parse \"many\" as an int value", inMethod}},
      {"xsi:nil argument", Configure("<name xsi:nil=\"true\"/>"),
       {"\nAttribute xsi:nil not allowed on element name, which is not nillable.", inMethod}},
   });
}

TEST_F(RequestContextHandlersTest, PropertyFetchNeedsOnePropertyOfTheVersion)
{
   const std::string inFetch = "\nwhile parsing call information for managed property fetch";
   ExpectRefusals({
      {"no prop", Envelope("", Call("Fetch", THIS)), {"\nExpected <prop> tag not found", inFetch}},
      {"two props", Envelope("", Call("Fetch", THIS + "<prop>label</prop><prop>label</prop>")),
       {"\nUnexpected multiple occurrances of property tag", inFetch}},
      {"other element", Envelope("", Call("Fetch", THIS + "<name>label</name>")),
       {"\nUnexpected element tag \"name\" seen", inFetch}},
      {"unknown property", Envelope("", Call("Fetch", THIS + "<prop>nothing</prop>")),
       {"\nUnable to locate property \"nothing\"", inFetch,
        "\nwhile parsing HTTP request before method was determined"}},
      {"property of a later release", Envelope("", Call("Fetch", THIS + "<prop>note</prop>")),
       {"\nAccessor for property \"note\" not visible in version bindtest.version.version1", inFetch,
        "\nwhile parsing HTTP request for method GetNote\non object of type bindtest.Machine"}},
   });
   Request second;
   Read(second, Envelope("", Call("Fetch", THIS + "<prop>note</prop>")), V2());
   EXPECT_TRUE(second.read) << second.log;
}

TEST_F(RequestContextHandlersTest, MethodThatItsVersionDoesNotHaveIsRefused)
{
   Ref<NarrowVersion> narrow(new NarrowVersion());
   Request request;
   Read(request, Envelope("", Call("LaterCall", THIS)), narrow.Get());
   EXPECT_FALSE(request.read);
   EXPECT_TRUE(InOrder(request.log, {"Method \"LaterCall\" is not defined in version \"bindtest.version.narrow\".",
                                     "\nwhile parsing SOAP body",
                                     "\nwhile parsing HTTP request for method later\non object of type "
                                     "bindtest.Machine"}));
}

TEST_F(RequestContextHandlersTest, HeaderEntriesBecomeContextValuesAndVersionUris)
{
   std::string header = "<v:versionURI xmlns:v=\"urn:bindtest\" xsi:type=\"xsd:string\">urn:bindtest/1.0</v:versionURI>"
                        "<h:client xmlns:h=\"urn:h\">cli</h:client>"
                        "<h:note xmlns:h=\"urn:h\">ab<c>zz<d>yy</d></c>cd</h:note>"
                        "<h:plain xmlns:h=\"urn:h\" xsi:type=\"string\">p</h:plain>"
                        // Typed otherwise without mustUnderstand: left out.
                        "<h:count xmlns:h=\"urn:h\" xsi:type=\"xsd:int\">5</h:count>"
                        // Only the envelope's mustUnderstand counts, and it says 0.
                        "<h:loose xmlns:h=\"urn:h\" h:mustUnderstand=\"1\" soapenv:mustUnderstand=\"0\""
                        " xsi:type=\"xsd:int\">6</h:loose>"
                        "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/x\">\n  </wsse:Security>";
   Request request;
   Read(request, Envelope(header, Call("ResetMachine", THIS)), V1());
   ASSERT_TRUE(request.read) << request.log;
   EXPECT_EQ((std::map<std::string, std::string>{{"urn:bindtest", "urn:bindtest/1.0"}}), request.versionUris);
   EXPECT_EQ("urn:bindtest/1.0", request.ContextValue("versionURI"));
   EXPECT_EQ("cli", request.ContextValue("client"));
   EXPECT_EQ("abcd", request.ContextValue("note"));
   EXPECT_EQ("p", request.ContextValue("plain"));
   EXPECT_EQ("(none)", request.ContextValue("count"));
   EXPECT_EQ("(none)", request.ContextValue("loose"));
   EXPECT_EQ("(none)", request.ContextValue("Security"));
   EXPECT_TRUE(request.securityHeaderSeen);
}

TEST_F(RequestContextHandlersTest, SecurityNamespacesAnywhereInTheHeaderAreSeen)
{
   const std::string wss = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
   struct Case {
      std::string header;
      bool seen;
   };
   const Case cases[] = {
      {"<h:a xmlns:h=\"urn:h\">x</h:a>", false},
      {"<s:a xmlns:s=\"" + wss + "\">x</s:a>", true},
      {"<h:a xmlns:h=\"urn:h\" xmlns:s=\"" + wss + "\" s:Id=\"1\">x</h:a>", true},
      {"<h:a xmlns:h=\"urn:h\"><h:b><s:c xmlns:s=\"http://docs.oasis-open.org/wss\"/></h:b></h:a>", true},
      {"<h:a xmlns:h=\"urn:h\"><h:b><h:c xmlns:s=\"" + wss + "\" s:Id=\"1\"/></h:b></h:a>", true},
      // The 30 characters of the prefix are compared, no fewer.
      {"<s:a xmlns:s=\"http://docs.oasis-open.org/ws\">x</s:a>", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.header);
      Request request;
      Read(request, Envelope(c.header, Call("ResetMachine", THIS)), V1());
      ASSERT_TRUE(request.read) << request.log;
      EXPECT_EQ(c.seen, request.securityHeaderSeen);
   }
   // Inside the body it does not count.
   Request inBody;
   Read(inBody, Envelope("", Call("ConfigureMachine", THIS + "<name xmlns:s=\"" + wss + "\" s:Id=\"1\">n</name>")),
        V1());
   ASSERT_TRUE(inBody.read) << inBody.log;
   EXPECT_FALSE(inBody.securityHeaderSeen);
}

TEST_F(RequestContextHandlersTest, HeaderEntriesThatBreakTheRulesAreRefused)
{
   const std::string inVersionUri = "\nwhile parsing child of SOAP header with local name \"versionURI\"";
   ExpectRefusals({
      {"versionURI typed int",
       WithVersionUri("<v:versionURI xmlns:v=\"urn:bindtest\" xsi:type=\"xsd:int\">1</v:versionURI>"),
       {"xsi type, if present for <versionURI> tag, must be \"string\"", inVersionUri, "\nwhile parsing SOAP header",
        "\nwhile parsing SOAP envelope", "\nwhile parsing HTTP request before method was determined"}},
      {"envelope mustUnderstand over another one saying 0",
       WithVersionUri("<h:a xmlns:h=\"urn:h\" h:mustUnderstand=\"0\" soapenv:mustUnderstand=\"1\""
                      " xsi:type=\"xsd:int\">1</h:a>"),
       {"xsi type, if present for tag with mustUnderstand=1, must be \"string\"",
        "\nwhile parsing child of SOAP header with local name \"a\""}},
      {"envelope mustUnderstand before another one saying 0",
       WithVersionUri("<h:a xmlns:h=\"urn:h\" soapenv:mustUnderstand=\"1\" h:mustUnderstand=\"0\""
                      " xsi:type=\"xsd:boolean\">1</h:a>"),
       {"xsi type, if present for tag with mustUnderstand=1, must be \"string\""}},
      {"other mustUnderstand alone",
       WithVersionUri("<h:a xmlns:h=\"urn:h\" h:mustUnderstand=\"1\" xsi:type=\"xsd:int\">1</h:a>"),
       {"xsi type, if present for tag with mustUnderstand=1, must be \"string\""}},
      {"one local name in two namespaces",
       WithVersionUri("<h:a xmlns:h=\"urn:h\">1</h:a><g:a xmlns:g=\"urn:g\">2</g:a>"),
       {"Unexpected exception from EndContext()", "\nwhile parsing child of SOAP header with local name \"a\""}},
      {"versionURI in two namespaces",
       WithVersionUri("<v:versionURI xmlns:v=\"urn:bindtest\">urn:bindtest/1.0</v:versionURI>"
                      "<w:versionURI xmlns:w=\"urn:w\">urn:w/1.0</w:versionURI>"),
       {"Unexpected exception from EndContext()", inVersionUri}},
      {"string-typed entry with a child",
       WithVersionUri("<h:note xmlns:h=\"urn:h\" xsi:type=\"xsd:string\">a<b/></h:note>"),
       {"\nUnexpected element tag \"b\" seen",
        "\nwhile parsing string child of SOAP header with local name \"note\""}},
      {"security entry with text",
       WithVersionUri("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/x\">hunter2</wsse:Security>"),
       {"\nUnexpected text in SOAP header element \"Security\""}},
   });
   // The entry's text stays out of the log.
   Request secret;
   Read(secret,
        WithVersionUri("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/x\">hunter2</wsse:Security>"),
        V1());
   EXPECT_EQ(std::string::npos, secret.log.find("hunter2")) << secret.log;
}

TEST_F(RequestContextHandlersTest, DeepHeaderEntryIsReadAndReleased)
{
   // No depth limit: the checker chain is as deep as the entry.
   const int depth = 1000000;
   std::string entry = "<h:a xmlns:h=\"urn:h\">x";
   for (int i = 0; i < depth; ++i) {
      entry += "<b>";
   }
   for (int i = 0; i < depth; ++i) {
      entry += "</b>";
   }
   entry += "</h:a>";
   Request request;
   Read(request, Envelope(entry, Call("ResetMachine", THIS)), V1(), INT_MAX, 0);
   ASSERT_TRUE(request.read) << request.log.substr(0, 2000);
   EXPECT_EQ("x", request.ContextValue("a"));
}

} // namespace
