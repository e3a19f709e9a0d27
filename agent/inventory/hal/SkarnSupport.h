#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "lattix/main/Object.h"

struct MsgList;

namespace Ivex {
namespace Inventory {
class Vm;
}
} // namespace Ivex

// The status record the control-channel library hands to both callbacks.
struct SkarnCmdStatus {
   // SKARN_CMD_STATUS_DONE 0, 1, SKARN_CMD_STATUS_ERROR 2.
   int32_t status;
   // The library's messages; the callback frees them.
   MsgList* messages;
};

// The VM control-channel support: while the host agent does not answer, one
// control-channel connection per local VM reports VMs that stop. An object
// is one connection, held in its VM's slot; the module is the static part.
class SkarnSupport : public Lattix::ObjectImpl {
public:
   // "qav.enableSkarnSupport"; read when the host-agent connection is made. False at start.
   static bool IsEnabled();
   static void SetEnabled(bool enabled);
   // "qav.skarnPollTimeout" in microseconds; read by the control-channel poll.
   // 60 seconds until the first cluster configuration.
   static int64_t GetPollTimeoutMicros();
   static void SetPollTimeoutMicros(int64_t micros);

   // Loads the library and connects the local VMs; true when one connected,
   // then polling runs. The reconnect monitor schedules it.
   static bool Init();
   // One poll run of the library and the connections.
   static void RunSkarnPoll();
   // The host agent is connected again: every connection and the library go.
   static void Close();
   // Observers of Init and Close (null: none), called first.
   static void SetObservers(const std::function<void()>& init, const std::function<void()>& close);

   // Test seams: the directory the libraries are loaded from (empty: the
   // loader's path), and the probe that tells the host agent is reachable
   // (null: the host-agent connection's).
   static void SetLibraryDirectory(const std::string& directory);
   static void SetReachableProbe(const std::function<bool()>& probe);
   static bool IsLibraryLoaded();
   // Whether poll runs are going on.
   static bool IsPolling();

   explicit SkarnSupport(Ivex::Inventory::Vm* vm);

   // Opens the connection; true when connected. Throws NotFoundException
   // when the library lacks a connection entry point.
   bool Connect();
   bool IsConnected();

   static void ConnectCallback(void* clientData, SkarnCmdStatus* status);
   static void DisconnectCallback(void* clientData, SkarnCmdStatus* status);

protected:
   // Releases the online handle while the library is loaded.
   ~SkarnSupport() override;

private:
   void* offlineContext_ = nullptr;
   void* onlineHandle_ = nullptr;
   Ivex::Inventory::Vm* vm_;
   std::atomic<bool> disconnectError_{false};
   std::atomic<bool> connected_{false};
};
