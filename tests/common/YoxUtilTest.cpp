/*
 * Checks the free-standing helpers of YoxUtil, mostly with tables of inputs and expected answers.
 * They cover matching a product version against a spec, trimming and cutting strings, joining a
 * switch data path, recognising numeric addresses and building a localizable message. Where a
 * helper reports bad input through the log, the test captures the log and looks for the text, its
 * level or its logger name.
 */
#include "common/YoxUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lattix/main/StaticInit.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

class YoxUtilTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxUtilTest, VersionSpecsMatchProductVersions)
{
   struct Case {
      std::string version;
      std::string build;
      std::string spec;
      bool compatible;
   };
   // The ending of a spec picks the comparison. With "<" the product must be at or above the named
   // version and build, so 7.0.3 build 5 fits "7.0.3-5<" but not "7.0.3-6<". With "+" only the
   // parts given count: 7.1.0 fits "7.0+" and "7+", not "7.2+". A trailing dot asks for the same
   // leading part, so "5." takes 5.5.0 and refuses 6.0.0. Without an ending, version and build
   // must be equal. The non-numeric "e.x.p" matches only itself.
   const Case cases[] = {
      {"7.0.3", "5", "7.0.1-0<", true},
      {"7.0.3", "5", "7.0.3-6<", false},
      {"7.0.3", "5", "7.0.3-5<", true},
      {"7.0.3", "5", "7.0.2-0<", true},
      {"7.0.0", "0", "7.0.1-0<", false},
      {"7.0.0", "0", "5.", false},
      {"5.5.0", "0", "5.", true},
      {"6.0.0", "0", "5.", false},
      {"8.0.0", "0", "7.0.1-0<", true},
      {"6.9.9", "9", "7.0.1-0<", false},
      {"7.1.0", "0", "7.0+", true},
      {"7.1.0", "0", "7+", true},
      {"7.1.0", "0", "7.2+", false},
      {"8.0.0", "0", "7+", true},
      {"6.0.0", "0", "7+", false},
      {"7.0.3", "5", "7.0.3-5", true},
      {"7.0.3", "5", "7.0.3-4", false},
      {"e.x.p", "0", "e.x.p", true},
      {"e.x.p", "0", "7.0.1-0<", false},
      {"e.x.p", "0", "5.", false},
      {"7.0.3", "5", "e.x.p", false},
   };
   for (const Case& c : cases) {
      // The spec is the first argument, although the table lists the version first.
      EXPECT_EQ(c.compatible, YoxUtil::IsVersionCompatible(c.spec, c.version, c.build))
         << c.version << "-" << c.build << " against " << c.spec;
   }
}

TEST_F(YoxUtilTest, UnparsableProductVersionsAreLoggedAndIncompatible)
{
   struct Case {
      std::string version;
      std::string build;
      std::string line;
   };
   const Case cases[] = {
      {"7.0", "5", "[YoxUtil] Can't parse product version: 7.0"},
      {"seven", "5", "[YoxUtil] Can't parse product version: seven"},
      {"7.0.3", "x", "[YoxUtil] Can't parse product build: x"},
   };
   for (const Case& c : cases) {
      // A new capture for each case, so a line logged for an earlier case can't satisfy this one.
      OvoTest::CapturedLog log;
      EXPECT_FALSE(YoxUtil::IsVersionCompatible("5.", c.version, c.build)) << c.version;
      std::string text = log.Text();
      size_t at = text.find(c.line);
      ASSERT_NE(std::string::npos, at) << text;
      // The last newline before the message marks where its log line begins; npos means it is on
      // the first line, so the cut starts at 0.
      size_t start = text.rfind('\n', at);
      std::string line = text.substr(start == std::string::npos ? 0 : start + 1, at);
      EXPECT_NE(std::string::npos, line.find(" error ")) << line;
      EXPECT_NE(std::string::npos, line.find("sub=yoxUtil")) << line;
   }
}

TEST(YoxUtilDeathTest, EmptyVersionSpecIsFatal)
{
   // An empty spec breaks a precondition and stops the process, unlike an unparsable product
   // version, which is only logged and answered with false.
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxUtil::IsVersionCompatible("", "7.0.0", "0");
      },
      "ASSERT common/YoxUtil.cpp:[0-9]+");
}

TEST_F(YoxUtilTest, TrimmingDropsTheGivenCharactersAtTheEnds)
{
   struct Case {
      std::string text;
      std::string characters;
      std::string left;
      std::string right;
      std::string both;
   };
   // Trimming stops at the first character that is not in the given list, so the inner dash of
   // "-a-b-" stays. Text made up entirely of listed characters, such as "xyxy", becomes empty from
   // either side.
   const Case cases[] = {
      {"xxabcxx", "x", "abcxx", "xxabc", "abc"},
      {"abc", "x", "abc", "abc", "abc"},
      {"xyxy", "xy", "", "", ""},
      {"", "x", "", "", ""},
      {"-a-b-", "-", "a-b-", "-a-b", "a-b"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.left, YoxUtil::TrimLeft(c.text, c.characters)) << c.text;
      EXPECT_EQ(c.right, YoxUtil::TrimRight(c.text, c.characters)) << c.text;
      EXPECT_EQ(c.both, YoxUtil::Trim(c.text, c.characters)) << c.text;
   }
   EXPECT_EQ("inner text", YoxUtil::TrimWhitespace("  inner text\n"));
   EXPECT_EQ("a", YoxUtil::TrimWhitespace("\r\n\ta\t \r"));
   EXPECT_EQ("", YoxUtil::TrimWhitespace(" \t"));
}

