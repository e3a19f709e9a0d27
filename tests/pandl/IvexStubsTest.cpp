// The six client stubs of the agent's own package: each operation in its
// interface slot, its method descriptor by table index, its boxed arguments,
// the conversion and checks of its answer.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/pandl/StubTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::Schema::OptionalValue;
using StubTest::Arg;
using StubTest::Bool;
using StubTest::Int;
using StubTest::Long;
using StubTest::Managed;
using StubTest::None;
using StubTest::Same;
using StubTest::TableMethod;
using StubTest::RecordingStubAdapter;
using StubTest::Text;

template <class Interface>
Interface* As(Lattix::Object* stub)
{
   return dynamic_cast<Interface*>(stub);
}

Ref<Plexo::MoRef> Reference(Plexo::Type* type, const std::string& id)
{
   return Plexo::MoRef::Create(Managed(type), id);
}

std::string Identity(const void* a, const void* b)
{
   return a == b ? "same" : "other";
}

class IvexStubsTest : public StubTest::StubFixture {};

// Every operation of the six stubs: each call reaches the adapter through
// InvokeAsTask with the method descriptor at its table index and its wire
// name; each answer comes back as the operation's result, and each operation
// sits in its interface slot (0 the type, 1 and 2 the stub base's, then the
// generated operations in declaration order).
TEST_F(IvexStubsTest, EveryOperationCallsItsMethodWithItsBoxedArguments)
{
   using Ivex::OvoService;
   const Lattix::System::DateTime now = Lattix::System::DateTime::FromMicros(1700000000123456, false);
   Ref<Plexo::MoRef> debugManager = Reference(Ivex::GetDebugManagerType(), "debug-1");
   Ref<Plexo::MoRef> profileManager = Reference(Ivex::GetProfileManagerType(), "profile-1");
   Ref<Plexo::MoRef> profiler = Reference(Yox::Profiler::GetProfilerType(), "profiler-1");
   Ref<Plexo::MoRef> logsvcManager = Reference(Ivex::GetLogsvcManagerType(), "logsvc-1");
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   Ref<Plexo::DataArray<Ivex::SlaveInfo>> slaves(Plexo::DataArray<Ivex::SlaveInfo>::Create());
   Ref<Plexo::Array<std::string>> vms(Plexo::Array<std::string>::FromList({"/vm/a.cfg", "/vm/b.cfg"}));
   Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> locked(Plexo::DataArray<Ivex::LockedDatastoreInfo>::Create());
   Ref<Plexo::DataArray<Zeb::Event::Event>> events(Plexo::DataArray<Zeb::Event::Event>::Create());
   Ref<Ivex::PlacementRequest> placement(Ivex::PlacementRequest::Create());
   Ref<Ivex::HostList> hostList(Ivex::HostList::Create());
   Ref<Ivex::VirtualMachineMetadata> metadata(Ivex::VirtualMachineMetadata::Create());
   Ref<Ivex::PlacementUpdate> update(Ivex::PlacementUpdate::Create());
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Ivex::ClusterInfo> clusterInfo(Ivex::ClusterInfo::Create());
   Ref<Ivex::KvStore> kvStore(Ivex::KvStore::Create());
   Ref<Ivex::DebugData> debugData(Ivex::DebugData::Create());
   Ref<Plexo::DataArray<Ivex::LogsvcManager::LogInfo>> loggers(Plexo::DataArray<Ivex::LogsvcManager::LogInfo>::Create());
   const OptionalValue<std::string> unset;
   const OptionalValue<std::string> host{"host-7", true};
   struct Case {
      const char* wire;
      Plexo::Type* (*type)();
      const char* stubClass;
      int32_t slot;
      const char* operation;
      int32_t tableIndex;
      std::function<std::string(Lattix::Object*)> call;
      std::vector<Arg> arguments;
      Ref<Any> answer;
      std::string result;
   };
   auto ovo = [](Lattix::Object* stub) { return As<OvoService>(stub); };
   const Case cases[] = {
      {"debugManager", &Ivex::GetOvoServiceType, "OvoServiceStub", 3, "GetDebugManager", 21,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetDebugManager().Get(), debugManager.Get()); }, {},
       Ref<Any>(debugManager.Get()), "same"},
      {"about", &Ivex::GetOvoServiceType, "OvoServiceStub", 4, "GetAbout", 22,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetAbout().Get(), about.Get()); }, {}, Ref<Any>(about.Get()),
       "same"},
      {"serverTime", &Ivex::GetOvoServiceType, "OvoServiceStub", 5, "GetServerTime", 23,
       [&](Lattix::Object* s) { return std::to_string(ovo(s)->GetServerTime().ToMicros()); }, {},
       Plexo::BoxValue(now), "1700000000123456"},
      {"slave", &Ivex::GetOvoServiceType, "OvoServiceStub", 6, "GetSlave", 24,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetSlave().Get(), slaves.Get()); }, {}, Ref<Any>(slaves.Get()),
       "same"},
      {"clusterState", &Ivex::GetOvoServiceType, "OvoServiceStub", 7, "GetClusterState", 25,
       [&](Lattix::Object* s) { return ovo(s)->GetClusterState(); }, {}, Plexo::BoxValue<std::string>("healthy"),
       "healthy"},
      {"protectedVm", &Ivex::GetOvoServiceType, "OvoServiceStub", 8, "GetProtectedVm", 26,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetProtectedVm().Get(), vms.Get()); }, {}, Ref<Any>(vms.Get()),
       "same"},
      {"vmUnprotectRequest", &Ivex::GetOvoServiceType, "OvoServiceStub", 9, "GetVmUnprotectRequest", 27,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetVmUnprotectRequest().Get(), vms.Get()); }, {},
       Ref<Any>(vms.Get()), "same"},
      {"lockedDatastore", &Ivex::GetOvoServiceType, "OvoServiceStub", 10, "GetLockedDatastore", 28,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetLockedDatastore().Get(), locked.Get()); }, {},
       Ref<Any>(locked.Get()), "same"},
      {"event", &Ivex::GetOvoServiceType, "OvoServiceStub", 11, "GetEvent", 29,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetEvent().Get(), events.Get()); }, {}, Ref<Any>(events.Get()),
       "same"},
      {"vmPlacementRequest", &Ivex::GetOvoServiceType, "OvoServiceStub", 12, "GetVmPlacementRequest", 30,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetVmPlacementRequest().Get(), placement.Get()); }, {},
       Ref<Any>(placement.Get()), "same"},
      {"profileManager", &Ivex::GetOvoServiceType, "OvoServiceStub", 13, "GetProfileManager", 31,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetProfileManager().Get(), profileManager.Get()); }, {},
       Ref<Any>(profileManager.Get()), "same"},
      {"profiler", &Ivex::GetOvoServiceType, "OvoServiceStub", 14, "GetProfiler", 32,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetProfiler().Get(), profiler.Get()); }, {},
       Ref<Any>(profiler.Get()), "same"},
      {"OvoServiceLogin", &Ivex::GetOvoServiceType, "OvoServiceStub", 15, "Login", 0,
       [&](Lattix::Object* s) {
          ovo(s)->Login("admin", "pw", 8182);
          return std::string();
       },
       {Text("admin"), Text("pw"), Int(8182)}, nullptr, ""},
      {"OvoServiceLogout", &Ivex::GetOvoServiceType, "OvoServiceStub", 16, "Logout", 1,
       [&](Lattix::Object* s) {
          ovo(s)->Logout();
          return std::string();
       },
       {}, nullptr, ""},
      {"SetHostList", &Ivex::GetOvoServiceType, "OvoServiceStub", 17, "SetHostList", 2,
       [&](Lattix::Object* s) {
          ovo(s)->SetHostList(hostList.Get(), host);
          return std::string();
       },
       {Same(hostList.Get()), Text("host-7")}, nullptr, ""},
      {"UpdateSuspendToMemoryVMsHAAttributes", &Ivex::GetOvoServiceType, "OvoServiceStub", 18,
       "UpdateSuspendToMemoryVMsHAAttributes", 3,
       [&](Lattix::Object* s) {
          ovo(s)->UpdateSuspendToMemoryVMsHAAttributes(vms.Get(), "host-2", 90, false);
          return std::string();
       },
       {Same(vms.Get()), Text("host-2"), Long(90), Bool(false)}, nullptr, ""},
      {"RetrieveHostList", &Ivex::GetOvoServiceType, "OvoServiceStub", 19, "RetrieveHostList", 4,
       [&](Lattix::Object* s) { return Identity(ovo(s)->RetrieveHostList().Get(), hostList.Get()); }, {},
       Ref<Any>(hostList.Get()), "same"},
      {"SetVmMetadata", &Ivex::GetOvoServiceType, "OvoServiceStub", 20, "SetVmMetadata", 5,
       [&](Lattix::Object* s) {
          ovo(s)->SetVmMetadata(metadata.Get());
          return std::string();
       },
       {Same(metadata.Get())}, nullptr, ""},
      {"SetPlacementUpdate", &Ivex::GetOvoServiceType, "OvoServiceStub", 21, "SetPlacementUpdate", 6,
       [&](Lattix::Object* s) {
          ovo(s)->SetPlacementUpdate(update.Get());
          return std::string();
       },
       {Same(update.Get())}, nullptr, ""},
      {"SetHeartBeat", &Ivex::GetOvoServiceType, "OvoServiceStub", 22, "SetHeartBeat", 7,
       [&](Lattix::Object* s) {
          ovo(s)->SetHeartBeat();
          return std::string();
       },
       {}, nullptr, ""},
      {"SetFallbackToSPE", &Ivex::GetOvoServiceType, "OvoServiceStub", 23, "SetFallbackToSPE", 8,
       [&](Lattix::Object* s) {
          ovo(s)->SetFallbackToSPE("no engine");
          return std::string();
       },
       {Text("no engine")}, nullptr, ""},
      {"SetClusterConfig", &Ivex::GetOvoServiceType, "OvoServiceStub", 24, "SetClusterConfig", 9,
       [&](Lattix::Object* s) {
          ovo(s)->SetClusterConfig(config.Get());
          return std::string();
       },
       {Same(config.Get())}, nullptr, ""},
      {"GetClusterConfigInfoEx", &Ivex::GetOvoServiceType, "OvoServiceStub", 25, "GetClusterConfigInfoEx", 10,
       [&](Lattix::Object* s) { return Identity(ovo(s)->GetClusterConfigInfoEx().Get(), config.Get()); }, {},
       Ref<Any>(config.Get()), "same"},
      {"RetrieveClusterInfo", &Ivex::GetOvoServiceType, "OvoServiceStub", 26, "RetrieveClusterInfo", 11,
       [&](Lattix::Object* s) { return Identity(ovo(s)->RetrieveClusterInfo().Get(), clusterInfo.Get()); }, {},
       Ref<Any>(clusterInfo.Get()), "same"},
      {"SetKvStore", &Ivex::GetOvoServiceType, "OvoServiceStub", 27, "SetKvStore", 12,
       [&](Lattix::Object* s) {
          ovo(s)->SetKvStore(kvStore.Get(), true);
          return std::string();
       },
       {Same(kvStore.Get()), Bool(true)}, nullptr, ""},
      {"DumpDebugInfo", &Ivex::GetOvoServiceType, "OvoServiceStub", 28, "DumpDebugInfo", 13,
       [&](Lattix::Object* s) {
          ovo(s)->DumpDebugInfo(unset);
          return std::string();
       },
       {None()}, nullptr, ""},
      {"MarkFT", &Ivex::GetOvoServiceType, "OvoServiceStub", 29, "MarkFT", 14,
       [&](Lattix::Object* s) {
          ovo(s)->MarkFT("/vm/ft.cfg");
          return std::string();
       },
       {Text("/vm/ft.cfg")}, nullptr, ""},
      {"MarkFTDone", &Ivex::GetOvoServiceType, "OvoServiceStub", 30, "MarkFTDone", 15,
       [&](Lattix::Object* s) {
          ovo(s)->MarkFTDone("/vm/ft.cfg");
          return std::string();
       },
       {Text("/vm/ft.cfg")}, nullptr, ""},
      {"SetDatastoreDisabled", &Ivex::GetOvoServiceType, "OvoServiceStub", 31, "SetDatastoreDisabled", 16,
       [&](Lattix::Object* s) {
          ovo(s)->SetDatastoreDisabled("/ulmo/volumes/ds1");
          return std::string();
       },
       {Text("/ulmo/volumes/ds1")}, nullptr, ""},
      {"UnsetDatastoreDisabled", &Ivex::GetOvoServiceType, "OvoServiceStub", 32, "UnsetDatastoreDisabled", 17,
       [&](Lattix::Object* s) {
          ovo(s)->UnsetDatastoreDisabled("/ulmo/volumes/ds1");
          return std::string();
       },
       {Text("/ulmo/volumes/ds1")}, nullptr, ""},
      {"MarkSGlissen", &Ivex::GetOvoServiceType, "OvoServiceStub", 33, "MarkSGlissen", 18,
       [&](Lattix::Object* s) {
          ovo(s)->MarkSGlissen("/vm/src.cfg");
          return std::string();
       },
       {Text("/vm/src.cfg")}, nullptr, ""},
      {"MarkSGlissenDone", &Ivex::GetOvoServiceType, "OvoServiceStub", 34, "MarkSGlissenDone", 19,
       [&](Lattix::Object* s) {
          ovo(s)->MarkSGlissenDone("/vm/src.cfg");
          return std::string();
       },
       {Text("/vm/src.cfg")}, nullptr, ""},
      {"OvoServiceShutdown", &Ivex::GetOvoServiceType, "OvoServiceStub", 35, "Shutdown", 20,
       [&](Lattix::Object* s) {
          ovo(s)->Shutdown();
          return std::string();
       },
       {}, nullptr, ""},

      {"EnableTag", &Ivex::GetDebugManagerType, "DebugManagerStub", 3, "EnableTag", 0,
       [&](Lattix::Object* s) {
          As<Ivex::DebugManager>(s)->EnableTag("tag-1", debugData.Get());
          return std::string();
       },
       {Text("tag-1"), Same(debugData.Get())}, nullptr, ""},
      {"DisableTag", &Ivex::GetDebugManagerType, "DebugManagerStub", 4, "DisableTag", 1,
       [&](Lattix::Object* s) {
          As<Ivex::DebugManager>(s)->DisableTag("tag-1");
          return std::string();
       },
       {Text("tag-1")}, nullptr, ""},
      {"IsTagEnabled", &Ivex::GetDebugManagerType, "DebugManagerStub", 5, "IsTagEnabled", 2,
       [&](Lattix::Object* s) { return std::string(As<Ivex::DebugManager>(s)->IsTagEnabled("tag-1") ? "yes" : "no"); },
       {Text("tag-1")}, Plexo::BoxValue<bool>(true), "yes"},
      {"GetTagData", &Ivex::GetDebugManagerType, "DebugManagerStub", 6, "GetTagData", 3,
       [&](Lattix::Object* s) { return Identity(As<Ivex::DebugManager>(s)->GetTagData("tag-1").Get(), debugData.Get()); },
       {Text("tag-1")}, Ref<Any>(debugData.Get()), "same"},
      {"Reset", &Ivex::GetDebugManagerType, "DebugManagerStub", 7, "Reset", 4,
       [&](Lattix::Object* s) {
          As<Ivex::DebugManager>(s)->Reset();
          return std::string();
       },
       {}, nullptr, ""},

      {"HaServiceLogin", &Ivex::GetHaServiceType, "HaServiceStub", 3, "Login", 0,
       [&](Lattix::Object* s) {
          As<Ivex::HaService>(s)->Login("admin", "pw");
          return std::string();
       },
       {Text("admin"), Text("pw")}, nullptr, ""},
      {"HaServiceLogout", &Ivex::GetHaServiceType, "HaServiceStub", 4, "Logout", 1,
       [&](Lattix::Object* s) {
          As<Ivex::HaService>(s)->Logout();
          return std::string();
       },
       {}, nullptr, ""},
      {"HaServiceDumpDebugInfo", &Ivex::GetHaServiceType, "HaServiceStub", 5, "DumpDebugInfo", 2,
       [&](Lattix::Object* s) {
          As<Ivex::HaService>(s)->DumpDebugInfo(OptionalValue<std::string>{"/tmp/dump", true});
          return std::string();
       },
       {Text("/tmp/dump")}, nullptr, ""},

      {"SetLogLevel", &Ivex::GetLogsvcManagerType, "LogsvcManagerStub", 3, "SetLogLevel", 0,
       [&](Lattix::Object* s) {
          As<Ivex::LogsvcManager>(s)->SetLogLevel("Ovo", "verbose", true);
          return std::string();
       },
       {Text("Ovo"), Text("verbose"), Bool(true)}, nullptr, ""},
      {"GetLoggers", &Ivex::GetLogsvcManagerType, "LogsvcManagerStub", 4, "GetLoggers", 1,
       [&](Lattix::Object* s) { return Identity(As<Ivex::LogsvcManager>(s)->GetLoggers("Ovo").Get(), loggers.Get()); },
       {Text("Ovo")}, Ref<Any>(loggers.Get()), "same"},

      {"Enable", &Ivex::GetProfileManagerType, "ProfileManagerStub", 3, "Enable", 0,
       [&](Lattix::Object* s) {
          As<Ivex::ProfileManager>(s)->Enable();
          return std::string();
       },
       {}, nullptr, ""},
      {"Disable", &Ivex::GetProfileManagerType, "ProfileManagerStub", 4, "Disable", 1,
       [&](Lattix::Object* s) {
          As<Ivex::ProfileManager>(s)->Disable();
          return std::string();
       },
       {}, nullptr, ""},
      {"IsEnabled", &Ivex::GetProfileManagerType, "ProfileManagerStub", 5, "IsEnabled", 2,
       [&](Lattix::Object* s) { return std::string(As<Ivex::ProfileManager>(s)->IsEnabled() ? "yes" : "no"); }, {},
       Plexo::BoxValue<bool>(false), "no"},
      {"Clear", &Ivex::GetProfileManagerType, "ProfileManagerStub", 6, "Clear", 3,
       [&](Lattix::Object* s) {
          As<Ivex::ProfileManager>(s)->Clear();
          return std::string();
       },
       {}, nullptr, ""},

      {"logsvcManager", &Ivex::GetServiceInstanceType, "ServiceInstanceStub", 3, "GetLogsvcManager", 2,
       [&](Lattix::Object* s) {
          return Identity(As<Ivex::ServiceInstance>(s)->GetLogsvcManager().Get(), logsvcManager.Get());
       },
       {}, Ref<Any>(logsvcManager.Get()), "same"},
      {"IvexRefresh", &Ivex::GetServiceInstanceType, "ServiceInstanceStub", 4, "Refresh", 0,
       [&](Lattix::Object* s) {
          As<Ivex::ServiceInstance>(s)->Refresh(OptionalValue<std::string>{"hostagent", true});
          return std::string();
       },
       {Text("hostagent")}, nullptr, ""},
      {"Shutdown", &Ivex::GetServiceInstanceType, "ServiceInstanceStub", 5, "Shutdown", 1,
       [&](Lattix::Object* s) {
          As<Ivex::ServiceInstance>(s)->Shutdown();
          return std::string();
       },
       {}, nullptr, ""},
   };
   const StubTest::GeneratedSchema& generated = StubTest::GeneratedSchema::Get();
   ASSERT_EQ(0, generated.status()) << generated.output();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.wire);
      Plexo::Type* type = c.type();
      Ref<Lattix::Object> stub = MakeStub(type);
      ASSERT_NE(nullptr, stub.Get());
      adapter_->ClearCalls();
      adapter_->AnswerOthers(c.answer.Get());
      EXPECT_EQ(c.result, c.call(stub.Get()));
      RecordingStubAdapter::Call call = OnlyCall();
      EXPECT_EQ("InvokeAsTask", call.operation);
      EXPECT_EQ(TableMethod(type, c.tableIndex), call.method);
      ASSERT_NE(nullptr, call.method);
      // A property by its name, a method by its wire name.
      EXPECT_EQ(c.wire, call.method->GetProperty() != nullptr ? call.method->GetProperty()->GetName()
                                                                : call.method->GetWsdlName());
      EXPECT_EQ(std::islower(static_cast<unsigned char>(c.wire[0])) != 0, call.method->GetProperty() != nullptr);
      EXPECT_EQ(type, call.method->GetDeclaringType());
      EXPECT_TRUE(StubTest::ArgumentsAre(c.arguments, call.arguments));
      // Slots 0 to 2 are the type's and the stub base's; the generated
      // operations follow in declaration order.
      const std::vector<std::string> operations = generated.StubOperations("ivex.h", c.stubClass);
      ASSERT_LT(static_cast<size_t>(c.slot - 3), operations.size());
      EXPECT_EQ(c.operation, operations[c.slot - 3]);
   }
   // Every generated operation of the six stubs is in the table.
   size_t declared = 0;
   for (const char* stubClass :
        {"OvoServiceStub", "DebugManagerStub", "HaServiceStub", "LogsvcManagerStub", "ProfileManagerStub",
         "ServiceInstanceStub"}) {
      declared += generated.StubOperations("ivex.h", stubClass).size();
   }
   EXPECT_EQ(sizeof cases / sizeof cases[0], declared);
   EXPECT_EQ(50u, declared);
}

