#pragma once

// The records the cluster manager publishes or reads on the notification bus.
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterMembershipChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/CompleteClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/IsolationChange.h"
#include "agent/notifications/KvStoreChange.h"
