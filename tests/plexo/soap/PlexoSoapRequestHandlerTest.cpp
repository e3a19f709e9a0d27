/*
 * Builds handlers from configuration texts, gives them SOAP documents and checks limits, version
 * choices, log lines and refusals. ReadRequest drives the real parser, whose request handlers call
 * back into SelectVersion, and gathers the results in an Outcome. LimitFor puts its own starter in
 * the dispatcher's place to see the body limit that HandleRequest passes on. The application
 * configuration is shared by the tests and read while a handler is built, so it has to be set
 * before MakeHandler. The feature-state test runs in a child process, since it starts the type
 * system in another mode.
 */
#include "plexo/soap/PlexoSoapRequestHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lattix/main/App.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Session.h"
#include "lattix/main/XmlNode.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/soap/parse/RequestContextHandlers.h"
#include "plexo/soap/parse/SAXLiteParser.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/SoapFakes.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Lattix::Ref;
using Plexo::Version;
using Plexo::Soap::PlexoSoapRequestHandler;
using Plexo::Soap::SupportedVersion;
using SoapFakes::FakeReply;
using SoapFakes::FakeRequest;

const char V1_NAME[] = "bindtest.version.version1";
const char V2_NAME[] = "bindtest.version.version2";

// Both need the types to be started first. The tests compare the returned pointers, which relies
// on a name giving the same object each time.
Version* V1() { return BindingTest::VersionNamed(V1_NAME); }
Version* V2() { return BindingTest::VersionNamed(V2_NAME); }

// What the default logger writes while it lives, at any stage of the
// application (another suite of the program may have started it).
class LogCapture {
public:
   LogCapture()
      : text_(Lattix::CreateStringWriter()), writer_(Lattix::Service::CreateFileLogWriter(text_, 7))
   {
      // The writer is registered under a fixed name and removed by that name, so two captures must
      // not be alive at once. The tests create theirs in separate scopes or one after the other.
      Output()->AddWriter(NAME, writer_);
   }
   ~LogCapture()
   {
      Ref<Lattix::Service::LogWriter> removed;
      Output()->RemoveWriter(NAME, removed);
   }
   // A copy's destructor would remove the writer while the original still captures.
   LogCapture(const LogCapture&) = delete;
   LogCapture& operator=(const LogCapture&) = delete;

   // Takes a snapshot under the writer's lock, so the string is not read while another thread is
   // writing a line. Later lines need another call.
   std::string Text()
   {
      writer_->Lock();
      std::string text = text_->GetString();
      writer_->Unlock();
      return text;
   }

private:
   static constexpr const char* NAME = "handler-test-capture";

   static Ref<Lattix::Service::LogOutput> Output()
   {
      return Lattix::Service::GetDefaultLoggerAtAnyStage()->GetOutput();
   }

   // Must stay declared before writer_, because members are initialized in declaration order and
   // the writer is built from this string writer.
   Ref<Lattix::StringWriter> text_;
   Ref<Lattix::Service::LogWriter> writer_;
};

// The least that SetAuthData needs. LimitFor attaches it to a session to make the handler treat
// that session as authenticated.
class TestAuthData : public Lattix::SessionAuthData, public Lattix::ObjectImpl {
public:
   std::string GetUserName() override { return "tester"; }
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}
};

// What one request's reading through the request document handlers gave,
// with the version chosen by the handler as the dispatcher asks for it.
struct Outcome {
   // True when the parser accepted every piece of the document and its end.
   bool read = false;
   // Holds the refusal, whether it came from the parser or from SelectVersion, since both are
   // given this same string.
   std::string log;
   bool unsupported = false;
   // Stays null when the document is refused before a version is selected.
   Ref<Version> version;
   Ref<Lattix::Service::Logger> logger;
   // The SOAPActions recorded on the reply; the selection tests expect one entry when the default
   // replaced an unknown action and none otherwise.
   std::vector<std::string> applied;
};

