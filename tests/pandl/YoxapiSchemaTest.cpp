#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plexo/schema/Pandl/yoxapi.h"
#include "tests/pandl/IvexTestSupport.h"

namespace {

using Plexo::Type;
using Plexo::Version;
using PandlTest::FindVersion;

class YoxapiSchemaTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

std::string Yoxapi(const std::string& shortName)
{
   return "yoxapi.version." + shortName;
}

// "Yoxapi" and the components after the key, each with a capital initial.
std::string WireNameOf(const std::string& name)
{
   std::string wire = "Yoxapi";
   size_t start = name.find('.') + 1;
   while (start != 0 && start <= name.size()) {
      const size_t end = name.find('.', start);
      std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      wire += part;
      start = end == std::string::npos ? 0 : end + 1;
   }
   return wire;
}

TEST_F(YoxapiSchemaTest, TypesWithTheirWireNamesBasesAndVersions)
{
   // The data types in table order, without the key.
   const char* const data[] = {
      "AlarmChangeInfo", "AlarmConfigSpec", "AlarmGenerationInfo", "AlarmMetricRuntime",
      "ChangesInfo", "CompResChangeInfo", "CompResConfigIssue", "CopySpec",
      "CreateVmInfo", "DatastoreConfigSpec", "DatastoreInfo", "DatastoreList",
      "DatastoreSpec", "DeviceRuntime", "BrxInfo", "DvPortgroupSyncSpec",
      "DvportAddSpec", "DvportRemoveSpec", "DvportStateUpdate", "DvsAsyncUpdate",
      "DvsInfo", "DvsSpec", "DvsStatusUpdate", "DvsSyncParameter",
      "ExtendedQuickStats", "FileType", "GenerationInfo", "HeartbeatStats",
      "HostCompatibilityList", "HostCompatibilityList.VmComponentConfig", "HostCompatibilityList.UpLinkGroup", "HostCompatibilityList.VmComponentConfigInfo",
      "HostCompatibilityList.HostComponentConfigInfo", "HostCompatibilityList.UplinkToPnicMap", "HostConfigInfo", "HostBrxStats",
      "HostInfo", "HostRyxStats", "HostQuickStats", "HttpRyxAddParams",
      "HttpRyxAddResult", "HttpRyxDeviceAddParams", "HttpRyxDeviceAddResult", "NameInfo",
      "NameReservation", "RyxConfigInfo", "RyxCopySpec", "RyxCopySpec.RyxFileSpec",
      "RyxCopySpec.RyxFileSpec.Location", "RyxCopySpec.RyxCnxSpec", "PhysicalNicStat", "PortRekeySpec",
      "QuickStatsSpec", "RawFileType", "RekeySpec", "ResourceConfigIssue",
      "ResourcePoolChangeInfo", "ResourcePoolChangeSpec", "ResourcePoolDeleteSpec", "ResourcePoolInsertSpec",
      "ResourcePoolMoveSpec", "ResourcePoolSpec", "ResourcePoolUpdateSpec", "ResourceVmMoveSpec",
      "ResourceVmUpdateSpec", "SSLThumbprintsSpec", "ServerIpSpec", "SnapshotConfig",
      "StatsSpec", "TaskInfo", "TempFileInfo", "TextFileType",
      "VirtualDisk", "VmCompatibility", "VmBrxStats", "VmFtStats",
      "VmInfo", "VmLayoutSpec", "VmLayoutSpec.Location", "VmLocation",
      "VmMemoryTierStats", "VmPortRekeySpec", "VmQuickStats", "VmResourcePoolSpec",
      "VmUpdate", "YoxaAlarmSpec", "YoxaCnxInfo", "YoxaConfigSpec",
      "YoxaDvsStatsQuerySpec", "YoxaService.ServerInfo", "YoxaService.PermissionInfo", "YoxaStatsQuerySpec",
      "YoxaStatusInfo", "YoxaStatusInfo.HeartbeatInfo", "WakeOnLanInfo", "DirectoryType",
      "HostPortRekeySpec", "VirtualDeltaDisk",
   };
   const std::map<std::string, std::string> bases = {
      {"RawFileType", "yoxapi.FileType"},
      {"TextFileType", "yoxapi.FileType"},
      {"VirtualDisk", "yoxapi.FileType"},
      {"DirectoryType", "yoxapi.FileType"},
      {"VirtualDeltaDisk", "yoxapi.VirtualDisk"},
      {"ResourcePoolDeleteSpec", "yoxapi.ResourcePoolChangeSpec"},
      {"ResourcePoolInsertSpec", "yoxapi.ResourcePoolChangeSpec"},
      {"ResourcePoolMoveSpec", "yoxapi.ResourcePoolChangeSpec"},
      {"ResourcePoolUpdateSpec", "yoxapi.ResourcePoolChangeSpec"},
      {"ResourceVmUpdateSpec", "yoxapi.ResourcePoolChangeSpec"},
      {"ResourceVmMoveSpec", "yoxapi.ResourcePoolMoveSpec"},
      {"VmPortRekeySpec", "yoxapi.PortRekeySpec"},
      {"HostPortRekeySpec", "yoxapi.PortRekeySpec"},
      {"TaskInfo", "zeb.TaskInfo"},
   };
   const std::map<std::string, std::string> versions = {
      {"DeviceRuntime", "version6"}, {"DvsSyncParameter", "version6"}, {"HttpRyxAddParams", "version6"},
      {"HttpRyxAddResult", "version6"}, {"HttpRyxDeviceAddParams", "version6"},
      {"HttpRyxDeviceAddResult", "version6"}, {"YoxaService.PermissionInfo", "version6"},
      {"BrxInfo", "version7"}, {"DvportStateUpdate", "version7"}, {"DvsAsyncUpdate", "version7"},
      {"DvsStatusUpdate", "version7"}, {"ExtendedQuickStats", "version7"}, {"QuickStatsSpec", "version7"},
      {"YoxaStatsQuerySpec", "version7"}, {"YoxaDvsStatsQuerySpec", "version9"},
      {"HostRyxStats", "v7_0_3_0"}, {"RyxConfigInfo", "v7_0_3_0"}, {"VmMemoryTierStats", "v7_0_3_0"},
      {"PhysicalNicStat", "networkAwareBrx"},
      {"HostCompatibilityList.VmComponentConfig", "disabled"}, {"HostCompatibilityList.UpLinkGroup", "disabled"},
      {"HostCompatibilityList.VmComponentConfigInfo", "disabled"},
      {"HostCompatibilityList.HostComponentConfigInfo", "disabled"},
      {"HostCompatibilityList.UplinkToPnicMap", "disabled"},
   };
   ASSERT_EQ(98u, sizeof(data) / sizeof(data[0]));
   for (const char* shortName : data) {
      const std::string name = std::string("yoxapi.") + shortName;
      SCOPED_TRACE(name);
      Type* type = Plexo::TypeMap::GetType(name);
      ASSERT_NE(nullptr, type);
      EXPECT_EQ(Plexo::KIND_DATA_OBJECT, type->GetKind());
      EXPECT_EQ(WireNameOf(name), type->GetWsdlName());
      const auto base = bases.find(shortName);
      EXPECT_EQ(base == bases.end() ? "pandl.DynamicData" : base->second, type->GetBaseType()->GetName());
      const auto version = versions.find(shortName);
      EXPECT_EQ(Yoxapi(version == versions.end() ? "version1" : version->second), type->GetVersion()->GetName());
   }
   EXPECT_EQ("YoxapiRyxCopySpecRyxFileSpecLocation",
             Plexo::TypeMap::GetType("yoxapi.RyxCopySpec.RyxFileSpec.Location")->GetWsdlName());

   struct Enumeration {
      const char* name;
      const char* version;
      std::vector<std::string> values;
   };
   const Enumeration enumerations[] = {
      {"yoxapi.HostInfo.OperatingSystemType", "version1", {"unknown", "win32", "lnx"}},
      {"yoxapi.RyxCopySpec.Operation", "version1", {"GET", "PUT"}},
      {"yoxapi.RyxCopySpec.DiskCopyType", "version1", {"ONLY_DELTA_DISK", "WHOLE_DISK"}},
      {"yoxapi.RyxCopySpec.AgentType", "v7_0_1_0", {"kelpd", "yoxa"}},
      {"yoxapi.VirtualDisk.AdapterType", "version1", {"LSILOGIC", "BUSLOGIC", "IDE"}},
      {"yoxapi.VmLayoutSpec.Location.UrlType", "version1", {"rootDirPath", "exactDirPath", "exactFilePath"}},
      {"yoxapi.YoxaService.ServerInfo.ProductId", "ClusteredZur_V1", {"Ostrecal", "ClusterControlPlane"}},
   };
   for (const Enumeration& e : enumerations) {
      Plexo::EnumType* type = PandlTest::EnumTypeNamed(e.name);
      ASSERT_NE(nullptr, type) << e.name;
      EXPECT_EQ(e.values, type->GetValueNames()) << e.name;
      EXPECT_EQ(Yoxapi(e.version), type->GetVersion()->GetName()) << e.name;
      EXPECT_EQ(WireNameOf(e.name), type->GetWsdlName()) << e.name;
   }

   int data_ = 0, enums = 0, managed = 0;
   for (Type* type : PandlTest::TypesOf("yoxapi")) {
      data_ += PandlTest::IsDataKind(type->GetKind()) ? 1 : 0;
      enums += type->GetKind() == Plexo::KIND_ENUM ? 1 : 0;
      managed += type->GetKind() == Plexo::KIND_MANAGED_OBJECT ? 1 : 0;
   }
   EXPECT_EQ(98, data_);
   EXPECT_EQ(7, enums);
   EXPECT_EQ(1, managed);
   EXPECT_EQ(Yoxapi::GetYoxaServiceType(), Plexo::TypeMap::GetType("yoxapi.YoxaService"));
   EXPECT_EQ("YoxapiYoxaService", Yoxapi::GetYoxaServiceType()->GetWsdlName());
}

// The fields the package gives with their types; the other types have none.
TEST_F(YoxapiSchemaTest, FieldsGivenWithTheirTypes)
{
   struct Case {
      const char* type;
      const char* field;
      const char* fieldType;
      int32_t flags;
      const char* version;
   };
   const Case cases[] = {
      {"yoxapi.TaskInfo", "syncGenNo", "int", 0, "version1"},
      {"yoxapi.YoxaService.ServerInfo", "productId", "string", 2, "ClusteredZur_V1"},
      {"yoxapi.YoxaService.ServerInfo", "productVersion", "string", 2, "v7_0"},
      {"yoxapi.RyxCopySpec.RyxCnxSpec", "agentType", "string", 2, "version1"},
      {"yoxapi.HostInfo", "osType", "yoxapi.HostInfo.OperatingSystemType", 2, "version1"},
      {"yoxapi.RyxCopySpec", "op", "yoxapi.RyxCopySpec.Operation", 2, "version1"},
      {"yoxapi.RyxCopySpec.RyxFileSpec", "diskCopyType", "yoxapi.RyxCopySpec.DiskCopyType", 2, "version1"},
      {"yoxapi.VirtualDisk", "adapterType", "yoxapi.VirtualDisk.AdapterType", 2, "version1"},
      {"yoxapi.VmLayoutSpec.Location", "urlType", "yoxapi.VmLayoutSpec.Location.UrlType", 2, "version1"},
      {"yoxapi.GenerationInfo", "vmid", "short[]", 3, "version1"},
      {"yoxapi.GenerationInfo", "lastHostBootTime", "pandl.DateTime", 2, "version6"},
      {"yoxapi.ChangesInfo", "clockSkew", "long", 2, "v7_0"},
      {"yoxapi.ChangesInfo", "ryxConfigInfo", "yoxapi.RyxConfigInfo", 2, "v7_0_3_0"},
      {"yoxapi.YoxaStatusInfo", "configStatus", "zeb.ManagedEntity.Status", 0, "version1"},
      {"yoxapi.YoxaStatusInfo.HeartbeatInfo", "time", "pandl.DateTime", 0, "version1"},
      {"yoxapi.HostCompatibilityList", "glissenCompatibility", "yoxapi.VmCompatibility[]", 3, "version1"},
      {"yoxapi.HostCompatibilityList", "hostConfig", "yoxapi.HostCompatibilityList.HostComponentConfigInfo[]", 3,
       "disabled"},
      {"yoxapi.VmCompatibility", "host", "int[]", 3, "version1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.field);
      Plexo::DataObjectType* type = PandlTest::DataType(c.type);
      ASSERT_NE(nullptr, type);
      Plexo::DataPropertyImpl* field = type->FindProperty(c.field);
      ASSERT_NE(nullptr, field);
      EXPECT_EQ(type->GetDescriptor(), field->GetDescriptor());
      EXPECT_EQ(c.fieldType, field->GetType()->GetName());
      EXPECT_EQ(c.flags, field->GetFlags());
      EXPECT_EQ(Yoxapi(c.version), field->GetVersion()->GetName());
      EXPECT_EQ("", field->GetPrivId());
   }
   // The task information adds its one field after those of its base.
   Plexo::DataObjectType* task = PandlTest::DataType("yoxapi.TaskInfo");
   EXPECT_EQ(1, task->GetOwnCount());
   EXPECT_EQ(PandlTest::DataType("zeb.TaskInfo")->GetPropertyList().size() + 1, task->GetPropertyList().size());
   EXPECT_EQ("syncGenNo", task->GetPropertyList().back()->GetName());
   EXPECT_FALSE(task->GetPropertyList().back()->IsOptional());
   Lattix::Ref<Yoxapi::TaskInfo> info(Yoxapi::TaskInfo::Create());
   info->SetSyncGenNo(7);
   EXPECT_NE(nullptr, dynamic_cast<Zeb::TaskInfo*>(info.Get()));
   // The field count of the package: the nine types given in full, the task
   // information and the six enumeration-typed or agent fields.
   int fields = 0;
   int withFields = 0;
   for (Type* type : PandlTest::TypesOf("yoxapi")) {
      if (PandlTest::IsDataKind(type->GetKind())) {
         const int own = Plexo::NarrowToType<Plexo::DataObjectType>(type)->GetOwnCount();
         fields += own;
         withFields += own > 0 ? 1 : 0;
      }
   }
   EXPECT_EQ(88, fields);
   EXPECT_EQ(16, withFields);
}

TEST_F(YoxapiSchemaTest, TwentyEightVersionsAndTheirPairs)
{
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("yoxapi");
   ASSERT_NE(nullptr, entry);
   const std::vector<Version*> all = IvexTest::PackageVersions("yoxapi");
   EXPECT_EQ(28u, all.size());
   EXPECT_EQ(24, entry->ordinalCount);
   EXPECT_EQ(3u, entry->featureVersions.GetVersions().size());
   EXPECT_EQ("yoxa3", entry->wireNamespace);
   Type* task = Plexo::TypeMap::GetType("zeb.Task");
   for (Version* version : all) {
      SCOPED_TRACE(version->GetName());
      EXPECT_EQ("yoxa3", version->GetWireNamespace());
      EXPECT_EQ("", version->GetAltNamespace());
      EXPECT_EQ(task, version->GetTaskType());
      const std::string& id = version->GetWireId();
      switch (version->GetKind()) {
      case Plexo::VERSION_FEATURE:
         EXPECT_TRUE(IvexTest::IsTaggedHexId(id, 'f')) << id;
         break;
      case Plexo::VERSION_DEV:
         EXPECT_TRUE(IvexTest::IsTaggedHexId(id, 'u')) << id;
         break;
      case Plexo::VERSION_DISABLED:
         EXPECT_EQ("", id);
         break;
      default:
         EXPECT_EQ(version->GetName() == Yoxapi("version1"), id.empty()) << id;
      }
   }
   EXPECT_EQ("u430E20C1", FindVersion(Yoxapi("unstable"))->GetWireId());
   EXPECT_EQ("f5D010DD2", FindVersion(Yoxapi("networkAwareBrx"))->GetWireId());
   EXPECT_EQ("", FindVersion(Yoxapi("version1"))->GetWireId());
   EXPECT_EQ("6.7.2", FindVersion(Yoxapi("version14"))->GetWireId());
   EXPECT_EQ(FindVersion(Yoxapi("unstable")), entry->officialByOrdinal[0]);
   EXPECT_EQ(FindVersion(Yoxapi("version1")), entry->officialByOrdinal[23]);

   const auto pairs = IvexTest::ParentPairs("pandl/yoxapi/yoxapi.pversions");
   EXPECT_EQ(135u, pairs.size());
   const std::vector<std::string> dev = IvexTest::ParentsOf(pairs, Yoxapi("unstable"));
   EXPECT_EQ(64u, dev.size());
   size_t zebFeatures = 0;
   for (const std::string& parent : dev) {
      Version* version = FindVersion(parent);
      ASSERT_NE(nullptr, version) << parent;
      zebFeatures += parent.compare(0, 4, "zeb.") == 0 && version->GetKind() == Plexo::VERSION_FEATURE ? 1 : 0;
   }
   EXPECT_EQ(54u, zebFeatures);
   struct Case {
      const char* version;
      std::vector<std::string> parents;
   };
   const Case cases[] = {
      {"version1", {"zeb.version.version5"}},
      {"version6", {"zeb.version.version6", Yoxapi("version1")}},
      {"version9", {"ryx.version.version3", "zeb.version.version9", Yoxapi("version8")}},
      {"v7_0_3_2", {"ryx.version.v7_0_3_2", "zeb.version.v7_0_3_2", Yoxapi("v7_0_3_1")}},
      {"ClusteredZur_V1", {"ryx.version.v7_0_3_2", "zeb.version.ClusteredZur_V1", Yoxapi("v8_0_0_1")}},
      {"disabled", {"ryx.version.disabled", "zeb.version.disabled", Yoxapi("unstable")}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.parents, IvexTest::ParentsOf(pairs, Yoxapi(c.version))) << c.version;
   }
   for (const auto& pair : pairs) {
      Version* version = FindVersion(pair.first);
      if (version->GetKind() == Plexo::VERSION_LTS || version->GetKind() == Plexo::VERSION_DEV) {
         EXPECT_TRUE(version->IsCompatible(FindVersion(pair.second))) << pair.first << " on " << pair.second;
      }
      EXPECT_NE(Yoxapi("disabled"), pair.second) << pair.first;
   }
}

TEST_F(YoxapiSchemaTest, ServiceMethodsWithTheirWireNamesAndTaskFlags)
{
   struct Method {
      const char* name;
      bool task;
   };
   const Method methods[] = {
      {"setYoxuser", false}, {"login", false}, {"getDatastore", false},
      {"replaceEmbeddedFilePaths", true}, {"updateObolVirtualMachineFiles", true}, {"getChanges", false},
      {"retrieveChanges", true}, {"setConfig", false}, {"setServer", false},
      {"getYoxaInfo", false}, {"queryYoxaStatus", false}, {"removeAdminPermission", false},
      {"restoreAdminPermissions", false}, {"registerSecondary", true}, {"unregisterSecondary", true},
      {"makePrimary", true}, {"terminateFaultTolerantVM", true}, {"disableSecondary", true},
      {"enableSecondary", true}, {"unregisterFTVm", false}, {"reserveName", false},
      {"ryxCopy", true}, {"EnumerateDiskExtents", false}, {"GetDlfLocations", false},
      {"IsDirectory", false}, {"MakeDirectory", false}, {"ChangeOwner", false},
      {"createVm", true}, {"applyHostConfig", true}, {"reparentDisks", true},
      {"reloadDisks", true}, {"consolidateDisks", true}, {"PromoteDisks", true},
      {"ReconfigVm", true}, {"CryptoResume", true}, {"CryptoPause", true},
      {"Reconfigure", true}, {"powerOnVm", true}, {"powerOffVm", true},
      {"upgradeTools", true}, {"unregisterVm", false}, {"unregisterVmByCfgPath", false},
      {"destroyVm", true}, {"registerVm", true}, {"markAsTemplate", true},
      {"markAsVirtualMachine", true}, {"getVmidFromCfgPath", false}, {"getHostVmid", false},
      {"addFilesToHttpTicket", false}, {"addHttpRyxTicket", false}, {"renewHttpTicket", false},
      {"getHttpRyxManifest", false}, {"setManifestChecksumType", false}, {"destroyHttpTicket", false},
      {"downloadFileHttp", true}, {"uploadFileHttp", true}, {"queryPerformanceStatistics", false},
      {"queryBatchPerformanceStatistics", false}, {"queryDvsBatchPerformanceStatistics", false}, {"querySummaryStatistics", false},
      {"queryRawDataFeed", false}, {"queryAvailableMetric", false}, {"updateEntityState", true},
      {"retrieveEntityState", false}, {"removeEntityState", true}, {"upgradeToRepository", true},
      {"retrieveTaskManager", false}, {"createSnapshot", true}, {"createSnapshotEx", true},
      {"removeAllSnapshots", true}, {"revertToSnapshot", true}, {"removeSnapshot", true},
      {"renameSnapshot", false}, {"CreateLinkedClone", true}, {"isNativeSnapshotCapable", false},
      {"createScreenshot", true}, {"searchDatastore", false}, {"Delete", false},
      {"IsNativeCloneCapable", false}, {"IsClusteredZwinEnabled", false}, {"CleanupLocks", true},
      {"retrievePermissionInfo", false}, {"generateLogBundle", true}, {"queryLogDescriptions", false},
      {"browseLog", false}, {"queryServiceList", false}, {"executeServiceCommand", false},
      {"ryxMakeTicketByFiles", false}, {"ryxMakeTicketByDatastore", false}, {"ryxMakeSystemTicket", false},
      {"ryxDropAllConnections", true}, {"clearHostPool", false}, {"enterMaintenanceMode", true},
      {"exitMaintenanceMode", true}, {"enterStandbyMode", true}, {"wakeOnLAN", true},
      {"AcquireDiskManagerLease", false}, {"AcquireDiskManagerLeaseExt", false}, {"AcquireDiskManagerLeaseForVStorageObject", false},
      {"ReleaseDiskLeases", false}, {"RenewAllDiskLeases", false}, {"RenewDiskLease", false},
      {"ReleaseDiskLease", false}, {"MapDiskRegion", false}, {"DiskLeaseAllocateBlocks", false},
      {"DiskLeaseClearLazyZero", false}, {"InflateVirtualDisk", true}, {"CreateVirtualDisk", true},
      {"QueryVirtualDiskUuid", false}, {"SetVirtualDiskUuid", false}, {"refreshSpaceUsageForVm", false},
      {"CreateDvs", true}, {"UpdateDvs", true}, {"DeleteDvs", true},
      {"SynchronizeHostDvs", false}, {"ForceADvsSync", false}, {"UpdateDVPortgroups", true},
      {"UpdatePorts", true}, {"fetchQuickStats", false}, {"GetVmScreenshot", false},
      {"ConfigureDatastoreIORMOnHost", false}, {"QueryIORMConfigOption", false},
   };
   const std::map<std::string, std::string> exceptions = {
      {"getYoxaInfo", "GetYoxaInfo"},
      {"queryYoxaStatus", "QueryYoxaStatus"},
      {"registerSecondary", "FTManagerRegisterSecondaryVMYoxa_Task"},
      {"unregisterSecondary", "FTManagerUnregisterSecondaryVMYoxa_Task"},
      {"makePrimary", "FTManagerMakePrimaryVMYoxa_Task"},
      {"terminateFaultTolerantVM", "FTManagerTerminateFaultTolerantVMYoxa_Task"},
      {"disableSecondary", "FTManagerDisableSecondaryVMYoxa_Task"},
      {"enableSecondary", "FTManagerEnableSecondaryVMYoxa_Task"},
      {"MakeDirectory", "CreateDirectoryYoxa"},
      {"Reconfigure", "ReconfigureVmYoxa_Task"},
      {"Delete", "DeleteFileYoxa"},
      {"IsNativeCloneCapable", "IsDatastoreNativeCloneCapableYoxa"},
      {"IsClusteredZwinEnabled", "YoxapiYoxaService_IsClusteredZwinEnabled"},
      {"CleanupLocks", "DatastoreCleanupLocksYoxa_Task"},
      {"retrievePermissionInfo", "RetrieveHostPermissionInfo"},
      {"refreshSpaceUsageForVm", "RefreshSpaceUsageForVm"},
      {"ConfigureDatastoreIORMOnHost", "ConfigureDatastoreIORMYoxa"},
   };
   ASSERT_EQ(17u, exceptions.size());
   auto* service = PandlTest::ManagedType("yoxapi.YoxaService");
   ASSERT_NE(nullptr, service);
   EXPECT_EQ("pandl.ManagedObject", service->GetBaseType()->GetName());
   const std::vector<Plexo::ManagedMethodImpl*> own = PandlTest::OwnMethods(service);
   ASSERT_EQ(122u, sizeof(methods) / sizeof(methods[0]));
   ASSERT_EQ(122u, own.size());
   int tasks = 0;
   size_t parameters = 0;
   for (size_t i = 0; i < own.size(); ++i) {
      const Method& m = methods[i];
      SCOPED_TRACE(m.name);
      Plexo::ManagedMethodImpl* method = own[i];
      EXPECT_EQ(m.name, method->GetName());
      std::string wire = m.name;
      wire[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wire[0])));
      wire += m.task ? "Yoxa_Task" : "Yoxa";
      const auto exception = exceptions.find(m.name);
      EXPECT_EQ(exception == exceptions.end() ? wire : exception->second, method->GetWsdlName());
      EXPECT_EQ(m.task, method->IsTask());
      EXPECT_FALSE(method->IsInternal());
      EXPECT_EQ("", method->GetPrivId(service));
      EXPECT_EQ(method, service->FindMethod(method->GetWsdlName()));
      tasks += method->IsTask() ? 1 : 0;
      parameters += method->GetParameters().size();
   }
   EXPECT_EQ(53, tasks);
   EXPECT_EQ(26u, parameters);
   EXPECT_EQ(Yoxapi("version1"), service->GetMethod("getChanges")->GetVersion()->GetName());
   EXPECT_EQ("GetChangesYoxa", service->GetMethod("getChanges")->GetWsdlName());
   EXPECT_EQ("RetrieveChangesYoxa_Task", service->GetMethod("retrieveChanges")->GetWsdlName());

