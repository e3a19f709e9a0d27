#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ChangeListener.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/propertyCollector/PropertyProviderMixin.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "tests/plexo/rpc/ResolverTestSupport.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

// Served "providertest" machines for the property provider's tests: on the
// managed-object base, or on a base that caches values; an adapter server
// whose one validator and one result filter a test steers; listeners that
// count what journals tell them.
namespace ProviderTest {
namespace Support {

using Lattix::Ref;

// The lock rank of the collector's objects, below the journal's.
constexpr int32_t MACHINE_LOCK_RANK = 1000000100;

// What a validator does with a property's check.
enum class Check {
   PASS,
   REFUSE,
   // Refuses without telling why.
   REFUSE_SILENTLY,
   THROW,
};

// The activations the validator saw, and what it does per property.
class SteeredValidator : public Plexo::ActivationValidator, public Lattix::ObjectImpl {
public:
   bool Validate(Plexo::Activation* activation) override
   {
      std::lock_guard<std::mutex> guard(mutex_);
      ++calls;
      lastMode = activation->GetPrivilegeMode();
      lastAttached = activation->IsAttached() ? activation->GetFurtherObject(1) : nullptr;
      lastInherited = activation->IsInherited();
      lastTarget = activation->GetTargetObject();
      // A method call has no property: its rules go by the method's name.
      Plexo::ManagedProperty* property = activation->GetMethod()->GetProperty();
      std::string name = property != nullptr ? property->GetName() : activation->GetMethod()->GetName();
      auto rule = rules.find(name);
      if (rule == rules.end() || rule->second == Check::PASS) {
         return true;
      }
      if (rule->second == Check::THROW) {
         throw Lattix::IOException("check failed");
      }
      if (rule->second == Check::REFUSE) {
         Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
         fault->SetMessage("refused " + name);
         activation->GetResponse()->SetFault(fault.Get());
      }
      return false;
   }

   void Reset()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      rules.clear();
      calls = 0;
      lastMode = 0;
      lastAttached = nullptr;
      lastInherited = false;
      lastTarget = nullptr;
   }

   std::map<std::string, Check> rules;
   int32_t calls = 0;
   uint8_t lastMode = 0;
   Lattix::Object* lastAttached = nullptr;
   bool lastInherited = false;
   Plexo::ManagedObject* lastTarget = nullptr;

private:
   std::mutex mutex_;
};

// Replaces a "name" value by "filtered:" and the name while on.
class NameFilter : public Plexo::ActivationResultFilter, public Lattix::ObjectImpl {
public:
   void Filter(Plexo::Activation* activation, Plexo::Any* result, Ref<Plexo::Any>& slot) override
   {
      Plexo::ManagedProperty* property = activation->GetMethod()->GetProperty();
      if (!on || property == nullptr || property->GetName() != "name" || result == nullptr) {
         return;
      }
      auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(result);
      slot = Plexo::BoxValue<std::string>("filtered:" + text->GetValue());
   }

   std::atomic<bool> on{false};
};

class TestAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
public:
   TestAdapterServer() : validator(new SteeredValidator()), filter(new NameFilter())
   {
      AddValidator(validator.Get());
      AddResultFilter(filter.Get());
   }

   // Fails outside the validators while throwing is set.
   bool RunValidators(Plexo::Activation* activation) override
   {
      if (throwing) {
         throw Lattix::IOException("server broken");
      }
      return Plexo::AdapterServer::RunValidators(activation);
   }

   Ref<SteeredValidator> validator;
   Ref<NameFilter> filter;
   std::atomic<bool> throwing{false};
};

// The type system with the "providertest" and core query packages, and the
// process's resolver; once per process.
inline TestAdapterServer* EnsureServing()
{
   static TestAdapterServer* server = nullptr;
   static std::once_flag once;
   std::call_once(once, [] {
      Plexo::Schema::RegisterPandlQueryPackage();
      Plexo::Schema::RegisterProvidertestPackage();
      TypeOpsTest::EnsureTypeSystem();
      server = new TestAdapterServer();
      // Held for the process: another suite's fixture may take the resolver back.
      server->IncRef();
   });
   OvoTest::UseManagedObjectResolver(server);
   server->validator->Reset();
   server->filter->on = false;
   server->throwing = false;
   return server;
}