// Reads the document as the dispatcher does: a parser with the handler's
// depth and element limits, the request handlers, and the version choice
// from the "versionURI" entry of the method's namespace.
Outcome ReadRequest(PlexoSoapRequestHandler* handler, const std::string& document,
                    const Lattix::Optional<std::string>& soapAction = Lattix::Optional<std::string>())
{
   Outcome outcome;
   Ref<FakeRequest> request(new FakeRequest(soapAction));
   Ref<FakeReply> reply(new FakeReply);
   std::map<std::string, std::string> versionUris;
   Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   bool securityHeaderSeen = false;
   bool bodyReached = false;
   bool synchronous = false;
   std::string methodNamespace;
   Ref<Plexo::ManagedMethod> method;
   Ref<Plexo::MoRef> target;
   Plexo::MethodArguments arguments;
   Plexo::Soap::Parse::ReferenceContext referenceContext;
   // The parse handlers write through these pointers while the parser runs, so the locals named
   // here must outlive root and parser.
   Plexo::Soap::Parse::RequestParts parts = {&versionUris, context.Get(), &securityHeaderSeen, &bodyReached,
                                             &methodNamespace, nullptr, &outcome.version, &method, &synchronous,
                                             &target, &arguments, &referenceContext};
   // Looks up the URI by the method's own namespace, so an entry under "urn:elsewhere" is passed
   // over for a method in "urn:bindtest". The choice then stays empty, and the handler turns to
   // the SOAPAction or the namespace. It is set before root is built from parts.
   parts.selectVersion = [&]() {
      Plexo::Soap::VersionUriChoice choice;
      auto found = versionUris.find(methodNamespace);
      if (found != versionUris.end()) {
         choice.uri = found->second;
         choice.fromHeader = true;
      }
      return handler->SelectVersion(choice, methodNamespace, request.Get(), reply.Get(), outcome.version,
                                    outcome.logger, outcome.log, outcome.unsupported);
   };
   Plexo::Soap::Parse::RequestContextHandler root(parts);
   // The first argument is the buffer size. It has to match the cap on the piece length in the
   // loop below, as memcpy fills the buffer up to that cap.
   Plexo::Soap::Parse::SAXLiteParser parser(8172, handler->GetMaxDepth(), handler->GetMaxElements());
   parser.SetRootContext(&root);
   bool going = true;
   // Feeds the document in pieces: 20000 bytes go as 8172, 8172 and 3656. A refused piece ends the
   // loop, so the parser is not called again after an error.
   for (size_t position = 0; going && position < document.size();) {
      size_t length = std::min(document.size() - position, static_cast<size_t>(8172));
      std::memcpy(parser.GetBuffer(), document.data() + position, length);
      going = parser.ParseBuffer(static_cast<int32_t>(length), false, outcome.log);
      position += length;
   }
   // An empty last buffer tells the parser that the input has ended, which lets it refuse an
   // unfinished document. GetBuffer comes before ParseBuffer here too, though nothing is copied.
   // After a refusal this is skipped, and the log keeps the first error.
   if (going) {
      parser.GetBuffer();
      going = parser.ParseBuffer(0, true, outcome.log);
   }
   outcome.read = going;
   outcome.applied = reply->applied;
   return outcome;
}

const std::string ENVELOPE_START = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                                   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

// An empty header leaves out the Header element altogether, which lowers the element count by one.
// The prolog goes in front of the root, the one place where XML permits a declaration or a
// DOCTYPE.
std::string Envelope(const std::string& header, const std::string& body, const std::string& prolog = "")
{
   std::string document = prolog + ENVELOPE_START;
   if (!header.empty()) {
      document += "<soapenv:Header>" + header + "</soapenv:Header>";
   }
   return document + "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

// The namespace declared on the method element is what the selection sees as the method's
// namespace.
std::string Reset(const std::string& ns = "urn:bindtest")
{
   return "<ResetMachine xmlns=\"" + ns + "\"><_this type=\"BindMachine\">m-1</_this></ResetMachine>";
}

// The entry's own namespace says which methods the URI is meant for; the text is the URI.
std::string VersionUriEntry(const std::string& ns, const std::string& uri)
{
   return "<versionURI xmlns=\"" + ns + "\">" + uri + "</versionURI>";
}

// A header entry holding elements nested to the given depth below it.
std::string NestedEntry(int32_t depth)
{
   // The "deep" element is a level of its own: depth 2 gives deep, n, n, which is three levels
   // below the Header.
   std::string open;
   std::string close;
   for (int32_t level = 0; level < depth; ++level) {
      open += "<n>";
      close = "</n>" + close;
   }
   return "<deep xmlns=\"urn:other\">" + open + close + "</deep>";
}

// A header entry holding the given number of sibling elements.
std::string WideEntry(int32_t count)
{
   // The "wide" element counts too, so a count of 3 adds four elements to the document.
   std::string entry = "<wide xmlns=\"urn:other\">";
   for (int32_t index = 0; index < count; ++index) {
      entry += "<n/>";
   }
   return entry + "</wide>";
}

class PlexoSoapRequestHandlerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      BindingTest::StartTypes();
      try {
         Lattix::Service::CreateApp();
      } catch (const Lattix::AlreadyInitializedException&) {
         // Another suite of the program made it.
      }
   }

   // Starts from an empty configuration, so a test that sets none gets the built-in limits. The
   // logger is opened to its trivia level because SelectionLogsItsSteps looks for lines of that
   // level.
   void SetUp() override
   {
      TypeOpsTest::SetAppConfig("<ConfigRoot/>");
      logger_ = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("SoapRequestHandlerTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
   }

   // The configuration belongs to the application and not to the fixture, so the last case's text
   // would otherwise stay in force for later suites.
   void TearDown() override { TypeOpsTest::SetAppConfig("<ConfigRoot/>"); }

   Ref<PlexoSoapRequestHandler> MakeHandler()
   {
      // The adapter server's header cannot join the parser's in one source (two
      // classes share a name); the handler only hands it on.
      return new PlexoSoapRequestHandler(logger_.Get(), "guid-1", nullptr);
   }

   // Both releases of "bindtest"; the first as the namespace's default when asked.
   Ref<PlexoSoapRequestHandler> MakeServingHandler(bool withDefault)
   {
      // Both releases are in "urn:bindtest", and the second is the one that claims the namespace.
      // A call without any URI therefore gets the second, while the default, used for unknown
      // actions, is the first. The registered versions are kept in the fixture so that a test can
      // compare their loggers, and each call replaces them.
      Ref<PlexoSoapRequestHandler> handler = MakeHandler();
      first_ = new SupportedVersion(V1(), logger_.Get());
      second_ = new SupportedVersion(V2(), logger_.Get());
      handler->AddSupportedVersion(first_.Get());
      handler->AddSupportedVersion(second_.Get());
      if (withDefault) {
         handler->AddDefaultVersion(first_.Get());
      }
      return handler;
   }

   // The body limit HandleRequest gives the dispatcher for a session in the given state.
   int64_t LimitFor(PlexoSoapRequestHandler* handler, bool authenticated)
   {
      // The two kinds of session differ in the auth data alone, which is what the handler is
      // expected to go by.
      Ref<Lattix::Session> session;
      Lattix::CreateSession(authenticated ? "handler-authenticated" : "handler-anonymous", 60000000, session);
      if (authenticated) {
         session->SetAuthData(Ref<TestAuthData>(new TestAuthData).Get());
      }
      // None of the expected limits is -2, so a starter that was not called cannot pass for a real
      // limit.
      int64_t limit = -2;
      int calls = 0;
      // The starter takes the place of the real dispatcher and nothing is parsed. It refers to
      // locals of this call, so a handler that is used again needs a new starter first, as
      // LimitFor sets each time.
      handler->SetDispatcherStarter([&](Plexo::Soap::SoapRequest*, Plexo::Soap::Reply*, Lattix::Session* given,
                                        const std::string& description, PlexoSoapRequestHandler* owner,
                                        int64_t bodyLimit) {
         ++calls;
         EXPECT_EQ(session.Get(), given);
         EXPECT_EQ("X-Forwarded-For: ; UserAgent: t", description);
         EXPECT_EQ(handler, owner);
         limit = bodyLimit;
      });
      Ref<FakeRequest> request(new FakeRequest(Lattix::Optional<std::string>()));
      Ref<FakeReply> reply(new FakeReply);
      handler->HandleRequest(request.Get(), reply.Get(), session.Get(), "X-Forwarded-For: ; UserAgent: t");
      EXPECT_EQ(1, calls);
      return limit;
   }

   Ref<Lattix::Service::Logger> logger_;
   Ref<SupportedVersion> first_;
   Ref<SupportedVersion> second_;
};

