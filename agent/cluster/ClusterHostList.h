#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/cluster/HostAddrInfo.h"
#include "agent/cluster/persistence/OVOData.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Cluster {

// One host of the host list with the socket addresses its address strings
// resolved to, in the order of the strings.
class ClusterHostInfo : public Lattix::ObjectImpl {
public:
   using AddressList = std::vector<Lattix::Ref<HostAddrInfo>>;

   ClusterHostInfo(Ivex::HostInfo* hostInfo, AddressList addresses);

   Ivex::HostInfo* GetHostInfo() const { return hostInfo.Get(); }
   const AddressList& GetAddresses() const { return addresses; }

private:
   const Lattix::Ref<Ivex::HostInfo> hostInfo;
   const AddressList addresses;
};

// The cluster's host list as the cluster code looks hosts up: built once from
// the API object and never changed, so any thread may read it without a lock.
class ClusterHostList : public Lattix::ObjectImpl {
public:
   using HostMap = std::unordered_map<std::string, Lattix::Ref<ClusterHostInfo>>;
   using ThumbprintSet = std::unordered_set<std::string>;

   // The list wraps hostList (not null) and keeps a copy of serialized, the
   // text it was read from or will be stored and sent as. Addresses are
   // resolved numerically only; a host none of whose addresses resolve is left
   // out of the lookups but its thumbprint stays trusted.
   static Lattix::Ref<ClusterHostList> Create(const Lattix::Ref<Ivex::HostList>& hostList,
                                              const std::string& serialized);

   bool Contains(const std::string& hostId) const;
   // When found, out refers to the host's entry; otherwise out is left as it was.
   bool FindHost(const std::string& hostId, Lattix::Ref<ClusterHostInfo>& out) const;
   // The first host (in map order) listing mac, compared ignoring ASCII case;
   // an empty mac or a miss leaves hostId as it was.
   void FindHostIdByMac(const std::string& mac, std::string& hostId) const;

   int64_t GetVersion() const { return hostList->GetVersion(); }
   const std::string& GetFaultDomainId() const { return hostList->GetFaultDomainId(); }
   Ivex::HostList* GetHostList() const { return hostList.Get(); }
   // One entry per host with at least one usable address.
   const HostMap& GetHosts() const { return hosts; }
   // The SSL thumbprint of every host of the list, hosts without addresses included.
   const ThumbprintSet& GetThumbprints() const { return thumbprints; }
   // The serialized list as it was built from; empty, never null, when built from nothing.
   const Lattix::Ref<OVOData>& GetData() const { return data; }

   void Dump(Lattix::Writer* out, const std::string& prefix) const;

private:
   ClusterHostList(Ivex::HostList* hostList, const std::string& serialized);

   Lattix::Ref<Ivex::HostList> hostList;
   HostMap hosts;
   ThumbprintSet thumbprints;
   Lattix::Ref<OVOData> data;
};

} // namespace Cluster
} // namespace Ivex
