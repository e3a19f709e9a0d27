#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/propertyCollector/PropertyCollectorImpl.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"

namespace Plexo {
namespace PropertyCollectorInt {

// The well-known collector: each call goes to the calling session's own
// collector, made on the session's first call and kept in the session.
class PropertyCollectorSingleton : public ManagedObjectImpl, public virtual Core::PropertyCollector {
public:
   static constexpr char kSessionKey[] = "PropertyCollector";

   PropertyCollectorSingleton(const std::string& id, AdapterServer* server);

   // WrongThreadException without a served call; InvalidStateException from
   // a session being closed.
   Lattix::Ref<PropertyCollectorImpl> GetSessionCollector();

   Lattix::Ref<DataArray<MoRef>> GetFilter() override;
   Lattix::Ref<MoRef> CreateFilter(FilterSpec* spec, bool partialUpdates) override;
   Lattix::Ref<ObjectContentArray> RetrieveContents(FilterSpecArray* specSet) override;
   Lattix::Ref<UpdateSet> CheckForUpdates(const OptionalText& version) override;
   Lattix::Ref<UpdateSet> WaitForUpdates(const OptionalText& version) override;
   void CancelWaitForUpdates() override;
   Lattix::Ref<UpdateSet> WaitForUpdatesEx(const OptionalText& version, WaitOptions* options) override;
   Lattix::Ref<RetrieveResult> RetrievePropertiesEx(FilterSpecArray* specSet, RetrieveOptions* options) override;
   Lattix::Ref<RetrieveResult> ContinueRetrievePropertiesEx(const std::string& token) override;
   void CancelRetrievePropertiesEx(const std::string& token) override;
   Lattix::Ref<MoRef> CreatePropertyCollector() override;
   // Always NotSupported.
   void Destroy() override;

protected:
   ~PropertyCollectorSingleton() override = default;

private:
   // A collector of the current session that is stored nowhere.
   Lattix::Ref<PropertyCollectorImpl> MakeUnstored();

   Lattix::Ref<AdapterServer> server_;
};

void CreatePropertyCollectorSingleton(const std::string& id, AdapterServer* server,
                                      Lattix::Ref<PropertyCollectorSingleton>& out);

} // namespace PropertyCollectorInt
} // namespace Plexo
