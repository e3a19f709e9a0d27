// The calls the agent makes on its host agent through typed stubs: the login
// with its password kept out of text, a task method under its "_Task" name
// answered with its task, and faults reaching the caller as their own classes.
#include <cxxabi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <typeinfo>

#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/client/Stub.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "tests/pandl/StubTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::Schema::OptionalValue;
using StubTest::Managed;
using StubTest::RecordingStubAdapter;

class AgentCallStubsTest : public StubTest::StubFixture {};

// "ok", or the class and message of what the call threw.
std::string Outcome(const std::function<void()>& call)
{
   try {
      call();
      return "ok";
   } catch (const Lattix::Exception& error) {
      int status = 0;
      char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
      std::string text = (status == 0 && name != nullptr ? name : typeid(error).name()) + std::string(": ") +
                         error.what();
      std::free(name);
      return text;
   }
}

TEST_F(AgentCallStubsTest, LoginSendsLoginWithThePasswordNotShown)
{
   Ref<Zeb::SessionManager> sessions = MakeInterface<Zeb::SessionManager>(Zeb::GetSessionManagerType());
   ASSERT_NE(nullptr, sessions.Get());
   Ref<Zeb::UserSession> session(Zeb::UserSession::Create());
   adapter_->Answer("Login", session.Get());
   Ref<Zeb::UserSession> answered = sessions->Login("ovo-admin", "s3cr3t-w0rd", OptionalValue<std::string>{"en", true});
   EXPECT_EQ(session.Get(), answered.Get());
   RecordingStubAdapter::Call call = OnlyCall();
   ASSERT_NE(nullptr, call.method);
   EXPECT_EQ("Login", call.method->GetWsdlName());
   EXPECT_EQ(Managed(Zeb::GetSessionManagerType())->GetMethod("login"), call.method);
   EXPECT_TRUE(StubTest::ArgumentsAre({StubTest::Text("ovo-admin"), StubTest::Text("s3cr3t-w0rd"), StubTest::Text("en")},
                                      call.arguments));
   const std::string dump = RecordingStubAdapter::Dump(call);
   EXPECT_NE(std::string::npos, dump.find("InvokeAsTask zeb.SessionManager.login \"Login\"")) << dump;
   EXPECT_NE(std::string::npos, dump.find("\n   userName: ")) << dump;
   EXPECT_NE(std::string::npos, dump.find("ovo-admin")) << dump;
   EXPECT_NE(std::string::npos, dump.find("\n   password: (not shown)")) << dump;
   EXPECT_NE(std::string::npos, dump.find("\n   locale: ")) << dump;
   EXPECT_EQ(std::string::npos, dump.find("s3cr3t")) << dump;
}

// The typed operation goes out under the method's "_Task" wire name; the same
// method by its descriptor answers the reference of the started zeb.Task.
TEST_F(AgentCallStubsTest, ATaskMethodGoesOutUnderItsTaskNameAndAnswersItsTask)
{
   Ref<Lattix::Object> made = MakeStub(Zeb::GetVirtualMachineType(), "vm-9");
   Zeb::VirtualMachine* vm = dynamic_cast<Zeb::VirtualMachine*>(made.Get());
   Plexo::Stub* stub = dynamic_cast<Plexo::Stub*>(made.Get());
   ASSERT_NE(nullptr, vm);
   ASSERT_NE(nullptr, stub);
   Plexo::ManagedMethod* powerOn = Managed(Zeb::GetVirtualMachineType())->GetMethod("powerOn");
   ASSERT_NE(nullptr, powerOn);
   EXPECT_TRUE(powerOn->IsTask());

   // The stub's own request context goes with the call.
   Ref<Plexo::RequestContext> context = Plexo::CreateRequestContext();
   stub->SetStubContext(context.Get());
   Ref<Plexo::MoRef> started = Plexo::MoRef::Create(Managed(Zeb::GetTaskType()), "task-40");
   adapter_->Answer("PowerOnVM_Task", started.Get());
   vm->PowerOn(nullptr);
   RecordingStubAdapter::Call call = OnlyCall();
   EXPECT_EQ(context.Get(), call.context.Get());
   EXPECT_EQ("InvokeAsTask", call.operation);
   EXPECT_EQ(powerOn, call.method);
   EXPECT_EQ("PowerOnVM_Task", call.method->GetWsdlName());
   EXPECT_EQ("vm-9", call.moRef->GetId());
   EXPECT_TRUE(StubTest::ArgumentsAre({StubTest::None()}, call.arguments));

   adapter_->ClearCalls();
   Ref<Plexo::MoRef> task = Plexo::MoRef::Create(Managed(Zeb::GetTaskType()), "task-41");
   adapter_->Answer("PowerOnVM_Task", task.Get());
   Ref<Plexo::MoRef> host = Plexo::MoRef::Create(Managed(Zeb::GetHostSystemType()), "host-2");
   Ref<Any> result;
   stub->InvokeAsTask(powerOn, {Ref<Any>(host.Get())}, result);
   call = OnlyCall();
   EXPECT_EQ(powerOn, call.method);
   EXPECT_TRUE(StubTest::ArgumentsAre({StubTest::Same(host.Get())}, call.arguments));
   auto* answered = dynamic_cast<Plexo::MoRef*>(result.Get());
   ASSERT_NE(nullptr, answered);
   EXPECT_EQ(task.Get(), answered);
   EXPECT_EQ(Zeb::GetTaskType(), answered->GetManagedType());
   EXPECT_EQ(powerOn->GetTaskType(), answered->GetManagedType());
}

