#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexo/schema/Pandl/yox.h"
#include "plexo/schema/Pandl/yox.alarmTester.h"
#include "plexo/schema/Pandl/yox.bench.h"
#include "plexo/schema/Pandl/yox.brx.h"
#include "plexo/schema/Pandl/yox.dvsTester.h"
#include "plexo/schema/Pandl/yox.fault.h"
#include "plexo/schema/Pandl/yox.faultInjector.h"
#include "plexo/schema/Pandl/yox.hostPicker.h"
#include "plexo/schema/Pandl/yox.inMemLogBufferManager.h"
#include "plexo/schema/Pandl/yox.methodCounter.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "tests/pandl/IvexTestSupport.h"

namespace {

using Plexo::Type;

class YoxSchemaTotalsTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

struct Table {
   int data = 0;
   int enums = 0;
   int managed = 0;
};

Table TableOf(const std::string& registration)
{
   Table table;
   for (Type* type : PandlTest::TypesOf(registration)) {
      table.data += PandlTest::IsDataKind(type->GetKind()) ? 1 : 0;
      table.enums += type->GetKind() == Plexo::KIND_ENUM ? 1 : 0;
      table.managed += type->GetKind() == Plexo::KIND_MANAGED_OBJECT ? 1 : 0;
   }
   return table;
}

// The 42 callbacks of the host API's other registrations, the file-copy
// package and the management server's package, in registration order.
struct Row {
   const char* registration;
   int data;
   int enums;
   int managed;
};

const std::vector<Row>& Rows()
{
   static const std::vector<Row> rows = {
      {"ryx", 25, 4, 1},
      {"zeb.host", 534, 137, 55},
      {"zeb.cluster", 105, 25, 2},
      {"zeb.event", 454, 11, 2},
      {"zeb.option", 10, 1, 1},
      {"zeb.alarm", 19, 6, 2},
      {"zeb.scheduler", 14, 2, 2},
      {"zeb.view", 0, 0, 6},
      {"zeb.dvs", 157, 26, 4},
      {"zeb.vm.customization", 36, 2, 0},
      {"zeb.vm.check", 1, 1, 2},
      {"zeb.vApp", 19, 5, 0},
      {"zeb.profile", 48, 3, 3},
      {"zeb.profile.host", 75, 10, 3},
      {"zeb.profile.host.profileEngine", 10, 1, 3},
      {"zeb.profile.cluster", 5, 1, 2},
      {"zeb.ext", 5, 0, 0},
      {"zeb.storageBrx", 25, 6, 0},
      {"zeb.pomr", 8, 0, 0},
      {"zeb.lodex.cluster", 2, 0, 0},
      {"zeb.lodex.host", 19, 5, 0},
      {"zeb.ilmr", 35, 8, 2},
      {"zeb.ilmr.host", 0, 0, 2},
      {"zeb.encryption", 27, 3, 4},
      {"zeb.kirv", 15, 5, 2},
      {"zeb.deployment", 1, 0, 1},
      {"zeb.cdc", 3, 3, 1},
      {"zeb.recovery", 1, 1, 1},
      {"zeb.tenant", 0, 0, 1},
      {"zeb.net", 21, 5, 0},
      {"zeb.action", 7, 1, 0},
      {"yox", 2, 1, 5},
      {"yox.profiler", 5, 1, 3},
      {"yox.faultInjector", 10, 0, 1},
      {"yox.hostPicker", 0, 0, 1},
      {"yox.fault", 1, 0, 0},
      {"yox.alarmTester", 3, 0, 1},
      {"yox.bench", 0, 0, 1},
      {"yox.dvsTester", 0, 0, 1},
      {"yox.brx", 1, 1, 1},
      {"yox.inMemLogBufferManager", 0, 0, 1},
      {"yox.methodCounter", 1, 0, 1},
   };
   return rows;
}

TEST_F(YoxSchemaTotalsTest, EachCallbackReturnsItsTable)
{
   ASSERT_EQ(42u, Rows().size());
   std::vector<std::string> order;
   for (const Row& row : Rows()) {
      SCOPED_TRACE(row.registration);
      const Table table = TableOf(row.registration);
      EXPECT_EQ(row.data, table.data);
      EXPECT_EQ(row.enums, table.enums);
      EXPECT_EQ(row.managed, table.managed);
      order.push_back(row.registration);
   }
   // The registrations of the host API follow its core, fault and VM ones, in order.
   const std::vector<std::string>& zeb = PandlTest::ZebRegistrations();
   ASSERT_EQ(36u, zeb.size());
   EXPECT_EQ(std::vector<std::string>(zeb.begin() + 6, zeb.end()),
             std::vector<std::string>(order.begin() + 1, order.begin() + 31));
   // Counts the callbacks return for their tables.
   struct Count {
      const char* registration;
      int entries;
   };
   const Count counts[] = {{"zeb.host", 726}, {"zeb.event", 467}, {"ryx", 30}, {"yox", 8},
                           {"zeb.ext", 5},    {"zeb.pomr", 8},     {"zeb.lodex.cluster", 2}};
   for (const Count& c : counts) {
      EXPECT_EQ(static_cast<size_t>(c.entries), PandlTest::TypesOf(c.registration).size()) << c.registration;
   }
}

// The management server's tables through their accessors, slot by slot:
// data and fault types, then enumerations, then managed types.
TEST_F(YoxSchemaTotalsTest, YoxTablesInSlotOrder)
{
   struct Slot {
      Type* (*accessor)();
      const char* name;
   };
   const std::vector<std::vector<Slot>> tables = {
      {{&Yox::GetTraceResultType, "yox.DebugManager.TraceResult"},
       {&Yox::GetRelationEntryType, "yox.RelationshipManager.RelationEntry"},
       {&Yox::GetTagType, "yox.RelationshipManager.RelationEntry.Tag"},
       {&Yox::GetAlertManagerType, "yox.AlertManager"},
       {&Yox::GetDebugManagerType, "yox.DebugManager"},
       {&Yox::GetRelationshipManagerType, "yox.RelationshipManager"},
       {&Yox::GetSecurityManagerType, "yox.SecurityManager"},
       {&Yox::GetServiceInstanceType, "yox.ServiceInstance"}},
      {{&Yox::Profiler::GetMetadataType, "yox.profiler.Metadata"},
       {&Yox::Profiler::GetInfoType, "yox.profiler.Query.Info"},
       {&Yox::Profiler::GetNamesInfoType, "yox.profiler.Query.NamesInfo"},
       {&Yox::Profiler::GetRegexInfoType, "yox.profiler.Query.RegexInfo"},
       {&Yox::Profiler::GetQueryResultType, "yox.profiler.QueryResult"},
       {&Yox::Profiler::GetCounterTypeType, "yox.profiler.CounterType"},
       {&Yox::Profiler::GetProfilerType, "yox.profiler.Profiler"},
       {&Yox::Profiler::GetQueryType, "yox.profiler.Query"},
       {&Yox::Profiler::GetRegistryType, "yox.profiler.Registry"}},
      {{&Yox::FaultInjector::GetActionType, "yox.faultInjector.Action"},
       {&Yox::FaultInjector::GetCancelActionType, "yox.faultInjector.CancelAction"},
       {&Yox::FaultInjector::GetCrashActionType, "yox.faultInjector.CrashAction"},
       {&Yox::FaultInjector::GetExceptionActionType, "yox.faultInjector.ExceptionAction"},
       {&Yox::FaultInjector::GetFaultType, "yox.faultInjector.Fault"},
       {&Yox::FaultInjector::GetTargetType, "yox.faultInjector.Target"},
       {&Yox::FaultInjector::GetTaskTargetType, "yox.faultInjector.TaskTarget"},
       {&Yox::FaultInjector::GetTriggerType, "yox.faultInjector.Trigger"},
       {&Yox::FaultInjector::GetNameTargetType, "yox.faultInjector.NameTarget"},
       {&Yox::FaultInjector::GetProgressTriggerType, "yox.faultInjector.ProgressTrigger"},
       {&Yox::FaultInjector::GetFaultInjectionManagerType, "yox.faultInjector.FaultInjectionManager"}},
      {{&Yox::HostPicker::GetHostPickerManagerType, "yox.hostPicker.HostPickerManager"}},
      {{&Yox::Fault::GetSecurityConfigFaultType, "yox.fault.SecurityConfigFault"}},
      {{&Yox::AlarmTester::GetAlarmChangeInfoType, "yox.alarmTester.AlarmChangeInfo"},
       {&Yox::AlarmTester::GetAlarmGenerationInfoType, "yox.alarmTester.AlarmGenerationInfo"},
       {&Yox::AlarmTester::GetAlarmMetricRuntimeType, "yox.alarmTester.AlarmMetricRuntime"},
       {&Yox::AlarmTester::GetAlarmTestManagerType, "yox.alarmTester.AlarmTestManager"}},
      {{&Yox::Bench::GetBenchmarkManagerType, "yox.bench.BenchmarkManager"}},
      {{&Yox::DvsTester::GetDvsTestManagerType, "yox.dvsTester.DvsTestManager"}},
      {{&Yox::Brx::GetTrovFtVmPowerOnInfoType, "yox.brx.TrovFtVmPowerOnInfo"},
       {&Yox::Brx::GetDatastoreCorrelationTypeType, "yox.brx.BrxDebugManager.DatastoreCorrelationType"},
       {&Yox::Brx::GetBrxDebugManagerType, "yox.brx.BrxDebugManager"}},
      {{&Yox::InMemLogBufferManager::GetInMemLogBufferManagerType,
        "yox.inMemLogBufferManager.InMemLogBufferManager"}},
      {{&Yox::MethodCounter::GetMethodCountInfoType, "yox.methodCounter.MethodCountInfo"},
       {&Yox::MethodCounter::GetMethodCounterType, "yox.methodCounter.MethodCounter"}},
   };
   ASSERT_EQ(11u, tables.size());
   size_t total = 0;
   for (size_t t = 0; t < tables.size(); ++t) {
      const Row& row = Rows()[31 + t];
      SCOPED_TRACE(row.registration);
      ASSERT_EQ(static_cast<size_t>(row.data + row.enums + row.managed), tables[t].size());
      for (size_t slot = 0; slot < tables[t].size(); ++slot) {
         Type* type = tables[t][slot].accessor();
         ASSERT_NE(nullptr, type) << slot;
         EXPECT_EQ(Plexo::TypeMap::GetType(tables[t][slot].name), type) << slot;
         const int position = static_cast<int>(slot);
         if (position < row.data) {
            EXPECT_TRUE(PandlTest::IsDataKind(type->GetKind())) << type->GetName();
         } else if (position < row.data + row.enums) {
            EXPECT_EQ(Plexo::KIND_ENUM, type->GetKind()) << type->GetName();
         } else {
            EXPECT_EQ(Plexo::KIND_MANAGED_OBJECT, type->GetKind()) << type->GetName();
         }
      }
      total += tables[t].size();
   }
   EXPECT_EQ(42u, total);
}

// Registrations without data types hold managed types from slot 0; those
// with data types only count exactly their data types.
TEST_F(YoxSchemaTotalsTest, TablesWithOneKindOnly)
{
   for (const char* registration : {"zeb.view", "zeb.ilmr.host", "zeb.tenant", "yox.hostPicker", "yox.bench",
                                    "yox.dvsTester", "yox.inMemLogBufferManager"}) {
      const std::vector<Type*> types = PandlTest::TypesOf(registration);
      ASSERT_FALSE(types.empty()) << registration;
      for (Type* type : types) {
         EXPECT_EQ(Plexo::KIND_MANAGED_OBJECT, type->GetKind()) << type->GetName();
      }
   }
   for (const char* registration : {"zeb.ext", "zeb.pomr", "zeb.lodex.cluster"}) {
      const Table table = TableOf(registration);
      EXPECT_EQ(0, table.enums + table.managed) << registration;
      EXPECT_GT(table.data, 0) << registration;
   }
}

TEST_F(YoxSchemaTotalsTest, MethodTotals)
{
   int methods = 0;
   int tasks = 0;
   int internals = 0;
   for (const Row& row : Rows()) {
      for (Type* type : PandlTest::TypesOf(row.registration)) {
         if (type->GetKind() != Plexo::KIND_MANAGED_OBJECT) {
            continue;
         }
         const bool allInternal =
            type->GetName() == "yox.brx.BrxDebugManager" || type->GetName() == "yox.methodCounter.MethodCounter";
         for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(Plexo::NarrowToType<Plexo::ManagedObjectType>(type))) {
            ++methods;
            const std::string& wire = method->GetWsdlName();
            const bool task = wire.size() > 5 && wire.compare(wire.size() - 5, 5, "_Task") == 0;
            EXPECT_EQ(task, method->IsTask()) << method->GetFullName();
            tasks += method->IsTask() ? 1 : 0;
            internals += method->IsInternal() ? 1 : 0;
            if (allInternal) {
               EXPECT_TRUE(method->IsInternal()) << method->GetFullName();
            }
         }
      }
   }
   EXPECT_EQ(762, methods);
   // The records hold 119 methods whose wire names end in "_Task".
   EXPECT_EQ(119, tasks);
   EXPECT_EQ(260, internals);
}

// The whole schema: every registration loads and holds types.
TEST_F(YoxSchemaTotalsTest, FiftySixRegistrationsLoad)
{
   const std::vector<std::string> all = PandlTest::AllRegistrations();
   EXPECT_EQ(56u, all.size());
   EXPECT_EQ(5u, PandlTest::CoreRegistrations().size());
   EXPECT_EQ(36u, PandlTest::ZebRegistrations().size());
   size_t types = 0;
   for (const std::string& registration : all) {
      const size_t count = PandlTest::TypesOf(registration).size();
      EXPECT_GT(count, 0u) << registration;
      types += count;
   }
   size_t mapped = 0;
   Plexo::TypeMap::GetInstance()->ForEachType([&mapped](Type* type) {
      mapped += PandlTest::RegistrationOf(type).empty() ? 0 : 1;
   });
   EXPECT_EQ(mapped, types);
   for (const char* key : {"pandl", "pandl.infra", "pandl.query", "pandl.reflect", "zeb", "ryx", "yox", "yoxapi",
                           "ivex"}) {
      EXPECT_NE(nullptr, Plexo::NamespaceMap::GetInstance()->FindByPackageName(key)) << key;
   }
}

} // namespace
