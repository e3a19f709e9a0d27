#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/PlexoCoreSchema/pandl.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/DataArray.h"

// Helpers over management-API values that several modules share.
namespace ZebUtil {

// The product identifier of the hosted server.
extern const char* const kHostedServerProductId;

// The opaque switch that serves the network of that id and type, or null:
// the first network matching both is the only one considered; a network
// without zones has none; otherwise the first switch whose zone keys include
// every zone of the network.
void FindOpaqueSwitch(const Zeb::Host::NetworkInfo* networkInfo, const std::string& networkId,
                      const std::string& networkType, Lattix::Ref<Zeb::Host::OpaqueSwitch>& out);

// Fills out with the physical NICs of hostConfig (a "zeb.host.ConfigInfo")
// that back the network; leaves it untouched when no switch serves it or the
// switch lists no NICs. Keys that do not resolve are logged and left out.
void GetPnicsForOpaqueNetwork(const Plexo::DataObject* hostConfig, const Zeb::Host::OpaqueNetworkInfo* network,
                              Lattix::Ref<Plexo::DataArray<Zeb::Host::PhysicalNic>>& out);

// The first element whose "key" equals key, with its position in index; null
// with index the array's length when none does.
Plexo::DataObject* FindElementByKey(const Plexo::DataArrayBase* array, const std::string& key, int32_t& index);

// A new empty array of localizable messages.
void NewMessageArray(Lattix::Ref<Plexo::DataArray<Plexo::LocalizableMessage>>& out);

} // namespace ZebUtil
