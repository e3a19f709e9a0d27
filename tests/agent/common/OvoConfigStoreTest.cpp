#include "agent/common/OvoConfigStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/CommonTestApp.h"

namespace {

class OvoConfigStoreTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }
   void TearDown() override { OvoTest::CommonTestApp::Get().Rewrite(""); }
};

TEST_F(OvoConfigStoreTest, WithoutTheHostStoreOptionsComeFromTheConfigurationFile)
{
   OvoConfigStore* store = OvoConfigStore::GetInstance();
   EXPECT_EQ(store, OvoConfigStore::GetInstance());
   EXPECT_FALSE(store->IsEnabled());
   OvoTest::CommonTestApp::Get().Rewrite(
      "<ovo><hostTimeout>12</hostTimeout><tcpPort>8190</tcpPort><bindToZuknic>zn1,zn2</bindToZuknic></ovo>");

   struct Case {
      std::string key;
      int64_t defaultValue;
      int64_t expected;
   };
   // A store-managed option and another one read alike while the store is not in use.
   const std::vector<Case> cases = {
      {"ovo.hostTimeout", 10, 12},
      {"ovo.tcpPort", 10, 8190},
      {"ovo.icmpPingTimeout", 5, 5},
      {"ovo.nodeGoodness", 0, 0},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, store->GetLong(c.defaultValue, c.key)) << c.key;
   }
   EXPECT_EQ("zn1,zn2", store->GetStringSetting("", "ovo.bindToZuknic"));
   EXPECT_EQ("none", store->GetStringSetting("none", "ovo.absentSetting"));
}

} // namespace
