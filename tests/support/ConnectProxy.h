#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A CONNECT proxy on loopback for the client's tunnels. Each connection is
// served on a thread of its own: the request head is read and recorded, a
// request whose Proxy-Authorization is missing or differs from the required
// one gets 407, any other gets the configured answer; then the proxy relays
// both ways, byte for byte, to 127.0.0.1 at the CONNECT target's port (never
// to another host), closes, or holds the connection until the client closes
// it. Every wait is bounded; the destructor ends all connections.

namespace OvoTest {

// What the proxy does once its answer is written.
enum class ProxyAfter { Relay, Close, Hold };

// The proxy's answer to an authorized request.
struct ProxyAnswer {
   std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";
   bool oneBytePerWrite = false;
   ProxyAfter after = ProxyAfter::Relay;
};

class ConnectProxy {
public:
   using After = ProxyAfter;
   using Answer = ProxyAnswer;

   // 200 and a relay to the target.
   static Answer Established()
   {
      return Answer();
   }
   // 200 written one byte per write, then the relay.
   static Answer EstablishedByteByByte()
   {
      Answer answer;
      answer.oneBytePerWrite = true;
      return answer;
   }
   // A blank line before the status line.
   static Answer BlankLineFirst()
   {
      Answer answer;
      answer.head = "\r\n" + answer.head;
      answer.after = After::Hold;
      return answer;
   }
   // Exactly size bytes of a status line and fields, without the blank line that would end them.
   static Answer UnendedHead(size_t size, After after)
   {
      Answer answer;
      std::string head = "HTTP/1.1 200 Connection established\r\n";
      while (head.size() < size) {
         std::string field = "X-Filler: ";
         size_t room = size - head.size();
         if (room < field.size() + 3) {
            field = std::string(room, 'x');
         } else {
            field.append(std::min<size_t>(room - field.size() - 2, 60), 'f');
            field += "\r\n";
         }
         head += field;
      }
      answer.head = head;
      answer.after = after;
      return answer;
   }
   // Exact bytes, then the given ending.
   static Answer Raw(const std::string& head, After after)
   {
      Answer answer;
      answer.head = head;
      answer.after = after;
      return answer;
   }

   // An empty required authorization accepts every request.
   explicit ConnectProxy(const Answer& answer = Answer(), const std::string& requiredAuthorization = "")
      : answer_(answer), requiredAuthorization_(requiredAuthorization)
   {
      if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
         std::abort();
      }
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener_, 16) != 0) {
         std::abort();
      }
      socklen_t length = sizeof address;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      acceptor_ = std::thread([this]() { AcceptLoop(); });
   }

   ~ConnectProxy()
   {
      char stop = 's';
      (void)!::write(stopPipe_[1], &stop, 1);
      acceptor_.join();
      std::vector<std::shared_ptr<Connection>> connections;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         connections = connections_;
      }
      for (const std::shared_ptr<Connection>& connection : connections) {
         connection->thread.join();
      }
      ::close(listener_);
      ::close(stopPipe_[0]);
      ::close(stopPipe_[1]);
   }

   ConnectProxy(const ConnectProxy&) = delete;
   ConnectProxy& operator=(const ConnectProxy&) = delete;

   uint16_t Port() const { return port_; }

   // The request head of connection index (through its blank line); false when none came in time.
   bool WaitForRequest(std::string& head, size_t index = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      bool arrived = changed_.wait_for(guard, limit, [&]() {
         return index < connections_.size() && connections_[index]->headComplete;
      });
      if (arrived) {
         head = connections_[index]->head;
      }
      return arrived;
   }

   // True once the client has ended connection index (end of stream or reset).
   bool WaitForClientClose(size_t index = 0, std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&]() {
         return index < connections_.size() && connections_[index]->clientClosed;
      });
   }

   // True once the client has sent something after its request head on a held connection.
   bool WaitForBytesAfterHead(size_t index = 0, std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&]() {
         return index < connections_.size() && connections_[index]->bytesAfterHead > 0;
      });
   }

   // True once connection index has been accepted.
   bool WaitForConnection(size_t index = 0, std::chrono::milliseconds limit = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> guard(mutex_);
      return changed_.wait_for(guard, limit, [&]() { return index < connections_.size(); });
   }

   size_t ConnectionCount()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return connections_.size();
   }

   // The value of a field of a recorded head (name without letter case); empty when absent.
   static std::string FieldOf(const std::string& head, const std::string& name)
   {
      size_t at = head.find("\r\n");
      while (at != std::string::npos && at + 2 < head.size()) {
         size_t start = at + 2;
         size_t end = head.find("\r\n", start);
         std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
         size_t colon = line.find(':');
         if (colon != std::string::npos && SameNoCase(line.substr(0, colon), name)) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
         }
         at = end;
      }
      return std::string();
   }