// Unset optional texts, longs and shared booleans, arrays the server did not
// send, answers of another type, and a missing boolean, text or date and time.
TEST_F(IvexStubsTest, EdgeCasesOfArgumentsAndAnswers)
{
   using Ivex::OvoService;
   Ref<Ivex::HostList> hostList(Ivex::HostList::Create());
   Ref<Ivex::ClusterInfo> clusterInfo(Ivex::ClusterInfo::Create());
   struct Case {
      const char* name;
      Plexo::Type* (*type)();
      Ref<Any> answer;
      std::function<std::string(Lattix::Object*)> call;
      std::vector<Arg> arguments;
      std::string outcome;  // the result's text, or the exception's class and message
   };
   auto ovo = [](Lattix::Object* stub) { return As<OvoService>(stub); };
   auto length = [](const Plexo::Collection* array) {
      return array == nullptr ? std::string("null") : "length " + std::to_string(array->GetLength());
   };
   const Case cases[] = {
      {"SetHostList without hostId sends it empty", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) {
          ovo(s)->SetHostList(hostList.Get(), {});
          return std::string();
       },
       {Same(hostList.Get()), None()}, ""},
      {"SetHostList with hostId boxes it", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) {
          ovo(s)->SetHostList(hostList.Get(), OptionalValue<std::string>{"host-3", true});
          return std::string();
       },
       {Same(hostList.Get()), Text("host-3")}, ""},
      {"SetHostList with no list sends none", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) {
          ovo(s)->SetHostList(nullptr, {});
          return std::string();
       },
       {None(), None()}, ""},
      {"timeoutSecs as a long, clearFailoverDelay the shared true", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) {
          ovo(s)->UpdateSuspendToMemoryVMsHAAttributes(nullptr, "h", 5000000000LL, true);
          return std::string();
       },
       {None(), Text("h"), Long(5000000000LL), Bool(true)}, ""},
      {"protectedVm with no answer is an empty text array", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return length(ovo(s)->GetProtectedVm().Get()); }, {}, "length 0"},
      {"slave with no answer is an empty array", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return length(ovo(s)->GetSlave().Get()); }, {}, "length 0"},
      {"lockedDatastore with no answer is an empty array", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return length(ovo(s)->GetLockedDatastore().Get()); }, {}, "length 0"},
      {"GetLoggers with no answer is an empty array", &Ivex::GetLogsvcManagerType, nullptr,
       [&](Lattix::Object* s) { return length(As<Ivex::LogsvcManager>(s)->GetLoggers("").Get()); }, {Text("")},
       "length 0"},
      {"RetrieveHostList answered with a cluster info", &Ivex::GetOvoServiceType, Ref<Any>(clusterInfo.Get()),
       [&](Lattix::Object* s) { return Identity(ovo(s)->RetrieveHostList().Get(), nullptr); }, {},
       "TypeMismatchException: Type Mismatch: expected: ivex.HostList, found: ivex.ClusterInfo"},
      {"RetrieveHostList with no answer stays none", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return Identity(ovo(s)->RetrieveHostList().Get(), nullptr); }, {}, "same"},
      {"protectedVm answered with a slave array", &Ivex::GetOvoServiceType,
       Ref<Any>(Plexo::DataArray<Ivex::SlaveInfo>::Create()),
       [&](Lattix::Object* s) { return length(ovo(s)->GetProtectedVm().Get()); }, {},
       "TypeMismatchException: Type Mismatch: expected: *"},
      {"IsTagEnabled with no answer", &Ivex::GetDebugManagerType, nullptr,
       [&](Lattix::Object* s) { return std::to_string(As<Ivex::DebugManager>(s)->IsTagEnabled("t")); }, {Text("t")},
       "NotInitializedException: Not initialized: ivex.DebugManager.isTagEnabled result"},
      {"IsEnabled with no answer", &Ivex::GetProfileManagerType, nullptr,
       [&](Lattix::Object* s) { return std::to_string(As<Ivex::ProfileManager>(s)->IsEnabled()); }, {},
       "NotInitializedException: Not initialized: ivex.ProfileManager.isEnabled result"},
      {"clusterState with no answer", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return ovo(s)->GetClusterState(); }, {},
       "NotInitializedException: Not initialized: ivex.OvoService.GetClusterState clusterState"},
      {"serverTime with no answer", &Ivex::GetOvoServiceType, nullptr,
       [&](Lattix::Object* s) { return std::to_string(ovo(s)->GetServerTime().ToMicros()); }, {},
       "NotInitializedException: Not initialized: ivex.OvoService.GetServerTime serverTime"},
      {"IsTagEnabled answered with a text", &Ivex::GetDebugManagerType, Plexo::BoxValue<std::string>("true"),
       [&](Lattix::Object* s) { return std::to_string(As<Ivex::DebugManager>(s)->IsTagEnabled("t")); }, {Text("t")},
       "TypeMismatchException: Type Mismatch: expected: *"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Lattix::Object> stub = MakeStub(c.type());
      adapter_->ClearCalls();
      adapter_->AnswerOthers(c.answer.Get());
      std::string outcome;
      try {
         outcome = c.call(stub.Get());
      } catch (const Lattix::TypeMismatchException& error) {
         outcome = std::string("TypeMismatchException: ") + error.what();
      } catch (const Lattix::NotInitializedException& error) {
         outcome = std::string("NotInitializedException: ") + error.what();
      }
      if (!c.outcome.empty() && c.outcome.back() == '*') {
         EXPECT_EQ(0u, outcome.find(c.outcome.substr(0, c.outcome.size() - 1))) << outcome;
      } else {
         EXPECT_EQ(c.outcome, outcome);
      }
      EXPECT_TRUE(StubTest::ArgumentsAre(c.arguments, OnlyCall().arguments));
   }
}

