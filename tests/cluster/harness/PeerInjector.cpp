#include "tests/cluster/harness/PeerInjector.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/cluster/harness/Oracle.h"

namespace OvoCluster {

namespace {

constexpr int32_t kFrameHeaderLength = 8;
constexpr int32_t kMaxFrameLength = 2000000;
constexpr int kHandshakeMs = 5000;
constexpr int kPingWaitMs = 5000;
// A master takes new slaves in its next poll, once a second.
constexpr int kConfirmWaitMs = 10000;
// Connections the holder tries after as many failed in a row, and for how long.
constexpr int kMaxFailedInARow = 5;
constexpr int kMaxOpeningMs = 60000;
// Beyond the body's own waits, before the caller gives up on its text.
constexpr int kBodyGraceMs = 15000;

int64_t NowMs() { return MonotonicMicros() / 1000; }

int LeftMs(int64_t deadlineMs) { return static_cast<int>(std::max<int64_t>(0, deadlineMs - NowMs())); }

void PutLittle(std::string& out, size_t offset, uint64_t value, int size)
{
   for (int i = 0; i < size; ++i) {
      out[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
   }
}

uint64_t GetLittle(const std::string& in, size_t offset, int size)
{
   uint64_t value = 0;
   for (int i = size - 1; i >= 0; --i) {
      value = value << 8 | static_cast<uint8_t>(in[offset + static_cast<size_t>(i)]);
   }
   return value;
}

void PutId(std::string& out, size_t offset, const std::string& id)
{
   out.replace(offset, std::min<size_t>(id.size(), 100), id, 0, std::min<size_t>(id.size(), 100));
}

// OpenSSL, looked up at run time: a program that links the agent carries the
// agent's own binding under OpenSSL's names, and calls by name would go there.
struct OpenSsl {
   decltype(&TLS_client_method) clientMethod = nullptr;
   decltype(&SSL_CTX_new) contextNew = nullptr;
   decltype(&SSL_CTX_free) contextFree = nullptr;
   decltype(&SSL_CTX_use_certificate_chain_file) useCertificate = nullptr;
   decltype(&SSL_CTX_use_PrivateKey_file) useKey = nullptr;
   decltype(&SSL_CTX_set_verify) setVerify = nullptr;
   decltype(&SSL_new) sslNew = nullptr;
   decltype(&SSL_free) sslFree = nullptr;
   decltype(&SSL_set_fd) setFd = nullptr;
   decltype(&SSL_connect) connect = nullptr;
   decltype(&SSL_read) read = nullptr;
   decltype(&SSL_write) write = nullptr;
   decltype(&SSL_get_error) getError = nullptr;
   decltype(&ERR_clear_error) clearError = nullptr;
   decltype(&ERR_get_error) nextError = nullptr;
   decltype(&ERR_error_string_n) errorText = nullptr;

   bool Load(std::string& error)
   {
      void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
      void* ssl = crypto == nullptr ? nullptr : dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
      if (ssl == nullptr) {
         error = std::string("dlopen: ") + dlerror();
         return false;
      }
      bool found = true;
      auto bind = [&](void* library, const char* name, auto& slot) {
         slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
         if (slot == nullptr) {
            error = std::string("dlsym ") + name;
            found = false;
         }
      };
      bind(ssl, "TLS_client_method", clientMethod);
      bind(ssl, "SSL_CTX_new", contextNew);
      bind(ssl, "SSL_CTX_free", contextFree);
      bind(ssl, "SSL_CTX_use_certificate_chain_file", useCertificate);
      bind(ssl, "SSL_CTX_use_PrivateKey_file", useKey);
      bind(ssl, "SSL_CTX_set_verify", setVerify);
      bind(ssl, "SSL_new", sslNew);
      bind(ssl, "SSL_free", sslFree);
      bind(ssl, "SSL_set_fd", setFd);
      bind(ssl, "SSL_connect", connect);
      bind(ssl, "SSL_read", read);
      bind(ssl, "SSL_write", write);
      bind(ssl, "SSL_get_error", getError);
      bind(crypto, "ERR_clear_error", clearError);
      bind(crypto, "ERR_get_error", nextError);
      bind(crypto, "ERR_error_string_n", errorText);
      return found;
   }

   std::string LastError()
   {
      char text[256] = "";
      unsigned long code = nextError();
      if (code != 0) {
         errorText(code, text, sizeof text);
      }
      return text;
   }
};

// One connection of the injector, plain or TLS, on a non-blocking socket.
class Channel {
public:
   enum ReadResult { kData, kIdle, kEnded };

   ~Channel()
   {
      if (ssl_ != nullptr) {
         openSsl_.sslFree(ssl_);
      }
      if (context_ != nullptr) {
         openSsl_.contextFree(context_);
      }
      if (fd_ >= 0) {
         close(fd_);
      }
   }

   int Fd() const { return fd_; }

   // Credentials null: plain TCP. A source address, when given, is bound first.
   bool Open(const std::string& address, uint16_t port, const PeerCredentials* credentials, std::string& error,
             const std::string& source = "")
   {
      sockaddr_in peer;
      std::memset(&peer, 0, sizeof peer);
      peer.sin_family = AF_INET;
      peer.sin_port = htons(port);
      if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
         error = "bad address " + address;
         return false;
      }
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) {
         error = std::string("socket: ") + strerror(errno);
         return false;
      }
      if (!source.empty()) {
         sockaddr_in local;
         std::memset(&local, 0, sizeof local);
         local.sin_family = AF_INET;
         if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
             bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            error = "bind " + source + ": " + strerror(errno);
            return false;
         }
      }
      const int64_t deadline = NowMs() + kHandshakeMs;
      if (connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
         pollfd entry{fd_, POLLOUT, 0};
         int failure = 0;
         socklen_t size = sizeof failure;
         if (errno != EINPROGRESS || poll(&entry, 1, LeftMs(deadline)) != 1 ||
             getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
            error = "connect " + address + ": " + strerror(failure != 0 ? failure : errno);
            return false;
         }
      }
      if (credentials == nullptr) {
         return true;
      }
      if (!openSsl_.Load(error)) {
         return false;
      }
      context_ = openSsl_.contextNew(openSsl_.clientMethod());
      if (context_ == nullptr ||
          openSsl_.useCertificate(context_, credentials->certificateFile.c_str()) != 1 ||
          openSsl_.useKey(context_, credentials->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
         error = "credentials: " + openSsl_.LastError();
         return false;
      }
      // An injector: who answers is not its question.
      openSsl_.setVerify(context_, SSL_VERIFY_NONE, nullptr);
      ssl_ = openSsl_.sslNew(context_);
      if (ssl_ == nullptr || openSsl_.setFd(ssl_, fd_) != 1) {
         error = "SSL_new: " + openSsl_.LastError();
         return false;
      }
      if (Pump([this]() { return openSsl_.connect(ssl_); }, deadline) <= 0) {
         error = "handshake with " + address + ": " + openSsl_.LastError();
         return false;
      }
      return true;
   }

