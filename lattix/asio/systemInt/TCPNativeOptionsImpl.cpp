#include "lattix/asio/systemInt/TCPNativeOptionsImpl.h"

#include <cerrno>
#include <climits>

#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"

namespace Lattix {
namespace System {

namespace {

TCPKeepAliveConfig& ClientKeepAliveConfig()
{
   static TCPKeepAliveConfig config;
   return config;
}

TCPKeepAliveConfig& ServerKeepAliveConfig()
{
   static TCPKeepAliveConfig config;
   return config;
}

// A present node replaces the record; absent keys read as 0 or false.
void ReadKeepAliveNode(Service::Config* config, const char* path, TCPKeepAliveConfig& out)
{
   Ref<Service::Config::View> view;
   if (!config->GetView(path, view)) {
      return;
   }
   TCPKeepAliveConfig record;
   int64_t idleTimeSec = 0;
   int64_t probeTimeSec = 0;
   view->Get("isEnabled", record.enabled);
   view->Get("idleTimeSec", idleTimeSec);
   view->Get("probeTimeSec", probeTimeSec);
   view->Get("probeCount", record.probeCount);
   record.idleTimeMicros = idleTimeSec * 1000000;
   record.probeTimeMicros = probeTimeSec * 1000000;
   out = record;
}

[[noreturn]] void ThrowSocketError(int error)
{
   switch (error) {
   case EBADF:
   case ENOTSOCK:
      throw InvalidArgumentException("Invalid argument");
   case ENOPROTOOPT:
      throw NotSupportedException("Not Supported");
   default:
      throw SystemException(error);
   }
}

} // namespace

const TCPKeepAliveConfig& GetClientKeepAliveConfig()
{
   return ClientKeepAliveConfig();
}

const TCPKeepAliveConfig& GetServerKeepAliveConfig()
{
   return ServerKeepAliveConfig();
}

void ReadTCPKeepAliveConfig(Service::Config* config)
{
   ReadKeepAliveNode(config, "lattix/tcpKeepAlive/clientSocket", ClientKeepAliveConfig());
   ReadKeepAliveNode(config, "lattix/tcpKeepAlive/serverSocket", ServerKeepAliveConfig());
}

void ApplyKeepAliveConfig(TCPNativeOptions* options, const TCPKeepAliveConfig& config, const char* role)
{
   if (!config.enabled) {
      return;
   }
   try {
      options->EnableKeepAlive();
      options->SetKeepAliveIdleTime(config.idleTimeMicros);
      options->SetKeepAliveProbeTime(config.probeTimeMicros);
      options->SetKeepAliveProbeCount(config.probeCount);
   } catch (const InvalidArgumentException& error) {
      Service::Logger* logger = GetConnectionLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Service::LogTyped(logger, Service::LOG_WARNING,
                           "[%1] The TCP socket was closed or in an invalid state while applying Keep-Alive "
                           "native options on object %2. The exception was (%3)",
                           role, static_cast<const Object*>(options), error);
      }
   } catch (const Exception& error) {
      Service::Logger* logger = GetConnectionLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Service::LogTyped(logger, Service::LOG_ERROR,
                           "[%1] TCP Keep-Alive configuration didn't apply: idleTime = %2 us, probeTime = %3 us, "
                           "probeCount = %4 us,the exception was (%5) for the object %6",
                           role, config.idleTimeMicros, config.probeTimeMicros, config.probeCount, error,
                           static_cast<const Object*>(options));
      }
   }
}

namespace TCPNativeOptionsDetail {

int MicrosToSeconds(int64_t micros)
{
   if (micros < 0) {
      throw InvalidArgumentException("Negative values are not accepted");
   }
   if (micros == 0) {
      return 0;
   }
   int64_t seconds = (micros - 1) / 1000000 + 1;
   if (seconds > INT_MAX) {
      throw InvalidArgumentException("Value too big");
   }
   return static_cast<int>(seconds);
}

bool SetIntOption(int handle, int level, int optionName, int value, bool check)
{
   if (::setsockopt(handle, level, optionName, &value, sizeof(value)) == 0) {
      return true;
   }
   if (check) {
      ThrowSocketError(errno);
   }
   return false;
}

int GetIntOption(int handle, int level, int optionName)
{
   int value = 0;
   socklen_t length = sizeof(value);
   if (::getsockopt(handle, level, optionName, &value, &length) != 0) {
      ThrowSocketError(errno);
   }
   return value;
}

} // namespace TCPNativeOptionsDetail
} // namespace System
} // namespace Lattix
