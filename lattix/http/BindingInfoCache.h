#pragma once

#include <typeinfo>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace Http {

// The bindings of one HTTP/2 connection, asked of the transport once: the
// connection binding (TCP, named pipe or anonymous pipe, the first that
// answers) and the TLS binding. Shared by every request of the session.
class BindingInfoCache : public ObjectImpl {
public:
   explicit BindingInfoCache(System::Stream* transport);

   // The pair of the first entry of that binding class; both outputs stay as
   // they are when no entry matches.
   void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) const;

protected:
   ~BindingInfoCache() override = default;

private:
   struct Entry {
      // Null: the entry never matches.
      const std::type_info* type = nullptr;
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> remote;
   };

   static Entry Ask(System::Stream* transport, const std::type_info* const* types, size_t count);

   Entry connection_;
   Entry tls_;
};

} // namespace Http
} // namespace Lattix