   bool Write(const std::string& bytes, std::string& error)
   {
      const int64_t deadline = NowMs() + kHandshakeMs;
      size_t done = 0;
      while (done < bytes.size()) {
         const char* data = bytes.data() + done;
         const int size = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 16));
         int written = ssl_ != nullptr ? Pump([&]() { return openSsl_.write(ssl_, data, size); }, deadline)
                                       : PlainWrite(data, size, deadline);
         if (written <= 0) {
            error = "write failed";
            return false;
         }
         done += static_cast<size_t>(written);
      }
      return true;
   }

   // Whatever arrives before the deadline, appended.
   ReadResult ReadSome(std::string& into, int64_t deadlineMs)
   {
      char buffer[16384];
      int got = ssl_ != nullptr
                   ? Pump([&]() { return openSsl_.read(ssl_, buffer, sizeof buffer); }, deadlineMs)
                   : PlainRead(buffer, sizeof buffer, deadlineMs);
      if (got > 0) {
         into.append(buffer, static_cast<size_t>(got));
         return kData;
      }
      return got == -2 ? kIdle : kEnded;
   }

private:
   // >0 done, 0 ended by the peer, -1 failed, -2 the deadline passed.
   int Pump(const std::function<int()>& call, int64_t deadlineMs)
   {
      for (;;) {
         openSsl_.clearError();
         int result = call();
         if (result > 0) {
            return result;
         }
         int error = openSsl_.getError(ssl_, result);
         short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
         if (events == 0) {
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
         }
         if (NowMs() >= deadlineMs) {
            return -2;
         }
         pollfd entry{fd_, events, 0};
         poll(&entry, 1, LeftMs(deadlineMs));
      }
   }

   int PlainWrite(const char* data, int size, int64_t deadlineMs)
   {
      for (;;) {
         ssize_t written = send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL);
         if (written > 0) {
            return static_cast<int>(written);
         }
         if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return -1;
         }
         if (NowMs() >= deadlineMs) {
            return -2;
         }
         pollfd entry{fd_, POLLOUT, 0};
         poll(&entry, 1, LeftMs(deadlineMs));
      }
   }

   int PlainRead(char* buffer, size_t size, int64_t deadlineMs)
   {
      for (;;) {
         ssize_t got = recv(fd_, buffer, size, 0);
         if (got >= 0) {
            return static_cast<int>(got);
         }
         if (errno != EAGAIN && errno != EINTR) {
            return -1;
         }
         if (NowMs() >= deadlineMs) {
            return -2;
         }
         pollfd entry{fd_, POLLIN, 0};
         poll(&entry, 1, LeftMs(deadlineMs));
      }
   }

   OpenSsl openSsl_;
   int fd_ = -1;
   SSL_CTX* context_ = nullptr;
   SSL* ssl_ = nullptr;
};

