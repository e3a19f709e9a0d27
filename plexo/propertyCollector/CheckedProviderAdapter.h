#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/PropertyProvider.h"
#include "plexo/propertyCollector/graph/ProviderLookup.h"

namespace Plexo {

class AdapterServer;

// A served object's property provider as the update checker talks to it.
class CheckedProviderAdapter : public PropertyProviderGraph::CheckedProvider, public Lattix::ObjectImpl {
public:
   explicit CheckedProviderAdapter(PropertyProvider* provider);

   PropertyProvider* GetProvider() const { return provider_.Get(); }

   void AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths) override;
   void RemoveChangeListener(ChangeListener* listener) override;
   int64_t _GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool filterByPaths, bool partial,
                       Lattix::Ref<ChangeArray>& changes, Lattix::Ref<MissingPropertyArray>& missing) override;

protected:
   ~CheckedProviderAdapter() override = default;

private:
   Lattix::Ref<PropertyProvider> provider_;
};

// The adapter server's ResolvePropertyProvider as the update checker's
// lookup. An object that is not served (NotFoundException) has no provider.
// One provider keeps one adapter while the lookup knows it, so that the
// checker sees the same provider again as the same one.
class AdapterServerLookup : public PropertyProviderGraph::ProviderLookup, public Lattix::ObjectImpl {
public:
   explicit AdapterServerLookup(AdapterServer* server);

   void GetPropertyProvider(MoRef* object, Lattix::Ref<PropertyProviderGraph::CheckedProvider>& out) override;

protected:
   ~AdapterServerLookup() override = default;

private:
   // Drops the adapters nobody but the lookup holds; mutex held.
   void Prune();

   Lattix::Ref<AdapterServer> server_;
   std::mutex mutex_;
   std::unordered_map<std::string, Lattix::Ref<CheckedProviderAdapter>> adapters_;
   size_t pruneAt_ = 64;
};

} // namespace Plexo
