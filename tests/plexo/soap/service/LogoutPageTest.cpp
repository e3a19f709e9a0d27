#include "plexo/soap/service/LogoutPage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/lattix/http/HttpTestSupport.h"

namespace {

using HttpTest::Answer;
using HttpTest::RawClient;
using HttpTest::RequestHead;
using HttpTest::Transport;
using Lattix::Ref;

const std::string kPage =
   "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
   " \"http://www.w3.org/TR/html4/loose.dtd\">"
   "<html>\n"
   "<head><title>Please close your browser's windows</title></head>\n"
   "<body>\n"
   " <h2>\n"
   "  Please close your browser's windows to complete the logout process.\n"
   " </h2>\n"
   " <br/>\n"
   " This may be necessary to prevent your browser from keeping login data in memory.\n"
   "</body>\n"
   "</html>\n";

class LogoutPageTest : public HttpTest::HttpServiceSuite {
protected:
   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logger_ = Lattix::Service::GetDefaultLogger()->CreateChild("logoutPageTest");
      logger_->level = Lattix::Service::LOG_TRIVIA;
      Ref<HttpTest::FunctionHandler> handler(new HttpTest::FunctionHandler);
      Ref<Lattix::Service::Logger> logger = logger_;
      handler->onGet = [logger](Lattix::Http::Request* request, Lattix::Http::Response* response) {
         Plexo::Soap::Service::SendLogoutPage(logger.Get(), request, response, true);
      };
      handler->onHead = [logger](Lattix::Http::Request* request, Lattix::Http::Response* response) {
         Plexo::Soap::Service::SendLogoutPage(logger.Get(), request, response, false);
      };
      StartService(Transport::TCP, {{"/logout", handler}});
   }

   Ref<Lattix::Service::Logger> logger_;
};

// HEAD and then GET on one connection: HEAD gets the page's length and not a
// byte of it, so the GET's answer is the next thing the connection carries.
// The GET waits for the HEAD's answer: the server drops bytes sent behind a
// request's head before that request is answered.
TEST_F(LogoutPageTest, HeadGetsTheLengthOnlyAndGetThePage)
{
   ASSERT_EQ(369u, kPage.size());
   HttpTest::LogWatch log;
   RawClient client;
   ASSERT_TRUE(Connect(client));
   ASSERT_TRUE(client.Send(RequestHead("HEAD", "/logout")));

   Answer head = client.ReadAnswer(true);
   ASSERT_TRUE(head.complete) << head.raw;
   EXPECT_EQ(200, head.status);
   EXPECT_EQ("369", head.Field("Content-Length"));
   EXPECT_EQ("text/html", head.Field("Content-Type"));
   EXPECT_TRUE(Lattix::EndsWith(head.raw, "\r\n\r\n"));

   ASSERT_TRUE(client.Send(RequestHead("GET", "/logout")));
   Answer get = client.ReadAnswer();
   ASSERT_TRUE(get.complete) << get.raw;
   EXPECT_EQ("HTTP/1.1 200 OK", get.statusLine);
   EXPECT_EQ(kPage, get.body);
   EXPECT_EQ("text/html", get.Field("Content-Type"));

   // Each is logged after its response is complete, so the two may come in either order.
   for (const char* text : {"Sent OK response for HEAD /logout", "Sent OK response for GET /logout"}) {
      EXPECT_TRUE(log.WaitForText(text)) << text;
      std::string line = log.LineWith(text);
      EXPECT_NE(std::string::npos, line.find(" trivia ")) << line;
      EXPECT_NE(std::string::npos, line.find("logoutPageTest")) << line;
   }
}

TEST_F(LogoutPageTest, CurlSeesTheHeadLength)
{
   std::string headers = Curl(Transport::TCP, "-I " + Url(Transport::TCP, "/logout"));
   EXPECT_NE(std::string::npos, headers.find("Content-Length: 369")) << headers;
   EXPECT_EQ(kPage, Curl(Transport::TCP, Url(Transport::TCP, "/logout")));
}

} // namespace
