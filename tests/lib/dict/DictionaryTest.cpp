#include "lib/dict/Dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/dict/DictionaryLine.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> Ids(const MsgList* list)
{
   std::vector<std::string> ids;
   for (; list != nullptr; list = list->next) {
      ids.push_back(list->id);
   }
   return ids;
}

TEST(DictionaryTest, LinesParseIntoNameAndValue)
{
   struct Case {
      const char* line;
      DictionaryLineResult result;
      const char* name;
      const char* value;
   } cases[] = {
      {"x = \"a|22b\"", DICT_LINE_ENTRY, "x", "a\"b"},
      {"x = a|2", DICT_LINE_ENTRY, "x", "a|2"},
      {"x = a|zzb", DICT_LINE_ENTRY, "x", "a|zzb"},
      {"x = a|41|42", DICT_LINE_ENTRY, "x", "aAB"},
      {"  x\t=\t\"quoted value\"   # comment", DICT_LINE_ENTRY, "x", "quoted value"},
      {"x=bare#comment", DICT_LINE_ENTRY, "x", "bare"},
      {"x =", DICT_LINE_ENTRY, "x", ""},
      {"x = \"\"", DICT_LINE_ENTRY, "x", ""},
      {"", DICT_LINE_EMPTY, nullptr, nullptr},
      {" \t ", DICT_LINE_EMPTY, nullptr, nullptr},
      {"   # only a comment", DICT_LINE_EMPTY, nullptr, nullptr},
      {"x = two words", DICT_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"x \"value\"", DICT_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"= value", DICT_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"x = \"unclosed", DICT_LINE_SYNTAX_ERROR, nullptr, nullptr},
      {"x = \"v\" tail", DICT_LINE_SYNTAX_ERROR, nullptr, nullptr},
   };
   for (const Case& c : cases) {
      char* name = nullptr;
      char* value = nullptr;
      ASSERT_EQ(DictionaryParseLine(c.line, &name, &value), c.result) << c.line;
      if (c.result == DICT_LINE_ENTRY) {
         EXPECT_STREQ(name, c.name) << c.line;
         EXPECT_STREQ(value, c.value) << c.line;
      }
      free(name);
      free(value);
   }
}

class DictionaryFileTest : public ::testing::Test {
protected:
   void SetUp() override { dictionary_ = Dictionary_Create(); }
   void TearDown() override
   {
      Dictionary_Free(dictionary_);
      MsgList_Free(messages_);
   }

   bool Load(const std::string& contents)
   {
      return DictionaryLoad(dictionary_, dir_.Write("dict", contents).c_str(), true,
                            STRING_ENCODING_UTF8, &messages_);
   }

   OvoTest::TempDir dir_;
   Dictionary* dictionary_ = nullptr;
   MsgList* messages_ = nullptr;
};

TEST_F(DictionaryFileTest, TypedLookupsConvertTheTextOnce)
{
   ASSERT_TRUE(Load("hex = 0x10\nbad = 12abc\nflag =\noff = OFF\ntri = auto\nbig = "
                    "0x100000000\nratio = 2.5\nName = \"Mixed\"\n"));
   int32_t fallback = 7;
   EXPECT_EQ(*static_cast<int32_t*>(Dictionary_GetChecked(dictionary_, &fallback, DICT_INT32,
                                                          "HEX", &messages_)), 16);
   EXPECT_EQ(*static_cast<int32_t*>(Dictionary_GetChecked(dictionary_, &fallback, DICT_INT32,
                                                          "bad", &messages_)), 7);
   EXPECT_EQ(Ids(messages_), std::vector<std::string>{"msg.dictionary.notInteger"});

   bool no = false;
   bool yes = true;
   EXPECT_TRUE(*static_cast<bool*>(Dictionary_Get(dictionary_, &no, DICT_BOOL, "flag")));
   EXPECT_FALSE(*static_cast<bool*>(Dictionary_Get(dictionary_, &yes, DICT_BOOL, "off")));
   int32_t tristate = 1;
   EXPECT_EQ(*static_cast<int32_t*>(Dictionary_Get(dictionary_, &tristate, DICT_TRISTATE, "tri")),
             -1);
   int64_t zero = 0;
   EXPECT_EQ(*static_cast<int64_t*>(Dictionary_Get(dictionary_, &zero, DICT_INT64, "big")),
             int64_t(1) << 32);
   double none = 0;
   EXPECT_EQ(*static_cast<double*>(Dictionary_Get(dictionary_, &none, DICT_DOUBLE, "ratio")),
             2.5);
   const char* text = "default";
   EXPECT_STREQ(*static_cast<char**>(Dictionary_Get(dictionary_, &text, DICT_STRING, "name")),
                "Mixed");
}

