#pragma once

#include "lattix/main/Config.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Ssl {

// The "lattix/ssl" node of the application's configuration; an empty view while there is no
// initialised application or no such node.
void GetSettingsView(Ref<Service::Config::View>& out);

} // namespace Ssl
} // namespace Lattix
