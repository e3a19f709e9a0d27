#include "lattix/http/HttpSvcConfig.h"

#include <climits>

#include "lattix/http/ConnectionDeadlines.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/SessionServices.h"
#include "lattix/main/StringUtils.h"

namespace Lattix {
namespace Http {

using Service::Logger;

namespace {

bool IsFrameOptions(const std::string& value)
{
   return value == "DENY" || value == "SAMEORIGIN" || StartsWith(value, "ALLOW-FROM ");
}

bool IsContentTypeOptions(const std::string& value)
{
   return value == "nosniff";
}

bool IsAnyText(const std::string&)
{
   return true;
}

bool IsTransportSecurity(const std::string& value)
{
   return StartsWith(value, "max-age");
}

bool IsXssProtection(const std::string& value)
{
   return value == "0" || value == "1" || value == "1; mode=block" ||
          StartsWith(value, "1; report=");
}

std::vector<SecurityHeaderSpec> MakeSecurityHeaderTable(bool enabled)
{
   return {
      {"X-Frame-Options", "XFrameOptions", enabled, "DENY", IsFrameOptions},
      {"X-Content-Type-Options", "XContentTypeOptions", enabled, "nosniff", IsContentTypeOptions},
      {"Content-Security-Policy", "ContentSecurityPolicy", enabled, "upgrade-insecure-requests",
       IsAnyText},
      {"Strict-Transport-Security", "StrictTransportSecurity", enabled, "max-age=31536000",
       IsTransportSecurity},
      {"X-XSS-Protection", "XXSSProtection", enabled, "1", IsXssProtection},
   };
}

void LogInfo(Logger* logger, const char* format)
{
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, format);
   }
}

template <typename... Arguments>
void LogInfo(Logger* logger, const char* format, const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, format, arguments...);
   }
}

// Milliseconds to microseconds; 0 and negative values stay as they are.
void ReadTimeout(Service::Config::View* view, Logger* logger, const char* key, int64_t& timeoutUs)
{
   int32_t milliseconds = 0;
   if (!view->Get(key, milliseconds)) {
      return;
   }
   timeoutUs = milliseconds > 0 ? int64_t(milliseconds) * 1000 : milliseconds;
   LogInfo(logger, "Setting %1 to %2 %3", key, milliseconds, milliseconds < 0 ? "disabled" : "ms");
}

// The configured response buffer size, or -1; checked here, set only once
// the whole reading has succeeded.
int64_t ReadBufferSize(Service::Config::View* view, Logger* logger)
{
   int32_t size = 0;
   if (!view->Get("buffersize", size)) {
      return -1;
   }
   if (size <= MIN_REFUSED_BUFFER_SIZE) {
      throw InvalidArgumentException(FormatToString(
         "Configuration key lattix/http/buffersize must be greater than %1 bytes: %2",
         MIN_REFUSED_BUFFER_SIZE, size));
   }
   LogInfo(logger, "Setting buffer size to %1", size);
   return size;
}

template <typename Value>
Value ReadHttp2Value(Service::Config::View* view, Logger* logger, const char* key, Value value)
{
   view->Get(key, value);
   LogInfo(logger, "lattix/http2/%1 set to %2", key, value);
   return value;
}

// Milliseconds to microseconds whatever the sign, held within 64 bits.
int64_t MillisToMicros(int64_t milliseconds)
{
   if (milliseconds > INT64_MAX / 1000) {
      return INT64_MAX;
   }
   if (milliseconds < INT64_MIN / 1000) {
      return INT64_MIN;
   }
   return milliseconds * 1000;
}

