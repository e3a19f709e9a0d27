#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/YoxXml.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"

namespace OvoTest {

// One host of a host list; the type system must be started (ApiTypes.h).
inline Lattix::Ref<Ivex::HostInfo> MakeHostInfo(const std::string& hostId, const std::string& thumbprint,
                                                const std::vector<std::string>& addresses,
                                                const std::vector<std::string>& macs = {})
{
   Lattix::Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   host->SetHostId(hostId);
   host->SetHostName(hostId + ".cluster.test");
   host->SetSslThumbprint(thumbprint);
   for (const std::string& address : addresses) {
      host->GetIpAddress()->Append(address);
   }
   for (const std::string& mac : macs) {
      host->GetMac()->Append(mac);
   }
   return host;
}

inline Lattix::Ref<Ivex::HostList> MakeHostList(const std::string& faultDomainId, int64_t version,
                                                const std::vector<Lattix::Ref<Ivex::HostInfo>>& hosts)
{
   Lattix::Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetFaultDomainId(faultDomainId);
   list->SetVersion(version);
   for (const Lattix::Ref<Ivex::HostInfo>& host : hosts) {
      list->GetHosts()->Append(host.Get());
   }
   return list;
}

// The persisted "hostlist" as the agent writes it: the writing host's id, a
// line end, then the list in the agent's text form.
inline std::string HostListFileText(const std::string& ownId, const Ivex::HostList* list)
{
   return ownId + "\n" + Yox::SerializeObjectToXml(list);
}

} // namespace OvoTest
