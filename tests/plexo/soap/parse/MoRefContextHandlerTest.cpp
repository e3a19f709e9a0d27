/*
 * Checks how references to managed objects are read: the element's text is the identifier, its
 * type attribute names the managed type, and serverGuid says which server the object belongs to. A
 * ReferenceContext passed to ReadObject can supply a default GUID for references that bring none.
 * The tests go through fields, a root element and an array, and then through the references that
 * must be refused. HolderWith() wraps an element into a valid holder, and GuidOf() makes an absent
 * GUID comparable as text.
 */
#include "plexo/soap/parse/MoRefContextHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Plexo::Soap::Parse::ReferenceContext;
using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class MoRefContextHandlerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   // A holder whose "widget" field element carries the attributes and the text.
   static std::string HolderWith(const std::string& widget)
   {
      return Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>" + widget);
   }

   // GetServerGuid returns a null pointer for a reference without a GUID; the text "(none)" stands
   // for it, so that the tables can use plain strings.
   static std::string GuidOf(const Plexo::MoRef* reference)
   {
      return reference->GetServerGuid() != nullptr ? *reference->GetServerGuid() : "(none)";
   }
};

ReferenceContext WithDefault(const char* guid)
{
   ReferenceContext context;
   // The default takes effect through the mode as well as the GUID, so both are set together. The
   // cases with {} keep the context's initial state, in which a missing GUID stays missing.
   context.mode = ReferenceContext::DEFAULT_SERVER_GUID;
   context.defaultServerGuid = guid;
   return context;
}

TEST_F(MoRefContextHandlerTest, TypeIdentifierAndServerGuid)
{
   struct Case {
      const char* element;
      ReferenceContext context;
      const char* type;
      const char* id;
      const char* guid;
   };
   // The element's own GUID wins over the default: w-4 keeps guid-a although the context offers
   // guid-d, while w-3 has no attribute and receives guid-d. The identifier is taken literally, so
   // the blanks in " w 6 " survive. The widget field also accepts a plain ManagedObject, which
   // shows that its static type serves only as the fallback used by w-8.
   const Case cases[] = {
      {"<widget type=\"TestWidget\" serverGuid=\"guid-a\">w-1</widget>", {}, "plexotest.Widget", "w-1", "guid-a"},
      {"<widget type=\"TestWidget\">w-2</widget>", {}, "plexotest.Widget", "w-2", "(none)"},
      {"<widget type=\"TestWidget\">w-3</widget>", WithDefault("guid-d"), "plexotest.Widget", "w-3", "guid-d"},
      {"<widget type=\"TestWidget\" serverGuid=\"guid-a\">w-4</widget>", WithDefault("guid-d"), "plexotest.Widget",
       "w-4", "guid-a"},
      {"<widget type=\"TestWidget\" serverGuid=\"\">w-5</widget>", WithDefault(""), "plexotest.Widget", "w-5",
       "(none)"},
      // An adapter's fake GUID never reaches a reference.
      {"<widget type=\"TestWidget\">w-9</widget>", WithDefault("_0123456789abcd"), "plexotest.Widget", "w-9",
       "(none)"},
      // The prefix of the type name is not looked at, nor need it derive from the field's type.
      {"<widget type=\"x:TestGenericWidget\"> w 6 </widget>", {}, "plexotest.GenericWidget", " w 6 ", "(none)"},
      {"<widget type=\"ManagedObject\">m-7</widget>", {}, "pandl.ManagedObject", "m-7", "(none)"},
      // Without the attribute the field's own type.
      {"<widget>w-8</widget>", {}, "plexotest.Widget", "w-8", "(none)"},
   };
   for (const Case& c : cases) {
      // The two null arguments leave the parameters before the context unused.
      SoapReadTest::Outcome outcome = ReadObject(HolderWith(c.element), nullptr, nullptr, c.context);
      ASSERT_TRUE(outcome.read) << c.element << outcome.log;
      Plexo::MoRef* reference = static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetWidget();
      ASSERT_NE(nullptr, reference);
      EXPECT_EQ(c.type, reference->GetManagedType()->GetName()) << c.element;
      EXPECT_EQ(c.id, reference->GetId());
      EXPECT_EQ(c.guid, GuidOf(reference)) << c.element;
   }
}

