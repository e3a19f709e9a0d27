/*
 * Checks the HTML that DebugBrowseRenderer writes for property rows, lists and data-object tables,
 * and the type and object names shown in them. The fixture registers served objects under fixed
 * identifiers, and its helpers build a renderer, let it write into a string and return that
 * string. Some tests compare the string with exact markup; the others parse it with HtmlTree and
 * read cells, lists, links and secret masks through the helper functions here. Parsed attributes
 * and texts come back with their HTML entities decoded, so expectations on them use plain
 * characters. Many parsed results also go through ExpectOnlyRowMarkup, which fails as soon as a
 * value has turned into a tag or attribute of its own.
 */
#include "plexo/rpc/mob/DebugBrowseRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/plexo/rpc/mob/HtmlTree.h"
#include "tests/plexo/rpc/mob/MobTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using MobTestSupport::ServedVm;
using MobTestSupport::VmRef;
using Plexo::Any;
using Plexo::DebugBrowseRenderer;
using Plexo::Type;

// Handed to each renderer as its base path, which is why the expected links begin with
// /mob/?moid=.
const char* const BASE_PATH = "/mob";
// Markup, both quotes, a backslash, an ampersand and a line break: every
// escaping rule must keep it text.
const std::string PROBE = "<script>alert(1)</script>\"'\\&\nx";

// The tags and attributes value rows may hold.
const std::set<std::string> ROW_NAMES = {
   "tr", "td", "td@class", "th", "table", "table@class", "table@summary", "tbody", "tbody@style", "tfoot",
   "a", "a@href", "a@onclick", "span", "span@onclick", "br"};

// Takes the declared type from the property metadata of a data object type. A row rendered with it
// is treated as the real field would be, whatever the type of the value passed along.
Type* FieldType(Type* owner, const char* name)
{
   Plexo::DataPropertyImpl* property = Plexo::NarrowToType<Plexo::DataObjectType>(owner)->FindProperty(name);
   EXPECT_NE(nullptr, property) << name;
   return property->GetType();
}

Type* SettingsField(const char* name)
{
   return FieldType(MobTest::Settings::GetStaticType(), name);
}

// What a single-quoted script string holds after its escapes.
std::string DecodeScriptString(const std::string& literal)
{
   std::string text;
   // One pass from left to right, in which an escape consumes two characters. A backslash, a
   // backslash and an n therefore decode to a backslash followed by an n, and not to a line break,
   // because the second backslash is used up by the first.
   for (size_t i = 0; i < literal.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept as text.
      if (literal[i] != '\\' || i + 1 == literal.size()) {
         text += literal[i];
         continue;
      }
      // Only n and r have a meaning of their own here. Any other escaped character stands for
      // itself, so an escaped quote gives the quote and an escaped backslash gives one backslash.
      char next = literal[++i];
      text += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
   }
   return text;
}

// The argument of the secret mask's script call, decoded; empty with a
// failure when the attribute is not the call.
std::string SecretArgument(const HtmlTree::Node& span)
{
   // Two layers of encoding lie over the secret. The parser has already undone the HTML entities
   // of the attribute, so what is left here is script source, and only the escapes of the script
   // string remain to be decoded.
   const std::string* onclick = span.Attribute("onclick");
   if (onclick == nullptr) {
      ADD_FAILURE() << "no onclick";
      return std::string();
   }
   const std::string start = "showHideSecretField(this, '";
   const std::string end = "');";
   // The length test matters because the start text ends with a single quote and the end text
   // begins with one. A call of 29 characters in which both share a single quote would match the
   // two comparisons, but start and end need 27 + 3 = 30. It also keeps the length computed for
   // substr from wrapping below zero.
   if (onclick->compare(0, start.size(), start) != 0 || onclick->size() < start.size() + end.size() ||
       onclick->compare(onclick->size() - end.size(), end.size(), end) != 0) {
      ADD_FAILURE() << "onclick: " << *onclick;
      return std::string();
   }
   // An empty argument is accepted: at exactly 30 characters the literal has length zero.
   std::string literal = onclick->substr(start.size(), onclick->size() - start.size() - end.size());
   // An unescaped single quote would end the string early.
   for (size_t i = 0; i < literal.size(); ++i) {
      // Skips the character after a backslash, so an escaped quote does not count as the end of
      // the string. Bare line breaks are reported like bare quotes, since a single-quoted script
      // string cannot run over a line end.
      if (literal[i] == '\\') {
         ++i;
      } else if (literal[i] == '\'' || literal[i] == '\n' || literal[i] == '\r') {
         ADD_FAILURE() << "string ends early: " << literal;
      }
   }
   return DecodeScriptString(literal);
}

// The three cells of a property row (or the cells of a list row).
std::vector<const HtmlTree::Node*> TopCells(const HtmlTree::Document& document)
{
   // Looks at direct children only. Rows and cells of a list or table nested in the value cell are
   // not counted, so a property row has three cells however large its value is.
   std::vector<const HtmlTree::Node*> rows = HtmlTree::Children(document.root, "tr");
   // The empty result lets the caller's own assertion on the number of cells stop the test before
   // it indexes into them.
   if (rows.size() != 1) {
      ADD_FAILURE() << "rows: " << rows.size();
      return {};
   }
   return HtmlTree::Children(*rows[0], "td");
}

// The general escaping check. CollectNames yields tags as "td" and attributes as "td@class", and
// each must be in ROW_NAMES. If the probe's script tag were written unescaped, the name "script"
// would turn up and fail. Attribute values are not looked at here; tests compare those themselves.
void ExpectOnlyRowMarkup(const HtmlTree::Document& document, const std::string& html)
{
   // The message is evaluated only when the expectation fails, so front() is not called on an
   // empty list of problems.
   EXPECT_TRUE(document.problems.empty()) << document.problems.front() << "\n" << html;
   std::multiset<std::string> names;
   HtmlTree::CollectNames(document.root, names);
   for (const std::string& name : names) {
      EXPECT_EQ(1u, ROW_NAMES.count(name)) << name << " in\n" << html;
   }
}

