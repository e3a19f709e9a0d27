#include "plexo/soap/parse/ResponseReader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "plexo/soap/SoapNames.h"
#include "plexo/soap/parse/DocumentReader.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::ManagedMethodImpl;
using Plexo::Soap::Parse::DocumentReader;
using Plexo::Soap::Parse::ReferenceContext;
using SoapReadTest::ChunkReader;
using SoapReadTest::InOrder;

const char V0[] = "pandl.version.version0";
const char V1_NAME[] = "plexotest.version.version1";
const Plexo::TypeRef INT_REF = {Plexo::KIND_INT, "int", "int", V0};
const Plexo::TypeRef WIDGET_REF = {Plexo::KIND_MANAGED_OBJECT, "plexotest.Widget", "TestWidget", V1_NAME};
const Plexo::FieldRecord NO_PARAMETERS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const Plexo::TypeRef* const NO_FAULTS[] = {nullptr};

// A method of the widget type with the given result.
Ref<ManagedMethodImpl> MakeMethod(const char* wsdlName, const Plexo::FieldRecord& result)
{
   // Records outlive every method made from them (kept to the end of the process).
   static auto* records = new std::deque<Plexo::MethodRecord>;
   records->push_back(
      Plexo::MethodRecord{wsdlName, wsdlName, nullptr, nullptr, result, NO_PARAMETERS, NO_FAULTS, 0, 0, V1_NAME});
   auto* widget = Plexo::NarrowToType<Plexo::ManagedObjectType>(SoapReadTest::TypeNamed("plexotest.Widget"));
   return Ref<ManagedMethodImpl>(new ManagedMethodImpl(&records->back(), widget, nullptr, 0));
}

class ResponseReaderTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   void SetUp() override
   {
      ints = MakeMethod("RetrieveProperties", {&INT_REF, Plexo::FIELD_ARRAY, "returnval", nullptr, V0});
      optionalInts = MakeMethod("ListOptional",
                                {&INT_REF, Plexo::FIELD_ARRAY | Plexo::FIELD_OPTIONAL, "returnval", nullptr, V0});
      one = MakeMethod("CountThings", {&INT_REF, 0, "returnval", nullptr, V0});
      maybe = MakeMethod("MaybeCount", {&INT_REF, Plexo::FIELD_OPTIONAL, "returnval", nullptr, V0});
      nothing = MakeMethod("DoThings", {nullptr, 0, nullptr, nullptr, nullptr});
      widget = MakeMethod("FindWidget", {&WIDGET_REF, 0, "returnval", nullptr, V1_NAME});
   }

   struct Read {
      bool read;
      Ref<Plexo::Any> result;
      std::string log;
   };

   static Read ReadResponse(const Plexo::ManagedMethod* method, const std::string& document, int32_t chunk = INT32_MAX,
                            const ReferenceContext& context = {}, Plexo::Version* version = SoapReadTest::V1(),
                            ChunkReader::Ending ending = ChunkReader::END)
   {
      DocumentReader reader(DocumentReader::RESPONSE);
      Ref<ChunkReader> body(new ChunkReader(document, chunk, false, ending));
      Read read;
      read.read = Plexo::Soap::DeserializeResponseBody(reader, body.Get(), method, version, read.result, read.log,
                                                       context);
      return read;
   }

   // A response document as the server writes it.
   static std::string Envelope(const std::string& body)
   {
      return std::string(Plexo::Soap::SOAP_ENVELOPE_START) + Plexo::Soap::SOAP_BODY_START + body +
             Plexo::Soap::SOAP_BODY_END + Plexo::Soap::SOAP_ENVELOPE_END;
   }
   static std::string Response(const char* name, const std::string& values)
   {
      return Envelope(std::string("<") + name + "Response xmlns=\"urn:plexotest\">" + values + "</" + name +
                      "Response>");
   }

   Ref<ManagedMethodImpl> ints, optionalInts, one, maybe, nothing, widget;
};

std::vector<int32_t> IntsOf(const Plexo::Any* value)
{
   return static_cast<const Plexo::Array<int32_t>*>(value)->GetElements();
}

