/*
 * The text form of data values is compared here with exact strings: layout, option bits, secrets,
 * binary blocks, length limits and errors while writing. SerializeAsText returns a string,
 * WriteValueText sends the same text to a writer under a limit, and ValueArg supplies it as a
 * formatter argument. The samples come from the fixture, so its values and the expected strings
 * have to change together.
 */
#include "plexo/misc/ValueText.h"

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/StringWriter.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using TypeOpsTest::TestObject;

// The layout with options 0: three more spaces for each level, a comma after every entry but the
// last, and the type in brackets before objects and arrays.
const char* const SAMPLE_TEXT =
   "(typeops.Sample) {\n"
   "   name = \"x\",\n"
   "   count = 5,\n"
   "   child = (typeops.Child) {\n"
   "      flag = true\n"
   "   },\n"
   "   list = (string) [\n"
   "      \"a\",\n"
   "      \"b\"\n"
   "   ]\n"
   "}";

class ValueTextTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }

   static Lattix::Ref<TestObject> MakeSample()
   {
      Lattix::Ref<TestObject> child = TestObject::Make(TypeOpsTest::CHILD);
      child->SetBool("flag", true);
      Lattix::Ref<TestObject> sample = TestObject::Make(TypeOpsTest::SAMPLE);
      sample->SetString("name", "x");
      sample->SetInt("count", 5);
      sample->SetObject("child", child.Get());
      sample->SetObject("list", Plexo::Array<std::string>::FromList({"a", "b"}));
      return sample;
   }

   // Byte i has the value i, so the hex text shows the order and the grouping directly.
   static Plexo::Binary Bytes(size_t count)
   {
      Plexo::Binary bytes;
      for (size_t i = 0; i < count; ++i) {
         bytes.push_back(static_cast<uint8_t>(i));
      }
      return bytes;
   }

   // The fields note, reqNote, opt and reqChild are deliberately left unset, because the option
   // tests look for the text of unset optional and required fields.
   static Lattix::Ref<TestObject> MakeSecretive(size_t blobSize)
   {
      Lattix::Ref<TestObject> object = TestObject::Make(TypeOpsTest::SECRETIVE);
      object->SetString("secretText", "s3cret");
      object->SetInt("adminPassword", 7);
      object->SetString("userPassword", "pw");
      object->SetObject("ref", Plexo::MoRef::CreateWithServerGuid(TypeOpsTest::GetHostType(), "host-9", "guid-x").Get());
      object->SetBinary("blob", Bytes(blobSize));
      object->SetFloat("ratio", 1.5f);
      object->SetString("linkKey", "k");
      object->SetObject("empties", Plexo::Array<std::string>::Create());
      object->SetInt("number", -1);
      return object;
   }

   static bool Contains(const std::string& text, const std::string& part)
   {
      return text.find(part) != std::string::npos;
   }
};

TEST_F(ValueTextTest, SampleLayout)
{
   EXPECT_EQ(SAMPLE_TEXT, Plexo::SerializeAsText(MakeSample().Get(), 0));
}

// A separator is "," before a line break and ", " within one line.
TEST_F(ValueTextTest, SeparatorFollowsTheLayout)
{
   struct Case {
      int32_t options;
      const char* expected;
   };
   const Case cases[] = {
      {0, SAMPLE_TEXT},
      {1, "(typeops.Sample) {name = \"x\", count = 5, child = (typeops.Child) {flag = true}, "
          "list = (string) [\"a\", \"b\"]}"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, Plexo::SerializeAsText(MakeSample().Get(), c.options)) << c.options;
   }
}

TEST_F(ValueTextTest, Options)
{
   Lattix::Ref<TestObject> object = MakeSecretive(8);
   // Options are bits, tested one at a time: 1 puts everything on one line, 2 drops the type
   // names, 4 writes integers in hex, 8 hides secrets and 16 leaves out unset optional fields. The
   // required ones still appear with 16.
   struct Case {
      int32_t options;
      std::vector<std::string> present;
      std::vector<std::string> absent;
   };
   // With option 4 the number -1 prints as sixteen f digits, because it is widened to 64 bits with
   // its sign, while 7 stays 0x7 without padding.
   const Case cases[] = {
      {0,
       {"   secretText = s3cret,\n", "   adminPassword = 7,\n", "   userPassword = \"pw\",\n", "   note = <unset>,\n",
        "   reqNote = <unsetRequiredField>,\n", "   opt = (typeops.Child) null,\n",
        "   reqChild = (typeops.Child) nullRequiredField,\n", "   ref = 'typeops.Host:guid-x:host-9',\n",
        "   blob = 00010203 04050607,\n", "   ratio = 1.500000,\n", "   linkKey = <typeops.Keyed:k>,\n",
        "   empties = (string) [],\n", "   number = -1\n"},
       {}},
      {1, {"(typeops.Secretive) {secretText = s3cret, adminPassword = 7, "}, {"\n", "   "}},
      {2, {"{\n", "   opt = null,\n", "   empties = [],\n"}, {"(typeops.", "(string)"}},
      {4, {"   number = 0xffffffffffffffff\n", "   adminPassword = 0x7,\n"}, {}},
      {8,
       {"   secretText = (not shown),\n", "   adminPassword = (not shown),\n", "   userPassword = (not shown),\n",
        "   note = <unset>,\n"},
       {"s3cret", "\"pw\""}},
      {16, {"   reqNote = <unsetRequiredField>,\n", "   reqChild = (typeops.Child) nullRequiredField,\n"},
       {"note = <unset>", "opt = "}},
   };
   for (const Case& c : cases) {
      std::string text = Plexo::SerializeAsText(object.Get(), c.options);
      for (const std::string& part : c.present) {
         EXPECT_TRUE(Contains(text, part)) << c.options << ": " << part << "\n" << text;
      }
      for (const std::string& part : c.absent) {
         EXPECT_FALSE(Contains(text, part)) << c.options << ": " << part << "\n" << text;
      }
   }
}