// Shared setting for the tests. GoogleTest creates a new fixture object for each test, so objects
// registered or changed in one test are not seen by another.
class DebugBrowseRendererTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      MobTestSupport::EnsureTypes();
      logger_ = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("MobRendererTest");
      // Lowered so that the verbose lines about failed name lookups are written; the test of
      // GetNameStringFromMORef searches the log for them.
      logger_->level = Lattix::Service::LOG_TRIVIA;
      // The identifiers cover the outcomes of a name lookup: a text, no name set, and a getter
      // that throws. "missing" and "boom" are used by the tests but deliberately have no entry
      // here, as they stand for references that do not resolve to an object.
      served_.Add("vm-1", new ServedVm("vm-1", ServedVm::Name::TEXT, "vm1"));
      served_.Add("vm-unnamed", new ServedVm("vm-unnamed", ServedVm::Name::UNSET));
      served_.Add("vm-throws", new ServedVm("vm-throws", ServedVm::Name::THROWS));
      // The probe is used once as the name of an object and, in the next entry, as an identifier.
      // Names and identifiers reach the page by different ways, the one as text beside the link
      // and the other also inside the link address, so both need an entry.
      served_.Add("vm-probe", new ServedVm("vm-probe", ServedVm::Name::TEXT, PROBE));
      served_.Add(PROBE, new ServedVm(PROBE, ServedVm::Name::TEXT, "probed"));
      served_.Add("counter-1", new MobTestSupport::ServedCounter("counter-1"));
      served_.Add("blank-1", new MobTestSupport::ServedBlank("blank-1"));
   }

   // Builds a new renderer on each call, so no state passes from one rendering to the next. The
   // defaults are wire names, object names shown, and version 1.0; a test names only what it
   // varies.
   Ref<DebugBrowseRenderer> Renderer(bool pandlMode = false, bool displayObjectName = true,
                                     const char* version = "1.0")
   {
      return Ref<DebugBrowseRenderer>(new DebugBrowseRenderer(pandlMode, displayObjectName,
                                                              MobTestSupport::MobVersion(version),
                                                              served_.Resolver(), logger_.Get(), nullptr,
                                                              BASE_PATH));
   }

   // One property row under the object vm-1.
   std::string Row(DebugBrowseRenderer* renderer, const std::string& name, const Type* type, const Any* value,
                   bool linkMode, bool secret = false, const std::string& prefix = std::string())
   {
      std::string html;
      Lattix::ScratchStringWriter writer(html);
      // The prefix is the path of the object that holds the property. When it is empty the link
      // path is the name alone, as in doPath=inner; with "settings" it becomes
      // doPath=settings.inner.
      renderer->RenderValue(name, type, value, VmRef("vm-1").Get(), prefix, DebugBrowseRenderer::PROPERTY_ROW,
                            &writer, linkMode, secret);
      return html;
   }

   // The rows of the settings of vm-1, read from its data-object page at "settings".
   std::string SettingsRows(DebugBrowseRenderer* renderer, const MobTest::Settings* settings, bool linkMode)
   {
      std::string html;
      Lattix::ScratchStringWriter writer(html);
      // Renders every visible property of the settings as bare rows without a table around them.
      // That is why callers can find the rows directly under the root of the parsed document.
      renderer->RenderDataObjectRows(VmRef("vm-1").Get(), settings, "settings", &writer, linkMode);
      return html;
   }

   // Held here for the length of the test, because the renderers are given the bare pointer.
   Ref<Lattix::Service::Logger> logger_;
   MobTestSupport::ServedObjects served_;
};

Ref<MobTest::Plain> MakePlain(int32_t size)
{
   Ref<MobTest::Plain> plain(MobTest::Plain::Create());
   plain->SetSize(size);
   return plain;
}

// Wire mode writes a managed type as "ManagedObjectReference:" plus its wire name, and Pandl mode
// uses the dotted name alone. Arrays take the name of their element type followed by "[]", and a
// null type gives an empty text.
TEST_F(DebugBrowseRendererTest, TypesShowTheirWireNamesOrInPandlModeTheirDottedNames)
{
   struct Case {
      Type* type;
      bool pandlMode;
      std::string expected;
   };
   Type* vm = MobTest::GetVmType();
   // This property is itself an array, so its declared type covers the array form of a built-in
   // data object.
   Type* dynamicProperties = FieldType(MobTest::Sample::GetStaticType(), "dynamicProperty");
   const Case cases[] = {
      {vm, false, "ManagedObjectReference:MobVm"},
      {vm, true, "mobtest.Vm"},
      {vm->GetArrayType(), false, "ManagedObjectReference:MobVm[]"},
      {vm->GetArrayType(), true, "mobtest.Vm[]"},
      {dynamicProperties, false, "DynamicProperty[]"},
      {dynamicProperties, true, "pandl.DynamicProperty[]"},
      {Plexo::GetManagedObjectType(), false, "ManagedObjectReference:ManagedObject"},
      // The type of reference values themselves is no managed type.
      {Plexo::GetMoRefType(), false, "ManagedObjectReference"},
      {Plexo::GetMoRefType()->GetArrayType(), false, "ManagedObjectReference[]"},
      {Plexo::GetIntType(), false, "int"},
      {Plexo::GetDateTimeType(), false, "dateTime"},
      {Plexo::GetDateTimeType(), true, "pandl.DateTime"},
      {Plexo::GetUriType()->GetArrayType(), false, "anyURI[]"},
      {MobTest::GetLevelType(), false, "MobLevel"},
      {MobTest::GetLevelType(), true, "mobtest.Level"},
      {MobTest::Plain::GetStaticType(), false, "MobPlain"},
      {nullptr, false, ""},
   };
   for (const Case& c : cases) {
      // The trace is printed with a failure inside the loop; the failing line alone would not tell
      // which case it was.
      SCOPED_TRACE(c.expected);
      EXPECT_EQ(c.expected, Renderer(c.pandlMode)->GetMappedName(c.type));
   }
}

