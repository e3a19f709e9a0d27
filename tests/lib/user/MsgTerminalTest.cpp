/*
 * Tests the message handlers that talk to a terminal by swapping the standard streams for files. A
 * helper writes the scripted input to a temporary directory, redirects stdin and one output
 * stream, runs the handler and returns the text it printed. The tests then compare that text and
 * the handler's answer with what a user would see and get.
 */
#include "lib/user/MsgTerminal.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/user/Msg.h"
#include "tests/support/TempDir.h"

namespace {

// Points a standard stream at a file for the life of the object.
class Redirect {
public:
   Redirect(FILE* stream, const std::string& path, const char* mode) : stream_(stream)
   {
      // Output still buffered belongs to the old target; without the flush it would end up in the
      // file.
      fflush(stream_);
      saved_ = dup(fileno(stream_));
      FILE* file = fopen(path.c_str(), mode);
      // The stream's descriptor now refers to the opened file, so the FILE that opened it can be
      // closed.
      dup2(fileno(file), fileno(stream_));
      fclose(file);
      // Clears an end-of-file mark left by earlier reading, which could otherwise stop stdin from
      // delivering the new input.
      clearerr(stream_);
   }
   ~Redirect()
   {
      // Must come before the descriptor is restored, so that buffered text still reaches the file.
      fflush(stream_);
      dup2(saved_, fileno(stream_));
      close(saved_);
      clearerr(stream_);
   }

private:
   FILE* stream_;
   // Owned duplicate of the original descriptor, kept to restore the stream and closed in the
   // destructor.
   int saved_;
};

std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Runs a handler with the given terminal input; returns what it wrote to the stream.
template <typename Call>
std::string OnTerminal(FILE* output, const std::string& input, Call call)
{
   OvoTest::TempDir directory;
   std::string in = directory.Write("in", input);
   std::string out = directory.File("out");
   {
      // The inner block ends the redirections, and so flushes the output, before the file is read.
      // The directory outlives both.
      Redirect from(stdin, in, "r");
      Redirect to(output, out, "w");
      call();
   }
   return ReadFile(out);
}

TEST(MsgTerminalTest, TableHoldsTheTerminalHandlers)
{
   // No set-up call comes first: the table must already hold these handlers.
   MsgCallback* table = Msg_GetCallback();
   EXPECT_EQ(reinterpret_cast<void*>(MsgTerminal_Post), table->post);
   EXPECT_EQ(reinterpret_cast<void*>(MsgTerminal_Question), table->question);
   EXPECT_EQ(reinterpret_cast<void*>(MsgTerminal_Progress), table->progress);
   EXPECT_EQ(reinterpret_cast<void*>(MsgTerminal_Hint), table->hint);
}

TEST(MsgTerminalTest, PostTitlesWithProductAndType)
{
   // The expected text starts with a line break followed by "ovo"; the break is the escape \n.
   struct Case {
      int type;
      const char* expected;
   } cases[] = {
      {0, "\novo Information:\nAll done\n"},
      {2, "\novo Warning:\nAll done\n"},
      {3, "\novo Error:\nAll done\n"},
      {4, "\novo Configuration editor:\nAll done\n"},
   };
   for (const Case& test : cases) {
      std::string written =
         OnTerminal(stderr, "", [&] { MsgTerminal_Post(test.type, "All done"); });
      EXPECT_EQ(test.expected, written) << test.type;
   }
}

TEST(MsgTerminalTest, QuestionAsksUntilAValidNumber)
{
   // The third label carries a message identifier in front, which the menu must not show.
   const char* const buttons[] = {"Yes", "No", "@&!*@*@(button.cancel)Cancel"};
   const std::string menu = "\n\novo Question:\nOverwrite?\n0) Yes\n1) No\n2) Cancel\n\n";
   const std::string prompt = "Select a number from 0-2: ";
   // Trailing blanks and a carriage return are tolerated. In the third row "3" is out of range,
   // "x" is no number and "1x" has a tail, so three refusals and the final "0" make four prompts.
   // End of input gives -1 instead of asking again.
   struct Case {
      const char* input;
      int answer;
      int prompts;
   } cases[] = {
      {"1\n", 1, 1},
      {"2 \t\r\n", 2, 1},
      {"3\nx\n1x\n0\n", 0, 4},
      {"", -1, 1},
   };
   for (const Case& test : cases) {
      // No row expects -2, so a handler that never answered would be noticed.
      int answer = -2;
      std::string written = OnTerminal(stdout, test.input, [&] {
         answer = MsgTerminal_Question("Overwrite?", buttons, 3);
      });
      EXPECT_EQ(test.answer, answer) << test.input;
      std::string expected = menu;
      for (int i = 0; i < test.prompts; ++i) {
         expected += prompt;
      }
      EXPECT_EQ(expected, written) << test.input;
   }
}

TEST(MsgTerminalTest, HintOffersOkAndCancel)
{
   // Unlike the question, a hint accepts a number with text behind it. End of input with two
   // buttons counts as Cancel, 1.
   struct Case {
      int kind;
      const char* input;
      int answer;
      const char* buttons;
   } cases[] = {
      {MSG_HINT_OK, "0\n", 0, "0) OK\n"},
      {MSG_HINT_OK_CANCEL, "1 and the rest\n", 1, "0) OK\n1) Cancel\n"},
      {MSG_HINT_OK_CANCEL, "", 1, "0) OK\n1) Cancel\n"},
   };
   for (const Case& test : cases) {
      int answer = -2;
      std::string written = OnTerminal(stdout, test.input, [&] {
         answer = MsgTerminal_Hint(test.kind, "Disk is slow");
      });
      EXPECT_EQ(test.answer, answer) << test.input;
      // Just the beginning is compared, so the prompt after the menu is left open.
      EXPECT_EQ(0u, written.find(std::string("\n\novo Hint:\nDisk is slow\n") + test.buttons))
         << written;
   }
}

TEST(MsgTerminalTest, ProgressRewritesOneLine)
{
   // The first call, with -1, sets the text; the later calls keep it and ignore their own. The
   // call with 101 also ends the line.
   std::string written = OnTerminal(stdout, "", [] {
      EXPECT_FALSE(MsgTerminal_Progress("Copying disk", -1));
      EXPECT_FALSE(MsgTerminal_Progress("ignored", 50));
      EXPECT_FALSE(MsgTerminal_Progress("ignored", 101));
   });
   // Padding to 79 columns wipes what a longer line left behind: "Copying disk (101%)" has 19
   // characters and gets 60 spaces. The line must not exceed 79, or the unsigned subtraction
   // wraps.
   auto padded = [](const std::string& line) { return "\r" + line + std::string(79 - line.size(), ' '); };
   EXPECT_EQ(padded("Copying disk (-1%)") + padded("Copying disk (50%)") +
                padded("Copying disk (101%)") + "\n",
             written);
}

} // namespace
