#pragma once

#include <cstdint>
#include <functional>

class YoxMutex;

// The entry of the host abstraction layer: the connection to the local host
// agent and the layer's process-wide objects.
namespace OvoInvtHost {

enum ConnectState : int32_t {
   NotConnected = 0,
   Connected = 1,
};

// Called by the host connection with the new state on every change.
using ConnectStateCallback = std::function<void(ConnectState)>;

// "NotConnected" or "Connected".
const char* ConnectStateToString(int32_t state);

// Creates "OvoInvtHost::connectLock" (rank 9) and keeps it for the process;
// called by the inventory module's initialisation, later calls keep it.
void CreateConnectLock();
// Null before CreateConnectLock.
YoxMutex* GetConnectLock();

// The module initialisation: the "Hal" logger and the layer's objects;
// called once by the inventory's Start.
void Init();

// Under the connect lock: logs in to the host agent, sets the state
// Connected and loads the inventory data; false after a failed attempt.
bool Connect();
// Drops the connection, then the state NotConnected ("Lost the connection to kelpd").
void Disconnect();
// Stores the state and tells the callback, on this thread, every time.
void SetConnectState(ConnectState state);
ConnectState GetConnectState();
// Replaces the callback, then one connection attempt on this thread.
bool SetConnectStateCallback(const ConnectStateCallback& callback);
// The host connection's state is Connected.
bool IsConnected();

} // namespace OvoInvtHost