// A found name comes back as " (vm1)", with its leading space and brackets, ready to follow the
// link. Every kind of failure gives an empty text instead of an exception, so one broken object
// cannot stop the page. Only a failed lookup and a throwing getter leave a line in the log.
TEST_F(DebugBrowseRendererTest, ReferencedObjectsShowTheirTextNameOrNothing)
{
   struct Case {
      std::string id;
      bool displayObjectName;
      std::string expected;
      // The verbose line, or null.
      const char* logged;
   };
   const Case cases[] = {
      {"vm-1", true, " (vm1)", nullptr},
      {"vm-1", false, "", nullptr},
      {"missing", true, "", nullptr},
      {"boom", true, "", "Caught in in GetNameStringFromMORef while resolving moid: boom"},
      {"vm-unnamed", true, "", nullptr},
      {"vm-throws", true, "", "Caught in in GetNameStringFromMORef while getting name: vm-throws"},
      // A name that is not text, and a type without a name.
      {"counter-1", true, "", nullptr},
      {"blank-1", true, "", nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      // Made anew for each case and before the renderer runs, so the text read below belongs to
      // this case.
      OvoTest::CapturedLog log;
      EXPECT_EQ(c.expected, Renderer(false, c.displayObjectName)->GetNameStringFromMORef(VmRef(c.id).Get()));
      std::string text = log.Text();
      if (c.logged == nullptr) {
         // Stricter than looking for one message: the method's name must not occur at all, which
         // rules out both of its log lines.
         EXPECT_EQ(std::string::npos, text.find("GetNameStringFromMORef")) << text;
         continue;
      }
      size_t at = text.find(c.logged);
      // An assertion leaves the whole test, so the position is valid in the code below.
      ASSERT_NE(std::string::npos, at) << text;
      // Cuts out the part of the line that stands before the message. With no line break in front
      // the message is on the first line and the cut starts at 0. The level word is searched only
      // there, so a verbose line elsewhere in the log cannot satisfy the check.
      size_t lineStart = text.rfind('\n', at);
      lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
      std::string prefix = text.substr(lineStart, at - lineStart);
      EXPECT_NE(std::string::npos, prefix.find(" verbose ")) << text;
   }
   // The reference link then shows the identifier alone.
   Ref<Any> reference(VmRef("vm-1"));
   // The type passed is ManagedObject, yet the cell names MobVm: a reference row shows the type
   // carried by the reference itself.
   EXPECT_EQ("<tr><td class=\"c2\">owner</td><td class=\"c1\">ManagedObjectReference:MobVm</td>"
             "<td><a href=\"/mob/?moid=vm-1\">vm-1</a></td></tr>",
             Row(Renderer(false, false).Get(), "owner", Plexo::GetManagedObjectType(), reference.Get(), true));
}

// Compares complete strings and so fixes what a parser would hide: the order of attributes, the
// class names, the form of the line break element and which characters are written as entities.
TEST_F(DebugBrowseRendererTest, RowsHoldTheFixedTextsOfEachValueKind)
{
   // The secret flag has a default value, so only the last two cases spell it out.
   struct Case {
      const char* what;
      std::string name;
      Type* type;
      Ref<Any> value;
      bool pandlMode;
      bool linkMode;
      std::string expected;
      bool secret = false;
   };
   Ref<Any> plain(MakePlain(3));
   std::string nestedPlain = "<table summary=\"Table of properties for this Data Object\">"
                             "<tr><th>Name</th><th>Type</th><th>Value</th></tr>"
                             "<tr><td class=\"c2\">size</td><td class=\"c1\">int</td><td>3</td></tr></table>";
   // The declared type is a base of the value's type on purpose. The type cell can then tell which
   // of the two was used: DynamicData when the value is only linked, MobPlain when it is expanded
   // in place.
   Type* dynamicData = Plexo::DynamicData::GetStaticType();
   const Case cases[] = {
      {"int", "count", Plexo::GetIntType(), Plexo::BoxValue<int32_t>(5), false, true,
       "<tr><td class=\"c2\">count</td><td class=\"c1\">int</td><td>5</td></tr>"},
      {"unset", "count", Plexo::GetIntType(), nullptr, false, true,
       "<tr><td class=\"c2\">count</td><td class=\"c1\">int</td><td>Unset</td></tr>"},
      {"unset Any", "anything", Plexo::GetAnyType(), nullptr, false, true,
       "<tr><td class=\"c2\">anything</td><td class=\"c1\">anyType</td><td>Unset</td></tr>"},
      // Any shows the value's own type.
      {"Any", "anything", Plexo::GetAnyType(), Plexo::BoxValue<int32_t>(7), false, true,
       "<tr><td class=\"c2\">anything</td><td class=\"c1\">int</td><td>7</td></tr>"},
      {"string", "alpha", Plexo::GetStringType(), Plexo::BoxValue<std::string>("a<b>\n&c"), false, true,
       "<tr><td class=\"c2\">alpha</td><td class=\"c1\">string</td><td>&quot;a&lt;b&gt;<br />&amp;c&quot;</td></tr>"},
      {"reference", "owner", Plexo::GetManagedObjectType(), Ref<Any>(VmRef("vm-1")), false, true,
       "<tr><td class=\"c2\">owner</td><td class=\"c1\">ManagedObjectReference:MobVm</td>"
       "<td><a href=\"/mob/?moid=vm-1\">vm-1</a> (vm1)</td></tr>"},
      {"reference, Pandl mode", "owner", Plexo::GetManagedObjectType(), Ref<Any>(VmRef("vm-1")), true, true,
       "<tr><td class=\"c2\">owner</td><td class=\"c1\">mobtest.Vm</td>"
       "<td><a href=\"/mob/?moid=vm-1&amp;pandl=1\">vm-1</a> (vm1)</td></tr>"},
      // Link mode: the declared type and a link to the data-object page.
      {"data object link", "inner", dynamicData, plain, false, true,
       "<tr><td class=\"c2\">inner</td><td class=\"c1\">DynamicData</td>"
       "<td><a href=\"/mob/?moid=vm-1&amp;doPath=inner\">inner</a></td></tr>"},
      {"data object link, Pandl mode", "inner", dynamicData, plain, true, true,
       "<tr><td class=\"c2\">inner</td><td class=\"c1\">pandl.DynamicData</td>"
       "<td><a href=\"/mob/?moid=vm-1&amp;doPath=inner&amp;pandl=1\">inner</a></td></tr>"},
      // Expanded: the value's own type and a nested table.
      {"data object expanded", "inner", dynamicData, plain, false, false,
       "<tr><td class=\"c2\">inner</td><td class=\"c1\">MobPlain</td><td>" + nestedPlain + "</td></tr>"},
      {"secret", "secret", Plexo::GetStringType(), Plexo::BoxValue<std::string>("it's"), false, true,
       "<tr><td class=\"c2\">secret</td><td class=\"c1\">string</td><td><span onclick=\"showHideSecretField(this, "
       "'&quot;it\\'s&quot;');\">(not shown) (click to show)</span></td></tr>",
       true},
      {"unset secret", "secret", Plexo::GetStringType(), nullptr, false, true,
       "<tr><td class=\"c2\">secret</td><td class=\"c1\">string</td><td><span onclick=\"showHideSecretField(this, "
       "'Unset');\">(not shown) (click to show)</span></td></tr>",
       true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The temporary renderer lives until the end of the full expression, so the pointer passed
      // to Row stays valid for the whole call.
      EXPECT_EQ(c.expected,
                Row(Renderer(c.pandlMode).Get(), c.name, c.type, c.value.Get(), c.linkMode, c.secret));
   }
}

// The prefix changes only the address. The visible text of the link stays the plain property name.
TEST_F(DebugBrowseRendererTest, DataObjectLinksFollowThePathPrefix)
{
   Ref<Any> plain(MakePlain(3));
   std::string html =
      Row(Renderer().Get(), "inner", MobTest::Plain::GetStaticType(), plain.Get(), true, false, "settings");
   HtmlTree::Document document = HtmlTree::Parse(html);
   std::vector<const HtmlTree::Node*> links = HtmlTree::FindAll(document.root, "a");
   ASSERT_EQ(1u, links.size()) << html;
   // The parsed attribute has a plain ampersand where the markup holds an entity.
   EXPECT_EQ("/mob/?moid=vm-1&doPath=settings.inner", *links[0]->Attribute("href"));
   EXPECT_EQ("inner", HtmlTree::TextOf(*links[0]));
}

TEST_F(DebugBrowseRendererTest, PrimitiveValuesShowTheirTextForm)
{
   struct Case {
      Type* type;
      Ref<Any> value;
      // The cell's text as a browser shows it, a line break element as "\n".
      std::string text;
   };
   // Enumeration values are made through their type object, which fills the reference passed to
   // it.
   Ref<Any> level;
   Plexo::NarrowToType<Plexo::EnumType>(MobTest::GetLevelType())->CreateValue("high", level);
   // The values are picked to show the format. The long needs more than 32 bits, and 1.5 and -0.25
   // are exact in binary, so their six decimals carry no rounding. A carriage return with a line
   // feed gives one break, and so does a lone carriage return. Binary data appears as hex without
   // quotes, while texts, times and names are quoted.
   const Case cases[] = {
      {Plexo::GetBoolType(), Plexo::BoxValue<bool>(true), "true"},
      {Plexo::GetByteType(), Plexo::BoxValue<int8_t>(-3), "-3"},
      {Plexo::GetShortType(), Plexo::BoxValue<int16_t>(300), "300"},
      {Plexo::GetLongType(), Plexo::BoxValue<int64_t>(-5000000000), "-5000000000"},
      {Plexo::GetFloatType(), Plexo::BoxValue<float>(1.5f), "1.500000"},
      {Plexo::GetDoubleType(), Plexo::BoxValue<double>(-0.25), "-0.250000"},
      {Plexo::GetStringType(), Plexo::BoxValue<std::string>("two\r\nlines\rthree"), "\"two\nlines\nthree\""},
      {Plexo::GetDateTimeType(), Plexo::BoxValue(Lattix::System::DateTime()), "\"1970-01-01T00:00:00Z\""},
      {Plexo::GetUriType(), Plexo::BoxValue(Plexo::Uri("http://h/p?a=1&b=<2>")), "\"http://h/p?a=1&b=<2>\""},
      {Plexo::GetBinaryType(), Plexo::BoxValue(Plexo::Binary{0xDE, 0xAD}), "dead"},
      {Plexo::GetTypeNameType(), Plexo::BoxValue(Plexo::TypeName("a<b")), "\"a<b\""},
      {Plexo::GetMethodNameType(), Plexo::BoxValue(Plexo::MethodName("m&n")), "\"m&n\""},
      {Plexo::GetPropertyPathType(), Plexo::BoxValue(Plexo::PropertyPath("p[\"k\"]")), "\"p[\"k\"]\""},
      // Enumeration values by the text of their names.
      {MobTest::GetLevelType(), level, "\"high\""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type->GetName());
      std::string html = Row(Renderer().Get(), "value", c.type, c.value.Get(), true);
      HtmlTree::Document document = HtmlTree::Parse(html);
      ExpectOnlyRowMarkup(document, html);
      std::vector<const HtmlTree::Node*> cells = TopCells(document);
      ASSERT_EQ(3u, cells.size()) << html;
      EXPECT_EQ(c.text, HtmlTree::TextOf(*cells[2])) << html;
      // The type cell must agree with GetMappedName for the declared type, so the two cannot drift
      // apart.
      EXPECT_EQ(Renderer()->GetMappedName(c.type), HtmlTree::TextOf(*cells[1]));
   }
}

// The visible and the folded rows of the list in a row's value cell, as texts.
struct ListRows {
   // Tells a cell without a list from a list without rows; both would leave the vectors empty.
   bool hasList = false;
   std::vector<std::string> visible;
   std::vector<std::string> hidden;
   // The fold link's text and script, empty without a fold.
   std::string foldText;
   std::string foldScript;
};

// Reads the list by its structure: the first table body holds the rows shown at once, and later
// bodies hold the folded ones. Only the first cell of a row is kept, which is the value; tests
// that need the element type read the second cell themselves.
ListRows ReadList(const HtmlTree::Node& cell)
{
   ListRows list;
   std::vector<const HtmlTree::Node*> tables = HtmlTree::Children(cell, "table");
   if (tables.empty()) {
      return list;
   }
   list.hasList = true;
   EXPECT_EQ("clean", *tables[0]->Attribute("class"));
   std::vector<const HtmlTree::Node*> bodies = HtmlTree::Children(*tables[0], "tbody");
   for (size_t i = 0; i < bodies.size(); ++i) {
      const std::string* style = bodies[i]->Attribute("style");
      // Demands both directions: a folded body must carry the hiding style, and the first body
      // must not.
      EXPECT_EQ(i > 0, style != nullptr && *style == "display:none;");
      for (const HtmlTree::Node* row : HtmlTree::Children(*bodies[i], "tr")) {
         std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*row, "td");
         // A row without cells still adds an empty text, so it shows up in the row count instead
         // of disappearing.
         std::string text = cells.empty() ? std::string() : HtmlTree::TextOf(*cells[0]);
         (i == 0 ? list.visible : list.hidden).push_back(text);
      }
   }
   // The fold link stands in the table foot. A short list has none, and the two fold fields then
   // stay empty.
   for (const HtmlTree::Node* foot : HtmlTree::Children(*tables[0], "tfoot")) {
      for (const HtmlTree::Node* link : HtmlTree::FindAll(*foot, "a")) {
         list.foldText = HtmlTree::TextOf(*link);
         list.foldScript = *link->Attribute("onclick");
      }
   }
   return list;
}

// The limit is five. With 7 elements, s0 to s4 are visible and s5 and s6 are folded; with exactly
// 5 there is no fold and no link. The cases on both sides of the limit would expose a comparison
// that is off by one.
TEST_F(DebugBrowseRendererTest, ArraysShowFiveElementsThenFoldTheRest)
{
   struct Case {
      int32_t count;
      size_t visible;
      size_t hidden;
   };
   const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {3, 3, 0}, {5, 5, 0}, {6, 5, 1}, {7, 5, 2}, {12, 5, 7}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      Ref<Plexo::Array<std::string>> strings(Plexo::Array<std::string>::Create());
      for (int32_t i = 0; i < c.count; ++i) {
         strings->Append("s" + std::to_string(i));
      }
      std::string html = Row(Renderer().Get(), "strings", SettingsField("strings"), strings.Get(), true);
      HtmlTree::Document document = HtmlTree::Parse(html);
      ExpectOnlyRowMarkup(document, html);
      std::vector<const HtmlTree::Node*> cells = TopCells(document);
      ASSERT_EQ(3u, cells.size()) << html;
      EXPECT_EQ("string[]", HtmlTree::TextOf(*cells[1]));
      ListRows list = ReadList(*cells[2]);
      // An empty array leaves the cell empty.
      EXPECT_EQ(c.count > 0, list.hasList) << html;
      // An empty array must leave no child node at all, not even text, which keeps it distinct
      // from the "Unset" of a null array.
      EXPECT_EQ(c.count == 0, cells[2]->children.empty()) << html;
      ASSERT_EQ(c.visible, list.visible.size()) << html;
      ASSERT_EQ(c.hidden, list.hidden.size()) << html;
      // Runs through both parts as one sequence to prove that the order continues over the fold.
      // The size assertions above make the indexes valid: for 7 elements, i = 6 reads hidden[1],
      // which must be s6.
      for (size_t i = 0; i < list.visible.size() + list.hidden.size(); ++i) {
         const std::string& text = i < 5 ? list.visible[i] : list.hidden[i - 5];
         EXPECT_EQ("\"s" + std::to_string(i) + "\"", text);
      }
      EXPECT_EQ(c.hidden > 0 ? "(more...)" : "", list.foldText);
      EXPECT_EQ(c.hidden > 0 ? "moreLessPropertyArray(this); return false" : "", list.foldScript);
   }
   // A null array is not an empty one: it is reported as "Unset" in the value cell and keeps its
   // declared array type.
   std::string unset = Row(Renderer().Get(), "strings", SettingsField("strings"), nullptr, true);
   EXPECT_EQ("<tr><td class=\"c2\">strings</td><td class=\"c1\">string[]</td><td>Unset</td></tr>", unset);
}

