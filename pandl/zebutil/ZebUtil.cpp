#include "pandl/zebutil/ZebUtil.h"

#include <vector>

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/LinkResolver.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace ZebUtil {

const char* const kHostedServerProductId = "pyl";

namespace {

const char* const kKeyProperty = "key";

template <class T>
int32_t LengthOf(const T* array)
{
   return array == nullptr ? 0 : array->GetLength();
}

const Zeb::Host::OpaqueNetworkInfo* FindNetwork(const Zeb::Host::NetworkInfo* networkInfo,
                                                const std::string& networkId, const std::string& networkType)
{
   const Plexo::DataArray<Zeb::Host::OpaqueNetworkInfo>* networks = networkInfo->GetOpaqueNetwork();
   for (int32_t index = 0; index < LengthOf(networks); ++index) {
      const Zeb::Host::OpaqueNetworkInfo* network = networks->GetAt(index);
      if (network != nullptr && network->GetOpaqueNetworkId() == networkId &&
          network->GetOpaqueNetworkType() == networkType) {
         return network;
      }
   }
   return nullptr;
}

bool HasZone(const Plexo::DataArray<Zeb::Host::OpaqueSwitch::PhysicalNicZone>* zones, const std::string& zone)
{
   for (int32_t index = 0; index < LengthOf(zones); ++index) {
      const Zeb::Host::OpaqueSwitch::PhysicalNicZone* candidate = zones->GetAt(index);
      if (candidate != nullptr && candidate->GetKey() == zone) {
         return true;
      }
   }
   return false;
}

bool ServesZones(const Zeb::Host::OpaqueSwitch* opaqueSwitch, const Plexo::Array<std::string>* networkZones)
{
   const Plexo::DataArray<Zeb::Host::OpaqueSwitch::PhysicalNicZone>* zones = opaqueSwitch->GetPnicZone();
   if (LengthOf(zones) < networkZones->GetLength()) {
      return false;
   }
   for (int32_t index = 0; index < networkZones->GetLength(); ++index) {
      if (!HasZone(zones, networkZones->GetAt(index))) {
         return false;
      }
   }
   return true;
}

const Zeb::Host::NetworkInfo* NetworkInfoOf(const Plexo::DataObject* hostConfig)
{
   Plexo::DataPropertyImpl* property = hostConfig->GetDataObjectType()->FindProperty("network");
   if (property == nullptr || !property->IsSet(hostConfig)) {
      return nullptr;
   }
   Lattix::Ref<Plexo::Any> value;
   property->GetObject(hostConfig, value);
   return dynamic_cast<const Zeb::Host::NetworkInfo*>(value.Get());
}

} // namespace

void FindOpaqueSwitch(const Zeb::Host::NetworkInfo* networkInfo, const std::string& networkId,
                      const std::string& networkType, Lattix::Ref<Zeb::Host::OpaqueSwitch>& out)
{
   out = nullptr;
   if (networkInfo == nullptr) {
      return;
   }
   const Zeb::Host::OpaqueNetworkInfo* network = FindNetwork(networkInfo, networkId, networkType);
   if (network == nullptr || LengthOf(network->GetPnicZone()) == 0) {
      return;
   }
   const Plexo::DataArray<Zeb::Host::OpaqueSwitch>* switches = networkInfo->GetOpaqueSwitch();
   for (int32_t index = 0; index < LengthOf(switches); ++index) {
      Zeb::Host::OpaqueSwitch* candidate = switches->GetAt(index);
      if (candidate != nullptr && ServesZones(candidate, network->GetPnicZone())) {
         out = candidate;
         return;
      }
   }
}

void GetPnicsForOpaqueNetwork(const Plexo::DataObject* hostConfig, const Zeb::Host::OpaqueNetworkInfo* network,
                              Lattix::Ref<Plexo::DataArray<Zeb::Host::PhysicalNic>>& out)
{
   LATTIX_ASSERT(hostConfig != nullptr && network != nullptr);
   Lattix::Ref<Zeb::Host::OpaqueSwitch> opaqueSwitch;
   FindOpaqueSwitch(NetworkInfoOf(hostConfig), network->GetOpaqueNetworkId(), network->GetOpaqueNetworkType(),
                    opaqueSwitch);
   if (!opaqueSwitch || LengthOf(opaqueSwitch->GetPnic()) == 0) {
      return;
   }
   if (out) {
      Plexo::DataArrayBase::ClearFromBack(out.Get());
   } else {
      out = Plexo::DataArray<Zeb::Host::PhysicalNic>::Create();
   }
   const Plexo::Array<std::string>* keys = opaqueSwitch->GetPnic();
   std::vector<std::string> keyList;
   for (int32_t index = 0; index < keys->GetLength(); ++index) {
      keyList.push_back(keys->GetAt(index));
   }
   // The host configuration comes from the host agent: a key that does not
   // resolve is logged, not fatal.
   Plexo::LoggingLinkErrorHandler errorHandler;
   Lattix::Ref<Plexo::LinkResolver> resolver;
   Plexo::LinkResolver::Create(hostConfig, &errorHandler, resolver);
   std::vector<Plexo::DataObject*> resolved;
   resolver->ResolveArray(keyList, resolved);
   for (Plexo::DataObject* object : resolved) {
      auto* nic = dynamic_cast<Zeb::Host::PhysicalNic*>(object);
      if (object != nullptr && nic == nullptr) {
         resolver->ReportTypeMismatch(Zeb::Host::PhysicalNic::GetStaticType(), object, 0);
      }
      if (nic != nullptr) {
         out->Append(nic);
      }
   }
}

Plexo::DataObject* FindElementByKey(const Plexo::DataArrayBase* array, const std::string& key, int32_t& index)
{
   LATTIX_ASSERT(array != nullptr);
   for (index = 0; index < array->GetLength(); ++index) {
      auto* element = dynamic_cast<Plexo::DataObject*>(array->GetElement(index));
      if (element == nullptr) {
         continue;
      }
      Plexo::DataPropertyImpl* property = element->GetDataObjectType()->FindProperty(kKeyProperty);
      if (property != nullptr && property->IsSet(element) && property->GetString(element) == key) {
         return element;
      }
   }
   return nullptr;
}

void NewMessageArray(Lattix::Ref<Plexo::DataArray<Plexo::LocalizableMessage>>& out)
{
   out = Plexo::LocalizableMessage::CreateArray();
}

} // namespace ZebUtil