MinBodyRate ReadMinBodyRate(Service::Config::View* view, Logger* logger)
{
   MinBodyRate rate;
   int64_t bytesPerSecond = rate.bytesPerSecond;
   if (view->Get("minBodyBytesPerSecond", bytesPerSecond)) {
      rate.bytesPerSecond = bytesPerSecond;
      LogInfo(logger, "Setting minBodyBytesPerSecond to %1 %2", bytesPerSecond,
              bytesPerSecond > 0 ? "bytes a second" : "disabled");
   }
   int64_t graceMs = 0;
   if (view->Get("minBodyRateGraceMs", graceMs)) {
      if (graceMs < 0 || graceMs > INT64_MAX / 1000) {
         LogInfo(logger, "minBodyRateGraceMs out of range; using %1 ms", MinBodyRate::DEFAULT_GRACE_US / 1000);
      } else {
         rate.graceUs = graceMs * 1000;
         LogInfo(logger, "Setting minBodyRateGraceMs to %1 ms", graceMs);
      }
   }
   return rate;
}

Ref<Http2SvcConfig> ReadHttp2Config(Service::Config::View* httpView, Logger* logger,
                                    const SecurityHeaderList& securityHeaders, const MinBodyRate& minBodyRate,
                                    int64_t writeTimeoutUs, int64_t authenticatedWriteTimeoutUs)
{
   Ref<Service::Config::View> view;
   httpView->GetView("http2", view);
   bool enabled = true;
   view->Get("enabled", enabled);
   if (!enabled) {
      LogInfo(logger, "Http2 is disabled through configuration");
      return nullptr;
   }
   int64_t maxFrameSize = ReadHttp2Value<int64_t>(view.Get(), logger, "maxFrameSize", 8096);
   int64_t maxConcurrentStreams =
      ReadHttp2Value<int64_t>(view.Get(), logger, "maxConcurrentStreams", 1000);
   uint32_t maxPooledStreams = ReadHttp2Value<uint32_t>(
      view.Get(), logger, "maxPooledStreams", static_cast<uint32_t>(maxConcurrentStreams));
   int64_t streamMaxWriteBuffer =
      ReadHttp2Value<int64_t>(view.Get(), logger, "streamMaxWriteBuffer", 65536);
   uint32_t streamFlushWatermark = ReadHttp2Value<uint32_t>(
      view.Get(), logger, "streamFlushWatermark", static_cast<uint32_t>(streamMaxWriteBuffer));
   int64_t streamReadWindow =
      ReadHttp2Value<int64_t>(view.Get(), logger, "streamReadWindow", 16344);
   int64_t outputBufferSize =
      ReadHttp2Value<int64_t>(view.Get(), logger, "outputBufferSize", 65536);
   int64_t idleTimeoutMs = 900000;
   view->Get("idleTimeoutMs", idleTimeoutMs);
   int64_t busyReadTimeoutMs = -1;
   view->Get("busyReadTimeoutMs", busyReadTimeoutMs);
   int64_t startStreamId = 0;
   view->Get("startStreamId", startStreamId);
   // Read without a line of its own, as the time-outs are: the lines above are the ones operators know.
   int64_t maxWaitingStreams = Http2SvcConfig::DEFAULT_MAX_WAITING_STREAMS;
   view->Get("maxWaitingStreams", maxWaitingStreams);
   if (maxWaitingStreams < 1 || maxWaitingStreams > INT32_MAX) {
      LogInfo(logger, "lattix/http2/maxWaitingStreams out of range; using %1",
              Http2SvcConfig::DEFAULT_MAX_WAITING_STREAMS);
      maxWaitingStreams = Http2SvcConfig::DEFAULT_MAX_WAITING_STREAMS;
   }
   return Ref<Http2SvcConfig>(new Http2SvcConfig(
      MillisToMicros(idleTimeoutMs), MillisToMicros(busyReadTimeoutMs),
      static_cast<int32_t>(streamMaxWriteBuffer), static_cast<int32_t>(streamFlushWatermark),
      static_cast<int32_t>(streamReadWindow), static_cast<int32_t>(maxFrameSize),
      static_cast<int32_t>(maxConcurrentStreams), static_cast<int32_t>(maxPooledStreams),
      static_cast<int32_t>(outputBufferSize), startStreamId, securityHeaders,
      static_cast<int32_t>(maxWaitingStreams), minBodyRate, writeTimeoutUs, authenticatedWriteTimeoutUs));
}

} // namespace

