#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pandl/PandlTestSupport.h"

namespace {

using Plexo::ManagedObjectType;
using PandlTest::DataType;
using PandlTest::FindVersion;
using PandlTest::ManagedType;

class CorePandlPackagesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

const int32_t D = Plexo::KIND_DATA_OBJECT;
const int32_t F = Plexo::KIND_FAULT;
const int32_t E = Plexo::KIND_ENUM;
const int32_t M = Plexo::KIND_MANAGED_OBJECT;

TEST_F(CorePandlPackagesTest, EveryTypeWithItsWireNameBaseAndVersion)
{
   struct Case {
      const char* name;
      int32_t kind;
      const char* wire;
      const char* base;
      const char* version;
   };
   const char* const v0 = "pandl.version.version0";
   const char* const v1 = "pandl.version.version1";
   const char* const infra = "pandl.infra.version.version1";
   const char* const query1 = "pandl.query.version.version1";
   const char* const query3 = "pandl.query.version.version3";
   const char* const reflect = "pandl.reflect.version.version1";
   const char* const data = "pandl.DynamicData";
   const char* const runtime = "pandl.RuntimeFault";
   const char* const managed = "pandl.ManagedObject";
   const Case cases[] = {
      {"pandl.DynamicArray", D, "DynamicArray", "pandl.DataObject", v0},
      {"pandl.DynamicData", D, "DynamicData", "pandl.DataObject", v0},
      {"pandl.DynamicProperty", D, "DynamicProperty", "pandl.DataObject", v0},
      {"pandl.KeyAnyValue", D, "KeyAnyValue", data, v1},
      {"pandl.LocalizableMessage", D, "LocalizableMessage", data, v1},
      {"pandl.fault.HostCommunication", F, "HostCommunication", runtime, v0},
      {"pandl.fault.HostNotConnected", F, "HostNotConnected", "pandl.fault.HostCommunication", v0},
      {"pandl.fault.HostNotReachable", F, "HostNotReachable", "pandl.fault.HostCommunication", v0},
      {"pandl.fault.InvalidArgument", F, "InvalidArgument", runtime, v0},
      {"pandl.fault.InvalidRequest", F, "InvalidRequest", runtime, v0},
      {"pandl.fault.InvalidType", F, "InvalidType", "pandl.fault.InvalidRequest", v0},
      {"pandl.fault.ManagedObjectNotFound", F, "ManagedObjectNotFound", runtime, v0},
      {"pandl.fault.MethodNotFound", F, "MethodNotFound", "pandl.fault.InvalidRequest", v0},
      {"pandl.fault.NotImplemented", F, "NotImplemented", runtime, v0},
      {"pandl.fault.NotSupported", F, "NotSupported", runtime, v0},
      {"pandl.fault.RequestCanceled", F, "RequestCanceled", runtime, v0},
      {"pandl.fault.SecurityError", F, "SecurityError", runtime, v0},
      {"pandl.fault.SystemError", F, "SystemError", runtime, v0},
      {"pandl.fault.UnexpectedFault", F, "UnexpectedFault", runtime, v0},
      {"pandl.infra.PandlNs.ReleaseList", D, "InfraPandlNsReleaseList", data, infra},
      {"pandl.infra.PandlNs.ApiCapabilities", D, "InfraPandlNsApiCapabilities", "pandl.infra.PandlNs.ReleaseList",
       infra},
      {"pandl.infra.PandlNs.CommonCapabilities", D, "InfraPandlNsCommonCapabilities", data, infra},
      {"pandl.infra.PandlNs0.VersionId", D, "InfraPandlNs0VersionId", data, infra},
      {"pandl.infra.PandlNs0.SelectedVersions", D, "InfraPandlNs0SelectedVersions", data, infra},
      {"pandl.infra.PandlNs", M, "InfraPandlNs", managed, infra},
      {"pandl.infra.PandlNs0", M, "InfraPandlNs0", managed, infra},
      {"pandl.query.InvalidCollectorVersion", F, "InvalidCollectorVersion", "pandl.MethodFault", query1},
      {"pandl.query.InvalidProperty", F, "InvalidProperty", "pandl.MethodFault", query1},
      {"pandl.query.PropertyCollector.FilterSpec", D, "PropertyFilterSpec", data, query1},
      {"pandl.query.PropertyCollector.PropertySpec", D, "PropertySpec", data, query1},
      {"pandl.query.PropertyCollector.ObjectSpec", D, "ObjectSpec", data, query1},
      {"pandl.query.PropertyCollector.SelectionSpec", D, "SelectionSpec", data, query1},
      {"pandl.query.PropertyCollector.TraversalSpec", D, "TraversalSpec", "pandl.query.PropertyCollector.SelectionSpec",
       query1},
      {"pandl.query.PropertyCollector.ObjectContent", D, "ObjectContent", data, query1},
      {"pandl.query.PropertyCollector.UpdateSet", D, "UpdateSet", data, query1},
      {"pandl.query.PropertyCollector.FilterUpdate", D, "PropertyFilterUpdate", data, query1},
      {"pandl.query.PropertyCollector.ObjectUpdate", D, "ObjectUpdate", data, query1},
      {"pandl.query.PropertyCollector.Change", D, "PropertyChange", data, query1},
      {"pandl.query.PropertyCollector.MissingProperty", D, "MissingProperty", data, query1},
      {"pandl.query.PropertyCollector.MissingObject", D, "MissingObject", data, query1},
      {"pandl.query.PropertyCollector.WaitOptions", D, "WaitOptions", data, query3},
      {"pandl.query.PropertyCollector.RetrieveOptions", D, "RetrieveOptions", data, query3},
      {"pandl.query.PropertyCollector.RetrieveResult", D, "RetrieveResult", data, query3},
      {"pandl.query.PropertyCollector.ObjectUpdate.Kind", E, "ObjectUpdateKind", nullptr, query1},
      {"pandl.query.PropertyCollector.Change.Op", E, "PropertyChangeOp", nullptr, query1},
      {"pandl.query.PropertyCollector", M, "PropertyCollector", managed, query1},
      {"pandl.query.PropertyCollector.Filter", M, "PropertyFilter", managed, query1},
      {"pandl.reflect.DynamicTypeManager.Annotation", D, "DynamicTypeMgrAnnotation", data, reflect},
      {"pandl.reflect.DynamicTypeManager.PropertyTypeInfo", D, "DynamicTypeMgrPropertyTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.DataTypeInfo", D, "DynamicTypeMgrDataTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.ParamTypeInfo", D, "DynamicTypeMgrParamTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.MethodTypeInfo", D, "DynamicTypeMgrMethodTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.ManagedTypeInfo", D, "DynamicTypeMgrManagedTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.EnumTypeInfo", D, "DynamicTypeEnumTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.AllTypeInfo", D, "DynamicTypeMgrAllTypeInfo", data, reflect},
      {"pandl.reflect.DynamicTypeManager.MoInstance", D, "DynamicTypeMgrMoInstance", data, reflect},
      {"pandl.reflect.DynamicTypeManager.FilterSpec", D, "DynamicTypeMgrFilterSpec", data, reflect},
      {"pandl.reflect.DynamicTypeManager.TypeFilterSpec", D, "DynamicTypeMgrTypeFilterSpec",
       "pandl.reflect.DynamicTypeManager.FilterSpec", reflect},
      {"pandl.reflect.DynamicTypeManager.MoFilterSpec", D, "DynamicTypeMgrMoFilterSpec",
       "pandl.reflect.DynamicTypeManager.FilterSpec", reflect},
      {"pandl.reflect.ManagedMethodExecuter.SoapArgument", D, "ReflectManagedMethodExecuterSoapArgument", data,
       reflect},
      {"pandl.reflect.ManagedMethodExecuter.SoapFault", D, "ReflectManagedMethodExecuterSoapFault", data, reflect},
      {"pandl.reflect.ManagedMethodExecuter.SoapResult", D, "ReflectManagedMethodExecuterSoapResult", data, reflect},
      {"pandl.reflect.DynamicTypeManager.PropertyTypeInfo.AnnotationType", E,
       "DynamicTypeMgrPropertyTypeInfoAnnotationType", nullptr, reflect},
      {"pandl.reflect.DynamicTypeManager.ParamTypeInfo.AnnotationType", E, "DynamicTypeMgrParamTypeInfoAnnotationType",
       nullptr, reflect},
      {"pandl.reflect.DynamicTypeManager.MethodTypeInfo.AnnotationType", E,
       "DynamicTypeMgrMethodTypeInfoAnnotationType", nullptr, reflect},
      {"pandl.reflect.DynamicTypeManager", M, "InternalDynamicTypeManager", managed, reflect},
      {"pandl.reflect.ManagedMethodExecuter", M, "ReflectManagedMethodExecuter", managed, reflect},
   };
   size_t coreTypes = 0;
   for (const std::string& registration : PandlTest::CoreRegistrations()) {
      coreTypes += PandlTest::TypesOf(registration).size();
   }
   EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), coreTypes);
   for (const Case& c : cases) {
      Plexo::Type* type = Plexo::TypeMap::GetType(c.name);
      EXPECT_EQ(c.kind, type->GetKind()) << c.name;
      EXPECT_EQ(c.wire, type->GetWsdlName()) << c.name;
      EXPECT_EQ(c.version, type->GetVersion()->GetName()) << c.name;
      if (c.base == nullptr) {
         EXPECT_EQ(nullptr, type->GetBaseType()) << c.name;
      } else {
         ASSERT_NE(nullptr, type->GetBaseType()) << c.name;
         EXPECT_EQ(c.base, type->GetBaseType()->GetName()) << c.name;
      }
   }
   // Two registrations share the key "pandl": five base types and the faults.
   EXPECT_EQ(5u, PandlTest::TypesOf("pandl").size());
   EXPECT_EQ(14u, PandlTest::TypesOf("pandl.fault").size());
   EXPECT_TRUE(PandlTest::OwnRecords(DataType("pandl.DynamicData")).empty());
   EXPECT_TRUE(DataType("pandl.DynamicData")->GetPropertyList().empty());
   EXPECT_EQ("anyType[]", DataType("pandl.DynamicArray")->FindProperty("val")->GetType()->GetName());
   EXPECT_FALSE(DataType("pandl.DynamicArray")->FindProperty("val")->IsOptional());
}

