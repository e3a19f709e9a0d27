#pragma once

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Cluster {

// The election's logger "Election", created on first use.
Lattix::Service::Logger* GetElectionLogger();

} // namespace Cluster
} // namespace Ivex