// The stub's typed twin of a task method hands the started task back; the
// interface's void form starts it too and survives the task answer; a task
// method with a declared result refuses that form and sends nothing.
TEST_F(AgentCallStubsTest, TheTaskTwinAnswersTheTaskAndTheInterfaceFormsDoNotFail)
{
   Ref<Lattix::Object> made = MakeStub(Zeb::GetVirtualMachineType(), "vm-9");
   auto* vm = dynamic_cast<Zeb::VirtualMachineStub*>(made.Get());
   ASSERT_NE(nullptr, vm);
   Ref<Plexo::MoRef> task = Plexo::MoRef::Create(Managed(Zeb::GetTaskType()), "task-42");
   adapter_->Answer("PowerOnVM_Task", task.Get());
   Ref<Plexo::MoRef> host = Plexo::MoRef::Create(Managed(Zeb::GetHostSystemType()), "host-2");
   Ref<Plexo::MoRef> started = vm->PowerOnTask(host.Get());
   EXPECT_EQ(task.Get(), started.Get());
   RecordingStubAdapter::Call call = OnlyCall();
   EXPECT_EQ("PowerOnVM_Task", call.method->GetWsdlName());
   EXPECT_TRUE(StubTest::ArgumentsAre({StubTest::Same(host.Get())}, call.arguments));

   adapter_->ClearCalls();
   vm->PowerOn(nullptr);
   EXPECT_EQ("PowerOnVM_Task", OnlyCall().method->GetWsdlName());

   struct Case {
      const char* what;
      Any* answer;
      const char* outcome;
   };
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   const Case cases[] = {
      {"no answer", nullptr, "Lattix::NotInitializedException"},
      {"a data object", about.Get(), "Lattix::TypeMismatchException"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      adapter_->Answer("PowerOnVM_Task", c.answer);
      std::string outcome = Outcome([&] { vm->PowerOnTask(nullptr); });
      EXPECT_EQ(0u, outcome.find(c.outcome)) << outcome;
   }

   // CreateScreenshot_Task declares a string: only the twin is offered.
   adapter_->ClearCalls();
   std::string refused = Outcome([&] { vm->CreateScreenshot(); });
   EXPECT_EQ(0u, refused.find("Lattix::NotSupportedException")) << refused;
   EXPECT_TRUE(adapter_->Calls().empty());
   adapter_->Answer("CreateScreenshot_Task", task.Get());
   EXPECT_EQ(task.Get(), vm->CreateScreenshotTask().Get());
}

// A fault answer reaches the caller as the fault's own exception, which its
// base classes' handlers also catch; other failures pass unchanged.
TEST_F(AgentCallStubsTest, FaultsReachTheCallerAsTheirOwnExceptions)
{
   Ref<Zeb::Fault::InvalidLogin> invalidLogin(Zeb::Fault::InvalidLogin::Create());
   Ref<Zeb::Fault::NotFound> notFound(Zeb::Fault::NotFound::Create());
   struct Case {
      const char* name;
      Plexo::Type* (*type)();
      const char* wire;
      Plexo::MethodFault* fault;
      std::function<void(Lattix::Object*)> call;
      // Each handler's verdict: the class it catches, or "-".
      std::function<std::string(const std::function<void()>&)> own;
   };
   auto login = [](Lattix::Object* s) { dynamic_cast<Zeb::SessionManager*>(s)->Login("u", "p", {}); };
   auto enable = [](Lattix::Object* s) { dynamic_cast<Zeb::Host::FirewallSystem*>(s)->EnableRuleset("ovo"); };
   const Case cases[] = {
      {"InvalidLogin from login", &Zeb::GetSessionManagerType, "Login", invalidLogin.Get(), login,
       [&](const std::function<void()>& run) {
          try {
             run();
          } catch (const Zeb::Fault::InvalidLogin::Exception& error) {
             return std::string(error.GetFault() == invalidLogin.Get() ? "own" : "other fault");
          } catch (...) {
          }
          return std::string("-");
       }},
      {"NotFound from enableRuleset", &Zeb::Host::GetFirewallSystemType, "EnableRuleset", notFound.Get(), enable,
       [&](const std::function<void()>& run) {
          try {
             run();
          } catch (const Zeb::Fault::NotFound::Exception& error) {
             return std::string(error.GetFault() == notFound.Get() ? "own" : "other fault");
          } catch (...) {
          }
          return std::string("-");
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Lattix::Object> stub = MakeStub(c.type());
      adapter_->Fault(c.wire, c.fault);
      auto run = [&] { c.call(stub.Get()); };
      EXPECT_EQ("own", c.own(run));
      std::string base = "-";
      try {
         run();
      } catch (const Zeb::Fault::ZebFault::Exception& error) {
         base = error.GetFault() == c.fault ? "base" : "other fault";
      }
      EXPECT_EQ("base", base);
      std::string root = "-";
      try {
         run();
      } catch (const Plexo::MethodFault::Exception& error) {
         root = error.GetFault() == c.fault ? "root" : "other fault";
      }
      EXPECT_EQ("root", root);
   }

   // A transport failure is no fault: it passes as it was thrown.
   Ref<Lattix::Object> stub = MakeStub(Zeb::Host::GetFirewallSystemType());
   adapter_->Fail("RefreshFirewall", Lattix::IOException("connection reset"));
   try {
      dynamic_cast<Zeb::Host::FirewallSystem*>(stub.Get())->Refresh();
      ADD_FAILURE() << "no failure";
   } catch (const Plexo::MethodFault::Exception&) {
      ADD_FAILURE() << "a fault";
   } catch (const Lattix::IOException& error) {
      EXPECT_STREQ("connection reset", error.what());
   }
}

} // namespace
