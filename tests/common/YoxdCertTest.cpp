#include "common/YoxdCert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/InstallPaths.h"
#include "lattix/ssl/SSLInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ChildChecks.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/SslTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using OvoTest::CommonTestApp;
using OvoTest::TempDir;

const char kPrefixSetting[] = "<yoxd><cert><prefix><ssl>host</ssl></prefix></cert></yoxd>";

// The application and OpenSSL as at start-up, the host files in directory.
void StartWithCertDirectory(const std::string& directory)
{
   CommonTestApp::Get();
   Lattix::InitSSL("");
   YoxdCert::SetCertDirectory(directory);
}

TEST(YoxdCert, FilesAreNamedByThePrefixInTheCertificateDirectoryOrTheInstallRoot)
{
   struct Case {
      const char* directory;  // the certificate directory, "" for none
      bool prefixSet;
      bool key;
      std::string expected;  // relative to the install root when directory is empty
   };
   const Case cases[] = {
      {"", false, false, "ssl/rui.crt"},
      {"", false, true, "ssl/rui.key"},
      {"", true, false, "ssl/host.crt"},
      {"/etc/quandrel/ssl", false, false, "/etc/quandrel/ssl/rui.crt"},
      {"/etc/quandrel/ssl", false, true, "/etc/quandrel/ssl/rui.key"},
      {"/etc/quandrel/ssl", true, true, "/etc/quandrel/ssl/host.key"},
      {"/etc/quandrel/ssl", true, false, "/etc/quandrel/ssl/host.crt"},
   };
   CommonTestApp& app = CommonTestApp::Get();
   std::string savedRoot = GetInstallPath("");
   TempDir root;
   SetInstallRoot(root.Path());
   for (const Case& c : cases) {
      app.Rewrite(c.prefixSet ? kPrefixSetting : "");
      YoxdCert::SetCertDirectory(c.directory);
      std::string expected = *c.directory == '\0' ? root.Path() + "/" + c.expected : c.expected;
      EXPECT_EQ(expected, YoxdCert::GetCertFilePath(c.key)) << c.directory << " " << c.prefixSet << " " << c.key;
   }
   app.Rewrite("");
   YoxdCert::SetCertDirectory("");
   SetInstallRoot(savedRoot);
}

// In a fresh child: the load caches "sha1"; other digests are computed on their
// first request and kept, even over later loads.
void LoadTwiceThenUnreadable(const std::string& directory)
{
   StartWithCertDirectory(directory);
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   OvoTest::ChildChecks checks;
   SslTest::WriteHostFiles(directory, "server");
   checks.True("first load", YoxdCert());
   checks.Equal("server sha1", files.Thumbprint("server"), YoxdCert::GetSha1Thumbprint());
   std::string sha256;
   checks.True("sha256 found", YoxdCert::GetThumbprint("sha256", sha256));
   checks.Equal("server sha256", files.Thumbprint("server", "sha256"), sha256);

   SslTest::WriteHostFiles(directory, "client");
   checks.True("second load", YoxdCert());
   checks.Equal("reloaded sha1", files.Thumbprint("client"), YoxdCert::GetSha1Thumbprint());
   sha256.clear();
   checks.True("sha256 cached", YoxdCert::GetThumbprint("sha256", sha256));
   checks.Equal("sha256 computed once", files.Thumbprint("server", "sha256"), sha256);
   std::string sha384;
   checks.True("sha384 found", YoxdCert::GetThumbprint("sha384", sha384));
   checks.Equal("sha384 of the loaded certificate", files.Thumbprint("client", "sha384"), sha384);

   {
      OvoTest::CapturedLog log;
      std::string unknown = "kept";
      checks.True("unknown digest fails", !YoxdCert::GetThumbprint("sha0x", unknown));
      checks.Equal("unknown digest output", "kept", unknown);
      checks.Contains("unknown digest logged", log.Text(),
                      "sub=yoxCertificate] [YoxdCert] Failed to get certificate digest: "
                      "Failed to get certificate thumbprint");
   }

   // An unreadable certificate stores no thumbprint: the cached one stays.
   TempDir::WriteFile(directory + "/rui.crt", "no longer a certificate\n");
   checks.True("unreadable load", YoxdCert());
   checks.Equal("sha1 from the cache", files.Thumbprint("client"), YoxdCert::GetSha1Thumbprint());
   std::string sha512 = "kept";
   checks.True("nothing to digest", !YoxdCert::GetThumbprint("sha512", sha512));
   checks.Equal("nothing to digest output", "", sha512);
   checks.Exit();
}

TEST(YoxdCert, LoadKeepsThumbprintsComputedOnceByDigestName)
{
   TempDir directory;
   EXPECT_EXIT(LoadTwiceThenUnreadable(directory.Path()), ::testing::ExitedWithCode(0), "");
}

// In a fresh child: files that hold no certificate still load.
void LoadWithout(const std::string& directory, const std::string& certificate, const std::string& key)
{
   StartWithCertDirectory(directory);
   if (!certificate.empty()) {
      TempDir::WriteFile(directory + "/rui.crt", certificate);
   }
   if (!key.empty()) {
      TempDir::WriteFile(directory + "/rui.key", key);
   }
   OvoTest::ChildChecks checks;
   checks.True("load", YoxdCert());
   checks.Equal("sha1", "", YoxdCert::GetSha1Thumbprint());
   std::string sha256 = "kept";
   checks.True("sha256 fails", !YoxdCert::GetThumbprint("sha256", sha256));
   checks.Equal("sha256", "", sha256);
   checks.Exit();
}

TEST(YoxdCert, UnreadableCertificateLoadsWithAnEmptyThumbprint)
{
   struct Case {
      const char* name;
      std::string certificate;  // empty: no file
      std::string key;
   };
   const SslTest::Certificates& files = SslTest::Certificates::Get();
   const Case cases[] = {
      {"noFiles", "", ""},
      {"notPem", "garbage\n", "garbage\n"},
      {"keyAsCertificate", TempDir::Read(files.Key("server")), TempDir::Read(files.Key("server"))},
   };
   for (const Case& c : cases) {
      TempDir directory;
      EXPECT_EXIT(LoadWithout(directory.Path(), c.certificate, c.key), ::testing::ExitedWithCode(0), "")
         << c.name;
   }
}

TEST(YoxdCert, ThumbprintBeforeTheFirstLoadIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         CommonTestApp::Get();
         YoxdCert::GetSha1Thumbprint();
      },
      "ASSERT common/YoxdCert.cpp:[0-9]+");
}

} // namespace