struct Frame {
   int32_t type = 0;
   std::string payload;
};

// Takes the complete frames off the front of the buffer; false at a header
// out of the transport's range.
bool TakeFrames(std::string& buffer, std::vector<Frame>& frames)
{
   while (buffer.size() >= static_cast<size_t>(kFrameHeaderLength)) {
      const int32_t length = static_cast<int32_t>(GetLittle(buffer, 0, 4));
      const int32_t type = static_cast<int32_t>(GetLittle(buffer, 4, 4));
      if (length < kFrameHeaderLength || length > kMaxFrameLength || type < 0 || type > 99) {
         return false;
      }
      if (buffer.size() < static_cast<size_t>(length)) {
         return true;
      }
      frames.push_back({type, buffer.substr(kFrameHeaderLength, static_cast<size_t>(length - kFrameHeaderLength))});
      buffer.erase(0, static_cast<size_t>(length));
   }
   return true;
}

// A test ping on the channel and its reply; other frames that come first are
// passed to the counter.
bool PingAnswered(Channel& channel, std::string& error, const std::function<void(const Frame&)>& other = nullptr)
{
   const std::string payload = EncodePingPayload(NowMs(), 1, 1);
   if (!channel.Write(EncodeFrame(kPingMessage, payload), error)) {
      return false;
   }
   const int64_t deadline = NowMs() + kPingWaitMs;
   std::string buffer;
   while (channel.ReadSome(buffer, deadline) == Channel::kData) {
      std::vector<Frame> frames;
      if (!TakeFrames(buffer, frames)) {
         error = "bad frame from the peer";
         return false;
      }
      for (const Frame& frame : frames) {
         if (frame.type == kPingReplyMessage && frame.payload == payload) {
            return true;
         }
         if (other) {
            other(frame);
         }
      }
   }
   error = "no ping reply";
   return false;
}

bool WaitEnded(Channel& channel, int waitMs)
{
   const int64_t deadline = NowMs() + waitMs;
   std::string ignored;
   for (;;) {
      Channel::ReadResult result = channel.ReadSome(ignored, deadline);
      if (result != Channel::kData) {
         return result == Channel::kEnded;
      }
      ignored.clear();
   }
}

// Frames off the channel to handle until done() holds or the deadline passes;
// kEnded when the peer ended the connection or sent a frame out of range.
Channel::ReadResult ServeFrames(Channel& channel, std::string& buffer, int64_t deadlineMs,
                                const std::function<void(const Frame&)>& handle, const std::function<bool()>& done)
{
   while (!done()) {
      Channel::ReadResult result = channel.ReadSome(buffer, deadlineMs);
      if (result != Channel::kData) {
         return result;
      }
      std::vector<Frame> frames;
      const bool valid = TakeFrames(buffer, frames);
      std::for_each(frames.begin(), frames.end(), handle);
      if (!valid) {
         return Channel::kEnded;
      }
   }
   return Channel::kData;
}

// A body's report: lines of "<key> <number>", "received <type> <count>" and
// a last "error <text>".
void ReadReport(const std::string& text, std::map<std::string, int64_t>& numbers, int (&received)[100],
                std::string& error)
{
   std::istringstream lines(text);
   std::string key;
   while (lines >> key) {
      if (key == "received") {
         int type = 0;
         int count = 0;
         lines >> type >> count;
         if (type >= 0 && type < 100) {
            received[type] = count;
         }
      } else if (key == "error") {
         std::getline(lines, error);
         error.erase(0, error.find_first_not_of(' '));
      } else {
         lines >> numbers[key];
      }
   }
   if (text.empty() || text[0] == '!') {
      error = text.empty() ? "the injector said nothing" : text.substr(1);
   }
}

void WriteReceived(std::ostream& out, const int (&received)[100])
{
   for (int type = 0; type < 100; ++type) {
      if (received[type] != 0) {
         out << "received " << type << " " << received[type] << "\n";
      }
   }
}

// A thread of its own in the holder's network namespace runs the body; its
// text comes back through a pipe. A thread rather than a forked child: the
// body speaks TLS and allocates, which the child of a process with threads
// may not do before an exec (another thread may hold a lock at the fork).
bool StartInNamespace(pid_t holder, std::thread& thread, int& output, std::function<std::string()> body)
{
   int netFd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
   int pipeFds[2];
   if (netFd < 0) {
      return false;
   }
   if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      close(netFd);
      return false;
   }
   const int textFd = pipeFds[1];
   thread = std::thread([netFd, textFd, body = std::move(body)]() {
      // A write to a peer that has gone fails instead of ending the process.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      std::string text;
      if (setns(netFd, CLONE_NEWNET) != 0) {
         text = std::string("!setns: ") + strerror(errno);
      } else {
         text = body();
      }
      close(netFd);
      for (size_t done = 0; done < text.size();) {
         ssize_t written = write(textFd, text.data() + done, text.size() - done);
         if (written <= 0) {
            break;
         }
         done += static_cast<size_t>(written);
      }
      close(textFd);
   });
   output = pipeFds[0];
   return true;
}

