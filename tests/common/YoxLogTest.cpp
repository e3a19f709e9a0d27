/*
 * Checks the logging helpers: the sink that turns printf-style messages with C library levels into
 * framework log records, the component loggers, and the lookup of the agent's log directory.
 * Records are captured for a scope and searched line by line. The death tests do without the
 * fixture, so they do not ask for the test application, and check what ends the process or happens
 * when there is none.
 */
#include "common/YoxLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Lattix::Service::GetDefaultLogger;

// The record line holding text, or "" when none does.
std::string LineWith(const std::string& log, const std::string& text)
{
   // Widens the match to its whole line. A match on the first line has no newline before it, so
   // the start falls back to 0; on an unfinished last line the rest of the text is returned.
   size_t at = log.find(text);
   if (at == std::string::npos) {
      return "";
   }
   size_t start = log.rfind('\n', at);
   start = start == std::string::npos ? 0 : start + 1;
   size_t end = log.find('\n', at);
   return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class YoxLogTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxLogTest, CLibraryLevelsMapToTheFrameworksLevels)
{
   struct Case {
      int level;
      const char* name;
   };
   const Case cases[] = {
      {11, "info"}, {12, "warning"}, {13, "error"}, {-1, "verbose"}, {-2, "trivia"},
   };
   // Lowered to trivia because -2 maps to the finest level of the table, which a coarser logger
   // would drop.
   OvoTest::RaisedLogLevel raised(GetDefaultLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      YoxLog::CLibraryLogSink(c.level, "sink message %d of %s", c.level, "the C library");
      std::string line = LineWith(log.Text(), "sink message " + std::to_string(c.level) + " of the C library");
      // The spaces around the name keep it from matching inside another word of the line.
      EXPECT_NE(std::string::npos, line.find(std::string(" ") + c.name + " ")) << c.level << ": " << line;
   }
}

TEST_F(YoxLogTest, MessagesBelowTheDefaultLoggersLevelAreDropped)
{
   OvoTest::RaisedLogLevel lowered(GetDefaultLogger(), Lattix::Service::LOG_WARNING);
   OvoTest::CapturedLog log;
   YoxLog::CLibraryLogSink(11, "dropped %s", "info line");
   YoxLog::CLibraryLogSink(12, "kept %s", "warning line");
   EXPECT_EQ("", LineWith(log.Text(), "dropped info line"));
   EXPECT_NE("", LineWith(log.Text(), "kept warning line"));
}

TEST(YoxLogDeathTest, OtherCLibraryLevelsAreFatal)
{
   // These values lie just outside the accepted ones, -2, -1 and 11 to 13, plus 0 between them, so
   // a range check that is off by one is caught.
   for (int level : {0, 10, 14, -3}) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            YoxLog::CLibraryLogSink(level, "never");
         },
         "NOT_REACHED common/YoxLog.cpp:[0-9]+")
         << level;
   }
}

TEST_F(YoxLogTest, LongMessagesAreLoggedWholeWhenTheFormatShowsTheirSize)
{
   OvoTest::CapturedLog log;
   std::string whole(10000, 'a');
   YoxLog::CLibraryLogSink(13, "%s", whole.c_str());
   EXPECT_NE("", LineWith(log.Text(), whole));

   // "%ld" stops the estimate: the text is cut to the 8192-byte buffer.
   std::string longer(9000, 'b');
   YoxLog::CLibraryLogSink(13, "%ld %s", 12345L, longer.c_str());
   // The buffer holds 8191 characters and a terminating zero. "12345 " takes 6, which leaves room
   // for 8185 of the 9000 letters; the check for one more letter shows the cut is exactly there.
   std::string cut = "12345 " + std::string(8191 - 6, 'b');
   std::string line = LineWith(log.Text(), cut);
   ASSERT_NE("", line);
   EXPECT_EQ(std::string::npos, line.find(cut + "b"));

   // Conversions the estimate can size: each counts toward the larger buffer.
   std::string sized(8200, 'c');
   // The last argument alone is longer than 8192, so the message survives whole only if the
   // estimate gets past each conversion before it. The closing percent sign proves the end was
   // kept.
   YoxLog::CLibraryLogSink(13, "%d %5.2f %p %s%%", 7, 1.5, static_cast<void*>(nullptr), sized.c_str());
   EXPECT_NE("", LineWith(log.Text(), sized + "%"));
}