// The element type decides how an array is drawn (plain values, keyed links, one link for all,
// references, elements in place), so each way needs its own check that zero elements produce
// nothing.
TEST_F(DebugBrowseRendererTest, EmptyArraysOfEveryElementKindLeaveTheCellEmpty)
{
   struct Case {
      const char* field;
      Ref<Any> empty;
   };
   Ref<Any> levels;
   Plexo::NarrowToType<Plexo::EnumType>(MobTest::GetLevelType())->CreateEmptyArray(levels);
   const Case cases[] = {
      {"strings", Ref<Any>(Plexo::Array<std::string>::Create())},
      {"items", Ref<Any>(MobTest::Item::CreateArray())},
      // Without a key property an array is one link, but not when empty.
      {"plains", Ref<Any>(MobTest::Plain::CreateArray())},
      {"hosts", Ref<Any>(Plexo::DataArray<Plexo::MoRef>::Create())},
      {"anys", Ref<Any>(Plexo::DataArray<Any>::Create())},
   };
   for (const Case& c : cases) {
      // Both modes are run because data object arrays are drawn differently in each: as links, or
      // as nested tables.
      for (bool linkMode : {true, false}) {
         SCOPED_TRACE(std::string(c.field) + (linkMode ? " linked" : ""));
         std::string html = Row(Renderer().Get(), c.field, SettingsField(c.field), c.empty.Get(), linkMode);
         HtmlTree::Document document = HtmlTree::Parse(html);
         std::vector<const HtmlTree::Node*> cells = TopCells(document);
         ASSERT_EQ(3u, cells.size()) << html;
         EXPECT_TRUE(cells[2]->children.empty()) << html;
      }
   }
   // The enumeration array is a field of Scalars and not of Settings, so it needs another owner
   // type and is checked apart from the loop.
   std::string html = Row(Renderer().Get(), "levels", FieldType(MobTest::Scalars::GetStaticType(), "levels"),
                          levels.Get(), true);
   EXPECT_EQ("<tr><td class=\"c2\">levels</td><td class=\"c1\">MobLevel[]</td><td></td></tr>", html);
}

