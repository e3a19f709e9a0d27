/*
 * Feeds XML texts to ReadSerializedObject and DeserializeFromXmlString and checks the value, the
 * log or the exception that results. Several tests go through ReadObject, which hands out the text
 * by way of a ChunkReader so that piece sizes can vary; others build the reader themselves to add
 * empty or failing reads. Well-formed text with unacceptable content gives false and a log that
 * runs from the cause out to the root element, while malformed XML is thrown as XMLParseException.
 * The text entry point reports the same refusals as InvalidRequest.
 */
#include "plexo/soap/parse/SerializedObjectReader.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "lattix/main/Exception.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Plexo::Soap::Parse::DocumentReader;
using SoapReadTest::ChunkReader;
using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class SerializedObjectReaderTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, because type names such as TestHolder and the
   // versions are looked up in the type system while a document is read.
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }
};

// A holder with a value of every kind of field.
const std::string RICH_HOLDER = Obj(
   "TestHolder",
   "\n  <anything xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:dateTime\">2021-05-06T07:08:09.5+02:00</anyType>"
   "<anyType xsi:type=\"xsd:base64Binary\">AAEC/w==</anyType></anything>\n"
   "  <scalars xsi:type=\"TestTagged\"><flag>true</flag><tiny>-8</tiny><small>-300</small><count>123456</count>"
   "<big>-5</big><ratio>1.500000</ratio><precise>-0.000001</precise><name>a &amp; &lt;b&gt; &apos;c&apos;</name>"
   "<when>1999-12-31T23:59:59Z</when><where>http://x/?a=1&amp;b=2</where><blob>QUJD</blob><kind>TestWidget</kind>"
   "<call>Resize</call><path>a.b[\"c\"]</path><color>BLUE</color><maybe>-1</maybe><note> </note>"
   "<password>secret</password><tag>t</tag><token>k</token></scalars>\n"
   "  <fault><fault xsi:type=\"SystemError\"><reason>r</reason></fault><localizedMessage>m</localizedMessage>"
   "</fault>\n"
   "  <widget type=\"TestGenericWidget\">w-1</widget><ids>1</ids><ids>2</ids><names>n</names>"
   "<colors>Green</colors><values xsi:type=\"TestNode\"><key>k</key><weight>2</weight></values>"
   "<widgets type=\"TestWidget\" serverGuid=\"g\">w-2</widgets><widgets type=\"TestWidget\">w-3</widgets>\n");

TEST_F(SerializedObjectReaderTest, PiecesOfAnySizeReadTheSame)
{
   // The result to compare with is read without a piece limit of its own, as ReadObject's chunk
   // defaults to INT32_MAX.
   SoapReadTest::Outcome whole = ReadObject(RICH_HOLDER);
   ASSERT_TRUE(whole.read) << whole.log;
   // Pieces of 1 and 2 bytes are shorter than any tag, entity or base64 group in the text, so all
   // of these get split between reads. 7 and 100 put the cuts in other places.
   for (int32_t chunk : {1, 2, 7, 100}) {
      SoapReadTest::Outcome pieces = ReadObject(RICH_HOLDER, nullptr, nullptr, {}, chunk);
      ASSERT_TRUE(pieces.read) << chunk << pieces.log;
      EXPECT_TRUE(Plexo::AnyEquals(whole.value.Get(), pieces.value.Get(), 0, false)) << chunk;
   }
   // Empty reads in between are read again.
   DocumentReader reader(DocumentReader::SERIALIZED_OBJECT);
   // With empty reads on, Read returns 0 before each 3-byte piece and once more before the final
   // -1. A reader that took 0 for the end would stop before the first byte.
   Lattix::Ref<ChunkReader> source(new ChunkReader(RICH_HOLDER, 3, true));
   Lattix::Ref<Plexo::Any> value;
   std::string log;
   ASSERT_TRUE(Plexo::Soap::ReadSerializedObject(reader, source.Get(), nullptr, nullptr, value, log, {})) << log;
   EXPECT_TRUE(Plexo::AnyEquals(whole.value.Get(), value.Get(), 0, false));
}

