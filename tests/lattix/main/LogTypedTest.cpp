/*
 * Checks typed logging and the stream trace built on it, reading the results from a string writer
 * hooked into the default logger's output. The fixture adds that writer under a fixed name and
 * takes it out again afterwards, since the output outlives the test. The level tests use the
 * shared connection and IO loggers, so a changed level has to be put back.
 */
#include "lattix/main/LogTyped.h"

#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "lattix/main/LogOutput.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/posix/Time.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;
using namespace std::string_literals;

class LogTypedTest : public testing::Test {
protected:
   void SetUp() override
   {
      SetStaticInitCompleted();
      // An application started earlier in the process names every prefix.
      savedComponentName_ = GetComponentName();
      CheckComponentName("-");
      text = CreateStringWriter();
      GetDefaultLogger()->GetOutput()->AddWriter(
         "typed-test", CreateFileLogWriter(Ref<Writer>(text.Get()), LOG_TRIVIA));
   }
   void TearDown() override
   {
      Ref<LogWriter> removed;
      GetDefaultLogger()->GetOutput()->RemoveWriter("typed-test", removed);
      CheckComponentName(savedComponentName_);
   }

   Ref<StringWriter> text;

private:
   std::string savedComponentName_;
};

TEST_F(LogTypedTest, StandardStringKeepsEmbeddedNul)
{
   Ref<Logger> logger = CreateLogger("Typed");
   // The explicit length is needed: built from the literal alone, the string would end at the NUL
   // and hold just "a". The expected text uses the s suffix for the same reason.
   std::string value("a\0b", 3);
   LogTyped(logger, LOG_INFO, "[%1] %2 %3", value, 42, true);
   EXPECT_NE(std::string::npos, text->GetString().find("sub=Typed] [a\0b] 42 true\n"s));
}

TEST_F(LogTypedTest, StreamTraceHonoursTheLevel)
{
   Logger* logger = System::GetConnectionLogger();
   EXPECT_EQ("IO.Connection", logger->GetComponentName());
   boost::system::system_error error(
      boost::system::error_code(ECONNRESET, boost::system::system_category()));
   // Sets the start 2500 microseconds back, so the duration in the trace is at least 2 whole
   // milliseconds, however fast the test runs.
   int64_t start = System::GetMonotonicTimeMicros() - 2500;
   const int32_t savedLevel = logger->level;

   // The trace is written as a warning, so a logger at error drops it and the text stays empty.
   logger->level = LOG_ERROR;
   System::LogStreamTrace("Failed to write buffer to stream", nullptr, error, start);
   EXPECT_EQ("", text->GetString());

   logger->level = LOG_WARNING;
   System::LogStreamTrace("Failed to write buffer to stream", nullptr, error, start);
   const std::string& line = text->GetString();
   EXPECT_NE(std::string::npos,
             line.find(" warning -[")) << line;
   // A null stream is printed as "(null)", and 104 is the Linux value of ECONNRESET.
   EXPECT_NE(std::string::npos,
             line.find("sub=IO.Connection] Failed to write buffer to stream; (null) e: 104(")) << line;
   size_t async = line.find(", async: false, duration: ");
   ASSERT_NE(std::string::npos, async) << line;
   // 26 is the length of the text searched for above, so the duration starts at its first digit.
   std::string duration = line.substr(async + 26);
   // After the digits the line must end with the unit and nothing more.
   EXPECT_EQ("msec\n", duration.substr(duration.find_first_not_of("0123456789"))) << line;
   EXPECT_GE(std::stoll(duration), 2);
   logger->level = savedLevel;
}

TEST_F(LogTypedTest, TheIoLoggerStartsQuietWhateverTheDefaultLevel)
{
   Logger* io = System::GetIoLogger();
   EXPECT_EQ("IO", io->GetComponentName());
   // Level 1 is quiet.
   EXPECT_EQ(1, io->level);
   EXPECT_NE(1, System::GetConnectionLogger()->level);
}

} // namespace
