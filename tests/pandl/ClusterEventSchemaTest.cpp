#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/PandlTestSupport.h"
#include "tests/pandl/SchemaDocumentSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::DataObjectType;
using Plexo::DataPropertyImpl;
using Plexo::Type;
using PandlTest::DataType;
using PandlTest::ReadDocument;
using PandlTest::SlotOf;

class ClusterEventSchemaTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

std::vector<std::string> OwnNames(const DataObjectType* type)
{
   std::vector<std::string> names;
   for (DataPropertyImpl* field : PandlTest::OwnRecords(type)) {
      names.push_back(field->GetName());
   }
   return names;
}

TEST_F(ClusterEventSchemaTest, ClusterConfigurationKeepsDeclarationOrder)
{
   DataObjectType* type = DataType("zeb.cluster.ConfigInfoEx");
   ASSERT_NE(nullptr, type);
   EXPECT_EQ("ClusterConfigInfoEx", type->GetWsdlName());
   EXPECT_EQ(DataType("zeb.ComputeResource.ConfigInfo"), type->GetBaseType());
   EXPECT_EQ("zeb.version.version2", type->GetVersion()->GetName());
   const std::vector<std::string> expected = {
      "systemVMsConfig", "qavConfig",       "qavVmConfig",     "brxConfig",          "brxVmConfig",
      "rule",            "orchestration",   "vmOrchestration", "yeldConfigInfo",     "yeldHostConfig",
      "lodexConfigInfo", "lodexHostConfig", "group",           "infraUpdateHaConfig", "proactiveBrxConfig",
      "cryptoConfig",    "nasConfig",
   };
   EXPECT_EQ(expected, OwnNames(type));
   struct Case {
      const char* field;
      const char* version;
      int32_t flags;
   };
   for (const Case& c : {Case{"systemVMsConfig", "zeb.version.v7_0_3_0", 2}, Case{"qavConfig", "zeb.version.version2", 0},
                         Case{"group", "zeb.version.version6", 3}, Case{"cryptoConfig", "zeb.version.v7_0", 2},
                         Case{"nasConfig", "zeb.version.HovraExternalStorageSupport", 2}}) {
      DataPropertyImpl* field = type->FindProperty(c.field);
      ASSERT_NE(nullptr, field) << c.field;
      EXPECT_EQ(c.version, field->GetVersion()->GetName()) << c.field;
      EXPECT_EQ(c.flags, field->GetFlags()) << c.field;
   }
   // The base's fields come first, then the record list from its index 0.
   const size_t inherited = DataType("zeb.ComputeResource.ConfigInfo")->GetPropertyList().size();
   EXPECT_EQ("systemVMsConfig", type->GetPropertyList().at(inherited)->GetName());
   EXPECT_EQ("nasConfig", type->GetPropertyList().back()->GetName());
   EXPECT_EQ("zeb.version.version10",
             DataType("zeb.cluster.QavConfigInfo")->FindProperty("vmComponentProtecting")->GetVersion()->GetName());
}

