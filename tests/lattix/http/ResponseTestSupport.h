#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/http/Http.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LogOutput.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"
#include "lattix/system/SystemFactory.h"
#include "tests/lattix/asio/TcpTestSupport.h"
#include "tests/lattix/http/HttpTestSupport.h"

// Responses driven directly, as a handler drives them, over the accepted end of
// a real loopback TCP connection. The stream records every write it passes on,
// so that tests see the block boundaries as well as the bytes the client reads.

namespace ResponseTest {

using Lattix::Ref;
using Lattix::Http::ClientCapabilities;
using Lattix::Http::ResponseImpl;

// Passes everything to the real stream; records each write and each write time-out.
class RecordingStream : public Lattix::System::Stream, public Lattix::ObjectImpl {
public:
   struct Timeout {
      int64_t micros;
      int32_t level;
      std::string text;
   };

   explicit RecordingStream(const Ref<Lattix::System::Stream>& inner) : inner_(inner) {}

   void Write(const char* data, int32_t length) override
   {
      Record(std::string(data, length > 0 ? static_cast<size_t>(length) : 0));
      inner_->Write(data, length);
   }
   void WriteV(const struct iovec* buffers, uint64_t count) override
   {
      std::string bytes;
      for (uint64_t i = 0; i < count; ++i) {
         bytes.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
      }
      Record(bytes);
      inner_->WriteV(buffers, count);
   }
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override
   {
      Record(std::string(data, length > 0 ? static_cast<size_t>(length) : 0));
      Ref<RecordingStream> self(this);
      inner_->AsyncWrite(data, length, [self, callback](Stream*, Lattix::Exception* error) {
         callback(self.Get(), error);
      });
   }
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override
   {
      std::string bytes;
      for (const struct iovec& buffer : buffers) {
         bytes.append(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
      }
      Record(bytes);
      Ref<RecordingStream> self(this);
      inner_->AsyncWriteV(buffers, [self, callback](Stream*, Lattix::Exception* error) {
         callback(self.Get(), error);
      });
   }
   int32_t Read(char* buffer, int32_t size) override { return inner_->Read(buffer, size); }
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override
   {
      inner_->AsyncRead(buffer, size, callback);
   }
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         timeouts_.push_back(Timeout{timeoutMicros, logLevel, description != nullptr ? description : ""});
      }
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
   std::string ToString() const override { return "<recorded " + inner_->ToString() + ">"; }

   std::vector<std::string> Writes()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return writes_;
   }
   std::string Written()
   {
      std::string all;
      for (const std::string& write : Writes()) {
         all += write;
      }
      return all;
   }
   std::vector<Timeout> WriteTimeouts()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return timeouts_;
   }
   Lattix::System::Stream* Inner() const { return inner_.Get(); }

private:
   void Record(const std::string& bytes)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      writes_.push_back(bytes);
   }

   Ref<Lattix::System::Stream> inner_;
   std::mutex mutex_;
   std::vector<std::string> writes_;
   std::vector<Timeout> timeouts_;
};

// A connection that reports fixed client capabilities and records what the
// response tells it; a close closes the stream, as the service's connection does.
class RecordingConnection : public Lattix::Http::HttpConnection {
public:
   RecordingConnection(const Ref<Lattix::System::Stream>& stream,
                       const Ref<Lattix::Http::HttpSvcConfig>& config, const ClientCapabilities& capabilities)
      : HttpConnection(stream, config, config->logger, std::make_shared<Lattix::Http::RequestHandlerMap>(),
                       nullptr),
        stream_(stream),
        capabilities_(capabilities)
   {
   }

   void ResponseCompleted(bool closeStream) override
   {
      {
         std::lock_guard<std::mutex> guard(mutex_);
         completions_.push_back(closeStream);
      }
      if (closeStream) {
         stream_->Close();
      }
   }
   void GetClientCapabilities(ClientCapabilities& out) override { out = capabilities_; }

   std::vector<bool> Completions()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return completions_;
   }

protected:
   ~RecordingConnection() override = default;

private:
   Ref<Lattix::System::Stream> stream_;
   ClientCapabilities capabilities_;
   std::mutex mutex_;
   std::vector<bool> completions_;
};

constexpr ClientCapabilities kHttp11{true, true, false};
constexpr ClientCapabilities kHttp10{false, false, false};
constexpr ClientCapabilities kHttp10KeepAlive{true, false, false};
constexpr ClientCapabilities kNeedsLength{true, false, true};

// Distinct bytes, so that a misplaced block shows.
inline std::string Pattern(size_t length, size_t offset = 0)
{
   std::string bytes(length, ' ');
   for (size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<char>('a' + (offset + i) % 26);
   }
   return bytes;
}

// The head the response must write: "Date: *" stands for the date line.
inline std::string Head(const std::string& status, const std::vector<std::string>& fields)
{
   std::string head = "HTTP/1.1 " + status + "\r\nDate: *\r\n";
   for (const std::string& field : fields) {
      head += field + "\r\n";
   }
   return head + "\r\n";
}