// The whole line of the log that holds text, or empty.
std::string LineHolding(const std::string& log, const std::string& text)
{
   // Uses the first match. In "a\nbcd\n" a search for "c" hits at 3, the newline before it is at
   // 1, so the line starts at 2 and "bcd" is returned. On a last line without a newline, find
   // gives npos and substr stops at the end of the log.
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return std::string();
   }
   size_t start = log.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   return log.substr(start, log.find('\n', at) - start);
}

// Checks what the handler takes from each configuration: the two parser limits, the clock
// tolerance and the body limits for both kinds of session.
TEST_F(PlexoSoapRequestHandlerTest, ConfigurationSetsTheLimitsAndTheClockTolerance)
{
   struct Case {
      const char* config;
      int32_t depth;
      int32_t elements;
      int64_t anonymousLimit;
      int64_t authenticatedLimit;
      int64_t clockTolerance;
      // Text of the expected warning, or null when the clock tolerance must not be mentioned in
      // the log at all.
      const char* warning;
   };
   // Without a limit of their own, unauthenticated requests get the general one. When both are set
   // neither caps the other: 65536 stands beside 3000. The older node "lattix/xml/doc" supplies
   // maxNodes for the elements, maxChars for the size and maxDepth for the depth. A bad clock
   // tolerance falls back to 600 with a warning and does not stop construction, unlike a bad
   // limit.
   const Case cases[] = {
      {"<ConfigRoot/>", 100, 500000, 20000000, 20000000, 600, nullptr},
      {"<ConfigRoot><plexo><soapRequest><maxDocSize>3000</maxDocSize><maxDepth>7</maxDepth>"
       "<maxElements>9</maxElements><maxUnauthenticatedDocSize>65536</maxUnauthenticatedDocSize>"
       "</soapRequest></plexo></ConfigRoot>",
       7, 9, 65536, 3000, 600, nullptr},
      {"<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>65536</maxUnauthenticatedDocSize>"
       "</soapRequest></plexo></ConfigRoot>",
       100, 500000, 65536, 20000000, 600, nullptr},
      {"<ConfigRoot><lattix><xml><doc><maxNodes>1000</maxNodes></doc></xml></lattix></ConfigRoot>", 100, 1000,
       20000000, 20000000, 600, nullptr},
      {"<ConfigRoot><lattix><xml><doc><maxChars>400</maxChars><maxDepth>12</maxDepth></doc></xml></lattix>"
       "</ConfigRoot>",
       12, 500000, 400, 400, 600, nullptr},
      // The node "plexo/soapRequest" wins, even without the key.
      {"<ConfigRoot><plexo><soapRequest><maxDepth>5</maxDepth></soapRequest></plexo>"
       "<lattix><xml><doc><maxNodes>1000</maxNodes><maxChars>10</maxChars></doc></xml></lattix></ConfigRoot>",
       5, 500000, 20000000, 20000000, 600, nullptr},
      {"<ConfigRoot><plexo><sso><clockTolerance>0</clockTolerance></sso></plexo></ConfigRoot>", 100, 500000,
       20000000, 20000000, 600, "Invalid plexo/sso/clockTolerance (should be positive integer)"},
      {"<ConfigRoot><plexo><sso><clockTolerance>-5</clockTolerance></sso></plexo></ConfigRoot>", 100, 500000,
       20000000, 20000000, 600, "Invalid plexo/sso/clockTolerance (should be positive integer)"},
      {"<ConfigRoot><plexo><sso><clockTolerance>ten</clockTolerance></sso></plexo></ConfigRoot>", 100, 500000,
       20000000, 20000000, 600, "Invalid plexo/sso/clockTolerance (must be integer value)"},
      {"<ConfigRoot><plexo><sso><clockTolerance>1</clockTolerance></sso></plexo></ConfigRoot>", 100, 500000,
       20000000, 20000000, 1, nullptr},
      {"<ConfigRoot><plexo><sso><clockTolerance>7200</clockTolerance></sso></plexo></ConfigRoot>", 100, 500000,
       20000000, 20000000, 7200, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.config);
      TypeOpsTest::SetAppConfig(c.config);
      // Has to exist before the handler is made, as the clock tolerance warning is written during
      // construction.
      LogCapture log;
      Ref<PlexoSoapRequestHandler> handler = MakeHandler();
      EXPECT_EQ(c.depth, handler->GetMaxDepth());
      EXPECT_EQ(c.elements, handler->GetMaxElements());
      EXPECT_EQ(c.clockTolerance, handler->GetClockTolerance());
      EXPECT_EQ(c.anonymousLimit, LimitFor(handler.Get(), false));
      EXPECT_EQ(c.authenticatedLimit, LimitFor(handler.Get(), true));
      if (c.warning != nullptr) {
         // The level is looked for on the very line that holds the message, so a warning about
         // something else does not satisfy the check.
         EXPECT_NE(std::string::npos, LineHolding(log.Text(), c.warning).find(" warning ")) << log.Text();
      } else {
         EXPECT_EQ(std::string::npos, log.Text().find("clockTolerance")) << log.Text();
      }
      EXPECT_EQ(logger_.Get(), handler->GetLogger());
      EXPECT_EQ("guid-1", handler->GetServerGuid());
   }
}

