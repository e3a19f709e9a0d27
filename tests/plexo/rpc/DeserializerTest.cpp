#include "plexo/rpc/Deserializer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Lattix::Ref;
using Lattix::Service::Config;
using Plexo::DeserializeField;

// The configuration reader, noting which operation read each array element.
class NotingVisitor : public Plexo::ConfigSerializeVisitor {
public:
   explicit NotingVisitor(Config::View* view) : ConfigSerializeVisitor(false, view, "", false) {}

   void SerializeString(const DeserializeField& key, std::string& value, bool& isSet) override
   {
      Note("string", key);
      ConfigSerializeVisitor::SerializeString(key, value, isSet);
   }
   void SerializeUri(const DeserializeField& key, std::string& value, bool& isSet) override
   {
      Note("uri", key);
      // The configuration form stores a URI as its text.
      ConfigSerializeVisitor::SerializeString(key, value, isSet);
   }

   std::vector<std::string> reads;

private:
   void Note(const char* operation, const DeserializeField& key)
   {
      if (key.GetKind() == DeserializeField::ELEMENT) {
         reads.push_back(std::string(operation) + " " + std::to_string(key.GetIndex()));
      }
   }
};

class DeserializerTest : public ::testing::Test {
protected:
   // The start-up with an application, so references can be made.
   static void SetUpTestSuite() { TypeOpsTest::EnsureTypeSystem(); }

   void SetUp() override
   {
      Lattix::Service::CreateScratchConfig(config_);
      ASSERT_TRUE(config_->GetRootView(view_));
   }

   void Store(const std::vector<std::pair<std::string, std::string>>& keys)
   {
      for (const auto& key : keys) {
         view_->Set(key.first, key.second);
      }
   }

   // A holder whose widget field holds a reference with the given stored keys.
   Ref<Plexo::Any> ReadWidget(const std::vector<std::pair<std::string, std::string>>& widget, bool serverGuids,
                              const std::string* defaultServerGuid)
   {
      Store({{"/_type", "plexotest.Holder"}, {"/anything/_type", "int"}, {"/anything/_value", "1"}});
      Store(widget);
      Ref<Plexo::Any> out;
      Plexo::DeserializeFromConfig(out, view_.Get(), "", serverGuids, nullptr, nullptr, defaultServerGuid);
      return out;
   }

   static Plexo::Type* ColorType() { return Plexo::TypeMap::GetType("plexotest.Holder.Color"); }

   Ref<Config> config_;
   Ref<Config::View> view_;
};

TEST_F(DeserializerTest, UriArrayElementsAreReadAsUris)
{
   Store({{"/where/_type", "pandl.URI[]"},
          {"/where/_length", "2"},
          {"/where/e[0]", "https://a.invalid/"},
          {"/where/e[1]", "https://b.invalid/"}});
   NotingVisitor visitor(view_.Get());
   Plexo::Deserializer deserializer(&visitor, nullptr, nullptr);
   Ref<Plexo::Any> out;
   deserializer.ReadNamedValue("where", Plexo::GetArrayTypeOf(Plexo::GetUriType()), out);
   EXPECT_EQ((std::vector<std::string>{"uri 0", "uri 1"}), visitor.reads);
   ASSERT_TRUE(out);
   auto* array = static_cast<Plexo::Array<std::string>*>(out.Get());
   ASSERT_EQ(2, array->GetLength());
   EXPECT_EQ("https://b.invalid/", array->GetAt(1));
}

