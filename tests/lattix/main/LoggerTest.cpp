/*
 * Checks the text of log records and the state behind it: prefix, per-thread context, escaping,
 * nesting, levels and the default logger. The fixture replaces the clock and thread-id sources
 * with constants, so whole lines can be compared. A thread's record writer takes its sources when
 * it is first made, so tests that compare prefixes log from a fresh thread. Records are formatted
 * by the logger, pass through its output and land in a string writer; cases that end the process
 * or need a fresh one run in a death test's child.
 */
#include "lattix/main/Logger.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/StaticInit.h"
#include "lattix/main/StringWriter.h"
#include "lattix/system/DateTime.h"

namespace {

using namespace Lattix;
using namespace Lattix::Service;

// Century and year are separate fields: 20 and 26 print as 2026. With a zone offset of 0 the full
// stamp is 2026-01-02T03:04:05.006Z.
System::DateTime FixedClock()
{
   System::DateTime now;
   now.century = 20;
   now.year = 26;
   now.month = 1;
   now.day = 2;
   now.hour = 3;
   now.minute = 4;
   now.second = 5;
   now.millisecond = 6;
   now.zoneOffsetMinutes = 0;
   return now;
}

int64_t FixedThreadId()
{
   // Shorter than five digits on purpose: the prefix pads it to 01234.
   return 1234;
}

// Runs the function on a thread of its own, so that its record writer is new
// and takes the current thread-id source.
template <typename Function>
void OnFreshThread(Function function)
{
   std::thread thread(function);
   // Joining before returning keeps the caller's captured locals valid and lets it read the text
   // without a race.
   thread.join();
}

class LoggerTest : public testing::Test {
protected:
   void SetUp() override
   {
      SetStaticInitCompleted();
      SetLogPrefixSources(&FixedClock, &FixedThreadId);
      // An application started earlier in the process names every prefix.
      savedComponentName_ = GetComponentName();
      CheckComponentName("-");
   }
   void TearDown() override
   {
      CheckComponentName(savedComponentName_);
      // The sources and both switches are process-wide, so a test that changed them must not leak
      // them into the next.
      SetLogPrefixSources(nullptr, nullptr);
      SetUseOldLogPrefix(false);
      SetUseFastPath(false);
   }

   // A root logger whose records land in `text`.
   Ref<Logger> MakeLogger(const std::string& name, bool noPrefix)
   {
      // Each call starts a new text, so a test that makes several loggers reads the latest one's
      // lines.
      text = CreateStringWriter();
      return CreateFileLogOutput(Ref<Writer>(text.Get()), "file", name, noPrefix);
   }

   Ref<StringWriter> text;

private:
   std::string savedComponentName_;
};

TEST_F(LoggerTest, GoldenLine)
{
   Ref<Logger> logger = MakeLogger("Test", false);
   OnFreshThread([&] {
      // SetLogContextValue returns the value it replaces: empty at first, then "x". Setting an
      // empty value removes the entry, so the second record has no opID in its prefix.
      EXPECT_EQ("", SetLogContextValue("opID", "x"));
      Logger::Log(logger.Get(), LOG_INFO, "a\nb");
      EXPECT_EQ("x", SetLogContextValue("opID", ""));
      Logger::Log(logger.Get(), LOG_ERROR, "%1 of %2", 7, "files");
   });
   // A line break inside a message is followed by "--> ", which marks the second line as part of
   // the same record.
   EXPECT_EQ("2026-01-02T03:04:05.006Z info -[01234] [Originator@5309 sub=Test opID=x] a\n--> b\n"
             "2026-01-02T03:04:05.006Z error -[01234] [Originator@5309 sub=Test] 7 of files\n",
             text->GetString());
}

TEST_F(LoggerTest, OldPrefixForm)
{
   Ref<Logger> logger = MakeLogger("Test", false);
   // Set before the fresh thread starts, so that its record writer is made with the old form.
   SetUseOldLogPrefix(true);
   OnFreshThread([&] {
      SetLogContextValue("opID", "x");
      Logger::Log(logger.Get(), LOG_WARNING, "w");
   });
   EXPECT_EQ("2026-01-02T03:04:05.006Z [01234 warning 'Test' opID=x] w\n", text->GetString());
}

TEST_F(LoggerTest, ContextIsPerThread)
{
   Ref<Logger> logger = MakeLogger("Test", false);
   // Set on the main thread alone; the record from the other thread must not show it.
   SetLogContextValue("opID", "main");
   OnFreshThread([&] { Logger::Log(logger.Get(), LOG_INFO, "other"); });
   EXPECT_EQ("main", GetLogContextValue("opID"));
   // The main thread goes on to run other tests, so its context has to be emptied here.
   SetLogContextValue("opID", "");
   EXPECT_EQ("", GetLogContextValue("opID"));
   EXPECT_EQ(std::string::npos, text->GetString().find("opID"));
}

TEST_F(LoggerTest, ControlBytesAreEscaped)
{
   struct Case {
      std::string text;
      std::string line;
   };
   // Control bytes and DEL become a backslash, x and two hex digits, while tab, carriage return
   // and bytes above 0x7f stay as they are, so UTF-8 text survives. A break at the end of the
   // message still opens a continuation line, which is then empty.
   const Case cases[] = {
      {"bell\x07", "bell\\x07\n"},
      {"tab\tcr\r", "tab\tcr\r\n"},
      {"esc\x1b del\x7f", "esc\\x1b del\\x7f\n"},
      {"\xc3\xa4 utf-8", "\xc3\xa4 utf-8\n"},
      {"two\nlines\n", "two\n--> lines\n--> \n"},
   };
   Ref<Logger> logger = MakeLogger("Test", true);
   for (const Case& c : cases) {
      text->Clear();
      Logger::Log(logger.Get(), LOG_INFO, c.text.c_str());
      EXPECT_EQ(c.line, text->GetString()) << c.text;
   }
}

// An object whose text is logged, and which logs itself while it is printed.
class LoggingObject : public ObjectImpl {
public:
   LoggingObject(Logger* logger, int depth) : logger_(logger), depth_(depth) {}