TEST_F(SerializedObjectReaderTest, TheDocumentNamesItsVersion)
{
   const std::string child = "<flag>true</flag>";
   struct Case {
      std::string document;
      Plexo::Version* given;
      const char* message;
   };
   // All these documents are refused, and the message shows how far the lookup came. "Required
   // property flag is missing" for TestGenericChild proves that version 2 was chosen, since under
   // version 1 the type itself is not found.
   const Case cases[] = {
      // Only version 2 knows the type.
      {"<obj xmlns=\"urn:plexotest\" versionId=\"2.0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xsi:type=\"TestGenericChild\"/>",
       nullptr, "\nRequired property flag is missing"},
      {"<obj xmlns=\"urn:plexotest\" versionId=\"1.0\" xsi:type=\"TestGenericChild\"/>", nullptr,
       "\nUnable to find specified dynamic type \"TestGenericChild\""},
      {"<p:obj xmlns:p=\"urn:plexotest\" p:versionId=\"2.0\" xsi:type=\"TestGenericChild\"/>", nullptr,
       "\nRequired property flag is missing"},
      // The given version decides; the namespace is not looked at.
      {"<obj xsi:type=\"TestGenericChild\"/>", SoapReadTest::V2(), "\nRequired property flag is missing"},
      {"<obj xmlns=\"http://plexotest\" versionId=\"1.0\" xsi:type=\"xsd:int\">1</obj>", nullptr,
       "\nnamespace \"http://plexotest\" for Version is expected to start with urn:"},
      {"<obj xmlns=\"http://plexotest\" xsi:type=\"xsd:int\">1</obj>", nullptr,
       "\nnamespace \"http://plexotest\" for Version is expected to start with urn:"},
      {"<obj xsi:type=\"xsd:int\">1</obj>", nullptr, "\nnamespace \"\" for Version is expected to start with urn:"},
      {"<obj xmlns=\"urn:plexotest\" versionId=\"9.9\" xsi:type=\"xsd:int\">1</obj>", nullptr,
       "\nCannot find version for urn:plexotest/9.9"},
      {"<obj xmlns=\"urn:nowhere\" xsi:type=\"xsd:int\">1</obj>", nullptr,
       "\nCannot find version for \"urn:nowhere\""},
   };
   for (const Case& c : cases) {
      // A null version leaves the choice to xmlns and versionId. The expected type is null too,
      // which is why the closing log line speaks of anyType.
      SoapReadTest::Outcome outcome = ReadObject(c.document, nullptr, c.given);
      EXPECT_FALSE(outcome.read);
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing serialized object of type anyType"}))
         << c.document;
   }
   // Without versionId the version that the namespace's name stands for
   // (here one that knows only the types every version knows).
   ASSERT_NE(nullptr, Plexo::Version::FindByName("plexotest"));
   // Neither text has a versionId or declares the xsd and xsi prefixes, and both must still be
   // read.
   for (const char* name : {"plexotest", "internalplexotest"}) {
      SoapReadTest::Outcome byName =
         ReadObject(std::string("<obj xmlns=\"urn:") + name + "\" xsi:type=\"xsd:anyURI\">u</obj>");
      ASSERT_TRUE(byName.read) << byName.log;
      // The cast gives null for a value of another class, so this tells a Uri from a plain string
      // that also holds "u".
      auto* uri = dynamic_cast<Plexo::Primitive<Plexo::Uri>*>(byName.value.Get());
      ASSERT_NE(nullptr, uri);
      EXPECT_EQ("u", uri->GetValue());
   }
}

