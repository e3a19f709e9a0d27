#include "lib/user/Msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/dict/Dictionary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

TEST(MsgPending, ResetLogsAndEmptiesTheThreadsList)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   Msg_Reset(false);
   Msg_Append(MSG_MAGIC "(msg.first)first %s", "one");
   Msg_Append(MSG_MAGIC "(msg.second)second\n");
   log.Clear();
   Msg_Reset(true);
   std::vector<std::string> expected = {
      "Msg_Reset:\n",
      "[msg.first] first one\n",
      "[msg.second] second\n",
      "----------------------------------------\n",
   };
   EXPECT_EQ(log.Lines(), expected);
   EXPECT_EQ(Msg_DetachPending(Msg_GetThreadState(false)), nullptr);
}

TEST(MsgPending, AppendedListGoesToTheTail)
{
   Msg_Reset(false);
   Msg_Append(MSG_MAGIC "(msg.a)a");
   Msg_AppendMsgList(MsgId2MsgList(MSG_MAGIC "(msg.b)b"));
   MsgList* pending = Msg_DetachPending(Msg_GetThreadState(false));
   ASSERT_NE(pending, nullptr);
   EXPECT_STREQ(pending->id, "msg.a");
   ASSERT_NE(pending->next, nullptr);
   EXPECT_STREQ(pending->next->id, "msg.b");
   MsgList_Free(pending);
}

TEST(MsgPending, EachThreadHasItsOwnAndAnEndingThreadReleasesIt)
{
   Msg_Reset(false);
   Msg_Append(MSG_MAGIC "(msg.main)main");
   MsgThreadState* otherState = nullptr;
   std::thread other([&otherState] {
      Msg_Append(MSG_MAGIC "(msg.other)other");
      otherState = Msg_GetThreadState(false);
   });
   other.join();
   ASSERT_NE(otherState, nullptr);
   EXPECT_NE(otherState, Msg_GetThreadState(false));
   // A later thread with the same identifier must not inherit the messages.
   EXPECT_EQ(Msg_DetachPending(otherState), nullptr);
   MsgList* mine = Msg_DetachPending(Msg_GetThreadState(false));
   ASSERT_NE(mine, nullptr);
   EXPECT_STREQ(mine->id, "msg.main");
   EXPECT_EQ(mine->next, nullptr);
   MsgList_Free(mine);
}

TEST(MsgLookupText, DefaultTextAndIdentifierCopy)
{
   const char* format = MSG_MAGIC "(msg.lookup)Default text";
   EXPECT_STREQ(Msg_LookupText(format, nullptr, nullptr), "Default text");
   char id[MSG_ID_BUFFER_SIZE];
   EXPECT_STREQ(Msg_LookupText(format, nullptr, id), "Default text");
   EXPECT_STREQ(id, "msg.lookup");
   char* copy = Msg_GetText(format);
   EXPECT_STREQ(copy, "Default text");
   free(copy);
}

TEST(MsgLookupText, DictionaryEntryReplacesTheDefaultText)
{
   OvoTest::TempDir dir;
   std::string file = dir.Write("messages.vmsg", "msg.translated = \"Übersetzt %s\"\n");
   Dictionary* dictionary = Dictionary_Create();
   ASSERT_TRUE(DictionaryLoad(dictionary, file.c_str(), false, STRING_ENCODING_UTF8, nullptr));
   EXPECT_STREQ(Msg_LookupText(MSG_MAGIC "(msg.translated)Translated %s", dictionary, nullptr),
                "\xC3\x9C" "bersetzt %s");
   EXPECT_STREQ(Msg_LookupText(MSG_MAGIC "(msg.missing)Missing", dictionary, nullptr), "Missing");

   MsgCallback* table = Msg_GetCallback();
   table->dictionary = dictionary;
   char* text = Msg_GetText(MSG_MAGIC "(msg.translated)Translated %s");
   table->dictionary = nullptr;
   EXPECT_STREQ(text, "\xC3\x9C" "bersetzt %s");
   free(text);
   Dictionary_Free(dictionary);
}

TEST(MsgLookupTextDeathTest, LongIdentifierIsACheckFailure)
{
   std::string format = std::string(MSG_MAGIC "(msg.") + std::string(124, 'x') + ")text";
   char id[MSG_ID_BUFFER_SIZE];
   EXPECT_DEATH(Msg_LookupText(format.c_str(), nullptr, id), "VERIFY");
   EXPECT_DEATH(Msg_AppendMsgList(nullptr), "ASSERT");
}

} // namespace