TEST_F(CorePandlPackagesTest, EnumerationValuesInIndexOrder)
{
   struct Case {
      const char* name;
      std::vector<std::string> values;
   };
   const Case cases[] = {
      {"pandl.query.PropertyCollector.ObjectUpdate.Kind", {"modify", "enter", "leave"}},
      {"pandl.query.PropertyCollector.Change.Op", {"add", "remove", "assign", "indirectRemove"}},
      {"pandl.reflect.DynamicTypeManager.PropertyTypeInfo.AnnotationType", {"optional", "readonly", "linkable", "link"}},
      {"pandl.reflect.DynamicTypeManager.ParamTypeInfo.AnnotationType", {"optional", "secret"}},
      {"pandl.reflect.DynamicTypeManager.MethodTypeInfo.AnnotationType", {"internal"}},
   };
   for (const Case& c : cases) {
      Plexo::EnumType* type = PandlTest::EnumTypeNamed(c.name);
      EXPECT_EQ(c.values, type->GetValueNames()) << c.name;
      for (size_t i = 0; i < c.values.size(); ++i) {
         EXPECT_EQ(static_cast<int32_t>(i), type->GetValueIndex(c.values[i])) << c.name;
      }
   }
}

TEST_F(CorePandlPackagesTest, MethodsWithTheirWireNamesPrivilegesAndFlags)
{
   struct Case {
      const char* type;
      const char* method;
      const char* wire;
      const char* privilege;
      bool internal;
      size_t parameters;
      const char* result;
      const char* since;
   };
   const char* const query1 = "pandl.query.version.version1";
   const char* const query3 = "pandl.query.version.version3";
   const char* const infra = "pandl.infra.version.version1";
   const char* const reflect = "pandl.reflect.version.version1";
   const char* const collector = "pandl.query.PropertyCollector";
   const Case cases[] = {
      {"pandl.infra.PandlNs", "selectRelease", "SelectRelease", "System.Anonymous", false, 1, "string", infra},
      {"pandl.infra.PandlNs", "selectCapabilities", "SelectCapabilities", "System.Anonymous", true, 1,
       "pandl.infra.PandlNs.CommonCapabilities", infra},
      {"pandl.infra.PandlNs0", "selectCommonVersions", "SelectCommonVersions", "System.Anonymous", false, 1,
       "pandl.infra.PandlNs0.SelectedVersions", infra},
      {collector, "createFilter", "CreateFilter", "System.View", false, 2, "pandl.query.PropertyCollector.Filter",
       query1},
      {collector, "retrieveContents", "RetrieveProperties", "System.Anonymous", false, 1,
       "pandl.query.PropertyCollector.ObjectContent[]", query1},
      {collector, "checkForUpdates", "CheckForUpdates", "System.View", false, 1,
       "pandl.query.PropertyCollector.UpdateSet", query1},
      {collector, "waitForUpdates", "WaitForUpdates", "System.View", false, 1,
       "pandl.query.PropertyCollector.UpdateSet", query1},
      {collector, "cancelWaitForUpdates", "CancelWaitForUpdates", "System.View", false, 0, nullptr, query1},
      {collector, "waitForUpdatesEx", "WaitForUpdatesEx", "System.View", false, 2,
       "pandl.query.PropertyCollector.UpdateSet", query3},
      {collector, "retrievePropertiesEx", "RetrievePropertiesEx", "System.Anonymous", false, 2,
       "pandl.query.PropertyCollector.RetrieveResult", query3},
      {collector, "continueRetrievePropertiesEx", "ContinueRetrievePropertiesEx", "System.Read", false, 1,
       "pandl.query.PropertyCollector.RetrieveResult", query3},
      {collector, "cancelRetrievePropertiesEx", "CancelRetrievePropertiesEx", "System.Read", false, 1, nullptr, query3},
      {collector, "createPropertyCollector", "CreatePropertyCollector", "System.View", false, 0, collector, query3},
      {collector, "destroy", "DestroyPropertyCollector", "System.View", false, 0, nullptr, query3},
      {"pandl.query.PropertyCollector.Filter", "destroy", "DestroyPropertyFilter", "", false, 0, nullptr, query1},
      {"pandl.reflect.DynamicTypeManager", "queryTypeInfo", "DynamicTypeMgrQueryTypeInfo", "System.Read", true, 1,
       "pandl.reflect.DynamicTypeManager.AllTypeInfo", reflect},
      {"pandl.reflect.DynamicTypeManager", "queryMoInstances", "DynamicTypeMgrQueryMoInstances", "System.Read", true,
       1, "pandl.reflect.DynamicTypeManager.MoInstance[]", reflect},
      {"pandl.reflect.ManagedMethodExecuter", "executeSoap", "ExecuteSoap", "dynamic", true, 4,
       "pandl.reflect.ManagedMethodExecuter.SoapResult", reflect},
      {"pandl.reflect.ManagedMethodExecuter", "fetchSoap", "FetchSoap", "dynamic", true, 3,
       "pandl.reflect.ManagedMethodExecuter.SoapResult", reflect},
   };
   size_t methods = 0;
   for (const char* name : {"pandl.infra.PandlNs", "pandl.infra.PandlNs0", "pandl.query.PropertyCollector",
                            "pandl.query.PropertyCollector.Filter", "pandl.reflect.DynamicTypeManager",
                            "pandl.reflect.ManagedMethodExecuter"}) {
      methods += PandlTest::OwnMethods(ManagedType(name)).size();
   }
   EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), methods);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.method);
      ManagedObjectType* type = ManagedType(c.type);
      Plexo::ManagedMethodImpl* method = type->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      EXPECT_EQ(type, method->GetDeclaringType());
      EXPECT_EQ(c.wire, method->GetWsdlName());
      EXPECT_EQ(c.privilege, method->GetPrivId(type));
      EXPECT_EQ(c.internal, method->IsInternal());
      EXPECT_FALSE(method->IsTask());
      EXPECT_EQ(c.parameters, method->GetParameters().size());
      EXPECT_EQ(c.since, method->GetVersion()->GetName());
      std::vector<Plexo::DataObjectType*> faults;
      method->GetFaults(faults);
      if (c.result == nullptr) {
         EXPECT_EQ(nullptr, method->GetResult());
      } else {
         ASSERT_NE(nullptr, method->GetResult());
         EXPECT_EQ(c.result, method->GetResult()->GetType()->GetName());
      }
      for (const Plexo::DataField* parameter : method->GetParameters()) {
         EXPECT_EQ(method->GetVersion(), parameter->GetVersion()) << parameter->GetName();
      }
   }
   // The result record names the version of its type.
   auto* pandlNs = ManagedType("pandl.infra.PandlNs");
   EXPECT_EQ("pandl.version.version0", pandlNs->GetMethod("selectRelease")->GetResult()->GetVersion()->GetName());
   auto* collectorType = ManagedType(collector);
   EXPECT_EQ("pandl.query.version.version1",
             collectorType->GetMethod("waitForUpdatesEx")->GetResult()->GetVersion()->GetName());
   std::vector<Plexo::DataObjectType*> faults;
   collectorType->GetMethod("waitForUpdatesEx")->GetFaults(faults);
   ASSERT_EQ(1u, faults.size());
   EXPECT_EQ("pandl.query.InvalidCollectorVersion", faults[0]->GetName());
   faults.clear();
   collectorType->GetMethod("cancelRetrievePropertiesEx")->GetFaults(faults);
   ASSERT_EQ(1u, faults.size());
   EXPECT_EQ("pandl.query.InvalidProperty", faults[0]->GetName());
   // The property collector's managed properties.
   Plexo::ManagedPropertyImpl* filter = collectorType->FindProperty("filter");
   ASSERT_NE(nullptr, filter);
   EXPECT_EQ("pandl.query.PropertyCollector.Filter[]", filter->GetType()->GetName());
   EXPECT_EQ("System.View", filter->GetPrivId());
   EXPECT_EQ(7, filter->GetFlags());
   auto* filterType = ManagedType("pandl.query.PropertyCollector.Filter");
   EXPECT_EQ(4, filterType->FindProperty("spec")->GetFlags());
   EXPECT_EQ(4, filterType->FindProperty("partialUpdates")->GetFlags());
   EXPECT_NE(nullptr, filterType->GetMethod("IsPartialUpdates"));
}

