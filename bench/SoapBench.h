#pragma once

// What the SOAP pair shares: the framework's application with the type system,
// the served responder behind the SOAP server on loopback, the client's
// keep-alive user agent and the generated stub over a SOAP stub adapter, the
// capture of each case's HTTP exchange from a real call, and the benchmark rows
// (the same names in both programs, so that scripts/bench pairs them).

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/http/ConnectionPool.h"
#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/CookieStore.h"
#include "lattix/http/HttpSvc.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/LayeredHttpConnectionPool.h"
#include "lattix/http/UserAgent.h"
#include "lattix/main/App.h"
#include "lattix/main/Config.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/SystemFactory.h"
#include "lattix/system/TCPServerSocket.h"
#include "plexo/propertyCollector/ManagedObjectImpl.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/rpc/client/ServiceConnection.h"
#include "plexo/rpc/client/ServiceUserAgent.h"
#include "plexo/schema/OvoBenchSchema.h"
#include "plexo/soap/Adapter.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapStubAdapter.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace SoapBench {

using Lattix::Ref;

constexpr char kServicePath[] = "/sdk";
constexpr char kResponderId[] = "responder-1";
constexpr char kNamespace[] = "benchsoap";
constexpr char kVersionName[] = "benchsoap.version.version1";
constexpr int32_t kSmallArgument = 41;
// About 1 MB of response: rows of a 10-byte name, two ints and a bool.
constexpr int32_t kRowCount = 10000;
constexpr size_t kRowNameLength = 10;
constexpr int kCallerCounts[] = {1, 8};
// The pool's workers without --threads=N: one for each caller of the larger count.
constexpr int kDefaultWorkers = 8;
// The client's pool keeps more connections than the most callers need at once.
constexpr int32_t kPoolConnections = 16;
constexpr int64_t kIdleTimeoutMicros = 60000000;
constexpr int64_t kBlockingTimeoutMicros = 60000000;

// The benchmark library's flags taken; the pool's worker count (--threads=N, else
// kDefaultWorkers), or 0 for arguments the library does not know.
inline int StartBenchmarks(int& argc, char** argv)
{
   bool given = false;
   for (int i = 1; i < argc; ++i) {
      given = given || std::strncmp(argv[i], "--threads=", std::strlen("--threads=")) == 0;
   }
   int threads = OvoBench::StartBenchmarks(argc, argv);
   if (threads == 0) {
      return 0;
   }
   return given ? threads : kDefaultWorkers;
}

// The process's application as the agent starts it, over a configuration file in
// a scratch directory: warnings only on the console, no log files, a pool of
// exactly the given workers; the type system over the packages linked in.
class Framework {
public:
   explicit Framework(int workers)
   {
      char pattern[] = "/tmp/ovo-soap-bench-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         std::perror("soap bench: mkdtemp");
         std::exit(1);
      }
      directory_ = pattern;
      std::string path = directory_ + "/app.xml";
      std::string count = std::to_string(workers);
      std::ofstream(path) << "<ConfigRoot><log><level>warning</level><outputToFiles>false</outputToFiles>"
                             "<outputToConsole>true</outputToConsole><consoleLevel>warning</consoleLevel></log>"
                             "<lattix><alertOnMissingQuickExit>false</alertOnMissingQuickExit><threadPool><minThreads>"
                          << count << "</minThreads><maxThreads>" << count
                          << "</maxThreads><threadNamePrefix>bench</threadNamePrefix></threadPool></lattix>"
                             "</ConfigRoot>";
      Lattix::Service::ProductInfo product;
      product.name = "ovo";
      product.version = "0.0.0";
      Lattix::Service::SetProductInfo(product);
      Lattix::Service::GetDefaultLoggerSafe();
      // The reference table starts with the application, through the type system's hook.
      Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
      Plexo::InitTypeSystem();
      // The stream layer's loggers exist before the application sets the levels.
      Lattix::System::GetIoLogger();
      Lattix::System::GetConnectionLogger();
      Ref<Lattix::Service::Config> defaults;
      Lattix::Service::CreateScratchConfig(defaults);
      Lattix::Service::InitAppFromConfigFile(defaults.Get(), path);
   }
   ~Framework() { std::filesystem::remove_all(directory_); }
   Framework(const Framework&) = delete;
   Framework& operator=(const Framework&) = delete;

private:
   std::string directory_;
};

inline Plexo::ManagedObjectType* ResponderType()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(BenchSoap::GetResponderType());
}

