#include "lib/misc/MsgList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/err/Err.h"
#include "tests/support/LogCapture.h"

namespace {

std::string ToString(const MsgList* list)
{
   char* text = MsgList_ToString(list);
   std::string result = text != nullptr ? text : "<null>";
   free(text);
   return result;
}

TEST(MsgHasMessageId, NeedsMarkerParenthesisAndClose)
{
   struct Case {
      const char* text;
      bool has;
   } cases[] = {
      {MSG_MAGIC "(msg.x)text", true},
      {MSG_MAGIC "()", true},
      {"@&!*@*X(msg.x)text", false},  // seventh byte differs
      {MSG_MAGIC "(msg.x text", false},
      {MSG_MAGIC "msg.x)text", false},
      {"plain", false},
      {nullptr, false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Msg_HasMessageId(c.text), c.has) << (c.text != nullptr ? c.text : "null");
   }
}

TEST(MsgList, BuildsNodesWithCapturedArguments)
{
   MsgList* node = MsgId2MsgList(MSG_MAGIC "(msg.some.id)Default %s");
   EXPECT_STREQ(node->id, "msg.some.id");
   EXPECT_STREQ(node->format, "Default %s");
   EXPECT_EQ(node->args, nullptr);
   MsgList_Free(node);
   MsgList_Free(MsgId2MsgList(MSG_MAGIC "(KELPD.upper)x"));  // the prefix test ignores case

   MsgList* list = nullptr;
   MsgList_Append(&list, MSG_MAGIC "(msg.first)%s is %d", "first", 1);
   MsgList_Append(&list, MSG_MAGIC "(nerl.second)second\n");
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list->id, "nerl.second");  // put in front of what the link held
   ASSERT_NE(list->next, nullptr);
   EXPECT_STREQ(list->next->id, "msg.first");
   EXPECT_EQ(ToString(list), "second\nfirst is 1\n");
   MsgList_Free(list);

   MsgList_Append(nullptr, MSG_MAGIC "(msg.dropped)%s", "no link: built and released");
   MsgList_Free(nullptr);
   EXPECT_EQ(ToString(nullptr), "<null>");
}

TEST(MsgList, ToStringEndsEveryMessageInOneNewline)
{
   struct Case {
      std::vector<const char*> formats;  // in list order
      std::string expected;
   } cases[] = {
      {{MSG_MAGIC "(msg.a)a", MSG_MAGIC "(msg.b)b\n"}, "a\nb\n"},
      {{MSG_MAGIC "(msg.empty)"}, "\n"},
   };
   for (const Case& c : cases) {
      MsgList* list = nullptr;
      MsgList** link = &list;
      for (const char* format : c.formats) {
         MsgList_Append(link, format);
         link = &(*link)->next;
      }
      EXPECT_EQ(ToString(list), c.expected);
      MsgList_Free(list);
   }
}

TEST(MsgList, ErrorTextWithoutIdentifierBecomesLiteralMessage)
{
   MsgList* list = nullptr;
   MsgList_Append(&list, Err_ErrnoText(ENOENT));
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list->id, "msg.literal");
   ASSERT_EQ(list->numArgs, 1);
   EXPECT_EQ(list->args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(ToString(list), "No such file or directory\n");
   MsgList_Free(list);
}

TEST(MsgList, LogWritesOneLinePerMessage)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   MsgList* list = nullptr;
   MsgList_Append(&list, MSG_MAGIC "(msg.two)two\n");
   MsgList_Append(&list, MSG_MAGIC "(msg.one)one %d", 1);
   log.Clear();
   MsgList_Log(list);
   std::vector<std::string> expected = {"[msg.one] one 1\n", "[msg.two] two\n"};
   EXPECT_EQ(log.Lines(), expected);
   MsgList_Free(list);
}

TEST(MsgListDeathTest, ProgramErrorsEndTheProcess)
{
   EXPECT_DEATH(MsgId2MsgList(MSG_MAGIC "(foo.bar)text"),
                "MsgId2MsgList error: Invalid msg prefix in <foo.bar\\)text>");
   EXPECT_DEATH(MsgList_Append(nullptr, MSG_MAGIC "(msg.gap)%1$d %3$d", 1, 2, 3),
                "MsgList_VAppend error: MsgFmt_GetArgs: gap in arguments at position 2\n"
                "format <%1\\$d %3\\$d>");
   EXPECT_DEATH(MsgList_Append(nullptr, MSG_MAGIC "(msg.kinds)%1$d %1$s", 1),
                "incompatible specifiers");
   EXPECT_DEATH(MsgList_Append(nullptr, "neither an identifier nor an error text"), "ASSERT");
}

} // namespace