TEST_F(DeserializerTest, ReferenceWithoutServerGuidGetsTheDefault)
{
   const std::string defaultGuid = "guid-default";
   struct Case {
      const char* name;
      bool serverGuids;
      std::vector<std::pair<std::string, std::string>> keys;
      const char* expected;
   };
   const Case cases[] = {
      {"no GUID key", false, {{"/widget/_type", "plexotest.Widget"}, {"/widget/moid", "w-1"}}, "guid-default"},
      {"empty GUID", true,
       {{"/widget/_type", "plexotest.Widget"}, {"/widget/moid", "w-1"}, {"/widget/serverGuid", ""}},
       "guid-default"},
      {"stored GUID", true,
       {{"/widget/_type", "plexotest.Widget"}, {"/widget/moid", "w-1"}, {"/widget/serverGuid", "guid-stored"}},
       "guid-stored"},
   };
   for (const Case& c : cases) {
      SetUp();
      Ref<Plexo::Any> out = ReadWidget(c.keys, c.serverGuids, &defaultGuid);
      ASSERT_TRUE(out) << c.name;
      const Plexo::MoRef* widget = static_cast<SchemaTest::Holder*>(out.Get())->GetWidget();
      ASSERT_NE(nullptr, widget) << c.name;
      ASSERT_NE(nullptr, widget->GetServerGuid()) << c.name;
      EXPECT_EQ(c.expected, *widget->GetServerGuid()) << c.name;
      EXPECT_EQ("w-1", widget->GetId()) << c.name;
   }
}

TEST_F(DeserializerTest, MadeUpServerGuidIsRefused)
{
   // Fifteen characters starting with "_" are the reference table's own placeholders.
   const std::string madeUp = "_0123456789abcd";
   ASSERT_EQ(Plexo::FAKE_SERVER_GUID_LENGTH, madeUp.size());
   try {
      ReadWidget({{"/widget/_type", "plexotest.Widget"}, {"/widget/moid", "w-1"}, {"/widget/serverGuid", madeUp}},
                 true, nullptr);
      ADD_FAILURE() << "a made-up GUID was accepted";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_EQ("Invalid server GUID: " + madeUp, std::string(error.what()));
   }
   // One character more is an ordinary GUID.
   SetUp();
   Ref<Plexo::Any> out = ReadWidget(
      {{"/widget/_type", "plexotest.Widget"}, {"/widget/moid", "w-1"}, {"/widget/serverGuid", madeUp + "e"}}, true,
      nullptr);
   ASSERT_TRUE(out);
   EXPECT_EQ(madeUp + "e", *static_cast<SchemaTest::Holder*>(out.Get())->GetWidget()->GetServerGuid());
}

TEST_F(DeserializerTest, UnknownEnumerationValueNamesTypeAndKey)
{
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> keys;
      const char* property;
      Plexo::Type* type;
      const char* expected;
   };
   const Case cases[] = {
      {"named value", {{"/p", "purple"}}, "p", ColorType(), "plexotest.Holder.Color.p"},
      {"named array",
       {{"/p/_type", "plexotest.Holder.Color[]"}, {"/p/_length", "2"}, {"/p/e[0]", "red"}, {"/p/e[1]", "purple"}},
       "p", Plexo::GetArrayTypeOf(ColorType()), "plexotest.Holder.Color.p"},
      {"value of an Any", {{"/v/_type", "plexotest.Holder.Color"}, {"/v/_value", "purple"}}, "v",
       Plexo::GetAnyType(), "plexotest.Holder.Color."},
      {"array in an Any",
       {{"/v/_type", "plexotest.Holder.Color[]"}, {"/v/_length", "1"}, {"/v/e[0]", "purple"}}, "v",
       Plexo::GetAnyType(), "plexotest.Holder.Color."},
   };
   for (const Case& c : cases) {
      SetUp();
      Store(c.keys);
      Plexo::ConfigSerializeVisitor visitor(false, view_.Get(), "", false);
      Plexo::Deserializer deserializer(&visitor, nullptr, nullptr);
      Ref<Plexo::Any> out;
      try {
         deserializer.ReadNamedValue(c.property, c.type, out);
         ADD_FAILURE() << c.name;
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_EQ(c.expected, std::string(error.what())) << c.name;
      }
   }
}

} // namespace