// The thread's text once it closed its end; the thread is joined. Past the
// wait, the text says so; the body's own bounds end it then.
std::string CollectText(std::thread& thread, int output, int waitMs)
{
   std::string text;
   const int64_t deadline = NowMs() + waitMs;
   char buffer[4096];
   for (;;) {
      pollfd entry{output, POLLIN, 0};
      if (poll(&entry, 1, LeftMs(deadline)) != 1) {
         text = "!the injector did not finish";
         break;
      }
      ssize_t got = read(output, buffer, sizeof buffer);
      if (got <= 0) {
         break;
      }
      text.append(buffer, static_cast<size_t>(got));
   }
   close(output);
   thread.join();
   return text;
}

std::string RunInNamespace(pid_t holder, const std::function<std::string()>& body, int waitMs)
{
   int output = -1;
   std::thread thread;
   if (!StartInNamespace(holder, thread, output, body)) {
      return std::string("!cannot start the injector: ") + strerror(errno);
   }
   return CollectText(thread, output, waitMs + kBodyGraceMs);
}

using BackgroundBody = std::function<std::string(int stopRead, const std::function<void(bool)>& ready)>;

// The body runs in a thread of its own in the namespace, with the read end
// of its stop pipe and a ready word it says once (true: in place); the
// caller waits up to readyWaitMs for that. The body outlives this call, so
// it holds copies of what it uses. False, error set, when the thread could
// not start or was not in place; the caller still stops it for its report.
bool StartBackground(pid_t holder, PeerInjector::Background& child, const BackgroundBody& body, int readyWaitMs,
                     std::string& error)
{
   if (child.thread.joinable()) {
      error = "already running";
      return false;
   }
   int stop[2];
   int ready[2];
   if (pipe2(stop, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + strerror(errno);
      return false;
   }
   if (pipe2(ready, O_CLOEXEC) != 0) {
      close(stop[0]);
      close(stop[1]);
      error = std::string("pipe: ") + strerror(errno);
      return false;
   }
   const int stopRead = stop[0];
   const int readyWrite = ready[1];
   const bool started = StartInNamespace(holder, child.thread, child.report, [body, stopRead, readyWrite]() {
      bool told = false;
      auto tell = [&](bool inPlace) {
         if (told) {
            return;
         }
         told = true;
         const char said = inPlace ? 'R' : 'F';
         ssize_t written = write(readyWrite, &said, 1);
         (void)written;
         close(readyWrite);
      };
      std::string text = body(stopRead, tell);
      tell(false);
      close(stopRead);
      return text;
   });
   if (!started) {
      for (int fd : {stop[0], stop[1], ready[0], ready[1]}) {
         close(fd);
      }
      error = std::string("cannot start the injector: ") + strerror(errno);
      return false;
   }
   child.stop = stop[1];
   pollfd entry{ready[0], POLLIN, 0};
   char said = 0;
   const bool inPlace = poll(&entry, 1, readyWaitMs) == 1 && read(ready[0], &said, 1) == 1 && said == 'R';
   close(ready[0]);
   if (!inPlace) {
      error = "the injector was not in place";
   }
   return inPlace;
}

// Tells the thread to stop, with the word, and returns its report once it ended.
std::string StopBackground(PeerInjector::Background& child, const std::string& word, int waitMs)
{
   if (!child.thread.joinable()) {
      return "!not running";
   }
   if (!word.empty()) {
      ssize_t written = write(child.stop, word.data(), word.size());
      (void)written;
   }
   close(child.stop);
   child.stop = -1;
   std::string text = CollectText(child.thread, child.report, waitMs);
   child.report = -1;
   return text;
}

// Ends the thread without its report: the closed stop pipe ends its body.
void KillBackground(PeerInjector::Background& child)
{
   if (child.stop >= 0) {
      close(child.stop);
      child.stop = -1;
   }
   if (child.report >= 0) {
      close(child.report);
      child.report = -1;
   }
   if (child.thread.joinable()) {
      child.thread.join();
   }
}

// In the body: the stop word once the caller closed its end, or nothing yet.
bool StopAsked(int stopRead, std::string& word)
{
   pollfd entry{stopRead, POLLIN, 0};
   if (poll(&entry, 1, 0) != 1) {
      return false;
   }
   char buffer[64];
   for (ssize_t got; (got = read(stopRead, buffer, sizeof buffer)) > 0;) {
      word.append(buffer, static_cast<size_t>(got));
   }
   return true;
}

std::string EncodeExchange(const PeerInjector::Exchange& exchange)
{
   return std::string(exchange.connected ? "1" : "0") + (exchange.pingAnswered ? "1" : "0") +
          (exchange.closedByPeer ? "1" : "0") + exchange.error;
}

PeerInjector::Exchange DecodeExchange(const std::string& text)
{
   PeerInjector::Exchange exchange;
   if (text.size() < 3 || text[0] == '!') {
      exchange.error = text.empty() ? "the injector said nothing" : text.substr(text[0] == '!' ? 1 : 0);
      return exchange;
   }
   exchange.connected = text[0] == '1';
   exchange.pingAnswered = text[1] == '1';
   exchange.closedByPeer = text[2] == '1';
   exchange.error = text.substr(3);
   return exchange;
}

} // namespace