std::vector<SecurityHeaderSpec> GetDefaultSecurityHeaders()
{
   return MakeSecurityHeaderTable(false);
}

std::vector<SecurityHeaderSpec> GetEnabledSecurityHeaders()
{
   return MakeSecurityHeaderTable(true);
}

HttpSvcConfig::HttpSvcConfig(int64_t readTimeoutUs, int64_t writeTimeoutUs,
                             int64_t authenticatedReadTimeoutUs,
                             int64_t authenticatedWriteTimeoutUs,
                             int64_t maxBufferedResponseBytes, const Ref<Service::Logger>& logger,
                             const SecurityHeaderList& securityHeaders, int64_t requestHeadTimeoutUs,
                             const MinBodyRate& minBodyRate)
   : readTimeoutUs(readTimeoutUs),
     writeTimeoutUs(writeTimeoutUs),
     authenticatedReadTimeoutUs(authenticatedReadTimeoutUs),
     authenticatedWriteTimeoutUs(authenticatedWriteTimeoutUs),
     maxBufferedResponseBytes(maxBufferedResponseBytes),
     logger(logger),
     securityHeaders(securityHeaders),
     requestHeadTimeoutUs(requestHeadTimeoutUs),
     minBodyRate(minBodyRate),
     deadlines(std::make_shared<ConnectionDeadlines>(requestHeadTimeoutUs, minBodyRate)),
     strangerWriteWaits(std::make_shared<StrangerWriteWaits>()),
     strangerDispatches(std::make_shared<StrangerDispatches>())
{
}

Http2SvcConfig::Http2SvcConfig(int64_t idleTimeoutUs, int64_t busyReadTimeoutUs,
                               int32_t streamMaxWriteBuffer, int32_t streamFlushWatermark,
                               int32_t streamReadWindow, int32_t maxFrameSize,
                               int32_t maxConcurrentStreams, int32_t maxPooledStreams,
                               int32_t outputBufferSize, int64_t startStreamId,
                               const SecurityHeaderList& securityHeaders, int32_t maxWaitingStreams,
                               const MinBodyRate& minBodyRate, int64_t writeTimeoutUs,
                               int64_t authenticatedWriteTimeoutUs)
   : idleTimeoutUs(idleTimeoutUs),
     busyReadTimeoutUs(busyReadTimeoutUs),
     streamMaxWriteBuffer(streamMaxWriteBuffer),
     streamFlushWatermark(streamFlushWatermark),
     streamReadWindow(streamReadWindow),
     maxFrameSize(maxFrameSize),
     maxConcurrentStreams(maxConcurrentStreams),
     maxPooledStreams(maxPooledStreams),
     outputBufferSize(outputBufferSize),
     startStreamId(startStreamId),
     securityHeaders(securityHeaders),
     waitingStreams(std::make_shared<Http2StreamBudget>(maxWaitingStreams)),
     strangerWriteWaits(std::make_shared<StrangerWriteWaits>()),
     strangerDispatches(std::make_shared<StrangerDispatches>()),
     minBodyRate(minBodyRate),
     writeTimeoutUs(writeTimeoutUs),
     authenticatedWriteTimeoutUs(authenticatedWriteTimeoutUs)
{
}

int64_t MinBodyRate::AllowanceUs(uint64_t bytes) const
{
   // Whole seconds and the rest apart, so that no product leaves 64 bits.
   auto rate = static_cast<uint64_t>(bytesPerSecond);
   uint64_t seconds = bytes / rate;
   uint64_t rest = bytes % rate;
   uint64_t room = static_cast<uint64_t>(INT64_MAX - graceUs) / 1000000;
   if (seconds >= room) {
      return INT64_MAX;
   }
   return graceUs + static_cast<int64_t>(seconds * 1000000 + rest * 1000000 / rate);
}

