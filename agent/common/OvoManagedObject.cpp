#include "agent/common/OvoManagedObject.h"

#include <typeinfo>

#include "lattix/main/Exception.h"

OvoManagedObject::OvoManagedObject(const std::string& objectId, int32_t lockRank)
   : YoxMoMutexed(objectId, lockRank, false, true)
{
}

OvoManagedObject::~OvoManagedObject() = default;

OvoSessionAuthData::OvoSessionAuthData(const std::string& userName, bool isAdministrator)
   : userName_(userName), isAdministrator_(isAdministrator)
{
}

OvoSessionAuthData::~OvoSessionAuthData() = default;

Lattix::Ref<OvoSessionAuthData> OvoGetAgentAuthData(Lattix::SessionAuthData* authData)
{
   if (authData == nullptr) {
      return nullptr;
   }
   auto* agentData = dynamic_cast<OvoSessionAuthData*>(authData);
   if (agentData == nullptr) {
      Lattix::ThrowTypeMismatch(typeid(OvoSessionAuthData), typeid(*authData));
   }
   return Lattix::Ref<OvoSessionAuthData>(agentData);
}