// Replaces the value of every Date line by "*"; a value that is not an HTTP
// date is left, so that the comparison shows it.
inline std::string WithoutDate(const std::string& bytes)
{
   static const std::regex date("\r\nDate: [A-Z][a-z]{2}, [1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
   return std::regex_replace(bytes, date, "\r\nDate: *\r\n");
}

inline std::vector<std::string> WithoutDate(const std::vector<std::string>& writes)
{
   std::vector<std::string> result;
   for (const std::string& write : writes) {
      result.push_back(WithoutDate(write));
   }
   return result;
}

// Exactly length bytes from the descriptor, or what came before the deadline or the close.
inline std::string ReadBytes(int fd, size_t length,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(15000))
{
   std::string bytes;
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (bytes.size() < length) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() < 0) {
         break;
      }
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
         break;
      }
      char buffer[65536];
      size_t wanted = std::min(sizeof buffer, length - bytes.size());
      ssize_t count = ::recv(fd, buffer, wanted, 0);
      if (count <= 0) {
         break;
      }
      bytes.append(buffer, static_cast<size_t>(count));
   }
   return bytes;
}

// True when the peer has closed: the next read gives the end of the stream.
inline bool PeerClosed(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(15000))
{
   pollfd watched{fd, POLLIN, 0};
   if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) {
      return false;
   }
   char byte;
   return ::recv(fd, &byte, 1, 0) == 0;
}

// What an AsyncWrite completion saw.
struct AsyncResult {
   OvoTest::SeenError error;
   bool afterReturn = false;
   bool onPoolThread = false;
   bool sameResponse = false;
};

// Services and the test application come from the HTTP service suite; each test
// opens its exchanges on the suite's listening socket.
class ResponseSuite : public HttpTest::HttpServiceSuite {
protected:
   // One response over a fresh loopback connection.
   struct Exchange {
      HttpTest::RawClient client;
      Ref<RecordingStream> stream;
      Ref<RecordingConnection> connection;
      Ref<ResponseImpl> response;

      std::vector<std::string> Writes() { return WithoutDate(stream->Writes()); }
      std::vector<bool> Completions() { return connection->Completions(); }
      // What the client end received, as many bytes as were written.
      std::string Received() { return ReadBytes(client.Descriptor(), stream->Written().size()); }
   };

   void SetUp() override
   {
      HttpServiceSuite::SetUp();
      logText_ = Lattix::CreateStringWriter();
      logWriter_ = Lattix::Service::CreateFileLogWriter(logText_, Lattix::Service::LOG_TRIVIA);
      logger = new Lattix::Service::Logger("ResponseTest", {{"capture", logWriter_}}, true);
      logger->level = Lattix::Service::LOG_TRIVIA;
      config = MakeConfig(104857600);
   }

   Ref<Lattix::Http::HttpSvcConfig> MakeConfig(int64_t maxBufferedResponseBytes)
   {
      return new Lattix::Http::HttpSvcConfig(45000000, 45000000, 1200000000, 1800000000,
                                             maxBufferedResponseBytes, logger, {});
   }

   // Connects a raw client and binds a new response to the accepted stream.
   void Open(Exchange& exchange, const ClientCapabilities& capabilities,
             Ref<Lattix::Http::HttpSvcConfig> serviceConfig = nullptr)
   {
      OvoTest::Outcome<OvoTest::Accepted> accepted;
      OvoTest::AcceptInto(server.Get(), accepted);
      ASSERT_TRUE(exchange.client.ConnectTcp(port));
      OvoTest::Accepted result;
      ASSERT_TRUE(accepted.Wait(result));
      ASSERT_FALSE(result.stream.IsNull()) << result.error.message;
      exchange.stream = new RecordingStream(result.stream);
      exchange.connection =
         new RecordingConnection(exchange.stream, serviceConfig.IsNull() ? config : serviceConfig, capabilities);
      exchange.response = new ResponseImpl(exchange.connection);
      exchange.response->SetStream(exchange.stream);
   }

   // AsyncWrite and the wait for its completion.
   static AsyncResult AsyncPut(ResponseImpl* response, const std::string& bytes)
   {
      // A completion run by AsyncWrite itself runs on this thread while the flag is up.
      auto inside = std::make_shared<std::atomic<bool>>(true);
      std::thread::id caller = std::this_thread::get_id();
      auto outcome = std::make_shared<OvoTest::Outcome<AsyncResult>>();
      response->AsyncWrite(
         bytes.data(), static_cast<int32_t>(bytes.size()),
         [inside, caller, outcome, response](Lattix::Http::Response* seen, Lattix::Exception* error) {
            AsyncResult result;
            result.error = OvoTest::Describe(error);
            result.afterReturn = !(inside->load() && std::this_thread::get_id() == caller);
            result.onPoolThread = Lattix::System::GetThreadPool() != nullptr;
            result.sameResponse = seen == response;
            outcome->Set(result);
         });
      inside->store(false);
      AsyncResult result;
      if (!outcome->Wait(result)) {
         result.error.failed = true;
         result.error.message = "no completion";
      }
      return result;
   }

   // What the responses logged so far; pool threads may be logging meanwhile.
   std::string LogText()
   {
      logWriter_->Lock();
      std::string text = logText_->GetString();
      logWriter_->Unlock();
      return text;
   }

   // The service logger of the responses: every record collects in a string.
   Ref<Lattix::Service::Logger> logger;
   Ref<Lattix::Http::HttpSvcConfig> config;

private:
   Ref<Lattix::StringWriter> logText_;
   Ref<Lattix::Service::LogWriter> logWriter_;
};

// The message of the IOException the call throws; "" when it throws none.
template <typename Call>
std::string IoFailure(Call call)
{
   try {
      call();
   } catch (const Lattix::IOException& error) {
      return error.what();
   }
   return "";
}

} // namespace ResponseTest
