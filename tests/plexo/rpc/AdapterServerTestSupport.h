#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// The served side of the adapter server's tests: the "rpctest" package's
// gauge served by a test object, and a response that records what it is told.
namespace RpcServingTest {

// The type system with the "rpctest" package, and an application object whose
// named-object registry serves the objects. Once per process.
inline void EnsureServing()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Plexo::Schema::RegisterRpctestPackage();
      TypeOpsTest::EnsureTypeSystem();
      try {
         Lattix::Service::CreateApp();
      } catch (const Lattix::AlreadyInitializedException&) {
         // Another suite of the program made it.
      }
   });
}

inline Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

inline Plexo::Version* RpcTestVersion()
{
   return Plexo::Version::FindByNamespaceAndId("rpctest", "1.0");
}

// A method (or property accessor) of "rpctest.Gauge" by name.
inline Plexo::ManagedMethod* GaugeMethod(const std::string& name)
{
   return ManagedType(RpcTest::GetGaugeType())->GetMethod(name);
}

// A gauge of the given managed type (the gauge or a subtype). Adjust answers
// twice the step, or does what its outcome names.
class ServedGauge : public RpcTest::Gauge, public Plexo::ManagedObjectImpl {
public:
   ServedGauge(Plexo::Type* type, const std::string& id)
      : Plexo::ManagedObjectImpl(id, 0), type_(ManagedType(type)), id_(id)
   {
   }

   Plexo::ManagedObjectType* GetType() const override { return type_; }
   Lattix::Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(type_, id_); }
   void ReleaseChangeListeners() override { ++listenerReleases; }
   void ReportStats(Lattix::PerfCounter::LwStatsBuilder&) override {}

   int32_t GetReading() override
   {
      Serve();
      return 7;
   }
   std::string Ping() override
   {
      Serve();
      return "pong";
   }
   int32_t Adjust(int32_t step, const Plexo::Schema::OptionalValue<std::string>& outcome) override
   {
      Serve();
      if (!outcome.set) {
         return step * 2;
      }
      const std::string& kind = outcome.value;
      if (kind == "fault") {
         declaredFault = RpcTest::Fault::OutOfRange::Create();
         declaredFault->SetLimit(10);
         throw RpcTest::Fault::OutOfRange::Exception(declaredFault.Get());
      }
      if (kind == "framework") {
         throw Lattix::IOException("disk gone");
      }
      if (kind == "standard") {
         throw std::out_of_range("step too large");
      }
      if (kind == "other") {
         throw 42;
      }
      if (kind == "exit") {
         pthread_exit(nullptr);
      }
      if (kind == "defer" || kind == "deferThenFail") {
         Plexo::GetCurrentSession()->SetResponseDeferred(true);
         if (kind == "deferThenFail") {
            throw Lattix::IOException("late failure");
         }
         return 0;
      }
      return step;
   }

   // The thread's activation while the last method ran.
   Plexo::Activation* servedBy = nullptr;
   std::atomic<int32_t> calls{0};
   int32_t listenerReleases = 0;
   Lattix::Ref<RpcTest::Fault::OutOfRange> declaredFault;

private:
   void Serve()
   {
      ++calls;
      servedBy = Plexo::GetCurrentSession();
   }

   Plexo::ManagedObjectType* type_;
   std::string id_;
};

// Keeps the answers it receives.
class RecordingResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   void SetResult(Plexo::Any* value) override
   {
      ++results;
      result = value;
   }
   void SetFault(Plexo::MethodFault* value) override
   {
      ++faults;
      fault = value;
   }

   int32_t results = 0;
   int32_t faults = 0;
   Lattix::Ref<Plexo::Any> result;
   Lattix::Ref<Plexo::MethodFault> fault;
};

inline Plexo::MethodArguments AdjustArguments(int32_t step, const char* outcome = nullptr)
{
   Plexo::MethodArguments arguments{Plexo::BoxValue<int32_t>(step), Lattix::Ref<Plexo::Any>()};
   if (outcome != nullptr) {
      arguments[1] = Plexo::BoxValue<std::string>(outcome);
   }
   return arguments;
}

template <class T>
T ValueOf(const Plexo::Any* value)
{
   return dynamic_cast<const Plexo::Primitive<T>&>(*value).GetValue();
}

} // namespace RpcServingTest
