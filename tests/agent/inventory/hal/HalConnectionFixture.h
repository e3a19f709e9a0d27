#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalCnxState.h"
#include "agent/inventory/hal/HalLog.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/RecordingStubAdapter.h"

namespace HalTest {

// A reference of the managed type with the id.
template <class T>
Lattix::Ref<Plexo::MoRef> RefOf(const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(T::GetStaticType()), id);
}

// The wire name of a property read of the type.
template <class T>
std::string ReadOf(const std::string& property)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(T::GetStaticType())
      ->FindProperty(property)
      ->GetAccessor()
      ->GetWsdlName();
}

// The connection's shared state over a recording adapter: every host-agent
// object of a logged-in connection, listening, without product information.
class HalConnectionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   void SetUp() override
   {
      adapter_ = new OvoTest::RecordingStubAdapter;
      verbose_.reset(new OvoTest::RaisedLogLevel(OvoInvtHost::GetHalLogger(), Lattix::Service::LOG_TRIVIA));
      Connect();
   }

   void TearDown() override
   {
      Disconnect();
      verbose_.reset();
   }

   void Connect()
   {
      Plexo::StubAdapter* adapter = adapter_.Get();
      HalCnx::Managers managers;
      managers.vmFolder = HalCnx::GetStub<Zeb::Folder>(adapter, "group-v3");
      managers.hostSystem = HalCnx::GetStub<Zeb::HostSystem>(adapter, "host-9");
      managers.computeResource = HalCnx::GetStub<Zeb::ComputeResource>(adapter, "domain-s7");
      managers.resourcePool = HalCnx::GetStub<Zeb::ResourcePool>(adapter, "resgroup-1");
      managers.ftManager = HalCnx::GetStub<Zeb::Host::FaultToleranceManager>(adapter, "ftManager");
      managers.hostDvsManager = HalCnx::GetStub<Zeb::Dvs::HostDistributedVirtualSwitchManager>(adapter, "dvsManager");
      managers.firmwareSystem = HalCnx::GetStub<Zeb::Host::FirmwareSystem>(adapter, "firmwareSystem");
      managers.configManager = Zeb::Host::ConfigManager::Create();
      managers.datastoreSystem = HalCnx::GetStub<Zeb::Host::DatastoreSystem>(adapter, "datastoreSystem");
      managers.vmMetadataManager = HalCnx::GetStub<Zeb::Vm::MetadataManager>(adapter, "vmMetadataManager");
      managers.content = Zeb::ServiceInstanceContent::Create();
      managers.content->SetTaskManager(RefOf<Zeb::TaskManager>("TaskManager").Get());
      HalCnx::SetManagers(managers);
      HalCnx::SetCurrentStubAdapter(adapter);
      SetListening(true);
   }

   void Disconnect()
   {
      HalCnx::SetCurrentStubAdapter(nullptr);
      HalCnx::SetManagers(HalCnx::Managers());
      SetListening(false);
      SetAboutVersion(nullptr);
   }

   static void SetListening(bool listening) { HalCnxState::Get().listening.store(listening); }

   // Null: no product information.
   static void SetAboutVersion(const char* version)
   {
      Lattix::Ref<Zeb::AboutInfo> about;
      if (version != nullptr) {
         about = Zeb::AboutInfo::Create();
         about->SetVersion(version);
      }
      HalCnxState::State& state = HalCnxState::Get();
      std::lock_guard<std::mutex> hold(state.managersLock);
      state.about = about;
   }

   // The one call the adapter saw, as the adapter's dump shows it.
   std::string OnlyCall()
   {
      std::vector<OvoTest::RecordingStubAdapter::Call> calls = adapter_->Calls();
      EXPECT_EQ(1u, calls.size());
      if (calls.size() != 1) {
         std::string all;
         for (const auto& call : calls) {
            all += OvoTest::RecordingStubAdapter::Dump(call) + "\n";
         }
         return all;
      }
      return calls[0].moRef->GetId() + " " + OvoTest::RecordingStubAdapter::Dump(calls[0]);
   }

   Lattix::Ref<OvoTest::RecordingStubAdapter> adapter_;
   std::unique_ptr<OvoTest::RaisedLogLevel> verbose_;
};

// Every line in order in the text.
inline void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& lines,
                               const std::string& context)
{
   size_t position = 0;
   for (const std::string& line : lines) {
      size_t found = text.find(line, position);
      EXPECT_NE(std::string::npos, found) << context << ": " << line << "\n" << text;
      position = found == std::string::npos ? position : found + line.size();
   }
}

} // namespace HalTest
