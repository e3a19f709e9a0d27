#include "agent/cluster/LoadHostList.h"

#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterSerialization.h"
#include "agent/common/OvoConfigStore.h"
#include "lib/misc/FuzzReach.h"

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Cluster {
namespace {

constexpr int32_t kHostListType = 0;

bool IsBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

void LoadHostList(ClusterPersistence& persistence, const std::string& name, std::string& hostId,
                  Lattix::Ref<ClusterHostList>& hostList, bool& found, int32_t& ioError)
{
   Lattix::Ref<OVOData> data;
   if (OvoConfigStore::GetInstance()->IsEnabled()) {
      ioError = 0;
      persistence.ReadFromConfigStore(kHostListType, false, found, data);
   } else {
      persistence.ReadFromFile(name, false, found, ioError, data);
   }
   if (!found) {
      ClusterLog(LOG_WARNING, "Couldn't open host list file %1", name);
      return;
   }
   found = false;

   const std::string text = data->ToText();
   size_t position = 0;
   while (position < text.size() && IsBlank(text[position])) {
      ++position;
   }
   size_t tokenStart = position;
   while (position < text.size() && !IsBlank(text[position])) {
      ++position;
   }
   if (position == tokenStart) {
      ClusterLog(LOG_ERROR, "Error reading host id while reading host list");
      return;
   }
   hostId = text.substr(tokenStart, position - tokenStart);
   ClusterLog(LOG_INFO, "Local host id is %1", hostId);

   while (position < text.size() && IsBlank(text[position])) {
      ++position;
   }
   if (position == text.size()) {
      ClusterLog(LOG_ERROR, "Missing host list");
      return;
   }
   const std::string serialized = text.substr(position);
   ClusterLog(LOG_VERBOSE, "hostlist :%1:", serialized);

   Lattix::Ref<Ivex::HostList> list;
   try {
      list = DeserializeObject<Ivex::HostList>(serialized);
   } catch (const std::exception& error) {
      ClusterLog(LOG_ERROR, "Couldn't deserialize: %1 while reading host list", error);
      return;
   }
   if (!list) {
      ClusterLog(LOG_ERROR, "Host list deserialization failed");
      return;
   }
   if (HasEmptyEntry(list->GetHosts())) {
      ClusterLog(LOG_ERROR, "Host list with an empty host entry refused");
      return;
   }
   FUZZ_REACHED("LoadHostList");
   hostList = ClusterHostList::Create(list, serialized);
   found = true;
}

void LoadStartupHostList(ClusterPersistence& persistence, std::string& hostId,
                         Lattix::Ref<ClusterHostList>& hostList, int32_t& ioError)
{
   bool found = false;
   ioError = 0;
   LoadHostList(persistence, kHostListName, hostId, hostList, found, ioError);
   if (found) {
      return;
   }
   ClusterLog(LOG_WARNING, "Failed to read host file (ioError %1): Starting with NULL hostlist", ioError);
   hostList = ClusterHostList::Create(Ivex::HostList::Create(), std::string());
   if (ioError != 0) {
      ClusterLog(LOG_ERROR, "Got IO Error %1 reading host list - going to Uninitialized", ioError);
   }
}

} // namespace Cluster
} // namespace Ivex
