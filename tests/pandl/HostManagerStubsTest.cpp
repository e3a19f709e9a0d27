// The stubs of the eight host managers the agent holds: the place of each
// operation counted from 1 (three of every stub, three more on an extensible
// object, then the type's property getters and methods in record order), and
// the method each operation reaches with its arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/pandl/StubTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::Schema::OptionalValue;
using StubTest::Arg;
using StubTest::Int;
using StubTest::Long;
using StubTest::Managed;
using StubTest::None;
using StubTest::RecordingStubAdapter;
using StubTest::Same;
using StubTest::Text;

template <class Interface>
Interface* As(Lattix::Object* stub)
{
   return dynamic_cast<Interface*>(stub);
}

class HostManagerStubsTest : public StubTest::StubFixture {};

TEST_F(HostManagerStubsTest, EachOperationHoldsItsPlaceAndCallsItsOwnMethod)
{
   using Zeb::Host::DatastoreSystem;
   using Zeb::Host::FaultToleranceManager;
   using Zeb::Host::FirewallSystem;
   using Zeb::Host::FirmwareSystem;
   using Zeb::Host::MemoryManagerSystem;
   using Zeb::Host::NetworkSystem;
   using Zeb::Host::ServiceSystem;
   using Zeb::Host::SystemDebugManager;
   Plexo::Type* (*const extensible)() = &Zeb::GetExtensibleManagedObjectType;
   Ref<Plexo::MoRef> vm = Plexo::MoRef::Create(Managed(Zeb::GetVirtualMachineType()), "vm-12");
   Ref<Plexo::MoRef> datastore = Plexo::MoRef::Create(Managed(Zeb::GetDatastoreType()), "ds-3");
   Ref<Plexo::Array<std::string>> vmIds(Plexo::Array<std::string>::FromList({"12", "13"}));
   Ref<Zeb::Host::FirewallInfo::DefaultPolicy> policy(Zeb::Host::FirewallInfo::DefaultPolicy::Create());
   struct Case {
      const char* stubClass;
      Plexo::Type* (*type)();
      int32_t operationNumber;
      const char* operation;
      Plexo::Type* (*declaringType)();
      const char* member;  // property or method name of the declaring type
      std::function<void(Lattix::Object*)> call;
      std::vector<Arg> arguments;
   };
   const Case cases[] = {
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 4, "GetValue", extensible, "value",
       [](Lattix::Object* s) { As<FirewallSystem>(s)->GetValue(); }, {}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 5, "GetAvailableField", extensible, "availableField",
       [](Lattix::Object* s) { As<FirewallSystem>(s)->GetAvailableField(); }, {}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 6, "SetCustomValue", extensible, "setCustomValue",
       [](Lattix::Object* s) { As<FirewallSystem>(s)->SetCustomValue("k", "v"); }, {Text("k"), Text("v")}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 7, "GetFirewallInfo",
       &Zeb::Host::GetFirewallSystemType, "firewallInfo",
       [](Lattix::Object* s) { As<FirewallSystem>(s)->GetFirewallInfo(); }, {}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 8, "UpdateDefaultPolicy",
       &Zeb::Host::GetFirewallSystemType, "updateDefaultPolicy",
       [&](Lattix::Object* s) { As<FirewallSystem>(s)->UpdateDefaultPolicy(policy.Get()); }, {Same(policy.Get())}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 9, "EnableRuleset", &Zeb::Host::GetFirewallSystemType,
       "enableRuleset", [](Lattix::Object* s) { As<FirewallSystem>(s)->EnableRuleset("ovo"); }, {Text("ovo")}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 10, "DisableRuleset",
       &Zeb::Host::GetFirewallSystemType, "disableRuleset",
       [](Lattix::Object* s) { As<FirewallSystem>(s)->DisableRuleset("ovo"); }, {Text("ovo")}},
      {"FirewallSystemStub", &Zeb::Host::GetFirewallSystemType, 12, "Refresh", &Zeb::Host::GetFirewallSystemType,
       "refresh", [](Lattix::Object* s) { As<FirewallSystem>(s)->Refresh(); }, {}},

      {"ServiceSystemStub", &Zeb::Host::GetServiceSystemType, 7, "GetServiceInfo", &Zeb::Host::GetServiceSystemType,
       "serviceInfo", [](Lattix::Object* s) { As<ServiceSystem>(s)->GetServiceInfo(); }, {}},
      {"ServiceSystemStub", &Zeb::Host::GetServiceSystemType, 13, "Refresh", &Zeb::Host::GetServiceSystemType,
       "refresh", [](Lattix::Object* s) { As<ServiceSystem>(s)->Refresh(); }, {}},

      // On pandl.ManagedObject: operation 4 is the type's own first member.
      {"FirmwareSystemStub", &Zeb::Host::GetFirmwareSystemType, 4, "ResetToFactoryDefaults",
       &Zeb::Host::GetFirmwareSystemType, "resetToFactoryDefaults",
       [](Lattix::Object* s) { As<FirmwareSystem>(s)->ResetToFactoryDefaults(); }, {}},
      {"FirmwareSystemStub", &Zeb::Host::GetFirmwareSystemType, 8, "SyncConfiguration",
       &Zeb::Host::GetFirmwareSystemType, "syncConfiguration",
       [](Lattix::Object* s) { As<FirmwareSystem>(s)->SyncConfiguration(); }, {}},

      {"MemoryManagerSystemStub", &Zeb::Host::GetMemoryManagerSystemType, 7, "GetConsoleReservationInfo",
       &Zeb::Host::GetMemoryManagerSystemType, "consoleReservationInfo",
       [](Lattix::Object* s) { As<MemoryManagerSystem>(s)->GetConsoleReservationInfo(); }, {}},
      {"MemoryManagerSystemStub", &Zeb::Host::GetMemoryManagerSystemType, 9, "ReconfigureServiceConsoleReservation",
       &Zeb::Host::GetMemoryManagerSystemType, "reconfigureServiceConsoleReservation",
       [](Lattix::Object* s) { As<MemoryManagerSystem>(s)->ReconfigureServiceConsoleReservation(1LL << 33); },
       {Long(1LL << 33)}},

      {"SystemDebugManagerStub", &Zeb::Host::GetSystemDebugManagerType, 4, "QueryProcessInfo",
       &Zeb::Host::GetSystemDebugManagerType, "queryProcessInfo",
       [](Lattix::Object* s) { As<SystemDebugManager>(s)->QueryProcessInfo(); }, {}},

      {"FaultToleranceManagerStub", &Zeb::Host::GetFaultToleranceManagerType, 4, "RegisterSecondary",
       &Zeb::Host::GetFaultToleranceManagerType, "registerSecondary",
       [&](Lattix::Object* s) { As<FaultToleranceManager>(s)->RegisterSecondary(vm.Get(), "uuid-1", "/vm/s.cfg", {}); },
       {Same(vm.Get()), Text("uuid-1"), Text("/vm/s.cfg"), None()}},
      {"FaultToleranceManagerStub", &Zeb::Host::GetFaultToleranceManagerType, 11, "StartSecondaryOnRemoteHost",
       &Zeb::Host::GetFaultToleranceManagerType, "startSecondaryOnRemoteHost",
       [&](Lattix::Object* s) {
          As<FaultToleranceManager>(s)->StartSecondaryOnRemoteHost(vm.Get(), "/vm/s.cfg", "host-2", 8100,
                                                                   OptionalValue<std::string>{"AB:CD", true});
       },
       {Same(vm.Get()), Text("/vm/s.cfg"), Text("host-2"), Int(8100), Text("AB:CD")}},

      {"NetworkSystemStub", &Zeb::Host::GetNetworkSystemType, 6, "SetCustomValue", extensible, "setCustomValue",
       [](Lattix::Object* s) { As<NetworkSystem>(s)->SetCustomValue("a", "b"); }, {Text("a"), Text("b")}},
      {"NetworkSystemStub", &Zeb::Host::GetNetworkSystemType, 12, "GetIpRouteConfig", &Zeb::Host::GetNetworkSystemType,
       "ipRouteConfig", [](Lattix::Object* s) { As<NetworkSystem>(s)->GetIpRouteConfig(); }, {}},
      {"NetworkSystemStub", &Zeb::Host::GetNetworkSystemType, 14, "UpdateNetworkConfig",
       &Zeb::Host::GetNetworkSystemType, "updateNetworkConfig",
       [](Lattix::Object* s) { As<NetworkSystem>(s)->UpdateNetworkConfig(nullptr, "modify"); },
       {None(), Text("modify")}},
      {"NetworkSystemStub", &Zeb::Host::GetNetworkSystemType, 34, "Refresh", &Zeb::Host::GetNetworkSystemType,
       "refresh", [](Lattix::Object* s) { As<NetworkSystem>(s)->Refresh(); }, {}},

      {"DatastoreSystemStub", &Zeb::Host::GetDatastoreSystemType, 4, "GetDatastore",
       &Zeb::Host::GetDatastoreSystemType, "datastore",
       [](Lattix::Object* s) { As<DatastoreSystem>(s)->GetDatastore(); }, {}},
      {"DatastoreSystemStub", &Zeb::Host::GetDatastoreSystemType, 6, "UpdateLocalSwapDatastore",
       &Zeb::Host::GetDatastoreSystemType, "updateLocalSwapDatastore",
       [&](Lattix::Object* s) { As<DatastoreSystem>(s)->UpdateLocalSwapDatastore(datastore.Get()); },
       {Same(datastore.Get())}},
      {"DatastoreSystemStub", &Zeb::Host::GetDatastoreSystemType, 31, "ConfigureDatastorePrincipal",
       &Zeb::Host::GetDatastoreSystemType, "configureDatastorePrincipal",
       [](Lattix::Object* s) { As<DatastoreSystem>(s)->ConfigureDatastorePrincipal("root", {}); },
       {Text("root"), None()}},
      {"DatastoreSystemStub", &Zeb::Host::GetDatastoreSystemType, 35, "CheckVmFileAccessibility",
       &Zeb::Host::GetDatastoreSystemType, "checkVmFileAccessibility",
       [&](Lattix::Object* s) { As<DatastoreSystem>(s)->CheckVmFileAccessibility(vmIds.Get()); },
       {Same(vmIds.Get())}},
   };
   const StubTest::GeneratedSchema& generated = StubTest::GeneratedSchema::Get();
   ASSERT_EQ(0, generated.status()) << generated.output();
   Ref<Plexo::MoRef> task = Plexo::MoRef::Create(Managed(Zeb::GetTaskType()), "task-1");
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.stubClass) + " " + std::to_string(c.operationNumber) + " " + c.operation);
      // The stub declares its operations in stub order; the first three are
      // the managed type's and the stub base's.
      const std::vector<std::string> operations = generated.StubOperations("zeb.host.h", c.stubClass);
      ASSERT_LT(static_cast<size_t>(c.operationNumber - 4), operations.size());
      EXPECT_EQ(c.operation, operations[c.operationNumber - 4]);

      Ref<Lattix::Object> stub = MakeStub(c.type());
      ASSERT_NE(nullptr, stub.Get());
      adapter_->ClearCalls();
      // A task method answers the task it started.
      Plexo::ManagedMethod* called = Managed(c.declaringType())->GetMethod(c.member);
      if (called != nullptr && called->IsTask()) {
         adapter_->Answer(called->GetWsdlName(), task.Get());
      }
      c.call(stub.Get());
      RecordingStubAdapter::Call call = OnlyCall();
      ASSERT_NE(nullptr, call.method);
      EXPECT_EQ("InvokeAsTask", call.operation);
      EXPECT_EQ(c.declaringType(), call.method->GetDeclaringType());
      EXPECT_EQ(c.member, call.method->GetProperty() != nullptr ? call.method->GetProperty()->GetName()
                                                                : call.method->GetName());
      EXPECT_TRUE(StubTest::ArgumentsAre(c.arguments, call.arguments));
   }
}