TEST_F(CorePandlPackagesTest, FieldsOfALaterQueryVersion)
{
   struct Case {
      const char* type;
      const char* field;
   };
   Plexo::Version* version2 = FindVersion("pandl.query.version.version2");
   Plexo::Version* version3 = FindVersion("pandl.query.version.version3");
   for (const Case& c : {Case{"pandl.query.PropertyCollector.FilterSpec", "reportMissingObjectsInResults"},
                         Case{"pandl.query.PropertyCollector.UpdateSet", "truncated"}}) {
      Plexo::DataPropertyImpl* field = DataType(c.type)->FindProperty(c.field);
      ASSERT_NE(nullptr, field) << c.field;
      EXPECT_FALSE(field->IsVisibleIn(version2)) << c.field;
      EXPECT_TRUE(field->IsVisibleIn(version3)) << c.field;
      EXPECT_TRUE(field->IsOptional()) << c.field;
      EXPECT_TRUE(DataType(c.type)->GetVersion() == FindVersion("pandl.query.version.version1")) << c.type;
   }
   Plexo::DataPropertyImpl* obj = DataType("pandl.query.PropertyCollector.ObjectSpec")->FindProperty("obj");
   EXPECT_EQ("System.View", obj->GetPrivId());
   EXPECT_EQ("pandl.ManagedObject", obj->GetType()->GetName());
   EXPECT_EQ("", DataType("pandl.query.PropertyCollector.ObjectContent")->FindProperty("obj")->GetPrivId());
}

} // namespace
