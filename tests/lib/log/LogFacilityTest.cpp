/*
 * Checks the log facility: its level table, the buffering before an output exists, line splitting,
 * length limits, registration rules and errno. In the child scenarios a callback appends each
 * delivered line to gLines, the body compares that list with what it expects, and RunInChild turns
 * the bool into the exit code. The order inside a body matters: messages logged before the output
 * is registered take the early buffer, later ones go straight to the callback.
 */
#include "lib/log/LogFacility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The facility is process-wide and outputs never go away, so every scenario that registers an
// output runs in a child process of its own (gtest's exit tests) and reports by its exit code.

namespace {

// Level and text of each delivered line, in order of arrival. It needs no clearing, since each
// child is a new process and starts with it empty.
std::vector<std::pair<int, std::string>> gLines;

void Collect(int level, const char* line)
{
   gLines.emplace_back(level, line);
}

// Prints the failed check and passes the condition on, because a gtest failure recorded in the
// child would not reach the parent. Chaining calls with && stops at the first failure, which keeps
// gLines from being indexed before its size is known.
bool Expect(bool condition, const char* what)
{
   if (!condition) {
      fprintf(stderr, "check failed: %s\n", what);
   }
   return condition;
}

// The pattern is matched against the child's stderr, so "^$" also demands that nothing was printed
// there.
template <typename Body>
void RunInChild(Body body, const char* stderrPattern)
{
   // A fresh process: a forked child would inherit what other tests logged or registered.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // _exit skips static destructors and atexit handlers, so they can neither add output nor alter
   // the result.
   EXPECT_EXIT({ _exit(body() ? 0 : 1); }, ::testing::ExitedWithCode(0), stderrPattern);
}

TEST(LogFacilityTest, LevelTableMapsNumbersToNamesAndCodes)
{
   // The table ends at 23. Numbers above it fall back to the info entry: both 24 and 1000 give
   // number 5.
   struct Case {
      int level;
      int number;
      const char* name;
      const char* code;
   } cases[] = {
      {0, 0, "audit", "No"},     {1, 1, "panic", "Cr"},    {2, 2, "error", "Er"},
      {3, 3, "warning", "Wa"},   {4, 4, "notice", "No"},   {5, 5, "info", "In"},
      {6, 6, "verbose", "In"},   {7, 7, "trivia", "In"},   {8, 8, "debug", "Db"},
      {9, 9, "debug1", "Db"},    {23, 23, "debug15", "Db"}, {24, 5, "info", "In"},
      {1000, 5, "info", "In"},
   };
   for (const Case& c : cases) {
      const LogLevelEntry* entry = LogFacility_LevelEntry(c.level);
      EXPECT_EQ(entry->number, c.number) << c.level;
      EXPECT_STREQ(entry->name, c.name) << c.level;
      EXPECT_STREQ(entry->code, c.code) << c.level;
   }
}

TEST(LogFacilityTest, EarlyWarningGoesToStderrAndIsReplayedFirst)
{
   RunInChild(
      [] {
         // With no output registered yet, a warning is written to stderr at once and also kept for
         // replay; the info line is only kept.
         LogFacility_Warning("early %s", "warning");
         LogFacility_Log("early info");
         LogFacility_LogLevel(LOG_LEVEL_TRIVIA, "filtered out early");
         LogOutput* output = LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_VERBOSE);
         // This message brings its own newline and does not get a second one, while the early ones
         // had theirs added. It must not reach stderr either, since the pattern ends after the
         // early warning.
         LogFacility_Warning("late warning\n");
         std::vector<std::pair<int, std::string>> expected = {
            {3, "early warning\n"}, {5, "early info\n"}, {3, "late warning\n"}};
         return Expect(output != nullptr, "registered") && Expect(gLines == expected, "lines");
      },
      "^early warning\n$");
}

TEST(LogFacilityTest, LinesOfOneMessageArriveSeparately)
{
   RunInChild(
      [] {
         LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
         // One call yields three callbacks, each with level 4. The last piece has no newline in
         // the message and is given one.
         LogFacility_LogLevel(LOG_LEVEL_NOTICE, "one\ntwo\nthree");
         LogFacility_LogLevel(LOG_LEVEL_VERBOSE, "above the output's level");
         std::vector<std::pair<int, std::string>> expected = {
            {4, "one\n"}, {4, "two\n"}, {4, "three\n"}};
         return Expect(gLines == expected, "three lines, one level");
      },
      "^$");
}

TEST(LogFacilityTest, LongMessageIsDeliveredWhole)
{
   RunInChild(
      [] {
         LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
         // 400 characters are too many for the stack buffer but fit the long-message buffer, so
         // they arrive whole. The 40000 exceed that one too and are cut to 32767, plus the
         // newline.
         std::string long400(400, 'x');
         std::string huge(40000, 'y');
         LogFacility_Log("%s", long400.c_str());
         LogFacility_Log("%s", huge.c_str());
         return Expect(gLines.size() == 2, "two messages") &&
                Expect(gLines[0].second == long400 + "\n", "400 characters whole") &&
                Expect(gLines[1].second == std::string(32767, 'y') + "\n",
                       "cut to the message buffer with a newline");
      },
      "^$");
}

