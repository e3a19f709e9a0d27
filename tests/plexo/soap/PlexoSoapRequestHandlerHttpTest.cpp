/*
 * Posts HTTP requests to a service running in the test's own process and checks the answer, the
 * log and the fault document. The test body installs a handler with Serve and sends a request with
 * Post; the service's POST callback then runs Respond, which asks the handler for a version and
 * sends a success reply or a fault. The handler is shared between the test body and the callback,
 * so a mutex guards it. Serve has to run before the first Post, because Respond uses the installed
 * handler directly.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "lattix/http/Cookie.h"
#include "lattix/main/Optional.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/service/HttpReplyImpl.h"
#include "plexo/soap/service/RequestOverHttp.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;
using Plexo::Soap::PlexoSoapRequestHandler;
using Plexo::Soap::SupportedVersion;

// Sent as the Authorization value and the session cookie's value, and later searched for in the
// log text, where neither may appear.
const char SECRET_CREDENTIALS[] = "dXPvrjmhM5NsYBI=";
const char SECRET_COOKIE[] = "c00kie-s3cret";

// Each fault's code and string, resolved by namespace.
const char FAULT_READER[] = R"(import sys
from lxml import etree
env = '{http://schemas.xmlsoap.org/soap/envelope/}'
root = etree.parse(sys.argv[1]).getroot()
fault = root.find(env + 'Body/' + env + 'Fault')
print(fault.findtext('faultcode'), '|', fault.findtext('faultstring'), '|', fault.find('detail') is None)
)";

// A POST is answered after the version choice alone, as the dispatcher
// answers once the method element has started: 200 when a version was
// chosen, else the fault element the dispatcher sends before that point.
class PlexoSoapRequestHandlerHttpTest : public HttpTest::HttpServiceSuite {
protected:
   static void SetUpTestSuite()
   {
      // The type system makes its loggers before the application's plug-ins start.
      BindingTest::StartTypes();
      HttpServiceSuite::SetUpTestSuite();
   }

   // The service starts before any handler exists. The callback reads handler_ at request time, so
   // one running service can work with several handlers in turn.
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("soapHandlerHttpTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
      Ref<HttpTest::FunctionHandler> service(new HttpTest::FunctionHandler);
      service->onPost = [this](Lattix::Http::Request* request, Lattix::Http::Response* response) {
         Respond(request, response);
      };
      StartService(Transport::TCP, {{"/sdk", service}});
   }

   // Builds a new handler for each call, so a default registered for one case cannot carry over
   // into the next.
   void Serve(bool withDefault)
   {
      std::lock_guard<std::mutex> guard(lock_);
      handler_ = new PlexoSoapRequestHandler(logger_.Get(), "guid", nullptr);
      Ref<SupportedVersion> first(new SupportedVersion(BindingTest::VersionNamed("bindtest.version.version1"),
                                                       logger_.Get()));
      handler_->AddSupportedVersion(first.Get());
      if (withDefault) {
         handler_->AddDefaultVersion(first.Get());
      }
   }

   // The answer to a POST naming the action, with credentials and a session cookie.
   Answer Post(const std::string& action)
   {
      // Respond never looks at this body; it matters here for the Content-Length, which is 19.
      const std::string body = "<soapenv:Envelope/>";
      RawClient client;
      EXPECT_TRUE(Connect(client));
      client.Send(RequestHead("POST", "/sdk",
                              {"Host: 127.0.0.1", "SOAPAction: " + action,
                               std::string("Authorization: Basic ") + SECRET_CREDENTIALS,
                               std::string("Cookie: ") + Plexo::Soap::SOAP_SESSION_COOKIE + "=" + SECRET_COOKIE,
                               "Content-Type: text/xml", "Content-Length: " + std::to_string(body.size())}) +
                  body);
      return client.ReadAnswer();
   }

   Ref<Lattix::Service::Logger> logger_;

private:
   // Passes an empty VersionUriChoice, which stands for a document without a versionURI entry, so
   // the SOAPAction decides.
   void Respond(Lattix::Http::Request* request, Lattix::Http::Response* response)
   {
      Ref<PlexoSoapRequestHandler> handler;
      {
         // The lock covers just the copying of the reference. The selection then runs on the local
         // one, without holding up a Serve call.
         std::lock_guard<std::mutex> guard(lock_);
         handler = handler_;
      }
      Lattix::Optional<std::string> action;
      // The action stays unset when the header is absent, which is a different state from a header
      // with an empty value.
      std::string value;
      if (request->GetHeader(Plexo::Soap::SOAP_ACTION_HEADER, value)) {
         action = value;
      }
      Ref<Plexo::Soap::Service::RequestOverHttp> soapRequest(
         new Plexo::Soap::Service::RequestOverHttp(logger_, request, action, Lattix::Optional<std::string>(), ""));
      Ref<Plexo::Soap::Service::HttpReplyImpl> reply(new Plexo::Soap::Service::HttpReplyImpl(response, logger_));
      reply->ResetForSuccess();
      Ref<Plexo::Version> version;
      Ref<Lattix::Service::Logger> versionLogger;
      std::string log;
      bool unsupported = false;
      if (handler->SelectVersion(Plexo::Soap::VersionUriChoice(), "urn:bindtest", soapRequest.Get(), reply.Get(),
                                 version, versionLogger, log, unsupported)) {
         reply->SetSuccessStatus();
         reply->End();
         return;
      }
      // The refusal text in log becomes the faultstring, and the unsupported flag picks the fault
      // code.
      reply->SendFault(unsupported ? Plexo::Soap::VERSION_MISMATCH_FAULT_CODE : Plexo::Soap::CLIENT_FAULT_CODE, log,
                       "", nullptr);
   }

   std::mutex lock_;
   Ref<PlexoSoapRequestHandler> handler_;
};

// The request's text form in the selection's log lines hides the secrets.
TEST_F(PlexoSoapRequestHandlerHttpTest, DefaultAndRefusalOverHttp)
{
   OvoTest::TempDir directory;
   std::string reader = directory.Write("fault.py", FAULT_READER);
   struct Case {
      bool withDefault;
      int32_t status;
      const char* applied;
      const char* logLine;
      const char* fault;
   };
   // Both cases send the same unknown id. With a default the first release answers and its URI is
   // reported as applied; without one the request is refused. Each logLine stops at "<", where the
   // request's text form begins.
   const Case cases[] = {
      {true, 200, "urn:bindtest/1.0",
       "Unrecognized version URI; using default handler; urn:bindtest/9.9, action: urn:bindtest/1.0, <", nullptr},
      {false, 500, "", "Unsupported version URI; urn:bindtest/9.9, <",
       "VersionMismatchFaultCode | Unsupported version URI \"urn:bindtest/9.9\" | True\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.withDefault);
      Serve(c.withDefault);
      HttpTest::LogWatch log;
      Answer answer = Post("\"urn:bindtest/9.9\"");
      EXPECT_EQ(c.status, answer.status) << answer.raw;
      EXPECT_EQ(c.applied, answer.Field(Plexo::Soap::APPLIED_SOAP_ACTION_HEADER));
      // Field is expected to be empty on refusal, so Has is needed to tell an absent header from
      // an empty one.
      EXPECT_EQ(*c.applied != '\0', answer.Has(Plexo::Soap::APPLIED_SOAP_ACTION_HEADER));
      std::string text = log.Text();
      size_t line = text.find(c.logLine);
      ASSERT_NE(std::string::npos, line) << text;
      // The entry runs to the first blank line, or to the end of the text if there is none. The
      // hidden mark must be in this entry, while the secrets are searched for in the whole text.
      size_t end = text.find("\n\n", line);
      std::string entry = text.substr(line, end == std::string::npos ? std::string::npos : end - line);
      EXPECT_NE(std::string::npos, entry.find("(hidden)")) << entry;
      EXPECT_EQ(std::string::npos, text.find(SECRET_CREDENTIALS)) << text;
      EXPECT_EQ(std::string::npos, text.find(SECRET_COOKIE)) << text;
      if (c.fault != nullptr) {
         std::string file = directory.Write("answer.xml", answer.body);
         // Error output is joined to the compared string, so a failing script shows its message in
         // the test's failure. The final "True" says that the fault has no detail element.
         EXPECT_EQ(c.fault, OvoTest::RunCommand("/usr/bin/python3 " + reader + " " + file + " 2>&1"));
      }
   }
}

} // namespace
