/*
 * Looks up types of the zeb package by name and compares what their descriptors report with
 * literal values: record order, indexes, versions, privileges, wire names and flags. The fixture
 * starts the API once for the suite, and the tests then read the shared type and namespace maps
 * without changing them, so they do not depend on each other's order. Where a test needs a peer's
 * point of view, it takes a version from the package's ordinal table through Slot, in which
 * smaller numbers are newer. One test also serializes a value, to see a field's version take
 * effect in the XML.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Plexo::DataPropertyImpl;
using Plexo::ManagedObjectType;
using PandlTest::DataType;
using PandlTest::FindVersion;
using PandlTest::ManagedType;

class SchemaRecordsTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, so that the lookups by name in the tests find a
   // started API.
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   // The package must be registered and the slot must lie within its table, because both are used
   // directly. Smaller slots are newer: a field introduced in zeb.version.v7_0_2_0 is visible in
   // slot 7 but not in slot 8.
   static Plexo::Version* Slot(int32_t slot)
   {
      return Plexo::NamespaceMap::GetInstance()->FindByPackageName("zeb")->officialByOrdinal[slot];
   }
};

// Keeps the order of the records, so comparing two results checks the sequence as well as the set
// of names.
std::vector<std::string> NamesOf(const std::vector<DataPropertyImpl*>& properties)
{
   std::vector<std::string> names;
   for (const DataPropertyImpl* property : properties) {
      names.push_back(property->GetName());
   }
   return names;
}

// The ten descriptors whose first record restates dynamicProperty.
TEST_F(SchemaRecordsTest, RestatedDynamicPropertyIsPropertyZero)
{
   for (const char* name : {"zeb.DistributedVirtualSwitch.ConfigSpec", "zeb.vm.device.VirtualEthernetCard",
                            "zeb.host.OpaqueNetworkInfo", "zeb.host.OpaqueSwitch", "zeb.host.VirtualNic.Spec",
                            "zeb.dvs.HostMember", "zeb.dvs.HostMember.ConfigSpec",
                            "zeb.dvs.NetworkResourcePool.ConfigSpec", "zeb.dvs.PortCriteria",
                            "zeb.dvs.DistributedVirtualPortgroup.ConfigSpec"}) {
      // Adds the type's name to each failure in this round, as the checks below carry no message
      // of their own.
      SCOPED_TRACE(name);
      Plexo::DataObjectType* type = DataType(name);
      // Fatal, since everything below assumes that this descriptor restates the property and that
      // record zero is therefore its own.
      ASSERT_NE(0, type->GetDescriptor()->leadingDynamicProperty);
      DataPropertyImpl* first = type->GetPropertyList().at(0);
      EXPECT_EQ("dynamicProperty", first->GetName());
      // Position zero belongs to the type itself, not to a base type, although the same list also
      // holds inherited fields.
      EXPECT_EQ(type->GetDescriptor(), first->GetDescriptor());
      EXPECT_EQ(0, first->GetIndex());
      EXPECT_EQ(3, first->GetFlags());
      EXPECT_EQ("pandl.DynamicProperty[]", first->GetType()->GetName());
      EXPECT_EQ("pandl.version.version0", first->GetVersion()->GetName());
      EXPECT_EQ(first, type->FindProperty("dynamicProperty"));
      // Not counted among the type's own fields.
      EXPECT_EQ(static_cast<int32_t>(PandlTest::OwnRecords(type).size()) - 1, type->GetOwnCount());
   }

   // The card's own fields follow the restated record as indexes 1 to 6,
   // behind the inherited ones; its subtypes carry the same list.
   Plexo::DataObjectType* card = DataType("zeb.vm.device.VirtualEthernetCard");
   const std::vector<std::string> own = {"dynamicProperty",   "addressType", "macAddress", "wakeOnLanEnabled",
                                         "resourceAllocation", "externalId", "uptCompatibilityEnabled"};
   std::vector<DataPropertyImpl*> records = PandlTest::OwnRecords(card);
   EXPECT_EQ(own, NamesOf(records));
   // The index is the position among the type's own records: dynamicProperty is 0, addressType is
   // 1 and uptCompatibilityEnabled is 6.
   for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(static_cast<int32_t>(i), records[i]->GetIndex()) << own[i];
   }
   EXPECT_EQ(6, card->GetOwnCount());
   const std::vector<DataPropertyImpl*>& all = card->GetPropertyList();
   EXPECT_EQ("uptCompatibilityEnabled", all.back()->GetName());
   // The full list grows by all seven own records, while the own count above is six because it
   // leaves out the restated one.
   EXPECT_EQ(DataType("zeb.vm.device.VirtualDevice")->GetPropertyList().size() + 7, all.size());
   // Equal names in equal order mean that the subtype adds no field and restates none as a further
   // entry.
   EXPECT_EQ(NamesOf(all), NamesOf(DataType("zeb.vm.device.VirtualE1000")->GetPropertyList()));
}

TEST_F(SchemaRecordsTest, CapabilityKeepsDeclarationOrder)
{
   // The whole list is compared at once, so an added or missing record fails here, and so does a
   // moved one when the set of names is unchanged.
   const std::vector<std::string> expected = {
      "provisioningSupported",        "multiHostSupported",       "userShellAccessSupported",
      "supportedTRELLMode",           "supportedTRELLGraphicsMode", "networkBackupAndRestoreSupported",
      "ftBrxWithoutTrellSupported",   "hciWorkflowSupported",     "computePolicyVersion",
      "clusterPlacementSupported",    "lifecycleManagementSupported", "hostSeedingSupported",
      "scalableSharesSupported",      "hadcsSupported",           "configMgmtSupported",
   };
   EXPECT_EQ(expected, NamesOf(PandlTest::OwnRecords(DataType("zeb.Capability"))));
   // Declared after a later field although introduced earlier.
   EXPECT_EQ("zeb.version.v7_0_2_0",
             DataType("zeb.Capability")->FindProperty("hostSeedingSupported")->GetVersion()->GetName());
   EXPECT_EQ("zeb.version.v7_0",
             DataType("zeb.Capability")->FindProperty("scalableSharesSupported")->GetVersion()->GetName());
}

// The type dates from zeb.version.version1 and patchLevel from zeb.version.v7_0_2_0, so there are
// peers that know the type without the field. Both the visibility query and the writer have to
// leave the field out for them.
TEST_F(SchemaRecordsTest, LaterFieldExistsOnlyFromItsVersion)
{
   DataPropertyImpl* patchLevel = DataType("zeb.AboutInfo")->FindProperty("patchLevel");
   ASSERT_NE(nullptr, patchLevel);
   EXPECT_EQ("zeb.version.version1", DataType("zeb.AboutInfo")->GetVersion()->GetName());
   EXPECT_EQ("zeb.version.v7_0_2_0", patchLevel->GetVersion()->GetName());
   struct Case {
      int32_t slot;
      bool present;
   };
   // Slots 8 and 7 are the two sides of the boundary. Slot 24 stands for a much older peer, and
   // slots 1 and 0 for the newest ones.
   for (const Case& c : {Case{24, false}, Case{8, false}, Case{7, true}, Case{1, true}, Case{0, true}}) {
      EXPECT_EQ(c.present, patchLevel->IsVisibleIn(Slot(c.slot))) << c.slot;
      Lattix::Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
      // Both fields are set in every round, so a missing patchLevel in the text can come only from
      // the version asked for, not from an unset value.
      about->SetPatchLevel("p3");
      about->SetName("host agent");
      const std::string text = Plexo::SerializeToXmlString(about.Get(), 1024, Slot(c.slot));
      EXPECT_EQ(c.present, text.find("<patchLevel>p3</patchLevel>") != std::string::npos) << c.slot << text;
      // The name is the control: it has to appear for every slot, which shows that an old peer
      // loses the one field and not the whole object.
      EXPECT_NE(std::string::npos, text.find("<name>host agent</name>")) << c.slot << text;
   }
}

// rename and destroy of an entity ask for the privilege listed for the
// target's type, else for their own, which is none.
TEST_F(SchemaRecordsTest, EntityMethodsAskThePrivilegeOfTheirTargetsType)
{
   // An empty privilege is the expected answer where the target's type has no entry and the
   // method's own privilege, also empty, is used.
   struct Case {
      const char* method;
      const char* target;
      const char* privilege;
   };
   // The two methods have separate entries for the same target. For zeb.HostSystem, rename expects
   // an empty privilege while destroy expects Host.Inventory.RemoveHostFromCluster, so a row for
   // one method says nothing about the other.
   const Case cases[] = {
      {"rename", "zeb.VirtualApp", "VApp.Rename"},
      {"rename", "zeb.Datastore", "Datastore.Rename"},
      {"rename", "zeb.VirtualMachine", "VirtualMachine.Config.Rename"},
      {"rename", "zeb.dvs.QuandrelDistributedVirtualSwitch", "DVSwitch.Modify"},
      {"rename", "zeb.Network", "System.Read"},
      {"rename", "zeb.Datacenter", "Datacenter.Rename"},
      {"rename", "zeb.ClusterComputeResource", "Host.Inventory.RenameCluster"},
      {"rename", "zeb.DistributedVirtualSwitch", "DVSwitch.Modify"},
      {"rename", "zeb.ResourcePool", "Resource.RenamePool"},
      {"rename", "zeb.dvs.DistributedVirtualPortgroup", "DVPortgroup.Modify"},
      {"rename", "zeb.Folder", "Folder.Rename"},
      {"rename", "zeb.HostSystem", ""},
      {"rename", "zeb.ComputeResource", ""},
      {"rename", "zeb.ManagedEntity", ""},
      {"destroy", "zeb.ComputeResource", "Host.Inventory.RemoveHostFromCluster"},
      {"destroy", "zeb.VirtualMachine", "VirtualMachine.Inventory.Delete"},
      {"destroy", "zeb.dvs.QuandrelDistributedVirtualSwitch", "DVSwitch.Delete"},
      {"destroy", "zeb.Network", "System.Read"},
      {"destroy", "zeb.Datacenter", "Datacenter.Delete"},
      {"destroy", "zeb.HostSystem", "Host.Inventory.RemoveHostFromCluster"},
      {"destroy", "zeb.ClusterComputeResource", "Host.Inventory.DeleteCluster"},
      {"destroy", "zeb.ResourcePool", "Resource.DeletePool"},
      {"destroy", "zeb.Folder", "Folder.Delete"},
      {"destroy", "zeb.VirtualApp", "VApp.Delete"},
      {"destroy", "zeb.StoragePod", "Folder.Delete"},
      {"destroy", "zeb.Datastore", "System.Read"},
      {"destroy", "zeb.DistributedVirtualSwitch", "DVSwitch.Delete"},
      {"destroy", "zeb.dvs.DistributedVirtualPortgroup", "DVPortgroup.Delete"},
      {"destroy", "zeb.OpaqueNetwork", ""},
      {"destroy", "zeb.ManagedEntity", ""},
   };
   for (const Case& c : cases) {
      ManagedObjectType* target = ManagedType(c.target);
      Plexo::ManagedMethodImpl* method = target->GetMethod(c.method);
      ASSERT_NE(nullptr, method) << c.target << "." << c.method;
      // The method is fetched through the target but declared by zeb.ManagedEntity. The different
      // privileges therefore come from the type passed to GetPrivId, not from overriding methods
      // in the subtypes.
      EXPECT_EQ(ManagedType("zeb.ManagedEntity"), method->GetDeclaringType());
      EXPECT_EQ(c.privilege, method->GetPrivId(target)) << c.target << "." << c.method;
   }
   Plexo::ManagedMethodImpl* rename = ManagedType("zeb.ManagedEntity")->GetMethod("rename");
   // The name on the wire differs from the method's name used for lookup: rename travels as
   // Rename_Task and destroy as Destroy_Task.
   EXPECT_EQ("Rename_Task", rename->GetWsdlName());
   EXPECT_TRUE(rename->IsTask());
   EXPECT_EQ("Destroy_Task", ManagedType("zeb.ManagedEntity")->GetMethod("destroy")->GetWsdlName());
}

TEST_F(SchemaRecordsTest, ManagedTypesWithoutMembersAndWithRestatedProperties)
{
   ManagedObjectType* legacy = ManagedType("zeb.LegacyTemplateManager");
   EXPECT_TRUE(PandlTest::OwnMethods(legacy).empty());
   EXPECT_TRUE(PandlTest::OwnProperties(legacy).empty());
   // A type with no methods still has a method table that can be read; its first entry already has
   // a null name.
   EXPECT_EQ(nullptr, legacy->GetDescriptor()->methods->name);
   // Equal sizes show that the type keeps what it inherits and adds nothing.
   EXPECT_EQ(legacy->GetBaseManagedObjectType()->GetMethodMap().size(), legacy->GetMethodMap().size());

   // Both lists keep their own records, the derived one mostly of a later version.
   ManagedObjectType* entity = ManagedType("zeb.ManagedEntity");
   ManagedObjectType* network = ManagedType("zeb.Network");
   std::vector<std::string> restated;
   for (Plexo::ManagedPropertyImpl* own : PandlTest::OwnProperties(network)) {
      Plexo::ManagedPropertyImpl* inherited = entity->FindProperty(own->GetName());
      // A null result means that the name is new in zeb.Network. Such records are skipped here and
      // show up as the difference between the two counts below.
      if (inherited == nullptr) {
         continue;
      }
      restated.push_back(own->GetName());
      EXPECT_EQ(entity, inherited->GetDeclaringType());
      // The two records are separate objects with the same index, so the derived record takes the
      // inherited one's place rather than a new one.
      EXPECT_NE(inherited, own);
      EXPECT_EQ(inherited->GetIndex(), own->GetIndex()) << own->GetName();
   }
   EXPECT_EQ(14u, restated.size());
   EXPECT_EQ(17u, PandlTest::OwnProperties(network).size());
   // Of 17 own records 14 are restated, which leaves 3 new ones, and the list grows by 3. This
   // differs from the data objects above, where a restated dynamicProperty adds an entry.
   EXPECT_EQ(entity->GetPropertyList().size() + 3, network->GetPropertyList().size());
   // A lookup on the derived type answers with the derived record, so the version depends on the
   // type asked: version5 for zeb.Network, version1 for zeb.ManagedEntity.
   EXPECT_EQ("zeb.version.version5", network->FindProperty("parent")->GetVersion()->GetName());
   EXPECT_EQ("zeb.version.version1", entity->FindProperty("parent")->GetVersion()->GetName());
   EXPECT_EQ("zeb.version.version1", network->FindProperty("name")->GetVersion()->GetName());
   // A restated record does not take over the inherited privilege: name asks for none on
   // zeb.Network but for System.View on zeb.ManagedEntity.
   EXPECT_EQ("", network->FindProperty("name")->GetPrivId());
   EXPECT_EQ("System.View", entity->FindProperty("name")->GetPrivId());
}

TEST_F(SchemaRecordsTest, DisabledTypesExistForNoPeer)
{
   Plexo::Version* disabled = FindVersion("zeb.version.disabled");
   for (const char* name : {"zeb.PreCallbackResult", "zeb.ServiceDirectory.ServiceEndpoint",
                            "zeb.NetworkBandwidthAllocationInfo", "zeb.ServiceDirectory",
                            "zeb.PreCallbackResult.Result", "zeb.ServiceDirectory.ServiceProtocol"}) {
      Plexo::Type* type = Plexo::TypeMap::GetType(name);
      ASSERT_NE(nullptr, type) << name;
      EXPECT_EQ(disabled, type->GetVersion()) << name;
      // Covers slots 0 to 28. The bound is a literal and has to stay within the table that Slot
      // indexes.
      for (int32_t slot = 0; slot < 29; ++slot) {
         EXPECT_FALSE(Slot(slot)->IsCompatible(type->GetVersion())) << name << " in slot " << slot;
      }
   }
   int disabledData = 0;
   for (Plexo::Type* type : PandlTest::TypesOf("zeb")) {
      // Counts over the whole registration, so a disabled data type that the list above does not
      // name still changes the total. The conditional applies to both tests together, so types of
      // other kinds add 0.
      disabledData += PandlTest::IsDataKind(type->GetKind()) && type->GetVersion() == disabled ? 1 : 0;
   }
   EXPECT_EQ(3, disabledData);
}

TEST_F(SchemaRecordsTest, MethodAndPropertyRecordsAtTheirEdges)
{
   ManagedObjectType* vm = ManagedType("zeb.VirtualMachine");
   Plexo::ManagedMethodImpl* powerOn = vm->GetMethod("powerOn");
   ASSERT_NE(nullptr, powerOn);
   EXPECT_EQ("PowerOnVM_Task", powerOn->GetWsdlName());
   // A method without a result reports null instead of a record for some empty type;
   // createScreenshot below is the counterpart with a string result.
   EXPECT_EQ(nullptr, powerOn->GetResult());
   // Fatal, because the next lines index the first parameter.
   ASSERT_EQ(1u, powerOn->GetParameters().size());
   EXPECT_EQ("host", powerOn->GetParameters()[0]->GetName());
   EXPECT_TRUE(powerOn->GetParameters()[0]->IsOptional());
   EXPECT_EQ("VirtualMachine.Interact.PowerOn", powerOn->GetPrivId(vm));
   EXPECT_TRUE(vm->GetMethod("powerOff")->GetParameters().empty());
   Plexo::ManagedMethodImpl* screenshot = vm->GetMethod("createScreenshot");
   EXPECT_TRUE(screenshot->IsTask());
   ASSERT_NE(nullptr, screenshot->GetResult());
   EXPECT_EQ("string", screenshot->GetResult()->GetType()->GetName());
   EXPECT_EQ("pandl.version.version0", screenshot->GetResult()->GetVersion()->GetName());
   for (const char* name : {"registerVmForFailover", "reportFailoverCompleted"}) {
      // The two methods live on different types, so the owner is chosen by name:
      // reportFailoverCompleted on zeb.VirtualMachine, registerVmForFailover on zeb.Folder.
      ManagedObjectType* owner = ManagedType(std::string(name) == "reportFailoverCompleted" ? "zeb.VirtualMachine"
                                                                                          : "zeb.Folder");
      Plexo::ManagedMethodImpl* method = owner->GetMethod(name);
      ASSERT_NE(nullptr, method) << name;
      EXPECT_TRUE(method->IsInternal()) << name;
      // The boundary is the same as for patchLevel, with slot 7 in and slot 8 out, so a method
      // follows its version as a field does.
      EXPECT_FALSE(method->IsVisibleIn(Slot(8))) << name;
      EXPECT_TRUE(method->IsVisibleIn(Slot(7))) << name;
   }
   struct Wire {
      const char* type;
      const char* method;
      const char* wire;
   };
   // Wire names cannot be derived from method names by a rule: setState becomes SetTaskState,
   // queryStats becomes QueryPerf, and setCustomValue keeps its small first letter.
   for (const Wire& w : {Wire{"zeb.Task", "setState", "SetTaskState"}, Wire{"zeb.Task", "cancel", "CancelTask"},
                         Wire{"zeb.PerformanceManager", "queryStats", "QueryPerf"},
                         Wire{"zeb.ExtensibleManagedObject", "setCustomValue", "setCustomValue"}}) {
      EXPECT_EQ(w.wire, ManagedType(w.type)->GetMethod(w.method)->GetWsdlName()) << w.method;
   }
   // Every property has an accessor member, "Is" for a boolean.
   EXPECT_EQ(vm->FindProperty("runtime"), vm->GetMethod("GetRuntime")->GetProperty());
   // The accessor is reached through the virtual machine type but leads to the very record that
   // zeb.ManagedEntity holds, since the two pointers are compared.
   EXPECT_EQ(ManagedType("zeb.ManagedEntity")->FindProperty("alarmActionsEnabled"),
             vm->GetMethod("IsAlarmActionsEnabled")->GetProperty());
   // The flags are compared as one whole number, here and for pnic below, so one bit more or less
   // fails.
   EXPECT_EQ(1031, ManagedType("zeb.ResourcePool")->FindProperty("childConfiguration")->GetFlags());

   // A link array reports strings and links the objects it names.
   DataPropertyImpl* pnic = DataType("zeb.host.VirtualSwitch")->FindProperty("pnic");
   ASSERT_NE(nullptr, pnic);
   EXPECT_EQ(35, pnic->GetFlags());
   EXPECT_EQ("string[]", pnic->GetType()->GetName());
   EXPECT_EQ("zeb.host.PhysicalNic[]", pnic->GetLinkType()->GetName());
   // This is a different property with the same name: pnic of zeb.host.NetworkInfo is marked as
   // something a link can point at, while pnic of zeb.host.VirtualSwitch is itself the link.
   EXPECT_TRUE(DataType("zeb.host.NetworkInfo")->FindProperty("pnic")->IsLinkable());
}

} // namespace