inline Plexo::ManagedObjectType* MachineType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(ProviderTest::GetMachineType());
}

inline const Plexo::ManagedProperty* MachineProperty(const std::string& name)
{
   return MachineType()->FindProperty(name);
}

inline Plexo::Version* ProviderVersion(const char* id)
{
   return Plexo::Version::FindByNamespaceAndId("providertest", id);
}

// A base like the managed-object one whose values are cached on read and
// on write.
class CachingBase : public Plexo::PropertyProviderMixin, public Lattix::System::RWLockableObjectImpl {
public:
   CachingBase(const std::string& id, int32_t lockRank)
      : Plexo::PropertyProviderMixin(id, true), Lattix::System::RWLockableObjectImpl(lockRank)
   {
   }

   void Downgrade() override
   {
      Lattix::System::RWLockableObjectImpl::Downgrade();
      BeforeWriteLockRelease();
   }
   void Unlock() override
   {
      if (IsWriteLocked()) {
         Downgrade();
      }
      Lattix::System::RWLockableObjectImpl::Unlock();
   }
   bool NotifiesBeforeWriteLockRelease() override { return true; }
};

// How a getter of the machine answers.
enum class Getter {
   VALUE,
   // The value after 2 ms.
   SLOW,
   SECURITY_ERROR,
   OTHER_FAULT,
   FRAMEWORK_EXCEPTION,
   OTHER_EXCEPTION,
};

// A machine whose values the test sets and whose getters count their calls.
// Set* change a value under the write lock and record the change.
template <class Base>
class TestMachine : public ProviderTest::Machine, public Base {
public:
   explicit TestMachine(const std::string& id) : Base(id, MACHINE_LOCK_RANK) {}

   std::string GetName() override { return Read("name", name); }
   Ref<Config> GetConfig() override { return Read("config", config); }
   Ref<Plexo::DataArray<Disk>> GetDisks() override { return Read("disks", disks); }
   Ref<Plexo::Array<std::string>> GetDisks2() override { return Read("disks2", disks2); }
   Ref<Plexo::MoRef> GetOwner() override { return Read("owner", owner); }
   Plexo::Schema::OptionalValue<std::string> GetFaulty() override { return Read("faulty", faulty); }
   Plexo::Schema::OptionalValue<std::string> GetSummary() override { return Read("summary", summary); }

   // The getter's calls so far, and whether the thread held the lock then.
   int32_t Calls(const std::string& property)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return calls_[property];
   }
   int32_t UnlockedCalls()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return unlockedCalls_;
   }
   void SetGetter(const std::string& property, Getter getter)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      getters_[property] = getter;
   }

   // Under one write hold: the change, then the recorded paths.
   void Change(const std::function<void(TestMachine&)>& change,
               const std::vector<std::pair<int32_t, std::string>>& recorded)
   {
      this->LockWrite();
      change(*this);
      for (const auto& record : recorded) {
         this->RecordOp(record.first, record.second);
      }
      this->Unlock();
   }

   std::string name = "m";
   Ref<Config> config;
   Ref<Plexo::DataArray<Disk>> disks;
   Ref<Plexo::Array<std::string>> disks2;
   Ref<Plexo::MoRef> owner;
   Plexo::Schema::OptionalValue<std::string> faulty;
   Plexo::Schema::OptionalValue<std::string> summary;

private:
   template <class T>
   T Read(const std::string& property, const T& value)
   {
      Getter getter;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         ++calls_[property];
         if (this->IsNotLocked()) {
            ++unlockedCalls_;
         }
         getter = getters_[property];
      }
      switch (getter) {
      case Getter::VALUE:
         return value;
      case Getter::SLOW:
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
         return value;
      case Getter::SECURITY_ERROR: {
         Ref<Plexo::Fault::SecurityError> fault(Plexo::Fault::SecurityError::Create());
         fault->Throw();
      }
      case Getter::OTHER_FAULT: {
         Ref<Plexo::Fault::InvalidRequest> fault(Plexo::Fault::InvalidRequest::Create());
         fault->Throw();
      }
      case Getter::FRAMEWORK_EXCEPTION:
         throw Lattix::IOException("disk gone");
      case Getter::OTHER_EXCEPTION:
         throw std::runtime_error("not a framework failure");
      }
      return value;
   }

   std::mutex mutex_;
   std::map<std::string, int32_t> calls_;
   std::map<std::string, Getter> getters_;
   int32_t unlockedCalls_ = 0;
};