// The last operation of each stub: each type's members after the three
// operations of every stub (and three more on an extensible object).
TEST_F(HostManagerStubsTest, EachStubEndsAtItsLastOperation)
{
   struct Case {
      const char* stubClass;
      size_t lastOperation;
      const char* last;
   };
   const Case cases[] = {
      {"FirewallSystemStub", 12, "Refresh"},
      {"ServiceSystemStub", 13, "Refresh"},
      {"FirmwareSystemStub", 10, "QuerySyncsPerQuantum"},
      {"MemoryManagerSystemStub", 10, "ReconfigureVirtualMachineReservation"},
      {"SystemDebugManagerStub", 4, "QueryProcessInfo"},
      {"FaultToleranceManagerStub", 14, "GetPeerVMComponentHealth"},
      {"NetworkSystemStub", 38, "SetXyqTransportNodeId"},
      {"DatastoreSystemStub", 35, "CheckVmFileAccessibility"},
   };
   const StubTest::GeneratedSchema& generated = StubTest::GeneratedSchema::Get();
   ASSERT_EQ(0, generated.status()) << generated.output();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.stubClass);
      const std::vector<std::string> operations = generated.StubOperations("zeb.host.h", c.stubClass);
      ASSERT_EQ(c.lastOperation, operations.size() + 3);
      EXPECT_EQ(c.last, operations.back());
   }
}