TEST_F(SerializedObjectReaderTest, MalformedXmlRaisesTheParseException)
{
   struct Case {
      std::string document;
      int32_t line;
   };
   const Case cases[] = {
      {Obj("xsd:int", "1") + "\n<obj/>", 2},
      {"<obj" + SoapReadTest::ROOT + " xsi:type=\"xsd:int\">\n\n1", 3},
      {"", 1},
      {"<obj" + SoapReadTest::ROOT + " xsi:type=\"xsd:int\">1</ob>", 1},
   };
   for (const Case& c : cases) {
      // With one-byte pieces the line count has to carry over from read to read and end at the
      // same number.
      for (int32_t chunk : {INT32_MAX, 1}) {
         try {
            // Coming back at all is a failure here, even with read set to false: malformed XML
            // must leave as an exception and not as a log entry.
            ReadObject(c.document, nullptr, nullptr, {}, chunk);
            ADD_FAILURE() << c.document;
         } catch (const Lattix::Xml::XMLParseException& error) {
            EXPECT_NE("", error.GetMessage());
            EXPECT_EQ(c.line, error.GetLine()) << c.document;
            // Copies keep both.
            Lattix::Xml::XMLParseException copy(error);
            EXPECT_EQ(error.GetMessage(), copy.GetMessage());
            EXPECT_EQ(c.line, copy.GetLine());
         }
      }
   }
}

TEST_F(SerializedObjectReaderTest, ReaderFailuresUnwindTheOpenElements)
{
   struct Case {
      ChunkReader::Ending ending;
      const char* message;
   };
   // The IOException has a text, which must reach the log. The other ending throws a plain int,
   // which has none, so a fixed message stands in.
   const Case cases[] = {
      {ChunkReader::THROW_FRAMEWORK, "\nUnexpected exception reading serialized object: connection reset"},
      {ChunkReader::THROW_OTHER, "\nUnknown exception reading serialized object"},
   };
   // The text breaks off inside three open elements: obj as Holder, anything as Scalars and flag
   // as boolean. The log must name each of them.
   const std::string truncated =
      "<obj" + SoapReadTest::ROOT + " xsi:type=\"TestHolder\"><anything xsi:type=\"Scalars\"><flag>tr";
   for (const Case& c : cases) {
      DocumentReader reader(DocumentReader::SERIALIZED_OBJECT);
      // The source throws on the read that follows the last piece, so the failure strikes while
      // "tr" is a half-read boolean and not at the start.
      Lattix::Ref<ChunkReader> source(new ChunkReader(truncated, 10, false, c.ending));
      // Starts out filled, because a Ref that was empty from the beginning would pass the check
      // below without having been cleared.
      Lattix::Ref<Plexo::Any> value(Plexo::BoxValue<int32_t>(3));
      std::string log;
      EXPECT_FALSE(Plexo::Soap::ReadSerializedObject(reader, source.Get(), nullptr, nullptr, value, log, {}));
      // The result place is emptied first.
      EXPECT_FALSE(value);
      // The order matters: the failure first, then the contexts from the innermost element
      // outward. Just the root's column is fixed, at 0.
      EXPECT_TRUE(InOrder(log, {c.message, "\n\nwhile parsing serialized value of type boolean\nat line 1, column ",
                                "\nwhile parsing serialized DataObject of type plexotest.Scalars",
                                "\nerror parsing Any with xsiType Scalars",
                                "\nwhile parsing property \"anything\" of static type anyType\n",
                                "\nwhile parsing serialized DataObject of type plexotest.Holder",
                                "\nwhile parsing serialized object of type anyType\nat line 1, column 0"}));
   }
}

// Records what it is asked to patch and fills in the value.
class LaterFilter : public Plexo::ResultFilter, public Lattix::ObjectImpl {
public:
   // Leaves the list as it is and writes into the objects its entries refer to. The unchecked cast
   // and SetInt rely on the missing property being an int data property, as "later" is in the test
   // below.
   void Patch(const Plexo::ManagedMethod* method, std::list<Plexo::MissingProperty>& missing) override
   {
      ++calls;
      methodSeen = method;
      for (Plexo::MissingProperty& entry : missing) {
         names.push_back(entry.property->GetName());
         static_cast<const Plexo::DataProperty*>(entry.property)->SetInt(entry.object.Get(), 77);
      }
   }
   int calls = 0;
   // Starts as a value that no real method pointer has, so that a call with a null method can be
   // told from no call at all.
   const Plexo::ManagedMethod* methodSeen = reinterpret_cast<const Plexo::ManagedMethod*>(1);
   std::list<std::string> names;
};