TEST_F(ValueTextTest, BinaryBlocks)
{
   struct Case {
      size_t size;
      const char* expected;
   };
   // Bytes are grouped in fours, sixteen to a line. Twenty bytes need a second line, so the block
   // starts on a line of its own; eight stay beside the name, and none leave just the comma.
   const Case cases[] = {
      {20, "   blob = \n      00010203 04050607 08090a0b 0c0d0e0f\n      10111213,\n"},
      {8, "   blob = 00010203 04050607,\n"},
      {0, "   blob = ,\n"},
   };
   for (const Case& c : cases) {
      std::string text = Plexo::SerializeAsText(MakeSecretive(c.size).Get(), 0);
      EXPECT_TRUE(Contains(text, c.expected)) << c.size << "\n" << text;
   }
}

TEST_F(ValueTextTest, EmptyLinkKeyIsLeftOut)
{
   Lattix::Ref<TestObject> object = MakeSecretive(0);
   // With the key "k" this field prints as <typeops.Keyed:k>; an empty key drops the whole entry
   // instead of printing an unset marker.
   object->SetString("linkKey", "");
   EXPECT_FALSE(Contains(Plexo::SerializeAsText(object.Get(), 0), "linkKey"));
}

TEST_F(ValueTextTest, NullValuesAndLimits)
{
   // The two functions differ on null: this one gives an empty string, while WriteValueText writes
   // "(null)".
   EXPECT_EQ("", Plexo::SerializeAsText(nullptr, 0));

   struct Case {
      const Plexo::Any* value;
      int64_t limit;
      std::string expected;
   };
   // Held here because the cases store plain pointers, which would dangle if the sample were a
   // temporary.
   Lattix::Ref<TestObject> sample = MakeSample();
   // A limit cuts the text without a mark: 10 leaves "(typeops.S". Zero means no output at all,
   // not an unlimited one.
   const Case cases[] = {
      {nullptr, -1, "(null)"},
      {sample.Get(), 10, std::string(SAMPLE_TEXT).substr(0, 10)},
      {sample.Get(), 100000, SAMPLE_TEXT},
      {sample.Get(), 0, ""},
   };
   for (const Case& c : cases) {
      std::string text;
      Lattix::ScratchStringWriter writer(text);
      Plexo::WriteValueText(&writer, c.value, c.limit, 0);
      EXPECT_EQ(c.expected, text) << c.limit;
   }
}

// Fails its first write, as a broken sink would; keeps the rest.
class FailingOnceWriter : public Lattix::Writer, public Lattix::ObjectImpl {
public:
   void Write(const void* data, int32_t length) override
   {
      if (!failed) {
         // Set before the throw, so the next write gets through and the error note can be
         // recorded.
         failed = true;
         throw Lattix::IOException("sink broke");
      }
      text.append(static_cast<const char*>(data), static_cast<size_t>(length));
   }
   void Close() override {}

   bool failed = false;
   std::string text;
};

TEST_F(ValueTextTest, RenderingErrorBecomesNote)
{
   Lattix::Ref<FailingOnceWriter> writer(new FailingOnceWriter());
   Plexo::WriteValueText(writer.Get(), MakeSample().Get(), -1, 0);
   // The error does not reach the caller. The note goes to the same writer as a later write, and
   // it stands at position 0 because the failed write stored nothing.
   EXPECT_EQ(0u, writer->text.find("\nFormat Fault ")) << writer->text;
   EXPECT_NE(std::string::npos, writer->text.find("sink broke")) << writer->text;
}

TEST_F(ValueTextTest, FormatterArgumentHidesSecrets)
{
   Lattix::Ref<TestObject> object = MakeSecretive(0);
   // No options are passed here: the argument form hides secrets by itself, as option 8 does for
   // SerializeAsText.
   std::string text = Lattix::FormatToString("value: %1", Plexo::ValueArg(object.Get()));
   EXPECT_TRUE(Contains(text, "secretText = (not shown)")) << text;
   EXPECT_EQ("value: (null)", Lattix::FormatToString("value: %1", Plexo::ValueArg(nullptr)));
}

} // namespace