// Fills one array for each primitive kind and renders all of them as properties of a single
// object. This also covers finding each array through its property, which calling Row with a loose
// array would not.
TEST_F(DebugBrowseRendererTest, PrimitiveArraysOfEveryKindListTheirElements)
{
   Ref<MobTest::Scalars> scalars(MobTest::Scalars::Create());
   scalars->GetFlags()->Append(true);
   scalars->GetFlags()->Append(false);
   scalars->GetBytes()->Append(-1);
   scalars->GetShorts()->Append(2);
   scalars->GetInts()->Append(3);
   // Larger than 2147483647, so it would not survive a detour over a signed 32-bit integer.
   scalars->GetLongs()->Append(4000000000);
   scalars->GetFloats()->Append(0.5f);
   scalars->GetDoubles()->Append(2.25);
   scalars->GetStrings()->Append("a\nb<c>");
   scalars->GetTimes()->Append(Lattix::System::DateTime());
   scalars->GetUris()->Append("http://h/x&y");
   // The first byte is below 0x10 and must keep its leading zero: the expected text is 01ff, two
   // digits for each byte.
   scalars->GetBlobs()->Append(Plexo::Binary{0x01, 0xFF});
   scalars->GetTypeNames()->Append(Plexo::TypeName("T"));
   scalars->GetMethodNames()->Append(Plexo::MethodName("M"));
   scalars->GetPaths()->Append(Plexo::PropertyPath("p.q"));
   Ref<Any> levels;
   // The enumeration array is built by its type object and then stored through the property's
   // SetAny.
   Plexo::NarrowToType<Plexo::EnumType>(MobTest::GetLevelType())->CreateArrayFromValues({"high", "low"}, levels);
   Plexo::NarrowToType<Plexo::DataObjectType>(MobTest::Scalars::GetStaticType())
      ->FindProperty("levels")
      ->SetAny(scalars.Get(), levels.Get());
   struct Case {
      const char* field;
      std::string typeName;
      std::vector<std::string> texts;
   };
   // Type names, method names and property paths are all shown as string[]: on the wire they are
   // strings, although each has a type of its own in the program.
   const Case cases[] = {
      {"flags", "boolean[]", {"true", "false"}},
      {"bytes", "byte[]", {"-1"}},
      {"shorts", "short[]", {"2"}},
      {"ints", "int[]", {"3"}},
      {"longs", "long[]", {"4000000000"}},
      {"floats", "float[]", {"0.500000"}},
      {"doubles", "double[]", {"2.250000"}},
      {"strings", "string[]", {"\"a\nb<c>\""}},
      {"times", "dateTime[]", {"\"1970-01-01T00:00:00Z\""}},
      {"uris", "anyURI[]", {"\"http://h/x&y\""}},
      {"blobs", "base64Binary[]", {"01ff"}},
      {"typeNames", "string[]", {"\"T\""}},
      {"methodNames", "string[]", {"\"M\""}},
      {"paths", "string[]", {"\"p.q\""}},
      // Enumerations are listed as the texts of their names.
      {"levels", "MobLevel[]", {"\"high\"", "\"low\""}},
   };
   std::string rows;
   Lattix::ScratchStringWriter writer(rows);
   Renderer()->RenderDataObjectRows(VmRef("vm-1").Get(), scalars.Get(), "settings.scalars", &writer, true);
   // The renderer wrote bare rows; here they are wrapped in a table before parsing, so the rows
   // are found under that table and not under the root.
   HtmlTree::Document document = HtmlTree::Parse("<table>" + rows + "</table>");
   ExpectOnlyRowMarkup(document, rows);
   std::vector<const HtmlTree::Node*> tables = HtmlTree::Children(document.root, "table");
   ASSERT_EQ(1u, tables.size());
   std::vector<const HtmlTree::Node*> rowNodes = HtmlTree::Children(*tables[0], "tr");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.field);
      // Rows are looked up by the text of their name cell, so the test does not depend on the
      // order in which properties are written.
      const HtmlTree::Node* found = nullptr;
      for (const HtmlTree::Node* row : rowNodes) {
         std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*row, "td");
         if (cells.size() == 3 && HtmlTree::TextOf(*cells[0]) == c.field) {
            found = row;
         }
      }
      ASSERT_NE(nullptr, found);
      std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*found, "td");
      EXPECT_EQ(c.typeName, HtmlTree::TextOf(*cells[1]));
      // Only the visible part is compared, which is enough here because no array has more than two
      // elements and so none is folded.
      EXPECT_EQ(c.texts, ReadList(*cells[2]).visible);
   }
}

// Fills one array for each way in which elements can be keyed: by integer, by string, by
// reference, by a key of a kind that gets no label, by a key left unset, and with no key property
// at all. The two parameters let a test put awkward text into the string key and into the
// identifier of the reference key.
Ref<MobTest::Settings> MakeKeyedSettings(const std::string& tagKey, const std::string& linkId)
{
   Ref<MobTest::Settings> settings(MobTest::Settings::Create());
   // Two elements with keys that are not their positions, so a label built from the index instead
   // of the key would be noticed.
   for (int32_t key : {5, 9}) {
      Ref<MobTest::Item> item(MobTest::Item::Create());
      item->SetKey(key);
      settings->GetItems()->Append(item.Get());
   }
   Ref<MobTest::Tag> tag(MobTest::Tag::Create());
   tag->SetKey(tagKey);
   settings->GetTags()->Append(tag.Get());
   Ref<MobTest::Link> link(MobTest::Link::Create());
   link->SetKey(VmRef(linkId).Get());
   settings->GetLinks()->Append(link.Get());
   Ref<MobTest::Wide> wide(MobTest::Wide::Create());
   wide->SetKey(7);
   settings->GetWides()->Append(wide.Get());
   Ref<MobTest::Loose> loose(MobTest::Loose::Create());
   // Only the size is set. The key stays unset, which is what leads to the label looses[<Unset>].
   loose->SetSize(1);
   settings->GetLooses()->Append(loose.Get());
   settings->GetPlains()->Append(MakePlain(1).Get());
   settings->GetPlains()->Append(MakePlain(2).Get());
   return settings;
}

// The value cell of the row named name among rows of a data object.
const HtmlTree::Node* ValueCell(const HtmlTree::Document& document, const std::string& name)
{
   // Searches only rows directly under the root, so a property of the same name in a nested table
   // is not taken by mistake. It therefore works on bare rows and not on a complete table. The
   // result points into the document and is valid only as long as that lives.
   for (const HtmlTree::Node* row : HtmlTree::Children(document.root, "tr")) {
      std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*row, "td");
      if (cells.size() == 3 && HtmlTree::TextOf(*cells[0]) == name) {
         return cells[2];
      }
   }
   ADD_FAILURE() << "no row " << name;
   return nullptr;
}

struct ElementLink {
   std::string text;
   std::string href;
   // The list row's second cell: the element's type.
   std::string typeName;

   // Needed to compare whole vectors of links in a single expectation.
   bool operator==(const ElementLink& other) const
   {
      return text == other.text && href == other.href && typeName == other.typeName;
   }
};

// GoogleTest prints differing links with this. It is found through the argument's type, so it has
// to stay in the same namespace as ElementLink.
std::ostream& operator<<(std::ostream& out, const ElementLink& link)
{
   return out << "{" << link.text << ", " << link.href << ", " << link.typeName << "}";
}

