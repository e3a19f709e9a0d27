// Feeds SOAP request envelopes through the server's request dispatcher: the
// body read in parts of a chosen size, the streaming parser under small
// limits, the version choice, and the call on a served "bindtest" machine.
// Every request gets exactly one answer, and the server lets go of the
// request and the reply once it has answered.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Session.h"
#include "lattix/main/XmlNode.h"
#include "lattix/posix/ThreadControlPosix.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/service/PandlNsImpl.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/soap/SupportedVersion.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/fuzz/FuzzSoap.h"
#include "tests/plexo/soap/SoapServerTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Soap::PlexoSoapRequestHandler;
using Plexo::Soap::SupportedVersion;

// Small enough that inputs of libFuzzer's usual length reach every limit.
const char CONFIG[] = "<ConfigRoot><plexo><soapRequest><maxDocSize>3500</maxDocSize><maxDepth>40</maxDepth>"
                      "<maxElements>400</maxElements></soapRequest></plexo></ConfigRoot>";

// Beyond this an answer, or the server's letting go of the request, is lost.
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// The read-part sizes the first byte's low five bits choose from.
const int32_t PART_SIZES[32] = {1,   2,   3,    4,    5,    7,    8,    11,   13,   16,   17,
                                31,  32,  50,   63,   64,   100,  127,  128,  200,  255,  256,
                                511, 512, 1000, 1023, 1024, 2047, 4096, 8000, 8171, 8172};

// The served objects by id, without the application's registry of named objects.
using FuzzAdapterServer = OvoFuzz::MapAdapterServer<SoapServing::ServingAdapterServer>;

// What the server did with one request. Shared with the request and the
// reply, so that it outlives both and their release can be seen.
struct Exchange {
   // Runs the change under the lock and wakes the fuzzing thread.
   void Update(const std::function<void()>& change)
   {
      std::lock_guard<std::mutex> hold(mutex);
      change();
      changed.notify_all();
   }

   // False when the condition did not hold within the limit.
   bool WaitFor(const std::function<bool()>& done)
   {
      std::unique_lock<std::mutex> hold(mutex);
      return changed.wait_for(hold, WAIT_LIMIT, done);
   }

   std::mutex mutex;
   std::condition_variable changed;
   // Calls of End and SendFault.
   int32_t answers = 0;
   // The reply's status when it answered; 0 when none was set.
   int32_t status = 0;
   bool replyReleased = false;
   bool requestReleased = false;
};

// The body handed out at most a part at a time. Every completion is posted to
// the pool: the dispatcher holds its lock while it starts a read.
class MemoryRequest : public Plexo::Soap::SoapRequest, public Lattix::ObjectImpl {
public:
   // How the read of the body's end fails, if it does.
   enum class Failure { NONE, COMPLETE_AT_END, START_AT_END };

   MemoryRequest(Lattix::System::ThreadPool* pool, const std::shared_ptr<Exchange>& exchange, std::string body,
                 size_t part, const Lattix::Optional<std::string>& action, Failure failure)
      : pool_(pool),
        exchange_(exchange),
        body_(std::move(body)),
        part_(part),
        action_(action),
        failure_(failure)
   {
   }

   std::string ToString() const override { return "<memory request>"; }
   // The dispatcher reads in parts only.
   int32_t Read(void*, int32_t) override { abort(); }
   void Close() override {}
   Plexo::TraceContext GetTraceContext() const override { return nullptr; }
   bool GetSoapAction(std::string& action) const override
   {
      if (action_.IsSet()) {
         action = action_.GetValue();
      }
      return action_.IsSet();
   }
   bool GetUserAgent(std::string&) const override { return false; }
   bool GetClientName(std::string&) const override { return false; }

   void ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion) override
   {
      // One read at a time, and always of something.
      if (length <= 0 || buffer == nullptr || reading_.exchange(true)) {
         abort();
      }
      if (failure_ == Failure::START_AT_END && offset_ == body_.size()) {
         // No read was started: the next one may be.
         reading_.store(false);
         throw Lattix::IOException("connection closed");
      }
      Ref<MemoryRequest> self(this);
      pool_->Post([self, buffer, length, completion]() { self->Complete(buffer, length, completion); });
   }

protected:
   ~MemoryRequest() override
   {
      std::shared_ptr<Exchange> exchange = exchange_;
      exchange->Update([&]() { exchange->requestReleased = true; });
   }

