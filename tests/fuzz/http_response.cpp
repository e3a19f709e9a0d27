// Feeds arbitrary bytes, as a server's answer, to the HTTP/1.1 client
// response: the head up to its blank line goes to the head parser with a
// chosen part of what follows already read behind it; the rest comes from the
// connection in reads of chosen sizes, through whichever body reader the head
// picks. Every body is read twice, with two buffer sizes: both reads must end
// alike, with the same bytes; where they fail, one's bytes begin the other's.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/CookieStore.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/StaticInit.h"
#include "lattix/system/Stream.h"

namespace {

using Lattix::Ref;
using Lattix::Http::ClientResponse;
using Lattix::Http::ClientResponseCommon;
using Lattix::Http::HttpConnectionPool;
using Lattix::Http::HttpTransaction;

// The server's bytes behind what the exchange read, handed out at most
// `piece` at a time; 0 at their end.
class MemoryTransaction : public HttpTransaction, public Lattix::ObjectImpl {
public:
   MemoryTransaction(const char* data, size_t length, size_t piece) : data_(data), length_(length), piece_(piece) {}

   std::string ToString() const override { return "<memory transaction>"; }
   int32_t GetHttpVersion() override { return HTTP_1_1; }
   void SubmitRequest(const Lattix::Http::HeaderMap&, Lattix::Http::DataProvider*, const SubmitCallback&) override
   {
      abort();
   }
   void GetResponseHeaders(const ResponseHeadersCallback&) override { abort(); }
   std::pair<int32_t, bool> ReadBody(char*, int32_t) override { abort(); }
   void Http2Reserved() override { abort(); }
   void ForEachResponseCookie(const CookieVisitor&) override { abort(); }
   void Write(const char*, int32_t) override { abort(); }
   void WriteV(const struct iovec*, uint64_t) override { abort(); }
   void AsyncWrite(const char*, int32_t, const WriteCallback&) override { abort(); }
   void AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&) override { abort(); }
   int32_t Read(char* buffer, int32_t size) override
   {
      if (size <= 0 || closed_) {
         abort();
      }
      size_t count = std::min({static_cast<size_t>(size), piece_, length_ - offset_});
      memcpy(buffer, data_ + offset_, count);
      offset_ += count;
      return static_cast<int32_t>(count);
   }
   void AsyncRead(char*, int32_t, const ReadCallback&) override { abort(); }
   void SetWriteTimeout(int64_t, int32_t, const char*) override {}
   void SetReadTimeout(int64_t, int32_t, const char*) override {}
   void Close() override
   {
      if (closed_) {
         abort();
      }
      closed_ = true;
   }
   bool GetBindingInfo(const std::type_info&, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      local = nullptr;
      remote = nullptr;
      return false;
   }

   bool IsClosed() const { return closed_; }

private:
   const char* data_;
   size_t length_;
   size_t piece_;
   size_t offset_ = 0;
   bool closed_ = false;
};

// Takes connections back; hands none out.
class CountingPool : public HttpConnectionPool, public Lattix::ObjectImpl {
public:
   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   int32_t GetHttpVersion() override { return HttpTransaction::HTTP_1_1; }
   void GetConnection(Lattix::Http::ConnectionSpec*, Ref<HttpTransaction>&) override { abort(); }
   void AsyncGetConnection(Lattix::Http::ConnectionSpec*, const Lattix::Http::ConnectionCompletion&,
                           Ref<Lattix::Http::PendingRequestItem>&) override
   {
      abort();
   }
   void AsyncGetConnectionDirect(Lattix::Http::ConnectionSpec*, const Lattix::Http::DirectConnectionCompletion&,
                                 Ref<Lattix::Http::PendingRequestItem>&) override
   {
      abort();
   }
   void ReturnConnection(HttpTransaction*) override { ++returned; }
   void CloseIdleConnections(Lattix::Http::ConnectionSpec*) override {}
   void SetIdleTimeout(int64_t) override {}

   int returned = 0;
};

// What one pass saw.
struct Seen {
   bool created = false;
   std::string headError;
   std::string body;
   std::string bodyError;
   int32_t state = -1;
};