std::vector<ElementLink> ReadElementLinks(const HtmlTree::Node& cell)
{
   std::vector<ElementLink> links;
   // Searches all depths, so rows in a folded body are collected as well as the visible ones.
   for (const HtmlTree::Node* row : HtmlTree::FindAll(cell, "tr")) {
      std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*row, "td");
      std::vector<const HtmlTree::Node*> anchors = HtmlTree::FindAll(*row, "a");
      // An element row must consist of a label cell with one link and a type cell. Any other shape
      // is reported and left out, so the texts and addresses below are read only from rows that
      // have them.
      if (cells.size() != 2 || anchors.size() != 1) {
         ADD_FAILURE() << "row of " << cells.size() << " cells and " << anchors.size() << " links";
         continue;
      }
      links.push_back({HtmlTree::TextOf(*anchors[0]), *anchors[0]->Attribute("href"), HtmlTree::TextOf(*cells[1])});
   }
   return links;
}

// The label is the property name with a selector, and the address is the path prefix plus that
// label in percent encoding. For key 5 the label items[5] becomes settings.items%5b5%5d. String
// and reference keys stand in quotes, which become %22, while integer keys stand bare.
TEST_F(DebugBrowseRendererTest, KeyedArraysLinkEachElementUnderItsKey)
{
   Ref<MobTest::Settings> settings = MakeKeyedSettings("a", "vm-1");
   std::string html = SettingsRows(Renderer().Get(), settings.Get(), true);
   HtmlTree::Document document = HtmlTree::Parse(html);
   ExpectOnlyRowMarkup(document, html);
   const std::string page = "/mob/?moid=vm-1&doPath=";
   struct Case {
      const char* field;
      std::vector<ElementLink> links;
   };
   const Case cases[] = {
      {"items",
       {{"items[5]", page + "settings.items%5b5%5d", "MobItem"}, {"items[9]", page + "settings.items%5b9%5d", "MobItem"}}},
      {"tags", {{"tags[\"a\"]", page + "settings.tags%5b%22a%22%5d", "MobTag"}}},
      {"links", {{"links[\"vm-1\"]", page + "settings.links%5b%22vm-1%22%5d", "MobLink"}}},
      // A key of another kind gives an empty label.
      {"wides", {{"", page + "settings.", "MobWide"}}},
      {"looses", {{"looses[<Unset>]", page + "settings.looses%5b%3cUnset%3e%5d", "MobLoose"}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.field);
      const HtmlTree::Node* cell = ValueCell(document, c.field);
      ASSERT_NE(nullptr, cell);
      EXPECT_EQ(c.links, ReadElementLinks(*cell));
   }
   // Without a key: one link for the whole array.
   const HtmlTree::Node* plains = ValueCell(document, "plains");
   ASSERT_NE(nullptr, plains);
   // Elements without a key cannot be addressed one by one, so the whole array gets a single link
   // under its own name and no list is drawn.
   std::vector<const HtmlTree::Node*> anchors = HtmlTree::FindAll(*plains, "a");
   ASSERT_EQ(1u, anchors.size());
   EXPECT_TRUE(HtmlTree::FindAll(*plains, "table").empty());
   EXPECT_EQ("plains", HtmlTree::TextOf(*anchors[0]));
   EXPECT_EQ(page + "settings.plains", *anchors[0]->Attribute("href"));
}

// Follows a difficult key the whole way round: the label is encoded into the address, decoded
// again, and then read back by PropertyPath. If writing and reading disagreed about quotes or
// backslashes, the link would name no element.
TEST_F(DebugBrowseRendererTest, ElementLabelsAreThePathsOfTheirElements)
{
   // A key holding a quote and a backslash must still name its element.
   Ref<MobTest::Settings> settings = MakeKeyedSettings(PROBE, PROBE);
   std::string html = SettingsRows(Renderer().Get(), settings.Get(), true);
   HtmlTree::Document document = HtmlTree::Parse(html);
   ExpectOnlyRowMarkup(document, html);
   for (const char* field : {"tags", "links"}) {
      SCOPED_TRACE(field);
      const HtmlTree::Node* cell = ValueCell(document, field);
      ASSERT_NE(nullptr, cell);
      std::vector<ElementLink> links = ReadElementLinks(*cell);
      ASSERT_EQ(1u, links.size());
      const std::string prefix = "/mob/?moid=vm-1&doPath=";
      ASSERT_EQ(0u, links[0].href.find(prefix));
      // Decoding the address must give the very text shown as the label, with the prefix in front.
      // What the reader sees is thus a usable path.
      std::string path = Lattix::Http::UrlDecode(links[0].href.substr(prefix.size()));
      EXPECT_EQ("settings." + links[0].text, path);
      // The selector reads back as the key.
      int64_t selector = static_cast<int64_t>(path.find('[')) + 1;
      // The selector position is the one just after the bracket. In settings.tags["..."] the
      // bracket is at index 13, so the key starts at 14 with its opening quote. GetKeyAt starts
      // there too and must return the key without the quotes and escapes that the label adds.
      ASSERT_TRUE(Plexo::PropertyPath::IsKeyAt(path, selector)) << path;
      EXPECT_EQ(PROBE, Plexo::PropertyPath::GetKeyAt(path, selector));
      EXPECT_EQ(-1, Plexo::PropertyPath::FindComponentEnd(path, selector));
   }
}

// Nested tables are drawn in expanded mode: inner data objects appear in place and no link leads
// to a data-object page. Even the array without a key property is listed element by element here,
// while link mode gives it one link.
TEST_F(DebugBrowseRendererTest, ExpandedArraysNestTheirElements)
{
   Ref<MobTest::Settings> settings = MakeKeyedSettings("a", "vm-1");
   // A nested table: data objects inside are expanded, also array elements.
   std::string table = Renderer()->RenderDataObjectTable(VmRef("vm-1").Get(), settings.Get(), "settings");
   HtmlTree::Document document = HtmlTree::Parse(table);
   ExpectOnlyRowMarkup(document, table);
   std::vector<const HtmlTree::Node*> tables = HtmlTree::Children(document.root, "table");
   ASSERT_EQ(1u, tables.size());
   EXPECT_EQ("Table of properties for this Data Object", *tables[0]->Attribute("summary"));
   // The column titles are the first row of the table. They are header cells, so the searches for
   // rows with three td cells below pass over them.
   std::vector<const HtmlTree::Node*> headers = HtmlTree::FindAll(*HtmlTree::Children(*tables[0], "tr")[0], "th");
   ASSERT_EQ(3u, headers.size());
   EXPECT_EQ("Name", HtmlTree::TextOf(*headers[0]));
   EXPECT_EQ("Type", HtmlTree::TextOf(*headers[1]));
   EXPECT_EQ("Value", HtmlTree::TextOf(*headers[2]));
   // Links to managed objects remain in an expanded table, but none of them may carry a
   // data-object path.
   for (const HtmlTree::Node* link : HtmlTree::FindAll(*tables[0], "a")) {
      EXPECT_EQ(std::string::npos, link->Attribute("href")->find("doPath")) << table;
   }
   for (const char* field : {"items", "plains"}) {
      SCOPED_TRACE(field);
      const HtmlTree::Node* cell = nullptr;
      // ValueCell looks directly under the root, but these rows lie inside a table, so the search
      // is repeated here on the table's own rows.
      for (const HtmlTree::Node* row : HtmlTree::Children(*tables[0], "tr")) {
         std::vector<const HtmlTree::Node*> cells = HtmlTree::Children(*row, "td");
         if (cells.size() == 3 && HtmlTree::TextOf(*cells[0]) == field) {
            cell = cells[2];
         }
      }
      ASSERT_NE(nullptr, cell);
      ListRows list = ReadList(*cell);
      EXPECT_EQ(2u, list.visible.size());
      std::vector<const HtmlTree::Node*> nested = HtmlTree::FindAll(*cell, "table");
      // The list and one nested table per element.
      EXPECT_EQ(3u, nested.size());
   }
}

// An element of an Any array has no declared type beyond Any, so each row shows the type of its
// value; the null element falls back to anyType. Link mode is on, and still the data object is
// drawn in place, since such an element has no key to build a path from.
TEST_F(DebugBrowseRendererTest, ArraysOfAnyShowEachElementInPlace)
{
   Ref<Plexo::DataArray<Any>> anys(Plexo::DataArray<Any>::Create());
   anys->Append(Plexo::BoxValue<int32_t>(4).Get());
   anys->Append(MakePlain(8).Get());
   anys->Append(VmRef("vm-1").Get());
   anys->Append(nullptr);
   std::string html = Row(Renderer().Get(), "anys", SettingsField("anys"), anys.Get(), true);
   HtmlTree::Document document = HtmlTree::Parse(html);
   ExpectOnlyRowMarkup(document, html);
   std::vector<const HtmlTree::Node*> cells = TopCells(document);
   ASSERT_EQ(3u, cells.size());
   EXPECT_EQ("anyType[]", HtmlTree::TextOf(*cells[1]));
   // The first body found is that of the list itself. Four elements stay below the fold limit, so
   // all of them are in it.
   std::vector<const HtmlTree::Node*> bodies = HtmlTree::FindAll(*cells[2], "tbody");
   ASSERT_FALSE(bodies.empty()) << html;
   std::vector<const HtmlTree::Node*> rows = HtmlTree::Children(*bodies[0], "tr");
   ASSERT_EQ(4u, rows.size()) << html;
   std::vector<std::string> types;
   for (const HtmlTree::Node* row : rows) {
      // The type is the last cell of a list row, after the value.
      types.push_back(HtmlTree::TextOf(*HtmlTree::Children(*row, "td").back()));
   }
   // The extra parentheses keep the commas of the braced list from being read as separate macro
   // arguments.
   EXPECT_EQ((std::vector<std::string>{"int", "MobPlain", "ManagedObjectReference", "anyType"}), types);
   EXPECT_EQ("4", HtmlTree::TextOf(*HtmlTree::Children(*rows[0], "td")[0]));
   // The data object is a nested table, not a link without a path.
   EXPECT_EQ(1u, HtmlTree::FindAll(*rows[1], "table").size());
   EXPECT_TRUE(HtmlTree::FindAll(*rows[1], "a").empty());
   std::vector<const HtmlTree::Node*> reference = HtmlTree::FindAll(*rows[2], "a");
   ASSERT_EQ(1u, reference.size());
   EXPECT_EQ("/mob/?moid=vm-1", *reference[0]->Attribute("href"));
   EXPECT_EQ("Unset", HtmlTree::TextOf(*HtmlTree::Children(*rows[3], "td")[0]));
}

// The same object appears several times, on both sides of the fold, and each mention must get its
// own row and link with its name. Objects that have no name or do not resolve are still linked,
// showing the identifier alone.
TEST_F(DebugBrowseRendererTest, ReferenceArraysLinkEveryObject)
{
   Ref<Plexo::DataArray<Plexo::MoRef>> hosts(Plexo::DataArray<Plexo::MoRef>::Create());
   for (const char* id : {"vm-1", "vm-unnamed", "vm-1", "missing", "vm-1", "vm-probe", "vm-1"}) {
      hosts->Append(VmRef(id).Get());
   }
   std::string html = Row(Renderer().Get(), "hosts", SettingsField("hosts"), hosts.Get(), true);
   HtmlTree::Document document = HtmlTree::Parse(html);
   ExpectOnlyRowMarkup(document, html);
   std::vector<const HtmlTree::Node*> cells = TopCells(document);
   ASSERT_EQ(3u, cells.size());
   // The declared type.
   EXPECT_EQ("ManagedObjectReference:ManagedObject[]", HtmlTree::TextOf(*cells[1]));
   ListRows list = ReadList(*cells[2]);
   EXPECT_EQ((std::vector<std::string>{"vm-1 (vm1)", "vm-unnamed", "vm-1 (vm1)", "missing", "vm-1 (vm1)"}),
             list.visible);
   EXPECT_EQ((std::vector<std::string>{"vm-probe (" + PROBE + ")", "vm-1 (vm1)"}), list.hidden);
   // The list holds eight links: seven for the elements and one in the foot that opens the fold,
   // which is subtracted here.
   EXPECT_EQ(7u, HtmlTree::FindAll(*cells[2], "a").size() - 1);
}

// The mask shows a fixed text and keeps the value only as the argument of its click script. An
// unset secret is masked in the same way, so the page does not reveal at first sight whether a
// value exists.
TEST_F(DebugBrowseRendererTest, SecretsAreMaskedWithTheirTextForTheScript)
{
   struct Case {
      const char* what;
      Ref<MobTest::Settings> settings;
      const char* field;
      // The text the script shows on click.
      std::string shown;
   };
   Ref<MobTest::Settings> set(MobTest::Settings::Create());
   set->SetSecret(PROBE);
   set->SetAdminPassword("pw'\\");
   Ref<MobTest::Settings> unset(MobTest::Settings::Create());
   // The value as the script string holds it: in quotes as any string, with the line break already
   // turned into a break element.
   std::string probeText = "\"<script>alert(1)</script>\"'\\&<br />x\"";
   const Case cases[] = {
      {"set secret", set, "secret", probeText},
      {"unset secret", unset, "secret", "Unset"},
      // A field whose name says password is a secret too.
      {"password", set, "adminPassword", "\"pw'\\\""},
      {"unset password", unset, "adminPassword", "Unset"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string html = SettingsRows(Renderer().Get(), c.settings.Get(), true);
      HtmlTree::Document document = HtmlTree::Parse(html);
      ExpectOnlyRowMarkup(document, html);
      const HtmlTree::Node* cell = ValueCell(document, c.field);
      ASSERT_NE(nullptr, cell);
      std::vector<const HtmlTree::Node*> spans = HtmlTree::Children(*cell, "span");
      ASSERT_EQ(1u, spans.size()) << html;
      // The span must be the only child of the cell. Otherwise the value could stand next to its
      // own mask.
      EXPECT_EQ(1u, cell->children.size()) << html;
      EXPECT_EQ("(not shown) (click to show)", HtmlTree::TextOf(*spans[0]));
      EXPECT_EQ(c.shown, SecretArgument(*spans[0]));
   }
}

TEST_F(DebugBrowseRendererTest, SecretTextsWithLineBreaksKeepTheScriptString)
{
   // Text forms other than a string's keep their line breaks.
   Ref<Any> uri = Plexo::BoxValue(Plexo::Uri("http://h/a\nb\rc"));
   // The secret flag is passed directly, so the URI is masked without a field that declares it
   // secret.
   std::string html = Row(Renderer().Get(), "where", Plexo::GetUriType(), uri.Get(), true, true);
   HtmlTree::Document document = HtmlTree::Parse(html);
   ExpectOnlyRowMarkup(document, html);
   std::vector<const HtmlTree::Node*> cells = TopCells(document);
   ASSERT_EQ(3u, cells.size()) << html;
   std::vector<const HtmlTree::Node*> spans = HtmlTree::Children(*cells[2], "span");
   ASSERT_EQ(1u, spans.size()) << html;
   // Both kinds of line break must reach the script as escapes. SecretArgument reports a bare one
   // as an early end of the string, and decoding has to give the original characters back.
   EXPECT_EQ("\"http://h/a\nb\rc\"", SecretArgument(*spans[0]));
}

TEST_F(DebugBrowseRendererTest, SecretListsAndDataObjectsStayInsideTheirMask)
{
   Ref<MobTest::Settings> settings(MobTest::Settings::Create());
   // Seven elements exceed the limit of five, so the markup of the fold also has to pass through
   // the script string.
   for (int32_t i = 0; i < 7; ++i) {
      settings->GetSecrets()->Append(PROBE + std::to_string(i));
   }
   settings->SetHidden(MakePlain(12).Get());
   for (bool linkMode : {true, false}) {
      SCOPED_TRACE(linkMode);
      std::string html = SettingsRows(Renderer().Get(), settings.Get(), linkMode);
      HtmlTree::Document document = HtmlTree::Parse(html);
      ExpectOnlyRowMarkup(document, html);
      for (const char* field : {"secrets", "hidden"}) {
         SCOPED_TRACE(field);
         const HtmlTree::Node* cell = ValueCell(document, field);
         ASSERT_NE(nullptr, cell);
         // The mask alone: no rows of the value outside it.
         ASSERT_EQ(1u, cell->children.size()) << html;
         ASSERT_EQ("span", cell->children[0].tag) << html;
         EXPECT_EQ("(not shown) (click to show)", HtmlTree::TextOf(cell->children[0]));
         // The decoded argument is the markup that would otherwise fill the cell, so it is
         // searched as text for a part typical of the field and mode.
         std::string shown = SecretArgument(cell->children[0]);
         // The text of the value: the list with its fold, the link or the nested table.
         std::string part = field == std::string("secrets") ? "(more...)"
                            : linkMode                      ? "doPath=settings.hidden\">hidden</a>"
                                                            : ">12<";
         // For the hidden object that part is the data-object link in link mode, and in expanded
         // mode the size 12 standing between two tags of the nested table.
         EXPECT_NE(std::string::npos, shown.find(part)) << shown;
      }
   }
}

// Checks the order of the rows and which of them appear. The property "later" is missing for
// version 1.0 and present for 2.0, while Pandl mode shows it even at 1.0.
TEST_F(DebugBrowseRendererTest, DataObjectRowsAreSortedOrInPandlModeInDeclarationOrder)
{
   Ref<MobTest::Settings> settings(MobTest::Settings::Create());
   struct Case {
      bool pandlMode;
      const char* version;
      std::vector<std::string> names;
   };
   const std::vector<std::string> declared = {
      "alpha", "Name", "count", "secret", "adminPassword", "secrets", "hidden", "items", "tags", "links", "wides",
      "looses", "plains", "strings", "inner", "owner", "hosts", "anything", "anys", "level", "scalars", "later"};
   // All names but the last: "later" stands at the end of the declared list just so that it can be
   // cut off here.
   std::vector<std::string> sortedFirst(declared.begin(), declared.end() - 1);
   std::sort(sortedFirst.begin(), sortedFirst.end());
   std::vector<std::string> sortedAll = declared;
   std::sort(sortedAll.begin(), sortedAll.end());
   const Case cases[] = {
      {false, "1.0", sortedFirst},
      {false, "2.0", sortedAll},
      // Pandl mode: every version, declaration order.
      {true, "1.0", declared},
   };
   // Fixes the meaning of sorted: upper case comes before lower case, as in a plain byte
   // comparison, so "Name" precedes "adminPassword". Sorting without regard to case would put it
   // further down.
   ASSERT_EQ("Name", sortedFirst[0]);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.version) + (c.pandlMode ? " pandl" : ""));
      std::string html = SettingsRows(Renderer(c.pandlMode, true, c.version).Get(), settings.Get(), true);
      HtmlTree::Document document = HtmlTree::Parse(html);
      std::vector<std::string> names;
      for (const HtmlTree::Node* row : HtmlTree::Children(document.root, "tr")) {
         // Only the name cell is read, since the settings are almost empty and their values do not
         // matter for the order.
         names.push_back(HtmlTree::TextOf(*HtmlTree::Children(*row, "td")[0]));
      }
      EXPECT_EQ(c.names, names);
   }
}

