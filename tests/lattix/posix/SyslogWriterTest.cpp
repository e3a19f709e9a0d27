#include "lattix/posix/SyslogWriter.h"

#include <stdarg.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Message = std::pair<std::string, int>;

std::vector<Message> sent;

void RecordMessage(int priority, const char* format, ...)
{
   va_list arguments;
   va_start(arguments, format);
   char text[1024];
   vsnprintf(text, sizeof text, format, arguments);
   va_end(arguments);
   sent.emplace_back(text, priority);
}

class SyslogWriterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      sent.clear();
      Lattix::SetSyslogSendFunction(&RecordMessage);
      writer_ = Lattix::Service::CreateSyslogWriter();
   }
   void TearDown() override
   {
      writer_ = nullptr;
      Lattix::SetSyslogSendFunction(&syslog);
   }

   void WriteAt(int32_t level, const std::string& text)
   {
      writer_->WriteWithLevel(level, text.data(), static_cast<int32_t>(text.size()));
   }

   Lattix::Ref<Lattix::SyslogWriter> writer_;
};

TEST_F(SyslogWriterTest, LinesAreSentWithThePriorityOfTheWriteThatEndsThem)
{
   WriteAt(3, "abc\ndef");
   EXPECT_EQ(sent, (std::vector<Message>{{"abc", 3}}));
   WriteAt(5, "g\n");
   EXPECT_EQ(sent, (std::vector<Message>{{"abc", 3}, {"defg", 6}}));
   WriteAt(4, "\n\n");
   EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SyslogWriterTest, LevelsMapToPriorities)
{
   struct Case {
      int32_t level;
      int expected;
   };
   const Case cases[] = {{0, 6}, {1, 6}, {2, 2}, {3, 3}, {4, 4}, {5, 6}, {6, 7}, {7, 7}, {8, 6}};
   for (const Case& c : cases) {
      sent.clear();
      WriteAt(c.level, "x\n");
      EXPECT_EQ(sent, (std::vector<Message>{{"x", c.expected}})) << c.level;
   }
   writer_->SetDefaultPriority(1);
   sent.clear();
   WriteAt(0, "y\n");
   EXPECT_EQ(sent, (std::vector<Message>{{"y", 1}}));
}

TEST_F(SyslogWriterTest, TextIsSentLiterally)
{
   WriteAt(3, std::string("a\0b %s %n\n", 10));
   EXPECT_EQ(sent, (std::vector<Message>{{"a\x03" "b %s %n", 3}}));
}

TEST_F(SyslogWriterTest, PendingLineIsSentOnFlushCloseAndRelease)
{
   writer_->Write("one", 3);
   writer_->Flush();
   writer_->Write("two", 3);
   writer_->Close();
   writer_->Write("three", 5);
   writer_ = nullptr;
   EXPECT_EQ(sent, (std::vector<Message>{{"one", 6}, {"two", 6}, {"three", 6}}));
}

TEST(OpenSyslog, OnlyTheFirstCallWithAKnownFacilityOpens)
{
   struct Case {
      const char* firstFacility;
      bool firstResult;
   };
   const Case cases[] = {{"local0", true}, {"user", true}, {"daemon", false}, {"local7", false},
                         {"LOCAL0", false}};
   for (const Case& c : cases) {
      // Each in a fresh process: the first call of the process is the one that counts.
      EXPECT_EXIT(
         {
            bool first = Lattix::Service::OpenSyslog("", c.firstFacility);
            bool second = Lattix::Service::OpenSyslog("other", "local1");
            exit(first == c.firstResult && !second ? 0 : 1);
         },
         ::testing::ExitedWithCode(0), "")
         << c.firstFacility;
   }
}

} // namespace
