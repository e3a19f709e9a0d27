#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/http/Request.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogManager.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"

// Requests read from the accepted end of a real loopback connection whose
// client end writes exact bytes.

namespace RequestTest {

using Lattix::Ref;
using Lattix::Http::RequestImpl;
using OvoTest::Outcome;
using OvoTest::SeenError;

// Passes everything to the stream it wraps and counts the reads asked of it.
class CountingStream : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   explicit CountingStream(Lattix::System::Stream* inner) : inner_(inner) {}

   std::string ToString() const override { return inner_->ToString(); }
   void Write(const char* data, int32_t length) override { inner_->Write(data, length); }
   void WriteV(const struct iovec* buffers, uint64_t count) override { inner_->WriteV(buffers, count); }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      inner_->AsyncWrite(data, length, callback);
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      inner_->AsyncWriteV(buffers, callback);
   }
   int32_t Read(char* buffer, int32_t size) override
   {
      CountRead();
      return inner_->Read(buffer, size);
   }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      CountRead();
      inner_->AsyncRead(buffer, size, callback);
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetWriteTimeout(timeoutMicros, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      inner_->SetReadTimeout(timeoutMicros, logLevel, description);
   }
   void Close() override { inner_->Close(); }
   bool GetBindingInfo(const std::type_info& expectedType, Ref<Lattix::System::BindingInfo>& local,
                       Ref<Lattix::System::BindingInfo>& remote) override
   {
      return inner_->GetBindingInfo(expectedType, local, remote);
   }

   int Reads()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return reads_;
   }
   // True once count reads have been asked for (bounded wait).
   bool WaitForReads(int count)
   {
      std::unique_lock<std::mutex> hold(mutex_);
      return changed_.wait_for(hold, std::chrono::seconds(10), [&]() { return reads_ >= count; });
   }

private:
   void CountRead()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      ++reads_;
      changed_.notify_all();
   }

   Ref<Lattix::System::Stream> inner_;
   std::mutex mutex_;
   std::condition_variable changed_;
   int reads_ = 0;
};

// What a head read's completion reported.
struct HeadOutcome {
   bool called = false;
   bool complete = false;
   SeenError error;
};

// Makes the "IO.Http" loggers write trivia records while it lives.
class HttpTrivia {
public:
   HttpTrivia()
   {
      for (const auto& logger : Lattix::Service::LogManager::Get()->GetLoggers("IO.Http")) {
         if (logger.first == "IO.Http") {
            saved_ = logger.second;
            break;
         }
      }
      Lattix::Service::LogManager::Get()->SetLoggerLevel("IO.Http", "trivia", false);
   }
   ~HttpTrivia() { Lattix::Service::LogManager::Get()->SetLoggerLevel("IO.Http", saved_, false); }
   HttpTrivia(const HttpTrivia&) = delete;
   HttpTrivia& operator=(const HttpTrivia&) = delete;

private:
   std::string saved_ = "verbose";
};

// One loopback connection: the raw client and the accepted stream, counted.
struct Connection {
   HttpTest::RawClient client;
   Ref<CountingStream> stream;
   Ref<Lattix::System::Stream> accepted;

   ~Connection()
   {
      client.Close();
      if (!accepted.IsNull()) {
         accepted->Close();
      }
   }
};

// Connections to a listener and requests over them.
class RequestHelpers {
protected:
   // A new connection to the listener at listenPort.
   static std::unique_ptr<Connection> ConnectTo(Lattix::System::TCPServerSocket* listener, uint16_t listenPort)
   {
      auto connection = std::make_unique<Connection>();
      Outcome<OvoTest::Accepted> accepted;
      OvoTest::AcceptInto(listener, accepted);
      EXPECT_TRUE(connection->client.ConnectTcp(listenPort));
      OvoTest::Accepted result;
      EXPECT_TRUE(accepted.Wait(result));
      EXPECT_FALSE(result.error.failed) << result.error.message;
      if (result.stream.IsNull()) {
         return nullptr;
      }
      connection->accepted = result.stream;
      connection->stream = new CountingStream(result.stream.Get());
      return connection;
   }

   // Starts the head read and waits for its completion (bounded).
   static HeadOutcome ReadHead(RequestImpl* request, const std::string& prefetched = "")
   {
      auto done = std::make_shared<Outcome<HeadOutcome>>();
      auto completion = [done](RequestImpl*, Lattix::Exception* error, bool complete) {
         HeadOutcome seen;
         seen.called = true;
         seen.complete = complete;
         seen.error = OvoTest::Describe(error);
         done->Set(seen);
      };
      if (prefetched.empty()) {
         request->AsyncReadHeader(completion);
      } else {
         request->AsyncReadHeader(prefetched.data(), static_cast<uint32_t>(prefetched.size()), completion);
      }
      HeadOutcome seen;
      done->Wait(seen);
      return seen;
   }

   // A request bound to the connection's stream with its head read.
   static Ref<RequestImpl> NewRequest(Connection& connection, HeadOutcome& head,
                                      const std::string& prefetched = "")
   {
      Ref<RequestImpl> request = new RequestImpl;
      request->SetStream(connection.stream.Get());
      head = ReadHead(request.Get(), prefetched);
      return request;
   }
};

// The service suite's application and listener; the services are not used.
class RequestSuite : public HttpTest::HttpServiceSuite, protected RequestHelpers {
protected:
   std::unique_ptr<Connection> Connect() { return ConnectTo(server.Get(), port); }
};

// A listener on a pool of its own, without the application. Death test suites
// run before all others, and the application, once started, keeps the test
// thread in its pool for the rest of the process, where suites that enlist it
// in a pool of their own could no longer run.
class OwnPoolRequestSuite : public ::testing::Test, protected RequestHelpers {
protected:
   void SetUp() override
   {
      server = OvoTest::MakeServer();
      port = OvoTest::ListenOnLoopback(server.Get());
   }
   void TearDown() override
   {
      server->Close();
      server = nullptr;
   }

   std::unique_ptr<Connection> Connect() { return ConnectTo(server.Get(), port); }

   OvoTest::EnlistedPool pool{"RQ"};
   Ref<Lattix::System::TCPServerSocket> server;
   uint16_t port = 0;
};

} // namespace RequestTest
