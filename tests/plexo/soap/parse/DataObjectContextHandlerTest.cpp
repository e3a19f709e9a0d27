/*
 * Checks how a data object is read from a SOAP element: the order of its fields, required and
 * optional ones, subtypes chosen by xsi:type, arrays of objects and the error trail of a refusal.
 * Tests build a document with Obj or ObjV2, hand it to ReadObject and inspect the Outcome, which
 * holds the read flag, the value, the log and the list of unset fields. The document's version
 * matters throughout: it decides which types are known and which fields are required, so a body
 * that is complete for version 1.0 can be refused in version 2.0. Refused reads are judged by
 * their log, where InOrder looks for the given texts in sequence.
 */
#include "plexo/soap/parse/DataObjectContextHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;
using SoapReadTest::SCALARS_HEAD;

class DataObjectContextHandlerTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, because the wire names in the documents, such
   // as "Scalars", can be resolved only after the types have been started.
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }
};

// A root value of version 2.
std::string ObjV2(const std::string& xsiType, const std::string& body)
{
   std::string text = Obj(xsiType, body);
   // The searched text versionId="1.0" is exactly 15 characters long, so the replacement swaps the
   // attribute and nothing else. If Obj ever wrote it differently, find would return npos and
   // replace would throw std::out_of_range, so a change there cannot silently leave these tests on
   // version 1.0.
   text.replace(text.find("versionId=\"1.0\""), 15, "versionId=\"2.0\"");
   return text;
}

// "color" is required, "maybe" optional and "password" required: the fields
// must come in that order, each once, the optional one may be left out.
TEST_F(DataObjectContextHandlerTest, FieldsInDeclaredOrder)
{
   struct Case {
      const char* name;
      std::string tail;
      // A null message means that the document must be read; otherwise this is the first text that
      // the log must contain.
      const char* message;
   };
   // Which error appears depends on what is still expected. In "c, a" the password arrives while
   // the required color is pending, so color is reported as missing and password is not called
   // unexpected. With bogus nothing required is pending any more, so the element itself is
   // refused. In the last case later is still taken as a field, and only x:more, which follows it,
   // is refused.
   const Case cases[] = {
      {"a, c", "<color>Green</color><password>p</password>", nullptr},
      {"a, b, c", "<color>Green</color><maybe>4</maybe><password>p</password>", nullptr},
      {"text between fields", "\n <color>Green</color>\n <password>p</password>\n ", nullptr},
      {"c, a", "<password>p</password><color>Green</color>",
       "\nRequired property color is missing from data object of type Scalars"},
      {"a, b, b", "<color>Green</color><maybe>4</maybe><maybe>5</maybe>",
       "\nSingle property maybe provided multiple times"},
      {"a alone", "<color>Green</color>", "\nRequired property password is missing from data object of type Scalars"},
      {"unknown element", "<color>Green</color><password>p</password><bogus/>",
       "\nUnexpected element tag \"bogus\" seen"},
      {"past the last field", "<color>Green</color><password>p</password><later>1</later><x:more xmlns:x=\"urn:x\"/>",
       "\nUnexpected element tag \"x:more\" seen"},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Obj("Scalars", SCALARS_HEAD + c.tail));
      // The assertion ends the test when the result is not the expected one, so the cast below
      // works only on a value that was really read.
      ASSERT_EQ(c.message == nullptr, outcome.read) << c.name << outcome.log;
      if (c.message == nullptr) {
         auto* scalars = static_cast<SchemaTest::Scalars*>(outcome.value.Get());
         EXPECT_EQ("p", scalars->GetPassword()) << c.name;
         continue;
      }
      // The two texts name the type differently: the message uses the wire name Scalars, the
      // enclosing frame the full name plexotest.Scalars. Both forms are part of what is checked.
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing serialized DataObject of type plexotest.Scalars"}))
         << c.name;
   }
}

TEST_F(DataObjectContextHandlerTest, EveryMissingFieldIsListedAtTheEnd)
{
   // Version 2.0 is needed because later is required only there. The body stops after the head, so
   // nothing triggers an error until the element closes; then color, password and later are
   // reported together in declared order. The optional maybe is passed over.
   SoapReadTest::Outcome outcome = ReadObject(ObjV2("Scalars", SCALARS_HEAD));
   EXPECT_FALSE(outcome.read);
   EXPECT_TRUE(InOrder(outcome.log, {"\nRequired property color is missing", "\nRequired property password is missing",
                                     "\nRequired property later is missing from data object of type Scalars"}));
}