// The firmware system's two methods of the disabled version keep operations 9
// and 10 but send nothing: the slot refuses as a method no server serves.
TEST_F(HostManagerStubsTest, MethodsOfTheDisabledVersionHoldTheirPlacesAndSendNothing)
{
   struct Case {
      int32_t operationNumber;
      const char* operation;
      const char* method;
      std::function<void(Zeb::Host::FirmwareSystem*)> call;
   };
   const Case cases[] = {
      {9, "QueryQuantumMinutes", "queryQuantumMinutes",
       [](Zeb::Host::FirmwareSystem* firmware) { firmware->QueryQuantumMinutes(); }},
      {10, "QuerySyncsPerQuantum", "querySyncsPerQuantum",
       [](Zeb::Host::FirmwareSystem* firmware) { firmware->QuerySyncsPerQuantum(); }},
   };
   const StubTest::GeneratedSchema& generated = StubTest::GeneratedSchema::Get();
   ASSERT_EQ(0, generated.status()) << generated.output();
   const std::vector<std::string> operations = generated.StubOperations("zeb.host.h", "FirmwareSystemStub");
   Ref<Zeb::Host::FirmwareSystem> firmware =
      MakeInterface<Zeb::Host::FirmwareSystem>(Zeb::Host::GetFirmwareSystemType());
   ASSERT_NE(nullptr, firmware.Get());
   // An answer the server would never send: nothing asks for it.
   adapter_->AnswerOthers(Plexo::BoxValue<int32_t>(15).Get());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.operation);
      ASSERT_LT(static_cast<size_t>(c.operationNumber - 4), operations.size());
      EXPECT_EQ(c.operation, operations[c.operationNumber - 4]);
      Plexo::ManagedMethod* method = Managed(Zeb::Host::GetFirmwareSystemType())->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      EXPECT_EQ("zeb.version.disabled", method->GetVersion()->GetName());
      adapter_->ClearCalls();
      try {
         c.call(firmware.Get());
         ADD_FAILURE() << "no refusal";
      } catch (const Lattix::NotSupportedException& error) {
         EXPECT_EQ("zeb.host.FirmwareSystem." + std::string(c.method), error.what());
      }
      EXPECT_TRUE(adapter_->Calls().empty());
   }
}

} // namespace
