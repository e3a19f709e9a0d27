/*
 * Exercises the run-time binding of OpenSSL from the program's side: what a wrapper does before
 * SSLLoadSharedLibraries, how loading and FIPS failures end the process, and what holds once the
 * binding is made. Scenarios that load first point the preference store somewhere with
 * Preferences, then bind, then call OpenSSL through the wrappers. Failing scenarios are judged by
 * their text on stderr, the others by the exit status of a child, so no binding reaches the test
 * process itself.
 */
#include "lib/ssl/SSLBinding.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/crypto/CryptoRandom.h"
#include "lib/log/LogFacility.h"
#include "lib/ssl/SSLDefaults.h"
#include "tests/lib/ssl/SSLTestSupport.h"

namespace {

std::vector<std::string> gLog;

void Collect(int, const char* line)
{
   gLog.emplace_back(line);
}

TEST(SSLBindingDeathTest, WrapperCalledBeforeBindingNamesItself)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(SSL_new(nullptr), "SSL wrapper: invoked uninitialized function SSL_new!\n");
   EXPECT_DEATH(TLS_method(), "invoked uninitialized function TLS_method!\n");
}

TEST(SSLBindingDeathTest, NoLibrariesFoundIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // A fixed path: the child of a threadsafe death test runs this body again.
   const char directory[] = "/nonexistent/quandrel-libdir";
   // EXPECT_DEATH takes this as a regular expression found anywhere in stderr, so the dots in it
   // also match other characters.
   std::string expected = "SSLLoadSharedLibraries: Failed to load OpenSSL libraries. libdir is " +
                          std::string(directory) + "\n";
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSLBinding_SetSonameSearch(false);
         SSLLoadSharedLibraries(directory);
      },
      expected);
   // With a null directory and no configured libdir, the message shows the default directory.
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSLBinding_SetSonameSearch(false);
         SSLLoadSharedLibraries(nullptr);
      },
      "libdir is /usr/lib/quandrel\n");
}

TEST(SSLBindingDeathTest, FipsWithoutAModuleIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The request may come before or after loading, and the two orders end with different messages.
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSL_EnableFips();
         SSLLoadSharedLibraries(nullptr);
      },
      "SSL Error: Failed to enable FIPS mode.\n");
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSLLoadSharedLibraries(nullptr);
         SSL_EnableFips();
      },
      "SSL Error: FIPS_mode_set failed 0.\n");
}

TEST(SSLBindingTest, BindsOnceWithoutExportingItsWrappers)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("");
      LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
      using SSLTest::Expect;
      // RTLD_NOLOAD gives a handle just for a library already in the process, so this has to run
      // before the load below.
      bool ok = Expect(dlopen("libssl.so.3", RTLD_LAZY | RTLD_NOLOAD) == nullptr,
                       "not linked with OpenSSL");
      ok &= Expect(!SSL_IsLoaded(), "unbound at start");
      SSLLoadSharedLibraries(nullptr);
      SSLLoadSharedLibraries("/elsewhere");
      ok &= Expect(SSL_IsLoaded(), "bound");
      ok &= Expect(SSL_DefaultContext() != nullptr, "default context");
      ok &= Expect(!SSL_IsFipsMode(), "no FIPS");
      // The loaded library resolves its own names, not to the wrappers.
      void* theirs = dlsym(RTLD_DEFAULT, "SSL_new");
      // RTLD_DEFAULT searches the global symbols; getting the wrapper's address here would mean
      // that OpenSSL's own calls could land in the wrappers.
      ok &= Expect(theirs != nullptr && theirs != reinterpret_cast<void*>(&SSL_new),
                   "wrappers hidden");
      SSL_GetProtocolFlags();
      int protocolLines = 0;
      for (const std::string& line : gLog) {
         protocolLines += line.rfind("lib/ssl: protocol list tls1.2 (openssl flags 0x", 0) == 0;
      }
      ok &= Expect(protocolLines == 1, "protocol flags logged once");
      unsigned char bytes[64] = {};
      ok &= Expect(RAND_bytes(bytes, sizeof bytes) == 1, "random bytes through the wrapper");
      return ok;
   });
}

// Registered before the binding, so it runs after every exit handler OpenSSL registers: OpenSSL
// must still be usable then, as it is for pool threads that go on until the process has ended.
void ExitWithOpenSslState()
{
   _exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 1);
}

TEST(SSLBindingTest, OpenSslIsNotTornDownAtExit)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // exit(2) starts the exit handlers, and ExitWithOpenSslState replaces the status with 0 or 1; a
   // status of 2 would show that it never ran.
   EXPECT_EXIT(
      {
         SSLTest::Preferences preferences("");
         atexit(ExitWithOpenSslState);
         SSLLoadSharedLibraries(nullptr);
         unsigned char bytes[16] = {};
         RAND_bytes(bytes, sizeof bytes);
         exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SSLBindingTest, CryptoRandomBindsOnFirstUse)
{
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("");
      std::vector<unsigned char> bytes(256, 0);
      bool ok = SSLTest::Expect(CryptoRandom_GetBytes(bytes.data(), bytes.size()) == 0, "ok");
      int zeros = 0;
      for (unsigned char b : bytes) {
         zeros += b == 0;
      }
      // Random data holds about one zero in 256 bytes, so 32 is far out of reach, while an
      // unfilled buffer would count 256.
      return ok && SSLTest::Expect(SSL_IsLoaded() && zeros < 32, "random");
   });
}

} // namespace