PeerCredentials MemberCredentials(const std::string& hostDirectory)
{
   return {hostDirectory + "/ssl/rui.crt", hostDirectory + "/ssl/rui.key"};
}

std::string EncodeFrame(int32_t length, int32_t type, const std::string& payload)
{
   std::string frame(kFrameHeaderLength, '\0');
   PutLittle(frame, 0, static_cast<uint32_t>(length), 4);
   PutLittle(frame, 4, static_cast<uint32_t>(type), 4);
   return frame + payload;
}

std::string EncodeFrame(int32_t type, const std::string& payload)
{
   return EncodeFrame(static_cast<int32_t>(payload.size()) + kFrameHeaderLength, type, payload);
}

std::string EncodeSlaveMessagePayload(const std::string& hostId, int32_t declaredLength, int64_t electionId)
{
   std::string payload(32, '\0');
   PutLittle(payload, 0, static_cast<uint64_t>(electionId), 8);
   PutLittle(payload, 28, static_cast<uint32_t>(declaredLength), 4);
   return payload + hostId;
}

std::string EncodePingPayload(int64_t start, int32_t count, int32_t sequence)
{
   std::string payload(16, '\0');
   PutLittle(payload, 0, static_cast<uint64_t>(start), 8);
   PutLittle(payload, 8, static_cast<uint32_t>(count), 4);
   PutLittle(payload, 12, static_cast<uint32_t>(sequence), 4);
   return payload;
}

std::string EncodeElectionDatagram(const ElectionDatagram& message)
{
   std::string out(kElectionRecordSize, '\0');
   PutLittle(out, 0, static_cast<uint32_t>(message.type), 4);
   PutLittle(out, 8, static_cast<uint64_t>(message.build), 8);
   PutLittle(out, 16, static_cast<uint64_t>(message.sequence), 8);
   PutLittle(out, 24, static_cast<uint32_t>(message.faultDomainIdLength), 4);
   PutId(out, 28, message.faultDomainId);
   PutLittle(out, 132, static_cast<uint32_t>(message.hostIdLength), 4);
   PutId(out, 136, message.hostId);
   PutLittle(out, 240, static_cast<uint64_t>(message.electionId), 8);
   PutLittle(out, 248, message.remaining, 4);
   PutLittle(out, 256, message.goodness, 8);
   PutLittle(out, 264, static_cast<uint32_t>(message.tcpPort), 4);
   for (int i = 0; i < 4; ++i) {
      PutLittle(out, 272 + 8 * static_cast<size_t>(i), static_cast<uint64_t>(message.versions[i]), 8);
   }
   out[304] = static_cast<char>(message.skarnInitialized);
   return out;
}

bool LatestMasterClaim(const std::vector<CapturedDatagram>& captured, const std::string& hostId,
                       ElectionDatagram& out)
{
   auto own = std::find_if(captured.rbegin(), captured.rend(), [&](const CapturedDatagram& datagram) {
      return datagram.fromHost && datagram.message.type == kAmMasterMsg && datagram.message.hostId == hostId;
   });
   if (own == captured.rend()) {
      return false;
   }
   out = own->message;
   return true;
}

std::vector<std::pair<std::string, std::string>> RefusedElectionDatagrams(const ElectionDatagram& claim,
                                                                          const std::string& unlistedId)
{
   std::vector<std::pair<std::string, ElectionDatagram>> cases(6, {"", claim});
   cases[0].first = "311 bytes";
   cases[1].first = "hostIdLength -1";
   cases[1].second.hostIdLength = -1;
   cases[2].first = "hostIdLength 101";
   cases[2].second.hostIdLength = 101;
   cases[3].first = "another build";
   cases[3].second.build = claim.build + 1;
   cases[4].first = "another fault domain";
   cases[4].second.faultDomainId = "fd-other";
   cases[4].second.faultDomainIdLength = 8;
   cases[5].first = "an unlisted host";
   cases[5].second.hostId = unlistedId;
   cases[5].second.hostIdLength = static_cast<int32_t>(unlistedId.size());
   std::vector<std::pair<std::string, std::string>> datagrams;
   for (const auto& c : cases) {
      std::string bytes = EncodeElectionDatagram(c.second);
      datagrams.push_back({c.first, c.first == "311 bytes" ? bytes.substr(0, 311) : bytes});
   }
   return datagrams;
}

