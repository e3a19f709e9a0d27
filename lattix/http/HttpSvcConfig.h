#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lattix/http/ConnectionTable.h"
#include "lattix/http/StrangerDispatches.h"
#include "lattix/http/StrangerWriteWaits.h"
#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

class ConnectionDeadlines;

// Headers added to every response, in list order: (name, value).
using SecurityHeaderList = std::vector<std::pair<std::string, std::string>>;

// One row of the security-header table that the creator of a service passes in.
struct SecurityHeaderSpec {
   // The name on the wire.
   std::string headerName;
   // The word in the keys "Enable%1Header" and "%1Header".
   std::string configName;
   // Sent when the configuration says nothing.
   bool enabled;
   std::string defaultValue;
   // Whether a configured value is acceptable.
   std::function<bool(const std::string& value)> validator;
};

// The five rows, all off unless the configuration switches one on.
std::vector<SecurityHeaderSpec> GetDefaultSecurityHeaders();
// The same five rows, all on.
std::vector<SecurityHeaderSpec> GetEnabledSecurityHeaders();

// The least rate at which a request body must arrive once a grace period is
// over ("minBodyBytesPerSecond", "minBodyRateGraceMs"): a caller that sends a
// byte now and then re-arms the read time-out with every read and would hold
// its connection or stream as long as it liked. A rate of 0 or less: none.
struct MinBodyRate {
   static constexpr int64_t DEFAULT_BYTES_PER_SECOND = 1024;
   static constexpr int64_t DEFAULT_GRACE_US = 10000000;

   int64_t bytesPerSecond = DEFAULT_BYTES_PER_SECOND;
   int64_t graceUs = DEFAULT_GRACE_US;

   bool Enabled() const { return bytesPerSecond > 0; }
   // How long a body may have taken once bytes of it arrived.
   int64_t AllowanceUs(uint64_t bytes) const;
};

// What every HTTP/1.1 connection and response of one service shares; never
// changed after construction. Timeouts in microseconds, negative = none.
class HttpSvcConfig : public ObjectImpl {
public:
   HttpSvcConfig(int64_t readTimeoutUs, int64_t writeTimeoutUs, int64_t authenticatedReadTimeoutUs,
                 int64_t authenticatedWriteTimeoutUs, int64_t maxBufferedResponseBytes,
                 const Ref<Service::Logger>& logger, const SecurityHeaderList& securityHeaders,
                 int64_t requestHeadTimeoutUs = DEFAULT_REQUEST_HEAD_TIMEOUT_US,
                 const MinBodyRate& minBodyRate = MinBodyRate());

   // How long a request head may take to arrive whole, however it trickles in
   // ("requestHeadTimeoutMs"); the read time-out alone re-arms with every read.
   static constexpr int64_t DEFAULT_REQUEST_HEAD_TIMEOUT_US = 20000000;

   const int64_t readTimeoutUs;
   const int64_t writeTimeoutUs;
   const int64_t authenticatedReadTimeoutUs;
   const int64_t authenticatedWriteTimeoutUs;
   // The largest body a response may hold in memory to learn its length.
   const int64_t maxBufferedResponseBytes;
   const Ref<Service::Logger> logger;
   const SecurityHeaderList securityHeaders;
   const int64_t requestHeadTimeoutUs;
   const MinBodyRate minBodyRate;
   // Where the service's connections are held to the two bounds above.
   const std::shared_ptr<ConnectionDeadlines> deadlines;
   // The gate of the service's answers to callers without credentials.
   const std::shared_ptr<StrangerWriteWaits> strangerWriteWaits;
   // The threads their requests that need no login take.
   const std::shared_ptr<StrangerDispatches> strangerDispatches;

protected:
   ~HttpSvcConfig() override = default;
};

// The streams that all HTTP/2 sessions of one service hold waiting for their
// body or their dispatch, against a bound: each session may take up to its
// "maxConcurrentStreams", but not every session at once.
class Http2StreamBudget {
public:
   explicit Http2StreamBudget(int32_t limit) : limit_(limit) {}

   // False at the bound: the stream is then refused.
   bool TryTake()
   {
      int32_t count = count_.load();
      do {
         if (count >= limit_) {
            return false;
         }
      } while (!count_.compare_exchange_weak(count, count + 1));
      return true;
   }
   void Give(int32_t count = 1) { count_.fetch_sub(count); }
   int32_t GetCount() const { return count_.load(); }
   int32_t GetLimit() const { return limit_; }

private:
   const int32_t limit_;
   std::atomic<int32_t> count_{0};
};

