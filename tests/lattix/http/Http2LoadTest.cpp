#include <gtest/gtest.h>

#include <string>

#include "tests/lattix/http/Http2TestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"
#include "tests/support/RunCommand.h"

// Many HTTP/2 requests at once over a few connections, with the lock ranks
// checked on every lock taken.

namespace {

using HttpTest::Transport;

class Http2LoadTest : public Http2Test::Http2Suite {};

TEST_F(Http2LoadTest, H2loadRequestsAllSucceed)
{
   StartService(Transport::TCP, {{"/x", HttpTest::MakeEchoHandler()}}, &Lattix::Http::CreateHttpSvc,
                Lattix::Http::GetDefaultSecurityHeaders(), nullptr, Lattix::Service::LOG_INFO);
   std::string output =
      OvoTest::RunCommand("h2load -n 2000 -c 4 -m 10 " + Url(Transport::TCP, "/x/load") + " 2>&1");
   EXPECT_NE(std::string::npos,
             output.find("requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored"))
      << output;
   EXPECT_NE(std::string::npos, output.find("status codes: 2000 2xx")) << output;
}

} // namespace