// Nine cluster types derive from a type of the option package, which
// registers after the cluster package.
TEST_F(ClusterEventSchemaTest, TypesOnTheLaterOptionPackageResolve)
{
   DataObjectType* update = DataType("zeb.option.ArrayUpdateSpec");
   ASSERT_NE(nullptr, update);
   int onUpdate = 0;
   for (Type* type : PandlTest::TypesOf("zeb.cluster")) {
      if (PandlTest::IsDataKind(type->GetKind()) && type->GetBaseType() == update) {
         ++onUpdate;
      }
   }
   EXPECT_EQ(9, onUpdate);
   for (const char* name : {"QavVmConfigSpec", "DatastoreUpdateSpec", "YeldHostConfigSpec", "BrxVmConfigSpec",
                            "GroupSpec", "PreemptibleVmPairSpec", "RuleSpec", "TagCategoryUpdateSpec",
                            "VmOrchestrationSpec"}) {
      SCOPED_TRACE(name);
      DataObjectType* type = DataType(std::string("zeb.cluster.") + name);
      ASSERT_NE(nullptr, type);
      ASSERT_TRUE(type->IsResolved());
      EXPECT_EQ(update, type->GetBaseType());
      EXPECT_EQ("operation", type->GetPropertyList().at(0)->GetName());
      EXPECT_EQ("removeKey", type->GetPropertyList().at(1)->GetName());
      EXPECT_EQ(PandlTest::OwnRecords(type).size() + 2, type->GetPropertyList().size());
   }
   Ref<Any> read = ReadDocument("ClusterGroupSpec", "<operation>add</operation><info xsi:type=\"ClusterVmGroup\">"
                                                    "<name>g1</name></info>");
   auto* spec = dynamic_cast<Zeb::Option::ArrayUpdateSpec*>(read.Get());
   ASSERT_NE(nullptr, spec);
   EXPECT_EQ("zeb.cluster.GroupSpec", read->GetType()->GetName());
   EXPECT_EQ(Zeb::Option::ArrayUpdateSpec::Operation::add, spec->GetOperation());
}

TEST_F(ClusterEventSchemaTest, RunTimeTypeTestsWorkOnValuesReadFromSoap)
{
   Ref<Any> read = ReadDocument(
      "ClusterConfigInfoEx",
      "<vmSwapPlacement>vmDirectory</vmSwapPlacement>"
      "<qavConfig><enabled>true</enabled><hostMonitoring>enabled</hostMonitoring>"
      "<admissionControlPolicy xsi:type=\"ClusterFailoverHostAdmissionControlPolicy\">"
      "<failoverHosts type=\"HostSystem\">host-12</failoverHosts><failoverHosts type=\"HostSystem\">host-14"
      "</failoverHosts></admissionControlPolicy><admissionControlEnabled>true</admissionControlEnabled>"
      "<option><key>qav.isolationaddress0</key><value xsi:type=\"xsd:string\">10.0.0.1</value></option>"
      "</qavConfig>"
      "<brxConfig/>"
      "<rule xsi:type=\"ClusterAffinityRuleSpec\"><key>1</key><name>keep</name></rule>"
      "<rule xsi:type=\"ClusterDependencyRuleInfo\"><key>2</key><name>order</name><vmGroup>db</vmGroup>"
      "<dependsOnVmGroup>storage</dependsOnVmGroup></rule>"
      "<group xsi:type=\"ClusterHostGroup\"><name>hosts</name></group>"
      "<group xsi:type=\"ClusterVmGroup\"><name>db</name><vm type=\"VirtualMachine\">vm-7</vm></group>");
   auto* config = dynamic_cast<Zeb::Cluster::ConfigInfoEx*>(read.Get());
   ASSERT_NE(nullptr, config);
   EXPECT_NE(nullptr, dynamic_cast<Zeb::ComputeResource::ConfigInfo*>(read.Get()));

   auto* policy =
      dynamic_cast<Zeb::Cluster::FailoverHostAdmissionControlPolicy*>(config->GetQavConfig()->GetAdmissionControlPolicy());
   ASSERT_NE(nullptr, policy);
   ASSERT_EQ(2, policy->GetFailoverHosts()->GetLength());
   EXPECT_EQ("host-14", policy->GetFailoverHosts()->GetAt(1)->GetId());
   EXPECT_FALSE(policy->IsSetFailoverLevel());
   Zeb::Option::OptionValue* option = config->GetQavConfig()->GetOption()->GetAt(0);
   EXPECT_EQ("qav.isolationaddress0", option->GetKey());
   EXPECT_EQ(Plexo::KIND_STRING, option->GetValue()->GetType()->GetKind());

   Plexo::DataArray<Zeb::Cluster::RuleInfo>* rules = config->GetRule();
   ASSERT_EQ(2, rules->GetLength());
   EXPECT_EQ(nullptr, dynamic_cast<Zeb::Cluster::DependencyRuleInfo*>(rules->GetAt(0)));
   auto* dependency = dynamic_cast<Zeb::Cluster::DependencyRuleInfo*>(rules->GetAt(1));
   ASSERT_NE(nullptr, dependency);
   EXPECT_EQ("db", dependency->GetVmGroup());
   EXPECT_EQ("storage", dependency->GetDependsOnVmGroup());

   Plexo::DataArray<Zeb::Cluster::GroupInfo>* groups = config->GetGroup();
   ASSERT_EQ(2, groups->GetLength());
   EXPECT_EQ(nullptr, dynamic_cast<Zeb::Cluster::VmGroup*>(groups->GetAt(0)));
   auto* vmGroup = dynamic_cast<Zeb::Cluster::VmGroup*>(groups->GetAt(1));
   ASSERT_NE(nullptr, vmGroup);
   EXPECT_EQ("vm-7", vmGroup->GetVm()->GetAt(0)->GetId());
   EXPECT_EQ("zeb.VirtualMachine", vmGroup->GetVm()->GetAt(0)->GetManagedType()->GetName());
}