void Pass(const char* head, size_t headLength, size_t behind, const char* rest, size_t restLength, size_t piece,
          int32_t readSize, Seen& seen)
{
   Ref<MemoryTransaction> transaction(new MemoryTransaction(rest, restLength, piece));
   Ref<CountingPool> pool(new CountingPool);
   Ref<Lattix::Http::CookieStore> store(new Lattix::Http::CookieStoreImpl);
   Ref<ClientResponse> response;
   try {
      response = Lattix::Http::CreateHttp1ClientResponse(transaction.Get(), pool.Get(), nullptr, head,
                                                         head + headLength, static_cast<int32_t>(behind),
                                                         store.Get());
   } catch (const std::exception& error) {
      seen.headError = error.what();
      // The half-built response closed its connection.
      if (!transaction->IsClosed() || pool->returned != 0) {
         abort();
      }
      return;
   }
   seen.created = true;
   ClientResponseCommon* common = dynamic_cast<ClientResponseCommon*>(response.Get());
   std::vector<char> buffer(static_cast<size_t>(readSize));
   for (;;) {
      int32_t count = 0;
      try {
         count = response->Read(buffer.data(), readSize);
      } catch (const std::exception& error) {
         seen.bodyError = error.what();
         break;
      }
      if (count == -1) {
         break;
      }
      if (count < 0 || count > readSize) {
         abort();
      }
      // Nothing read is only the end of a body that the connection's close ends.
      if (count == 0 && common->GetState() != ClientResponseCommon::END_OF_STREAM) {
         abort();
      }
      seen.body.append(buffer.data(), static_cast<size_t>(count));
      if (seen.body.size() > behind + restLength) {
         abort();
      }
   }
   seen.state = common->GetState();
   bool failed = !seen.bodyError.empty();
   if (failed != (seen.state == ClientResponseCommon::BAD_STREAM)) {
      abort();
   }
   // The end stays the end; a failure turns into the bad-stream failure.
   try {
      if (response->Read(buffer.data(), readSize) != -1 || failed) {
         abort();
      }
   } catch (const Lattix::InvalidStateException& error) {
      if (!failed || std::string(error.what()) != "Cannot read - GetState() == BAD_STREAM") {
         abort();
      }
   }
   response->Close();
   response->Close();
   if (transaction->IsClosed() == (pool->returned == 1) || pool->returned > 1) {
      abort();
   }
   if (common->GetState() != seen.state || common->GetTransaction() != nullptr) {
      abort();
   }
}

bool Setup()
{
   Lattix::SetStaticInitCompleted();
   Lattix::Service::LogManager::Get()->SetLoggerLevel("", "none", true);
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool ready = Setup();
   (void)ready;
   if (size < 3) {
      return 0;
   }
   // Three option bytes: the connection's read size, the two body read sizes
   // and how much of what follows the head the exchange already read; the
   // rest is the server's answer.
   size_t piece = data[0] < 128 ? 1 + static_cast<size_t>(data[0]) : static_cast<size_t>(data[0] - 127) * 170;
   int32_t firstRead = 1 + (data[1] & 0x7f) * 13;
   int32_t secondRead = 1 + (data[1] >> 7) + (data[2] & 0x0f);
   const char* answer = reinterpret_cast<const char*>(data) + 3;
   size_t length = size - 3;
   if (length > 4 * Lattix::Http::Http1ClientResponseImpl::kBufferSize) {
      return 0;
   }
   // The head as the exchange finds it: within the first 8192 bytes.
   const char* found = nullptr;
   size_t limit = std::min<size_t>(length, Lattix::Http::Http1ClientResponseImpl::kBufferSize);
   for (size_t i = 0; i + 4 <= limit; ++i) {
      if (memcmp(answer + i, "\r\n\r\n", 4) == 0) {
         found = answer + i + 4;
         break;
      }
   }
   if (found == nullptr) {
      return 0;
   }
   size_t headLength = static_cast<size_t>(found - answer);
   size_t after = length - headLength;
   size_t behind = std::min<size_t>({after, static_cast<size_t>(data[2] >> 4) * 600,
                                     static_cast<size_t>(Lattix::Http::Http1ClientResponseImpl::kBufferSize)});
   if ((data[2] >> 4) == 15) {
      behind = std::min<size_t>(after, Lattix::Http::Http1ClientResponseImpl::kBufferSize);
   }
   Seen first;
   Seen second;
   Pass(answer, headLength, behind, found + behind, after - behind, piece, firstRead, first);
   Pass(answer, headLength, behind, found + behind, after - behind, piece, secondRead, second);
   if (first.created != second.created || first.headError != second.headError ||
       first.bodyError.empty() != second.bodyError.empty() || first.state != second.state) {
      abort();
   }
   if (first.bodyError.empty()) {
      if (first.body != second.body) {
         abort();
      }
   } else {
      const std::string& shorter = first.body.size() < second.body.size() ? first.body : second.body;
      const std::string& longer = first.body.size() < second.body.size() ? second.body : first.body;
      if (longer.compare(0, shorter.size(), shorter) != 0) {
         abort();
      }
   }
   return 0;
}