// At the edges of the stack buffer (319 characters) and of the long-message buffer (32767) the
// newline is added without losing a character; only a longer message is cut. Each message goes
// once through the early buffer and once straight to the output.
TEST(LogFacilityTest, MessagesAtTheBufferEdgesKeepEveryCharacter)
{
   struct Case {
      size_t length;
      size_t delivered;  // characters before the newline
   } cases[] = {
      {318, 318}, {319, 319}, {320, 320}, {32766, 32766}, {32767, 32767}, {32768, 32767},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      RunInChild(
         [&c] {
            std::string message(c.length, 'x');
            // Logged before the output exists, so this copy waits in the early buffer and arrives
            // during registration. The same text is then logged again to take the direct route.
            LogFacility_Log("%s", message.c_str());
            LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
            LogFacility_Log("%s", message.c_str());
            std::string expected = std::string(c.delivered, 'x') + "\n";
            return Expect(gLines.size() == 2, "two messages") &&
                   Expect(gLines[0].second == expected, "through the early buffer") &&
                   Expect(gLines[1].second == expected, "straight to the output");
         },
         "^$");
   }
}

// While the first thread's line is in the callback it still holds the long-message buffer: a
// second thread's long message is cut to fit the stack buffer.
void HoldBufferWhileAnotherLogs(int level, const char* line)
{
   // Lets only the first line starting with 'a' launch a thread; the second thread's line enters
   // this same callback and must not launch another.
   static bool holding = false;
   Collect(level, line);
   if (!holding && line[0] == 'a') {
      holding = true;
      // Joining here keeps the first message inside its callback until the second has been
      // delivered. It would hang if the facility held a lock during callbacks that the other
      // thread needs. Since Collect ran first, 'a' comes before 'b' in gLines.
      std::thread([] { LogFacility_Log("%s", std::string(400, 'b').c_str()); }).join();
   }
}

TEST(LogFacilityTest, LongMessagesOfTwoThreadsShareOneBuffer)
{
   RunInChild(
      [] {
         LogFacility_CreateCustomOutput(HoldBufferWhileAnotherLogs, LOG_LEVEL_INFO);
         LogFacility_Log("%s", std::string(400, 'a').c_str());
         return Expect(gLines.size() == 2, "two messages") &&
                Expect(gLines[0].second == std::string(400, 'a') + "\n", "first whole") &&
                Expect(gLines[1].second == std::string(319, 'b') + "\n", "second cut");
      },
      "^$");
}

TEST(LogFacilityTest, RegistrationIsRefusedPastTenOutputsAndForDuplicates)
{
   RunInChild(
      [] {
         bool ok = Expect(LogFacility_CreateCustomOutput(Collect, 5) != nullptr, "first");
         // The callback is not what makes a duplicate: the nine outputs below use the same one
         // under other names and are accepted.
         ok &= Expect(LogFacility_CreateCustomOutput(Collect, 5) == nullptr, "second custom");
         // Nine more, named "1" to "9", bring the total to the limit of ten. Using &= instead of
         // && runs and reports every check.
         for (int i = 1; i < 10; i++) {
            LogOutput* output = LogCustomOutput_New(std::to_string(i).c_str(), Collect, 5);
            ok &= Expect(LogFacility_RegisterOutput(output), "up to ten");
         }
         LogOutput* eleventh = LogCustomOutput_New("eleven", Collect, 5);
         ok &= Expect(!LogFacility_RegisterOutput(eleventh), "eleventh refused");
         // A refused output still belongs to the caller, and since it was not registered it can be
         // destroyed.
         ok &= Expect(LogFacility_DestroyOutput(eleventh), "unregistered one destroyed");
         return ok;
      },
      "^$");
}

TEST(LogFacilityTest, RegisteredOutputCannotBeDestroyedAndKeepsWorking)
{
   RunInChild(
      [] {
         LogOutput* output = LogFacility_CreateCustomOutput(Collect, LOG_LEVEL_INFO);
         bool ok = Expect(!LogFacility_DestroyOutput(output), "destroy refused");
         // A refused destroy must leave the output in service, so this line still has to arrive.
         LogFacility_Log("still here");
         return ok && Expect(gLines.size() == 1 && gLines[0].second == "still here\n", "works");
      },
      "^$");
}

TEST(LogFacilityTest, OutputThatTakesNothingAndBadLevelsAreRefusedOrSilent)
{
   // These calls are refused and register nothing, so they can run in the parent process.
   EXPECT_EQ(LogFacility_CreateCustomOutput(nullptr, 5), nullptr);
   EXPECT_EQ(LogCustomOutput_New("custom", Collect, 25), nullptr);
   EXPECT_EQ(LogCustomOutput_New("custom", Collect, -2), nullptr);
   RunInChild(
      [] {
         // At -1 even level 0 is too high, so nothing passes. The output still counts as
         // registered: the warning does not go to stderr either, as the empty pattern shows.
         LogFacility_CreateCustomOutput(Collect, -1);
         LogFacility_Warning("nowhere");
         return Expect(gLines.empty(), "nothing delivered");
      },
      "^$");
}

TEST(LogFacilityTest, LoggingKeepsErrno)
{
   // Set to a known value right before the call, so any change must come from logging. No output
   // is registered, hence no child is needed.
   errno = EACCES;
   LogFacility_LogLevel(LOG_LEVEL_VERBOSE, "errno stays");
   EXPECT_EQ(errno, EACCES);
}

} // namespace