   const std::vector<Plexo::ManagedPropertyImpl*> properties = PandlTest::OwnProperties(service);
   ASSERT_EQ(2u, properties.size());
   EXPECT_EQ("userDirectory", properties[0]->GetName());
   EXPECT_EQ("zeb.UserDirectory", properties[0]->GetType()->GetName());
   EXPECT_EQ(4, properties[0]->GetFlags());
   EXPECT_EQ("service", properties[1]->GetName());
   EXPECT_EQ("zeb.ServiceManager.ServiceInfo[]", properties[1]->GetType()->GetName());
   EXPECT_EQ(7, properties[1]->GetFlags());
   for (Plexo::ManagedPropertyImpl* property : properties) {
      EXPECT_EQ("", property->GetPrivId()) << property->GetName();
   }
}

TEST_F(YoxapiSchemaTest, MethodsGivenInFull)
{
   struct Case {
      const char* method;
      std::vector<std::string> parameters;
      const char* result;  // "" for none
      std::vector<std::string> faults;
      const char* version;
   };
   const Case cases[] = {
      {"setYoxuser", {"adminUsername", "adminPassword", "soapPort", "zebUsername"}, "", {"zeb.fault.InvalidLogin"},
       "version1"},
      {"login", {"userName", "password", "soapPort", "hostIp"}, "", {"zeb.fault.InvalidLogin"}, "version1"},
      {"getChanges", {"info"}, "yoxapi.ChangesInfo", {}, "version1"},
      {"retrieveChanges", {"info"}, "yoxapi.ChangesInfo", {}, "version1"},
      {"getYoxaInfo", {}, "yoxapi.YoxaCnxInfo", {}, "version1"},
      {"restoreAdminPermissions", {"permission", "zebuser"}, "", {}, "version1"},
      {"registerSecondary", {"primaryVmId", "instanceUuid", "cfgPath", "host"}, "int",
       {"zeb.fault.TaskInProgress", "zeb.fault.InvalidState", "zeb.fault.NotFound", "zeb.fault.VmFaultToleranceIssue",
        "zeb.fault.FileFault"},
       "version1"},
      {"PromoteDisks", {"vmId", "promoteDisksSpec"}, "", {"zeb.fault.InvalidState", "zeb.fault.TaskInProgress"},
       "disabled"},
      {"CryptoResume", {"vmId", "spec"}, "",
       {"zeb.fault.InvalidState", "zeb.fault.InvalidPowerState", "zeb.fault.VmConfigFault"},
       "VMcrypt_OnlineVMEncryption"},
      {"retrieveEntityState", {"storeType", "entityId", "key"}, "anyType", {}, "v6_8_7"},
      {"IsClusteredZwinEnabled", {"url"}, "boolean", {"zeb.fault.InvalidDatastore"}, "v7_0"},
      {"retrievePermissionInfo", {}, "yoxapi.YoxaService.PermissionInfo", {}, "version6"},
      // Parameters the package names without a type stay out.
      {"powerOnVm", {}, "", {}, "version1"},
      {"removeSnapshot", {}, "", {}, "version1"},
   };
   auto* service = PandlTest::ManagedType("yoxapi.YoxaService");
   ASSERT_NE(nullptr, service);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.method);
      Plexo::ManagedMethodImpl* method = service->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      std::vector<std::string> parameters;
      for (Plexo::DataField* parameter : method->GetParameters()) {
         parameters.push_back(parameter->GetName());
      }
      EXPECT_EQ(c.parameters, parameters);
      Plexo::DataField* result = method->GetResult();
      EXPECT_EQ(c.result, result != nullptr && result->GetType() != nullptr ? result->GetType()->GetName() : "");
      std::vector<Plexo::DataObjectType*> declared;
      method->GetFaults(declared);
      std::vector<std::string> faults;
      for (Plexo::DataObjectType* fault : declared) {
         faults.push_back(fault->GetName());
      }
      EXPECT_EQ(c.faults, faults);
      EXPECT_EQ(Yoxapi(c.version), method->GetVersion()->GetName());
   }
   Plexo::DataField* later = service->GetMethod("restoreAdminPermissions")->GetParameters()[1];
   EXPECT_EQ(Yoxapi("version7"), later->GetVersion()->GetName());
   EXPECT_TRUE(later->IsOptional());
   EXPECT_TRUE(service->GetMethod("restoreAdminPermissions")->GetParameters()[0]->IsArray());
}

