/*
 * Drives a SOAP adapter over loopback HTTP and checks what comes back on the wire: status, header
 * fields, answer bytes, fault contents and log lines. The fixture installs a configuration,
 * registers a fake machine with a fake adapter server and starts an adapter on it; a test then
 * posts an envelope built by the string helpers, through a raw client or through curl. Answer
 * bodies are written to a temporary directory and read by small Python scripts using lxml, so a
 * parser separate from the server judges them. The configuration has to be in place before an
 * adapter is made, and adapters are closed before the machine is unregistered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/SoapFakes.h"
#include "tests/plexo/soap/SoapServerTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;

// Leaves the envelope element open and declares the soapenv, xsd and xsi prefixes, so header and
// body fragments in the tests may use them (xsi:type="xsd:int", for instance) without declaring
// them again.
const char ENVELOPE_OPEN[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const char ENVELOPE_CLOSE[] = "</soapenv:Envelope>\n";

// The header goes in as given, between the envelope tag and the body, so a caller passes a
// complete soapenv:Header element; with the default there is no header element at all. Nothing is
// escaped, which lets tests place malformed markup in either part.
std::string Envelope(const std::string& body, const std::string& header = "")
{
   return ENVELOPE_OPEN + header + "<soapenv:Body>" + body + "</soapenv:Body>" + ENVELOPE_CLOSE;
}

// A call on the served machine with the given children after "_this".
[[maybe_unused]] std::string MachineCall(const std::string& method, const std::string& arguments = "",
                        const std::string& target = SoapServing::MACHINE_ID)
{
   // The method text is used for both the opening and the closing tag, so it must be a bare
   // element name. Arguments are pasted in raw and have to be well-formed unless the test wants
   // otherwise.
   return Envelope("<" + method + " xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">" + target + "</_this>" +
                   arguments + "</" + method + ">");
}

std::string SourcePath(const std::string& name)
{
   return std::string(OVO_SOURCE_DIR) + "/tests/plexo/soap/server/" + name;
}

// Reads in binary, so the bytes arrive unchanged for exact comparison. A file that can't be opened
// gives an empty string rather than an error, and it is the later comparison that shows the
// problem.
std::string ReadFile(const std::string& path)
{
   std::ifstream file(path, std::ios::binary);
   std::stringstream text;
   text << file.rdbuf();
   return text.str();
}

// Every element under the body, depth first, one line each: its path of
// local names, its xsi:type resolved to "{uri}name", its own text, and a
// "type" attribute when it has one. Prefixes never show.
const char ANSWER_READER[] = R"(import sys
from lxml import etree
XSI = '{http://www.w3.org/2001/XMLSchema-instance}type'
root = etree.parse(sys.argv[1]).getroot()
assert root.tag == '{http://schemas.xmlsoap.org/soap/envelope/}Envelope', root.tag
body = root.find('{http://schemas.xmlsoap.org/soap/envelope/}Body')
def walk(element, path):
    name = etree.QName(element)
    path = path + '/' + name.localname
    line = path + ' ns=' + (name.namespace or '')
    kind = element.get(XSI)
    if kind is not None:
        prefix, _, local = kind.rpartition(':')
        line += ' xsi=' + '{' + (element.nsmap.get(prefix or None) or '') + '}' + local
    if element.get('type') is not None:
        line += ' type=' + element.get('type')
    text = (element.text or '').strip()
    if text:
        line += ' text=' + repr(text)
    print(line)
    for child in element:
        walk(child, path)
for child in body:
    walk(child, '')
)";

// The fault's code, the name of its detail's first element ("-" without a
// detail), then its string as it stands.
const char FAULT_READER[] = R"(import sys
from lxml import etree
ENV = '{http://schemas.xmlsoap.org/soap/envelope/}'
fault = etree.parse(sys.argv[1]).getroot().find(ENV + 'Body/' + ENV + 'Fault')
detail = fault.find('detail')
first = '-' if detail is None or len(detail) == 0 else etree.QName(detail[0]).localname
sys.stdout.write(fault.findtext('faultcode') + '|' + first + '|' + (fault.findtext('faultstring') or ''))
)";

// One fault as the tests compare it. The detail holds a local name without its prefix, or "-" when
// the fault has none; the code is "unreadable" when the script's output could not be split, and
// then the text holds that whole output.
struct FaultSeen {
   std::string code;
   std::string detail;
   std::string text;
};

class SoapServerTest : public HttpTest::HttpServiceSuite {
protected:
   // The flag limits the package registration to once per process, even when the suite is set up
   // again in a repeated run. Registration comes before the types are started, and both come
   // before the base suite is set up.
   static void SetUpTestSuite()
   {
      static bool registered = false;
      if (!registered) {
         registered = true;
         Plexo::Schema::RegisterNstestPackage();
      }
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   // Also called by hand in the middle of a test, together with TearDown, so it has to work more
   // than once on one fixture object. The reader script is simply written again under the same
   // name in that case.
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("soapServerTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
      reader_ = directory_.Write("answer.py", ANSWER_READER);
   }

   // Adapters are closed first, so that the machine is unregistered only after they have stopped.
   // The null check covers tests that never call Serve. Putting the empty configuration back keeps
   // one test's limits from reaching the next test in the same process.
   void TearDown() override
   {
      for (const Ref<Plexo::Soap::Adapter>& adapter : adapters_) {
         adapter->Close();
      }
      adapters_.clear();
      if (server_) {
         server_->UnregisterObject(machine_.Get());
      }
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      HttpServiceSuite::TearDown();
   }

   // The server over the configuration: the machine served, "bindtest" added.
   void Serve(const std::string& config = "<ConfigRoot/>")
   {
      // The order matters. Limits are taken from the configuration while the adapter is being
      // made, so a later change would not reach it. The machine and the namespace are both added
      // before Start, so the first request can already find them.
      TypeOpsTest::SetAppConfig(config);
      server_ = new SoapServing::ServingAdapterServer;
      machine_ = new SoapServing::ServedMachine;
      server_->RegisterObject(machine_.Get());
      Ref<Plexo::Soap::Adapter> adapter = MakeAdapter(server_.Get());
      adapter->AddNamespace(NamespaceIndex("bindtest"), nullptr);
      adapter->Start();
   }

   Ref<Plexo::Soap::Adapter> MakeAdapter(Plexo::AdapterServer* server)
   {
      // Creation can throw, for example on a limit that is not a number; nothing has been added to
      // the list by then. An adapter that was made is held in adapters_ and closed by TearDown, so
      // callers may ignore the returned reference.
      Ref<Plexo::Soap::Adapter> adapter = Plexo::Soap::CreateHttpAdapter(
         logger_.Get(), "server-guid", server, directory_.Path(), CreateService(Transport::TCP).Get());
      adapters_.push_back(adapter);
      return adapter;
   }

   static int32_t NamespaceIndex(const char* package)
   {
      return Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(package);
   }

   // The answer to a POST of body on a new connection.
   Answer Post(const std::string& body, const std::vector<std::string>& fields = {})
   {
      RawClient client;
      // An ASSERT macro returns without a value and so can't be used in a function returning
      // Answer. A failed connection is recorded here and the function carries on.
      EXPECT_TRUE(Connect(client));
      client.Send(PostHead(body.size(), fields) + body);
      return client.ReadAnswer();
   }

   // The length is passed apart from the body so that a test can send the body in pieces, or
   // announce more bytes than it has sent so far. Extra fields follow the three standard ones.
   static std::string PostHead(size_t length, const std::vector<std::string>& fields = {})
   {
      std::vector<std::string> all{"Host: 127.0.0.1", "Content-Type: text/xml",
                                   "Content-Length: " + std::to_string(length)};
      all.insert(all.end(), fields.begin(), fields.end());
      return RequestHead("POST", "/sdk", all);
   }

   // What lxml reads in the answer's body.
   std::string ReadTree(const std::string& body)
   {
      // The same file name is used for each answer, so only the latest one is on disk. The
      // script's error output is merged into the result, so a parse error or failed assertion in
      // Python appears in the text that the test prints on a mismatch.
      std::string file = directory_.Write("answer.xml", body);
      return OvoTest::RunCommand("/usr/bin/python3 " + reader_ + " " + file + " 2>&1");
   }

   FaultSeen ReadFault(const std::string& body)
   {
      std::string file = directory_.Write("fault.xml", body);
      std::string script = directory_.Write("fault.py", FAULT_READER);
      std::string seen = OvoTest::RunCommand("/usr/bin/python3 " + script + " " + file + " 2>&1");
      // Only the first two bars separate fields, so bars in the fault string survive. For
      // "ClientFaultCode|-|SOAP body not found" the bars are at 15 and 17: the detail is the one
      // character at 16 and the text starts at 18.
      size_t first = seen.find('|');
      size_t second = seen.find('|', first + 1);
      // With no bar at all, first is npos and first + 1 wraps to 0; the second search then starts
      // at the beginning and finds nothing either. Output that doesn't fit, such as a Python
      // traceback, is handed back as the text so that the failure message shows it.
      if (first == std::string::npos || second == std::string::npos) {
         return {"unreadable", "", seen};
      }
      return {seen.substr(0, first), seen.substr(first + 1, second - first - 1), seen.substr(second + 1)};
   }

   // Members are destroyed in reverse order of declaration, so the directory outlives the adapters
   // that were given its path.
   OvoTest::TempDir directory_;
   std::string reader_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<SoapServing::ServingAdapterServer> server_;
   Ref<SoapServing::ServedMachine> machine_;
   std::vector<Ref<Plexo::Soap::Adapter>> adapters_;
};

// The answers' bytes are kept beside the requests; OVO_UPDATE_GOLDEN=1 rewrites them.
::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& text)
{
   std::string path = SourcePath("answers/" + name);
   // Only the presence of the variable counts; any value, even "0", turns rewriting on. The file
   // is read back and compared after the write, so a write that failed still shows up as a
   // difference.
   if (std::getenv("OVO_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path, std::ios::binary) << text;
   }
   std::string golden = ReadFile(path);
   if (golden != text) {
      return ::testing::AssertionFailure() << name << " differs; answered:\n" << text << "\nkept:\n" << golden;
   }
   return ::testing::AssertionSuccess();
}

// Each request file, posted with curl (no login), answers the kept bytes with
// its status; lxml reads each answer on its own.
TEST_F(SoapServerTest, CallsAnswerTheKeptDocuments)
{
   Serve();
   // A null action sends no SOAPAction field. The run member is the name the fake server records
   // for the way it ran the call, and tree lists lines that must appear in the reader's output,
   // not all of that output.
   struct Case {
      const char* request;
      int32_t status;
      const char* run;
      std::vector<std::string> tree;
      const char* action = nullptr;
   };
   // Lines follow the reader's format, with the text in Python's repr form. The FetchLabel text
   // contains both kinds of quote, so repr encloses it in single quotes and puts a backslash
   // before the apostrophe. The answer element is named after the method, not after the request
   // file: FetchLabel is answered by FetchResponse. PowerOnMachine is the one case here that
   // expects RunActivation; the others expect RunActivationPlainResult.
   const Case cases[] = {
      {"PowerOnMachine", 200, "RunActivation",
       {"/PowerOnMachineResponse ns=urn:bindtest",
        "/PowerOnMachineResponse/returnval ns=urn:bindtest text='3'"}},
      {"PowerOnMachine_Task", 200, "RunActivationPlainResult",
       {"/PowerOnMachine_TaskResponse/returnval ns=urn:bindtest xsi={urn:zeb25}ManagedObjectReference "
        "type=BindTask text='task-7'"}},
      {"FetchLabel", 200, "RunActivationPlainResult",
       {"/FetchResponse/returnval ns=urn:bindtest xsi={http://www.w3.org/2001/XMLSchema}string "
        "text='<&\\'\"%07 label'"}},
      {"ConfigureMachine", 200, "RunActivationPlainResult",
       {"/ConfigureMachineResponse/returnval ns=urn:bindtest",
        "/ConfigureMachineResponse/returnval/text ns=urn:bindtest text='disk & net/inner'",
        "/ConfigureMachineResponse/returnval/numbers ns=urn:bindtest text='4'",
        "/ConfigureMachineResponse/returnval/numbers ns=urn:bindtest text='8'",
        "/ConfigureMachineResponse/returnval/owner ns=urn:bindtest xsi={urn:zeb25}ManagedObjectReference "
        "type=BindMachine text='m-1'"}},
      {"ConfigureMachineFault", 500, "RunActivationPlainResult",
       {"/Fault ns=http://schemas.xmlsoap.org/soap/envelope/", "/Fault/faultcode ns= text='ServerFaultCode'",
        "/Fault/faultstring ns= text='declared <fault>'",
        "/Fault/detail/BindDeclaredFault ns=urn:bindtest xsi={urn:bindtest}BindDeclared",
        "/Fault/detail/BindDeclaredFault/code ns=urn:bindtest text='7'"}},
      {"CurrentMode", 200, "RunActivationPlainResult",
       {"/CurrentModeResponse/returnval ns=urn:bindtest text='inUse'"}},
      {"ListNames", 200, "RunActivationPlainResult",
       {"/ListNamesResponse/returnval ns=urn:bindtest text='one'",
        "/ListNamesResponse/returnval ns=urn:bindtest text='two'"}},
      {"IdentifyMachine", 200, "RunActivationPlainResult",
       {"/IdentifyMachineResponse/returnval ns=urn:bindtest xsi={http://www.w3.org/2001/XMLSchema}int text='42'"}},
      {"ResetMachine", 200, "RunActivationPlainResult", {"/ResetMachineResponse ns=urn:bindtest"}},
      {"SelectRelease", 200, "RunActivationPlainResult",
       {"/SelectReleaseResponse/returnval ns=urn:infra text='1.0'"}, "urn:infra/1.0"},
      {"SelectReleaseNone", 200, "RunActivationPlainResult", {"/SelectReleaseResponse ns=urn:infra"},
       "urn:infra/1.0"},
      {"UnknownObject", 500, "RunActivationPlainResult",
       {"/Fault/detail/ManagedObjectNotFoundFault ns=urn:bindtest xsi={urn:zeb25}ManagedObjectNotFound",
        "/Fault/detail/ManagedObjectNotFoundFault/obj ns=urn:zeb25 xsi={urn:zeb25}ManagedObjectReference "
        "type=BindMachine text='m-404'"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      std::string headers = directory_.File("headers.txt");
      std::string body = directory_.File("body.xml");
      // The body and the head go to separate files, so the body can be compared byte for byte and
      // the head searched as text. Both files are reused from one case to the next.
      std::string arguments = "-o " + body + " -D " + headers + " -H 'Content-Type: text/xml'";
      if (c.action != nullptr) {
         // The URI is sent inside double quotes as part of the field value; the single quotes
         // around the whole field are for the shell.
         arguments += std::string(" -H 'SOAPAction: \"") + c.action + "\"'";
      }
      // With --data-binary curl sends the file as it stands, while plain -d would drop its line
      // breaks.
      arguments += " --data-binary @" + SourcePath(std::string("requests/") + c.request + ".xml") + " " +
                   Url(Transport::TCP, "/sdk");
      std::string output = Curl(Transport::TCP, arguments);
      // Body and head are redirected to files, so any text left here is a message from curl
      // itself.
      EXPECT_EQ("", output);
      std::string head = ReadFile(headers);
      EXPECT_NE(std::string::npos, head.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << head;
      EXPECT_NE(std::string::npos, head.find("Content-Type: text/xml; charset=utf-8\r\n")) << head;
      EXPECT_NE(std::string::npos, head.find("Cache-Control: no-cache\r\n")) << head;
      std::string answer = ReadFile(body);
      // The byte comparison catches any change in the output, and the tree check below confirms
      // that it also means the right thing. A golden file rewritten with wrong contents would
      // therefore still fail on the expected lines.
      EXPECT_TRUE(MatchesGolden(std::string(c.request) + ".xml", answer));
      std::string tree = ReadTree(answer);
      for (const std::string& line : c.tree) {
         // The added line break anchors the end of the line, so an element expected without text
         // doesn't match one that has some. The order of the lines is not checked.
         EXPECT_NE(std::string::npos, tree.find(line + "\n")) << line << "\nin:\n" << tree;
      }
      EXPECT_EQ(c.run, server_->LastRun());
   }
}

// The smallest call that succeeds, addressed to the served machine m-1. It is a literal rather
// than a MachineCall so that it can be joined with other constants and cut into pieces.
const char RESET_CALL[] = "<ResetMachine xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">m-1</_this></ResetMachine>";

// Refused requests: before the method element chose the version the plain
// fault element; from there on InvalidRequest, and the connection closes.
TEST_F(SoapServerTest, RefusedRequestsAnswerTheFaultOfTheirStage)
{
   Serve();
   // The body never refers to these entities. The expected fault names lol, the first one
   // declared, so the refusal has to come at the declaration and not from the size of an
   // expansion.
   const std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;"
                              "&lol;&lol;&lol;&lol;\"><!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;"
                              "&lol2;&lol2;&lol2;\">]>";
   // The text is a fragment to be found in the fault string, which lets a case leave out a part
   // that varies, such as the version name after "Nope in ".
   struct Case {
      const char* name;
      std::string body;
      std::vector<std::string> fields;
      const char* code;
      const char* detail;
      const char* text;
   };
   const std::string header = "<soapenv:Header>";
   // The expected code shows how far the request got. A body placed before its header has already
   // shown its method element, so it gets InvalidRequestFault, while a missing body gets the plain
   // ClientFaultCode without a detail. Replacing zero characters at "<_this" inserts <x/> in front
   // of it. In the mustUnderstand case the first entry, marked 0, must be passed over, and the
   // second, marked 1 and typed int, causes the fault. A lone quote in SOAPAction is not stripped
   // and comes back inside the message.
   const Case cases[] = {
      {"body before header",
       ENVELOPE_OPEN + std::string("<soapenv:Body>") + RESET_CALL + "</soapenv:Body><soapenv:Header/>" +
          ENVELOPE_CLOSE,
       {}, "ServerFaultCode", "InvalidRequestFault", "SOAP header should be before SOAP body"},
      {"header only", ENVELOPE_OPEN + std::string("<soapenv:Header/>") + ENVELOPE_CLOSE, {}, "ClientFaultCode", "-",
       "SOAP body not found"},
      {"two method elements", Envelope(std::string(RESET_CALL) + RESET_CALL), {}, "ServerFaultCode",
       "InvalidRequestFault", "multiple request method tags found"},
      {"element before _this", MachineCall("ResetMachine").replace(MachineCall("ResetMachine").find("<_this"), 0, "<x/>"),
       {}, "ServerFaultCode", "InvalidRequestFault", "Got <x> tag when expecting <_this> tag"},
      {"parameters out of order", MachineCall("ConfigureMachine", "<sizes>1</sizes><name>n</name>"), {},
       "ServerFaultCode", "InvalidRequestFault", "Required parameter name is missing"},
      {"parameter twice", MachineCall("PowerOnMachine", "<force>true</force><force>false</force>"), {},
       "ServerFaultCode", "InvalidRequestFault", "Single field force provided multiple times"},
      {"unknown method", Envelope("<Nope xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">m-1</_this></Nope>"), {},
       "ServerFaultCode", "InvalidRequestFault", "Unable to resolve WSDL method name Nope in "},
      {"method not in the version",
       Envelope("<LaterCall xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">m-1</_this></LaterCall>"),
       {"SOAPAction: \"urn:bindtest/1.0\""}, "ServerFaultCode", "InvalidRequestFault",
       "Unable to resolve WSDL method name LaterCall in bindtest (bindtest.version.version1)"},
      {"versionURI typed int",
       Envelope(RESET_CALL, header + "<versionURI xmlns=\"urn:bindtest\" xsi:type=\"xsd:int\">urn:bindtest/1.0"
                                     "</versionURI></soapenv:Header>"),
       {}, "ClientFaultCode", "-", "xsi type, if present for <versionURI> tag, must be \"string\""},
      {"mustUnderstand entry not a string",
       Envelope(RESET_CALL, header + "<a xmlns=\"urn:x\" soapenv:mustUnderstand=\"0\">1</a>"
                                     "<b xmlns=\"urn:x\" xsi:type=\"xsd:int\" soapenv:mustUnderstand=\"1\">2</b>"
                                     "</soapenv:Header>"),
       {}, "ClientFaultCode", "-", "xsi type, if present for tag with mustUnderstand=1, must be \"string\""},
      {"unsupported versionURI",
       Envelope(RESET_CALL, header + "<versionURI xmlns=\"urn:bindtest\">urn:bindtest/9.9</versionURI>"
                                     "</soapenv:Header>"),
       {}, "VersionMismatchFaultCode", "-", "Unsupported version URI \"urn:bindtest/9.9\""},
      {"unsupported SOAPAction", Envelope(RESET_CALL), {"SOAPAction: \"urn:bindtest/9.9\""},
       "VersionMismatchFaultCode", "-", "Unsupported version URI \"urn:bindtest/9.9\""},
      {"lone quote", Envelope(RESET_CALL), {"SOAPAction: \""}, "VersionMismatchFaultCode", "-",
       "Unsupported version URI \"\"\""},
      {"no namespace", Envelope("<ResetMachine><_this type=\"BindMachine\">m-1</_this></ResetMachine>"), {},
       "ClientFaultCode", "-", "Unspecified namespace in content of SOAP Body"},
      {"unserved namespace", Envelope("<ResetMachine xmlns=\"urn:nope\"/>"), {}, "ClientFaultCode", "-",
       "Unsupported namespace \"urn:nope\" in content of SOAP body"},
      {"internal entity", "<!DOCTYPE e [<!ENTITY a \"b\">]>" + Envelope(RESET_CALL), {}, "ClientFaultCode", "-",
       "entity definition rejected for a - no entity definitions are allowed"},
      {"external entity", "<!DOCTYPE e [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>" + Envelope(RESET_CALL), {},
       "ClientFaultCode", "-", "entity definition rejected for ext - no entity definitions are allowed"},
      {"billion laughs", laughs + Envelope(RESET_CALL), {}, "ClientFaultCode", "-",
       "entity definition rejected for lol - no entity definitions are allowed"},
      {"nil argument", MachineCall("PowerOnMachine", "<force xsi:nil=\"true\"/>"), {}, "ServerFaultCode",
       "InvalidRequestFault", "nil"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case needs a connection of its own because a refusal may close it. The client is kept
      // here, rather than using Post, so that the close can be observed after the answer.
      RawClient client;
      ASSERT_TRUE(Connect(client));
      client.Send(PostHead(c.body.size(), c.fields) + c.body);
      Answer answer = client.ReadAnswer();
      EXPECT_EQ(500, answer.status) << answer.raw;
      FaultSeen fault = ReadFault(answer.body);
      EXPECT_EQ(c.code, fault.code) << fault.text;
      EXPECT_EQ(c.detail, fault.detail);
      EXPECT_NE(std::string::npos, fault.text.find(c.text)) << fault.text;
      // The conversion to std::string makes this a comparison of contents; two const char pointers
      // would be compared by address.
      if (std::string(c.detail) == "InvalidRequestFault") {
         EXPECT_EQ("close", answer.Field("Connection"));
         EXPECT_TRUE(client.WaitForClose());
      }
   }
}

// A call padded with blanks inside the envelope to length bytes.
std::string PaddedCall(size_t length)
{
   std::string body = Envelope(RESET_CALL);
   // The blanks go between the end of the body and the end of the envelope, where whitespace
   // carries no meaning, so the call stays the same and only its size changes.
   size_t close = body.rfind("</soapenv:Envelope>");
   // The length must be at least that of the bare call. The subtraction below is unsigned, and
   // this check records a failure without stopping the function.
   EXPECT_LE(body.size(), length);
   body.insert(close, std::string(length - body.size(), ' '));
   return body;
}

// The body limits and element limits of the configuration, over the wire;
// an unauthenticated caller gets its own limit until it logs in.
TEST_F(SoapServerTest, ConfiguredLimitsRefuseTheRequestsThatBreakThem)
{
   struct Case {
      const char* name;
      std::string config;
      std::string body;
      int32_t status;
      const char* text;
   };
   const std::string soapRequest = "<ConfigRoot><plexo><soapRequest>";
   const std::string end = "</soapRequest></plexo></ConfigRoot>";
   // Its measures set the limits below. The deepest path is Envelope, Body, ConfigureMachine,
   // record, text, which makes a depth of 5. The elements are those five plus _this, name and
   // serial, which makes 8. Adding an element here means changing maxDepth or maxElements in the
   // cases.
   const std::string deep = MachineCall("ConfigureMachine", "<name>n</name><record><text>t</text><serial>1</serial></record>");
   // The limits are inclusive: 1000 bytes pass a limit of 1000 and 1001 do not; depth 5 and 8
   // elements pass, while limits of 4 and 7 refuse the same document. A maxDocSize of 0 means no
   // limit, shown with 300000 bytes. The last case sets only the general maxNodes, which has to
   // apply when soapRequest gives no element limit of its own.
   const Case cases[] = {
      {"at the body limit", soapRequest + "<maxDocSize>1000</maxDocSize>" + end, PaddedCall(1000), 200, ""},
      {"over the body limit", soapRequest + "<maxDocSize>1000</maxDocSize>" + end, PaddedCall(1001), 500,
       "Length of HTTP request body exceeds configured maximum; 1001 > 1000\nlast buffer read:\n("},
      {"no body limit", soapRequest + "<maxDocSize>0</maxDocSize>" + end, PaddedCall(300000), 200, ""},
      {"at the depth limit", soapRequest + "<maxDepth>5</maxDepth>" + end, deep, 200, ""},
      {"over the depth limit", soapRequest + "<maxDepth>4</maxDepth>" + end, deep, 500, "depth"},
      {"at the element limit", soapRequest + "<maxElements>8</maxElements>" + end, deep, 200, ""},
      {"over the element limit", soapRequest + "<maxElements>7</maxElements>" + end, deep, 500, "element"},
      {"element limit from the document settings",
       "<ConfigRoot><lattix><xml><doc><maxNodes>7</maxNodes></doc></xml></lattix></ConfigRoot>", deep, 500,
       "element"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Serve(c.config);
      Answer answer = Post(c.body);
      EXPECT_EQ(c.status, answer.status) << answer.body;
      if (c.status == 500) {
         FaultSeen fault = ReadFault(answer.body);
         EXPECT_NE(std::string::npos, fault.text.find(c.text)) << fault.text;
         // The refused part's bytes stay out of the answer.
         EXPECT_EQ(std::string::npos, fault.text.find("ResetMachine")) << fault.text;
      }
      // Takes down this case's adapter and starts the fixture afresh, as limits are fixed once an
      // adapter exists. The SetUp after the last case balances the TearDown that the framework
      // runs at the end of the test.
      TearDown();
      SetUp();
   }
}

TEST_F(SoapServerTest, UnauthenticatedCallersHaveTheirOwnBodyLimit)
{
   Serve("<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>65536</maxUnauthenticatedDocSize>"
         "</soapRequest></plexo></ConfigRoot>");
   // One byte over the configured 65536, so the refusal reports 65537 > 65536.
   std::string large = PaddedCall(65537);
   Answer refused = Post(large);
   EXPECT_EQ(500, refused.status);
   EXPECT_NE(std::string::npos, ReadFault(refused.body).text.find("65537 > 65536"));

   Answer login = Post(ReadFile(SourcePath("requests/LogInMachine.xml")));
   ASSERT_EQ(200, login.status) << login.body;
   std::string cookie = login.Field("Set-Cookie");
   ASSERT_NE(std::string::npos, cookie.find(Plexo::Soap::SOAP_SESSION_COOKIE)) << login.head;
   // Keeps only the name=value pair, since the attributes after the first semicolon are not sent
   // back by a client. Without a semicolon find gives npos and the whole value is kept.
   cookie = cookie.substr(0, cookie.find(';'));
   // The same bytes pass with the session cookie and are refused again without it. Each Post opens
   // a new connection, so the cookie alone makes the difference, and the earlier login doesn't
   // raise the limit for other callers.
   EXPECT_EQ(200, Post(large, {"Cookie: " + cookie}).status);
   EXPECT_EQ(500, Post(large).status);
}

// The dispatcher reads the body as it comes, in parts of any size.
TEST_F(SoapServerTest, BodyReadInPartsOfAnySize)
{
   Serve();
   std::string body = ReadFile(SourcePath("requests/ConfigureMachine.xml"));
   Answer whole = Post(body);
   ASSERT_EQ(200, whole.status);

   RawClient client;
   ASSERT_TRUE(Connect(client));
   client.Send(PostHead(body.size()));
   // One byte per send may put a part boundary inside any tag, attribute or entity. The answer
   // must equal the one for the body sent in one piece, so no parser state may be lost between
   // parts.
   for (char octet : body) {
      ASSERT_TRUE(client.Send(std::string(1, octet)));
   }
   Answer trickled = client.ReadAnswer();
   EXPECT_EQ(200, trickled.status);
   EXPECT_EQ(whole.body, trickled.body);
}

// A request refused at its start is answered while the client still sends;
// the connection then closes, and nothing of the rest is taken as a request.
TEST_F(SoapServerTest, EarlyRefusalIsAnsweredBeforeTheBodyEnds)
{
   Serve();
   std::string start = Envelope("<ResetMachine xmlns=\"urn:nope\"/>");
   // The blanks make the envelope longer than the 8500 bytes sent first. That first part contains
   // the refused method element but not the end of the envelope.
   start.insert(start.rfind("</soapenv:Envelope>"), std::string(9000, ' '));
   // The tail is a whole request of its own.
   std::string tail = PostHead(std::string(Envelope(RESET_CALL)).size()) + Envelope(RESET_CALL);
   RawClient client;
   ASSERT_TRUE(Connect(client));
   // The announced length covers the envelope and the tail, so the server still expects more bytes
   // when it meets the unserved namespace. An answer at this point proves that it doesn't wait for
   // the whole body.
   client.Send(PostHead(start.size() + tail.size()) + start.substr(0, 8500));
   Answer answer = client.ReadAnswer();
   EXPECT_EQ(500, answer.status);
   EXPECT_EQ("ClientFaultCode", ReadFault(answer.body).code);
   EXPECT_EQ("close", answer.Field("Connection"));
   // Whether this send succeeds is not checked, since the server may already have closed its side.
   client.Send(start.substr(8500) + tail);
   std::string rest;
   EXPECT_TRUE(client.WaitForClose(&rest));
   // The tail is a complete, valid request. If the server took the leftover bytes as a new request
   // on this connection, a second status line would turn up here.
   EXPECT_EQ(std::string::npos, rest.find("HTTP/1.1")) << rest;
}

// The whole request text reaches the call only with a WS-Security header.
TEST_F(SoapServerTest, RequestTextGoesWithAWsSecurityHeaderOnly)
{
   Serve();
   const std::string plain = Envelope(RESET_CALL);
   // The Security element is empty: its presence is enough for the text to be passed on, whatever
   // it contains.
   const std::string secured = Envelope(
      RESET_CALL, "<soapenv:Header><Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                  "oasis-200401-wss-wssecurity-secext-1.0.xsd\"></Security></soapenv:Header>");
   // The plain call goes first, while no text from a secured call can have been recorded. The
   // secured text is then compared whole, so it has to arrive with its header and exact bytes.
   ASSERT_EQ(200, Post(plain).status);
   EXPECT_EQ("", server_->LastRequestText());
   ASSERT_EQ(200, Post(secured).status);
   EXPECT_EQ(secured, server_->LastRequestText());
}

// What the run throws before or around the call: a fault goes as itself,
// anything else as SystemError "Internal error" with its message.
TEST_F(SoapServerTest, FailuresOfTheRunAreAnsweredAsFaults)
{
   Serve();
   struct Case {
      const char* target;
      const char* detail;
      const char* text;
   };
   const Case cases[] = {
      {SoapServing::REFUSING_ID, "InvalidArgumentFault", "refused before the call"},
      {SoapServing::BROKEN_ID, "SystemErrorFault", "adapter broke"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Answer answer = Post(MachineCall("ResetMachine", "", c.target));
      EXPECT_EQ(500, answer.status);
      FaultSeen fault = ReadFault(answer.body);
      EXPECT_EQ("ServerFaultCode", fault.code);
      EXPECT_EQ(c.detail, fault.detail);
      // An exact match, not a fragment: the thrown message must arrive as the fault string with
      // nothing added.
      EXPECT_EQ(c.text, fault.text);
   }
   // For the other kind of exception two texts are kept apart: the fault string carries the thrown
   // message, "adapter broke", while the reason inside the detail is the fixed "Internal error".
   std::string tree = ReadTree(Post(MachineCall("ResetMachine", "", SoapServing::BROKEN_ID)).body);
   EXPECT_NE(std::string::npos, tree.find("/Fault/detail/SystemErrorFault/reason ns=urn:zeb25 text='Internal error'"))
      << tree;
}

// Requests waiting for their bodies hold no thread: with fewer workers than
// the 64 connections that each hold half an envelope, another call is answered.
TEST_F(SoapServerTest, HalfSentRequestsHoldNoThread)
{
   Serve();
   Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
   Lattix::System::ThreadPool::Limits limits;
   pool->GetLimits(limits);
   // Fewer threads than waiting requests, or the test shows nothing.
   ASSERT_LT(limits.taskMax + limits.ioMax, 64);
   const std::string body = Envelope(RESET_CALL);
   std::vector<std::unique_ptr<RawClient>> waiting;
   for (int i = 0; i < 64; ++i) {
      waiting.emplace_back(new RawClient);
      ASSERT_TRUE(Connect(*waiting.back()));
      // The full length is announced but only half of the body sent, so each request stays open
      // with the server waiting for the rest.
      waiting.back()->Send(PostHead(body.size()) + body.substr(0, body.size() / 2));
   }
   // Made while all 64 requests are still incomplete; it can be answered only if they leave a
   // worker free.
   Answer answer = Post(body);
   EXPECT_EQ(200, answer.status);
   for (auto& client : waiting) {
      // Starts at the index where the first half ended, so the parts join without a gap for odd
      // sizes too: 401 bytes split into 200 and 201. All the halves are sent before any answer is
      // read, so the requests finish together.
      client->Send(body.substr(body.size() / 2));
   }
   for (auto& client : waiting) {
      EXPECT_EQ(200, client->ReadAnswer().status);
   }
}

// Looks up an object by its service id in the application. The reference starts out null, so
// callers should test it before relying on it.
Ref<Lattix::Object> ServedObject(const std::string& id)
{
   Ref<Lattix::Object> object;
   Lattix::Service::GetApp()->GetService(id, object);
   return object;
}

// A namespace adds its served range and its further version, each with the
// internal counterpart; the current one and its counterpart become defaults.
TEST_F(SoapServerTest, AdapterRegistersTheNamespaceVersions)
{
   // A local server is enough, as no call is made and no machine is needed. The fixture's server_
   // stays null and TearDown skips the unregistering.
   Ref<SoapServing::ServingAdapterServer> server(new SoapServing::ServingAdapterServer);
   // The watch has to exist before the namespace is added, because the line it looks for is logged
   // during that step.
   HttpTest::LogWatch log;
   Ref<Plexo::Soap::Adapter> adapter = MakeAdapter(server.Get());
   int32_t index = NamespaceIndex("nstest");
   adapter->AddNamespaceWithDefault(index, true, nullptr);
   EXPECT_NE("", log.LineWith("No unauthenticated fault factory configured for namespace; 'nstest'"));
   // A namespace can be added to an adapter only once; the second attempt throws instead of
   // replacing the first.
   EXPECT_THROW(adapter->AddNamespaceWithDefault(index, true, nullptr), Lattix::AlreadyExistsException);

   // Every version of the namespace, each asked for by its URI in a header entry.
   Plexo::Soap::PlexoSoapRequestHandler* handler = adapter->GetRequestHandler();
   const Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->GetEntry(index);
   // Gathers candidates from the namespace map itself: the official version of each ordinal with
   // its internal counterpart, then the feature versions. The list is wider than what is expected
   // to be served, so the comparison further down also catches a version that should have been
   // left out.
   std::vector<Plexo::Version*> all;
   for (int32_t ordinal = 0; ordinal < entry->ordinalCount; ++ordinal) {
      all.push_back(entry->officialByOrdinal[ordinal]);
      all.push_back(entry->officialByOrdinal[ordinal]->GetInternalVersion());
   }
   for (Plexo::Version* feature : entry->featureVersions.GetVersions()) {
      all.push_back(feature);
   }
   std::set<std::string> served;
   for (Plexo::Version* version : all) {
      // The probe is made only to work out the URI for this version; it is not given to the
      // handler.
      Ref<Plexo::Soap::SupportedVersion> probe(new Plexo::Soap::SupportedVersion(version, logger_.Get()));
      std::string uri;
      probe->GetVersionUri(uri);
      Ref<Plexo::Version> chosen;
      Ref<Lattix::Service::Logger> versionLogger;
      std::string why;
      bool unsupported = false;
      // The URI stands in for a header entry, and the namespace, request and reply are left empty,
      // so the choice rests on the header alone. A false result means only that the adapter
      // doesn't serve this version.
      if (handler->SelectVersion({uri, true}, "", nullptr, nullptr, chosen, versionLogger, why, unsupported)) {
         EXPECT_EQ(version, chosen.Get());
         // An internal version gets a suffix so that the set can tell it from its official
         // counterpart. Being a set, it also merges candidates that were gathered twice.
         served.insert(version->GetName() + (version->IsInternal() ? " internal" : ""));
      }
   }
   const std::set<std::string> expected{
      "nstest.version.further",  "nstest.version.further internal",  "nstest.version.version1",
      "nstest.version.version1 internal", "nstest.version.version2", "nstest.version.version2 internal",
      "nstest.version.version3", "nstest.version.version3 internal"};
   EXPECT_EQ(expected, served);

   // An unknown action falls back to the namespace's default, official and internal.
   for (Plexo::Version* version : {entry->officialByOrdinal[entry->defaultIndex],
                                   static_cast<Plexo::Version*>(
                                      entry->officialByOrdinal[entry->defaultIndex]->GetInternalVersion())}) {
      Ref<Plexo::Soap::SupportedVersion> probe(new Plexo::Soap::SupportedVersion(version, logger_.Get()));
      std::string key;
      probe->GetNamespaceKey(key);
      // The action names a served namespace with a version 0.0 that doesn't exist there. No header
      // entry is given, so the handler has only the action and the namespace key, and must fall
      // back to the default of that key.
      Ref<SoapFakes::FakeRequest> request(new SoapFakes::FakeRequest(Lattix::Optional<std::string>(key + "/0.0")));
      Ref<SoapFakes::FakeReply> reply(new SoapFakes::FakeReply);
      Ref<Plexo::Version> chosen;
      Ref<Lattix::Service::Logger> versionLogger;
      std::string why;
      bool unsupported = false;
      EXPECT_TRUE(handler->SelectVersion({}, key, request.Get(), reply.Get(), chosen, versionLogger, why,
                                         unsupported))
         << why;
      EXPECT_EQ(version, chosen.Get());
   }
}

// The version-namespace objects are made once per process, whatever the
// number of adapters.
TEST_F(SoapServerTest, NamespaceObjectsAreServedOnce)
{
   Ref<SoapServing::ServingAdapterServer> server(new SoapServing::ServingAdapterServer);
   MakeAdapter(server.Get());
   // Holding this reference keeps the first object alive, so its address can't be reused by
   // another object. Equal pointers after the second adapter is made therefore mean that it really
   // is the same object.
   Ref<Lattix::Object> first = ServedObject("infra-pandl-ns");
   ASSERT_FALSE(first.IsNull());
   MakeAdapter(server.Get());
   EXPECT_EQ(first.Get(), ServedObject("infra-pandl-ns").Get());
}

// The adapter that makes its own HTTP service on a listening socket.
TEST_F(SoapServerTest, AdapterOnASocketServesCalls)
{
   Ref<SoapServing::ServingAdapterServer> server(new SoapServing::ServingAdapterServer);
   Ref<SoapServing::ServedMachine> machine(new SoapServing::ServedMachine);
   server->RegisterObject(machine.Get());
   // The test supplies the listening socket, so the client connects to its port directly and not
   // through the fixture's Connect, which knows only the suite's own service.
   Ref<Lattix::System::TCPServerSocket> listener = OvoTest::MakeServer();
   uint16_t port = OvoTest::ListenOnLoopback(listener.Get());
   Ref<Plexo::Soap::Adapter> adapter =
      Plexo::Soap::CreateHttpAdapterOnSocket(logger_.Get(), "server-guid", server.Get(), listener.Get(), "");
   // MakeAdapter is not used here, so the adapter is added to the list by hand; otherwise TearDown
   // would not close it.
   adapters_.push_back(adapter);
   adapter->AddNamespace(NamespaceIndex("bindtest"), nullptr);
   adapter->Start();
   const std::string body = Envelope(RESET_CALL);
   RawClient client;
   ASSERT_TRUE(client.ConnectTcp(port));
   client.Send(PostHead(body.size()) + body);
   Answer answer = client.ReadAnswer();
   EXPECT_EQ(200, answer.status) << answer.raw;
   EXPECT_NE(std::string::npos, answer.body.find("<ResetMachineResponse xmlns=\"urn:bindtest\">"));
   // TearDown unregisters only the fixture's own machine, so this local one is removed here.
   server->UnregisterObject(machine.Get());
}

// A document limit that is not a whole number makes no adapter.
TEST_F(SoapServerTest, BadLimitMakesNoAdapter)
{
   TypeOpsTest::SetAppConfig(
      "<ConfigRoot><plexo><soapRequest><maxDepth>deep</maxDepth></soapRequest></plexo></ConfigRoot>");
   Ref<SoapServing::ServingAdapterServer> server(new SoapServing::ServingAdapterServer);
   // A try block instead of EXPECT_THROW, because the message is checked as well. An exception of
   // another type passes through and is reported as a failure by the test framework.
   try {
      MakeAdapter(server.Get());
      ADD_FAILURE() << "an adapter was made";
   } catch (const Lattix::NumberFormatException& refusal) {
      EXPECT_EQ("Config Value not an integer", refusal.GetMessage());
   }
}

// Many keep-alive clients at once, mixing results, faults, oversized and
// malformed bodies: every answer is the one its request asks for.
TEST_F(SoapServerTest, ConcurrentClientsEachGetTheirOwnAnswers)
{
   // The limit lies one byte under the padded body used in the loop, while the small calls stay
   // well below it.
   Serve("<ConfigRoot><plexo><soapRequest><maxDocSize>4096</maxDocSize></soapRequest></plexo></ConfigRoot>");
   const int32_t clients = 32;
   const int32_t calls = 200;
   std::atomic<int32_t> answered{0};
   std::mutex mutex;
   std::vector<std::string> wrong;
   // Worker threads only collect texts under the lock; the main thread turns them into failures
   // after joining. At most ten are kept, so that one common cause doesn't flood the output with
   // up to 6400 entries.
   auto note = [&](const std::string& what) {
      std::lock_guard<std::mutex> hold(mutex);
      if (wrong.size() < 10) {
         wrong.push_back(what);
      }
   };
   auto run = [&](int32_t client) {
      std::unique_ptr<RawClient> connection;
      for (int32_t call = 0; call < calls; ++call) {
         // A connection is kept from call to call as long as the server leaves it open, so results
         // and faults share connections. A new one is opened only after a close or a failed send.
         if (!connection || connection->IsClosed()) {
            connection.reset(new RawClient);
            if (!Connect(*connection)) {
               note("no connection");
               return;
            }
         }
         // The name is unique to client and call, such as c3-17, and is echoed in the successful
         // answers. An answer delivered to the wrong connection, or left over from an earlier
         // call, would not contain it.
         const std::string name = "c" + std::to_string(client) + "-" + std::to_string(call);
         std::string body;
         int32_t status = 500;
         std::string expected;
         // The sum shifts the pattern by one for each client, so different kinds of request are in
         // flight together. Client 3 at call 17 gives 20 % 5 = 0, a plain success. Over 200 calls
         // each remainder occurs 40 times, so each client makes 80 successful calls and 40 of each
         // of the other three kinds.
         switch ((client + call) % 5) {
         case 0:
         case 1:
            body = MachineCall("ConfigureMachine", "<name>" + name + "</name>");
            status = 200;
            expected = "<text>" + name + "</text>";
            break;
         case 2:
            // The served machine answers this particular name with its declared fault.
            body = MachineCall("ConfigureMachine", "<name>fault</name>");
            expected = "<BindDeclaredFault";
            break;
         case 3:
            body = PaddedCall(4097);
            // The body is searched as raw text without an XML parser, so the greater-than sign is
            // expected in its escaped form.
            expected = "4097 &gt; 4096";
            break;
         case 4:
            // The closing tag doesn't match the opening one, so the body is not well-formed XML.
            // Only the presence of a fault is asked for, not its wording.
            body = MachineCall("ConfigureMachine", "<name>" + name + "</nam>");
            expected = "<faultcode>";
            break;
         }
         if (!connection->Send(PostHead(body.size()) + body)) {
            note(name + ": send failed");
            connection.reset();
            // A call that could not be sent is not counted, so it shows up both in the notes and
            // in the total at the end.
            continue;
         }
         Answer answer = connection->ReadAnswer();
         if (!answer.complete || answer.status != status || answer.body.find(expected) == std::string::npos) {
            note(name + ": " + answer.raw.substr(0, 600));
         }
         // Counts wrong answers too. The total tells whether each call got as far as reading an
         // answer, and the notes tell whether that answer was right.
         ++answered;
         // After an announced close the client waits for the server to finish and drops the
         // connection, so that the next call doesn't go out on a dying one.
         if (answer.Field("Connection") == "close") {
            connection->WaitForClose();
            connection.reset();
         }
      }
   };
   std::vector<std::thread> threads;
   for (int32_t client = 0; client < clients; ++client) {
      // Each thread gets its own copy of the lambda, but that copy refers to the counter, the
      // mutex and the list by reference, so the threads must be joined before those locals go out
      // of scope.
      threads.emplace_back(run, client);
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // 32 clients with 200 calls each make 6400. A thread that gave up early for want of a
   // connection lowers the sum.
   EXPECT_EQ(clients * calls, answered.load());
   // Read without the lock, which is fine only because all the writers have been joined.
   for (const std::string& what : wrong) {
      ADD_FAILURE() << what;
   }
}

// The failure line names the request with its secrets hidden; a served call
// is logged with its caller and method.
TEST_F(SoapServerTest, LogLinesHideTheCallersSecrets)
{
   Serve();
   HttpTest::LogWatch log;
   const std::vector<std::string> secrets{"Authorization: Basic dXNlcjpzM2NyZXQ=",
                                          std::string("Cookie: ") + Plexo::Soap::SOAP_SESSION_COOKIE + "=c00kie-s3cret"};
   EXPECT_EQ(500, Post(Envelope("<ResetMachine xmlns=\"urn:nope\"/>"), secrets).status);
   // The log line may be written after the client has its answer, so the test waits for it instead
   // of reading the log at once.
   ASSERT_TRUE(log.WaitForText("req: "));
   std::string failure = log.Text().substr(log.Text().find("Unsupported namespace \"urn:nope\""));
   // The cut runs from the namespace message to 400 characters past the end of the line with "req:
   // ", so header lines logged after that one are examined too.
   failure = failure.substr(0, failure.find("\n", failure.find("req: ")) + 400);
   // The mark must be present as well. Without this check, a log that left out the header fields
   // altogether would satisfy the two checks below.
   EXPECT_NE(std::string::npos, failure.find("(hidden)")) << failure;
   EXPECT_EQ(std::string::npos, failure.find("dXNlcjpzM2NyZXQ=")) << failure;
   EXPECT_EQ(std::string::npos, failure.find("c00kie-s3cret")) << failure;

   EXPECT_EQ(200, Post(Envelope(RESET_CALL)).status);
   // The log shows the method as reset, not under the element name ResetMachine used on the wire.
   EXPECT_TRUE(log.WaitForText("Received soap request from [127.0.0.1]: reset")) << log.Text();
}

} // namespace
