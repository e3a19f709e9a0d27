// The host proxy's two entries for the agent, from the agent's settings.
#include <gtest/gtest.h>

#include <string>

#include "agent/common/OvoSoapPorts.h"
#include "common/YoxConfig.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

class OvoSoapPortsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   void TearDown() override
   {
      for (const char* key : {"ovo.soapAdapterPort", "ovo.mobPort", "ovo.useSsl"}) {
         YoxConfig::SetString(key, "");
      }
      OvoSoapPortsInit();
   }
};

// Settings → the "/ovo" and "/mobovo" entries.
TEST_F(OvoSoapPortsTest, TheEntriesFollowThePortsAndTheTlsSetting)
{
   struct Case {
      const char* soapPort;  // "" leaves the default
      const char* mobPort;
      const char* useSsl;
      int32_t apiPort;
      const char* apiMode;
      int32_t browserPort;
   };
   const Case cases[] = {
      {"", "", "", 9089, "httpsOnly", 9090},
      {"", "", "true", 9089, "httpsOnly", 9090},
      {"", "", "false", 9089, "httpAndHttps", 9090},
      {"8089", "8090", "false", 8089, "httpAndHttps", 8090},
   };
   for (const Case& entry : cases) {
      YoxConfig::SetString("ovo.soapAdapterPort", entry.soapPort);
      YoxConfig::SetString("ovo.mobPort", entry.mobPort);
      YoxConfig::SetString("ovo.useSsl", entry.useSsl);
      EXPECT_TRUE(OvoSoapPortsInit());
      Lattix::Ref<Zeb::ProxyService::LocalServiceSpec> api;
      Lattix::Ref<Zeb::ProxyService::LocalServiceSpec> browser;
      OvoGetSoapServiceSpec(api);
      OvoGetMobServiceSpec(browser);
      const std::string name = std::string(entry.soapPort) + "/" + entry.mobPort + "/" + entry.useSsl;
      EXPECT_EQ("/ovo", api->GetServerNamespace()) << name;
      EXPECT_EQ(entry.apiPort, api->GetPort()) << name;
      EXPECT_EQ(entry.apiMode, api->GetAccessMode()) << name;
      EXPECT_EQ("/mobovo", browser->GetServerNamespace()) << name;
      EXPECT_EQ(entry.browserPort, browser->GetPort()) << name;
      EXPECT_EQ("httpsWithRedirect", browser->GetAccessMode()) << name;
   }
}

using OvoSoapPortsDeathTest = OvoSoapPortsTest;

TEST_F(OvoSoapPortsDeathTest, APortBelowOneIsABrokenInvariant)
{
   OvoTest::CapturedLog::SendToStderr();
   YoxConfig::SetString("ovo.soapAdapterPort", "0");
   OvoSoapPortsInit();
   Lattix::Ref<Zeb::ProxyService::LocalServiceSpec> api;
   EXPECT_DEATH(OvoGetSoapServiceSpec(api), "ASSERT");
}

} // namespace