// True when the type is the named one or derives from it.
bool DerivesFrom(const Type* type, const Type* root)
{
   for (; type != nullptr; type = type->GetBaseType()) {
      if (type == root) {
         return true;
      }
      if (type->GetName() == "pandl.DynamicData") {
         return false;
      }
   }
   return false;
}

TEST_F(ClusterEventSchemaTest, EveryEventDerivesFromEventOrEventArgument)
{
   Type* event = DataType("zeb.event.Event");
   Type* argument = DataType("zeb.event.EventArgument");
   std::set<std::string> onDynamicData;
   int events = 0;
   int arguments = 0;
   for (Type* type : PandlTest::TypesOf("zeb.event")) {
      if (!PandlTest::IsDataKind(type->GetKind())) {
         continue;
      }
      if (type->GetBaseType()->GetName() == "pandl.DynamicData") {
         onDynamicData.insert(type->GetName().substr(std::string("zeb.event.").size()));
      }
      if (type == event || type == argument) {
         continue;
      }
      if (DerivesFrom(type, event)) {
         ++events;
      } else if (DerivesFrom(type, argument)) {
         ++arguments;
      } else {
         EXPECT_EQ("pandl.DynamicData", type->GetBaseType()->GetName()) << type->GetName();
      }
   }
   const std::set<std::string> expected = {
      "ChangesInfoEventArgument", "DvsOutOfSyncHostArgument", "Event", "EventArgument", "EventDescription",
      "EventDescription.EventArgDesc", "EventDescription.EventDetail", "EventFilterSpec", "EventFilterSpec.ByEntity",
      "EventFilterSpec.ByTime", "EventFilterSpec.ByUsername", "LastEventFilterSpec", "VnicPortArgument",
      "ExtendedEvent.Pair",
   };
   EXPECT_EQ(expected, onDynamicData);
   EXPECT_EQ(454, events + arguments + static_cast<int>(onDynamicData.size()));
   EXPECT_EQ("IScsiBootFailureEvent", Plexo::TypeMap::GetType("zeb.event.iScsiBootFailureEvent")->GetWsdlName());
   EXPECT_EQ(DataType("zeb.event.HostEvent"), DataType("zeb.event.iScsiBootFailureEvent")->GetBaseType());
   Ref<Any> read = ReadDocument("IScsiBootFailureEvent", "<key>3</key><chainId>3</chainId>"
                                                         "<createdTime>2024-05-01T10:00:00Z</createdTime>"
                                                         "<userName></userName>");
   ASSERT_TRUE(read);
   EXPECT_EQ("zeb.event.iScsiBootFailureEvent", read->GetType()->GetName());
}

