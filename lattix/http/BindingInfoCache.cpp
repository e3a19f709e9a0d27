#include "lattix/http/BindingInfoCache.h"

#include "lattix/system/AnonPipeBindingInfo.h"

namespace Lattix {
namespace Http {

BindingInfoCache::BindingInfoCache(System::Stream* transport)
{
   static const std::type_info* const kConnectionTypes[] = {
      &typeid(System::TCPBindingInfo), &typeid(System::NamedPipeBindingInfo),
      &typeid(System::AnonPipeBindingInfo)};
   static const std::type_info* const kTlsTypes[] = {&typeid(System::SSLBindingInfo)};
   connection_ = Ask(transport, kConnectionTypes, sizeof kConnectionTypes / sizeof kConnectionTypes[0]);
   tls_ = Ask(transport, kTlsTypes, 1);
}

BindingInfoCache::Entry BindingInfoCache::Ask(System::Stream* transport,
                                              const std::type_info* const* types, size_t count)
{
   Entry entry;
   for (size_t i = 0; i < count; ++i) {
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> remote;
      transport->GetBindingInfo(*types[i], local, remote);
      if (!local.IsNull()) {
         entry.type = types[i];
         entry.local = local;
         entry.remote = remote;
         break;
      }
   }
   return entry;
}

void BindingInfoCache::GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                      Ref<System::BindingInfo>& remote) const
{
   for (const Entry* entry : {&connection_, &tls_}) {
      if (entry->type != nullptr && *entry->type == type) {
         local = entry->local;
         remote = entry->remote;
         return;
      }
   }
}

} // namespace Http
} // namespace Lattix
