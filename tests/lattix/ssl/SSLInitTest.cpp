/*
 * Tests the one-time SSL start-up and the draining of OpenSSL's error queue. Start-up is run in
 * death-test children, each with its own application and configuration, and judged by the log and
 * a summary line on stderr. The queue tests run in this process and read a captured log instead.
 */
#include "lattix/ssl/SSLInit.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>

#include "lattix/ssl/DanglingSslErrors.h"
#include "tests/lattix/main/AppTestSupport.h"
#include "tests/support/DeathTestDirectory.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/SslTestSupport.h"

namespace {

// In the child of a death test: an application with the given "lattix/ssl" settings, InitSSL
// with the directory, then a second InitSSL with other settings that must change nothing.
void InitTwice(const std::string& sslSettings, const std::string& libraryDirectory)
{
   OvoTest::DeathTestDirectory directory;
   std::string configPath = OvoTest::WriteAppConfig(
      directory.Path(), OvoTest::FileLogSettings(directory.Path(), "<level>verbose</level>") +
                           "<lattix><ssl>" + sslSettings + "</ssl></lattix>");
   // Must come before the application starts and InitSSL runs, as the patterns also look for lines
   // logged on the way.
   OvoTest::CapturedLog::SendToStderr();
   OvoTest::StartTestApp(configPath);
   Lattix::InitSSL(libraryDirectory);
   int64_t first = Lattix::Ssl::GetHandshakeTimeout();
   bool initialized = Lattix::Ssl::IsSSLInitialized();
   // Had this call taken effect, the timeout read afterwards could differ from the first; "same=1"
   // in the summary says it did not.
   Lattix::InitSSL("/second/call");
   fprintf(stderr, "initialized=%d timeout=%lld same=%d index=%d\n", initialized, static_cast<long long>(first),
           first == Lattix::Ssl::GetHandshakeTimeout(), Lattix::Ssl::GetVerifyRecordIndex() >= 0);
   exit(0);
}

// Each child starts an application of its own: it must be a fresh process, also when the
// parent's suites started one before.
class InitSSL : public ::testing::Test {
protected:
   // In this style the child runs the test program afresh up to the death statement, instead of
   // continuing a fork of the parent.
   void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(InitSSL, ReadsItsSettingsOnce)
{
   OvoTest::DeathTestDirectory directory;
   // The directory passed in wins over the configured one. The child runs the test body again, so
   // its path must equal the parent's, which is built into the pattern. The 1500 ms become 1500000
   // microseconds.
   EXPECT_EXIT(InitTwice("<handshakeTimeoutMs>1500</handshakeTimeoutMs><libraryPath>/configured</libraryPath>",
                         directory.Path()),
               ::testing::ExitedWithCode(0),
               "Not empty libdir = " + directory.Path() +
                  "(.|\n)*Lattix::InitSSL: handshakeTimeoutUs = 1500000(.|\n)*"
                  "Service is running in non-FIPS mode.(.|\n)*initialized=1 timeout=1500000 same=1 index=1");
}

TEST_F(InitSSL, ConfiguredDirectoryAndNegativeTimeout)
{
   // Without a directory argument the configured path is used. A negative timeout is not clamped,
   // only scaled: -5 ms gives -5000.
   EXPECT_EXIT(InitTwice("<handshakeTimeoutMs>-5</handshakeTimeoutMs><libraryPath>/configured</libraryPath>", ""),
               ::testing::ExitedWithCode(0),
               "Configured libraryPath = /configured(.|\n)*initialized=1 timeout=-5000 same=1");
}

TEST_F(InitSSL, DefaultsWithoutSettings)
{
   EXPECT_EXIT(InitTwice("", ""), ::testing::ExitedWithCode(0),
               "handshakeTimeoutUs = 20000000(.|\n)*non-FIPS(.|\n)*timeout=20000000 same=1");
}

TEST_F(InitSSL, FipsRequestWithoutAFipsModuleIsFatal)
{
   // Start-up ends the process here instead of carrying on without FIPS mode.
   EXPECT_DEATH(InitTwice("<fips>true</fips>", ""), "SSL Error: Failed to enable FIPS mode.");
}

class DanglingErrors : public SslTest::SslFixture {};

TEST_F(DanglingErrors, EachQueuedErrorIsLoggedAndTaken)
{
   OvoTest::CapturedLog log;
   SSL_CTX* context = SSL_CTX_new(TLS_method());
   // Starts from an empty queue, so that the three errors below get the indexes 0 to 2.
   ERR_clear_error();
   for (int i = 0; i < 3; ++i) {
      SSL_CTX_set_cipher_list(context, "NO-SUCH-CIPHER");
   }
   Lattix::Ssl::DrainDanglingSslErrors();
   // Zero means that no entry is left, so the errors were removed and not merely read for the log.
   EXPECT_EQ(0u, ERR_get_error());
   std::string text = log.Text();
   for (const char* line : {"Found dangling SSL error: [0] ", "Found dangling SSL error: [1] ",
                            "Found dangling SSL error: [2] "}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
   }
   EXPECT_EQ(std::string::npos, text.find("[3]")) << text;
   EXPECT_NE(std::string::npos, text.find("no cipher match")) << text;
   SSL_CTX_free(context);
}

} // namespace