// What the disabled version holds no other version sees.
TEST_F(YoxapiSchemaTest, DisabledRecordsBelongToThatVersionOnly)
{
   Version* disabled = FindVersion(Yoxapi("disabled"));
   ASSERT_NE(nullptr, disabled);
   std::vector<Version*> others;
   for (Version* version : IvexTest::PackageVersions("yoxapi")) {
      if (version != disabled) {
         others.push_back(version);
      }
   }
   ASSERT_EQ(27u, others.size());
   for (const char* name :
        {"yoxapi.HostCompatibilityList.VmComponentConfig", "yoxapi.HostCompatibilityList.UpLinkGroup",
         "yoxapi.HostCompatibilityList.VmComponentConfigInfo", "yoxapi.HostCompatibilityList.HostComponentConfigInfo",
         "yoxapi.HostCompatibilityList.UplinkToPnicMap"}) {
      Type* type = Plexo::TypeMap::GetType(name);
      ASSERT_NE(nullptr, type) << name;
      EXPECT_EQ(disabled, type->GetVersion()) << name;
      for (Version* version : others) {
         EXPECT_FALSE(version->IsCompatible(type->GetVersion())) << name << " in " << version->GetName();
      }
   }
   Plexo::DataObjectType* list = PandlTest::DataType("yoxapi.HostCompatibilityList");
   int disabledFields = 0;
   for (Plexo::DataPropertyImpl* field : PandlTest::OwnRecords(list)) {
      if (field->GetVersion() == disabled) {
         ++disabledFields;
         EXPECT_TRUE(field->IsVisibleIn(disabled)) << field->GetName();
         for (Version* version : others) {
            EXPECT_FALSE(field->IsVisibleIn(version)) << field->GetName() << " in " << version->GetName();
         }
      }
   }
   EXPECT_EQ(7, disabledFields);
   Plexo::ManagedMethodImpl* promote = PandlTest::ManagedType("yoxapi.YoxaService")->GetMethod("PromoteDisks");
   ASSERT_NE(nullptr, promote);
   EXPECT_EQ(disabled, promote->GetVersion());
   EXPECT_TRUE(promote->IsVisibleIn(disabled));
   for (Version* version : others) {
      EXPECT_FALSE(promote->IsVisibleIn(version)) << version->GetName();
      EXPECT_EQ(0u, IvexTest::SetOf(version).count(Yoxapi("disabled"))) << version->GetName();
   }
}

} // namespace
