/*
 * Checks how the install and configuration roots are joined with file names, with and without a
 * trailing slash.
 */
#include "common/InstallPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InstallPaths, RootsGetATrailingSlash)
{
   struct Case {
      std::string root;
      std::string path;
   };
   const Case cases[] = {
      {"/etc/opt/quandrel/ovo", "/etc/opt/quandrel/ovo/ovo.cfg"},
      {"/etc/opt/quandrel/ovo/", "/etc/opt/quandrel/ovo/ovo.cfg"},
      {"", "ovo.cfg"},
   };
   // An empty root stays empty and gets no slash, so the path remains relative.
   for (const Case& c : cases) {
      SetInstallRoot(c.root);
      EXPECT_EQ(c.path, GetInstallPath("ovo.cfg")) << c.root;
   }
}

TEST(InstallPaths, FixedDirectoriesKeepTheirDefaultsUntilMoved)
{
   EXPECT_EQ("/etc/quandrel/ssl", GetConfigPath("ssl"));
   EXPECT_EQ("/opt/quandrel/ovo/ovo/", GetDefaultInstallRoot());
   SetConfigRoot("/tmp/config-root");
   SetDefaultInstallRoot("/tmp/install-root");
   EXPECT_EQ("/tmp/config-root/ssl", GetConfigPath("ssl"));
   EXPECT_EQ("/tmp/install-root/", GetDefaultInstallRoot());
   // The roots outlive the test, so the defaults are put back for tests that run later in this
   // process.
   SetConfigRoot("/etc/quandrel/");
   SetDefaultInstallRoot("/opt/quandrel/ovo/ovo/");
}

} // namespace