private:
   struct Connection {
      int fd = -1;
      std::thread thread;
      std::string head;
      bool headComplete = false;
      bool clientClosed = false;
      size_t bytesAfterHead = 0;
   };

   static bool SameNoCase(const std::string& left, const std::string& right)
   {
      if (left.size() != right.size()) {
         return false;
      }
      for (size_t i = 0; i < left.size(); ++i) {
         if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i]))) {
            return false;
         }
      }
      return true;
   }

   bool Stopping()
   {
      pollfd watched{stopPipe_[0], POLLIN, 0};
      return ::poll(&watched, 1, 0) > 0;
   }

   // Waits until one of the descriptors is readable or the proxy stops; false on stop.
   bool WaitReadable(const std::vector<int>& fds, std::vector<bool>& readable)
   {
      std::vector<pollfd> watched;
      watched.push_back({stopPipe_[0], POLLIN, 0});
      for (int fd : fds) {
         watched.push_back({fd, POLLIN, 0});
      }
      for (;;) {
         int ready = ::poll(watched.data(), watched.size(), 1000);
         if (ready < 0 && errno != EINTR) {
            return false;
         }
         if (watched[0].revents != 0) {
            return false;
         }
         if (ready > 0) {
            readable.assign(fds.size(), false);
            for (size_t i = 0; i < fds.size(); ++i) {
               readable[i] = watched[i + 1].revents != 0;
            }
            return true;
         }
      }
   }

   void AcceptLoop()
   {
      std::vector<bool> readable;
      while (WaitReadable({listener_}, readable)) {
         int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         int one = 1;
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
         auto connection = std::make_shared<Connection>();
         connection->fd = fd;
         std::lock_guard<std::mutex> guard(mutex_);
         connections_.push_back(connection);
         connection->thread = std::thread([this, connection]() { Serve(*connection); });
         changed_.notify_all();
      }
   }

   void MarkClientClosed(Connection& connection)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      connection.clientClosed = true;
      changed_.notify_all();
   }

   void Serve(Connection& connection)
   {
      std::string head;
      if (!ReadHead(connection, head)) {
         ::close(connection.fd);
         return;
      }
      {
         std::lock_guard<std::mutex> guard(mutex_);
         connection.head = head;
         connection.headComplete = true;
         changed_.notify_all();
      }
      if (!requiredAuthorization_.empty() && FieldOf(head, "Proxy-Authorization") != requiredAuthorization_) {
         SendAll(connection.fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n",
                 false);
         HoldUntilClosed(connection);
      } else if (answer_.after == After::Relay) {
         Relay(connection, head);
      } else {
         SendAll(connection.fd, answer_.head, answer_.oneBytePerWrite);
         if (answer_.after == After::Hold) {
            HoldUntilClosed(connection);
         }
      }
      ::close(connection.fd);
   }

   // Up to and including the blank line; false when the client ended first.
   bool ReadHead(Connection& connection, std::string& head)
   {
      std::vector<bool> readable;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
         if (!WaitReadable({connection.fd}, readable)) {
            return false;
         }
         char byte;
         ssize_t count = ::recv(connection.fd, &byte, 1, 0);
         if (count <= 0) {
            MarkClientClosed(connection);
            return false;
         }
         head.push_back(byte);
      }
      return true;
   }

   void SendAll(int fd, const std::string& bytes, bool oneBytePerWrite)
   {
      size_t step = oneBytePerWrite ? 1 : bytes.size();
      for (size_t sent = 0; sent < bytes.size(); sent += step) {
         if (::send(fd, bytes.data() + sent, std::min(step, bytes.size() - sent), MSG_NOSIGNAL) <= 0) {
            return;
         }
         if (oneBytePerWrite) {
            WaitUntilAcknowledged(fd);
         }
      }
   }

   // Each byte its own segment: the next goes once the peer has taken the last.
   static void WaitUntilAcknowledged(int fd)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      int pending = 0;
      while (::ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::yield();
      }
   }

   void HoldUntilClosed(Connection& connection)
   {
      std::vector<bool> readable;
      char buffer[4096];
      while (WaitReadable({connection.fd}, readable)) {
         ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
         if (count <= 0) {
            MarkClientClosed(connection);
            return;
         }
         std::lock_guard<std::mutex> guard(mutex_);
         connection.bytesAfterHead += static_cast<size_t>(count);
         changed_.notify_all();
      }
   }

   static int ConnectToTarget(const std::string& head)
   {
      // "CONNECT host:port HTTP/1.1": only the port is taken; the target is always loopback.
      size_t space = head.find(' ');
      size_t end = head.find(' ', space + 1);
      std::string target = head.substr(space + 1, end - space - 1);
      size_t colon = target.rfind(':');
      int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
      if (port <= 0 || port > 65535) {
         return -1;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
         ::close(fd);
         return -1;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
   }

   void Relay(Connection& connection, const std::string& head)
   {
      int target = ConnectToTarget(head);
      if (target < 0) {
         SendAll(connection.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false);
         HoldUntilClosed(connection);
         return;
      }
      SendAll(connection.fd, answer_.head, answer_.oneBytePerWrite);
      bool clientOpen = true;
      bool targetOpen = true;
      std::vector<bool> readable;
      char buffer[16384];
      while (clientOpen || targetOpen) {
         std::vector<int> fds;
         if (clientOpen) {
            fds.push_back(connection.fd);
         }
         if (targetOpen) {
            fds.push_back(target);
         }
         if (!WaitReadable(fds, readable)) {
            break;
         }
         for (size_t i = 0; i < fds.size(); ++i) {
            if (!readable[i]) {
               continue;
            }
            int from = fds[i];
            int to = from == target ? connection.fd : target;
            ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
            if (count <= 0) {
               ::shutdown(to, SHUT_WR);
               if (from == target) {
                  targetOpen = false;
               } else {
                  clientOpen = false;
                  MarkClientClosed(connection);
               }
               continue;
            }
            SendAll(to, std::string(buffer, static_cast<size_t>(count)), false);
         }
      }
      ::close(target);
   }

   const Answer answer_;
   const std::string requiredAuthorization_;
   int stopPipe_[2] = {-1, -1};
   int listener_ = -1;
   uint16_t port_ = 0;
   std::thread acceptor_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::shared_ptr<Connection>> connections_;
};

} // namespace OvoTest