// A program's own bound in the configuration's defaults: the file's key wins,
// even 0, and a file that names only the older limits node keeps them.
TEST_F(PlexoSoapRequestHandlerTest, ADefaultsTreeBoundsUnauthenticatedRequestsUnlessTheFileSetsTheKey)
{
   struct Case {
      const char* config;
      int64_t anonymousLimit;
      int64_t authenticatedLimit;
   };
   // The bound of 4096 comes from the defaults tree. A 0 in the file overrides it and means no
   // separate bound, so the general 20000000 applies. With maxChars set to 400000, authenticated
   // requests follow the file while unauthenticated ones stay at 4096.
   const Case cases[] = {
      {"<ConfigRoot/>", 4096, 20000000},
      {"<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>65536</maxUnauthenticatedDocSize>"
       "</soapRequest></plexo></ConfigRoot>",
       65536, 20000000},
      {"<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>0</maxUnauthenticatedDocSize>"
       "</soapRequest></plexo></ConfigRoot>",
       20000000, 20000000},
      {"<ConfigRoot><plexo><soapRequest><maxDocSize>3000000</maxDocSize></soapRequest></plexo></ConfigRoot>",
       4096, 3000000},
      {"<ConfigRoot><lattix><xml><doc><maxChars>400000</maxChars></doc></xml></lattix></ConfigRoot>", 4096,
       400000},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.config);
      TypeOpsTest::SetAppConfig(c.config);
      Ref<Lattix::Service::Config> config;
      Plexo::GetAppAccess()->GetConfig(config);
      Ref<Lattix::Service::Config::View> defaults;
      config->GetDefaultsRootView(defaults);
      // Must be set before MakeHandler, since the handler reads its limits while it is being
      // built.
      defaults->Set("plexo/soapRequest/maxUnauthenticatedDocSize", int64_t(4096));
      Ref<PlexoSoapRequestHandler> handler = MakeHandler();
      EXPECT_EQ(c.anonymousLimit, LimitFor(handler.Get(), false));
      EXPECT_EQ(c.authenticatedLimit, LimitFor(handler.Get(), true));
   }
}

// A limit has to be a whole number from its first character to its last; a unit, a fraction, a
// word or an exponent makes the constructor throw.
TEST_F(PlexoSoapRequestHandlerTest, ALimitThatIsNotAWholeNumberFailsConstruction)
{
   const char* configs[] = {
      "<ConfigRoot><plexo><soapRequest><maxDocSize>20MB</maxDocSize></soapRequest></plexo></ConfigRoot>",
      "<ConfigRoot><plexo><soapRequest><maxDepth>1.5</maxDepth></soapRequest></plexo></ConfigRoot>",
      "<ConfigRoot><plexo><soapRequest><maxElements>many</maxElements></soapRequest></plexo></ConfigRoot>",
      "<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>x</maxUnauthenticatedDocSize>"
      "</soapRequest></plexo></ConfigRoot>",
      "<ConfigRoot><lattix><xml><doc><maxNodes>1e3</maxNodes></doc></xml></lattix></ConfigRoot>",
      // Beyond 32 bits for a 32-bit limit.
      "<ConfigRoot><plexo><soapRequest><maxDepth>4294967296</maxDepth></soapRequest></plexo></ConfigRoot>",
   };
   for (const char* config : configs) {
      SCOPED_TRACE(config);
      TypeOpsTest::SetAppConfig(config);
      // The message is the same for every key and does not name the one at fault. An exception of
      // another type is not caught here and fails the test.
      try {
         MakeHandler();
         ADD_FAILURE() << "constructed";
      } catch (const Lattix::NumberFormatException& error) {
         EXPECT_STREQ("Config Value not an integer", error.what());
      }
   }
}