PeerInjector::~PeerInjector()
{
   for (Background* child : {&repeater_, &holding_}) {
      KillBackground(*child);
   }
}

PeerInjector::Exchange PeerInjector::SendOverTls(const std::string& address, uint16_t port,
                                                 const PeerCredentials& credentials, const std::string& bytes,
                                                 int waitMs)
{
   return DecodeExchange(RunInNamespace(holder_, [&]() {
      Exchange exchange;
      Channel channel;
      exchange.connected = channel.Open(address, port, &credentials, exchange.error);
      exchange.pingAnswered = exchange.connected && PingAnswered(channel, exchange.error);
      if (exchange.pingAnswered) {
         std::string ignored;
         // A peer that ends the connection while the bytes go out ended it after them.
         exchange.closedByPeer = !channel.Write(bytes, ignored) || WaitEnded(channel, waitMs);
      }
      return EncodeExchange(exchange);
   }, kHandshakeMs + kPingWaitMs + waitMs));
}

PeerInjector::Exchange PeerInjector::SendOverTcp(const std::string& address, uint16_t port, const std::string& bytes,
                                                 int waitMs)
{
   return DecodeExchange(RunInNamespace(holder_, [&]() {
      Exchange exchange;
      Channel channel;
      exchange.connected = channel.Open(address, port, nullptr, exchange.error);
      if (exchange.connected) {
         std::string ignored;
         exchange.closedByPeer = !channel.Write(bytes, ignored) || WaitEnded(channel, waitMs);
      }
      return EncodeExchange(exchange);
   }, kHandshakeMs + waitMs));
}

PeerInjector::SlaveSession PeerInjector::SendAsSlave(const std::string& address, uint16_t port,
                                                     const PeerCredentials& credentials, const std::string& hostId,
                                                     int64_t electionId, const std::vector<std::string>& frames,
                                                     int waitMs)
{
   const std::string text = RunInNamespace(holder_, [&]() {
      SlaveSession session;
      Channel channel;
      auto handle = [&](const Frame& frame) {
         ++session.framesReceived[frame.type];
         std::string ignored;
         if (frame.type == kHeartbeatMessage && channel.Write(EncodeFrame(kHeartbeatReplyMessage, ""), ignored)) {
            ++session.heartbeatsAnswered;
         }
      };
      session.connected = channel.Open(address, port, &credentials, session.error);
      session.pingAnswered = session.connected && PingAnswered(channel, session.error, handle);
      const std::string slaveMessage = EncodeFrame(
         kSlaveMessage, EncodeSlaveMessagePayload(hostId, static_cast<int32_t>(hostId.size()), electionId));
      std::string buffer;
      Channel::ReadResult result = Channel::kIdle;
      if (session.pingAnswered && channel.Write(slaveMessage, session.error)) {
         result = ServeFrames(channel, buffer, NowMs() + kConfirmWaitMs, handle,
                              [&]() { return session.framesReceived[kConfirmSlaveMessage] > 0; });
         session.confirmed = session.framesReceived[kConfirmSlaveMessage] > 0;
         if (!session.confirmed) {
            session.error = result == Channel::kEnded ? "the master ended the connection" : "no confirmation";
         }
      }
      for (size_t index = 0; session.confirmed && index < frames.size(); ++index) {
         if (!channel.Write(frames[index], session.error)) {
            break;
         }
         ++session.framesWritten;
      }
      if (session.confirmed) {
         result = ServeFrames(channel, buffer, NowMs() + waitMs, handle, []() { return false; });
      }
      session.closedByPeer = result == Channel::kEnded;
      std::ostringstream report;
      report << "connected " << session.connected << "\nping " << session.pingAnswered << "\nconfirmed "
             << session.confirmed << "\nwritten " << session.framesWritten << "\nheartbeats "
             << session.heartbeatsAnswered << "\nclosed " << session.closedByPeer << "\n";
      WriteReceived(report, session.framesReceived);
      report << "error " << session.error << "\n";
      return report.str();
   }, kHandshakeMs + kPingWaitMs + kConfirmWaitMs + kHandshakeMs + waitMs);
   SlaveSession session;
   std::map<std::string, int64_t> numbers;
   ReadReport(text, numbers, session.framesReceived, session.error);
   session.connected = numbers["connected"] != 0;
   session.pingAnswered = numbers["ping"] != 0;
   session.confirmed = numbers["confirmed"] != 0;
   session.framesWritten = static_cast<int>(numbers["written"]);
   session.heartbeatsAnswered = static_cast<int>(numbers["heartbeats"]);
   session.closedByPeer = numbers["closed"] != 0;
   return session;
}

