#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Notifications {

// The key-value store as loaded at the cluster manager's start.
class KvStoreChange : public Lattix::ObjectImpl {
public:
   Lattix::Ref<Ivex::KvStore> store;
};

} // namespace Notifications
} // namespace Ivex
