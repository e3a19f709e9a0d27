#include "agent/common/OvoUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CommonTestApp.h"

namespace {

class OvoUtilTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

std::string Written(const std::string& text)
{
   std::ostringstream out;
   Ivex::WriteString(text, out);
   return out.str();
}

TEST_F(OvoUtilTest, WrittenStringsReadBackThroughTheLengthPrefix)
{
   struct Case {
      std::string text;
      std::string written;
   };
   const std::vector<Case> cases = {
      {"abc", "3 abc"},
      {"", "0 "},
      {" leading space", "14  leading space"},
      {std::string("a\0b", 3), std::string("3 a\0b", 5)},
      {std::string(2048, 'x'), "2048 " + std::string(2048, 'x')},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.written, Written(c.text));
      // A following item must stay in the stream for the next reader.
      std::istringstream in(Written(c.text) + " 2 zz");
      std::string first = "stale";
      std::string second;
      ASSERT_TRUE(Ivex::ReadString(in, first)) << c.written;
      EXPECT_EQ(c.text, first);
      ASSERT_TRUE(Ivex::ReadString(in, second)) << c.written;
      EXPECT_EQ("zz", second);
   }
}

TEST_F(OvoUtilTest, MalformedStringsAreRefusedWithTheirLine)
{
   struct Case {
      std::string input;
      std::string line;
   };
   const std::string sizeLine = "[Ivex::ReadString] Invalid string strSize = ";
   const std::vector<Case> cases = {
      {"2049 " + std::string(2049, 'x'), sizeLine + "2049, iss.good() = true"},
      {"-1 x", sizeLine + "-1, iss.good() = true"},
      {"", "iss.good() = false, iss.bad()=false, iss.eof()=true, iss.fail()=true"},
      {"abc", "iss.good() = false, iss.bad()=false, iss.eof()=false, iss.fail()=true"},
      {"5 abc", "[Ivex::ReadString] Invalid string content"},
      {"99999999999999999999 x", "iss.good() = false"},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      std::istringstream in(c.input);
      std::string out = "kept";
      EXPECT_FALSE(Ivex::ReadString(in, out)) << c.input.substr(0, 20);
      EXPECT_EQ("kept", out);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(OvoUtilTest, LongerStringsAreWrittenWholeButNotReadBack)
{
   std::string text(3000, 'y');
   std::string written = Written(text);
   EXPECT_EQ("3000 " + text, written);
   std::istringstream in(written);
   std::string out;
   EXPECT_FALSE(Ivex::ReadString(in, out));
}

TEST_F(OvoUtilTest, DatastorePathsAnswerTheirRootAndParent)
{
   struct Case {
      std::string path;
      std::string root;
      std::string parent;
      bool onLodex;
   };
   const std::vector<Case> cases = {
      {"/ulmo/volumes/ds1/vm/file", "/ulmo/volumes/ds1", "/ulmo/volumes/ds1/vm", false},
      {"/ulmo/volumes/ds1/file", "/ulmo/volumes/ds1", "/ulmo/volumes/ds1", false},
      {"/ulmo/volumes/ds1/", "/ulmo/volumes/ds1", "/ulmo/volumes/ds1", false},
      {"/ulmo/volumes/lodex:abc/vm/x.cfg", "/ulmo/volumes/lodex:abc", "/ulmo/volumes/lodex:abc/vm", true},
      {"/ulmo/volumes/obol:v1/x", "/ulmo/volumes/obol:v1", "/ulmo/volumes/obol:v1", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.root, Ivex::GetDatastoreRootPath(c.path)) << c.path;
      EXPECT_EQ(c.parent, Ivex::GetParentDirectory(c.path)) << c.path;
      EXPECT_EQ(c.onLodex, Ivex::IsOnLodexDatastore(c.path)) << c.path;
   }
}

TEST_F(OvoUtilTest, DatastoreKindsGoByTheRootPrefix)
{
   struct Case {
      std::string path;
      bool obol;
      bool lodex;
   };
   const std::vector<Case> cases = {
      {"/ulmo/volumes/obol:1234", true, false},
      {"/ulmo/volumes/lodex:1234/x", false, true},
      {"/ulmo/volumes/obol", false, false},
      {"/ulmo/volumes/ds1", false, false},
      {"ulmo/volumes/lodex:1", false, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.obol, Ivex::Policies::IsObolDatastorePath(c.path)) << c.path;
      EXPECT_EQ(c.lodex, Ivex::IsLodexDatastorePath(c.path)) << c.path;
   }
   EXPECT_EQ("[]/ulmo/volumes/ds1/vm/x.cfg", Ivex::MakeEmptyDatastorePath("/ulmo/volumes/ds1/vm/x.cfg"));
}

using OvoUtilDeathTest = OvoUtilTest;

TEST_F(OvoUtilDeathTest, PathsOutsideTheVolumesBreakTheInvariant)
{
   const std::vector<std::string> roots = {"/tmp/ds1/vm", "/ulmo/volumes/ds1", "/ulmo/volume/ds1/x", ""};
   for (const std::string& path : roots) {
      OVO_EXPECT_PANIC(Ivex::GetDatastoreRootPath(path), "ASSERT ovoUtil:") << path;
   }
   OVO_EXPECT_PANIC(Ivex::GetParentDirectory("/var/ds1/vm/file"), "ASSERT ovoUtil:");
}

TEST_F(OvoUtilTest, AppendIfAddsOnlyWhenAsked)
{
   std::string text = "a";
   Ivex::AppendIf(text, "b", true);
   Ivex::AppendIf(text, "c", false);
   EXPECT_EQ("ab", text);
}

TEST_F(OvoUtilTest, FindByKeyMatchesTheFirstFieldOfEachElement)
{
   OvoTest::StartApiTypes();
   Lattix::Ref<Plexo::DataArray<Ivex::HostInfo>> hosts(Ivex::HostInfo::CreateArray());
   for (const char* id : {"host-1", "host-2", "host-2"}) {
      Lattix::Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
      host->SetHostId(id);
      hosts->Append(host.Get());
   }
   EXPECT_EQ(hosts->GetAt(1), Ivex::FindByKey("host-2", hosts.Get()));
   EXPECT_EQ(hosts->GetAt(0), Ivex::FindByKey("host-1", hosts.Get()));
   EXPECT_EQ(nullptr, Ivex::FindByKey("host-3", hosts.Get()));
   EXPECT_EQ(nullptr, Ivex::FindByKey("host-1", nullptr));
}

TEST_F(OvoUtilTest, UpdateFromConfigTakesChangedValuesScaled)
{
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>12</hostTimeout></ovo>");
   struct Case {
      std::string key;
      int64_t defaultValue;
      int64_t scale;
      int64_t before;
      int64_t after;
      bool logged;
   };
   const std::vector<Case> cases = {
      {"ovo.hostTimeout", 10, 1000000, 10000000, 12000000, true},
      {"ovo.hostTimeout", 10, 1000000, 12000000, 12000000, false},
      {"ovo.absent", 5, 1000000, 5000000, 5000000, false},
      {"ovo.absent", 5, 1, 7, 5, true},
      {"ovo.hostTimeout", 10, 1, 0, 12, true},
   };
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      int64_t value = c.before;
      Ivex::UpdateFromConfig(c.key, c.defaultValue, c.scale, value);
      EXPECT_EQ(c.after, value) << c.key;
      std::string line = "[Ivex::UpdateFromConfig] Getting new value for " + c.key + " : " +
                         std::to_string(c.after / c.scale) + " (" + std::to_string(c.after) + ")";
      EXPECT_EQ(c.logged, log.Text().find(line) != std::string::npos) << log.Text();
      if (!c.logged) {
         EXPECT_EQ(std::string::npos, log.Text().find("[Ivex::UpdateFromConfig]")) << log.Text();
      }
   }
   int64_t unscaled = 0;
   Ivex::UpdateFromConfigUnscaled("ovo.hostTimeout", 10, unscaled);
   EXPECT_EQ(12, unscaled);
}

// A duration or count outside its range, however it is read, is logged with
// its key in the framework's form and replaced by its default.
TEST_F(OvoUtilTest, SettingsOutsideTheirRangeTakeTheirDefault)
{
   struct Case {
      std::string value;
      Ivex::SettingRange range;
      int64_t expected;
   };
   const std::vector<Case> cases = {
      {"-1", Ivex::kNonNegativeSetting, 7},
      {"-9223372036854775808", Ivex::kNonNegativeSetting, 7},
      {"0", Ivex::kNonNegativeSetting, 0},
      {"0", Ivex::kPositiveSetting, 7},
      {"1", Ivex::kPositiveSetting, 1},
      {"2147483647", Ivex::kNonNegativeSetting, 2147483647},
      {"2147483648", Ivex::kNonNegativeSetting, 7},
      {"4294967295", Ivex::kPositiveSetting, 7},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.value + " in " + std::to_string(c.range.minimum) + ".." + std::to_string(c.range.maximum));
      OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>" + c.value + "</hostTimeout></ovo>");
      const std::string line = "ovo.hostTimeout out of range: " + c.value + ", ignoring and using default:7";
      const bool outside = c.expected != std::stoll(c.value);
      {
         OvoTest::CapturedLog log;
         EXPECT_EQ(c.expected, Ivex::GetSettingInRange("ovo.hostTimeout", 7, c.range));
         EXPECT_EQ(outside, log.Text().find(line) != std::string::npos) << log.Text();
      }
      OvoTest::CapturedLog log;
      int64_t value = -1;
      Ivex::UpdateFromConfig("ovo.hostTimeout", 7, 1000000, value, c.range);
      EXPECT_EQ(c.expected * 1000000, value);
      EXPECT_EQ(outside, log.Text().find(line) != std::string::npos) << log.Text();
   }
   // The default range of the update routine keeps zero and refuses a negative value.
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>-3</hostTimeout></ovo>");
   int64_t unscaled = 5;
   Ivex::UpdateFromConfigUnscaled("ovo.hostTimeout", 10, unscaled);
   EXPECT_EQ(10, unscaled);
}

// A value in a wide range whose scaled value would not fit is out of range too.
TEST_F(OvoUtilTest, UpdateFromConfigTakesTheDefaultWhenTheScaledValueOverflows)
{
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostTimeout>9223372036854775</hostTimeout></ovo>");
   OvoTest::CapturedLog log;
   int64_t value = 12000000000;
   Ivex::UpdateFromConfig("ovo.hostTimeout", 10, 1000000000, value,
                          Ivex::SettingRange{0, std::numeric_limits<int64_t>::max()});
   EXPECT_EQ(10000000000, value);
   EXPECT_NE(std::string::npos,
             log.Text().find("ovo.hostTimeout out of range: 9223372036854775, ignoring and using default:10"))
      << log.Text();
}

} // namespace