TEST_F(DataObjectContextHandlerTest, ATypeWithoutFieldsHoldsNoElements)
{
   // White space alone does not count as content, so a type without fields accepts a line break
   // between its tags.
   EXPECT_TRUE(ReadObject(Obj("DynamicData", "\n")).read);
   // The message differs from the "Unexpected element tag" seen for Scalars: here there was never
   // a field to expect, so the very first element is refused with its own text.
   SoapReadTest::Outcome outcome = ReadObject(Obj("DynamicData", "<x:more xmlns:x=\"urn:x\"/>"));
   EXPECT_FALSE(outcome.read);
   EXPECT_TRUE(InOrder(outcome.log, {"Tag x:more seen with no more properties expected."}));
}

// A required field that the document's version does not have is recorded,
// once per object, for the reader's owner; when present it is read.
TEST_F(DataObjectContextHandlerTest, RequiredFieldsTheVersionLacksAreRecorded)
{
   // The item leaves out later, which version 1.0 does not demand. It is used twice below, so that
   // two objects of one document each produce a record.
   std::string item = "<items>" + SCALARS_HEAD + "<color>red</color><password></password></items>";
   // The holder's required field anything has to come before the items, which is why the holder
   // documents in these tests begin with it.
   SoapReadTest::Outcome outcome =
      ReadObject(Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>" + item + item));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* holder = static_cast<SchemaTest::Holder*>(outcome.value.Get());
   ASSERT_EQ(2, holder->GetItems()->GetLength());
   ASSERT_EQ(2u, outcome.unset.size());
   // Both entries concern the same property, so the object pointers tell them apart. They must be
   // the very objects stored in the array, in document order, since whoever uses the list has to
   // reach the object that lacks the value.
   EXPECT_EQ("later", outcome.unset.front().property->GetName());
   EXPECT_EQ(holder->GetItems()->GetAt(0), outcome.unset.front().object.Get());
   EXPECT_EQ(holder->GetItems()->GetAt(1), outcome.unset.back().object.Get());

   // The document is still version 1.0 here. A field which that version does not demand is
   // nevertheless read when it is present, and then no record is made: later is 9 and the list
   // stays empty.
   SoapReadTest::Outcome present =
      ReadObject(Obj("Scalars", SCALARS_HEAD + "<color>red</color><password></password><later>9</later>"));
   ASSERT_TRUE(present.read) << present.log;
   EXPECT_TRUE(present.unset.empty());
   EXPECT_EQ(9, static_cast<SchemaTest::Scalars*>(present.value.Get())->GetLater());
}

// The writer writes an empty array as no element at all, required or not.
TEST_F(DataObjectContextHandlerTest, AnAbsentRequiredArrayIsEmpty)
{
   SoapReadTest::Outcome outcome = ReadObject(Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* holder = static_cast<SchemaTest::Holder*>(outcome.value.Get());
   // The two absent arrays differ: ids comes back as a real array of length 0, which callers can
   // use without a null check, while the optional names stays unset.
   ASSERT_NE(nullptr, holder->GetIds());
   EXPECT_EQ(0, holder->GetIds()->GetLength());
   EXPECT_FALSE(holder->IsSetNames());

   // The leniency is for arrays only. The first element is ids, so the field anything before it
   // has been skipped, and as a required single value it is reported as missing.
   SoapReadTest::Outcome missing = ReadObject(Obj("TestHolder", "<ids>1</ids>"));
   EXPECT_FALSE(missing.read);
   EXPECT_TRUE(InOrder(missing.log, {"\nRequired property anything is missing from data object of type TestHolder"}));
}

TEST_F(DataObjectContextHandlerTest, XsiTypeSelectsASubtype)
{
   const std::string anything = "<anything xsi:type=\"xsd:int\">1</anything>";
   // These are the fields of Scalars without an enclosing element, so that each case can wrap them
   // in its own tag and append the fields that the subtype adds.
   const std::string scalars = SCALARS_HEAD + "<color>red</color><password></password>";
   struct Case {
      std::string element;
      const char* message;
   };
   // The refusals come from three successive questions. A name that is not found, such as
   // NoSuchType, fails first. A type that is found but is an enumeration or a primitive is "not a
   // DataObject type". TestHolder is a data object, yet does not derive from the field's Scalars.
   // A subtype that passes must still bring its own required fields, so TestTagged without tag is
   // refused. The prefix in "p:Scalars" does not keep the type from being found.
   const Case cases[] = {
      {"<scalars xsi:type=\"TestTagged\">" + scalars + "<tag>t</tag><token>k</token></scalars>", nullptr},
      {"<scalars xsi:type=\"p:Scalars\">" + scalars + "</scalars>", nullptr},
      {"<scalars xsi:type=\"TestTagged\">" + scalars + "</scalars>",
       "\nRequired property tag is missing from data object of type TestTagged"},
      {"<scalars xsi:type=\"TestHolder\">" + scalars + "</scalars>",
       "\nSpecified dynamic type TestHolder is not a Scalars."},
      {"<scalars xsi:type=\"TestHolderColor\">red</scalars>",
       "\nSpecified dynamic type TestHolderColor is not a DataObject type."},
      {"<scalars xsi:type=\"xsd:int\">1</scalars>", "\nSpecified dynamic type int is not a DataObject type."},
      {"<scalars xsi:type=\"NoSuchType\"/>", "\nUnable to find specified dynamic type \"NoSuchType\""},
      // A type of a later version than the document's is unknown to it.
      {"<generic xsi:type=\"TestGenericChild\"/>", "\nUnable to find specified dynamic type \"TestGenericChild\""},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Obj("TestHolder", anything + c.element));
      ASSERT_EQ(c.message == nullptr, outcome.read) << c.element << outcome.log;
      if (c.message == nullptr) {
         EXPECT_TRUE(static_cast<SchemaTest::Holder*>(outcome.value.Get())->IsSetScalars());
         continue;
      }
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing serialized DataObject of type plexotest.Holder"}))
         << c.element;
   }
   // Reads the first case again, this time to prove that the object is really a Tagged and not a
   // Scalars that had its extra fields dropped.
   SoapReadTest::Outcome tagged =
      ReadObject(Obj("TestHolder", anything + "<scalars xsi:type=\"TestTagged\">" + scalars +
                                     "<tag>t</tag><token>k</token></scalars>"));
   auto* holder = static_cast<SchemaTest::Holder*>(tagged.value.Get());
   EXPECT_EQ("plexotest.Tagged", holder->GetScalars()->GetType()->GetName());

   // The counterpart of the last refused case: in a version 2.0 document TestGenericChild is
   // known. That version also requires later, so the body has to carry it before the subtype's own
   // label and extra.
   SoapReadTest::Outcome child = ReadObject(ObjV2(
      "TestHolder", anything + "<generic xsi:type=\"TestGenericChild\">" + scalars +
                       "<later>1</later><label>l</label><extra>5</extra></generic>"));
   ASSERT_TRUE(child.read) << child.log;
   EXPECT_EQ("plexotest.GenericChild",
             static_cast<SchemaTest::Holder*>(child.value.Get())->GetGeneric()->GetType()->GetName());
}

TEST_F(DataObjectContextHandlerTest, ElementsOfADataObjectArrayMayDifferInType)
{
   const std::string scalars = SCALARS_HEAD + "<color>red</color><password></password>";
   // The item with an xsi:type comes first on purpose. The second has none and must fall back to
   // the array's element type, Scalars, instead of keeping TestTagged from its predecessor.
   SoapReadTest::Outcome outcome =
      ReadObject(Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything><items xsi:type=\"TestTagged\">" +
                                      scalars + "<tag>t</tag><token>k</token></items><items>" + scalars + "</items>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* items = static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetItems();
   ASSERT_EQ(2, items->GetLength());
   EXPECT_EQ("plexotest.Tagged", items->GetAt(0)->GetType()->GetName());
   EXPECT_EQ("plexotest.Scalars", items->GetAt(1)->GetType()->GetName());
}

// Each element of an array of objects holds its own values, whatever the
// elements before it held or left out, also across a change of type.
TEST_F(DataObjectContextHandlerTest, ArrayElementsKeepOnlyTheirOwnValues)
{
   // Builds a head with its own flag, count and name. The lengths 18, 16 and 13 are those of the
   // searched texts, for example 7 + 1 + 8 = 16 for <count>0</count>. They must change together
   // with SCALARS_HEAD, or the replacement cuts into neighbouring elements or throws.
   auto scalars = [](const std::string& flag, const std::string& count, const std::string& name) {
      std::string head = SCALARS_HEAD;
      head.replace(head.find("<flag>false</flag>"), 18, "<flag>" + flag + "</flag>");
      head.replace(head.find("<count>0</count>"), 16, "<count>" + count + "</count>");
      head.replace(head.find("<name></name>"), 13, "<name>" + name + "</name>");
      return head;
   };
   // The values are arranged so that a leftover would show. The first item sets maybe and note,
   // and the second leaves both out. The third switches to TestTagged, again without maybe, and
   // the fourth switches back to Scalars with a maybe of 5 in place of the first item's 4.
   SoapReadTest::Outcome outcome = ReadObject(Obj(
      "TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>"
                    "<items>" + scalars("true", "11", "first") + "<color>red</color><maybe>4</maybe><note>n</note>"
                    "<password>p1</password></items>"
                    "<items>" + scalars("false", "22", "") + "<color>Green</color><password></password></items>"
                    "<items xsi:type=\"TestTagged\">" + scalars("true", "33", "third") +
                    "<color>red</color><password>p3</password><tag>t</tag><token>k</token></items>"
                    "<items>" + scalars("false", "-4", "fourth") + "<color>red</color><maybe>5</maybe>"
                    "<password>p4</password></items>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* items = static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetItems();
   ASSERT_EQ(4, items->GetLength());
   struct Expected {
      bool flag;
      int32_t count;
      const char* name;
      bool hasMaybe;
      const char* password;
   };
   const Expected expected[] = {
      {true, 11, "first", true, "p1"},
      {false, 22, "", false, ""},
      {true, 33, "third", false, "p3"},
      {false, -4, "fourth", true, "p4"},
   };
   for (int32_t i = 0; i < 4; ++i) {
      const SchemaTest::Scalars* item = items->GetAt(i);
      const Expected& e = expected[i];
      EXPECT_EQ(e.flag, item->GetFlag()) << i;
      EXPECT_EQ(e.count, item->GetCount()) << i;
      EXPECT_EQ(e.name, item->GetName()) << i;
      EXPECT_EQ(e.hasMaybe, item->IsSetMaybe()) << i;
      EXPECT_EQ(e.password, item->GetPassword()) << i;
      // Only the first item has a note, so a note found on a later item would have been carried
      // over from it.
      EXPECT_EQ(i == 0, item->IsSetNote()) << i;
   }
   // The table records only whether maybe is set, so its two actual values are compared here.
   EXPECT_EQ(4, items->GetAt(0)->GetMaybe());
   EXPECT_EQ(5, items->GetAt(3)->GetMaybe());
   EXPECT_EQ("plexotest.Tagged", items->GetAt(2)->GetType()->GetName());
}

// Another peer's leading "dynamicType" element is skipped.
TEST_F(DataObjectContextHandlerTest, ALeadingDynamicTypeIsSkipped)
{
   // The text inside dynamicType is not interpreted as a type name: "anything at all" names no
   // type and the object is still read as a TestNode.
   SoapReadTest::Outcome outcome =
      ReadObject(Obj("TestNode", "<dynamicType>anything at all</dynamicType><key>k</key><weight>2</weight>"));
   ASSERT_TRUE(outcome.read) << outcome.log;

   // Skipping the element does not satisfy any field, so key is still reported as missing when
   // nothing follows.
   SoapReadTest::Outcome alone = ReadObject(Obj("TestNode", "<dynamicType/>"));
   EXPECT_FALSE(alone.read);
   EXPECT_TRUE(InOrder(alone.log, {"\nRequired property key is missing from data object of type TestNode"}));

   // Only text may be skipped. A child element inside dynamicType is refused, even though the
   // required key follows it.
   SoapReadTest::Outcome nested = ReadObject(Obj("TestNode", "<dynamicType><x/></dynamicType><key>k</key>"));
   EXPECT_FALSE(nested.read);
   EXPECT_TRUE(InOrder(nested.log, {"\nUnexpected element tag \"x\" seen", "\nwhile skipping ignored data"}));
}

// A bad value deep inside is reported with every enclosing level, innermost first.
TEST_F(DataObjectContextHandlerTest, RefusalsExplainEveryOpenLevel)
{
   std::string body = SCALARS_HEAD;
   body.replace(body.find("<count>0</count>"), 16, "<count>x</count>");
   SoapReadTest::Outcome outcome =
      ReadObject(Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>\n<scalars>" + body + "</scalars>"));
   EXPECT_FALSE(outcome.read);
   // The trail runs outwards from the int value through property count, the Scalars object,
   // property scalars and the Holder object to the root. The column of the value is left open
   // because it depends on the length of the head before <count>.
   EXPECT_TRUE(InOrder(outcome.log, {"\nCannot parse \"x\" as an int value",
                                     "\n\nwhile parsing serialized value of type int\nat line 2, column ",
                                     "\n\nwhile parsing property \"count\" of static type int\n",
                                     "\nwhile parsing serialized DataObject of type plexotest.Scalars"
                                     "\nat line 2, column 0",
                                     "\n\nwhile parsing property \"scalars\" of static type Scalars\n",
                                     "\nwhile parsing serialized DataObject of type plexotest.Holder",
                                     "\nerror parsing Any with xsiType TestHolder\nat line 1, column 0",
                                     "\n\nwhile parsing serialized object of type anyType", "\nlast buffer read:\n"}));
}

} // namespace
