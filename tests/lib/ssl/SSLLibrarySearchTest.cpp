#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/ssl/SSLBinding.h"
#include "tests/lib/ssl/SSLTestSupport.h"

// The library search over a library directory of the test's own: fake crypto libraries made
// with the C compiler, and links to the platform's real ones under the names searched for.

namespace {

const char kCryptoName[] = "libcrypto.so.1.0.2";
const char kSslName[] = "libssl.so.1.0.2";

// A library exporting only SSLeay with the given version.
void MakeFake(const std::string& path, const char* version)
{
   std::filesystem::create_directories(std::filesystem::path(path).parent_path());
   SSLTest::Run(std::string("printf 'unsigned long SSLeay(void) { return ") + version +
                "UL; }\\n' | cc -shared -fPIC -x c - -o " + path);
}

void LinkReal(const std::string& directory)
{
   std::filesystem::create_directories(directory);
   std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                                   directory + "/" + kCryptoName);
   std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libssl.so.3",
                                   directory + "/" + kSslName);
}

// The child of a threadsafe death test runs the test body again: it finds the parent's
// directory through the environment instead of making its own.
std::string Directory(const char* name)
{
   std::string variable = std::string("OVO_TEST_SSL_SEARCH_") + name;
   if (const char* inherited = getenv(variable.c_str())) {
      return inherited;
   }
   std::string pattern =
      (std::filesystem::temp_directory_path() / "ovo-ssl-search-XXXXXX").string();
   std::string path = mkdtemp(pattern.data());
   setenv(variable.c_str(), path.c_str(), 1);
   return path;
}

TEST(SSLLibrarySearchTest, OldCandidateIsSkippedForTheNextFormat)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   static const std::string libdir = Directory("candidates");
   if (!std::filesystem::exists(libdir + "/" + kCryptoName)) {
      MakeFake(libdir + "/lib/" + kCryptoName, "0x10001FFF");
      MakeFake(libdir + "/lib/" + kSslName, "0x10001FFF");
      LinkReal(libdir);
   }
   SSLTest::RunInChild([] {
      SSLTest::Preferences preferences("");
      SSLBinding_SetSonameSearch(false);
      SSLLoadSharedLibraries(libdir.c_str());
      return SSLTest::Expect(SSL_IsLoaded(), "bound through the second candidate");
   });
   std::filesystem::remove_all(libdir);
}

TEST(SSLLibrarySearchDeathTest, OldLibrariesAloneAreNotEnough)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   static const std::string libdir = Directory("old");
   if (!std::filesystem::exists(libdir + "/lib/" + kCryptoName)) {
      MakeFake(libdir + "/lib/" + kCryptoName, "0x10001FFF");
      MakeFake(libdir + "/lib/" + kSslName, "0x10001FFF");
   }
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSLBinding_SetSonameSearch(false);
         SSLLoadSharedLibraries(libdir.c_str());
      },
      "Failed to load OpenSSL libraries. libdir is " + libdir + "\n");
   std::filesystem::remove_all(libdir);
}

TEST(SSLLibrarySearchDeathTest, MissingEntryPointIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   static const std::string libdir = Directory("missing");
   if (!std::filesystem::exists(libdir + "/" + kCryptoName)) {
      MakeFake(libdir + "/" + kCryptoName, "0x1000210F");
      MakeFake(libdir + "/" + kSslName, "0x1000210F");
   }
   EXPECT_DEATH(
      {
         SSLTest::Preferences preferences("");
         SSLBinding_SetSonameSearch(false);
         SSLLoadSharedLibraries(libdir.c_str());
      },
      "DLSYM: Failed to resolve ACCESS_DESCRIPTION_free: ");
   std::filesystem::remove_all(libdir);
}

} // namespace