private:
   // The bytes are copied only now: the buffer must stay valid until the completion.
   void Complete(void* buffer, int32_t length, const ReadCompletion& completion)
   {
      size_t count = std::min({static_cast<size_t>(length), part_, body_.size() - offset_});
      memcpy(buffer, body_.data() + offset_, count);
      offset_ += count;
      reading_.store(false);
      if (count == 0 && failure_ == Failure::COMPLETE_AT_END) {
         Lattix::IOException error("connection reset");
         completion(this, &error, 0);
         return;
      }
      completion(this, nullptr, static_cast<int32_t>(count));
   }

   Lattix::System::ThreadPool* pool_;
   std::shared_ptr<Exchange> exchange_;
   std::string body_;
   size_t part_;
   Lattix::Optional<std::string> action_;
   Failure failure_;
   // Touched by one read at a time.
   size_t offset_ = 0;
   std::atomic<bool> reading_{false};
};

// Keeps the status and the bytes of the answer. A second answer, or any use of
// the reply once it has answered, is a fault of the server: abort.
class MemoryReply : public Plexo::Soap::Reply, public Lattix::ObjectImpl {
public:
   explicit MemoryReply(const std::shared_ptr<Exchange>& exchange) : exchange_(exchange) {}

   void Write(const void* data, int32_t length) override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      CheckOpen();
      if (length < 0 || (length > 0 && data == nullptr)) {
         abort();
      }
      bytes_.append(static_cast<const char*>(data), static_cast<size_t>(length));
   }
   void Close() override {}
   void WriteBody(Lattix::Xml::Node* first) override
   {
      for (Lattix::Xml::Node* node = first; node != nullptr; node = node->GetNextSibling()) {
         node->Write(this);
      }
      End();
   }
   void SetAppliedSoapAction(const std::string&) override
   {
      std::lock_guard<std::mutex> hold(mutex_);
      CheckOpen();
   }
   void SetFaultStatus() override { SetStatus(500); }
   void SetSuccessStatus() override { SetStatus(200); }
   void SendFault(Plexo::Soap::SoapFaultCode code, const std::string& faultString, const std::string&,
                  Lattix::Xml::ElementNode*) override
   {
      if (code < Plexo::Soap::CLIENT_FAULT_CODE || code > Plexo::Soap::VERSION_MISMATCH_FAULT_CODE) {
         abort();
      }
      RefuseBacktrace(faultString);
      Answer(500, faultString);
   }
   Ref<Lattix::Xml::ElementNode> CreateDetailElement() override
   {
      Ref<Lattix::Xml::ElementNode> detail;
      Lattix::Xml::CreateElementNode("", "detail", detail);
      return detail;
   }
   void End() override
   {
      {
         std::lock_guard<std::mutex> hold(mutex_);
         RefuseBacktrace(bytes_);
      }
      Answer(0, "");
   }
   void ResetForSuccess() override { Reset(200); }
   void ResetForFault() override { Reset(500); }
   bool ResetForFaultAndClose() override
   {
      Reset(500);
      return true;
   }

protected:
   ~MemoryReply() override
   {
      std::shared_ptr<Exchange> exchange = exchange_;
      exchange->Update([&]() { exchange->replyReleased = true; });
   }

private:
   // What goes to the client never carries this process's backtrace.
   static void RefuseBacktrace(const std::string& text)
   {
      if (text.find("[context]") != std::string::npos) {
         abort();
      }
   }

   void CheckOpen()
   {
      if (ended_) {
         abort();
      }
   }

   void SetStatus(int32_t status)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      CheckOpen();
      status_ = status;
   }

   void Reset(int32_t status)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      CheckOpen();
      status_ = status;
      bytes_.clear();
   }

   // status 0 keeps the status set before.
   void Answer(int32_t status, const std::string& text)
   {
      int32_t answered = 0;
      {
         std::lock_guard<std::mutex> hold(mutex_);
         CheckOpen();
         ended_ = true;
         if (status != 0) {
            status_ = status;
         }
         bytes_ += text;
         answered = status_;
      }
      exchange_->Update([&]() {
         ++exchange_->answers;
         exchange_->status = answered;
      });
   }

   std::shared_ptr<Exchange> exchange_;
   std::mutex mutex_;
   bool ended_ = false;
   int32_t status_ = 0;
   std::string bytes_;
};

struct Server {
   Lattix::System::ThreadPool* pool;
   PlexoSoapRequestHandler* handler;
};