// The common fields every event carries.
void FillEvent(Zeb::Event::Event* event, int32_t key)
{
   event->SetKey(key);
   event->SetChainId(key);
   event->SetCreatedTime(Lattix::System::DateTime(2024, 5, 1, 10, 0, key, 0.0));
   event->SetUserName("root");
   event->SetFullFormattedMessage("event " + std::to_string(key));
}

TEST_F(ClusterEventSchemaTest, EventArrayKeepsEachElementsClass)
{
   Ref<Zeb::Event::VmFailoverFailed> failed(Zeb::Event::VmFailoverFailed::Create());
   FillEvent(failed.Get(), 1);
   Ref<Zeb::Fault::InvalidState> reason(Zeb::Fault::InvalidState::Create());
   failed->SetReason(reason.Get());
   Ref<Zeb::Event::HostIsolationIpPingFailedEvent> ping(Zeb::Event::HostIsolationIpPingFailedEvent::Create());
   FillEvent(ping.Get(), 2);
   ping->SetIsolationIp("10.0.0.1");
   Ref<Zeb::Event::EventEx> extended(Zeb::Event::EventEx::Create());
   FillEvent(extended.Get(), 3);
   extended->SetEventTypeId("com.example.ovo.started");
   Ref<Zeb::Event::VmPoweredOffEvent> off(Zeb::Event::VmPoweredOffEvent::Create());
   FillEvent(off.Get(), 4);
   Ref<Any> on;
   DataType("zeb.event.VmPoweredOnEvent")->CreateInstance(on);
   FillEvent(static_cast<Zeb::Event::Event*>(on.Get()), 5);

   Ref<Plexo::DataArray<Zeb::Event::Event>> events(Plexo::DataArray<Zeb::Event::Event>::Create());
   for (Any* element : std::vector<Any*>{failed.Get(), ping.Get(), extended.Get(), off.Get(), on.Get()}) {
      events->AppendElement(element);
   }
   std::string text;
   Ref<Any> read = PandlTest::ThroughSoapUnder(events.Get(), SlotOf("zeb", 1), text);
   auto* back = dynamic_cast<Plexo::DataArray<Zeb::Event::Event>*>(read.Get());
   ASSERT_NE(nullptr, back) << text;
   ASSERT_EQ(5, back->GetLength()) << text;
   const char* const types[] = {"zeb.event.VmFailoverFailed", "zeb.event.HostIsolationIpPingFailedEvent",
                                "zeb.event.EventEx", "zeb.event.VmPoweredOffEvent", "zeb.event.VmPoweredOnEvent"};
   for (int32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(types[i], back->GetAt(i)->GetType()->GetName()) << text;
      EXPECT_EQ(i + 1, back->GetAt(i)->GetKey());
   }
   EXPECT_TRUE(Plexo::AnyEquals(events.Get(), read.Get(), 0, false)) << text;
   auto* failedBack = dynamic_cast<Zeb::Event::VmFailoverFailed*>(back->GetAt(0));
   ASSERT_NE(nullptr, failedBack);
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::InvalidState*>(failedBack->GetReason()));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Event::HostIsolationIpPingFailedEvent*>(back->GetAt(1)));
   EXPECT_EQ("com.example.ovo.started", dynamic_cast<Zeb::Event::EventEx*>(back->GetAt(2))->GetEventTypeId());
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Event::VmPoweredOffEvent*>(back->GetAt(3)));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Event::VmEvent*>(back->GetAt(4)));
   EXPECT_EQ(nullptr, dynamic_cast<Zeb::Event::VmPoweredOffEvent*>(back->GetAt(4)));
}