TEST_F(ResponseReaderTest, ResultsOfEveryShape)
{
   struct Case {
      const Plexo::ManagedMethod* method;
      std::string document;
      const char* expected;
   };
   const Case cases[] = {
      {ints.Get(), Response("RetrieveProperties", "<returnval>1</returnval><returnval>2</returnval>"), "[1 2]"},
      // Any namespace and any prefix.
      {ints.Get(), Envelope("<q:RetrievePropertiesResponse xmlns:q=\"urn:elsewhere\"><returnval>3</returnval>"
                            "</q:RetrievePropertiesResponse>"),
       "[3]"},
      // An empty array is written as no returnval at all.
      {ints.Get(), Response("RetrieveProperties", ""), "[]"},
      {optionalInts.Get(), Response("ListOptional", ""), "null"},
      {one.Get(), Response("CountThings", "<returnval xsi:type=\"xsd:int\">4</returnval>"), "4"},
      {maybe.Get(), Response("MaybeCount", ""), "null"},
      {nothing.Get(), Response("DoThings", ""), "null"},
      // A second body replaces the first.
      {one.Get(),
       Envelope("<CountThingsResponse><returnval>9</returnval></CountThingsResponse></soapenv:Body>"
                "<soapenv:Body><CountThingsResponse><returnval>1</returnval></CountThingsResponse>"),
       "1"},
   };
   for (const Case& c : cases) {
      for (int32_t chunk : {INT32_MAX, 1}) {
         Read read = ReadResponse(c.method, c.document, chunk);
         ASSERT_TRUE(read.read) << c.document << read.log;
         std::string text = "null";
         if (read.result && read.result->GetType()->GetKind() == Plexo::KIND_ARRAY) {
            text = "[";
            for (int32_t value : IntsOf(read.result.Get())) {
               text += (text.size() > 1 ? " " : "") + std::to_string(value);
            }
            text += "]";
         } else if (read.result) {
            text = std::to_string(static_cast<Plexo::Primitive<int32_t>*>(read.result.Get())->GetValue());
         }
         EXPECT_EQ(c.expected, text) << c.document;
      }
   }
}

TEST_F(ResponseReaderTest, RefusedResponses)
{
   struct Case {
      const Plexo::ManagedMethod* method;
      std::string document;
      std::vector<std::string> log;
   };
   const Case cases[] = {
      {ints.Get(), Response("CheckForUpdates", ""),
       {"\nUnexpected element tag \"CheckForUpdatesResponse\" seen", "\nwhile parsing SOAP body",
        "\nwhile parsing SOAP envelope",
        "\nwhile parsing HTTP response for method RetrieveProperties\non object of type plexotest.Widget"}},
      {ints.Get(),
       std::string(Plexo::Soap::SOAP_ENVELOPE_START) + "<soapenv:Header/>" + Plexo::Soap::SOAP_BODY_START +
          Plexo::Soap::SOAP_BODY_END + Plexo::Soap::SOAP_ENVELOPE_END,
       {"\nUnexpected element tag \"soapenv:Header\" seen", "\nwhile parsing SOAP envelope"}},
      {ints.Get(), Envelope("<soapenv:Fault><faultstring>f</faultstring></soapenv:Fault>"),
       {"\nUnexpected element tag \"soapenv:Fault\" seen", "\nwhile parsing SOAP body"}},
      {ints.Get(), "<Envelope/>", {"\nUnexpected element tag \"Envelope\" seen", "\nwhile parsing HTTP response"}},
      {ints.Get(), std::string(Plexo::Soap::SOAP_ENVELOPE_START) + Plexo::Soap::SOAP_ENVELOPE_END,
       {"\nSOAP body not found", "\nwhile parsing SOAP envelope"}},
      {ints.Get(), Envelope(""), {"\nExpected tag RetrievePropertiesResponse not found", "\nwhile parsing SOAP body"}},
      {ints.Get(), Response("RetrieveProperties", "<value>1</value>"), {"\nUnexpected element tag \"value\" seen"}},
      {one.Get(), Response("CountThings", "<returnval>1</returnval><returnval>2</returnval>"),
       {"\nArray result returned - expected one value of type int",
        "\nwhile parsing return value of type int, version plexotest.version.version1"}},
      {one.Get(), Response("CountThings", ""),
       {"\nThe return value was empty but a non-optional int was expected.",
        "\nwhile parsing return value of type int"}},
      {nothing.Get(), Response("DoThings", "<returnval>1</returnval>"),
       {"\nA return value was seen for a non-task method with a void result",
        "\nwhile parsing result of void function"}},
      {one.Get(), Response("CountThings", "<returnval>x</returnval>"),
       {"\nCannot parse \"x\" as an int value", "\nwhile parsing serialized value of type int",
        "\nwhile parsing return value of type int"}},
      {one.Get(), Response("CountThings", "<returnval>" + std::string(100000, '9') + "</returnval>"),
       {"\nCannot parse \"" + std::string(256, '9') + "... (100000 bytes)\" as an int value",
        "\nwhile parsing return value of type int"}},
   };
   for (const Case& c : cases) {
      Read read = ReadResponse(c.method, c.document);
      EXPECT_FALSE(read.read) << c.document;
      EXPECT_TRUE(InOrder(read.log, c.log)) << c.document.substr(0, 400);
      EXPECT_LT(read.log.size(), 4000u);
   }
   Read unknownVersion = ReadResponse(one.Get(), Response("CountThings", ""), INT32_MAX, {}, nullptr);
   EXPECT_TRUE(InOrder(unknownVersion.log, {"\nwhile parsing return value of type int\nat line"}));
}