   // Runs while the enclosing record is being formatted, so what it logs is nested one level
   // deeper and is written before the enclosing line. Depth 2 logs "inner" with a depth 1 object,
   // whose own ToString logs "innermost".
   std::string ToString() const override
   {
      if (depth_ > 1) {
         Ref<LoggingObject> inner(new LoggingObject(logger_, depth_ - 1));
         Logger::Log(logger_, LOG_INFO, "inner %1", inner);
      } else {
         Logger::Log(logger_, LOG_INFO, "innermost");
      }
      return "obj" + std::to_string(depth_);
   }

private:
   Logger* logger_;
   int depth_;
};

TEST_F(LoggerTest, NestedRecordsCarryTheirLevel)
{
   Ref<Logger> logger = MakeLogger("Test", true);
   Ref<LoggingObject> object(new LoggingObject(logger.Get(), 2));
   Logger::Log(logger.Get(), LOG_INFO, "outer %1", object);
   // The innermost record is finished first, so the lines come out in reverse order of nesting.
   // The outermost one is level 1 and has no note.
   EXPECT_EQ("(Log recursion level 3) innermost\n"
             "(Log recursion level 2) inner obj1\n"
             "outer obj2\n",
             text->GetString());
   // The stack is back to one record: the next line has no recursion note.
   text->Clear();
   Logger::Log(logger.Get(), LOG_INFO, "plain");
   EXPECT_EQ("plain\n", text->GetString());
}

TEST_F(LoggerTest, FourthNestingLevelEndsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Depth 3 gives four records open at once: outer, two inner ones and innermost. The fourth is
   // one too many and aborts. Should the statement return instead, the death test fails by itself.
   EXPECT_EXIT(
      {
         SetStaticInitCompleted();
         Ref<Logger> logger = MakeLogger("Test", true);
         Ref<LoggingObject> object(new LoggingObject(logger.Get(), 3));
         Logger::Log(logger.Get(), LOG_INFO, "outer %1", object);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// Every line must be one record: its prefix, then one letter repeated.
void ExpectWholeRecords(const std::string& output, size_t expectedLines, size_t length)
{
   // The lines are split first and then checked one by one. ASSERT leaves just this helper on the
   // first bad line, so a broken run does not flood the report.
   std::istringstream lines(output);
   std::string line;
   size_t count = 0;
   while (std::getline(lines, line)) {
      ++count;
      const std::string end = "sub=Test] ";
      size_t start = line.find(end);
      ASSERT_NE(std::string::npos, start) << line.substr(0, 80);
      std::string body = line.substr(start + end.size());
      // Checked before the next line, which needs a first character to compare against.
      ASSERT_EQ(length, body.size());
      // Repeats the first letter over the full length, so a single letter from the other thread
      // anywhere in the body is caught.
      ASSERT_EQ(std::string(length, body[0]), body);
   }
   EXPECT_EQ(expectedLines, count);
}

TEST_F(LoggerTest, RecordsOfTwoThreadsNeverInterleave)
{
   for (bool fastPath : {false, true}) {
      // Long and short records are run on both paths, each with a new logger and an empty text.
      for (size_t length : {size_t(5000), size_t(100)}) {
         SetUseFastPath(fastPath);
         Ref<Logger> logger = MakeLogger("Test", false);
         auto logLetters = [&](char letter) {
            std::string body(length, letter);
            for (int i = 0; i < 200; ++i) {
               Logger::Log(logger.Get(), LOG_INFO, body.c_str());
            }
         };
         // Both threads print the same fixed thread id, so the letter in the body is what tells
         // their records apart.
         std::thread first(logLetters, 'A');
         std::thread second(logLetters, 'B');
         first.join();
         second.join();
         // Two threads with 200 records each make 400 lines; fewer would mean that records were
         // lost or merged.
         ExpectWholeRecords(text->GetString(), 400, length);
      }
   }
}

TEST_F(LoggerTest, ComponentNameBounds)
{
   Ref<Logger> logger = MakeLogger("Test", false);
   // 48 bytes is the longest name accepted. It stands directly before the bracketed thread id, in
   // the place where "-" is otherwise printed.
   std::string name48(48, 'n');
   CheckComponentName(name48);
   OnFreshThread([&] { Logger::Log(logger.Get(), LOG_INFO, "x"); });
   EXPECT_NE(std::string::npos, text->GetString().find(" info " + name48 + "[01234] "));

   struct Case {
      std::string name;
      std::string error;
   };
   const Case cases[] = {
      {"", "Component name is empty string. Must be 1-48 USASCII characters."},
      {std::string(49, 'n'),
       "Component name is longer than 48 bytes. Must be 1-48 USASCII characters."},
   };
   for (const Case& c : cases) {
      try {
         CheckComponentName(c.name);
         ADD_FAILURE() << "no exception for " << c.name.size();
      } catch (const InvalidArgumentException& error) {
         EXPECT_EQ(c.error, error.what());
      }
      // A refused name leaves the earlier one in force.
      EXPECT_EQ(name48, GetComponentName());
   }
   CheckComponentName("-");
}

TEST_F(LoggerTest, ContextCaptureIsCut)
{
   std::string value;
   for (int i = 0; i < 300; ++i) {
      // Running through the alphabet makes a cut at the wrong place visible, which a single
      // repeated letter would hide.
      value.push_back(static_cast<char>('a' + i % 26));
   }
   SetLogContextValue("long", value);
   Ref<LogContextCapture> capture(new LogContextCapture("long"));
   // A captured value is held to 255 characters: the first 236, three dots and the last 16 of the
   // 300. The 48 characters from 236 to 283 are dropped.
   EXPECT_EQ(value.substr(0, 236) + "..." + value.substr(284), capture->GetValue());
   EXPECT_EQ(255u, capture->GetValue().size());
   // Exactly 255 characters still fit and are kept whole, without dots.
   SetLogContextValue("long", value.substr(0, 255));
   Ref<LogContextCapture> whole(new LogContextCapture("long"));
   EXPECT_EQ(value.substr(0, 255), whole->GetValue());
   SetLogContextValue("long", "");
}

TEST_F(LoggerTest, LevelNames)
{
   struct Case {
      std::string name;
      bool valid;
      int32_t level;
   };
   const Case cases[] = {
      {"none", true, 0},    {"quiet", true, 1}, {"panic", true, 2},  {"error", true, 3},
      {"warning", true, 4}, {"info", true, 5},  {"verbose", true, 6}, {"trivia", true, 7},
      {"Info", false, 99},  {"loud", false, 99}, {"", false, 99},
   };
   for (const Case& c : cases) {
      // 99 is no level, so finding it afterwards shows that a failed lookup leaves the output
      // argument untouched. "Info" fails because names are matched with their case.
      int32_t level = 99;
      EXPECT_EQ(c.valid, LookupLogLevel(c.name, level)) << c.name;
      EXPECT_EQ(c.level, level) << c.name;
   }
   Ref<Logger> logger = MakeLogger("Test", true);
   EXPECT_TRUE(logger->SetLevelByName("warning"));
   EXPECT_FALSE(logger->SetLevelByName("loud"));
   // The failed call just above left the level at warning.
   EXPECT_EQ("warning", logger->GetLevelName());
   // An unknown name gives the fallback, and a null key is allowed.
   EXPECT_EQ(LOG_ERROR, ParseLogLevel("loud", LOG_ERROR, nullptr));
}

TEST_F(LoggerTest, ChildrenShareTheOutput)
{
   Ref<Logger> root = MakeLogger("Root", false);
   // Set before the child is made, since a child takes its parent's level at creation.
   root->level = LOG_TRIVIA;
   Ref<Logger> child = root->CreateChild("Root.Child");
   EXPECT_EQ(LOG_TRIVIA, child->level);
   EXPECT_EQ(root->GetOutput(), child->GetOutput());
   OnFreshThread([&] { Logger::Log(child.Get(), LOG_INFO, "from child"); });
   EXPECT_NE(std::string::npos, text->GetString().find("sub=Root.Child] from child\n"));

   // Only the root closes the shared writers (a string writer empties on Close).
   child->Close();
   // Closing the child must leave the shared writer's text in place.
   EXPECT_FALSE(text->GetString().empty());
   root->Close();
   EXPECT_TRUE(text->GetString().empty());
}

// Whether the default logger holds the early buffer and a line logged now lands in it.
bool DefaultLoggerCollectsIntoTheEarlyBuffer()
{
   // Both getters must return the same logger, and its output must still hold the writer named
   // "EarlyInit"; otherwise there is no buffer to read and the answer is false.
   Logger* logger = GetDefaultLogger();
   std::map<std::string, Ref<LogWriter>> writers = logger->GetOutput()->GetWriters();
   if (logger != GetDefaultLoggerSafe() || logger->GetComponentName() != "Default" ||
       writers.count("EarlyInit") != 1) {
      return false;
   }
   Logger::Log(logger, LOG_INFO, "early line");
   // Reads the buffer back through the writer itself, which gives its collected text as a string.
   std::string early = writers["EarlyInit"]->GetWriter()->ToString();
   return early.find("sub=Default] early line\n") != std::string::npos;
}

// A started application moves the early buffer into its own writers, so the case reads it in a
// fresh child, where none has started.
TEST_F(LoggerTest, DefaultLoggerCollectsIntoTheEarlyBuffer)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The answer crosses the process border as an exit code: 0 for true, 1 for false.
   EXPECT_EXIT(std::exit(DefaultLoggerCollectsIntoTheEarlyBuffer() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, InvalidLevelNameIsReportedWithItsKey)
{
   Ref<StringWriter> captured = CreateStringWriter();
   Ref<LogOutput> output = GetDefaultLogger()->GetOutput();
   output->AddWriter("parse-test", CreateFileLogWriter(Ref<Writer>(captured.Get()), LOG_TRIVIA));
   // Of these four calls just this one writes a line. A valid name, an empty name and an unknown
   // name without a key stay silent, which the count of one line break below confirms.
   EXPECT_EQ(LOG_INFO, ParseLogLevel("verbose!", LOG_INFO, "log/level"));
   EXPECT_EQ(LOG_TRIVIA, ParseLogLevel("trivia", LOG_INFO, "log/level"));
   EXPECT_EQ(LOG_INFO, ParseLogLevel("", LOG_INFO, "log/level"));
   EXPECT_EQ(LOG_INFO, ParseLogLevel("loud", LOG_INFO, nullptr));
   Ref<LogWriter> removed;
   // Taken out before the text is examined, so nothing logged later can be added to it.
   output->RemoveWriter("parse-test", removed);
   const std::string& text = captured->GetString();
   EXPECT_NE(std::string::npos,
             text.find(" error -[")) << text;
   EXPECT_NE(std::string::npos,
             text.find("sub=Default] Invalid log level "
                       "'verbose!' in 'log/level', defaulting to 'info'\n"))
      << text;
   EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
}

// A plain TEST without the LoggerTest fixture, whose SetUp would set the mark in the child too and
// so defeat the check.
TEST(StaticInitTest, DefaultLoggerBeforeStaticInitCompletedAborts)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The death test's child starts afresh, with the mark not yet set.
   EXPECT_EXIT(
      {
         if (IsStaticInitCompleted()) {
            // If the mark is already set, the case proves nothing. Leaving with 2 makes the death
            // test fail instead of passing by accident, and so does the exit with 0 when no abort
            // comes.
            std::exit(2);
         }
         GetDefaultLoggerSafe();
         GetDefaultLogger();
         std::exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
}

} // namespace