TEST_F(SerializedObjectReaderTest, TheTextEntryPointHandsMissingFieldsToTheFilter)
{
   Lattix::Ref<LaterFilter> filter(new LaterFilter());
   Lattix::Ref<Plexo::Any> value;
   // SCALARS_BODY has no "later" element, which makes that the one field to be filled in: one call
   // with one entry.
   Plexo::DeserializeFromXmlString(Obj("Scalars", SoapReadTest::SCALARS_BODY), value, nullptr, nullptr, filter.Get());
   ASSERT_TRUE(value);
   EXPECT_EQ(1, filter->calls);
   EXPECT_EQ(nullptr, filter->methodSeen);
   EXPECT_EQ((std::list<std::string>{"later"}), filter->names);
   EXPECT_EQ(77, static_cast<SchemaTest::Scalars*>(value.Get())->GetLater());

   // Nothing missing: the filter is not called.
   Plexo::DeserializeFromXmlString(Obj("xsd:int", "5"), value, nullptr, nullptr, filter.Get());
   // The same Ref is used again, so the int must have replaced the Scalars object from the first
   // call.
   EXPECT_EQ(5, static_cast<Plexo::Primitive<int32_t>*>(value.Get())->GetValue());
   EXPECT_EQ(1, filter->calls);

   // The expected type, the version and the reference context reach the reader.
   Plexo::Soap::Parse::ReferenceContext context;
   // This mode supplies a server GUID for references that carry none, as the element below does.
   context.mode = Plexo::Soap::Parse::ReferenceContext::DEFAULT_SERVER_GUID;
   context.defaultServerGuid = "guid-9";
   // The text has no namespace, no xsi:type and no serverGuid. The version, the type and the GUID
   // can therefore come from nowhere but the arguments.
   Plexo::DeserializeFromXmlString("<o type=\"TestWidget\">w-9</o>", value, SoapReadTest::V1(),
                                   SoapReadTest::TypeNamed("plexotest.Widget"), nullptr, context);
   auto* reference = static_cast<Plexo::MoRef*>(value.Get());
   // Stops the test before a null GUID would be dereferenced.
   ASSERT_NE(nullptr, reference->GetServerGuid());
   EXPECT_EQ("guid-9", *reference->GetServerGuid());
}

TEST_F(SerializedObjectReaderTest, TheTextEntryPointTurnsRefusalsIntoInvalidRequest)
{
   // Has to exist before the call, since the refusal is expected in the log as well as in the
   // fault.
   OvoTest::CapturedLog captured;
   Lattix::Ref<Plexo::Any> value;
   try {
      Plexo::DeserializeFromXmlString(Obj("xsd:int", "x"), value, nullptr, nullptr, nullptr);
      ADD_FAILURE();
   } catch (const Plexo::Fault::InvalidRequest::Exception& error) {
      // The fault message holds the reader's log, from the cause to the root context.
      const std::string& message = error.GetFault()->GetMessage();
      EXPECT_TRUE(InOrder(message, {"\nCannot parse \"x\" as an int value",
                                    "\nwhile parsing serialized object of type anyType"}));
      EXPECT_NE(std::string::npos, captured.Text().find("Cannot parse \"x\" as an int value")) << captured.Text();
   }
   // Text cut off inside a tag is a syntax error, and its exception passes through without being
   // turned into InvalidRequest.
   EXPECT_THROW(Plexo::DeserializeFromXmlString("<obj", value, nullptr, nullptr, nullptr),
                Lattix::Xml::XMLParseException);
}

} // namespace