// The type system over "pandl.infra" and "bindtest", a started pool with the
// fuzzing thread enlisted, the machine and the release selector served, and a
// handler that speaks "pandl.infra" and both releases of "bindtest", the
// second as that namespace's default. Logging is off.
Server Start()
{
   Plexo::Schema::RegisterPandlPackage();
   Plexo::Schema::RegisterPandlInfraPackage();
   Plexo::Schema::RegisterBindtestPackage();
   static std::string configText = CONFIG;
   Ref<Lattix::Service::Config> config;
   Lattix::Service::CreateXmlConfigFromString(configText, config);
   config->Load();
   static OvoFuzz::ConfiguredApp app(config);
   Plexo::InitTypeSystem();
   Plexo::SetAppAccess(&app);
   if (!Plexo::IsMoRefTableInitialised()) {
      Plexo::InitMoRefTable(false);
   }
   Lattix::Service::LogManager::Get()->SetLoggerLevel("", "none", true);

   Ref<Lattix::Service::Config> scratch;
   Lattix::Service::CreateScratchConfig(scratch);
   Ref<Lattix::Service::Config::View> view;
   scratch->GetView("lattix/threadPool", view);
   Ref<Lattix::System::ThreadControl> control(new Lattix::System::ThreadControlPosix);
   static Ref<Lattix::System::ThreadPoolFair> pool(new Lattix::System::ThreadPoolFair(view.Get(), control.Get()));
   pool->Init();
   pool->EnlistThread();

   static Ref<FuzzAdapterServer> server(new FuzzAdapterServer);
   static Ref<SoapServing::ServedMachine> machine(new SoapServing::ServedMachine);
   server->RegisterObject(machine.Get());
   static Ref<Plexo::Infra::PandlNsImpl> releaseSelector(new Plexo::Infra::PandlNsImpl);
   server->RegisterObject(releaseSelector.Get());

   Ref<Lattix::Service::Logger> logger = Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("soapDispatch");
   logger->level = Lattix::Service::LOG_NONE;
   static Ref<PlexoSoapRequestHandler> handler(new PlexoSoapRequestHandler(logger.Get(), "guid-1", server.Get()));
   if (handler->GetMaxDepth() != 40 || handler->GetMaxElements() != 400) {
      abort();
   }
   Plexo::VersionMap* versions = Plexo::VersionMap::GetInstance();
   Ref<SupportedVersion> infra(new SupportedVersion(versions->GetVersion("pandl.infra.version.version1"), logger.Get()));
   Ref<SupportedVersion> first(new SupportedVersion(versions->GetVersion("bindtest.version.version1"), logger.Get()));
   Ref<SupportedVersion> second(new SupportedVersion(versions->GetVersion("bindtest.version.version2"), logger.Get()));
   handler->AddSupportedVersion(infra.Get());
   handler->AddSupportedVersion(first.Get());
   handler->AddSupportedVersion(second.Get());
   handler->AddDefaultVersion(second.Get());
   return Server{pool.Get(), handler.Get()};
}

// The SOAPAction the first byte's high three bits choose; 6 takes the
// input's first line, 7 sends none and fails the read of the body's end: its
// completion with an odd part-size index, its start with an even one.
struct Choice {
   Lattix::Optional<std::string> action;
   MemoryRequest::Failure failure = MemoryRequest::Failure::NONE;
};

Choice ChooseAction(uint8_t selector, std::string& body)
{
   Choice choice;
   switch (selector >> 5) {
   case 0:
      break;
   case 1:
      choice.action = std::string();
      break;
   case 2:
      choice.action = std::string("\"urn:bindtest/1.0\"");
      break;
   case 3:
      choice.action = std::string("urn:bindtest/2.0");
      break;
   case 4:
      choice.action = std::string("\"urn:bindtest/9.9\"");
      break;
   case 5:
      choice.action = std::string("\"");
      break;
   case 6: {
      size_t end = body.find('\n');
      if (end == std::string::npos) {
         end = body.size();
      }
      choice.action = body.substr(0, end);
      body.erase(0, std::min(end + 1, body.size()));
      break;
   }
   default:
      choice.failure =
         (selector & 1) != 0 ? MemoryRequest::Failure::COMPLETE_AT_END : MemoryRequest::Failure::START_AT_END;
      break;
   }
   return choice;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static Server server = Start();
   if (size < 1) {
      return 0;
   }
   size_t part = static_cast<size_t>(PART_SIZES[data[0] & 0x1f]);
   std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
   Choice choice = ChooseAction(data[0], body);

   auto exchange = std::make_shared<Exchange>();
   {
      Ref<MemoryRequest> request(
         new MemoryRequest(server.pool, exchange, std::move(body), part, choice.action, choice.failure));
      Ref<MemoryReply> reply(new MemoryReply(exchange));
      Ref<Lattix::Session> session;
      Lattix::CreateSession("soap-dispatch", 60000000, session);
      server.handler->HandleRequest(request.Get(), reply.Get(), session.Get(), "fuzz client");
   }
   // A request without an answer is lost; one the server keeps after it
   // answered holds the connection forever.
   if (!exchange->WaitFor([&]() { return exchange->answers > 0; })) {
      abort();
   }
   if (!exchange->WaitFor([&]() { return exchange->replyReleased && exchange->requestReleased; })) {
      abort();
   }
   // Every answer, fault or result, goes out with a status of its own.
   if (exchange->answers != 1 || (exchange->status != 200 && exchange->status != 500)) {
      abort();
   }
   return 0;
}
