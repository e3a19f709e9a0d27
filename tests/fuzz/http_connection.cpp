// Feeds arbitrary bytes, as a client's stream in reads of chosen sizes, to an
// HTTP/1.1 server connection: one request after another (pipelined ones
// included), their heads, chunked and Content-Length bodies, the handler's
// answers and the keep-alive waits between them; or first to the selector
// that tells HTTP/1.1 from the HTTP/2 preface. The settings are the server's
// own, read as the service reads them, with a security header on. Whatever
// the bytes, the connection must end once they are exhausted and let go of
// its stream, and no HTTP/2 stream stays counted as waiting.
//
// The client's stream is written in steps, so that a field line of a given
// length is one two-byte change away: each byte stands for itself, except
//   0x00  raw bytes: a 16-bit little-endian count, then that many bytes (how
//         0x00 and 0x01 are sent);
//   0x01  a field line: the name the next byte picks, ": ", and the byte
//         after repeated as its value, of exactly the length the two bytes
//         after that say (16-bit little-endian, its CRLF not counted); cut to
//         the length when that is shorter than the name and ": ". Six bytes
//         the line ignores follow the length: the fuzzer's hints from the
//         parser's comparisons are eight-byte numbers, found and written in
//         place only where eight bytes hold them. The length comes last, so
//         that such a number leaves the name and the value's byte (a NUL there
//         ends the head) as they were.
//
// The head deadline and the least body rate run on the pool's real timers,
// with their defaults (seconds): they are armed and ended here, and their
// expiry is left to the connection's unit cases.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lattix/http/ConnectionTable.h"
#include "lattix/http/Header.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "tests/fuzz/FuzzHttp.h"
#include "tests/fuzz/FuzzReach.h"