// What every HTTP/2 session of one service shares; never changed after
// construction, but for the count in its stream budget.
class Http2SvcConfig : public ObjectImpl {
public:
   Http2SvcConfig(int64_t idleTimeoutUs, int64_t busyReadTimeoutUs, int32_t streamMaxWriteBuffer,
                  int32_t streamFlushWatermark, int32_t streamReadWindow, int32_t maxFrameSize,
                  int32_t maxConcurrentStreams, int32_t maxPooledStreams, int32_t outputBufferSize,
                  int64_t startStreamId, const SecurityHeaderList& securityHeaders,
                  int32_t maxWaitingStreams = DEFAULT_MAX_WAITING_STREAMS,
                  const MinBodyRate& minBodyRate = MinBodyRate(), int64_t writeTimeoutUs = -1,
                  int64_t authenticatedWriteTimeoutUs = -1);

   // Streams waiting for their body or dispatch, all sessions together
   // ("maxWaitingStreams"): a header-only stream holds about 3.6 KB, so the
   // bound keeps them near 7 MB, and one session may still fill its 1000.
   static constexpr int32_t DEFAULT_MAX_WAITING_STREAMS = 2000;

   const int64_t idleTimeoutUs;
   const int64_t busyReadTimeoutUs;
   const int32_t streamMaxWriteBuffer;
   const int32_t streamFlushWatermark;
   const int32_t streamReadWindow;
   const int32_t maxFrameSize;
   const int32_t maxConcurrentStreams;
   const int32_t maxPooledStreams;
   const int32_t outputBufferSize;
   // 0: the session picks the first stream identifier.
   const int64_t startStreamId;
   const SecurityHeaderList securityHeaders;
   const std::shared_ptr<Http2StreamBudget> waitingStreams;
   // The gate of the sessions' answers to callers without credentials.
   const std::shared_ptr<StrangerWriteWaits> strangerWriteWaits;
   // The threads their requests that need no login take.
   const std::shared_ptr<StrangerDispatches> strangerDispatches;
   // A peer stream's input, its head and body, from its first HEADERS frame.
   const MinBodyRate minBodyRate;
   // The service's "writeTimeoutMs": a response body that cannot move for
   // this long against the peer's closed flow-control window ends its stream,
   // as a write that cannot go ends an HTTP/1.1 connection, and a session
   // write that cannot go ends the session. Negative: never.
   const int64_t writeTimeoutUs;
   // The same for a stream whose request was authenticated, and for the
   // writes of a session that carried one ("authenticatedWriteTimeoutMs").
   const int64_t authenticatedWriteTimeoutUs;

protected:
   ~Http2SvcConfig() override = default;
};

// Everything a service takes from "lattix/http" and "lattix/http/http2".
struct HttpSvcSettings {
   int64_t readTimeoutUs = 45000000;
   int64_t writeTimeoutUs = 45000000;
   int64_t authenticatedReadTimeoutUs = 1200000000;
   int64_t authenticatedWriteTimeoutUs = 1800000000;
   // Pause before the next accept after a failed one.
   int64_t acceptDelayUs = 1000000;
   // What the connections of a bounded service hold for their callers
   // beyond each one's own, in all ("maxHeldBytes").
   int64_t maxHeldBytes = ConnectionTable::DEFAULT_MAX_HELD_BYTES;
   Ref<HttpSvcConfig> config;
   // Null when HTTP/2 is switched off.
   Ref<Http2SvcConfig> http2Config;
};

// The smallest "buffersize" refused: every response buffer keeps 2048 bytes
// in front of the body for the head.
constexpr int64_t MIN_REFUSED_BUFFER_SIZE = 2088;

// The service constructor's reading of the configuration under root (the
// application's root view through the session services when root is null, no
// keys at all when there is none), logging through logger. Also sets the
// process-wide response buffer size when "buffersize" is given. Throws
// NumberFormatException for a malformed value and InvalidArgumentException
// for a "buffersize" of 2088 or less, before anything process-wide changed.
void ReadHttpSvcSettings(Service::Config::View* root, Service::Logger* logger,
                         const std::vector<SecurityHeaderSpec>& securityHeaderTable,
                         HttpSvcSettings& out);

// The security header list from the table and the "lattix/http" view.
void BuildSecurityHeaders(Service::Config::View* httpView, Service::Logger* logger,
                          const std::vector<SecurityHeaderSpec>& securityHeaderTable,
                          SecurityHeaderList& out);

} // namespace Http
} // namespace Lattix