TEST_F(YoxLogTest, ComponentLoggersHangBelowTheDefaultLogger)
{
   struct Case {
      Lattix::Service::Logger* (*get)();
      const char* name;
   };
   const Case cases[] = {
      {YoxLog::GetLroLogger, "yoxLro"},
      {YoxLog::GetTaskInfoLogger, "yoxTaskInfo"},
      {YoxLog::GetQavLogger, "yoxQav"},
      {YoxLog::GetPlexoLogger, "Plexo"},
      {YoxLog::GetUtilLogger, "yoxUtil"},
      {YoxLog::GetCryptLogger, "yoxCrypt"},
      {YoxLog::GetCommonLogger, "yoxCommon"},
      {YoxLog::GetResultFilterLogger, "yoxResultFilter"},
      {YoxLog::GetUtilExLogger, "UtilEx"},
      {YoxLog::GetCertificateLogger, "yoxCertificate"},
   };
   OvoTest::CapturedLog log;
   for (const Case& c : cases) {
      Lattix::Service::Logger* logger = c.get();
      EXPECT_EQ(c.name, logger->GetComponentName());
      // Logging through the logger shows that its name reaches the record as "sub=", beyond what
      // GetComponentName returns.
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, "through %1", std::string(c.name));
      EXPECT_NE(std::string::npos, LineWith(log.Text(), std::string("through ") + c.name).find(
                                      std::string("sub=") + c.name + "]"))
         << c.name;
   }
}

TEST_F(YoxLogTest, AgentLogDirectoryIsTheSettingOrTheDefaultLogPath)
{
   struct Case {
      const char* directory;
      const char* defaultLogPath;  // null: not set
      std::string expected;
   };
   // The setting wins when it is not empty. Otherwise "ovo" is appended to the default log path,
   // with or without a trailing slash, and a fixed path is used when that is not set either.
   const Case cases[] = {
      {"/data/logs/ovo-agent", nullptr, "/data/logs/ovo-agent"},
      {"", nullptr, "/var/log/quandrel/ovo"},
      {"", "/srv/log", "/srv/log/ovo"},
      {"", "/srv/log/", "/srv/log/ovo"},
   };
   Lattix::Ref<Lattix::Service::Config::View> root;
   Lattix::Service::GetApp()->GetConfig()->GetRootView(root);
   std::string saved;
   root->Get("log/directory", saved);
   for (const Case& c : cases) {
      // In memory only: the application keeps logging where it started.
      root->Set("log/directory", c.directory);
      if (c.defaultLogPath != nullptr) {
         root->Set("defaultLogPath", c.defaultLogPath);
      } else {
         root->Remove("defaultLogPath");
      }
      EXPECT_EQ(c.expected, GetAgentLogDirectory()) << c.directory;
   }
   root->Remove("defaultLogPath");
   root->Set("log/directory", saved);
}

// Runs in the death test's child. It prints to standard error, the stream gtest matches, and exits
// 0 to tell success from a crash. gtest runs suites named DeathTest first, before the fixture has
// made an application.
void PrintAgentLogDirectory()
{
   Lattix::SetStaticInitCompleted();
   fprintf(stderr, "directory=%s\n", GetAgentLogDirectory().c_str());
   exit(0);
}

TEST(YoxLogDeathTest, AgentLogDirectoryWithoutApplicationIsTheDefault)
{
   EXPECT_EXIT(PrintAgentLogDirectory(), ::testing::ExitedWithCode(0), "directory=/var/log/quandrel/ovo\n");
}

} // namespace