// The served object: echo answers its argument plus one, listRows the same
// table of rows every time (made once, so that a call costs the SOAP work only).
class ServedResponder : public BenchSoap::Responder, public Plexo::ManagedObjectImpl {
public:
   ServedResponder() : Plexo::ManagedObjectImpl(kResponderId, 0), rows_(BenchSoap::Row::CreateArray())
   {
      rows_->Reserve(kRowCount);
      for (int32_t index = 0; index < kRowCount; ++index) {
         Ref<BenchSoap::Row> row(BenchSoap::Row::Create());
         std::string name = "row-" + std::to_string(index) + "-";
         name.resize(kRowNameLength, 'n');
         row->SetName(name);
         row->SetKey(index);
         row->SetSize(index * 37 % 100000);
         row->SetActive(index % 3 != 0);
         rows_->AppendElement(row.Get());
      }
   }

   Plexo::ManagedObjectType* GetType() const override { return ResponderType(); }
   Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(GetType(), kResponderId); }
   void ReleaseChangeListeners() override {}
   void ReportStats(Lattix::PerfCounter::LwStatsBuilder&) override {}

   int32_t Echo(int32_t value) override { return value + 1; }
   Ref<Plexo::DataArray<BenchSoap::Row>> ListRows() override { return rows_; }

protected:
   ~ServedResponder() override = default;

private:
   const Ref<Plexo::DataArray<BenchSoap::Row>> rows_;
};

class BenchAdapterServer : public Plexo::AdapterServer, public Lattix::ObjectImpl {
protected:
   ~BenchAdapterServer() override = default;
};

// A listener on 127.0.0.1 at a free port.
inline Ref<Lattix::System::TCPServerSocket> ListenOnLoopback(int& port)
{
   Ref<Lattix::System::TCPServerSocket> listener;
   Lattix::System::GetSystemFactory()->CreateServerSocket(listener);
   listener->Listen("127.0.0.1", 0);
   Ref<Lattix::System::TCPBindingInfo> binding;
   listener->GetLocalBinding(binding);
   port = binding->GetPort();
   return listener;
}

// The responder served over SOAP on an HTTP service on loopback.
class SoapServer {
public:
   SoapServer()
      : logger_(Lattix::Service::GetDefaultLogger()->CreateChild("soapBench")),
        server_(new BenchAdapterServer),
        responder_(new ServedResponder)
   {
      Ref<Lattix::Http::HttpSvc> service = Lattix::Http::CreateHttpSvc(
         ListenOnLoopback(port_), nullptr, Lattix::Http::GetDefaultSecurityHeaders());
      server_->RegisterObject(responder_.Get());
      adapter_ = Plexo::Soap::CreateHttpAdapter(logger_.Get(), "soap-bench", server_.Get(), "", service.Get());
      adapter_->AddNamespace(Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex(kNamespace), nullptr);
      adapter_->Start();
   }
   ~SoapServer()
   {
      adapter_->Close();
      server_->UnregisterObject(responder_.Get());
   }
   SoapServer(const SoapServer&) = delete;
   SoapServer& operator=(const SoapServer&) = delete;

   int Port() const { return port_; }

private:
   Ref<Lattix::Service::Logger> logger_;
   int port_ = 0;
   Ref<BenchAdapterServer> server_;
   Ref<ServedResponder> responder_;
   Ref<Plexo::Soap::Adapter> adapter_;
};

// The framework's HTTP client to the port: a user agent over a layered keep-alive pool.
class HttpClient {
public:
   explicit HttpClient(int port)
   {
      Lattix::Http::CreateLayeredConnectionPool(kPoolConnections, kIdleTimeoutMicros, kPoolConnections, pool_);
      Ref<Lattix::Http::ConnectionSpec> spec;
      Lattix::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, {}, spec);
      Ref<Lattix::Http::CookieStore> cookies;
      Lattix::Http::CreateCookieStore("", cookies);
      agent_ = Lattix::Http::CreateUserAgentWithPool(spec.Get(), cookies.Get(), pool_.Get());
   }
   ~HttpClient() { pool_->CloseIdleConnections(nullptr); }
   HttpClient(const HttpClient&) = delete;
   HttpClient& operator=(const HttpClient&) = delete;

   Lattix::Http::UserAgent* Agent() const { return agent_.Get(); }

private:
   Ref<Lattix::Http::HttpConnectionPool> pool_;
   Ref<Lattix::Http::UserAgent> agent_;
};

// The generated stub of the served responder over a SOAP stub adapter on the
// agent, at the package's version; no pings, a bounded wait for each answer.
class ResponderClient {
public:
   explicit ResponderClient(Lattix::Http::UserAgent* agent)
      : logger_(Lattix::Service::GetDefaultLogger()->CreateChild("soapBenchClient"))
   {
      Plexo::ServiceConnection connection(new Plexo::ServiceUserAgent(kServicePath, agent), logger_.Get(), -1);
      connection.SetVersionFrom([](Plexo::ServiceConnection&) {
         return Plexo::VersionResult::MakeSelected(Plexo::VersionMap::GetInstance()->GetVersion(kVersionName));
      });
      adapter_ = Plexo::Soap::CreateSoapStubAdapter(connection, nullptr, kBlockingTimeoutMicros, -1, -1);
      stub_ = new BenchSoap::ResponderStub(Plexo::MoRef::Create(ResponderType(), kResponderId).Get(),
                                           adapter_.Get(), nullptr);
   }
   ~ResponderClient() { adapter_->Reset(); }
   ResponderClient(const ResponderClient&) = delete;
   ResponderClient& operator=(const ResponderClient&) = delete;

