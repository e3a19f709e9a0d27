#pragma once

#include <cstdint>
#include <functional>

// The VM control-channel support. Its switches are written by the inventory
// from the cluster options and read by the host layer.
class SkarnSupport {
public:
   // "qav.enableSkarnSupport"; read when the host-agent connection is made. False at start.
   static bool IsEnabled();
   static void SetEnabled(bool enabled);
   // "qav.skarnPollTimeout" in microseconds; read by the control-channel poll.
   // 60 seconds until the first cluster configuration.
   static int64_t GetPollTimeoutMicros();
   static void SetPollTimeoutMicros(int64_t micros);

   // Starts watching the VMs through the control channel while the host
   // agent cannot be reached; the reconnect monitor calls it.
   static void Init();
   // The host agent is connected again: the control channel is let go.
   static void Close();
   // Observers of Init and Close (null: none); until the control channel is
   // built, the two calls do nothing else.
   static void SetObservers(const std::function<void()>& init, const std::function<void()>& close);
};