void BuildSecurityHeaders(Service::Config::View* httpView, Service::Logger* logger,
                          const std::vector<SecurityHeaderSpec>& securityHeaderTable,
                          SecurityHeaderList& out)
{
   for (const SecurityHeaderSpec& row : securityHeaderTable) {
      bool enabled = row.enabled;
      std::string value = row.defaultValue;
      // The value key counts only where the enable key is present and true.
      if (httpView->Get("Enable" + row.configName + "Header", enabled) && enabled) {
         std::string configured;
         if (httpView->Get(row.configName + "Header", configured)) {
            if (row.validator(configured)) {
               value = configured;
            } else if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
               Logger::Log(
                  logger, Service::LOG_ERROR,
                  "Invalid value provided for %1 response header: %2. Set to default value.",
                  row.headerName, configured);
            }
         }
      }
      if (enabled) {
         out.emplace_back(row.headerName, value);
      }
   }
}

void ReadHttpSvcSettings(Service::Config::View* root, Service::Logger* logger,
                         const std::vector<SecurityHeaderSpec>& securityHeaderTable,
                         HttpSvcSettings& out)
{
   Ref<Service::Config> empty;
   Ref<Service::Config::View> rootView(root);
   if (rootView.IsNull()) {
      GetSessionServices()->GetConfigRootView(rootView);
   }
   if (rootView.IsNull()) {
      Service::CreateScratchConfig(empty);
      empty->GetRootView(rootView);
   }
   Ref<Service::Config::View> view;
   rootView->GetView("lattix/http", view);

   SecurityHeaderList securityHeaders;
   BuildSecurityHeaders(view.Get(), logger, securityHeaderTable, securityHeaders);

   HttpSvcSettings settings;
   ReadTimeout(view.Get(), logger, "readTimeoutMs", settings.readTimeoutUs);
   ReadTimeout(view.Get(), logger, "writeTimeoutMs", settings.writeTimeoutUs);
   ReadTimeout(view.Get(), logger, "authenticatedWriteTimeoutMs",
               settings.authenticatedWriteTimeoutUs);
   ReadTimeout(view.Get(), logger, "authenticatedReadTimeoutMs",
               settings.authenticatedReadTimeoutUs);
   int64_t requestHeadTimeoutUs = HttpSvcConfig::DEFAULT_REQUEST_HEAD_TIMEOUT_US;
   ReadTimeout(view.Get(), logger, "requestHeadTimeoutMs", requestHeadTimeoutUs);
   MinBodyRate minBodyRate = ReadMinBodyRate(view.Get(), logger);
   int64_t bufferSize = ReadBufferSize(view.Get(), logger);
   if (view->Get("delayAcceptHttpConnSec", settings.acceptDelayUs)) {
      LogInfo(logger, "In case of an error, the next AcceptHttpConn will be delayed by %1us",
              settings.acceptDelayUs);
   }
   int64_t maxHeldBytes = settings.maxHeldBytes;
   if (view->Get("maxHeldBytes", maxHeldBytes)) {
      if (maxHeldBytes < 0) {
         LogInfo(logger, "maxHeldBytes out of range; using %1", settings.maxHeldBytes);
      } else {
         settings.maxHeldBytes = maxHeldBytes;
         LogInfo(logger, "Setting maxHeldBytes to %1", maxHeldBytes);
      }
   }
   int64_t maxBufferedResponseBytes = 104857600;
   view->Get("maxBufferedResponseBytes", maxBufferedResponseBytes);
   LogInfo(logger, "Max buffered response size is %1 bytes", maxBufferedResponseBytes);

   settings.config = new HttpSvcConfig(
      settings.readTimeoutUs, settings.writeTimeoutUs, settings.authenticatedReadTimeoutUs,
      settings.authenticatedWriteTimeoutUs, maxBufferedResponseBytes, Ref<Logger>(logger),
      securityHeaders, requestHeadTimeoutUs, minBodyRate);
   settings.http2Config =
      ReadHttp2Config(view.Get(), logger, securityHeaders, minBodyRate, settings.writeTimeoutUs,
                      settings.authenticatedWriteTimeoutUs);
   if (bufferSize > 0) {
      SetResponseBufferSize(bufferSize);
   }
   out = settings;
}

} // namespace Http
} // namespace Lattix