// A method without a result goes through Plexo::Stub::InvokeVoidMethod, which
// takes an answer carrying a value for a broken one.
TEST_F(IvexStubsTest, AVoidOperationAnsweredWithAValueIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   struct Case {
      Plexo::Type* (*type)();
      std::function<void(Lattix::Object*)> call;
   };
   const Case cases[] = {
      {&Ivex::GetOvoServiceType, [](Lattix::Object* s) { As<Ivex::OvoService>(s)->SetHeartBeat(); }},
      {&Ivex::GetDebugManagerType, [](Lattix::Object* s) { As<Ivex::DebugManager>(s)->Reset(); }},
      {&Ivex::GetHaServiceType, [](Lattix::Object* s) { As<Ivex::HaService>(s)->Logout(); }},
      {&Ivex::GetLogsvcManagerType,
       [](Lattix::Object* s) { As<Ivex::LogsvcManager>(s)->SetLogLevel("a", "b", false); }},
      {&Ivex::GetProfileManagerType, [](Lattix::Object* s) { As<Ivex::ProfileManager>(s)->Clear(); }},
      {&Ivex::GetServiceInstanceType, [](Lattix::Object* s) { As<Ivex::ServiceInstance>(s)->Shutdown(); }},
   };
   adapter_->AnswerOthers(Plexo::BoxValue<int32_t>(1).Get());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type()->GetName());
      Ref<Lattix::Object> stub = MakeStub(c.type());
      OVO_EXPECT_PANIC(c.call(stub.Get()), "ASSERT plexo/rpc/client/StubImpl.cpp");
   }
}

} // namespace
