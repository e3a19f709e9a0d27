// The host-agent adapter wrapper: host faults pass as their own class, every
// other error becomes HostCommunication; both are logged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/inventory/hal/OvoClientAdapter.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/RecordingStubAdapter.h"

namespace {

using Lattix::Ref;

// Puts the adapter under test in front of a recording stub: a test scripts the host's answer on
// inner_, calls through adapter_, and then looks at what inner_ recorded or what the caller got
// back.
class OvoClientAdapterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The app and the API types are started first, because the type and method lookups further
      // down read them.
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      inner_ = new OvoTest::RecordingStubAdapter;
      logger_ = Lattix::Service::GetDefaultLoggerAtAnyStage();
      adapter_ = new OvoClientAdapter(inner_.Get(), logger_.Get());
      type_ = static_cast<Plexo::ManagedObjectType*>(Zeb::HostSystem::GetStaticType());
      host_ = Plexo::MoRef::Create(type_, "host-1");
      method_ = type_->GetMethod("reboot");
      // A failed lookup stops the test here; otherwise the tests would go on to dereference a null
      // method.
      ASSERT_NE(nullptr, method_);
   }

   Ref<OvoTest::RecordingStubAdapter> inner_;
   Ref<Lattix::Service::Logger> logger_;
   Ref<OvoClientAdapter> adapter_;
   Plexo::ManagedObjectType* type_ = nullptr;
   Ref<Plexo::MoRef> host_;
   Plexo::ManagedMethod* method_ = nullptr;
};

TEST_F(OvoClientAdapterTest, CallsReachTheWrappedAdapterUnchanged)
{
   // The stub is scripted by the method's WSDL name, while the log text expected in the error test
   // carries the plain name "reboot".
   inner_->Answer(method_->GetWsdlName(), nullptr);
   Ref<Plexo::Any> result;
   adapter_->Invoke(host_.Get(), method_, {}, nullptr, result);
   adapter_->InvokeAsTask(host_.Get(), method_, {}, nullptr, result);
   // This has to be an ASSERT, since the lines below index both recorded calls.
   ASSERT_EQ(2u, inner_->Calls().size());
   EXPECT_EQ("Invoke", inner_->Calls()[0].operation);
   EXPECT_EQ("InvokeAsTask", inner_->Calls()[1].operation);
   // Compares pointers, not ids: the wrapped adapter must get the very reference the caller
   // passed.
   EXPECT_EQ(host_.Get(), inner_->Calls()[0].moRef.Get());
   EXPECT_EQ(inner_->GetServerGuid(), adapter_->GetServerGuid());
   EXPECT_TRUE(adapter_->IsServerGuidUsed());
}

// What the host answers → what the caller catches and what is logged.
TEST_F(OvoClientAdapterTest, AHostFaultPassesAndAnyOtherErrorBecomesHostCommunication)
{
   const std::string notSupported = Plexo::Fault::NotSupported::GetStaticType()->GetName();
   const std::string hostCommunication = Plexo::Fault::HostCommunication::GetStaticType()->GetName();
   // The script sets up the stub for the case, caughtType is the name of the fault the caller must
   // see, and logged is a fragment that must appear in the log.
   struct Case {
      const char* name;
      std::function<void()> script;
      std::string caughtType;
      const char* logged;
   };
   const Case cases[] = {
      {"host fault", [&]() { inner_->Fault(method_->GetWsdlName(), Plexo::Fault::NotSupported::Create()); },
       notSupported, "Got error invoking reboot on "},
      {"time-out", [&]() { inner_->Fail(method_->GetWsdlName(), Lattix::TimeoutException("no answer")); },
       hostCommunication, ". Converting to HostCommunication fault"},
      {"transport", [&]() { inner_->Fail(method_->GetWsdlName(), Lattix::InvalidArgumentException("reset")); },
       hostCommunication, ". Converting to HostCommunication fault"},
   };
   for (const Case& entry : cases) {
      entry.script();
      // Form 0 is Invoke, 1 is InvokeAsTask and 2 is InvokeAsync. The script runs once for all
      // three, so the stub has to give the scripted error again on each call.
      for (int form = 0; form < 3; ++form) {
         // A fresh capture for each form keeps a line logged by one form from satisfying the check
         // of the next.
         OvoTest::CapturedLog log;
         // Stays "none" when nothing is thrown or the completion does not run, which then fails
         // the comparison below.
         std::string caught = "none";
         Ref<Plexo::Any> result;
         if (form < 2) {
            try {
               if (form == 0) {
                  adapter_->Invoke(host_.Get(), method_, {}, nullptr, result);
               } else {
                  adapter_->InvokeAsTask(host_.Get(), method_, {}, nullptr, result);
               }
            } catch (const Plexo::MethodFault::Exception& error) {
               caught = error.GetFault()->GetType()->GetName();
            }
         } else {
            Ref<Lattix::System::ScheduledItem> item;
            // The asynchronous form hands its error to the completion. The completion writes to a
            // local by reference and the result is read right after the call, so it has to run
            // before InvokeAsync returns.
            adapter_->InvokeAsync(host_.Get(), method_, {}, nullptr,
                                  [&caught](Lattix::System::ScheduledItem*, const Lattix::Exception* failure,
                                            Plexo::Any*) {
                                     // The cast gives null both for a missing failure and for one
                                     // of another class, so either reads as "other" and stays
                                     // distinct from "none".
                                     auto* fault = dynamic_cast<const Plexo::MethodFault::Exception*>(failure);
                                     caught = fault != nullptr ? fault->GetFault()->GetType()->GetName()
                                                               : std::string("other");
                                  },
                                  item);
         }
         EXPECT_EQ(entry.caughtType, caught) << entry.name << " form " << form;
         const std::string text = log.Text();
         EXPECT_NE(std::string::npos, text.find(entry.logged)) << entry.name << " form " << form << text;
         // A fault the host itself raised must reach the caller unconverted, so its log text may
         // not mention a conversion.
         if (entry.caughtType == notSupported) {
            EXPECT_EQ(std::string::npos, text.find("Converting")) << entry.name;
         }
      }
   }
}

} // namespace
