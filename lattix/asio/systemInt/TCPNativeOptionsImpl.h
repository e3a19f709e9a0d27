#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

#include "lattix/main/Config.h"
#include "lattix/main/Panic.h"
#include "lattix/system/StreamIoObject.h"
#include "lattix/system/TCPNativeOptions.h"

namespace Lattix {
namespace System {

// The process-wide keep-alive settings of client or server sockets; written
// once at application initialisation, read afterwards without a lock.
struct TCPKeepAliveConfig {
   bool enabled = false;
   int64_t idleTimeMicros = 0;
   int64_t probeTimeMicros = 0;
   int32_t probeCount = 0;
};

const TCPKeepAliveConfig& GetClientKeepAliveConfig();
const TCPKeepAliveConfig& GetServerKeepAliveConfig();

// Reads "lattix/tcpKeepAlive/clientSocket" and "lattix/tcpKeepAlive/serverSocket"
// into the two records (seconds in the file); an absent node leaves its record
// disabled. A value that is not a number throws NumberFormatException.
void ReadTCPKeepAliveConfig(Service::Config* config);

// Applies an enabled record to a new connection; logs failures, never throws.
void ApplyKeepAliveConfig(TCPNativeOptions* options, const TCPKeepAliveConfig& config, const char* role);

namespace TCPNativeOptionsDetail {

// Whole seconds at or above the time; refuses negative and too big values.
int MicrosToSeconds(int64_t micros);
// setsockopt/getsockopt of one int; Check throws the mapped socket error.
bool SetIntOption(int handle, int level, int optionName, int value, bool check);
int GetIntOption(int handle, int level, int optionName);

} // namespace TCPNativeOptionsDetail

// The TCP options over stream class S (a generic stream or client socket),
// applied to the descriptor of S's current IO object.
template <typename S>
class TCPNativeOptionsImpl : public virtual TCPNativeOptions, public S {
public:
   using S::S;

   void EnableKeepAlive() override { Set(SOL_SOCKET, SO_KEEPALIVE, 1); }
   void DisableKeepAlive() override { Set(SOL_SOCKET, SO_KEEPALIVE, 0); }
   bool IsKeepAliveEnabled() override { return Get(SOL_SOCKET, SO_KEEPALIVE) != 0; }

   void SetKeepAliveIdleTime(int64_t micros) override
   {
      Set(IPPROTO_TCP, TCP_KEEPIDLE, TCPNativeOptionsDetail::MicrosToSeconds(micros));
   }
   void SetKeepAliveProbeTime(int64_t micros) override
   {
      Set(IPPROTO_TCP, TCP_KEEPINTVL, TCPNativeOptionsDetail::MicrosToSeconds(micros));
   }
   bool TrySetKeepAliveProbeTime(int64_t micros) override
   {
      int seconds = TCPNativeOptionsDetail::MicrosToSeconds(micros);
      return TCPNativeOptionsDetail::SetIntOption(GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL, seconds, false);
   }
   void SetKeepAliveProbeCount(int count) override { Set(IPPROTO_TCP, TCP_KEEPCNT, count); }
   bool TrySetKeepAliveProbeCount(int count) override
   {
      return TCPNativeOptionsDetail::SetIntOption(GetHandle(), IPPROTO_TCP, TCP_KEEPCNT, count, false);
   }

   int64_t GetKeepAliveIdleTime() override { return Get(IPPROTO_TCP, TCP_KEEPIDLE) * int64_t(1000000); }
   int64_t GetKeepAliveProbeTime() override { return Get(IPPROTO_TCP, TCP_KEEPINTVL) * int64_t(1000000); }
   int GetKeepAliveProbeCount() override { return Get(IPPROTO_TCP, TCP_KEEPCNT); }

   int SetNativeOption(int level, int optionName, const void* value, int valueLength) override
   {
      return ::setsockopt(GetHandle(), level, optionName, value, static_cast<socklen_t>(valueLength));
   }
   int GetNativeOption(int level, int optionName, void* value, int* valueLength) override
   {
      socklen_t length = static_cast<socklen_t>(*valueLength);
      int result = ::getsockopt(GetHandle(), level, optionName, value, &length);
      *valueLength = static_cast<int>(length);
      return result;
   }

protected:
   ~TCPNativeOptionsImpl() override = default;

private:
   // The options need the stream's IO object: a client socket that never
   // connected has none, and callers never ask it.
   int GetHandle()
   {
      StreamIoObject* ioObject = this->GetIoObject();
      LATTIX_ASSERT(ioObject != nullptr);
      return ioObject->GetNativeHandle();
   }

   void Set(int level, int optionName, int value)
   {
      TCPNativeOptionsDetail::SetIntOption(GetHandle(), level, optionName, value, true);
   }

   int Get(int level, int optionName) { return TCPNativeOptionsDetail::GetIntOption(GetHandle(), level, optionName); }
};

} // namespace System
} // namespace Lattix