TEST_F(ResponseReaderTest, BytesThatAreNotTheirEncodingsTextAreRefused)
{
   struct Case {
      const char* name;
      std::string document;
      const char* expatError;
   };
   const Case cases[] = {
      {"a byte no UTF-8 text holds", Response("CountThings", "<returnval>4\xff</returnval>"),
       "not well-formed (invalid token)"},
      {"a sequence cut short in an attribute",
       Response("CountThings", "<returnval xsi:type=\"xsd:int\xe2\x82\">4</returnval>"),
       "not well-formed (invalid token)"},
      {"an overlong form", Response("CountThings", "<returnval>\xe0\x80\xb4</returnval>"),
       "not well-formed (invalid token)"},
      {"an encoding the parser does not know",
       "<?xml version=\"1.0\" encoding=\"x-unheard-of\"?>" + Response("CountThings", "<returnval>4</returnval>"),
       "unknown encoding"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog captured;
      Read read = ReadResponse(one.Get(), c.document);
      EXPECT_FALSE(read.read);
      EXPECT_TRUE(InOrder(read.log, {std::string("\nError returned by expat parser: ") + c.expatError,
                                     "\nwhile parsing HTTP response for method CountThings"}))
         << read.log;
   }
}

TEST_F(ResponseReaderTest, ReferencesWithoutGuidGetTheAdaptersGuid)
{
   ReferenceContext context;
   context.mode = ReferenceContext::DEFAULT_SERVER_GUID;
   context.defaultServerGuid = "adapter-guid";
   struct Case {
      const char* element;
      const char* guid;
   };
   const Case cases[] = {
      {"<returnval type=\"TestWidget\">w-1</returnval>", "adapter-guid"},
      {"<returnval type=\"TestWidget\" serverGuid=\"own\">w-1</returnval>", "own"},
   };
   for (const Case& c : cases) {
      Read read = ReadResponse(widget.Get(), Response("FindWidget", c.element), INT32_MAX, context);
      ASSERT_TRUE(read.read) << read.log;
      auto* reference = static_cast<Plexo::MoRef*>(read.result.Get());
      ASSERT_NE(nullptr, reference->GetServerGuid());
      EXPECT_EQ(c.guid, *reference->GetServerGuid());
   }
}

// A property is fetched: the value is read as an Any of the property's type.
TEST_F(ResponseReaderTest, PropertyFetchesReadTheFetchResponse)
{
   auto* widgetType = Plexo::NarrowToType<Plexo::ManagedObjectType>(SoapReadTest::TypeNamed("plexotest.Widget"));
   Plexo::ManagedMethod* accessor = widgetType->FindProperty("size")->GetAccessor();
   ASSERT_NE(nullptr, accessor);
   Read read = ReadResponse(accessor, Response("Fetch", "<returnval xsi:type=\"xsd:int\">12</returnval>"));
   ASSERT_TRUE(read.read) << read.log;
   EXPECT_EQ(12, static_cast<Plexo::Primitive<int32_t>*>(read.result.Get())->GetValue());
   Read wrong = ReadResponse(accessor, Response("GetSize", "<returnval>12</returnval>"));
   EXPECT_FALSE(wrong.read);
   EXPECT_TRUE(InOrder(wrong.log, {"\nUnexpected element tag \"GetSizeResponse\" seen"}));
}

TEST_F(ResponseReaderTest, ReadingAndParsingFailures)
{
   const std::string truncated = Response("RetrieveProperties", "<returnval>1</returnval>").substr(0, 300);
   Read framework = ReadResponse(ints.Get(), truncated, 50, {}, SoapReadTest::V1(), ChunkReader::THROW_FRAMEWORK);
   EXPECT_FALSE(framework.read);
   EXPECT_TRUE(InOrder(framework.log, {"\nUnexpected exception reading HTTP response body: connection reset",
                                       "\nwhile parsing HTTP response for method RetrieveProperties"}));
   Read other = ReadResponse(ints.Get(), truncated, 50, {}, SoapReadTest::V1(), ChunkReader::THROW_OTHER);
   EXPECT_TRUE(InOrder(other.log, {"\nUnknown exception reading HTTP response body"}));

   // Malformed XML is a false answer here, with the size of the buffer that
   // failed logged, never its bytes (they may hold secrets).
   {
      OvoTest::CapturedLog captured;
      Read malformed = ReadResponse(ints.Get(), Response("RetrieveProperties", "<returnval>1</returnvalx>"));
      EXPECT_FALSE(malformed.read);
      EXPECT_TRUE(InOrder(malformed.log, {"\nError returned by expat parser: mismatched tag"}));
      EXPECT_TRUE(InOrder(captured.Text(), {"Failed to parse buffer in DeserializeResponseBody method:\n--> (",
                                            " bytes, not shown)"}));
      EXPECT_EQ(std::string::npos, captured.Text().find("returnvalx")) << captured.Text();
      EXPECT_EQ(std::string::npos, malformed.log.find("returnvalx")) << malformed.log;
   }
   // A document that just stops fails in the final step, without that log line.
   OvoTest::CapturedLog captured;
   Read unfinished = ReadResponse(ints.Get(), Response("RetrieveProperties", "").substr(0, 250));
   EXPECT_FALSE(unfinished.read);
   EXPECT_TRUE(InOrder(unfinished.log, {"\nError returned by expat parser: "}));
   EXPECT_EQ(std::string::npos, captured.Text().find("Failed to parse buffer")) << captured.Text();
}

} // namespace
