#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Config.h"
#include "plexo/misc/ConfigSerializeVisitor.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Lattix::Ref;
using Lattix::Service::Config;
using Plexo::Any;

// References and links through the configuration form and back (the fallback
// reader of stored objects).
class ConfigSerializeRoundTripTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TypeOpsTest::EnsureTypeSystem(); }

   static Ref<Any> RoundTrip(const Any* value, bool serverGuids)
   {
      Ref<Config> config;
      Lattix::Service::CreateScratchConfig(config);
      Ref<Config::View> view;
      config->GetRootView(view);
      Plexo::SerializeToConfig(value, view.Get(), "", serverGuids);
      Ref<Any> read;
      Plexo::DeserializeFromConfig(read, view.Get(), "", serverGuids, nullptr, nullptr, nullptr);
      return read;
   }

   static Plexo::ManagedObjectType* Widget(const char* name = "plexotest.Widget")
   {
      return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(name));
   }
};

TEST_F(ConfigSerializeRoundTripTest, ReferencesComeBackWithTheirTypesAndGuids)
{
   Ref<SchemaTest::Holder> holder(SchemaTest::Holder::Create());
   // The one required value, itself a reference in an Any field.
   holder->SetAnything(Plexo::MoRef::CreateWithServerGuid(Widget(), "w-0", "guid-c").Get());
   holder->SetWidget(Plexo::MoRef::CreateWithServerGuid(Widget("plexotest.GenericWidget"), "gw-1", "guid-a").Get());
   Ref<Plexo::DataArray<Plexo::MoRef>> widgets(Plexo::DataArray<Plexo::MoRef>::Create());
   widgets->Append(Plexo::MoRef::Create(Widget(), "w-1").Get());
   widgets->Append(Plexo::MoRef::CreateWithServerGuid(Widget(), "w-2", "guid-b").Get());
   holder->SetWidgets(widgets.Get());

   Ref<Any> kept = RoundTrip(holder.Get(), true);
   ASSERT_TRUE(kept);
   EXPECT_TRUE(holder->Equals(kept.Get(), false));
   auto* read = static_cast<SchemaTest::Holder*>(kept.Get());
   EXPECT_EQ(holder->GetWidget(), read->GetWidget());
   ASSERT_NE(nullptr, read->GetWidget()->GetServerGuid());
   EXPECT_EQ("guid-a", *read->GetWidget()->GetServerGuid());
   ASSERT_EQ(2, read->GetWidgets()->GetLength());
   EXPECT_EQ(widgets->GetElement(1), read->GetWidgets()->GetElement(1));
   EXPECT_EQ(holder->GetAnything(), read->GetAnything());

   // Without server GUIDs the references come back without them.
   Ref<Any> dropped = RoundTrip(holder.Get(), false);
   ASSERT_TRUE(dropped);
   auto* plain = static_cast<SchemaTest::Holder*>(dropped.Get());
   EXPECT_EQ(nullptr, plain->GetWidget()->GetServerGuid());
   EXPECT_EQ("gw-1", plain->GetWidget()->GetId());
   EXPECT_EQ("plexotest.GenericWidget", plain->GetWidget()->GetManagedType()->GetName());
}

TEST_F(ConfigSerializeRoundTripTest, LinksAndLinkableObjectsComeBackAsTheirKeys)
{
   Ref<Any> graph = SchemaTest::NewLinkedGraph();
   Ref<Any> read = RoundTrip(graph.Get(), false);
   ASSERT_TRUE(read);
   EXPECT_TRUE(Plexo::AnyEquals(graph.Get(), read.Get(), 0, false));
   EXPECT_EQ("k2", SchemaTest::DataType("plexotest.Graph")
                      ->FindProperty("first")
                      ->GetString(static_cast<Plexo::DataObject*>(read.Get())));
}

} // namespace
