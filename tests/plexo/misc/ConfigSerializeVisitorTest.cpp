/*
 * Round trips of data objects through a configuration tree, together with hand-written trees that
 * the reader must accept or refuse. SerializeToConfig writes an object below a root key, and
 * DeserializeFromConfig walks the same keys back into objects, so most tests write or patch keys
 * in a view first and read afterwards. The fixture gives each of its tests a scratch
 * configuration, while tests that damage the stored data case by case build one per case. The type
 * system has to be running before a type is looked up or created by name. The last suite repeats
 * the round trip through XML text, with a save and a reload in between.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <list>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/schema/SchemaTestSupport.h"

namespace {

using Lattix::Service::Config;
using Plexo::DeserializeField;

class ConfigSerializeVisitorTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SchemaTest::StartSchemaTypeSystem(); }

   // The assertion ends the test here when there is no root view, because the test bodies use
   // view_ without checking it.
   void SetUp() override
   {
      Lattix::Service::CreateScratchConfig(config_);
      ASSERT_TRUE(config_->GetRootView(view_));
   }

   // Reads from the root key "" without a filter. Exceptions pass through to the caller, which
   // UnknownStoredVersionIsRefused relies on. A null version means the caller names none.
   Lattix::Ref<Plexo::Any> Read(Plexo::Version* version = nullptr)
   {
      Lattix::Ref<Plexo::Any> out;
      Plexo::DeserializeFromConfig(out, view_.Get(), "", false, nullptr, version, nullptr);
      return out;
   }

   // Declared before view_, so on destruction the view's reference is released first and the
   // configuration's last.
   Lattix::Ref<Config> config_;
   Lattix::Ref<Config::View> view_;
};

// Sample values chosen so that a lost or narrowed field shows up in a comparison: they differ from
// zero and empty, and several need the full width or an awkward character.
Lattix::Ref<SchemaTest::Scalars> FullScalars()
{
   Lattix::Ref<SchemaTest::Scalars> s(SchemaTest::Scalars::Create());
   s->SetFlag(true);
   s->SetTiny(-5);
   s->SetSmall(-300);
   // 70000 is above 65535, so it would not survive being stored in 16 bits.
   s->SetCount(70000);
   // Bit 40 is the only one set, so cutting the value to 32 bits would leave 0.
   s->SetBig(1LL << 40);
   // 0.5 and 2.25 have exact binary forms, so going through decimal text need not round them.
   s->SetRatio(0.5f);
   s->SetPrecise(2.25);
   s->SetName("name with spaces");
   s->SetWhen(Lattix::System::DateTime::ParseIso8601("2024-05-06T07:08:09Z"));
   s->SetWhere("https://example.invalid/x");
   // The zero byte would end a C string and 255 cannot occur in UTF-8, so these bytes only survive
   // if the binary value is encoded as text.
   s->SetBlob(Plexo::Binary{0, 1, 2, 255});
   s->SetKind("plexotest.Node");
   s->SetCall("resize");
   // Quotes and brackets inside the value must come back unchanged, also from the XML document,
   // where they stand beside markup.
   s->SetPath("a.b[\"c\"]");
   s->SetColor(SchemaTest::Holder::Color::Green);
   s->SetMaybe(-1);
   s->SetPassword("secret");
   // The version tests depend on this 3: it tells a value that was read from the 0 of a field that
   // was skipped.
   s->SetLater(3);
   return s;
}

// Names are joined with slashes and an index i becomes e[i]. The root field adds nothing when it
// is opened as a node, but as a value it becomes _value. So root "val", node "v", a root node and
// a root value give /val/v/_value.
TEST_F(ConfigSerializeVisitorTest, KeyPaths)
{
   // The nodes are opened from the outermost inwards, and value is then resolved below the last
   // one.
   struct Case {
      const char* root;
      std::vector<DeserializeField> nodes;
      DeserializeField value;
      const char* expected;
   };
   const Case cases[] = {
      {"", {}, DeserializeField::ForName("name"), "/name"},
      {"", {}, DeserializeField::Root(), "/_value"},
      {"", {DeserializeField::ForName("ids")}, DeserializeField::ForIndex(0), "/ids/e[0]"},
      {"val", {DeserializeField::ForName("v"), DeserializeField::Root()}, DeserializeField::Root(), "/val/v/_value"},
      {"", {DeserializeField::ForName("items"), DeserializeField::ForIndex(4), DeserializeField::ForName("cfg")},
       DeserializeField::ForName("_type"), "/items/e[4]/cfg/_type"},
   };
   for (const Case& c : cases) {
      // A new visitor for each case, because BeginAny moves its current position and the nodes
      // opened here are not closed again.
      Plexo::ConfigSerializeVisitor visitor(false, view_.Get(), c.root, false);
      for (const DeserializeField& node : c.nodes) {
         Plexo::Type* type = nullptr;
         bool isSet = false;
         visitor.BeginAny(node, type, isSet);
      }
      EXPECT_EQ(c.expected, visitor.ValuePath(c.value));
   }
   // The driver's own walk reads a nested object's type from that path.
   view_->Set("/items/e[4]/cfg/_type", "plexotest.Scalars");
   Plexo::ConfigSerializeVisitor visitor(false, view_.Get(), "", false);
   int32_t length = 0;
   visitor.BeginArray(DeserializeField::ForName("items"), SchemaTest::GetScalarsType(), length);
   // The type argument works both ways: the declared type goes in and the type found in the
   // configuration may replace it.
   Plexo::DataObjectType* type = SchemaTest::DataType("pandl.DynamicData");
   bool isSet = false;
   visitor.BeginDataObject(DeserializeField::ForIndex(4), type, isSet);
   // Set again because the call for element 4 may have changed it; the next call must start from
   // the declared type.
   type = SchemaTest::DataType("pandl.DynamicData");
   visitor.BeginDataObject(DeserializeField::ForName("cfg"), type, isSet);
   // The visitor now stands at /items/e[4], so "cfg" leads to the _type key set above, which marks
   // the object as set and replaces the declared type.
   EXPECT_TRUE(isSet);
   EXPECT_EQ(SchemaTest::GetScalarsType(), type);
}

TEST_F(ConfigSerializeVisitorTest, ReferencesWithoutMoidReadAsUnset)
{
   view_->Set("/ref/_type", "plexotest.Widget");
   Plexo::ConfigSerializeVisitor visitor(false, view_.Get(), "", true);
   // The outputs start with junk and isSet starts as true, so the checks prove that the visitor
   // clears them and does not merely leave them alone.
   std::string typeName = "x";
   std::string id = "y";
   std::string guid = "z";
   bool isSet = true;
   visitor.SerializeMoRef(DeserializeField::ForName("ref"), typeName, id, guid, isSet);
   EXPECT_FALSE(isSet);
   EXPECT_EQ("", typeName);
   EXPECT_EQ("", id);
   EXPECT_EQ("", guid);
}

TEST_F(ConfigSerializeVisitorTest, EveryFieldKindRoundTrips)
{
   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   // The same content goes in once through the Any field and once through the typed field, as two
   // separate objects.
   holder->SetAnything(FullScalars().Get());
   holder->SetScalars(FullScalars().Get());
   Lattix::Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason("disk");
   fault->SetMessage("it failed");
   holder->SetFault(fault.Get());
   holder->GetIds()->Append(3);
   holder->GetIds()->Append(-4);
   holder->GetNames()->Append("a");
   holder->GetItems()->Append(FullScalars().Get());
   holder->GetColors()->Append(SchemaTest::Holder::Color::BLUE);
   holder->GetColors()->Append(SchemaTest::Holder::Color::red);
   // A boxed string and a boxed 64-bit integer share one array, so the type of each element has to
   // be stored with it.
   holder->GetValues()->Append(Plexo::BoxValue<std::string>("boxed").Get());
   holder->GetValues()->Append(Plexo::BoxValue<int64_t>(9).Get());
   // This type is created by name and filled through its property descriptions, which covers
   // objects handled without a class of their own. The casts are unchecked, so the named type must
   // really derive from Scalars.
   Lattix::Ref<Plexo::Any> generic = SchemaTest::NewInstance("plexotest.GenericChild");
   auto* genericType = SchemaTest::DataType("plexotest.GenericChild");
   genericType->FindProperty("label")->SetString(static_cast<Plexo::DataObject*>(generic.Get()), "g");
   genericType->FindProperty("extra")->SetLong(static_cast<Plexo::DataObject*>(generic.Get()), 77);
   genericType->FindProperty("shade")->SetEnumName(static_cast<Plexo::DataObject*>(generic.Get()), "default");
   holder->SetGeneric(static_cast<SchemaTest::Scalars*>(generic.Get()));

   Plexo::SerializeToConfig(holder.Get(), view_.Get(), "", false);
   Lattix::Ref<Plexo::Any> back = Read();
   ASSERT_TRUE(back);
   // Compares the whole tree; the checks after it look at the fault text and at the runtime type.
   EXPECT_TRUE(holder->Equals(back.Get(), false));
   auto* read = static_cast<SchemaTest::Holder*>(back.Get());
   EXPECT_EQ("it failed", read->GetFault()->GetMessage());
   // The property is declared as Scalars, so this shows that the derived type was stored and
   // created again, not reduced to the declared one.
   EXPECT_EQ("plexotest.GenericChild", read->GetGeneric()->GetType()->GetName());
}

TEST_F(ConfigSerializeVisitorTest, LinkableObjectsAreSharedByKey)
{
   view_->Set("/_type", "plexotest.Graph");
   view_->Set("/nodes/_type", "plexotest.Node[]");
   view_->Set("/nodes/_length", 2);
   // Both elements carry the key "n1", so they describe one node and not two equal ones.
   for (const char* element : {"/nodes/e[0]", "/nodes/e[1]"}) {
      view_->Set(std::string(element) + "/_type", "plexotest.Node");
      view_->Set(std::string(element) + "/key", "n1");
   }
   // Only the second element has a weight. Reading 8 through element 0 further down therefore
   // shows that the later entry was merged into the object made for the first.
   view_->Set("/nodes/e[1]/weight", 8);
   view_->Set("/first/_type", "plexotest.Node");
   // A link is stored as the key of its target under _key, not as a copy of the node's fields.
   view_->Set("/first/_key", "n1");
   Lattix::Ref<Plexo::Any> graph = Read();
   ASSERT_TRUE(graph);
   auto* type = SchemaTest::DataType("plexotest.Graph");
   Lattix::Ref<Plexo::Any> nodes;
   type->FindProperty("nodes")->GetObject(static_cast<Plexo::DataObject*>(graph.Get()), nodes);
   auto* array = static_cast<Plexo::DataArrayBase*>(nodes.Get());
   ASSERT_EQ(2, array->GetLength());
   // Compares pointers: both slots must hold the same object.
   EXPECT_EQ(array->GetElement(0), array->GetElement(1));
   EXPECT_EQ(8, SchemaTest::DataType("plexotest.Node")->FindProperty("weight")->GetInt(
                   static_cast<Plexo::DataObject*>(array->GetElement(0))));
   // Read as a string, the link property gives the key of its target.
   EXPECT_EQ("n1", type->FindProperty("first")->GetString(static_cast<Plexo::DataObject*>(graph.Get())));
   // No links given: the required link array stays empty without complaint.
   Lattix::Ref<Plexo::Any> path;
   type->FindProperty("path")->GetObject(static_cast<Plexo::DataObject*>(graph.Get()), path);
   EXPECT_EQ(0, static_cast<Plexo::Array<std::string>*>(path.Get())->GetLength());
}

TEST_F(ConfigSerializeVisitorTest, StoredVersionDecidesWhatIsRead)
{
   Plexo::SerializeToConfig(FullScalars().Get(), view_.Get(), "", false);
   // Passed to every read below, so the stored key is the only thing that changes between the
   // cases.
   Plexo::Version* version2 = Plexo::VersionMap::GetInstance()->GetVersion("plexotest.version.version2");
   struct Case {
      const char* stored;
      int32_t later;
   };
   // The case without a stored version must come first, because the loop sets the key and never
   // removes it. There the caller's version2 applies and later is 3. A stored version1 overrides
   // the caller and the field is skipped, leaving 0, although its value is still in the
   // configuration.
   const Case cases[] = {{nullptr, 3}, {"plexotest.version.version1", 0}, {"plexotest.version.version2", 3}};
   for (const Case& c : cases) {
      if (c.stored != nullptr) {
         view_->Set(Plexo::CONFIG_SERIALIZE_VERSION_KEY, c.stored);
      }
      Lattix::Ref<Plexo::Any> back = Read(version2);
      EXPECT_EQ(c.later, static_cast<SchemaTest::Scalars*>(back.Get())->GetLater()) << (c.stored ? c.stored : "-");
   }
}

// The stored text names the version: an unknown name is refused, the process goes on.
TEST_F(ConfigSerializeVisitorTest, UnknownStoredVersionIsRefused)
{
   Plexo::SerializeToConfig(FullScalars().Get(), view_.Get(), "", false);
   view_->Set(Plexo::CONFIG_SERIALIZE_VERSION_KEY, "plexotest.version.version9");
   try {
      Read();
      // Reached only when nothing was thrown. An exception of another kind is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "an unknown version was accepted";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_EQ("Unknown version: plexotest.version.version9", std::string(error.what()));
   }
}

// Fills in what a stored older version lacks, as the agent's filter does.
class LaterFilter : public Plexo::ResultFilter, public Lattix::ObjectImpl {
public:
   // The reader calls this with the required properties it could not fill. The value 77 differs
   // from the stored 3, so the test can tell which side supplied it. The cast is unchecked and
   // holds only while the missing entries are data properties.
   void Patch(const Plexo::ManagedMethod*, std::list<Plexo::MissingProperty>& missing) override
   {
      for (Plexo::MissingProperty& entry : missing) {
         names.push_back(entry.property->GetName());
         static_cast<const Plexo::DataProperty*>(entry.property)->SetInt(entry.object.Get(), 77);
      }
   }
   // Kept in the order of the calls, so the test can require that "later" was the only property
   // handed over.
   std::list<std::string> names;
};

TEST_F(ConfigSerializeVisitorTest, RequiredPropertiesAnOlderStoredVersionLacksGoToTheFilter)
{
   Plexo::SerializeToConfig(FullScalars().Get(), view_.Get(), "", false);
   // The configuration still holds later = 3, but version1 does not know the field, so the reader
   // reports it as missing instead of using the stored value.
   view_->Set(Plexo::CONFIG_SERIALIZE_VERSION_KEY, "plexotest.version.version1");
   Lattix::Ref<LaterFilter> filter(new LaterFilter());
   Lattix::Ref<Plexo::Any> back;
   Plexo::DeserializeFromConfig(back, view_.Get(), "", false, filter.Get(),
                                Plexo::VersionMap::GetInstance()->GetVersion("plexotest.version.version2"), nullptr);
   ASSERT_TRUE(back);
   EXPECT_EQ((std::list<std::string>{"later"}), filter->names);
   EXPECT_EQ(77, static_cast<SchemaTest::Scalars*>(back.Get())->GetLater());
}

TEST_F(ConfigSerializeVisitorTest, RefusedSources)
{
   // The message is a fragment to be found in the exception text, not the whole text.
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> keys;
      const char* message;
   };
   // Every case damages one place in an otherwise valid holder. The two bad lengths need different
   // checks: -1 fails a test of the sign, while 2147483647 is the largest 32-bit integer and is
   // stopped only by an upper bound.
   const Case cases[] = {
      {"missing int", {{"/count", ""}}, "Not initialized: int count"},
      {"unrelated type", {{"/scalars/_type", "plexotest.Node"}}, "plexotest.Node"},
      {"array of another type", {{"/ids/_type", "string[]"}, {"/ids/_length", "1"}}, "int[]"},
      {"array type without length", {{"/ids/_type", "int[]"}}, "int[]"},
      {"negative length", {{"/ids/_type", "int[]"}, {"/ids/_length", "-1"}}, "Invalid array length: -1"},
      {"huge length", {{"/ids/_type", "int[]"}, {"/ids/_length", "2147483647"}},
       "Invalid array length: 2147483647"},
      {"an Any of Any", {{"/anything/_type", "anyType"}}, "anything"},
      {"unknown enumeration value", {{"/scalars/color", "purple"}}, "purple"},
   };
   for (const Case& c : cases) {
      // Built anew for each case, so that keys damaged by one case cannot cause the refusal in the
      // next.
      Lattix::Ref<Config> config;
      Lattix::Service::CreateScratchConfig(config);
      Lattix::Ref<Config::View> view;
      config->GetRootView(view);
      Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
      holder->SetAnything(Plexo::BoxValue<int32_t>(1).Get());
      holder->SetScalars(FullScalars().Get());
      Plexo::SerializeToConfig(holder.Get(), view.Get(), "", false);
      for (const auto& key : c.keys) {
         // This case needs an absent key, not an empty one, so /scalars/count is removed and the
         // value in the table goes unused.
         if (c.name == std::string("missing int")) {
            view->Remove("/scalars" + key.first);
         } else {
            view->Set(key.first, key.second);
         }
      }
      try {
         Lattix::Ref<Plexo::Any> out;
         Plexo::DeserializeFromConfig(out, view.Get(), "", false, nullptr, nullptr, nullptr);
         // Reports the case by name and lets the loop go on with the others.
         ADD_FAILURE() << c.name;
      } catch (const Lattix::Exception& error) {
         EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message)) << c.name << ": " << error.what();
      }
   }
}

// Holders nested through their Any field, depth levels deep.
void StoreNested(Config::View* view, int depth)
{
   // A depth of 2 writes a holder at the root, at /anything and at /anything/anything, then the
   // integer 1 at /anything/anything/anything. That makes depth + 1 holders around one plain
   // value.
   std::string path;
   view->Set("/_type", "plexotest.Holder");
   for (int i = 0; i < depth; ++i) {
      path += "/anything";
      view->Set(path + "/_type", "plexotest.Holder");
   }
   view->Set(path + "/anything/_type", "int");
   view->Set(path + "/anything/_value", 1);
}

// Carries the view into the thread and the outcome back. It lives on the creating thread's stack,
// so that thread must join before the struct goes out of scope.
struct NestedRead {
   Config::View* view;
   bool refused;
   std::string failure;
};

// An exception leaving a thread function would end the process, so failures are turned into
// fields. A refusal for depth sets refused; other standard exceptions leave their text in failure,
// which the test requires to be empty.
void* ReadNested(void* argument)
{
   auto* read = static_cast<NestedRead*>(argument);
   try {
      Lattix::Ref<Plexo::Any> out;
      Plexo::DeserializeFromConfig(out, read->view, "", false, nullptr, nullptr, nullptr);
      read->refused = false;
   } catch (const Plexo::Fault::InvalidRequest::Exception&) {
      read->refused = true;
   } catch (const std::exception& error) {
      read->failure = error.what();
   }
   return nullptr;
}

// Pool threads run with 128 KB stacks; the address sanitizer's frames are several
// times larger, so its builds get the same depth on a proportionally larger stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPoolStackBytes = 4 * 128 * 1024;
#else
constexpr size_t kPoolStackBytes = 128 * 1024;
#endif

TEST_F(ConfigSerializeVisitorTest, NestingIsCappedForSmallStacks)
{
   struct Case {
      int depth;
      bool refused;
   };
   // The first case shows that nesting below half the limit still reads on the small stack. The
   // other two must end in a refusal rather than run out of stack. The depths count StoreNested's
   // levels.
   const Case cases[] = {{Plexo::Deserializer::MAX_DEPTH / 2 - 2, false}, {Plexo::Deserializer::MAX_DEPTH, true},
                         {200, true}};
   for (const Case& c : cases) {
      Lattix::Ref<Config> config;
      Lattix::Service::CreateScratchConfig(config);
      Lattix::Ref<Config::View> view;
      config->GetRootView(view);
      StoreNested(view.Get(), c.depth);
      // Starts as the opposite of the expected result, so a thread that never sets the field
      // cannot pass by accident.
      NestedRead read{view.Get(), !c.refused, ""};
      // Pool threads run with 128 KB stacks.
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, kPoolStackBytes);
      pthread_t thread;
      ASSERT_EQ(0, pthread_create(&thread, &attributes, ReadNested, &read));
      // The results may be read only after the join, which also keeps read and the view alive
      // while the thread uses them.
      pthread_join(thread, nullptr);
      pthread_attr_destroy(&attributes);
      EXPECT_EQ(c.refused, read.refused) << c.depth;
      EXPECT_EQ("", read.failure) << c.depth;
   }
}

} // namespace

namespace {

// The agent's fallback reader loads the stored text as an XML configuration
// document and reads the value from its "val" view.
TEST(ConfigSerializeXmlTest, ValuesSurviveAnXmlDocument)
{
   // This test has no fixture, so it starts the type system itself.
   SchemaTest::StartSchemaTypeSystem();
   // Serves as the document's storage: it is loaded from here and Save writes back into it, so it
   // must outlive config.
   std::string text = "<ConfigRoot/>";
   Lattix::Ref<Config> config;
   Lattix::Service::CreateXmlConfigFromString(text, config);
   config->Load();
   Lattix::Ref<Config::View> root;
   ASSERT_TRUE(config->GetRootView(root));
   Lattix::Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   holder->SetAnything(FullScalars().Get());
   holder->GetIds()->Append(7);
   holder->GetIds()->Append(8);
   holder->GetItems()->Append(FullScalars().Get());
   holder->GetColors()->Append(SchemaTest::Holder::Color::BLUE);
   // Setting a key creates the "val" node so that GetView can find it. The placeholder is removed
   // again before the real content is written.
   root->Set("val/_type", "x");
   Lattix::Ref<Config::View> val;
   ASSERT_TRUE(root->GetView("val", val));
   val->Remove("_type");
   Plexo::SerializeToConfig(holder.Get(), val.Get(), "", false);
   // The text holds the new values only after this call, so it must come before the copy below.
   ASSERT_TRUE(config->Save());
   if (getenv("PLEXO_PRINT_CONFIG") != nullptr) {
      printf("%s\n", text.c_str());
   }

   // A copy, so the second configuration works on its own string and shares nothing with the first
   // but the saved text.
   std::string stored = text;
   Lattix::Ref<Config> reloaded;
   Lattix::Service::CreateXmlConfigFromString(stored, reloaded);
   reloaded->Load();
   Lattix::Ref<Config::View> view;
   ASSERT_TRUE(reloaded->GetView("val", view));
   Lattix::Ref<Plexo::Any> out;
   Plexo::DeserializeFromConfig(out, view.Get(), "", false, nullptr, nullptr, nullptr);
   ASSERT_TRUE(out);
   EXPECT_TRUE(holder->Equals(out.Get(), false));
}

} // namespace
