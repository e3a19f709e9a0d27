#pragma once

// The records the cluster manager publishes or reads on the notification bus.
#include "agent/inventory/notifications/ClusterConfigChange.h"
#include "agent/inventory/notifications/ClusterMembershipChange.h"
#include "agent/inventory/notifications/ClusterStateChange.h"
#include "agent/inventory/notifications/CompatListChange.h"
#include "agent/inventory/notifications/CompleteClusterStateChange.h"
#include "agent/inventory/notifications/DumpStateChange.h"
#include "agent/inventory/notifications/HostAgentCnxChange.h"
#include "agent/inventory/notifications/IsolationChange.h"
#include "agent/inventory/notifications/KvStoreChange.h"
