/*
 * Lets the update checker work with served objects' property providers. GetPropertyProvider
 * resolves an object through the adapter server and returns an adapter that forwards each call to
 * the provider found. The lookup caches adapters by object id under mutex_, and replaces one when
 * the id resolves to a different provider.
 */
#include "plexo/propertyCollector/CheckedProviderAdapter.h"

#include "lattix/main/Exception.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

CheckedProviderAdapter::CheckedProviderAdapter(PropertyProvider* provider) : provider_(provider)
{
}

void CheckedProviderAdapter::AddChangeListener(ChangeListener* listener, const PropertyPathSet* watchedPaths)
{
   provider_->AddChangeListener(listener, watchedPaths);
}

void CheckedProviderAdapter::RemoveChangeListener(ChangeListener* listener)
{
   provider_->RemoveChangeListener(listener);
}

int64_t CheckedProviderAdapter::_GetChanges(int64_t since, const PropertyPathSet& watchedPaths, bool filterByPaths,
                                            bool partial, Lattix::Ref<ChangeArray>& changes,
                                            Lattix::Ref<MissingPropertyArray>& missing)
{
   return provider_->_GetChanges(since, watchedPaths, filterByPaths, partial, changes, missing);
}

AdapterServerLookup::AdapterServerLookup(AdapterServer* server) : server_(server)
{
}

void AdapterServerLookup::GetPropertyProvider(MoRef* object,
                                              Lattix::Ref<PropertyProviderGraph::CheckedProvider>& out)
{
   Lattix::Ref<PropertyProvider> provider;
   try {
      // Resolved before mutex_ is taken, so a slow resolve does not hold up other lookups.
      server_->ResolvePropertyProvider(object, provider);
   } catch (const Lattix::NotFoundException&) {
      provider = nullptr;
   }
   std::lock_guard<std::mutex> guard(mutex_);
   if (!provider) {
      adapters_.erase(object->GetId());
      out = nullptr;
      return;
   }
   Lattix::Ref<CheckedProviderAdapter>& adapter = adapters_[object->GetId()];
   if (!adapter || adapter->GetProvider() != provider.Get()) {
      adapter = new CheckedProviderAdapter(provider.Get());
   }
   // Set before pruning: the caller's reference lifts the count above one, so Prune cannot drop
   // this adapter.
   out = adapter.Get();
   if (adapters_.size() >= pruneAt_) {
      Prune();
   }
}

void AdapterServerLookup::Prune()
{
   for (auto entry = adapters_.begin(); entry != adapters_.end();) {
      if (entry->second->GetRefCount() == 1) {
         entry = adapters_.erase(entry);
      } else {
         ++entry;
      }
   }
   // Doubling keeps full scans rare as the map grows: 100 survivors put the next prune at 264
   // entries, none at 64.
   pruneAt_ = adapters_.size() * 2 + 64;
}

} // namespace Plexo
