// Feeds the HTTP/2 client preface and then arbitrary bytes, in reads of chosen
// sizes, to a server session over an in-memory transport. Requests reach the
// fuzz handler, whose path says how it answers: at once, once the body was
// read, with a large body against the peer's flow-control window, with
// "100 Continue" first, with a server error or a dropped response (a reset
// of the stream by the server), or by throwing. Either with a configuration
// of its own or with the server's own limits, read as the service reads them:
// a small bound of waiting streams, the least body rate and the write
// time-out. Whatever the bytes, the session must end: once the input is
// exhausted it shuts down, and its last reference goes within the time limit
// (a session kept alive, or a completion never delivered, aborts); and every
// stream it counted as waiting is given back.
//
// The body-rate and stalled-output checks run on the pool's real timers,
// with delays of seconds: they are armed and ended here, and the resets they
// make are left to the session's unit cases.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "lattix/http/Http2Session.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Config.h"
#include "lattix/main/Logger.h"
#include "tests/fuzz/FuzzHttp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Lattix::Ref;
using Lattix::Http::Http2Session;

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLength = 24;

// The server's own settings but for the bound of waiting streams, small
// enough that one input reaches it.
const char kLimitsConfig[] = "<ConfigRoot><lattix><http><http2><maxWaitingStreams>3</maxWaitingStreams>"
                             "</http2></http></lattix></ConfigRoot>";

struct Options {
   size_t piece;
   int32_t maxPooledStreams;
   int32_t outputBufferSize;
   int32_t flushWatermark;
};

Ref<Lattix::Http::Http2SvcConfig> MakeConfig(const Options& options)
{
   return Ref<Lattix::Http::Http2SvcConfig>(new Lattix::Http::Http2SvcConfig(
      900000000, -1, 65536, options.flushWatermark, 16344, 8096, 100, options.maxPooledStreams,
      options.outputBufferSize, 0, {}));
}

// The configuration read as the service reads it; shared by every input, so
// that a stream left counted in its budget shows.
Ref<Lattix::Http::Http2SvcConfig> LimitsConfig()
{
   Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("http2Limits");
   logger->level = Lattix::Service::LOG_NONE;
   Lattix::Http::HttpSvcSettings settings;
   OvoFuzz::ReadServerSettings(kLimitsConfig, logger, settings);
   if (settings.http2Config.IsNull() || settings.http2Config->writeTimeoutUs < 0 ||
       !settings.http2Config->minBodyRate.Enabled() || settings.http2Config->waitingStreams->GetLimit() != 3) {
      abort();
   }
   return settings.http2Config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool ready = (OvoFuzz::StartHttpPool(), true);
   static Ref<Lattix::Http::RequestHandler> handler(new OvoFuzz::FuzzHandler);
   static Ref<Lattix::Http::Http2SvcConfig> limits = LimitsConfig();
   (void)ready;
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the transport's read size, and the pool, output
   // buffer and flush sizes, the default handler, an empty handler table,
   // the server's own limits and a client that resets once 2000 bytes came;
   // the rest follows the preface.
   Options options;
   options.piece = data[0] < 128 ? 1 + static_cast<size_t>(data[0]) : static_cast<size_t>(data[0] - 127) * 160;
   // Large inputs in at most about 64 reads, so that runs stay quick.
   options.piece = std::max(options.piece, (size - 2) / 64);
   options.maxPooledStreams = (data[1] & 0x3) == 0 ? 0 : 4;
   options.outputBufferSize = (data[1] & 0x4) != 0 ? 64 : 65536;
   options.flushWatermark = (data[1] & 0x8) != 0 ? 1 : 65536;
   const bool serverLimits = (data[1] & 0x40) != 0;
   const uint64_t writeLimit = (data[1] & 0x80) != 0 ? 2000 : OvoFuzz::MemoryStream::NO_LIMIT;

   std::shared_ptr<Lattix::Http::RequestHandlerMap> handlers =
      (data[1] & 0x20) != 0 ? std::make_shared<Lattix::Http::RequestHandlerMap>() : OvoFuzz::FuzzHandlerMap(handler);
   Ref<Lattix::Http::RequestHandler> defaultHandler((data[1] & 0x10) != 0 ? handler.Get() : nullptr);
   Ref<Lattix::Http::Http2SvcConfig> config = serverLimits ? limits : MakeConfig(options);
   auto watch = std::make_shared<OvoFuzz::ReleaseWatch>();
   std::weak_ptr<Http2Session> watched;
   {
      Ref<OvoFuzz::MemoryStream> transport(new OvoFuzz::MemoryStream(
         std::string(reinterpret_cast<const char*>(data) + 2, size - 2), options.piece, writeLimit, watch));
      transport->RefuseBlockingCalls();
      std::shared_ptr<Http2Session> session = Http2Session::Create(Ref<Lattix::System::Stream>(transport.Get()),
                                                                   config, nullptr, handlers, defaultHandler);
      watched = session;
      session->ProcessInput(kPreface, kPrefaceLength);
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (!watched.expired()) {
      if (std::chrono::steady_clock::now() > deadline) {
         abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
   watch->AwaitRelease();
   if (config->waitingStreams->GetCount() != 0) {
      abort();
   }
   return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"Http2Session::DispatchTransaction", "Http2Session::RefuseStream"});
   return 0;
}
