/*
 * Checks how YoxConfig turns dotted keys into paths in the XML settings and how its getters
 * convert, default and reread the values. Most tests rewrite the application's settings, call a
 * getter and compare the result; those for numbers and booleans also look for a warning in the
 * captured log. The settings are shared through the one test application, so each of these tests
 * writes the ones it needs first. The death test covers the required order of set-up: the lock,
 * then the application.
 */
#include "common/YoxConfig.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using OvoTest::CommonTestApp;

// The log line the getters write for a malformed value, on the "yoxCommon" logger.
bool HasWarning(const std::string& log, const std::string& text)
{
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return false;
   }
   // Cuts out the part of the line in front of the text, where the level and the logger name must
   // stand. With no newline before the match, the text is on the first line and the cut starts at
   // 0.
   size_t lineStart = log.rfind('\n', at);
   std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
   return line.find(" warning ") != std::string::npos && line.find("sub=yoxCommon") != std::string::npos;
}

TEST(YoxConfig, KeysBecomePathsWithBracketedPartsKeptWhole)
{
   struct Case {
      std::string key;
      std::string path;
   };
   // A dot separates parts only outside brackets. An opening bracket that is never closed protects
   // the rest of the key, so a.b[c.d becomes a/b[c.d.
   const Case cases[] = {
      {"ovo.tcpPort", "ovo/tcpPort"},
      {"powerOnListWriteInterval", "powerOnListWriteInterval"},
      {"a.b[c.d].e", "a/b[c.d]/e"},
      {"a.b[c.d", "a/b[c.d"},
      {"a.b[c.d].e[f.g]", "a/b[c.d]/e[f.g]"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.path, YoxConfig::KeyToPath(c.key)) << c.key;
   }
}

TEST(YoxConfig, LongSettingsParseTheirOwnTextAndFallBackToTheDefault)
{
   struct Case {
      const char* element;  // null: no tcpPort element at all
      int64_t expected;
      bool warned;
   };
   // An empty element gives the default without a warning, while text that isn't a number gives it
   // with one. Leading blanks are accepted and trailing ones are not: " -12" reads as -12, but "12
   // " falls back to 8182. Numbers beyond 64 bits are clamped to the nearest limit without a
   // warning; the last case is exactly the minimum and needs no clamping.
   const Case cases[] = {
      {nullptr, 8182, false},
      {"<tcpPort>9000</tcpPort>", 9000, false},
      {"<tcpPort>90a0</tcpPort>", 8182, true},
      {"<tcpPort></tcpPort>", 8182, false},
      {"<tcpPort>\" -12\"</tcpPort>", -12, false},
      {"<tcpPort>+7</tcpPort>", 7, false},
      {"<tcpPort>\"12 \"</tcpPort>", 8182, true},
      {"<tcpPort>-</tcpPort>", 8182, true},
      {"<tcpPort>\"  \"</tcpPort>", 8182, true},
      {"<tcpPort>99999999999999999999</tcpPort>", INT64_MAX, false},
      {"<tcpPort>-99999999999999999999</tcpPort>", INT64_MIN, false},
      {"<tcpPort>-9223372036854775808</tcpPort>", INT64_MIN, false},
   };
   CommonTestApp& app = CommonTestApp::Get();
   for (const Case& c : cases) {
      std::string text = c.element == nullptr ? "(absent)" : c.element;
      app.Rewrite(std::string("<ovo>") + (c.element == nullptr ? "" : c.element) + "</ovo>");
      // Created anew for each case and after the rewrite, so a warning from an earlier case can't
      // satisfy this one.
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, YoxConfig::GetLong(8182, "ovo.tcpPort")) << text;
      EXPECT_EQ(c.warned, HasWarning(log.Text(), "[YoxConfig] Invalid long property: ovo.tcpPort")) << text
                                                                                                  << log.Text();
   }
}

TEST(YoxConfig, BooleansIgnoreCaseAndFallBackToTheDefault)
{
   struct Case {
      const char* element;
      bool defaultValue;
      bool expected;
      bool warned;
   };
   // The value yes is tried with both defaults, which shows that an invalid text yields the
   // caller's default and not a fixed value. As with numbers, an empty element counts as unset and
   // draws no warning.
   const Case cases[] = {
      {nullptr, true, true, false},
      {"<useSSL>TRUE</useSSL>", false, true, false},
      {"<useSSL>False</useSSL>", true, false, false},
      {"<useSSL>yes</useSSL>", true, true, true},
      {"<useSSL>yes</useSSL>", false, false, true},
      {"<useSSL></useSSL>", true, true, false},
   };
   CommonTestApp& app = CommonTestApp::Get();
   for (const Case& c : cases) {
      std::string text = c.element == nullptr ? "(absent)" : c.element;
      app.Rewrite(std::string("<ovo>") + (c.element == nullptr ? "" : c.element) + "</ovo>");
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, YoxConfig::GetBool(c.defaultValue, "ovo.useSSL")) << text;
      EXPECT_EQ(c.warned, HasWarning(log.Text(), "[YoxConfig] Invalid boolean property: ovo.useSSL")) << text;
   }
}