namespace {

using Lattix::Ref;

const char CONFIG[] =
   "<ConfigRoot><lattix><http><EnableHstsHeader>true</EnableHstsHeader></http></lattix></ConfigRoot>";

struct Server {
   Lattix::Http::HttpSvcSettings settings;
   Ref<Lattix::Service::Logger> logger;
   std::shared_ptr<Lattix::Http::RequestHandlerMap> handlers;
   Ref<Lattix::Http::RequestHandler> handler;
};

Server& Start()
{
   static Server* server = [] {
      OvoFuzz::StartHttpPool();
      auto* made = new Server;
      made->logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("httpConnection");
      made->logger->level = Lattix::Service::LOG_NONE;
      OvoFuzz::ReadServerSettings(CONFIG, made->logger, made->settings);
      made->handler = new OvoFuzz::FuzzHandler;
      made->handlers = OvoFuzz::FuzzHandlerMap(made->handler);
      return made;
   }();
   return *server;
}

const uint64_t WRITE_LIMITS[4] = {OvoFuzz::MemoryStream::NO_LIMIT, 0, 300, 20000};

const char* const FIELD_NAMES[8] = {"X-Fuzz",     "Host",    "Content-Length", "Transfer-Encoding",
                                    "Connection", "Expect",  "Cookie",         "Content-Type"};

size_t Length16(const uint8_t* data, size_t size, size_t& at)
{
   size_t length = 0;
   for (int shift = 0; shift < 16 && at < size; shift += 8) {
      length |= static_cast<size_t>(data[at++]) << shift;
   }
   return length;
}

// The most a stream may have, so that runs stay quick.
const size_t MAX_STREAM = 200000;

// The client's stream the steps write; false when it would be longer than MAX_STREAM.
bool Expand(const uint8_t* data, size_t size, std::string& stream)
{
   size_t at = 0;
   while (at < size) {
      if (stream.size() > MAX_STREAM) {
         return false;
      }
      const uint8_t step = data[at++];
      if (step == 0x00) {
         const size_t count = std::min(Length16(data, size, at), size - at);
         stream.append(reinterpret_cast<const char*>(data) + at, count);
         at += count;
      } else if (step == 0x01) {
         const std::string name = FIELD_NAMES[(at < size ? data[at++] : 0) % 8];
         const char fill = static_cast<char>(at < size ? data[at++] : 'a');
         const size_t length = Length16(data, size, at);
         at = std::min(at + 6, size);
         std::string line = name + ": ";
         line.resize(length, fill);
         stream.append(line).append("\r\n");
      } else {
         stream.push_back(static_cast<char>(step));
      }
   }
   return stream.size() <= MAX_STREAM;
}

// The first request's fields through the head parser once more, when the
// connection dispatched a request (so took that head), as the last thing the
// input does: the parser's comparisons are then the freshest in libFuzzer's
// small table of them, which the answer's and the connection's end otherwise
// push out, and a field line of the length one compares with is found.
void ParseFirstFieldsAgain(const std::string& stream)
{
   const size_t lineEnd = stream.find("\r\n");
   const size_t headEnd = lineEnd == std::string::npos ? lineEnd : stream.find("\r\n\r\n", lineEnd);
   if (headEnd == std::string::npos) {
      return;
   }
   const std::string fields = stream.substr(lineEnd + 2, headEnd + 2 - lineEnd);
   Lattix::Http::Header header;
   try {
      header.ParseRequestFields(fields.data(), static_cast<int32_t>(fields.size()));
   } catch (const Lattix::Exception&) {
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   Server& server = Start();
   if (size < 2) {
      return 0;
   }
   // Two option bytes: the stream's read size; then the way in (the
   // selector, with HTTP/2 on or off, or the connection itself, started
   // authenticated or not and with the first octets prefetched or not), the
   // default handler, a bound of one connection, and after how many written
   // bytes the client resets. The rest writes the client's stream.
   const bool select = (data[1] & 0x01) != 0;
   const bool http2Off = (data[1] & 0x02) != 0;
   const bool withDefault = (data[1] & 0x04) != 0;
   const bool counted = (data[1] & 0x08) != 0;
   const uint64_t writeLimit = WRITE_LIMITS[(data[1] >> 4) & 0x3];
   const bool authenticated = (data[1] & 0x40) != 0;
   const bool prefetch = (data[1] & 0x80) != 0;
   std::string input;
   if (!Expand(data + 2, size - 2, input)) {
      return 0;
   }
   const size_t piece = OvoFuzz::ReadPieceSize(data[0], input.size());
   const uint64_t dispatched = FuzzReach_Count("HttpConnection::DispatchRequest");

   const Lattix::Http::HttpSvcSettings& settings = server.settings;
   Ref<Lattix::Http::RequestHandler> defaultHandler(withDefault ? server.handler.Get() : nullptr);
   auto watch = std::make_shared<OvoFuzz::ReleaseWatch>();
   {
      size_t prefetched = prefetch && !select ? std::min<size_t>(24, input.size()) : 0;
      std::string first = input.substr(0, prefetched);
      Ref<Lattix::System::Stream> stream(
         new OvoFuzz::MemoryStream(input.substr(prefetched), piece, writeLimit, watch));
      std::shared_ptr<Lattix::Http::ConnectionTable> table;
      if (counted) {
         table = std::make_shared<Lattix::Http::ConnectionTable>(1, server.logger);
         stream = table->Admit(stream);
      }
      try {
         if (select) {
            Lattix::Http::SelectProtocolFilter(stream, settings.config,
                                               http2Off ? Ref<Lattix::Http::Http2SvcConfig>() : settings.http2Config,
                                               server.logger, server.handlers, defaultHandler);
         } else {
            Ref<Lattix::Http::HttpConnection> connection(new Lattix::Http::HttpConnection(
               stream, settings.config, server.logger, server.handlers, defaultHandler));
            connection->StartRequest(authenticated, first.data(), first.size());
         }
      } catch (const Lattix::Exception&) {
         stream->Close();
      }
   }
   watch->AwaitRelease();
   if (settings.http2Config->waitingStreams->GetCount() != 0) {
      abort();
   }
   if (FuzzReach_Count("HttpConnection::DispatchRequest") != dispatched) {
      ParseFirstFieldsAgain(input);
   }
   return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"HttpConnection::DispatchRequest", "HttpConnection::PipelinedRequest",
                        "ProtocolSelector::Http1"});
   return 0;
}
