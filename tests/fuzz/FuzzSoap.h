#pragma once

// What the SOAP fuzz targets share: an application whose configuration the
// target gives and whose scheduled work never runs, and an adapter server
// that finds its served objects by id, without the application's registry.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"

namespace OvoFuzz {

class ConfiguredApp : public Plexo::AppAccess {
public:
   explicit ConfiguredApp(const Lattix::Ref<Lattix::Service::Config>& config) : config_(config) {}

   bool IsAppInitialized() override { return true; }
   void GetConfig(Lattix::Ref<Lattix::Service::Config>& out) override { out = config_; }
   void SetStaticInitHook(std::function<void()>) override {}
   void ScheduleOnce(int64_t, std::function<void()>) override {}

private:
   Lattix::Ref<Lattix::Service::Config> config_;
};

// Base: the adapter server the target runs its calls through.
template <class Base>
class MapAdapterServer : public Base {
public:
   void RegisterObject(Plexo::ManagedObject* object) override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      objects_[object->GetMoRef()->GetId()] = object;
   }

   void UnregisterObject(Plexo::ManagedObject* object) override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      objects_.erase(object->GetMoRef()->GetId());
   }

   void LookupObject(Plexo::MoRef* reference, Lattix::Ref<Plexo::ManagedObject>& out) override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      auto found = objects_.find(reference->GetId());
      if (found == objects_.end()) {
         throw Lattix::NotFoundException("id: " + reference->GetId());
      }
      out = found->second;
   }

private:
   std::mutex mutex_;
   std::map<std::string, Lattix::Ref<Plexo::ManagedObject>> objects_;
};

} // namespace OvoFuzz
