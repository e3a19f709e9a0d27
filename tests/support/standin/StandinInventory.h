#pragma once

#include <cstdint>
#include <functional>

// The stand-in inventory's host-agent connection: 0 (lost) at the start, and it
// changes only on the harness's word, the control file "hostagent" reading "2"
// (made) or "0" (lost). Each change is journalled as "HostAgentCnxChange
// state=<n>", published on the notification bus as a HostAgentCnxChange, and
// then handed to the listeners, in their order.
namespace OvoStandin {

using HostAgentListener = std::function<void(int32_t connectState)>;

// Before StartHostAgentWatch; a listener added later misses earlier changes.
void AddHostAgentListener(HostAgentListener listener);
int32_t GetHostAgentConnectState();
// Starts the thread that follows the control file; later calls do nothing.
void StartHostAgentWatch();

} // namespace OvoStandin