// HandleRequest accepts a null session and treats it like one without auth data. The limit starts
// at 0, so the test also fails if the starter is never called.
TEST_F(PlexoSoapRequestHandlerTest, ARequestWithoutSessionGetsTheUnauthenticatedLimit)
{
   TypeOpsTest::SetAppConfig("<ConfigRoot><plexo><soapRequest><maxUnauthenticatedDocSize>65536"
                             "</maxUnauthenticatedDocSize></soapRequest></plexo></ConfigRoot>");
   Ref<PlexoSoapRequestHandler> handler = MakeHandler();
   int64_t limit = 0;
   handler->SetDispatcherStarter([&](Plexo::Soap::SoapRequest*, Plexo::Soap::Reply*, Lattix::Session*,
                                     const std::string&, PlexoSoapRequestHandler*, int64_t bodyLimit) {
      limit = bodyLimit;
   });
   Ref<FakeRequest> request(new FakeRequest(Lattix::Optional<std::string>()));
   Ref<FakeReply> reply(new FakeReply);
   handler->HandleRequest(request.Get(), reply.Get(), nullptr, "");
   EXPECT_EQ(65536, limit);
}

// Registration uses two keys, the namespace and the version URI, and the exception's text is the
// key that collided.
TEST_F(PlexoSoapRequestHandlerTest, AKeyRegisteredTwiceIsRefusedWithTheKey)
{
   Ref<PlexoSoapRequestHandler> handler = MakeServingHandler(true);
   // This release collides on both its namespace and its URI. The expected text is the namespace,
   // so that key is the one reported.
   Ref<SupportedVersion> again(new SupportedVersion(V2(), logger_.Get()));
   try {
      handler->AddSupportedVersion(again.Get());
      ADD_FAILURE() << "registered twice";
   } catch (const Lattix::AlreadyExistsException& error) {
      EXPECT_STREQ("urn:bindtest", error.what());
   }
   // The first release claims no namespace, so only its URI collides.
   try {
      handler->AddSupportedVersion(Ref<SupportedVersion>(new SupportedVersion(V1(), logger_.Get())).Get());
      ADD_FAILURE() << "registered twice";
   } catch (const Lattix::AlreadyExistsException& error) {
      EXPECT_STREQ("urn:bindtest/1.0", error.what());
   }
   // Defaults are kept by namespace, so the second release collides with the first one's default
   // although their URIs differ.
   try {
      handler->AddDefaultVersion(again.Get());
      ADD_FAILURE() << "default registered twice";
   } catch (const Lattix::AlreadyExistsException& error) {
      EXPECT_STREQ("urn:bindtest", error.what());
   }
   // The maps kept their first entries.
   Outcome byNamespace = ReadRequest(handler.Get(), Envelope("", Reset()));
   ASSERT_TRUE(byNamespace.read) << byNamespace.log;
   EXPECT_EQ(V2(), byNamespace.version.Get());
}

