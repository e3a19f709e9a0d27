#pragma once

#include <cstdint>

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
};