   BenchSoap::Responder* Stub() const { return stub_.Get(); }

private:
   Ref<Lattix::Service::Logger> logger_;
   Ref<Plexo::SoapStubAdapter> adapter_;
   Ref<BenchSoap::ResponderStub> stub_;
};

inline bool CallSmall(BenchSoap::Responder* stub)
{
   return stub->Echo(kSmallArgument) == kSmallArgument + 1;
}

inline bool CallLarge(BenchSoap::Responder* stub)
{
   Ref<Plexo::DataArray<BenchSoap::Row>> rows = stub->ListRows();
   return !rows.IsNull() && rows->GetLength() == kRowCount;
}

// One call's HTTP exchange: the request's fields (less the two the request
// writes itself) and body, the response's status, SOAP fields and body.
struct Exchange {
   std::vector<std::pair<std::string, std::string>> requestFields;
   std::string requestBody;
   int32_t status = 0;
   std::vector<std::pair<std::string, std::string>> responseFields;
   std::string responseBody;
};

// The fields a SOAP response carries beyond what the HTTP service writes itself.
inline const std::vector<std::string>& SoapResponseFields()
{
   static const std::vector<std::string> names = {"Content-Type", "Cache-Control",
                                                  Plexo::Soap::APPLIED_SOAP_ACTION_HEADER};
   return names;
}

// The request's head fields and body, read out and rewound for sending.
inline void ReadRequest(Lattix::Http::ClientRequest* request, Exchange& exchange)
{
   std::string bytes;
   char piece[16384];
   int32_t count;
   while ((count = request->Read(piece, sizeof piece)) > 0) {
      bytes.append(piece, static_cast<size_t>(count));
   }
   request->Rewind();
   size_t headEnd = bytes.find("\r\n\r\n");
   exchange.requestBody = bytes.substr(headEnd + 4);
   exchange.requestFields.clear();
   // Behind the request line; the request writes User-Agent and Content-Length itself.
   for (size_t at = bytes.find("\r\n") + 2; at < headEnd;) {
      size_t end = bytes.find("\r\n", at);
      std::string line = bytes.substr(at, end - at);
      at = end + 2;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      if (colon == std::string::npos || name == "User-Agent" || name == "Content-Length") {
         continue;
      }
      exchange.requestFields.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
   }
}

// The inner response, its body kept as it is read; closing reads the rest first.
class RecordingResponse : public Lattix::Http::ClientResponse, public Lattix::ObjectImpl {
public:
   RecordingResponse(Lattix::Http::ClientResponse* inner, Exchange& exchange) : inner_(inner), exchange_(exchange)
   {
      exchange_.status = inner->GetStatus().code;
      exchange_.responseFields.clear();
      exchange_.responseBody.clear();
      for (const std::string& name : SoapResponseFields()) {
         std::string value;
         if (inner->GetHeader(name, value)) {
            exchange_.responseFields.emplace_back(name, value);
         }
      }
   }

   int32_t Read(void* destination, int32_t length) override
   {
      int32_t count = inner_->Read(destination, length);
      if (count > 0) {
         exchange_.responseBody.append(static_cast<const char*>(destination), static_cast<size_t>(count));
      }
      return count;
   }
   void Close() override
   {
      if (closed_) {
         return;
      }
      closed_ = true;
      char rest[16384];
      while (Read(rest, sizeof rest) >= 0) {
      }
      inner_->Close();
   }
   const Lattix::Http::HttpStatus& GetStatus() const override { return inner_->GetStatus(); }
   bool GetHeader(const std::string& name, std::string& value) const override
   {
      return inner_->GetHeader(name, value);
   }
   Lattix::Http::FoundHeader FindHeader(const std::string& name) const override { return inner_->FindHeader(name); }

protected:
   ~RecordingResponse() override = default;

private:
   Ref<Lattix::Http::ClientResponse> inner_;
   Exchange& exchange_;
   bool closed_ = false;
};

// The inner agent unchanged, except that the last exchange is kept. For one
// caller at a time.
class RecordingAgent : public Lattix::Http::UserAgent, public Lattix::ObjectImpl {
public:
   explicit RecordingAgent(Lattix::Http::UserAgent* inner) : inner_(inner) {}