TEST(YoxConfig, StringsKeepAnEmptyValueAndDefaultOnlyWhenAbsent)
{
   CommonTestApp& app = CommonTestApp::Get();
   app.Rewrite("<ovo><bindToZuknic></bindToZuknic><kvstorefilename>store</kvstorefilename></ovo>");
   // Unlike the number and boolean getters, this one treats an empty element as a value, so the
   // default zuknic0 is not used.
   EXPECT_EQ("", YoxConfig::GetString("ovo.bindToZuknic", std::string("zuknic0")));
   EXPECT_EQ("store", YoxConfig::GetString("ovo.kvstorefilename", "kvstore"));
   EXPECT_EQ("kvstore", YoxConfig::GetString("ovo.missing", "kvstore"));
   // The default may be a C string or a std::string; both forms must behave alike.
   EXPECT_EQ("kvstore", YoxConfig::GetString("ovo.missing", std::string("kvstore")));
   EXPECT_EQ("", YoxConfig::GetString("ovo.missing"));
   // An element with children is no value.
   EXPECT_EQ("fallback", YoxConfig::GetString("ovo", "fallback"));
}

TEST(YoxConfig, BracketedPartNamesAnElementById)
{
   CommonTestApp& app = CommonTestApp::Get();
   // Holds two candidates on purpose: a b whose id is c.d, and a b whose id is c with a child d.
   // Splitting the key at the dot inside the brackets would end at "wrong".
   app.Rewrite("<a><b id=\"c.d\"><e>inside</e></b><b id=\"c\"><d><e>wrong</e></d></b></a>");
   EXPECT_EQ("inside", YoxConfig::GetString("a.b[c.d].e", "none"));
   EXPECT_EQ("wrong", YoxConfig::GetString("a.b[c].d.e", "none"));
}

TEST(YoxConfig, KeysDifferingInCaseAreDistinctSettings)
{
   CommonTestApp& app = CommonTestApp::Get();
   app.Rewrite("<ovo><useSSL>false</useSSL><useSsl>true</useSsl></ovo>");
   // Each default is the opposite of the stored value, so neither a missed lookup nor a mix-up of
   // the two names can pass.
   EXPECT_FALSE(YoxConfig::GetBool(true, "ovo.useSSL"));
   EXPECT_TRUE(YoxConfig::GetBool(false, "ovo.useSsl"));
}

TEST(YoxConfig, NothingIsCached)
{
   CommonTestApp& app = CommonTestApp::Get();
   app.Rewrite("<ovo><hostTimeout>10</hostTimeout></ovo>");
   EXPECT_EQ(10, YoxConfig::GetLong(0, "ovo.hostTimeout"));

   YoxConfig::SetString("ovo.hostTimeout", "25");
   EXPECT_EQ(25, YoxConfig::GetLong(0, "ovo.hostTimeout"));
   // Setting a key that has no element yet must create it, in the file as well as for later reads.
   YoxConfig::SetString("ovo.newSetting", "fresh");
   EXPECT_EQ("fresh", YoxConfig::GetString("ovo.newSetting", ""));
   std::string file = app.ReadConfigFile();
   EXPECT_NE(std::string::npos, file.find("<hostTimeout>25</hostTimeout>")) << file;
   EXPECT_NE(std::string::npos, file.find("<newSetting>fresh</newSetting>")) << file;

   // A change of the file itself shows at the next read after a reload.
   app.Rewrite("<ovo><hostTimeout>40</hostTimeout></ovo>");
   EXPECT_EQ(40, YoxConfig::GetLong(0, "ovo.hostTimeout"));
}

// Both blocks leave out a step of the set-up, and the source file named in the assertion tells
// which one was missed. Without the lock the getter stops in YoxConfig.cpp; with the lock but no
// application it gets further and stops in AppImpl.cpp.
TEST(YoxConfigDeathTest, GettersNeedTheLockThenTheApplication)
{
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxConfig::GetLong(1, "ovo.tcpPort");
      },
      "ASSERT common/YoxConfig.cpp:[0-9]+");
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         YoxConfig::CreateLock();
         YoxConfig::GetString("ovo.kvstorefilename", "kvstore");
      },
      "ASSERT lattix/main/AppImpl.cpp:[0-9]+");
}

} // namespace