// Puts the probe everywhere a caller can influence: string value, array element, element key,
// object name, object identifier and the identifier of the page itself. Each must be read back as
// the same text, in both modes and with both kinds of names.
TEST_F(DebugBrowseRendererTest, ProbesInValuesNamesAndIdentifiersStayText)
{
   Ref<MobTest::Settings> settings = MakeKeyedSettings(PROBE, PROBE);
   settings->SetAlpha(PROBE);
   settings->SetOwner(VmRef("vm-probe").Get());
   settings->GetHosts()->Append(VmRef(PROBE).Get());
   settings->GetStrings()->Append(PROBE);
   settings->SetInner(MakePlain(1).Get());
   // All four combinations are run, because Pandl mode adds a parameter to links and link mode
   // decides whether data objects become links or tables.
   for (bool pandlMode : {false, true}) {
      for (bool linkMode : {false, true}) {
         SCOPED_TRACE(std::to_string(pandlMode) + std::to_string(linkMode));
         // The settings as the page of an object whose identifier is the probe.
         std::string html;
         Lattix::ScratchStringWriter writer(html);
         Renderer(pandlMode)->RenderDataObjectRows(VmRef(PROBE).Get(), settings.Get(), "settings", &writer,
                                                   linkMode);
         HtmlTree::Document document = HtmlTree::Parse(html);
         ExpectOnlyRowMarkup(document, html);
         EXPECT_TRUE(HtmlTree::FindAll(document.root, "script").empty());
         const HtmlTree::Node* alpha = ValueCell(document, "alpha");
         ASSERT_NE(nullptr, alpha);
         // The quotes around the value come from the renderer; the line break element reads back
         // as a line break.
         EXPECT_EQ("\"<script>alert(1)</script>\"'\\&\nx\"", HtmlTree::TextOf(*alpha));
         const HtmlTree::Node* owner = ValueCell(document, "owner");
         ASSERT_NE(nullptr, owner);
         EXPECT_EQ("vm-probe (" + PROBE + ")", HtmlTree::TextOf(*owner));
         const HtmlTree::Node* hosts = ValueCell(document, "hosts");
         ASSERT_NE(nullptr, hosts);
         std::vector<const HtmlTree::Node*> links = HtmlTree::FindAll(*hosts, "a");
         ASSERT_EQ(1u, links.size());
         // The link text is the bare identifier. The object's name follows outside the link and is
         // therefore not part of this text.
         EXPECT_EQ(PROBE, HtmlTree::TextOf(*links[0]));
         const std::string* href = links[0]->Attribute("href");
         ASSERT_NE(nullptr, href);
         // The identifier is fully percent-encoded, so its ampersand cannot begin a new parameter
         // and its quotes cannot end the attribute.
         EXPECT_EQ("/mob/?moid=" + Lattix::Http::PercentEncode(PROBE) + (pandlMode ? "&pandl=1" : ""), *href);
         // Cuts out exactly the encoded identifier, leaving any Pandl parameter behind, and
         // decodes it to show that the link leads back to the same object.
         EXPECT_EQ(PROBE, Lattix::Http::UrlDecode(href->substr(std::string("/mob/?moid=").size(),
                                                             Lattix::Http::PercentEncode(PROBE).size())));
         // Data-object links carry the parent's identifier encoded.
         for (const HtmlTree::Node* link : HtmlTree::FindAll(document.root, "a")) {
            // Links to managed objects have no doPath and are passed over. In expanded mode no
            // data-object links are written, so this check takes effect in link mode.
            const std::string* target = link->Attribute("href");
            if (target != nullptr && target->find("doPath=") != std::string::npos) {
               EXPECT_EQ(0u, target->find("/mob/?moid=" + Lattix::Http::PercentEncode(PROBE) + "&doPath="))
                  << *target;
            }
         }
      }
   }
}

} // namespace