   void SendRequest(Lattix::Http::ClientRequest* request, Ref<Lattix::Http::ClientResponse>& out) override
   {
      ReadRequest(request, last_);
      Ref<Lattix::Http::ClientResponse> response;
      inner_->SendRequest(request, response);
      out = new RecordingResponse(response.Get(), last_);
   }
   void AsyncSendRequest(Lattix::Http::ClientRequest* request, const Lattix::Http::SendCompletion& completion,
                         Ref<Lattix::Http::PendingRequestItem>& out) override
   {
      ReadRequest(request, last_);
      inner_->AsyncSendRequest(request, completion, out);
   }
   void WaitForResponse(Lattix::Http::PendingRequestItem* item, Ref<Lattix::Http::ClientResponse>& out) override
   {
      WaitForResponse(item, -1, out);
   }
   void WaitForResponse(Lattix::Http::PendingRequestItem* item, int64_t timeoutMicros,
                        Ref<Lattix::Http::ClientResponse>& out) override
   {
      Ref<Lattix::Http::ClientResponse> response;
      inner_->WaitForResponse(item, timeoutMicros, response);
      out = new RecordingResponse(response.Get(), last_);
   }
   void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
   Lattix::Http::HttpConnectionPool* GetConnectionPool() override { return inner_->GetConnectionPool(); }
   Lattix::Http::ConnectionSpec* GetConnectionSpec() override { return inner_->GetConnectionSpec(); }
   Lattix::Http::CookieStore* GetCookieStore() override { return inner_->GetCookieStore(); }
   const char* GetUriPrefix() override { return inner_->GetUriPrefix(); }
   void GetLastBindingInfo(const std::type_info& type, Ref<Lattix::System::BindingInfo>& local,
                           Ref<Lattix::System::BindingInfo>& remote) override
   {
      inner_->GetLastBindingInfo(type, local, remote);
   }
   std::string ToString() const override { return inner_->ToString(); }

   const Exchange& Last() const { return last_; }

protected:
   ~RecordingAgent() override = default;

private:
   Ref<Lattix::Http::UserAgent> inner_;
   Exchange last_;
};

struct Captured {
   Exchange small;
   Exchange large;
};

// Each case's exchange as a real call through the stub made it with the SOAP
// server at the port: the second call of each is kept (the first opened the
// connection and the session). Exits when a call fails.
inline Captured CaptureCases(int port)
{
   HttpClient http(port);
   Ref<RecordingAgent> recorder(new RecordingAgent(http.Agent()));
   ResponderClient client(recorder.Get());
   Captured captured;
   try {
      for (int round = 0; round < 2; ++round) {
         if (!CallSmall(client.Stub())) {
            throw Lattix::InvalidStateException("wrong echo answer");
         }
         captured.small = recorder->Last();
         if (!CallLarge(client.Stub())) {
            throw Lattix::InvalidStateException("wrong row count");
         }
         captured.large = recorder->Last();
      }
   } catch (const Lattix::Exception& error) {
      std::fprintf(stderr, "soap bench: capturing the calls failed: %s\n", error.what());
      std::exit(1);
   }
   std::fprintf(stderr, "soap bench: small call %zu bytes out, %zu back; large call %zu bytes out, %zu back\n",
                captured.small.requestBody.size(), captured.small.responseBody.size(),
                captured.large.requestBody.size(), captured.large.responseBody.size());
   return captured;
}

using Call = std::function<bool()>;

// The call's failure, or empty when it answered as expected.
inline std::string Attempt(const Call& call)
{
   try {
      return call() ? std::string() : std::string("unexpected answer");
   } catch (const Lattix::Exception& error) {
      return error.what();
   }
}

// "Call/<name>" at each caller count; every caller is enlisted in the
// application's pool, as blocking calls want. Items are calls, bytes the
// response bodies.
inline void RegisterCase(const std::string& name, int64_t responseBytes, const Call& call)
{
   for (int callers : kCallerCounts) {
      benchmark::RegisterBenchmark(("Call/" + name).c_str(),
                                   [call, responseBytes](benchmark::State& state) {
                                      Lattix::System::ThreadPool* pool =
                                         Lattix::Service::GetApp()->GetThreadPool();
                                      pool->EnlistThread();
                                      for (auto _ : state) {
                                         std::string failure = Attempt(call);
                                         if (!failure.empty()) {
                                            state.SkipWithError(failure.c_str());
                                            break;
                                         }
                                      }
                                      pool->DelistThread();
                                      state.SetItemsProcessed(state.iterations());
                                      state.SetBytesProcessed(state.iterations() * responseBytes);
                                   })
         ->Threads(callers)
         ->UseRealTime()
         ->Unit(benchmark::kMicrosecond);
   }
}

} // namespace SoapBench
