#pragma once

namespace Lattix {
namespace Service {
class Logger;
}
} // namespace Lattix

namespace Plexo {

// The type-system logger "PLEXO", created on first use.
Lattix::Service::Logger* GetTypeSystemLogger();

} // namespace Plexo