TEST_F(ClusterEventSchemaTest, EntityArgumentsExistFromVersionFive)
{
   DataObjectType* event = DataType("zeb.event.Event");
   struct Case {
      const char* field;
      bool inVersion2;
   };
   for (const Case& c : {Case{"ds", false}, Case{"net", false}, Case{"dvs", false}, Case{"changeTag", false},
                         Case{"host", true}, Case{"vm", true}, Case{"fullFormattedMessage", true}}) {
      DataPropertyImpl* field = event->FindProperty(c.field);
      ASSERT_NE(nullptr, field) << c.field;
      EXPECT_TRUE(field->IsOptional()) << c.field;
      EXPECT_EQ(c.inVersion2, field->IsVisibleIn(SlotOf("zeb", 27))) << c.field;
      EXPECT_TRUE(field->IsVisibleIn(SlotOf("zeb", 24))) << c.field;
   }
   Ref<Zeb::Event::VmPoweredOffEvent> off(Zeb::Event::VmPoweredOffEvent::Create());
   FillEvent(off.Get(), 9);
   Ref<Zeb::Event::DatastoreEventArgument> ds(Zeb::Event::DatastoreEventArgument::Create());
   ds->SetName("ds-1");
   Ref<Plexo::MoRef> datastore(Plexo::MoRef::Create(PandlTest::ManagedType("zeb.Datastore"), "datastore-3"));
   ds->SetDatastore(datastore.Get());
   off->SetDs(ds.Get());
   struct Peer {
      int32_t slot;
      bool present;
   };
   for (const Peer& peer : {Peer{27, false}, Peer{25, false}, Peer{24, true}, Peer{1, true}}) {
      const std::string text = Plexo::SerializeToXmlString(off.Get(), 1024, SlotOf("zeb", peer.slot));
      EXPECT_EQ(peer.present, text.find("datastore-3") != std::string::npos) << peer.slot << text;
      EXPECT_NE(std::string::npos, text.find("event 9")) << peer.slot << text;
   }
}

TEST_F(ClusterEventSchemaTest, ExtensibleEventArgumentsHoldKeyAnyValues)
{
   DataPropertyImpl* arguments = DataType("zeb.event.EventEx")->FindProperty("arguments");
   ASSERT_NE(nullptr, arguments);
   EXPECT_EQ(3, arguments->GetFlags());
   EXPECT_EQ("pandl.KeyAnyValue[]", arguments->GetType()->GetName());
   EXPECT_EQ("zeb.version.version6", DataType("zeb.event.EventEx")->FindProperty("objectName")->GetVersion()->GetName());

   Ref<Any> read = ReadDocument("EventEx", "<key>1</key><chainId>1</chainId>"
                                           "<createdTime>2024-05-01T10:00:00Z</createdTime><userName>u</userName>"
                                           "<eventTypeId>com.example.ovo.moved</eventTypeId>"
                                           "<arguments><key>count</key><value xsi:type=\"xsd:int\">3</value>"
                                           "</arguments><arguments><key>name</key>"
                                           "<value xsi:type=\"xsd:string\">vm1</value></arguments>");
   auto* event = dynamic_cast<Zeb::Event::EventEx*>(read.Get());
   ASSERT_NE(nullptr, event);
   Ref<Any> values;
   arguments->GetObject(event, values);
   auto* array = dynamic_cast<Plexo::DataArrayBase*>(values.Get());
   ASSERT_NE(nullptr, array);
   ASSERT_EQ(2, array->GetLength());
   struct Case {
      const char* key;
      int32_t kind;
   };
   const Case cases[] = {{"count", Plexo::KIND_INT}, {"name", Plexo::KIND_STRING}};
   for (int32_t i = 0; i < 2; ++i) {
      auto* pair = static_cast<DataObject*>(array->GetElement(i));
      EXPECT_EQ("pandl.KeyAnyValue", pair->GetType()->GetName());
      DataObjectType* type = DataType("pandl.KeyAnyValue");
      EXPECT_EQ(cases[i].key, type->FindProperty("key")->GetString(pair));
      Ref<Any> value;
      type->FindProperty("value")->GetObject(pair, value);
      ASSERT_TRUE(value);
      EXPECT_EQ(cases[i].kind, value->GetType()->GetKind()) << cases[i].key;
   }
}

} // namespace
