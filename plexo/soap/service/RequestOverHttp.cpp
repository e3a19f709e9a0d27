/*
 * Feeds a SOAP request's body from two sources in order: first the bytes gathered by a read ahead,
 * then the HTTP request itself. Blocking and asynchronous reads both ask TakeAhead first, and go
 * to the HTTP request only when it has neither bytes, an end nor a failure to give. The read ahead
 * fills the shared buffer part by part, each completion starting the next part, so it has to
 * finish before the first ordinary read.
 */
#include "plexo/soap/service/RequestOverHttp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Request.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"

namespace Plexo {
namespace Soap {
namespace Service {

namespace {

// Leaves out untouched when the text is unset, so callers must look at the result first.
bool CopyIfSet(const Lattix::Optional<std::string>& text, std::string& out)
{
   if (!text.IsSet()) {
      return false;
   }
   out = text.GetValue();
   return true;
}

// A read ahead asks for as much as it holds, from the first part to the
// last: a request that sends nothing holds only the first.
constexpr size_t AHEAD_FIRST_PART = 512;
constexpr size_t AHEAD_LAST_PART = 8192;

Lattix::System::ThreadPool* CompletionPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

} // namespace

RequestOverHttp::RequestOverHttp(const Lattix::Ref<Lattix::Service::Logger>& logger,
                                 const Lattix::Ref<Lattix::Http::Request>& request,
                                 const Lattix::Optional<std::string>& soapAction,
                                 const Lattix::Optional<std::string>& userAgent, const std::string& clientName)
   : logger_(logger), request_(request), soapAction_(soapAction), userAgent_(userAgent), clientName_(clientName)
{
}

RequestOverHttp::~RequestOverHttp() = default;

std::string RequestOverHttp::ToString() const
{
   static const std::string unset = "<unset>";
   return Lattix::FormatToString("<%1, %2>", static_cast<const Lattix::Object*>(request_.Get()),
                                 soapAction_.IsSet() ? soapAction_.GetValue() : unset);
}

int32_t RequestOverHttp::Read(void* destination, int32_t length)
{
   int32_t count = 0;
   if (TakeAhead(destination, length, count)) {
      // A failure waits until the gathered bytes are used up. It stays stored, so a repeated read
      // throws it again.
      if (aheadError_ && count == 0) {
         aheadError_->Throw();
      }
      return count == 0 ? -1 : count;
   }
   return request_->Read(destination, length);
}

void RequestOverHttp::Close()
{
   request_->Close();
}

TraceContext RequestOverHttp::GetTraceContext() const
{
   return request_->ExtractSpanContext();
}

bool RequestOverHttp::GetSoapAction(std::string& action) const
{
   return CopyIfSet(soapAction_, action);
}

bool RequestOverHttp::GetUserAgent(std::string& userAgent) const
{
   return CopyIfSet(userAgent_, userAgent);
}

bool RequestOverHttp::GetClientName(std::string& clientName) const
{
   return CopyIfSet(clientName_, clientName);
}

void RequestOverHttp::ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion)
{
   LATTIX_ASSERT(!readCallback_);
   readCallback_ = completion;
   // The reference held by the completion keeps this object alive until the read has ended.
   Lattix::Ref<RequestOverHttp> self(this);
   int32_t count = 0;
   if (TakeAhead(buffer, length, count)) {
      // Never inside the call, as the HTTP request's completions.
      CompletionPool()->Post([self, count]() {
         self->OnRead(count == 0 ? self->aheadError_.get() : nullptr, count);
      });
      return;
   }
   try {
      request_->AsyncRead(buffer, length, [self](Lattix::Http::Request*, Lattix::Exception* error, int32_t count) {
         self->OnRead(error, count);
      });
   } catch (...) {
      // No read was started: the next one may be.
      readCallback_ = nullptr;
      throw;
   }
}

void RequestOverHttp::OnRead(Lattix::Exception* error, int32_t count)
{
   // Taken out first: the completion usually starts the next read.
   ReadCompletion completion = std::move(readCallback_);
   // A moved-from callback need not be empty, and the next ReadAsync asserts that it is.
   readCallback_ = nullptr;
   completion(this, error, count);
}

bool RequestOverHttp::TakeAhead(void* destination, int32_t length, int32_t& count)
{
   count = 0;
   if (aheadTaken_ < ahead_.size()) {
      // A negative length counts as zero. One read never mixes the two sources: with 700 bytes
      // ahead, reads of 512 get 512, then 188, and only the next one reaches the HTTP request.
      size_t taken = std::min(ahead_.size() - aheadTaken_, static_cast<size_t>(std::max(length, 0)));
      std::memcpy(destination, ahead_.data() + aheadTaken_, taken);
      aheadTaken_ += taken;
      count = static_cast<int32_t>(taken);
      if (aheadTaken_ == ahead_.size()) {
         // Swapping with an empty temporary gives the storage back, where clear() could keep it
         // for the rest of the request.
         std::string().swap(ahead_);
         aheadTaken_ = 0;
      }
      return true;
   }
   // True with a count of zero means end or failure; aheadError_ tells the caller which.
   return aheadEnded_ || aheadError_ != nullptr;
}

void RequestOverHttp::ReadAhead(int64_t limit, std::function<void()> done)
{
   LATTIX_ASSERT(!readCallback_ && ahead_.empty());
   FUZZ_REACHED("RequestOverHttp::ReadAhead");
   ReadAheadPart(limit, std::move(done));
}

void RequestOverHttp::ReadAheadPart(int64_t limit, std::function<void()> done)
{
   size_t start = ahead_.size();
   // Each part equals what is already held, within the two bounds: full reads ask for 512, 512,
   // 1024, 2048, 4096, then 8192 each time.
   size_t part = std::min(std::max(start, AHEAD_FIRST_PART), AHEAD_LAST_PART);
   ahead_.resize(start + part);
   Lattix::Ref<RequestOverHttp> self(this);
   // Shared with the completion rather than moved into it, so the catch below can still run it
   // when the read does not start.
   auto finish = std::make_shared<std::function<void()>>(std::move(done));
   try {
      // The read writes straight into the buffer, which therefore must not be resized before the
      // completion runs.
      request_->AsyncRead(&ahead_[start], static_cast<int32_t>(part),
                          [self, limit, start, finish](Lattix::Http::Request*, Lattix::Exception* error,
                                                       int32_t count) {
                             // Cuts the part back to what arrived; bytes that came along with an
                             // error are kept and served before it.
                             self->ahead_.resize(start + static_cast<size_t>(std::max(count, 0)));
                             if (error != nullptr) {
                                self->aheadError_.reset(error->Clone());
                             } else if (count <= 0) {
                                self->aheadEnded_ = true;
                             } else if (static_cast<int64_t>(self->ahead_.size()) <= limit) {
                                // Holding exactly the limit still reads on, as only a further read
                                // shows whether the body ends there. With a limit of 1000, 512
                                // bytes continue and 1024 stop, leaving the rest to the HTTP
                                // request.
                                self->ReadAheadPart(limit, std::move(*finish));
                                return;
                             }
                             std::function<void()> run = std::move(*finish);
                             run();
                          });
   } catch (const Lattix::Exception& error) {
      // Without this the unfilled part would be served as zero bytes of the body.
      ahead_.resize(start);
      aheadError_.reset(error.Clone());
      std::function<void()> run = std::move(*finish);
      // Here done runs on the calling thread, before ReadAheadPart returns.
      run();
   }
}

} // namespace Service
} // namespace Soap
} // namespace Plexo