// Covers the order of the choice: the header entry of the method's namespace, then the SOAPAction,
// then the namespace itself.
TEST_F(PlexoSoapRequestHandlerTest, VersionSelection)
{
   using Action = Lattix::Optional<std::string>;
   // MISMATCH and CLIENT are both refusals. They differ in the unsupported flag, which is set for
   // an unknown version URI and left false for a missing or unserved namespace.
   enum Expect { SERVED, MISMATCH, CLIENT };
   struct Case {
      const char* name;
      bool withDefault;
      std::string document;
      Action action;
      Expect expect;
      Version* version;
      // The log's refusal, or the applied SOAPAction for a served request.
      std::string text;
   };
   // A matching pair of quotes is taken off an action, while a lone quote is kept as an id, hence
   // three quotes in its message. The default replaces an unknown id from the action, but not one
   // from the header entry. In the last case the action is judged before the namespace, and the
   // default does not help because it belongs to "urn:bindtest", so the result is MISMATCH and not
   // CLIENT.
   const Case cases[] = {
      {"no action nor header: the namespace's version", false, Envelope("", Reset()), Action(), SERVED, V2(), ""},
      {"quoted action", false, Envelope("", Reset()), Action("\"urn:bindtest/1.0\""), SERVED, V1(), ""},
      {"plain action", false, Envelope("", Reset()), Action("urn:bindtest/2.0"), SERVED, V2(), ""},
      {"empty action: by namespace", false, Envelope("", Reset()), Action(""), SERVED, V2(), ""},
      {"empty quoted action: by namespace", false, Envelope("", Reset()), Action("\"\""), SERVED, V2(), ""},
      {"lone quote without default", false, Envelope("", Reset()), Action("\""), MISMATCH, nullptr,
       "Unsupported version URI \"\"\""},
      {"unknown id without default", false, Envelope("", Reset()), Action("urn:bindtest/9.9"), MISMATCH, nullptr,
       "Unsupported version URI \"urn:bindtest/9.9\""},
      {"lone quote with default", true, Envelope("", Reset()), Action("\""), SERVED, V1(), "urn:bindtest/1.0"},
      {"unknown id with default", true, Envelope("", Reset()), Action("urn:bindtest/9.9"), SERVED, V1(),
       "urn:bindtest/1.0"},
      {"unknown id from the header, default ignored", true,
       Envelope(VersionUriEntry("urn:bindtest", "urn:bindtest/9.9"), Reset()), Action(), MISMATCH, nullptr,
       "Unsupported version URI \"urn:bindtest/9.9\""},
      {"header entry wins over the action", false,
       Envelope(VersionUriEntry("urn:bindtest", "urn:bindtest/1.0"), Reset()), Action("urn:bindtest/2.0"), SERVED,
       V1(), ""},
      {"entry of another namespace ignored for the action", false,
       Envelope(VersionUriEntry("urn:elsewhere", "urn:bindtest/9.9"), Reset()), Action("\"urn:bindtest/1.0\""),
       SERVED, V1(), ""},
      {"entry of another namespace ignored for the namespace", false,
       Envelope(VersionUriEntry("urn:elsewhere", "urn:bindtest/9.9"), Reset()), Action(), SERVED, V2(), ""},
      {"empty namespace", false, Envelope("", "<ResetMachine/>"), Action(), CLIENT, nullptr,
       "Unspecified namespace in content of SOAP Body"},
      {"unserved namespace", true, Envelope("", Reset("urn:nowhere")), Action(), CLIENT, nullptr,
       "Unsupported namespace \"urn:nowhere\" in content of SOAP body"},
      {"unknown id in an unserved namespace with a default elsewhere", true, Envelope("", Reset("urn:nowhere")),
       Action("urn:nowhere/1.0"), MISMATCH, nullptr, "Unsupported version URI \"urn:nowhere/1.0\""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<PlexoSoapRequestHandler> handler = MakeServingHandler(c.withDefault);
      Outcome outcome = ReadRequest(handler.Get(), c.document, c.action);
      switch (c.expect) {
      case SERVED:
         EXPECT_TRUE(outcome.read) << outcome.log;
         EXPECT_EQ(c.version, outcome.version.Get());
         // The logger must be the one held by the registered SupportedVersion, not merely one made
         // for the same release.
         EXPECT_EQ((c.version == V1() ? first_ : second_)->GetLogger(), outcome.logger.Get());
         if (c.text.empty()) {
            EXPECT_TRUE(outcome.applied.empty());
         } else {
            EXPECT_EQ(std::vector<std::string>{c.text}, outcome.applied);
         }
         EXPECT_FALSE(outcome.unsupported);
         break;
      case MISMATCH:
      case CLIENT:
         EXPECT_FALSE(outcome.read);
         EXPECT_EQ(c.expect == MISMATCH, outcome.unsupported);
         // The refusal has to open the log; further text may follow it.
         EXPECT_EQ(0u, outcome.log.find(c.text)) << outcome.log;
         EXPECT_TRUE(outcome.applied.empty());
         break;
      }
   }
}

// Checks both the wording and the level of the lines that a choice leaves in the log.
TEST_F(PlexoSoapRequestHandlerTest, SelectionLogsItsSteps)
{
   Ref<PlexoSoapRequestHandler> handler = MakeServingHandler(true);
   struct Line {
      const char* level;
      std::string text;
   };
   struct Case {
      Lattix::Optional<std::string> action;
      std::vector<Line> lines;
   };
   // The default is registered in all three cases, but the last is the one that uses it. There a
   // verbose line naming both the received and the applied URI takes the place of the usual "Using
   // SOAP envelope handler" line.
   const Case cases[] = {
      {Lattix::Optional<std::string>(), {{" trivia ", "Using SOAP envelope handler for namespace \"urn:bindtest\""}}},
      {Lattix::Optional<std::string>("\"urn:bindtest/2.0\""),
       {{" trivia ", "Received version URI \"urn:bindtest/2.0\""},
        {" trivia ", "Using SOAP envelope handler for version URI \"urn:bindtest/2.0\""}}},
      {Lattix::Optional<std::string>("urn:bindtest/3.0"),
       {{" trivia ", "Received version URI \"urn:bindtest/3.0\""},
        {" verbose ", "Unrecognized version URI; using default handler; urn:bindtest/3.0, action: urn:bindtest/1.0, "
                      "<fake request>"}}},
   };
   for (const Case& c : cases) {
      LogCapture log;
      Outcome outcome = ReadRequest(handler.Get(), Envelope("", Reset()), c.action);
      EXPECT_TRUE(outcome.read) << outcome.log;
      for (const Line& line : c.lines) {
         EXPECT_NE(std::string::npos, LineHolding(log.Text(), line.text).find(line.level))
            << line.text << "\n" << log.Text();
      }
   }
   // Without a default the same kind of unknown id is refused, and the log line is a warning.
   Ref<PlexoSoapRequestHandler> strict = MakeServingHandler(false);
   LogCapture log;
   Outcome outcome = ReadRequest(strict.Get(), Envelope("", Reset()), Lattix::Optional<std::string>("urn:x/1"));
   EXPECT_FALSE(outcome.read);
   EXPECT_NE(std::string::npos,
             LineHolding(log.Text(), "Unsupported version URI; urn:x/1, <fake request>").find(" warning "))
      << log.Text();
}

// Each limit is tried at its exact value, which must pass, and at one more, which must fail.
TEST_F(PlexoSoapRequestHandlerTest, DepthAndElementLimitsReachTheParser)
{
   TypeOpsTest::SetAppConfig("<ConfigRoot><plexo><soapRequest><maxElements>50</maxElements>"
                             "</soapRequest></plexo></ConfigRoot>");
   Ref<PlexoSoapRequestHandler> counted = MakeServingHandler(false);
   // Envelope, Header, the entry, the body, the method and "_this": 6 elements besides the entry's children.
   Outcome fifty = ReadRequest(counted.Get(), Envelope(WideEntry(44), Reset()));
   EXPECT_TRUE(fifty.read) << fifty.log;
   // 45 children and the 6 other elements make 51, one above the limit.
   Outcome fiftyOne = ReadRequest(counted.Get(), Envelope(WideEntry(45), Reset()));
   EXPECT_FALSE(fiftyOne.read);
   EXPECT_EQ(0u, fiftyOne.log.find("XML document element count exceeds configured maximum 50")) << fiftyOne.log;

   TypeOpsTest::SetAppConfig("<ConfigRoot/>");
   // A new handler is needed, because the earlier one keeps the limits it read when it was built.
   Ref<PlexoSoapRequestHandler> deep = MakeServingHandler(false);
   // The nesting depths below are worked out from this value, so the test stops here if the
   // default is another one.
   ASSERT_EQ(100, deep->GetMaxDepth());
   // Envelope, Header and the entry are the first three levels.
   Outcome hundred = ReadRequest(deep.Get(), Envelope(NestedEntry(97), Reset()));
   EXPECT_TRUE(hundred.read) << hundred.log;
   // 98 nested elements below the three outer levels reach level 101.
   Outcome hundredOne = ReadRequest(deep.Get(), Envelope(NestedEntry(98), Reset()));
   EXPECT_FALSE(hundredOne.read);
   EXPECT_EQ(0u, hundredOne.log.find("XML element depth exceeds configured maximum 100")) << hundredOne.log;

   // 500000 by default: a wide document of exactly that many is read.
   Outcome many = ReadRequest(deep.Get(), Envelope(WideEntry(500000 - 6), Reset()));
   // Shows just the start of the log, to keep the output of a failure short.
   EXPECT_TRUE(many.read) << many.log.substr(0, 200);
   // 499995 children and the 6 other elements make 500001.
   Outcome tooMany = ReadRequest(deep.Get(), Envelope(WideEntry(500000 - 5), Reset()));
   EXPECT_FALSE(tooMany.read);
   EXPECT_EQ(0u, tooMany.log.find("XML document element count exceeds configured maximum 500000"));
}

// A document that declares an entity is refused at the declaration, whether or not the entity is
// used.
TEST_F(PlexoSoapRequestHandlerTest, EntityDeclarationsAreRefused)
{
   Ref<PlexoSoapRequestHandler> handler = MakeServingHandler(false);
   std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE soapenv:Envelope [\n<!ENTITY lol \"lol\">\n";
   // Each level refers ten times to the one before it. The entity lol1 stands for 10 copies of
   // "lol", lol2 for 100 and lol9 for 1000000000, which would be three billion bytes if expanded.
   for (int level = 1; level <= 9; ++level) {
      std::string previous = level == 1 ? "lol" : "lol" + std::to_string(level - 1);
      laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
      for (int copy = 0; copy < 10; ++copy) {
         laughs += "&" + previous + ";";
      }
      laughs += "\">\n";
   }
   laughs += "]>\n";
   struct Case {
      const char* name;
      std::string document;
      // Name of the first entity declared in the document. For the nested case that is "lol", as
      // the refusal comes before the larger ones are reached.
      const char* entity;
   };
   const Case cases[] = {
      {"internal", Envelope("", Reset(), "<!DOCTYPE x [<!ENTITY name \"text\">]>"), "name"},
      {"external", Envelope("", Reset(), "<!DOCTYPE x [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"), "ext"},
      {"parameter", Envelope("", Reset(), "<!DOCTYPE x [<!ENTITY % p \"text\">]>"), "p"},
      {"billion laughs", Envelope("", "<ResetMachine xmlns=\"urn:bindtest\"><_this type=\"BindMachine\">&lol9;"
                                      "</_this></ResetMachine>",
                                  laughs),
       "lol"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto start = std::chrono::steady_clock::now();
      Outcome outcome = ReadRequest(handler.Get(), c.document);
      // Together with the bound on the log's size below, this fails the test if entities are
      // expanded before the document is refused.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
      EXPECT_FALSE(outcome.read);
      // The declarations stand before the root element, so the refusal comes before the method
      // element could lead to a version choice.
      EXPECT_EQ(nullptr, outcome.version.Get());
      std::string refusal = std::string("entity definition rejected for ") + c.entity +
                            " - no entity definitions are allowed";
      EXPECT_EQ(0u, outcome.log.find(refusal)) << outcome.log;
      EXPECT_LT(outcome.log.size(), 20000u);
   }
}

// Expat finds these errors itself, and its message has to reach the log.
TEST_F(PlexoSoapRequestHandlerTest, BytesThatAreNotTheirEncodingsTextAreRefused)
{
   Ref<PlexoSoapRequestHandler> handler = MakeServingHandler(false);
   const std::string call = "<ResetMachine xmlns=\"urn:bindtest\">";
   struct Case {
      const char* name;
      std::string document;
      const char* expatError;
   };
   // The byte 0xff occurs in no UTF-8 text. 0xc3 opens a two-byte sequence, but "(" cannot
   // continue it. 0xc0 0xaf would spell 0x2f, the slash, in two bytes instead of one, and 0xed
   // 0xa0 0x80 would spell the surrogate U+D800. When changing these strings, note that a hex
   // escape takes in all hex digits after it, so the next character must not be a digit or a
   // letter from a to f.
   const Case cases[] = {
      {"a byte no UTF-8 text holds", Envelope("", call + "<_this type=\"BindMachine\">m-\xff</_this></ResetMachine>"),
       "not well-formed (invalid token)"},
      {"a sequence cut short in an attribute",
       Envelope("", call + "<_this type=\"Bind\xc3(\">m-1</_this></ResetMachine>"), "not well-formed (invalid token)"},
      {"an overlong form", Envelope("", call + "<_this type=\"BindMachine\">\xc0\xafm</_this></ResetMachine>"),
       "not well-formed (invalid token)"},
      {"a surrogate written as UTF-8",
       Envelope("", call + "<_this type=\"BindMachine\">\xed\xa0\x80</_this></ResetMachine>"),
       "not well-formed (invalid token)"},
      {"an encoding the parser does not know",
       Envelope("", Reset(), "<?xml version=\"1.0\" encoding=\"x-unheard-of\"?>"), "unknown encoding"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Outcome outcome = ReadRequest(handler.Get(), c.document);
      EXPECT_FALSE(outcome.read);
      EXPECT_NE(std::string::npos, outcome.log.find(std::string("Error returned by expat parser: ") + c.expatError))
         << outcome.log;
   }
}

// Counts the lookups, so the feature test can show that a URI from the header does not cause one.
int featureLookups = 0;

// "urn:bindtest/1.0.f" names a feature of the first release, "urn:stray/1.f" one
// of a namespace without a served URI.
Ref<Version> TestFeatureLookup(const std::string& uri)
{
   // Counted before the comparison, so lookups of unknown ids are included. A null result means
   // that the id names no feature version.
   ++featureLookups;
   if (uri == "urn:bindtest/1.0.f") {
      return V1();
   }
   if (uri == "urn:stray/1.f") {
      return BindingTest::VersionNamed("pandl.infra.version.version1");
   }
   return nullptr;
}

// With feature-state filtering on, a SOAPAction naming a feature-state
// version selects it when a URI of its namespace is served.
TEST(PlexoSoapRequestHandlerFeatureTest, FeatureStateVersionsAreAskedForActionsOnly)
{
   // The child must start from a fresh process, not a copy of this one.
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Runs in a child process because filtering has to be on when the type system starts, and this
   // process may already have started it without. The child reports through its exit code, with
   // one bit for each failed check: 10, for example, means that the checks with bits 2 and 8
   // failed.
   EXPECT_EXIT(
      {
         Plexo::Schema::RegisterPandlInfraPackage();
         Plexo::Schema::RegisterPandlReflectPackage();
         Plexo::Schema::RegisterBindtestPackage();
         TypeOpsTest::StartTypeSystemWithFiltering();
         Plexo::Soap::SetFeatureStateVersionLookup(&TestFeatureLookup);
         Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("feature");
         Ref<PlexoSoapRequestHandler> handler(new PlexoSoapRequestHandler(logger.Get(), "guid", nullptr));
         Ref<SupportedVersion> first(new SupportedVersion(V1(), logger.Get()));
         handler->AddSupportedVersion(first.Get());
         handler->AddSupportedVersion(Ref<SupportedVersion>(new SupportedVersion(V2(), logger.Get())).Get());
         Ref<FakeReply> reply(new FakeReply);
         struct Result {
            bool selected;
            Ref<Version> version;
            Ref<Lattix::Service::Logger> logger;
            std::string log;
            bool unsupported = false;
         };
         auto select = [&](const char* action, bool fromHeader) {
            // The request carries the action even when the URI is also given as a header entry. A
            // refusal in that case shows that the header's URI decides and that the action is not
            // tried after it.
            Ref<FakeRequest> request(new FakeRequest(Lattix::Optional<std::string>(action)));
            Plexo::Soap::VersionUriChoice choice;
            if (fromHeader) {
               choice.uri = action;
               choice.fromHeader = true;
            }
            Result result;
            result.selected = handler->SelectVersion(choice, "urn:bindtest", request.Get(), reply.Get(),
                                                     result.version, result.logger, result.log, result.unsupported);
            return result;
         };
         int failures = 0;
         Result feature = select("urn:bindtest/1.0.f", false);
         // A logger of its own, not the registered version's.
         if (!feature.selected || feature.version.Get() != V1() || !feature.logger ||
             feature.logger.Get() == first->GetLogger() || !feature.log.empty() || feature.unsupported) {
            failures |= 1;
         }
         Result stray = select("urn:stray/1.f", false);
         if (stray.selected || stray.version.Get() != BindingTest::VersionNamed("pandl.infra.version.version1") ||
             !stray.log.empty() || stray.unsupported) {
            // This lookup finds a version, but no URI of its namespace is served. The selection
            // fails with the version filled in, no refusal text and the unsupported flag still
            // false.
            failures |= 2;
         }
         Result plain = select("urn:bindtest/2.0", false);
         if (!plain.selected || plain.version.Get() != V2()) {
            // Ordinary URIs must still select their registered version while filtering is on.
            failures |= 4;
         }
         int before = featureLookups;
         Result header = select("urn:bindtest/1.0.f", true);
         if (header.selected || !header.unsupported || featureLookups != before) {
            // The id that was selected as an action is refused as a header entry, and the
            // unchanged count shows that the lookup was not asked.
            failures |= 8;
         }
         std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