TEST_F(YoxUtilTest, PrefixThroughTheLastDelimiter)
{
   struct Case {
      std::string text;
      std::string delimiter;
      std::string prefix;
   };
   // The delimiter itself belongs to the prefix. In "a::b::c" the last "::" starts at index 4 and
   // is 2 long, so the first 6 characters remain. Without a delimiter the answer is empty, not the
   // whole text.
   const Case cases[] = {
      {"ds:///ulmo/volumes/abc/", "/", "ds:///ulmo/volumes/abc/"},
      {"ds:///ulmo/volumes/abc/vm.cfg", "/", "ds:///ulmo/volumes/abc/"},
      {"no-delimiter", "/", ""},
      {"", "/", ""},
      {"a::b::c", "::", "a::b::"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.prefix, YoxUtil::PrefixThroughLast(c.text, c.delimiter)) << c.text;
   }
}

TEST_F(YoxUtilTest, SwitchDataPathJoinsItsParts)
{
   std::string path = "unchanged";
   YoxUtil::MakeDvsDataPath("/ulmo/volumes/ds1", "switch-1", "port-7", path);
   EXPECT_EQ("/ulmo/volumes/ds1/.dvsData/switch-1/port-7", path);
   // An empty volume path clears the output, which still holds the path of the first call, instead
   // of giving a path that starts at "/.dvsData".
   YoxUtil::MakeDvsDataPath("", "switch-1", "port-7", path);
   EXPECT_EQ("", path);
}

TEST_F(YoxUtilTest, NumericAddressesAreRecognisedWithoutLookingUpNames)
{
   struct Case {
      std::string host;
      bool numeric;
   };
   const Case cases[] = {
      {"192.168.1.10", true}, {"127.0.0.1", true},  {"::1", true},       {"fe80::1:2", true},
      {"2001:db8::8a2e:370:7334", true},            {"localhost", false}, {"isolation.example", false},
      {"300.1.1.1", false},   {"", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.numeric, YoxUtil::IsNumericAddress(c.host)) << c.host;
   }
}

TEST_F(YoxUtilTest, FailedResolutionIsLoggedWithTheHost)
{
   OvoTest::CapturedLog log;
   // "localhost" normally resolves by name, so false shows that names are not looked up.
   EXPECT_FALSE(YoxUtil::IsNumericAddress("localhost"));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("getaddrinfo failed; host: localhost, e: ")) << text;
   EXPECT_NE(std::string::npos, text.find("sub=yoxUtil")) << text;

   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_flags = AI_NUMERICHOST;
   struct addrinfo* result = nullptr;
   // On success the caller owns the result list, which is why it is released with freeaddrinfo
   // below.
   ASSERT_TRUE(YoxUtil::ResolveAddress("10.1.2.3", &hints, &result));
   ASSERT_NE(nullptr, result);
   EXPECT_EQ(AF_INET, result->ai_family);
   freeaddrinfo(result);
}

TEST_F(YoxUtilTest, LocalizableMessageKeepsItsArgumentsInOrder)
{
   Plexo::Schema::RegisterPandlPackage();
   Plexo::InitTypeSystem();
   Lattix::Ref<Plexo::LocalizableMessage> message;
   YoxUtil::MakeLocalizableMessage(
      "com.quandrel.zeb.yoxd.yoxdQav.badAdvancedOptionValue",
      {{"badKeyVals", Lattix::Ref<Plexo::Any>(Plexo::Primitive<std::string>::Create("a: x\n"))},
       {"count", Lattix::Ref<Plexo::Any>(Plexo::Primitive<int32_t>::Create(2))}},
      message);
   ASSERT_FALSE(message.IsNull());
   EXPECT_EQ("com.quandrel.zeb.yoxd.yoxdQav.badAdvancedOptionValue", message->GetKey());
   Plexo::DataArray<Plexo::KeyAnyValue>* arguments = message->GetArg();
   ASSERT_NE(nullptr, arguments);
   // A hard assertion, since the GetAt calls below need both elements.
   ASSERT_EQ(2, arguments->GetLength());
   EXPECT_EQ("badKeyVals", arguments->GetAt(0)->GetKey());
   // The static casts depend on the boxed types passed in above: a string first, then an int32_t.
   EXPECT_EQ("a: x\n", static_cast<Plexo::Primitive<std::string>*>(arguments->GetAt(0)->GetValue())->GetValue());
   EXPECT_EQ("count", arguments->GetAt(1)->GetKey());
   EXPECT_EQ(2, static_cast<Plexo::Primitive<int32_t>*>(arguments->GetAt(1)->GetValue())->GetValue());
   // Only key and arguments are filled in; the message text stays unset.
   EXPECT_FALSE(message->IsSetMessage());
}

} // namespace
