#include "lib/productState/ProductState.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// The registry is set once per process: each scenario runs in a fresh child process and exits
// with 0 when every reading matched, printing the first mismatch otherwise.
void Expect(const std::string& actual, const std::string& expected, const char* what)
{
   if (actual != expected) {
      fprintf(stderr, "%s: '%s', expected '%s'\n", what, actual.c_str(), expected.c_str());
      exit(1);
   }
}

void ExpectIdentity(uint32_t product, const char* name, const char* version, uint32_t build,
                    const char* buildText)
{
   Expect(std::to_string(ProductState_GetProduct()), std::to_string(product), "product");
   Expect(ProductState_GetName(), name, "name");
   Expect(ProductState_GetVersion(), version, "version");
   Expect(std::to_string(ProductState_GetBuildNumber()), std::to_string(build), "build");
   Expect(ProductState_GetBuildNumberString(), buildText, "build text");
   Expect(BuildInfo_GetReleaseType(), "BETA", "release type");
}

class ProductStateTest : public testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProductStateTest, UnsetGettersThenFirstSetWins)
{
   EXPECT_EXIT(
      {
         ExpectIdentity(1, "ovo", "e.x.p", 0, "build-00000");
         ProductState_Set(0x40, "agent", "8.0.1", 1234);
         // The build text was formed before the set and keeps its zeros.
         ExpectIdentity(0x40, "agent", "8.0.1", 1234, "build-00000");
         ProductState_Set(0x80, "other", "9.9.9", 99);
         ExpectIdentity(0x40, "agent", "8.0.1", 1234, "build-00000");
         exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProductStateTest, BuildTextFollowsTheSetBuildNumber)
{
   struct Case {
      uint32_t product;
      uint32_t build;
      uint32_t expectedProduct;
      const char* expectedText;
   } cases[] = {
      {0x40, 1234, 0x40, "build-1234"},
      // A stored 0 reads as 1.
      {0, 7, 1, "build-7"},
      {5, 0, 5, "build-00000"},
   };
   for (const Case& test : cases) {
      EXPECT_EXIT(
         {
            ProductState_Set(test.product, "agent", "8.0.1", test.build);
            ExpectIdentity(test.expectedProduct, "agent", "8.0.1", test.build, test.expectedText);
            exit(0);
         },
         testing::ExitedWithCode(0), "")
         << test.build;
   }
}

} // namespace
