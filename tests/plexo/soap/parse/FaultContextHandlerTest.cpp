/*
 * Checks how faults are read from their wrapper element, which holds an inner <fault> with the
 * real type and an optional <localizedMessage>. The wrapper leaves no object of its own: the
 * result is the inner fault, with the wrapper's text as its message. The tests cover wrappers in a
 * field, at the root, nested as a cause and as array elements, and the malformed forms that must
 * be refused. Holder() builds the field documents and FaultOf() takes the fault out of the holder
 * that was read.
 */
#include "plexo/soap/parse/FaultContextHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class FaultContextHandlerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   // The holder's required field anything is put first; without it a document would be refused
   // before its fault could be examined.
   static std::string Holder(const std::string& fault)
   {
      return Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>" + fault);
   }
   // Valid only for an outcome that was read, since the value is cast without a check.
   static Plexo::MethodFault* FaultOf(const SoapReadTest::Outcome& outcome)
   {
      return static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetFault();
   }
};

TEST_F(FaultContextHandlerTest, WrappedFaults)
{
   struct Case {
      std::string element;
      const char* type;
      const char* message;
   };
   // The last case has no localizedMessage and yields an empty message, so the text is optional
   // while the inner fault is not. The type comes from the inner element alone: the wrapper's
   // xsi:type "Whatever" names nothing, yet does no harm.
   const Case cases[] = {
      {"<fault><fault xsi:type=\"SystemError\"><reason>r</reason></fault>"
       "<localizedMessage>went &amp; failed</localizedMessage></fault>",
       "pandl.fault.SystemError", "went & failed"},
      // Either order; the wrapper's attributes are not looked at.
      {"<fault xsi:type=\"Whatever\" a=\"b\"><localizedMessage>m</localizedMessage>"
       "<fault xsi:type=\"SystemError\"><reason>r</reason></fault></fault>",
       "pandl.fault.SystemError", "m"},
      {"<fault><fault xsi:type=\"SystemError\"><reason>r</reason></fault></fault>", "pandl.fault.SystemError", ""},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Holder(c.element));
      ASSERT_TRUE(outcome.read) << c.element << outcome.log;
      Plexo::MethodFault* fault = FaultOf(outcome);
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ(c.type, fault->GetType()->GetName());
      EXPECT_EQ(c.message, fault->GetMessage());
      EXPECT_EQ("r", static_cast<Plexo::Fault::SystemError*>(fault)->GetReason());
   }

   // A nested cause, and a root fault of a subtype where any fault may be.
   SoapReadTest::Outcome root = ReadObject(
      Obj("LocalizedMethodFault", "<fault xsi:type=\"TestBroken\"><faultCause><fault xsi:type=\"InvalidArgument\">"
                                  "<invalidProperty>p</invalidProperty></fault>"
                                  "<localizedMessage>inner</localizedMessage>"
                                  "</faultCause><detail>d</detail></fault><localizedMessage>outer</localizedMessage>"));
   ASSERT_TRUE(root.read) << root.log;
   // The document's root is a LocalizedMethodFault, but the value is already the inner Broken
   // fault. Its message is "outer" and its cause keeps "inner", so a nested wrapper does not
   // overwrite the text of the one around it.
   auto* broken = static_cast<SchemaTest::Fault::Broken*>(root.value.Get());
   EXPECT_EQ("outer", broken->GetMessage());
   ASSERT_NE(nullptr, broken->GetFaultCause());
   EXPECT_EQ("pandl.fault.InvalidArgument", broken->GetFaultCause()->GetType()->GetName());
   EXPECT_EQ("inner", broken->GetFaultCause()->GetMessage());
}

TEST_F(FaultContextHandlerTest, RefusedWrappers)
{
   struct Case {
      std::string element;
      const char* message;
   };
   // Both child tags may appear at most once, and a repetition is refused even when it is empty,
   // like the second <fault/>. The detail element is a field of a fault and not of the wrapper, so
   // it is unexpected at this level. TestNode is a known type but no fault at all, whereas
   // InvalidArgument is a fault of the wrong kind for this field.
   const Case cases[] = {
      {"<fault><localizedMessage>m</localizedMessage></fault>", "\nrequired <fault> tag not seen"},
      {"<fault><fault xsi:type=\"SystemError\"><reason/></fault><fault/></fault>", "\nmultiple <fault> tags seen"},
      {"<fault><localizedMessage/><localizedMessage/></fault>", "\nmultiple <localizedMessage> tags seen"},
      {"<fault><detail/></fault>", "\nUnexpected element tag \"detail\" seen"},
      {"<fault><fault xsi:type=\"TestNode\"><key/></fault></fault>",
       "\nSpecified dynamic type TestNode is not a MethodFault."},
      // The field holds system errors: another fault may not take its place.
      {"<fault><fault xsi:type=\"InvalidArgument\"/></fault>",
       "\nSpecified dynamic type InvalidArgument is not a SystemError."},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Holder(c.element));
      EXPECT_FALSE(outcome.read) << c.element;
      // The reason comes first, then the wrapper's frame, then the property with its static type
      // SystemError.
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile processing MethodFault",
                                        "\nwhile parsing property \"fault\" of static type SystemError\n"}))
         << c.element;
   }
}

TEST_F(FaultContextHandlerTest, ArraysOfFaults)
{
   // The array elements carry the wrapper's type, LocalizedMethodFault, and the fault inside
   // selects the actual class, so one array can mix SystemError and InvalidRequest.
   SoapReadTest::Outcome outcome = ReadObject(
      Obj("ArrayOfMethodFault",
          "<MethodFault xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"SystemError\"><reason>a</reason></fault>"
          "<localizedMessage>first</localizedMessage></MethodFault>"
          "<MethodFault xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"InvalidRequest\"/></MethodFault>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   // The array is handled through its untyped base, hence the cast on each element that is taken
   // out.
   auto* faults = static_cast<Plexo::DataArrayBase*>(outcome.value.Get());
   ASSERT_EQ(2, faults->GetLength());
   auto* first = static_cast<Plexo::MethodFault*>(faults->GetElement(0));
   auto* second = static_cast<Plexo::MethodFault*>(faults->GetElement(1));
   EXPECT_EQ("first", first->GetMessage());
   EXPECT_EQ("pandl.fault.InvalidRequest", second->GetType()->GetName());
   // The second element starts afresh: no message of the first.
   EXPECT_EQ("", second->GetMessage());
}

} // namespace