TEST_F(MoRefContextHandlerTest, RootReferencesAndArrays)
{
   // The writer's root form relies on the xsi prefix being known in advance.
   SoapReadTest::Outcome root = ReadObject("<obj versionId=\"1.0\" type=\"TestWidget\" xmlns=\"urn:plexotest\" "
                                           "xsi:type=\"ManagedObjectReference\">w-1</obj>");
   ASSERT_TRUE(root.read) << root.log;
   // EXPECT_EQ compares pointers here, not contents: reading must give the same object that Create
   // returns for the type Widget and the identifier "w-1".
   EXPECT_EQ(Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(
                                     SoapReadTest::TypeNamed("plexotest.Widget")),
                                  "w-1")
                .Get(),
             root.value.Get());

   // Each element carries its own GUID; one element's does not pass to the next.
   SoapReadTest::Outcome array = ReadObject(
      HolderWith("<widgets type=\"TestWidget\" serverGuid=\"guid-a\">w-1</widgets>"
                 "<widgets type=\"TestGenericWidget\">w-2</widgets><widgets type=\"TestWidget\">w-3</widgets>"),
      nullptr, nullptr, WithDefault("guid-d"));
   ASSERT_TRUE(array.read) << array.log;
   // The first element has its own guid-a and the second has none. The second must receive the
   // default guid-d; guid-a there would mean that state was left over from its predecessor. The
   // type is likewise taken afresh, from Widget to GenericWidget and back.
   Plexo::DataArray<Plexo::MoRef>* widgets = static_cast<SchemaTest::Holder*>(array.value.Get())->GetWidgets();
   ASSERT_EQ(3, widgets->GetLength());
   EXPECT_EQ("guid-a", GuidOf(widgets->GetAt(0)));
   EXPECT_EQ("guid-d", GuidOf(widgets->GetAt(1)));
   EXPECT_EQ("plexotest.GenericWidget", widgets->GetAt(1)->GetManagedType()->GetName());
   EXPECT_EQ("plexotest.Widget", widgets->GetAt(2)->GetManagedType()->GetName());
}

TEST_F(MoRefContextHandlerTest, RefusedReferences)
{
   struct Case {
      const char* element;
      const char* message;
   };
   // Scalars and ManagedObjectReference are both found but are not managed object types, so the
   // message quotes the attribute. NoSuchType already fails in the lookup and is reported with
   // that exception's text. A placeholder GUID is refused when it stands in the attribute, whereas
   // one supplied as the context's default is just left out, as for w-9 above. Child elements are
   // not allowed in the identifier.
   const Case cases[] = {
      {"<widget type=\"Scalars\">w-1</widget>",
       "\nAttribute \"type\" with value \"Scalars\" does not refer to a ManagedObjectType"},
      {"<widget type=\"ManagedObjectReference\">w-1</widget>",
       "\nAttribute \"type\" with value \"ManagedObjectReference\" does not refer to a ManagedObjectType"},
      {"<widget type=\"NoSuchType\">w-1</widget>", "Unexpected exception setting attribute type: Object not found"},
      // The placeholder form of a GUID that the writer never sends.
      {"<widget type=\"TestWidget\" serverGuid=\"_23456789abcdef\">w-1</widget>",
       "\nAttribute \"serverGuid\" with value \"_23456789abcdef\" is not a server GUID"},
      {"<widget type=\"TestWidget\">w<w>1</w></widget>", "\nUnexpected element tag \"w\" seen"},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(HolderWith(c.element));
      EXPECT_FALSE(outcome.read) << c.element;
      // The text "of type " ends before the name because the managed type in that frame is not
      // what these cases check.
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing MoRef for ManagedObject of type ",
                                        "\nwhile parsing property \"widget\" of static type TestWidget\n",
                                        "\nwhile parsing serialized DataObject of type plexotest.Holder"}));
   }
}

} // namespace
