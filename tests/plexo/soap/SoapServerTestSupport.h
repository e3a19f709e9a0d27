/*
 * Gives the tests a served object with fixed answers and an adapter server that writes down an
 * activation before running or refusing it. A call comes in through one of the two run methods, is
 * noted under a mutex, and then goes on to the base class or is answered on the spot, depending on
 * the target's id and on whether the method is a task. Tests read the notes back through locked
 * getters, which show the last call only.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/lattix/main/SessionTestObjects.h"

// The served side of the SOAP server's tests: a "bindtest" machine and an
// adapter server that keeps what it was asked to run.
namespace SoapServing {

inline constexpr char MACHINE_ID[] = "m-1";
// Targets the adapter server refuses before the call runs.
inline constexpr char REFUSING_ID[] = "refusing";
inline constexpr char BROKEN_ID[] = "broken";
// A label with the characters the writer must escape.
inline constexpr char LABEL[] = "<&'\"\x07 label";

class ServedMachine : public BindTest::Machine, public Plexo::ManagedObjectImpl {
public:
   ServedMachine() : Plexo::ManagedObjectImpl(MACHINE_ID, 0) {}
   Plexo::ManagedObjectType* GetType() const override
   {
      return Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetMachineType());
   }
   Lattix::Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(GetType(), MACHINE_ID); }
   void ReleaseChangeListeners() override {}
   void ReportStats(Lattix::PerfCounter::LwStatsBuilder&) override {}

   std::string GetLabel() override { return LABEL; }
   Lattix::Ref<Plexo::Array<std::string>> GetTags() override { return Plexo::Array<std::string>::FromList({"a"}); }
   Lattix::Ref<Plexo::Array<Plexo::TypeName>> GetKinds() override { return nullptr; }
   Lattix::Ref<Plexo::Array<Plexo::MethodName>> GetCalls() override { return nullptr; }
   Plexo::Schema::OptionalValue<std::string> GetNote() override { return {}; }
   // The two answers differ so that a caller can tell from the result whether the argument
   // arrived: true gives 3, false gives 1.
   int32_t PowerOn(bool force) override { return force ? 3 : 1; }
   // The name picks the outcome: "fault" throws a declared fault with code 7, "stray" a Stray
   // fault, "framework" a plain IOException, and other names echo the arguments back. The two
   // optional strings are ignored.
   Lattix::Ref<BindTest::Record> Configure(const std::string& name, Plexo::Array<int32_t>* sizes,
                                           BindTest::Record* record,
                                           const Plexo::Schema::OptionalValue<std::string>&,
                                           const Plexo::Schema::OptionalValue<std::string>&) override
   {
      if (name == "fault") {
         Lattix::Ref<BindTest::Fault::Declared> fault(BindTest::Fault::Declared::Create());
         fault->SetCode(7);
         fault->SetMessage("declared <fault>");
         fault->Throw();
      }
      if (name == "stray") {
         Lattix::Ref<BindTest::Fault::Stray> fault(BindTest::Fault::Stray::Create());
         fault->Throw();
      }
      if (name == "framework") {
         throw Lattix::IOException("disk gone");
      }
      Lattix::Ref<BindTest::Record> answer(BindTest::Record::Create());
      // The slash appears only with a record: "box" and a record with text "r" give "box/r", while
      // a null record gives "box".
      answer->SetText(name + (record != nullptr ? "/" + record->GetText() : std::string()));
      answer->SetNumbers(sizes);
      // The Ref from GetMoRef is a temporary that ends with this statement, so the record can keep
      // the owner only through a reference of its own.
      answer->SetOwner(GetMoRef().Get());
      return answer;
   }
   Lattix::Ref<Plexo::Array<std::string>> ListNames() override
   {
      return Plexo::Array<std::string>::FromList({"one", "two"});
   }
   void Reset() override {}
   Lattix::Ref<Plexo::Any> Identify() override { return Plexo::BoxValue<int32_t>(42); }
   void Later() override {}
   BindTest::Machine::PowerState Mode() override { return BindTest::Machine::PowerState::inUse; }
   // Authenticates the caller's session.
   void LogIn(const std::string&, const Plexo::Binary&) override
   {
      Plexo::GetCurrentSession()->GetSession()->SetAuthData(new OvoTest::TestAuthData(nullptr, "tester"));
   }

protected:
   ~ServedMachine() override = default;
};

// Keeps, for the last call, which run it took and the request text it
// carried. A task method called with "_Task" answers a task reference here,
// as the long-running-operation layer would.
class ServingAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   void RunActivation(Plexo::Activation* activation) override
   {
      Note(activation, "RunActivation");
      Plexo::AdapterServer::RunActivation(activation);
   }

   // The note is taken first, so refused and broken calls are counted too. The id checks come
   // before the task check, so a task method on one of those ids still fails.
   void RunActivationPlainResult(Plexo::Activation* activation) override
   {
      Note(activation, "RunActivationPlainResult");
      const std::string& id = activation->GetTarget()->GetId();
      if (id == REFUSING_ID) {
         Lattix::Ref<Plexo::Fault::InvalidArgument> fault(Plexo::Fault::InvalidArgument::Create());
         fault->SetMessage("refused before the call");
         fault->Throw();
      }
      if (id == BROKEN_ID) {
         throw Lattix::IOException("adapter broke");
      }
      // Looks at the method alone, not at how it was called. The machine is not run: powerOn gives
      // "task-7" here, never the 3 or 1 of PowerOn.
      if (activation->GetMethod()->IsTask()) {
         Lattix::Ref<Plexo::MoRef> task(
            Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(BindTest::GetTaskType()), "task-7"));
         activation->GetResponse()->SetResult(task.Get());
         return;
      }
      Plexo::AdapterServer::RunActivationPlainResult(activation);
   }

   // Returns a copy made under the lock. LastRequestText locks separately, so a call that runs
   // between the two getters makes them describe different activations.
   std::string LastRun()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return lastRun_;
   }
   std::string LastRequestText()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return lastRequestText_;
   }

   std::atomic<int32_t> runs{0};

private:
   // One lock covers both strings, so they belong to the same activation. A call without request
   // text stores an empty string rather than leaving the text of an earlier call in place.
   void Note(Plexo::Activation* activation, const char* run)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      lastRun_ = run;
      const auto& text = activation->GetRequestText();
      lastRequestText_ = text ? *text : std::string();
      ++runs;
   }

   std::mutex mutex_;
   std::string lastRun_;
   std::string lastRequestText_;
};

} // namespace SoapServing