TEST_F(DictionaryFileTest, MissingNamesAreCreatedFromTheirDefault)
{
   ASSERT_TRUE(Load("# nothing\n"));
   int32_t first = 3;
   int32_t second = 4;
   EXPECT_EQ(*static_cast<int32_t*>(Dictionary_Get(dictionary_, &first, DICT_INT32, "n")), 3);
   EXPECT_TRUE(Dictionary_IsDefined(dictionary_, "N"));
   EXPECT_EQ(*static_cast<int32_t*>(Dictionary_Get(dictionary_, &second, DICT_INT32, "n")), 4);
}

TEST_F(DictionaryFileTest, LoadFailuresReportTheirMessages)
{
   struct Case {
      const char* contents;
      std::vector<std::string> ids;
   } cases[] = {
      {"a = 1\nA = 2\n", {"msg.dictionary.alreadyDefined"}},
      {"a = 1\nb = two words\n", {"msg.dictionary.read.syntaxError"}},
      {"n\xC3\xA4me = 1\n", {"msg.dictionary.nameNotASCII"}},
      {".encoding = \"no-such-encoding\"\n", {"msg.dictionary.unknownEncoding"}},
   };
   for (const Case& c : cases) {
      MsgList_Free(messages_);
      messages_ = nullptr;
      EXPECT_FALSE(Load(c.contents)) << c.contents;
      EXPECT_EQ(Ids(messages_), c.ids) << c.contents;
   }
   // A duplicate keeps the first value; the entries read stay loaded.
   const char* none = "";
   EXPECT_FALSE(Load("a = 1\na = 2\n"));
   EXPECT_STREQ(*static_cast<char**>(Dictionary_Get(dictionary_, &none, DICT_ANY, "a")), "1");
}

TEST_F(DictionaryFileTest, UnreadableFilesLeaveTheDictionaryUnchanged)
{
   ASSERT_TRUE(Load("kept = yes\n"));
   struct Case {
      std::string path;
      const char* id;
   } cases[] = {
      {dir_.File("absent"), "msg.dictionary.load.openFailed"},
      {dir_.Path(), "msg.dictionary.load.isDirectory"},
   };
   for (const Case& c : cases) {
      MsgList_Free(messages_);
      messages_ = nullptr;
      EXPECT_FALSE(DictionaryLoad(dictionary_, c.path.c_str(), true, STRING_ENCODING_UTF8,
                                  &messages_));
      EXPECT_EQ(Ids(messages_), std::vector<std::string>{c.id});
      EXPECT_TRUE(Dictionary_IsDefined(dictionary_, "kept"));
   }
}

TEST_F(DictionaryFileTest, EncodedValuesAreStoredAsUtf8)
{
   ASSERT_TRUE(Load(".encoding = \"ISO-8859-1\"\ncity = \"M\xFCnchen\"\n"));
   const char* none = "";
   EXPECT_STREQ(*static_cast<char**>(Dictionary_Get(dictionary_, &none, DICT_STRING, "city")),
                "M\xC3\xBCnchen");
   // A byte-order mark makes the file UTF-8 even with another default.
   ASSERT_TRUE(DictionaryLoad(dictionary_,
                              dir_.Write("bom", "\xEF\xBB\xBF" "city = \"K\xC3\xB6ln\"\n").c_str(),
                              true, STRING_ENCODING_ISO_8859_1, &messages_));
   EXPECT_STREQ(*static_cast<char**>(Dictionary_Get(dictionary_, &none, DICT_STRING, "city")),
                "K\xC3\xB6ln");
}

} // namespace