typedef TestMachine<Plexo::ManagedObjectImpl> ServedMachine;
typedef TestMachine<CachingBase> CachingMachine;

// Counts the journal's notifications.
class CountingListener : public Plexo::ChangeListener, public Lattix::ObjectImpl {
public:
   void NotifyChange(Plexo::MoRef*, bool destroyed) override { ++(destroyed ? destroyedCalls : changedCalls); }

   std::atomic<int32_t> changedCalls{0};
   std::atomic<int32_t> destroyedCalls{0};
};

inline Ref<Disk> MakeDisk(const std::string& key, int32_t capacity)
{
   Ref<Disk> disk(Disk::Create());
   disk->SetKey(key);
   disk->SetCapacity(capacity);
   return disk;
}

// A configuration "vm-a" with uuid "u-1", 4 CPUs, 2048 bytes of memory, disks
// d1 (10) and d2 (20) with d1 to boot from, nic 7 on "lan", a password and
// an annotation.
inline Ref<Config> MakeConfig()
{
   Ref<Config> config(Config::Create());
   config->SetName("vm-a");
   config->SetUuid("u-1");
   Ref<Cpu> cpu(Cpu::Create());
   cpu->SetCount(4);
   config->SetCpu(cpu.Get());
   Ref<Memory> memory(Memory::Create());
   memory->SetSize(2048);
   config->SetMemory(memory.Get());
   Ref<Plexo::DataArray<Disk>> disks(Disk::CreateArray());
   disks->Append(MakeDisk("d1", 10).Get());
   disks->Append(MakeDisk("d2", 20).Get());
   config->SetDisks(disks.Get());
   config->SetBootDisk("d1");
   Ref<Plexo::DataArray<Nic>> nics(Nic::CreateArray());
   Ref<Nic> nic(Nic::Create());
   nic->SetKey(7);
   nic->SetNetwork("lan");
   nics->Append(nic.Get());
   config->SetNics(nics.Get());
   config->SetPassword("s3cret");
   config->SetAnnotation("note");
   return config;
}

// Keeps what it is told.
class KeepingResponse : public Plexo::ActivationResponse, public Lattix::ObjectImpl {
public:
   void SetResult(Plexo::Any* value) override { result = value; }
   void SetFault(Plexo::MethodFault* value) override { fault = value; }

   Ref<Plexo::Any> result;
   Ref<Plexo::MethodFault> fault;
};

// A call being served on this thread, on an object, in a version.
class ServedCall {
public:
   explicit ServedCall(Plexo::MoRef* target, Plexo::Version* version = ProviderVersion("2.0"))
      : response_(new KeepingResponse()),
        activation_(new Plexo::Activation(target, nullptr, Plexo::MethodArguments(), nullptr, nullptr,
                                          response_.Get(), version)),
        scope_(activation_.Get())
   {
   }

   Plexo::Activation* Get() const { return activation_.Get(); }

private:
   Ref<KeepingResponse> response_;
   Ref<Plexo::Activation> activation_;
   Plexo::CurrentSessionScope scope_;
};

// A path set from texts.
inline Plexo::PropertyPathSet Paths(std::initializer_list<const char*> paths)
{
   Plexo::PropertyPathSet set;
   for (const char* path : paths) {
      set.insert(path);
   }
   return set;
}

// Whether a record of that level from that logger holds the part.
inline bool Logged(const std::string& log, const std::string& logger, const std::string& level,
                   const std::string& part)
{
   for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
      size_t lineStart = log.rfind('\n', at);
      std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at);
      if (line.find(" " + level + " ") != std::string::npos && line.find("sub=" + logger) != std::string::npos) {
         return true;
      }
   }
   return false;
}

} // namespace Support
} // namespace ProviderTest