bool PeerInjector::SendDatagram(const std::string& address, uint16_t port, const std::string& bytes,
                                std::string& error, const std::string& source)
{
   std::string text = RunInNamespace(holder_, [&]() -> std::string {
      sockaddr_in peer;
      std::memset(&peer, 0, sizeof peer);
      peer.sin_family = AF_INET;
      peer.sin_port = htons(port);
      if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
         return "!bad address " + address;
      }
      sockaddr_in from = peer;
      if (!source.empty() && inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
         return "!bad source " + source;
      }
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         return std::string("!socket: ") + strerror(errno);
      }
      // A transparent socket may bind, and send from, an address that is not
      // the namespace's own.
      const int one = 1;
      if (!source.empty() && (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0 ||
                              bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
         std::string failure = std::string("!source ") + source + ": " + strerror(errno);
         close(fd);
         return failure;
      }
      ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      std::string result = sent == static_cast<ssize_t>(bytes.size()) ? "1" : std::string("!sendto: ") + strerror(errno);
      close(fd);
      return result;
   }, 0);
   if (text == "1") {
      return true;
   }
   error = text.empty() ? "the injector said nothing" : text.substr(1);
   return false;
}

int PeerInjector::SendDatagramsAndCountConnections(const std::string& address, uint16_t port,
                                                   const std::vector<std::string>& datagrams, uint16_t listenPort,
                                                   int waitMs, std::string& error)
{
   const std::string text = RunInNamespace(holder_, [&]() -> std::string {
      sockaddr_in local;
      std::memset(&local, 0, sizeof local);
      local.sin_family = AF_INET;
      local.sin_port = htons(listenPort);
      local.sin_addr.s_addr = htonl(INADDR_ANY);
      sockaddr_in peer = local;
      peer.sin_port = htons(port);
      if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
         return "!bad address " + address;
      }
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 16) != 0) {
         return std::string("!listener: ") + strerror(errno);
      }
      const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (sender < 0) {
         return std::string("!socket: ") + strerror(errno);
      }
      for (const std::string& bytes : datagrams) {
         if (sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) !=
             static_cast<ssize_t>(bytes.size())) {
            return std::string("!sendto: ") + strerror(errno);
         }
      }
      close(sender);
      int taken = 0;
      const int64_t deadline = NowMs() + waitMs;
      for (int left = waitMs; left > 0; left = LeftMs(deadline)) {
         pollfd entry{listener, POLLIN, 0};
         if (poll(&entry, 1, left) != 1) {
            continue;
         }
         const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         if (accepted >= 0) {
            ++taken;
            close(accepted);
         }
      }
      close(listener);
      return std::to_string(taken);
   }, waitMs);
   if (text.empty() || text[0] == '!') {
      error = text.empty() ? "the injector said nothing" : text.substr(1);
      return -1;
   }
   return std::stoi(text);
}

bool PeerInjector::StartRepeating(const std::string& address, uint16_t port, const PeerCredentials& credentials,
                                  const std::string& frame, int intervalMs, std::string& error)
{
   const PeerCredentials held = credentials;
   const bool answered = StartBackground(holder_, repeater_, [address, port, held, frame, intervalMs](
                                                               int stopRead, const std::function<void(bool)>& ready) {
      const PeerCredentials& credentials = held;
      RepeatReport report;
      auto count = [&](const Frame& received) { ++report.framesReceived[received.type]; };
      Channel channel;
      report.connected = channel.Open(address, port, &credentials, report.error);
      report.pingAnswered = report.connected && PingAnswered(channel, report.error, count);
      ready(report.pingAnswered);
      std::string buffer;
      int64_t next = NowMs();
      // Until the caller closes its end of the stop pipe.
      for (bool ended = !report.pingAnswered;;) {
         pollfd entries[2] = {{stopRead, POLLIN, 0}, {channel.Fd(), POLLIN, 0}};
         int waitMs = ended ? -1 : LeftMs(next);
         poll(entries, ended ? 1 : 2, waitMs);
         if (entries[0].revents != 0) {
            break;
         }
         if (!ended && NowMs() >= next) {
            std::string ignored;
            if (channel.Write(frame, ignored)) {
               ++report.framesWritten;
            }
            next += intervalMs;
         }
         // Without waiting: TLS may hold bytes the socket no longer shows.
         for (Channel::ReadResult result = Channel::kData; !ended && result == Channel::kData;) {
            std::vector<Frame> frames;
            result = channel.ReadSome(buffer, NowMs());
            ended = result == Channel::kEnded || !TakeFrames(buffer, frames);
            report.closedByPeer = ended;
            std::for_each(frames.begin(), frames.end(), count);
         }
      }
      std::ostringstream text;
      text << "connected " << report.connected << "\nping " << report.pingAnswered << "\nwritten "
           << report.framesWritten << "\nclosed " << report.closedByPeer << "\n";
      WriteReceived(text, report.framesReceived);
      text << "error " << report.error << "\n";
      return text.str();
   }, kHandshakeMs + kPingWaitMs + kBodyGraceMs, error);
   if (!answered) {
      RepeatReport report = StopRepeating();
      error = "no answered connection: " + report.error;
      return false;
   }
   return true;
}

PeerInjector::RepeatReport PeerInjector::StopRepeating()
{
   RepeatReport report;
   if (!repeater_.thread.joinable()) {
      report.error = "not repeating";
      return report;
   }
   std::string text = StopBackground(repeater_, "", kBodyGraceMs);
   std::map<std::string, int64_t> numbers;
   ReadReport(text, numbers, report.framesReceived, report.error);
   report.connected = numbers["connected"] != 0;
   report.pingAnswered = numbers["ping"] != 0;
   report.framesWritten = static_cast<int>(numbers["written"]);
   report.closedByPeer = numbers["closed"] != 0;
   return report;
}

bool PeerInjector::StartHolding(const std::string& address, uint16_t port, int count, const std::string& bytes,
                                bool reopen, std::string& error, const std::vector<std::string>& sources)
{
   const bool inPlace = StartBackground(holder_, holding_, [address, port, count, bytes, reopen, sources](
                                                             int stopRead, const std::function<void(bool)>& ready) mutable {
      HoldReport report;
      std::vector<std::unique_ptr<Channel>> held;
      size_t attempts = 0;
      auto openOne = [&]() {
         auto channel = std::make_unique<Channel>();
         const std::string source = sources.empty() ? std::string() : sources[attempts++ % sources.size()];
         if (channel->Open(address, port, nullptr, report.error, source) &&
             (bytes.empty() || channel->Write(bytes, report.error))) {
            ++report.opened;
            held.push_back(std::move(channel));
         } else {
            ++report.failed;
         }
      };
      // A peer that takes none of several in a row takes no more, and opening
      // stops after its time: the rest count as failed.
      const int64_t openingEnds = NowMs() + kMaxOpeningMs;
      for (int i = 0, inARow = 0; i < count; ++i) {
         const int failedBefore = report.failed;
         if (inARow < kMaxFailedInARow && NowMs() < openingEnds) {
            openOne();
         } else {
            ++report.failed;
         }
         inARow = report.failed > failedBefore ? inARow + 1 : 0;
      }
      ready(report.opened > 0);
      std::string word;
      int64_t deadline = -1;
      std::vector<pollfd> entries;
      while (!held.empty() && (deadline < 0 || NowMs() < deadline)) {
         entries.assign(1, pollfd{stopRead, POLLIN, 0});
         for (const auto& channel : held) {
            entries.push_back(pollfd{channel->Fd(), POLLIN, 0});
         }
         // Once stopping, the stop pipe has said all it will.
         poll(deadline < 0 ? entries.data() : entries.data() + 1, deadline < 0 ? entries.size() : entries.size() - 1,
              deadline < 0 ? 1000 : LeftMs(deadline));
         if (deadline < 0 && StopAsked(stopRead, word)) {
            deadline = NowMs() + std::atoi(word.c_str());
            reopen = false;
         }
         size_t before = held.size();
         for (size_t index = held.size(); index-- > 0;) {
            if (entries[index + 1].revents == 0) {
               continue;
            }
            char buffer[4096];
            ssize_t got = recv(held[index]->Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
               ++report.endedByPeer;
               held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
            }
         }
         for (size_t ended = before - held.size(); reopen && ended > 0; --ended) {
            openOne();
         }
      }
      std::ostringstream text;
      text << "opened " << report.opened << "\nfailed " << report.failed << "\nended " << report.endedByPeer
           << "\nerror " << report.error << "\n";
      return text.str();
   }, kMaxOpeningMs + kHandshakeMs + kBodyGraceMs, error);
   if (!inPlace) {
      HoldReport report = StopHolding(0);
      error = "no connection held: " + report.error;
   }
   return inPlace;
}

PeerInjector::HoldReport PeerInjector::StopHolding(int waitMs)
{
   HoldReport report;
   if (!holding_.thread.joinable()) {
      report.error = "not holding";
      return report;
   }
   std::string text = StopBackground(holding_, std::to_string(waitMs), waitMs + kBodyGraceMs);
   std::map<std::string, int64_t> numbers;
   int received[100] = {};
   ReadReport(text, numbers, received, report.error);
   report.opened = static_cast<int>(numbers["opened"]);
   report.failed = static_cast<int>(numbers["failed"]);
   report.endedByPeer = static_cast<int>(numbers["ended"]);
   return report;
}

} // namespace OvoCluster
